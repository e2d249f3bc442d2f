// The visiting order of the backward liveness solver, and the block
// liveness built on it (see live_sets.hpp).
#include "phase3_jit/live_sets.hpp"

#include <algorithm>
#include <optional>
#include <utility>

namespace phase3_jit {

namespace {

thread_local LiveSetsWork t_last_work;

}  // namespace

LiveSetsWork last_live_sets_work() { return t_last_work; }
void note_live_sets_work(LiveSetsWork w) { t_last_work = w; }

std::vector<uint32_t> backward_visit_order(size_t blocks, std::span<const uint32_t> pred_first,
                                           std::span<const uint32_t> preds) {
    std::vector<uint8_t> has_succ(blocks, 0), seen(blocks, 0);
    for (uint32_t p : preds) has_succ[p] = 1;
    // Post-order of a depth-first search over the predecessor edges, without
    // recursion: each stack entry is a block and its next predecessor edge.
    std::vector<uint32_t> post;
    post.reserve(blocks);
    std::vector<std::pair<uint32_t, uint32_t>> stack;
    auto search_from = [&](uint32_t root) {
        if (seen[root]) return;
        seen[root] = 1;
        stack.push_back({root, pred_first[root]});
        while (!stack.empty()) {
            auto &[b, e] = stack.back();
            if (e == pred_first[b + 1]) {
                post.push_back(b);
                stack.pop_back();
                continue;
            }
            const uint32_t p = preds[e++];
            if (!seen[p]) {
                seen[p] = 1;
                stack.push_back({p, pred_first[p]});
            }
        }
    };
    // From the ends of the flow, then from what reaches none of them (loops
    // without exit): the last block of such a loop is usually its latch.
    for (size_t b = 0; b < blocks; ++b)
        if (!has_succ[b]) search_from(static_cast<uint32_t>(b));
    for (size_t b = blocks; b-- > 0;) search_from(static_cast<uint32_t>(b));
    return {post.rbegin(), post.rend()};
}

// ---- Basic blocks -----------------------------------------------------------------

BlockFlow::BlockFlow(std::span<const SlotUse> uses) {
    const size_t n = uses.size();
    auto target = [&](size_t i) -> std::optional<size_t> {  // a jump's target inside the list
        const int64_t t = static_cast<int64_t>(i) + 1 + uses[i].offset;
        if (t >= 0 && t < static_cast<int64_t>(n)) return static_cast<size_t>(t);
        return std::nullopt;
    };
    std::vector<uint8_t> leader(n + 1, 0);
    if (n) leader[0] = 1;
    for (size_t i = 0; i < n; ++i) {
        const SlotUse &u = uses[i];
        const bool jump = u.is_jump();
        if (jump)
            if (auto t = target(i)) leader[*t] = 1;
        if (jump || u.is_return()) leader[i + 1] = 1;
    }
    block_of.resize(n);
    block_start.reserve(static_cast<size_t>(std::count(leader.begin(), leader.end() - 1, uint8_t{1})) + 1);
    for (size_t i = 0; i < n; ++i) {
        if (leader[i]) block_start.push_back(static_cast<uint32_t>(i));
        block_of[i] = static_cast<uint32_t>(block_start.size() - 1);
    }
    block_start.push_back(static_cast<uint32_t>(n));
    const size_t nb = blocks();

    // Successors (two at most), then the predecessors as lists in one array.
    std::vector<uint32_t> succ(2 * nb, UINT32_MAX);
    for (size_t b = 0; b < nb; ++b) {
        const size_t last = block_start[b + 1] - 1;
        const SlotUse &u = uses[last];
        size_t k = 0;
        if (u.is_jump())
            if (auto t = target(last)) succ[2 * b + k++] = block_of[*t];
        if (u.falls_through() && last + 1 < n) succ[2 * b + k++] = block_of[last + 1];
    }
    pred_first.assign(nb + 1, 0);
    for (uint32_t t : succ)
        if (t != UINT32_MAX) ++pred_first[t + 1];
    for (size_t b = 0; b < nb; ++b) pred_first[b + 1] += pred_first[b];
    preds.resize(pred_first[nb]);
    {
        std::vector<uint32_t> fill(pred_first.begin(), pred_first.end() - 1);
        for (size_t k = 0; k < succ.size(); ++k)
            if (succ[k] != UINT32_MAX) preds[fill[succ[k]]++] = static_cast<uint32_t>(k / 2);
    }
}

ReachedBlocks::ReachedBlocks(const BlockFlow &f, std::span<const SlotUse> uses) : block_of(f.block_of) {
    const size_t nb = f.blocks(), n = uses.size();
    reached.assign(nb, 0);
    size_t count = 0;
    std::vector<uint32_t> work;
    auto reach = [&](int64_t t) {  // the block of instruction t, if it lies in the list
        if (t < 0 || t >= static_cast<int64_t>(n)) return;
        const uint32_t b = f.block_of[static_cast<size_t>(t)];
        if (!reached[b]) reached[b] = 1, ++count, work.push_back(b);
    };
    if (nb) reach(0);
    while (!work.empty()) {
        const uint32_t b = work.back();
        work.pop_back();
        const size_t last = f.block_start[b + 1] - 1;
        if (uses[last].is_jump()) reach(static_cast<int64_t>(last) + 1 + uses[last].offset);
        if (uses[last].falls_through()) reach(static_cast<int64_t>(last) + 1);
    }
    all = count == nb;
}

// ---- Block liveness -------------------------------------------------------------

namespace {

using types::Slot;

// The slots an instruction names (the slots TileOp reads are not named).
template <typename F> void for_each_named(const SlotUse &u, F &&f) {
    if (u.writes) f(u.write);
    if (u.kind != types::kTileOp)
        for (Slot s : u.reads) f(s);
}

}  // namespace

bool Liveness::affordable(std::span<const SlotUse> uses, size_t slot_bound) {
    // At most slot_bound slots are named, and TileOp's two.
    if (uint64_t{uses.size()} * ((slot_bound + 2 + 63) / 64 * 64) <= kLivenessBits) return true;
    std::vector<uint8_t> named(slot_bound, 0);
    uint64_t m = 2;  // TileOp reads 0 and 1
    for (const SlotUse &u : uses)
        for_each_named(u, [&](Slot s) {
            if (!named[s]) named[s] = 1, ++m;
        });
    return uint64_t{uses.size()} * ((m + 63) / 64 * 64) <= kLivenessBits;
}

Liveness::Liveness(std::span<const SlotUse> uses, size_t slot_bound) : flow_(uses) {
    dense_.assign(slot_bound, -1);
    size_t m = 0;
    for (const SlotUse &u : uses) {
        if (u.writes && dense_[u.write] < 0) dense_[u.write] = static_cast<int32_t>(m++);
        for (Slot s : u.reads)
            if (dense_[s] < 0) dense_[s] = static_cast<int32_t>(m++);
    }
    words_ = (m + 63) / 64;
    const size_t nb = flow_.blocks();
    // Least fixpoint: in = reads before writes, plus out minus writes.
    in_.assign(nb * words_, 0);
    out_.assign(nb * words_, 0);
    solve_live_sets(
        nb, words_, in_, out_,
        [&](size_t b, uint64_t *live) {
            for (size_t i = flow_.block_start[b + 1]; i-- > flow_.block_start[b];) {
                const SlotUse &u = uses[i];
                if (u.writes) {
                    const auto d = static_cast<size_t>(dense_[u.write]);
                    live[d / 64] &= ~(uint64_t{1} << (d % 64));
                }
                for (Slot s : u.reads) {
                    const auto d = static_cast<size_t>(dense_[s]);
                    live[d / 64] |= uint64_t{1} << (d % 64);
                }
            }
        },
        flow_.pred_first, flow_.preds);
}

bool Liveness::bit(const std::vector<uint64_t> &rows, size_t block, Slot s) const {
    if (s >= dense_.size() || dense_[s] < 0) return false;
    const auto d = static_cast<size_t>(dense_[s]);
    return (rows[block * words_ + d / 64] >> (d % 64)) & 1;
}

bool Liveness::live_out(std::span<const SlotUse> uses, size_t i, Slot s) const {
    const uint32_t b = flow_.block_of[i];
    for (size_t k = i + 1; k < flow_.block_start[b + 1]; ++k) {
        if (uses[k].reads.contains(s)) return true;
        if (uses[k].writes && uses[k].write == s) return false;
    }
    return bit(out_, b, s);
}

bool Liveness::live_at_entry(Slot s) const { return flow_.blocks() != 0 && bit(in_, 0, s); }

std::vector<uint8_t> Liveness::writes_live_after(std::span<const SlotUse> uses) const {
    std::vector<uint8_t> live_after(uses.size(), 0);
    std::vector<uint64_t> live(words_);
    for (size_t b = 0; b < flow_.blocks(); ++b) {
        std::copy(out_.begin() + static_cast<std::ptrdiff_t>(b * words_),
                  out_.begin() + static_cast<std::ptrdiff_t>((b + 1) * words_), live.begin());
        for (size_t i = flow_.block_start[b + 1]; i-- > flow_.block_start[b];) {
            const SlotUse &u = uses[i];
            if (u.writes) {
                const auto d = static_cast<size_t>(dense_[u.write]);
                live_after[i] = static_cast<uint8_t>((live[d / 64] >> (d % 64)) & 1);
                live[d / 64] &= ~(uint64_t{1} << (d % 64));
            }
            for (Slot s : u.reads) {
                const auto d = static_cast<size_t>(dense_[s]);
                live[d / 64] |= uint64_t{1} << (d % 64);
            }
        }
    }
    return live_after;
}

}  // namespace phase3_jit
