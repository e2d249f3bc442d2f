// The flat SSA form: a function is a list of blocks, a block a list of
// instructions; instructions name values by ValueId and blocks by BlockId.
// Nothing refers to anything by address, and every type here is a value:
// copying a function copies every block, list, string and type inside it.
//
// Control flow leaves a block through its last instruction (Jump, Branch or
// Return; see FlatBlock::succs). Jump and Branch arguments bind the target
// block's parameters position by position; a Phi picks the input of the
// predecessor control came from.
//
// Builders make only well-formed functions (see verify_ssa in ssa.hpp); the
// form itself also carries functions that are not: block ids need not be
// unique, `entry` and jump targets need not name a block, and a value need
// not be defined. A block id is resolved to the first block carrying it
// unless a pass says otherwise.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <type_traits>
#include <variant>
#include <vector>

namespace phase3_jit {

using ValueId = uint32_t;
using BlockId = uint32_t;

// ---- Types ------------------------------------------------------------------

struct IrType;

// An owned IrType that copies deeply (the pointee of Ptr, the element type of
// Tensor). Default construction holds Int 64 signed; only a box that was
// moved from is empty (copying or comparing it is still safe).
class IrTypeBox {
public:
    IrTypeBox();
    IrTypeBox(IrType t);
    IrTypeBox(const IrTypeBox &o);
    IrTypeBox(IrTypeBox &&o) noexcept = default;
    IrTypeBox &operator=(const IrTypeBox &o);
    IrTypeBox &operator=(IrTypeBox &&o) noexcept = default;
    ~IrTypeBox();

    const IrType &operator*() const { return *p_; }
    const IrType *operator->() const { return p_.get(); }
    IrType &operator*() { return *p_; }
    IrType *operator->() { return p_.get(); }
    bool operator==(const IrTypeBox &o) const;

private:
    std::unique_ptr<IrType> p_;
};

// The type of a value, a parameter or a result. Alternatives in tag order.
struct IrType {
    struct Int { uint32_t bits = 64; bool is_signed = true; bool operator==(const Int &) const = default; };
    struct Float { uint32_t bits = 64; bool operator==(const Float &) const = default; };
    struct Bool { bool operator==(const Bool &) const = default; };
    struct Void { bool operator==(const Void &) const = default; };
    struct Ptr { IrTypeBox pointee; bool operator==(const Ptr &) const = default; };
    struct Tensor {
        std::vector<uint64_t> shape;
        IrTypeBox elem;
        bool operator==(const Tensor &) const = default;
    };
    using Variant = std::variant<Int, Float, Bool, Void, Ptr, Tensor>;

    Variant v;

    IrType() : v(Int{}) {}
    template <typename T>
        requires(!std::is_same_v<std::decay_t<T>, IrType> && std::is_constructible_v<Variant, T &&>)
    IrType(T &&alt) : v(std::forward<T>(alt)) {}

