// Binary operation emission, accumulator form: lhs to rax (xmm0), rhs to rcx
// (xmm1), the operation, the result to dst. Every code has the meaning of the
// engine's instruction semantics: signed Min/Max and comparisons, arithmetic
// Shr with the count modulo 64, logical And/Or, division guarded against a
// zero divisor (DivisionByZero through the error cell) and MIN / -1.
// Float forms follow the static classes: two F32 operands compute in single
// precision, any other mix with a float in double; codes without a float
// meaning are refused. Register and immediate forms, division by constants and
// pair fusion are refinements for later; this form is always correct.
#include "phase3_jit/full_emit.hpp"

namespace phase3_jit {

using types::Instr;

namespace {

// setcc al for comparison codes 10..15 (Eq Ne Lt Le Gt Ge), signed.
constexpr uint8_t kSetccSigned[6] = {0x94, 0x95, 0x9C, 0x9E, 0x9F, 0x9D};

void movzx_eax_al(Emitter &e) { e.bytes({0x0F, 0xB6, 0xC0}); }

// Division family on rax / rcx: 3 Div, 4 Rem, 20 floor division.
void emit_division(EmitCtx &c, uint8_t op) {
    emit_zero_divisor_check(c, kRcx);
    Emitter &e = c.e;
    e.bytes({0x48, 0x83, 0xF9, 0xFF});  // cmp rcx, -1: idiv would trap on MIN / -1
    switch (op) {
    case 3:
        e.bytes({0x75, 0x05, 0x48, 0xF7, 0xD8, 0xEB, 0x05});  // jne; neg rax; jmp done
        e.bytes({0x48, 0x99, 0x48, 0xF7, 0xF9});              // cqo; idiv rcx
        break;
    case 4:
        e.bytes({0x75, 0x04, 0x31, 0xC0, 0xEB, 0x08});        // jne; xor eax, eax; jmp done
        e.bytes({0x48, 0x99, 0x48, 0xF7, 0xF9, 0x48, 0x8B, 0xC2});  // cqo; idiv rcx; mov rax, rdx
        break;
    default:
        e.bytes({0x75, 0x05, 0x48, 0xF7, 0xD8, 0xEB, 0x13});  // jne; neg rax; jmp done
        e.bytes({0x48, 0x99, 0x48, 0xF7, 0xF9});              // cqo; idiv rcx
        // A non-zero remainder whose sign differs from the divisor's: one less.
        e.bytes({0x48, 0x85, 0xD2, 0x74, 0x09});              // test rdx, rdx; je done
        e.bytes({0x48, 0x33, 0xD1, 0x79, 0x04});              // xor rdx, rcx; jns done
        e.bytes({0x48, 0x83, 0xE8, 0x01});                    // sub rax, 1
        break;
    }
}

std::optional<FullPathRefusal> emit_int_binop(EmitCtx &c, const Instr::BinOp &b) {
    load_gpr(c, kRax, b.lhs);
    load_gpr(c, kRcx, b.rhs);
    if (auto r = emit_acc_reg(c, b.op)) return r;
    store_gpr(c, b.dst, kRax);
    c.set_const(b.dst, std::nullopt, SlotType::I64);
    return std::nullopt;
}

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

std::optional<FullPathRefusal> emit_float_binop(EmitCtx &c, const Instr::BinOp &b) {
    Emitter &e = c.e;
    const bool single = c.cls(b.lhs) == SlotClass::F32 && c.cls(b.rhs) == SlotClass::F32;
    const bool settled = b.op <= 3 || (b.op >= 10 && b.op <= 19);
    if (!settled) return FullPathRefusal::NoFloatMeaning;
    if (b.op == 16 || b.op == 17) {
        nonzero_byte(c, b.lhs, 0xC2);
        nonzero_byte(c, b.rhs, 0xC0);
        e.bytes({static_cast<uint8_t>(b.op == 16 ? 0x20 : 0x08), 0xD0});  // and / or al, dl
        movzx_eax_al(e);
        store_gpr(c, b.dst, kRax);
        c.set_const(b.dst, std::nullopt, SlotType::Bool);
        return std::nullopt;
    }
    if (single) {
        load_xmm(c, kXmm0, b.lhs);
        load_xmm(c, kXmm1, b.rhs);
    } else {
        load_as_double(c, kXmm0, b.lhs);
        load_as_double(c, kXmm1, b.rhs);
    }
    const SseArith &a = kSse[single];
    const OpRow ucomi = single ? rows::kUcomiss : rows::kUcomisd;
    switch (b.op) {
    case 0: enc(e, a.add, kXmm0, Rm::r(kXmm1)); break;
    case 1: enc(e, a.sub, kXmm0, Rm::r(kXmm1)); break;
    case 2: enc(e, a.mul, kXmm0, Rm::r(kXmm1)); break;
    case 3: enc(e, a.div, kXmm0, Rm::r(kXmm1)); break;
    case 18: case 19: {
        // NaN in either operand gives NaN (their sum); else min/max, which
        // return the second operand when the two compare equal.
        InstSeq s;
        enc(s, ucomi, kXmm0, Rm::r(kXmm1));
        s.bytes(std::initializer_list<uint8_t>{0x7A, 0x06});  // jp nan
        enc(s, b.op == 18 ? a.min : a.max, kXmm0, Rm::r(kXmm1));
        s.bytes(std::initializer_list<uint8_t>{0xEB, 0x04});  // jmp done
        enc(s, a.add, kXmm0, Rm::r(kXmm1));
        e.put(s);
        break;
    }
    default: {
        // Ordered comparisons: unordered (NaN) gives 0, except Ne.
        switch (b.op) {
        case 10:
            enc(e, ucomi, kXmm0, Rm::r(kXmm1));
            e.bytes({0x0F, 0x94, 0xC0, 0x0F, 0x9B, 0xC1, 0x20, 0xC8});  // sete al; setnp cl; and al, cl
            break;
        case 11:
            enc(e, ucomi, kXmm0, Rm::r(kXmm1));
            e.bytes({0x0F, 0x95, 0xC0, 0x0F, 0x9A, 0xC1, 0x08, 0xC8});  // setne al; setp cl; or al, cl
            break;
        case 12: enc(e, ucomi, kXmm1, Rm::r(kXmm0)); e.bytes({0x0F, 0x97, 0xC0}); break;  // b > a: seta
        case 13: enc(e, ucomi, kXmm1, Rm::r(kXmm0)); e.bytes({0x0F, 0x93, 0xC0}); break;  // b >= a: setae
        case 14: enc(e, ucomi, kXmm0, Rm::r(kXmm1)); e.bytes({0x0F, 0x97, 0xC0}); break;
        case 15: enc(e, ucomi, kXmm0, Rm::r(kXmm1)); e.bytes({0x0F, 0x93, 0xC0}); break;
        }
        movzx_eax_al(e);
        store_gpr(c, b.dst, kRax);
        c.set_const(b.dst, std::nullopt, SlotType::Bool);
        return std::nullopt;
    }
    }
    store_xmm(c, b.dst, kXmm0);
    c.set_const(b.dst, std::nullopt, single ? SlotType::F32 : SlotType::F64);
    return std::nullopt;
}

}  // namespace

std::optional<FullPathRefusal> emit_acc_reg(EmitCtx &c, uint8_t op) {
    Emitter &e = c.e;
    switch (op) {
    case 0: enc(e, rows::kAddRegRm, kRax, Rm::r(kRcx)); break;
    case 1: enc(e, rows::kSubRegRm, kRax, Rm::r(kRcx)); break;
    case 2: enc(e, rows::kImulRegRm, kRax, Rm::r(kRcx)); break;
    case 3: case 4: case 20: emit_division(c, op); break;
    case 5: enc(e, rows::kAndRegRm, kRax, Rm::r(kRcx)); break;
    case 6: enc(e, rows::kOrRegRm, kRax, Rm::r(kRcx)); break;
    case 7: enc(e, rows::kXorRegRm, kRax, Rm::r(kRcx)); break;
    case 8: enc(e, rows::kShlCl, 0, Rm::r(kRax)); break;
    case 9: enc(e, rows::kSarCl, 0, Rm::r(kRax)); break;
    case 10: case 11: case 12: case 13: case 14: case 15:
        enc(e, rows::kCmpRegRm, kRax, Rm::r(kRcx));
        e.bytes({0x0F, kSetccSigned[op - 10], 0xC0});
        movzx_eax_al(e);
        break;
    case 16: case 17:
        e.bytes({0x48, 0x85, 0xC0, 0x0F, 0x95, 0xC0});  // test rax, rax; setne al
        e.bytes({0x48, 0x85, 0xC9, 0x0F, 0x95, 0xC1});  // test rcx, rcx; setne cl
        e.bytes({static_cast<uint8_t>(op == 16 ? 0x20 : 0x08), 0xC8});  // and / or al, cl
        movzx_eax_al(e);
        break;
    case 18: case 19:
        enc(e, rows::kCmpRegRm, kRax, Rm::r(kRcx));
        enc(e, op == 18 ? rows::kCmovgRegRm : rows::kCmovlRegRm, kRax, Rm::r(kRcx));
        break;
    default: return FullPathRefusal::BadOpCode;
    }
    return std::nullopt;
}

std::optional<FullPathRefusal> emit_acc_imm(EmitCtx &c, uint8_t op, int64_t value) {
    c.e.u8(0x48);  // mov rcx, imm64
    c.e.u8(0xB9);
    c.e.u64(static_cast<uint64_t>(value));
    return emit_acc_reg(c, op);
}

std::optional<FullPathRefusal> emit_binop(EmitCtx &c, size_t i) {
    const auto &b = *c.code[i].as<Instr::BinOp>();
    if (c.is_float(b.lhs) || c.is_float(b.rhs)) return emit_float_binop(c, b);
    return emit_int_binop(c, b);
}

}  // namespace phase3_jit
