// The full path's pass pipeline: the enabled passes in their fixed order.
//
// Order: hoisting, common subexpressions, induction strength reduction,
// constant operations, unrolling, scheduling (lists of at least three
// instructions), move forwarding (at least two), dead definitions. Each pass
// runs on the output of the one before and keeps the trace's meaning, so any
// subset of them does too. A list the passes cannot treat (a kind the full
// path refuses, a jump target outside 0..n, slot 65535) goes through
// unchanged.
#include "phase3_jit/passes/passes.hpp"

namespace phase3_jit {

uint32_t run_passes(std::vector<types::Instr> &code, const PassOptions &opts) {
    if (opts.hoist) hoist_loop_invariants(code);
    if (opts.cse) eliminate_common_subexpressions(code);
    if (opts.strength) reduce_induction_multiplies(code, opts.slot_limit);
    if (opts.constant_ops) reduce_constant_operations(code);
    if (opts.unroll) unroll_small_loops(code);
    if (opts.schedule && code.size() >= 3) schedule_instructions(code);
    if (opts.forward && code.size() >= 2) forward_moves(code);
    if (opts.dead) eliminate_dead_definitions(code);
    return types::slot_count_32(code);
}

}  // namespace phase3_jit
