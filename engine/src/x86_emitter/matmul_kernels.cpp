// The choice of matrix-multiply kernel by host features and the engine side
// of the four matmul classes (matmul.hpp).
#include <array>

#include "x86_emitter/matmul.hpp"

namespace x86_emitter {

namespace {

struct RefusalText {
    MatmulRefusal refusal;
    const char *text;
};
constexpr std::array<RefusalText, 4> kRefusalTexts{{
    {MatmulRefusal::ZeroSize, "M, N, K must be > 0"},
    {MatmulRefusal::SizeLimits, "M and K must be below 2^32 and N below 2^29"},
    {MatmulRefusal::NoAvx512, "AVX-512 not available on this CPU"},
    {MatmulRefusal::NoAvx2Fma, "AVX2 with FMA not available on this CPU"},
}};

const float *in(uint64_t addr) { return reinterpret_cast<const float *>(addr); }
float *out(uint64_t addr) { return reinterpret_cast<float *>(addr); }

int64_t run(const CompiledKernel &k, uint64_t a, uint64_t b, uint64_t c, int64_t m, int64_t n, int64_t kk) {
    if (!k.exec()) return -1;
    return k.entry<MatmulFn>()(in(a), in(b), out(c), m, n, kk);
}

}  // namespace

const char *matmul_refusal_text(MatmulRefusal r) {
    for (const RefusalText &t : kRefusalTexts)
        if (t.refusal == r) return t.text;
    return "Failed to compile matmul kernel";
}

std::optional<MatmulRefusal> avx512_matmul_size_refusal(uint64_t m, uint64_t n, uint64_t k) {
    if (m == 0 || n == 0 || k == 0) return MatmulRefusal::ZeroSize;
    if (m >= kAvx512MatmulMaxMK || k >= kAvx512MatmulMaxMK || n >= kAvx512MatmulMaxN) return MatmulRefusal::SizeLimits;
    return std::nullopt;
}

// ---- Choice by host features ----------------------------------------------------

bool has_avx2_fma(const phase3_jit::RuntimeFeatures &f) { return f.avx2 && f.fma; }

MatmulChoice matmul_kernel_choice(const phase3_jit::RuntimeFeatures &f) {
    // The level names the host, as detect_isa does; the kernel needs FMA too.
    const ISALevel isa = f.avx512f ? ISALevel::AVX512 : f.avx2 ? ISALevel::AVX2 : ISALevel::SSE;
    return {f.avx512f, has_avx2_fma(f), isa};
}

// ---- MatmulKernel -------------------------------------------------------------------

types::Result<MatmulKernel, MatmulRefusal> MatmulKernel::build(const phase3_jit::RuntimeFeatures &features) {
    const MatmulChoice choice = matmul_kernel_choice(features);
    std::optional<CompiledKernel> square;
    if (choice.avx512_square) {
        square = CompiledKernel::compile_matmul_avx512(kSquare, kSquare, kSquare);
        if (!square->exec()) return types::err(MatmulRefusal::NoMapping);
    }
    CompiledKernel general = choice.avx2 ? CompiledKernel::compile_matmul_avx2() : CompiledKernel::compile_matmul();
    if (!general.exec()) return types::err(MatmulRefusal::NoMapping);
    return MatmulKernel(std::move(square), std::move(general), choice.isa);
}

const CompiledKernel &MatmulKernel::kernel_for(int64_t m, int64_t n, int64_t k) const {
    constexpr auto sq = static_cast<int64_t>(kSquare);
    if (square_ && m == sq && n == sq && k == sq) return *square_;
    return general_;
}

int64_t MatmulKernel::execute_raw(uint64_t a, uint64_t b, uint64_t c, int64_t m, int64_t n, int64_t k) const {
    return run(kernel_for(m, n, k), a, b, c, m, n, k);
}

// ---- AVX2MatmulKernel -----------------------------------------------------------------

types::Result<AVX2MatmulKernel, MatmulRefusal> AVX2MatmulKernel::build(const phase3_jit::RuntimeFeatures &features) {
    if (!has_avx2_fma(features)) return types::err(MatmulRefusal::NoAvx2Fma);
    CompiledKernel k = CompiledKernel::compile_matmul_avx2();
    if (!k.exec()) return types::err(MatmulRefusal::NoMapping);
    return AVX2MatmulKernel(std::move(k));
}

int64_t AVX2MatmulKernel::execute_raw(uint64_t a, uint64_t b, uint64_t c, int64_t m, int64_t n, int64_t k) const {
    return run(kernel_, a, b, c, m, n, k);
}

// ---- AVX512MatmulKernel -----------------------------------------------------------------

types::Result<AVX512MatmulKernel, MatmulRefusal> AVX512MatmulKernel::build(
    uint64_t m, uint64_t n, uint64_t k, const phase3_jit::RuntimeFeatures &features) {
    if (auto refusal = avx512_matmul_size_refusal(m, n, k)) return types::err(*refusal);
    if (!features.avx512f) return types::err(MatmulRefusal::NoAvx512);
    CompiledKernel kernel = CompiledKernel::compile_matmul_avx512(m, n, k);
    if (!kernel.exec()) return types::err(MatmulRefusal::NoMapping);
    return AVX512MatmulKernel(std::move(kernel));
}

int64_t AVX512MatmulKernel::execute_raw(uint64_t a, uint64_t b, uint64_t c) const {
    // The kernel reads no size argument; it gets the built ones all the same.
    return run(kernel_, a, b, c, static_cast<int64_t>(m()), static_cast<int64_t>(n()), static_cast<int64_t>(k()));
}

// ---- FusedMatMulBiasReLUKernel ---------------------------------------------------------------

types::Result<FusedMatMulBiasReLUKernel, MatmulRefusal> FusedMatMulBiasReLUKernel::build(
    const phase3_jit::RuntimeFeatures &features) {
    if (!has_avx2_fma(features)) return types::err(MatmulRefusal::NoAvx2Fma);
    CompiledKernel k = CompiledKernel::compile_fused_matmul_bias_relu();
    if (!k.exec()) return types::err(MatmulRefusal::NoMapping);
    return FusedMatMulBiasReLUKernel(std::move(k));
}

int64_t FusedMatMulBiasReLUKernel::execute_raw(uint64_t a, uint64_t b, uint64_t c, uint64_t bias, int64_t m,
                                               int64_t n, int64_t k) const {
    if (!kernel_.exec()) return -1;
    if (m <= 0 || n <= 0) return 0;
    return kernel_.entry<FusedMatmulFn>()(in(a), in(b), out(c), m, n, k, in(bias));
}

}  // namespace x86_emitter
