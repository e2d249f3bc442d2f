// The byte emitter both code generators write x86-64 machine code with, its
// pending-jump records, and the division/remainder-by-constant sequences.
//
// Registers are hardware numbers: 0 rax, 1 rcx, 2 rdx, 3 rbx, 4 rsp, 5 rbp,
// 6 rsi, 7 rdi, 8-15 r8-r15; xmm0-xmm15 are 0-15. Immediates and
// displacements are little-endian.
//
// Capacity: the code buffer is fixed (kCapacity bytes). Every write path
// checks the room left; a write that does not fit writes nothing, and from
// then on the emitter is `overflowed()` and writes nothing at all. A code
// generator checks `overflowed()` before placing the code and fails the
// translation instead. Helpers assemble a whole instruction (or sequence)
// before the check, so a helper writes all of it or none of it; code
// generators that know their worst case per step can ask with `reserve`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>

#include "types/panic.hpp"

namespace phase3_jit {

// ---- Instruction rows ----
//
// One row per instruction form; every hand-written emitter (the full path,
// the SSA emitter, the division sequences) writes its instructions through
// these rows. Encoding key:
//   prefix  mandatory prefix (0x66, 0xF2, 0xF3) written before REX, or 0
//   map     0: one-byte opcode; 1: the 0F map
//   opcode  the opcode byte; for PlusReg the register's low three bits are
//           added to it
//   form    RM      ModRM.reg and ModRM.rm both name operands
//           Digit   ModRM.reg is the /digit extension, ModRM.rm the operand
//           PlusReg no ModRM; the register is in the opcode (and REX.B)
//           Plain   no operand: the opcode alone
//   w       REX.W, 64-bit operand size
//   rex     a REX byte even when none of its bits is set (a bare 40)
// REX (0x40 | W<<3 | R<<2 | X<<1 | B) is written only when one of its bits is
// set or the row asks for it. Byte registers appear only as al, cl and dl,
// which need no REX. Operands are a register or the slot cell
// [rdi + disp32] (Rm below); the SIB form [base + index * scale] has its
// own walker (InstSeq::r_sib).
enum class OpForm : uint8_t { RM, Digit, PlusReg, Plain };

struct OpRow {
    uint8_t prefix;
    uint8_t map;
    uint8_t opcode;
    OpForm form;
    uint8_t digit;
    bool w;
    bool rex = false;
};

namespace x86 {
// ---- General registers, 64-bit -----------------------------------------------
//                                  prefix map  opcode  form              digit  w
inline constexpr OpRow kMovRmReg  {0,    0,   0x89,   OpForm::RM,       0,     true};   // mov r/m64, r64
inline constexpr OpRow kMovRegRm  {0,    0,   0x8B,   OpForm::RM,       0,     true};   // mov r64, r/m64
inline constexpr OpRow kAddRmReg  {0,    0,   0x01,   OpForm::RM,       0,     true};   // add r/m64, r64
inline constexpr OpRow kAddRegRm  {0,    0,   0x03,   OpForm::RM,       0,     true};   // add r64, r/m64
inline constexpr OpRow kSubRmReg  {0,    0,   0x29,   OpForm::RM,       0,     true};   // sub r/m64, r64
inline constexpr OpRow kSubRegRm  {0,    0,   0x2B,   OpForm::RM,       0,     true};   // sub r64, r/m64
inline constexpr OpRow kAndRmReg  {0,    0,   0x21,   OpForm::RM,       0,     true};   // and r/m64, r64
inline constexpr OpRow kAndRegRm  {0,    0,   0x23,   OpForm::RM,       0,     true};   // and r64, r/m64
inline constexpr OpRow kOrRmReg   {0,    0,   0x09,   OpForm::RM,       0,     true};   // or r/m64, r64
inline constexpr OpRow kOrRegRm   {0,    0,   0x0B,   OpForm::RM,       0,     true};   // or r64, r/m64
inline constexpr OpRow kXorRmReg  {0,    0,   0x31,   OpForm::RM,       0,     true};   // xor r/m64, r64
inline constexpr OpRow kXorRegRm  {0,    0,   0x33,   OpForm::RM,       0,     true};   // xor r64, r/m64
inline constexpr OpRow kCmpRmReg  {0,    0,   0x39,   OpForm::RM,       0,     true};   // cmp r/m64, r64
inline constexpr OpRow kCmpRegRm  {0,    0,   0x3B,   OpForm::RM,       0,     true};   // cmp r64, r/m64
inline constexpr OpRow kTestRmReg {0,    0,   0x85,   OpForm::RM,       0,     true};   // test r/m64, r64
inline constexpr OpRow kXchgRmReg {0,    0,   0x87,   OpForm::RM,       0,     true};   // xchg r/m64, r64
inline constexpr OpRow kLea       {0,    0,   0x8D,   OpForm::RM,       0,     true};   // lea r64, [mem]
inline constexpr OpRow kImulRegRm {0,    1,   0xAF,   OpForm::RM,       0,     true};   // imul r64, r/m64
inline constexpr OpRow kImulImm32 {0,    0,   0x69,   OpForm::RM,       0,     true};   // imul r64, r/m64, imm32
inline constexpr OpRow kCmovsRegRm{0,    1,   0x48,   OpForm::RM,       0,     true};   // cmovs r64, r/m64
inline constexpr OpRow kCmovlRegRm{0,    1,   0x4C,   OpForm::RM,       0,     true};   // cmovl r64, r/m64
inline constexpr OpRow kCmovgRegRm{0,    1,   0x4F,   OpForm::RM,       0,     true};   // cmovg r64, r/m64
inline constexpr OpRow kInc       {0,    0,   0xFF,   OpForm::Digit,    0,     true};   // inc r/m64
inline constexpr OpRow kDec       {0,    0,   0xFF,   OpForm::Digit,    1,     true};   // dec r/m64
inline constexpr OpRow kNot       {0,    0,   0xF7,   OpForm::Digit,    2,     true};   // not r/m64
inline constexpr OpRow kNeg       {0,    0,   0xF7,   OpForm::Digit,    3,     true};   // neg r/m64
inline constexpr OpRow kImul1     {0,    0,   0xF7,   OpForm::Digit,    5,     true};   // imul r/m64 (rdx:rax = rax*rm)
inline constexpr OpRow kDiv       {0,    0,   0xF7,   OpForm::Digit,    6,     true};   // div r/m64 (unsigned)
inline constexpr OpRow kIdiv      {0,    0,   0xF7,   OpForm::Digit,    7,     true};   // idiv r/m64
inline constexpr OpRow kShlCl     {0,    0,   0xD3,   OpForm::Digit,    4,     true};   // shl r/m64, cl
inline constexpr OpRow kSarCl     {0,    0,   0xD3,   OpForm::Digit,    7,     true};   // sar r/m64, cl
inline constexpr OpRow kShlImm8   {0,    0,   0xC1,   OpForm::Digit,    4,     true};   // shl r/m64, imm8
inline constexpr OpRow kShrImm8   {0,    0,   0xC1,   OpForm::Digit,    5,     true};   // shr r/m64, imm8
inline constexpr OpRow kSarImm8   {0,    0,   0xC1,   OpForm::Digit,    7,     true};   // sar r/m64, imm8
inline constexpr OpRow kMovImm32  {0,    0,   0xC7,   OpForm::Digit,    0,     true};   // mov r/m64, simm32
inline constexpr OpRow kMovImm64  {0,    0,   0xB8,   OpForm::PlusReg,  0,     true};   // mov r64, imm64
inline constexpr OpRow kPush      {0,    0,   0x50,   OpForm::PlusReg,  0,     false};  // push r64
inline constexpr OpRow kPop       {0,    0,   0x58,   OpForm::PlusReg,  0,     false};  // pop r64
inline constexpr OpRow kCqo       {0,    0,   0x99,   OpForm::Plain,    0,     true};   // cqo (rdx:rax = sign-extended rax)
inline constexpr OpRow kRet       {0,    0,   0xC3,   OpForm::Plain,    0,     false};  // ret

// ---- General registers, 32-bit and byte forms ------------------------------------
// A 32-bit write zero-extends into the whole register.
inline constexpr OpRow kMovRmReg32{0,    0,   0x89,   OpForm::RM,       0,     false};  // mov r/m32, r32
inline constexpr OpRow kMovRegRm32{0,    0,   0x8B,   OpForm::RM,       0,     false};  // mov r32, r/m32
inline constexpr OpRow kAddRmReg32{0,    0,   0x01,   OpForm::RM,       0,     false};  // add r/m32, r32
inline constexpr OpRow kSubRmReg32{0,    0,   0x29,   OpForm::RM,       0,     false};  // sub r/m32, r32
inline constexpr OpRow kAndRmReg32{0,    0,   0x21,   OpForm::RM,       0,     false};  // and r/m32, r32
inline constexpr OpRow kOrRmReg32 {0,    0,   0x09,   OpForm::RM,       0,     false};  // or r/m32, r32
inline constexpr OpRow kXorRmReg32{0,    0,   0x31,   OpForm::RM,       0,     false};  // xor r/m32, r32
inline constexpr OpRow kImulRegRm32{0,   1,   0xAF,   OpForm::RM,       0,     false};  // imul r32, r/m32
inline constexpr OpRow kMovImm32r32{0,   0,   0xB8,   OpForm::PlusReg,  0,     false};  // mov r32, imm32
inline constexpr OpRow kAndRmReg8 {0,    0,   0x20,   OpForm::RM,       0,     false};  // and r/m8, r8
inline constexpr OpRow kOrRmReg8  {0,    0,   0x08,   OpForm::RM,       0,     false};  // or r/m8, r8
inline constexpr OpRow kMovzxRegRm8{0,   1,   0xB6,   OpForm::RM,       0,     false};  // movzx r32, r/m8
// set<cc> r/m8, signed conditions; `digit` is unused (0).
inline constexpr OpRow kSete      {0,    1,   0x94,   OpForm::Digit,    0,     false};
inline constexpr OpRow kSetne     {0,    1,   0x95,   OpForm::Digit,    0,     false};
inline constexpr OpRow kSetl      {0,    1,   0x9C,   OpForm::Digit,    0,     false};
inline constexpr OpRow kSetge     {0,    1,   0x9D,   OpForm::Digit,    0,     false};
inline constexpr OpRow kSetle     {0,    1,   0x9E,   OpForm::Digit,    0,     false};
inline constexpr OpRow kSetg      {0,    1,   0x9F,   OpForm::Digit,    0,     false};

// ---- SSE ------------------------------------------------------------------------
inline constexpr OpRow kMovsdRegRm{0xF2, 1,   0x10,   OpForm::RM,       0,     false};  // movsd xmm, xmm/m64
inline constexpr OpRow kMovsdRmReg{0xF2, 1,   0x11,   OpForm::RM,       0,     false};  // movsd xmm/m64, xmm
inline constexpr OpRow kMovssRegRm{0xF3, 1,   0x10,   OpForm::RM,       0,     false};  // movss xmm, xmm/m32
inline constexpr OpRow kMovssRmReg{0xF3, 1,   0x11,   OpForm::RM,       0,     false};  // movss xmm/m32, xmm
inline constexpr OpRow kMovqXmmRm {0x66, 1,   0x6E,   OpForm::RM,       0,     true};   // movq xmm, r/m64
inline constexpr OpRow kMovqRmXmm {0x66, 1,   0x7E,   OpForm::RM,       0,     true};   // movq r/m64, xmm
inline constexpr OpRow kCvtsi2sd  {0xF2, 1,   0x2A,   OpForm::RM,       0,     true};   // cvtsi2sd xmm, r/m64
inline constexpr OpRow kCvtss2sd  {0xF3, 1,   0x5A,   OpForm::RM,       0,     false};  // cvtss2sd xmm, xmm/m32
inline constexpr OpRow kUcomisd   {0x66, 1,   0x2E,   OpForm::RM,       0,     false};  // ucomisd xmm, xmm/m64
inline constexpr OpRow kUcomiss   {0,    1,   0x2E,   OpForm::RM,       0,     false};  // ucomiss xmm, xmm/m32
inline constexpr OpRow kXorpd     {0x66, 1,   0x57,   OpForm::RM,       0,     false};  // xorpd xmm, xmm/m128
inline constexpr OpRow kAndpd     {0x66, 1,   0x54,   OpForm::RM,       0,     false};  // andpd xmm, xmm/m128

// ---- Forms kept for the bytes they have always had ----------------------------------
// The SSA emitter writes a REX byte the encoding does not need in three
// places; they stay so that its code does not change.
inline constexpr OpRow kPushW     {0,    0,   0x50,   OpForm::PlusReg,  0,     true};   // push r64 with REX.W (48 53)
inline constexpr OpRow kXorRmReg32Rex{0, 0,   0x31,   OpForm::RM,       0,     false, true};  // xor r32, r32 (40 31 C0)
inline constexpr OpRow kMovImm32Rex{0,   0,   0xC7,   OpForm::Digit,    0,     false, true};  // mov r/m32, imm32 (40 C7 C0)
}  // namespace x86

// Scalar SSE arithmetic, indexed by precision: [0] double (F2), [1] single (F3).
struct SseArith {
    OpRow add, sub, mul, div, min, max, sqrt;
};
inline constexpr SseArith kSse[2] = {
    {{0xF2, 1, 0x58, OpForm::RM, 0, false}, {0xF2, 1, 0x5C, OpForm::RM, 0, false},
     {0xF2, 1, 0x59, OpForm::RM, 0, false}, {0xF2, 1, 0x5E, OpForm::RM, 0, false},
     {0xF2, 1, 0x5D, OpForm::RM, 0, false}, {0xF2, 1, 0x5F, OpForm::RM, 0, false},
     {0xF2, 1, 0x51, OpForm::RM, 0, false}},
    {{0xF3, 1, 0x58, OpForm::RM, 0, false}, {0xF3, 1, 0x5C, OpForm::RM, 0, false},
     {0xF3, 1, 0x59, OpForm::RM, 0, false}, {0xF3, 1, 0x5E, OpForm::RM, 0, false},
     {0xF3, 1, 0x5D, OpForm::RM, 0, false}, {0xF3, 1, 0x5F, OpForm::RM, 0, false},
     {0xF3, 1, 0x51, OpForm::RM, 0, false}},
};

// The r/m operand of a row: a register, or the slot cell [rdi + disp32]
// (every cell access uses the disp32 form).
struct Rm {
    bool mem;
    uint8_t reg;
    int32_t disp;
    static Rm r(uint8_t reg) { return {false, reg, 0}; }
    static Rm cell(int32_t disp) { return {true, 0, disp}; }
};

// The ALU operations with a sign-extended immediate: one family, the member
// is the /digit of 83 ib (imm8 form) or 81 id (imm32 form).
enum class AluOp : uint8_t { Add = 0, Or = 1, And = 4, Sub = 5, Xor = 6, Cmp = 7 };

// A short run of machine code assembled off the buffer, then written by
// Emitter::put as a whole. Holds up to kMax bytes; more is an invariant
// failure (a sizing error in the caller).
class InstSeq {
public:
    static constexpr size_t kMax = 96;

