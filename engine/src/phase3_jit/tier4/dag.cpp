// Tier4Dag and the region graph.
//
// region_graph adds one node per region (so node id = region index) and,
// for each of the region's input slots in order, an edge from the latest
// earlier region that wrote the slot. A region's outputs enter the
// last-producer map only after its inputs are looked up, so a region never
// depends on itself; two inputs written by one producer give two edges. All
// edges run from a lower id to a higher one: the graph has no cycle.
#include <unordered_map>

#include "phase3_jit/tier4/tier4_phases.hpp"
#include "types/panic.hpp"

namespace phase3_jit {

uint64_t Tier4Dag::add_node(Tier4Node node) {
    const uint64_t id = next_id++;
    node.node_id = id;
    nodes.push_back(std::move(node));
    lists_.emplace_back();
    return id;
}

void Tier4Dag::add_edge(uint64_t from, uint64_t to, uint64_t slot, uint8_t is_data, uint64_t size_bytes) {
    TQ_CHECK(from < nodes.size() && to < nodes.size(), "tier-4 edge %llu -> %llu names no node",
             static_cast<unsigned long long>(from), static_cast<unsigned long long>(to));
    const uint64_t index = edges.size();
    edges.push_back(Tier4Edge{from, to, slot, size_bytes, is_data});
    next_.push_back({kEnd, kEnd});
    auto append = [&](uint64_t node, Side side) {
        Lists &l = lists_[node];
        if (l.last[side] == kEnd) l.first[side] = index;
        else next_[l.last[side]][side] = index;
        l.last[side] = index;
    };
    append(from, kOut);
    append(to, kIn);
    lists_[to].in_count++;
}

std::vector<uint64_t> Tier4Dag::topological_order() const {
    std::vector<uint64_t> in_degree(nodes.size());
    for (uint64_t id = 0; id < nodes.size(); id++) in_degree[id] = lists_[id].in_count;
    // The order itself is the FIFO queue: entries before `head` are taken.
    std::vector<uint64_t> order;
    order.reserve(nodes.size());
    for (uint64_t id = 0; id < nodes.size(); id++)
        if (in_degree[id] == 0) order.push_back(id);
    for (size_t head = 0; head < order.size(); head++)
        for (const Tier4Link l : successors(order[head]))
            if (--in_degree[l.node] == 0) order.push_back(l.node);
    return order;
}

Tier4Dag tier4::region_graph(std::vector<Tier4Region> regions) {
    Tier4Dag g;
    g.nodes.reserve(regions.size());
    std::unordered_map<uint64_t, uint64_t> last_producer;
    for (Tier4Region &r : regions) {
        Tier4Node n;
        n.input_slots = std::move(r.input_slots);
        n.output_slots = std::move(r.output_slots);
        n.op_desc = std::move(r.op_desc);
        n.cost = tier4_kind_info(r.kind).cost;
        n.instr_start = r.instr_start;
        n.instr_end = r.instr_end;
        n.fusable = r.fusable;
        n.kind = r.kind;
        n.tier = r.tier;
        const uint64_t id = g.add_node(std::move(n));
        const Tier4Node &node = g.nodes[id];
        for (uint64_t slot : node.input_slots)
            if (auto it = last_producer.find(slot); it != last_producer.end()) g.add_edge(it->second, id, slot, 1, 8);
        for (uint64_t slot : node.output_slots) last_producer[slot] = id;
    }
    return g;
}

}  // namespace phase3_jit
