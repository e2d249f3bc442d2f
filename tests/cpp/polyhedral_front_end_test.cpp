// The optimiser's front ends: the adjoint against forward-mode derivatives
// and its refusals, the flash tiles and pack instruction, the specialised
// optimiser and the pipeline variants against the reference evaluator.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <functional>
#include <random>
#include <set>

#include "polyhedral/internal.hpp"
#include "support/dual_eval.hpp"
#include "support/full_path_run.hpp"
#include "support/reference_eval.hpp"
#include "support/scop_build.hpp"
#include "support/trace_build.hpp"
#include "support/trace_gen.hpp"
#include "support/mixed_diff.hpp"

namespace {

using namespace polyhedral;
using namespace tqtest::ins;
using tqtest::Asm;
using tqtest::format_trace;
using tqtest::mac_loop;
using Code = std::vector<types::Instr>;
using K = types::BinOpKind;

Scop scop_of_ops(std::vector<ScopOp> ops) {
    Scop s;
    s.arena.ops = std::move(ops);
    return s;
}
ScopOp sop(K k, uint16_t d, uint16_t l, uint16_t r) { return {0, d, l, r, static_cast<uint8_t>(k)}; }

// ---- Adjoint: named cases ---------------------------------------------------------------

TEST(PolyAdjoint, NamedCasesGiveThePairsAndTheCode) {
    struct Case {
        const char *name;
        std::vector<ScopOp> ops;
        Code code;
    };
    const Case cases[] = {
        // In place: the adjoint of 10 passes through, only 11's is updated.
        {"add in place", {sop(K::Add, 10, 10, 11)}, {bin(Op::Add, 4098, 4098, 4096)}},
        {"add in place, right", {sop(K::Add, 10, 11, 10)}, {bin(Op::Add, 4096 + 1, 4097, 4096)}},
        {"sub in place", {sop(K::Sub, 10, 10, 11)}, {bin(Op::Sub, 4098, 4098, 4096)}},
        {"sub", {sop(K::Sub, 20, 21, 22)},
         {bin(Op::Add, 4097, 4097, 4096), bin(Op::Sub, 4099, 4098, 4096), mov(4098, 4099)}},
        {"mul", {sop(K::Mul, 30, 31, 32)},
         {bin(Op::Mul, 4099, 4096, 32), bin(Op::Add, 4097, 4097, 4099), bin(Op::Mul, 4100, 4096, 31),
          bin(Op::Add, 4098, 4098, 4100)}},
        {"add", {sop(K::Add, 3, 1, 2)}, {bin(Op::Add, 4097, 4097, 4096), bin(Op::Add, 4098, 4098, 4096)}},
        {"comparison", {sop(K::Lt, 5, 1, 2)}, {}},
        {"no ops", {}, {}},
        // Last op first; temporaries numbered in that order (4102, 4103 for
        // the Mul at k = 1, then 4104 for the Sub at k = 0).
        {"two ops", {sop(K::Sub, 20, 21, 22), sop(K::Mul, 23, 20, 22)},
         {bin(Op::Mul, 4102, 4099, 22), bin(Op::Add, 4096, 4096, 4102), bin(Op::Mul, 4103, 4099, 20),
          bin(Op::Add, 4098, 4098, 4103), bin(Op::Add, 4097, 4097, 4096), bin(Op::Sub, 4104, 4098, 4096),
          mov(4098, 4104)}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const auto adj = construct_adjoint_scop(scop_of_ops(c.ops), Code{});
        ASSERT_TRUE(adj.has_value());
        ASSERT_EQ(adj->pairs.size(), 3 * c.ops.size());
        for (size_t k = 0; k < c.ops.size(); ++k) {
            EXPECT_EQ(adj->pairs[3 * k], std::make_pair(c.ops[k].dst, uint16_t(4096 + 3 * k)));
            EXPECT_EQ(adj->pairs[3 * k + 1], std::make_pair(c.ops[k].lhs, uint16_t(4097 + 3 * k)));
            EXPECT_EQ(adj->pairs[3 * k + 2], std::make_pair(c.ops[k].rhs, uint16_t(4098 + 3 * k)));
        }
        EXPECT_EQ(adj->instrs, c.code) << format_trace(adj->instrs);
        EXPECT_EQ(adj->scop.arena.ops.size(), c.ops.size());
    }
}

TEST(PolyAdjoint, WhereItWouldNotBeExactThereIsNone) {
    struct Case {
        const char *name;
        std::vector<ScopOp> ops;
    };
    const std::vector<Case> cases = {
        {"div", {sop(K::Div, 3, 1, 2)}},
        {"bitand", {sop(K::BitAnd, 3, 1, 2)}},
        {"max", {sop(K::Max, 3, 1, 2)}},
        {"d := x - d", {sop(K::Sub, 3, 1, 3)}},
        {"d := d + d", {sop(K::Add, 3, 3, 3)}},
        {"d := d - d", {sop(K::Sub, 3, 3, 3)}},
        {"written twice", {sop(K::Add, 3, 1, 2), sop(K::Mul, 3, 1, 2)}},
        {"read before written", {sop(K::Add, 4, 3, 1), sop(K::Add, 3, 1, 2)}},
        {"in-place slot written otherwise", {sop(K::Add, 3, 3, 1), sop(K::Mul, 3, 1, 2)}},
        {"in-place slot written first otherwise", {sop(K::Mul, 3, 1, 2), sop(K::Add, 3, 3, 1)}},
        {"mul in place", {sop(K::Mul, 3, 3, 1)}},
        {"mul operand written later", {sop(K::Mul, 3, 1, 2), sop(K::Add, 1, 1, 2)}},
        {"comparison written twice", {sop(K::Lt, 3, 1, 2), sop(K::Lt, 3, 2, 1)}},
        {"slot out of model", {sop(K::Add, 3, 1, 4096)}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(construct_adjoint_scop(scop_of_ops(c.ops), Code{}).has_value());
    }
    // A float operand or destination (by the trace's classes).
    const Code floats = {lf64(2, 1.5)};
    EXPECT_FALSE(construct_adjoint_scop(scop_of_ops({sop(K::Add, 3, 1, 2)}), floats).has_value());
    EXPECT_TRUE(construct_adjoint_scop(scop_of_ops({sop(K::Add, 3, 1, 4)}), floats).has_value());
    // Slots: 4096 + 3n + temporaries may not pass 65535. 20480 Adds need
    // 61440 pair slots (fits), 20480 Muls need 40960 more (does not).
    std::vector<ScopOp> adds, muls;
    for (uint16_t k = 0; k < 20480 / 2; ++k) adds.push_back(sop(K::Add, uint16_t(1000 + k % 3000), 1, 2));
    for (size_t k = 0; k < adds.size(); ++k) adds[k].dst = static_cast<uint16_t>(10 + k % 4000);
    adds.resize(3000);
    EXPECT_TRUE(construct_adjoint_scop(scop_of_ops(adds), Code{}).has_value());
    for (uint16_t k = 0; k < 3990; ++k) muls.push_back(sop(K::Mul, uint16_t(100 + k), 1, 2));
    std::vector<ScopOp> many;
    for (int rep = 0; rep < 4; ++rep)
        for (uint16_t k = 0; k < 3990; ++k) many.push_back(sop(K::Lt, uint16_t(100 + k), 1, 2));
    EXPECT_TRUE(construct_adjoint_scop(scop_of_ops(muls), Code{}).has_value());  // 4096 + 11970 + 7980
    // 12000 in-place updates of one slot: 4096 + 36000 fits; 21000 do not.
    std::vector<ScopOp> inplace(12000, sop(K::Add, 10, 10, 11));
    EXPECT_TRUE(construct_adjoint_scop(scop_of_ops(inplace), Code{}).has_value());
    inplace.resize(21000, sop(K::Add, 10, 10, 11));
    EXPECT_FALSE(construct_adjoint_scop(scop_of_ops(inplace), Code{}).has_value());
}

// ---- Adjoint against forward-mode derivatives --------------------------------------------

// A body of Add/Sub/Mul/comparisons over slots 10..29 inside a counted loop
// (iv 1, n 2, c 3, t 4): each op either updates an accumulator (10, 11) in
// place or writes a fresh slot from slots already there; sometimes anything.
Code random_adjoint_trace(uint64_t seed) {
    std::mt19937_64 rng(seed);
    const auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
    Asm a;
    for (types::Slot s = 10; s < 30; ++s) a.put(li64(s, static_cast<int64_t>(rng() % 1000) - 500));
    a.put(li64(1, 0));
    a.put(li64(2, static_cast<int64_t>(pick(4))));
    std::vector<types::Slot> avail = {1, 12, 13, 14};
    types::Slot fresh = 15;
    tqtest::counted_loop(a, {1, 2, 3, 4}, 1, [&] {
        const size_t n = 1 + pick(6);
        for (size_t k = 0; k < n && fresh < 30; ++k) {
            const types::Slot x = avail[pick(avail.size())], y = avail[pick(avail.size())];
            const Op ops[] = {Op::Add, Op::Sub, Op::Mul, Op::Lt, Op::Eq, Op::And};
            switch (pick(8)) {
                case 0: case 1: {  // in-place update
                    const types::Slot d = static_cast<types::Slot>(10 + pick(2));
                    const int form = static_cast<int>(pick(3));
                    a.put(form == 0 ? bin(Op::Add, d, d, x) : form == 1 ? bin(Op::Add, d, x, d) : bin(Op::Sub, d, d, x));
                    break;
                }
                case 2: {  // anything
                    a.put(bin(ops[pick(6)], static_cast<types::Slot>(10 + pick(20)),
                              static_cast<types::Slot>(10 + pick(20)), static_cast<types::Slot>(10 + pick(20))));
                    break;
                }
                default: {
                    const Op op = ops[pick(6)];
                    a.put(bin(op, fresh, x, y));
                    avail.push_back(fresh++);
                }
            }
        }
    });
    a.put(ret(10));
    return a.code;
}

// Runs adjoint code (BinOp Add/Sub/Mul and Move only) on a slot map.
void run_adjoint(const Code &code, tqtest::SlotValues &slots) {
    for (const auto &ins : code) {
        if (const auto *m = ins.as<types::Instr::Move>()) {
            slots[m->dst] = slots[m->src];
            continue;
        }
        const auto *b = ins.as<types::Instr::BinOp>();
        ASSERT_NE(b, nullptr);
        const uint64_t l = slots[b->lhs], r = slots[b->rhs];
        ASSERT_TRUE(b->op <= 2) << int(b->op);
        slots[b->dst] = b->op == 0 ? l + r : b->op == 1 ? l - r : l * r;
    }
}

TEST(PolyAdjoint, AgreesWithForwardModeDerivatives) {
    size_t applied = 0, refused = 0;
    for (uint64_t seed : tqtest::fuzz_seeds(400)) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        const Code trace = random_adjoint_trace(seed);
        const auto scop = extract_scop(trace);
        ASSERT_TRUE(scop.has_value()) << format_trace(trace);
        const auto adj = construct_adjoint_scop(*scop, trace);
        if (!adj) {
            ++refused;
            continue;
        }
        ++applied;
        const auto &ops = scop->arena.ops;
        std::mt19937_64 rng(seed * 7 + 1);
        tqtest::SlotValues initial, seeds;
        for (const auto &o : ops)
            for (types::Slot s : {o.dst, o.lhs, o.rhs}) {
                initial.emplace(s, rng());
                seeds.emplace(s, rng());
            }
        const auto vjp = tqtest::vjp_by_forward_mode(ops, initial, seeds);
        // The adjoint code on the final primal values, its adjoint slots
        // holding the seeds.
        tqtest::SlotValues slots = vjp.final_values;
        std::map<types::Slot, types::Slot> adj_of;
        for (const auto &[p, q] : adj->pairs) adj_of.emplace(p, q);
        for (const auto &[p, q] : adj_of) slots[q] = seeds[p];
        run_adjoint(adj->instrs, slots);
        if (HasFatalFailure()) return;
        // Slots whose initial value is an input: not written by an op other
        // than an in-place update.
        std::set<types::Slot> overwritten;
        for (const auto &o : ops) {
            const bool in_place = (o.op == 0 && (o.dst == o.lhs) != (o.dst == o.rhs)) ||
                                  (o.op == 1 && o.dst == o.lhs && o.dst != o.rhs);
            if (!in_place) overwritten.insert(o.dst);
        }
        for (const auto &[p, q] : adj_of) {
            if (overwritten.count(p)) continue;
            EXPECT_EQ(slots[q], vjp.adjoints.at(p)) << "slot " << p << "\n" << format_trace(trace);
        }
    }
    EXPECT_GT(applied, 100u);
    EXPECT_GT(refused, 20u);
}

// ---- Flash tiles and the pack instruction -------------------------------------------------

TEST(PolyFrontEnd, FlashTilesAndPackInstructionsAreTheFixedLists) {
    const Code want = {
        li64(7005, 3), li64(7006, 5), li64(7010, 1), lf64(500, -INFINITY), lf64(501, 0.0), li64(7007, 0),
        bin(Op::Ge, 7009, 7007, 7005), jt(7009, 11), li64(7008, 0), bin(Op::Ge, 7009, 7008, 7006), jt(7009, 6),
        bin(Op::Mul, 7002, 7007, 7008), bin(Op::Add, 502, 502, 7002), bin(Op::Max, 7000, 500, 7002), mov(500, 7000),
        bin(Op::Add, 7008, 7008, 7010), jmp(-8), bin(Op::Add, 7007, 7007, 7010), jmp(-13),
    };
    EXPECT_EQ(generate_flash_attention_tiles({500, 501, 502, 64}, 3, 5), want);
    EXPECT_EQ(emit_quantization_pack_instrs(4), Code{bin(Op::Mul, 100, 0, 0)});
    EXPECT_EQ(emit_quantization_pack_instrs(3), Code{mov(100, 0)});
    EXPECT_EQ(emit_quantization_pack_instrs(0), Code{mov(100, 0)});
    // With tile_q 0 the loop is left at once; the code terminates and gives 0.
    Code tiles = generate_flash_attention_tiles({5000, 5001, 20, 64}, 0, 16);
    EXPECT_EQ(tqtest::describe(tqtest::reference_eval(tiles, {})), "I32 0");
    tiles = generate_flash_attention_tiles({5000, 5001, 20, 64}, 4, 4);
    tiles.push_back(ret(20));
    EXPECT_EQ(tqtest::describe(tqtest::reference_eval(tiles, {})), "I64 36");  // sum of q*kv over 4x4
}

// ---- Hint ordering, estimate, vocabulary ---------------------------------------------------

TEST(PolyFrontEnd, HintOrderingThinsAsEachVariantSays) {
    const SimdHintKind db = SimdHintKind::DoubleBuffer{6000, 6001}, pf = SimdHintKind::Prefetch{0, 1},
                       pf2 = SimdHintKind::Prefetch{0, 2};
    const std::vector<InstrHint> base = {{2, pf}, {0, db}, {0, db}, {0, pf}, {0, db}, {1, pf}, {0, pf2}};
    auto c = base, core = base;
    order_hints(c, false);  // drops an entry equal in index and kind to the last kept
    order_hints(core, true);  // keeps the first entry of each index
    const std::vector<std::pair<uint64_t, SimdHintKind>> want_c = {{0, db}, {0, pf}, {0, db}, {0, pf2}, {1, pf}, {2, pf}};
    ASSERT_EQ(c.size(), want_c.size());
    for (size_t i = 0; i < c.size(); ++i) {
        EXPECT_EQ(c[i].index, want_c[i].first) << i;
        EXPECT_TRUE(c[i].kind.eq(want_c[i].second)) << i;
    }
    ASSERT_EQ(core.size(), 3u);
    EXPECT_TRUE(core[0].kind.eq(db));
    EXPECT_EQ(core[2].index, 2u);
    // Stable above 20 entries too.
    std::vector<InstrHint> many;
    for (uint16_t i = 0; i < 25; ++i) many.push_back({uint64_t(1 - i % 2), SimdHintKind::Prefetch{i, 1}});
    order_hints(many, false);
    ASSERT_EQ(many.size(), 25u);
    for (size_t i = 0; i < 12; ++i) EXPECT_EQ(many[i].kind.as<SimdHintKind::Prefetch>()->slot, 2 * i + 1);
    order_hints(many, true);
    ASSERT_EQ(many.size(), 2u);
    EXPECT_EQ(many[1].kind.as<SimdHintKind::Prefetch>()->slot, 0u);
}

TEST(PolyFrontEnd, VocabularyFallsBackToTheDefaults) {
    EXPECT_EQ(hardware_target_from_code(7), HardwareTarget::Server);
    EXPECT_EQ(hardware_target_from_code(1), HardwareTarget::Edge);
    EXPECT_EQ(element_precision_from_code(9), ElementPrecision::Fp32);
    EXPECT_EQ(math_domain_from_code(3), MathDomain::Real);
    EXPECT_EQ(hardware_target_from_text("Edge"), HardwareTarget::Server);
    EXPECT_EQ(hardware_target_from_text("tensor"), HardwareTarget::Tensor);
    EXPECT_EQ(element_precision_from_text("bf16"), ElementPrecision::Bf16);
    EXPECT_EQ(element_precision_from_text("BF16"), ElementPrecision::Fp32);
    EXPECT_EQ(math_domain_from_text("symbolic"), MathDomain::Symbolic);
    EXPECT_EQ(element_precision_bytes(ElementPrecision::Int4), 1u);
    EXPECT_EQ(micro_kernel_config(HardwareTarget::Server, 2), (MicroKernelConfig{16, 16, 32, 8, 2, 2}));
    EXPECT_EQ(micro_kernel_config(HardwareTarget::Server, 4), (MicroKernelConfig{8, 8, 8, 16, 1, 2}));
    EXPECT_EQ(micro_kernel_config(HardwareTarget::Edge, 2), (MicroKernelConfig{4, 4, 8, 4, 1, 1}));
    EXPECT_EQ(micro_kernel_config(HardwareTarget::Tensor, 2), (MicroKernelConfig{16, 16, 16, 8, 4, 2}));
}

TEST(PolyFrontEnd, RooflineEstimate) {
    EXPECT_EQ(roofline_estimate(Code{li64(0, 1), ret(0)}, 3072.0, 200.0), 0.0);
    EXPECT_EQ(roofline_estimate(mac_loop(false), 3072.0, 200.0), 3072.0);
    // Four ops and one access per trip: bandwidth * 4 / (4 * 1) bytes.
    EXPECT_DOUBLE_EQ(roofline_estimate(mac_loop(true), 3072.0, 200.0), 200.0);
    EXPECT_DOUBLE_EQ(roofline_estimate(mac_loop(true), 100.0, 200.0), 100.0);
}

// ---- Specialised optimiser --------------------------------------------------------------------

TEST(PolyFrontEnd, SpecialisedOptimiserHints) {
    const Code plain = {li64(0, 1), li64(1, 2), bin(Op::Add, 2, 0, 1), nop(), nop(), nop(), nop(), nop(),
                        nop(), nop(), nop(), nop(), nop(), nop(), nop(), nop(), nop(), ret(2)};
    std::vector<Guard> g;
    auto b = optimize_trace_polyhedral_specialized(plain, g, MathDomain::Real, 4, 3072.0, 200.0);
    EXPECT_EQ(b.instrs, plain);
    ASSERT_EQ(b.hints.size(), 4u);
    EXPECT_TRUE(b.hints[0].kind.eq(SimdHintKind::DoubleBuffer{6000, 6001}));
    for (size_t i = 1; i < 4; ++i) EXPECT_EQ(b.hints[i].index, 8 * (i - 1));
    EXPECT_TRUE(b.hints[1].kind.eq(SimdHintKind::Prefetch{0, 1}));
    b = optimize_trace_polyhedral_specialized(plain, g, MathDomain::Real, 2, 3072.0, 200.0);
    ASSERT_EQ(b.hints.size(), 4u);
    EXPECT_TRUE(b.hints[0].kind.eq(SimdHintKind::Quantization{3, 1, 0, 0}));
    EXPECT_TRUE(b.hints[1].kind.eq(SimdHintKind::DoubleBuffer{6000, 6001}));
    EXPECT_TRUE(b.hints[2].kind.eq(SimdHintKind::Prefetch{0, 2}));
    EXPECT_EQ(b.hints[3].index, 16u);
    // Real domain on a qualifying loop: the flash hint and the tiles after the
    // code; Symbolic and Fraction never.
    const Code mac = mac_loop(false);
    const auto base = optimize_trace_polyhedral_with_profile_and_guards(mac, g, 3072.0, 200.0);
    b = optimize_trace_polyhedral_specialized(mac, g, MathDomain::Real, 4, 3072.0, 200.0);
    ASSERT_EQ(b.instrs.size(), base.instrs.size() + 19);
    EXPECT_EQ(Code(b.instrs.end() - 19, b.instrs.end()), generate_flash_attention_tiles({5000, 5001, 10, 64}, 6, 16));
    EXPECT_TRUE(std::any_of(b.hints.begin(), b.hints.end(), [](const InstrHint &h) {
        return h.kind.eq(SimdHintKind::FlashAttention{5000, 5001, 10, 64});
    }));
    for (MathDomain d : {MathDomain::Symbolic, MathDomain::Fraction}) {
        b = optimize_trace_polyhedral_specialized(mac, g, d, 4, 3072.0, 200.0);
        EXPECT_EQ(b.instrs, base.instrs);
    }
}

// ---- The pipeline variants against the reference evaluator --------------------------------------

constexpr FrontEnd kVariants[] = {FrontEnd::CGeneral, FrontEnd::CSpecialized, FrontEnd::Core,
                                  FrontEnd::CoreSpecialized};

// The arguments are the parameters: one for each of the first arg_count slots.
void expect_same_meaning(const Code &in, const Code &out, uint64_t seed, size_t arg_count = 4) {
    for (size_t k = 0; k < 2; ++k) {
        const auto args = tqtest::random_args(seed * 31 + k, arg_count);
        const auto a = tqtest::reference_eval(in, args);
        if (a.status == tqtest::EvalResult::StepLimit || a.status == tqtest::EvalResult::NotModelled) return;
        const auto b = tqtest::reference_eval(out, args, 8'000'000);
        ASSERT_TRUE(tqtest::same_result(a, b)) << tqtest::describe(a) << " vs " << tqtest::describe(b) << "\ninput:\n"
                                               << format_trace(in) << "output:\n" << format_trace(out);
    }
}

TEST(PolyFrontEnd, EveryVariantKeepsTheMeaningOfRandomTraces) {
    struct Options {
        const char *name;
        FrontEndOptions o;
    };
    const auto opts = [](auto f) {
        FrontEndOptions o;
        f(o);
        return o;
    };
    const Options table[] = {
        {"defaults", {}},
        {"everything, int8", opts([](FrontEndOptions &o) { o.mixed_precision = o.ad = true; o.precision = ElementPrecision::Int8; })},
        {"bf16, 2-byte, edge", opts([](FrontEndOptions &o) {
             o.mixed_precision = true; o.precision = ElementPrecision::Bf16; o.element_bytes = 2;
             o.target = HardwareTarget::Edge; })},
        {"fp16, tensor, symbolic, ad", opts([](FrontEndOptions &o) {
             o.mixed_precision = o.ad = true; o.precision = ElementPrecision::Fp16;
             o.target = HardwareTarget::Tensor; o.domain = MathDomain::Symbolic; })},
        {"flags off, 8-byte", opts([](FrontEndOptions &o) {
             o.flash_attention = o.double_buffering = o.transcendental_fusion = false; o.element_bytes = 8; })},
    };
    // Shape 3: up to 12 parameters moved and overwritten in any order, floats
    // mixed in, compiled with the declared parameter count.
    const auto shape = [](int k, uint64_t seed) {
        if (k == 3) return tqtest::param_traffic_options(seed);
        tqtest::TraceGenOptions o;
        if (k == 0) o.scop_loops = o.scop_long_trips = true, o.max_len = 60;
        if (k == 1) o.scop_loops = o.integer_only = true, o.max_len = 50;
        if (k == 2) o.pass_shapes = true;
        return o;
    };
    size_t grown = 0, compiled = 0;
    for (int k = 0; k < 4; ++k) {
        for (uint64_t seed : tqtest::fuzz_seeds(150)) {
            const tqtest::TraceGenOptions o = shape(k, seed);
            const Code in = tqtest::random_trace(seed, o);
            const uint16_t params = k == 3 ? o.param_count : 0;
            const size_t arg_count = k == 3 ? o.param_count : 4;
            for (const Options &t : table) {
                for (FrontEnd v : kVariants) {
                    SCOPED_TRACE("shape " + std::to_string(k) + " seed " + std::to_string(seed) + " " + t.name +
                                 " variant " + std::to_string(int(v)));
                    const FrontEndResult r = run_front_end(in, t.o, v);
                    expect_same_meaning(in, r.instrs, seed, arg_count);
                    if (HasFatalFailure()) return;
                    grown += r.instrs.size() > in.size() + 16;
                    // Compiled, the output runs as the input does (the
                    // richest options only, the compile being the slow part).
                    if (&t == &table[1] && v == FrontEnd::CGeneral && seed % 3 == 0) {
                        const auto args = tqtest::random_args(seed, arg_count);
                        const std::string a = tqtest::run_full(in, args, params),
                                          b = tqtest::run_full(r.instrs, args, params);
                        if (a.rfind("refused", 0) != 0) {
                            ++compiled;
                            EXPECT_TRUE(tqtest::same_result(a, b)) << a << " vs " << b << "\n" << format_trace(r.instrs);
                        }
                    }
                }
            }
        }
    }
    EXPECT_GT(grown, 50u);  // tiles or adjoint code were appended
    EXPECT_GT(compiled, 20u);
}

// Mixed-class traces through every variant, with the defaults and with mixed
// precision, automatic differentiation and int8: the output means what the
// input means under the trace's parameter count (a refused input stays refused).
TEST(PolyFrontEnd, EveryVariantKeepsTheMeaningOfMixedClassTraces) {
    FrontEndOptions rich;
    rich.mixed_precision = rich.ad = true;
    rich.precision = ElementPrecision::Int8;
    const FrontEndOptions option_sets[] = {{}, rich};
    tqtest::expect_mixed_agrees("loop optimiser faces", [&](const tqtest::MixedTrace &t) -> std::optional<std::string> {
        const std::optional<std::string> want = tqtest::mixed_reference(t);
        std::optional<std::string> got;
        for (const FrontEndOptions &o : option_sets)
            for (FrontEnd v : kVariants) {
                tqtest::MixedTrace out = t;
                out.code = run_front_end(t.code, o, v).instrs;
                got = tqtest::mixed_reference(out).value_or("not modelled");
                if (got != want)
                    return *got + " (variant " + std::to_string(int(v)) + (&o == option_sets ? ", defaults" : ", int8 mixed precision") +
                           ")\n  output: " + tqtest::builder_form(out.code, out.param_count);
            }
        return got;
    });
}

// Float traces with parameters (parameters read as integers, dead ones reused
// as floats, float accumulators without a load, loops the optimiser takes)
// under every element type with mixed precision on and off, the other options
// drawn per seed: every variant's output means what its input means under the
// trace's parameter count. The pack instruction goes in front of some traces
// and is left out of others (its read of slot 0 would change a class).
TEST(PolyFrontEnd, EveryPrecisionKeepsTheMeaningOfFloatTracesWithParameters) {
    size_t packed = 0, left_out = 0, compiled = 0;
    for (uint64_t seed : tqtest::fuzz_seeds(100)) {
        tqtest::TraceGenOptions o = tqtest::param_traffic_options(seed);
        o.stencil_vocabulary = o.integer_only = false;
        o.allow_float = o.entry_floats = true;
        o.param_count = static_cast<uint16_t>(std::max<uint16_t>(o.param_count, 1));
        o.slot_count = static_cast<uint16_t>(std::max<uint16_t>(o.slot_count, o.param_count + 2));
        o.scop_loops = seed % 3 == 0;
        const Code in = tqtest::random_trace(seed, o);
        tqtest::SplitMix rng(seed);
        for (uint8_t p = 0; p < 6; ++p) {
            for (bool mixed : {false, true}) {
                FrontEndOptions f;
                f.precision = static_cast<ElementPrecision>(p);
                f.element_bytes = element_precision_bytes(f.precision);
                f.mixed_precision = mixed;
                f.target = static_cast<HardwareTarget>(rng.below(3));
                f.domain = static_cast<MathDomain>(rng.below(3));
                f.flash_attention = rng.chance(50);
                f.double_buffering = rng.chance(50);
                f.ad = rng.chance(50);
                for (FrontEnd v : kVariants) {
                    SCOPED_TRACE("seed " + std::to_string(seed) + " precision " + std::to_string(p) + " mixed " +
                                 std::to_string(mixed) + " variant " + std::to_string(int(v)));
                    const FrontEndResult r = run_front_end(in, f, v);
                    expect_same_meaning(in, r.instrs, seed, o.param_count);
                    if (HasFatalFailure()) return;
                    const bool may_pack = mixed && (f.precision == ElementPrecision::Int8 ||
                                                    f.precision == ElementPrecision::Bf16) &&
                                          v != FrontEnd::CSpecialized;
                    if (may_pack) (r.instrs[0] == emit_quantization_pack_instrs(p)[0] ? packed : left_out) += 1;
                    if (may_pack && v == FrontEnd::CGeneral && seed % 4 == 0) {
                        const auto args = tqtest::random_args(seed, o.param_count);
                        const std::string a = tqtest::run_full(in, args, o.param_count),
                                          b = tqtest::run_full(r.instrs, args, o.param_count);
                        if (a.rfind("refused", 0) != 0) {
                            ++compiled;
                            EXPECT_TRUE(tqtest::same_result(a, b))
                                << a << " vs " << b << "\n" << format_trace(r.instrs);
                        }
                    }
                }
            }
        }
    }
    EXPECT_GT(packed, 20u);
    EXPECT_GT(left_out, 20u);
    EXPECT_GT(compiled, 20u);
}

// ---- Named pipeline cases -------------------------------------------------------------------------

TEST(PolyFrontEnd, EmptyTraceGivesTheDoubleBufferHintExceptOnEdge) {
    FrontEndResult r = run_front_end({}, {}, FrontEnd::CGeneral);
    EXPECT_TRUE(r.instrs.empty());
    ASSERT_EQ(r.hints.size(), 1u);
    EXPECT_TRUE(r.hints[0].kind.eq(SimdHintKind::DoubleBuffer{6000, 6001}));
    EXPECT_EQ(r.config, (MicroKernelConfig{8, 8, 8, 16, 1, 2}));
    EXPECT_EQ(r.estimated_gflops, 0.0);
    FrontEndOptions edge;
    edge.target = HardwareTarget::Edge;
    r = run_front_end({}, edge, FrontEnd::CGeneral);
    EXPECT_TRUE(r.hints.empty());
    EXPECT_EQ(r.config, (MicroKernelConfig{4, 4, 8, 4, 1, 1}));
}

TEST(PolyFrontEnd, PackInstructionShiftsHintsOnlyInTheCGeneralVariant) {
    const Code t = {li64(0, 1), li64(1, 2), bin(Op::Add, 2, 0, 1), ret(2)};
    FrontEndOptions o;
    o.mixed_precision = true;
    o.precision = ElementPrecision::Int8;
    const auto g = run_front_end(t, o, FrontEnd::CGeneral);
    const auto c = run_front_end(t, o, FrontEnd::Core);
    ASSERT_EQ(g.instrs.size(), 5u);
    EXPECT_EQ(g.instrs[0], bin(Op::Mul, 100, 0, 0));
    EXPECT_EQ(c.instrs, g.instrs);
    // General: Quantization at 3 + 1, DoubleBuffer at 0 + 1, Prefetch at 0
    // (added after the shift); core: Quantization at 3, unshifted.
    const auto find = [](const FrontEndResult &r, uint8_t tag) {
        for (const auto &h : r.hints)
            if (h.kind.tag() == tag) return h.index;
        return uint64_t(999);
    };
    EXPECT_EQ(find(g, 11), 4u);
    EXPECT_EQ(find(c, 11), 3u);
    EXPECT_EQ(find(g, 12), 0u);
    // Specialised: the hint at 0, no pack instruction.
    const auto s = run_front_end(t, o, FrontEnd::CSpecialized);
    EXPECT_EQ(s.instrs, t);
    EXPECT_EQ(find(s, 11), 0u);
    // Fp16: hint, no pack; Fp32: nothing at all.
    o.precision = ElementPrecision::Fp16;
    EXPECT_EQ(run_front_end(t, o, FrontEnd::CGeneral).instrs, t);
    o.precision = ElementPrecision::Fp32;
    EXPECT_EQ(find(run_front_end(t, o, FrontEnd::CGeneral), 11), 999u);
    // A trace that names slot 100 keeps it: no pack, no shift, the hint stays.
    o.precision = ElementPrecision::Bf16;
    const Code t100 = {li64(100, 7), ret(100)};
    const auto r100 = run_front_end(t100, o, FrontEnd::CGeneral);
    EXPECT_EQ(r100.instrs, t100);
    EXPECT_EQ(find(r100, 11), 1u);
}

TEST(PolyFrontEnd, AppendedCodeIsLeftOutWhereItWouldChangeAClass) {
    FrontEndOptions o;
    o.ad = true;
    const Code mac = mac_loop(false, true);
    std::vector<Guard> g;
    const auto base = optimize_trace_polyhedral_with_profile_and_guards(mac, g, 3072.0, 200.0);
    const auto r = run_front_end(mac, o, FrontEnd::CGeneral);
    // Flash tiles (8 x 8 on Server, 4-byte) then the adjoint code.
    ASSERT_GT(r.instrs.size(), base.instrs.size() + 19);
    EXPECT_EQ(Code(r.instrs.begin() + base.instrs.size(), r.instrs.begin() + base.instrs.size() + 19),
              generate_flash_attention_tiles({5000, 5001, 10, 64}, 8, 8));
    size_t pairs = 0;
    for (const auto &h : r.hints) pairs += h.kind.tag() == 14;
    EXPECT_GT(pairs, 0u);
    // An F32 accumulator: the tiles run after the trace has ended, so their
    // reads are no uses and their integer Add into it changes no class; they
    // are appended, with the hint.
    Code f32 = mac;
    f32[0] = lf32(10, 0.0f);
    f32[1] = lf32(11, 3.0f);
    f32[2] = lf32(13, 5.0f);
    const auto base32 = optimize_trace_polyhedral_with_profile_and_guards(f32, g, 3072.0, 200.0);
    const auto r2 = run_front_end(f32, {}, FrontEnd::CGeneral);
    ASSERT_GT(r2.instrs.size(), base32.instrs.size());
    EXPECT_EQ(Code(r2.instrs.begin(), r2.instrs.begin() + base32.instrs.size()), base32.instrs);
    EXPECT_TRUE(std::any_of(r2.hints.begin(), r2.hints.end(), [](const InstrHint &h) { return h.kind.tag() == 10; }));
    // An F32 in slot 5001 that the trace never reads takes the vote of all
    // its writers: the tiles' F64 sum into it would change its class, so
    // they stay out.
    Code unread = f32;
    unread[3] = lf32(5001, 1.0f);  // in place of slot 20, which nothing reads here
    EXPECT_EQ(run_front_end(unread, {}, FrontEnd::CGeneral).instrs,
              optimize_trace_polyhedral_with_profile_and_guards(unread, g, 3072.0, 200.0).instrs);
    // A list the full path refuses (a jump out of range) gets nothing appended.
    Code refused = mac;
    refused.insert(refused.begin(), jmp(1000));
    const auto r3 = run_front_end(refused, o, FrontEnd::Core);
    EXPECT_EQ(r3.instrs, refused);
}

// ---- Refused traces stay refused ---------------------------------------------------------

// Random traces with one reason to refuse them inserted (a jump below 0 or
// past the end, an operation with no float meaning on a float slot, mixed
// returns, MatMul, code 21) through every rewrite of the optimiser: the loop
// optimiser, the specialised optimiser, every front-end variant with the pack
// instruction, flash tiles and adjoint code asked for, and the adjoint trace.
// Wherever the input is refused, every output is refused too; they are in
// fact the input unchanged, and there is no adjoint.
TEST(PolyFrontEnd, RefusedTracesStayRefusedThroughEveryRewrite) {
    FrontEndOptions all;
    all.mixed_precision = all.ad = true;
    all.precision = ElementPrecision::Int8;
    FrontEndOptions bf16_edge = all;
    bf16_edge.precision = ElementPrecision::Bf16;
    bf16_edge.target = HardwareTarget::Edge;
    bf16_edge.element_bytes = 2;
    size_t refused_inputs = 0;
    std::array<size_t, 5> per_kind{};
    for (uint64_t seed : tqtest::fuzz_seeds(150)) {
        tqtest::TraceGenOptions o = seed % 3 == 0 ? tqtest::param_traffic_options(seed) : tqtest::TraceGenOptions{};
        if (seed % 3 != 0) o.scop_loops = true, o.scop_long_trips = seed % 3 == 1, o.max_len = 50;
        const int kind = static_cast<int>(seed % 5);
        const Code in = tqtest::with_refusal(tqtest::random_trace(seed, o), seed, kind);
        std::vector<uint16_t> refused_at;
        for (uint16_t p : {uint16_t{0}, uint16_t{1}, o.param_count})
            if (!tqtest::translator_takes(in, p)) refused_at.push_back(p);
        if (refused_at.empty()) continue;  // a float Return in a float trace
        ++refused_inputs, ++per_kind[kind];
        SCOPED_TRACE("seed " + std::to_string(seed) + "\n" + format_trace(in));
        std::vector<std::pair<std::string, Code>> outs;
        std::vector<Guard> g;
        outs.emplace_back("loop optimiser",
                          optimize_trace_polyhedral_with_profile_and_guards(in, g, 3072.0, 200.0).instrs);
        outs.emplace_back("specialised",
                          optimize_trace_polyhedral_specialized(in, g, MathDomain::Real, 4, 3072.0, 200.0).instrs);
        for (const FrontEndOptions *opts : {&all, &bf16_edge})
            for (FrontEnd v : kVariants)
                outs.emplace_back("variant " + std::to_string(int(v)), run_front_end(in, *opts, v).instrs);
        EXPECT_FALSE(adjoint_trace(in).has_value());
        for (const auto &[face, out] : outs) {
            EXPECT_TRUE(tqtest::trace_bytes(out) == tqtest::trace_bytes(in)) << face << ":\n" << format_trace(out);
            for (uint16_t p : refused_at)
                EXPECT_FALSE(tqtest::translator_takes(out, p)) << face << " under " << p << " parameters";
        }
        if (HasFailure()) return;
    }
    EXPECT_GT(refused_inputs, 100u);
    for (size_t k : per_kind) EXPECT_GT(k, 10u);
    // Refused under one parameter only: slot 0's entry value reaches the
    // first Return, an integer writer where slot 0 is a parameter, and the
    // returns mix. Nothing is put in front of it either.
    const Code entry = {jt(1, 1), lf64(0, 1.0), ret(0), lf64(2, 1.0), ret(2)};
    ASSERT_TRUE(tqtest::translator_takes(entry, 0));
    ASSERT_FALSE(tqtest::translator_takes(entry, 1));
    for (FrontEnd v : kVariants)
        EXPECT_EQ(tqtest::trace_bytes(run_front_end(entry, all, v).instrs), tqtest::trace_bytes(entry));
}

}  // namespace
