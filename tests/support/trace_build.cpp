// Wire bytes and readable listings of hand-written and generated traces.
#include "trace_build.hpp"

#include <cstdio>
#include <cstdlib>
#include <sstream>

namespace tqtest {

using types::Instr;

[[noreturn]] void trace_bytes_failed(const std::vector<Instr> &code) {
    std::fprintf(stderr, "trace_bytes: an instruction cannot be written:\n%s", format_trace(code).c_str());
    std::abort();
}

namespace {

const char *const kBinNames[] = {"Add", "Sub", "Mul", "Div", "Rem", "BitAnd", "BitOr", "BitXor",
                                 "Shl", "Shr", "Eq",  "Ne",  "Lt",  "Le",     "Gt",    "Ge",
                                 "And", "Or",  "Min", "Max", "FloorDiv", "Code21"};
const char *const kUnNames[] = {"Neg", "Not", "BitNot", "Abs", "Exp", "Log",
                                "Sqrt", "Sin", "Cos", "Tanh", "Sigmoid", "Relu"};

std::string bin_name(uint8_t op) { return op < 22 ? kBinNames[op] : "code" + std::to_string(op); }
std::string un_name(uint8_t op) { return op < 12 ? kUnNames[op] : "code" + std::to_string(op); }

}  // namespace

std::string format_trace(const std::vector<Instr> &code) {
    std::ostringstream o;
    o.precision(17);
    for (size_t i = 0; i < code.size(); ++i) {
        const Instr &ins = code[i];
        o << (i < 10 ? "   " : i < 100 ? "  " : " ") << i << ": ";
        auto target = [&](int32_t off) { return " -> " + std::to_string(static_cast<int64_t>(i) + 1 + off); };
        if (auto *x = ins.as<Instr::LoadI64>()) o << "LoadI64 s" << x->dst << " = " << x->value;
        else if (auto *x = ins.as<Instr::LoadI32>()) o << "LoadI32 s" << x->dst << " = " << x->value;
        else if (auto *x = ins.as<Instr::LoadF64>()) o << "LoadF64 s" << x->dst << " = " << x->value;
        else if (auto *x = ins.as<Instr::LoadF32>()) o << "LoadF32 s" << x->dst << " = " << x->value;
        else if (auto *x = ins.as<Instr::LoadBool>()) o << "LoadBool s" << x->dst << " = " << x->value;
        else if (auto *x = ins.as<Instr::LoadZero>()) o << "LoadZero s" << x->dst;
        else if (auto *x = ins.as<Instr::BinOp>())
            o << "BinOp s" << x->dst << " = s" << x->lhs << ' ' << bin_name(x->op) << " s" << x->rhs;
        else if (auto *x = ins.as<Instr::UnOp>()) o << "UnOp s" << x->dst << " = " << un_name(x->op) << " s" << x->src;
        else if (auto *x = ins.as<Instr::Op12>()) o << "Op12 s" << x->dst << " = s" << x->src << " kind " << int{x->kind};
        else if (auto *x = ins.as<Instr::Move>()) o << "Move s" << x->dst << " = s" << x->src;
        else if (auto *x = ins.as<Instr::Store>()) o << "Store s" << x->addr << " = s" << x->value;
        else if (auto *x = ins.as<Instr::Load>()) o << "Load s" << x->dst << " = s" << x->addr;
        else if (auto *x = ins.as<Instr::Jump>()) o << "Jump" << target(x->offset);
        else if (auto *x = ins.as<Instr::JumpIfFalse>()) o << "JumpIfFalse s" << x->cond << target(x->offset);
        else if (auto *x = ins.as<Instr::JumpIfTrue>()) o << "JumpIfTrue s" << x->cond << target(x->offset);
        else if (auto *x = ins.as<Instr::Return>()) o << "Return s" << x->src;
        else o << types::instr_kind_name(ins.kind());
        o << '\n';
    }
    return o.str();
}

}  // namespace tqtest
