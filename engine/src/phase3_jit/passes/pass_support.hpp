// Private helpers of the rewriting passes: control flow queries, the edits
// that keep every jump on its target, liveness and slot classes.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "phase3_jit/passes/passes.hpp"
#include "phase3_jit/rewrite_rules.hpp"
#include "types/types.hpp"

namespace phase3_jit::pass_support {

using types::Instr;
using types::Slot;
using Code = std::vector<Instr>;

bool is_jump(const Instr &ins);
bool is_cond_jump(const Instr &ins);
bool is_return(const Instr &ins);  // Return or ReturnVoid
// Instructions with effects beyond slots (buffers, tile state): never moved.
bool touches_memory(const Instr &ins);
// Instructions whose code is long: the float functions of UnOp (Exp to
// Sigmoid; most call a helper, with the saves of live registers around the
// call), tensor, tile and MatMul sequences.
bool emits_long_code(const Instr &ins);
// Whether the passes that add instructions may grow the list by `more`:
// it stays within kGrowLimit and holds no instruction of long code.
bool may_grow(const Code &code, size_t more);
// Div, Rem and floor division stop the run on a zero divisor.
bool may_trap(const Instr &ins);

int32_t jump_offset(const Instr &ins);
void set_jump_offset(Instr &ins, int32_t offset);
// Target of the jump at `i` (own index + 1 + offset). Only for valid lists.
size_t jump_target(const Code &code, size_t i);
void set_jump_target(Code &code, size_t i, size_t target);

// Whether the passes may work on the list, and where its jumps land: the
// rules every rewriting road shares (rewrite_rules.hpp).
using phase3_jit::workable;
using phase3_jit::jump_target_flags;

// One more than the highest slot the list names or reads (at least 2: TileOp
// reads slots 0 and 1): the size of a table indexed by slot.
size_t slot_bound(const Code &code);

// Inserts `block` (no jumps) before index `pos`. A jump targeting exactly
// `pos` lands on the block when `to_block(source index)` is true, else on the
// instruction that was at `pos`; every other jump keeps its target.
template <typename F>
void insert_block(Code &code, size_t pos, std::vector<Instr> block, F &&to_block) {
    const size_t n = code.size(), m = block.size();
    if (m == 0) return;
    for (size_t i = 0; i < n; ++i) {
        if (!is_jump(code[i])) continue;
        size_t t = jump_target(code, i);
        size_t src = i < pos ? i : i + m;
        size_t nt = t < pos ? t : t > pos ? t + m : to_block(i) ? pos : pos + m;
        set_jump_offset(code[i], static_cast<int32_t>(static_cast<int64_t>(nt) -
                                                      static_cast<int64_t>(src) - 1));
    }
    code.insert(code.begin() + static_cast<std::ptrdiff_t>(pos),
                std::make_move_iterator(block.begin()), std::make_move_iterator(block.end()));
}

// Removes the instructions marked in `removed`. A jump to a removed
// instruction lands on the next kept one (or the end).
void remove_marked(Code &code, const std::vector<uint8_t> &removed);

// Backward liveness over the control flow graph: one bit per instruction and
// slot named. A pass that needs it first asks `affordable`: a list whose table
// would exceed kLivenessBits is left as it is (the passes are optional, and a
// table quadratic in the list must not exhaust memory).
inline constexpr uint64_t kLivenessBits = uint64_t{1} << 28;  // 32 MiB per table

class Liveness {
public:
    static bool affordable(const Code &code);
    explicit Liveness(const Code &code);
    // Whether `s` may be read after instruction i runs, before being written.
    bool live_out(size_t i, Slot s) const;
    // Whether `s` may be read before any write (a parameter or the entry's 0).
    bool live_at_entry(Slot s) const;

private:
    std::vector<int32_t> dense_;  // slot -> dense index, -1 when never named
    size_t words_ = 0;
    std::vector<uint64_t> out_;   // n rows of words_
    std::vector<uint64_t> entry_; // live-in of index 0
};

// Static slot classes, computed over every writer of the whole list, the
// entry counting as an integer writer of every slot it reaches a read of
// (found by liveness, or by the shared class analysis when the liveness
// table would be too large).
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
    explicit SlotClasses(const Code &code);
    SlotClass of(Slot s) const { return s < cls_.size() ? static_cast<SlotClass>(cls_[s]) : SlotClass::Int; }
    bool is_int(Slot s) const { return of(s) == SlotClass::Int; }
    // Known and equal.
    bool same(Slot a, Slot b) const;
    // Class that `ins` gives the slot it writes.
    SlotClass produced(const Instr &ins) const;

private:
    std::vector<uint8_t> cls_;  // one entry per slot up to the highest named; Int beyond
};

}  // namespace phase3_jit::pass_support
