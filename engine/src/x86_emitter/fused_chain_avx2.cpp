// The vector path of the fused-chain evaluators (see fused_chain.hpp), built
// for AVX2 through function attributes and run only where RUNTIME_FEATURES
// reports AVX2.
//
// The chain is interpreted by blocks: each step runs over a block of whole
// vectors before the next step starts, so one switch on the operation serves
// a block instead of a vector. A step's block of values lives in a scratch
// of its own (32-byte aligned), of at most kMaxBlockVectors vectors, so the
// scratch is bounded by the chain's length, whatever n is. Every lane gets
// the value it would get if each vector went through all steps on its own:
// the steps are lane-wise, and a step reads only inputs, constants and
// earlier steps' blocks.
//
// Order, which fixes a reduction's bits (L lanes per vector, G = 4L):
//  1. groups: while a whole group of G elements remains, its u-th vector is
//     folded into accumulator Au (u = 0..3); blocks hold whole groups, so a
//     block's vectors go to A0, A1, A2, A3, A0, ... in order;
//  2. the whole vectors left (at most three) are folded into A0;
//  3. A0 is combined with A1, then A2, then A3, then its lanes: swap the
//     128-bit halves and combine, (f32) swap the 64-bit pairs and combine,
//     swap neighbours and combine; lane 0 is the vector part's value (f32
//     widens it to double);
//  4. the elements left (fewer than L) go through the per-element path.
// Sum returns the vector part's value plus the tail's sum; Max and Min fold
// the tail into the vector part's value by the per-element rule. Every
// combination is the x86 instruction with the running value first, so Max
// and Min take the second operand when either is a NaN. Store writes each
// block's last step straight into dst.
#include <immintrin.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <memory>
#include <new>
#include <vector>

#include "types/unaligned.hpp"
#include "x86_emitter/fused_chain.hpp"
#include "x86_emitter/fused_chain_plan.hpp"

// Scoped to this file: the AVX2 target on a routine, and on the small helpers
// that are always inlined into such routines.
#define TQ_AVX2 [[gnu::target("avx2")]]
#define TQ_AVX2_INLINE [[gnu::target("avx2"), gnu::always_inline]] inline

