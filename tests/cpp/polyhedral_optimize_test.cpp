// The loop optimiser: its output against the reference evaluator over seeded
// random traces under every roofline profile, strip-mining and unrolling on
// canonical loops and their near misses, accumulation splitting, guards,
// tiles and the hints of hand-built final code.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <limits>

#include "phase3_jit/passes/passes.hpp"
#include "polyhedral/internal.hpp"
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
using tqtest::counted_loop;
using tqtest::format_trace;
using Code = std::vector<types::Instr>;

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

const RooflineProfile kProfiles[] = {kServerProfile, kEdgeProfile, kTensorProfile};
// Forces the roofline decision: with bytes > 0 a peak of 0 is compute-bound
// and a huge peak memory-bound; without accesses the code is compute-bound.
constexpr RooflineProfile kCompute{0.0, 1.0};
constexpr RooflineProfile kMemory{1e300, 1e-300};

PolyhedralBlock optimize(const Code &code, RooflineProfile p = kServerProfile) {
    std::vector<Guard> guards;
    return optimize_trace_polyhedral_with_profile_and_guards(code, guards, p.peak_gflops, p.mem_bandwidth_gb_per_sec);
}

bool names_slot_at_least(const Code &code, types::Slot limit) {
    for (const auto &ins : code) {
        bool high = false;
        types::for_each_counted_slot(ins, [&](types::Slot s) { high |= s >= limit; });
        if (high) return true;
    }
    return false;
}

// Position of `LoadI64 base := 0` followed by `LoadI64 base+1 := strips`: the
// start of an inserted strip loop with the given base.
std::optional<size_t> strip_loop_at(const Code &code, types::Slot base) {
    for (size_t i = 0; i + 1 < code.size(); ++i) {
        const auto *a = code[i].as<types::Instr::LoadI64>();
        const auto *b = code[i + 1].as<types::Instr::LoadI64>();
        if (a && b && a->dst == base && a->value == 0 && b->dst == base + 1) return i;
    }
    return std::nullopt;
}

// The optimised code gives what the input gives on every argument vector
// (runs that hit the step limit in the input are not compared).
void expect_same_meaning(const Code &in, const Code &out, uint64_t seed, size_t arg_sets = 4, size_t arg_count = 4) {
    ASSERT_FALSE(out.empty() && !in.empty()) << format_trace(in);
    for (size_t k = 0; k < arg_sets; ++k) {
        const auto args = tqtest::random_args(seed * 31 + k, arg_count);
        const auto a = tqtest::reference_eval(in, args);
        if (a.status == tqtest::EvalResult::StepLimit || a.status == tqtest::EvalResult::NotModelled) return;
        const auto b = tqtest::reference_eval(out, args, 4'000'000);
        ASSERT_TRUE(tqtest::same_result(a, b)) << tqtest::describe(a) << " vs " << tqtest::describe(b) << "\ninput:\n"
                                               << format_trace(in) << "output:\n" << format_trace(out);
    }
}

// ---- Differential: random traces under each profile -----------------------------------

// Mixed-class traces: the optimiser's output under every profile means what
// the input means (a refused input stays refused), evaluated by the reference
// and compiled on the full path.
TEST(PolyOptimize, MixedClassTracesKeepTheirMeaning) {
    auto output = [](const tqtest::MixedTrace &t, const RooflineProfile &p) {
        tqtest::MixedTrace out = t;
        out.code = optimize(t.code, p).instrs;
        return out;
    };
    size_t changed = 0;
    tqtest::expect_mixed_agrees("loop optimiser output (reference)",
                                [&](const tqtest::MixedTrace &t) -> std::optional<std::string> {
                                    const std::optional<std::string> want = tqtest::mixed_reference(t);
                                    std::optional<std::string> first;
                                    for (const RooflineProfile &p : kProfiles) {
                                        const tqtest::MixedTrace out = output(t, p);
                                        if (out.code.empty() && !t.code.empty()) return std::string("empty output");
                                        changed += out.code != t.code;
                                        const std::optional<std::string> got = tqtest::mixed_reference(out);
                                        if (!first || got != want) first = got.value_or("not modelled");
                                        if (got != want) break;
                                    }
                                    return first;
                                });
    std::printf("[mixed classes] the loop optimiser rewrote %zu of them (over three profiles)\n", changed);
    tqtest::expect_mixed_agrees("loop optimiser output (full path)",
                                [&](const tqtest::MixedTrace &t) -> std::optional<std::string> {
                                    const tqtest::MixedTrace out = output(t, kServerProfile);
                                    if (out.code.empty() && !t.code.empty()) return std::string("empty output");
                                    return tqtest::run_full(out.code, t.args, t.param_count);
                                });
}

