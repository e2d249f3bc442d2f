// Byte emitter: golden encodings (checked against objdump when written),
// NOP padding decoded by an independent length decoder, jump patching,
// capacity, and the division/remainder sequences executed on this CPU.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "phase3_jit/codegen/emitter.hpp"
#include "support/hex.hpp"

namespace {

using phase3_jit::Emitter;
using phase3_jit::JumpFixup;

constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

using tqtest::hex;

std::string emitted(const std::function<void(Emitter &)> &f) {
    Emitter e;
    f(e);
    EXPECT_FALSE(e.overflowed());
    return hex(e.code());
}

// ---- Golden encodings ----

struct Golden {
    const char *what;
    std::function<void(Emitter &)> emit;
    const char *bytes;
};

TEST(Emitter, GoldenEncodings) {
    const Golden rows[] = {
        {"xor eax, eax", [](Emitter &e) { e.xor_reg_reg(0, 0); }, "31 C0"},
        {"xor r9d, r9d", [](Emitter &e) { e.xor_reg_reg(9, 9); }, "45 31 C9"},
        {"xor rbx, r10", [](Emitter &e) { e.xor_reg_reg(3, 10); }, "4C 31 D3"},
        {"add rax, 127", [](Emitter &e) { e.add_reg_imm(0, 127); }, "48 83 C0 7F"},
        {"add rax, 128", [](Emitter &e) { e.add_reg_imm(0, 128); }, "48 81 C0 80 00 00 00"},
        {"cmp r9, -1", [](Emitter &e) { e.cmp_reg_imm(9, -1); }, "49 83 F9 FF"},
        {"or rcx, -128", [](Emitter &e) { e.or_reg_imm(1, -128); }, "48 83 C9 80"},
        {"and r15, -129", [](Emitter &e) { e.and_reg_imm(15, -129); }, "49 81 E7 7F FF FF FF"},
        {"sub r12, 0x12345678", [](Emitter &e) { e.sub_reg_imm(12, 0x12345678); }, "49 81 EC 78 56 34 12"},
        {"xor rdx, 1", [](Emitter &e) { e.xor_reg_imm(2, 1); }, "48 83 F2 01"},
        {"lea rbx, [rbx+rbx*2]", [](Emitter &e) { e.lea_reg_reg_scale(3, 3, 3, 2); }, "48 8D 1C 5B"},
        {"lea r13, [r13+r13*2+0]", [](Emitter &e) { e.lea_reg_reg_scale(13, 13, 13, 2); }, "4F 8D 6C 6D 00"},
        {"lea rax, [rbp+rcx*8+0]", [](Emitter &e) { e.lea_reg_reg_scale(0, 5, 1, 8); }, "48 8D 44 CD 00"},
        {"lea r9, [r12+rdx]", [](Emitter &e) { e.lea_reg_reg_scale(9, 12, 2, 1); }, "4D 8D 0C 14"},
        {"movsd xmm1, xmm1 (nothing)", [](Emitter &e) { e.mov_xmm_xmm(1, 1); }, ""},
        {"movsd xmm8, xmm1", [](Emitter &e) { e.mov_xmm_xmm(8, 1); }, "F2 44 0F 10 C1"},
        {"movsd xmm2, xmm15", [](Emitter &e) { e.mov_xmm_xmm(2, 15); }, "F2 41 0F 10 D7"},
        {"movsd xmm0, xmm3", [](Emitter &e) { e.mov_xmm_xmm(0, 3); }, "F2 0F 10 C3"},
        {"nop 17", [](Emitter &e) { e.nop_multi(17); },
         "66 66 66 66 66 66 66 0F 1F 84 00 00 00 00 00 66 90"},
        {"nop 31", [](Emitter &e) { e.nop_multi(31); },
         "66 66 66 66 66 66 66 0F 1F 84 00 00 00 00 00 "
         "66 66 66 66 66 66 66 0F 1F 84 00 00 00 00 00 90"},
        {"nop 0", [](Emitter &e) { e.nop_multi(0); }, ""},
        {"little-endian writers",
         [](Emitter &e) {
             e.u8(0xAB);
             e.u16(0x1234);
             e.u32(0xDEADBEEF);
             e.u64(0x0102030405060708ull);
             e.bytes({0xC3});
         },
         "AB 34 12 EF BE AD DE 08 07 06 05 04 03 02 01 C3"},
    };
    for (const auto &row : rows) {
        const std::string got = emitted(row.emit);
        EXPECT_EQ(got, row.bytes) << row.what << "\n  actual row: {\"" << row.what << "\", ..., \"" << got << "\"}";
    }
}

TEST(Emitter, FreshStateAndAlignment) {
    Emitter e;
    EXPECT_EQ(e.cursor(), 0u);
    EXPECT_EQ(e.remaining(), Emitter::kCapacity);
    EXPECT_FALSE(e.overflowed());
    EXPECT_FALSE(e.needs_vzeroupper);
    EXPECT_FALSE(e.tiles_used);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(e.code().data()) % Emitter::kAlignment, 0u);
    EXPECT_EQ(Emitter::kCapacity, 131072u);
}

