// Binary operations of the full path: the bytes of the accumulator immediate
// forms, the register forms, the register comparisons and the float register
// forms (one instruction emitted with hand-placed slot locations and known
// constants), and differential runs against the reference evaluator of traces
// that put operands and destinations in registers and feed every code 0..20
// known constants, edge values included.
// Expected bytes were written by hand and checked once with objdump
// (-b binary -mi386:x86-64), not copied from the translator's output.
#include <gtest/gtest.h>

#include <limits>

#include "phase3_jit/full_path/full_emit.hpp"
#include "phase3_jit/full_path/full_path.hpp"
#include "phase3_jit/translate.hpp"
#include "support/full_path_run.hpp"
#include "support/hex.hpp"
#include "support/reference_eval.hpp"
#include "support/trace_build.hpp"
#include "support/trace_gen.hpp"

namespace {

using namespace phase3_jit;
using namespace tqtest::ins;
using tqtest::hex;
using types::Instr;
using types::Value;
using Code = std::vector<Instr>;

constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr uint8_t kR8 = 8, kR9 = 9, kR10 = 10, kR11 = 11, kR12 = 12, kR13 = 13, kRbx = 3;

// ---- One instruction, emitted with hand-placed locations --------------------------

struct Placed {
    uint16_t slot;
    SlotLoc loc;
};
struct Known {
    uint16_t slot;
    int64_t value;
};

// The bytes emit_binop writes for code[0] (code[1..] only decides liveness).
// Slots not placed live in their cells; classes default to integer.
struct OneInstr {
    Code code;
    std::vector<Placed> locs;
    std::vector<Known> consts;
    std::vector<std::pair<uint16_t, SlotClass>> classes;

    OneInstr(Code code_, std::vector<Placed> locs_, std::vector<Known> consts_,
             std::vector<std::pair<uint16_t, SlotClass>> classes_ = {})
        : code(std::move(code_)), locs(std::move(locs_)), consts(std::move(consts_)), classes(std::move(classes_)) {}

