// The fill-lock-run protocol of the four kernel caches (see cached_kernels.hpp).
#include "x86_emitter/cached_kernels.hpp"

#include <chrono>
#include <limits>

#include "phase3_jit/codegen/cpu_features.hpp"

namespace x86_emitter {

namespace {

using Failure = CachedRunFailure;
using Builder = CompiledKernel (*)(uint8_t code);

// The builder for an empty slot, chosen when the slot is filled.
CompiledKernel build_f32_elem(uint8_t code) {
    const auto op = static_cast<ElementwiseOp>(code);
    return elementwise_f32_level(phase3_jit::RUNTIME_FEATURES.get()) == ISALevel::AVX2
               ? CompiledKernel::compile_elementwise_avx2(op)
               : CompiledKernel::compile_elementwise(op);
}

CompiledKernel build_f64_elem(uint8_t code) {
    const auto op = static_cast<ElementwiseOp>(code);
    switch (elementwise_f64_level(phase3_jit::RUNTIME_FEATURES.get())) {
    case ISALevel::AVX512: return CompiledKernel::compile_elementwise_avx512_f64(op);
    case ISALevel::AVX2: return CompiledKernel::compile_elementwise_avx2_f64(op);
    default: return CompiledKernel::compile_elementwise_f64(op);
    }
}

CompiledKernel build_f32_reduce(uint8_t code) { return CompiledKernel::compile_reduce_avx2_f32(static_cast<ReduceOp>(code)); }
CompiledKernel build_f64_reduce(uint8_t code) { return CompiledKernel::compile_reduce_avx2_f64(static_cast<ReduceOp>(code)); }

// Steps 1 to 5 of the protocol: `run(kernel)` under the lock, its result.
template <class R, class Run>
types::Result<R, Failure> with_kernel(KernelCacheRef cache, Builder build, uint8_t code, Run &&run) {
    auto locked = cache->locked([&](KernelCache::Slots &slots) -> types::Result<R, Failure> {
        if (slots.size() < size_t{code} + 1) slots.resize(size_t{code} + 1);
        KernelSlot &slot = slots[code];
        if (!slot) slot.emplace(build(code));
        if (slot->exec() == nullptr) return types::err(Failure::NoEntry);
        return run(*slot);
    });
    if (!locked) return types::err(Failure::Poisoned);
    return std::move(*locked);
}

// The kernels scale n to bytes in signed 64-bit arithmetic.
bool too_large(uint64_t n, uint64_t elem_size) {
    return n > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) / elem_size;
}

types::Result<double, Failure> elementwise(KernelCacheRef cache, Builder build, uint64_t elem_size, ElementwiseOp op,
                                           uint64_t dst, uint64_t a, uint64_t b, uint64_t n) {
    if (n == 0) return 0.0;
    if (too_large(n, elem_size)) return types::err(Failure::TooLarge);
    return with_kernel<double>(cache, build, static_cast<uint8_t>(op), [&](const CompiledKernel &k) {
        ElementwiseFn *fn = k.entry<ElementwiseFn>();
        const auto start = std::chrono::steady_clock::now();
        fn(reinterpret_cast<void *>(dst), reinterpret_cast<const void *>(a), reinterpret_cast<const void *>(b),
           static_cast<int64_t>(n));
        const auto stop = std::chrono::steady_clock::now();
        return std::chrono::duration<double>(stop - start).count();
    });
}

types::Result<double, Failure> reduce(KernelCacheRef cache, Builder build, uint64_t elem_size, ReduceOp op,
                                      uint64_t data, uint64_t n) {
    if (n == 0) return op == ReduceOp::Sum ? types::Result<double, Failure>(0.0) : types::err(Failure::Empty);
    if (too_large(n, elem_size)) return types::err(Failure::TooLarge);
    if (!phase3_jit::RUNTIME_FEATURES->avx2) return types::err(Failure::NoAvx2);
    return with_kernel<double>(cache, build, static_cast<uint8_t>(op), [&](const CompiledKernel &k) {
        return k.entry<ReduceFn>()(reinterpret_cast<const void *>(data), static_cast<int64_t>(n));
    });
}

}  // namespace

types::Result<double, CachedRunFailure> run_cached_elementwise_f32(ElementwiseOp op, uint64_t dst, uint64_t a,
                                                                   uint64_t b, uint64_t n) {
    return elementwise(F32_ELEM_KERNELS, build_f32_elem, sizeof(float), op, dst, a, b, n);
}

types::Result<double, CachedRunFailure> run_cached_elementwise_f64(ElementwiseOp op, uint64_t dst, uint64_t a,
                                                                   uint64_t b, uint64_t n) {
    return elementwise(F64_ELEM_KERNELS, build_f64_elem, sizeof(double), op, dst, a, b, n);
}

types::Result<double, CachedRunFailure> run_cached_reduce_f32(ReduceOp op, uint64_t data, uint64_t n) {
    return reduce(F32_REDUCE_KERNELS, build_f32_reduce, sizeof(float), op, data, n);
}

types::Result<double, CachedRunFailure> run_cached_reduce_f64(ReduceOp op, uint64_t data, uint64_t n) {
    return reduce(F64_REDUCE_KERNELS, build_f64_reduce, sizeof(double), op, data, n);
}

}  // namespace x86_emitter