TEST(PolyOptimize, RandomTracesKeepTheirMeaningUnderEveryProfile) {
    struct Shape {
        const char *name;
        std::function<tqtest::TraceGenOptions(uint64_t seed)> opts;
        bool declared_params = false;  // compile with the options' parameter count, an argument for each
    };
    const Shape shapes[] = {
        {"scop_loops", [](uint64_t) {
             tqtest::TraceGenOptions o;
             o.scop_loops = o.scop_long_trips = true;
             o.max_len = 60;
             return o;
         }},
        {"scop_loops integer passes", [](uint64_t) {
             tqtest::TraceGenOptions o;
             o.scop_loops = o.scop_long_trips = o.pass_shapes = o.integer_only = true;
             o.max_len = 50;
             return o;
         }},
        {"mixed", [](uint64_t) {
             tqtest::TraceGenOptions o;
             o.pass_shapes = true;
             return o;
         }},
        {"parameter traffic", tqtest::param_traffic_options, true},
    };
    size_t strip_mined = 0, changed = 0, compiled = 0;
    for (const Shape &shape : shapes) {
        for (uint64_t seed : tqtest::fuzz_seeds(600)) {
            const tqtest::TraceGenOptions o = shape.opts(seed);
            const Code in = tqtest::random_trace(seed, o);
            const uint16_t params = shape.declared_params ? o.param_count : 0;
            const size_t arg_count = shape.declared_params ? o.param_count : 4;
            for (const RooflineProfile &p : kProfiles) {
                SCOPED_TRACE(std::string(shape.name) + " seed " + std::to_string(seed));
                const PolyhedralBlock out = optimize(in, p);
                expect_same_meaning(in, out.instrs, seed, 4, arg_count);
                if (HasFatalFailure()) return;
                strip_mined += names_slot_at_least(out.instrs, 4000);
                changed += out.instrs != in;
                // Compiled, the output runs as the input does (one profile
                // each, the compile being the slow part).
                if (&p == &kProfiles[0] && out.instrs != in) {
                    const auto args = tqtest::random_args(seed, arg_count);
                    const std::string a = tqtest::run_full(in, args, params),
                                      b = tqtest::run_full(out.instrs, args, params);
                    if (a.rfind("refused", 0) != 0) {
                        ++compiled;
                        EXPECT_TRUE(tqtest::same_result(a, b)) << a << " vs " << b << "\n" << format_trace(out.instrs);
                    }
                }
            }
        }
    }
    // Jumps landing anywhere, loops of any shape (with a step limit).
    for (uint64_t seed : tqtest::fuzz_seeds(600)) {
        const Code in = tqtest::random_jumpy_trace(seed);
        for (const RooflineProfile &p : kProfiles) {
            SCOPED_TRACE("jumpy seed " + std::to_string(seed));
            const PolyhedralBlock out = optimize(in, p);
            expect_same_meaning(in, out.instrs, seed, 2);
            if (HasFatalFailure()) return;
            changed += out.instrs != in;
        }
    }
    // The rewrites did run.
    EXPECT_GT(strip_mined, 20u);
    EXPECT_GT(changed, strip_mined);
    EXPECT_GT(compiled, 20u);
}

// ---- Canonical loops and near misses ----------------------------------------------------

// x := 0; iv := lo; n := hi; loop { body(); step }; Return x. Slot 1 holds a
// parameter, slot 9 an accessed cell, so the loop has one Load and one Store.
struct LoopCase {
    int64_t lo = 0, hi = 100, step = 1;
    bool accesses = true;
    bool lo_param = false;  // iv := the parameter in slot 1
    tqtest::Form form = tqtest::Form::One;
    std::function<void(Asm &)> before = [](Asm &) {};
    std::function<void(Asm &)> body = [](Asm &) {};
};

