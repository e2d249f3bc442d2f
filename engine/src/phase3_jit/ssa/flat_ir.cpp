// The flat SSA form: deep-copying type boxes, operand lists and successors.
#include "phase3_jit/ssa/flat_ir.hpp"

#include <algorithm>
#include <array>

#include "phase3_jit/ssa/value_table.hpp"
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
    std::vector<ValueId> out;
    for_each_operand(op, [&](ValueId v) { out.push_back(v); });
    return out;
}

std::vector<BlockId> FlatBlock::succs() const {
    if (instrs.empty()) return {};
    const IrOp &last = instrs.back().op;
    if (auto *j = last.as<IrOp::Jump>()) return {j->target};
    if (auto *b = last.as<IrOp::Branch>()) return {b->then_block, b->else_block};
    return {};
}

}  // namespace phase3_jit

// ---- Dense value tables ---------------------------------------------------------

namespace phase3_jit {

size_t dense_value_bound(const FlatIrFunction &f) {
    size_t top = 0, items = f.params.size();
    auto see = [&](ValueId v) { top = std::max<size_t>(top, size_t{v} + 1); };
    for (const BlockParam &p : f.params) see(p.id);
    for (const FlatBlock &b : f.blocks) {
        items += b.params.size() + b.instrs.size();
        for (const BlockParam &p : b.params) see(p.id);
        for (const FlatInstr &ins : b.instrs)
            if (ins.dst) see(*ins.dst);
    }
    return std::min(top, 4 * items + 1024);
}

}  // namespace phase3_jit