namespace x86_emitter {

namespace {

using fused_detail::Operand;
using fused_detail::Plan;
using fused_detail::PlanStep;

// Block size: short blocks keep every input stream busy, so the memory
// traffic of one block overlaps the arithmetic of the steps before it, and
// each stream is prefetched kPrefetchBytes ahead. Measured on 16M elements
// (bench/fused_chain_bench.py): relu(2x + 3y - 1) over f32 written out and
// sum(2x + 1) over f64 ran at 1.35x and 1.6x of their bandwidth bounds with
// 512-vector blocks and no prefetch, at 1.0x and 1.1x with 16-vector blocks
// and a 2 KiB prefetch (8 or 32 vectors, 1 or 4 KiB: up to 15 % slower).
// A block holds whole groups (4 vectors) and shrinks, to one group, only
// when a chain is so long that the scratch would pass kScratchBudget.
constexpr size_t kMaxBlockVectors = 16;
constexpr size_t kScratchBudget = 64 * 1024;
constexpr size_t kPrefetchBytes = 2048;

// ---- Lane types ----------------------------------------------------------------

template <class T>
struct Lanes;

template <>
struct Lanes<float> {
    using V = __m256;
    static constexpr size_t L = 8;
    TQ_AVX2_INLINE static V load(const float *p) { return _mm256_loadu_ps(p); }
    TQ_AVX2_INLINE static void store(float *p, V v) { _mm256_storeu_ps(p, v); }
    TQ_AVX2_INLINE static V set1(float x) { return _mm256_set1_ps(x); }
    TQ_AVX2_INLINE static V add(V a, V b) { return _mm256_add_ps(a, b); }
    TQ_AVX2_INLINE static V sub(V a, V b) { return _mm256_sub_ps(a, b); }
    TQ_AVX2_INLINE static V mul(V a, V b) { return _mm256_mul_ps(a, b); }
    TQ_AVX2_INLINE static V div(V a, V b) { return _mm256_div_ps(a, b); }
    TQ_AVX2_INLINE static V min(V a, V b) { return _mm256_min_ps(a, b); }
    TQ_AVX2_INLINE static V max(V a, V b) { return _mm256_max_ps(a, b); }
    TQ_AVX2_INLINE static V sqrt(V a) { return _mm256_sqrt_ps(a); }
    TQ_AVX2_INLINE static V flip_sign(V a) { return _mm256_xor_ps(a, _mm256_set1_ps(-0.0f)); }
    TQ_AVX2_INLINE static V clear_sign(V a) { return _mm256_andnot_ps(_mm256_set1_ps(-0.0f), a); }
    TQ_AVX2_INLINE static V zero() { return _mm256_setzero_ps(); }
    // The lane-combining steps after the 128-bit swap.
    TQ_AVX2_INLINE static V swap_pairs(V a) { return _mm256_shuffle_ps(a, a, 0x4e); }
    TQ_AVX2_INLINE static V swap_neighbours(V a) { return _mm256_shuffle_ps(a, a, 0xb1); }
    TQ_AVX2_INLINE static V swap_halves(V a) { return _mm256_permute2f128_ps(a, a, 1); }
    static constexpr bool kHasPairs = true;
    TQ_AVX2_INLINE static double lane0(V a) { return static_cast<double>(_mm256_cvtss_f32(a)); }
};

template <>
struct Lanes<double> {
    using V = __m256d;
    static constexpr size_t L = 4;
    TQ_AVX2_INLINE static V load(const double *p) { return _mm256_loadu_pd(p); }
    TQ_AVX2_INLINE static void store(double *p, V v) { _mm256_storeu_pd(p, v); }
    TQ_AVX2_INLINE static V set1(double x) { return _mm256_set1_pd(x); }
    TQ_AVX2_INLINE static V add(V a, V b) { return _mm256_add_pd(a, b); }
    TQ_AVX2_INLINE static V sub(V a, V b) { return _mm256_sub_pd(a, b); }
    TQ_AVX2_INLINE static V mul(V a, V b) { return _mm256_mul_pd(a, b); }
    TQ_AVX2_INLINE static V div(V a, V b) { return _mm256_div_pd(a, b); }
    TQ_AVX2_INLINE static V min(V a, V b) { return _mm256_min_pd(a, b); }
    TQ_AVX2_INLINE static V max(V a, V b) { return _mm256_max_pd(a, b); }
    TQ_AVX2_INLINE static V sqrt(V a) { return _mm256_sqrt_pd(a); }
    TQ_AVX2_INLINE static V flip_sign(V a) { return _mm256_xor_pd(a, _mm256_set1_pd(-0.0)); }
    TQ_AVX2_INLINE static V clear_sign(V a) { return _mm256_andnot_pd(_mm256_set1_pd(-0.0), a); }
    TQ_AVX2_INLINE static V zero() { return _mm256_setzero_pd(); }
    TQ_AVX2_INLINE static V swap_pairs(V a) { return a; }  // no 64-bit pairs within a 128-bit half
    TQ_AVX2_INLINE static V swap_neighbours(V a) { return _mm256_shuffle_pd(a, a, 5); }
    TQ_AVX2_INLINE static V swap_halves(V a) { return _mm256_permute2f128_pd(a, a, 1); }
    static constexpr bool kHasPairs = false;
    TQ_AVX2_INLINE static double lane0(V a) { return _mm256_cvtsd_f64(a); }
};

// ---- Steps over a block ----------------------------------------------------------

// One vector of a step whose operation is computed in vector instructions
// (every code but the library functions 9 to 14).
template <class T, int Op>
TQ_AVX2_INLINE typename Lanes<T>::V vector_op(typename Lanes<T>::V x, typename Lanes<T>::V y) {
    using A = Lanes<T>;
    if constexpr (Op == 0) return A::add(x, y);
    else if constexpr (Op == 1) return A::sub(x, y);
    else if constexpr (Op == 2) return A::mul(x, y);
    else if constexpr (Op == 3) return A::div(x, y);
    else if constexpr (Op == 4) return A::min(x, y);  // y when either is a NaN
    else if constexpr (Op == 5) return A::max(x, y);
    else if constexpr (Op == 6) return A::flip_sign(x);
    else if constexpr (Op == 7) return A::clear_sign(x);
    else if constexpr (Op == 8) return A::sqrt(x);
    else if constexpr (Op == 15) return A::max(x, A::zero());  // 0 last: a NaN gives 0
    else return x;                                              // 16 to 255
}

// A step as the block loop runs it: its routine, its operands and where its
// values go, all fixed before the first block.
template <class T>
struct BlockStep;

template <class T>
using StepFn = void (*)(const BlockStep<T> &s, uint64_t base, size_t nvec, T *out);

template <class T>
struct BlockStep {
    StepFn<T> fn;
    uint8_t op;
    // An operand's vector v of the block at element `base` is at
    // ptr + base * advance + v * stride: a stream advances with the block
    // (advance 1, stride L), an earlier step's block stays put (0, L), a
    // broadcast vector stays put and repeats (0, 0). Streams are prefetched
    // `prefetch` elements ahead (0 for the others).
    const T *x, *y;
    size_t x_advance, y_advance, x_stride, y_stride, x_prefetch, y_prefetch;
    T *out;  // the step's block
};

// A prefetch `ahead` elements past p: an address, not a pointer into the
// array (it may lie past the end, where a prefetch is simply dropped).
template <class T>
TQ_AVX2_INLINE void prefetch(const T *p, size_t ahead) {
    _mm_prefetch(reinterpret_cast<const char *>(reinterpret_cast<uintptr_t>(p) + ahead * sizeof(T)), _MM_HINT_T0);
}

// out[v] = op(x[v], y[v]) for the nvec vectors of a block.
template <class T, int Op>
TQ_AVX2 void step_loop(const BlockStep<T> &s, uint64_t base, size_t nvec, T *out) {
    using A = Lanes<T>;
    const T *x = s.x + base * s.x_advance, *y = s.y + base * s.y_advance;
    const size_t xs = s.x_stride, ys = s.y_stride, xpf = s.x_prefetch, ypf = s.y_prefetch;
    for (size_t v = 0; v < nvec; ++v) {
        prefetch(x + v * xs, xpf);
        prefetch(y + v * ys, ypf);
        A::store(out + v * A::L, vector_op<T, Op>(A::load(x + v * xs), A::load(y + v * ys)));
    }
}

// The library functions, one call per lane.
template <class T>
void library_loop(const BlockStep<T> &s, uint64_t base, size_t nvec, T *out) {
    constexpr size_t L = Lanes<T>::L;
    const T *x = s.x + base * s.x_advance;
    for (size_t v = 0; v < nvec; ++v)
        for (size_t l = 0; l < L; ++l) {
            const T value = fused_detail::apply_scalar<T>(s.op, types::load_unaligned(x + v * s.x_stride + l), T(0));
            types::store_unaligned(out + v * L + l, value);
        }
}

template <class T>
StepFn<T> step_fn(uint8_t op) {
    switch (op) {
    case 0: return step_loop<T, 0>;
    case 1: return step_loop<T, 1>;
    case 2: return step_loop<T, 2>;
    case 3: return step_loop<T, 3>;
    case 4: return step_loop<T, 4>;
    case 5: return step_loop<T, 5>;
    case 6: return step_loop<T, 6>;
    case 7: return step_loop<T, 7>;
    case 8: return step_loop<T, 8>;
    case 9:
    case 10:
    case 11:
    case 12:
    case 13:
    case 14: return library_loop<T>;
    case 15: return step_loop<T, 15>;
    default: return step_loop<T, 16>;
    }
}

// The chain as the block loop runs it, with its scratch: one block per step
// and one broadcast vector per operand, in one 32-byte-aligned allocation.
template <class T>
class BlockProgram {
public:
    static constexpr size_t L = Lanes<T>::L;

