// Reference evaluator: the oracle every compiling road is compared with.
//
// It gives an instruction list the meaning fixed in the engine's instruction
// semantics (shared/semantics.md): one 64-bit cell per slot, integers signed and
// wrapping, F64 as the double's bits, F32 as the float's bits in the low half
// with the high half zero, one static class per slot, and the result kind taken
// from the slots the Return instructions read.
//
// What the evaluator does with each kind:
//   computed      LoadI64, LoadI32, LoadF64, LoadF32, LoadBool, LoadZero, BinOp
//                 (codes 0..20), UnOp, Op12 / Move / Load / Store (slot-to-slot
//                 copies, Op12's kind byte is ignored), the three jumps, Return,
//                 ReturnVoid, Nop.
//   Refused       what every road refuses, so a compile must fail:
//                 - a jump whose target (own index + 1 + offset) is outside 0..n;
//                 - a trace naming slot 65535 (the 16-bit slot count would wrap);
//                 - BinOp code 21;
//                 - MatMul (0x91): it has no defined result yet;
//                 - Call and the carried-only kinds Op33, Op50, Op60, Op61, Op72,
//                   Op73, Op74, Op80, Op82, Op90: the full path's admission
//                   refuses them;
//                 - Return instructions reading float and integer slots mixed;
//                 - operations without a float meaning, found statically from
//                   the slot classes: Rem, code 20, BitAnd/BitOr/BitXor, Shl,
//                   Shr with a float operand; UnOp Not and BitNot of a float
//                   slot;
//                 - tensor instructions without an exact meaning (see "Tensor
//                   instructions" below).
//   NotModelled   what the engine compiles but this evaluator cannot compute, so
//                 a differential test must skip the trace (never a mismatch):
//                 - TileOp (needs AMX tile state; refused on hosts without it);
//                 - TensorBinOp, TensorReduce, TensorMatMul when the run has no
//                   BufferModel (their slots hold buffer addresses), or when a
//                   buffer they name is not inside one of the model's buffers;
//                 - a jump whose condition slot is of float class.
// The static checks run before anything executes, so a refused or unmodelled
// instruction counts even when no run reaches it.
//
// Float decisions beyond the shared semantics (kept small and documented here):
//   - a binary operation on two F32 slots computes in float and gives F32; any
//     other mix with a float (F64 with anything, F32 with an integer) converts
//     both operands to double and gives F64;
//   - float Div is IEEE division (no DivisionByZero); comparisons are ordered
//     (NaN: all 0 except Ne = 1); And/Or test for non-zero (NaN is non-zero);
//   - float Min/Max: NaN if either operand is NaN, otherwise the smaller/larger,
//     the second operand when they compare equal (+0.0 and -0.0);
//   - Relu of a float: x when x > 0, NaN when x is NaN, otherwise +0.0;
//   - Exp, Log, Sqrt, Sin, Cos, Tanh: libm exp, log, std::sqrt, sin, cos, tanh
//     (expf, logf, sqrtf, sinf, cosf, tanhf for F32); Sigmoid 1 / (1 + exp(-x))
//     computed in the operand's precision. Compiled code that calls libm can be
//     compared bit for bit.
//   - NaN payloads are not part of the meaning: compare results with
//     same_result(), which treats every NaN as equal.
//
// Tensor instructions (with a BufferModel): slots hold buffer addresses; the
// evaluator reads and writes its own copies of the test's buffers. Element
// classes: I32/U32 (32-bit integers), I64/U64 (64-bit), F32, F64; every other
// dtype is refused.
//   - TensorBinOp: dst[i] = lhs[i] op rhs[i] for i below the element count of
//     lhs_shape; refused when rhs_shape or out_shape has another count, or the
//     operation has no element form (integers: add, sub, mul wrapping, bitand,
//     bitor, bitxor; floats: add, sub, mul, div, min, max). Float min/max are
//     the x86 instructions: a < b ? a : b (a > b ? a : b), so rhs when either
//     is NaN or both are equal.
//   - TensorReduce (floats only): for every combination of the other indices,
//     one reduction along the axis into dst[o], row-major. Sum: from +0 in
//     index order. Max/Min: from the first element, acc = acc > x ? acc : x
//     (acc < x for Min). Mean: sum * (1 / len) with 1 / len rounded to the
//     element type (NaN for len 0). Refused: integer dtypes, an axis outside
//     the shape, Max/Min over an extent 0.
//   - TensorMatMul (floats, row-major only; refused otherwise): C = A x B as
//     the cache-blocked kernels compute it: per element, one partial sum per
//     depth block of 256 (F32) or 128 (F64), each from +0 in depth order with
//     every product rounded, added in block order to a C element that starts
//     at +0. (A large product through a system CBLAS rounds differently: keep
//     m*n*k below 2^18 in differential tests.)
//   - Any byte size that does not fit 63 bits is refused.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "types/types.hpp"