Code build(const LoopCase &c) {
    Asm a;
    a.put(li64(2, 0));
    a.put(li64(9, 3));
    c.before(a);
    a.put(c.lo_param ? mov(3, 1) : li64(3, c.lo));
    a.put(li64(4, c.hi));
    counted_loop(a, {3, 4, 5, 6}, c.step, [&] {
        if (c.accesses) a.put(load(7, 9));
        a.put(bin(Op::Add, 2, 2, 3));
        c.body(a);
        if (c.accesses) a.put(store(9, 2));
    }, c.form);
    a.put(ret(2));
    return a.code;
}

TEST(PolyOptimize, CanonicalLoopsAreStripMinedOrTiled) {
    // copies: how often the body's Add x := x + iv appears. Compute-bound:
    // the tile's 8 iterations laid out, and the kept loop unrolled by 8;
    // memory-bound: the element loop and the kept loop unrolled by 4 (an
    // element loop of 9 instructions is not).
    struct Case {
        const char *name;
        LoopCase loop;
        RooflineProfile profile;
        types::Slot base;
        size_t copies;
    };
    const Case cases[] = {
        {"memory-bound, 100 trips", {}, kMemory, 4000, 8},
        {"memory-bound, step 3, 1000 trips", {.lo = -5, .hi = 2995, .step = 3}, kMemory, 4000, 8},
        {"memory-bound, increment through a Move", {.form = tqtest::Form::Two}, kMemory, 4000, 1 + 4},
        {"compute-bound, LoadI32 step, Move", {.step = 2, .accesses = false, .form = tqtest::Form::TwoI32},
         kCompute, 5000, 16},
        {"compute-bound, no accesses", {.lo = 0, .hi = 20, .accesses = false}, kServerProfile, 5000, 16},
        {"compute-bound forced", {.lo = 7, .hi = 7 + 64}, kCompute, 5000, 16},
        {"near INT64_MAX without wrapping", {.lo = kMax - 40, .hi = kMax}, kCompute, 5000, 16},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const Code in = build(c.loop);
        const PolyhedralBlock out = optimize(in, c.profile);
        EXPECT_TRUE(strip_loop_at(out.instrs, c.base)) << format_trace(out.instrs);
        EXPECT_FALSE(names_slot_at_least(out.instrs, c.base + 15));
        // x := x + iv, or a half of it after accumulation splitting.
        const size_t copies = std::count_if(out.instrs.begin(), out.instrs.end(), [](const types::Instr &i) {
            const auto *b = i.as<types::Instr::BinOp>();
            return b && b->op == 0 && b->rhs == 3 && (b->dst == 2 || b->lhs == 2);
        });
        EXPECT_EQ(copies, c.copies) << format_trace(out.instrs);
        // One test of the strip loop; memory-bound code also keeps the
        // element loop's test once (its unrolled copies drop it).
        const size_t tests = std::count_if(out.instrs.begin(), out.instrs.end(), [&](const types::Instr &i) {
            const auto *b = i.as<types::Instr::BinOp>();
            return b && b->op == static_cast<uint8_t>(Op::Ge) && b->dst == c.base + 5;
        });
        EXPECT_EQ(tests, c.base == 4000 ? 2u : 1u);
        expect_same_meaning(in, out.instrs, 7);
        const auto args = tqtest::random_args(3, 4);
        EXPECT_EQ(tqtest::run_full(out.instrs, args), tqtest::run_ref(in, args));
    }
}

TEST(PolyOptimize, ExtremeBoundsAndStepsKeepTheirMeaning) {
    // Bounds at both ends of the integer range, spans around the tile sizes,
    // steps that do and do not divide them; loops whose counter would wrap
    // run on past the step limit and are only checked for being left alone.
    constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
    const int64_t los[] = {kMin, kMin + 5, -3, 0, kMax - 300, kMax - 33, kMax - 8};
    const int64_t spans[] = {0, 1, 7, 8, 9, 31, 32, 33, 100, 257};
    const int64_t steps[] = {1, 2, 3, 7, 32, 64};
    for (int64_t lo : los)
        for (int64_t span : spans)
            for (int64_t step : steps) {
                if (lo > kMax - span) continue;
                const Code in = build({.lo = lo, .hi = lo + span, .step = step});
                const __int128 trips = (__int128{span} + step - 1) / step;
                const bool wraps = __int128{lo} + trips * step > __int128{kMax};
                for (RooflineProfile p : {kCompute, kMemory}) {
                    SCOPED_TRACE(std::to_string(lo) + " + " + std::to_string(span) + " by " + std::to_string(step));
                    const PolyhedralBlock out = optimize(in, p);
                    const bool mined = strip_loop_at(out.instrs, 4000) || strip_loop_at(out.instrs, 5000);
                    EXPECT_EQ(mined, !wraps && trips >= (p.peak_gflops == 0.0 ? 8 : 32));
                    if (!wraps) expect_same_meaning(in, out.instrs, static_cast<uint64_t>(span), 1);
                }
            }
}

