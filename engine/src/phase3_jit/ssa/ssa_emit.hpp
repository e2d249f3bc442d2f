// The SSA code emitter's two halves, shared by its two files and its tests:
// the plan (emit_plan.cpp: checks, phi lowering, block orders, live-range
// splitting, loop headers, intervals, register assignment) and the emission
// (emit_code.cpp: bytes from a plan, block-argument moves, jump resolution).
// Other components use translate_ssa and compile_ssa of ssa.hpp; the
// fallback lowering shares the block order.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "phase3_jit/codegen/emitter.hpp"
#include "phase3_jit/ssa/ssa.hpp"
#include "phase3_jit/ssa/value_table.hpp"
#include "types/panic.hpp"

namespace phase3_jit {

// Registers handed to values, in order of preference. r13 (whose base
// encoding needs a displacement), rbp, r14, r15, rsp, the scratch registers
// rax, rcx, rdx and the slot base rdi are never handed out.
inline constexpr std::array<uint8_t, 7> kSsaRegisters = {8, 9, 10, 11, 12, 3, 6};

// A spill store and reload pair inserted by live-range splitting.
struct SsaSplit {
    uint64_t position;  // in the live-range order, before insertion
    ValueId value;
    ValueId spill;      // the pair's slot id, above every id the function uses
};

// Everything the emission reads. Positions count the instructions of the
// blocks along `order` from 0 (block parameters are not counted).
struct SsaPlan {
    // Block id to the index of the first block carrying it: the block that
    // runs, as everywhere in the form. Only these blocks are emitted.
    std::unordered_map<BlockId, size_t> block_map;
    // Emission order: depth-first preorder from the entry along every Jump
    // and Branch, then the blocks no walk reached (list order, once per id).
    std::vector<BlockId> order;
    // Blocks entered by a jump from a block later in `order` (a block
    // jumping to itself excluded): aligned, and their values never victims.
    std::unordered_set<BlockId> loop_headers;
    // First definition and last use of each value (after the loop extension:
    // a value live into a loop lives to the end of the loop's last block).
    ValueTable<uint64_t> start, end;
    // Locations. A value in `reg` lives in that register; otherwise in its
    // slot; a function parameter's slot is its own input cell. A Copy or
    // Move whose value nothing reads has neither (and no code).
    ValueTable<uint8_t> reg;
    ValueTable<uint32_t> slot;
    uint32_t slot_counter = 0;  // next free cell; starts at the parameter count
    uint32_t used_regs = 0;     // bit r: register r was handed to some value
    std::vector<SsaSplit> splits;

    bool used(uint8_t r) const { return (used_regs >> r) & 1u; }
};

// Block id to the index of the first block carrying it (the block that runs).
std::unordered_map<BlockId, size_t> running_blocks(const FlatIrFunction &function);

// Depth-first preorder from the entry along every Jump and Branch of a block
// (then before else), then the ids no walk reached, in list order, once per
// id. `blocks` is running_blocks(function). The emission order, and the
// fallback lowering's block order.
std::vector<BlockId> walk_order(const FlatIrFunction &function, const std::unordered_map<BlockId, size_t> &blocks);

// Steps before emission, on the function in place. Refuses what the emitter
// cannot compile faithfully (the function may then be partly rewritten).
types::Result<SsaPlan, SsaRefusal> plan_ssa(FlatIrFunction &function);

// Bytes of a planned function. `loop_alignment` is 32 with AVX-512F, else 16.
types::Result<SsaCode, SsaRefusal> emit_ssa(const FlatIrFunction &function, const SsaPlan &plan,
                                            size_t loop_alignment);

// A register move of a block-argument edge.
struct RegMove {
    uint8_t src;
    uint8_t dst;
};

// Writes moves that give every destination the value its source held before
// the first move: unblocked moves first, a two-register cycle by xchg, a
// longer cycle broken through rax (which never holds a value). Moves whose
// source is their destination write nothing.
void emit_parallel_copies(Emitter &e, std::vector<RegMove> moves);

}  // namespace phase3_jit