namespace tqtest {

// ---- Static analyses ---------------------------------------------------------

// Per-slot class for the whole trace, settled in rounds as semantics.md
// says (the steps are written out above classes_of in reference_eval.cpp):
// the writers that reach a slot's uses (reads by reachable instructions; a
// slot without uses: all its writers) vote, Unknown writers left out, and
// writers that disagree make the slot Integer. Slots 0 .. param_count-1 are
// the parameters: a parameter whose entry value reaches a use is Integer;
// every other slot's entry value (all-zero bits) is no writer, so a float
// accumulator needs no initial load. A slot that no writer reaches is
// Integer; so is one still Unknown when the rounds settle, and one whose
// class changed eight times.
enum class SlotClass : uint8_t { Integer, F32, F64 };
const char *slot_class_name(SlotClass c);

// One entry per slot 0 .. (highest slot named, or 0 when none).
std::vector<SlotClass> slot_classes(const std::vector<types::Instr> &code, size_t param_count);

// Result kind of a function:
//   F64 when every Return reads a float slot (F32 is converted to double);
//   I32 when every Return reads an integer slot and every writer reaching those
//       reads is LoadI32, LoadBool, LoadZero, a comparison (codes 10..15),
//       And/Or (16, 17) or UnOp Not, copies carrying their source's property;
//       the entry value of any slot (a parameter or not) counts as 64-bit (a
//       Return that no path reaches has no writers and does not make the
//       result wide);
//   I64 for any other all-integer function;
//   I32 when there is no Return at all;
//   Mixed when float and integer slots are both returned (the trace is refused).
enum class ResultKind : uint8_t { I32, I64, F64, Mixed };
const char *result_kind_name(ResultKind k);
ResultKind result_kind(const std::vector<types::Instr> &code, size_t param_count);

// Why every road refuses this trace (see the list at the top), or nothing.
std::optional<std::string> refusal_reason(const std::vector<types::Instr> &code, size_t param_count);

// Why the evaluator cannot compute this (admitted) trace, or nothing.
std::optional<std::string> unmodelled_reason(const std::vector<types::Instr> &code, size_t param_count);

// ---- Integer operations ----------------------------------------------------------

// What a BinOp computes on two integers (codes 0..20): wrapping Add/Sub/Mul/Shl,
// truncating Div and Rem, floor division (20), arithmetic Shr, counts mod 64,
// signed comparisons and Min/Max, logical And/Or. Nothing on a zero divisor
// (DivisionByZero) and for code 21 and above.
std::optional<int64_t> reference_int_binop(uint8_t op, int64_t a, int64_t b);

// What a UnOp computes on an integer, for the integer-valued codes: Neg, Not
// (logical), BitNot, Abs (MIN stays MIN), Relu. Nothing for the float
// functions (codes 4..10) and codes 12 and above.
std::optional<int64_t> reference_int_unop(uint8_t op, int64_t a);

// ---- Evaluation ----------------------------------------------------------------

struct EvalResult {
    enum Status { Ok, DivisionByZero, Refused, NotModelled, StepLimit };
    Status status = Ok;
    // The result when status is Ok; its tag is I32, I64 or F64 (the function's
    // result kind). ReturnVoid and running off the end give 0 of that kind.
    types::Value value;
    // The returned 64-bit word as compiled code leaves it: the integer, or the
    // double's bits for F64 (an F32 slot is widened to double first).
    uint64_t word = 0;
    // Every slot's cell when the run ended (Ok, DivisionByZero or StepLimit).
    std::vector<uint64_t> slots;
    uint64_t steps = 0;  // instructions executed
    std::string why;     // reason for Refused / NotModelled / DivisionByZero
};
const char *status_name(EvalResult::Status s);

// Copies of the test's buffers for tensor instructions, found by address.
class BufferModel {
public:
    // Copies [p, p + n) as it is now.
    void add(const void *p, size_t n);
    // The model's copy of the buffer registered at p (empty when none).
    std::span<const uint8_t> bytes(const void *p) const;
    // The copy of [addr, addr + n) when it lies inside one registered buffer.
    uint8_t *find(uint64_t addr, uint64_t n);

private:
    struct Buffer {
        uint64_t addr;
        std::vector<uint8_t> bytes;
    };
    std::vector<Buffer> buffers_;
};

// Runs `code` with args[i] in slot i (raw 64-bit cells); all other slots start
// at 0. The slots below the parameter count are the parameters (args.size()
// when not given); a cell given beyond them is what a caller passes for a
// slot that is not a parameter: the classes treat its entry value as none. A
// run that executes more than step_limit instructions stops with StepLimit.
// Tensor instructions work on `buffers` (NotModelled without).
struct ParamCount {
    size_t n;
};
EvalResult reference_eval(const std::vector<types::Instr> &code, std::span<const uint64_t> args,
                          uint64_t step_limit = 1'000'000, BufferModel *buffers = nullptr);
EvalResult reference_eval(const std::vector<types::Instr> &code, std::span<const uint64_t> args, ParamCount params,
                          uint64_t step_limit = 1'000'000, BufferModel *buffers = nullptr);

// Whether two results mean the same: equal status, and for Ok equal kind and
// value, where any NaN equals any NaN and +0.0 differs from -0.0.
bool same_result(const EvalResult &a, const EvalResult &b);
bool same_value(const types::Value &a, const types::Value &b);

// "I64 -5", "F64 nan", "DivisionByZero", ... for failure messages.
std::string describe(const EvalResult &r);
std::string describe(const types::Value &v);

}  // namespace tqtest
