// hoist_loop_invariants: loop-invariant code motion.
//
// For each backward jump at e with target t < e, in list order, the loop is
// t..e. BinOp, Move and Load instructions of the body whose value is the same
// on every iteration move to a preheader placed before t, together with the
// constant loads of the body they read (in body order); their places in the
// body become Nop, so the body keeps its length.
//
// An instruction k moves only when all of these hold:
//  - no jump from outside t..e lands inside t+1..e (the loop has one entry);
//  - k runs on every path that enters the loop, before the loop can be left:
//    every instruction before it in the body is neither a return nor a
//    backward jump, and every jump among them lands at or before k. So a
//    division guarded by a test stays where it is;
//  - its operands are not written in the loop, or only by constant loads that
//    move with it;
//  - its destination is written once in the loop (by k) and read nowhere in
//    t..k-1, so no iteration sees a value the preheader wrote too early.
// Jumps from outside the loop to t enter through the preheader; jumps from
// inside keep reaching the old head. Every other jump keeps its target.
// Instructions move unchanged, so slot classes stay as they were.
#include <algorithm>

#include "phase3_jit/passes/pass_support.hpp"

namespace phase3_jit {

namespace {

using namespace pass_support;

bool is_constant_load(const Instr &ins) {
    const size_t k = ins.kind();
    return k <= types::kLoadZero;
}

bool is_hoist_kind(const Instr &ins) {
    return ins.is<Instr::BinOp>() || ins.is<Instr::Move>() || ins.is<Instr::Load>();
}

// Hoists out of the loop t..e; returns the number of instructions moved.
size_t hoist_loop(Code &code, size_t t, size_t e) {
    const size_t n = code.size();
    for (size_t i = 0; i < n; ++i) {
        if (i >= t && i <= e) continue;
        if (is_jump(code[i])) {
            size_t tg = jump_target(code, i);
            if (tg > t && tg <= e) return 0;
        }
    }

    const size_t bound = slot_bound(code);
    std::vector<uint32_t> writes(bound, 0);
    for (size_t i = t; i <= e; ++i)
        if (auto w = written_slot(code[i])) ++writes[*w];

    std::vector<uint8_t> hoisted_writer(bound, 0);  // slot written only by a hoisted instruction
    std::vector<uint8_t> read_before(bound, 0);     // slots read in t..k-1
    std::vector<size_t> chosen;
    size_t reach = t;  // furthest target of the jumps in t..k-1
    for (size_t k = t; k < e; ++k) {
        const Instr &ins = code[k];
        if (is_return(ins)) break;
        if (is_jump(ins) && jump_target(code, k) <= k) break;  // an inner loop
        const bool always_runs = reach <= k;
        if (is_jump(ins)) reach = std::max(reach, jump_target(code, k));
        auto w = written_slot(ins);
        bool ok = always_runs && w && (is_constant_load(ins) || is_hoist_kind(ins)) &&
                  writes[*w] == 1 && !read_before[*w];
        if (ok) {
            for (Slot s : read_slots(ins))
                if (writes[s] != 0 && !hoisted_writer[s]) ok = false;
        }
        if (ok) {
            chosen.push_back(k);
            hoisted_writer[*w] = 1;
        }
        for (Slot s : read_slots(ins)) read_before[s] = 1;
    }

    // Constant loads move only when a moved instruction reads them.
    std::vector<uint8_t> needed(bound, 0);
    for (size_t k : chosen)
        if (!is_constant_load(code[k]))
            for (Slot s : read_slots(code[k])) needed[s] = 1;
    std::vector<Instr> block;
    for (size_t k : chosen) {
        if (is_constant_load(code[k]) && !needed[*written_slot(code[k])]) continue;
        block.push_back(code[k]);
        code[k] = Instr::Nop{};
    }
    bool any_op = false;
    for (const Instr &ins : block) any_op = any_op || !is_constant_load(ins);
    if (!any_op) return 0;  // unreachable: a constant moves only with a reader

    const size_t moved = block.size();
    insert_block(code, t, std::move(block), [&](size_t src) { return src < t || src > e; });
    return moved;
}

}  // namespace

void hoist_loop_invariants(Code &code) {
    if (!workable(code)) return;
    for (size_t e = 0; e < code.size(); ++e) {
        if (!is_jump(code[e])) continue;
        size_t t = jump_target(code, e);
        if (t >= e) continue;
        e += hoist_loop(code, t, e);
    }
}

}  // namespace phase3_jit