    // Inline: the code generators write every byte through these.
    void u8(uint8_t v) {
        TQ_CHECK(n_ < kMax, "instruction sequence longer than %zu bytes", kMax);
        b_[n_++] = v;
    }
    void u16(uint16_t v) { le(v, 2); }
    void u32(uint32_t v) { le(v, 4); }
    void u64(uint64_t v) { le(v, 8); }
    void bytes(std::span<const uint8_t> b) {
        TQ_CHECK(b.size() <= kMax - n_, "instruction sequence longer than %zu bytes", kMax);
        for (uint8_t v : b) b_[n_++] = v;
    }

    // Register-direct forms. RM rows: `reg` goes to ModRM.reg, `rm` to
    // ModRM.rm. Digit rows: `reg` is ignored. PlusReg rows: use `r`.
    void rr(const OpRow &row, uint8_t reg, uint8_t rm);
    void r(const OpRow &row, uint8_t rm);
    // Register or slot-cell operand: `rm` is a register (as rr) or
    // [rdi + disp32].
    void rm(const OpRow &row, uint8_t reg, Rm rm);
    // Plain rows: the opcode alone.
    void op(const OpRow &row);
    // Memory form [base + index * scale] (scale 1, 2, 4, 8; index never rsp).
    void r_sib(const OpRow &row, uint8_t reg, uint8_t base, uint8_t index, uint8_t scale);

