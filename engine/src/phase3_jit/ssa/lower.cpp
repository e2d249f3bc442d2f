// flat_ir_to_compiled_fn: the fallback lowering from the flat SSA form back to
// a slot-based instruction list, which the baseline translator compiles when
// the SSA emitter refuses a function.
//
// Contract: the list computes what the function computes, or the lowering
// refuses. It reads the function only. Steps:
//   1. refusals: what has no faithful list here (block arguments and
//      parameters, phis, targets naming no block, kinds without meaning, a
//      defining kind without destination, too many slots);
//   2. block order: the emitter's walk (walk_order): depth-first preorder
//      from the entry over every Jump and Branch of a block, then the blocks
//      not reached, in list order. An id stands for the first block carrying
//      it, the block that runs; a later block with the same id never runs
//      and is not lowered;
//   3. lowering: a value gets a slot at its first appearance (parameters
//      0 .. n-1 first, a destination before its operands); the emitter's
//      spill store and reload (hint_b 1 and 2) emit nothing: the value keeps
//      its one slot, so the pair is a no-op; a block that ends without a
//      Return, Jump or Branch gets a ReturnVoid unless it is lowered last
//      (it returns 0 in the form, and must not run on into the next block);
//   4. integer, bool and zero constant loads whose slot nothing reads are
//      dropped (float loads never), then jump offsets are resolved on the
//      final list.
#include <algorithm>
#include <bit>

#include "phase3_jit/ssa/ssa_emit.hpp"
#include "types/types.hpp"

namespace phase3_jit {

namespace {

using types::Instr;

// Slots handed out stay below 65535 - 32, so a slot array with its 32 spare
// cells still has a 16-bit count.
constexpr uint32_t kMaxSlots = 65535 - 32;

// ExtBinaryA, the first of the Ext* kinds, which run to the last tag.
constexpr size_t kFirstExtKind = 20;
static_assert(std::is_same_v<std::variant_alternative_t<kFirstExtKind, IrOp::Variant>, IrOp::ExtBinaryA>);

template <typename T, typename... Us> constexpr bool is_any = (std::is_same_v<T, Us> || ...);

bool is_spill_store(const FlatInstr &ins) { return ins.op.is<IrOp::Store>() && ins.hint_b == 1; }
bool is_reload(const FlatInstr &ins) { return ins.op.is<IrOp::Load>() && ins.hint_b == 2; }

// The kinds whose instruction must define a value.
bool needs_destination(const IrOp &op) {
    return std::visit(
        [](const auto &x) {
            using T = std::decay_t<decltype(x)>;
            using O = IrOp;
            return is_any<T, O::ConstInt, O::ConstFloat, O::ConstBool, O::ConstZero, O::ZeroInit, O::BinOp,
                          O::UnOp, O::Copy, O::Move, O::Load, O::Call, O::CallAlt>;
        },
        op.v);
}

std::optional<LoweringRefusal> refusal(const FlatIrFunction &f, const std::unordered_map<BlockId, size_t> &blocks) {
    for (const FlatBlock &b : f.blocks) {
        if (!b.params.empty()) return LoweringRefusal::BlockArguments;
        for (const FlatInstr &ins : b.instrs) {
            const IrOp &op = ins.op;
            if (auto *j = op.as<IrOp::Jump>()) {
                if (!j->args.empty()) return LoweringRefusal::BlockArguments;
                if (!blocks.count(j->target)) return LoweringRefusal::MissingTarget;
            } else if (auto *br = op.as<IrOp::Branch>()) {
                if (!br->then_args.empty() || !br->else_args.empty()) return LoweringRefusal::BlockArguments;
                if (!blocks.count(br->then_block) || !blocks.count(br->else_block))
                    return LoweringRefusal::MissingTarget;
            } else if (op.is<IrOp::Phi>()) {
                return LoweringRefusal::Phi;
            } else if (op.tag() >= kFirstExtKind) {
                return LoweringRefusal::NoMeaning;
            } else if ((op.is<IrOp::Store>() && !is_spill_store(ins)) || (op.is<IrOp::Load>() && !is_reload(ins))) {
                return LoweringRefusal::NoMeaning;
            }
            if (!ins.dst && needs_destination(op)) return LoweringRefusal::MissingDestination;
        }
    }
    return std::nullopt;
}

class Lowering {
public:
    explicit Lowering(const FlatIrFunction &f) : f_(f), blocks_(running_blocks(f)) {}

