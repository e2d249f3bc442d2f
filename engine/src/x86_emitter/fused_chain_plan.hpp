// Private to the fused-chain evaluators (fused_chain.cpp and
// fused_chain_avx2.cpp): a chain with its operands resolved once, before the
// first element, and the per-element evaluation both paths share.
#pragma once

#include <cmath>
#include <cstdint>
#include <span>
#include <vector>

#include "x86_emitter/fused_chain.hpp"

namespace x86_emitter::fused_detail {

// A resolved operand. Everything that reads 0 (an index past its list, an
// unknown source, a `Previous` naming the current or a later step) is a
// broadcast of 0, so no path tests a range per element.
template <class T>
struct Operand {
    enum class Kind : uint8_t { Broadcast, Stream, Step };
    Kind kind = Kind::Broadcast;
    T value = 0;                // Broadcast
    const T *stream = nullptr;  // Stream: element 0 of an input array
    uint32_t step = 0;          // Step: an earlier step's index
};

template <class T>
struct PlanStep {
    uint8_t op;  // FusedOp code
    Operand<T> lhs, rhs;
};

template <class T>
using Plan = std::vector<PlanStep<T>>;

template <class T>
Plan<T> resolve(std::span<const FusedStep> ops, std::span<const uint64_t> input_ptrs, std::span<const T> constants);

// One step's operation on one element (the per-element path, and the
// library operations of the vector path, once per lane).
template <class T>
T apply_scalar(uint8_t op, T x, T y);

// Whether an operation reads y.
constexpr bool binary(uint8_t op) { return op <= static_cast<uint8_t>(FusedOp::Max); }

// The running value of a reduction on the per-element path (in double for
// both element types).
struct ScalarFold {
    uint8_t reduce;
    double acc = 0.0;
    bool started = false;  // Max, Min: acc holds a value

    void add(double r) {
        switch (reduce) {
        case static_cast<uint8_t>(FusedReduce::Sum): acc = acc + r; break;
        case static_cast<uint8_t>(FusedReduce::Max):
        case static_cast<uint8_t>(FusedReduce::Min): {
            if (!started) {
                acc = r;  // even a NaN
                started = true;
                break;
            }
            const double c = reduce == static_cast<uint8_t>(FusedReduce::Max) ? (acc > r ? acc : r) : (r < acc ? r : acc);
            if (!std::isnan(c)) acc = c;  // a NaN never replaces acc
            break;
        }
        default: break;
        }
    }
};

// Elements [begin, end) one by one: every step in order, then the result is
// folded into `fold` or (Store) written to dst[j].
template <class T>
void run_per_element(const Plan<T> &plan, uint64_t begin, uint64_t end, ScalarFold &fold, T *dst);

}  // namespace x86_emitter::fused_detail