    explicit BlockProgram(const Plan<T> &plan) {
        const size_t steps = plan.size();
        block_vectors_ = std::clamp<size_t>(kScratchBudget / (32 * steps) / 4 * 4, 4, kMaxBlockVectors);
        const size_t block_elems = block_vectors_ * L;
        mem_.reset(static_cast<T *>(std::aligned_alloc(32, 32 * (steps * block_vectors_ + 2 * steps))));
        if (!mem_) throw std::bad_alloc();
        T *broadcasts = mem_.get() + steps * block_elems;
        steps_.reserve(steps);
        for (size_t k = 0; k < steps; ++k) {
            BlockStep<T> b{step_fn<T>(plan[k].op), plan[k].op, nullptr, nullptr, 0, 0, 0, 0, 0, 0,
                           mem_.get() + k * block_elems};
            auto place = [&](const Operand<T> &o, T *bcast, const T *&ptr, size_t &advance, size_t &stride,
                             size_t &prefetch) {
                advance = 0;
                stride = L;
                prefetch = 0;
                switch (o.kind) {
                case Operand<T>::Kind::Stream:
                    ptr = o.stream;
                    advance = 1;
                    prefetch = kPrefetchBytes / sizeof(T);
                    return;
                case Operand<T>::Kind::Step: ptr = mem_.get() + o.step * block_elems; return;
                case Operand<T>::Kind::Broadcast: break;
                }
                for (size_t l = 0; l < L; ++l) bcast[l] = o.value;
                ptr = bcast;
                stride = 0;
            };
            place(plan[k].lhs, broadcasts + 2 * k * L, b.x, b.x_advance, b.x_stride, b.x_prefetch);
            place(plan[k].rhs, broadcasts + (2 * k + 1) * L, b.y, b.y_advance, b.y_stride, b.y_prefetch);
            steps_.push_back(b);
        }
    }

