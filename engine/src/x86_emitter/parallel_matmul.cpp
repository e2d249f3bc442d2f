// Parallel matrix product (parallel_matmul.hpp): the road choice, the two
// entry points, the blocked road's row-block body with its packing, and the
// row road. The micro-kernel lives in micro_kernel_6x16.cpp.
//
// Layout of a row block's packing buffers (both 64-byte aligned, allocated
// once per task):
//   packed B  KC rows of NC floats: row p = B[pc + p][jc .. jc + nc), then
//             zeros up to column NC - 1.
//   packed A  panel q (block rows 6q .. 6q + 5) at float 6q·kc; the element
//             of block row 6q + r at depth p at float 6q·kc + 6p + r; rows
//             of the last panel past the block are zeros.
// Tiles past the block's rows or columns are computed whole on those zeros
// and dropped at the store.
// The 512-bit road's plan is made in parallel_matmul_plan.cpp, its tiles of
// work run in blocked_512.cpp.
#include "x86_emitter/parallel_matmul.hpp"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <optional>

#include "phase3_jit/runtime/packing.hpp"
#include "phase3_jit/runtime/worker_pool.hpp"
#include "types/panic.hpp"
#include "types/unaligned.hpp"
#include "x86_emitter/compiled_kernel.hpp"
#include "x86_emitter/matmul.hpp"

