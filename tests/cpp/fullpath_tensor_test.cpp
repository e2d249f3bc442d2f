// Full path tensor, matrix and tile instructions: the emitted sequences as
// bytes, the admission refusals, and compiled code run on real buffers against
// the reference evaluator's buffer model (hand cases and seeded random traces).
// Expected bytes were written by hand and checked once with objdump
// (-b binary -mi386:x86-64), not copied from the translator's output.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <optional>
#include <limits>
#include <sstream>

#include "phase3_jit/full_path/full_emit.hpp"
#include "phase3_jit/full_path/full_path.hpp"
#include "phase3_jit/full_path/loop_analysis.hpp"
#include "phase3_jit/runtime/blas.hpp"
#include "phase3_jit/runtime/gemm.hpp"
#include "phase3_jit/translate.hpp"
#include "support/full_path_run.hpp"
#include "support/hex.hpp"
#include "support/reference_eval.hpp"
#include "support/trace_build.hpp"
#include "support/trace_gen.hpp"

namespace {

using namespace phase3_jit;
using namespace tqtest::ins;
using types::Instr;
using types::Value;
using Code = std::vector<Instr>;
using tqtest::hex;

constexpr uint8_t kI8 = 0, kI32 = 2, kI64 = 3, kU32 = 6, kU64 = 7, kF32 = 9, kF64 = 10, kBool = 12;
constexpr uint8_t kSum = 0, kMax = 1, kMin = 2, kMean = 3;

Instr tbin(uint8_t op, uint8_t dtype, Slot dst, Slot lhs, Slot rhs, std::vector<uint64_t> shape) {
    return Instr::TensorBinOp{dst, op, lhs, rhs, dtype, shape, shape, shape};
}
Instr tred(uint8_t op, uint8_t dtype, Slot dst, Slot src, uint64_t axis, std::vector<uint64_t> shape) {
    return Instr::TensorReduce{dst, op, src, axis, dtype, std::move(shape)};
}
Instr tmm(uint8_t dtype, Slot dst, Slot lhs, Slot rhs, uint64_t m, uint64_t n, uint64_t k, uint8_t ll = 0,
          uint8_t rl = 0) {
    return Instr::TensorMatMul{dst, lhs, rhs, m, n, k, dtype, ll, rl};
}

std::string upper(std::string s) {
    for (char &c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

std::string le64(uint64_t v) {
    uint8_t b[8];
    std::memcpy(b, &v, 8);
    return hex(b);
}

// rax := a helper's address: mov eax, imm32 (B8) when the address fits 31
// bits (the library loaded low), else mov rax, imm64 (48 B8).
std::string mov_rax_address(const void *fn) {
    const uint64_t a = reinterpret_cast<uint64_t>(fn);
    if (a <= INT32_MAX) return "B8 " + le64(a).substr(0, 11);
    return "48 B8 " + le64(a);
}

// ---- Bytes ---------------------------------------------------------------------

// A function whose tensor operand slots all stay in their cells: the entry,
// push r15 (the slot array's keeper), the second entry, the instruction, and
// the end (xor eax, eax; pop r15; ret).
constexpr const char *kHead = "E9 00 00 00 00 90 90 90 41 57 E9 00 00 00 00";
constexpr const char *kTail = "31 C0 41 5F C3";
// mov r15, rdi; rdi := [r15 + 0]; rsi := [r15 + 8]; rdx := [r15 + 16]
constexpr const char *kThreeAddresses =
    "49 89 FF 49 8B BF 00 00 00 00 49 8B B7 08 00 00 00 49 8B 97 10 00 00 00";

std::string function_bytes(const Code &code) {
    auto r = compile_full_path(compile_ops("t", code));
    if (!r) return std::string("refused: ") + full_path_refusal_text(r.error());
    return hex(r->bytes);
}

TEST(FullPathTensorBytes, ElementLoops) {
    struct Case {
        const char *what;
        Instr ins;
        std::string body;  // between the head and the tail
    };
    const std::string a = kThreeAddresses;
    const std::vector<Case> cases = {
        // Six iterations: ecx := 6, r8 from 0; the body loads both elements,
        // adds, stores; inc r8; cmp rcx, r8; jg back over the 30-byte body.
        {"F64 add over [2, 3]", tbin(0, kF64, 2, 0, 1, {2, 3}),
         a + " B9 06 00 00 00 45 31 C0 F2 42 0F 10 04 C7 F2 42 0F 10 0C C6 F2 0F 58 C1 F2 42 0F 11 04 C2"
             " 49 FF C0 4C 39 C1 7F E2 4C 89 FF"},
        {"I32 mul", tbin(2, kI32, 2, 0, 1, {5}),
         a + " B9 05 00 00 00 45 31 C0 46 8B 0C 87 46 8B 14 86 45 0F AF CA 46 89 0C 82"
             " 49 FF C0 4C 39 C1 7F E8 4C 89 FF"},
        {"U64 sub", tbin(1, kU64, 2, 0, 1, {3}),
         a + " B9 03 00 00 00 45 31 C0 4E 8B 0C C7 4E 8B 14 C6 4D 29 D1 4E 89 0C C2"
             " 49 FF C0 4C 39 C1 7F E9 4C 89 FF"},
        {"I64 bitxor", tbin(7, kI64, 2, 0, 1, {3}),
         a + " B9 03 00 00 00 45 31 C0 4E 8B 0C C7 4E 8B 14 C6 4D 31 D1 4E 89 0C C2"
             " 49 FF C0 4C 39 C1 7F E9 4C 89 FF"},
        {"F32 max (maxss: rhs when either is NaN)", tbin(19, kF32, 2, 0, 1, {4}),
         a + " B9 04 00 00 00 45 31 C0 F3 42 0F 10 04 87 F3 42 0F 10 0C 86 F3 0F 5F C1 F3 42 0F 11 04 82"
             " 49 FF C0 4C 39 C1 7F E2 4C 89 FF"},
        {"F64 min", tbin(18, kF64, 2, 0, 1, {4}),
         a + " B9 04 00 00 00 45 31 C0 F2 42 0F 10 04 C7 F2 42 0F 10 0C C6 F2 0F 5D C1 F2 42 0F 11 04 C2"
             " 49 FF C0 4C 39 C1 7F E2 4C 89 FF"},
        {"an extent 0 emits nothing", tbin(0, kF64, 2, 0, 1, {4, 0}), ""},
        // Above 2^31 elements the count is a 64-bit constant and the counter 64-bit.
        {"2^32 elements", tbin(0, kI32, 2, 0, 1, {65536, 65536}),
         a + " 48 B9 00 00 00 00 01 00 00 00 45 31 C0 46 8B 0C 87 46 8B 14 86 45 01 D1 46 89 0C 82"
             " 49 FF C0 4C 39 C1 7F E9 4C 89 FF"},
    };
    for (const Case &c : cases) {
        const std::string body = c.body.empty() ? "" : " " + c.body;
        EXPECT_EQ(function_bytes({c.ins}), upper(std::string(kHead) + body + " " + kTail)) << c.what;
    }
}

TEST(FullPathTensorBytes, Reductions) {
    struct Case {
        const char *what;
        Instr ins;
        std::string body;
    };
    // mov r15, rdi; rdi := [r15 + 0] (src slot 0); ... rdx := [r15 + 8] (dst slot 1)
    const std::string src = "49 89 FF 49 8B BF 00 00 00 00";
    const std::string store_f32 = "49 8B 97 08 00 00 00 F3 0F 11 02 4C 89 FF";
    const std::string store_f64 = "49 8B 97 08 00 00 00 F2 0F 11 02 4C 89 FF";
    const std::vector<Case> cases = {
        {"F32 sum of [4]", tred(kSum, kF32, 1, 0, 0, {4}),
         src + " 0F 57 C0 B9 04 00 00 00 41 B8 00 00 00 00 F3 42 0F 10 0C 87 F3 0F 58 C1 49 FF C0 4C 39 C1 7F EE " +
             store_f32},
        {"F32 mean of [4]: times 0.25f", tred(kMean, kF32, 1, 0, 0, {4}),
         src + " 0F 57 C0 B9 04 00 00 00 41 B8 00 00 00 00 F3 42 0F 10 0C 87 F3 0F 58 C1 49 FF C0 4C 39 C1 7F EE"
               " B8 00 00 80 3E 66 0F 6E C8 F3 0F 59 C1 " + store_f32},
        {"F64 max of [1, 5, 1] starts from the first element", tred(kMax, kF64, 1, 0, 1, {1, 5, 1}),
         src + " 66 0F 57 C0 F2 0F 10 07 B9 05 00 00 00 41 B8 01 00 00 00 F2 42 0F 10 0C C7 F2 0F 5F C1"
               " 49 FF C0 4C 39 C1 7F EE " + store_f64},
        {"F64 min of one element reads nothing more", tred(kMin, kF64, 1, 0, 0, {1}),
         src + " 66 0F 57 C0 F2 0F 10 07 " + store_f64},
        {"F64 sum over an extent 0 stores +0", tred(kSum, kF64, 1, 0, 0, {0}), src + " 66 0F 57 C0 " + store_f64},
        {"F64 mean of [4]: times 0.25", tred(kMean, kF64, 1, 0, 0, {4}),
         src + " 66 0F 57 C0 B9 04 00 00 00 41 B8 00 00 00 00 F2 42 0F 10 0C C7 F2 0F 58 C1 49 FF C0 4C 39 C1 7F"
               " EE 48 B8 00 00 00 00 00 00 D0 3F 66 48 0F 6E C8 F2 0F 59 C1 " + store_f64},
        {"nothing when another extent is 0", tred(kMax, kF64, 1, 0, 1, {0, 3}), ""},
    };
    for (const Case &c : cases) {
        const std::string body = c.body.empty() ? "" : " " + c.body;
        EXPECT_EQ(function_bytes({c.ins}), upper(std::string(kHead) + body + " " + kTail)) << c.what;
    }

    // Several results: the strided loops (rsi block, rdx results, r11 stride,
    // r9 and r10 counts, rax the walker, rcx the axis count).
    const std::string all =
        "49 89 FF 49 8B B7 00 00 00 00 49 8B 97 08 00 00 00 41 BB 08 00 00 00 41 B9 03 00 00 00"  // stride 8, pre 3
        " 48 89 F7 41 BA 02 00 00 00"                                 // p: rdi := rsi; r10 := inner 2
        " 48 89 F8 0F 57 C0 B9 04 00 00 00"                           // q: rax := rdi; acc 0; rcx := len 4
        " F3 0F 10 08 F3 0F 58 C1 4C 01 D8 48 FF C9 75 F0"            // j: acc += [rax]; rax += stride
        " F3 0F 11 02 48 83 C2 04 48 83 C7 04 49 FF CA 75 D4"         // store; next result; next q
        " B8 20 00 00 00 48 01 C6 49 FF C9 75 BE 4C 89 FF";           // rsi += 4 * 2 * 4; next p
    EXPECT_EQ(function_bytes({tred(kSum, kF32, 1, 0, 1, {3, 4, 2})}),
              upper(std::string(kHead) + " " + all + " " + kTail));
}

TEST(FullPathTensorBytes, MatMulCallSetup) {
    // Both roads are chosen at translation time from the CBLAS state.
    struct Road {
        bool pretend_absent;
        const void *f32, *f64;
    };
    const bool present = blas_ffi::BLAS().present();
    const std::vector<Road> roads = {
        {true, reinterpret_cast<const void *>(&cache_tiled_sgemm_thin),
         reinterpret_cast<const void *>(&cache_tiled_dgemm_thin)},
        {false,
         present ? reinterpret_cast<const void *>(&blas_sgemm) : reinterpret_cast<const void *>(&cache_tiled_sgemm_thin),
         present ? reinterpret_cast<const void *>(&blas_dgemm)
                 : reinterpret_cast<const void *>(&cache_tiled_dgemm_thin)},
    };
    for (const Road &road : roads) {
        blas_ffi::set_pretend_absent(road.pretend_absent);
        for (uint8_t dtype : {kF32, kF64}) {
            const void *fn = dtype == kF32 ? road.f32 : road.f64;
            // Two words pushed (the return address and r15): rsp is aligned at the call.
            const std::string want = std::string(kHead) + " " + kThreeAddresses +
                                     " 52 B9 03 00 00 00 41 B8 05 00 00 00 41 B9 04 00 00 00 5A " +
                                     mov_rax_address(fn) + " FF D0 4C 89 FF " + kTail;
            EXPECT_EQ(function_bytes({tmm(dtype, 2, 0, 1, 3, 5, 4)}), upper(want))
                << "dtype " << int(dtype) << ", pretend absent " << road.pretend_absent;
        }
    }
    blas_ffi::set_pretend_absent(false);
}

TEST(FullPathTensorBytes, TileEncodings) {
    struct Case {
        const char *what;
        Instr::TileOp t;
        std::string want;  // empty with `refused`
        bool tile = true;  // a tile instruction (sets needs_vzeroupper)
        bool refused = false;
    };
    const std::string loads = "48 8B 87 00 00 00 00 48 8B 8F 08 00 00 00";  // rax := s0, rcx := s1
    const std::vector<Case> cases = {
        {"2 tdpbf16ps tmm0, tmm1, tmm2", {2, 1, 2, 0}, "C4 E2 6A 5C C1"},
        {"8 is 2", {8, 1, 2, 0}, "C4 E2 6A 5C C1"},
        {"9 tdpbsud tmm3, tmm1, tmm2", {9, 1, 2, 3}, "C4 E2 6A 5E D9"},
        {"10 tdpfp16ps tmm6, tmm4, tmm5", {10, 4, 5, 6}, "C4 E2 53 5C F4"},
        {"11 tdpbssd tmm6, tmm4, tmm5", {11, 4, 5, 6}, "C4 E2 53 5E F4"},
        {"12 ttdpbf16ps tmm1, tmm0, tmm7", {12, 0, 7, 1}, "C4 E2 42 6C C8"},
        {"3 tilezero tmm5", {3, 5, 0, 0}, "C4 E2 7B 49 E8"},
        {"4: configuration at entry", {4, 0, 0, 0}, "", false},
        {"5: release on return", {5, 0, 0, 0}, "", false},
        {"6 prefetchnta [rax]", {6, 0, 3, 0}, "48 8B 87 00 00 00 00 0F 18 00", false},
        {"6 prefetcht0 for b above 3", {6, 0, 9, 0}, "48 8B 87 00 00 00 00 0F 18 08", false},
        // vvvv = 1111: tilestored [rax + rcx], tmm3 / tileloaddt1 tmm3, [rax + rcx].
        {"0 tilestored", {0, 3, 0, 0}, loads + " C4 E2 7A 4B 1C 08"},
        {"1 tileloaddt1", {1, 3, 0, 0}, loads + " C4 E2 79 4B 1C 08"},
        {"7 tileloaddt1, then tilestored", {7, 2, 0, 0}, loads + " C4 E2 79 4B 14 08 C4 E2 7A 4B 14 08"},
        {"dot product with a = b", {2, 1, 1, 0}, "", true, true},
        {"dot product with c = a", {9, 1, 2, 1}, "", true, true},
        {"dot product with b = c", {11, 0, 3, 3}, "", true, true},
        {"dot product naming tmm8", {10, 0, 8, 1}, "", true, true},
        {"tile store of tmm8", {0, 8, 0, 0}, "", true, true},
        {"tilezero of tmm9", {3, 9, 0, 0}, "", true, true},
    };
    for (const Case &c : cases) {
        const Code code = {Instr(c.t)};
        const SlotAnalysis classes = analyze_slot_classes(code, 0);
        std::vector<uint8_t> elided;
        const RegAlloc ra = assign_registers(code, classes, analyze_reduction_loop(code), {}, elided);
        Emitter e;
        const std::vector<SlotUse> uses = slot_uses(code);
        EmitCtx ctx{e, code, uses, ra, classes, elided, {}, {}, {}, {}, ResultKind::I32, {}, {}};
        auto r = emit_tile_op(ctx, c.t);
        if (c.refused) {
            ASSERT_TRUE(r) << c.what;
            EXPECT_EQ(*r, FullPathRefusal::BadTileOperands) << c.what;
            EXPECT_EQ(e.cursor(), 0u) << c.what;
            continue;
        }
        ASSERT_FALSE(r) << c.what;
        EXPECT_EQ(hex(e.code()), c.want) << c.what;
        EXPECT_EQ(e.needs_vzeroupper, c.tile) << c.what;
    }
}

// Every instruction of this kind forgets what the emission knew of constants.
TEST(FullPathTensorBytes, ForgetKnownConstants) {
    for (const Instr &ins : {tbin(0, kF64, 2, 0, 1, {2}), tbin(0, kF64, 2, 0, 1, {0}), tred(kSum, kF32, 1, 0, 0, {4}),
                             tmm(kF64, 2, 0, 1, 2, 2, 2), Instr(Instr::TileOp{4, 0, 0, 0})}) {
        const Code code = {li64(5, 7), ins, ret(5)};
        const SlotAnalysis classes = analyze_slot_classes(code, 0);
        std::vector<uint8_t> elided;
        const RegAlloc ra = assign_registers(code, classes, analyze_reduction_loop(code), {}, elided);
        Emitter e;
        const std::vector<SlotUse> uses = slot_uses(code);
        EmitCtx ctx{e, code, uses, ra, classes, elided, {}, {}, {}, {}, ResultKind::I64, {}, {}};
        ctx.known_consts.resize(8);
        ctx.slot_types.resize(8);
        ctx.set_const(5, 7, SlotType::I64);
        ASSERT_FALSE(emit_tensor(ctx, 1)) << types::instr_kind_name(ins.kind());
        EXPECT_FALSE(ctx.known_consts[5].known) << types::instr_kind_name(ins.kind());
    }
}

// ---- Admission ------------------------------------------------------------------

TEST(FullPathTensorAdmission, RefusesWhatItCannotComputeExactly) {
    struct Case {
        const char *what;
        Instr ins;
        std::optional<FullPathRefusal> want;
    };
    using R = FullPathRefusal;
    const uint64_t big = uint64_t{1} << 32;
    const std::vector<Case> cases = {
        {"I32 div", tbin(3, kI32, 2, 0, 1, {4}), R::TensorForm},
        {"I64 shl", tbin(8, kI64, 2, 0, 1, {4}), R::TensorForm},
        {"U32 min", tbin(18, kU32, 2, 0, 1, {4}), R::TensorForm},
        {"F64 rem", tbin(4, kF64, 2, 0, 1, {4}), R::TensorForm},
        {"F32 bitand", tbin(5, kF32, 2, 0, 1, {4}), R::TensorForm},
        {"F64 comparison", tbin(12, kF64, 2, 0, 1, {4}), R::TensorForm},
        {"I8 add", tbin(0, kI8, 2, 0, 1, {4}), R::TensorForm},
        {"Bool add", tbin(0, kBool, 2, 0, 1, {4}), R::TensorForm},
        {"unnamed dtype 8", tbin(0, 8, 2, 0, 1, {4}), R::TensorForm},
        {"rhs count differs", Instr::TensorBinOp{2, 0, 0, 1, kF64, {2, 3}, {2, 4}, {2, 3}}, R::TensorShapes},
        {"out count differs", Instr::TensorBinOp{2, 0, 0, 1, kF64, {2, 3}, {2, 3}, {3, 3}}, R::TensorShapes},
        {"same count, other shape", Instr::TensorBinOp{2, 0, 0, 1, kF64, {2, 3}, {3, 2}, {6, 1}}, std::nullopt},
        {"count overflows", tbin(0, kF64, 2, 0, 1, {big, big}), R::TensorTooLarge},
        {"bytes overflow", tbin(0, kF64, 2, 0, 1, {uint64_t{1} << 60}), R::TensorTooLarge},
        {"integer reduction", tred(kSum, kI64, 1, 0, 0, {4}), R::TensorForm},
        {"axis outside the shape", tred(kSum, kF64, 1, 0, 2, {4, 4}), R::ReduceAxis},
        {"reduction of a scalar", tred(kSum, kF64, 1, 0, 0, {}), R::ReduceAxis},
        {"max over an extent 0", tred(kMax, kF32, 1, 0, 1, {3, 0}), R::EmptyMaxMin},
        {"min over an extent 0", tred(kMin, kF64, 1, 0, 0, {0}), R::EmptyMaxMin},
        {"mean over an extent 0 is NaN", tred(kMean, kF64, 1, 0, 0, {0}), std::nullopt},
        {"reduction too large", tred(kSum, kF64, 1, 0, 0, {big, big}), R::TensorTooLarge},
        {"I32 matmul", tmm(kI32, 2, 0, 1, 2, 2, 2), R::TensorForm},
        {"column-major lhs", tmm(kF64, 2, 0, 1, 2, 2, 2, 1, 0), R::ColumnMajor},
        {"column-major rhs", tmm(kF32, 2, 0, 1, 2, 2, 2, 0, 1), R::ColumnMajor},
        {"matmul too large", tmm(kF32, 2, 0, 1, big, big, 1), R::TensorTooLarge},
        {"MatMul", Instr::MatMul{0, 1, 2}, R::MatMul},
    };
    for (const Case &c : cases) {
        const Code code = {c.ins, retv()};
        auto r = compile_full_path(compile_ops("t", code));
        if (c.want) {
            ASSERT_FALSE(r) << c.what;
            EXPECT_EQ(r.error(), *c.want) << c.what << ": " << full_path_refusal_text(r.error());
            EXPECT_TRUE(tqtest::refusal_reason(code, 0)) << "the reference should refuse: " << c.what;
        } else {
            EXPECT_TRUE(r) << c.what << ": " << full_path_refusal_text(r.error());
            EXPECT_FALSE(tqtest::refusal_reason(code, 0)) << c.what;
        }
    }
}

// ---- Runs on real buffers ----------------------------------------------------------

uint64_t addr(const void *p) { return reinterpret_cast<uint64_t>(p); }

// Compiles and runs `code` with raw argument cells; "refused: ..." when the
// compile fails.
std::string run_full(const Code &code, std::span<const uint64_t> args) {
    return tqtest::run_full(code, args, static_cast<uint16_t>(args.size()));
}

TEST(FullPathTensorRun, HandCases) {
    {  // F64 add over [2, 3]
        std::vector<double> a = {1, 2, 3, 4, 5, 6}, b = {0.5, -2, 10, 1e300, -0.0, 0.25}, d(7, 99);
        const uint64_t args[] = {addr(a.data()), addr(b.data()), addr(d.data())};
        EXPECT_EQ(run_full({tbin(0, kF64, 2, 0, 1, {2, 3}), retv()}, args), "I32 0");
        EXPECT_EQ(d, (std::vector<double>{1.5, 0, 13, 1e300 + 4, 5, 6.25, 99})) << "d[6] stays";
    }
    {  // I32 mul wraps in 32 bits; U64 sub wraps in 64 bits
        std::vector<int32_t> a = {65536, INT32_MAX, -3}, b = {65536, 2, 7}, d(3);
        const uint64_t args[] = {addr(a.data()), addr(b.data()), addr(d.data())};
        EXPECT_EQ(run_full({tbin(2, kI32, 2, 0, 1, {3}), retv()}, args), "I32 0");
        EXPECT_EQ(d, (std::vector<int32_t>{0, -2, -21}));
        std::vector<uint64_t> x = {0, 5}, y = {1, 7}, z(2);
        const uint64_t args2[] = {addr(x.data()), addr(y.data()), addr(z.data())};
        EXPECT_EQ(run_full({tbin(1, kU64, 2, 0, 1, {2}), retv()}, args2), "I32 0");
        EXPECT_EQ(z, (std::vector<uint64_t>{~uint64_t{0}, ~uint64_t{1}}));
    }
    {  // F32 min/max keep the maxss rule: rhs when either operand is NaN
        const float nan = std::numeric_limits<float>::quiet_NaN();
        std::vector<float> a = {1, nan, 3}, b = {2, 5, nan}, d(3);
        const uint64_t args[] = {addr(a.data()), addr(b.data()), addr(d.data())};
        EXPECT_EQ(run_full({tbin(19, kF32, 2, 0, 1, {3}), retv()}, args), "I32 0");
        EXPECT_EQ(d[0], 2.0f);
        EXPECT_EQ(d[1], 5.0f);
        EXPECT_TRUE(std::isnan(d[2]));
    }
    {  // F32 reductions of [1, 2, 3, 4]
        std::vector<float> s = {1, 2, 3, 4};
        struct R {
            uint8_t op;
            std::vector<uint64_t> shape;
            float want;
        };
        for (const R &r : {R{kSum, {4}, 10}, R{kMean, {4}, 2.5f}, R{kMax, {4}, 4}, R{kMin, {4}, 1}, R{kMax, {1}, 1},
                           R{kSum, {0}, 0}}) {
            std::vector<float> d = {99};
            const uint64_t args[] = {addr(s.data()), addr(d.data())};
            EXPECT_EQ(run_full({tred(r.op, kF32, 1, 0, 0, r.shape), retv()}, args), "I32 0");
            EXPECT_EQ(d[0], r.want) << "op " << int(r.op) << " over " << r.shape.size() << " extents";
        }
        std::vector<double> e = {99};
        const uint64_t args[] = {addr(s.data()), addr(e.data())};
        EXPECT_EQ(run_full({tred(kMean, kF64, 1, 0, 0, {0}), retv()}, args), "I32 0");
        EXPECT_TRUE(std::isnan(e[0])) << "mean over an extent 0";
    }
    {  // Reductions with several results against a naive loop: [2, 3, 4] over each axis.
        std::vector<double> s(24);
        for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<double>((i * 7) % 11) - 5;
        const std::vector<uint64_t> shape = {2, 3, 4};
        for (uint64_t axis = 0; axis < 3; ++axis)
            for (uint8_t op : {kSum, kMax, kMin}) {
                std::vector<double> d(24, 99), want(24, 99);
                const uint64_t len = shape[axis];
                const uint64_t inner = axis == 2 ? 1 : axis == 1 ? 4 : 12, pre = 24 / (len * inner);
                for (uint64_t p = 0; p < pre; ++p)
                    for (uint64_t q = 0; q < inner; ++q) {
                        double acc = op == kSum ? 0 : s[p * len * inner + q];
                        for (uint64_t j = op == kSum ? 0 : 1; j < len; ++j) {
                            const double x = s[(p * len + j) * inner + q];
                            acc = op == kSum ? acc + x : op == kMax ? std::max(acc, x) : std::min(acc, x);
                        }
                        want[p * inner + q] = acc;
                    }
                const uint64_t args[] = {addr(s.data()), addr(d.data())};
                EXPECT_EQ(run_full({tred(op, kF64, 1, 0, axis, shape), retv()}, args), "I32 0");
                EXPECT_EQ(d, want) << "axis " << axis << ", op " << int(op);
            }
    }
}

// C = A x B of small integers is exact on every road: the cache-blocked
// kernels (pretend no CBLAS, or a product below 2^18) and the system CBLAS.
TEST(FullPathTensorRun, MatMulOnBothRoads) {
    struct Size {
        uint64_t m, n, k;
    };
    for (bool pretend_absent : {true, false}) {
        blas_ffi::set_pretend_absent(pretend_absent);
        for (Size z : {Size{3, 4, 5}, Size{64, 64, 64}, Size{2, 3, 0}}) {
            std::vector<float> a(z.m * z.k), b(z.k * z.n), c(z.m * z.n, 99), want(z.m * z.n, 0);
            std::vector<double> ad(a.size()), bd(b.size()), cd(c.size(), 99), wantd(want.size(), 0);
            for (size_t i = 0; i < a.size(); ++i) ad[i] = a[i] = static_cast<float>(int(i % 7) - 3);
            for (size_t i = 0; i < b.size(); ++i) bd[i] = b[i] = static_cast<float>(int(i % 5) - 2);
            for (uint64_t i = 0; i < z.m; ++i)
                for (uint64_t j = 0; j < z.n; ++j)
                    for (uint64_t kk = 0; kk < z.k; ++kk) {
                        want[i * z.n + j] += a[i * z.k + kk] * b[kk * z.n + j];
                        wantd[i * z.n + j] += ad[i * z.k + kk] * bd[kk * z.n + j];
                    }
            const uint64_t args[] = {addr(a.data()), addr(b.data()), addr(c.data())};
            EXPECT_EQ(run_full({tmm(kF32, 2, 0, 1, z.m, z.n, z.k), retv()}, args), "I32 0");
            EXPECT_EQ(c, want) << z.m << "x" << z.n << "x" << z.k << " F32, pretend absent " << pretend_absent;
            const uint64_t argsd[] = {addr(ad.data()), addr(bd.data()), addr(cd.data())};
            EXPECT_EQ(run_full({tmm(kF64, 2, 0, 1, z.m, z.n, z.k), retv()}, argsd), "I32 0");
            EXPECT_EQ(cd, wantd) << z.m << "x" << z.n << "x" << z.k << " F64, pretend absent " << pretend_absent;
        }
    }
    blas_ffi::set_pretend_absent(false);
}

// Slots held in caller-saved registers keep their values across the element
// loops and the GEMM call: fourteen integer slots and twelve float slots live
// across a TensorBinOp, a reduction with several results and a TensorMatMul.
TEST(FullPathTensorRun, LiveRegistersSurvive) {
    std::vector<double> a(6, 1.5), b(6, 2.0), d(6), r(3), mm(4);
    Code code;
    for (uint16_t s = 10; s < 24; ++s) code.push_back(li64(s, s * 3 + 1));
    for (uint16_t s = 24; s < 36; ++s) code.push_back(lf64(s, s * 0.25));
    code.push_back(tbin(0, kF64, 2, 0, 1, {2, 3}));
    code.push_back(tred(kSum, kF64, 3, 2, 0, {2, 3}));
    code.push_back(tmm(kF64, 4, 0, 1, 2, 2, 3));
    code.push_back(li64(40, 0));
    code.push_back(lf64(41, 0.0));
    for (uint16_t s = 10; s < 24; ++s) code.push_back(bin(Op::Add, 40, 40, s));
    for (uint16_t s = 24; s < 36; ++s) code.push_back(bin(Op::Add, 41, 41, s));
    code.push_back(bin(Op::Add, 41, 41, 40));
    code.push_back(ret(41));
    const uint64_t args[] = {addr(a.data()), addr(b.data()), addr(d.data()), addr(r.data()), addr(mm.data())};
    double want = 0;
    for (int s = 10; s < 24; ++s) want += s * 3 + 1;
    for (int s = 24; s < 36; ++s) want += s * 0.25;
    std::ostringstream w;
    w.precision(17);
    w << "F64 " << want;
    EXPECT_EQ(run_full(code, args), w.str());
    EXPECT_EQ(d, std::vector<double>(6, 3.5));
    EXPECT_EQ(r, std::vector<double>(3, 7.0));
    EXPECT_EQ(mm, std::vector<double>(4, 9.0));
}

// Addresses computed by the trace (a copy, a base plus an offset, a slot that
// also serves as a scalar first) reach the cells the tensor code reads.
TEST(FullPathTensorRun, ComputedAddressesReachTheCells) {
    std::vector<int64_t> buf = {1, 2, 3, 4, 5, 6, 7, 8};
    const Code code = {
        li64(5, 99), bin(Op::Add, 5, 5, 5),  // s5 first holds a scalar
        mov(3, 0),                           // s3 := the buffer
        li64(4, 32), bin(Op::Add, 5, 0, 4),  // s5 := buffer + 4 elements
        tbin(0, kI64, 3, 3, 5, {4}),         // buf[0..3] += buf[4..7]
        ret(4),
    };
    const uint64_t args[] = {addr(buf.data())};
    EXPECT_EQ(run_full(code, args), "I64 32");
    EXPECT_EQ(buf, (std::vector<int64_t>{6, 8, 10, 12, 5, 6, 7, 8}));
}

// ---- Differential runs on seeded random tensor traces ------------------------

// Eight buffers: two per element family (I32, I64, F32, F64), in slots 0..7.
// Float data hold the processor's default NaN only (all NaNs compare bytewise).
constexpr size_t kWords = 128;
constexpr uint8_t kFamilyDType[4] = {kI32, kI64, kF32, kF64};

struct Buffers {
    std::vector<std::vector<uint64_t>> b;
    explicit Buffers(tqtest::SplitMix &rng) : b(8, std::vector<uint64_t>(kWords)) {
        const float fl[] = {0, -0.0f, 1, -1, 0.5f, 3, -7, 1e30f, -1e30f, INFINITY, -INFINITY, 2.5f};
        const double dl[] = {0, -0.0, 1, -1, 0.5, 3, -7, 1e300, -1e300, INFINITY, -INFINITY, 1.0 / 3};
        for (size_t k = 0; k < 8; ++k) {
            auto *bytes = reinterpret_cast<uint8_t *>(b[k].data());
            for (size_t i = 0; i < kWords * 8 / 4 && k / 2 != 1 && k / 2 != 3; ++i) {
                uint32_t v = static_cast<uint32_t>(rng.next());
                if (k / 2 == 2) {
                    float f = rng.chance(5) ? 0 : fl[rng.below(std::size(fl))];
                    std::memcpy(&v, &f, 4);
                    if (rng.chance(4)) v = 0xFFC00000u;  // default NaN
                    if (rng.chance(30)) { f = static_cast<float>(int(rng.below(200)) - 100) / 8; std::memcpy(&v, &f, 4); }
                }
                std::memcpy(bytes + 4 * i, &v, 4);
            }
            for (size_t i = 0; i < kWords && (k / 2 == 1 || k / 2 == 3); ++i) {
                uint64_t v = rng.chance(20) ? rng.below(5) - 2 : rng.next();
                if (k / 2 == 3) {
                    double f = dl[rng.below(std::size(dl))];
                    std::memcpy(&v, &f, 8);
                    if (rng.chance(4)) v = 0xFFF8000000000000ull;
                    if (rng.chance(30)) { f = static_cast<double>(int(rng.below(200)) - 100) / 8; std::memcpy(&v, &f, 8); }
                }
                b[k][i] = v;
            }
        }
    }
};

std::vector<uint64_t> random_shape(tqtest::SplitMix &rng, size_t min_rank) {
    std::vector<uint64_t> s(min_rank + rng.below(4 - min_rank));
    for (auto &x : s) x = rng.chance(10) ? 0 : 1 + rng.below(4);
    return s;
}

// One trace: integer scalars in slots 10..21 live throughout, 1-4 tensor
// instructions on the buffers (sometimes through a copied or offset address,
// sometimes with a refused form), the scalars summed and returned.
Code random_tensor_trace(tqtest::SplitMix &rng) {
    Code code;
    for (uint16_t s = 10; s < 22; ++s) code.push_back(li64(s, static_cast<int64_t>(rng.next() % 1000)));
    const size_t ops = 1 + rng.below(4);
    uint16_t next = 30;
    // A slot holding buffer `base` plus 0..16 elements: the base slot itself,
    // a copy of it, or a sum computed in the trace.
    auto at = [&](uint16_t base, size_t elem) -> uint16_t {
        switch (rng.below(3)) {
        case 0: return base;
        case 1: code.push_back(mov(next, base)); return next++;
        default:
            code.push_back(li64(next, static_cast<int64_t>(elem * rng.below(17))));
            code.push_back(bin(Op::Add, static_cast<uint16_t>(next + 1), base, next));
            next += 2;
            return static_cast<uint16_t>(next - 1);
        }
    };
    auto operand = [&](size_t family, size_t elem) {
        return at(static_cast<uint16_t>(2 * family + rng.below(2)), elem);
    };
    for (size_t k = 0; k < ops; ++k) {
        size_t family = rng.below(4);
        uint8_t dtype = kFamilyDType[family];
        if (family == 0 && rng.chance(30)) dtype = kU32;
        if (family == 1 && rng.chance(30)) dtype = kU64;
        if (rng.chance(4)) dtype = static_cast<uint8_t>(rng.below(13));  // often refused
        const size_t elem = family == 0 || family == 2 ? 4 : 8;
        switch (rng.below(3)) {
        case 0: {
            static constexpr uint8_t kIntOps[] = {0, 1, 2, 5, 6, 7}, kFloatOps[] = {0, 1, 2, 3, 18, 19};
            uint8_t op = family < 2 ? kIntOps[rng.below(6)] : kFloatOps[rng.below(6)];
            if (rng.chance(5)) op = static_cast<uint8_t>(rng.below(21));
            auto shape = random_shape(rng, 0);
            const uint16_t l = operand(family, elem), r = operand(family, elem), d = operand(family, elem);
            auto rhs = shape, out = shape;
            if (rng.chance(15)) std::reverse(rhs.begin(), rhs.end());
            if (rng.chance(3)) out.push_back(2), rhs.push_back(1), shape.push_back(1);
            code.push_back(Instr::TensorBinOp{d, op, l, r, dtype, shape, rhs, out});
            break;
        }
        case 1: {
            if (family < 2 && !rng.chance(5)) family += 2, dtype = kFamilyDType[family];
            auto shape = random_shape(rng, 1);
            uint64_t axis = rng.below(shape.size() + (rng.chance(5) ? 1 : 0));
            const uint16_t s = operand(family, elem), d = operand(family, elem);
            code.push_back(tred(static_cast<uint8_t>(rng.below(4)), dtype, d, s, axis, shape));
            break;
        }
        default: {
            if (family < 2 && !rng.chance(5)) family += 2, dtype = kFamilyDType[family];
            // The operands share one buffer, the product goes to the other.
            const uint16_t src = static_cast<uint16_t>(2 * family + rng.below(2));
            const uint16_t a = at(src, elem), b = at(src, elem);
            const uint16_t d = at(static_cast<uint16_t>(src ^ 1), elem);
            code.push_back(tmm(dtype, d, a, b, rng.below(6), rng.below(6), rng.below(6), rng.chance(5) ? 1 : 0, 0));
            break;
        }
        }
        code.push_back(bin(rng.chance(50) ? Op::Add : Op::Mul, static_cast<uint16_t>(10 + rng.below(12)),
                           static_cast<uint16_t>(10 + rng.below(12)), static_cast<uint16_t>(10 + rng.below(12))));
    }
    code.push_back(li64(22, 0));
    for (uint16_t s = 10; s < 22; ++s) code.push_back(bin(rng.chance(50) ? Op::Add : Op::BitXor, 22, 22, s));
    code.push_back(ret(22));
    return code;
}

// First byte at which two buffers of whole 8-byte words differ. A NaN's
// payload is no part of a result (which NaN an instruction passes on depends
// on its operand order, which a compiled kernel and the reference need not
// share): words that are NaN in both, read as one double or as two floats,
// are equal.
std::optional<size_t> first_difference(const uint8_t *want, const uint8_t *got, size_t size) {
    auto nan64 = [](const uint8_t *p) { double d; std::memcpy(&d, p, 8); return d != d; };
    auto nan32 = [](const uint8_t *p) { float f; std::memcpy(&f, p, 4); return f != f; };
    for (size_t w = 0; w + 8 <= size; w += 8) {
        if (std::memcmp(want + w, got + w, 8) == 0 || (nan64(want + w) && nan64(got + w))) continue;
        for (size_t h = w; h < w + 8; h += 4)
            if (std::memcmp(want + h, got + h, 4) != 0 && !(nan32(want + h) && nan32(got + h)))
                for (size_t i = h; i < h + 4; ++i)
                    if (want[i] != got[i]) return i;
    }
    for (size_t i = size / 8 * 8; i < size; ++i)
        if (want[i] != got[i]) return i;
    return std::nullopt;
}

TEST(FullPathTensorRun, AgreesWithReferenceOnRandomTraces) {
    size_t failures = 0, ran = 0, refused = 0;
    for (uint64_t seed : tqtest::fuzz_seeds()) {
        tqtest::SplitMix rng(seed * 0x2545F4914F6CDD1Dull);
        Buffers real(rng);
        Code code = random_tensor_trace(rng);
        tqtest::BufferModel model;
        std::vector<uint64_t> args;
        for (auto &b : real.b) {
            model.add(b.data(), b.size() * 8);
            args.push_back(addr(b.data()));
        }
        const tqtest::EvalResult want = tqtest::reference_eval(code, args, 1'000'000, &model);
        const std::string got = run_full(code, args);
        std::string why;
        if (want.status == tqtest::EvalResult::Refused) {
            ++refused;
            if (got.rfind("refused: ", 0) != 0) why = "compiled a trace the reference refuses (" + want.why + ")";
        } else {
            ++ran;
            if (got != tqtest::describe(want)) why = "got " + got + ", want " + tqtest::describe(want);
            for (size_t k = 0; k < 8 && why.empty(); ++k) {
                const auto m = model.bytes(real.b[k].data());
                if (auto at = first_difference(m.data(), reinterpret_cast<const uint8_t *>(real.b[k].data()), m.size()))
                    why = "buffer " + std::to_string(k) + " differs at byte " + std::to_string(*at);
            }
        }
        if (!why.empty() && failures++ < 3)
            ADD_FAILURE() << "seed " << seed << ": " << why << "\n" << tqtest::format_trace(code);
    }
    EXPECT_EQ(failures, 0u);
    EXPECT_GT(ran, 2 * refused) << "most random traces should be admitted";
}

}  // namespace
