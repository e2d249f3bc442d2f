// Cache-blocked matrix products.
//
// Loop nest (outermost first): column blocks of B (jc, NC wide), depth blocks
// (pc, KC deep), row blocks of A (ic, MC high), then micro-tiles over the
// packed blocks (jr, then ir). B's block is packed once per (jc, pc) and A's
// once per (jc, pc, ic) into panels a micro-tile reads with unit stride:
//   packed B: panel p holds columns [p*NR, p*NR + NR) of the block as kc rows
//             of NR elements, element (kk, s) at [p*kc*NR + kk*NR + s];
//   packed A: panel q holds rows [q*MR, q*MR + MR), element (r, kk) at
//             [q*kc*MR + kk*MR + r].
// Panels are padded with zeros at the right and bottom edges; those lanes are
// computed and never stored.
//
// Each element of C gets exactly the arithmetic of the naive loop
//   c = 0; for each depth block { acc = 0; for kk ascending: acc += a*b; c += acc; }
// with the products rounded before the add. A micro-tile keeps one
// accumulator per element of C it covers and vector lanes run across columns,
// so neither the tile shape nor the vector width changes that order: the
// variants below differ only in how many of the register tiles of
// SgemmBlocking / DgemmBlocking they compute side by side (MR x NR) to keep
// the multiply and add units busy. This file is built with -ffp-contract=off,
// so `acc + b * a` stays a multiply followed by an add.
#include "phase3_jit/runtime/gemm.hpp"
#include "phase3_jit/runtime/packing.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "types/panic.hpp"
#include "types/unaligned.hpp"