TEST(PolyOptimize, JumpsAcrossInsertedCodeKeepTheirTargets) {
    // Before the loop: a forward jump over it to the Return and one to n;
    // after it: a backward jump to before the loop (taken once, through a
    // flag), then a jump to n.
    Asm a;
    a.put(li64(2, 0));
    a.put(li64(9, 3));
    a.put(li64(8, 1));
    const size_t over = a.at();
    a.put(jf(1, 0));  // parameter 1 == 0: over the loop
    const size_t to_end = a.at();
    a.put(jt(0, 0));  // parameter 0 != 0: to n
    const size_t again = a.at();
    a.put(li64(3, 0));
    a.put(li64(4, 50));
    counted_loop(a, {3, 4, 5, 6}, 1, [&] { a.put(bin(Op::Add, 2, 2, 3)); });
    const size_t back = a.at();
    a.put(jf(8, 0));  // the second time round: on to the Return
    a.put(li64(8, 0));
    a.put(bin(Op::Mul, 2, 2, 9));
    a.put(jmp(0));
    a.target(a.at() - 1, again);
    const size_t ret_at = a.at();
    a.put(ret(2));
    a.target(over, ret_at);
    a.target(back, ret_at);
    a.target(to_end, a.at());
    for (RooflineProfile p : {kCompute, kMemory}) {
        const PolyhedralBlock out = optimize(a.code, p);
        // The inner loop is the SCoP's second: base 5015, or 4008.
        EXPECT_TRUE(strip_loop_at(out.instrs, 4008) || strip_loop_at(out.instrs, 5015)) << format_trace(out.instrs);
        for (uint64_t s = 0; s < 8; ++s) expect_same_meaning(a.code, out.instrs, s);
        for (std::vector<uint64_t> args : {std::vector<uint64_t>{0, 1}, {0, 0}, {1, 1}})
            EXPECT_EQ(tqtest::run_full(out.instrs, args), tqtest::run_ref(a.code, args));
    }
}

