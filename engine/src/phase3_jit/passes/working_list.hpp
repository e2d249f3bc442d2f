// The full path's working copy of an instruction list, with the analyses its
// rewriting passes share.
//
// One WorkingList lives for one compile. Every pass of the pipeline reads the
// list and its facts through it and changes the list only through its edits,
// so the facts stay those of the current list:
//   - the decoded slot rules of every instruction (slot_use), updated by each
//     edit for the instructions it touches;
//   - facts of the whole list (workable, jump targets, slot bound, long
//     code), computed on first use after an edit that can change them;
//   - liveness per basic block, the passes' slot classes and the slots that
//     may hold a float, computed on first use and kept until an edit changes
//     what they describe. A reordering inside a block (the scheduler's) keeps
//     all three: every read still sees the writer it saw, so what is live
//     into and out of each block, and the writers of each slot, stay.
// A pass that finds nothing to do leaves every fact in place for the next.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "phase3_jit/live_sets.hpp"
#include "phase3_jit/slot_classes.hpp"
#include "phase3_jit/slot_rules.hpp"
#include "types/types.hpp"

namespace phase3_jit {

namespace pass_support {

using types::Instr;
using types::Slot;
using Code = std::vector<Instr>;

// The block liveness the passes share (live_sets.hpp).
using phase3_jit::kLivenessBits;
using phase3_jit::Liveness;

// Static slot classes, computed over every writer of the whole list, the
// entry counting as an integer writer of every slot it reaches a read of.
// Known classes (Int, F32, F64) are those the semantics give every slot whose
// writers all agree; everything this analysis is not sure of is Unknown, so a
// rewrite guarded by "known and equal" never changes a class. The passes do
// not know which slots are parameters: only a parameter's entry value is an
// integer writer, so counting every entry value read can only leave a slot
// Unknown that the shared analysis classes (a float accumulator without an
// initial load); a class known here is the slot's class under every
// parameter count.
enum class SlotClass : uint8_t { Top, Int, F32, F64, Unknown };

class SlotClasses {
public:
    // `entry_read(s)`: some path from the entry reads s before writing it.
    // `slot_bound` as for Liveness.
    template <typename EntryRead>
    SlotClasses(std::span<const SlotUse> uses, size_t slot_bound, EntryRead &&entry_read) {
        std::vector<uint8_t> flags(slot_bound, 0);
        for (size_t s = 0; s < flags.size(); ++s) flags[s] = entry_read(static_cast<Slot>(s));
        solve(uses, flags);
    }
    SlotClass of(Slot s) const { return s < cls_.size() ? static_cast<SlotClass>(cls_[s]) : SlotClass::Int; }
    bool is_int(Slot s) const { return of(s) == SlotClass::Int; }
    // Known and equal.
    bool same(Slot a, Slot b) const;
    // Class that the instruction gives the slot it writes.
    SlotClass produced(const SlotUse &ins) const;

private:
    void solve(std::span<const SlotUse> uses, const std::vector<uint8_t> &entry_read);

    std::vector<uint8_t> cls_;  // one entry per slot up to the highest named; Int beyond
};

}  // namespace pass_support

class WorkingList {
public:
    WorkingList() = default;
    explicit WorkingList(std::vector<types::Instr> code);
    // `uses` are slot_uses(code), decoded by the caller.
    WorkingList(std::vector<types::Instr> code, std::vector<SlotUse> uses);

    const std::vector<types::Instr> &code() const { return code_; }
    std::vector<types::Instr> take();
    size_t size() const { return code_.size(); }
    const types::Instr &operator[](size_t i) const { return code_[i]; }
    const SlotUse &use(size_t i) const { return uses_[i]; }
    const std::vector<SlotUse> &uses() const { return uses_; }
    // Target of the jump at i (own index + 1 + offset).
    size_t target(size_t i) const { return static_cast<size_t>(static_cast<int64_t>(i) + 1 + uses_[i].offset); }
    // Counts the edits that can change what an analysis of the list says (a
    // reordering inside blocks does not): equal counts, equal analyses.
    uint64_t rewrites() const { return rewrites_; }
    // What the edits touched since the list was made: flags by slot for
    // every slot that an edited instruction names, before or after the edit
    // (a removed or inserted one too), and whether an edit touched a jump or
    // a return, or replaced the whole list. A reordering inside blocks
    // touches nothing (every read still sees the writer it saw).
    const std::vector<uint8_t> &touched_slots() const { return touched_; }
    bool flow_touched() const { return flow_touched_; }

