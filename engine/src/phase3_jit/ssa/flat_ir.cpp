// The flat SSA form: deep-copying type boxes, operand lists and successors.
#include "phase3_jit/ssa/flat_ir.hpp"

#include <array>
#include <type_traits>

namespace phase3_jit {

// ---- IrTypeBox --------------------------------------------------------------

IrTypeBox::IrTypeBox() : p_(std::make_unique<IrType>()) {}
IrTypeBox::IrTypeBox(IrType t) : p_(std::make_unique<IrType>(std::move(t))) {}
// A moved-from box is empty; copying it gives an empty box.
IrTypeBox::IrTypeBox(const IrTypeBox &o) : p_(o.p_ ? std::make_unique<IrType>(*o.p_) : nullptr) {}
IrTypeBox &IrTypeBox::operator=(const IrTypeBox &o) {
    if (this != &o) p_ = o.p_ ? std::make_unique<IrType>(*o.p_) : nullptr;
    return *this;
}
IrTypeBox::~IrTypeBox() = default;
bool IrTypeBox::operator==(const IrTypeBox &o) const {
    if (!p_ || !o.p_) return p_ == o.p_;
    return *p_ == *o.p_;
}

// ---- Operations -------------------------------------------------------------

namespace {

constexpr std::array<const char *, kIrOpKindCount> kIrOpNames = {
    "ConstInt", "ConstFloat", "ConstBool", "ConstZero", "Undef", "BinOp", "UnOp", "Copy",
    "Move", "Store", "Load", "ZeroInit", "Return", "Jump", "Branch", "Phi", "Nop", "Call",
    "CallAlt", "MatMul", "ExtBinaryA", "ExtBinaryB", "ExtBinaryImm", "ExtBinaryC",
    "ExtBinaryD", "ExtNullaryA", "ExtNullaryB", "ExtNullaryC", "ExtNamed", "ExtUnaryA",
    "ExtUnaryImm", "ExtTypedUnaryA", "ExtTypedUnaryB",
};

template <typename T, typename... Us> constexpr bool is_any = (std::is_same_v<T, Us> || ...);

}  // namespace

const char *ir_op_name(size_t tag) { return tag < kIrOpNames.size() ? kIrOpNames[tag] : "?"; }

std::vector<ValueId> instr_operand_values(const IrOp &op) {
    return std::visit(
        [](const auto &x) -> std::vector<ValueId> {
            using T = std::decay_t<decltype(x)>;
            using O = IrOp;
            if constexpr (std::is_same_v<T, O::BinOp>) return {x.lhs, x.rhs};
            else if constexpr (std::is_same_v<T, O::UnOp>) return {x.operand};
            else if constexpr (is_any<T, O::Copy, O::Move>) return {x.src};
            else if constexpr (std::is_same_v<T, O::Store>) return {x.addr, x.value};
            else if constexpr (std::is_same_v<T, O::Load>) return {x.addr};
            else if constexpr (is_any<T, O::Call, O::CallAlt>) return x.args;
            else if constexpr (std::is_same_v<T, O::MatMul>) return {x.lhs, x.rhs};
            else if constexpr (is_any<T, O::ExtBinaryA, O::ExtBinaryB, O::ExtBinaryImm, O::ExtBinaryC,
                                      O::ExtBinaryD>)
                return {x.a, x.b};
            else if constexpr (is_any<T, O::ExtUnaryA, O::ExtUnaryImm, O::ExtTypedUnaryA,
                                      O::ExtTypedUnaryB>)
                return {x.a};
            else return {};  // constants, Return, Jump, Branch, Phi, Nop, the nullary kinds, ExtNamed
        },
        op.v);
}

std::vector<BlockId> FlatBlock::succs() const {
    if (instrs.empty()) return {};
    const IrOp &last = instrs.back().op;
    if (auto *j = last.as<IrOp::Jump>()) return {j->target};
    if (auto *b = last.as<IrOp::Branch>()) return {b->then_block, b->else_block};
    return {};
}

}  // namespace phase3_jit