TEST(PolyOptimize, NearMissesAreNotStripMined) {
    struct Case {
        const char *name;
        LoopCase loop;
    };
    const auto into_body = [](Asm &a) {  // a forward jump that lands on the body's Add
        a.put(jt(1, 5));
    };
    const Case cases[] = {
        {"entry value a parameter", {.lo_param = true}},
        {"entry value from two paths", {.before = [](Asm &a) { a.put(jf(1, 1)); }}},  // skips iv := lo
        {"bound written in the body", {.body = [](Asm &a) { a.put(li64(4, 90)); }}},
        {"step 0", {.step = 0}},
        {"negative step", {.lo = 0, .hi = 100, .step = -1}},
        {"counter would wrap", {.lo = kMax - 1000, .hi = kMax, .step = 64}},
        {"slot of 4000", {.body = [](Asm &a) { a.put(li64(4000, 1)); }}},
        {"jump into the body", {.before = into_body}},
        {"Return in the body", {.body = [](Asm &a) { a.put(ret(2)); }}},
        {"condition read in the body", {.body = [](Asm &a) { a.put(bin(Op::Add, 2, 2, 5)); }}},
        {"too long for the growth bound", {.before = [](Asm &a) {
             for (int i = 0; i < 500; ++i) a.put(nop());
         }}},
        {"tensor instruction", {.before = [](Asm &a) {
             a.put(types::Instr::TensorBinOp{10, 0, 11, 12, 0, {4}, {4}, {4}});
         }}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const Code in = build(c.loop);
        for (RooflineProfile p : {kCompute, kMemory}) {
            const PolyhedralBlock out = optimize(in, p);
            EXPECT_FALSE(strip_loop_at(out.instrs, 4000) || strip_loop_at(out.instrs, 5000))
                << format_trace(out.instrs);
            if (c.loop.step > 0 && std::string(c.name) != "tensor instruction") expect_same_meaning(in, out.instrs, 5);
        }
    }
}

TEST(PolyOptimize, EntryConstantsFollowCopiesAndShortLoopsAreSkipped) {
    // iv := a copy of a LoadZero'd slot: strip-mined.
    LoopCase copy;
    copy.before = [](Asm &a) { a.put(lzero(8)); };
    Code in = build(copy);
    in[3] = mov(3, 8);  // LoadI64 iv := 0 becomes Move iv := s8
    PolyhedralBlock out = optimize(in, kMemory);
    EXPECT_TRUE(strip_loop_at(out.instrs, 4000)) << format_trace(out.instrs);
    expect_same_meaning(in, out.instrs, 11);
    // Fewer trips than one strip: nothing inserted.
    out = optimize(build({.lo = 0, .hi = 31}), kMemory);
    EXPECT_FALSE(strip_loop_at(out.instrs, 4000));
    out = optimize(build({.lo = 5, .hi = 5}), kMemory);
    EXPECT_FALSE(strip_loop_at(out.instrs, 4000));
}

TEST(PolyOptimize, SecondLoopTakesTheNextFreshBase) {
    struct Case {
        RooflineProfile profile;
        int64_t first_trips;
        types::Slot second_base;
    };
    const Case cases[] = {{kCompute, 64, 5015}, {kMemory, 64, 4008}, {kMemory, 70, 4009}};
    for (const Case &c : cases) {
        Asm a;
        a.put(li64(2, 0));
        a.put(li64(9, 3));
        for (int64_t trips : {c.first_trips, int64_t{64}}) {
            a.put(li64(3, 0));
            a.put(li64(4, trips));
            counted_loop(a, {3, 4, 5, 6}, 1, [&] {
                a.put(load(7, 9));
                a.put(bin(Op::Add, 2, 2, 7));
                a.put(store(9, 2));
            });
        }
        a.put(ret(2));
        const PolyhedralBlock out = optimize(a.code, c.profile);
        EXPECT_TRUE(strip_loop_at(out.instrs, c.second_base)) << format_trace(out.instrs);
        expect_same_meaning(a.code, out.instrs, 13);
    }
}

TEST(PolyOptimize, RefusedListsAndListsWithoutLoopsComeBackUnchanged) {
    Code refused = build({});
    refused.insert(refused.begin(), types::Instr::Call{0, 0, 0, 0});
    Code straight = {li64(0, 1), bin(Op::Mul, 1, 0, 0), ret(1)};
    for (const Code &in : {refused, straight, Code{}}) {
        std::vector<Guard> guards = {{0, 1, 2}};
        const PolyhedralBlock out = optimize_trace_polyhedral_with_profile_and_guards(in, guards, 3072.0, 200.0);
        EXPECT_EQ(out.instrs, in);
        EXPECT_TRUE(out.hints.empty());
        EXPECT_TRUE(out.tiles.empty());
        EXPECT_EQ(guards, (std::vector<Guard>{{0, 1, 2}}));
    }
}

// ---- Guards and tiles -----------------------------------------------------------------------

TEST(PolyOptimize, GuardsAtAStripMinedLoopAreDoubled) {
    const Code in = build({.lo = 0, .hi = 100});
    const size_t start = 4;  // the head compare
    ASSERT_TRUE(in[start].is<types::Instr::BinOp>());
    std::vector<Guard> guards = {{1, 7, 1}, {start, 9, 3}};
    const PolyhedralBlock out = optimize_trace_polyhedral_with_profile_and_guards(in, guards, 1e300, 1e-300);
    ASSERT_EQ(guards.size(), 3u);
    EXPECT_EQ(guards[0], (Guard{1, 7, 1}));
    const auto *h1 = out.instrs.at(guards[1].position).as<types::Instr::BinOp>();
    const auto *h3 = out.instrs.at(guards[2].position).as<types::Instr::BinOp>();
    ASSERT_TRUE(h1 && h3);
    EXPECT_EQ(h1->dst, 4005);  // the strip loop's head test
    EXPECT_EQ(*h3, *in[start].as<types::Instr::BinOp>());  // the kept loop's head
    EXPECT_EQ(guards[1].slot, 9);
    EXPECT_EQ(guards[2].kind, 3);
    // Compute-bound code keeps its guards.
    guards = {{start, 9, 3}};
    optimize_trace_polyhedral_with_profile_and_guards(in, guards, 0.0, 1.0);
    EXPECT_EQ(guards, (std::vector<Guard>{{start, 9, 3}}));
}

TEST(PolyOptimize, RooflineSelectsTilesAndPadding) {
    // Two ops (the head compare and the increment) and two accesses over
    // 0..1024 with (3072, 200): memory-bound.
    Asm a;
    a.put(li64(9, 0));
    a.put(li64(3, 0));
    a.put(li64(4, 1024));
    counted_loop(a, {3, 4, 5, 6}, 1, [&] {
        a.put(load(7, 9));
        a.put(store(9, 7));
    });
    auto scop = extract_scop(a.code);
    ASSERT_TRUE(scop);
    EXPECT_FALSE(is_compute_bound(*scop, 3072.0, 200.0));
    EXPECT_TRUE(is_compute_bound(*scop, 25.0, 200.0));
    PolyhedralBlock out = optimize(a.code);
    EXPECT_EQ(out.tiles, (std::vector<TileInfo>{{"f32", 32, 48, 48}}));
    out = optimize(a.code, kCompute);
    EXPECT_EQ(out.tiles, (std::vector<TileInfo>{{"f32", 8, 8, 8}, {"f32", 8, 8, 8}}));

    struct Pad {
        TileInfo in, want;
    };
    const Pad pads[] = {
        {{"f32", 32, 32, 32}, {"f32", 32, 48, 48}},      // 128 bytes: 2 lines
        {{"f32", 8, 8, 8}, {"f32", 8, 8, 8}},            // 32 bytes
        {{"f64", 4, 48, 48}, {"f64", 4, 48, 48}},        // 384 bytes: 6 lines
        {{"f32", 128, 128, 7}, {"f32", 128, 144, 144}},  // 512 bytes
        {{"f32", 64, 192, 7}, {"f32", 64, 192, 7}},      // 768 bytes, not a power of two
        {{"f64", 1, 4096, 1}, {"f64", 1, 4104, 4104}},   // 32768 bytes: 512 lines
    };
    for (const Pad &p : pads) {
        TileInfo t = p.in;
        pad_tile(t);
        EXPECT_EQ(t, p.want) << p.in.dtype << " " << p.in.tile_m << " " << p.in.tile_n;
    }
}

// ---- Unrolling -------------------------------------------------------------------------------

// head: c := i Lt n; JumpIfFalse c -> exit; body_len - 2 Adds ...; Jump head
Code while_loop(size_t adds, int64_t trips) {
    Asm a;
    a.put(li64(0, 0));   // i
    a.put(li64(1, trips));
    a.put(li64(2, 1));
    a.put(li64(4, 0));   // s
    a.put(jt(2, 0));     // a jump from outside to the loop head
    const size_t head = a.at();
    a.target(4, head);
    a.put(bin(Op::Lt, 3, 0, 1));
    a.put(jf(3, 0));
    a.put(bin(Op::Add, 0, 0, 2));
    for (size_t k = 1; k < adds; ++k) a.put(bin(Op::Add, 4, 4, 0));
    const size_t back = a.at();
    a.put(jmp(0));
    a.target(back, head);
    a.target(head + 1, a.at());
    a.put(ret(4));
    return a.code;
}

TEST(PolyOptimize, ShortJumpLoopsAreUnrolledExactly) {
    for (size_t adds : {1, 2, 5, 6, 7}) {
        const Code in = while_loop(adds, 37);
        const size_t body = adds + 2;  // head test, exit, Adds
        for (unsigned f : {4u, 8u}) {
            Code code = in;
            std::vector<size_t> tracked = {in.size() - 1};  // the Return
            const size_t n = unroll_short_loops(code, f, {}, tracked);
            SCOPED_TRACE("body " + std::to_string(body) + " factor " + std::to_string(f));
            EXPECT_EQ(n, body <= 8 ? 1u : 0u);
            EXPECT_EQ(code.size(), in.size() + (body <= 8 ? body * (f - 1) : 0));
            EXPECT_TRUE(code[tracked[0]].is<types::Instr::Return>());
            expect_same_meaning(in, code, adds);
        }
    }
    // Jumps across the unrolled region from before and after it, to n and
    // back, keep their targets.
    Code in = while_loop(2, 9);
    in.insert(in.begin(), jt(1, static_cast<int32_t>(in.size() + 3)));  // to n
    in.push_back(li64(4, 1));
    in.push_back(jt(1, -3));  // back onto the Return
    in.push_back(retv());
    Code code = in;
    std::vector<size_t> none;
    ASSERT_EQ(unroll_short_loops(code, 4, {}, none), 1u);
    for (uint64_t s = 0; s < 6; ++s) expect_same_meaning(in, code, s, 2);
}

TEST(PolyOptimize, LoopsEnteredInsideOrWithOtherExitsAreNotUnrolled) {
    Code into = while_loop(2, 9);
    into.insert(into.begin(), jt(1, 6));  // lands on the body's first Add
    Code other_exit = while_loop(2, 9);
    other_exit[8] = jt(0, 2);  // a second exit, to n
    Code high = while_loop(2, 9);
    high[7] = bin(Op::Add, 4096, 4096, 0);
    for (const Code &in : {into, other_exit, high}) {
        Code code = in;
        std::vector<size_t> none;
        EXPECT_EQ(unroll_short_loops(code, 4, {}, none), 0u) << format_trace(in);
        EXPECT_EQ(code, in);
    }
}

// ---- Accumulation splitting ----------------------------------------------------------

TEST(PolyOptimize, AccumulationChainsSplitOnlyWhereExact) {
    const Code four = {bin(Op::Add, 0, 0, 1), bin(Op::Add, 0, 0, 2), bin(Op::Add, 0, 0, 3), bin(Op::Add, 0, 0, 1),
                       ret(0)};
    Code code = four;
    EXPECT_EQ(split_accumulations(code), 2u);
    EXPECT_EQ(code, (Code{bin(Op::Add, 4, 0, 1), bin(Op::Add, 0, 4, 2), bin(Op::Add, 5, 0, 3),
                          bin(Op::Add, 0, 5, 1), ret(0)}));
    expect_same_meaning(four, code, 1);

    struct Case {
        const char *name;
        Code code;
        size_t pairs;
    };
    const Case cases[] = {
        {"three Adds", {bin(Op::Add, 0, 0, 1), bin(Op::Add, 0, 0, 2), bin(Op::Add, 0, 0, 3), ret(0)}, 0},
        {"accumulator read in between",
         {bin(Op::Add, 0, 0, 1), mov(5, 0), bin(Op::Add, 0, 0, 2), bin(Op::Add, 0, 0, 3), bin(Op::Add, 0, 0, 1),
          bin(Op::Add, 0, 0, 5), ret(0)},
         1},
        {"second Add reads the accumulator twice",
         {bin(Op::Add, 0, 0, 1), bin(Op::Add, 0, 0, 0), bin(Op::Add, 0, 0, 3), bin(Op::Add, 0, 0, 1), ret(0)}, 1},
        {"jump target in between",
         {jt(1, 1), bin(Op::Add, 0, 0, 1), bin(Op::Add, 0, 0, 2), bin(Op::Add, 0, 0, 3), bin(Op::Add, 0, 0, 1),
          ret(0)},
         1},
        {"float accumulator, integer addend",
         {lf64(0, 1.5), bin(Op::Add, 0, 0, 1), bin(Op::Add, 0, 0, 2), bin(Op::Add, 0, 0, 3), bin(Op::Add, 0, 0, 1),
          ret(0)},
         0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Code out = c.code;
        EXPECT_EQ(split_accumulations(out), c.pairs) << format_trace(out);
        expect_same_meaning(c.code, out, 3);
    }
}

// ---- Hints of hand-built final code --------------------------------------------------

Scop scop_of_loops(std::initializer_list<uint64_t> depths) {
    Scop s;
    for (uint64_t d : depths) {
        ScopLoop l;
        l.depth = d;
        s.arena.loops.push_back(l);
    }
    return s;
}

using K = SimdHintKind;
K vec(uint8_t op, types::Slot l, types::Slot r, types::Slot d) { return K::Vectorize{op, l, r, d, 16}; }
K accu(types::Slot s) { return K::Accumulator{1, s, {0, 0, 0}}; }

void expect_hints(const std::vector<InstrHint> &got, const std::vector<InstrHint> &want) {
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].index, want[i].index) << i;
        EXPECT_TRUE(got[i].kind == want[i].kind) << i << " tag " << int(got[i].kind.tag());
    }
}

