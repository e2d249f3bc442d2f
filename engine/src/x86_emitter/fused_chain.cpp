// Fused elementwise chains: the entry, the resolution of operands and the
// per-element path (see fused_chain.hpp). The vector path is in
// fused_chain_avx2.cpp.
//
// Per-element path: for j from 0 to n - 1, every step in list order computes
// its value from its two resolved operands into a scratch slot of its own;
// the last step's value is folded (in double) or stored. A step only ever
// reads slots of earlier steps, which element j has already written, so the
// scratch needs no clearing between elements.
#include "x86_emitter/fused_chain.hpp"

#include <cmath>

#include "types/unaligned.hpp"
#include "x86_emitter/fused_chain_plan.hpp"

namespace x86_emitter {

namespace fused_detail {

template <class T>
Plan<T> resolve(std::span<const FusedStep> ops, std::span<const uint64_t> input_ptrs, std::span<const T> constants) {
    auto operand = [&](uint8_t src, uint16_t idx, size_t step) {
        Operand<T> o;  // a broadcast of 0 unless the source names something
        switch (src) {
        case static_cast<uint8_t>(FusedSrc::Input):
            if (idx < input_ptrs.size()) {
                o.kind = Operand<T>::Kind::Stream;
                o.stream = reinterpret_cast<const T *>(input_ptrs[idx]);
            }
            break;
        case static_cast<uint8_t>(FusedSrc::Constant):
            if (idx < constants.size()) o.value = constants[idx];
            break;
        case static_cast<uint8_t>(FusedSrc::Previous):
            if (idx < step) {
                o.kind = Operand<T>::Kind::Step;
                o.step = idx;
            }
            break;
        default: break;
        }
        return o;
    };
    Plan<T> plan;
    plan.reserve(ops.size());
    for (size_t k = 0; k < ops.size(); ++k) {
        const FusedStep &s = ops[k];
        plan.push_back({s.op, operand(s.lhs_src, s.lhs_idx, k),
                        binary(s.op) ? operand(s.rhs_src, s.rhs_idx, k) : Operand<T>{}});
    }
    return plan;
}

namespace {

// The library functions in the element type's form.
double lib_exp(double x) { return std::exp(x); }
float lib_exp(float x) { return ::expf(x); }
double lib_log(double x) { return std::log(x); }
float lib_log(float x) { return ::logf(x); }
double lib_sin(double x) { return std::sin(x); }
float lib_sin(float x) { return ::sinf(x); }
double lib_cos(double x) { return std::cos(x); }
float lib_cos(float x) { return ::cosf(x); }
double lib_tanh(double x) { return std::tanh(x); }
float lib_tanh(float x) { return ::tanhf(x); }

}  // namespace

template <class T>
T apply_scalar(uint8_t op, T x, T y) {
    switch (op) {
    case 0: return x + y;
    case 1: return x - y;
    case 2: return x * y;
    case 3: return x / y;
    // A NaN operand is ignored; otherwise the x86 rule (y on ties).
    case 4: return std::isnan(x) ? y : std::isnan(y) ? x : (x < y ? x : y);
    case 5: return std::isnan(x) ? y : std::isnan(y) ? x : (x > y ? x : y);
    case 6: return -x;
    case 7: return std::fabs(x);
    case 8: return std::sqrt(x);
    case 9: return lib_exp(x);
    case 10: return lib_log(x);
    case 11: return lib_sin(x);
    case 12: return lib_cos(x);
    case 13: return lib_tanh(x);
    case 14: return T(1) / (lib_exp(-x) + T(1));
    case 15: return x > T(0) ? x : T(0);
    default: return x;
    }
}

template <class T>
void run_per_element(const Plan<T> &plan, uint64_t begin, uint64_t end, ScalarFold &fold, T *dst) {
    std::vector<T> slot(plan.size());
    const bool store = fold.reduce == static_cast<uint8_t>(FusedReduce::Store);
    auto fetch = [&](const Operand<T> &o, uint64_t j) {
        switch (o.kind) {
        case Operand<T>::Kind::Stream: return types::load_unaligned(o.stream + j);
        case Operand<T>::Kind::Step: return slot[o.step];
        case Operand<T>::Kind::Broadcast: break;
        }
        return o.value;
    };
    for (uint64_t j = begin; j < end; ++j) {
        for (size_t k = 0; k < plan.size(); ++k) {
            const PlanStep<T> &s = plan[k];
            slot[k] = apply_scalar<T>(s.op, fetch(s.lhs, j), fetch(s.rhs, j));
        }
        const T r = slot.back();
        if (store)
            types::store_unaligned(dst + j, r);
        else
            fold.add(static_cast<double>(r));
    }
}

template Plan<float> resolve(std::span<const FusedStep>, std::span<const uint64_t>, std::span<const float>);
template Plan<double> resolve(std::span<const FusedStep>, std::span<const uint64_t>, std::span<const double>);
template float apply_scalar(uint8_t, float, float);
template double apply_scalar(uint8_t, double, double);
template void run_per_element(const Plan<float> &, uint64_t, uint64_t, ScalarFold &, float *);
template void run_per_element(const Plan<double> &, uint64_t, uint64_t, ScalarFold &, double *);

}  // namespace fused_detail

namespace {

template <class T>
double per_element(std::span<const FusedStep> ops, std::span<const uint64_t> input_ptrs, std::span<const T> constants,
                   uint64_t n, uint8_t reduce_op, uint64_t dst) {
    if (n == 0 || ops.empty()) return 0.0;
    const fused_detail::Plan<T> plan = fused_detail::resolve<T>(ops, input_ptrs, constants);
    fused_detail::ScalarFold fold{reduce_op};
    fused_detail::run_per_element<T>(plan, 0, n, fold, reinterpret_cast<T *>(dst));
    return fold.acc;  // 0.0 for Store and unknown codes
}

}  // namespace

std::vector<bool> fused_inputs_read(std::span<const FusedStep> ops, size_t input_count) {
    std::vector<bool> read(input_count, false);
    auto use = [&](uint8_t src, uint16_t idx) {
        if (src == static_cast<uint8_t>(FusedSrc::Input) && idx < input_count) read[idx] = true;
    };
    for (const FusedStep &s : ops) {
        use(s.lhs_src, s.lhs_idx);
        if (fused_detail::binary(s.op)) use(s.rhs_src, s.rhs_idx);
    }
    return read;
}

FusedPath fused_path_for(const phase3_jit::RuntimeFeatures &f) { return f.avx2 ? FusedPath::Avx2 : FusedPath::PerElement; }

double fused_elem_f64_per_element(std::span<const FusedStep> ops, std::span<const uint64_t> input_ptrs,
                                  std::span<const double> constants, uint64_t n, uint8_t reduce_op, uint64_t dst) {
    return per_element<double>(ops, input_ptrs, constants, n, reduce_op, dst);
}

double fused_elem_f32_per_element(std::span<const FusedStep> ops, std::span<const uint64_t> input_ptrs,
                                  std::span<const float> constants, uint64_t n, uint8_t reduce_op, uint64_t dst) {
    return per_element<float>(ops, input_ptrs, constants, n, reduce_op, dst);
}

double simd_fused_elementwise_f64(std::vector<FusedStep> ops, std::vector<uint64_t> input_ptrs,
                                  std::vector<double> constants, uint64_t n, uint8_t reduce_op, uint64_t dst) {
    if (n == 0 || ops.empty()) return 0.0;
    if (fused_path_for(phase3_jit::RUNTIME_FEATURES.get()) == FusedPath::Avx2)
        return fused_elem_f64_avx2_core(ops, input_ptrs, constants, n, reduce_op, dst);
    return fused_elem_f64_per_element(ops, input_ptrs, constants, n, reduce_op, dst);
}

double simd_fused_elementwise_f32(std::vector<FusedStep> ops, std::vector<uint64_t> input_ptrs,
                                  std::vector<float> constants, uint64_t n, uint8_t reduce_op, uint64_t dst) {
    if (n == 0 || ops.empty()) return 0.0;
    if (fused_path_for(phase3_jit::RUNTIME_FEATURES.get()) == FusedPath::Avx2)
        return fused_elem_f32_avx2_core(ops, input_ptrs, constants, n, reduce_op, dst);
    return fused_elem_f32_per_element(ops, input_ptrs, constants, n, reduce_op, dst);
}

}  // namespace x86_emitter
