// Backward liveness over basic blocks in bit sets: the fixpoint solver the
// class analysis and the passes' block liveness share.
//
// Order. A round-robin over the blocks in list order needs about one sweep
// per loop-nesting level on nested while loops (what a loop's body makes live
// reaches the enclosing loop's latch one sweep later), and every sweep walks
// the whole table: time cubic in the depth. The solver visits blocks in
// reverse post-order of a depth-first search over the predecessor edges, from
// the blocks without successors (then from the blocks that reach none, last
// block first): a block comes after the blocks it flows into, except across
// the retreating edges of that search. A work list keeps the blocks still to
// visit; a sweep takes them in that order and leaves to the next sweep the
// blocks it queued behind itself. Nested loops of any depth settle with a few
// visits per block.
#pragma once

#include <algorithm>
#include <functional>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "phase3_jit/slot_rules.hpp"

namespace phase3_jit {

// The order of the solver's visits: order[k] is the k-th block, over blocks
// 0 .. blocks - 1 with the predecessors of b at preds[pred_first[b] ..
// pred_first[b + 1]).
std::vector<uint32_t> backward_visit_order(size_t blocks, std::span<const uint32_t> pred_first,
                                           std::span<const uint32_t> preds);

// What the last solve on this thread did, for tests: block visits (transfer
// calls) and sweeps over the work list.
struct LiveSetsWork {
    uint64_t visits = 0;
    uint64_t sweeps = 0;
};
LiveSetsWork last_live_sets_work();
void note_live_sets_work(LiveSetsWork w);

// The least fixpoint of in[b] = transfer(out[b]) and out[p] |= in[b] for
// every predecessor p of b, over `blocks` blocks of `words` 64-bit words each
// (in and out are blocks * words words, all zero on entry).
// `transfer(b, live)` turns live (a copy of out[b]) into in[b] in place; the
// predecessors are given as in backward_visit_order.
template <typename Transfer>
void solve_live_sets(size_t blocks, size_t words, std::vector<uint64_t> &in, std::vector<uint64_t> &out,
                     Transfer &&transfer, std::span<const uint32_t> pred_first, std::span<const uint32_t> preds) {
    const std::vector<uint32_t> order = backward_visit_order(blocks, pred_first, preds);
    std::vector<uint32_t> position(blocks);
    for (size_t k = 0; k < blocks; ++k) position[order[k]] = static_cast<uint32_t>(k);
    // Work list: positions in `order`, in a min-heap for this sweep and one
    // for the next (a block queued behind the visit waits for the next), so
    // the cost is in the visits, however many sweeps there are.
    std::vector<uint32_t> now(blocks), next;
    for (size_t k = 0; k < blocks; ++k) now[k] = static_cast<uint32_t>(k);  // ascending: a min-heap
    std::vector<uint8_t> queued(blocks, 1);
    const std::greater<uint32_t> later;
    std::vector<uint64_t> live(words);
    LiveSetsWork work;
    while (!now.empty()) {
        ++work.sweeps;
        while (!now.empty()) {
            std::pop_heap(now.begin(), now.end(), later);
            const uint32_t k = now.back();
            now.pop_back();
            queued[k] = 0;
            const uint32_t b = order[k];
            ++work.visits;
            const uint64_t *ob = out.data() + size_t{b} * words;
            std::copy(ob, ob + words, live.begin());
            transfer(b, live.data());
            uint64_t *ib = in.data() + size_t{b} * words;
            if (std::equal(live.begin(), live.end(), ib)) continue;
            std::copy(live.begin(), live.end(), ib);
            for (uint32_t e = pred_first[b]; e < pred_first[b + 1]; ++e) {
                const uint32_t p = preds[e];
                uint64_t *op = out.data() + size_t{p} * words;
                bool grew = false;
                for (size_t i = 0; i < words; ++i) {
                    const uint64_t v = op[i] | ib[i];
                    grew |= v != op[i];
                    op[i] = v;
                }
                const uint32_t kp = position[p];
                if (!grew || queued[kp]) continue;
                queued[kp] = 1;
                std::vector<uint32_t> &heap = kp > k ? now : next;
                heap.push_back(kp);
                std::push_heap(heap.begin(), heap.end(), later);
            }
        }
        now.swap(next);
    }
    note_live_sets_work(work);
}

// ---- Basic blocks -----------------------------------------------------------------

// The basic blocks of a list: a leader at 0, at every jump target inside the
// list and after every jump and return (a jump target outside 0..n ends the
// flow there), and their predecessors. What the block liveness and the
// class analysis walk.
struct BlockFlow {
    explicit BlockFlow(std::span<const SlotUse> uses);
    size_t blocks() const { return block_start.size() - 1; }

    std::vector<uint32_t> block_start;  // blocks() + 1 entries; block b is block_start[b] .. block_start[b + 1] - 1
    std::vector<uint32_t> block_of;     // per instruction
    std::vector<uint32_t> pred_first;   // blocks() + 1 entries: the predecessors of block b
    std::vector<uint32_t> preds;        // are preds[pred_first[b] .. pred_first[b + 1])
};

// The blocks of `f` (made for `uses`) that a path from the entry reaches.
struct ReachedBlocks {
    ReachedBlocks(const BlockFlow &f, std::span<const SlotUse> uses);
    // Instruction i lies in a reached block.
    bool reaches(size_t i) const { return all || reached[block_of[i]] != 0; }

    std::vector<uint8_t> reached;  // per block
    bool all = true;

private:
    const std::vector<uint32_t> &block_of;
};

// ---- Block liveness -------------------------------------------------------------

// Liveness of slots over basic blocks: live into and out of each block by the
// solver above, and per instruction by a walk from its block's end. The
// passes share one per state of their list; the class analysis counts its
// writers from one. Before making one, callers check `affordable`: a list
// whose instructions times named slots exceed kLivenessBits is too large for
// it (the passes leave such a list as it is; the class analysis takes its
// slot windows and searches).
inline constexpr uint64_t kLivenessBits = uint64_t{1} << 28;

class Liveness {
public:
    // `slot_bound`: one more than every slot the rows name or read, or more.
    static bool affordable(std::span<const SlotUse> uses, size_t slot_bound);
    Liveness(std::span<const SlotUse> uses, size_t slot_bound);
    // Whether `s` may be read after instruction i runs, before being written.
    // `uses` are the rows of the list the table was made for, or of one that
    // differs from it only in blocks reordered as reorder_block does, or in
    // instructions at or before i (a pass that edits as it walks keeps its
    // own copy of the table made before its first edit).
    bool live_out(std::span<const SlotUse> uses, size_t i, types::Slot s) const;
    // Whether `s` may be read before any write (a parameter or the entry's 0).
    bool live_at_entry(types::Slot s) const;
    // Per instruction of `uses` (rows as for live_out): 1 where it writes a
    // slot that may be read after it before being written again.
    std::vector<uint8_t> writes_live_after(std::span<const SlotUse> uses) const;
    const BlockFlow &flow() const { return flow_; }

private:
    bool bit(const std::vector<uint64_t> &rows, size_t block, types::Slot s) const;

    BlockFlow flow_;
    std::vector<int32_t> dense_;       // slot -> dense index, -1 when never named
    size_t words_ = 0;
    std::vector<uint64_t> in_, out_;   // per block: words_ words each
};

}  // namespace phase3_jit
