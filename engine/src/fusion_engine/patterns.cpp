// The window tests, in the order they are tried, and each pattern's savings.
//
// A window is w consecutive operations; b0, b1, ... are their codes. The
// first test that holds names the window's pattern:
//   1. AttentionBlock (3..6): matmul, then only mul/div/softmax with at least
//      one softmax, then matmul.
//   2. MatMulBiasReLU (2..4): matmul followed by add or an activation (w=2);
//      an activation, or add and an activation (w=3); mul, add, activation (w=4).
//   3. NormResidualActivation (2..4): norm then add, or add then norm; later
//      operations are not looked at.
//   4. OptimizerStepFusion (3..6): only add/mul/sub, with a mul and an add.
//   5. BackwardPassChain (3..): only add/mul, all of one rank. It comes before
//      PersistentKernel, so it shadows it for add/mul windows.
//   6. CommunicationComputeOverlap (2): a collective, and not both operations
//      layout or collective.
//   7. ReductionFusion: reduce, then only binary, activation, broadcast or
//      unary operations.
//   8. PersistentKernel (4..): w/d repetitions of the first d operations (code
//      and rank) for some divisor d of w, 2 <= d <= w/2.
//   9. ElementwiseChain: only binary, activation or unary operations.
// Savings are sums and doublings of operation sizes in wrapping 64-bit
// arithmetic; CommunicationComputeOverlap's is not doubled.
#include <algorithm>
#include <array>

#include "fusion_engine/patterns.hpp"
#include "types/panic.hpp"

