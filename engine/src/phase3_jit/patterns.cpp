// Pattern kernels (see patterns.hpp): the pattern and operation tables, the
// program each row describes, and the run that places the caller's operands
// in cells.
#include "phase3_jit/patterns.hpp"

#include <algorithm>
#include <array>
#include <cstdint>

#include "types/panic.hpp"

namespace phase3_jit {

namespace {

using types::BinOpKind;
using types::Instr;

constexpr uint8_t kPatternOp = 0xFF;  // a step that takes the pattern's operation

// One step of a program: cell 0 := cell lhs op cell rhs (cells by input index).
struct Step {
    uint8_t op;  // a BinOpKind code, or kPatternOp
    types::Slot lhs, rhs;
};

constexpr uint8_t code(BinOpKind k) { return static_cast<uint8_t>(k); }

// Columns: pattern, name, input cells, the caller operand feeding each input,
// the steps in order.
struct PatternRow {
    Pattern pattern;
    const char *name;
    uint16_t inputs;
    std::array<uint8_t, 3> operand_of_input;
    std::array<Step, 2> steps;
    uint8_t step_count;
};

constexpr PatternRow kPatterns[] = {
    {Pattern::Fma, "fma", 3, {1, 2, 3}, {{{code(BinOpKind::Mul), 0, 1}, {code(BinOpKind::Add), 0, 2}}}, 2},
    {Pattern::Matmul, "matmul", 3, {1, 2, 0}, {{{code(BinOpKind::Mul), 0, 1}, {code(BinOpKind::Add), 2, 0}}}, 2},
    {Pattern::Reduction, "reduction", 2, {0, 1}, {{{kPatternOp, 0, 1}}}, 1},
    {Pattern::Elementwise, "elementwise", 2, {1, 2}, {{{kPatternOp, 0, 1}}}, 1},
};

constexpr bool rows_in_enum_order() {
    for (size_t i = 0; i < std::size(kPatterns); ++i)
        if (static_cast<size_t>(kPatterns[i].pattern) != i) return false;
    return true;
}
static_assert(rows_in_enum_order(), "kPatterns is indexed by Pattern");

// Columns: name, operation, taken by "elementwise", taken by "reduction".
struct OpRow {
    const char *name;
    BinOpKind op;
    bool elementwise, reduction;
};

constexpr OpRow kOps[] = {
    {"add", BinOpKind::Add, true, true},  {"sub", BinOpKind::Sub, true, false},
    {"mul", BinOpKind::Mul, true, false}, {"div", BinOpKind::Div, true, false},
    {"min", BinOpKind::Min, true, true},  {"max", BinOpKind::Max, true, true},
};

const PatternRow &row_of(Pattern p) { return kPatterns[static_cast<size_t>(p)]; }

constexpr uint8_t kF64 = static_cast<uint8_t>(types::DType::F64);

}  // namespace

std::optional<Pattern> find_pattern(std::string_view name) {
    for (const PatternRow &r : kPatterns)
        if (name == r.name) return r.pattern;
    return std::nullopt;
}

const char *pattern_name(Pattern p) { return row_of(p).name; }

std::optional<BinOpKind> pattern_op(Pattern p, std::string_view name) {
    for (const OpRow &r : kOps) {
        if (name != r.name) continue;
        if ((p == Pattern::Elementwise && r.elementwise) || (p == Pattern::Reduction && r.reduction)) return r.op;
        return std::nullopt;
    }
    return std::nullopt;
}

PatternProgram pattern_program(Pattern p, BinOpKind op) {
    const PatternRow &r = row_of(p);
    PatternProgram prog{{}, r.inputs};
    for (uint8_t s = 0; s < r.step_count; ++s) {
        const Step &st = r.steps[s];
        const uint8_t step_op = st.op == kPatternOp ? code(op) : st.op;
        prog.code.push_back(Instr::TensorBinOp{0, step_op, st.lhs, st.rhs, kF64, {1}, {1}, {1}});
    }
    prog.code.push_back(Instr::ReturnVoid{});
    return prog;
}

size_t pattern_operand_count(Pattern p) {
    const PatternRow &r = row_of(p);
    return size_t{1} + *std::max_element(r.operand_of_input.begin(), r.operand_of_input.begin() + r.inputs);
}

types::Result<double, types::RuntimeError> run_pattern(const TranslatedFn &fn, Pattern p,
                                                        std::span<const double> operands) {
    const PatternRow &r = row_of(p);
    TQ_CHECK(operands.size() >= pattern_operand_count(p), "pattern %s reads %zu operands, got %zu", r.name,
             pattern_operand_count(p), operands.size());
    std::array<double, 3> cells{};
    std::array<types::Value, 3> addresses;
    for (uint16_t i = 0; i < r.inputs; ++i) {
        cells[i] = operands[r.operand_of_input[i]];
        addresses[i] = types::Value::make_i64(static_cast<int64_t>(reinterpret_cast<uintptr_t>(&cells[i])));
    }
    auto ran = execute(fn, std::span<const types::Value>(addresses.data(), r.inputs));
    if (!ran) return types::err(std::move(ran.error()));
    return cells[0];
}

}  // namespace phase3_jit
