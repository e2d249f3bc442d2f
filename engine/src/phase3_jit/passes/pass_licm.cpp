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
//  - if k can trap (Div, Rem, code 20), no instruction with an effect beyond
//    slots (a tensor or tile write, a matrix product, a call) comes before it
//    in the body: the first iteration's effects happen before its trap, and
//    a trap raised in the preheader would lose them;
//  - its operands are not written in the loop, or only by constant loads that
//    move with it;
//  - its destination is written once in the loop (by k) and read nowhere in
//    t..k-1, so no iteration sees a value the preheader wrote too early.
// Jumps from outside the loop to t enter through the preheader; jumps from
// inside keep reaching the old head. Every other jump keeps its target.
// Cost: a loop costs its own length (and a binary search); a loop that moves
// something also a pass over the list, within a budget proportional to it.
// Nested loops cost the sum of their lengths, quadratic in the depth: the
// loops together may cost a budget proportional to the list, and a loop
// longer than what is left of it stays as it is.
// Instructions move unchanged, so slot classes stay as they were.
#include <algorithm>

#include "phase3_jit/passes/pass_support.hpp"

namespace phase3_jit {

namespace {

using namespace pass_support;

bool is_constant_load(const SlotUse &ins) { return types::ops::is_constant_load(ins.kind); }

// Whether an instruction acts beyond the slot array: writes memory or tile
// state, or calls out. Every kind but the slot instructions, jumps and returns.
bool has_effect(const SlotUse &ins) { return types::ops::kind_row(ins.kind).effect != types::ops::Effect::Slots; }

bool is_hoist_kind(const SlotUse &ins) {
    return ins.kind == types::kBinOp || ins.kind == types::kMove || ins.kind == types::kLoad;
}

// What the walk over the loops keeps between loops, so a loop that moves
// nothing costs time in its own length only: the jumps by target (rebuilt
// after a loop moved something, since indices shift) and per-slot tables
// cleared through the list of slots they touched.
struct HoistState {
    std::vector<std::pair<size_t, size_t>> jumps_by_target;  // (target, source)
    std::vector<uint32_t> writes;          // per slot: writers in the loop
    std::vector<uint8_t> hoisted_writer;   // per slot: written only by a hoisted instruction
    std::vector<uint8_t> read_before;      // per slot: read in t..k-1
    std::vector<uint8_t> needed;           // per slot: read by a moved instruction
    std::vector<Slot> touched;

    HoistState(WorkingList &list) {
        const size_t bound = list.slot_bound();
        writes.assign(bound, 0);
        hoisted_writer.assign(bound, 0);
        read_before.assign(bound, 0);
        needed.assign(bound, 0);
        index_jumps(list);
    }
    void index_jumps(const WorkingList &list) {
        jumps_by_target.clear();
        for (size_t i = 0; i < list.size(); ++i)
            if (list.use(i).is_jump()) jumps_by_target.push_back({list.target(i), i});
        std::sort(jumps_by_target.begin(), jumps_by_target.end());
    }
    // Some jump from outside t..e lands inside t+1..e.
    bool entered_from_outside(size_t t, size_t e) const {
        auto it = std::upper_bound(jumps_by_target.begin(), jumps_by_target.end(), std::pair{t, SIZE_MAX});
        for (; it != jumps_by_target.end() && it->first <= e; ++it)
            if (it->second < t || it->second > e) return true;
        return false;
    }
    void touch(Slot s) { touched.push_back(s); }
    void clear() {
        for (Slot s : touched) writes[s] = hoisted_writer[s] = read_before[s] = needed[s] = 0;
        touched.clear();
    }
};

// Hoists out of the loop t..e; returns the number of instructions moved.
size_t hoist_loop(WorkingList &list, size_t t, size_t e, HoistState &st) {
    if (st.entered_from_outside(t, e)) return 0;

    for (size_t i = t; i <= e; ++i)
        if (auto w = list.use(i).written()) ++st.writes[*w], st.touch(*w);

    std::vector<size_t> chosen;
    size_t reach = t;       // furthest target of the jumps in t..k-1
    bool effect = false;    // an instruction in t..k-1 acts beyond the slots
    for (size_t k = t; k < e; ++k) {
        const SlotUse &ins = list.use(k);
        if (ins.is_return()) break;
        if (ins.is_jump() && list.target(k) <= k) break;  // an inner loop
        const bool always_runs = reach <= k;
        if (ins.is_jump()) reach = std::max(reach, list.target(k));
        auto w = ins.written();
        bool ok = always_runs && w && (is_constant_load(ins) || is_hoist_kind(ins)) &&
                  !(effect && may_trap(ins)) && st.writes[*w] == 1 && !st.read_before[*w];
        effect = effect || has_effect(ins);
        if (ok) {
            for (Slot s : ins.reads)
                if (st.writes[s] != 0 && !st.hoisted_writer[s]) ok = false;
        }
        if (ok) {
            chosen.push_back(k);
            st.hoisted_writer[*w] = 1;
        }
        for (Slot s : ins.reads) st.read_before[s] = 1, st.touch(s);
    }

    // Constant loads move only when a moved instruction reads them.
    for (size_t k : chosen)
        if (!is_constant_load(list.use(k)))
            for (Slot s : list.use(k).reads) st.needed[s] = 1, st.touch(s);
    std::vector<Instr> block;
    for (size_t k : chosen) {
        if (is_constant_load(list.use(k)) && !st.needed[list.use(k).write]) continue;
        block.push_back(list[k]);
        list.replace(k, Instr::Nop{});
    }
    st.clear();
    bool any_op = false;
    for (const Instr &ins : block) any_op = any_op || !is_constant_load(slot_use(ins));
    if (!any_op) return 0;  // unreachable: a constant moves only with a reader

    const size_t moved = block.size();
    list.insert_block(t, std::move(block), [&](size_t src) { return src < t || src > e; });
    st.index_jumps(list);
    return moved;
}

}  // namespace

void hoist_loop_invariants(WorkingList &list) {
    if (!list.workable()) return;
    // The loops first: a list without a backward jump costs one look at its rows.
    bool loops = false;
    for (size_t e = 0; e < list.size() && !loops; ++e) loops = list.use(e).is_jump() && list.target(e) < e;
    if (!loops) return;
    HoistState st(list);
    // Each preheader costs a pass over the whole list (the insertion and the
    // jump index). A list with more loops than this budget allows keeps the
    // later loops as they are, so the pass stays linear in the list: 16
    // preheaders for any list, more for short ones.
    size_t budget = 16 * list.size() + (size_t{1} << 20);
    // Each loop looks at most three times at each of its instructions.
    size_t looks = 64 * list.size() + (size_t{1} << 22);
    for (size_t e = 0; e < list.size(); ++e) {
        if (!list.use(e).is_jump()) continue;
        size_t t = list.target(e);
        if (t >= e) continue;
        if (budget < list.size()) break;
        const size_t cost = 3 * (e - t + 1);
        if (cost > looks) continue;
        looks -= cost;
        const size_t moved = hoist_loop(list, t, e, st);
        if (moved) budget -= list.size();
        e += moved;
    }
}

}  // namespace phase3_jit
