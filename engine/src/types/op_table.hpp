// The operation table: what every instruction kind and every operation code
// does, in the terms the passes, the analyses and the compiling roads ask
// about. One row per kind (in kind-index order, the order of Instr::Variant
// and of the record layouts in instr_table.hpp), one per BinOp code and one
// per UnOp code. Which slots an instruction writes and reads, whether it
// jumps, can trap, has a float meaning, is pure, and which roads take it are
// read from these rows and nowhere else decided: adding an operation means
// adding a row (and, on a road that computes it, its code).
//
// The meanings behind the rows are those of the engine's instruction
// semantics (shared/semantics.md): this table says which operation has which
// property, the emitters and the reference evaluator say what it computes.
//
// Self-contained (types.hpp includes it before declaring Instr): kinds are
// kind indices, codes are the raw code bytes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>

namespace types::ops {

inline constexpr size_t kMaxRoles = 9;  // one role per struct member; TensorMatMul has 9

// ---- Columns --------------------------------------------------------------

// What one member of an instruction is to the slot rules.
enum class Role : uint8_t {
    Data,        // a constant, a shape, a dtype, a sub-kind: names no slot
    Write,       // the slot the instruction writes (at most one per kind)
    Read,        // a slot it reads; for the buffer kinds a buffer address
    Named,       // a slot it names without reading or writing it (carried kinds):
                 // counted for the slot count only
    NamedLow16,  // Op80.a: its low 16 bits name a slot, as Named
    Code,        // the operation code, of the table the kind's `value` says
    Offset,      // the jump offset: the target is own index + 1 + offset
};

// Where control goes after the instruction.
enum class Control : uint8_t {
    Next,         // the next instruction
    Jump,         // always the jump target
    JumpIfFalse,  // the target when the read slot is 0, else the next one
    JumpIfTrue,   // the target when the read slot is not 0, else the next one
    End,          // the function ends (Return, ReturnVoid)
};

// What the instruction acts on besides the slot it writes.
enum class Effect : uint8_t {
    Slots,   // nothing: slots and control only
    Memory,  // buffers at the addresses its Read slots hold (tensor kinds, MatMul)
    Tile,    // tile state and memory; reads slots 0 and 1 (the tile base
             // address and stride) without naming them
    Opaque,  // unknown: the carried-only kinds and Call, which no road computes
};

// What the written slot holds, for the class and the 32-bit rules.
enum class Value : uint8_t {
    None,     // writes no slot
    Int64,    // an integer of 64 bits
    Int32,    // an integer of 32 bits by nature (LoadI32, LoadBool, LoadZero)
    F64,
    F32,
    Copy,     // its one read slot's value, class and width
    ByBinOp,  // as its BinOp code says
    ByUnOp,   // as its UnOp code says
};

// The compiling roads that take the kind or code (bit set).
enum Road : uint8_t {
    kRoadFull = 1,     // the full path admits it; so may every road that
                       // rewrites a list (passes, tracing JIT, loop optimiser)
    kRoadStencil = 2,  // the stencil road has a stencil for it
    kRoadSsa = 4,      // the SSA road lifts it from a trace
};
inline constexpr uint8_t kRoadsAll = kRoadFull | kRoadStencil | kRoadSsa;

// Families of operation codes.
enum class Family : uint8_t {
    Arith,     // Add .. Rem, Min, Max, floor division; Neg, Abs, Relu
    Bitwise,   // BitAnd, BitOr, BitXor; BitNot
    Shift,     // Shl, Shr (count modulo 64, Shr arithmetic)
    Compare,   // Eq .. Ge: signed, 0 or 1
    Logical,   // And, Or, Not: on zero / non-zero, 0 or 1
    Function,  // Exp .. Sigmoid: float functions
    None,      // a code with no operation (BinOp 21; past the table)
};

// The float meaning of a code.
enum class Float : uint8_t {
    Same,      // computes in its operands' float class: two F32 give F32 (one
               // F32 operand keeps F32), any other mix with a float gives F64
    Bool,      // compares or tests floats (ordered; NaN is non-zero), gives an
               // integer 0 or 1
    Function,  // a float function: F32 of an F32 operand, F64 of anything else
               // (an integer operand is converted to double first)
    None,      // no float meaning: refused when an operand is of float class
};

// Whether exchanging the operands of a BinOp keeps its result.
enum class Commutes : uint8_t {
    No,
    Integers,  // on integers only (float Min/Max give the second operand of an equal pair)
    Always,
};

// Tensor element forms of a BinOp code (bit set): TensorBinOp computes the
// code element-wise on these element classes and refuses it on others.
enum TensorForm : uint8_t { kTensorInt = 1, kTensorFloat = 2 };

inline constexpr uint8_t kNoCode = 0xFF;

// ---- Rows -----------------------------------------------------------------

struct KindRow {
    const char *name;
    std::array<Role, kMaxRoles> roles{};
    uint8_t role_count = 0;
    Control control;
    Effect effect;
    Value value;
    uint8_t roads;

