// Seeded generator of well-formed flat SSA functions (promises in
// ssa_gen.hpp). Well-formedness is kept by construction: each block draws
// operands only from an "available" list holding the function parameters,
// the values of the blocks that dominate it, its own parameters and its own
// earlier definitions. Values cross into blocks they do not dominate only as
// Jump/Branch arguments or Phi inputs.
#include "ssa_gen.hpp"

#include <algorithm>
#include <limits>

#include "ssa_build.hpp"
#include "trace_gen.hpp"

namespace tqtest {

namespace {

using namespace phase3_jit;
using Avail = std::vector<ValueId>;

constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
const int64_t kEdgeInts[] = {0, 1, -1, 2, -2, 3, 7, -7, 63, 64, 65, 1000, int64_t{1} << 32, kMin, kMin + 1, kMax};
const uint8_t kNonTrapping[] = {0, 1, 2, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19};
const uint8_t kDivisions[] = {3, 4, 20};
const uint8_t kUnOps[] = {0, 1, 2, 3, 11};

constexpr uint8_t kAdd = 0, kLt = 12;

class Generator {
public:
    Generator(uint64_t seed, const SsaGenOptions &o) : rng_(seed), opt_(o), next_(o.param_count) {
        for (BlockId id = 0; id < 64; ++id) ids_.push_back(id);
        shuffle(ids_);
    }

    FlatIrFunction run() {
        Avail avail;
        for (ValueId p = 0; p < opt_.param_count; ++p) avail.push_back(p);
        const size_t e = add_block();
        switch (opt_.shape) {
        case SsaShape::Straight:
            if (avail.empty()) constant(e, kEdgeInts[rng_.below(std::size(kEdgeInts))], avail);
            fill(e, avail, opt_.ops_per_block * 3);
            push(e, ssa::ret(pick(avail)));
            break;
        case SsaShape::Diamond: diamond(e, avail, static_cast<int>(rng_.below(3)), false); break;
        case SsaShape::CountedLoop: counted_loop(e, avail, false); break;
        case SsaShape::NestedLoop: nested_loop(e, avail); break;
        case SsaShape::SelfLoop: self_loop(e, avail); break;
        case SsaShape::Unreachable:
            if (rng_.chance(50)) counted_loop(e, avail, false);
            else diamond(e, avail, static_cast<int>(rng_.below(3)), false);
            unreachable_block();
            break;
        case SsaShape::DuplicateIds:
            if (rng_.chance(50)) counted_loop(e, avail, true);
            else diamond(e, avail, 0, true);
            break;
        }
        const BlockId entry = blocks_[e].id;
        shuffle(blocks_);
        FlatIrFunction f = ssa::function(opt_.param_count, entry, std::move(blocks_));
        f.name = "generated";
        f.next_value = next_;
        return f;
    }

private:
    // ---- Building blocks ----------------------------------------------------

    template <typename T> void shuffle(std::vector<T> &v) {
        for (size_t i = v.size(); i > 1; --i) std::swap(v[i - 1], v[rng_.below(i)]);
    }

    size_t add_block(std::vector<ValueId> params = {}, std::optional<BlockId> id = std::nullopt) {
        BlockId bid = id ? *id : ids_[used_ids_++];
        blocks_.push_back(ssa::block(bid, {}, std::move(params)));
        return blocks_.size() - 1;
    }
    BlockId id_of(size_t b) const { return blocks_[b].id; }
    void push(size_t b, FlatInstr ins) { blocks_[b].instrs.push_back(std::move(ins)); }
    ValueId fresh() { return next_++; }
    ValueId emit(size_t b, IrOp op, Avail *avail = nullptr) {
        const ValueId d = fresh();
        push(b, ssa::def(d, std::move(op)));
        if (avail) avail->push_back(d);
        return d;
    }
    ValueId constant(size_t b, int64_t v, Avail &avail) {
        static constexpr uint32_t kNarrow[] = {8, 16, 32};
        IrType ty = IrType::i64();
        if (opt_.narrow_int_types && rng_.chance(50)) ty = IrType::Int{kNarrow[rng_.below(3)], true};
        return emit(b, IrOp::ConstInt{std::move(ty), v}, &avail);
    }

    // Recent values are likelier, so chains of dependent operations form.
    ValueId pick(const Avail &a) {
        if (rng_.chance(40)) return a[a.size() - 1 - rng_.below(std::min<size_t>(4, a.size()))];
        return a[rng_.below(a.size())];
    }
    template <size_t N> uint8_t one_of(const uint8_t (&xs)[N]) { return xs[rng_.below(N)]; }

