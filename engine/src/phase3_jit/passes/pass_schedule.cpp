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
//
// How it is computed: dependences run from earlier to later instructions,
// so one walk in list order gives every level (per slot it keeps the last
// writer and the highest level among the readers since, which is all a
// later instruction's edges need). And that queue order is simply the block
// sorted by level, then by index from the last (a counting sort): an instruction's
// dependences all have smaller levels, so when every instruction of smaller
// level has left, every one of the next level is ready, and the queue takes
// them by index. No graph and no queue are built.
#include <algorithm>

#include "phase3_jit/passes/pass_support.hpp"

namespace phase3_jit {

namespace {

using namespace pass_support;

// Acts on slots only and goes on to the next instruction: kinds 0..11 and Nop.
bool schedulable(const SlotUse &ins) {
    const types::ops::KindRow &r = types::ops::kind_row(ins.kind);
    return r.effect == types::ops::Effect::Slots && r.control == types::ops::Control::Next;
}

// Per-slot facts of the block being walked, reset through the slots it
// touched, and the block's levels and order; shared by the blocks of a list.
struct Scratch {
    std::vector<int32_t> last_writer;  // -1: none in this block
    std::vector<int32_t> read_level;   // highest level of a reader since the last write; -1: none
    std::vector<Slot> touched;
    std::vector<uint32_t> level, order, first;  // first: per level, where its instructions go in `order`
    explicit Scratch(size_t slots) : last_writer(slots, -1), read_level(slots, -1) {}
    void touch(Slot s) { touched.push_back(s); }
    void reset() {
        for (Slot s : touched) last_writer[s] = read_level[s] = -1;
        touched.clear();
    }
};

void schedule_block(WorkingList &list, size_t lo, size_t hi, Scratch &sc) {
    const size_t m = hi - lo;
    if (m < 2) return;
    sc.level.assign(m, 0);
    for (size_t j = 0; j < m; ++j) {
        const SlotUse &ins = list.use(lo + j);
        uint32_t lvl = 0;
        auto after = [&](int32_t l) { lvl = std::max(lvl, static_cast<uint32_t>(l) + 1); };
        for (Slot s : ins.reads)  // read after write
            if (sc.last_writer[s] >= 0) after(static_cast<int32_t>(sc.level[static_cast<size_t>(sc.last_writer[s])]));
        if (ins.writes) {
            const Slot w = ins.write;
            if (sc.read_level[w] >= 0) after(sc.read_level[w]);  // write after read (its own read excluded)
            if (sc.last_writer[w] >= 0) after(static_cast<int32_t>(sc.level[static_cast<size_t>(sc.last_writer[w])]));
        }
        sc.level[j] = lvl;
        for (Slot s : ins.reads) {
            if (ins.writes && s == ins.write) continue;  // the write below forgets its readers
            sc.read_level[s] = std::max(sc.read_level[s], static_cast<int32_t>(lvl));
            sc.touch(s);
        }
        if (ins.writes) {
            sc.read_level[ins.write] = -1;
            sc.last_writer[ins.write] = static_cast<int32_t>(j);
            sc.touch(ins.write);
        }
    }
    sc.reset();

    // Smallest level first; among equal levels the larger index first: a
    // counting sort by level (levels stay below m), filled from the last
    // index down.
    uint32_t top = 0;
    for (size_t j = 0; j < m; ++j) top = std::max(top, sc.level[j]);
    sc.first.assign(size_t{top} + 2, 0);
    for (size_t j = 0; j < m; ++j) ++sc.first[sc.level[j] + 1];
    for (size_t l = 0; l <= top; ++l) sc.first[l + 1] += sc.first[l];
    sc.order.resize(m);
    for (size_t j = m; j-- > 0;) sc.order[sc.first[sc.level[j]]++] = static_cast<uint32_t>(j);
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
