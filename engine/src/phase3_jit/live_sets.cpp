// The visiting order of the backward liveness solver (see live_sets.hpp).
#include "phase3_jit/live_sets.hpp"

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

}  // namespace phase3_jit