    bool all_available(const Avail &a, std::initializer_list<ValueId> vs) const {
        return std::all_of(vs.begin(), vs.end(), [&](ValueId v) { return std::find(a.begin(), a.end(), v) != a.end(); });
    }

    // ---- Random instructions ------------------------------------------------

    void fill(size_t b, Avail &avail, size_t max_ops) {
        const size_t n = rng_.below(max_ops + 1);
        for (size_t k = 0; k < n; ++k) {
            random_instr(b, avail);
            if (rng_.chance(5) && !blocks_[b].instrs.empty()) blocks_[b].instrs.back().no_cse = 1;
        }
    }

    void binop(size_t b, Avail &avail, uint8_t op, ValueId l, ValueId r) {
        emit(b, IrOp::BinOp{l, r, op}, &avail);
        history_.push_back({false, op, l, r});
    }

    void random_instr(size_t b, Avail &avail) {
        const unsigned r = static_cast<unsigned>(rng_.below(100));
        if (r < 14) {
            constant(b, rng_.chance(80) ? kEdgeInts[rng_.below(std::size(kEdgeInts))]
                                        : static_cast<int64_t>(rng_.next()), avail);
        } else if (r < 17) {
            emit(b, IrOp::ConstBool{static_cast<uint8_t>(rng_.below(2))}, &avail);
        } else if (r < 21 && opt_.carried_kinds) {
            carried_instr(b, avail);
        } else if (r < 36 && replay(b, avail)) {
            // an earlier expression again
        } else if (r < 75) {
            const uint8_t op = rng_.chance(15) ? one_of(kDivisions) : one_of(kNonTrapping);
            binop(b, avail, op, pick(avail), pick(avail));
        } else if (r < 88) {
            const uint8_t op = one_of(kUnOps);
            const ValueId a = pick(avail);
            emit(b, IrOp::UnOp{a, op}, &avail);
            history_.push_back({true, op, a, 0});
        } else if (r < 96) {
            emit(b, IrOp::Copy{pick(avail)}, &avail);
        } else {
            emit(b, IrOp::Move{pick(avail)}, &avail);
        }
    }

    // Repeats an expression emitted anywhere before whose operands are
    // available here; false when the tries find none.
    bool replay(size_t b, Avail &avail) {
        for (int tries = 0; tries < 4 && !history_.empty(); ++tries) {
            const Expr e = history_[rng_.below(history_.size())];
            if (!all_available(avail, {e.a}) || (!e.unary && !all_available(avail, {e.b}))) continue;
            if (e.unary) emit(b, IrOp::UnOp{e.a, e.op}, &avail);
            else emit(b, IrOp::BinOp{e.a, e.b, e.op}, &avail);
            return true;
        }
        return false;
    }

    // The kinds only carried through the passes: each gives its destination
    // 0 in the interpreter (Store has none, Undef's is never read).
    void carried_instr(size_t b, Avail &avail) {
        switch (rng_.below(9)) {
        case 0: emit(b, IrOp::Nop{}, &avail); break;
        case 1: emit(b, IrOp::ConstZero{}, &avail); break;
        case 2: emit(b, IrOp::ZeroInit{IrType::i64()}, &avail); break;
        case 3: emit(b, IrOp::Load{IrType::i64(), pick(avail)}, &avail); break;
        case 4: emit(b, IrOp::Call{"callee", {pick(avail), pick(avail)}}, &avail); break;
        case 5: emit(b, IrOp::ExtBinaryA{pick(avail), pick(avail)}, &avail); break;
        case 6: emit(b, IrOp::ExtUnaryImm{rng_.next(), pick(avail)}, &avail); break;
        case 7: emit(b, IrOp::Undef{}); break;
        default: push(b, ssa::effect(IrOp::Store{pick(avail), pick(avail)})); break;
        }
    }

    // A loop bound of 0..7: a constant, or a parameter masked to 3 bits.
    ValueId bound(size_t b, Avail &avail) {
        if (rng_.chance(50)) return constant(b, static_cast<int64_t>(rng_.below(6)), avail);
        const ValueId mask = constant(b, 7, avail);
        const ValueId n = fresh();
        push(b, ssa::bin(n, types::BinOpKind::BitAnd, rng_.below(opt_.param_count), mask));
        avail.push_back(n);
        return n;
    }