TEST(Emitter, PatchWithinWrittenCode) {
    Emitter e;
    e.bytes({0xE9, 0, 0, 0, 0});
    EXPECT_TRUE(e.patch_u32(1, 0x11223344));
    EXPECT_TRUE(e.patch_u8(0, 0xEB));
    EXPECT_FALSE(e.patch_u32(2, 0));  // would reach past the cursor
    EXPECT_FALSE(e.patch_u8(5, 0));
    EXPECT_EQ(hex(e.code()), "EB 44 33 22 11");
}

// ---- NOP padding ----

// Length of one NOP instruction at p (66 prefixes, then 90 or 0F 1F /0 with
// its ModRM addressing), or 0 when the bytes are not a NOP. Written from the
// instruction format, independent of the emitter's table.
size_t nop_length(const uint8_t *p, size_t avail) {
    size_t i = 0;
    while (i < avail && p[i] == 0x66) ++i;
    if (i >= avail) return 0;
    if (p[i] == 0x90) return i + 1;
    if (avail - i < 3 || p[i] != 0x0F || p[i + 1] != 0x1F) return 0;
    const uint8_t modrm = p[i + 2];
    if ((modrm >> 3 & 7) != 0) return 0;  // only /0 is NOP
    const unsigned mod = modrm >> 6, rm = modrm & 7;
    size_t len = i + 3;
    if (mod == 3) return len;
    if (rm == 4) ++len;  // SIB
    if (mod == 1) len += 1;
    if (mod == 2 || (mod == 0 && rm == 5)) len += 4;
    return len <= avail ? len : 0;
}

TEST(Emitter, NopMultiDecodesAsWholeNops) {
    for (size_t n = 1; n <= 40; ++n) {
        Emitter e;
        e.nop_multi(n);
        const auto code = e.code();
        const size_t want = n > 31 ? 31 : n;
        ASSERT_EQ(code.size(), want) << "n=" << n;
        // Expected instruction lengths: up to two 15-byte NOPs, then the rest
        // as one NOP (a single 90 after two long ones).
        std::vector<size_t> expect;
        size_t left = n;
        while (left >= 15 && expect.size() < 2) {
            expect.push_back(15);
            left -= 15;
        }
        if (left > 0) expect.push_back(expect.size() == 2 ? 1 : left);
        std::vector<size_t> got;
        for (size_t at = 0; at < code.size();) {
            const size_t len = nop_length(code.data() + at, code.size() - at);
            ASSERT_GT(len, 0u) << "n=" << n << " not a NOP at " << at << ": " << hex(code);
            got.push_back(len);
            at += len;
        }
        EXPECT_EQ(got, expect) << "n=" << n << ": " << hex(code);
    }
}

TEST(Emitter, PadsToAlignment) {
    for (size_t alignment : {16u, 32u}) {
        for (size_t start = 0; start < 70; ++start) {
            Emitter e;
            for (size_t i = 0; i < start; ++i) e.u8(0xCC);
            e.pad_to_alignment(alignment);
            EXPECT_EQ(e.cursor() % alignment, 0u) << start;
            EXPECT_LT(e.cursor() - start, alignment) << start;
        }
    }
}

// ---- Jump patching ----

struct FixupCase {
    const char *what;
    uint8_t kind;
    uint64_t pos;
    uint64_t target;
    const char *long_form;  // bytes of the jump after patching, from pos - opcode length
};