namespace phase3_jit {
namespace {

// ============================================================================
// Micro-tile: MR rows x NV vectors of W lanes
// ============================================================================

template <class T>
struct BlockArgs {
    const T *packed_a;  // ceil(mc / MR) panels of kc x MR
    const T *packed_b;  // ceil(nc / NR) panels of kc x NR
    T *c;               // C at (ic, jc)
    size_t ldc;         // n
    size_t mc, nc, kc;  // extent of this block, all > 0
    // pc == 0: C's elements take the partial sum as it is. That equals adding it
    // to a cleared C: a sum that starts at +0 under round-to-nearest is never
    // -0, and 0 + x = x for every other x.
    bool first_depth;
};

template <class T>
using BlockFn = void (*)(const BlockArgs<T> &);

template <class T, int W>
using Vec [[gnu::vector_size(W * sizeof(T))]] = T;

// Unaligned vector moves. Vectors travel by reference: these helpers are
// instantiated outside any target attribute, where a wide vector passed by
// value would have a different calling convention.
template <class T, int W>
[[gnu::always_inline]] inline void load_vec(Vec<T, W> &v, const T *p) {
    std::memcpy(&v, p, sizeof v);
}

template <class T, int W>
[[gnu::always_inline]] inline void store_vec(T *p, const Vec<T, W> &v) {
    std::memcpy(p, &v, sizeof v);
}

template <class T, int W, int MR, int NV>
[[gnu::always_inline]] inline void micro_tile(const T *pa, const T *pb, size_t kc, T *c, size_t ldc, size_t rows,
                                              size_t cols, bool first_depth) {
    using V = Vec<T, W>;
    constexpr int NR = NV * W;
    V acc[MR][NV];
#pragma GCC unroll 16
    for (int r = 0; r < MR; ++r)
#pragma GCC unroll 8
        for (int v = 0; v < NV; ++v) acc[r][v] = V{};

    for (size_t kk = 0; kk < kc; ++kk) {
        V b[NV];
#pragma GCC unroll 8
        for (int v = 0; v < NV; ++v) load_vec<T, W>(b[v], pb + kk * NR + v * W);
#pragma GCC unroll 16
        for (int r = 0; r < MR; ++r) {
            const T a = pa[kk * MR + r];
#pragma GCC unroll 8
            for (int v = 0; v < NV; ++v) acc[r][v] = acc[r][v] + b[v] * a;
        }
    }

    if (rows == MR && cols == NR) {
#pragma GCC unroll 16
        for (int r = 0; r < MR; ++r)
#pragma GCC unroll 8
            for (int v = 0; v < NV; ++v) {
                T *dst = c + r * ldc + v * W;
                if (first_depth) {
                    store_vec<T, W>(dst, acc[r][v]);
                } else {
                    V sum;
                    load_vec<T, W>(sum, dst);
                    sum = sum + acc[r][v];
                    store_vec<T, W>(dst, sum);
                }
            }
        return;
    }
    alignas(64) T tile[MR][NR];
#pragma GCC unroll 16
    for (int r = 0; r < MR; ++r)
#pragma GCC unroll 8
        for (int v = 0; v < NV; ++v) store_vec<T, W>(&tile[r][v * W], acc[r][v]);
    for (size_t r = 0; r < rows; ++r)
        for (size_t s = 0; s < cols; ++s) {
            T *dst = c + r * ldc + s;
            types::store_unaligned(dst, first_depth ? tile[r][s] : types::load_unaligned(dst) + tile[r][s]);
        }
}

// All micro-tiles of one packed (mc x kc) by (kc x nc) block: column panels
// outermost so that one panel of B stays in L1 while A's block streams from L2.
template <class T, int W, int MR, int NV>
[[gnu::always_inline]] inline void multiply_block(const BlockArgs<T> &p) {
    constexpr size_t NR = size_t(NV) * W;
    for (size_t jr = 0; jr < p.nc; jr += NR) {
        const T *pb = p.packed_b + jr * p.kc;
        const size_t cols = std::min(NR, p.nc - jr);
        for (size_t ir = 0; ir < p.mc; ir += MR) {
            const size_t rows = std::min(size_t(MR), p.mc - ir);
            micro_tile<T, W, MR, NV>(p.packed_a + ir * p.kc, pb, p.kc, p.c + ir * p.ldc + jr, p.ldc, rows, cols,
                                     p.first_depth);
        }
    }
}

// ============================================================================
// Variants per instruction set
// ============================================================================
// Shapes chosen to fill the register file: the accumulators, the NV vectors of
// B and a broadcast of A must fit in 16 (SSE2, AVX) or 32 (AVX-512) registers.
// Every MR divides MC and every NR divides NC, so a packed block never needs
// more room than MC x KC or KC x NC.

struct Variant {
    size_t mr, nr;
};

constexpr Variant kSgemmSse2{4, 8}, kSgemmAvx{4, 16}, kSgemmAvx512{8, 32};
constexpr Variant kDgemmSse2{4, 4}, kDgemmAvx{4, 8}, kDgemmAvx512{8, 16};

void sgemm_block_sse2(const BlockArgs<float> &p) { multiply_block<float, 4, 4, 2>(p); }
[[gnu::target("avx")]] void sgemm_block_avx(const BlockArgs<float> &p) { multiply_block<float, 8, 4, 2>(p); }
[[gnu::target("avx512f")]] void sgemm_block_avx512(const BlockArgs<float> &p) {
    multiply_block<float, 16, 8, 2>(p);
}

void dgemm_block_sse2(const BlockArgs<double> &p) { multiply_block<double, 2, 4, 2>(p); }
[[gnu::target("avx")]] void dgemm_block_avx(const BlockArgs<double> &p) { multiply_block<double, 4, 4, 2>(p); }
[[gnu::target("avx512f")]] void dgemm_block_avx512(const BlockArgs<double> &p) {
    multiply_block<double, 8, 8, 2>(p);
}

template <class T>
struct Kernel {
    Variant shape;
    BlockFn<T> block;
};

Kernel<float> sgemm_kernel(GemmIsa isa) {
    switch (isa) {
        case GemmIsa::Sse2: return {kSgemmSse2, sgemm_block_sse2};
        case GemmIsa::Avx: return {kSgemmAvx, sgemm_block_avx};
        case GemmIsa::Avx512: return {kSgemmAvx512, sgemm_block_avx512};
    }
    TQ_PANIC("unknown GemmIsa %d", int(isa));
}

Kernel<double> dgemm_kernel(GemmIsa isa) {
    switch (isa) {
        case GemmIsa::Sse2: return {kDgemmSse2, dgemm_block_sse2};
        case GemmIsa::Avx: return {kDgemmAvx, dgemm_block_avx};
        case GemmIsa::Avx512: return {kDgemmAvx512, dgemm_block_avx512};
    }
    TQ_PANIC("unknown GemmIsa %d", int(isa));
}

// ============================================================================
// Packing and the blocked loop nest
// ============================================================================

// B[pc .. pc+kc) x [jc .. jc+nc) into panels of nr columns.
template <class T>
void pack_b(const T *b, size_t n, size_t pc, size_t jc, size_t kc, size_t nc, size_t nr, T *packed) {
    for (size_t kk = 0; kk < kc; ++kk) {
        const T *src = b + (pc + kk) * n + jc;
        for (size_t j = 0; j < nc; j += nr) {
            const size_t cols = std::min(nr, nc - j);
            T *dst = packed + j * kc + kk * nr;
            std::memcpy(dst, src + j, cols * sizeof(T));
            std::fill(dst + cols, dst + nr, T(0));
        }
    }
}

struct FreeDeleter {
    void operator()(void *p) const { std::free(p); }
};

// A packing buffer; running out of memory here ends the process, since the
// kernels are reached from generated code that has no way to take a failure.
template <class T>
std::unique_ptr<T[], FreeDeleter> packing_buffer(size_t elems) {
    const size_t bytes = (elems * sizeof(T) + 63) / 64 * 64;
    void *p = std::aligned_alloc(64, bytes);
    if (p == nullptr) {
        std::fprintf(stderr, "tarquel: out of memory allocating a %zu-byte GEMM packing buffer\n", bytes);
        std::abort();
    }
    return std::unique_ptr<T[], FreeDeleter>(static_cast<T *>(p));
}

size_t round_up(size_t x, size_t to) { return (x + to - 1) / to * to; }

// The element count of an x × y matrix of T, which no buffer can exceed in
// bytes (2^63 - 1: pointer differences over it are signed).
template <class T>
size_t checked_elements(size_t x, size_t y, const char *what) {
    size_t r = 0;
    TQ_CHECK(!__builtin_mul_overflow(x, y, &r) && r <= size_t{PTRDIFF_MAX} / sizeof(T),
             "%s: %zu x %zu elements overflow", what, x, y);
    return r;
}

template <class T, class Blocking>
void blocked_gemm(const Kernel<T> &kernel, std::span<const T> a, std::span<const T> b, std::span<T> c, size_t m,
                  size_t n, size_t k) {
    const size_t mk = checked_elements<T>(m, k, "A"), kn = checked_elements<T>(k, n, "B"),
                 mn = checked_elements<T>(m, n, "C");
    TQ_CHECK(a.size() >= mk, "A holds %zu elements, %zu x %zu needs %zu", a.size(), m, k, mk);
    TQ_CHECK(b.size() >= kn, "B holds %zu elements, %zu x %zu needs %zu", b.size(), k, n, kn);
    TQ_CHECK(c.size() >= mn, "C holds %zu elements, %zu x %zu needs %zu", c.size(), m, n, mn);
    if (m == 0 || n == 0 || k == 0) {
        std::memset(c.data(), 0, mn * sizeof(T));  // +0
        return;
    }

    // Sized to the product rather than to the full MC x KC and KC x NC: small
    // products then stay clear of a fresh mapping per call.
    const size_t mr = kernel.shape.mr, nr = kernel.shape.nr;
    const size_t kc_max = std::min(Blocking::KC, k);
    auto packed_a = packing_buffer<T>(round_up(std::min(Blocking::MC, m), mr) * kc_max);
    auto packed_b = packing_buffer<T>(round_up(std::min(Blocking::NC, n), nr) * kc_max);

    for (size_t jc = 0; jc < n; jc += Blocking::NC) {
        const size_t nc = std::min(Blocking::NC, n - jc);
        for (size_t pc = 0; pc < k; pc += Blocking::KC) {
            const size_t kc = std::min(Blocking::KC, k - pc);
            pack_b(b.data(), n, pc, jc, kc, nc, nr, packed_b.get());
            for (size_t ic = 0; ic < m; ic += Blocking::MC) {
                const size_t mc = std::min(Blocking::MC, m - ic);
                pack_a(a.data(), k, ic, pc, mc, kc, mr, packed_a.get());
                kernel.block({packed_a.get(), packed_b.get(), c.data() + ic * n + jc, n, mc, nc, kc, pc == 0});
            }
        }
    }
}

static_assert(SgemmBlocking::NC % kSgemmAvx512.nr == 0 && SgemmBlocking::MC % kSgemmAvx512.mr == 0);
static_assert(DgemmBlocking::NC % kDgemmAvx512.nr == 0 && DgemmBlocking::MC % kDgemmAvx512.mr == 0);
static_assert(kSgemmSse2.nr % SgemmBlocking::TILE_COLS == 0 && kSgemmSse2.mr % SgemmBlocking::TILE_ROWS == 0);
static_assert(kDgemmSse2.nr % DgemmBlocking::TILE_COLS == 0 && kDgemmSse2.mr % DgemmBlocking::TILE_ROWS == 0);

}  // namespace

// ============================================================================
// Entry points
// ============================================================================

bool gemm_isa_supported(GemmIsa isa) {
    switch (isa) {
        case GemmIsa::Sse2: return true;
        case GemmIsa::Avx: return __builtin_cpu_supports("avx");
        case GemmIsa::Avx512: return __builtin_cpu_supports("avx512f");
    }
    return false;
}

GemmIsa best_gemm_isa() {
    static const GemmIsa best = [] {
        __builtin_cpu_init();
        for (GemmIsa isa : {GemmIsa::Avx512, GemmIsa::Avx})
            if (gemm_isa_supported(isa)) return isa;
        return GemmIsa::Sse2;
    }();
    return best;
}

const char *gemm_isa_name(GemmIsa isa) {
    switch (isa) {
        case GemmIsa::Sse2: return "SSE2";
        case GemmIsa::Avx: return "AVX";
        case GemmIsa::Avx512: return "AVX-512";
    }
    return "?";
}

void cache_tiled_sgemm_on(GemmIsa isa, std::span<const float> a, std::span<const float> b, std::span<float> c,
                          size_t m, size_t n, size_t k) {
    TQ_CHECK(gemm_isa_supported(isa), "%s kernel on a host without it", gemm_isa_name(isa));
    blocked_gemm<float, SgemmBlocking>(sgemm_kernel(isa), a, b, c, m, n, k);
}

void cache_tiled_dgemm_on(GemmIsa isa, std::span<const double> a, std::span<const double> b, std::span<double> c,
                          size_t m, size_t n, size_t k) {
    TQ_CHECK(gemm_isa_supported(isa), "%s kernel on a host without it", gemm_isa_name(isa));
    blocked_gemm<double, DgemmBlocking>(dgemm_kernel(isa), a, b, c, m, n, k);
}

void cache_tiled_sgemm(std::span<const float> a, std::span<const float> b, std::span<float> c, size_t m, size_t n,
                       size_t k) {
    blocked_gemm<float, SgemmBlocking>(sgemm_kernel(best_gemm_isa()), a, b, c, m, n, k);
}

void cache_tiled_dgemm(std::span<const double> a, std::span<const double> b, std::span<double> c, size_t m,
                       size_t n, size_t k) {
    blocked_gemm<double, DgemmBlocking>(dgemm_kernel(best_gemm_isa()), a, b, c, m, n, k);
}

}  // namespace phase3_jit

