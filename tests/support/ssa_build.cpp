#include "ssa_build.hpp"

#include <algorithm>
#include <sstream>

namespace tqtest {

namespace ssa {

FlatBlock block(BlockId id, std::vector<FlatInstr> instrs, std::vector<ValueId> params) {
    FlatBlock b;
    b.id = id;
    b.instrs = std::move(instrs);
    b.params.resize(params.size());  // each typed Int 64 by default
    for (size_t i = 0; i < params.size(); ++i) b.params[i].id = params[i];
    return b;
}

FlatIrFunction function(uint32_t nparams, BlockId entry, std::vector<FlatBlock> blocks) {
    FlatIrFunction f;
    f.name = "test_fn";
    f.params.resize(nparams);
    for (ValueId p = 0; p < nparams; ++p) f.params[p].id = p;
    f.blocks = std::move(blocks);
    f.ret_type = IrType::i64();
    f.entry = entry;
    ValueId next = nparams;
    for (const FlatBlock &b : f.blocks) {
        for (const auto &p : b.params) next = std::max(next, p.id + 1);
        for (const FlatInstr &i : b.instrs)
            if (i.dst) next = std::max(next, *i.dst + 1);
    }
    f.next_value = next;
    return f;
}

FlatIrFunction function(uint32_t nparams, std::vector<FlatBlock> blocks) {
    const BlockId entry = blocks.empty() ? 0 : blocks.front().id;
    return function(nparams, entry, std::move(blocks));
}

}  // namespace ssa

namespace {

using namespace phase3_jit;

const char *const kBinNames[] = {"add", "sub", "mul", "div", "rem", "bitand", "bitor",
                                 "bitxor", "shl", "shr", "eq", "ne", "lt", "le", "gt",
                                 "ge", "and", "or", "min", "max", "floordiv", "op21"};
const char *const kUnNames[] = {"neg", "not", "bitnot", "abs", "exp", "log",
                                "sqrt", "sin", "cos", "tanh", "sigmoid", "relu"};

void values(std::ostream &o, const std::vector<ValueId> &vs) {
    o << '(';
    for (size_t i = 0; i < vs.size(); ++i) o << (i ? ", v" : "v") << vs[i];
    o << ')';
}

}  // namespace

std::string format_instr(const FlatInstr &ins) {
    std::ostringstream o;
    if (ins.dst) o << 'v' << *ins.dst << " = ";
    o << ir_op_name(ins.op.tag());
    if (auto *x = ins.op.as<IrOp::ConstInt>()) o << ' ' << x->value;
    else if (auto *x = ins.op.as<IrOp::ConstBool>()) o << ' ' << int(x->value);
    else if (auto *x = ins.op.as<IrOp::ConstFloat>()) o << " 0x" << std::hex << x->bits << std::dec;
    else if (auto *x = ins.op.as<IrOp::BinOp>())
        o << ' ' << (x->op < 22 ? kBinNames[x->op] : "op?") << " v" << x->lhs << ", v" << x->rhs;
    else if (auto *x = ins.op.as<IrOp::UnOp>()) o << ' ' << (x->op < 12 ? kUnNames[x->op] : "op?") << " v" << x->operand;
    else if (auto *x = ins.op.as<IrOp::Return>()) { if (x->value) o << " v" << *x->value; }
    else if (auto *x = ins.op.as<IrOp::Jump>()) { o << " b" << x->target; values(o, x->args); }
    else if (auto *x = ins.op.as<IrOp::Branch>()) {
        o << " v" << x->cond << " ? b" << x->then_block;
        values(o, x->then_args);
        o << " : b" << x->else_block;
        values(o, x->else_args);
    } else if (auto *x = ins.op.as<IrOp::Phi>()) {
        for (size_t i = 0; i < x->incoming.size(); ++i)
            o << (i ? ", [b" : " [b") << x->incoming[i].first << ": v" << x->incoming[i].second << ']';
    } else {
        const std::vector<ValueId> ops = instr_operand_values(ins.op);
        for (size_t i = 0; i < ops.size(); ++i) o << (i ? ", v" : " v") << ops[i];
    }
    if (ins.no_cse) o << "  [no_cse " << int(ins.no_cse) << ']';
    if (ins.result != ins.dst) o << "  [result " << (ins.result ? std::to_string(*ins.result) : "none") << ']';
    return o.str();
}

std::string format_ssa(const FlatIrFunction &f) {
    std::ostringstream o;
    o << "fn " << f.name << '(';
    for (size_t i = 0; i < f.params.size(); ++i) o << (i ? ", v" : "v") << f.params[i].id;
    o << ") entry b" << f.entry << '\n';
    for (const FlatBlock &b : f.blocks) {
        o << 'b' << b.id;
        std::vector<ValueId> ps;
        for (const auto &p : b.params) ps.push_back(p.id);
        values(o, ps);
        o << ":\n";
        for (const FlatInstr &i : b.instrs) o << "  " << format_instr(i) << '\n';
    }
    return o.str();
}

}  // namespace tqtest