TEST(PatchFixups, ShortAndLongForms) {
    const FixupCase cases[] = {
        {"jmp forward short", 0, 1, 20, "EB 12 90 90 90"},
        {"je forward long", 1, 2, 200, "0F 84 C2 00 00 00"},
        {"jne backward short", 2, 12, 0, "75 F4 90 90 90 90"},
        {"jmp +127 from short end", 0, 1, 2 + 127, "EB 7F 90 90 90"},
        {"jmp +128 from short end", 0, 1, 2 + 128, "E9 7D 00 00 00"},
        {"je -128 from short end", 1, 202, 202 - 128, "74 80 90 90 90 90"},
        {"je -129 from short end", 1, 202, 202 - 129, "0F 84 7B FF FF FF"},
        {"jmp to itself", 0, 1, 0, "EB FE 90 90 90"},
    };
    for (const auto &c : cases) {
        const size_t opc = c.kind == 0 ? 1 : 2;
        std::vector<uint8_t> code(300, 0xCC);
        const size_t start = c.pos - opc;
        if (c.kind == 0) {
            code[start] = 0xE9;
        } else {
            code[start] = 0x0F;
            code[start + 1] = c.kind == 1 ? 0x84 : 0x85;
        }
        std::fill(code.begin() + c.pos, code.begin() + c.pos + 4, 0);
        const std::vector<uint64_t> labels{7, c.target};
        const JumpFixup f{c.pos, 1, c.kind};
        ASSERT_TRUE(phase3_jit::patch_fixups(code, {&f, 1}, labels)) << c.what;
        EXPECT_EQ(hex({code.data() + start, opc + 4}), c.long_form) << c.what;
        // Nothing outside the jump moved.
        for (size_t i = 0; i < code.size(); ++i) {
            if (i < start || i >= c.pos + 4) {
                ASSERT_EQ(code[i], 0xCC) << c.what << " byte " << i;
            }
        }
    }
}

TEST(PatchFixups, SkipsGeneratorPatchedAndFailsOnBadRecords) {
    const std::vector<uint64_t> labels{0, 40};
    auto fresh = [] {
        std::vector<uint8_t> code(64, 0);
        code[0] = 0xE9;  // jmp at 0, rel32 at 1
        return code;
    };
    {
        auto code = fresh();
        const auto before = code;
        const JumpFixup f{1, -1, 0};
        EXPECT_TRUE(phase3_jit::patch_fixups(code, {&f, 1}, labels));
        EXPECT_EQ(code, before);
    }
    const struct {
        const char *what;
        JumpFixup f;
    } bad[] = {
        {"label == count", {1, 2, 0}},
        {"label below -1", {1, -2, 0}},
        {"most negative label", {1, kMin, 0}},
        {"unknown kind", {1, 1, 3}},
        {"rel32 past the code", {61, 1, 0}},
        {"opcode before the code", {1, 1, 1}},
        {"pos beyond the code", {1000, 1, 0}},
    };
    for (const auto &b : bad) {
        auto code = fresh();
        EXPECT_FALSE(phase3_jit::patch_fixups(code, {&b.f, 1}, labels)) << b.what;
    }
    {
        // A displacement beyond 32 bits fails.
        auto code = fresh();
        const std::vector<uint64_t> far{uint64_t{1} << 40};
        const JumpFixup f{1, 0, 0};
        EXPECT_FALSE(phase3_jit::patch_fixups(code, {&f, 1}, far));
    }
    {
        // Fixups are resolved in order; the first bad one stops the walk.
        auto code = fresh();
        code[10] = 0xE9;
        const JumpFixup fs[] = {{1, 1, 0}, {11, 5, 0}, {11, 1, 0}};
        EXPECT_FALSE(phase3_jit::patch_fixups(code, fs, labels));
        EXPECT_EQ(code[0], 0xEB);
        EXPECT_EQ(code[10], 0xE9);
    }
}

// ---- Capacity ----

TEST(Emitter, NeverWritesPastItsBuffer) {
    Emitter e;
    std::vector<uint8_t> fill(Emitter::kCapacity - 3, 0x90);
    e.bytes(fill);
    ASSERT_FALSE(e.overflowed());
    EXPECT_TRUE(e.reserve(3));
    EXPECT_FALSE(e.overflowed());

    e.add_reg_imm(0, 128);  // 7 bytes do not fit: nothing written
    EXPECT_TRUE(e.overflowed());
    EXPECT_EQ(e.cursor(), Emitter::kCapacity - 3);
    e.u8(0xC3);  // would fit, but the emitter stays stopped
    e.nop_multi(1);
    EXPECT_TRUE(phase3_jit::emit_div_magic_sequence(e, 7));
    EXPECT_EQ(e.cursor(), Emitter::kCapacity - 3);
    EXPECT_FALSE(e.reserve(0));
}