TEST(PolyOptimizeHints, WalkOfTheFinalCode) {
    const Scop one = scop_of_loops({1});
    // Mul then an Add into its dst.
    expect_hints(derive_hints({bin(Op::Mul, 3, 1, 2), bin(Op::Add, 3, 4, 5)}, one, {}),
                 {{0, vec(2, 1, 2, 3)}, {1, accu(3)}, {1, K::FusedMultiplyAdd{6, 16, 1, 4, 5, 3}},
                  {2, vec(0, 4, 5, 3)}, {3, accu(3)}});
    // Mul then an Add elsewhere: plain hints; the pending Mul waits; Sub.
    expect_hints(derive_hints({bin(Op::Mul, 3, 1, 2), bin(Op::Add, 6, 4, 5), bin(Op::Sub, 7, 1, 1),
                               bin(Op::Add, 3, 3, 1)},
                              one, {}),
                 {{0, vec(2, 1, 2, 3)}, {1, accu(3)}, {1, vec(0, 4, 5, 6)}, {2, vec(1, 1, 1, 7)},
                  {3, K::FusedMultiplyAdd{6, 16, 1, 3, 1, 3}}, {4, vec(0, 3, 1, 3)}, {5, accu(3)}});
}

TEST(PolyOptimizeHints, RegisterTilesFusionAndRedundantMoves) {
    const Code code = {li64(0, 0), bin(Op::Ge, 1, 0, 0), jt(1, 0), mov(2, 2), mov(3, 2), retv()};
    // Two loops of depth 1: two RegisterTile hints at 1, merged into one.
    expect_hints(derive_hints(code, scop_of_loops({1, 1}), {}),
                 {{1, K::RegisterTile{6, 16, 1}}, {4, K::RedundantMove{0}}});
    // One loop of depth 1 alone: none.
    expect_hints(derive_hints(code, scop_of_loops({1}), {}), {{4, K::RedundantMove{0}}});
    // A one-instruction list: no register tile, no redundant move.
    expect_hints(derive_hints({mov(2, 2)}, scop_of_loops({2, 1}), {}), {});
    // Fusion hints at the loops' starts (input positions), sorted in.
    Scop s = scop_of_loops({1, 1, 1});
    s.arena.loops[0].start = 9;
    s.arena.loops[1].start = 2;
    expect_hints(derive_hints({retv()}, s, {{0, 1}}), {{2, K::LoopFusion{1, 0}}, {9, K::LoopFusion{1, 0}}});
}