    std::string bytes() const {
        constexpr size_t kSlots = 16;
        RegAlloc ra;
        ra.int_locs.resize(kSlots);
        ra.float_locs.resize(kSlots);
        for (uint16_t s = 0; s < kSlots; ++s) ra.int_locs[s] = ra.float_locs[s] = SlotLoc::mem(s);
        ra.live_in.assign(kSlots, 0);
        ra.intervals.resize(kSlots);
        for (const Placed &p : locs) (p.loc.kind == SlotLoc::Xmm ? ra.float_locs : ra.int_locs)[p.slot] = p.loc;
        SlotAnalysis an;
        an.classes.assign(kSlots, SlotClass::Int);
        for (auto [s, k] : classes) an.classes[s] = k;
        std::vector<uint8_t> elided(code.size(), 0);
        Emitter e;
        const std::vector<SlotUse> uses = slot_uses(code);
        EmitCtx c{e, code, uses, ra, an, elided, {}, {}, {}, {}, ResultKind::I64, {}, {}};
        c.known_consts.resize(kSlots);
        c.slot_types.resize(kSlots, SlotType::Unknown);
        for (const Known &k : consts) c.set_const(k.slot, k.value, SlotType::I64);
        if (auto r = emit_binop(c, 0)) return std::string("refused: ") + full_path_refusal_text(*r);
        return hex(e.code());
    }
};

std::string acc_imm_bytes(uint8_t op, int64_t v) {
    Code code;
    RegAlloc ra;
    SlotAnalysis an;
    std::vector<uint8_t> elided;
    Emitter e;
    EmitCtx c{e, code, {}, ra, an, elided, {}, {}, {}, {}, ResultKind::I64, {}, {}};
    if (auto r = emit_acc_imm(c, op, v)) return std::string("refused: ") + full_path_refusal_text(*r);
    return hex(e.code());
}

std::string magic_bytes(bool rem, int64_t d) {
    Emitter e;
    const bool ok = rem ? emit_rem_magic_sequence(e, d) : emit_div_magic_sequence(e, d);
    return ok ? hex(e.code()) : "declined";
}

// rax := rax op value: the immediate table of the accumulator.
TEST(FullPathBinop, AccumulatorImmediateForms) {
    struct Case {
        types::BinOpKind op;
        int64_t value;
        const char *want;
    };
    using O = types::BinOpKind;
    const Case cases[] = {
        {O::Add, 0, ""},
        {O::Add, 1, "48 FF C0"},                                           // inc rax
        {O::Add, -1, "48 FF C8"},                                          // dec rax
        {O::Add, 127, "48 83 C0 7F"},
        {O::Add, 128, "48 05 80 00 00 00"},                                // rax short imm32 opcode
        {O::Add, int64_t{1} << 40, "48 B9 00 00 00 00 00 01 00 00 48 03 C1"},  // no imm: through rcx
        {O::Sub, 1, "48 FF C8"},
        {O::Sub, -1, "48 FF C0"},
        {O::Sub, -128, "48 83 E8 80"},
        {O::Sub, INT32_MIN, "48 2D 00 00 00 80"},
        {O::Mul, -1, "48 F7 D8"},
        {O::Mul, 0, "31 C0"},
        {O::Mul, 1, ""},
        {O::Mul, 3, "48 8D 04 40"},
        {O::Mul, 5, "48 8D 04 80"},
        {O::Mul, 9, "48 8D 04 C0"},
        {O::Mul, 8, "48 C1 E0 03"},
        {O::Mul, int64_t{1} << 40, "48 C1 E0 28"},                         // any power of two shifts
        {O::Mul, kMin, "48 C1 E0 3F"},                                     // x * 2^63 wraps to x << 63
        {O::Mul, 7, "48 69 C0 07 00 00 00"},
        {O::Mul, (int64_t{1} << 40) + 1, "48 B9 01 00 00 00 00 01 00 00 48 0F AF C1"},
        {O::BitAnd, 0, "31 C0"},
        {O::BitAnd, -1, ""},
        {O::BitAnd, -16, "48 83 E0 F0"},
        {O::BitAnd, 255, "48 25 FF 00 00 00"},
        {O::BitAnd, 0xFFFFFFFF, "89 C0"},                                  // mov eax, eax
        {O::BitOr, 0, ""},
        {O::BitOr, 1, "48 83 C8 01"},
        {O::BitXor, -1, "48 F7 D0"},                                       // not rax
        {O::BitXor, 4096, "48 35 00 10 00 00"},
        {O::Shl, 63, "48 C1 E0 3F"},
        {O::Shl, 64, ""},                                                  // counts modulo 64
        {O::Shl, 65, "48 C1 E0 01"},
        {O::Shl, -1, "48 C1 E0 3F"},
        {O::Shr, 3, "48 C1 F8 03"},                                        // sar: arithmetic
        {O::Shr, 0, ""},
        {O::Lt, 5, "48 83 F8 05 0F 9C C0 0F B6 C0"},
        {O::Ge, 1000, "48 3D E8 03 00 00 0F 9D C0 0F B6 C0"},
        {O::Eq, int64_t{1} << 31, "B9 00 00 00 80 48 3B C1 0F 94 C0 0F B6 C0"},
        {O::And, 0, "31 C0"},
        {O::And, 7, "48 85 C0 0F 95 C0 0F B6 C0"},
        {O::Or, 0, "48 85 C0 0F 95 C0 0F B6 C0"},
        {O::Or, int64_t{1} << 40, "B8 01 00 00 00"},
        {O::Min, 5, "B9 05 00 00 00 48 3B C1 48 0F 4F C1"},                 // signed: cmovg
        {O::Max, -1, "48 C7 C1 FF FF FF FF 48 3B C1 48 0F 4C C1"},          // signed: cmovl
        {O::Min, kMax, ""},
        {O::Max, kMin, ""},
        {O::Div, 1, ""},
        {O::Div, -1, "48 F7 D8"},                                          // MIN stays MIN
        {O::Rem, 1, "31 C0"},
        {O::Rem, -1, "31 C0"},
        // Powers of two: bias negative dividends by 2^k - 1, then shift.
        {O::Div, 8, "48 89 C1 48 C1 F9 3F 48 C1 E9 3D 48 01 C8 48 C1 F8 03"},
        {O::Div, -8, "48 89 C1 48 C1 F9 3F 48 C1 E9 3D 48 01 C8 48 C1 F8 03 48 F7 D8"},
        {O::Rem, 8, "48 89 C1 48 C1 F9 3F 48 C1 E9 3D 48 01 C1 48 83 E1 F8 48 29 C8"},
        {O::Rem, int64_t{1} << 40, "48 89 C1 48 C1 F9 3F 48 C1 E9 18 48 01 C1 48 C1 F9 28 48 C1 E1 28 48 29 C8"},
        {O::Div, kMin, "48 B9 00 00 00 00 00 00 00 80 48 99 48 F7 F9"},  // idiv cannot trap here
    };
    for (const Case &c : cases)
        EXPECT_EQ(acc_imm_bytes(static_cast<uint8_t>(c.op), c.value), c.want)
            << "op " << int(c.op) << " value " << c.value;

    // Floor division: a positive power of two is one arithmetic shift; other
    // divisors take idiv with the rounding step.
    EXPECT_EQ(acc_imm_bytes(20, 4), "48 C1 F8 02");
    EXPECT_EQ(acc_imm_bytes(20, -4),
              "48 C7 C1 FC FF FF FF 48 99 48 F7 F9 48 85 D2 74 09 48 33 D1 79 04 48 83 E8 01");
    EXPECT_EQ(acc_imm_bytes(20, -1), "48 F7 D8");
    // A zero divisor: the checked form, whose check always fires.
    for (uint8_t op : {3, 4, 20})
        EXPECT_EQ(acc_imm_bytes(op, 0).substr(0, 23), "31 C9 48 85 C9 75 0D 48") << int(op);
    EXPECT_EQ(acc_imm_bytes(21, 1), "refused: operation code without a meaning");
}

// Division and remainder by the divisors that are neither 0, +-1 nor powers of
// two: the magic-number sequence, or plain idiv where that declines.
TEST(FullPathBinop, DivisionByConstantsUsesMagicOrIdiv) {
    int magic = 0, idiv = 0;
    for (int64_t d = -300; d <= 300; ++d) {
        const uint64_t a = d < 0 ? 0 - static_cast<uint64_t>(d) : static_cast<uint64_t>(d);
        if ((a & (a - 1)) == 0) continue;
        for (bool rem : {false, true}) {
            const std::string got = acc_imm_bytes(rem ? 4 : 3, d);
            const std::string m = magic_bytes(rem, d);
            if (m != "declined") {
                ++magic;
                EXPECT_EQ(got, m) << d;
                continue;
            }
            ++idiv;
            Emitter e;
            e.bytes({0x48, 0xC7, 0xC1});
            e.u32(static_cast<uint32_t>(d));
            e.bytes({0x48, 0x99, 0x48, 0xF7, 0xF9});
            if (rem) e.bytes({0x48, 0x8B, 0xC2});
            std::string want = hex(e.code());
            if (d > 0) want = "B9" + want.substr(8);  // mov ecx, imm32
            EXPECT_EQ(got, want) << d;
        }
    }
    EXPECT_GT(magic, 0);
    EXPECT_GT(idiv, 0) << "some divisor in range needs the add-back form";
}

// Register forms, the destination in a general register.
TEST(FullPathBinop, RegisterForms) {
    using O = types::BinOpKind;
    auto g = SlotLoc::gpr;
    struct Case {
        const char *what;
        OneInstr in;
        const char *want;
    };
    const Case cases[] = {
        {"in place add 1 in r9", {{bin(O::Add, 1, 1, 2), ret(1)}, {{1, g(kR9)}}, {{2, 1}}}, "49 FF C1"},
        {"in place add 0: nothing", {{bin(O::Add, 1, 1, 2), ret(1)}, {{1, g(kR9)}}, {{2, 0}}}, ""},
        {"in place add imm8", {{bin(O::Add, 1, 1, 2), ret(1)}, {{1, g(kR9)}}, {{2, -100}}}, "49 83 C1 9C"},
        {"in place sub imm32", {{bin(O::Sub, 1, 1, 2), ret(1)}, {{1, g(kR9)}}, {{2, 1000}}},
         "49 81 E9 E8 03 00 00"},
        {"a known 2^40 is read from its register", {{bin(O::Add, 1, 1, 2), ret(1)}, {{1, g(kR9)}, {2, g(kR10)}},
                                                     {{2, int64_t{1} << 40}}},
         "4D 03 CA"},
        {"... or from its cell", {{bin(O::Add, 1, 1, 2), ret(1)}, {{1, g(kR9)}}, {{2, int64_t{1} << 40}}},
         "4C 03 8F 10 00 00 00"},
        {"mul by 8 in r12", {{bin(O::Mul, 1, 1, 2), ret(1)}, {{1, g(kR12)}}, {{2, 8}}}, "49 C1 E4 03"},
        {"mul by 7 in r12", {{bin(O::Mul, 1, 1, 2), ret(1)}, {{1, g(kR12)}}, {{2, 7}}},
         "4D 69 E4 07 00 00 00"},
        {"mul by 3 in r12: lea", {{bin(O::Mul, 1, 1, 2), ret(1)}, {{1, g(kR12)}}, {{2, 3}}}, "4F 8D 24 64"},
        {"mul by 5 in r13: lea with a zero disp8", {{bin(O::Mul, 1, 1, 2), ret(1)}, {{1, g(kR13)}}, {{2, 5}}},
         "4F 8D 6C AD 00"},
        {"mul by -1: neg", {{bin(O::Mul, 1, 1, 2), ret(1)}, {{1, g(kR9)}}, {{2, -1}}}, "49 F7 D9"},
        {"mul by 0: xor", {{bin(O::Mul, 1, 1, 2), ret(1)}, {{1, g(kR9)}}, {{2, 0}}}, "45 31 C9"},
        {"dst = rhs, commutative: in place with lhs", {{bin(O::Mul, 1, 2, 1), ret(1)}, {{1, g(kR9)}}, {{2, 16}}},
         "49 C1 E1 04"},
        {"shl by a known 64: nothing", {{bin(O::Shl, 1, 1, 2), ret(1)}, {{1, g(kR9)}}, {{2, 64}}}, ""},
        {"shl by a known 65 shifts by 1", {{bin(O::Shl, 1, 1, 2), ret(1)}, {{1, g(kR9)}}, {{2, 65}}},
         "49 C1 E1 01"},
        {"shr in place by a known count is arithmetic", {{bin(O::Shr, 1, 1, 2), ret(1)}, {{1, g(kR9)}}, {{2, 3}}},
         "49 C1 F9 03"},
        {"shl by a register count: through cl", {{bin(O::Shl, 1, 1, 2), ret(1)}, {{1, g(kR9)}, {2, g(kR10)}}, {}},
         "49 8B CA 49 D3 E1"},
        {"in place with a register operand", {{bin(O::BitXor, 1, 1, 2), ret(1)}, {{1, g(kR9)}, {2, g(kR10)}}, {}},
         "4D 33 CA"},
        {"three-address: copy, then in place", {{bin(O::Add, 3, 1, 2), ret(3)}, {{1, g(kR9)}, {3, g(kR11)}},
                                                 {{2, 5}}},
         "4D 8B D9 49 83 C3 05"},
        {"three-address from a cell, sar by a known 1", {{bin(O::Shr, 3, 4, 2), ret(3)}, {{3, g(kR11)}}, {{2, 1}}},
         "4C 8B 9F 20 00 00 00 49 C1 FB 01"},
        {"three-address with a known lhs: copy rhs, immediate lhs",
         {{bin(O::BitAnd, 3, 1, 2), ret(3)}, {{2, g(kR10)}, {3, g(kR11)}}, {{1, 0xF0}}},
         "4D 8B DA 49 81 E3 F0 00 00 00"},
        {"dst = rhs, Sub: accumulator", {{bin(O::Sub, 1, 4, 1), ret(1)}, {{1, g(kRbx)}}, {}},
         "48 8B 87 20 00 00 00 48 2B C3 48 8B D8"},
        {"division into a register: accumulator with the magic sequence",
         {{bin(O::Div, 1, 1, 2), ret(1)}, {{1, g(kR9)}}, {{2, 7}}}, nullptr},
        {"dead destination: no code", {{bin(O::Add, 1, 1, 2), li64(1, 0), ret(1)}, {{1, g(kR9)}}, {}}, ""},
        {"dead destination of a known non-zero divisor: no code",
         {{bin(O::Div, 1, 1, 2), li64(1, 0), ret(1)}, {{1, g(kR9)}}, {{2, 3}}}, ""},
        {"dead destination of a division: the zero check stays",
         {{bin(O::Div, 1, 1, 2), li64(1, 0), ret(1)}, {{1, g(kR9)}, {2, g(kR10)}}, {}},
         "49 8B CA 48 85 C9 75 0D 48 C7 47 F8 01 00 00 00 E9 00 00 00 00"},
        // Comparisons with dst and lhs in registers.
        {"Eq of r8 with a known 5 into r10", {{bin(O::Eq, 3, 2, 1), ret(3)}, {{2, g(kR8)}, {3, g(kR10)}}, {{1, 5}}},
         "49 83 F8 05 0F 94 C0 0F B6 C0 4C 8B D0"},
        {"Lt of r8 and r9", {{bin(O::Lt, 3, 1, 2), ret(3)}, {{1, g(kR8)}, {2, g(kR9)}, {3, g(kR10)}}, {}},
         "4D 39 C8 0F 9C C0 0F B6 C0 4C 8B D0"},
        {"Ge of r8 and a cell", {{bin(O::Ge, 3, 1, 2), ret(3)}, {{1, g(kR8)}, {3, g(kR10)}}, {}},
         "4C 3B 87 10 00 00 00 0F 9D C0 0F B6 C0 4C 8B D0"},
        // Accumulator forms with a known lhs.
        {"Lt with a known lhs: the mirrored comparison", {{bin(O::Lt, 3, 1, 2), ret(3)}, {}, {{1, 9}}},
         "48 8B 87 10 00 00 00 48 83 F8 09 0F 9F C0 0F B6 C0 48 89 87 18 00 00 00"},
        {"Sub with a known lhs: neg, then add", {{bin(O::Sub, 3, 1, 2), ret(3)}, {}, {{1, 9}}},
         "48 8B 87 10 00 00 00 48 F7 D8 48 83 C0 09 48 89 87 18 00 00 00"},
    };
    for (const Case &c : cases) {
        // nullptr: the division case, load into rax, the magic sequence, mov r9, rax.
        const std::string want = c.want ? c.want : "49 8B C1 " + magic_bytes(false, 7) + " 4C 8B C8";
        EXPECT_EQ(c.in.bytes(), want) << c.what;
    }
}

// Float register forms: computed in the destination's register or xmm0; the
// lhs slot's register is written only when lhs is the destination.
TEST(FullPathBinop, FloatRegisterForms) {
    using O = types::BinOpKind;
    auto x = SlotLoc::xmm;
    const std::vector<std::pair<uint16_t, SlotClass>> f64 = {{1, SlotClass::F64}, {2, SlotClass::F64},
                                                             {3, SlotClass::F64}};
    const std::vector<std::pair<uint16_t, SlotClass>> f32 = {{1, SlotClass::F32}, {2, SlotClass::F32},
                                                             {3, SlotClass::F32}};
    struct Case {
        const char *what;
        OneInstr in;
        const char *want;
    };
    const Case cases[] = {
        {"in place", {{bin(O::Add, 1, 1, 2), ret(1)}, {{1, x(2)}, {2, x(3)}}, {}, f64}, "F2 0F 58 D3"},
        {"into another register: copy lhs there first", {{bin(O::Sub, 3, 1, 2), ret(3)}, {{1, x(2)}, {2, x(3)}, {3, x(4)}}, {}, f64},
         "F2 0F 10 E2 F2 0F 5C E3"},
        {"dst = rhs: in xmm0, lhs kept", {{bin(O::Sub, 2, 1, 2), ret(2)}, {{1, x(2)}, {2, x(3)}}, {}, f64},
         "F2 0F 10 C2 F2 0F 5C C3 F2 0F 10 D8"},
        {"high registers take REX", {{bin(O::Mul, 1, 1, 2), ret(1)}, {{1, x(9)}, {2, x(12)}}, {}, f64},
         "F2 45 0F 59 CC"},
        {"rhs from its cell", {{bin(O::Div, 1, 1, 2), ret(1)}, {{1, x(2)}}, {}, f64}, "F2 0F 5E 97 10 00 00 00"},
        {"destination in its cell", {{bin(O::Add, 3, 1, 2), ret(3)}, {{1, x(2)}, {2, x(3)}}, {}, f64},
         "F2 0F 10 C2 F2 0F 58 C3 F2 0F 11 87 18 00 00 00"},
        {"single precision", {{bin(O::Add, 1, 1, 2), ret(1)}, {{1, x(2)}, {2, x(3)}}, {}, f32}, "F3 0F 58 D3"},
        {"an integer operand is converted", {{bin(O::Add, 1, 1, 2), ret(1)}, {{1, x(2)}}, {}, {{1, SlotClass::F64}}},
         "F2 48 0F 2A 8F 10 00 00 00 F2 0F 58 D1"},
        {"Min: NaN check, pick, NaN sum", {{bin(O::Min, 1, 1, 2), ret(1)}, {{1, x(2)}, {2, x(10)}}, {}, f64},
         "66 41 0F 2E D2 7A 07 F2 41 0F 5D D2 EB 05 F2 41 0F 58 D2"},
        {"Lt compares rhs with lhs in their registers", {{bin(O::Lt, 3, 1, 2), ret(3)}, {{1, x(2)}, {2, x(3)}}, {}, f64},
         "66 0F 2E DA 0F 97 C0 0F B6 C0 48 89 87 18 00 00 00"},
        {"dead: nothing", {{bin(O::Add, 1, 1, 2), lf64(1, 0.0), ret(1)}, {{1, x(2)}, {2, x(3)}}, {}, f64}, ""},
        {"Rem of floats is refused", {{bin(O::Rem, 1, 1, 2), ret(1)}, {}, {}, f64},
         "refused: operation has no meaning on a float slot"},
    };
    for (const Case &c : cases) EXPECT_EQ(c.in.bytes(), c.want) << c.what;
}

// ---- Differential runs -------------------------------------------------------------

using tqtest::run_full;
using tqtest::run_ref;
bool same(const std::string &a, const std::string &b) { return tqtest::same_result(a, b); }

const int64_t kEdges[] = {0, 1, -1, 2, -2, 3, -3, 4, 5, 7, -7, 8, -8, 9, 16, 63, 64, 65, 127, 128, -128, -129,
                          255, 1000, 1000000007, 0xFFFFFFFF, int64_t{1} << 31, (int64_t{1} << 31) - 1,
                          -(int64_t{1} << 31), -(int64_t{1} << 31) - 1, int64_t{1} << 32, int64_t{1} << 40,
                          int64_t{1} << 62, -(int64_t{1} << 62), kMin, kMin + 1, kMax, kMax - 1};

struct Family {
    const char *name;
    uint16_t slots;   // integer slots 0..slots-1, the first `params` parameters
    uint16_t params;
    bool floats;      // float slots and float operations as well
    bool branches;    // forward jumps, so known constants are forgotten at targets
};

// Straight-line integer operations of every code 0..20 with dst, lhs and rhs
// picked to hit the in-place, commutative, three-address and aliasing shapes;
// operands often loaded with an edge constant just before use, so they are
// known. Integer results are folded into the returned value as they are made,
// and every integer slot at the end.
Code binop_trace(uint64_t seed, const Family &f) {
    tqtest::SplitMix rng(seed);
    Code code;
    const uint16_t n = f.slots;
    const uint16_t fbase = n, fcount = f.floats ? 4 : 0;  // F64 slots n, n+1; F32 slots n+2, n+3
    for (uint16_t s = f.params; s < n; ++s) code.push_back(li64(s, kEdges[rng.below(std::size(kEdges))]));
    for (uint16_t k = 0; k < fcount; ++k) {
        const double v = static_cast<double>(kEdges[rng.below(12)]) / 2.0;
        code.push_back(k < 2 ? lf64(fbase + k, v) : lf32(fbase + k, static_cast<float>(v)));
    }
    auto slot = [&] { return static_cast<uint16_t>(rng.below(n)); };
    auto edge = [&] { return rng.chance(80) ? kEdges[rng.below(std::size(kEdges))]
                                            : static_cast<int64_t>(rng.below(41)) - 20; };
    // Every integer result is folded into acc as it is made (acc = acc * mul
    // ^ dst), so a wrong intermediate value shows even when it is overwritten.
    const uint16_t acc = static_cast<uint16_t>(n + fcount), mul = acc + 1;
    code.push_back(li64(acc, 0));
    code.push_back(li64(mul, 1000003));
    auto fold = [&](uint16_t s) {
        code.push_back(bin(types::BinOpKind::Mul, acc, acc, mul));
        code.push_back(bin(types::BinOpKind::BitXor, acc, acc, s));
    };
    std::vector<size_t> pending;  // forward jumps whose target is set later
    const size_t len = 10 + rng.below(30);
    for (size_t k = 0; k < len; ++k) {
        for (size_t j : pending)
            if (rng.chance(30)) code[j] = jf(code[j].as<Instr::JumpIfFalse>()->cond,
                                             static_cast<int32_t>(code.size() - j - 1));
        std::erase_if(pending, [&](size_t j) { return code[j].as<Instr::JumpIfFalse>()->offset >= 0; });
        if (f.branches && rng.chance(10)) {
            pending.push_back(code.size());
            code.push_back(jf(slot(), -1));  // offset set later
            continue;
        }
        if (f.floats && rng.chance(30)) {
            static const uint8_t fops[] = {0, 1, 2, 3, 18, 19, 10, 11, 12, 13, 14, 15};
            const uint8_t op = fops[rng.below(std::size(fops))];
            const bool single = rng.chance(40);
            auto fslot = [&] { return static_cast<uint16_t>(fbase + (single ? 2 : 0) + rng.below(2)); };
            uint16_t a = fslot(), b = rng.chance(30) ? a : fslot();
            if (!single && rng.chance(20)) (rng.chance(50) ? a : b) = slot();  // integer converted
            if (op >= 10 && op <= 15) {
                code.push_back(bin(op, slot(), a, b));  // comparisons write integer slots
                fold(code.back().as<Instr::BinOp>()->dst);
            } else {
                // Arithmetic, Min, Max: the destination has the result's class: a float operand
                // itself (in place) or another slot of the precision.
                uint16_t d = rng.chance(35) ? a : rng.chance(35) ? b : fslot();
                if (d < n) d = fslot();
                code.push_back(bin(op, d, a, b));
            }
            continue;
        }
        const auto op = static_cast<uint8_t>(rng.below(21));
        uint16_t d = slot(), a = slot(), b = slot();
        switch (rng.below(5)) {
        case 0: a = d; break;              // in place
        case 1: b = d; break;              // dst = rhs
        case 2: a = b; break;              // one operand twice
        default: break;                    // three-address or anything
        }
        if (rng.chance(50)) code.push_back(li64(b, edge()));  // known rhs
        else if (rng.chance(30)) code.push_back(li32(a, static_cast<int32_t>(edge())));  // known lhs
        code.push_back(bin(op, d, a, b));
        if (rng.chance(70)) fold(d);
    }
    for (size_t j : pending) code[j] = jf(code[j].as<Instr::JumpIfFalse>()->cond,
                                          static_cast<int32_t>(code.size() - j - 1));
    for (uint16_t s = 0; s < n; ++s) fold(s);
    if (f.floats) {
        // Float slots reach the result through exact comparisons.
        const uint16_t t = mul + 1;
        for (uint16_t k = 0; k < fcount; ++k) {
            code.push_back(bin(types::BinOpKind::Eq, t, fbase + k, fbase + (k + 1) % fcount));
            code.push_back(bin(types::BinOpKind::Add, acc, acc, acc));
            code.push_back(bin(types::BinOpKind::Add, acc, acc, t));
            code.push_back(bin(types::BinOpKind::Lt, t, fbase + k, fbase + (k + 2) % fcount));
            code.push_back(bin(types::BinOpKind::Add, acc, acc, acc));
            code.push_back(bin(types::BinOpKind::Add, acc, acc, t));
        }
    }
    code.push_back(ret(acc));
    return code;
}

TEST(FullPathBinop, AgreesWithReferenceOnRegisterAndConstantOperands) {
    const Family families[] = {
        {"few slots, all in registers", 5, 2, false, false},
        {"few slots with branches", 6, 2, false, true},
        {"more slots than registers", 14, 3, false, false},
        {"floats and integers", 5, 2, true, false},
        {"floats and integers with branches", 6, 2, true, true},
    };
    for (const Family &f : families) {
        size_t failures = 0;
        for (uint64_t seed : tqtest::fuzz_seeds()) {
            const Code code = binop_trace(seed * 0x9E3779B97F4A7C15ull + f.slots, f);
            const auto args = tqtest::random_args(seed, f.params);
            const std::string want = run_ref(code, args);
            const std::string got = run_full(code, args, seed % 2 ? f.params : 0);
            if (!same(got, want) && failures++ < 3)
                ADD_FAILURE() << f.name << ", seed " << seed << ": got " << got << ", want " << want << "\n"
                              << tqtest::format_trace(code);
        }
        EXPECT_EQ(failures, 0u) << f.name;
    }
}

// Named results: the decisions every road shares, on operands held in
// registers and as known constants.
TEST(FullPathBinop, NamedResults) {
    using O = types::BinOpKind;
    auto u = [](int64_t v) { return static_cast<uint64_t>(v); };
    struct Case {
        const char *what;
        Code code;
        std::vector<uint64_t> args;
        std::string want;
    };
    const std::vector<Case> cases = {
        {"no narrowing: I32 max + I32 1", {li32(0, 2147483647), li32(1, 1), bin(O::Add, 2, 0, 1), ret(2)}, {},
         "I64 2147483648"},
        {"no narrowing with a register operand", {li32(1, 1), bin(O::Add, 0, 0, 1), ret(0)},
         {u(int64_t{1} << 40)}, "I64 1099511627777"},
        {"Shr in place by a known count is arithmetic", {li64(1, 33), bin(O::Shr, 0, 0, 1), ret(0)}, {u(-16)},
         "I64 -1"},
        {"Shl by a known 65 shifts by 1", {li64(1, 65), bin(O::Shl, 0, 0, 1), ret(0)}, {3}, "I64 6"},
        {"Min of -1 and a known 5 is signed", {li64(1, 5), bin(O::Min, 2, 0, 1), ret(2)}, {u(-1)}, "I64 -1"},
        {"Max of a known -1 and 5 is signed", {li64(1, -1), bin(O::Max, 2, 1, 0), ret(2)}, {5}, "I64 5"},
        {"division by a known 0 raises", {li64(1, 0), bin(O::Div, 2, 0, 1), ret(2)}, {7}, "DivisionByZero"},
        {"... also into a dead destination", {li64(1, 0), bin(O::Rem, 2, 0, 1), li64(2, 1), ret(2)}, {7},
         "DivisionByZero"},
        {"floor division by a known 0 raises", {li64(1, 0), bin(uint8_t{20}, 0, 0, 1), ret(0)}, {7},
         "DivisionByZero"},
        {"MIN / known -1", {li64(1, -1), bin(O::Div, 0, 0, 1), ret(0)}, {u(kMin)}, "I64 " + std::to_string(kMin)},
        {"MIN rem known -1", {li64(1, -1), bin(O::Rem, 0, 0, 1), ret(0)}, {u(kMin)}, "I64 0"},
        {"-7 floor-div known 2", {li64(1, 2), bin(uint8_t{20}, 0, 0, 1), ret(0)}, {u(-7)}, "I64 -4"},
        {"7 floor-div known -2", {li64(1, -2), bin(uint8_t{20}, 0, 0, 1), ret(0)}, {7}, "I64 -4"},
        {"MIN / known 2^62", {li64(1, int64_t{1} << 62), bin(O::Div, 0, 0, 1), ret(0)}, {u(kMin)}, "I64 -2"},
        {"-7 rem known -4", {li64(1, -4), bin(O::Rem, 0, 0, 1), ret(0)}, {u(-7)}, "I64 -3"},
        {"And with a known 2 is logical", {li64(1, 2), bin(O::And, 2, 0, 1), ret(2)}, {1}, "I32 1"},
        {"6 Lt 7 from constants", {li64(0, 6), li64(1, 7), bin(O::Lt, 2, 0, 1), ret(2)}, {}, "I32 1"},
        {"float lhs survives dst = another slot",
         {lf64(0, 1.5), lf64(1, 2.0), bin(O::Add, 2, 0, 1), bin(O::Mul, 3, 2, 0), ret(3)}, {}, "F64 5.25"},
        {"float dst = rhs keeps lhs",
         {lf64(0, 1.5), lf64(1, 2.0), bin(O::Sub, 1, 0, 1), bin(O::Add, 1, 1, 0), ret(1)}, {}, "F64 1"},
        {"float Lt of 1.0 and 2.0", {lf64(0, 1.0), lf64(1, 2.0), bin(O::Lt, 2, 0, 1), ret(2)}, {}, "I32 1"},
        {"float Ge of 1.0 and 2.0", {lf64(0, 1.0), lf64(1, 2.0), bin(O::Ge, 2, 0, 1), ret(2)}, {}, "I32 0"},
        {"F64 with F32 is double precision",
         {lf64(0, 0.1), lf32(1, 0.5f), bin(O::Add, 2, 0, 1), ret(2)}, {}, "F64 0.59999999999999998"},  // single: 0.60000002384185791
    };
    for (const Case &c : cases) {
        EXPECT_EQ(run_full(c.code, c.args, static_cast<uint16_t>(c.args.size())), c.want) << c.what;
        EXPECT_EQ(run_ref(c.code, c.args), c.want) << "reference disagrees: " << c.what;
    }
}

}  // namespace
