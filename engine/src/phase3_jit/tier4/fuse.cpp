// fuse_chains: chains of regions become single nodes of the fused graph.
//
// In the region graph's topological order, every node not yet taken heads a
// chain. The chain's tail t takes the first consumer s among its successor
// links (in edge order) such that
//   - s is not taken yet and has exactly one incoming edge (from t);
//   - t is fusable (Elementwise, Transcendental, FmaChain, Logical);
//   - neither is Scalar nor of tier 3 (LinearAlgebra);
//   - after a Logical t, s is Elementwise or Logical;
// s then becomes the tail, and the chain grows until no consumer qualifies.
// A fusable tail may take a Reduction, which ends the chain (a Reduction is
// not fusable).
//
// A chain's node: the first member's inputs, then each later member's inputs
// that the member just before it does not write; all outputs in chain order;
// the op_desc texts joined with " → "; cost 0.9 × the members' sum (a chain
// of one too); the smallest start and largest end; tier 2 for a chain of
// several, else the member's tier; the first member's kind; fusable. Chain
// nodes are added as the chains complete, so their ids follow the heads'
// order. Region edges are carried over between chain nodes; an edge inside
// a chain is dropped. A chain is entered only at its head, so the fused
// graph has no cycle either.
#include <algorithm>
#include <span>
#include <unordered_set>

#include "phase3_jit/tier4/tier4_phases.hpp"
#include "types/panic.hpp"

namespace phase3_jit::tier4 {

namespace {

constexpr uint64_t kNoNode = UINT64_MAX;
constexpr uint64_t kInChain = UINT64_MAX - 1;  // taken by the chain being built

bool may_follow(const Tier4Node &t, const Tier4Node &s) {
    using K = Tier4OpKind;
    if (!t.fusable) return false;
    if (t.kind == K::Scalar || s.kind == K::Scalar) return false;
    if (t.tier == 3 || s.tier == 3) return false;
    if (t.kind == K::Logical && s.kind != K::Elementwise && s.kind != K::Logical) return false;
    return true;
}

// Appends `slots` except those in `exclude`. Large lists get a set, so a
// chain of long regions stays linear.
void append_except(std::vector<uint64_t> &out, const std::vector<uint64_t> &slots,
                   std::span<const uint64_t> exclude) {
    constexpr size_t kScanLimit = 16;
    if (exclude.size() <= kScanLimit) {
        for (uint64_t s : slots)
            if (std::find(exclude.begin(), exclude.end(), s) == exclude.end()) out.push_back(s);
        return;
    }
    const std::unordered_set<uint64_t> ex(exclude.begin(), exclude.end());
    for (uint64_t s : slots)
        if (!ex.count(s)) out.push_back(s);
}

// The chain's node. The head's slots and text are moved out of `g` (each
// region is in one chain), so a chain of one keeps its node as it is.
Tier4Node chain_node(Tier4Dag &g, const std::vector<uint64_t> &chain) {
    Tier4Node n = std::move(g.nodes[chain.front()]);
    n.fusable = true;
    double cost = n.cost;  // summed in chain order
    // Members' outputs are concatenated, so the member before the current
    // one wrote n.output_slots[prev_begin, prev_end).
    size_t prev_begin = 0;
    for (size_t i = 1; i < chain.size(); i++) {
        const Tier4Node &m = g.nodes[chain[i]];
        const size_t prev_end = n.output_slots.size();
        append_except(n.input_slots, m.input_slots,
                      std::span<const uint64_t>(n.output_slots).subspan(prev_begin, prev_end - prev_begin));
        n.output_slots.insert(n.output_slots.end(), m.output_slots.begin(), m.output_slots.end());
        prev_begin = prev_end;
        n.op_desc += kArrow;
        n.op_desc += m.op_desc;
        cost += m.cost;
        n.instr_start = std::min(n.instr_start, m.instr_start);
        n.instr_end = std::max(n.instr_end, m.instr_end);
    }
    if (chain.size() > 1) n.tier = 2;
    n.cost = 0.9 * cost;
    return n;
}

}  // namespace

Fusion fuse_chains(Tier4Dag g) {
    Fusion f;
    f.fused_id.assign(g.nodes.size(), kNoNode);
    std::vector<uint64_t> chain;
    for (uint64_t h : g.topological_order()) {
        if (f.fused_id[h] != kNoNode) continue;
        chain.assign(1, h);
        f.fused_id[h] = kInChain;
        for (bool grown = true; grown;) {
            grown = false;
            const Tier4Node &t = g.nodes[chain.back()];
            for (const Tier4Link l : g.successors(chain.back())) {
                const uint64_t s = l.node;
                if (f.fused_id[s] != kNoNode || g.predecessor_count(s) != 1 || !may_follow(t, g.nodes[s])) continue;
                f.fused_id[s] = kInChain;
                chain.push_back(s);
                grown = true;
                break;
            }
        }
        const uint64_t id = f.fused.add_node(chain_node(g, chain));
        for (uint64_t m : chain) f.fused_id[m] = id;
    }
    for (uint64_t id : f.fused_id) TQ_CHECK(id != kNoNode, "tier-4 region graph has a cycle");
    for (const Tier4Edge &e : g.edges) {
        const uint64_t from = f.fused_id[e.from], to = f.fused_id[e.to];
        if (from != to) f.fused.add_edge(from, to, e.slot, e.is_data, e.size_bytes);
    }
    return f;
}

}  // namespace phase3_jit::tier4
