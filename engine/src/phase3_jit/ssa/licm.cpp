// licm_optimize_ssa: loop-invariant code motion over the dominator tree.
//
// What it does: a successor s of a block B is a loop header when s
// dominates B (a self-jump included). A header's preheader is the first
// predecessor, in block order, that dominates it and is not the header
// itself. The loop's body is the header's whole dominator subtree (blocks
// after the loop's exits included). Headers are processed outermost first
// (tree preorder); for each, the body's candidates are collected, then each
// is taken out (an operand-free Nop stays in its place, so indices hold) and
// the candidates are inserted, in collection order, just before the
// preheader's last instruction. Blocks are found through a map in which a
// later block carrying an id replaces an earlier one.
// What it assumes: a well-formed function (verify_ssa); any other function
// is treated without a crash.
// What it guarantees: only pure operations that cannot trap move: BinOp
// codes 0 to 19 except Div and Rem, UnOp codes 0 to 11, Copy and Move, each
// with a clear `no_cse` and at least one operand. Every operand must be the
// destination of an instruction in a block that runs and dominates the
// preheader, and not the preheader's last instruction: a moved instruction
// never reads a value not yet computed, and its destination still dominates
// every use. Parameters (of the function or of a block) keep an instruction
// in place. A header whose preheader id is carried by more than one block is
// skipped: the map would name a block that never runs. Since the preheader
// dominates the header, what moves runs before the loop is entered, even
// when the instruction sat behind a test or after the loop's exit: only
// non-trapping operations may do that without changing a result.
// What it invalidates: instruction positions inside the blocks it changes.
//
// Cost: each header scans its dominator subtree, so k loops in sequence cost
// up to k times the function; straight-line and singly nested code stay
// linear.
#include <algorithm>

#include "phase3_jit/ssa/ssa.hpp"
#include "phase3_jit/ssa/value_table.hpp"
#include "types/types.hpp"

namespace phase3_jit {

namespace {

// Div and Rem trap on a zero divisor and so does floor division (code 20);
// code 21 and above, like UnOp codes past the table, have no meaning that
// could be computed early.
bool may_move(const FlatInstr &ins) {
    if (ins.no_cse) return false;
    if (auto *x = ins.op.as<IrOp::BinOp>()) return types::ops::binop_defined(x->op) && !types::ops::binop_traps(x->op);
    if (auto *x = ins.op.as<IrOp::UnOp>()) return types::ops::unop_defined(x->op);
    return ins.op.is<IrOp::Copy>() || ins.op.is<IrOp::Move>();
}

}  // namespace

void licm_optimize_ssa(FlatIrFunction &f) {
    const DominatorTree tree = DominatorTree::compute(f);
    std::unordered_map<BlockId, size_t> block_map, first, carriers;
    for (size_t i = 0; i < f.blocks.size(); ++i) {
        block_map[f.blocks[i].id] = i;
        first.emplace(f.blocks[i].id, i);
        ++carriers[f.blocks[i].id];
    }
    // Block index of each instruction destination; kept current as
    // instructions move.
    ValueTable<size_t> def_block;
    def_block.reserve_dense(dense_value_bound(f));
    for (size_t i = 0; i < f.blocks.size(); ++i)
        for (const FlatInstr &ins : f.blocks[i].instrs)
            if (ins.dst) def_block.emplace(*ins.dst, i);

    // Headers, and the predecessor ids of each (block order, once per block).
    std::vector<BlockId> headers;
    std::unordered_map<BlockId, std::vector<BlockId>> preds;
    for (const FlatBlock &b : f.blocks)
        for (BlockId s : b.succs())
            if (tree.dominates(s, b.id) && !preds.count(s)) {
                headers.push_back(s);
                preds[s];
            }
    for (const FlatBlock &b : f.blocks) {
        const std::vector<BlockId> s = b.succs();
        for (size_t k = 0; k < s.size(); ++k) {
            if (k == 1 && s[1] == s[0]) continue;
            if (auto it = preds.find(s[k]); it != preds.end()) it->second.push_back(b.id);
        }
    }
    std::sort(headers.begin(), headers.end(),
              [&](BlockId a, BlockId b) { return tree.order_index.at(a) < tree.order_index.at(b); });

    for (BlockId h : headers) {
        std::optional<BlockId> pre;
        for (BlockId p : preds[h])
            if (p != h && tree.dominates(p, h)) {
                pre = p;
                break;
            }
        if (!pre || carriers[*pre] != 1) continue;
        const size_t pi = block_map.at(*pre);
        const std::optional<ValueId> pre_last_dst = f.blocks[pi].instrs.back().dst;

        auto available = [&](ValueId v) {
            const size_t *d = def_block.find(v);
            if (!d) return false;  // a parameter or undefined
            const BlockId id = f.blocks[*d].id;
            if (first.at(id) != *d || !tree.dominates(id, *pre)) return false;
            return *d != pi || pre_last_dst != v;
        };

        std::vector<std::pair<size_t, size_t>> candidates;  // (block index, instruction index)
        const uint32_t begin = tree.order_index.at(h), end = tree.subtree_end[begin];
        for (uint32_t pos = begin; pos < end; ++pos) {
            auto bi = block_map.find(tree.order[pos]);
            if (bi == block_map.end()) continue;
            const FlatBlock &b = f.blocks[bi->second];
            for (size_t k = 0; k < b.instrs.size(); ++k) {
                const FlatInstr &ins = b.instrs[k];
                if (!may_move(ins)) continue;
                bool any = false, all = true;
                for_each_operand(ins.op, [&](ValueId v) { any = true, all = all && available(v); });
                if (any && all) candidates.emplace_back(bi->second, k);
            }
        }
        if (candidates.empty()) continue;

        std::vector<FlatInstr> moved;
        moved.reserve(candidates.size());
        for (auto [bi, k] : candidates) {
            moved.push_back(std::move(f.blocks[bi].instrs[k]));
            f.blocks[bi].instrs[k] = FlatInstr{};
            if (moved.back().dst) def_block.set(*moved.back().dst, pi);
        }
        auto &target = f.blocks[pi].instrs;
        target.insert(target.end() - 1, std::make_move_iterator(moved.begin()),
                      std::make_move_iterator(moved.end()));
    }
}

}  // namespace phase3_jit
