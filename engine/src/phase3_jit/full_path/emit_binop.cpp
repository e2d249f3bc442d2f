// Binary operation emission of the full path.
//
// Meaning (one on every road): integers are 64-bit and wrap, nothing is
// narrowed afterwards; comparisons and Min/Max are signed; Shl and Shr take the
// count modulo 64 and Shr is arithmetic; And/Or are logical; division,
// remainder and floor division (code 20) raise DivisionByZero for a zero
// divisor (through the error cell and the function end) and give MIN for
// MIN / -1 (remainder 0). Float or integer forms follow the static slot
// classes: two F32 operands compute in single precision, any other mix with a
// float in double; codes without a float meaning are refused.
//
// Integer forms, by the operands' locations and what `known_consts` knows:
//   - register forms: the destination in a general register R and codes 0..9
//     compute in R, in place (dst = lhs, or dst = rhs for a commutative code)
//     or after one copy of lhs into R (three-address, dst neither operand);
//   - comparisons with dst and lhs in registers compare lhs where it lives;
//   - the accumulator forms otherwise: rax holds the first operand, the second
//     is an immediate, a register or a slot cell, and the result is stored.
// A known operand becomes an immediate only where a form takes it: an imm8 or
// imm32 (-2^31 <= c < 2^31), or any value for shift counts, divisors and the
// logical codes; otherwise it is read from its location like any operand.
// Division by a known constant uses shifts for powers of two, the magic-number
// sequences otherwise, and a bare idiv (it cannot trap: the divisor is an
// immediate other than 0 and -1) when those decline.
//
// A destination that is dead straight-line after the instruction gets no code
// at all, except the zero-divisor check of a division, which must still raise.
//
// Float forms compute in the destination's xmm register when it holds no
// operand the operation still reads, else in xmm0; an operand already in an
// xmm register or a cell of the operation's precision is used where it is. A
// slot's value lives only in its location (RegAlloc::loc), so an xmm-held
// destination's register is all that is written.
#include <bit>

#include "phase3_jit/codegen/const_fold.hpp"
#include "phase3_jit/codegen/guarded_division.hpp"
#include "phase3_jit/full_path/full_emit.hpp"
#include "phase3_jit/full_path/loop_analysis.hpp"

