// The planner's pipeline (tier4_compile), the schedule it ends in, and the
// schedule's validation.
//
// plan_schedule: the fused graph's topological order is the execution order;
// a node's position in it is its step index.
//   - Buffer plan: a slot's first use is the first step that writes it, its
//     last use the last step that writes it or, from its first use on, reads
//     it. A slot no step writes gets no buffer. Written slots, ordered by
//     first use and then by slot number, get buffers 0, 1, 2, ... of 8 bytes
//     each; buffers are never shared. Peak memory is the total.
//   - Steps copy their node; a step is fused when fusion reduced the node
//     count and its op_desc joins several names. (A region of several
//     distinct operations that fused with nothing is therefore marked fused
//     when some other fusion happened.)
//   - The estimated cost is the sum of the node costs in step order.
#include <algorithm>
#include <unordered_map>

#include "phase3_jit/tier4/tier4_phases.hpp"

namespace phase3_jit {

namespace tier4 {

namespace {

constexpr uint64_t kBufferBytes = 8;

struct SlotUse {
    uint64_t first;
    uint64_t last;
};

void plan_buffers(const Tier4Dag &g, const std::vector<uint64_t> &order, Tier4Schedule &s) {
    std::unordered_map<uint64_t, SlotUse> uses;
    for (uint64_t p = 0; p < order.size(); p++) {
        const Tier4Node &n = g.nodes[order[p]];
        for (uint64_t slot : n.output_slots) uses.try_emplace(slot, SlotUse{p, p}).first->second.last = p;
        for (uint64_t slot : n.input_slots)
            if (auto it = uses.find(slot); it != uses.end()) it->second.last = std::max(it->second.last, p);
    }
    struct Written {
        uint64_t slot;
        SlotUse use;
    };
    std::vector<Written> written;
    written.reserve(uses.size());
    for (const auto &[slot, use] : uses) written.push_back({slot, use});
    std::sort(written.begin(), written.end(), [](const Written &a, const Written &b) {
        return a.use.first != b.use.first ? a.use.first < b.use.first : a.slot < b.slot;
    });
    s.lifetimes.reserve(written.size());
    s.slot_mapping.reserve(written.size());
    for (uint64_t k = 0; k < written.size(); k++) {
        s.lifetimes.push_back({k, kBufferBytes, written[k].use.first, written[k].use.last});
        s.slot_mapping.emplace_back(written[k].slot, k);
        s.total_bytes += kBufferBytes;  // unsigned: wraps, never overflows
    }
    std::sort(s.slot_mapping.begin(), s.slot_mapping.end());
    s.total_buffers = s.lifetimes.size();
    s.peak_memory_bytes = s.total_bytes;
}

}  // namespace

Tier4Schedule plan_schedule(Tier4Dag g, size_t region_count) {
    Tier4Schedule s;
    const std::vector<uint64_t> order = g.topological_order();
    plan_buffers(g, order, s);
    s.fused_node_count = g.nodes.size();
    s.fusion_applied = s.fused_node_count < region_count;
    s.steps.reserve(order.size());
    for (uint64_t id : order) {
        Tier4Node &n = g.nodes[id];
        Tier4Step step;
        step.op_desc = std::move(n.op_desc);
        step.input_slots = std::move(n.input_slots);
        step.output_slots = std::move(n.output_slots);
        step.node_id = n.node_id;
        step.instr_start = n.instr_start;
        step.instr_end = n.instr_end;
        step.is_fused = s.fusion_applied && step.op_desc.find(kArrow) != std::string::npos;
        step.kind = n.kind;
        step.tier = n.tier;
        s.steps.push_back(std::move(step));
        s.estimated_cost += n.cost;
    }
    return s;
}

}  // namespace tier4

Tier4Schedule tier4_compile(std::span<const Tier4Op> ops) {
    std::vector<Tier4Region> regions = tier4::cut_regions(ops);
    const size_t region_count = regions.size();
    tier4::Fusion fusion = tier4::fuse_chains(tier4::region_graph(std::move(regions)));
    return tier4::plan_schedule(std::move(fusion.fused), region_count);
}

Tier4Validation tier4_validate_schedule(std::span<const Tier4Step> steps) {
    if (steps.empty()) return {false, 0};
    uint64_t warnings = 0;
    for (const Tier4Step &s : steps) {
        if (s.tier >= 4) return {false, warnings};
        if (s.instr_start >= s.instr_end) warnings++;
        if (s.tier == 1 && !s.is_fused && s.kind == Tier4OpKind::Elementwise) warnings++;
    }
    return {true, warnings};
}

}  // namespace phase3_jit
