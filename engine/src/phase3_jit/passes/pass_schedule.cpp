// schedule_instructions: list scheduling by data dependences.
//
// Only lists of at least three instructions are scheduled, and only inside
// blocks: maximal runs of slot-only instructions (kinds 0..11 and Nop) that no
// jump enters except at their first instruction. Jumps, returns, tensor and
// tile instructions stay at their index and end a block, so no jump offset
// changes and a jump to a block's first index still starts the whole block.
//
// Inside a block every dependence is kept: read after write, write after read
// and write after write. Each instruction's level is the length of the
// longest dependence chain leading to it; ready instructions leave the queue
// smallest level first, and among equal levels the one later in the list
// first. Every use therefore sees the same writer as before, so values and
// slot classes are unchanged. A division that stops the run stops it
// whatever ran before it in the block, so its place among independent
// instructions does not matter.
#include <algorithm>
#include <span>

#include "phase3_jit/passes/pass_support.hpp"

namespace phase3_jit {

namespace {

using namespace pass_support;

bool schedulable(const SlotUse &ins) { return ins.kind <= types::kLoad || ins.kind == types::kNop; }

// Scratch shared by the blocks of one list: per slot the last writer in the
// block and the readers since it (reset through the slots a block touched),
// and the block's dependence graph.
struct Scratch {
    std::vector<int32_t> last_writer;                 // -1: none in this block
    std::vector<std::vector<uint32_t>> readers_since;  // since the last write
    std::vector<Slot> touched;
    std::vector<std::pair<uint32_t, uint32_t>> edges;  // (from, to)
    std::vector<uint32_t> succ_first, succ, indeg, level, deg, fifo, ready, order;
    explicit Scratch(size_t slots) : last_writer(slots, -1), readers_since(slots) {}
    void touch(Slot s) { touched.push_back(s); }
    void reset() {
        for (Slot s : touched) last_writer[s] = -1, readers_since[s].clear();
        touched.clear();
    }
};

void schedule_block(WorkingList &list, size_t lo, size_t hi, Scratch &sc) {
    const size_t m = hi - lo;
    if (m < 2) return;
    sc.edges.clear();
    for (size_t j = 0; j < m; ++j) {
        const SlotUse &ins = list.use(lo + j);
        for (Slot s : ins.reads) {
            if (sc.last_writer[s] >= 0) sc.edges.push_back({static_cast<uint32_t>(sc.last_writer[s]), static_cast<uint32_t>(j)});
            sc.readers_since[s].push_back(static_cast<uint32_t>(j));
            sc.touch(s);
        }
        if (ins.writes) {
            const Slot w = ins.write;
            for (uint32_t r : sc.readers_since[w])
                if (r != j) sc.edges.push_back({r, static_cast<uint32_t>(j)});
            if (sc.last_writer[w] >= 0) sc.edges.push_back({static_cast<uint32_t>(sc.last_writer[w]), static_cast<uint32_t>(j)});
            sc.readers_since[w].clear();
            sc.last_writer[w] = static_cast<int32_t>(j);
            sc.touch(w);
        }
    }
    sc.reset();

    // Successor lists, in the order the edges were found.
    sc.succ_first.assign(m + 1, 0);
    sc.indeg.assign(m, 0);
    for (auto [from, to] : sc.edges) ++sc.succ_first[from + 1], ++sc.indeg[to];
    for (size_t j = 0; j < m; ++j) sc.succ_first[j + 1] += sc.succ_first[j];
    sc.succ.resize(sc.edges.size());
    {
        std::vector<uint32_t> &fill = sc.deg;
        fill.assign(sc.succ_first.begin(), sc.succ_first.end() - 1);
        for (auto [from, to] : sc.edges) sc.succ[fill[from]++] = to;
    }
    auto successors = [&](uint32_t u) {
        return std::span<const uint32_t>(sc.succ.data() + sc.succ_first[u], sc.succ.data() + sc.succ_first[u + 1]);
    };

    // Levels: longest chain, in Kahn's order from the roots in index order.
    sc.level.assign(m, 0);
    sc.deg = sc.indeg;
    sc.fifo.clear();
    for (size_t j = 0; j < m; ++j)
        if (sc.deg[j] == 0) sc.fifo.push_back(static_cast<uint32_t>(j));
    for (size_t head = 0; head < sc.fifo.size(); ++head) {
        const uint32_t u = sc.fifo[head];
        for (uint32_t v : successors(u)) {
            sc.level[v] = std::max(sc.level[v], sc.level[u] + 1);
            if (--sc.deg[v] == 0) sc.fifo.push_back(v);
        }
    }

    // Smallest level first; among equal levels the larger index first (a
    // heap whose top is the greatest under `later`).
    auto later = [&](uint32_t a, uint32_t b) {
        return sc.level[a] != sc.level[b] ? sc.level[a] > sc.level[b] : a < b;
    };
    sc.ready.clear();
    for (size_t j = 0; j < m; ++j)
        if (sc.indeg[j] == 0) sc.ready.push_back(static_cast<uint32_t>(j));
    std::make_heap(sc.ready.begin(), sc.ready.end(), later);
    sc.order.clear();
    while (!sc.ready.empty()) {
        std::pop_heap(sc.ready.begin(), sc.ready.end(), later);
        const uint32_t u = sc.ready.back();
        sc.ready.pop_back();
        sc.order.push_back(u);
        for (uint32_t v : successors(u))
            if (--sc.indeg[v] == 0) {
                sc.ready.push_back(v);
                std::push_heap(sc.ready.begin(), sc.ready.end(), later);
            }
    }
    // The dependences follow list order, so the graph has no cycle and every
    // instruction was yielded.
    bool moved = false;
    for (size_t j = 0; j < m && !moved; ++j) moved = sc.order[j] != j;
    if (moved) list.reorder_block(lo, sc.order);
}

}  // namespace

void schedule_instructions(WorkingList &list) {
    if (!list.workable() || list.size() < 3) return;
    const std::vector<uint8_t> &targets = list.jump_targets();  // reordering keeps the jumps
    Scratch scratch(list.slot_bound());
    size_t lo = 0;
    for (size_t i = 0; i <= list.size(); ++i) {
        const bool end = i == list.size() || !schedulable(list.use(i));
        if (end || (targets[i] && i > lo)) {
            schedule_block(list, lo, i, scratch);
            lo = end ? i + 1 : i;
        }
    }
}

}  // namespace phase3_jit
