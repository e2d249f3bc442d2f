// Backward liveness over basic blocks in bit sets: the fixpoint solver the
// class analysis and the passes' liveness share.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace phase3_jit {

// The least fixpoint of in[b] = transfer(out[b]) and out[p] |= in[b] for
// every predecessor p of b, over `blocks` blocks of `words` 64-bit words each
// (in and out are blocks * words words, all zero on entry).
// `transfer(b, live)` turns live (a copy of out[b]) into in[b] in place;
// `preds(b, visit)` calls visit(p) for every predecessor p of b.
template <typename Transfer, typename Preds>
void solve_live_sets(size_t blocks, size_t words, std::vector<uint64_t> &in, std::vector<uint64_t> &out,
                     Transfer &&transfer, Preds &&preds) {
    std::vector<uint64_t> live(words);
    std::vector<uint32_t> work;
    std::vector<uint8_t> queued(blocks, 1);
    for (size_t b = 0; b < blocks; ++b) work.push_back(static_cast<uint32_t>(b));
    while (!work.empty()) {
        const uint32_t b = work.back();
        work.pop_back();
        queued[b] = 0;
        const uint64_t *ob = out.data() + size_t{b} * words;
        std::copy(ob, ob + words, live.begin());
        transfer(b, live.data());
        uint64_t *ib = in.data() + size_t{b} * words;
        if (std::equal(live.begin(), live.end(), ib)) continue;
        std::copy(live.begin(), live.end(), ib);
        preds(b, [&](uint32_t p) {
            uint64_t *op = out.data() + size_t{p} * words;
            bool grew = false;
            for (size_t w = 0; w < words; ++w) {
                const uint64_t v = op[w] | ib[w];
                grew |= v != op[w];
                op[w] = v;
            }
            if (grew && !queued[p]) queued[p] = 1, work.push_back(p);
        });
    }
}

}  // namespace phase3_jit
