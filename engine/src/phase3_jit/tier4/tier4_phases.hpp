// Private to the tier-4 planner (and its tests): its records (operator kinds,
// regions, graphs, the schedule) and the phases of tier4_compile, in pipeline
// order.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "phase3_jit/tier4/tier4.hpp"

namespace phase3_jit {

// ---- Operator kinds ------------------------------------------------------------------

enum class Tier4OpKind : uint8_t {
    Elementwise = 0,
    Reduction = 1,
    LinearAlgebra = 2,
    Stencil = 3,  // no opcode yields Stencil or FmaChain
    Transcendental = 4,
    Scalar = 5,
    FmaChain = 6,
    Logical = 7,
};

struct Tier4KindInfo {
    const char *json_name;  // the step's "kind"
    uint8_t tier;
    double cost;   // of a region of this kind, whatever its length
    bool fusable;  // may head or continue a fused chain
};
const Tier4KindInfo &tier4_kind_info(Tier4OpKind kind);

// ---- Regions and graphs ----------------------------------------------------------

// A run of consecutive operations of one kind.
struct Tier4Region {
    // Upward-exposed inputs: the first operation's inputs (repeats kept), then
    // each later operation's inputs that no earlier operation of the region
    // wrote and that are not listed yet.
    std::vector<uint64_t> input_slots;
    std::vector<uint64_t> output_slots;  // of every operation, in trace order
    std::string op_desc;                 // distinct names joined with " → "
    uint64_t region_id = 0;
    uint64_t instr_start = 0, instr_end = 0;  // half-open, trace positions
    bool fusable = false;
    Tier4OpKind kind = Tier4OpKind::Scalar;
    uint8_t tier = 0;
};

struct Tier4Node {
    std::vector<uint64_t> input_slots;
    std::vector<uint64_t> output_slots;
    std::string op_desc;
    uint64_t node_id = 0;  // set by Tier4Dag::add_node
    double cost = 0.0;
    uint64_t instr_start = 0, instr_end = 0;
    bool fusable = false;
    Tier4OpKind kind = Tier4OpKind::Scalar;
    uint8_t tier = 0;
};

// A dependency through one slot.
struct Tier4Edge {
    uint64_t from = 0, to = 0;
    uint64_t slot = 0;
    uint64_t size_bytes = 8;
    uint8_t is_data = 1;
};

// (edge index, the node at the edge's other end)
struct Tier4Link {
    uint64_t edge;
    uint64_t node;
};

class Tier4Links;

// Graph of either the regions or the fused chains. Node ids are indexes:
// 0, 1, 2, ... in insertion order. A node's successor and predecessor links
// are lists in edge order, threaded through the edges, so that adding an
// edge allocates nothing per node.
class Tier4Dag {
public:
    std::vector<Tier4Node> nodes;
    std::vector<Tier4Edge> edges;
    uint64_t next_id = 0;

    uint64_t add_node(Tier4Node node);
    // Both ends must be nodes of this graph.
    void add_edge(uint64_t from, uint64_t to, uint64_t slot, uint8_t is_data, uint64_t size_bytes);
    Tier4Links successors(uint64_t id) const;    // (edge, consumer), edge order
    Tier4Links predecessors(uint64_t id) const;  // (edge, producer), edge order
    uint64_t predecessor_count(uint64_t id) const { return lists_[id].in_count; }
    // Kahn's algorithm with a FIFO queue seeded by ascending id; each edge
    // counts once towards its consumer's in-degree. Nodes on a cycle are left
    // out.
    std::vector<uint64_t> topological_order() const;

private:
    friend class Tier4Links;
    static constexpr uint64_t kEnd = UINT64_MAX;
    enum Side { kOut = 0, kIn = 1 };
    struct Lists {
        uint64_t first[2] = {kEnd, kEnd};  // first out-edge, first in-edge
        uint64_t last[2] = {kEnd, kEnd};
        uint64_t in_count = 0;
    };
    std::vector<Lists> lists_;                   // per node
    std::vector<std::array<uint64_t, 2>> next_;  // per edge: next out-edge of `from`, next in-edge of `to`
};

// A node's successor or predecessor links, walked in edge order.
class Tier4Links {
public:
    class iterator {
    public:
        Tier4Link operator*() const {
            const Tier4Edge &e = g_->edges[edge_];
            return {edge_, side_ == Tier4Dag::kOut ? e.to : e.from};
        }
        iterator &operator++() {
            edge_ = g_->next_[edge_][side_];
            return *this;
        }
        bool operator!=(const iterator &o) const { return edge_ != o.edge_; }

    private:
        friend class Tier4Links;
        iterator(const Tier4Dag *g, uint64_t edge, Tier4Dag::Side side) : g_(g), edge_(edge), side_(side) {}
        const Tier4Dag *g_;
        uint64_t edge_;
        Tier4Dag::Side side_;
    };
    iterator begin() const { return {g_, g_->lists_[id_].first[side_], side_}; }
    iterator end() const { return {g_, Tier4Dag::kEnd, side_}; }

private:
    friend class Tier4Dag;
    Tier4Links(const Tier4Dag *g, uint64_t id, Tier4Dag::Side side) : g_(g), id_(id), side_(side) {}
    const Tier4Dag *g_;
    uint64_t id_;
    Tier4Dag::Side side_;
};

inline Tier4Links Tier4Dag::successors(uint64_t id) const { return {this, id, kOut}; }
inline Tier4Links Tier4Dag::predecessors(uint64_t id) const { return {this, id, kIn}; }

// ---- The schedule ------------------------------------------------------------------

struct Tier4Step {
    std::string op_desc;
    std::vector<uint64_t> input_slots;
    std::vector<uint64_t> output_slots;
    uint64_t node_id = 0;  // in the fused graph
    uint64_t instr_start = 0, instr_end = 0;
    bool is_fused = false;
    Tier4OpKind kind = Tier4OpKind::Scalar;
    uint8_t tier = 0;
};

// Uses are step positions.
struct Tier4BufferLifetime {
    uint64_t buffer = 0;
    uint64_t size_bytes = 0;
    uint64_t first_use = 0, last_use = 0;
};

struct Tier4Schedule {
    std::vector<Tier4Step> steps;                // execution order
    std::vector<Tier4BufferLifetime> lifetimes;  // buffer order
    // slot -> buffer index, in ascending slot order
    std::vector<std::pair<uint64_t, uint64_t>> slot_mapping;
    uint64_t total_buffers = 0;
    uint64_t total_bytes = 0;
    uint64_t fused_node_count = 0;
    double estimated_cost = 0.0;
    uint64_t peak_memory_bytes = 0;
    bool fusion_applied = false;
};

struct Tier4Validation {
    bool valid = false;
    uint64_t warnings = 0;
};

Tier4Schedule tier4_compile(std::span<const Tier4Op> ops);

// Invalid for no steps or a step of tier 4 or more (counting stops there).
// One warning per step with an empty range and per unfused tier-1
// elementwise step.
Tier4Validation tier4_validate_schedule(std::span<const Tier4Step> steps);

// The schedule's JSON text, or the invalid-schedule text.
std::string tier4_schedule_json(const Tier4Schedule &schedule, const Tier4Validation &validation);

}  // namespace phase3_jit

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