    std::span<const uint8_t> span() const { return {b_, n_}; }
    // The whole buffer, kMax bytes (the first size() of them written).
    const uint8_t *data() const { return b_; }
    size_t size() const { return n_; }

private:
    void lead(const OpRow &row, uint8_t rex_rxb);
    // The low `width` bytes of v, little-endian.
    void le(uint64_t v, size_t width) {
        TQ_CHECK(width <= kMax - n_, "instruction sequence longer than %zu bytes", kMax);
        for (size_t i = 0; i < width; ++i) b_[n_++] = static_cast<uint8_t>(v >> (8 * i));
    }
    uint8_t b_[kMax];
    size_t n_ = 0;
};

// ---- The emitter ----

class Emitter {
public:
    static constexpr size_t kCapacity = 131072;
    static constexpr size_t kAlignment = 64;

    // Set when code using upper vector halves (AVX or AMX forms) was written;
    // the return paths then emit vzeroupper when the host has AVX.
    bool needs_vzeroupper = false;
    // Set when the tile configuration was loaded; the return paths release it.
    bool tiles_used = false;

    Emitter();
    Emitter(const Emitter &) = delete;
    Emitter &operator=(const Emitter &) = delete;

    // Code position of the next byte (labels and fixups count from 0).
    size_t cursor() const { return cursor_; }
    size_t remaining() const { return kCapacity - cursor_; }
    bool overflowed() const { return overflowed_; }
    // True when n more bytes fit; otherwise the emitter becomes overflowed
    // (so a code generator can check a worst-case step budget up front).
    bool reserve(size_t n) {
        if (overflowed_ || n > remaining()) {
            overflowed_ = true;
            return false;
        }
        return true;
    }

