// The byte emitter: instruction rows walked by InstSeq, checked writes into
// the fixed code buffer, the fixed-encoding helpers and jump patching.
#include "phase3_jit/codegen/emitter.hpp"

#include <cstdlib>
#include <iterator>
#include <cstring>

#include "types/panic.hpp"

namespace phase3_jit {

namespace {

constexpr uint8_t kRexW = 0x08, kRexR = 0x04, kRexX = 0x02, kRexB = 0x01;
constexpr uint8_t kRdi = 7;

void check_gpr(uint8_t r) { TQ_CHECK(r < 16, "register number %u out of range", unsigned{r}); }

uint8_t hi(uint8_t r, uint8_t bit) { return r >= 8 ? bit : 0; }

}  // namespace

// ============================================================================
// InstSeq: rows to bytes
// ============================================================================

// Prefix, REX when needed, opcode map escape.
void InstSeq::lead(const OpRow &row, uint8_t rex_rxb) {
    if (row.prefix) u8(row.prefix);
    const uint8_t rex = (row.w ? kRexW : 0) | rex_rxb;
    if (rex || row.rex) u8(0x40 | rex);
    if (row.map == 1) u8(0x0F);
}

void InstSeq::rr(const OpRow &row, uint8_t reg, uint8_t rm) {
    check_gpr(rm);
    if (row.form == OpForm::Digit) reg = row.digit;
    check_gpr(reg);
    TQ_CHECK(row.form != OpForm::PlusReg, "register-in-opcode row used with ModRM");
    lead(row, hi(reg, kRexR) | hi(rm, kRexB));
    u8(row.opcode);
    u8(static_cast<uint8_t>(0xC0 | (reg & 7) << 3 | (rm & 7)));
}

void InstSeq::r(const OpRow &row, uint8_t rm) {
    check_gpr(rm);
    if (row.form == OpForm::PlusReg) {
        lead(row, hi(rm, kRexB));
        u8(static_cast<uint8_t>(row.opcode + (rm & 7)));
        return;
    }
    TQ_CHECK(row.form == OpForm::Digit, "one-operand use of a two-operand row");
    rr(row, row.digit, rm);
}

void InstSeq::rm(const OpRow &row, uint8_t reg, Rm rm) {
    if (!rm.mem) {
        TQ_CHECK(row.form != OpForm::PlusReg && row.form != OpForm::Plain, "row without ModRM given an operand");
        return rr(row, reg, rm.reg);
    }
    if (row.form == OpForm::Digit) reg = row.digit;
    check_gpr(reg);
    TQ_CHECK(row.form == OpForm::RM || row.form == OpForm::Digit, "row without ModRM given a memory operand");
    lead(row, hi(reg, kRexR));
    u8(row.opcode);
    u8(static_cast<uint8_t>(0x80 | (reg & 7) << 3 | kRdi));  // mod 10: [rdi + disp32]
    u32(static_cast<uint32_t>(rm.disp));
}

void InstSeq::op(const OpRow &row) {
    TQ_CHECK(row.form == OpForm::Plain, "operand row used without operands");
    lead(row, 0);
    u8(row.opcode);
}

void InstSeq::r_sib(const OpRow &row, uint8_t reg, uint8_t base, uint8_t index, uint8_t scale) {
    if (row.form == OpForm::Digit) reg = row.digit;
    check_gpr(reg);
    check_gpr(base);
    check_gpr(index);
    TQ_CHECK(index != 4, "rsp cannot be an index register");
    uint8_t ss = 0;
    switch (scale) {
    case 1: ss = 0; break;
    case 2: ss = 1; break;
    case 4: ss = 2; break;
    case 8: ss = 3; break;
    default: TQ_PANIC("scale %u is not 1, 2, 4 or 8", unsigned{scale});
    }
    lead(row, hi(reg, kRexR) | hi(index, kRexX) | hi(base, kRexB));
    u8(row.opcode);
    // Base rbp/r13 with mode 00 would mean "no base, disp32": use mode 01
    // with a zero disp8 instead.
    const bool disp8 = (base & 7) == 5;
    u8(static_cast<uint8_t>((disp8 ? 0x44 : 0x04) | (reg & 7) << 3));
    u8(static_cast<uint8_t>(ss << 6 | (index & 7) << 3 | (base & 7)));
    if (disp8) u8(0);
}

// ============================================================================
// Emitter: buffer and checked writes
// ============================================================================

void Emitter::Free::operator()(uint8_t *p) const { std::free(p); }

Emitter::Emitter() : buf_(static_cast<uint8_t *>(std::aligned_alloc(kAlignment, kCapacity))) {
    if (!buf_) TQ_PANIC("Failed to allocate Emitter buffer (%zu bytes)", kCapacity);
}

void Emitter::u16(uint16_t v) {
    InstSeq s;
    s.u16(v);
    put(s);
}

void Emitter::u32(uint32_t v) {
    InstSeq s;
    s.u32(v);
    put(s);
}

void Emitter::u64(uint64_t v) {
    InstSeq s;
    s.u64(v);
    put(s);
}

bool Emitter::patch_u8(size_t pos, uint8_t v) {
    if (pos >= cursor_) return false;
    buf_[pos] = v;
    return true;
}

bool Emitter::patch_u32(size_t pos, uint32_t v) {
    if (pos > cursor_ || cursor_ - pos < 4) return false;
    for (int i = 0; i < 4; ++i) buf_[pos + i] = static_cast<uint8_t>(v >> (8 * i));
    return true;
}

// ============================================================================
// Fixed-encoding helpers
// ============================================================================

void Emitter::alu_reg_imm(AluOp op, uint8_t reg, int32_t imm) {
    const bool short_imm = imm >= -128 && imm <= 127;
    const OpRow row{0, 0, static_cast<uint8_t>(short_imm ? 0x83 : 0x81), OpForm::Digit,
                    static_cast<uint8_t>(op), true};
    InstSeq s;
    s.r(row, reg);
    if (short_imm)
        s.u8(static_cast<uint8_t>(imm));
    else
        s.u32(static_cast<uint32_t>(imm));
    put(s);
}

void Emitter::xor_reg_reg(uint8_t dst, uint8_t src) {
    InstSeq s;
    // xor r32, r32 clears the whole register and needs no REX.W.
    s.rr(dst == src ? x86::kXorRmReg32 : x86::kXorRmReg, src, dst);
    put(s);
}

void Emitter::lea_reg_reg_scale(uint8_t dst, uint8_t base, uint8_t index, uint8_t scale) {
    InstSeq s;
    s.r_sib(x86::kLea, dst, base, index, scale);
    put(s);
}

void Emitter::mov_xmm_xmm(uint8_t dst, uint8_t src) {
    if (dst == src) return;
    InstSeq s;
    s.rr(x86::kMovsdRegRm, dst, src);
    put(s);
}

namespace {

// The recommended multi-byte NOPs (0F 1F /0 with growing addressing forms);
// lengths 9 to 15 put (length - 8) operand-size prefixes before the 8-byte one.
struct NopRow {
    uint8_t len;
    uint8_t bytes[8];
};
constexpr NopRow kNops[] = {
    {1, {0x90}},
    {2, {0x66, 0x90}},
    {3, {0x0F, 0x1F, 0x00}},
    {4, {0x0F, 0x1F, 0x40, 0x00}},
    {5, {0x0F, 0x1F, 0x44, 0x00, 0x00}},
    {6, {0x66, 0x0F, 0x1F, 0x44, 0x00, 0x00}},
    {7, {0x0F, 0x1F, 0x80, 0x00, 0x00, 0x00, 0x00}},
    {8, {0x0F, 0x1F, 0x84, 0x00, 0x00, 0x00, 0x00, 0x00}},
};
static_assert(sizeof(kNops) / sizeof(kNops[0]) == 8);

void one_nop(InstSeq &s, size_t len) {
    for (size_t i = 8; i < len; ++i) s.u8(0x66);
    const NopRow &row = kNops[(len > 8 ? 8 : len) - 1];
    s.bytes({row.bytes, row.len});
}

}  // namespace

void Emitter::nop_multi(size_t n) {
    InstSeq s;
    int long_nops = 0;
    while (n >= 15 && long_nops < 2) {
        one_nop(s, 15);
        n -= 15;
        ++long_nops;
    }
    if (n > 0) one_nop(s, long_nops == 2 ? 1 : n);
    put(s);
}

void Emitter::pad_to_alignment(size_t alignment) {
    TQ_CHECK(alignment >= 1 && alignment <= 32 && (alignment & (alignment - 1)) == 0,
             "padding alignment %zu is not a power of two up to 32", alignment);
    const size_t pad = (alignment - cursor_ % alignment) % alignment;
    if (pad > 0) nop_multi(pad);
}

// ============================================================================
// Jump patching
// ============================================================================

namespace {

// Per kind: the long form's opcode bytes before rel32, the short opcode.
struct JumpRow {
    uint8_t long_opcode_len;
    uint8_t long_opcode[2];
    uint8_t short_opcode;
};
constexpr JumpRow kJumps[] = {
    {1, {0xE9}, 0xEB},        // kJumpAlways
    {2, {0x0F, 0x84}, 0x74},  // kJumpIfEqual
    {2, {0x0F, 0x85}, 0x75},  // kJumpNotEqual
    {2, {0x0F, 0x8C}, 0x7C},  // kJumpLess
    {2, {0x0F, 0x8D}, 0x7D},  // kJumpGreaterEq
    {2, {0x0F, 0x8E}, 0x7E},  // kJumpLessEq
    {2, {0x0F, 0x8F}, 0x7F},  // kJumpGreater
};
static_assert(kJumpAlways == 0 && kJumpIfEqual == 1 && kJumpNotEqual == 2 && kJumpGreater == 6);

}  // namespace

void long_jump(InstSeq &s, JumpKind kind) {
    TQ_CHECK(kind < std::size(kJumps), "jump kind %u out of range", unsigned{kind});
    const JumpRow &row = kJumps[kind];
    s.bytes({row.long_opcode, row.long_opcode_len});
    s.u32(0);
}

bool patch_fixups(std::span<uint8_t> code, std::span<const JumpFixup> fixups,
                  std::span<const uint64_t> label_positions) {
    for (const JumpFixup &f : fixups) {
        if (f.label == -1) continue;
        if (f.label < -1 || static_cast<uint64_t>(f.label) >= label_positions.size()) return false;
        if (f.kind >= sizeof(kJumps) / sizeof(kJumps[0])) return false;
        const JumpRow &row = kJumps[f.kind];
        // The long form [pos - opcode bytes, pos + 4) must lie in the code.
        if (f.pos < row.long_opcode_len || f.pos > code.size() || code.size() - f.pos < 4) return false;
        const uint64_t start = f.pos - row.long_opcode_len;
        const __int128 target = label_positions[static_cast<size_t>(f.label)];
        // A 2-byte short jump placed at `start` ends at start + 2.
        const __int128 rel8 = target - static_cast<__int128>(start + 2);
        if (rel8 >= -128 && rel8 <= 127) {
            code[start] = row.short_opcode;
            code[start + 1] = static_cast<uint8_t>(static_cast<int8_t>(rel8));
            for (uint64_t i = start + 2; i < f.pos + 4; ++i) code[i] = 0x90;
            continue;
        }
        const __int128 rel32 = target - static_cast<__int128>(f.pos + 4);
        if (rel32 < INT32_MIN || rel32 > INT32_MAX) return false;
        const auto v = static_cast<uint32_t>(static_cast<int32_t>(rel32));
        for (int i = 0; i < 4; ++i) code[f.pos + i] = static_cast<uint8_t>(v >> (8 * i));
    }
    return true;
}

}  // namespace phase3_jit
