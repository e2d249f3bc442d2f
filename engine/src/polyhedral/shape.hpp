// Private to the polyhedral optimiser: the check every rewrite and every piece
// of added code passes before it is kept.
#pragma once

#include <vector>

#include "phase3_jit/slot_classes.hpp"
#include "types/types.hpp"

namespace polyhedral {

// Whether `after` keeps what the list analysed in `before` computes in the
// ways an edit could disturb by accident: every slot of that list keeps its
// class, the result kind stays, and the full path still admits the list. The
// analysis of `after` is left in `after_classes` when that is given.
bool same_shape(const phase3_jit::SlotAnalysis &before, const std::vector<types::Instr> &after,
                phase3_jit::SlotAnalysis *after_classes = nullptr);

}  // namespace polyhedral
