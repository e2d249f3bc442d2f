// sccp_optimize: sparse conditional constant propagation, reduced to
// deleting the blocks no executed jump can reach.
//
// What it does: seeds a lattice (value -> Undefined / Constant / Overdefined)
// from the parameters (Overdefined) and every ConstInt and ConstBool
// destination (Constant), walks the blocks from the entry through a FIFO
// worklist, evaluating each visited block's instructions once and marking
// the successors each Jump and Branch can take (every Jump and Branch of the
// block, not only the last), then deletes every block whose id was never
// marked.
// What it assumes: nothing; any function is accepted. A block id is visited
// through the first block carrying it; all blocks with a marked id are kept.
// What it guarantees: no instruction of a kept block is rewritten, folded or
// removed; a kept Branch is never rewritten. Visiting a ConstInt or ConstBool
// makes it Overdefined and no block is revisited when an entry changes, so
// on a well-formed function (every use after its definition) a Branch is
// never decided one way and the pass deletes exactly the blocks no jump of a
// visited block names. Only a value read before its definition was visited
// keeps its seeded constant.
// What it invalidates: block positions (deleted blocks); nothing else.
#include <deque>
#include <unordered_set>

#include "phase3_jit/codegen/const_fold.hpp"
#include "phase3_jit/ssa/ssa.hpp"
#include "phase3_jit/ssa/value_table.hpp"

namespace phase3_jit {

namespace {

struct LatticeVal {
    enum Tag : uint64_t { Undefined = 0, Constant = 1, Overdefined = 2 };
    Tag tag = Undefined;
    int64_t value = 0;  // meaningful for Constant only

    static LatticeVal constant(int64_t v) { return {Constant, v}; }
    static LatticeVal overdefined() { return {Overdefined, 0}; }
    bool operator==(const LatticeVal &o) const {
        return tag == o.tag && (tag != Constant || value == o.value);
    }
};

// UnOp codes 0 to 3 on a constant: neg, logical not, bitwise not, abs (both
// wrapping: the most negative value stays itself).
std::optional<int64_t> eval_unop_const(uint8_t op, int64_t a) {
    const uint64_t u = static_cast<uint64_t>(a);
    switch (op) {
    case 0: return static_cast<int64_t>(0 - u);
    case 1: return a == 0 ? 1 : 0;
    case 2: return static_cast<int64_t>(~u);
    case 3: return a < 0 ? static_cast<int64_t>(0 - u) : a;
    default: return std::nullopt;
    }
}

class Sccp {
public:
    explicit Sccp(FlatIrFunction &f) : f_(f) {
        lattice_.reserve_dense(dense_value_bound(f));
        first_.reserve(f.blocks.size());
        for (size_t i = 0; i < f.blocks.size(); ++i) first_.emplace(f.blocks[i].id, i);
    }

    void run() {
        for (const BlockParam &p : f_.params) lattice_.set(p.id, LatticeVal::overdefined());
        for (const FlatBlock &b : f_.blocks) {
            for (const FlatInstr &ins : b.instrs) {
                if (!ins.dst) continue;
                if (auto *c = ins.op.as<IrOp::ConstInt>()) lattice_.set(*ins.dst, LatticeVal::constant(c->value));
                else if (auto *c = ins.op.as<IrOp::ConstBool>()) lattice_.set(*ins.dst, LatticeVal::constant(c->value));
            }
        }
        mark(f_.entry);
        while (!worklist_.empty()) {
            const BlockId id = worklist_.front();
            worklist_.pop_front();
            if (auto it = first_.find(id); it != first_.end()) visit(f_.blocks[it->second]);
        }
        std::erase_if(f_.blocks, [&](const FlatBlock &b) { return !executable_.count(b.id); });
    }

private:
    void mark(BlockId id) {
        if (executable_.insert(id).second) worklist_.push_back(id);
    }

    LatticeVal get(ValueId v) const {
        const LatticeVal *x = lattice_.find(v);
        return x ? *x : LatticeVal{};
    }

    void visit(const FlatBlock &b) {
        for (const FlatInstr &ins : b.instrs) {
            std::optional<LatticeVal> r = evaluate(ins.op);
            if (!ins.dst || !r) continue;
            // No meet: a result replaces the entry outright.
            if (!(*r == get(*ins.dst))) lattice_.set(*ins.dst, *r);
        }
    }

    // The lattice result of an operation (none for Jump and Branch, which
    // mark successors instead).
    std::optional<LatticeVal> evaluate(const IrOp &op) {
        if (auto *x = op.as<IrOp::BinOp>()) {
            const LatticeVal a = get(x->lhs), b = get(x->rhs);
            if (a.tag == LatticeVal::Constant && b.tag == LatticeVal::Constant)
                if (auto v = eval_binop_const(x->op, a.value, b.value)) return LatticeVal::constant(*v);
            return LatticeVal::overdefined();
        }
        if (auto *x = op.as<IrOp::UnOp>()) {
            const LatticeVal a = get(x->operand);
            if (a.tag == LatticeVal::Constant)
                if (auto v = eval_unop_const(x->op, a.value)) return LatticeVal::constant(*v);
            return LatticeVal::overdefined();
        }
        if (auto *x = op.as<IrOp::Copy>()) {
            const LatticeVal *v = lattice_.find(x->src);
            return v ? *v : LatticeVal::overdefined();
        }
        if (auto *x = op.as<IrOp::Jump>()) {
            mark(x->target);
            return std::nullopt;
        }
        if (auto *x = op.as<IrOp::Branch>()) {
            const LatticeVal c = get(x->cond);
            if (c.tag == LatticeVal::Constant) {
                mark(c.value != 0 ? x->then_block : x->else_block);
            } else {
                mark(x->then_block);
                mark(x->else_block);
            }
            return std::nullopt;
        }
        return LatticeVal::overdefined();  // constants included: see the contract
    }

    FlatIrFunction &f_;
    std::unordered_map<BlockId, size_t> first_;
    ValueTable<LatticeVal> lattice_;
    std::unordered_set<BlockId> executable_;
    std::deque<BlockId> worklist_;
};

}  // namespace

void sccp_optimize(FlatIrFunction &function) { Sccp(function).run(); }

}  // namespace phase3_jit