    // ---- Shapes ---------------------------------------------------------------

    // mode 0: the arms pass a value as the join's parameter; 1: a Phi in the
    // join; 2: no arms, the Branch names the join on both sides.
    void diamond(size_t e, Avail &avail, int mode, bool duplicate_arm) {
        fill(e, avail, opt_.ops_per_block);
        ValueId c = pick(avail);
        if (rng_.chance(50)) {
            c = fresh();
            push(e, ssa::bin(c, static_cast<uint8_t>(10 + rng_.below(6)), pick(avail), pick(avail)));
            avail.push_back(c);
        }
        const ValueId p = fresh();
        const size_t j = add_block(mode == 1 ? std::vector<ValueId>{} : std::vector<ValueId>{p});
        Avail at_join = avail;
        if (mode == 2) {
            push(e, ssa::branch(c, id_of(j), id_of(j), {pick(avail)}, {pick(avail)}));
            at_join.push_back(p);
        } else {
            const size_t l = add_block(), r = add_block();
            push(e, ssa::branch(c, id_of(l), id_of(r)));
            ValueId from_l = arm(l, avail, j, mode);
            ValueId from_r = arm(r, avail, j, mode);
            if (duplicate_arm) arm(add_block({}, id_of(l)), avail, j, mode);
            if (mode == 1) {
                push(j, ssa::phi(p, {{id_of(l), from_l}, {id_of(r), from_r}}));
            }
            at_join.push_back(p);
        }
        fill(j, at_join, opt_.ops_per_block);
        push(j, ssa::ret(pick(at_join)));
    }

    // One arm of a diamond; returns the value it hands to the join.
    ValueId arm(size_t b, const Avail &outer, size_t join, int mode) {
        Avail a = outer;
        fill(b, a, opt_.ops_per_block);
        const ValueId v = pick(a);
        push(b, mode == 0 ? ssa::jump(id_of(join), {v}) : ssa::jump(id_of(join)));
        return v;
    }

    struct LoopConsts {
        ValueId zero, one;
    };

    LoopConsts loop_consts(size_t e, Avail &avail) {
        return {constant(e, 0, avail), constant(e, 1, avail)};
    }

    // The latch of a counted loop over header h(i, acc): new acc and i + 1.
    void latch(size_t b, const Avail &outer, size_t h, ValueId i, ValueId acc, LoopConsts k) {
        Avail a = outer;
        fill(b, a, opt_.ops_per_block);
        const ValueId acc2 = fresh(), i2 = fresh();
        push(b, ssa::bin(acc2, one_of(kNonTrapping), acc, pick(a)));
        push(b, ssa::bin(i2, kAdd, i, k.one));
        push(b, ssa::jump(id_of(h), {i2, acc2}));
    }

    // A counted loop's header h(i, acc), entered from `from` with i = 0: it
    // runs some instructions, then goes to a new body block while i < n and
    // to a new exit block otherwise.
    struct LoopHead {
        size_t h, body, exit;
        ValueId i, acc;
        Avail at_h;  // what the header and the blocks it dominates may read
    };

    LoopHead loop_head(size_t from, const Avail &outer, ValueId zero, ValueId n) {
        LoopHead l;
        l.i = fresh();
        l.acc = fresh();
        l.h = add_block({l.i, l.acc});
        push(from, ssa::jump(id_of(l.h), {zero, pick(outer)}));
        l.at_h = outer;
        l.at_h.push_back(l.i);
        l.at_h.push_back(l.acc);
        fill(l.h, l.at_h, opt_.ops_per_block / 2);
        const ValueId c = fresh();
        push(l.h, ssa::bin(c, kLt, l.i, n));
        l.body = add_block();
        l.exit = add_block();
        push(l.h, ssa::branch(c, id_of(l.body), id_of(l.exit)));
        return l;
    }

    void counted_loop(size_t e, Avail &avail, bool duplicate_body) {
        fill(e, avail, opt_.ops_per_block);
        const LoopConsts k = loop_consts(e, avail);
        const ValueId n = bound(e, avail);
        const LoopHead l = loop_head(e, avail, k.zero, n);
        latch(l.body, l.at_h, l.h, l.i, l.acc, k);
        if (duplicate_body) latch(add_block({}, id_of(l.body)), l.at_h, l.h, l.i, l.acc, k);
        exit_block(l.exit, l.at_h, l.acc);
    }