namespace phase3_jit {

using types::Instr;

namespace {

constexpr uint8_t kAdd = 0, kSub = 1, kMul = 2, kDiv = 3, kRem = 4, kBitAnd = 5, kBitOr = 6, kBitXor = 7,
                  kShl = 8, kShr = 9, kEq = 10, kNe = 11, kLt = 12, kLe = 13, kGt = 14, kGe = 15, kAnd = 16,
                  kOr = 17, kMin = 18, kMax = 19, kFloorDiv = 20;

bool is_division(uint8_t op) { return types::ops::binop_traps(op); }  // Div, Rem, floor division
using types::ops::is_comparison;
bool is_shift(uint8_t op) { return op == kShl || op == kShr; }
bool fits_imm32(int64_t v) { return v >= INT32_MIN && v <= INT32_MAX; }
bool fits_imm8(int64_t v) { return v >= -128 && v <= 127; }

// setcc al for comparison codes 10..15 (Eq Ne Lt Le Gt Ge), signed.
constexpr uint8_t kSetccSigned[6] = {0x94, 0x95, 0x9C, 0x9E, 0x9F, 0x9D};


std::optional<int64_t> known(const EmitCtx &c, uint16_t s) {
    if (s < c.known_consts.size() && c.known_consts[s].known) return c.known_consts[s].value;
    return std::nullopt;
}

bool dead(const EmitCtx &c, size_t i, uint16_t slot) { return straight_line_dead(c, i, slot); }

void movzx_eax_al(Emitter &e) { e.bytes({0x0F, 0xB6, 0xC0}); }

// One register operand plus an 8-bit immediate (shifts by a count).
void reg_imm8(Emitter &e, const OpRow &row, uint8_t reg, uint8_t imm) {
    InstSeq s;
    enc(s, row, 0, Rm::r(reg));
    s.u8(imm);
    e.put(s);
}

// `op reg, imm` of the ALU family: imm8 form, or for rax the short imm32
// opcode (48 05/0D/25/2D/35/3D id), else REX 81 /op id.
void alu_imm(Emitter &e, AluOp op, uint8_t reg, int32_t imm) {
    if (reg != kRax || fits_imm8(imm)) return e.alu_reg_imm(op, reg, imm);
    InstSeq s;
    s.u8(0x48);
    s.u8(static_cast<uint8_t>(static_cast<uint8_t>(op) << 3 | 5));
    s.u32(static_cast<uint32_t>(imm));
    e.put(s);
}

// Shortest move of a 64-bit immediate into a general register.
void mov_reg_imm(Emitter &e, uint8_t reg, int64_t v) {
    InstSeq s;
    if (v == 0) return e.xor_reg_reg(reg, reg);
    if (v > 0 && v <= int64_t{UINT32_MAX}) {  // mov r32, imm32 zero-extends
        if (reg >= 8) s.u8(0x41);
        s.u8(static_cast<uint8_t>(0xB8 + (reg & 7)));
        s.u32(static_cast<uint32_t>(v));
    } else if (fits_imm32(v)) {
        enc(s, x86::kMovImm32, 0, Rm::r(reg));
        s.u32(static_cast<uint32_t>(v));
    } else {
        s.u8(static_cast<uint8_t>(reg >= 8 ? 0x49 : 0x48));
        s.u8(static_cast<uint8_t>(0xB8 + (reg & 7)));
        s.u64(static_cast<uint64_t>(v));
    }
    e.put(s);
}

// ---- Immediate forms on one register --------------------------------------------
//
// reg := reg op v for codes 0..2 and 5..9 without any scratch register. With
// e == nullptr only answers whether such a form exists for v.
bool op_reg_imm(Emitter *e, uint8_t op, uint8_t reg, int64_t v) {
    const bool imm = fits_imm32(v);
    const auto i32 = static_cast<int32_t>(v);
    const auto u = static_cast<uint64_t>(v);
    switch (op) {
    case kAdd:
    case kSub: {
        if (!imm) return false;
        if (!e || v == 0) return true;
        const bool up = (v == 1) == (op == kAdd);
        if (v == 1 || v == -1) enc(*e, up ? x86::kInc : x86::kDec, 0, Rm::r(reg));
        else alu_imm(*e, op == kAdd ? AluOp::Add : AluOp::Sub, reg, i32);
        return true;
    }
    case kMul: {
        const bool pow2 = u > 1 && std::has_single_bit(u);  // 2^k, MIN (2^63) included
        if (!imm && !pow2) return false;
        if (!e || v == 1) return true;
        if (v == -1) enc(*e, x86::kNeg, 0, Rm::r(reg));
        else if (v == 0) e->xor_reg_reg(reg, reg);
        else if (pow2) reg_imm8(*e, x86::kShlImm8, reg, static_cast<uint8_t>(std::countr_zero(u)));
        else if (v == 3 || v == 5 || v == 9) e->lea_reg_reg_scale(reg, reg, reg, static_cast<uint8_t>(v - 1));
        else {
            InstSeq s;
            enc(s, x86::kImulImm32, reg, Rm::r(reg));
            s.u32(static_cast<uint32_t>(i32));
            e->put(s);
        }
        return true;
    }
    case kBitAnd:
        if (!imm && v != 0xFFFFFFFF) return false;
        if (!e || v == -1) return true;
        if (v == 0) e->xor_reg_reg(reg, reg);
        else if (v == 0xFFFFFFFF) enc(*e, x86::kMovRmReg32, reg, Rm::r(reg));  // mov r32, r32
        else alu_imm(*e, AluOp::And, reg, i32);
        return true;
    case kBitOr:
    case kBitXor:
        if (!imm) return false;
        if (!e || v == 0) return true;
        if (op == kBitXor && v == -1) enc(*e, x86::kNot, 0, Rm::r(reg));
        else alu_imm(*e, op == kBitOr ? AluOp::Or : AluOp::Xor, reg, i32);
        return true;
    case kShl:
    case kShr:
        if (e && (v & 63) != 0) reg_imm8(*e, op == kShl ? x86::kShlImm8 : x86::kSarImm8, reg, static_cast<uint8_t>(v & 63));
        return true;
    default: return false;
    }
}

// reg := reg op operand (codes 0..2 and 5..7), the operand a register or a cell.
void op_reg_rm(Emitter &e, uint8_t op, uint8_t reg, Rm rm) {
    switch (op) {
    case kAdd: enc(e, x86::kAddRegRm, reg, rm); break;
    case kSub: enc(e, x86::kSubRegRm, reg, rm); break;
    case kMul: enc(e, x86::kImulRegRm, reg, rm); break;
    case kBitAnd: enc(e, x86::kAndRegRm, reg, rm); break;
    case kBitOr: enc(e, x86::kOrRegRm, reg, rm); break;
    case kBitXor: enc(e, x86::kXorRegRm, reg, rm); break;
    }
}

// ---- Division ---------------------------------------------------------------

// Division family on rax / rcx: 3 Div, 4 Rem, 20 floor division, guarded
// against a zero divisor (leaving through the function end) and -1.
void emit_division(EmitCtx &c, uint8_t op) {
    emit_division_piece(c, guarded_division(op, kDivisionExit, RemainderMove::MovRegRm));
}

// rax := rax op d for a known divisor d.
void emit_division_by(EmitCtx &c, uint8_t op, int64_t d) {
    Emitter &e = c.e;
    if (d == 0) {  // raises whatever rax holds
        e.xor_reg_reg(kRcx, kRcx);
        return emit_division(c, op);
    }
    if (d == 1 || d == -1) {
        if (op == kRem) e.xor_reg_reg(kRax, kRax);
        else if (d == -1) enc(e, x86::kNeg, 0, Rm::r(kRax));  // MIN stays MIN
        return;
    }
    const uint64_t a = d < 0 ? 0 - static_cast<uint64_t>(d) : static_cast<uint64_t>(d);
    if (std::has_single_bit(a) && a < (uint64_t{1} << 63) && !(op == kFloorDiv && d < 0)) {
        const auto k = static_cast<uint8_t>(std::countr_zero(a));
        if (op == kFloorDiv) return reg_imm8(e, x86::kSarImm8, kRax, k);
        // bias = (n < 0 ? a - 1 : 0) makes the arithmetic shift round toward zero.
        enc(e, x86::kMovRmReg, kRax, Rm::r(kRcx));                     // mov rcx, rax
        reg_imm8(e, x86::kSarImm8, kRcx, 63);                           // sar rcx, 63
        reg_imm8(e, x86::kShrImm8, kRcx, static_cast<uint8_t>(64 - k)); // shr rcx, 64 - k
        if (op == kDiv) {
            enc(e, x86::kAddRmReg, kRcx, Rm::r(kRax));                 // add rax, rcx
            reg_imm8(e, x86::kSarImm8, kRax, k);                        // sar rax, k
            if (d < 0) enc(e, x86::kNeg, 0, Rm::r(kRax));
        } else {  // n - trunc(n / a) * a; the sign of n whatever d's sign
            enc(e, x86::kAddRmReg, kRax, Rm::r(kRcx));                 // add rcx, rax
            if (k <= 31) {
                e.alu_reg_imm(AluOp::And, kRcx, static_cast<int32_t>(-(int64_t{1} << k)));
            } else {
                reg_imm8(e, x86::kSarImm8, kRcx, k);
                reg_imm8(e, x86::kShlImm8, kRcx, k);
            }
            enc(e, x86::kSubRmReg, kRcx, Rm::r(kRax));                 // sub rax, rcx
        }
        return;
    }
    if (op == kDiv && emit_div_magic_sequence(e, d)) return;
    if (op == kRem && emit_rem_magic_sequence(e, d)) return;
    // d is neither 0 nor -1: idiv cannot trap.
    mov_reg_imm(e, kRcx, d);
    e.bytes(idiv_rcx(op, RemainderMove::MovRegRm).span());  // cqo; idiv rcx; the remainder or floor step
}

// ---- Integer forms --------------------------------------------------------------

void setcc_result(Emitter &e, uint8_t op) {
    e.bytes({0x0F, kSetccSigned[op - kEq], 0xC0});
    movzx_eax_al(e);
}

// Whether the accumulator has an immediate form of op with v that is better
// than reading the operand from its location.
bool acc_imm_applies(uint8_t op, int64_t v) {
    if (is_division(op) || is_shift(op) || op == kAnd || op == kOr) return true;
    if (is_comparison(op) || op == kMin || op == kMax) return fits_imm32(v);
    return op_reg_imm(nullptr, op, kRax, v);
}

// rax := rax op operand, the operand read where it lives.
std::optional<FullPathRefusal> acc_operand(EmitCtx &c, uint8_t op, uint16_t s) {
    const SlotLoc l = c.ra.loc(s);
    if (l.kind != SlotLoc::Xmm) {
        const Rm rm = rm_of(l);
        switch (op) {
        case kAdd: case kSub: case kMul: case kBitAnd: case kBitOr: case kBitXor:
            op_reg_rm(c.e, op, kRax, rm);
            return std::nullopt;
        case kEq: case kNe: case kLt: case kLe: case kGt: case kGe:
            enc(c.e, x86::kCmpRegRm, kRax, rm);
            setcc_result(c.e, op);
            return std::nullopt;
        case kMin: case kMax:
            enc(c.e, x86::kCmpRegRm, kRax, rm);
            enc(c.e, op == kMin ? x86::kCmovgRegRm : x86::kCmovlRegRm, kRax, rm);
            return std::nullopt;
        }
    }
    load_gpr(c, kRcx, s);
    return emit_acc_reg(c, op);
}

// The accumulator forms: the result in rax, then stored.
std::optional<FullPathRefusal> emit_acc(EmitCtx &c, const Instr::BinOp &b) {
    const auto kl = known(c, b.lhs), kr = known(c, b.rhs);
    std::optional<FullPathRefusal> r;
    if (kr && acc_imm_applies(b.op, *kr)) {
        load_gpr(c, kRax, b.lhs);
        r = emit_acc_imm(c, b.op, *kr);
    } else if (kl && is_comparison(b.op) && fits_imm32(*kl)) {
        load_gpr(c, kRax, b.rhs);
        r = emit_acc_imm(c, types::ops::binop(b.op).swapped, *kl);  // c op x is x swapped(op) c
    } else if (kl && b.op == kSub && op_reg_imm(nullptr, kAdd, kRax, *kl)) {
        load_gpr(c, kRax, b.rhs);  // c - x = -x + c
        enc(c.e, x86::kNeg, 0, Rm::r(kRax));
        r = emit_acc_imm(c, kAdd, *kl);
    } else if (kl && types::ops::binop_commutes(b.op, true) && !is_comparison(b.op) && acc_imm_applies(b.op, *kl)) {
        load_gpr(c, kRax, b.rhs);
        r = emit_acc_imm(c, b.op, *kl);
    } else {
        load_gpr(c, kRax, b.lhs);
        r = acc_operand(c, b.op, b.rhs);
    }
    if (r) return r;
    store_gpr(c, b.dst, kRax);
    return std::nullopt;
}

// R := R op other (codes 0..2, 5..9), R already holding the first operand.
void in_place(EmitCtx &c, uint8_t op, uint8_t reg, uint16_t other) {
    if (auto k = known(c, other); k && op_reg_imm(nullptr, op, reg, *k)) {
        op_reg_imm(&c.e, op, reg, *k);
    } else if (is_shift(op)) {
        load_gpr(c, kRcx, other);
        enc(c.e, op == kShl ? x86::kShlCl : x86::kSarCl, 0, Rm::r(reg));
    } else {
        op_reg_rm(c.e, op, reg, rm_of(c.ra.loc(other)));
    }
}

// Of the codes with a register form: Add, Mul, BitAnd, BitOr, BitXor.
bool commutes(uint8_t op) { return types::ops::binop_commutes(op, true); }

// The register forms for a destination in R; false when none applies.
bool emit_register_form(EmitCtx &c, const Instr::BinOp &b, uint8_t reg) {
    if (b.op > kShr || b.op == kDiv || b.op == kRem) return false;
    if (b.dst == b.lhs) {
        in_place(c, b.op, reg, b.rhs);
        return true;
    }
    if (b.dst == b.rhs) {
        if (!commutes(b.op)) return false;
        in_place(c, b.op, reg, b.lhs);
        return true;
    }
    // Three-address: one copy into R, then the in-place form. Two slots an
    // instruction names never share a register; checked anyway.
    const SlotLoc lr = c.ra.loc(b.rhs), ll = c.ra.loc(b.lhs);
    if ((lr.kind == SlotLoc::Gpr && lr.reg == reg) || (ll.kind == SlotLoc::Gpr && ll.reg == reg)) return false;
    const auto kl = known(c, b.lhs), kr = known(c, b.rhs);
    const bool swap = commutes(b.op) && kl && op_reg_imm(nullptr, b.op, reg, *kl) &&
                      !(kr && op_reg_imm(nullptr, b.op, reg, *kr));
    load_gpr(c, reg, swap ? b.rhs : b.lhs);
    in_place(c, b.op, reg, swap ? b.lhs : b.rhs);
    return true;
}

// Comparison with dst and lhs in registers: lhs compared where it lives.
bool emit_register_compare(EmitCtx &c, const Instr::BinOp &b) {
    if (!is_comparison(b.op)) return false;
    const SlotLoc ll = c.ra.loc(b.lhs);
    if (ll.kind != SlotLoc::Gpr || c.ra.loc(b.dst).kind != SlotLoc::Gpr) return false;
    if (auto k = known(c, b.rhs); k && fits_imm32(*k)) {
        c.e.cmp_reg_imm(ll.reg, static_cast<int32_t>(*k));
    } else {
        const SlotLoc lr = c.ra.loc(b.rhs);
        if (lr.kind == SlotLoc::Gpr) enc(c.e, x86::kCmpRmReg, lr.reg, Rm::r(ll.reg));  // cmp L, P
        else if (lr.kind == SlotLoc::Mem) enc(c.e, x86::kCmpRegRm, ll.reg, rm_of(lr));
        else return false;
    }
    setcc_result(c.e, b.op);
    store_gpr(c, b.dst, kRax);
    return true;
}

std::optional<FullPathRefusal> emit_int_binop(EmitCtx &c, size_t i, const Instr::BinOp &b) {
    const auto kl = known(c, b.lhs), kr = known(c, b.rhs);
    const std::optional<int64_t> folded = kl && kr ? eval_binop_const(b.op, *kl, *kr) : std::nullopt;
    const bool boolean = types::ops::binop_gives_bool(b.op);
    if (dead(c, i, b.dst)) {
        // Only a division can be observed: its zero-divisor check stays.
        if (is_division(b.op) && !(kr && *kr != 0)) {
            if (kr) c.e.xor_reg_reg(kRcx, kRcx);
            else load_gpr(c, kRcx, b.rhs);
            emit_zero_divisor_check(c);
        }
    } else {
        const SlotLoc d = c.ra.loc(b.dst);
        const bool done = (d.kind == SlotLoc::Gpr && emit_register_form(c, b, d.reg)) || emit_register_compare(c, b);
        if (!done)
            if (auto r = emit_acc(c, b)) return r;
    }
    c.set_const(b.dst, folded, boolean ? SlotType::Bool : SlotType::I64);
    return std::nullopt;
}

// ---- Float forms ------------------------------------------------------------------

// Non-zero test of a slot in its own class into the byte register `setne_rm`
// (0xC0 al, 0xC2 dl): a float is non-zero when any bit but the sign is set.
void nonzero_byte(EmitCtx &c, uint16_t slot, uint8_t setne_rm) {
    load_gpr(c, kRax, slot);
    switch (c.cls(slot)) {
    case SlotClass::Int: c.e.bytes({0x48, 0x85, 0xC0}); break;  // test rax, rax
    case SlotClass::F64: c.e.bytes({0x48, 0x01, 0xC0}); break;  // add rax, rax
    case SlotClass::F32: c.e.bytes({0x01, 0xC0}); break;        // add eax, eax
    }
    c.e.bytes({0x0F, 0x95, setne_rm});
}

struct FloatOps {
    EmitCtx &c;
    bool single;

