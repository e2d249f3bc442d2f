// The planner's opcode table and kind table, as data.
//
// Each opcode names an operation, a kind and the operands it writes and
// reads. Opcodes missing from the rows are "unknown" Scalar operations that
// touch no slot. Opcodes 65/22 share the name "max" and 66/21 the name "min";
// they differ in kind.
#include <array>

#include "phase3_jit/tier4/tier4_phases.hpp"
#include "types/panic.hpp"

namespace phase3_jit {

namespace {

using tier4::OpInfo;
using tier4::Operands;
using K = Tier4OpKind;

constexpr std::array<Tier4KindInfo, 8> kKinds{{
    {"elementwise", 1, 5.0, true},       // Elementwise
    {"reduction", 2, 100.0, false},      // Reduction
    {"linear_algebra", 3, 1000.0, false},  // LinearAlgebra
    {"stencil", 2, 50.0, false},         // Stencil
    {"transcendental", 2, 20.0, true},   // Transcendental
    {"scalar", 0, 1.0, false},           // Scalar
    {"fma_chain", 2, 10.0, true},        // FmaChain
    {"logical", 1, 3.0, true},           // Logical
}};

struct OpRow {
    uint8_t first, last;  // opcode range, inclusive
    OpInfo info;
};

constexpr OpInfo op(std::string_view name, K kind, Operands operands) { return {name, kind, operands, false}; }

constexpr OpRow kRows[] = {
    {1, 2, op("load", K::Elementwise, Operands::Dst)},
    {3, 3, {"move", K::Elementwise, Operands::DstSrc, true}},
    {4, 4, op("store", K::Elementwise, Operands::DstSrc)},
    {16, 16, op("add", K::Elementwise, Operands::DstSrc2)},
    {17, 17, op("sub", K::Elementwise, Operands::DstSrc2)},
    {18, 18, op("mul", K::Elementwise, Operands::DstSrc2)},
    {19, 19, op("div", K::Elementwise, Operands::DstSrc2)},
    {20, 20, op("rem", K::Elementwise, Operands::DstSrc2)},
    {21, 21, op("min", K::Elementwise, Operands::DstSrc2)},
    {22, 22, op("max", K::Elementwise, Operands::DstSrc2)},
    {23, 23, op("lt", K::Logical, Operands::DstSrc2)},
    {24, 24, op("le", K::Logical, Operands::DstSrc2)},
    {25, 25, op("gt", K::Logical, Operands::DstSrc2)},
    {26, 26, op("ge", K::Logical, Operands::DstSrc2)},
    {27, 27, op("eq", K::Logical, Operands::DstSrc2)},
    {28, 28, op("ne", K::Logical, Operands::DstSrc2)},
    {29, 29, op("and", K::Logical, Operands::DstSrc2)},
    {30, 30, op("or", K::Logical, Operands::DstSrc2)},
    {31, 31, op("xor", K::Logical, Operands::DstSrc2)},
    {32, 32, op("matmul", K::LinearAlgebra, Operands::DstSrc2)},
    {33, 35, op("", K::Scalar, Operands::Barrier)},
    {48, 48, op("neg", K::Elementwise, Operands::DstSrc)},
    {49, 49, op("abs", K::Elementwise, Operands::DstSrc)},
    {50, 50, op("not", K::Logical, Operands::DstSrc)},
    {51, 51, op("sin", K::Transcendental, Operands::DstSrc)},
    {52, 52, op("cos", K::Transcendental, Operands::DstSrc)},
    {53, 53, op("exp", K::Transcendental, Operands::DstSrc)},
    {54, 54, op("log", K::Transcendental, Operands::DstSrc)},
    {55, 55, op("tanh", K::Transcendental, Operands::DstSrc)},
    {56, 56, op("sigmoid", K::Transcendental, Operands::DstSrc)},
    {57, 63, op("unknown", K::Scalar, Operands::DstSrc)},
    {64, 64, op("sum", K::Reduction, Operands::DstSrc)},
    {65, 65, op("max", K::Reduction, Operands::DstSrc)},
    {66, 66, op("min", K::Reduction, Operands::DstSrc)},
    {67, 79, op("reduce", K::Reduction, Operands::DstSrc)},
};

constexpr std::array<OpInfo, 256> build_op_table() {
    std::array<OpInfo, 256> t{};
    for (OpInfo &i : t) i = op("unknown", K::Scalar, Operands::None);
    for (const OpRow &r : kRows)
        for (unsigned c = r.first; c <= r.last; c++) t[c] = r.info;
    return t;
}
constexpr std::array<OpInfo, 256> kOpTable = build_op_table();

}  // namespace

const Tier4KindInfo &tier4_kind_info(Tier4OpKind kind) {
    const auto k = static_cast<size_t>(kind);
    TQ_CHECK(k < kKinds.size(), "tier-4 kind %zu out of range", k);
    return kKinds[k];
}

const OpInfo &tier4::op_info(uint8_t opcode) { return kOpTable[opcode]; }

}  // namespace phase3_jit
