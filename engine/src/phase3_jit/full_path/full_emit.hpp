// Shared state and operand access of the full path's instruction handlers
// (emit_scalar.cpp, emit_binop.cpp, emit_tensor.cpp), its pair fusion and
// constant folding (emit_fusion.cpp), and the frame that drives them
// (frame.cpp).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "phase3_jit/codegen/emitter.hpp"
#include "phase3_jit/codegen/guarded_division.hpp"
#include "phase3_jit/exec.hpp"
#include "phase3_jit/full_path/full_path.hpp"
#include "phase3_jit/full_path/regalloc.hpp"
#include "phase3_jit/slot_classes.hpp"

namespace phase3_jit {

// Value type last written to a slot, as far as straight-line emission knows.
enum class SlotType : uint8_t { Unknown = 0, I32 = 1, I64 = 2, F32 = 3, F64 = 4, Bool = 5, Zero = 6 };

struct KnownConst {
    bool known = false;
    int64_t value = 0;
};

// Scratch registers of every handler.
inline constexpr uint8_t kRax = 0, kRcx = 1, kRdx = 2, kRsp = 4, kRdi = 7, kR15 = 15;
inline constexpr uint8_t kXmm0 = 0, kXmm1 = 1;

struct EmitCtx {
    Emitter &e;
    std::span<const types::Instr> code;
    std::span<const SlotUse> uses;  // the slot rules of `code`, decoded
    const RegAlloc &ra;
    const SlotAnalysis &classes;
    const std::vector<uint8_t> &elided_moves;
    std::vector<JumpFixup> fixups;
    // What the emitted code is sure to hold at this point of the walk. Both
    // tables forget everything at every jump target and after every jump, so
    // nothing known on one path reaches an instruction another path enters.
    std::vector<KnownConst> known_consts;
    std::vector<SlotType> slot_types;
    // Registers the prologue pushed, in push order: every return pops them,
    // and helper calls align rsp to 16 from their count.
    std::vector<uint8_t> pushed;
    ResultKind result = ResultKind::I32;
    // The slots set_const wrote since the tables last forgot everything:
    // forgetting costs what was learnt, not the slot count (a list with many
    // slots and many jump targets).
    std::vector<uint16_t> noted;
    std::vector<uint8_t> is_noted;  // per slot: in `noted`

