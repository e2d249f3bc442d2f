// Scalar instruction emission of the full path: constant loads, copies,
// unary operations (with the math helpers), jumps and returns, and the operand
// access every handler shares.
//
// Every handler loads its operands into the scratch registers (rax, rcx, rdx,
// xmm0, xmm1), computes there, and stores the result into the destination's
// location after all operands were read, so a destination sharing a register
// with an operand whose interval ends here is safe. Forms follow the static
// slot classes: a slot holds its raw 64 bits wherever it lives, F32 values in
// the low half with the high half zero.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "phase3_jit/codegen/cpu_features.hpp"
#include "phase3_jit/exec.hpp"
#include "phase3_jit/full_path/full_emit.hpp"
#include "phase3_jit/full_path/loop_analysis.hpp"
#include "phase3_jit/runtime/gemm.hpp"

namespace phase3_jit {

using types::Instr;

// ---- Tables ----------------------------------------------------------------

void EmitCtx::set_const(uint16_t s, std::optional<int64_t> v, SlotType t) {
    if (s >= known_consts.size()) {
        known_consts.resize(size_t{s} + 1);
        slot_types.resize(size_t{s} + 1, SlotType::Unknown);
    }
    if (s >= is_noted.size()) is_noted.resize(known_consts.size(), 0);
    known_consts[s] = v ? KnownConst{true, *v} : KnownConst{};
    slot_types[s] = t;
    if (!is_noted[s]) is_noted[s] = 1, noted.push_back(s);
}

void EmitCtx::forget_all() {
    for (uint16_t s : noted) {
        known_consts[s] = KnownConst{};
        slot_types[s] = SlotType::Unknown;
        is_noted[s] = 0;
    }
    noted.clear();
}

void EmitCtx::forget_consts() {
    for (uint16_t s : noted) known_consts[s] = KnownConst{};
}

// ---- Operand access ---------------------------------------------

Rm rm_of(const SlotLoc &l) { return l.kind == SlotLoc::Mem ? Rm::cell(l.disp) : Rm::r(l.reg); }

void load_gpr(EmitCtx &c, uint8_t reg, uint16_t slot) {
    const SlotLoc l = c.ra.loc(slot);
    if (l.kind == SlotLoc::Xmm) enc(c.e, x86::kMovqRmXmm, l.reg, Rm::r(reg));
    else if (l.kind == SlotLoc::Mem || l.reg != reg) enc(c.e, x86::kMovRegRm, reg, rm_of(l));
}

void store_gpr(EmitCtx &c, uint16_t slot, uint8_t reg) {
    const SlotLoc l = c.ra.loc(slot);
    if (l.kind == SlotLoc::Xmm) enc(c.e, x86::kMovqXmmRm, l.reg, Rm::r(reg));
    else if (l.kind == SlotLoc::Mem) enc(c.e, x86::kMovRmReg, reg, rm_of(l));
    else if (l.reg != reg) enc(c.e, x86::kMovRegRm, l.reg, Rm::r(reg));
}

void load_xmm(EmitCtx &c, uint8_t xmm, uint16_t slot) {
    const SlotLoc l = c.ra.loc(slot);
    if (l.kind == SlotLoc::Gpr) enc(c.e, x86::kMovqXmmRm, xmm, Rm::r(l.reg));
    else if (l.kind == SlotLoc::Mem || l.reg != xmm) enc(c.e, x86::kMovsdRegRm, xmm, rm_of(l));
}

void store_xmm(EmitCtx &c, uint16_t slot, uint8_t xmm) {
    const SlotLoc l = c.ra.loc(slot);
    if (l.kind == SlotLoc::Gpr) enc(c.e, x86::kMovqRmXmm, xmm, Rm::r(l.reg));
    else if (l.kind == SlotLoc::Mem) enc(c.e, x86::kMovsdRmReg, xmm, rm_of(l));
    else if (l.reg != xmm) enc(c.e, x86::kMovsdRegRm, l.reg, Rm::r(xmm));
}

void load_as_double(EmitCtx &c, uint8_t xmm, uint16_t slot) {
    switch (c.cls(slot)) {
    case SlotClass::Int: enc(c.e, x86::kCvtsi2sd, xmm, rm_of(c.ra.loc(slot))); break;
    case SlotClass::F32:
        load_xmm(c, xmm, slot);
        enc(c.e, x86::kCvtss2sd, xmm, Rm::r(xmm));
        break;
    case SlotClass::F64: load_xmm(c, xmm, slot); break;
    }
}

void emit_pops(Emitter &e, std::span<const uint8_t> saved) {
    for (size_t k = saved.size(); k-- > 0;) {
        const uint8_t r = saved[k];
        if (r >= 8) e.u8(0x41);
        e.u8(static_cast<uint8_t>(0x58 + (r & 7)));
    }
}

void mov_rax_imm(Emitter &e, int64_t v) {
    InstSeq s;
    if (v >= 0 && v <= INT32_MAX) {
        s.u8(0xB8);  // mov eax, imm32 (zero-extends)
        s.u32(static_cast<uint32_t>(v));
    } else if (v < 0 && v >= INT32_MIN) {
        s.bytes(std::initializer_list<uint8_t>{0x48, 0xC7, 0xC0});  // mov rax, simm32
        s.u32(static_cast<uint32_t>(v));
    } else {
        s.bytes(std::initializer_list<uint8_t>{0x48, 0xB8});  // movabs rax, imm64
        s.u64(static_cast<uint64_t>(v));
    }
    e.put(s);
}

namespace {

void push_reg(Emitter &e, uint8_t r) {
    if (r >= 8) e.u8(0x41);
    e.u8(static_cast<uint8_t>(0x50 + (r & 7)));
}

void movabs_rax(Emitter &e, uint64_t v) {
    InstSeq s;
    s.bytes(std::initializer_list<uint8_t>{0x48, 0xB8});
    s.u64(v);
    e.put(s);
}

// movsd [rsp + disp32], xmm / movsd xmm, [rsp + disp32]: the SIB form of the
// rsp base, the one memory operand here that is not a slot cell.
void xmm_stack(Emitter &e, bool store, uint8_t x, uint32_t disp) {
    InstSeq s;
    s.u8(0xF2);
    if (x >= 8) s.u8(0x44);
    s.u8(0x0F);
    s.u8(store ? 0x11 : 0x10);
    s.u8(static_cast<uint8_t>(0x84 | (x & 7) << 3));
    s.u8(0x24);
    s.u32(disp);
    e.put(s);
}

uint64_t double_bits(double d) {
    uint64_t u;
    std::memcpy(&u, &d, 8);
    return u;
}

bool dead(const EmitCtx &c, size_t i, uint16_t slot) { return straight_line_dead(c, i, slot); }

std::optional<FullPathRefusal> emit_const(EmitCtx &c, size_t i, uint16_t dst, int64_t v, SlotType t) {
    if (t == SlotType::Zero) c.e.bytes({0x31, 0xC0});  // xor eax, eax
    else mov_rax_imm(c.e, v);
    if (!dead(c, i, dst)) store_gpr(c, dst, kRax);
    c.set_const(dst, v, t);
    return std::nullopt;
}

std::optional<FullPathRefusal> emit_float_const(EmitCtx &c, size_t i, uint16_t dst, uint64_t bits, bool f32) {
    if (!dead(c, i, dst)) {
        if (f32) {
            InstSeq s;  // mov eax, imm32: the high half zero
            s.u8(0xB8);
            s.u32(static_cast<uint32_t>(bits));
            c.e.put(s);
        } else {
            movabs_rax(c.e, bits);
        }
        store_gpr(c, dst, kRax);  // the whole cell: an F32's high half is zero
    }
    c.set_const(dst, std::nullopt, f32 ? SlotType::F32 : SlotType::F64);
    return std::nullopt;
}

std::optional<FullPathRefusal> emit_copy(EmitCtx &c, size_t i, uint16_t dst, uint16_t src) {
    if (!c.elided_moves[i]) {
        load_gpr(c, kRax, src);
        if (!dead(c, i, dst)) store_gpr(c, dst, kRax);
    }
    const bool known = src < c.known_consts.size() && c.known_consts[src].known;
    const SlotType t = src < c.slot_types.size() ? c.slot_types[src] : SlotType::Unknown;
    c.set_const(dst, known ? std::optional<int64_t>(c.known_consts[src].value) : std::nullopt, t);
    return std::nullopt;
}

// Helpers by UnOp code 4..10 (Sqrt is an instruction, Sigmoid calls exp).
const void *double_helper(uint8_t op) {
    switch (op) {
    case 4: case 10: return reinterpret_cast<const void *>(&libc_exp);
    case 5: return reinterpret_cast<const void *>(&libc_log);
    case 7: return reinterpret_cast<const void *>(&libc_sin);
    case 8: return reinterpret_cast<const void *>(&libc_cos);
    case 9: return reinterpret_cast<const void *>(&libc_tanh);
    }
    return nullptr;
}

// Single-precision functions compute in float, as an F32 operand's meaning asks.
float call_expf(float x) { return ::expf(x); }
float call_logf(float x) { return ::logf(x); }
float call_sinf(float x) { return ::sinf(x); }
float call_cosf(float x) { return ::cosf(x); }
float call_tanhf(float x) { return ::tanhf(x); }

const void *float_helper(uint8_t op) {
    switch (op) {
    case 4: case 10: return reinterpret_cast<const void *>(&call_expf);
    case 5: return reinterpret_cast<const void *>(&call_logf);
    case 7: return reinterpret_cast<const void *>(&call_sinf);
    case 8: return reinterpret_cast<const void *>(&call_cosf);
    case 9: return reinterpret_cast<const void *>(&call_tanhf);
    }
    return nullptr;
}

constexpr uint8_t kUnNeg = 0, kUnNot = 1, kUnBitNot = 2, kUnAbs = 3, kUnSqrt = 6, kUnSigmoid = 10, kUnRelu = 11;

void emit_int_unop(EmitCtx &c, uint8_t op) {
    Emitter &e = c.e;
    switch (op) {
    case kUnNeg: e.bytes({0x48, 0xF7, 0xD8}); break;                          // neg rax
    case kUnNot: e.bytes({0x48, 0x85, 0xC0, 0x0F, 0x94, 0xC0, 0x0F, 0xB6, 0xC0}); break;  // test; sete al; movzx
    case kUnBitNot: e.bytes({0x48, 0xF7, 0xD0}); break;                       // not rax
    case kUnAbs: e.bytes({0x48, 0x89, 0xC1, 0x48, 0xC1, 0xF9, 0x3F, 0x48, 0x31, 0xC8, 0x48, 0x29, 0xC8}); break;
    case kUnRelu: e.bytes({0x31, 0xC9, 0x48, 0x85, 0xC0, 0x48, 0x0F, 0x48, 0xC1}); break;  // xor ecx; test; cmovs
    }
}

// Float Neg, Abs, Relu and Sqrt on xmm0, in double ([0]) or single ([1]) form.
void emit_float_simple(EmitCtx &c, uint8_t op, bool single) {
    Emitter &e = c.e;
    switch (op) {
    case kUnNeg:
    case kUnAbs:
        if (single) {
            mov_rax_imm(e, op == kUnNeg ? 0x80000000 : 0x7FFFFFFF);
            e.bytes({0x66, 0x0F, 0x6E, 0xC8});                                // movd xmm1, eax
            e.bytes({0x0F, static_cast<uint8_t>(op == kUnNeg ? 0x57 : 0x54), 0xC1});  // xorps / andps
        } else {
            movabs_rax(e, op == kUnNeg ? 0x8000000000000000ull : 0x7FFFFFFFFFFFFFFFull);
            enc(e, x86::kMovqXmmRm, kXmm1, Rm::r(kRax));
            enc(e, op == kUnNeg ? x86::kXorpd : x86::kAndpd, kXmm0, Rm::r(kXmm1));
        }
        break;
    case kUnRelu:
        // max(0, x) keeps x for NaN and for x > 0; adding it to +0 turns -0 into +0.
        enc(e, x86::kXorpd, kXmm1, Rm::r(kXmm1));
        enc(e, kSse[single].max, kXmm1, Rm::r(kXmm0));
        enc(e, x86::kXorpd, kXmm0, Rm::r(kXmm0));
        enc(e, kSse[single].add, kXmm0, Rm::r(kXmm1));
        break;
    case kUnSqrt: enc(e, kSse[single].sqrt, kXmm0, Rm::r(kXmm0)); break;
    }
}

std::optional<FullPathRefusal> emit_unop(EmitCtx &c, size_t i, const Instr::UnOp &u) {
    const SlotClass k = c.cls(u.src);
    const bool fn = types::ops::is_float_function(u.op);
    if (k == SlotClass::Int && !fn) {
        load_gpr(c, kRax, u.src);
        emit_int_unop(c, u.op);
        store_gpr(c, u.dst, kRax);
        c.set_const(u.dst, std::nullopt, SlotType::I64);
        return std::nullopt;
    }
    if (u.op == kUnNot || u.op == kUnBitNot) return FullPathRefusal::NoFloatMeaning;
    const bool single = k == SlotClass::F32;
    if (k == SlotClass::Int) load_as_double(c, kXmm0, u.src);  // functions of an integer give F64
    else load_xmm(c, kXmm0, u.src);
    if (!fn || u.op == kUnSqrt) {
        emit_float_simple(c, u.op, single);
        store_xmm(c, u.dst, kXmm0);
    } else {
        if (u.op == kUnSigmoid) emit_float_simple(c, kUnNeg, single);  // exp(-x)
        emit_helper_call(c, i, single ? float_helper(u.op) : double_helper(u.op));
        if (u.op == kUnSigmoid) {
            // 1 / (1 + e) in the operand's precision.
            if (single) {
                mov_rax_imm(c.e, 0x3F800000);
                c.e.bytes({0x66, 0x0F, 0x6E, 0xC8});  // movd xmm1, eax
            } else {
                movabs_rax(c.e, double_bits(1.0));
                enc(c.e, x86::kMovqXmmRm, kXmm1, Rm::r(kRax));
            }
            enc(c.e, kSse[single].add, kXmm0, Rm::r(kXmm1));
            enc(c.e, kSse[single].div, kXmm1, Rm::r(kXmm0));
            enc(c.e, x86::kMovsdRegRm, kXmm0, Rm::r(kXmm1));
        }
        if (single) {
            c.e.bytes({0x66, 0x0F, 0x7E, 0xC0});  // movd eax, xmm0: the high half of the cell zero
            store_gpr(c, u.dst, kRax);
        } else {
            store_xmm(c, u.dst, kXmm0);
        }
    }
    c.set_const(u.dst, std::nullopt, single ? SlotType::F32 : SlotType::F64);
    return std::nullopt;
}

bool follows_comparison(const EmitCtx &c, size_t i) {
    if (i == 0) return false;
    auto *b = c.code[i - 1].as<Instr::BinOp>();
    return b && types::ops::is_comparison(b->op);
}

std::optional<FullPathRefusal> emit_jump(EmitCtx &c, size_t i) {
    const Instr &ins = c.code[i];
    const int64_t t = *jump_target(ins, i);
    if (t < 0 || t > static_cast<int64_t>(c.code.size())) return FullPathRefusal::JumpOutOfRange;
    if (ins.is<Instr::Jump>()) {
        if (t < static_cast<int64_t>(i)) c.e.bytes({0x0F, 0x18, 0x8F, 0, 0, 0, 0});  // prefetcht0 [rdi + 0]
        c.e.bytes({0xE9, 0, 0, 0, 0});
        c.fixups.push_back({c.e.cursor() - 4, t, kJumpAlways});
    } else {
        const bool if_false = ins.is<Instr::JumpIfFalse>();
        load_gpr(c, kRax, if_false ? ins.as<Instr::JumpIfFalse>()->cond : ins.as<Instr::JumpIfTrue>()->cond);
        // Keep the test and the branch after a comparison in one 16-byte block.
        if (follows_comparison(c, i) && c.e.cursor() % 16 >= 8)
            while (c.e.cursor() % 16 != 0 && !c.e.overflowed()) c.e.u8(0x90);
        c.e.bytes({0x48, 0x85, 0xC0, 0x0F, static_cast<uint8_t>(if_false ? 0x84 : 0x85), 0, 0, 0, 0});
        c.fixups.push_back({c.e.cursor() - 4, t, if_false ? kJumpIfEqual : kJumpNotEqual});
    }
    c.forget_all();
    return std::nullopt;
}

std::optional<FullPathRefusal> emit_return(EmitCtx &c, uint16_t src) {
    if (c.result == ResultKind::F64 && c.cls(src) == SlotClass::F32) {
        load_xmm(c, kXmm0, src);  // an F32 result leaves as a double
        enc(c.e, x86::kCvtss2sd, kXmm0, Rm::r(kXmm0));
        enc(c.e, x86::kMovqRmXmm, kXmm0, Rm::r(kRax));
    } else {
        load_gpr(c, kRax, src);
    }
    emit_leave(c);
    c.e.bytes({0x0F, 0x1F, 0x40, 0x00});
    return std::nullopt;
}

}  // namespace

// ---- Shared sequences --------------------------------------------------------

void emit_leave(EmitCtx &c) {
    if (c.e.needs_vzeroupper && CPU_FEATURES->avx) c.e.bytes({0xC5, 0xF8, 0x77});
    emit_pops(c.e, c.pushed);
    c.e.u8(0xC3);
}

void emit_division_piece(EmitCtx &c, const CodePiece &p) {
    c.e.bytes(p.span());
    if (p.exit_rel32 && !c.e.overflowed())
        c.fixups.push_back({c.e.cursor() - p.n + p.exit_rel32, static_cast<int64_t>(c.code.size()), kJumpAlways});
}

void emit_zero_divisor_check(EmitCtx &c) { emit_division_piece(c, zero_divisor_check(kDivisionExit)); }

bool straight_line_dead(const EmitCtx &c, size_t index, uint16_t slot) {
    // As is_straight_line_dead_def: the slots TileOp reads are not its reads.
    const size_t limit = std::min(c.uses.size(), index + 1 + kDeadDefLookahead);
    for (size_t k = index + 1; k < limit; ++k) {
        const SlotUse &u = c.uses[k];
        if (u.kind != types::kTileOp && u.reads.contains(slot)) return false;
        if (u.writes && u.write == slot) return true;
        if (u.is_jump() || u.is_return()) return false;
    }
    return limit == c.uses.size();
}

SavedRegs save_live_registers(EmitCtx &c, size_t i, bool call) {
    SavedRegs saved;
    for (size_t s = 0; s < c.ra.intervals.size(); ++s) {
        if (!c.ra.live_after(static_cast<uint16_t>(s), i)) continue;
        const SlotLoc l = c.ra.loc(static_cast<uint16_t>(s));
        if (l.kind == SlotLoc::Mem || (l.kind == SlotLoc::Gpr && is_callee_saved(l.reg))) continue;
        if (l.kind == SlotLoc::Xmm && !call) continue;
        auto &list = l.kind == SlotLoc::Xmm ? saved.xmms : saved.gprs;
        if (std::find(list.begin(), list.end(), l.reg) == list.end()) list.push_back(l.reg);
    }
    for (uint8_t r : saved.gprs) push_reg(c.e, r);
    if (!call) return saved;
    // Entry left rsp 8 below a multiple of 16; every word pushed since moves it.
    const size_t words = 1 + c.pushed.size() + saved.gprs.size() + saved.xmms.size();
    saved.frame = static_cast<int32_t>(8 * saved.xmms.size() + (words % 2 ? 8 : 0));
    if (saved.frame) c.e.sub_reg_imm(kRsp, saved.frame);
    for (size_t k = 0; k < saved.xmms.size(); ++k) xmm_stack(c.e, true, saved.xmms[k], static_cast<uint32_t>(8 * k));
    return saved;
}

void restore_live_registers(EmitCtx &c, const SavedRegs &saved) {
    for (size_t k = 0; k < saved.xmms.size(); ++k) xmm_stack(c.e, false, saved.xmms[k], static_cast<uint32_t>(8 * k));
    if (saved.frame) c.e.add_reg_imm(kRsp, saved.frame);
    emit_pops(c.e, saved.gprs);
}

void emit_helper_call(EmitCtx &c, size_t i, const void *fn) {
    const SavedRegs saved = save_live_registers(c, i, true);
    c.e.bytes({0x49, 0x89, 0xFF});  // mov r15, rdi
    movabs_rax(c.e, reinterpret_cast<uint64_t>(fn));
    c.e.bytes({0xFF, 0xD0});        // call rax
    c.e.bytes({0x4C, 0x89, 0xFF});  // mov rdi, r15
    restore_live_registers(c, saved);
}

// ---- Dispatch ----------------------------------------------------------------

std::optional<FullPathRefusal> emit_scalar(EmitCtx &c, size_t i) {
    const Instr &ins = c.code[i];
    switch (ins.kind()) {
    case types::kLoadI64: { auto &x = *ins.as<Instr::LoadI64>(); return emit_const(c, i, x.dst, x.value, SlotType::I64); }
    case types::kLoadI32: { auto &x = *ins.as<Instr::LoadI32>(); return emit_const(c, i, x.dst, x.value, SlotType::I32); }
    case types::kLoadBool: { auto &x = *ins.as<Instr::LoadBool>(); return emit_const(c, i, x.dst, x.value ? 1 : 0, SlotType::Bool); }
    case types::kLoadZero: return emit_const(c, i, ins.as<Instr::LoadZero>()->dst, 0, SlotType::Zero);
    case types::kLoadF64: {
        auto &x = *ins.as<Instr::LoadF64>();
        return emit_float_const(c, i, x.dst, double_bits(x.value), false);
    }
    case types::kLoadF32: {
        auto &x = *ins.as<Instr::LoadF32>();
        uint32_t bits;
        std::memcpy(&bits, &x.value, 4);
        return emit_float_const(c, i, x.dst, bits, true);
    }
    case types::kMove: { auto &x = *ins.as<Instr::Move>(); return emit_copy(c, i, x.dst, x.src); }
    case types::kLoad: { auto &x = *ins.as<Instr::Load>(); return emit_copy(c, i, x.dst, x.addr); }
    case types::kStore: { auto &x = *ins.as<Instr::Store>(); return emit_copy(c, i, x.addr, x.value); }
    case types::kOp12: { auto &x = *ins.as<Instr::Op12>(); return emit_copy(c, i, x.dst, x.src); }
    case types::kUnOp: return emit_unop(c, i, *ins.as<Instr::UnOp>());
    case types::kJump: case types::kJumpIfFalse: case types::kJumpIfTrue: return emit_jump(c, i);
    case types::kReturn: return emit_return(c, ins.as<Instr::Return>()->src);
    case types::kReturnVoid:
        c.e.bytes({0x31, 0xC0});
        emit_leave(c);
        return std::nullopt;
    case types::kNop: return std::nullopt;
    default: return FullPathRefusal::NotEmitted;
    }
}

}  // namespace phase3_jit