    constexpr KindRow(const char *n, std::initializer_list<Role> rs, Control c, Effect e, Value v, uint8_t r)
        : name(n), control(c), effect(e), value(v), roads(r) {
        for (Role x : rs) roles[role_count++] = x;
    }
    constexpr bool has(Role r) const {
        for (size_t i = 0; i < role_count; ++i)
            if (roles[i] == r) return true;
        return false;
    }
};

struct BinOpRow {
    const char *name;
    Family family;
    Float float_form;
    bool traps;         // a zero divisor stops the run with DivisionByZero
    Commutes commutes;
    uint8_t swapped;    // the code giving the same result with the operands exchanged
                        // (on every class with a meaning), or kNoCode
    uint8_t negated;    // the comparison giving the opposite answer on integers, or kNoCode
    uint8_t tensor;     // TensorForm bits
    uint8_t roads;
};

struct UnOpRow {
    const char *name;
    Family family;
    Float float_form;
    uint8_t roads;
};

// clang-format off
inline constexpr size_t kKindRows = 34;
inline constexpr std::array<KindRow, kKindRows> kKinds = [] {
    constexpr Role W = Role::Write, R = Role::Read, N = Role::Named, L = Role::NamedLow16, D = Role::Data,
                   C = Role::Code, O = Role::Offset;
    using enum Control;
    using enum Effect;
    using V = Value;
    constexpr uint8_t kFullOnly = kRoadFull, kNotSsa = kRoadFull | kRoadStencil;
    return std::array<KindRow, kKindRows>{{
//   name            roles per member (member order)  control      effect  value       roads
    {"LoadI64",      {W, D},                          Next,        Slots,  V::Int64,   kRoadsAll},  // dst := value
    {"LoadI32",      {W, D},                          Next,        Slots,  V::Int32,   kRoadsAll},
    {"LoadF64",      {W, D},                          Next,        Slots,  V::F64,     kFullOnly},
    {"LoadF32",      {W, D},                          Next,        Slots,  V::F32,     kFullOnly},
    {"LoadBool",     {W, D},                          Next,        Slots,  V::Int32,   kRoadsAll},
    {"LoadZero",     {W},                             Next,        Slots,  V::Int32,   kRoadsAll},
    {"BinOp",        {W, C, R, R},                    Next,        Slots,  V::ByBinOp, kRoadsAll},  // dst := lhs op rhs
    {"UnOp",         {W, C, R},                       Next,        Slots,  V::ByUnOp,  kRoadsAll},  // dst := op(src)
    {"Op12",         {W, D, R},                       Next,        Slots,  V::Copy,    kRoadsAll},  // dst := src
    {"Move",         {W, R},                          Next,        Slots,  V::Copy,    kRoadsAll},  // dst := src
    {"Store",        {W, R},                          Next,        Slots,  V::Copy,    kRoadsAll},  // slot addr := slot value
    {"Load",         {W, R},                          Next,        Slots,  V::Copy,    kRoadsAll},  // dst := slot addr
    {"Jump",         {O},                             Jump,        Slots,  V::None,    kNotSsa},
    {"JumpIfFalse",  {R, O},                          JumpIfFalse, Slots,  V::None,    kNotSsa},
    {"JumpIfTrue",   {R, O},                          JumpIfTrue,  Slots,  V::None,    kNotSsa},
    {"Op33",         {D, D, D, D, D, D},              Next,        Opaque, V::None,    0},
    {"TileOp",       {D, D, D, D},                    Next,        Tile,   V::None,    kFullOnly},
    {"Op50",         {D, D},                          Next,        Opaque, V::None,    0},
    {"Op60",         {D, D},                          Next,        Opaque, V::None,    0},
    {"Op61",         {D},                             Next,        Opaque, V::None,    0},
    {"Op72",         {N, D},                          Next,        Opaque, V::None,    0},
    {"Op73",         {N, D},                          Next,        Opaque, V::None,    0},
    {"Op74",         {N, D},                          Next,        Opaque, V::None,    0},
    {"Op80",         {L},                             Next,        Opaque, V::None,    0},
    {"Call",         {N, D, D, D},                    Next,        Opaque, V::None,    0},
    {"Op82",         {D, D, D, D},                    Next,        Opaque, V::None,    0},
    {"Op90",         {N, N, N},                       Next,        Opaque, V::None,    0},
    {"MatMul",       {R, R, R},                       Next,        Memory, V::None,    kFullOnly},
    {"TensorBinOp",  {R, D, R, R, D, D, D, D},        Next,        Memory, V::None,    kFullOnly},
    {"TensorReduce", {R, D, R, D, D, D},              Next,        Memory, V::None,    kFullOnly},
    {"TensorMatMul", {R, R, R, D, D, D, D, D, D},     Next,        Memory, V::None,    kFullOnly},
    {"Return",       {R},                             End,         Slots,  V::None,    kRoadsAll},
    {"ReturnVoid",   {},                              End,         Slots,  V::None,    kRoadsAll},
    {"Nop",          {},                              Next,        Slots,  V::None,    kRoadsAll},
    }};
}();

inline constexpr size_t kBinOpRows = 22;
inline constexpr std::array<BinOpRow, kBinOpRows> kBinOps = [] {
    using enum Family;
    using F = Float;
    using enum Commutes;
    constexpr uint8_t X = kNoCode, TI = kTensorInt, TF = kTensorFloat, TB = kTensorInt | kTensorFloat;
    constexpr uint8_t kNoStencil = kRoadFull | kRoadSsa;
    return std::array<BinOpRow, kBinOpRows>{{
//   name                family    float        traps  commutes  swapped negated tensor roads
    {"Add",              Arith,    F::Same,     false, Always,   0,      X,      TB,    kRoadsAll},
    {"Sub",              Arith,    F::Same,     false, No,       X,      X,      TB,    kRoadsAll},
    {"Mul",              Arith,    F::Same,     false, Always,   2,      X,      TB,    kRoadsAll},
    {"Div",              Arith,    F::Same,     true,  No,       X,      X,      TF,    kRoadsAll},
    {"Rem",              Arith,    F::None,     true,  No,       X,      X,      0,     kRoadsAll},
    {"BitAnd",           Bitwise,  F::None,     false, Always,   5,      X,      TI,    kRoadsAll},
    {"BitOr",            Bitwise,  F::None,     false, Always,   6,      X,      TI,    kRoadsAll},
    {"BitXor",           Bitwise,  F::None,     false, Always,   7,      X,      TI,    kRoadsAll},
    {"Shl",              Shift,    F::None,     false, No,       X,      X,      0,     kRoadsAll},
    {"Shr",              Shift,    F::None,     false, No,       X,      X,      0,     kRoadsAll},
    {"Eq",               Compare,  F::Bool,     false, Always,   10,     11,     0,     kRoadsAll},
    {"Ne",               Compare,  F::Bool,     false, Always,   11,     10,     0,     kNoStencil},
    {"Lt",               Compare,  F::Bool,     false, No,       14,     15,     0,     kRoadsAll},
    {"Le",               Compare,  F::Bool,     false, No,       15,     14,     0,     kNoStencil},
    {"Gt",               Compare,  F::Bool,     false, No,       12,     13,     0,     kNoStencil},
    {"Ge",               Compare,  F::Bool,     false, No,       13,     12,     0,     kNoStencil},
    {"And",              Logical,  F::Bool,     false, Always,   16,     X,      0,     kNoStencil},
    {"Or",               Logical,  F::Bool,     false, Always,   17,     X,      0,     kNoStencil},
    {"Min",              Arith,    F::Same,     false, Integers, X,      X,      TF,    kNoStencil},
    {"Max",              Arith,    F::Same,     false, Integers, X,      X,      TF,    kNoStencil},
    {"floor division",   Arith,    F::None,     true,  No,       X,      X,      0,     kNoStencil},
    {"code 21",          None,     F::None,     false, No,       X,      X,      0,     0},
    }};
}();

// Past the table: no operation.
inline constexpr BinOpRow kNoBinOp = {"no operation", Family::None, Float::None, false, Commutes::No,
                                      kNoCode, kNoCode, 0, 0};

inline constexpr size_t kUnOpRows = 12;
inline constexpr std::array<UnOpRow, kUnOpRows> kUnOps = [] {
    using enum Family;
    using F = Float;
    constexpr uint8_t kFullOnly = kRoadFull, kNoStencil = kRoadFull | kRoadSsa;
    return std::array<UnOpRow, kUnOpRows>{{
//   name        family    float         roads
    {"Neg",      Arith,    F::Same,      kRoadsAll},   // wraps; MIN stays MIN
    {"Not",      Logical,  F::None,      kRoadsAll},   // 1 when the operand is 0, else 0
    {"BitNot",   Bitwise,  F::None,      kNoStencil},
    {"Abs",      Arith,    F::Same,      kNoStencil},  // MIN stays MIN
    {"Exp",      Function, F::Function,  kFullOnly},
    {"Log",      Function, F::Function,  kFullOnly},
    {"Sqrt",     Function, F::Function,  kFullOnly},
    {"Sin",      Function, F::Function,  kFullOnly},
    {"Cos",      Function, F::Function,  kFullOnly},
    {"Tanh",     Function, F::Function,  kFullOnly},
    {"Sigmoid",  Function, F::Function,  kFullOnly},   // 1 / (1 + exp(-x))
    {"Relu",     Arith,    F::Same,      kNoStencil},  // max(x, 0) in the operand's class
    }};
}();
// clang-format on

inline constexpr UnOpRow kNoUnOp = {"no operation", Family::None, Float::None, 0};

// ---- Queries --------------------------------------------------------------

constexpr const KindRow &kind_row(size_t kind) { return kKinds[kind]; }
constexpr const BinOpRow &binop(uint8_t op) { return op < kBinOpRows ? kBinOps[op] : kNoBinOp; }
constexpr const UnOpRow &unop(uint8_t op) { return op < kUnOpRows ? kUnOps[op] : kNoUnOp; }

// Kinds.
constexpr bool writes_slot(size_t kind) { return kKinds[kind].has(Role::Write); }
constexpr bool is_jump(size_t kind) { return kKinds[kind].control != Control::Next && kKinds[kind].control != Control::End; }
constexpr bool is_cond_jump(size_t kind) {
    return kKinds[kind].control == Control::JumpIfFalse || kKinds[kind].control == Control::JumpIfTrue;
}
constexpr bool ends_function(size_t kind) { return kKinds[kind].control == Control::End; }
// Control may go on to the next instruction.
constexpr bool falls_through(size_t kind) {
    return kKinds[kind].control != Control::Jump && kKinds[kind].control != Control::End;
}
// Reads or writes memory or tile state (never moved across one another).
constexpr bool touches_memory(size_t kind) {
    return kKinds[kind].effect == Effect::Memory || kKinds[kind].effect == Effect::Tile;
}
// Writes a constant: reads nothing, writes a slot with a value of its own.
constexpr bool is_constant_load(size_t kind) {
    const Value v = kKinds[kind].value;
    return v == Value::Int64 || v == Value::Int32 || v == Value::F64 || v == Value::F32;
}
constexpr bool is_copy(size_t kind) { return kKinds[kind].value == Value::Copy; }
constexpr bool admits(size_t kind, Road road) { return (kKinds[kind].roads & road) != 0; }
// Bit k set when kind k is admitted by `road`.
constexpr uint64_t kinds_admitted(Road road) {
    uint64_t m = 0;
    for (size_t k = 0; k < kKindRows; ++k)
        if (admits(k, road)) m |= uint64_t{1} << k;
    return m;
}

// BinOp codes.
constexpr bool binop_defined(uint8_t op) { return binop(op).family != Family::None; }
constexpr bool is_comparison(uint8_t op) { return binop(op).family == Family::Compare; }
// Gives 0 or 1 whatever its operands: comparisons and logical And / Or.
constexpr bool binop_gives_bool(uint8_t op) {
    return binop(op).family == Family::Compare || binop(op).family == Family::Logical;
}
constexpr bool binop_traps(uint8_t op) { return binop(op).traps; }
constexpr bool binop_lacks_float_meaning(uint8_t op) {
    return binop_defined(op) && binop(op).float_form == Float::None;
}
// Exchanging the operands keeps the result on integers (`on_ints`), or on every class.
constexpr bool binop_commutes(uint8_t op, bool on_ints) {
    return binop(op).commutes == Commutes::Always || (on_ints && binop(op).commutes == Commutes::Integers);
}

// UnOp codes.
constexpr bool unop_defined(uint8_t op) { return unop(op).family != Family::None; }
constexpr bool unop_gives_bool(uint8_t op) { return unop(op).family == Family::Logical; }
constexpr bool is_float_function(uint8_t op) { return unop(op).float_form == Float::Function; }
constexpr bool unop_lacks_float_meaning(uint8_t op) { return unop_defined(op) && unop(op).float_form == Float::None; }

// Kind and code together (op is the code of a BinOp or UnOp, else ignored).
// Stops the run (DivisionByZero) for some operand values.
constexpr bool may_trap(size_t kind, uint8_t op) { return kKinds[kind].value == Value::ByBinOp && binop_traps(op); }
// Has no float meaning: refused when an operand slot is of float class.
constexpr bool lacks_float_meaning(size_t kind, uint8_t op) {
    if (kKinds[kind].value == Value::ByBinOp) return binop_lacks_float_meaning(op);
    return kKinds[kind].value == Value::ByUnOp && unop_lacks_float_meaning(op);
}
// Gives 0 or 1, or a 32-bit integer, by nature (not by copying a source).
constexpr bool narrow_by_nature(size_t kind, uint8_t op) {
    switch (kKinds[kind].value) {
    case Value::Int32: return true;
    case Value::ByBinOp: return binop_gives_bool(op);
    case Value::ByUnOp: return unop_gives_bool(op);
    default: return false;
    }
}
// Its only effect is the slot it writes, and it never stops the run: an
// instruction whose slot nothing reads may be dropped.
constexpr bool is_pure(size_t kind, uint8_t op) {
    const KindRow &r = kKinds[kind];
    return r.effect == Effect::Slots && r.control == Control::Next && r.has(Role::Write) && !may_trap(kind, op);
}
// The road takes the instruction (its kind, and its code where it has one).
constexpr bool road_takes(Road road, size_t kind, uint8_t op) {
    if (!admits(kind, road)) return false;
    if (kKinds[kind].value == Value::ByBinOp) return (binop(op).roads & road) != 0;
    if (kKinds[kind].value == Value::ByUnOp) return (unop(op).roads & road) != 0;
    return true;
}

// ---- Checks that pin the table ----------------------------------------

constexpr bool rows_well_formed() {
    for (size_t k = 0; k < kKindRows; ++k) {
        const KindRow &r = kKinds[k];
        int writes = 0, codes = 0, offsets = 0;
        for (size_t i = 0; i < r.role_count; ++i) {
            writes += r.roles[i] == Role::Write;
            codes += r.roles[i] == Role::Code;
            offsets += r.roles[i] == Role::Offset;
        }
        // At most one written slot; a written slot has a value, and only then.
        if (writes > 1 || (writes == 1) != (r.value != Value::None)) return false;
        // A code exactly where the value follows it.
        if ((codes == 1) != (r.value == Value::ByBinOp || r.value == Value::ByUnOp) || codes > 1) return false;
        // An offset exactly on the jumps.
        if ((offsets == 1) != is_jump(k) || offsets > 1) return false;
        // Reads at most three slots (the slot rules keep three).
        int reads = 0;
        for (size_t i = 0; i < r.role_count; ++i) reads += r.roles[i] == Role::Read;
        if (reads + (r.effect == Effect::Tile ? 2 : 0) > 3) return false;
        // A copy reads exactly one slot.
        if (r.value == Value::Copy && reads != 1) return false;
    }
    return true;
}
static_assert(rows_well_formed(), "a kind row's roles disagree with its columns");

// The conditional jumps read exactly their condition.
static_assert(kKinds[13].control == Control::JumpIfFalse && kKinds[14].control == Control::JumpIfTrue);

// Swapped and negated codes come in pairs, and a commutative code is its own swap.
constexpr bool pairs_hold() {
    for (size_t op = 0; op < kBinOpRows; ++op) {
        const BinOpRow &r = kBinOps[op];
        if (r.swapped != kNoCode && kBinOps[r.swapped].swapped != op) return false;
        if (r.negated != kNoCode && kBinOps[r.negated].negated != op) return false;
        if ((r.commutes == Commutes::Always) != (r.swapped == op)) return false;
        if (r.negated != kNoCode && r.family != Family::Compare) return false;
    }
    return true;
}
static_assert(pairs_hold(), "swapped or negated codes that do not pair up");

// Code relies on these orders: the comparisons are Eq Ne Lt Le Gt Ge in a row
// (setcc and key tables are indexed by op - Eq), and floor division is code 20.
constexpr bool comparisons_in_a_row() {
    constexpr const char *kNames[] = {"Eq", "Ne", "Lt", "Le", "Gt", "Ge"};
    for (size_t k = 0; k < 6; ++k) {
        const char *a = kBinOps[10 + k].name, *b = kNames[k];
        while (*a && *a == *b) ++a, ++b;
        if (*a != *b || kBinOps[10 + k].family != Family::Compare) return false;
    }
    for (size_t op = 0; op < kBinOpRows; ++op)
        if ((op < 10 || op > 15) && kBinOps[op].family == Family::Compare) return false;
    return true;
}
static_assert(comparisons_in_a_row());
static_assert(kBinOps[20].traps && binop_defined(20) && !binop_defined(21));

}  // namespace types::ops
