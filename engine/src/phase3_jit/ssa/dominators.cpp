// DominatorTree::compute: dominators of a flat SSA function.
//
// Reads the function and changes nothing. Edges are FlatBlock::succs (last
// instructions only). Ids stand for blocks: the depth-first search follows
// the successors of the last block carrying an id (a map in which a later
// block replaces an earlier one), predecessor lists take every block carrying
// it, and an id that names no block is visited as a leaf. Blocks unreachable
// from the entry appear in no field.
//
// Steps: reverse postorder by a depth-first search on an explicit stack (a
// chain of 100 000 blocks must not exhaust the C stack); immediate
// dominators by the iterative scheme of Cooper, Harvey and Kennedy, over RPO
// positions; children from the `idom` map (so sibling order is that map's
// iteration order); the preorder by an explicit stack; and the end of each
// subtree in the preorder, which answers "a dominates b" in constant time.
#include <algorithm>
#include <unordered_set>

#include "phase3_jit/ssa/ssa.hpp"

namespace phase3_jit {

namespace {

// Block id -> index of the last block carrying it.
std::unordered_map<BlockId, size_t> last_block_map(const FlatIrFunction &f) {
    std::unordered_map<BlockId, size_t> map;
    map.reserve(f.blocks.size());
    for (size_t i = 0; i < f.blocks.size(); ++i) map[f.blocks[i].id] = i;
    return map;
}

// Postorder of the ids reachable from `entry`: an id is appended after every
// successor it reaches first (then-block before else-block).
std::vector<BlockId> postorder(const FlatIrFunction &f, const std::unordered_map<BlockId, size_t> &map) {
    struct Frame {
        BlockId id;
        std::vector<BlockId> succs;
        size_t next = 0;
    };
    std::vector<BlockId> post;
    std::unordered_set<BlockId> visited;
    std::vector<Frame> stack;
    auto enter = [&](BlockId id) {
        visited.insert(id);
        auto it = map.find(id);
        stack.push_back({id, it == map.end() ? std::vector<BlockId>{} : f.blocks[it->second].succs()});
    };
    enter(f.entry);
    while (!stack.empty()) {
        Frame &top = stack.back();
        if (top.next < top.succs.size()) {
            const BlockId s = top.succs[top.next++];
            if (!visited.count(s)) enter(s);  // may reallocate: `top` is not used after
        } else {
            post.push_back(top.id);
            stack.pop_back();
        }
    }
    return post;
}

}  // namespace

DominatorTree DominatorTree::compute(const FlatIrFunction &f) {
    const auto map = last_block_map(f);
    std::vector<BlockId> rpo = postorder(f, map);
    std::reverse(rpo.begin(), rpo.end());
    const size_t n = rpo.size();
    std::unordered_map<BlockId, uint32_t> rpo_pos;
    rpo_pos.reserve(n);
    for (size_t i = 0; i < n; ++i) rpo_pos[rpo[i]] = static_cast<uint32_t>(i);

    // Predecessors by RPO position, in block-vector order; a Branch whose two
    // targets are equal counts once. Unreachable predecessors never get a
    // dominator and so never take part: they are left out here.
    std::vector<std::vector<uint32_t>> preds(n);
    for (const FlatBlock &b : f.blocks) {
        auto from = rpo_pos.find(b.id);
        if (from == rpo_pos.end()) continue;
        const std::vector<BlockId> s = b.succs();
        for (size_t k = 0; k < s.size(); ++k) {
            if (k == 1 && s[1] == s[0]) continue;
            if (auto to = rpo_pos.find(s[k]); to != rpo_pos.end()) preds[to->second].push_back(from->second);
        }
    }

    // doms[i]: RPO position of the immediate dominator of rpo[i]; kNone while
    // unknown. The entry is its own, which stops the climb in `intersect`.
    constexpr uint32_t kNone = UINT32_MAX;
    std::vector<uint32_t> doms(n, kNone);
    if (n) doms[0] = 0;
    auto intersect = [&](uint32_t a, uint32_t b) {
        while (a != b) {
            while (a > b) a = doms[a];
            while (b > a) b = doms[b];
        }
        return a;
    };
    for (bool changed = true; changed;) {
        changed = false;
        for (uint32_t b = 1; b < n; ++b) {
            uint32_t nd = kNone;
            for (uint32_t p : preds[b]) {
                if (doms[p] == kNone) continue;
                nd = nd == kNone ? p : intersect(p, nd);
            }
            if (nd != doms[b]) {
                doms[b] = nd;
                changed = true;
            }
        }
    }

    DominatorTree t;
    t.idom.reserve(n);
    for (uint32_t i = 0; i < n; ++i) {
        if (i == 0) t.idom[rpo[0]] = std::nullopt;
        else if (doms[i] != kNone) t.idom[rpo[i]] = rpo[doms[i]];
    }
    for (const auto &[b, d] : t.idom)
        if (d) t.children[*d].push_back(b);

    // Preorder: the first child is popped next, so its subtree comes first.
    t.order.reserve(n);
    std::vector<BlockId> stack;
    if (n) stack.push_back(rpo[0]);
    while (!stack.empty()) {
        const BlockId b = stack.back();
        stack.pop_back();
        t.order_index[b] = static_cast<uint32_t>(t.order.size());
        t.order.push_back(b);
        if (auto it = t.children.find(b); it != t.children.end())
            stack.insert(stack.end(), it->second.rbegin(), it->second.rend());
    }

    // A subtree ends where the last subtree of its children ends; children
    // stand after their parent, so a walk from the back sees them first.
    t.subtree_end.resize(t.order.size());
    for (uint32_t i = 0; i < t.order.size(); ++i) t.subtree_end[i] = i + 1;
    for (size_t i = t.order.size(); i-- > 1;) {
        const auto &d = t.idom.at(t.order[i]);
        uint32_t &end = t.subtree_end[t.order_index.at(*d)];
        end = std::max(end, t.subtree_end[i]);
    }
    return t;
}

bool DominatorTree::dominates(BlockId a, BlockId b) const {
    auto ia = order_index.find(a), ib = order_index.find(b);
    if (ia == order_index.end() || ib == order_index.end()) return false;
    return ia->second <= ib->second && ib->second < subtree_end[ia->second];
}

}  // namespace phase3_jit