    // The type every builder gives parameters and results.
    static IrType i64() { return Int{64, true}; }
    size_t tag() const { return v.index(); }
    template <typename T> bool is() const { return std::holds_alternative<T>(v); }
    template <typename T> const T *as() const { return std::get_if<T>(&v); }
    template <typename T> T *as() { return std::get_if<T>(&v); }
    bool operator==(const IrType &) const = default;
};

// ---- Operations -------------------------------------------------------------

// The operation of an instruction: 33 kinds, declared in tag order (passes
// and back ends dispatch on the tag). Operand fields are value ids.
// The kinds no builder makes (ConstZero, Undef, ZeroInit, Move, Store, Load,
// Call, CallAlt, MatMul and the Ext* kinds) are carried and copied; the
// passes accept them all.
struct IrOp {
    struct ConstInt { IrType ty; int64_t value = 0; bool operator==(const ConstInt &) const = default; };
    // `bits`: the IEEE-754 pattern (the low 32 bits for a 32-bit float).
    struct ConstFloat { IrType ty = IrType::Float{}; uint64_t bits = 0; bool operator==(const ConstFloat &) const = default; };
    struct ConstBool { uint8_t value = 0; bool operator==(const ConstBool &) const = default; };
    struct ConstZero { bool operator==(const ConstZero &) const = default; };
    struct Undef { bool operator==(const Undef &) const = default; };
    // `op`: a types::BinOpKind code (20 is floor division).
    struct BinOp { ValueId lhs = 0; ValueId rhs = 0; uint8_t op = 0; bool operator==(const BinOp &) const = default; };
    // `op`: a types::UnOpKind code.
    struct UnOp { ValueId operand = 0; uint8_t op = 0; bool operator==(const UnOp &) const = default; };
    struct Copy { ValueId src = 0; bool operator==(const Copy &) const = default; };
    struct Move { ValueId src = 0; bool operator==(const Move &) const = default; };
    struct Store { ValueId addr = 0; ValueId value = 0; bool operator==(const Store &) const = default; };
    struct Load { IrType ty; ValueId addr = 0; bool operator==(const Load &) const = default; };
    struct ZeroInit { IrType ty; bool operator==(const ZeroInit &) const = default; };
    struct Return { std::optional<ValueId> value; bool operator==(const Return &) const = default; };
    struct Jump { std::vector<ValueId> args; BlockId target = 0; bool operator==(const Jump &) const = default; };
    struct Branch {
        std::vector<ValueId> then_args, else_args;
        ValueId cond = 0;
        BlockId then_block = 0, else_block = 0;
        bool operator==(const Branch &) const = default;
    };
    // (predecessor block, value) pairs.
    struct Phi { std::vector<std::pair<BlockId, ValueId>> incoming; bool operator==(const Phi &) const = default; };
    struct Nop { bool operator==(const Nop &) const = default; };
    struct Call { std::string callee; std::vector<ValueId> args; bool operator==(const Call &) const = default; };
    struct CallAlt { std::string callee; std::vector<ValueId> args; bool operator==(const CallAlt &) const = default; };
    struct MatMul { ValueId lhs = 0; ValueId rhs = 0; bool operator==(const MatMul &) const = default; };
    struct ExtBinaryA { ValueId a = 0; ValueId b = 0; bool operator==(const ExtBinaryA &) const = default; };
    struct ExtBinaryB { ValueId a = 0; ValueId b = 0; bool operator==(const ExtBinaryB &) const = default; };
    struct ExtBinaryImm { uint64_t imm = 0; ValueId a = 0; ValueId b = 0; bool operator==(const ExtBinaryImm &) const = default; };
    struct ExtBinaryC { ValueId a = 0; ValueId b = 0; bool operator==(const ExtBinaryC &) const = default; };
    struct ExtBinaryD { ValueId a = 0; ValueId b = 0; bool operator==(const ExtBinaryD &) const = default; };
    struct ExtNullaryA { bool operator==(const ExtNullaryA &) const = default; };
    struct ExtNullaryB { bool operator==(const ExtNullaryB &) const = default; };
    struct ExtNullaryC { bool operator==(const ExtNullaryC &) const = default; };
    // `list` holds plain numbers, not operands.
    struct ExtNamed { std::string name; std::vector<uint32_t> list; bool operator==(const ExtNamed &) const = default; };
    struct ExtUnaryA { ValueId a = 0; bool operator==(const ExtUnaryA &) const = default; };
    struct ExtUnaryImm { uint64_t imm = 0; ValueId a = 0; bool operator==(const ExtUnaryImm &) const = default; };
    struct ExtTypedUnaryA { IrType ty; ValueId a = 0; bool operator==(const ExtTypedUnaryA &) const = default; };
    struct ExtTypedUnaryB { IrType ty; ValueId a = 0; bool operator==(const ExtTypedUnaryB &) const = default; };

    using Variant = std::variant<
        ConstInt, ConstFloat, ConstBool, ConstZero, Undef, BinOp, UnOp, Copy, Move, Store,
        Load, ZeroInit, Return, Jump, Branch, Phi, Nop, Call, CallAlt, MatMul, ExtBinaryA,
        ExtBinaryB, ExtBinaryImm, ExtBinaryC, ExtBinaryD, ExtNullaryA, ExtNullaryB,
        ExtNullaryC, ExtNamed, ExtUnaryA, ExtUnaryImm, ExtTypedUnaryA, ExtTypedUnaryB>;

    Variant v;

    IrOp() : v(Nop{}) {}
    template <typename T>
        requires(!std::is_same_v<std::decay_t<T>, IrOp> && std::is_constructible_v<Variant, T &&>)
    IrOp(T &&alt) : v(std::forward<T>(alt)) {}

