// The five-point stencil's rows and their spread over the worker pool (see
// stencil.hpp). The AVX2 rows live in stencil_avx2.cpp.
#include "x86_emitter/stencil.hpp"

#include "phase3_jit/codegen/cpu_features.hpp"
#include "phase3_jit/runtime/worker_pool.hpp"
#include "x86_emitter/stencil_scalar.hpp"

namespace x86_emitter {

namespace {

void run_rows(const float *src, float *dst, uint64_t rows, uint64_t cols, StencilLoop loop) {
    if (rows <= 2 || cols <= 2) return;
    // Read once per call: the seam's mask may hide AVX2 in this process.
    const bool avx2 = phase3_jit::RUNTIME_FEATURES->avx2;
    const uint64_t width = cols - 2;
    phase3_jit::parallel_for(rows - 2, [=](size_t i) {
        const float *north = src + i * cols;
        float *out = dst + i * width;
        if (avx2)
            stencil_row_avx2(north, out, cols, loop);
        else
            stencil_row_scalar(north, out, cols, loop);
    });
}

}  // namespace

void stencil_row_scalar(const float *north, float *out, uint64_t cols, StencilLoop loop) {
    const float *mid = north + cols, *south = mid + cols;
    if (loop == StencilLoop::Plain)
        stencil_detail::plain_run(north, mid, south, out, 0, cols - 2);
    else
        stencil_detail::unrolled_run(north, mid, south, out, 0, cols - 2);
}

void stencil_compute(const float *src, float *dst, uint64_t rows, uint64_t cols) {
    run_rows(src, dst, rows, cols, StencilLoop::Plain);
}

void stencil_compute_unrolled(const float *src, float *dst, uint64_t rows, uint64_t cols) {
    run_rows(src, dst, rows, cols, StencilLoop::Unrolled);
}

}  // namespace x86_emitter
