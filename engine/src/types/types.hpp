// The instruction model shared by every compiling road: instructions and their
// operation codes, the translator input, the scalar that crosses the boundary of
// compiled code, and the execution error kinds.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "types/op_table.hpp"

namespace types {

// Binary operation codes. Codes 20 (floor division) and 21 have no name but are
// valid on the wire; 21 is refused by every compiling road.
enum class BinOpKind : uint8_t {
    Add = 0, Sub = 1, Mul = 2, Div = 3, Rem = 4,
    BitAnd = 5, BitOr = 6, BitXor = 7, Shl = 8, Shr = 9,
    Eq = 10, Ne = 11, Lt = 12, Le = 13, Gt = 14, Ge = 15,
    And = 16, Or = 17, Min = 18, Max = 19,
};
inline constexpr uint8_t kBinOpFloorDiv = 20;
inline constexpr uint8_t kBinOpCodeCount = 22;  // reader bound
static_assert(kBinOpCodeCount == ops::kBinOpRows && kBinOpFloorDiv == 20);

enum class UnOpKind : uint8_t {
    Neg = 0, Not = 1, BitNot = 2, Abs = 3, Exp = 4, Log = 5,
    Sqrt = 6, Sin = 7, Cos = 8, Tanh = 9, Sigmoid = 10, Relu = 11,
};
inline constexpr uint8_t kUnOpCodeCount = 12;
static_assert(kUnOpCodeCount == ops::kUnOpRows);

enum class ReduceKind : uint8_t { Sum = 0, Max = 1, Min = 2, Mean = 3 };
inline constexpr uint8_t kReduceCodeCount = 4;

// Code 8 is valid on the wire and produced by nothing.
enum class DType : uint8_t {
    I8 = 0, I16 = 1, I32 = 2, I64 = 3, U8 = 4, U16 = 5, U32 = 6, U64 = 7,
    F32 = 9, F64 = 10, BF16 = 11, Bool = 12,
};
inline constexpr uint8_t kDTypeCodeCount = 13;

enum class Layout : uint8_t { RowMajor = 0, ColMajor = 1 };
inline constexpr uint8_t kLayoutCodeCount = 2;

using Slot = uint16_t;

// One instruction: a tagged union of 34 kinds. The variant index is the kind
// index that dispatch tables and the stencil table use; the alternatives are
// declared in that order. Members are declared in wire order (the record
// layouts in instr_table.hpp bind to them by position). Operation codes are
// kept as raw bytes (the wire carries codes without a name). Equality compares
// fields, floats as values.
struct Instr {
    struct LoadI64 { Slot dst; int64_t value; bool operator==(const LoadI64 &) const = default; };
    struct LoadI32 { Slot dst; int32_t value; bool operator==(const LoadI32 &) const = default; };
    struct LoadF64 { Slot dst; double value; bool operator==(const LoadF64 &) const = default; };
    struct LoadF32 { Slot dst; float value; bool operator==(const LoadF32 &) const = default; };
    struct LoadBool { Slot dst; bool value; bool operator==(const LoadBool &) const = default; };
    struct LoadZero { Slot dst; bool operator==(const LoadZero &) const = default; };
    struct BinOp { Slot dst; uint8_t op; Slot lhs; Slot rhs; bool operator==(const BinOp &) const = default; };
    struct UnOp { Slot dst; uint8_t op; Slot src; bool operator==(const UnOp &) const = default; };
    struct Op12 { Slot dst; uint8_t kind; Slot src; bool operator==(const Op12 &) const = default; };
    struct Move { Slot dst; Slot src; bool operator==(const Move &) const = default; };
    // Store and Load copy slot to slot: slot addr := slot value, dst := slot addr.
    // There is no memory indirection.
    struct Store { Slot addr; Slot value; bool operator==(const Store &) const = default; };
    struct Load { Slot dst; Slot addr; bool operator==(const Load &) const = default; };
    struct Jump { int32_t offset; bool operator==(const Jump &) const = default; };
    struct JumpIfFalse { Slot cond; int32_t offset; bool operator==(const JumpIfFalse &) const = default; };
    struct JumpIfTrue { Slot cond; int32_t offset; bool operator==(const JumpIfTrue &) const = default; };
    struct Op33 { uint64_t a; uint64_t b; uint16_t c; uint64_t d; uint64_t e; uint64_t f; bool operator==(const Op33 &) const = default; };
    struct TileOp { uint8_t kind; uint16_t a; uint16_t b; uint16_t c; bool operator==(const TileOp &) const = default; };
    struct Op50 { uint32_t a; uint16_t b; bool operator==(const Op50 &) const = default; };
    struct Op60 { uint16_t a; uint8_t b; bool operator==(const Op60 &) const = default; };
    struct Op61 { uint16_t a; bool operator==(const Op61 &) const = default; };
    struct Op72 { Slot dst; uint64_t value; bool operator==(const Op72 &) const = default; };
    struct Op73 { Slot dst; uint64_t value; bool operator==(const Op73 &) const = default; };
    struct Op74 { Slot dst; uint64_t value; bool operator==(const Op74 &) const = default; };
    struct Op80 { uint64_t a; bool operator==(const Op80 &) const = default; };
    struct Call { Slot dst; uint64_t callee; Slot arg_start; uint16_t argc; bool operator==(const Call &) const = default; };
    struct Op82 { uint32_t a; uint64_t b; uint16_t c; uint16_t d; bool operator==(const Op82 &) const = default; };
    struct Op90 { Slot a; Slot b; Slot c; bool operator==(const Op90 &) const = default; };
    struct MatMul { Slot dst; Slot lhs; Slot rhs; bool operator==(const MatMul &) const = default; };
    struct TensorBinOp {
        Slot dst; uint8_t op; Slot lhs; Slot rhs; uint8_t dtype;
        std::vector<uint64_t> lhs_shape, rhs_shape, out_shape;
        bool operator==(const TensorBinOp &) const = default;
    };
    struct TensorReduce {
        Slot dst; uint8_t op; Slot src; uint64_t axis; uint8_t dtype;
        std::vector<uint64_t> shape;
        bool operator==(const TensorReduce &) const = default;
    };
    struct TensorMatMul {
        Slot dst; Slot lhs; Slot rhs; uint64_t m; uint64_t n; uint64_t k;
        uint8_t dtype; uint8_t lhs_layout; uint8_t rhs_layout;
        bool operator==(const TensorMatMul &) const = default;
    };
    struct Return { Slot src; bool operator==(const Return &) const = default; };
    struct ReturnVoid { bool operator==(const ReturnVoid &) const = default; };
    struct Nop { bool operator==(const Nop &) const = default; };