TEST(PolyOptimizeHints, SortIsStableAndMergesOnlyAdjacentEqualHints) {
    std::vector<InstrHint> hints;
    for (uint16_t k = 0; k < 30; ++k) hints.push_back({static_cast<uint64_t>(30 - k) % 3, accu(k)});
    hints.push_back({0, accu(27)});  // lands next to its equal
    sort_and_dedup(hints);
    ASSERT_EQ(hints.size(), 30u);
    for (size_t i = 1; i < hints.size(); ++i) {
        ASSERT_LE(hints[i - 1].index, hints[i].index);
        if (hints[i - 1].index == hints[i].index) {  // input order kept
            EXPECT_LT(hints[i - 1].kind.as<K::Accumulator>()->slot, hints[i].kind.as<K::Accumulator>()->slot);
        }
    }
}

TEST(PolyOptimizeHints, FusionPairsOfAdjacentRoots) {
    // Three outermost loops; the second reads what the first writes, the
    // third what the second writes: pairs (1, 2) and (2, 3).
    Asm a;
    for (types::Slot s = 9; s <= 12; ++s) a.put(li64(s, 0));  // accessed slots need a known value
    for (types::Slot r : {types::Slot{9}, types::Slot{10}, types::Slot{11}}) {
        a.put(li64(3, 0));
        a.put(li64(4, 4));
        counted_loop(a, {3, 4, 5, 6}, 1, [&] {
            // Writes at alternating access positions keep the position masks apart.
            if (r == 10) a.put(store(static_cast<types::Slot>(r + 1), 7));
            a.put(load(7, r));
            if (r != 10) a.put(store(static_cast<types::Slot>(r + 1), 7));
        });
    }
    const auto scop = extract_scop(a.code);
    ASSERT_TRUE(scop);
    ASSERT_EQ(scop->arena.roots.size(), 3u);
    EXPECT_EQ(find_fusion_pairs(*scop), (std::vector<FusionPair>{{0, 1}, {1, 2}}));
    const auto out = optimize(a.code);
    size_t fusion = 0;
    for (const InstrHint &h : out.hints) fusion += h.kind.as<K::LoopFusion>() != nullptr;
    EXPECT_EQ(fusion, 3u);  // three starts, the middle one merged
}

}  // namespace