    types::Result<types::CompiledFn, LoweringRefusal> run() {
        if (auto r = refusal(f_, blocks_)) return types::err(*r);
        for (const BlockParam &p : f_.params) slot(p.id);
        const std::vector<BlockId> order = walk_order(f_, blocks_);
        for (size_t k = 0; k < order.size(); ++k) {
            auto it = blocks_.find(order[k]);
            if (it == blocks_.end()) continue;
            starts_.emplace(order[k], code_.size());
            // The id lowered next, or a value no id has after the last block.
            const int64_t next = k + 1 < order.size() ? int64_t{order[k + 1]} : -1;
            const FlatBlock &b = f_.blocks[it->second];
            for (const FlatInstr &ins : b.instrs) lower(ins, next);
            // A block without a transfer returns 0; in a list it would run
            // on into the next block instead. The last block just ends.
            const bool transfers = !b.instrs.empty() && (b.instrs.back().op.is<IrOp::Return>() ||
                                                         b.instrs.back().op.is<IrOp::Jump>() ||
                                                         b.instrs.back().op.is<IrOp::Branch>());
            if (!transfers && k + 1 < order.size()) code_.push_back(Instr::ReturnVoid{});
        }
        if (counter_ > kMaxSlots) return types::err(LoweringRefusal::TooManySlots);
        return finish();
    }

private:
    types::Slot slot(ValueId v) {
        auto [it, fresh] = slots_.try_emplace(v, counter_);
        if (fresh) ++counter_;
        return static_cast<types::Slot>(it->second);  // checked against kMaxSlots before use
    }

    void lower(const FlatInstr &ins, int64_t next) {
        if (is_spill_store(ins) || is_reload(ins)) return;
        const types::Slot d = ins.dst ? slot(*ins.dst) : 0;
        const IrOp &op = ins.op;
        if (auto *c = op.as<IrOp::ConstInt>()) {
            const auto *t = c->ty.as<IrType::Int>();
            if (t && (t->bits == 8 || t->bits == 16 || t->bits == 32))
                code_.push_back(Instr::LoadI32{d, static_cast<int32_t>(static_cast<uint32_t>(c->value))});
            else
                code_.push_back(Instr::LoadI64{d, c->value});
        } else if (auto *c = op.as<IrOp::ConstFloat>()) {
            const auto *t = c->ty.as<IrType::Float>();
            if (t && t->bits == 32)
                code_.push_back(Instr::LoadF32{d, std::bit_cast<float>(static_cast<uint32_t>(c->bits))});
            else
                code_.push_back(Instr::LoadF64{d, std::bit_cast<double>(c->bits)});
        } else if (auto *c = op.as<IrOp::ConstBool>()) {
            code_.push_back(Instr::LoadBool{d, c->value != 0});
        } else if (op.is<IrOp::ConstZero>() || op.is<IrOp::ZeroInit>() || (op.is<IrOp::Undef>() && ins.dst)) {
            code_.push_back(Instr::LoadZero{d});
        } else if (auto *x = op.as<IrOp::BinOp>()) {
            const types::Slot l = slot(x->lhs), r = slot(x->rhs);
            code_.push_back(Instr::BinOp{d, x->op, l, r});
        } else if (auto *x = op.as<IrOp::UnOp>()) {
            code_.push_back(Instr::UnOp{d, x->op, slot(x->operand)});
        } else if (auto *x = op.as<IrOp::Copy>()) {
            code_.push_back(Instr::Move{d, slot(x->src)});
        } else if (auto *x = op.as<IrOp::Move>()) {
            code_.push_back(Instr::Move{d, slot(x->src)});
        } else if (auto *x = op.as<IrOp::Return>()) {
            if (x->value) code_.push_back(Instr::Return{slot(*x->value)});
            else code_.push_back(Instr::ReturnVoid{});
        } else if (auto *x = op.as<IrOp::Jump>()) {
            fixups_.push_back({code_.size(), x->target});
            code_.push_back(Instr::Jump{0});
        } else if (auto *x = op.as<IrOp::Branch>()) {
            fixups_.push_back({code_.size(), x->else_block});
            code_.push_back(Instr::JumpIfFalse{slot(x->cond), 0});
            if (next != int64_t{x->then_block}) {
                fixups_.push_back({code_.size(), x->then_block});
                code_.push_back(Instr::Jump{0});
            }
        } else if (op.is<IrOp::Nop>()) {
            code_.push_back(Instr::Nop{});
        } else if (auto *x = op.as<IrOp::Call>()) {
            call(d, x->callee, x->args);
        } else if (auto *x = op.as<IrOp::CallAlt>()) {
            call(d, x->callee, x->args);
        } else if (auto *x = op.as<IrOp::MatMul>()) {
            if (ins.dst) {
                const types::Slot l = slot(x->lhs), r = slot(x->rhs);
                code_.push_back(Instr::MatMul{d, l, r});
            }
        }
        // Undef without a destination: nothing. Every other kind was refused.
    }