    using Variant = std::variant<
        LoadI64, LoadI32, LoadF64, LoadF32, LoadBool, LoadZero, BinOp, UnOp, Op12,
        Move, Store, Load, Jump, JumpIfFalse, JumpIfTrue, Op33, TileOp, Op50, Op60,
        Op61, Op72, Op73, Op74, Op80, Call, Op82, Op90, MatMul, TensorBinOp,
        TensorReduce, TensorMatMul, Return, ReturnVoid, Nop>;

    Variant v;

    Instr() : v(Nop{}) {}
    template <typename T>
        requires(!std::is_same_v<std::decay_t<T>, Instr> &&
                 std::is_constructible_v<Variant, T &&>)
    Instr(T &&alt) : v(std::forward<T>(alt)) {}

    // Kind index in declaration order (0 LoadI64 .. 33 Nop).
    size_t kind() const { return v.index(); }
    template <typename T> bool is() const { return std::holds_alternative<T>(v); }
    template <typename T> T *as() { return std::get_if<T>(&v); }
    template <typename T> const T *as() const { return std::get_if<T>(&v); }
    Instr clone() const { return *this; }
    bool operator==(const Instr &) const = default;
};

inline constexpr size_t kInstrKindCount = std::variant_size_v<Instr::Variant>;
static_assert(kInstrKindCount == 34 && kInstrKindCount == ops::kKindRows);

enum InstrKindIndex : size_t {
    kLoadI64 = 0, kLoadI32, kLoadF64, kLoadF32, kLoadBool, kLoadZero, kBinOp, kUnOp,
    kOp12, kMove, kStore, kLoad, kJump, kJumpIfFalse, kJumpIfTrue, kOp33, kTileOp,
    kOp50, kOp60, kOp61, kOp72, kOp73, kOp74, kOp80, kCall, kOp82, kOp90, kMatMul,
    kTensorBinOp, kTensorReduce, kTensorMatMul, kReturn, kReturnVoid, kNop,
};
static_assert(std::is_same_v<std::variant_alternative_t<kNop, Instr::Variant>, Instr::Nop>);
static_assert(std::is_same_v<std::variant_alternative_t<kReturn, Instr::Variant>, Instr::Return>);
static_assert(std::is_same_v<std::variant_alternative_t<kTensorBinOp, Instr::Variant>, Instr::TensorBinOp>);

// Name of a kind, as in the declarations above ("LoadI64", ...).
const char *instr_kind_name(size_t kind);

// A tagged scalar passed into and returned from compiled code. Tags follow the
// declaration order 0..10.
struct Value {
    enum class Tag : uint8_t { I64 = 0, I32, I16, I8, U64, U32, U16, U8, F64, F32, Bool };
    Tag tag = Tag::I64;
    union {
        int64_t i64; int32_t i32; int16_t i16; int8_t i8;
        uint64_t u64; uint32_t u32; uint16_t u16; uint8_t u8;
        double f64; float f32; bool b;
    };
    Value() : i64(0) {}
    static Value make_i64(int64_t x) { Value r; r.tag = Tag::I64; r.i64 = x; return r; }
    static Value make_i32(int32_t x) { Value r; r.tag = Tag::I32; r.u64 = 0; r.i32 = x; return r; }
    static Value make_f64(double x) { Value r; r.tag = Tag::F64; r.f64 = x; return r; }
    static Value make_f32(float x) { Value r; r.tag = Tag::F32; r.u64 = 0; r.f32 = x; return r; }
    static Value make_bool(bool x) { Value r; r.tag = Tag::Bool; r.u64 = 0; r.b = x; return r; }
};

// "I64", "I32", ..., "Bool".
const char *value_tag_name(Value::Tag tag);

// Execution error kinds of compiled code (the error side of execute).
struct RuntimeError {
    enum class Kind : uint8_t {
        TypeError = 0, DivisionByZero, IndexOutOfBounds, SlotOverflow,
        InvalidOperation, StackOverflow, Unimplemented,
    };
    Kind kind = Kind::InvalidOperation;
    std::string message;   // TypeError, InvalidOperation, Unimplemented
    uint64_t index = 0;    // IndexOutOfBounds
    uint64_t len = 0;      // IndexOutOfBounds
    uint16_t slot = 0;     // SlotOverflow

