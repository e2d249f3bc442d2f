// The phases of tier4_compile, in pipeline order, for the planner's own files
// and its tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "phase3_jit/tier4/tier4.hpp"

namespace phase3_jit::tier4 {

// " → ": space, U+2192, space (5 bytes of UTF-8).
inline constexpr std::string_view kArrow = " \u2192 ";

// ---- Classification (op_table.cpp) ---------------------------------------------

// Which operands an opcode reads and writes.
enum class Operands : uint8_t {
    None,     // writes and reads nothing
    Dst,      // writes op0
    DstSrc,   // writes op0, reads op1
    DstSrc2,  // writes op0, reads op1 and op2
    Barrier,  // ends the open region; belongs to none
};

struct OpInfo {
    std::string_view name;
    Tier4OpKind kind;
    Operands operands;
    bool takes_open_kind;  // "move": the kind of the open region, else `kind`
};

const OpInfo &op_info(uint8_t opcode);

// ---- Phases ------------------------------------------------------------------------

// Regions of consecutive operations of one kind; barriers and a LinearAlgebra
// or Reduction operation end the open region.
std::vector<Tier4Region> cut_regions(std::span<const Tier4Op> ops);

// One node per region (node id = region index), an edge from the latest
// earlier region that wrote each input slot. Each phase below takes its
// input by value and moves slots and texts on instead of copying them.
Tier4Dag region_graph(std::vector<Tier4Region> regions);

struct Fusion {
    Tier4Dag fused;
    std::vector<uint64_t> fused_id;  // the fused node of each region
};
// Chains of regions fused conservatively, each chain one node.
Fusion fuse_chains(Tier4Dag regions);

// Steps in topological order of the fused graph, buffer plan and totals.
Tier4Schedule plan_schedule(Tier4Dag fused, size_t region_count);

}  // namespace phase3_jit::tier4