TEST(Emitter, FillsExactlyToCapacity) {
    Emitter e;
    std::vector<uint8_t> fill(Emitter::kCapacity - 8, 0x90);
    e.bytes(fill);
    e.u64(~uint64_t{0});
    EXPECT_FALSE(e.overflowed());
    EXPECT_EQ(e.remaining(), 0u);
    EXPECT_TRUE(e.reserve(0));
    EXPECT_FALSE(e.reserve(1));
    EXPECT_TRUE(e.overflowed());

    Emitter f;
    f.bytes(fill);
    f.u8(0);
    f.u64(0);  // 8 bytes into 7: whole value refused
    EXPECT_TRUE(f.overflowed());
    EXPECT_EQ(f.cursor(), Emitter::kCapacity - 7);
}

// ---- Division and remainder by a constant ----

TEST(MagicDivision, GoldenSequences) {
    EXPECT_EQ(emitted([](Emitter &e) { phase3_jit::emit_div_magic_sequence(e, 3); }),
              "41 50 49 89 C0 48 B9 56 55 55 55 55 55 55 55 48 F7 E9 48 89 D0 "
              "4C 89 C1 48 C1 E9 3F 48 01 C8 41 58");
    EXPECT_EQ(emitted([](Emitter &e) { phase3_jit::emit_div_magic_sequence(e, -3); }),
              "41 50 49 89 C0 48 B9 56 55 55 55 55 55 55 55 48 F7 E9 48 89 D0 "
              "4C 89 C1 48 C1 E9 3F 48 01 C8 48 F7 D8 41 58");
    EXPECT_EQ(emitted([](Emitter &e) { phase3_jit::emit_rem_magic_sequence(e, -7); }),
              "41 50 49 89 C0 48 B9 25 49 92 24 49 92 24 49 48 F7 E9 48 89 D0 48 C1 F8 01 "
              "4C 89 C1 48 C1 E9 3F 48 01 C8 48 F7 D8 "
              "48 B9 F9 FF FF FF FF FF FF FF 48 0F AF C1 49 29 C0 4C 89 C0 41 58");
}

TEST(MagicDivision, RefusedDivisorsWriteNothing) {
    const int64_t refused[] = {
        0, 1, -1, 2, -2, 8, -4, kMin, int64_t{1} << 62, -(int64_t{1} << 62),
        15, 21, -15, 60, 100, 1000000007,  // need the add-back form
        (int64_t{1} << 62) - 1,      // same, near 2^62
    };
    for (int64_t d : refused) {
        Emitter e;
        EXPECT_FALSE(phase3_jit::emit_div_magic_sequence(e, d)) << d;
        EXPECT_FALSE(phase3_jit::emit_rem_magic_sequence(e, d)) << d;
        EXPECT_EQ(e.cursor(), 0u) << d;
        EXPECT_FALSE(phase3_jit::signed_magic(d).has_value()) << d;
    }
}

// Test-local executable copy of a code sequence (the code arena is not used
// here): RW mapping, copy, then RX.
class ExecCopy {
public:
    explicit ExecCopy(const std::vector<uint8_t> &code) : size_(code.size()) {
        void *p = mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) throw std::runtime_error("mmap failed");
        std::memcpy(p, code.data(), size_);
        if (mprotect(p, size_, PROT_READ | PROT_EXEC) != 0) throw std::runtime_error("mprotect failed");
        mem_ = p;
    }
    ~ExecCopy() { munmap(mem_, size_); }
    ExecCopy(const ExecCopy &) = delete;
    ExecCopy &operator=(const ExecCopy &) = delete;
    template <typename F> F as() const { return reinterpret_cast<F>(mem_); }

private:
    void *mem_ = nullptr;
    size_t size_;
};

using Fn1 = int64_t (*)(int64_t);
using Fn2 = int64_t (*)(int64_t, int64_t);

// int64_t f(int64_t n): mov rax, rdi; <sequence>; ret.
std::vector<uint8_t> wrap(bool rem, int64_t d) {
    Emitter e;
    e.bytes({0x48, 0x89, 0xF8});
    const bool ok = rem ? phase3_jit::emit_rem_magic_sequence(e, d) : phase3_jit::emit_div_magic_sequence(e, d);
    EXPECT_TRUE(ok) << "divisor " << d << " refused";
    e.u8(0xC3);
    return {e.code().begin(), e.code().end()};
}

