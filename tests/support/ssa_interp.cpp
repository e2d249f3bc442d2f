// The SSA interpreter; its meaning is written down in ssa_interp.hpp.
#include "ssa_interp.hpp"

#include <optional>
#include <unordered_map>
#include <vector>

#include "reference_eval.hpp"

namespace tqtest {

namespace {

using namespace phase3_jit;

class Interpreter {
public:
    Interpreter(const FlatIrFunction &f, uint64_t limit) : f_(f), limit_(limit) {
        for (size_t i = 0; i < f.blocks.size(); ++i) first_.emplace(f.blocks[i].id, i);
    }

    SsaRun run(std::span<const int64_t> args) {
        for (size_t i = 0; i < f_.params.size(); ++i) env_[f_.params[i].id] = i < args.size() ? args[i] : 0;
        const FlatBlock *b = find(f_.entry);
        if (!b) return stop(SsaRun::Undefined, "the entry b" + std::to_string(f_.entry) + " names no block");
        std::vector<std::optional<int64_t>> phi_vals(b->instrs.size());
        for (;;) {
            const FlatBlock *next = nullptr;
            for (size_t k = 0; k < b->instrs.size() && !next; ++k) {
                if (res_.steps++ >= limit_) return stop(SsaRun::StepLimit, "step limit");
                const FlatInstr &ins = b->instrs[k];
                const IrOp &op = ins.op;
                if (auto *r = op.as<IrOp::Return>()) {
                    if (!r->value) return finish(0);
                    auto v = read(*r->value);
                    return v ? finish(*v) : res_;
                }
                if (auto *j = op.as<IrOp::Jump>()) {
                    next = transfer(*b, j->target, j->args);
                    if (!next) return res_;
                    continue;
                }
                if (auto *br = op.as<IrOp::Branch>()) {
                    auto c = read(br->cond);
                    if (!c) return res_;
                    next = *c ? transfer(*b, br->then_block, br->then_args)
                              : transfer(*b, br->else_block, br->else_args);
                    if (!next) return res_;
                    continue;
                }
                if (op.is<IrOp::Phi>()) {
                    if (ins.dst) bind(*ins.dst, phi_vals[k]);
                    continue;
                }
                if (!ins.dst) continue;  // computes nothing
                std::optional<int64_t> v;
                if (!compute(op, v)) return res_;
                bind(*ins.dst, v);
            }
            if (!next) return finish(0);  // no successor
            b = next;
            phi_vals = std::move(pending_phis_);
        }
    }

private:
    const FlatBlock *find(BlockId id) const {
        auto it = first_.find(id);
        return it == first_.end() ? nullptr : &f_.blocks[it->second];
    }

    void bind(ValueId id, std::optional<int64_t> v) {
        if (v) env_[id] = *v;
        else env_.erase(id);  // an undefined value
    }

    std::optional<int64_t> read(ValueId v) {
        auto it = env_.find(v);
        if (it != env_.end()) return it->second;
        stop(SsaRun::Undefined, "v" + std::to_string(v) + " read without a definition");
        return std::nullopt;
    }

    // Goes from `from` to block id `to`: reads the arguments and the target's
    // phi inputs, then binds them. Null (with the status set) when no block
    // carries `to`.
    const FlatBlock *transfer(const FlatBlock &from, BlockId to, const std::vector<ValueId> &args) {
        const FlatBlock *t = find(to);
        if (!t) {
            stop(SsaRun::Undefined, "jump to b" + std::to_string(to) + ", which names no block");
            return nullptr;
        }
        auto peek = [&](ValueId v) -> std::optional<int64_t> {
            auto it = env_.find(v);
            return it == env_.end() ? std::nullopt : std::optional<int64_t>(it->second);
        };
        std::vector<std::optional<int64_t>> vals;
        for (size_t i = 0; i < args.size() && i < t->params.size(); ++i) vals.push_back(peek(args[i]));
        pending_phis_.assign(t->instrs.size(), std::nullopt);
        for (size_t k = 0; k < t->instrs.size(); ++k) {
            auto *phi = t->instrs[k].op.as<IrOp::Phi>();
            if (!phi) continue;
            for (const auto &[pred, v] : phi->incoming) {
                if (pred != from.id) continue;
                pending_phis_[k] = peek(v);
                break;
            }
        }
        for (size_t i = 0; i < vals.size(); ++i) bind(t->params[i].id, vals[i]);
        return t;
    }

    // The value an operation gives its destination; false when the run stops.
    bool compute(const IrOp &op, std::optional<int64_t> &out) {
        if (auto *x = op.as<IrOp::ConstInt>()) { out = x->value; return true; }
        if (auto *x = op.as<IrOp::ConstBool>()) { out = x->value; return true; }
        if (auto *x = op.as<IrOp::ConstFloat>()) { out = static_cast<int64_t>(x->bits); return true; }
        if (op.is<IrOp::Undef>()) { out = std::nullopt; return true; }
        if (auto *x = op.as<IrOp::BinOp>()) {
            auto a = read(x->lhs);
            if (!a) return false;
            auto b = read(x->rhs);
            if (!b) return false;
            out = reference_int_binop(x->op, *a, *b);
            if (out) return true;
            if (x->op == 3 || x->op == 4 || x->op == 20) stop(SsaRun::DivisionByZero, "division by zero");
            else stop(SsaRun::Unsupported, "BinOp code " + std::to_string(x->op));
            return false;
        }
        if (auto *x = op.as<IrOp::UnOp>()) {
            auto a = read(x->operand);
            if (!a) return false;
            out = reference_int_unop(x->op, *a);
            if (!out) stop(SsaRun::Unsupported, "UnOp code " + std::to_string(x->op));
            return out.has_value();
        }
        const ValueId *src = nullptr;
        if (auto *x = op.as<IrOp::Copy>()) src = &x->src;
        if (auto *x = op.as<IrOp::Move>()) src = &x->src;
        if (src) {
            out = read(*src);
            return out.has_value();
        }
        out = 0;  // the carried-only kinds and Nop
        return true;
    }

    SsaRun finish(int64_t v) {
        res_.status = SsaRun::Ok;
        res_.value = v;
        return res_;
    }
    SsaRun stop(SsaRun::Status s, std::string why) {
        if (res_.why.empty()) {
            res_.status = s;
            res_.why = std::move(why);
        }
        return res_;
    }

    const FlatIrFunction &f_;
    uint64_t limit_;
    std::unordered_map<BlockId, size_t> first_;
    std::unordered_map<ValueId, int64_t> env_;
    std::vector<std::optional<int64_t>> pending_phis_;
    SsaRun res_;
};

const char *status_text(SsaRun::Status s) {
    switch (s) {
    case SsaRun::Ok: return "Ok";
    case SsaRun::DivisionByZero: return "DivisionByZero";
    case SsaRun::StepLimit: return "StepLimit";
    case SsaRun::Undefined: return "Undefined";
    case SsaRun::Unsupported: return "Unsupported";
    }
    return "?";
}

}  // namespace

SsaRun ssa_run(const FlatIrFunction &f, std::span<const int64_t> args, uint64_t step_limit) {
    return Interpreter(f, step_limit).run(args);
}

bool same_run(const SsaRun &a, const SsaRun &b) {
    return a.status == b.status && (a.status != SsaRun::Ok || a.value == b.value);
}

std::string describe(const SsaRun &r) {
    if (r.status == SsaRun::Ok) return "Ok " + std::to_string(r.value);
    return std::string(status_text(r.status)) + " (" + r.why + ")";
}

}  // namespace tqtest
