// The one conversion body of the fused-chain functions. Both modules offer
// simd_fused_elementwise_f32 and simd_fused_elementwise_f64 with the same
// parameters and behaviour and docstrings of their own: each registers its
// own records around these signatures and bodies.
//
// A body converts, in argument order: ops (a sequence, not str, of 5-tuples
// of integers in 0..255, 0..255, 0..65535, 0..255, 0..65535), input_ptrs (a
// sequence of unsigned 64-bit addresses), constants (a sequence of floats;
// f32 rounds each to the nearest float), n (unsigned 64-bit), reduce_op
// (0..255), dst_ptr (unsigned 64-bit); then, for n > 0 and a chain of at
// least one step, refuses with a ValueError (raw_address.hpp) a byte size
// n * element size that is more than a buffer can have, and a null or
// wrapping address of a buffer the chain touches: an input that an operand
// reads (x86_emitter::fused_inputs_read), dst_ptr when reduce_op is 255.
// Then it runs the evaluator and returns its result.
#pragma once

#include "binding/binding.hpp"

namespace fused_chain_call {

inline constexpr binding::Signature f32_sig{
    "simd_fused_elementwise_f32", {"ops", "input_ptrs", "constants", "n", "reduce_op", "dst_ptr"}};
inline constexpr binding::Signature f64_sig{
    "simd_fused_elementwise_f64", {"ops", "input_ptrs", "constants", "n", "reduce_op", "dst_ptr"}};

double run_f32(binding::Args &a);
double run_f64(binding::Args &a);

}  // namespace fused_chain_call