    // The bytes written so far.
    std::span<const uint8_t> code() const { return {buf_.get(), cursor_}; }
    std::span<uint8_t> code() { return {buf_.get(), cursor_}; }

    // Checked writers: the whole value or nothing.
    void u8(uint8_t v) {
        if (reserve(1)) buf_.get()[cursor_++] = v;
    }
    void u16(uint16_t v);
    void u32(uint32_t v);
    void u64(uint64_t v);
    // Inline, byte by byte: the pieces are a few bytes long.
    void bytes(std::span<const uint8_t> b) {
        if (!reserve(b.size())) return;
        uint8_t *at = buf_.get() + cursor_;
        for (size_t i = 0; i < b.size(); ++i) at[i] = b[i];
        cursor_ += b.size();
    }
    void bytes(std::initializer_list<uint8_t> b) { bytes(std::span<const uint8_t>(b.begin(), b.size())); }
    // A whole sequence: one fixed-size copy of its buffer where the room is
    // there (the bytes past its end are written over by what follows, or
    // lie past the code), so no call is made for a few bytes.
    void put(const InstSeq &seq) {
        if (overflowed_ || remaining() < InstSeq::kMax) return bytes(seq.span());
        std::memcpy(buf_.get() + cursor_, seq.data(), InstSeq::kMax);
        cursor_ += seq.size();
    }