    // ---- Edits ----
    // Instruction i becomes `ins`; a jump keeps its target.
    void replace(size_t i, types::Instr ins);
    // Instruction i, a BinOp, becomes a Move of the slot that an earlier
    // instruction of its block (no write of the slot or of the operands in
    // between) filled with the same operation on the same operands, and the
    // slot's class is known and equal to the BinOp's: the rewrite of common
    // subexpressions. It keeps the liveness of every block (the operands
    // were read earlier in the block, the held slot written there), the
    // passes' slot classes (the Move gives what the BinOp gave, and every
    // writer of the held slot gives that class) and the float slots (a
    // known class decides them alike), so those stay.
    void replace_by_held_copy(size_t i, types::Slot dst, types::Slot held);
    // Inserts `block` (no jumps) before index `pos`. A jump targeting exactly
    // `pos` lands on the block when `to_block(source index)` is true, else on
    // the instruction that was at `pos`; every other jump keeps its target.
    template <typename F> void insert_block(size_t pos, std::vector<types::Instr> block, F &&to_block);
    // Removes the instructions marked in `removed`. A jump to a removed
    // instruction lands on the next kept one (or the end).
    void remove_marked(const std::vector<uint8_t> &removed);
    // Instructions lo .. lo + order.size() - 1, none of them a jump, take the
    // order given (order[k] is the old offset from lo of the new k-th). Only
    // for reorderings that keep every dependence inside one basic block.
    void reorder_block(size_t lo, std::span<const uint32_t> order);
    // A new list in place of the old one.
    void assign(std::vector<types::Instr> code);

    // ---- Facts of the current list ----
    // Only kinds the full path admits, every jump target within 0..n, no slot 65535.
    bool workable();
    // Flag per index 0..n: some jump lands there (for workable lists).
    const std::vector<uint8_t> &jump_targets();
    // One more than the highest slot the list names or reads (at least 2),
    // or more: a table indexed by slot this long covers every slot named.
    size_t slot_bound();
    // Whether the passes that add instructions may grow the list by `more`:
    // it stays within kGrowLimit and holds no instruction of long code.
    bool may_grow(size_t more);
    bool liveness_affordable();
    // Only for an affordable list.
    const pass_support::Liveness &liveness();
    // The liveness of the list as it is, if one was made since its last edit
    // (nothing is made here).
    const pass_support::Liveness *liveness_if_made() const { return liveness_.get(); }
    // The liveness made for the list as it was made, before any edit (a
    // reordering inside blocks aside), if a pass asked for one then.
    const pass_support::Liveness *liveness_as_made() const { return liveness_as_made_.get(); }
    const pass_support::SlotClasses &classes();
    // maybe_float_slots of the list.
    const std::vector<uint8_t> &maybe_float();

private:
    void structure_changed();
    void contents_changed();
    void raise_slot_bound(const SlotUse &u);
    void touch(const SlotUse &u);
    // Writes the offsets of the jump rows into their instructions.
    void store_jump_offsets();

    std::vector<types::Instr> code_;
    std::vector<SlotUse> uses_;
    uint64_t rewrites_ = 0;
    std::vector<uint8_t> touched_;
    bool flow_touched_ = false;

    std::optional<bool> workable_;
    std::optional<std::vector<uint8_t>> jump_targets_;
    std::optional<size_t> slot_bound_;
    std::optional<bool> long_code_;
    std::optional<bool> affordable_;
    std::shared_ptr<const pass_support::Liveness> liveness_, liveness_as_made_;
    std::optional<pass_support::SlotClasses> classes_;
    std::optional<std::vector<uint8_t>> maybe_float_;

    std::vector<uint8_t> reorder_done_;  // scratch of reorder_block
};

// Whether the edits made to `list` since it was made from rows `as_made`
// could have moved the class of a slot (analyze_slot_classes) at all.
// Scheduling cannot (the rounds ignore order, and every read still sees the
// writer it saw). Otherwise an edit that keeps the control flow moves none
// when the instructions it touched name no slot in the class cone of the
// list as made, and none that may hold a float in the edited one
// (class_cone): false then; true where it cannot tell.
bool edits_may_move_classes(std::span<const SlotUse> as_made, WorkingList &list);

template <typename F>
void WorkingList::insert_block(size_t pos, std::vector<types::Instr> block, F &&to_block) {
    const size_t n = code_.size(), m = block.size();
    if (m == 0) return;
    for (size_t i = 0; i < n; ++i) {
        if (!uses_[i].is_jump()) continue;
        const size_t t = target(i);
        const size_t src = i < pos ? i : i + m;
        const size_t nt = t < pos ? t : t > pos ? t + m : to_block(i) ? pos : pos + m;
        uses_[i].offset = static_cast<int32_t>(static_cast<int64_t>(nt) - static_cast<int64_t>(src) - 1);
    }
    std::vector<SlotUse> rows = slot_uses(block);
    for (const SlotUse &u : rows) raise_slot_bound(u), touch(u);
    code_.insert(code_.begin() + static_cast<std::ptrdiff_t>(pos), std::make_move_iterator(block.begin()),
                 std::make_move_iterator(block.end()));
    uses_.insert(uses_.begin() + static_cast<std::ptrdiff_t>(pos), rows.begin(), rows.end());
    store_jump_offsets();
    structure_changed();
}

}  // namespace phase3_jit
