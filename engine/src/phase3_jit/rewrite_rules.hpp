// What every road that rewrites an instruction list asks before it starts:
// whether the list is one it may touch at all, and where its jumps land; and
// the edits that keep every jump on its target. The full path's passes, the
// tracing JIT's recorder and propagation, and the loop optimiser use these; a
// list for which `workable` fails is passed on unchanged, so the full path
// refuses exactly what it would have refused.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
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

// Highest slot count a rewritten list may need: slots 0..65534.
inline constexpr uint32_t kMaxSlotCount = 65535;

// Passes that add instructions (unrolling, induction strength reduction, the
// loop optimiser's strip-mining) add them only while the list stays within
// this length, and only to lists without instructions of long code (math
// helper calls with their register saves, tensor, tile and MatMul
// sequences). Every other instruction emits at most about a hundred bytes, so
// such a list stays far below the emitter's buffer: a trace whose code fits
// keeps fitting after the rewrites.
inline constexpr size_t kGrowLimit = 512;

// ---- Edits on plain lists ----------------------------------------------------

using Code = std::vector<types::Instr>;

bool is_jump(const types::Instr &ins);
bool is_cond_jump(const types::Instr &ins);
bool is_return(const types::Instr &ins);  // Return or ReturnVoid
// Instructions with effects beyond slots (buffers, tile state): never moved.
bool touches_memory(const types::Instr &ins);
// Instructions whose code is long: the float functions of UnOp (Exp to
// Sigmoid; most call a helper, with the saves of live registers around the
// call), tensor, tile and MatMul sequences.
bool emits_long_code(const types::Instr &ins);
// Whether a rewrite that adds instructions may grow the list by `more`: it
// stays within kGrowLimit and holds no instruction of long code.
bool may_grow(const Code &code, size_t more);

// Target of the jump at `i` (own index + 1 + offset; types::jump_offset). Only
// for valid lists; a panic for an instruction that is not a jump.
size_t jump_target(const Code &code, size_t i);
void set_jump_target(Code &code, size_t i, size_t target);

// One more than the highest slot the list names or reads (at least 2: TileOp
// reads slots 0 and 1): the size of a table indexed by slot.
size_t slot_bound(const Code &code);

// Inserts `block` (no jumps) before index `pos`. A jump targeting exactly
// `pos` lands on the block when `to_block(source index)` is true, else on the
// instruction that was at `pos`; every other jump keeps its target.
template <typename F>
void insert_block(Code &code, size_t pos, std::vector<types::Instr> block, F &&to_block) {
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

}  // namespace phase3_jit
