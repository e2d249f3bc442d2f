// Forward-mode (dual-number) evaluation of SCoP ops over wrapping 64-bit
// integers: Add, Sub, Mul, the comparisons and logical And/Or (whose
// derivative is 0). The reference evaluator has no such mode; the adjoint
// tests use this one as their oracle for vector-Jacobian products.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "polyhedral/internal.hpp"

namespace tqtest {

using SlotValues = std::map<types::Slot, uint64_t>;

struct Dual {
    uint64_t v = 0, d = 0;
};

// One pass of `ops` in order on dual numbers. Returns false for an op code
// outside the vocabulary above.
inline bool dual_pass(const std::vector<polyhedral::ScopOp> &ops, std::map<types::Slot, Dual> &state) {
    using K = types::BinOpKind;
    for (const auto &o : ops) {
        const Dual a = state[o.lhs], b = state[o.rhs];
        const auto sa = static_cast<int64_t>(a.v), sb = static_cast<int64_t>(b.v);
        Dual r;
        switch (static_cast<K>(o.op)) {
            case K::Add: r = {a.v + b.v, a.d + b.d}; break;
            case K::Sub: r = {a.v - b.v, a.d - b.d}; break;
            case K::Mul: r = {a.v * b.v, a.d * b.v + a.v * b.d}; break;
            case K::Eq: r = {sa == sb}; break;
            case K::Ne: r = {sa != sb}; break;
            case K::Lt: r = {sa < sb}; break;
            case K::Le: r = {sa <= sb}; break;
            case K::Gt: r = {sa > sb}; break;
            case K::Ge: r = {sa >= sb}; break;
            case K::And: r = {a.v != 0 && b.v != 0}; break;
            case K::Or: r = {a.v != 0 || b.v != 0}; break;
            default: return false;
        }
        state[o.dst] = r;
    }
    return true;
}

// The final values of one pass and, for every slot s named by the ops,
// sum_j seed[j] * d final_j / d initial_s (one dual pass per slot).
struct Vjp {
    SlotValues final_values, adjoints;
};
inline Vjp vjp_by_forward_mode(const std::vector<polyhedral::ScopOp> &ops, const SlotValues &initial,
                               const SlotValues &seed) {
    Vjp out;
    for (const auto &[s, v] : initial) {
        std::map<types::Slot, Dual> state;
        for (const auto &[t, w] : initial) state[t] = {w, t == s ? 1u : 0u};
        dual_pass(ops, state);
        uint64_t sum = 0;
        for (const auto &[t, x] : state) {
            sum += (seed.count(t) ? seed.at(t) : 0) * x.d;
            out.final_values[t] = x.v;
        }
        out.adjoints[s] = sum;
    }
    return out;
}

}  // namespace tqtest
