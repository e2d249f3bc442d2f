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

uint32_t run_passes(WorkingList &list, const PassOptions &opts) {
    if (opts.hoist) hoist_loop_invariants(list);
    if (opts.cse) eliminate_common_subexpressions(list);
    if (opts.strength) reduce_induction_multiplies(list, opts.slot_limit);
    if (opts.constant_ops) reduce_constant_operations(list);
    if (opts.unroll) unroll_small_loops(list);
    if (opts.schedule && list.size() >= 3) schedule_instructions(list);
    if (opts.forward && list.size() >= 2) forward_moves(list);
    if (opts.dead) eliminate_dead_definitions(list);
    return types::slot_count_32(list.code());
}

uint32_t run_passes(std::vector<types::Instr> &code, const PassOptions &opts) {
    WorkingList list(std::move(code));
    const uint32_t slots = run_passes(list, opts);
    code = list.take();
    return slots;
}

// ---- One pass on a plain list ---------------------------------------------------

namespace {

template <typename Pass> void on_plain_list(std::vector<types::Instr> &code, Pass &&pass) {
    WorkingList list(std::move(code));
    pass(list);
    code = list.take();
}

}  // namespace

void hoist_loop_invariants(std::vector<types::Instr> &code) {
    on_plain_list(code, [](WorkingList &l) { hoist_loop_invariants(l); });
}
void eliminate_common_subexpressions(std::vector<types::Instr> &code) {
    on_plain_list(code, [](WorkingList &l) { eliminate_common_subexpressions(l); });
}
void reduce_induction_multiplies(std::vector<types::Instr> &code, uint32_t slot_limit) {
    on_plain_list(code, [&](WorkingList &l) { reduce_induction_multiplies(l, slot_limit); });
}
void reduce_constant_operations(std::vector<types::Instr> &code) {
    on_plain_list(code, [](WorkingList &l) { reduce_constant_operations(l); });
}
void unroll_small_loops(std::vector<types::Instr> &code) {
    on_plain_list(code, [](WorkingList &l) { unroll_small_loops(l); });
}
void schedule_instructions(std::vector<types::Instr> &code) {
    on_plain_list(code, [](WorkingList &l) { schedule_instructions(l); });
}
void forward_moves(std::vector<types::Instr> &code) {
    on_plain_list(code, [](WorkingList &l) { forward_moves(l); });
}
void eliminate_dead_definitions(std::vector<types::Instr> &code) {
    on_plain_list(code, [](WorkingList &l) { eliminate_dead_definitions(l); });
}

}  // namespace phase3_jit
