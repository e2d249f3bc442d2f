// simd_fused_elementwise_f32 and simd_fused_elementwise_f64 of tarquel_engine:
// the shared conversion body (fused_chain_call.hpp) with this module's
// docstrings.
#include "frame_common/fused_chain_call.hpp"
#include "lib/engine_frame.hpp"

namespace engine_frame {

PyMethodDef simd_fused_elementwise_f32_def = binding::function<fused_chain_call::f32_sig, fused_chain_call::run_f32>(
    "simd_fused_elementwise_f32(ops, input_ptrs, constants, n, reduce_op, dst_ptr)\n--\n\n"
    "Execute a fused chain of elementwise operations in a single pass for f32 arrays.\n"
    "This eliminates intermediate array allocations and memory traffic.\n"
    "\n"
    "ops: list of (op, lhs_src, lhs_idx, rhs_src, rhs_idx) tuples\n"
    "  op: 0=add, 1=sub, 2=mul, 3=div, 4=min, 5=max\n"
    "  lhs_src: 0=input_array, 1=constant, 2=previous_op_result\n"
    "  rhs_src: same as lhs_src\n"
    "  lhs_idx/rhs_idx: index into the source\n"
    "input_ptrs: raw pointers to input f32 arrays\n"
    "constants: f32 constant values\n"
    "n: element count\n"
    "reduce_op: 0=sum, 1=max, 2=min, 255=no reduce (write to dst)\n"
    "dst_ptr: output array pointer (used when reduce_op == 255)");

PyMethodDef simd_fused_elementwise_f64_def = binding::function<fused_chain_call::f64_sig, fused_chain_call::run_f64>(
    "simd_fused_elementwise_f64(ops, input_ptrs, constants, n, reduce_op, dst_ptr)\n--\n\n"
    "Execute a fused chain of elementwise operations in a single pass for f64 arrays.\n"
    "This eliminates intermediate array allocations and memory traffic.\n"
    "\n"
    "Same parameter encoding as simd_fused_elementwise_f32 but for f64 arrays.");

}  // namespace engine_frame