namespace fusion_engine {

namespace {

using K = FusionOpKind;
using P = FusionPattern;
using Window = std::span<const FusionOp>;

// ---- Pattern table (indexed by FusionPattern) ---------------------------------

constexpr std::array<PatternInfo, 10> kPatterns{{
    {"MatMulBiasReLU", true, 1.1, 0.9},
    {"AttentionBlock", true, 1.3, 0.85},
    {"NormResidualActivation", false, 1.05, 0.9},
    {"OptimizerStepFusion", false, 1.2, 0.8},
    {"BackwardPassChain", true, 1.1, 0.7},
    {"CommunicationComputeOverlap", false, 1.0, 0.6},
    {"PersistentKernel", true, 1.15, 0.5},
    {"ElementwiseChain", false, 1.0, 0.95},
    {"ReductionFusion", true, 1.1, 0.8},
    {"HorizontalElementwise", true, 1.0, 0.0},  // never matched: no factor or confidence is read
}};

// ---- Operation classes ----------------------------------------------------------

enum class Class : uint8_t { Matmul, Binary, Activation, Norm, Softmax, Layout, Reduce, Unary, Collective, Unknown };

Class class_of(K op) {
    const auto code = static_cast<uint8_t>(op);
    if (op == K::Unknown) return Class::Unknown;
    static constexpr Class kByTens[] = {Class::Matmul, Class::Binary, Class::Activation, Class::Norm, Class::Softmax,
                                        Class::Layout, Class::Reduce, Class::Unary,      Class::Collective};
    return kByTens[code / 10];
}

bool is(const FusionOp &o, Class c) { return class_of(o.op) == c; }
bool elementwise(const FusionOp &o) { return is(o, Class::Binary) || is(o, Class::Activation) || is(o, Class::Unary); }

template <class Pred>
bool all_of(Window w, Pred p) {
    return std::all_of(w.begin(), w.end(), p);
}
template <class Pred>
bool any_of(Window w, Pred p) {
    return std::any_of(w.begin(), w.end(), p);
}
auto op_is(K k) {
    return [k](const FusionOp &o) { return o.op == k; };
}
template <class Pred>
const FusionOp &first(Window w, Pred p) {
    auto it = std::find_if(w.begin(), w.end(), p);
    TQ_CHECK(it != w.end(), "fusion window lacks the operation its pattern matched");
    return *it;
}
bool same_rank(const FusionOp &a, const FusionOp &b) { return a.shape.size() == b.shape.size(); }

// ---- Window tests ---------------------------------------------------------------

bool attention_block(Window w) {
    if (w.size() < 3 || w.size() > 6) return false;
    if (!is(w.front(), Class::Matmul) || !is(w.back(), Class::Matmul)) return false;
    Window mid = w.subspan(1, w.size() - 2);
    return all_of(mid, [](const FusionOp &o) { return o.op == K::Mul || o.op == K::Div || o.op == K::Softmax; }) &&
           any_of(mid, op_is(K::Softmax));
}

bool matmul_bias_relu(Window w) {
    if (w.size() < 2 || w.size() > 4 || !is(w[0], Class::Matmul)) return false;
    auto act = [](const FusionOp &o) { return is(o, Class::Activation); };
    switch (w.size()) {
        case 2: return w[1].op == K::Add || act(w[1]);
        case 3: return act(w[1]) || (w[1].op == K::Add && act(w[2]));
        default: return w[1].op == K::Mul && w[2].op == K::Add && act(w[3]);
    }
}

bool norm_residual_activation(Window w) {
    if (w.size() < 2 || w.size() > 4) return false;
    return (is(w[0], Class::Norm) && w[1].op == K::Add) || (w[0].op == K::Add && is(w[1], Class::Norm));
}

bool optimizer_step(Window w) {
    if (w.size() < 3 || w.size() > 6) return false;
    return all_of(w, [](const FusionOp &o) { return o.op == K::Add || o.op == K::Mul || o.op == K::Sub; }) &&
           any_of(w, op_is(K::Mul)) && any_of(w, op_is(K::Add));
}

bool backward_pass_chain(Window w) {
    if (w.size() < 3) return false;
    return all_of(w, [](const FusionOp &o) { return o.op == K::Add || o.op == K::Mul; }) &&
           all_of(w, [&](const FusionOp &o) { return same_rank(o, w[0]); });
}

bool communication_overlap(Window w) {
    if (w.size() != 2) return false;
    auto moves_data = [](const FusionOp &o) { return is(o, Class::Layout) || is(o, Class::Collective); };
    return (is(w[0], Class::Collective) || is(w[1], Class::Collective)) && !(moves_data(w[0]) && moves_data(w[1]));
}

bool reduction_fusion(Window w) {
    if (!is(w[0], Class::Reduce)) return false;
    return all_of(w.subspan(1), [](const FusionOp &o) { return elementwise(o) || o.op == K::Broadcast; });
}

bool persistent_kernel(Window w) {
    if (w.size() < 4) return false;
    for (size_t d = 2; d <= w.size() / 2; d++) {
        if (w.size() % d) continue;
        bool repeats = true;
        for (size_t i = d; i < w.size() && repeats; i++)
            repeats = w[i].op == w[i - d].op && same_rank(w[i], w[i - d]);
        if (repeats) return true;
    }
    return false;
}

bool elementwise_chain(Window w) { return all_of(w, elementwise); }

struct WindowTest {
    P pattern;
    bool (*holds)(Window);
};
constexpr WindowTest kTestOrder[] = {
    {P::AttentionBlock, attention_block},
    {P::MatMulBiasReLU, matmul_bias_relu},
    {P::NormResidualActivation, norm_residual_activation},
    {P::OptimizerStepFusion, optimizer_step},
    {P::BackwardPassChain, backward_pass_chain},
    {P::CommunicationComputeOverlap, communication_overlap},
    {P::ReductionFusion, reduction_fusion},
    {P::PersistentKernel, persistent_kernel},
    {P::ElementwiseChain, elementwise_chain},
};

// ---- Savings (unsigned: wraps instead of overflowing) ---------------------------

uint64_t size_of(const FusionOp &o) { return static_cast<uint64_t>(o.bytes); }

uint64_t all_but_last(Window w) {
    uint64_t sum = 0;
    for (const FusionOp &o : w.first(w.size() - 1)) sum += size_of(o);
    return sum;
}

uint64_t savings(P p, Window w) {
    auto in_class = [](Class c) { return [c](const FusionOp &o) { return is(o, c); }; };
    switch (p) {
        case P::MatMulBiasReLU: return 2 * (size_of(w[0]) + size_of(w[1]));
        case P::AttentionBlock: return 2 * (size_of(w[0]) + size_of(first(w, op_is(K::Softmax))));
        case P::NormResidualActivation: {
            uint64_t s = 2 * size_of(first(w, in_class(Class::Norm)));
            if (any_of(w, in_class(Class::Activation))) s += 2 * size_of(first(w, op_is(K::Add)));
            return s;
        }
        case P::OptimizerStepFusion:
        case P::BackwardPassChain:
        case P::ElementwiseChain: return 2 * all_but_last(w);
        case P::CommunicationComputeOverlap: return size_of(first(w, in_class(Class::Collective)));
        case P::PersistentKernel: return 2 * size_of(w[0]);
        case P::ReductionFusion: return 2 * size_of(first(w, in_class(Class::Reduce)));
        case P::HorizontalElementwise: break;
    }
    TQ_PANIC("no savings rule for pattern %u", static_cast<unsigned>(p));
}

}  // namespace

const PatternInfo &pattern_info(FusionPattern p) {
    const auto i = static_cast<size_t>(p);
    TQ_CHECK(i < kPatterns.size(), "fusion pattern %zu out of range", i);
    return kPatterns[i];
}

const char *pattern_name(FusionPattern p) { return pattern_info(p).name; }
bool needs_polyhedral_validation(FusionPattern p) { return pattern_info(p).needs_validation; }

std::optional<FusionPattern> match_window(std::span<const FusionOp> window) {
    for (const WindowTest &t : kTestOrder)
        if (t.holds(window)) return t.pattern;
    return std::nullopt;
}

int64_t window_savings(FusionPattern p, std::span<const FusionOp> window) {
    return static_cast<int64_t>(savings(p, window));
}

}  // namespace fusion_engine