// ---- Exported thin entry points ----
// Slices of exactly the sizes the product needs. A size no buffer can have
// ends the process with the kernel's "{A|B|C}: {rows} x {cols} elements
// overflow" (the functions are noexcept); a null pointer, or a buffer whose
// end would wrap past the top of the address space, gives an empty slice and
// ends it with "{A|B|C} holds 0 elements, ...". Nothing is read or written
// before these checks.

namespace {
template <class T>
std::span<T> slice(T *p, size_t rows, size_t cols) {
    size_t elems = 0, bytes = 0;
    if (p == nullptr || __builtin_mul_overflow(rows, cols, &elems) ||
        __builtin_mul_overflow(elems, sizeof(T), &bytes) || bytes > size_t{PTRDIFF_MAX} ||
        reinterpret_cast<uintptr_t>(p) > UINTPTR_MAX - bytes)
        return {p, 0};
    return {p, elems};
}
}  // namespace

void cache_tiled_sgemm_thin(const float *a, const float *b, float *c, size_t m, size_t n, size_t k) noexcept {
    phase3_jit::cache_tiled_sgemm(slice(a, m, k), slice(b, k, n), slice(c, m, n), m, n, k);
}

void cache_tiled_dgemm_thin(const double *a, const double *b, double *c, size_t m, size_t n, size_t k) noexcept {
    phase3_jit::cache_tiled_dgemm(slice(a, m, k), slice(b, k, n), slice(c, m, n), m, n, k);
}
