// Fused elementwise chains: a short program of steps evaluated for every
// element index j of one or more input arrays in one pass, its results
// written out or folded into one number, with no intermediate array.
//
// A step combines two operands with one operation; an operand is element j
// of an input array, a constant, or an earlier step's value for the same j.
// The last step's value is the chain's result for j. No machine code is
// generated: the evaluators are ordinary compiled routines, with a
// per-element path and, on hosts with AVX2, a vector path.
//
// Rules every path keeps:
//  - n = 0 or no steps: 0.0, nothing read or written.
//  - An operand out of range reads 0: an input or constant index past its
//    list, an unknown source code, and a `Previous` operand naming the
//    current or a later step (on both paths: another element's value never
//    flows into element j). Operands are resolved once, before the first
//    element.
//  - Each step is one IEEE operation, or one library call (exp, log, sin,
//    cos, tanh and their float forms) per element; the vector path calls the
//    library once per lane. f64 computes in double, f32 in float.
//  - Min and Max steps: the per-element path ignores a NaN operand (NaN only
//    when both are); the vector path has the x86 rule (y when either is a
//    NaN). So with AVX2 the NaN rule of these steps depends on the element's
//    position. For NaN-free data the paths agree bit for bit.
//  - Folding: f64 folds in double; f32 widens each result to double before
//    folding, except inside the vector accumulators, which hold f32 lanes.
//  - dst (Store only) may be one of the inputs; a dst that partly overlaps
//    an input at another offset gives unspecified results.
// Addresses are trusted: the caller's frame refuses what can be refused
// without touching memory (frame_common/fused_chain_call.hpp). Arrays may
// start at any byte address: both paths read and write elements through
// unaligned loads and stores.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "phase3_jit/codegen/cpu_features.hpp"

namespace x86_emitter {

// One step of a chain; from Python the 5-tuple (op, lhs_src, lhs_idx,
// rhs_src, rhs_idx).
struct FusedStep {
    uint8_t op;       // FusedOp code
    uint8_t lhs_src;  // FusedSrc code
    uint16_t lhs_idx;
    uint8_t rhs_src;
    uint16_t rhs_idx;
};

// Where an operand comes from; any other code reads 0.
enum class FusedSrc : uint8_t {
    Input = 0,     // element j of input array idx
    Constant = 1,  // constants[idx], the same for every j
    Previous = 2,  // step idx's value for the same j (an earlier step only)
};

// The operation of a step (x the left operand, y the right one; the unary
// operations ignore y). Codes 16 to 255 leave x unchanged.
enum class FusedOp : uint8_t {
    Add = 0,
    Sub = 1,
    Mul = 2,
    Div = 3,
    Min = 4,
    Max = 5,
    Neg = 6,      // sign bit flipped
    Abs = 7,      // sign bit cleared
    Sqrt = 8,     // IEEE square root
    Exp = 9,      // C math library, as are Log to Tanh
    Log = 10,
    Sin = 11,
    Cos = 12,
    Tanh = 13,
    Sigmoid = 14,  // 1 / (exp(-x) + 1), with the library exp
    Relu = 15,     // x if x > 0, else 0 (a NaN gives 0)
};

// What happens to the chain's results. Any other code evaluates the chain,
// writes nothing and returns 0.0.
enum class FusedReduce : uint8_t {
    Sum = 0,      // the sum, from 0.0
    // Max: on the per-element path, the first result, then a larger one (a
    // NaN after the first never replaces it). The AVX2 path keeps a maximum
    // per lane from -inf with the x86 rule (a NaN operand gives the second
    // one) and folds the tail into their maximum per element, so where a
    // NaN falls decides whether it survives, and results that are all NaN
    // but fewer than a vector give -inf (docs/raw_addresses.md).
    Max = 1,
    Min = 2,      // the same with a smaller one (from +inf)
    Store = 255,  // dst[j] = result; returns 0.0
};

// ---- Entry points ----------------------------------------------------------

// The evaluators: the vector path when RUNTIME_FEATURES (masked by the
// CPU-feature seam) reports AVX2, else the per-element path. `input_ptrs`
// holds the input arrays' addresses (each at least n elements), `dst` the
// output array's (read only for Store).
double simd_fused_elementwise_f64(std::vector<FusedStep> ops, std::vector<uint64_t> input_ptrs,
                                  std::vector<double> constants, uint64_t n, uint8_t reduce_op, uint64_t dst);
double simd_fused_elementwise_f32(std::vector<FusedStep> ops, std::vector<uint64_t> input_ptrs,
                                  std::vector<float> constants, uint64_t n, uint8_t reduce_op, uint64_t dst);

// Which of `input_count` input arrays a chain reads (with n > 0): those an
// Input operand names that its step uses; a unary operation ignores its
// right operand, and no step reads anything of an empty chain.
std::vector<bool> fused_inputs_read(std::span<const FusedStep> ops, size_t input_count);

// ---- The paths (called by the evaluators; the tests call them directly) ----

enum class FusedPath : uint8_t { PerElement, Avx2 };

// The path for a host with these features (pure).
FusedPath fused_path_for(const phase3_jit::RuntimeFeatures &f);

double fused_elem_f64_per_element(std::span<const FusedStep> ops, std::span<const uint64_t> input_ptrs,
                                  std::span<const double> constants, uint64_t n, uint8_t reduce_op, uint64_t dst);
double fused_elem_f32_per_element(std::span<const FusedStep> ops, std::span<const uint64_t> input_ptrs,
                                  std::span<const float> constants, uint64_t n, uint8_t reduce_op, uint64_t dst);

// The vector paths: run only where AVX2 is present.
double fused_elem_f64_avx2_core(std::span<const FusedStep> ops, std::span<const uint64_t> input_ptrs,
                                std::span<const double> constants, uint64_t n, uint8_t reduce_op, uint64_t dst);
double fused_elem_f32_avx2_core(std::span<const FusedStep> ops, std::span<const uint64_t> input_ptrs,
                                std::span<const float> constants, uint64_t n, uint8_t reduce_op, uint64_t dst);

}  // namespace x86_emitter
