// The full path's pass pipeline: the enabled passes in their fixed order.
//
// Order: hoisting, common subexpressions, induction strength reduction,
// constant operations, unrolling, scheduling (lists of at least three
// instructions), move forwarding (at least two), dead definitions. Each pass
// runs on the output of the one before and keeps the trace's meaning, so any
// subset of them does too. A list the passes cannot treat (a kind the full
// path refuses, a jump target outside 0..n, slot 65535) goes through
// unchanged.
//
// The passes keep each slot's class as the list is, but a pass that drops a
// read (a dead definition, a forwarded copy) can change the class of a slot
// whose writers disagree, which would compute with another class or refuse
// an admitted list. For a list that makes floats the classes after the
// passes are compared with those before, and on a difference the list is
// given back as it came.
#include "phase3_jit/passes/passes.hpp"
#include "phase3_jit/slot_classes.hpp"

namespace phase3_jit {

uint32_t run_passes(std::vector<types::Instr> &code, const PassOptions &opts) {
    std::vector<types::Instr> given;
    std::vector<SlotClass> classes;
    if (makes_float_values(code)) {
        given = code;
        classes = analyze_slot_classes(code).classes;
    }
    if (opts.hoist) hoist_loop_invariants(code);
    if (opts.cse) eliminate_common_subexpressions(code);
    if (opts.strength) reduce_induction_multiplies(code, opts.slot_limit);
    if (opts.constant_ops) reduce_constant_operations(code);
    if (opts.unroll) unroll_small_loops(code);
    if (opts.schedule && code.size() >= 3) schedule_instructions(code);
    if (opts.forward && code.size() >= 2) forward_moves(code);
    if (opts.dead) eliminate_dead_definitions(code);
    if (!given.empty() && analyze_slot_classes(code).classes != classes) code = std::move(given);
    return types::slot_count_32(code);
}

}  // namespace phase3_jit
