// Loop analysis of the full path: the single loop of a rewritten trace and
// whether it is a reduction loop, plus two small queries over instruction lists
// that the analysis and the emission share.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "types/types.hpp"

namespace phase3_jit {

// One reduction candidate: acc := acc op operand each iteration.
struct LoopReduction {
    uint16_t acc;      // the accumulator slot (or the slot a Store writes it to)
    uint16_t operand;  // the value combined into it
    uint16_t op;       // BinOpKind: 0 Add, 1 Sub, 2 Mul
};
static_assert(sizeof(LoopReduction) == 6 && alignof(LoopReduction) == 2);

struct LoopAnalysis {
    std::optional<size_t> head;         // target of the single backward jump
    std::optional<size_t> back_edge;    // index of that jump
    std::vector<LoopReduction> reductions;
    std::vector<uint16_t> written;      // slots written in the body, body order, repeats kept
    int64_t step = 1;                   // induction step; 1 until one is found
    std::optional<uint16_t> induction;
    std::optional<uint16_t> bound;      // what the induction variable is compared with
    bool reduction_ok = false;          // a recognised reduction loop
    bool rejected = false;              // the body holds an instruction ruling the form out
};

// Runs on the rewritten list. Never fails; any doubt leaves reduction_ok false.
// Beyond the recognised shapes the verdict requires: the induction step comes
// from a constant load whose slot the body never writes; every accumulator and
// the induction variable are written once per iteration; and every other slot
// the body writes is a temporary (written before it is read in the body, never
// read outside it). A loop carrying any other state is not a reduction loop.
LoopAnalysis analyze_reduction_loop(std::span<const types::Instr> code);

// The vectorisation flag: a recognised reduction loop on a host with AVX2 or,
// without it, SSE4.2.
bool vectorisation_flag(const LoopAnalysis &a);

// Whether the value of `slot` just before index `end` derives from `target`
// through the instructions end-1 down to start. One pass over the range, with
// an 8 KiB table of slots on the stack; allocates nothing.
bool slot_reads_from(std::span<const types::Instr> code, uint16_t slot, uint16_t target, size_t end, size_t start);

// Whether the value instruction `index` writes into `slot` is overwritten,
// straight-line, before anything reads it (and before any control flow), or
// the list ends first. Looks at most kDeadDefLookahead instructions ahead; a
// value whose fate lies further is called live.
inline constexpr size_t kDeadDefLookahead = 64;
// Tensor instructions read all their slot operands, dst included (it holds
// the output buffer's address).
bool is_straight_line_dead_def(std::span<const types::Instr> code, size_t index, uint16_t slot);

// Whether an instruction reads `slot`: one of its Read members (every operand,
// tensor dst included; not the slots TileOp reads without naming them).
bool reads_slot(const types::Instr &ins, uint16_t slot);

}  // namespace phase3_jit
