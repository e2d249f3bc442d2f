// The instruction table: one row per kind, in kind-index order (the order of
// Instr::Variant). Everything that needs to know a kind's name, opcode byte or
// record layout reads this table: the name printer, the wire reader and the
// wire writer. Private to the types component.
//
// Record layout. A record is the opcode byte followed by the fields of the
// kind, packed without gaps, little-endian. A row lists one field per struct
// member, in member order, which is also wire order; the reader and writer
// bind the list to the members by position, and a compile-time check keeps
// each field's width equal to its member's type.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>

#include "types/types.hpp"

namespace types::table {

enum class Field : uint8_t {
    Slot,        // u16 slot number
    U8, U16, U32, U64, I32, I64,
    F32, F64,    // IEEE-754 bits
    Bool,        // one byte: reads any non-zero byte as true, writes 0 or 1
    // One-byte operation codes with the bound the reader enforces.
    BinOpCode,   // below 22
    UnOpCode,    // below 12
    ReduceCode,  // below 4
    DTypeCode,   // below 13
    LayoutCode,  // below 2
    Op12Kind,    // below 4
    TileKind,    // below 13
    // Shape lists of u64 extents. ShapeHead is a u16 count n followed by n
    // extents; each ShapeTail that follows it in the row holds exactly n more.
    ShapeHead,
    ShapeTail,
};

// Exclusive upper bound of a code field; 0 for fields that are not codes.
constexpr unsigned code_bound(Field f) {
    switch (f) {
    case Field::BinOpCode: return kBinOpCodeCount;
    case Field::UnOpCode: return kUnOpCodeCount;
    case Field::ReduceCode: return kReduceCodeCount;
    case Field::DTypeCode: return kDTypeCodeCount;
    case Field::LayoutCode: return kLayoutCodeCount;
    case Field::Op12Kind: return 4;
    case Field::TileKind: return 13;
    default: return 0;
    }
}

// Bytes a field takes when its shape lists are empty.
constexpr size_t fixed_width(Field f) {
    switch (f) {
    case Field::U8: case Field::Bool: case Field::BinOpCode: case Field::UnOpCode:
    case Field::ReduceCode: case Field::DTypeCode: case Field::LayoutCode:
    case Field::Op12Kind: case Field::TileKind:
        return 1;
    case Field::Slot: case Field::U16: case Field::ShapeHead: return 2;
    case Field::U32: case Field::I32: case Field::F32: return 4;
    case Field::U64: case Field::I64: case Field::F64: return 8;
    case Field::ShapeTail: return 0;
    }
    return 0;
}

inline constexpr size_t kMaxFields = 9;

struct KindRow {
    const char *name;
    uint8_t opcode;
    uint8_t length;  // record length; for kinds with shape lists, the length with n = 0
    uint8_t field_count = 0;
    std::array<Field, kMaxFields> fields{};