    size_t block_vectors() const { return block_vectors_; }

    // Every step over the nvec vectors starting at element `base`; the last
    // step's values go to `last_out` when given, else to its block. Returns
    // where they went.
    const T *run(uint64_t base, size_t nvec, T *last_out) const {
        const size_t last = steps_.size() - 1;
        for (size_t k = 0; k < last; ++k) steps_[k].fn(steps_[k], base, nvec, steps_[k].out);
        T *out = last_out ? last_out : steps_[last].out;
        steps_[last].fn(steps_[last], base, nvec, out);
        return out;
    }

private:
    struct Free {
        void operator()(T *p) const { std::free(p); }
    };
    size_t block_vectors_;
    std::unique_ptr<T, Free> mem_;
    std::vector<BlockStep<T>> steps_;
};

// ---- Folding -------------------------------------------------------------------------

enum Mode : int { kSum = 0, kMax = 1, kMin = 2, kStore = 3, kNone = 4 };

template <class T, int M>
TQ_AVX2_INLINE typename Lanes<T>::V combine(typename Lanes<T>::V acc, typename Lanes<T>::V v) {
    using A = Lanes<T>;
    if constexpr (M == kSum) return A::add(acc, v);
    else if constexpr (M == kMax) return A::max(acc, v);
    else return A::min(acc, v);
}

template <class T, int M>
TQ_AVX2 double vector_core(const Plan<T> &plan, uint64_t n, uint8_t reduce, T *dst) {
    using A = Lanes<T>;
    using V = typename A::V;
    constexpr size_t L = A::L;
    constexpr uint64_t G = 4 * L;
    constexpr bool fold = M == kSum || M == kMax || M == kMin;

    const BlockProgram<T> program(plan);
    const V init = M == kMax   ? A::set1(-std::numeric_limits<T>::infinity())
                   : M == kMin ? A::set1(std::numeric_limits<T>::infinity())
                               : A::zero();
    V acc0 = init, acc1 = init, acc2 = init, acc3 = init;

    // 1. Whole groups, by blocks of whole groups.
    const uint64_t groups_end = n / G * G;
    const uint64_t block_elems = program.block_vectors() * L;
    for (uint64_t base = 0; base < groups_end; base += block_elems) {
        const size_t nvec = static_cast<size_t>(std::min(block_elems, groups_end - base) / L);
        const T *r = program.run(base, nvec, M == kStore ? dst + base : nullptr);
        if constexpr (fold) {
            for (size_t v = 0; v < nvec; v += 4) {
                acc0 = combine<T, M>(acc0, A::load(r + v * L));
                acc1 = combine<T, M>(acc1, A::load(r + (v + 1) * L));
                acc2 = combine<T, M>(acc2, A::load(r + (v + 2) * L));
                acc3 = combine<T, M>(acc3, A::load(r + (v + 3) * L));
            }
        }
    }
    // 2. Whole vectors left, into A0.
    const uint64_t vectors_end = n / L * L;
    if (vectors_end > groups_end) {
        const size_t nvec = static_cast<size_t>((vectors_end - groups_end) / L);
        const T *r = program.run(groups_end, nvec, M == kStore ? dst + groups_end : nullptr);
        if constexpr (fold)
            for (size_t v = 0; v < nvec; ++v) acc0 = combine<T, M>(acc0, A::load(r + v * L));
    }
    // 3. Accumulators, then lanes.
    double vector_value = 0.0;
    if constexpr (fold) {
        V v = combine<T, M>(combine<T, M>(combine<T, M>(acc0, acc1), acc2), acc3);
        v = combine<T, M>(v, A::swap_halves(v));
        if constexpr (A::kHasPairs) v = combine<T, M>(v, A::swap_pairs(v));
        v = combine<T, M>(v, A::swap_neighbours(v));
        vector_value = A::lane0(v);
    }
    // 4. The tail, per element.
    fused_detail::ScalarFold tail{reduce};
    if (M == kMax || M == kMin) {
        tail.acc = vector_value;  // the running value the tail folds into
        tail.started = true;
    }
    fused_detail::run_per_element<T>(plan, vectors_end, n, tail, dst);
    if constexpr (M == kSum) return vector_value + tail.acc;
    else if constexpr (M == kMax || M == kMin) return tail.acc;
    else return 0.0;
}

template <class T>
double avx2_core(std::span<const FusedStep> ops, std::span<const uint64_t> input_ptrs, std::span<const T> constants,
                 uint64_t n, uint8_t reduce_op, uint64_t dst) {
    if (n == 0 || ops.empty()) return 0.0;
    const Plan<T> plan = fused_detail::resolve<T>(ops, input_ptrs, constants);
    T *out = reinterpret_cast<T *>(dst);
    switch (reduce_op) {
    case static_cast<uint8_t>(FusedReduce::Sum): return vector_core<T, kSum>(plan, n, reduce_op, out);
    case static_cast<uint8_t>(FusedReduce::Max): return vector_core<T, kMax>(plan, n, reduce_op, out);
    case static_cast<uint8_t>(FusedReduce::Min): return vector_core<T, kMin>(plan, n, reduce_op, out);
    case static_cast<uint8_t>(FusedReduce::Store): return vector_core<T, kStore>(plan, n, reduce_op, out);
    default: return vector_core<T, kNone>(plan, n, reduce_op, out);
    }
}

}  // namespace

double fused_elem_f64_avx2_core(std::span<const FusedStep> ops, std::span<const uint64_t> input_ptrs,
                                std::span<const double> constants, uint64_t n, uint8_t reduce_op, uint64_t dst) {
    return avx2_core<double>(ops, input_ptrs, constants, n, reduce_op, dst);
}

double fused_elem_f32_avx2_core(std::span<const FusedStep> ops, std::span<const uint64_t> input_ptrs,
                                std::span<const float> constants, uint64_t n, uint8_t reduce_op, uint64_t dst) {
    return avx2_core<float>(ops, input_ptrs, constants, n, reduce_op, dst);
}

}  // namespace x86_emitter

#undef TQ_AVX2
#undef TQ_AVX2_INLINE
