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
#include <queue>

#include "phase3_jit/passes/pass_support.hpp"

namespace phase3_jit {

namespace {

using namespace pass_support;

bool schedulable(const Instr &ins) { return ins.kind() <= types::kLoad || ins.is<Instr::Nop>(); }

// Per-slot scratch shared by the blocks of one list: the last writer in the
// block and the readers since it, reset through the slots a block touched.
struct SlotScratch {
    std::vector<int32_t> last_writer;                 // -1: none in this block
    std::vector<std::vector<uint32_t>> readers_since;  // since the last write
    std::vector<Slot> touched;
    explicit SlotScratch(size_t slots) : last_writer(slots, -1), readers_since(slots) {}
    void touch(Slot s) { touched.push_back(s); }
    void reset() {
        for (Slot s : touched) last_writer[s] = -1, readers_since[s].clear();
        touched.clear();
    }
};

void schedule_block(Code &code, size_t lo, size_t hi, SlotScratch &sc) {
    const size_t m = hi - lo;
    if (m < 2) return;
    std::vector<std::vector<uint32_t>> succ(m);
    std::vector<uint32_t> indeg(m, 0), level(m, 0);
    auto edge = [&](size_t from, size_t to) {
        succ[from].push_back(static_cast<uint32_t>(to));
        ++indeg[to];
    };
    for (size_t j = 0; j < m; ++j) {
        const Instr &ins = code[lo + j];
        for (Slot s : read_slots(ins)) {
            if (sc.last_writer[s] >= 0) edge(static_cast<size_t>(sc.last_writer[s]), j);
            sc.readers_since[s].push_back(static_cast<uint32_t>(j));
            sc.touch(s);
        }
        if (auto w = written_slot(ins)) {
            for (uint32_t r : sc.readers_since[*w])
                if (r != j) edge(r, j);
            if (sc.last_writer[*w] >= 0) edge(static_cast<size_t>(sc.last_writer[*w]), j);
            sc.readers_since[*w].clear();
            sc.last_writer[*w] = static_cast<int32_t>(j);
            sc.touch(*w);
        }
    }
    sc.reset();

    // Levels: longest chain, in Kahn's order from the roots in index order.
    {
        std::vector<uint32_t> deg = indeg;
        std::queue<uint32_t> q;
        for (size_t j = 0; j < m; ++j)
            if (deg[j] == 0) q.push(static_cast<uint32_t>(j));
        while (!q.empty()) {
            uint32_t u = q.front();
            q.pop();
            for (uint32_t v : succ[u]) {
                level[v] = std::max(level[v], level[u] + 1);
                if (--deg[v] == 0) q.push(v);
            }
        }
    }

    // Smallest level first; among equal levels the larger index first.
    auto later = [&](uint32_t a, uint32_t b) {
        return level[a] != level[b] ? level[a] > level[b] : a < b;
    };
    std::priority_queue<uint32_t, std::vector<uint32_t>, decltype(later)> ready(later);
    for (size_t j = 0; j < m; ++j)
        if (indeg[j] == 0) ready.push(static_cast<uint32_t>(j));
    std::vector<Instr> out;
    out.reserve(m);
    while (!ready.empty()) {
        uint32_t u = ready.top();
        ready.pop();
        out.push_back(std::move(code[lo + u]));
        for (uint32_t v : succ[u])
            if (--indeg[v] == 0) ready.push(v);
    }
    // The dependences follow list order, so the graph has no cycle and every
    // instruction was yielded.
    for (size_t j = 0; j < m; ++j) code[lo + j] = std::move(out[j]);
}

}  // namespace

void schedule_instructions(Code &code) {
    if (!workable(code) || code.size() < 3) return;
    const auto targets = jump_target_flags(code);
    SlotScratch scratch(slot_bound(code));
    size_t lo = 0;
    for (size_t i = 0; i <= code.size(); ++i) {
        const bool end = i == code.size() || !schedulable(code[i]);
        if (end || (targets[i] && i > lo)) {
            schedule_block(code, lo, i, scratch);
            lo = end ? i + 1 : i;
        }
    }
}

}  // namespace phase3_jit
