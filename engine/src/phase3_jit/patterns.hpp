// Pattern kernels: a small fixed program per named computation, for callers
// that name a pattern instead of writing a trace.
//
// A pattern program takes in slots 0 .. p-1 the addresses of p f64 cells, its
// inputs in program order; it computes with F64 TensorBinOp instructions of
// one element, leaves its result in cell 0 and ends with ReturnVoid. Slots are
// integer class, so the values themselves never sit in a slot: they travel
// through the cells.
//
//   pattern        inputs     cell 0 becomes   the caller's operands (result
//                                              first) feeding the inputs
//   "fma"          a, b, c    a * b + c        [dst, a, b, c]: 1, 2, 3
//   "matmul"       A, B, C    C + A * B        [C, A, B]:      1, 2, 0
//   "elementwise"  a, b       a op b           [dst, a, b]:    1, 2
//   "reduction"    dst, src   dst op src       [dst, src]:     0, 1
//
// "fma" and "matmul" differ only in the operand order of the add. Min and max
// keep the rule of the x86 instructions tensor code uses: the second operand
// when either is NaN.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "phase3_jit/exec.hpp"
#include "types/result.hpp"
#include "types/types.hpp"

namespace phase3_jit {

enum class Pattern : uint8_t { Fma, Matmul, Reduction, Elementwise };

// The pattern called `name` (exact, case-sensitive), or nothing.
std::optional<Pattern> find_pattern(std::string_view name);

// "fma", "matmul", "reduction" or "elementwise".
const char *pattern_name(Pattern p);

// The operation `name` stands for in pattern p: "elementwise" takes add, sub,
// mul, div, min and max, "reduction" add, min and max. Nothing for any other
// name, and for the patterns without an operation (fma, matmul).
std::optional<types::BinOpKind> pattern_op(Pattern p, std::string_view name);

struct PatternProgram {
    std::vector<types::Instr> code;
    uint16_t param_count;  // inputs: slot i holds the address of input cell i
};

// The program of pattern p; `op` is its operation (ignored by fma and matmul).
PatternProgram pattern_program(Pattern p, types::BinOpKind op = types::BinOpKind::Add);

// How many of the caller's operands the pattern reads (4, 3, 3, 2).
size_t pattern_operand_count(Pattern p);

// Runs a translated pattern program: its inputs are taken from the caller's
// operands in the pattern's order and placed in cells, the code runs through
// `execute` (thread check, sealing, error cell), and the result is cell 0.
// `operands` holds at least pattern_operand_count(p) values.
types::Result<double, types::RuntimeError> run_pattern(const TranslatedFn &fn, Pattern p,
                                                        std::span<const double> operands);

}  // namespace phase3_jit
