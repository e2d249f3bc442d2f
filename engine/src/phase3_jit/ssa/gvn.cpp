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
#include <bit>

#include "phase3_jit/ssa/ssa.hpp"
#include "phase3_jit/ssa/value_table.hpp"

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
    constexpr uint8_t kEq = static_cast<uint8_t>(types::BinOpKind::Eq);
    return types::ops::is_comparison(op) ? kCompare[op - kEq] : op;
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

void rewrite(ValueId &v, const ValueTable<ValueId> &map) {
    if (const ValueId *r = map.find(v)) v = *r;
}

void rewrite_operands(IrOp &op, const ValueTable<ValueId> &map) {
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
// entries a scope recorded are the newest of their chains when it closes.
// The entries live in one list; a hash table of chain heads (open
// addressing over the digests, sized for every expression of the function)
// leads to the newest entry of a digest, each entry to the one it hid.
class ScopedTable {
public:
    struct Entry {
        Expr expr;
        ValueId value;
        uint64_t key;
        int32_t hidden;  // the entry of the same digest recorded before it, or -1
    };

    explicit ScopedTable(size_t exprs) : heads_(std::bit_ceil(2 * exprs + 2)) {}

    const Entry *find(uint64_t key, const Expr &e) const {
        const Head &h = heads_[slot(key)];
        if (!h.used || h.key != key) return nullptr;
        for (int32_t i = h.newest; i >= 0; i = entries_[static_cast<size_t>(i)].hidden)
            if (entries_[static_cast<size_t>(i)].expr == e) return &entries_[static_cast<size_t>(i)];
        return nullptr;
    }
    void record(uint64_t key, const Expr &e, ValueId v) {
        Head &h = heads_[slot(key)];
        if (!h.used) h = Head{true, key, -1};
        entries_.push_back({e, v, key, h.newest});
        h.newest = static_cast<int32_t>(entries_.size() - 1);
    }
    // Enters the block at preorder position `pos`, closing the scopes whose
    // subtree ends at or before it.
    void enter(uint32_t pos, uint32_t subtree_end) {
        while (!scopes_.empty() && scopes_.back().end <= pos) close();
        scopes_.push_back({subtree_end, entries_.size()});
    }

private:
    struct Head {
        bool used = false;
        uint64_t key = 0;
        int32_t newest = -1;
    };
    struct Scope {
        uint32_t end;
        size_t first;  // its entries are entries_[first ..]
    };
    // The head of `key`: the place holding it, or the empty one it takes.
    size_t slot(uint64_t key) const {
        const size_t mask = heads_.size() - 1;
        size_t i = (key * 0x9E3779B97F4A7C15ull) >> 32 & mask;
        while (heads_[i].used && heads_[i].key != key) i = (i + 1) & mask;
        return i;
    }
    void close() {
        const Scope s = scopes_.back();
        for (size_t i = entries_.size(); i-- > s.first;) heads_[slot(entries_[i].key)].newest = entries_[i].hidden;
        entries_.resize(s.first);
        scopes_.pop_back();
    }

    std::vector<Head> heads_;
    std::vector<Entry> entries_;
    std::vector<Scope> scopes_;
};

}  // namespace

void gvn_optimize_global(FlatIrFunction &f, DigestFn digest) {
    const DominatorTree tree = DominatorTree::compute(f);
    std::unordered_map<BlockId, size_t> first;
    first.reserve(f.blocks.size());
    for (size_t i = 0; i < f.blocks.size(); ++i) first.emplace(f.blocks[i].id, i);

    size_t exprs = 0;
    for (const FlatBlock &b : f.blocks)
        for (const FlatInstr &ins : b.instrs) exprs += ins.op.is<IrOp::BinOp>() || ins.op.is<IrOp::UnOp>();
    ScopedTable table(exprs);
    ValueTable<ValueId> replaced;  // destination -> the value that replaces it
    replaced.reserve_dense(dense_value_bound(f));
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
                    replaced.set(d, hit->value);
                    ins.op = IrOp::Copy{hit->value};
                }
            } else {
                table.record(key, *e, d);
            }
        }
    }
}

}  // namespace phase3_jit