    size_t tag() const { return v.index(); }
    template <typename T> bool is() const { return std::holds_alternative<T>(v); }
    template <typename T> const T *as() const { return std::get_if<T>(&v); }
    template <typename T> T *as() { return std::get_if<T>(&v); }
    bool operator==(const IrOp &) const = default;
};

inline constexpr size_t kIrOpKindCount = std::variant_size_v<IrOp::Variant>;
static_assert(kIrOpKindCount == 33);
// Dispatch relies on these positions.
static_assert(std::is_same_v<std::variant_alternative_t<5, IrOp::Variant>, IrOp::BinOp>);
static_assert(std::is_same_v<std::variant_alternative_t<12, IrOp::Variant>, IrOp::Return>);
static_assert(std::is_same_v<std::variant_alternative_t<15, IrOp::Variant>, IrOp::Phi>);
static_assert(std::is_same_v<std::variant_alternative_t<20, IrOp::Variant>, IrOp::ExtBinaryA>);
static_assert(std::is_same_v<std::variant_alternative_t<32, IrOp::Variant>, IrOp::ExtTypedUnaryB>);

// "ConstInt", "BinOp", ... by tag.
const char *ir_op_name(size_t tag);

// The operands of one operation, in field order. Return, Jump, Branch and Phi
// list none: their users treat control transfers and phis as operand-free.
// The immediates of ExtBinaryImm and ExtUnaryImm and the numbers of ExtNamed
// are not operands.
std::vector<ValueId> instr_operand_values(const IrOp &op);
// The same operands, handed to fn one at a time (no list is built).
template <typename F> void for_each_operand(const IrOp &op, F &&fn);

// ---- Instructions, blocks, functions ----------------------------------------

struct FlatInstr {
    IrOp op;
    std::optional<ValueId> result;  // builders and passes keep it equal to dst
    std::optional<ValueId> dst;     // the value defined; what passes read
    uint8_t attr = 0;               // 1 on copies the emitter inserts for edges
    uint8_t hint_a = 0;             // carried unchanged
    uint8_t no_cse = 0;             // nonzero: value numbering and code motion leave it alone
    uint8_t hint_b = 0;             // the emitter's spill store 1, its reload 2

    bool operator==(const FlatInstr &) const = default;
};

struct BlockParam {
    ValueId id = 0;
    IrType ty;
    bool operator==(const BlockParam &) const = default;
};

struct FlatBlock {
    std::vector<FlatInstr> instrs;
    std::vector<BlockParam> params;  // bound from Jump/Branch arguments by position
    BlockId id = 0;
    uint8_t marker = 0;              // 1 on blocks of the tracing JIT's lowering; tested by nobody

    // The successors named by the last instruction: a Jump's target; a
    // Branch's then-block then else-block (both, also when equal); none for
    // any other last instruction or an empty block. Earlier instructions are
    // not looked at.
    std::vector<BlockId> succs() const;

    bool operator==(const FlatBlock &) const = default;
};

struct FlatIrFunction {
    std::string name;
    std::vector<BlockParam> params;  // ids 0 .. n-1 in order from every builder
    std::vector<FlatBlock> blocks;   // in layout order
    IrType ret_type;
    BlockId entry = 0;
    uint32_t next_value = 0;         // first id the builder did not use; no pass reads it

    bool operator==(const FlatIrFunction &) const = default;
};

// ---- Operand walk (template of for_each_operand) -------------------------------

namespace flat_ir_detail {
template <typename T, typename... Us> inline constexpr bool is_any = (std::is_same_v<T, Us> || ...);
}  // namespace flat_ir_detail

template <typename F> void for_each_operand(const IrOp &op, F &&fn) {
    std::visit(
        [&](const auto &x) {
            using T = std::decay_t<decltype(x)>;
            using O = IrOp;
            using flat_ir_detail::is_any;
            if constexpr (is_any<T, O::BinOp, O::MatMul>) {
                fn(x.lhs);
                fn(x.rhs);
            } else if constexpr (std::is_same_v<T, O::UnOp>) fn(x.operand);
            else if constexpr (is_any<T, O::Copy, O::Move>) fn(x.src);
            else if constexpr (std::is_same_v<T, O::Store>) {
                fn(x.addr);
                fn(x.value);
            } else if constexpr (std::is_same_v<T, O::Load>) fn(x.addr);
            else if constexpr (is_any<T, O::Call, O::CallAlt>) {
                for (ValueId v : x.args) fn(v);
            } else if constexpr (is_any<T, O::ExtBinaryA, O::ExtBinaryB, O::ExtBinaryImm, O::ExtBinaryC,
                                        O::ExtBinaryD>) {
                fn(x.a);
                fn(x.b);
            } else if constexpr (is_any<T, O::ExtUnaryA, O::ExtUnaryImm, O::ExtTypedUnaryA, O::ExtTypedUnaryB>)
                fn(x.a);
        },
        op.v);
}

}  // namespace phase3_jit
