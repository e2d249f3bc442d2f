// Folding of binary operation codes on two integer constants, shared by the
// translator's passes, its emission and constant propagation.
#pragma once

#include <cstdint>
#include <optional>

namespace phase3_jit {

// The value of BinOpKind `op` applied to a and b, or nothing when the code is
// not folded (bitwise and shift codes, Min/Max, 20 and above) or the operation
// would trap (division or remainder by zero). Add/Sub/Mul wrap; Div/Rem are
// signed and truncate toward zero (MIN / -1 = MIN, x rem -1 = 0); comparisons
// are signed and give 0 or 1; And/Or are logical.
std::optional<int64_t> eval_binop_const(uint8_t op, int64_t a, int64_t b);

}  // namespace phase3_jit
