// The C interface called from C++: empty and unreadable traces, hint records
// past 16 bits, the adjoint function, start-up and shut-down lines, hint
// payloads and the SIMD level. (tests/c/poly_c_test.c calls it from C.)
#include <gtest/gtest.h>

#include <cstring>

#include "c_interface/ffi.hpp"
#include "polyhedral/polyhedral.hpp"
#include "support/scop_build.hpp"
#include "support/trace_build.hpp"
#include "x86_emitter/isa_level.hpp"

namespace {

using namespace polyhedral;
using namespace tqtest::ins;
using tqtest::Asm;
using Code = std::vector<types::Instr>;

struct Owned {
    PolyResult r;
    explicit Owned(PolyResult x) : r(x) {}
    ~Owned() { poly_free_result(&r); }
    std::vector<uint8_t> hints() const { return r.hint_bytes ? std::vector<uint8_t>(r.hint_bytes, r.hint_bytes + r.hint_bytes_len) : std::vector<uint8_t>{}; }
};

TEST(PolyCInterface, EmptyTraceAndBadBytes) {
    {
        Owned o(poly_optimize_trace(nullptr, 0, nullptr));
        EXPECT_EQ(o.r.instr_bytes, nullptr);
        EXPECT_EQ(o.r.instr_count, 0u);
        EXPECT_EQ(o.r.success, 0);
        EXPECT_EQ(o.hints(), (std::vector<uint8_t>{0, 0, 0x0D, 0x70, 0x17, 0x71, 0x17, 0, 0}));
        EXPECT_EQ(o.r.hint_count, 1u);
        EXPECT_EQ(o.r.tile_m, 8u);
        EXPECT_EQ(o.r.accumulator_registers, 16u);
        EXPECT_GE(o.r.simd_level, 1);
        EXPECT_LE(o.r.simd_level, 4);
    }
    for (const auto &[bytes, line] :
         std::vector<std::pair<std::vector<uint8_t>, std::string>>{
             {{0xee}, "[Tarquel-Native] FFI deserialize error: Failed to deserialize instruction at offset 0 (byte: 0xee)\n"},
         }) {
        testing::internal::CaptureStderr();
        PolyResult r = poly_optimize_specialized(bytes.data(), bytes.size(), nullptr);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), line);
        PolyResult zero{};
        EXPECT_EQ(std::memcmp(&r, &zero, sizeof r), 0);
    }
}

TEST(PolyCInterface, HintsPastSixteenBitsAreNotWritten) {
    // 70,010 Nops: Prefetch every 8th instruction, the DoubleBuffer hint at 0.
    const Code nops(70010, nop());
    const auto bytes = tqtest::trace_bytes(nops);
    Owned o(poly_optimize_trace(bytes.data(), bytes.size(), nullptr));
    ASSERT_EQ(o.r.instr_count, nops.size());
    const size_t fit = 65535 / 8 + 1;  // prefetch indices 0, 8, ..., 65528
    EXPECT_EQ(o.r.hint_count, fit + 1);
    EXPECT_EQ(o.r.hint_bytes_len, 9 * o.r.hint_count);
    const auto h = o.hints();
    EXPECT_EQ(h[h.size() - 9] | h[h.size() - 8] << 8, 65528);
}

TEST(PolyCInterface, AdjointOfATraceWithALoop) {
    const Code mac = tqtest::mac_loop(false, true);  // a loop with an adjoint
    const auto bytes = tqtest::trace_bytes(mac);
    Owned o(poly_construct_adjoint(bytes.data(), bytes.size(), nullptr));
    EXPECT_EQ(o.r.success, 1);
    const auto adj = adjoint_trace(mac);
    ASSERT_TRUE(adj.has_value());
    EXPECT_EQ(o.r.hint_count, adj->pairs.size());
    const auto h = o.hints();
    ASSERT_EQ(h.size(), 6 * adj->pairs.size());
    EXPECT_EQ(h[0], 15);
    EXPECT_EQ(h[1] | h[2] << 8, adj->pairs[0].first);
    EXPECT_EQ(h[3] | h[4] << 8, adj->pairs[0].second);
    EXPECT_EQ(o.r.instr_count, adj->instrs.size());
    // Without a loop (and where the adjoint does not apply): the input again.
    const Code flat = {li64(0, 1), ret(0)};
    const auto fb = tqtest::trace_bytes(flat);
    Owned f(poly_construct_adjoint(fb.data(), fb.size(), nullptr));
    ASSERT_EQ(f.r.instr_bytes_len, fb.size());
    EXPECT_EQ(std::vector<uint8_t>(f.r.instr_bytes, f.r.instr_bytes + fb.size()), fb);
    EXPECT_EQ(f.r.hint_count, 0u);
    EXPECT_EQ(f.r.hint_bytes, nullptr);
    EXPECT_EQ(f.r.success, 1);
}

TEST(PolyCInterface, InitPrintsOnceShutdownEveryTime) {
    poly_engine_shutdown();
    testing::internal::CaptureStderr();
    poly_engine_init();
    poly_engine_init();
    poly_engine_shutdown();
    poly_engine_shutdown();
    poly_engine_init();
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[Tarquel-Native] Polyhedral engine initialized\n[Tarquel-Native] Polyhedral engine shut down\n"
              "[Tarquel-Native] Polyhedral engine shut down\n[Tarquel-Native] Polyhedral engine initialized\n");
    EXPECT_EQ(ffi::ENGINE_INITIALIZED.load(), 1);
    poly_engine_shutdown();
}

TEST(PolyCInterface, HintPayloads) {
    using H = SimdHintKind;
    const std::pair<SimdHintKind, std::array<uint8_t, 4>> rows[] = {
        {H::Vectorize{0, 0x1234, 0x5678, 0xABCD, 16}, {0xCD, 0xAB, 0x34, 16}},
        {H::DoubleBuffer{6000, 6001}, {0x70, 0x17, 0x71, 0x17}},
        {H::Prefetch{0x0102, 0x10003}, {0x02, 0x01, 0x03, 0x00}},
        {H::Adjoint{9, 0x0405, 0x0607}, {0x05, 0x04, 0x07, 0x06}},
        {H::FusedMultiplyAdd{1, 2, 3, 4, 5, 6}, {0, 0, 0, 0}},
        {H::FlashAttention{5000, 5001, 10, 64}, {0, 0, 0, 0}},
        {H::Quantization{4, 1, 0, 0}, {0, 0, 0, 0}},
    };
    for (const auto &[kind, bytes] : rows) EXPECT_EQ(ffi::hint_to_slot_bytes(kind), bytes) << int(kind.tag());
}

TEST(PolyCInterface, SimdLevelFollowsTheFeatures) {
    EXPECT_EQ(x86_emitter::simd_level_number(true, true, true, true), 4);
    EXPECT_EQ(x86_emitter::simd_level_number(true, true, true, false), 3);
    EXPECT_EQ(x86_emitter::simd_level_number(true, true, false, false), 2);
    EXPECT_EQ(x86_emitter::simd_level_number(false, false, false, false), 1);
    EXPECT_EQ(poly_detect_simd_level(), ffi::detect_simd_level_internal());
}

}  // namespace
