// Private helpers of the rewriting passes: control flow queries and the edits
// that keep every jump on its target, on plain lists (the loop optimiser uses
// them too); liveness and slot classes live with the working list
// (working_list.hpp).
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "phase3_jit/passes/passes.hpp"
#include "phase3_jit/passes/working_list.hpp"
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
inline bool may_trap(const SlotUse &ins) { return types::ops::may_trap(ins.kind, ins.op); }

// Target of the jump at `i` (own index + 1 + offset; types::jump_offset). Only
// for valid lists; a panic for an instruction that is not a jump.
size_t jump_target(const Code &code, size_t i);
void set_jump_target(Code &code, size_t i, size_t target);

// The BinOp codes whose integer operands CSE and forward_moves may exchange
// (so that a + b and b + a meet): Add, Mul, BitAnd, BitOr, BitXor, Eq, Ne.
// And, Or, Min and Max commute on integers too and are left out, as the
// passes have always done.
bool ordered_commutative(uint8_t op);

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
        types::set_jump_offset(code[i], static_cast<int32_t>(static_cast<int64_t>(nt) -
                                                             static_cast<int64_t>(src) - 1));
    }
    code.insert(code.begin() + static_cast<std::ptrdiff_t>(pos),
                std::make_move_iterator(block.begin()), std::make_move_iterator(block.end()));
}

}  // namespace phase3_jit::pass_support