    // Structural rendering: `DivisionByZero`, `TypeError("msg")`,
    // `IndexOutOfBounds { index: 5, len: 4 }`, `SlotOverflow { slot: 300 }`.
    std::string debug() const;
};

// The translators' input: a named instruction list.
struct CompiledFn {
    std::string name;
    std::vector<Instr> code;
    std::vector<std::string> callee_names;
    std::vector<Value> constants;  // always empty
    uint64_t reserved = 0;
    // One more than the highest slot named. A list naming slot 65535 would
    // need 65536: such lists are refused by the compiling roads (see
    // names_slot_65535), so the 16-bit field never wraps for admitted code.
    uint16_t num_regs = 1;
    uint16_t param_count = 0;
};

// ---- Trace wire format -------------------------------------------------

// Reads one record from the start of `bytes`; the instruction and the record
// length (>= 1), or nothing for a malformed record. Never reads past `len`.
std::optional<std::pair<Instr, size_t>> deserialize_instr(const uint8_t *bytes, size_t len);

// The record of one instruction, or nothing when the instruction cannot be
// represented: TensorBinOp shape lists of different lengths, a shape list
// longer than 65535 entries, or an operation code the reader would refuse.
// Whatever it writes reads back as the same instruction.
std::optional<std::vector<uint8_t>> serialize_instr(const Instr &instr);

// Reads a whole stream: records one after another until the bytes end. On
// failure error_pos is the byte position of the record that could not be
// decoded and instrs holds the records before it. An empty input gives an
// empty list.
struct StreamResult {
    std::vector<Instr> instrs;
    std::optional<size_t> error_pos;
};
StreamResult deserialize_stream(const uint8_t *bytes, size_t len);

// Writes a whole list; nothing when any instruction cannot be represented.
std::optional<std::vector<uint8_t>> serialize_stream(const std::vector<Instr> &instrs);

// ---- Fields by their role (op_table.hpp) ---------------------------------

// Calls fn(std::integral_constant<ops::Role, R>{}, member) for every member of
// the instruction (I is Instr or const Instr), in member order, with the role
// the kind's row of the operation table gives it.
template <typename I, typename Fn> void visit_roles(I &ins, Fn &&fn);

// Visits every slot the register count rule counts: the Write, Read and Named
// members, and the low 16 bits of a NamedLow16 one (Op80.a).
template <typename F> void for_each_counted_slot(const Instr &ins, F &&f);

// The offset of a jump (its Offset member), or nothing for another kind.
inline std::optional<int32_t> jump_offset(const Instr &ins);
// The target of a jump at index i: i + 1 + offset, in 64 bits.
inline std::optional<int64_t> jump_target(const Instr &ins, size_t i);
// Sets the offset of a jump; false (nothing changed) for another kind.
inline bool set_jump_offset(Instr &ins, int32_t offset);

// The highest slot named + 1 as a 32-bit count (so 65535 gives 65536).
uint32_t slot_count_32(const std::vector<Instr> &code);

// True when some instruction names slot 65535 (refused everywhere it is compiled).
bool names_slot_65535(const std::vector<Instr> &code);

}  // namespace types

#include "types/types_inl.hpp"
