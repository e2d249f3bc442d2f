// verify_ssa: the well-formedness check every pass relies on and the emitter
// requires. It reads the function and its dominator tree and reports the
// first fault it finds (the rules are listed in ssa.hpp).
//
// Why the two rules beyond definitions and uses: the passes see control flow
// only through the dominator tree, which reads each block's last instruction
// and, for a duplicated id, the last block carrying it; while execution runs
// the first block carrying an id and follows every Jump and Branch. A Jump or
// Branch that does not end its block, or duplicated blocks that end in
// different successors, would make the tree describe another graph than the
// one that runs, and dominance would no longer make a replacement or a move
// safe.
#include "phase3_jit/ssa/ssa.hpp"
#include "phase3_jit/ssa/value_table.hpp"

namespace phase3_jit {

namespace {

constexpr size_t kFunctionParam = SIZE_MAX;

struct DefSite {
    size_t block;  // block index, or kFunctionParam
    int64_t instr; // instruction index; -1 for a block parameter
};

bool is_transfer(const IrOp &op) { return op.is<IrOp::Jump>() || op.is<IrOp::Branch>(); }

// Calls use(v) for each value the instruction reads; phi inputs are not
// included (they are read at the end of a predecessor).
template <typename F> void for_each_use(const FlatInstr &ins, F &&use) {
    for_each_operand(ins.op, use);
    if (auto *r = ins.op.as<IrOp::Return>()) {
        if (r->value) use(*r->value);
    } else if (auto *j = ins.op.as<IrOp::Jump>()) {
        for (ValueId v : j->args) use(v);
    } else if (auto *b = ins.op.as<IrOp::Branch>()) {
        use(b->cond);
        for (ValueId v : b->then_args) use(v);
        for (ValueId v : b->else_args) use(v);
    }
}

}  // namespace

const char *ssa_fault_message(SsaFault f) {
    switch (f) {
    case SsaFault::None: return "well-formed";
    case SsaFault::MissingEntry: return "the entry names no block";
    case SsaFault::MissingTarget: return "a jump or branch names no block";
    case SsaFault::TransferNotLast: return "a jump or branch does not end its block";
    case SsaFault::DuplicateSuccessors: return "blocks sharing an id end in different successors";
    case SsaFault::ResultNotDst: return "an instruction's result differs from its destination";
    case SsaFault::Redefined: return "a value is defined twice";
    case SsaFault::UseNotDominated: return "a value is used where no definition dominates it";
    case SsaFault::PhiInputNotAvailable: return "a phi input is not defined at the end of its predecessor";
    }
    return "?";
}

SsaVerdict verify_ssa(const FlatIrFunction &f) {
    auto fail = [](SsaFault fault, BlockId block, size_t instr = 0, ValueId value = 0) {
        return SsaVerdict{fault, block, static_cast<uint32_t>(instr), value};
    };

    std::unordered_map<BlockId, size_t> first;  // id -> first block carrying it
    first.reserve(f.blocks.size());
    for (size_t i = 0; i < f.blocks.size(); ++i) first.emplace(f.blocks[i].id, i);
    if (!first.count(f.entry)) return fail(SsaFault::MissingEntry, f.entry);

    for (const FlatBlock &b : f.blocks) {
        for (size_t k = 0; k < b.instrs.size(); ++k) {
            const IrOp &op = b.instrs[k].op;
            if (!is_transfer(op)) continue;
            if (k + 1 != b.instrs.size()) return fail(SsaFault::TransferNotLast, b.id, k);
            if (auto *j = op.as<IrOp::Jump>(); j && !first.count(j->target))
                return fail(SsaFault::MissingTarget, b.id, k);
            if (auto *br = op.as<IrOp::Branch>();
                br && (!first.count(br->then_block) || !first.count(br->else_block)))
                return fail(SsaFault::MissingTarget, b.id, k);
        }
    }
    for (size_t i = 0; i < f.blocks.size(); ++i) {
        const size_t j = first.at(f.blocks[i].id);
        if (j != i && f.blocks[i].succs() != f.blocks[j].succs())
            return fail(SsaFault::DuplicateSuccessors, f.blocks[i].id);
    }

    ValueTable<DefSite> defs;
    defs.reserve_dense(dense_value_bound(f));
    auto define = [&](ValueId v, DefSite site) {
        if (defs.count(v)) return false;
        defs.set(v, site);
        return true;
    };
    for (const BlockParam &p : f.params)
        if (!define(p.id, DefSite{kFunctionParam, -1})) return fail(SsaFault::Redefined, f.entry, 0, p.id);
    for (size_t i = 0; i < f.blocks.size(); ++i) {
        const FlatBlock &b = f.blocks[i];
        for (const BlockParam &p : b.params)
            if (!define(p.id, DefSite{i, -1})) return fail(SsaFault::Redefined, b.id, 0, p.id);
        for (size_t k = 0; k < b.instrs.size(); ++k) {
            const FlatInstr &ins = b.instrs[k];
            if (ins.result != ins.dst) return fail(SsaFault::ResultNotDst, b.id, k);
            if (ins.dst && !define(*ins.dst, DefSite{i, static_cast<int64_t>(k)}))
                return fail(SsaFault::Redefined, b.id, k, *ins.dst);
        }
    }

    const DominatorTree tree = DominatorTree::compute(f);
    std::vector<uint8_t> running(f.blocks.size());
    for (size_t i = 0; i < f.blocks.size(); ++i)
        running[i] = first.at(f.blocks[i].id) == i && tree.reachable(f.blocks[i].id);
    auto runs = [&](size_t i) { return running[i] != 0; };
    // Whether v is available in block `at` before instruction `before`
    // (at its end when `before` is past the last instruction).
    auto available = [&](ValueId v, size_t at, int64_t before) {
        const DefSite *d = defs.find(v);
        if (!d) return false;
        if (d->block == kFunctionParam) return true;
        if (!runs(d->block)) return false;
        if (d->block == at) return d->instr < before;
        return tree.dominates(f.blocks[d->block].id, f.blocks[at].id);
    };

    for (size_t i = 0; i < f.blocks.size(); ++i) {
        if (!runs(i)) continue;
        const FlatBlock &b = f.blocks[i];
        for (size_t k = 0; k < b.instrs.size(); ++k) {
            const FlatInstr &ins = b.instrs[k];
            std::optional<ValueId> bad;
            for_each_use(ins, [&](ValueId v) {
                if (!bad && !available(v, i, static_cast<int64_t>(k))) bad = v;
            });
            if (bad) return fail(SsaFault::UseNotDominated, b.id, k, *bad);
            if (auto *phi = ins.op.as<IrOp::Phi>()) {
                for (const auto &[pred, v] : phi->incoming) {
                    auto p = first.find(pred);
                    if (p == first.end() || !runs(p->second)) continue;  // never taken
                    if (!available(v, p->second, INT64_MAX)) return fail(SsaFault::PhiInputNotAvailable, b.id, k, v);
                }
            }
        }
    }
    return {};
}

}  // namespace phase3_jit
