// Elementwise kernels: dst[i] = a[i] OP b[i] for 0 <= i < n over f32 or f64
// arrays, at three instruction-set levels, their two process-wide caches, and
// the kernel behind the Python class ElementwiseKernel.
//
// Every kernel is `int64_t kernel(dst, a, b, n)` (System V: rdi, rsi, rdx,
// rcx; n signed) and returns 0. It touches the first n elements of a, b and
// dst and nothing else; n <= 0 does no work; dst may be a or b; no alignment
// is needed. Each element is one IEEE operation, so every level gives the
// same bits. Min and Max keep the x86 rule: b[i] when either operand is a NaN
// or both are zeros.
#pragma once

#include <cstdint>

#include "phase3_jit/codegen/cpu_features.hpp"
#include "x86_emitter/compiled_kernel.hpp"
#include "x86_emitter/isa_level.hpp"
#include "x86_emitter/kernel_cache.hpp"

namespace x86_emitter {

// The operation of an elementwise kernel, and the index of its cache entry.
// No other value exists.
enum class ElementwiseOp : uint8_t { Add = 0, Sub = 1, Mul = 2, Div = 3, Min = 4, Max = 5 };

// The one-operand f32 kernels of ElementwiseKernel, with the same call form:
// dst[i] = -a[i] (the sign bit flipped, so -0.0 and NaNs flip bitwise) and
// dst[i] = sqrt(a[i]) (IEEE square root); b is not read.
enum class ElementwiseUnaryOp : uint8_t { Neg = 0, Sqrt = 1 };

using ElementwiseFn = int64_t(void *dst, const void *a, const void *b, int64_t n);

// ---- Choice by host features (pure; the hosts' records are masked by the
// CPU-feature seam) ----

// f32: AVX2 with AVX2, else SSE (there is no AVX-512 f32 kernel).
ISALevel elementwise_f32_level(const phase3_jit::RuntimeFeatures &f);
// f64: AVX512 with AVX-512F, else AVX2 with AVX2, else SSE.
ISALevel elementwise_f64_level(const phase3_jit::RuntimeFeatures &f);

// ---- Caches (filled by their users; the lock protocol lives with them) ----

KernelCache &f32_elem_kernels();
KernelCache &f64_elem_kernels();
inline constexpr KernelCacheRef F32_ELEM_KERNELS{&f32_elem_kernels};
inline constexpr KernelCacheRef F64_ELEM_KERNELS{&f64_elem_kernels};

// ---- The ElementwiseKernel class's kernel ----

// One f32 kernel built for the host when the object is made, run on caller
// buffers by execute_raw.
class ElementwiseKernel {
public:
    enum class Op : uint8_t { Add, Sub, Mul, Div, Neg, Sqrt };

    // The kernel for `op` at elementwise_f32_level(features). Check
    // has_entry(): the mapping may have failed.
    static ElementwiseKernel build(Op op, const phase3_jit::RuntimeFeatures &features);

    bool has_entry() const { return kernel_.exec() != nullptr; }
    // Whether a call reads b (the one-operand kernels do not).
    bool reads_b() const { return op_ != Op::Neg && op_ != Op::Sqrt; }
    ISALevel level() const { return level_; }
    const CompiledKernel &kernel() const { return kernel_; }

    // Runs the kernel over caller buffers (addresses trusted): its result, 0;
    // -1 without an entry. A count of 0 or below returns 0 without calling
    // it: the kernel scales n by the element size in 64 bits, and a large
    // negative n would wrap to a small positive byte count.
    int64_t execute_raw(uint64_t dst, uint64_t a, uint64_t b, int64_t n) const;

private:
    ElementwiseKernel(CompiledKernel kernel, Op op, ISALevel level)
        : kernel_(std::move(kernel)), op_(op), level_(level) {}

    CompiledKernel kernel_;
    Op op_;
    ISALevel level_;
};

}  // namespace x86_emitter