    // Arguments are copied to consecutive slots from the counter on; an
    // argument without a slot takes one first, so its copy lands one further.
    void call(types::Slot d, const std::string &callee, const std::vector<ValueId> &args) {
        const size_t index = intern_name(callee, names_, name_index_);
        const auto arg_start = static_cast<types::Slot>(counter_);
        for (ValueId a : args) {
            const types::Slot from = slot(a);
            code_.push_back(Instr::Move{static_cast<types::Slot>(counter_++), from});
        }
        code_.push_back(Instr::Call{d, index, arg_start, static_cast<uint16_t>(args.size())});
    }

    types::CompiledFn finish() {
        std::vector<bool> read(counter_ + 1, false);
        auto mark = [&](types::Slot s) {
            if (s < read.size()) read[s] = true;
        };
        for (const Instr &ins : code_) {
            if (auto *x = ins.as<Instr::BinOp>()) {
                mark(x->lhs);
                mark(x->rhs);
            } else if (auto *x = ins.as<Instr::MatMul>()) {
                mark(x->lhs);
                mark(x->rhs);
            } else if (auto *x = ins.as<Instr::UnOp>()) mark(x->src);
            else if (auto *x = ins.as<Instr::Move>()) mark(x->src);
            else if (auto *x = ins.as<Instr::JumpIfFalse>()) mark(x->cond);
            else if (auto *x = ins.as<Instr::Return>()) mark(x->src);
        }
        auto dropped = [&](const Instr &ins) {
            if (auto *x = ins.as<Instr::LoadI64>()) return !read[x->dst];
            if (auto *x = ins.as<Instr::LoadI32>()) return !read[x->dst];
            if (auto *x = ins.as<Instr::LoadBool>()) return !read[x->dst];
            if (auto *x = ins.as<Instr::LoadZero>()) return !read[x->dst];
            return false;
        };
        // new_index[i]: the final index of the first instruction kept at or
        // after old index i (the final length for i = old length).
        std::vector<size_t> new_index(code_.size() + 1);
        std::vector<Instr> kept;
        kept.reserve(code_.size());
        for (size_t i = 0; i < code_.size(); ++i) {
            new_index[i] = kept.size();
            if (!dropped(code_[i])) kept.push_back(std::move(code_[i]));
        }
        new_index[code_.size()] = kept.size();
        for (const Fixup &fx : fixups_) {
            const int64_t at = static_cast<int64_t>(new_index[fx.index]);
            const int64_t target = static_cast<int64_t>(new_index[starts_.at(fx.target)]);
            const auto offset = static_cast<int32_t>(target - at - 1);
            Instr &j = kept[static_cast<size_t>(at)];
            types::set_jump_offset(j, offset);
        }
        types::CompiledFn out;
        out.name = f_.name;
        out.code = std::move(kept);
        out.callee_names = std::move(names_);
        out.reserved = 0;
        out.num_regs = static_cast<uint16_t>(counter_);
        out.param_count = static_cast<uint16_t>(f_.params.size());
        return out;
    }

    struct Fixup {
        size_t index;  // of the jump, before constant loads are dropped
        BlockId target;
    };

    const FlatIrFunction &f_;
    std::unordered_map<BlockId, size_t> blocks_;
    std::unordered_map<ValueId, uint32_t> slots_;
    uint32_t counter_ = 0;
    std::unordered_map<BlockId, size_t> starts_;
    std::vector<Fixup> fixups_;
    std::vector<std::string> names_;
    std::unordered_map<std::string, size_t> name_index_;
    std::vector<Instr> code_;
};

}  // namespace

const char *lowering_refusal_message(LoweringRefusal r) {
    switch (r) {
    case LoweringRefusal::BlockArguments: return "a block argument or block parameter";
    case LoweringRefusal::Phi: return "a phi";
    case LoweringRefusal::MissingTarget: return "a jump to an id that names no block";
    case LoweringRefusal::NoMeaning: return "an operation kind with no instruction form";
    case LoweringRefusal::MissingDestination: return "a defining operation without a destination";
    case LoweringRefusal::TooManySlots: return "more than 65503 slots";
    }
    return "?";
}

size_t intern_name(const std::string &name, std::vector<std::string> &table,
                   std::unordered_map<std::string, size_t> &index) {
    auto [it, fresh] = index.try_emplace(name, table.size());
    if (fresh) table.push_back(name);
    return it->second;
}

types::Result<types::CompiledFn, LoweringRefusal> flat_ir_to_compiled_fn(const FlatIrFunction &function) {
    return Lowering(function).run();
}

}  // namespace phase3_jit