std::vector<int64_t> dividends_for(int64_t d, std::mt19937_64 &rng) {
    // Wrapping negation: -MIN is MIN, as the divisions see it.
    auto neg = [](uint64_t v) { return static_cast<int64_t>(uint64_t{0} - v); };
    std::vector<int64_t> ns = {0, 1, -1, 2, -2, kMin, kMin + 1, kMax, kMax - 1, d, neg(static_cast<uint64_t>(d))};
    const uint64_t a = d < 0 ? uint64_t{0} - static_cast<uint64_t>(d) : static_cast<uint64_t>(d);
    // Multiples of d and their neighbours, small and near the top of the
    // range, and their negations; computed without overflow.
    const uint64_t top = static_cast<uint64_t>(kMax) / a;
    for (uint64_t k : {uint64_t{1}, uint64_t{2}, uint64_t{3}, top - 1, top}) {
        if (k == 0 || k > top) continue;
        const uint64_t m = k * a;
        for (uint64_t v : {m - 1, m, m + 1}) {
            if (v > static_cast<uint64_t>(kMax)) continue;
            ns.push_back(static_cast<int64_t>(v));
            ns.push_back(neg(v));
        }
    }
    std::uniform_int_distribution<int64_t> any(kMin, kMax);
    std::uniform_int_distribution<int64_t> small(-100000, 100000);
    for (int i = 0; i < 3000; ++i) ns.push_back(i % 3 == 0 ? small(rng) : any(rng));
    return ns;
}

void check_divisor(int64_t d, std::mt19937_64 &rng) {
    ExecCopy div(wrap(false, d)), rem(wrap(true, d));
    const auto fdiv = div.as<Fn1>(), frem = rem.as<Fn1>();
    for (int64_t n : dividends_for(d, rng)) {
        ASSERT_EQ(fdiv(n), n / d) << n << " / " << d;
        ASSERT_EQ(frem(n), n % d) << n << " % " << d;
    }
}

TEST(MagicDivision, ExactForEdgeAndRandomDividends) {
    std::mt19937_64 rng(20240611);
    const int64_t divisors[] = {
        3, -3, 5, 6, 7, -7, 10, 641, -641, 1000, -86400, 12345,
        (int64_t{1} << 62) + 1, -((int64_t{1} << 62) + 1), int64_t{3} << 61, kMax, -kMax,
        kMax - 2, (int64_t{1} << 32) + 1, 1000000000000000000,
    };
    for (int64_t d : divisors) {
        ASSERT_TRUE(phase3_jit::signed_magic(d).has_value()) << d;
        check_divisor(d, rng);
    }
    {
        // (2^63 - 2) / 7: the plain ceil(2^64 / 7) multiplier is one too high here.
        ExecCopy div(wrap(false, 7));
        EXPECT_EQ(div.as<Fn1>()(kMax - 1), (kMax - 1) / 7);
    }
    // The sign examples: 9 / -3, -9 / 3, 7 % -3, -7 % 3.
    ExecCopy dm3(wrap(false, -3)), d3(wrap(false, 3)), rm3(wrap(true, -3)), r3(wrap(true, 3));
    EXPECT_EQ(dm3.as<Fn1>()(9), -3);
    EXPECT_EQ(d3.as<Fn1>()(-9), -3);
    EXPECT_EQ(rm3.as<Fn1>()(7), 1);
    EXPECT_EQ(r3.as<Fn1>()(-7), -1);
}

TEST(MagicDivision, RandomDivisorsEitherRefusedOrExact) {
    std::mt19937_64 rng(7);
    int accepted = 0;
    for (int i = 0; i < 120; ++i) {
        const int bits = 2 + static_cast<int>(rng() % 62);
        int64_t d = static_cast<int64_t>(rng() >> (64 - bits));
        if (rng() & 1) d = -d;
        if (!phase3_jit::signed_magic(d)) continue;
        ++accepted;
        check_divisor(d, rng);
    }
    EXPECT_GT(accepted, 30);
}

TEST(MagicDivision, PreservesR8AndBalancesTheStack) {
    for (bool rem : {false, true}) {
        // int64_t f(int64_t n, int64_t keep): mov r8, rsi; mov rax, rdi;
        // <sequence>; mov rax, r8; ret.
        Emitter e;
        e.bytes({0x49, 0x89, 0xF0, 0x48, 0x89, 0xF8});
        ASSERT_TRUE(rem ? phase3_jit::emit_rem_magic_sequence(e, -641)
                        : phase3_jit::emit_div_magic_sequence(e, -641));
        e.bytes({0x4C, 0x89, 0xC0, 0xC3});
        ExecCopy f({e.code().begin(), e.code().end()});
        for (int64_t n : {int64_t{0}, int64_t{-5}, kMin, kMax})
            EXPECT_EQ(f.as<Fn2>()(n, 0x0123456789ABCDEF), 0x0123456789ABCDEF) << n;
    }
}

}  // namespace