    // Where the operand already is in the operation's precision (an xmm
    // register or its cell); nothing when it needs converting first.
    std::optional<Rm> direct(uint16_t s) const {
        const SlotClass want = single ? SlotClass::F32 : SlotClass::F64;
        const SlotLoc l = c.ra.loc(s);
        if (c.cls(s) != want || l.kind == SlotLoc::Gpr) return std::nullopt;
        return rm_of(l);
    }
    // xmm := the operand in the operation's precision.
    void load(uint8_t xmm, uint16_t s) const {
        if (direct(s)) load_xmm(c, xmm, s);
        else load_as_double(c, xmm, s);
    }
    // The operand as an xmm register: its own, or `scratch` loaded.
    uint8_t reg(uint16_t s, uint8_t scratch) const {
        if (auto d = direct(s); d && !d->mem) return d->reg;
        load(scratch, s);
        return scratch;
    }
    // The operand as an r/m: its register or cell, or `scratch` loaded.
    Rm rm(uint16_t s, uint8_t scratch) const {
        if (auto d = direct(s)) return *d;
        load(scratch, s);
        return Rm::r(scratch);
    }
};

void float_compare(EmitCtx &c, const FloatOps &f, const Instr::BinOp &b) {
    Emitter &e = c.e;
    const OpRow ucomi = f.single ? x86::kUcomiss : x86::kUcomisd;
    const uint8_t x = f.reg(b.lhs, kXmm0);
    // Ordered comparisons: unordered (NaN) gives 0, except Ne.
    switch (b.op) {
    case kEq:
        enc(e, ucomi, x, f.rm(b.rhs, kXmm1));
        e.bytes({0x0F, 0x94, 0xC0, 0x0F, 0x9B, 0xC1, 0x20, 0xC8});  // sete al; setnp cl; and al, cl
        break;
    case kNe:
        enc(e, ucomi, x, f.rm(b.rhs, kXmm1));
        e.bytes({0x0F, 0x95, 0xC0, 0x0F, 0x9A, 0xC1, 0x08, 0xC8});  // setne al; setp cl; or al, cl
        break;
    case kLt: enc(e, ucomi, f.reg(b.rhs, kXmm1), Rm::r(x)); e.bytes({0x0F, 0x97, 0xC0}); break;  // b > a: seta
    case kLe: enc(e, ucomi, f.reg(b.rhs, kXmm1), Rm::r(x)); e.bytes({0x0F, 0x93, 0xC0}); break;  // b >= a: setae
    case kGt: enc(e, ucomi, x, f.rm(b.rhs, kXmm1)); e.bytes({0x0F, 0x97, 0xC0}); break;
    case kGe: enc(e, ucomi, x, f.rm(b.rhs, kXmm1)); e.bytes({0x0F, 0x93, 0xC0}); break;
    }
    movzx_eax_al(e);
    store_gpr(c, b.dst, kRax);
}

void float_arith(EmitCtx &c, const FloatOps &f, const Instr::BinOp &b) {
    Emitter &e = c.e;
    const SseArith &a = kSse[f.single];
    // The work register: the destination's own xmm register unless that holds
    // rhs (a different slot than lhs), else xmm0. lhs's register is never
    // written unless lhs is the destination.
    const SlotLoc d = c.ra.loc(b.dst);
    const bool in_dst = d.kind == SlotLoc::Xmm && (b.dst == b.lhs || b.dst != b.rhs);
    const uint8_t w = in_dst ? d.reg : kXmm0;
    const auto dl = f.direct(b.lhs);
    if (!(b.dst == b.lhs && dl && !dl->mem && dl->reg == w)) f.load(w, b.lhs);
    const Rm y = f.rm(b.rhs, kXmm1);
    switch (b.op) {
    case kAdd: enc(e, a.add, w, y); break;
    case kSub: enc(e, a.sub, w, y); break;
    case kMul: enc(e, a.mul, w, y); break;
    case kDiv: enc(e, a.div, w, y); break;
    default: {
        // NaN in either operand gives NaN (their sum); else min/max, which
        // return the second operand when the two compare equal.
        InstSeq cmp, pick, nan;
        enc(cmp, f.single ? x86::kUcomiss : x86::kUcomisd, w, y);
        enc(pick, b.op == kMin ? a.min : a.max, w, y);
        enc(nan, a.add, w, y);
        e.put(cmp);
        e.bytes({0x7A, static_cast<uint8_t>(pick.size() + 2)});  // jp nan
        e.put(pick);
        e.bytes({0xEB, static_cast<uint8_t>(nan.size())});       // jmp done
        e.put(nan);
        break;
    }
    }
    if (w != d.reg || d.kind != SlotLoc::Xmm) store_xmm(c, b.dst, w);
}

std::optional<FullPathRefusal> emit_float_binop(EmitCtx &c, size_t i, const Instr::BinOp &b) {
    const bool single = c.cls(b.lhs) == SlotClass::F32 && c.cls(b.rhs) == SlotClass::F32;
    if (types::ops::binop_lacks_float_meaning(b.op)) return FullPathRefusal::NoFloatMeaning;
    const bool boolean = types::ops::binop_gives_bool(b.op);
    if (!dead(c, i, b.dst)) {  // float operations cannot fail: a dead one is dropped
        if (b.op == kAnd || b.op == kOr) {
            nonzero_byte(c, b.lhs, 0xC2);
            nonzero_byte(c, b.rhs, 0xC0);
            c.e.bytes({static_cast<uint8_t>(b.op == kAnd ? 0x20 : 0x08), 0xD0});  // and / or al, dl
            movzx_eax_al(c.e);
            store_gpr(c, b.dst, kRax);
        } else if (boolean) {
            float_compare(c, FloatOps{c, single}, b);
        } else {
            float_arith(c, FloatOps{c, single}, b);
        }
    }
    c.set_const(b.dst, std::nullopt, boolean ? SlotType::Bool : single ? SlotType::F32 : SlotType::F64);
    return std::nullopt;
}

}  // namespace

std::optional<FullPathRefusal> emit_acc_reg(EmitCtx &c, uint8_t op) {
    Emitter &e = c.e;
    switch (op) {
    case kAdd: enc(e, x86::kAddRegRm, kRax, Rm::r(kRcx)); break;
    case kSub: enc(e, x86::kSubRegRm, kRax, Rm::r(kRcx)); break;
    case kMul: enc(e, x86::kImulRegRm, kRax, Rm::r(kRcx)); break;
    case kDiv: case kRem: case kFloorDiv: emit_division(c, op); break;
    case kBitAnd: enc(e, x86::kAndRegRm, kRax, Rm::r(kRcx)); break;
    case kBitOr: enc(e, x86::kOrRegRm, kRax, Rm::r(kRcx)); break;
    case kBitXor: enc(e, x86::kXorRegRm, kRax, Rm::r(kRcx)); break;
    case kShl: enc(e, x86::kShlCl, 0, Rm::r(kRax)); break;
    case kShr: enc(e, x86::kSarCl, 0, Rm::r(kRax)); break;
    case kEq: case kNe: case kLt: case kLe: case kGt: case kGe:
        enc(e, x86::kCmpRegRm, kRax, Rm::r(kRcx));
        setcc_result(e, op);
        break;
    case kAnd: case kOr:
        e.bytes({0x48, 0x85, 0xC0, 0x0F, 0x95, 0xC0});  // test rax, rax; setne al
        e.bytes({0x48, 0x85, 0xC9, 0x0F, 0x95, 0xC1});  // test rcx, rcx; setne cl
        e.bytes({static_cast<uint8_t>(op == kAnd ? 0x20 : 0x08), 0xC8});  // and / or al, cl
        movzx_eax_al(e);
        break;
    case kMin: case kMax:
        enc(e, x86::kCmpRegRm, kRax, Rm::r(kRcx));
        enc(e, op == kMin ? x86::kCmovgRegRm : x86::kCmovlRegRm, kRax, Rm::r(kRcx));
        break;
    default: return FullPathRefusal::BadOpCode;
    }
    return std::nullopt;
}

std::optional<FullPathRefusal> emit_acc_imm(EmitCtx &c, uint8_t op, int64_t value) {
    Emitter &e = c.e;
    if (!types::ops::binop_defined(op)) return FullPathRefusal::BadOpCode;
    if (is_division(op)) {
        emit_division_by(c, op, value);
        return std::nullopt;
    }
    if (is_comparison(op) && fits_imm32(value)) {
        alu_imm(e, AluOp::Cmp, kRax, static_cast<int32_t>(value));
        setcc_result(e, op);
        return std::nullopt;
    }
    if (op == kAnd || op == kOr) {
        if ((op == kAnd) == (value == 0)) {  // And 0: 0; Or non-zero: 1
            mov_reg_imm(e, kRax, op == kOr);
        } else {
            e.bytes({0x48, 0x85, 0xC0, 0x0F, 0x95, 0xC0});  // test rax, rax; setne al
            movzx_eax_al(e);
        }
        return std::nullopt;
    }
    if ((op == kMin && value == INT64_MAX) || (op == kMax && value == INT64_MIN)) return std::nullopt;
    if (op_reg_imm(&e, op, kRax, value)) return std::nullopt;
    mov_reg_imm(e, kRcx, value);
    return emit_acc_reg(c, op);
}

std::optional<FullPathRefusal> emit_binop(EmitCtx &c, size_t i) {
    const auto &b = *c.code[i].as<Instr::BinOp>();
    if (!types::ops::binop_defined(b.op)) return FullPathRefusal::BadOpCode;
    if (c.is_float(b.lhs) || c.is_float(b.rhs)) return emit_float_binop(c, i, b);
    return emit_int_binop(c, i, b);
}

}  // namespace phase3_jit