    // The block after a loop: returns the loop's result or another value.
    void exit_block(size_t x, Avail a, ValueId result) {
        fill(x, a, opt_.ops_per_block);
        push(x, ssa::ret(rng_.chance(60) ? result : pick(a)));
    }

    void nested_loop(size_t e, Avail &avail) {
        fill(e, avail, opt_.ops_per_block);
        const LoopConsts k = loop_consts(e, avail);
        const ValueId n1 = bound(e, avail), n2 = bound(e, avail);
        const LoopHead outer = loop_head(e, avail, k.zero, n1);
        Avail at_b1 = outer.at_h;
        fill(outer.body, at_b1, opt_.ops_per_block);
        const LoopHead inner = loop_head(outer.body, at_b1, k.zero, n2);
        latch(inner.body, inner.at_h, inner.h, inner.i, inner.acc, k);

        Avail at_x2 = inner.at_h;
        fill(inner.exit, at_x2, opt_.ops_per_block);
        const ValueId i2 = fresh();
        push(inner.exit, ssa::bin(i2, kAdd, outer.i, k.one));
        push(inner.exit, ssa::jump(id_of(outer.h), {i2, rng_.chance(70) ? inner.acc : pick(at_x2)}));

        exit_block(outer.exit, outer.at_h, outer.acc);
    }

    void self_loop(size_t e, Avail &avail) {
        fill(e, avail, opt_.ops_per_block);
        const LoopConsts k = loop_consts(e, avail);
        const ValueId n = bound(e, avail);
        const ValueId i = fresh(), acc = fresh();
        const size_t s = add_block({i, acc});
        push(e, ssa::jump(id_of(s), {k.zero, pick(avail)}));
        Avail at_s = avail;
        at_s.push_back(i);
        at_s.push_back(acc);
        fill(s, at_s, opt_.ops_per_block);
        const ValueId acc2 = fresh(), i2 = fresh(), c = fresh();
        push(s, ssa::bin(acc2, one_of(kNonTrapping), acc, pick(at_s)));
        push(s, ssa::bin(i2, kAdd, i, k.one));
        push(s, ssa::bin(c, kLt, i2, n));
        at_s.insert(at_s.end(), {acc2, i2, c});
        const ValueId r = fresh();
        const size_t x = add_block({r});
        push(s, ssa::branch(c, id_of(s), id_of(x), {i2, acc2}, {acc2}));
        at_s.push_back(r);
        exit_block(x, at_s, r);
    }

    // A block no jump names, reading the parameters and jumping into one of
    // the blocks already built (with as many arguments as it has parameters).
    void unreachable_block() {
        const size_t target = rng_.below(blocks_.size());
        const size_t u = add_block();
        Avail a;
        for (ValueId p = 0; p < opt_.param_count; ++p) a.push_back(p);
        fill(u, a, opt_.ops_per_block);
        std::vector<ValueId> args;
        for (size_t k = 0; k < blocks_[target].params.size(); ++k) args.push_back(pick(a));
        push(u, ssa::jump(id_of(target), std::move(args)));
    }

    struct Expr {
        bool unary;
        uint8_t op;
        ValueId a, b;
    };

    SplitMix rng_;
    SsaGenOptions opt_;
    ValueId next_;
    std::vector<BlockId> ids_;
    size_t used_ids_ = 0;
    std::vector<FlatBlock> blocks_;
    std::vector<Expr> history_;
};

}  // namespace

const char *ssa_shape_name(SsaShape s) {
    switch (s) {
    case SsaShape::Straight: return "Straight";
    case SsaShape::Diamond: return "Diamond";
    case SsaShape::CountedLoop: return "CountedLoop";
    case SsaShape::NestedLoop: return "NestedLoop";
    case SsaShape::SelfLoop: return "SelfLoop";
    case SsaShape::Unreachable: return "Unreachable";
    case SsaShape::DuplicateIds: return "DuplicateIds";
    }
    return "?";
}

FlatIrFunction random_ssa_function(uint64_t seed, const SsaGenOptions &opts) {
    SsaGenOptions o = opts;
    if (o.shape != SsaShape::Straight) o.param_count = std::max<uint32_t>(o.param_count, 1);  // loop bounds mask a parameter
    return Generator(seed, o).run();
}

std::vector<int64_t> random_ssa_args(uint64_t seed, size_t n) {
    std::vector<int64_t> out;
    for (uint64_t v : random_args(seed, n)) out.push_back(static_cast<int64_t>(v));
    return out;
}

}  // namespace tqtest
