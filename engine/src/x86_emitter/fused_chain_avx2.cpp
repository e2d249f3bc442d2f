// The vector path of the fused-chain evaluators (see fused_chain.hpp), built
// for AVX2 through function attributes and run only where RUNTIME_FEATURES
// reports AVX2.
//
// The chain is interpreted by blocks: each step runs over a block of whole
// vectors before the next step starts, so one switch on the operation serves
// a block instead of a vector. A step's block of values lives in a scratch
// of its own (32-byte aligned), sized so that the whole scratch stays near
// kScratchBudget (one group of four vectors per step at least), whatever n
// is. Every lane gets the value it would get if each vector went through all
// steps on its own: the steps are lane-wise, and a step reads only inputs,
// constants and earlier steps' blocks.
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
#include <cstdlib>
#include <limits>
#include <memory>
#include <new>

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

// Bytes of scratch the block size aims at: the blocks of all steps together
// stay within L2, where a step's loop streams them at full speed. Measured on
// relu(2x + 3y - 1) over 16M f32 (bench/fused_chain_bench.py): 32 KiB to
// 128 KiB are within 3 % of each other; 4 KiB costs about 15 %.
constexpr size_t kScratchBudget = 64 * 1024;
// A block never exceeds this many vectors (a longer block gains nothing).
constexpr size_t kMaxBlockVectors = 512;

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

// out[v] = op(x[v * xs], y[v * ys]) for nvec vectors; a stride of 0 is a
// broadcast operand, L a stream or an earlier step's block.
template <class T, int Op>
TQ_AVX2 void step_loop(T *out, const T *x, size_t xs, const T *y, size_t ys, size_t nvec) {
    using A = Lanes<T>;
    for (size_t v = 0; v < nvec; ++v)
        A::store(out + v * A::L, vector_op<T, Op>(A::load(x + v * xs), A::load(y + v * ys)));
}

// The library functions, one call per lane.
template <class T>
void library_loop(uint8_t op, T *out, const T *x, size_t xs, size_t nvec) {
    constexpr size_t L = Lanes<T>::L;
    for (size_t v = 0; v < nvec; ++v)
        for (size_t l = 0; l < L; ++l) out[v * L + l] = fused_detail::apply_scalar<T>(op, x[v * xs + l], T(0));
}

template <class T>
void run_step(uint8_t op, T *out, const T *x, size_t xs, const T *y, size_t ys, size_t nvec) {
    switch (op) {
    case 0: return step_loop<T, 0>(out, x, xs, y, ys, nvec);
    case 1: return step_loop<T, 1>(out, x, xs, y, ys, nvec);
    case 2: return step_loop<T, 2>(out, x, xs, y, ys, nvec);
    case 3: return step_loop<T, 3>(out, x, xs, y, ys, nvec);
    case 4: return step_loop<T, 4>(out, x, xs, y, ys, nvec);
    case 5: return step_loop<T, 5>(out, x, xs, y, ys, nvec);
    case 6: return step_loop<T, 6>(out, x, xs, y, ys, nvec);
    case 7: return step_loop<T, 7>(out, x, xs, y, ys, nvec);
    case 8: return step_loop<T, 8>(out, x, xs, y, ys, nvec);
    case 9:
    case 10:
    case 11:
    case 12:
    case 13:
    case 14: return library_loop<T>(op, out, x, xs, nvec);
    case 15: return step_loop<T, 15>(out, x, xs, y, ys, nvec);
    default: return step_loop<T, 16>(out, x, xs, y, ys, nvec);
    }
}

// The block scratch of one call: one block per step, and one broadcast
// vector per operand.
template <class T>
class Scratch {
public:
    Scratch(const Plan<T> &plan) : steps_(plan.size()) {
        constexpr size_t L = Lanes<T>::L;
        size_t vectors = kScratchBudget / (32 * steps_) / 4 * 4;
        block_vectors_ = std::clamp<size_t>(vectors, 4, kMaxBlockVectors);
        const size_t bytes = 32 * (steps_ * block_vectors_ + 2 * steps_);
        mem_.reset(static_cast<T *>(std::aligned_alloc(32, bytes)));
        if (!mem_) throw std::bad_alloc();
        for (size_t k = 0; k < steps_; ++k)
            for (size_t l = 0; l < L; ++l) {
                broadcast(k, 0)[l] = plan[k].lhs.value;
                broadcast(k, 1)[l] = plan[k].rhs.value;
            }
    }

    size_t block_vectors() const { return block_vectors_; }
    T *block(size_t step) const { return mem_.get() + step * block_vectors_ * Lanes<T>::L; }
    T *broadcast(size_t step, int side) const {
        return mem_.get() + (steps_ * block_vectors_ + 2 * step + side) * Lanes<T>::L;
    }

private:
    struct Free {
        void operator()(T *p) const { std::free(p); }
    };
    size_t steps_;
    size_t block_vectors_;
    std::unique_ptr<T, Free> mem_;
};

// Evaluates every step over the nvec vectors starting at element `base`;
// the last step's values go to `last_out` when given, else to its block.
// Returns where they went.
template <class T>
const T *eval_block(const Plan<T> &plan, const Scratch<T> &scratch, uint64_t base, size_t nvec, T *last_out) {
    constexpr size_t L = Lanes<T>::L;
    T *out = nullptr;
    for (size_t k = 0; k < plan.size(); ++k) {
        const PlanStep<T> &s = plan[k];
        auto where = [&](const Operand<T> &o, int side, size_t &stride) -> const T * {
            stride = L;
            switch (o.kind) {
            case Operand<T>::Kind::Stream: return o.stream + base;
            case Operand<T>::Kind::Step: return scratch.block(o.step);
            case Operand<T>::Kind::Broadcast: break;
            }
            stride = 0;
            return scratch.broadcast(k, side);
        };
        size_t xs, ys;
        const T *x = where(s.lhs, 0, xs);
        const T *y = where(s.rhs, 1, ys);
        out = k + 1 == plan.size() && last_out ? last_out : scratch.block(k);
        run_step<T>(s.op, out, x, xs, y, ys, nvec);
    }
    return out;
}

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

    const Scratch<T> scratch(plan);
    const V init = M == kMax   ? A::set1(-std::numeric_limits<T>::infinity())
                   : M == kMin ? A::set1(std::numeric_limits<T>::infinity())
                               : A::zero();
    V acc0 = init, acc1 = init, acc2 = init, acc3 = init;

    // 1. Whole groups, by blocks of whole groups.
    const uint64_t groups_end = n / G * G;
    const uint64_t block_elems = scratch.block_vectors() * L;
    for (uint64_t base = 0; base < groups_end; base += block_elems) {
        const size_t nvec = static_cast<size_t>(std::min(block_elems, groups_end - base) / L);
        const T *r = eval_block<T>(plan, scratch, base, nvec, M == kStore ? dst + base : nullptr);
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
        const T *r = eval_block<T>(plan, scratch, groups_end, nvec, M == kStore ? dst + groups_end : nullptr);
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
