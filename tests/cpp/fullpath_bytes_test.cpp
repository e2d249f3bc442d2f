// Full path code bytes: the frame, constant forms, dead stores, the loop
// register push, jump patching and the guarded division, as whole functions.
// Expected bytes were written by hand and checked once with objdump
// (-b binary -mi386:x86-64), not copied from the translator's output.
#include <gtest/gtest.h>

#include <cstdio>

#include "phase3_jit/codegen/cpu_features.hpp"
#include "phase3_jit/full_path/full_path.hpp"
#include "phase3_jit/translate.hpp"
#include "support/hex.hpp"
#include "support/trace_build.hpp"

namespace {

using namespace phase3_jit;
using namespace tqtest::ins;
using types::Instr;

using tqtest::hex;

std::string upper(std::string s) {
    for (char &c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// Entry: jmp +0 and three nops; the second entry placeholder.
constexpr const char *kEntry = "E9 00 00 00 00 90 90 90";
constexpr const char *kSecond = "E9 00 00 00 00";
// Return of a slot held in r8 (mov rax, r8; ret; 4-byte nop), then the function end.
constexpr const char *kReturnR8 = "49 8B C0 C3 0F 1F 40 00 31 C0 C3";

TEST(FullPathBytes, WholeFunctions) {
    struct Case {
        const char *what;
        std::vector<Instr> code;
        std::string want;
    };
    const std::string e = std::string(kEntry) + " ";
    const std::vector<Case> cases = {
        {"empty list", {}, e + kSecond + " 31 C0 C3"},
        {"imm32 form", {li64(0, 2147483647), ret(0)}, e + kSecond + " B8 FF FF FF 7F 4C 8B C0 " + kReturnR8},
        {"sign-extended imm32 form", {li64(0, -1), ret(0)},
         e + kSecond + " 48 C7 C0 FF FF FF FF 4C 8B C0 " + kReturnR8},
        {"imm64 form", {li64(0, 2147483648), ret(0)},
         e + kSecond + " 48 B8 00 00 00 80 00 00 00 00 4C 8B C0 " + kReturnR8},
        {"dead constant: rax only", {li64(0, 1), li64(0, 2), ret(0)},
         e + kSecond + " B8 01 00 00 00 B8 02 00 00 00 4C 8B C0 " + kReturnR8},
        // A backward jump pushes r12; the live-in s0 is loaded into r8; the
        // jne back to instruction 0 is patched to its short form.
        {"self loop", {jt(0, -1)},
         e + "41 54 " + kSecond + " 4C 8B 87 00 00 00 00 49 8B C0 48 85 C0 75 F8 90 90 90 90 31 C0 41 5C C3"},
        // mov rax, r8; mov rcx, r9; zero check storing DivisionByZero in the
        // error cell and leaving through the end; MIN / -1 without idiv. The
        // division is fused with the Return: ret straight after the quotient.
        {"guarded division", {bin(Op::Div, 2, 0, 1), ret(2)},
         e + kSecond + " 4C 8B 87 00 00 00 00 4C 8B 8F 08 00 00 00 49 8B C0 49 8B C9 48 85 C9 75 0D"
                       " 48 C7 47 F8 01 00 00 00 EB 14 90 90 90 48 83 F9 FF 75 05 48 F7 D8 EB 05 48 99 48 F7 F9"
                       " C3 31 C0 C3"},
    };
    for (const Case &c : cases) {
        auto r = compile_full_path(compile_ops("t", c.code));
        ASSERT_TRUE(r) << c.what << ": " << full_path_refusal_text(r.error());
        EXPECT_EQ(hex(r->bytes), upper(c.want)) << c.what;
    }
}

TEST(FullPathBytes, LoopHeadsAreAligned) {
    // The head (instruction 1) is a backward jump's target: padded with NOPs to
    // 16 bytes, or 32 with AVX-512F, from the start of the code. The rewriting
    // passes leave this trace as it is: the body is one dependence chain (the
    // scheduler keeps its order) and nine instructions long (too long to
    // unroll), and the step 1 comes in as the argument in s1.
    std::vector<Instr> code = {li64(0, 27)};
    for (int k = 0; k < 9; ++k) code.push_back(bin(Op::Sub, 0, 0, 1));
    code.push_back(jt(0, -10));
    code.push_back(ret(0));
    auto r = compile_full_path(compile_ops("t", code));
    ASSERT_TRUE(r);
    // Entry 8, push r12 2, placeholder 5, the live-in s1 loaded into r9 (4C 8B 8F
    // 08 00 00 00) 7, the constant 27 into r8 through eax 8: 30.
    EXPECT_EQ(hex(std::span(r->bytes).subspan(15, 15)), "4C 8B 8F 08 00 00 00 B8 1B 00 00 00 4C 8B C0");
    const size_t align = CPU_FEATURES->avx512f ? 32 : 16;
    const size_t head = (30 + align - 1) / align * align;
    ASSERT_GT(r->bytes.size(), head + 3);
    EXPECT_EQ(hex(std::span(r->bytes).subspan(head, 3)), "4D 2B C1") << "sub r8, r9 (in place) starts the head";
}

TEST(FullPathBytes, CodeTooLargeFails) {
    // Each constant load takes 13 bytes: 20000 of them do not fit 128 KiB.
    // Every loaded value is added into s200, so no load is a dead definition.
    std::vector<Instr> code;
    for (int k = 0; k < 20000; ++k) {
        code.push_back(li64(static_cast<uint16_t>(k % 200), int64_t{1} << 40));
        code.push_back(bin(Op::Add, 200, 200, static_cast<uint16_t>(k % 200)));
    }
    code.push_back(ret(200));
    auto r = compile_full_path(compile_ops("t", code));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), FullPathRefusal::CodeTooLarge);
}

}  // namespace
