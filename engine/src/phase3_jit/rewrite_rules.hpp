// What every road that rewrites an instruction list asks before it starts:
// whether the list is one it may touch at all, and where its jumps land.
// The full path's passes, the tracing JIT's recorder and propagation, and the
// loop optimiser use these; a list for which `workable` fails is passed on
// unchanged, so the full path refuses exactly what it would have refused.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "types/types.hpp"

namespace phase3_jit {

// True when a rewrite may work on the list: only kinds the full path admits
// (the operation table's full-path road), every jump target within 0..n, no
// slot 65535.
bool workable(std::span<const types::Instr> code);

// flags[t] is 1 when some jump targets index t (size n + 1). Only for lists
// whose jump targets lie within 0..n (`workable` holds).
std::vector<uint8_t> jump_target_flags(std::span<const types::Instr> code);

// flags[i] is 1 when some path from the entry reaches index i (size n). Only
// for lists whose jump targets lie within 0..n.
std::vector<uint8_t> reachable_flags(std::span<const types::Instr> code);

}  // namespace phase3_jit
