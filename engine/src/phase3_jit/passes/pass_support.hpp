// Private helpers of the rewriting passes: the shared list edits under their
// short names, trap and operand-order rules; liveness and slot classes live
// with the working list (working_list.hpp).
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

// The list edits every rewriting road shares (rewrite_rules.hpp).
using phase3_jit::is_jump;
using phase3_jit::is_cond_jump;
using phase3_jit::is_return;
using phase3_jit::touches_memory;
using phase3_jit::emits_long_code;
using phase3_jit::may_grow;
using phase3_jit::jump_target;
using phase3_jit::set_jump_target;
using phase3_jit::slot_bound;
using phase3_jit::insert_block;

// Div, Rem and floor division stop the run on a zero divisor.
bool may_trap(const Instr &ins);
inline bool may_trap(const SlotUse &ins) { return types::ops::may_trap(ins.kind, ins.op); }

// The BinOp codes whose integer operands CSE and forward_moves may exchange
// (so that a + b and b + a meet): Add, Mul, BitAnd, BitOr, BitXor, Eq, Ne.
// And, Or, Min and Max commute on integers too and are left out, as the
// passes have always done.
bool ordered_commutative(uint8_t op);

// Whether the passes may work on the list, and where its jumps land: the
// rules every rewriting road shares (rewrite_rules.hpp).
using phase3_jit::workable;
using phase3_jit::jump_target_flags;

}  // namespace phase3_jit::pass_support