    SlotClass cls(uint16_t s) const { return classes.class_of(s); }
    bool is_float(uint16_t s) const { return cls(s) != SlotClass::Int; }
    void set_const(uint16_t s, std::optional<int64_t> v, SlotType t);
    void forget_all();
    void forget_consts();  // the constants only, the types stay
};

// Encoding: the rows, the r/m operand (Rm) and `enc` of codegen/emitter.hpp.

// ---- Operand access (class-agnostic: the slot's raw 64 bits) ----
Rm rm_of(const SlotLoc &l);
void load_gpr(EmitCtx &c, uint8_t reg, uint16_t slot);     // reg := slot
void store_gpr(EmitCtx &c, uint16_t slot, uint8_t reg);    // slot := reg
void load_xmm(EmitCtx &c, uint8_t xmm, uint16_t slot);     // low 64 bits of xmm := slot
void store_xmm(EmitCtx &c, uint16_t slot, uint8_t xmm);    // slot := low 64 bits of xmm
// xmm := the slot's value as a double (integer converted, F32 widened).
void load_as_double(EmitCtx &c, uint8_t xmm, uint16_t slot);

// A zero divisor stores DivisionByZero in the error cell and leaves through
// the function end (the label n, where the frame writes the return path).
inline constexpr ZeroDivisorExit kDivisionExit{DivExit::Jump, static_cast<int8_t>(kErrorCellDisp), kErrDivisionByZero};
// Writes a piece of the guarded division whose exit jumps to label n.
void emit_division_piece(EmitCtx &c, const CodePiece &p);

// The zero-divisor check of codegen/guarded_division.hpp on rcx.
void emit_zero_divisor_check(EmitCtx &c);

// Caller-saved registers holding slots that are live after instruction i,
// saved around code that clobbers them: general registers always; with
// `call`, also xmm registers, and rsp aligned to 16 for a call.
struct SavedRegs {
    std::vector<uint8_t> gprs, xmms;
    int32_t frame = 0;  // bytes subtracted from rsp (xmm saves and alignment)
};
SavedRegs save_live_registers(EmitCtx &c, size_t i, bool call);
void restore_live_registers(EmitCtx &c, const SavedRegs &saved);

// Calls a double (double) or float (float) helper with the argument and
// result in xmm0, keeping every slot register live after instruction i and
// rsp aligned to 16 at the call. The slot array stays in r15 across the call.
void emit_helper_call(EmitCtx &c, size_t i, const void *fn);

// Accumulator forms of an integer operation, shared by the BinOp handler and
// pair fusion: rax := rax op rcx, and rax := rax op value. Both keep the
// engine's meaning for every code 0..20 (division guarded against a zero
// divisor and MIN / -1); a code without one is refused. Scratch: rcx, rdx
// (division). The value form takes the shortest immediate form (inc/dec, imm8,
// imm32, shifts and lea for multipliers, the count modulo 64) and divides by a
// constant with shifts or a magic-number multiply; a value no form takes goes
// through rcx. A zero divisor raises DivisionByZero whatever rax holds.
std::optional<FullPathRefusal> emit_acc_reg(EmitCtx &c, uint8_t op);
std::optional<FullPathRefusal> emit_acc_imm(EmitCtx &c, uint8_t op, int64_t value);

// Handlers. Each appends the instruction's code and updates the tables; a
// refusal is returned as data and fails the translation.
std::optional<FullPathRefusal> emit_scalar(EmitCtx &c, size_t i);
std::optional<FullPathRefusal> emit_binop(EmitCtx &c, size_t i);
// TensorBinOp, TensorReduce, TensorMatMul, TileOp and MatMul (emit_tensor.cpp).
std::optional<FullPathRefusal> emit_tensor(EmitCtx &c, size_t i);
// The one tile instruction of a TileOp (with its slot-0/1 loads); refuses
// forms that would not be valid encodings.
std::optional<FullPathRefusal> emit_tile_op(EmitCtx &c, const types::Instr::TileOp &t);

// Whether the value instruction `index` writes into `slot` is overwritten,
// straight-line, before anything reads it (and before any control flow), or
// the list ends first (is_straight_line_dead_def, on the decoded rules).
bool straight_line_dead(const EmitCtx &c, size_t index, uint16_t slot);

// Pops `saved` in reverse order.
void emit_pops(Emitter &e, std::span<const uint8_t> saved);

// Shortest move of an immediate into rax (B8 imm32, 48 C7 C0 simm32 or
// 48 B8 imm64).
void mov_rax_imm(Emitter &e, int64_t v);

// The return path with the result already in rax: vzeroupper when needed,
// the pops of every pushed register, ret.
void emit_leave(EmitCtx &c);

// ---- Pair fusion and constant folding (emit_fusion.cpp) ----
//
// Offered by the frame before dispatch. A fused pair is one sequence for
// instructions i and i + 1 that keeps the first result in rax (or uses it as
// an immediate, or decides a branch while translating); it writes every slot
// the two instructions would have written unless that value is provably dead.
// `jump_targets` has one flag per index 0..n: a pair whose second instruction
// some jump lands on is never fused.
enum class PairFusion : uint8_t { NotApplied, Applied };
types::Result<PairFusion, FullPathRefusal> emit_fused_pair(EmitCtx &c, size_t i,
                                                           std::span<const uint8_t> jump_targets);

// A lone integer BinOp (Add, Sub, Mul, Div, Rem or a comparison) whose two
// operands hold known constants: the folded value into dst. False when it
// does not apply (a zero divisor is never folded).
bool emit_folded_binop(EmitCtx &c, size_t i);

}  // namespace phase3_jit