namespace x86_emitter {

namespace {

thread_local std::optional<MatmulRoad> t_last_road;

// ---- Packing buffers ---------------------------------------------------------------

struct AlignedFree {
    void operator()(float *p) const { ::operator delete[](p, std::align_val_t{64}); }
};
using PackBuffer = std::unique_ptr<float[], AlignedFree>;

PackBuffer zeroed_floats(size_t count) {
    PackBuffer p(static_cast<float *>(::operator new[](count * sizeof(float), std::align_val_t{64})));
    std::memset(p.get(), 0, count * sizeof(float));
    return p;
}

// Row p < kc of packed B: B[pc + p][jc .. jc + nc), zeros up to NC.
void pack_b(const float *b, uint64_t n, uint64_t pc, uint64_t jc, size_t kc, size_t nc, float *packed) {
    for (size_t p = 0; p < kc; ++p) {
        const float *src = b + (pc + p) * n + jc;
        float *dst = packed + p * NC;
        std::memcpy(dst, src, nc * sizeof(float));
        std::fill(dst + nc, dst + NC, 0.0f);
    }
}

uint64_t row_blocks(uint64_t m) { return (m + MC - 1) / MC; }

// The spans hold the three matrices (checked: a short span would be read or
// written past its end).
void check_spans(size_t a, size_t b, size_t c, uint64_t m, uint64_t n, uint64_t k) {
    const auto holds = [](size_t size, uint64_t rows, uint64_t cols) {
        uint64_t count = 0;
        return !__builtin_mul_overflow(rows, cols, &count) && size >= count;
    };
    TQ_CHECK(holds(a, m, k) && holds(b, k, n) && holds(c, m, n),
             "matrix product %llu x %llu x %llu over spans of %zu, %zu, %zu floats", (unsigned long long)m,
             (unsigned long long)n, (unsigned long long)k, a, b, c);
}

}  // namespace

// ---- Road choice ---------------------------------------------------------------------

const char *matmul_road_name(MatmulRoad road) {
    switch (road) {
    case MatmulRoad::Avx512Kernel: return "avx512-kernel";
    case MatmulRoad::Blocked: return "blocked";
    case MatmulRoad::Rows: return "rows";
    case MatmulRoad::Blocked512: return "blocked512";
    }
    return "?";
}

MatmulRoad choose_parallel_matmul_road(const phase3_jit::RuntimeFeatures &f, uint64_t m, uint64_t n, uint64_t k,
                                       bool try_avx512) {
    if (try_avx512 && f.avx512f && n >= 64 && !avx512_matmul_size_refusal(m, n, k)) return MatmulRoad::Avx512Kernel;
    // The micro-kernel's multiply-adds need FMA as well as AVX2; AVX-512F
    // hosts take the same sums in 512-bit registers.
    if (!has_avx2_fma(f)) return MatmulRoad::Rows;
    return f.avx512f ? MatmulRoad::Blocked512 : MatmulRoad::Blocked;
}

// ---- Blocked road ----------------------------------------------------------------------

void parallel_cache_blocked_matmul(const float *a, const float *b, float *c, uint64_t m, uint64_t n, uint64_t k,
                                   uint64_t bi) {
    const uint64_t i0 = bi * MC;
    const size_t mb = static_cast<size_t>(std::min<uint64_t>(MC, m - i0));
    // The block's one zeroing: every depth block adds into C.
    std::memset(c + i0 * n, 0, mb * n * sizeof(float));
    if (n == 0 || k == 0) return;
    PackBuffer packed_a = zeroed_floats(kPackedAFloats);
    PackBuffer packed_b = zeroed_floats(kPackedBFloats);
    for (uint64_t jc = 0; jc < n; jc += NC) {
        const size_t nc = static_cast<size_t>(std::min<uint64_t>(NC, n - jc));
        for (uint64_t pc = 0; pc < k; pc += KC) {
            const size_t kc = static_cast<size_t>(std::min<uint64_t>(KC, k - pc));
            pack_b(b, n, pc, jc, kc, nc, packed_b.get());
            phase3_jit::pack_a(a, static_cast<size_t>(k), static_cast<size_t>(i0), static_cast<size_t>(pc), mb, kc,
                               MR, packed_a.get());
            for (size_t ir = 0; ir < mb; ir += MR) {
                const size_t rows = std::min(MR, mb - ir);
                float *c_rows = c + (i0 + ir) * n + jc;
                for (size_t jr = 0; jr < nc; jr += NR)
                    micro_kernel_6x16(packed_a.get() + ir * kc, packed_b.get() + jr, c_rows + jr, n, kc, rows,
                                      std::min(NR, nc - jr));
            }
        }
    }
}

void blocked_matmul(const float *a, const float *b, float *c, uint64_t m, uint64_t n, uint64_t k) {
    phase3_jit::parallel_for(row_blocks(m), [=](size_t bi) { parallel_cache_blocked_matmul(a, b, c, m, n, k, bi); });
}

// ---- 512-bit road (its plan in parallel_matmul_plan.cpp) -------------------------------

namespace {

// The plan for m × n × k on `threads`, kept for the last few sizes planned on
// this thread: a program multiplies the same sizes again and again, and a
// plan takes up to tens of microseconds to make.
Plan512 plan_for(uint64_t m, uint64_t n, uint64_t k, uint32_t threads) {
    struct Seen {
        uint64_t m, n, k;
        uint32_t threads;  // 0: an empty entry
        Plan512 plan;
    };
    constexpr size_t kKept = 4;
    thread_local Seen seen[kKept] = {};
    thread_local size_t oldest = 0;
    for (const Seen &s : seen)
        if (s.threads == threads && s.m == m && s.n == n && s.k == k) return s.plan;
    Seen &s = seen[oldest];
    oldest = (oldest + 1) % kKept;
    s = {m, n, k, threads, plan_matmul_512(m, n, k, threads)};
    return s.plan;
}

}  // namespace

void blocked512_matmul(const float *a, const float *b, float *c, uint64_t m, uint64_t n, uint64_t k) {
    if (m == 0 || n == 0) return;
    const uint32_t threads =
        plan_threads(m, n, k, phase3_jit::worker_pool_concurrency(), phase3_jit::worker_pool_expected());
    blocked512_matmul(a, b, c, m, n, k, plan_for(m, n, k, threads));
}

// ---- Row road ----------------------------------------------------------------------------

void matmul_row(const float *a, const float *b, float *c, uint64_t n, uint64_t k, uint64_t i) {
    using types::load_unaligned, types::store_unaligned;
    float *row = c + i * n;
    std::memset(row, 0, n * sizeof(float));  // +0.0f
    const float *a_row = a + i * k;
    for (uint64_t p = 0; p < k; ++p) {
        const float x = load_unaligned(a_row + p);
        const float *b_row = b + p * n;
        for (uint64_t j = 0; j < n; ++j)
            store_unaligned(row + j, load_unaligned(row + j) + x * load_unaligned(b_row + j));
    }
}

void row_matmul(const float *a, const float *b, float *c, uint64_t m, uint64_t n, uint64_t k) {
    phase3_jit::parallel_for(m, [=](size_t i) { matmul_row(a, b, c, n, k, i); });
}

// ---- AVX-512 road --------------------------------------------------------------------------

bool avx512_kernel_matmul(const float *a, const float *b, float *c, uint64_t m, uint64_t n, uint64_t k) {
    // A fresh kernel for these sizes, released when the call ends.
    const CompiledKernel kernel = CompiledKernel::compile_matmul_avx512(m, n, k);
    if (!kernel.exec()) return false;
    kernel.entry<MatmulFn>()(a, b, c, static_cast<int64_t>(m), static_cast<int64_t>(n), static_cast<int64_t>(k));
    return true;
}

// ---- Entry points ----------------------------------------------------------------------------

namespace {

void run(MatmulRoad road, const float *a, const float *b, float *c, uint64_t m, uint64_t n, uint64_t k) {
    t_last_road.reset();
    if (m == 0 || n == 0) return;
    if (road == MatmulRoad::Avx512Kernel) {
        if (avx512_kernel_matmul(a, b, c, m, n, k)) {
            t_last_road = road;
            return;
        }
        road = choose_parallel_matmul_road(phase3_jit::RUNTIME_FEATURES.get(), m, n, k, false);
    }
    t_last_road = road;
    if (road == MatmulRoad::Blocked512)
        blocked512_matmul(a, b, c, m, n, k);
    else if (road == MatmulRoad::Blocked)
        blocked_matmul(a, b, c, m, n, k);
    else
        row_matmul(a, b, c, m, n, k);
}

}  // namespace

void parallel_matmul(std::span<const float> a, std::span<const float> b, std::span<float> c, uint64_t m, uint64_t n,
                     uint64_t k) {
    check_spans(a.size(), b.size(), c.size(), m, n, k);
    run(choose_parallel_matmul_road(phase3_jit::RUNTIME_FEATURES.get(), m, n, k, false), a.data(), b.data(),
        c.data(), m, n, k);
}

void jit_parallel_matmul(std::span<const float> a, std::span<const float> b, std::span<float> c, uint64_t m,
                         uint64_t n, uint64_t k) {
    check_spans(a.size(), b.size(), c.size(), m, n, k);
    run(choose_parallel_matmul_road(phase3_jit::RUNTIME_FEATURES.get(), m, n, k, true), a.data(), b.data(), c.data(),
        m, n, k);
}

std::optional<MatmulRoad> matmul_testing::last_road() { return t_last_road; }

}  // namespace x86_emitter
