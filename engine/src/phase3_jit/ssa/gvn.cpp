// gvn_optimize_global: global value numbering over the dominator tree.
//
// What it does: walks the reachable blocks in the tree's preorder (the first
// block carrying each id) and their instructions in order. Each instruction
// first has its operands rewritten through the rewrite map (BinOp, UnOp,
// Copy, Move, Store and Load operands; whatever `no_cse` says). Then a BinOp
// or UnOp with a destination and a clear `no_cse` gets a key: the digest of
// a short byte string naming the operation, its code and its operand ids
// ("gvn", 0, kind code, lhs, rhs as 64-bit little-endian; or "gvn", 1, code,
// operand). When an equal expression was recorded earlier, the instruction
// becomes a Copy of that value and its destination enters the rewrite map;
// otherwise it is recorded.
// What it assumes: a well-formed function (verify_ssa); any other function
// is treated without a crash.
// What it guarantees: a hit counts only when the recorded expression has the
// same operation, code and operand ids (a digest is the table's hash, never
// the proof of equality) and was recorded in the current block or in a block
// that dominates it: the table is scoped to the dominator subtree being
// walked. Operands are not put in canonical order (a+b and b+a differ). A
// replaced destination stays defined by its Copy, so the uses the rewrite
// map does not reach (returns, jump and branch arguments, conditions, phi
// inputs, call arguments) keep reading a defined value. Unreachable blocks
// are never visited or changed; block ids, value ids of definitions and the
// control-flow graph do not change.
// What it invalidates: nothing a later pass reads (each computes its own tree).
#include <array>

#include "phase3_jit/ssa/ssa.hpp"

namespace phase3_jit {

namespace {

// The numbered expression itself: the table compares it on every hit.
struct Expr {
    uint8_t unary;  // 0 BinOp, 1 UnOp
    uint8_t op;
    ValueId a, b;   // b is 0 for UnOp
    bool operator==(const Expr &) const = default;
};

// The key's kind code: BinOpKind codes, with the six comparisons permuted
// (eq 10 -> 14, ne 11 -> 15, lt 12 -> 10, le 13 -> 11, gt 14 -> 12,
// ge 15 -> 13). Equality of codes is unchanged by the permutation.
uint8_t key_kind_code(uint8_t op) {
    static constexpr std::array<uint8_t, 6> kCompare = {14, 15, 10, 11, 12, 13};
    return op >= 10 && op <= 15 ? kCompare[op - 10] : op;
}

void put_le64(uint8_t *p, uint64_t v) {
    for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

uint64_t expr_digest(const Expr &e, DigestFn digest) {
    std::array<uint8_t, 21> bytes = {'g', 'v', 'n', e.unary};
    if (e.unary) {
        bytes[4] = e.op;
        put_le64(&bytes[5], e.a);
        return digest({bytes.data(), 13});
    }
    bytes[4] = key_kind_code(e.op);
    put_le64(&bytes[5], e.a);
    put_le64(&bytes[13], e.b);
    return digest({bytes.data(), 21});
}

void rewrite(ValueId &v, const std::unordered_map<ValueId, ValueId> &map) {
    if (auto it = map.find(v); it != map.end()) v = it->second;
}

void rewrite_operands(IrOp &op, const std::unordered_map<ValueId, ValueId> &map) {
    if (auto *x = op.as<IrOp::BinOp>()) { rewrite(x->lhs, map); rewrite(x->rhs, map); }
    else if (auto *x = op.as<IrOp::UnOp>()) rewrite(x->operand, map);
    else if (auto *x = op.as<IrOp::Copy>()) rewrite(x->src, map);
    else if (auto *x = op.as<IrOp::Move>()) rewrite(x->src, map);
    else if (auto *x = op.as<IrOp::Store>()) { rewrite(x->addr, map); rewrite(x->value, map); }
    else if (auto *x = op.as<IrOp::Load>()) rewrite(x->addr, map);
}

std::optional<Expr> expr_of(const IrOp &op) {
    if (auto *x = op.as<IrOp::BinOp>()) return Expr{0, x->op, x->lhs, x->rhs};
    if (auto *x = op.as<IrOp::UnOp>()) return Expr{1, x->op, x->operand, 0};
    return std::nullopt;
}

// Expressions recorded in the blocks that dominate the current one. Scopes
// open in preorder and close when the walk leaves their subtree, so the
// entries a scope recorded are the newest of their buckets when it closes.
class ScopedTable {
public:
    struct Entry {
        Expr expr;
        ValueId value;
    };

    const Entry *find(uint64_t key, const Expr &e) const {
        auto it = buckets_.find(key);
        if (it == buckets_.end()) return nullptr;
        for (const Entry &en : it->second)
            if (en.expr == e) return &en;
        return nullptr;
    }
    void record(uint64_t key, const Expr &e, ValueId v) {
        buckets_[key].push_back({e, v});
        scopes_.back().keys.push_back(key);
    }
    // Enters the block at preorder position `pos`, closing the scopes whose
    // subtree ends at or before it.
    void enter(uint32_t pos, uint32_t subtree_end) {
        while (!scopes_.empty() && scopes_.back().end <= pos) close();
        scopes_.push_back({subtree_end, {}});
    }

private:
    struct Scope {
        uint32_t end;
        std::vector<uint64_t> keys;
    };
    void close() {
        const Scope &s = scopes_.back();
        for (size_t i = s.keys.size(); i-- > 0;) {
            auto it = buckets_.find(s.keys[i]);
            it->second.pop_back();
            if (it->second.empty()) buckets_.erase(it);
        }
        scopes_.pop_back();
    }

    std::unordered_map<uint64_t, std::vector<Entry>> buckets_;
    std::vector<Scope> scopes_;
};

}  // namespace

void gvn_optimize_global(FlatIrFunction &f, DigestFn digest) {
    const DominatorTree tree = DominatorTree::compute(f);
    std::unordered_map<BlockId, size_t> first;
    first.reserve(f.blocks.size());
    for (size_t i = 0; i < f.blocks.size(); ++i) first.emplace(f.blocks[i].id, i);

    ScopedTable table;
    std::unordered_map<ValueId, ValueId> replaced;  // destination -> the value that replaces it
    for (uint32_t pos = 0; pos < tree.order.size(); ++pos) {
        table.enter(pos, tree.subtree_end[pos]);
        auto it = first.find(tree.order[pos]);
        if (it == first.end()) continue;
        for (FlatInstr &ins : f.blocks[it->second].instrs) {
            if (!replaced.empty()) rewrite_operands(ins.op, replaced);
            if (ins.no_cse) continue;
            const std::optional<Expr> e = expr_of(ins.op);
            if (!e) continue;
            const uint64_t key = expr_digest(*e, digest);
            if (key == 0 || !ins.dst) continue;  // a zero digest is no key
            const ValueId d = *ins.dst;
            if (const ScopedTable::Entry *hit = table.find(key, *e)) {
                if (hit->value != d) {
                    replaced[d] = hit->value;
                    ins.op = IrOp::Copy{hit->value};
                }
            } else {
                table.record(key, *e, d);
            }
        }
    }
}

}  // namespace phase3_jit