    constexpr KindRow(const char *n, uint8_t op, uint8_t len, std::initializer_list<Field> fs)
        : name(n), opcode(op), length(len) {
        for (Field f : fs) fields[field_count++] = f;
    }
    // Record bytes per unit of the shape count: 8 for each list in the row.
    constexpr size_t bytes_per_extent() const {
        size_t lists = 0;
        for (size_t i = 0; i < field_count; ++i)
            if (fields[i] == Field::ShapeHead || fields[i] == Field::ShapeTail) ++lists;
        return 8 * lists;
    }
};

// clang-format off
inline constexpr std::array<KindRow, kInstrKindCount> kKinds = [] {
    using enum Field;
    return std::array<KindRow, kInstrKindCount>{{
//   name            opcode len   fields, in member and wire order
    {"LoadI64",      0x01, 11, {Slot, I64}},
    {"LoadI32",      0x02,  7, {Slot, I32}},
    {"LoadF64",      0x03, 11, {Slot, F64}},
    {"LoadF32",      0x04,  7, {Slot, F32}},
    {"LoadBool",     0x05,  4, {Slot, Bool}},
    {"LoadZero",     0x06,  3, {Slot}},
    {"BinOp",        0x10,  8, {Slot, BinOpCode, Slot, Slot}},
    {"UnOp",         0x11,  6, {Slot, UnOpCode, Slot}},
    {"Op12",         0x12,  6, {Slot, Op12Kind, Slot}},
    {"Move",         0x20,  5, {Slot, Slot}},
    {"Store",        0x21,  5, {Slot, Slot}},
    {"Load",         0x22,  5, {Slot, Slot}},
    {"Jump",         0x30,  5, {I32}},
    {"JumpIfFalse",  0x31,  7, {Slot, I32}},
    {"JumpIfTrue",   0x32,  7, {Slot, I32}},
    {"Op33",         0x33, 43, {U64, U64, U16, U64, U64, U64}},
    {"TileOp",       0x40,  8, {TileKind, U16, U16, U16}},
    {"Op50",         0x50,  7, {U32, U16}},
    {"Op60",         0x60,  4, {U16, U8}},
    {"Op61",         0x61,  3, {U16}},
    {"Op72",         0x72, 11, {Slot, U64}},
    {"Op73",         0x73, 11, {Slot, U64}},
    {"Op74",         0x74, 11, {Slot, U64}},
    {"Op80",         0x80,  9, {U64}},
    {"Call",         0x81, 15, {Slot, U64, Slot, U16}},
    {"Op82",         0x82, 17, {U32, U64, U16, U16}},
    {"Op90",         0x90,  7, {Slot, Slot, Slot}},
    {"MatMul",       0x91,  7, {Slot, Slot, Slot}},
    {"TensorBinOp",  0xA0, 11, {Slot, BinOpCode, Slot, Slot, DTypeCode, ShapeHead, ShapeTail, ShapeTail}},
    {"TensorReduce", 0xA1, 17, {Slot, ReduceCode, Slot, U64, DTypeCode, ShapeHead}},
    {"TensorMatMul", 0xA2, 34, {Slot, Slot, Slot, U64, U64, U64, DTypeCode, LayoutCode, LayoutCode}},
    {"Return",       0x70,  3, {Slot}},
    {"ReturnVoid",   0x71,  1, {}},
    {"Nop",          0x00,  1, {}},
    }};
}();
// clang-format on

// ---- Checks that pin the table ----------------------------------------

constexpr bool lengths_match_fields() {
    for (const KindRow &r : kKinds) {
        size_t len = 1;
        for (size_t i = 0; i < r.field_count; ++i) len += fixed_width(r.fields[i]);
        if (len != r.length) return false;
    }
    return true;
}
static_assert(lengths_match_fields(), "a row's length disagrees with its fields");

// A ShapeTail always follows a ShapeHead; a row has at most one ShapeHead.
constexpr bool shape_fields_well_formed() {
    for (const KindRow &r : kKinds) {
        int heads = 0;
        for (size_t i = 0; i < r.field_count; ++i) {
            if (r.fields[i] == Field::ShapeHead) ++heads;
            if (r.fields[i] == Field::ShapeTail && heads == 0) return false;
        }
        if (heads > 1) return false;
    }
    return true;
}
static_assert(shape_fields_well_formed());

static_assert(kKinds[kTensorBinOp].bytes_per_extent() == 24);
static_assert(kKinds[kTensorReduce].bytes_per_extent() == 8);

// The operation table (op_table.hpp) has one row per kind in the same order,
// with a role for every field: slot roles on slot fields, the code on the
// operation code, the offset on the jump offset.
constexpr bool same_text(const char *a, const char *b) {
    while (*a && *a == *b) ++a, ++b;
    return *a == *b;
}
constexpr bool op_rows_match() {
    using ops::Role;
    for (size_t k = 0; k < kKinds.size(); ++k) {
        const KindRow &wire = kKinds[k];
        const ops::KindRow &op = ops::kKinds[k];
        if (!same_text(wire.name, op.name) || wire.field_count != op.role_count) return false;
        for (size_t i = 0; i < wire.field_count; ++i) {
            const Field f = wire.fields[i];
            switch (op.roles[i]) {
            case Role::Write: case Role::Read: case Role::Named:
                if (f != Field::Slot) return false;
                break;
            case Role::NamedLow16: if (f != Field::U64) return false; break;
            case Role::Offset: if (f != Field::I32) return false; break;
            case Role::Code:
                if (f != (op.value == ops::Value::ByBinOp ? Field::BinOpCode : Field::UnOpCode)) return false;
                break;
            case Role::Data: break;
            }
        }
    }
    return true;
}
static_assert(op_rows_match(), "the operation table and the record layouts disagree on a kind");

// Opcode byte -> kind index, or -1 for a byte that is not an instruction.
constexpr std::array<int8_t, 256> make_opcode_map() {
    std::array<int8_t, 256> m{};
    for (auto &e : m) e = -1;
    for (size_t k = 0; k < kKinds.size(); ++k) m[kKinds[k].opcode] = static_cast<int8_t>(k);
    return m;
}
inline constexpr std::array<int8_t, 256> kOpcodeToKind = make_opcode_map();

constexpr bool opcodes_unique() {
    for (size_t k = 0; k < kKinds.size(); ++k)
        if (kOpcodeToKind[kKinds[k].opcode] != static_cast<int8_t>(k)) return false;
    return true;
}
static_assert(opcodes_unique(), "two kinds share an opcode byte");

}  // namespace types::table
