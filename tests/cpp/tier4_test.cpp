// The tier-4 planner's graph order, its validation, and a property run over
// seeded random operator lists: every value a step reads comes from a step at
// or before it, and every region is in exactly one step.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>

#include "phase3_jit/tier4/tier4_phases.hpp"
#include "support/trace_gen.hpp"

namespace {

using namespace phase3_jit;

std::vector<uint64_t> ids(std::initializer_list<uint64_t> l) { return l; }

TEST(Tier4Dag, KahnOrderIsFifoAndCountsEveryEdge) {
    Tier4Dag g;
    for (int i = 0; i < 5; i++) EXPECT_EQ(g.add_node(Tier4Node{}), static_cast<uint64_t>(i));
    EXPECT_EQ(g.nodes[3].node_id, 3u);
    g.add_edge(0, 3, 10, 1, 8);
    g.add_edge(0, 2, 11, 1, 8);
    g.add_edge(1, 2, 12, 1, 8);  // node 2 waits for two edges from node 1
    g.add_edge(1, 2, 13, 1, 8);
    g.add_edge(3, 4, 14, 1, 8);
    // Queue: [0 1] -> 0 frees 3 -> [1 3] -> 1 frees 2 -> [3 2] -> 3 frees 4.
    EXPECT_EQ(g.topological_order(), ids({0, 1, 3, 2, 4}));
    auto links = [](Tier4Links ls) {
        std::vector<std::pair<uint64_t, uint64_t>> v;
        for (Tier4Link l : ls) v.emplace_back(l.edge, l.node);
        return v;
    };
    using Links = std::vector<std::pair<uint64_t, uint64_t>>;
    EXPECT_EQ(g.predecessor_count(2), 3u);
    EXPECT_EQ(links(g.predecessors(2)), (Links{{1, 0}, {2, 1}, {3, 1}}));
    EXPECT_EQ(links(g.successors(0)), (Links{{0, 3}, {1, 2}}));
    EXPECT_EQ(links(g.successors(2)), Links{});
}

TEST(Tier4Dag, NodesOnACycleAreLeftOut) {
    Tier4Dag g;
    for (int i = 0; i < 3; i++) g.add_node(Tier4Node{});
    g.add_edge(0, 1, 0, 1, 8);
    g.add_edge(1, 0, 0, 1, 8);
    EXPECT_EQ(g.topological_order(), ids({2}));
    EXPECT_TRUE(Tier4Dag{}.topological_order().empty());
}

Tier4Step step(uint8_t tier, Tier4OpKind kind, bool fused, uint64_t start = 0, uint64_t end = 1) {
    Tier4Step s;
    s.tier = tier;
    s.kind = kind;
    s.is_fused = fused;
    s.instr_start = start;
    s.instr_end = end;
    return s;
}

TEST(Tier4Validate, WarningsAndRefusals) {
    using K = Tier4OpKind;
    struct Case {
        const char *what;
        std::vector<Tier4Step> steps;
        bool valid;
        uint64_t warnings;
    } cases[] = {
        {"no steps", {}, false, 0},
        {"unfused tier-1 elementwise", {step(1, K::Elementwise, false)}, true, 1},
        {"fused tier-1 elementwise", {step(1, K::Elementwise, true)}, true, 0},
        {"unfused tier-1 logical", {step(1, K::Logical, false)}, true, 0},
        {"empty range", {step(2, K::Reduction, false, 4, 4)}, true, 1},
        {"both", {step(1, K::Elementwise, false, 5, 2)}, true, 2},
        {"tier 4 stops the count",
         {step(1, K::Elementwise, false), step(4, K::Scalar, false), step(1, K::Elementwise, false)}, false, 1},
    };
    for (const Case &c : cases) {
        const Tier4Validation v = tier4_validate_schedule(c.steps);
        EXPECT_EQ(v.valid, c.valid) << c.what;
        EXPECT_EQ(v.warnings, c.warnings) << c.what;
    }
}

// ---- Property run ---------------------------------------------------------------

// What an opcode writes and reads, written from the opcode table directly.
struct Access {
    bool barrier = false;
    bool writes = false;
    int reads = 0;
};
Access access_of(uint8_t opcode) {
    if (opcode >= 33 && opcode <= 35) return {true, false, 0};
    if (opcode == 1 || opcode == 2) return {false, true, 0};
    if (opcode == 3 || opcode == 4 || (opcode >= 48 && opcode <= 79)) return {false, true, 1};
    if (opcode >= 16 && opcode <= 32) return {false, true, 2};
    return {};
}
uint64_t operand(const Tier4Op &op, size_t i) { return i < op.operands.size() ? op.operands[i] : 0; }

std::vector<Tier4Op> random_ops(uint64_t seed) {
    static constexpr uint8_t kOpcodes[] = {0, 1, 2, 3, 3, 3, 4, 16, 17, 18, 21, 22, 23, 26, 29, 30, 31, 32, 32, 33,
                                           35, 48, 50, 50, 51, 54, 57, 64, 65, 66, 70, 90};
    tqtest::SplitMix rng(seed);
    std::vector<Tier4Op> ops(rng.below(60));
    for (Tier4Op &op : ops) {
        op.opcode = kOpcodes[rng.below(std::size(kOpcodes))];
        op.operands.resize(rng.chance(90) ? 3 : rng.below(5));
        for (int64_t &v : op.operands) v = rng.chance(95) ? static_cast<int64_t>(rng.below(8)) : -1;
    }
    return ops;
}

TEST(Tier4Plan, ReadsFollowTheirWritersOverRandomLists) {
    for (uint64_t seed : tqtest::fuzz_seeds()) {
        const std::vector<Tier4Op> ops = random_ops(seed);
        const std::vector<Tier4Region> regions = tier4::cut_regions(ops);
        const tier4::Fusion fusion = tier4::fuse_chains(tier4::region_graph(regions));
        const Tier4Schedule sched = tier4_compile(ops);
        ASSERT_EQ(sched.steps.size(), fusion.fused.nodes.size()) << "seed " << seed;

        std::map<uint64_t, uint64_t> step_of_node;  // fused node id -> step position
        for (uint64_t p = 0; p < sched.steps.size(); p++) step_of_node[sched.steps[p].node_id] = p;
        ASSERT_EQ(step_of_node.size(), sched.steps.size()) << "seed " << seed;

        // Each operation's step, through its region (barriers have none).
        std::vector<int64_t> step_of_op(ops.size(), -1);
        for (size_t r = 0; r < regions.size(); r++) {
            const uint64_t p = step_of_node.at(fusion.fused_id[r]);
            const Tier4Step &s = sched.steps[p];
            EXPECT_LE(s.instr_start, regions[r].instr_start) << "seed " << seed;
            EXPECT_GE(s.instr_end, regions[r].instr_end) << "seed " << seed;
            for (uint64_t i = regions[r].instr_start; i < regions[r].instr_end; i++) {
                EXPECT_EQ(step_of_op[i], -1) << "seed " << seed << ": operation " << i << " in two regions";
                step_of_op[i] = static_cast<int64_t>(p);
            }
        }

        std::map<uint64_t, size_t> last_writer;  // slot -> operation
        for (size_t j = 0; j < ops.size(); j++) {
            const Access a = access_of(ops[j].opcode);
            EXPECT_EQ(step_of_op[j] < 0, a.barrier) << "seed " << seed << ": operation " << j;
            for (int k = 0; k < a.reads; k++) {
                auto w = last_writer.find(operand(ops[j], 1 + k));
                if (w == last_writer.end()) continue;
                EXPECT_LE(step_of_op[w->second], step_of_op[j])
                    << "seed " << seed << ": operation " << j << " reads slot " << w->first << " of operation "
                    << w->second << ", which runs later";
            }
            if (a.writes) last_writer[operand(ops[j], 0)] = j;
        }
    }
}

}  // namespace