    // Overwrite already written bytes (a rel32 patched by the generator);
    // false when [pos, pos + width) is not inside the written code.
    bool patch_u8(size_t pos, uint8_t v);
    bool patch_u32(size_t pos, uint32_t v);

    // 64-bit `op reg, imm` with the immediate sign-extended: REX 83 /op ib
    // when imm fits a signed byte, else REX 81 /op id.
    void alu_reg_imm(AluOp op, uint8_t reg, int32_t imm);
    void add_reg_imm(uint8_t reg, int32_t imm) { alu_reg_imm(AluOp::Add, reg, imm); }
    void or_reg_imm(uint8_t reg, int32_t imm) { alu_reg_imm(AluOp::Or, reg, imm); }
    void and_reg_imm(uint8_t reg, int32_t imm) { alu_reg_imm(AluOp::And, reg, imm); }
    void sub_reg_imm(uint8_t reg, int32_t imm) { alu_reg_imm(AluOp::Sub, reg, imm); }
    void xor_reg_imm(uint8_t reg, int32_t imm) { alu_reg_imm(AluOp::Xor, reg, imm); }
    void cmp_reg_imm(uint8_t reg, int32_t imm) { alu_reg_imm(AluOp::Cmp, reg, imm); }

    // dst ^= src; with dst == src the 32-bit clear (which zeroes all 64 bits).
    void xor_reg_reg(uint8_t dst, uint8_t src);
    // dst = base + index * scale (scale 1, 2, 4 or 8; index never rsp).
    void lea_reg_reg_scale(uint8_t dst, uint8_t base, uint8_t index, uint8_t scale);
    // movsd xmm dst, xmm src (low double); nothing when dst == src.
    void mov_xmm_xmm(uint8_t dst, uint8_t src);
    // Exactly n bytes of NOP instructions for 1 <= n <= 31 (at most two
    // 15-byte NOPs and one more; a request above 31 writes 31, 0 nothing).
    void nop_multi(size_t n);
    // NOP padding up to the next multiple of `alignment` (a power of two up
    // to 32; loop heads use 32 with AVX-512F, else 16). Nothing when aligned.
    void pad_to_alignment(size_t alignment);

private:
    struct Free {
        void operator()(uint8_t *p) const;
    };
    std::unique_ptr<uint8_t[], Free> buf_;
    size_t cursor_ = 0;
    bool overflowed_ = false;
};

// One instruction of `row` with ModRM.reg = reg (or the row's digit) and the
// r/m operand `rm`, appended to a sequence or written whole.
inline void enc(InstSeq &s, const OpRow &row, uint8_t reg, Rm rm) { s.rm(row, reg, rm); }
inline void enc(Emitter &e, const OpRow &row, uint8_t reg, Rm rm) {
    InstSeq s;
    s.rm(row, reg, rm);
    e.put(s);
}

// ---- Jumps ----

enum JumpKind : uint8_t {
    kJumpAlways = 0,    // E9 rel32 (short: EB rel8)
    kJumpIfEqual = 1,   // 0F 84 rel32 (short: 74 rel8)
    kJumpNotEqual = 2,  // 0F 85 rel32 (short: 75 rel8)
    kJumpLess = 3,      // 0F 8C rel32 (short: 7C rel8), signed
    kJumpGreaterEq = 4, // 0F 8D rel32 (short: 7D rel8)
    kJumpLessEq = 5,    // 0F 8E rel32 (short: 7E rel8)
    kJumpGreater = 6,   // 0F 8F rel32 (short: 7F rel8)
};

// A forward jump written in its long form with a zero rel32.
struct JumpFixup {
    uint64_t pos;   // code position of the rel32 field (the byte after the opcode)
    int64_t label;  // index into the label positions; -1: patched by the generator
    uint8_t kind;   // JumpKind
};

// Appends the long form of a jump of `kind` with a zero rel32 (the last four
// bytes of `s`), to be patched once its target is known.
void long_jump(InstSeq &s, JumpKind kind);

// Resolves the fixups in order. A target within a signed byte of the short
// form's end gets the short jump at the start of the long form, padded with
// 90 to the long form's length (no code moves). Fails on the first fixup
// whose label is below -1 or beyond `label_positions`, whose kind is unknown,
// whose long form does not lie inside `code`, or whose rel32 would not fit.
bool patch_fixups(std::span<uint8_t> code, std::span<const JumpFixup> fixups,
                  std::span<const uint64_t> label_positions);

// ---- Division and remainder by a constant ----

// Signed magic number for |d|: trunc(n / |d|) = (hi64(n * multiplier) >> shift
// (arithmetic)) + (n < 0) for every 64-bit n, with multiplier < 2^63.
struct SignedMagic {
    uint64_t multiplier;
    uint32_t shift;
};

// Nothing for divisors the sequences refuse: 0, 1, INT64_MIN, |d| a power of
// two (-1 included), and divisors whose exact multiplier would need 2^63 or
// more (the add-back form).
std::optional<SignedMagic> signed_magic(int64_t d);

// With the dividend in rax, leave trunc(n / d) (resp. n - trunc(n / d) * d,
// the sign of n) in rax. Clobbers rcx and rdx; preserves every other register
// (r8 is saved on the stack and restored). False, with nothing written, when
// the divisor is refused; the caller then emits the idiv form.
bool emit_div_magic_sequence(Emitter &e, int64_t d);
bool emit_rem_magic_sequence(Emitter &e, int64_t d);

}  // namespace phase3_jit
