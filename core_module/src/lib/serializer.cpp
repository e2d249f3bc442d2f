// Instruction tuples from Python to trace wire bytes, and the stream helpers
// the core functions read traces with.
//
// A tuple is (name, operands...). Every operand is converted first, in tuple
// order, and only then are the names among them looked up, so a conversion
// error always wins over an unknown name. Items beyond those a name uses are
// ignored. An unknown name (of an instruction, operation, dtype or layout)
// raises ValueError with a note listing the names accepted there.
#include <array>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "binding/binding.hpp"
#include "lib/core_functions.hpp"
#include "lib/core_serializer.hpp"
#include "types/panic.hpp"

namespace tarquel_core {

// ======================================================================
// Stream helpers
// ======================================================================

std::optional<std::vector<uint8_t>> serialize_instrs(const std::vector<types::Instr> &instrs) {
    return types::serialize_stream(instrs);
}

std::variant<std::vector<types::Instr>, std::string> deserialize_stream(const uint8_t *bytes, size_t len) {
    types::StreamResult r = types::deserialize_stream(bytes, len);
    if (!r.error_pos) return std::move(r.instrs);
    char text[96];
    std::snprintf(text, sizeof text, "Failed to deserialize instruction at offset %zu (byte: 0x%02x)", *r.error_pos,
                  unsigned{bytes[*r.error_pos]});
    return std::string(text);
}

namespace {

// ======================================================================
// Name tables
// ======================================================================

struct NameCode {
    std::string_view name;
    uint8_t code;
};

constexpr std::array kBinOpNames = std::to_array<NameCode>({
    {"add", 0}, {"sub", 1}, {"mul", 2}, {"div", 3}, {"rem", 4},
    {"bitand", 5}, {"bitor", 6}, {"bitxor", 7}, {"shl", 8}, {"shr", 9},
    {"eq", 10}, {"ne", 11}, {"lt", 12}, {"le", 13}, {"gt", 14}, {"ge", 15},
    {"and", 16}, {"or", 17}, {"min", 18}, {"max", 19},
});

constexpr std::array kUnOpNames = std::to_array<NameCode>({
    {"neg", 0}, {"not", 1}, {"bitnot", 2}, {"abs", 3}, {"exp", 4}, {"log", 5},
    {"sqrt", 6}, {"sin", 7}, {"cos", 8}, {"tanh", 9}, {"sigmoid", 10}, {"relu", 11},
});

constexpr std::array kReduceNames = std::to_array<NameCode>({{"sum", 0}, {"max", 1}, {"min", 2}, {"mean", 3}});

// Code 8 has no name.
constexpr std::array kDTypeNames = std::to_array<NameCode>({
    {"i8", 0}, {"int8", 0}, {"i16", 1}, {"int16", 1}, {"i32", 2}, {"int32", 2},
    {"i64", 3}, {"int64", 3}, {"u8", 4}, {"uint8", 4}, {"u16", 5}, {"uint16", 5},
    {"u32", 6}, {"uint32", 6}, {"u64", 7}, {"uint64", 7}, {"f32", 9}, {"float32", 9},
    {"f64", 10}, {"float64", 10}, {"bf16", 11}, {"bfloat16", 11}, {"bool", 12},
});

constexpr std::array kLayoutNames = std::to_array<NameCode>({
    {"RowMajor", 0}, {"row_major", 0}, {"ColMajor", 1}, {"col_major", 1},
});

// The note of an unknown name: "accepted: a, b, c" over the names `names`
// yields, in table order.
template <class Table, class Name>
std::string accepted_note(const Table &table, Name name_of, std::string_view also = {}) {
    std::string note = "accepted:";
    const char *sep = " ";
    for (const auto &e : table) {
        note.append(sep).append(name_of(e));
        sep = ", ";
    }
    if (!also.empty()) note.append(sep).append(also);
    return note;
}

// The code of `name`, or ValueError "{what}: {name}" with a note naming what
// the table accepts (and `also`, a name handled before the table).
template <size_t N>
uint8_t lookup(const std::array<NameCode, N> &table, const std::string &name, const char *what,
               std::string_view also = {}) {
    for (const NameCode &e : table)
        if (e.name == name) return e.code;
    throw binding::value_error(std::string(what) + ": " + name,
                               accepted_note(table, [](const NameCode &e) { return e.name; }, also));
}

// ======================================================================
// Operand reading
// ======================================================================

// Item `i` of a tuple, converted to T. A missing item raises the
// interpreter's IndexError ("tuple index out of range").
template <class T>
T operand(PyObject *tuple, Py_ssize_t i) {
    PyObject *o = PyTuple_GetItem(tuple, i);  // borrowed
    if (!o) binding::throw_error_set();
    return binding::Convert<T>::from(o);
}

using Shape = std::vector<uint64_t>;

// The wire record counts shape entries in 16 bits.
void check_shape_length(const Shape &s, const char *which) {
    if (s.size() > 0xFFFF)
        throw binding::value_error(std::string(which) + " has " + std::to_string(s.size()) +
                                   " entries; a shape holds at most 65535");
}

types::Instr tensor_binop(PyObject *t) {
    auto dst = operand<uint16_t>(t, 1);
    auto op = operand<std::string>(t, 2);
    auto lhs = operand<uint16_t>(t, 3);
    auto rhs = operand<uint16_t>(t, 4);
    auto dtype = operand<std::string>(t, 5);
    auto lhs_shape = operand<Shape>(t, 6);
    auto rhs_shape = operand<Shape>(t, 7);
    auto out_shape = operand<Shape>(t, 8);
    uint8_t op_code = lookup(kBinOpNames, op, "Unknown tensor_binop operation");
    uint8_t dtype_code = lookup(kDTypeNames, dtype, "Unknown tensor_binop dtype");
    // One entry count covers all three lists in the record: lists of different
    // lengths (broadcasting shapes) cannot be written without changing them.
    if (lhs_shape.size() != rhs_shape.size() || lhs_shape.size() != out_shape.size())
        throw binding::value_error("tensor_binop shape lists differ in length: lhs " +
                                   std::to_string(lhs_shape.size()) + ", rhs " + std::to_string(rhs_shape.size()) +
                                   ", out " + std::to_string(out_shape.size()));
    check_shape_length(lhs_shape, "tensor_binop lhs shape");
    return types::Instr::TensorBinOp{dst, op_code, lhs, rhs, dtype_code,
                                     std::move(lhs_shape), std::move(rhs_shape), std::move(out_shape)};
}

types::Instr tensor_reduce(PyObject *t) {
    auto dst = operand<uint16_t>(t, 1);
    auto op = operand<std::string>(t, 2);
    auto src = operand<uint16_t>(t, 3);
    auto axis = operand<uint64_t>(t, 4);
    auto dtype = operand<std::string>(t, 5);
    auto shape = operand<Shape>(t, 6);
    uint8_t op_code = lookup(kReduceNames, op, "Unknown tensor_reduce operation");
    uint8_t dtype_code = lookup(kDTypeNames, dtype, "Unknown tensor_reduce dtype");
    check_shape_length(shape, "tensor_reduce shape");
    return types::Instr::TensorReduce{dst, op_code, src, axis, dtype_code, std::move(shape)};
}

types::Instr tensor_matmul(PyObject *t) {
    auto dst = operand<uint16_t>(t, 1);
    auto lhs = operand<uint16_t>(t, 2);
    auto rhs = operand<uint16_t>(t, 3);
    auto m = operand<uint64_t>(t, 4);
    auto n = operand<uint64_t>(t, 5);
    auto k = operand<uint64_t>(t, 6);
    auto dtype = operand<std::string>(t, 7);
    auto lhs_layout = operand<std::string>(t, 8);
    auto rhs_layout = operand<std::string>(t, 9);
    uint8_t dtype_code = lookup(kDTypeNames, dtype, "Unknown tensor_matmul dtype");
    uint8_t lhs_code = lookup(kLayoutNames, lhs_layout, "Unknown tensor_matmul lhs_layout");
    uint8_t rhs_code = lookup(kLayoutNames, rhs_layout, "Unknown tensor_matmul rhs_layout");
    return types::Instr::TensorMatMul{dst, lhs, rhs, m, n, k, dtype_code, lhs_code, rhs_code};
}

// ---- Instruction names --------------------------------------------------
// One reader per name: the operands in tuple order, all converted before a
// name among them is looked up.

using I = types::Instr;

I read_nop(PyObject *) { return I::Nop{}; }
// (name, slot, operand): a constant load, or a move, store or load of slots.
template <class Record, class Operand>
I read_pair(PyObject *t) {
    auto slot = operand<uint16_t>(t, 1);
    return Record{slot, operand<Operand>(t, 2)};
}
I read_load_f32(PyObject *t) {
    auto dst = operand<uint16_t>(t, 1);
    return I::LoadF32{dst, static_cast<float>(operand<double>(t, 2))};  // nearest; beyond range: infinity
}
I read_binop(PyObject *t) {
    auto dst = operand<uint16_t>(t, 1);
    auto op = operand<std::string>(t, 2);
    auto lhs = operand<uint16_t>(t, 3);
    auto rhs = operand<uint16_t>(t, 4);
    if (op == "matmul") return I::MatMul{dst, lhs, rhs};
    return I::BinOp{dst, lookup(kBinOpNames, op, "Unknown binop", "matmul"), lhs, rhs};
}
I read_unop(PyObject *t) {
    auto dst = operand<uint16_t>(t, 1);
    auto op = operand<std::string>(t, 2);
    auto src = operand<uint16_t>(t, 3);
    return I::UnOp{dst, lookup(kUnOpNames, op, "Unknown unop"), src};
}
I read_return(PyObject *t) { return I::Return{operand<uint16_t>(t, 1)}; }

struct InstrName {
    std::string_view name;
    I (*read)(PyObject *tuple);
};

constexpr std::array kInstrNames = std::to_array<InstrName>({
    {"nop", read_nop},
    {"load_i64", read_pair<I::LoadI64, int64_t>},
    {"load_i32", read_pair<I::LoadI32, int32_t>},
    {"load_f64", read_pair<I::LoadF64, double>},
    {"load_f32", read_load_f32},
    {"load_bool", read_pair<I::LoadBool, bool>},
    {"binop", read_binop},
    {"unop", read_unop},
    {"move", read_pair<I::Move, uint16_t>},
    {"store", read_pair<I::Store, uint16_t>},  // (addr, value)
    {"load", read_pair<I::Load, uint16_t>},    // (dst, addr)
    {"return", read_return},
    {"tensor_binop", tensor_binop},
    {"tensor_reduce", tensor_reduce},
    {"tensor_matmul", tensor_matmul},
});

// One tuple to its instruction.
types::Instr from_tuple(PyObject *t) {
    const std::string name = operand<std::string>(t, 0);
    for (const InstrName &e : kInstrNames)
        if (e.name == name) return e.read(t);
    throw binding::value_error("Unknown instruction opcode: " + name,
                               accepted_note(kInstrNames, [](const InstrName &e) { return e.name; }));
}

// ======================================================================
// serialize_instructions
// ======================================================================

constexpr binding::Signature serialize_sig{"serialize_instructions", {"instrs"}};

binding::Ref serialize_instructions(binding::Args &a) {
    const auto items = a.get<std::vector<binding::Ref>>(0);
    std::vector<uint8_t> out;
    for (const binding::Ref &item : items) {
        if (!PyTuple_Check(item.get())) binding::throw_cannot_convert(item.get(), "PyTuple");
        const types::Instr instr = from_tuple(item.get());
        std::optional<std::vector<uint8_t>> record = types::serialize_instr(instr);
        // Every case the record cannot carry was refused above.
        TQ_CHECK(record, "instruction %s from a tuple has no wire record", types::instr_kind_name(instr.kind()));
        out.insert(out.end(), record->begin(), record->end());
    }
    return binding::to_bytes(out.data(), out.size());
}

}  // namespace

namespace records {
PyMethodDef serialize_instructions = binding::function<serialize_sig, tarquel_core::serialize_instructions>(
    "serialize_instructions(instrs)\n--\n\nSerialize a list of instruction tuples into the compact binary format.");
}  // namespace records

}  // namespace tarquel_core
