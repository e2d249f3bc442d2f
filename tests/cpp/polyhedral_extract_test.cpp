// SCoP extraction: the affine algebra, loop recognition, bounds as the final
// interpretation sees them, accesses, the nest, reduction slots, the limit of
// modelled slots, and extraction over random and corrupted traces.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <limits>

#include "polyhedral/internal.hpp"
#include "support/scop_build.hpp"
#include "support/trace_build.hpp"
#include "support/trace_gen.hpp"
#include "types/panic.hpp"

namespace {

using namespace polyhedral;
using namespace tqtest::ins;
using tqtest::format_trace;
using tqtest::Asm;
using tqtest::Form;
using tqtest::Inc;
using tqtest::Placed;
using tqtest::counted_loop;

constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

// ---- Affine algebra ---------------------------------------------------------------

TEST(PolyAffine, SaturatesAtBothEnds) {
    struct Case { int64_t a, b, add, sub, mul; };
    const Case cases[] = {
        {kMax, 1, kMax, kMax - 1, kMax},
        {kMin, -1, kMin, kMin + 1, kMax},   // MIN * -1 overflows upwards
        {kMin, 1, kMin + 1, kMin, kMin},
        {kMax, kMax, kMax, 0, kMax},
        {kMin, kMin, kMin, 0, kMax},
        {kMax, kMin, -1, kMax, kMin},
        {kMin, kMax, -1, kMin, kMin},       // opposite signs saturate to MIN
        {1 << 20, -(int64_t{1} << 50), (1 << 20) - (int64_t{1} << 50), (1 << 20) + (int64_t{1} << 50), kMin},
        {-7, 3, -4, -10, -21},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.a) + " " + std::to_string(c.b));
        EXPECT_EQ(sat_add(c.a, c.b), c.add);
        EXPECT_EQ(sat_sub(c.a, c.b), c.sub);
        EXPECT_EQ(sat_mul(c.a, c.b), c.mul);
    }
    EXPECT_EQ(sat_neg(kMin), kMax);
    EXPECT_EQ(magnitude(kMin), uint64_t{1} << 63);
    EXPECT_EQ(gcd_u64(uint64_t{1} << 63, 6), 2u);
    EXPECT_EQ(gcd_u64(0, 9), 9u);
    EXPECT_EQ(gcd_u64(0, 0), 0u);
    EXPECT_EQ(gcd_u64(1071, 462), 21u);
}

TEST(PolyAffine, ExpressionsCombineElementWise) {
    const AffineExpr a = tqtest::affine({1, 0, kMax}, 5), b = tqtest::affine({0, 2, 1}, kMin);
    const AffineExpr s = a.plus(b);
    EXPECT_EQ(s.coeff[0], 1);
    EXPECT_EQ(s.coeff[1], 2);
    EXPECT_EQ(s.coeff[2], kMax);
    EXPECT_EQ(s.constant, kMin + 5);
    EXPECT_EQ(s.mask, 0b111);
    const AffineExpr d = b.minus(a);
    EXPECT_EQ(d.coeff[2], 1 - kMax);
    EXPECT_EQ(d.constant, kMin);  // MIN - 5 saturates
    // Scaling keeps the mask, also by 0.
    const AffineExpr z = a.scaled(0);
    EXPECT_EQ(z.mask, a.mask);
    EXPECT_EQ(z.coeff[0], 0);
    const AffineExpr m = a.scaled(-2);
    EXPECT_EQ(m.coeff[2], kMin);
    EXPECT_EQ(m.constant, -10);
    EXPECT_TRUE(AffineExpr::of_constant(3).is_constant());
    EXPECT_EQ(AffineExpr::of_dimension(7).mask, 0x80);
}

TEST(PolyAffine, SlotCacheHoldsEntriesBelowItsCapacity) {
    SlotCache cache(10);
    EXPECT_FALSE(cache.get(3));
    EXPECT_FALSE(cache.get(4000));  // past the capacity: no entry
    cache.set(3, AffineExpr::of_constant(7));
    ASSERT_TRUE(cache.get(3));
    EXPECT_EQ(cache.get(3)->constant, 7);
    EXPECT_THROW(cache.get(4096), types::Panic);
    EXPECT_THROW(cache.get(65535), types::Panic);
    EXPECT_EQ(SlotOutOfModel{5000}.message(), "slot index 5000 exceeds MAX_TRACKED_SLOTS 4096");
}

// ---- Loop recognition -----------------------------------------------------------

TEST(PolyExtract, NoScopWithoutARecognisedBackwardJump) {
    const std::vector<std::vector<types::Instr>> cases = {
        {},
        {li64(0, 1), ret(0)},
        {li64(0, 1), jf(0, 1), li64(0, 2), jmp(0), ret(0)},  // forward and zero-offset jumps
        {li64(0, 1), bin(Op::Sub, 0, 0, 0), jt(0, -2)},      // backward, no induction variable
        {jmp(-1)},                                            // a jump to itself: start = end
        {nop(), nop(), jmp(-10)},                             // target before index 0
        {nop(), jf(0, std::numeric_limits<int32_t>::min())},
        {nop(), jt(0, std::numeric_limits<int32_t>::max())},  // the 32-bit sum wraps below 0
        {nop(), jmp(100)},                                    // past the end
    };
    for (const auto &code : cases) {
        EXPECT_FALSE(extract_scop(code)) << format_trace(code);
    }
}

TEST(PolyExtract, CountedLoopForms) {
    // slots: 0 param (the bound), 1 iv, 2 cond, 3 step, 4 form-2 temporary
    struct Case {
        const char *name;
        Form form;
        bool recognised;
    };
    const Case cases[] = {
        {"form 1, LoadI64 step", Form::One, true},
        {"form 1, LoadI32 step", Form::OneI32, false},
        {"form 2, LoadI64 step", Form::Two, true},
        {"form 2, LoadI32 step", Form::TwoI32, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Asm a;
        a.put(li64(1, 0));
        const Placed p = counted_loop(a, {1, 0, 2, 3}, 3, [&] { a.put(bin(Op::Mul, 5, 1, 1)); }, c.form);
        a.put(ret(1));
        auto scop = extract_scop(a.code);
        ASSERT_EQ(scop.has_value(), c.recognised) << format_trace(a.code);
        if (!c.recognised) continue;
        ASSERT_EQ(scop->arena.loops.size(), 1u);
        const ScopLoop &l = scop->arena.loops[0];
        EXPECT_EQ(l.iv_slot, 1);
        EXPECT_EQ(l.step, 3);
        EXPECT_EQ(l.start, p.head);
        EXPECT_EQ(l.end, p.back);
        EXPECT_EQ(l.depth, 1u);
        EXPECT_EQ(scop->max_depth, 1u);
        EXPECT_EQ(scop->arena.roots, std::vector<uint32_t>{0});
        // The final interpretation: i := 0, then i := i + 3 once.
        EXPECT_EQ(l.lower, AffineExpr::of_constant(3));
        EXPECT_EQ(l.upper, AffineExpr::of_constant(1024));  // the bound is a parameter
        // Every BinOp of the body is an op: compare, the body's Mul, the increment.
        EXPECT_EQ(l.ops.count, 3u);
        EXPECT_EQ(scop->arena.ops[l.ops.first].op, static_cast<uint8_t>(Op::Lt));
        EXPECT_EQ(scop->arena.ops[l.ops.first].index, p.head);
    }
}

TEST(PolyExtract, AnalyzeLoopIgnoresIndicesPastTheTrace) {
    Asm a;
    a.put(li64(0, 6));
    const Placed p = counted_loop(a, {1, 0, 2, 3}, 2, [] {});
    SlotCache cache(8);
    cache.set(0, AffineExpr::of_constant(6));
    struct Case {
        uint64_t start, end;
        bool found;
    };
    const Case cases[] = {
        {p.head, std::numeric_limits<uint64_t>::max(), true},
        {0, a.code.size() + 5, true},
        {a.code.size(), a.code.size() + 9, false},
        {std::numeric_limits<uint64_t>::max(), std::numeric_limits<uint64_t>::max(), false},
        {p.back, p.head, false},  // start after end
    };
    for (const Case &c : cases) {
        std::vector<uint16_t> list;
        auto r = analyze_loop(a.code, c.start, c.end, list, cache);
        ASSERT_TRUE(r.ok());
        EXPECT_EQ(r->found, c.found ? 1u : 0u) << c.start << ".." << c.end;
        EXPECT_EQ(list.size(), c.found ? 1u : 0u);
        if (!c.found) {
            EXPECT_EQ(r->lower, AffineExpr::of_constant(0));
            EXPECT_EQ(r->upper, AffineExpr::of_constant(1024));
            continue;
        }
        EXPECT_EQ(r->iv_slot, 1);
        EXPECT_EQ(r->step, 2);
        EXPECT_EQ(r->upper, AffineExpr::of_constant(6));
    }
    // A full list recognises nothing.
    std::vector<uint16_t> full(8, 9);
    auto r = analyze_loop(a.code, p.head, p.back, full, cache);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->found, 0u);
    EXPECT_EQ(full.size(), 8u);
}

TEST(PolyExtract, UpperBoundIsTheFinalValueOfTheComparedSlot) {
    struct Case {
        const char *name;
        std::function<void(Asm &)> bound;  // writes slot 0 before the loops
        AffineExpr upper;
    };
    const Case cases[] = {
        {"constant", [](Asm &a) { a.put(li64(0, 100)); }, AffineExpr::of_constant(100)},
        {"i32 constant", [](Asm &a) { a.put(li32(0, -5)); }, AffineExpr::of_constant(-5)},
        {"float constant", [](Asm &a) { a.put(lf64(0, 2.5)); }, AffineExpr::of_constant(0)},
        {"f32 constant", [](Asm &a) { a.put(lf32(0, 2.5f)); }, AffineExpr::of_constant(0)},
        {"unknown (a parameter)", [](Asm &) {}, AffineExpr::of_constant(1024)},
        {"copied", [](Asm &a) { a.put(li64(7, 42)); a.put(mov(0, 7)); }, AffineExpr::of_constant(42)},
        {"sum saturating", [](Asm &a) { a.put(li64(7, kMax)); a.put(li64(8, 9)); a.put(bin(Op::Add, 0, 7, 8)); },
         AffineExpr::of_constant(kMax)},
        {"difference saturating", [](Asm &a) { a.put(li64(7, kMin)); a.put(li64(8, 9)); a.put(bin(Op::Sub, 0, 7, 8)); },
         AffineExpr::of_constant(kMin)},
        {"product saturating", [](Asm &a) { a.put(li64(7, kMin / 2)); a.put(li64(8, 3)); a.put(bin(Op::Mul, 0, 7, 8)); },
         AffineExpr::of_constant(kMin)},
        {"product of constants", [](Asm &a) { a.put(li64(7, -6)); a.put(li64(8, 7)); a.put(bin(Op::Mul, 0, 7, 8)); },
         AffineExpr::of_constant(-42)},
        {"quotient by a constant is 0", [](Asm &a) { a.put(li64(8, 3)); a.put(bin(Op::Div, 0, 9, 8)); },
         AffineExpr::of_constant(0)},
        {"quotient by a non-constant keeps nothing", [](Asm &a) { a.put(li64(7, 3)); a.put(bin(Op::Div, 0, 7, 9)); },
         AffineExpr::of_constant(1024)},
        {"comparison of constants is 0", [](Asm &a) { a.put(li64(7, 3)); a.put(bin(Op::Gt, 0, 7, 7)); },
         AffineExpr::of_constant(0)},
        {"comparison with a non-constant keeps nothing", [](Asm &a) { a.put(li64(7, 3)); a.put(bin(Op::Gt, 0, 7, 9)); },
         AffineExpr::of_constant(1024)},
        // Slot 9 is a parameter and the IV of an outer loop (dimension 0).
        {"affine in the outer IV",
         [](Asm &a) { a.put(li64(7, 4)); a.put(bin(Op::Mul, 6, 9, 7)); a.put(li64(8, 2)); a.put(bin(Op::Add, 0, 6, 8)); },
         tqtest::affine({4}, 2)},
        {"product of two IV expressions is 0", [](Asm &a) { a.put(bin(Op::Mul, 0, 9, 9)); }, AffineExpr::of_constant(0)},
        {"product with an unknown keeps nothing", [](Asm &a) { a.put(bin(Op::Mul, 0, 9, 11)); },
         AffineExpr::of_constant(1024)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // <bound into slot 0>; for (p9 < p10) { for (i := 0; i < s0; ...) {} },
        // the outer increment first so that p9 is the outer IV (dimension 0).
        Asm a;
        c.bound(a);
        counted_loop(
            a, {9, 10, 12, 13}, 1,
            [&] {
                a.put(li64(1, 0));
                counted_loop(a, {1, 0, 2, 3}, 1, [] {});
            },
            Form::One, Inc::Top);
        auto scop = extract_scop(a.code);
        ASSERT_TRUE(scop) << format_trace(a.code);
        ASSERT_EQ(scop->arena.loops.size(), 2u);
        EXPECT_EQ(scop->arena.loops[1].upper, c.upper);
    }
}

TEST(PolyExtract, UpperBoundSearchOrder) {
    // The compare tested by a JumpIfTrue back edge wins over the head's
    // JumpIfFalse; then the head's; then the first compare of the IV.
    Asm a;
    a.put(li64(20, 10));
    a.put(li64(21, 20));
    a.put(li64(22, 30));
    const size_t head = a.at();
    a.put(bin(Op::Lt, 2, 1, 21));  // tested by the JumpIfFalse below
    a.put(jf(2, 0));
    a.put(li64(3, 1));
    a.put(bin(Op::Add, 1, 1, 3));
    a.put(bin(Op::Lt, 4, 1, 22));  // tested by the back edge
    const size_t back = a.at();
    a.put(jt(4, 0));
    a.target(back, head);
    a.target(head + 1, a.at());
    auto scop = extract_scop(a.code);
    ASSERT_TRUE(scop);
    EXPECT_EQ(scop->arena.loops[0].upper, AffineExpr::of_constant(30));

    // Without the back-edge compare: the JumpIfFalse's compare, not the first
    // compare of the IV in the range.
    Asm b;
    b.put(li64(20, 10));
    b.put(li64(21, 20));
    const size_t h2 = b.at();
    b.put(bin(Op::Lt, 5, 1, 20));  // first compare of the IV, tested by nothing
    b.put(bin(Op::Lt, 2, 1, 21));
    b.put(jf(2, 0));
    b.put(li64(3, 1));
    b.put(bin(Op::Add, 1, 1, 3));
    const size_t back2 = b.at();
    b.put(jmp(0));
    b.target(back2, h2);
    b.target(h2 + 2, b.at());
    scop = extract_scop(b.code);
    ASSERT_TRUE(scop);
    EXPECT_EQ(scop->arena.loops[0].upper, AffineExpr::of_constant(20));

    // No exit test at all: the first compare of the IV.
    Asm c;
    c.put(li64(20, 10));
    const size_t h3 = c.at();
    c.put(bin(Op::Lt, 5, 1, 20));
    c.put(li64(3, 1));
    c.put(bin(Op::Add, 1, 1, 3));
    const size_t back3 = c.at();
    c.put(jmp(0));
    c.target(back3, h3);
    scop = extract_scop(c.code);
    ASSERT_TRUE(scop);
    EXPECT_EQ(scop->arena.loops[0].upper, AffineExpr::of_constant(10));
}

TEST(PolyExtract, TwoBackEdgesToOneHeadMakeOneLoop) {
    Asm a;
    a.put(li64(0, 8));
    const size_t head = a.at();
    a.put(bin(Op::Lt, 2, 1, 0));
    a.put(jf(2, 0));
    a.put(li64(3, 1));
    a.put(bin(Op::Add, 1, 1, 3));
    const size_t inner_back = a.at();
    a.put(jt(2, 0));  // a second back edge to the same head
    a.put(bin(Op::Mul, 5, 5, 5));
    const size_t back = a.at();
    a.put(jmp(0));
    a.target(inner_back, head);
    a.target(back, head);
    a.target(head + 1, a.at());
    auto scop = extract_scop(a.code);
    ASSERT_TRUE(scop);
    ASSERT_EQ(scop->arena.loops.size(), 1u);
    EXPECT_EQ(scop->arena.loops[0].end, back);
    EXPECT_EQ(scop->arena.loops[0].ops.count, 3u);  // the narrower candidate adds nothing
}

TEST(PolyExtract, NearMissesOfACountedLoop) {
    // What extraction makes of loops that are not cleanly counted: the step
    // is taken as loaded, whatever its sign; a bound rewritten in the body
    // is read at its final value.
    struct Case {
        const char *name;
        int64_t step;
        bool bound_in_body;
        int64_t upper;
    };
    const Case cases[] = {
        {"step 0", 0, false, 9},
        {"negative step", -2, false, 9},
        {"bound rewritten in the body", 1, true, 4},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Asm a;
        a.put(li64(0, 9));
        a.put(li64(1, 0));
        counted_loop(a, {1, 0, 2, 3}, c.step, [&] {
            if (c.bound_in_body) a.put(li64(0, 4));
        });
        auto scop = extract_scop(a.code);
        ASSERT_TRUE(scop);
        const ScopLoop &l = scop->arena.loops[0];
        EXPECT_EQ(l.step, c.step);
        EXPECT_EQ(l.upper, AffineExpr::of_constant(c.upper));
        EXPECT_EQ(l.lower, AffineExpr::of_constant(c.step));  // 0 + step, once
    }
}

// ---- Accesses, nest, reductions ------------------------------------------------------

TEST(PolyExtract, AccessesAreAffineInTheInductionVariables) {
    // for i (slot 1, a parameter: dimension 0; incremented first)
    //   for j (slot 4, a parameter: dimension 1)
    //     a := 8 i + j + 3; Load x := a; Store a := x; Load y := 30 (no entry: not recorded)
    Asm a;
    a.put(li64(0, 16));
    a.put(li64(10, 8));
    a.put(li64(11, 3));
    const Placed outer = counted_loop(
        a, {1, 0, 2, 3}, 1,
        [&] {
            a.put(li64(5, 64));
            counted_loop(a, {4, 5, 6, 7}, 2, [&] {
                a.put(bin(Op::Mul, 12, 1, 10));
                a.put(bin(Op::Add, 12, 12, 4));
                a.put(bin(Op::Add, 12, 12, 11));
                a.put(load(13, 12));
                a.put(store(12, 13));
                a.put(load(14, 30));
            });
            a.put(load(15, 10));  // outer body: a constant subscript
        },
        Form::One, Inc::Top);
    auto scop = extract_scop(a.code);
    ASSERT_TRUE(scop) << format_trace(a.code);
    const ScopArena &ar = scop->arena;
    ASSERT_EQ(ar.loops.size(), 2u);
    EXPECT_EQ(ar.loops[0].start, outer.head);
    EXPECT_EQ(ar.loops[0].depth, 2u);
    EXPECT_EQ(ar.loops[1].depth, 1u);
    EXPECT_EQ(ar.loops[0].first_child, 1u);
    EXPECT_EQ(ar.loops[0].child_count, 1u);
    EXPECT_EQ(scop->max_depth, 2u);
    EXPECT_EQ(ar.roots, std::vector<uint32_t>{0});
    EXPECT_EQ(ar.loops[1].step, 2);
    // Outer loop: its own Load of slot 10 only (the child's body is skipped).
    ASSERT_EQ(ar.loops[0].accesses.count, 1u);
    const ScopAccess &c0 = ar.accesses[ar.loops[0].accesses.first];
    EXPECT_EQ(c0.slot, 10);
    EXPECT_EQ(c0.kind, AccessKind::Read);
    EXPECT_EQ(c0.mask, 0);
    EXPECT_EQ(c0.constant, 8);
    // Inner loop: Load and Store of slot 12 = 8 (i + 1) + j + 3: the walk
    // passed the outer increment before it computed slot 12.
    ASSERT_EQ(ar.loops[1].accesses.count, 2u);
    const ScopAccess &r = ar.accesses[ar.loops[1].accesses.first];
    const ScopAccess &w = ar.accesses[ar.loops[1].accesses.first + 1];
    EXPECT_EQ(r.kind, AccessKind::Read);
    EXPECT_EQ(w.kind, AccessKind::Write);
    for (const ScopAccess *acc : {&r, &w}) {
        EXPECT_EQ(acc->slot, 12);
        EXPECT_EQ(acc->coeff[0], 8);
        EXPECT_EQ(acc->coeff[1], 1);
        EXPECT_EQ(acc->constant, 11);
        EXPECT_EQ(acc->mask, 0b11);
    }
    // One statement per access, same order, row 0 = the coefficients.
    ASSERT_EQ(ar.statements.size(), ar.accesses.size());
    for (size_t k = 0; k < ar.accesses.size(); ++k) {
        EXPECT_EQ(ar.statements[k].row_count, 1u);
        EXPECT_EQ(ar.statements[k].rows[0], ar.accesses[k].coeff);
        EXPECT_EQ(ar.statements[k].constants[0], ar.accesses[k].constant);
        EXPECT_EQ(ar.statements[k].slot, ar.accesses[k].slot);
        EXPECT_EQ(ar.statements[k].kind, ar.accesses[k].kind);
    }
}

TEST(PolyExtract, NestOrderParentsAndDepths) {
    // A: { B: { C: {} } D: {} }   E: {}    (A and E are roots)
    Asm a;
    a.put(li64(0, 10));
    Placed A{}, B{}, C{}, D{}, E{};
    A = counted_loop(a, {1, 0, 2, 3}, 1, [&] {
        B = counted_loop(a, {4, 0, 5, 6}, 1, [&] { C = counted_loop(a, {7, 0, 8, 9}, 1, [] {}); });
        D = counted_loop(a, {10, 0, 11, 12}, 1, [] {});
    });
    E = counted_loop(a, {1, 0, 2, 3}, 1, [] {});
    auto scop = extract_scop(a.code);
    ASSERT_TRUE(scop);
    const auto &loops = scop->arena.loops;
    ASSERT_EQ(loops.size(), 5u);
    const Placed order[] = {A, B, C, D, E};
    const uint64_t depth[] = {3, 2, 1, 1, 1};
    const uint32_t first_child[] = {1, 2, 0, 0, 0}, child_count[] = {2, 1, 0, 0, 0};
    for (size_t i = 0; i < 5; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(loops[i].start, order[i].head);
        EXPECT_EQ(loops[i].end, order[i].back);
        EXPECT_EQ(loops[i].depth, depth[i]);
        EXPECT_EQ(loops[i].first_child, first_child[i]);
        EXPECT_EQ(loops[i].child_count, child_count[i]);
    }
    // A's children are B and D (indices 1 and 3), so its child range 1..2
    // covers B and C; the depth comes out right all the same.
    EXPECT_EQ(scop->arena.roots, (std::vector<uint32_t>{0, 4}));
    EXPECT_EQ(scop->max_depth, 3u);
    // With every increment at the bottom, A and B take C's increment, the
    // first one in their ranges.
    const types::Slot ivs[] = {7, 7, 7, 10, 1};
    for (size_t i = 0; i < 5; ++i) EXPECT_EQ(loops[i].iv_slot, ivs[i]);
}

TEST(PolyExtract, SameStartNarrowerCandidateTakesNoPart) {
    // An inner back edge to the outer head inside a nest: the candidate
    // (head, inner jump) is neither a root nor a child; the loops inside it
    // become the outer loop's children.
    Asm a;
    a.put(li64(0, 10));
    Placed inner{};
    const Placed outer = counted_loop(a, {1, 0, 2, 3}, 1, [&] {
        inner = counted_loop(a, {4, 0, 5, 6}, 1, [] {});
        const size_t j = a.at();
        a.put(jt(2, 0));
        a.target(j, 0 + 1);  // back to the outer head (index 1)
    });
    ASSERT_EQ(outer.head, 1u);
    auto scop = extract_scop(a.code);
    ASSERT_TRUE(scop);
    ASSERT_EQ(scop->arena.loops.size(), 2u);
    EXPECT_EQ(scop->arena.loops[0].end, outer.back);
    EXPECT_EQ(scop->arena.loops[1].start, inner.head);
    EXPECT_EQ(scop->arena.loops[0].child_count, 1u);
}

TEST(PolyExtract, NestsOfManyDistinctInductionVariables) {
    // n nested loops with distinct IVs: the list fills in the first pass and
    // every recognition appends again, so only the outer 8 - n are recorded.
    for (unsigned n : {1u, 3u, 4u, 5u, 7u, 8u, 9u}) {
        SCOPED_TRACE(n);
        Asm a;
        a.put(li64(0, 10));
        std::function<void(unsigned)> nest = [&](unsigned level) {
            if (level == n) {
                a.put(load(40, 41));
                a.put(bin(Op::Add, 42, 42, 43));
                return;
            }
            const auto s = static_cast<types::Slot>(1 + 4 * level);
            counted_loop(
                a, {s, 0, static_cast<types::Slot>(s + 1), static_cast<types::Slot>(s + 2)}, 1,
                [&] { nest(level + 1); }, Form::One, Inc::Top);
        };
        nest(0);
        auto scop = extract_scop(a.code);
        const unsigned expect = n >= 8 ? 0 : std::min(n, 8 - n);
        if (expect == 0) {
            EXPECT_FALSE(scop);
            continue;
        }
        ASSERT_TRUE(scop);
        ASSERT_EQ(scop->arena.loops.size(), expect);
        EXPECT_EQ(scop->max_depth, expect);
        for (unsigned k = 0; k < expect; ++k) EXPECT_EQ(scop->arena.loops[k].iv_slot, 1 + 4 * k);
        // Each recorded loop: its compare, its increment, and its child's head
        // compare (a child's head belongs to the parent too) or, innermost,
        // the body's Add. Inner loops that were not recorded add nothing.
        EXPECT_EQ(scop->arena.ops.size(), 3 * expect);
    }
}

TEST(PolyExtract, ReductionSlotNeedsLoadStoreAndAccumulationInOneLoop) {
    struct Case {
        const char *name;
        bool load, store;
        uint8_t op;
        bool self;  // s := s op x (else s := x op s)
        bool reduction;
    };
    const Case cases[] = {
        {"sum", true, true, 0, true, true},
        {"product", true, true, 2, true, true},
        {"no load", false, true, 0, true, false},
        {"no store", true, false, 0, true, false},
        {"difference", true, true, 1, true, false},
        {"s := x + s", true, true, 0, false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Asm a;
        a.put(li64(0, 10));
        a.put(li64(20, 0));  // s: slot 20 holds a constant (it has an entry)
        counted_loop(a, {1, 0, 2, 3}, 1, [&] {
            if (c.load) a.put(load(21, 20));
            a.put(c.self ? bin(c.op, 20, 20, 22) : bin(c.op, 20, 22, 20));
            if (c.store) a.put(store(20, 21));
        });
        auto scop = extract_scop(a.code);
        ASSERT_TRUE(scop);
        EXPECT_EQ(scop->is_reduction(20), c.reduction);
        EXPECT_FALSE(scop->is_reduction(21));
    }
}

// ---- Slots outside the model ------------------------------------------------------------

TEST(PolyExtract, SlotsOfTheLimitAndBeyondGiveNoScop) {
    struct Case {
        const char *name;
        std::function<void(Asm &)> extra;  // placed inside the loop body
        bool before;                       // place it before the loop instead
        bool scop;
    };
    const Case cases[] = {
        {"operand of an interpreted BinOp", [](Asm &a) { a.put(bin(Op::Add, 7, 4096, 7)); }, false, false},
        {"destination of a LoadI64 before the loop", [](Asm &a) { a.put(li64(5000, 1)); }, true, false},
        {"destination of a LoadF32", [](Asm &a) { a.put(lf32(4096, 1.0f)); }, false, false},
        {"Move source", [](Asm &a) { a.put(mov(7, 65535)); }, false, false},
        {"Load address in the body", [](Asm &a) { a.put(load(7, 4096)); }, false, false},
        {"Store address in the body", [](Asm &a) { a.put(store(6000, 7)); }, false, false},
        {"slot 4095 is modelled", [](Asm &a) { a.put(load(7, 4095)); a.put(bin(Op::Add, 4095, 4095, 7)); }, false, true},
        {"Store address outside every loop", [](Asm &a) { a.put(store(6000, 7)); }, true, true},
        {"UnOp (not interpreted)", [](Asm &a) { a.put(un(Un::Neg, 5000, 5001)); }, false, true},
        {"Load destination in the body", [](Asm &a) { a.put(load(5000, 7)); }, false, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Asm a;
        a.put(li64(0, 10));
        if (c.before) c.extra(a);
        counted_loop(a, {1, 0, 2, 3}, 1, [&] {
            if (!c.before) c.extra(a);
        });
        EXPECT_EQ(extract_scop(a.code).has_value(), c.scop) << format_trace(a.code);
    }
    // The induction variable and the bound's slot, also where analyze_loop
    // meets them itself.
    Asm iv;
    iv.put(li64(0, 10));
    const Placed p = counted_loop(iv, {4200, 0, 2, 3}, 1, [] {});
    EXPECT_FALSE(extract_scop(iv.code));
    std::vector<uint16_t> list;
    auto r = analyze_loop(iv.code, p.head, p.back, list, SlotCache());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().slot, 4200);
    Asm bound;
    const Placed q = counted_loop(bound, {1, 4096, 2, 3}, 1, [] {});
    EXPECT_FALSE(extract_scop(bound.code));
    r = analyze_loop(bound.code, q.head, q.back, list, SlotCache());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().slot, 4096);
}

// ---- Structural promises over random and corrupted traces --------------------------------

// What every SCoP promises, checked against the trace it came from.
void expect_well_formed(const Scop &s, size_t trace_len) {
    const ScopArena &a = s.arena;
    ASSERT_FALSE(a.loops.empty());
    ASSERT_LE(a.loops.size(), 7u);
    ASSERT_EQ(a.accesses.size(), a.statements.size());
    uint32_t next_access = 0, next_op = 0;
    for (size_t i = 0; i < a.loops.size(); ++i) {
        const ScopLoop &l = a.loops[i];
        EXPECT_LE(l.start, l.end);
        EXPECT_LT(l.end, trace_len);
        EXPECT_LT(l.iv_slot, MAX_TRACKED_SLOTS);
        EXPECT_GE(l.depth, 1u);
        EXPECT_LE(uint64_t{l.first_child} + l.child_count, a.loops.size());
        // Ranges are consecutive, in record order.
        EXPECT_EQ(l.accesses.first, next_access);
        EXPECT_EQ(l.statements, l.accesses);
        EXPECT_EQ(l.ops.first, next_op);
        next_access += l.accesses.count;
        next_op += l.ops.count;
        for (uint32_t k = l.ops.first; k < l.ops.first + l.ops.count; ++k) {
            EXPECT_GE(a.ops[k].index, l.start);
            EXPECT_LE(a.ops[k].index, l.end);
        }
    }
    EXPECT_EQ(next_access, a.accesses.size());
    EXPECT_EQ(next_op, a.ops.size());
    for (size_t k = 0; k < a.accesses.size(); ++k) {
        EXPECT_LT(a.accesses[k].slot, MAX_TRACKED_SLOTS);
        EXPECT_EQ(a.statements[k].slot, a.accesses[k].slot);
    }
    ASSERT_FALSE(a.roots.empty());
    uint64_t deepest = 0;
    for (uint32_t r : a.roots) {
        ASSERT_LT(r, a.loops.size());
        deepest = std::max(deepest, a.loops[r].depth);
    }
    EXPECT_EQ(s.max_depth, deepest);
}

// Each trace is copied into an allocation of its exact size, so a read past
// its end is seen by the sanitizer build.
std::optional<Scop> extract_exact(const std::vector<types::Instr> &code) {
    std::unique_ptr<types::Instr[]> copy(new types::Instr[code.size()]);
    std::copy(code.begin(), code.end(), copy.get());
    return extract_scop(std::span<const types::Instr>(copy.get(), code.size()));
}

TEST(PolyExtract, RandomTracesGiveWellFormedScopsOrNone) {
    tqtest::TraceGenOptions plain, shapes, longer, stencil, scops;
    shapes.pass_shapes = true;
    longer.max_len = 200;
    longer.slot_count = 16;
    stencil.stencil_vocabulary = true;
    scops.scop_loops = scops.pass_shapes = true;
    size_t found = 0, total = 0;
    for (uint64_t seed : tqtest::fuzz_seeds()) {
        for (const auto &code : {tqtest::random_trace(seed, plain), tqtest::random_trace(seed, shapes),
                                 tqtest::random_trace(seed, longer), tqtest::random_trace(seed, stencil),
                                 tqtest::random_trace(seed, scops), tqtest::random_jumpy_trace(seed)}) {
            ++total;
            auto scop = extract_exact(code);
            if (!scop) continue;
            ++found;
            SCOPED_TRACE(format_trace(code));
            expect_well_formed(*scop, code.size());
        }
    }
    RecordProperty("scops", static_cast<int>(found));
    EXPECT_GT(total, 0u);
}

TEST(PolyExtract, CorruptedWireTracesNeverReadOutside) {
    tqtest::TraceGenOptions shapes;
    shapes.pass_shapes = true;
    shapes.scop_loops = true;
    for (uint64_t seed : tqtest::fuzz_seeds()) {
        tqtest::SplitMix rng(seed * 7919);
        auto bytes = tqtest::trace_bytes(tqtest::random_trace(seed, shapes));
        for (int round = 0; round < 4 && !bytes.empty(); ++round) {
            const size_t flips = 1 + rng.below(4);
            for (size_t f = 0; f < flips; ++f) bytes[rng.below(bytes.size())] = static_cast<uint8_t>(rng.next());
            auto decoded = types::deserialize_stream(bytes.data(), bytes.size());
            auto scop = extract_exact(decoded.instrs);
            if (scop) expect_well_formed(*scop, decoded.instrs.size());
        }
    }
}

// ---- The generator's counted loops --------------------------------------------------------

struct BuiltLoop {
    uint64_t start, end;
};

// The loops of a scop_loops trace without other backward jumps: every
// backward Jump, by ascending head.
std::vector<BuiltLoop> built_loops(const std::vector<types::Instr> &code) {
    std::vector<BuiltLoop> out;
    for (size_t j = 0; j < code.size(); ++j)
        if (const auto *b = code[j].as<types::Instr::Jump>(); b && b->offset < 0)
            out.push_back({j + 1 + static_cast<uint64_t>(static_cast<int64_t>(b->offset)), j});
    std::sort(out.begin(), out.end(), [](const BuiltLoop &a, const BuiltLoop &b) { return a.start < b.start; });
    return out;
}

TEST(PolyExtract, ScopLoopsTracesGiveTheLoopsTheGeneratorBuilt) {
    // Without the generator's other loops and branches every trace has a
    // SCoP holding exactly the loops it built (at most five, over at most
    // three distinct induction variables, so the list never runs out), nested
    // as built.
    tqtest::TraceGenOptions o;
    o.scop_loops = true;
    o.allow_branches = o.allow_loops = false;
    size_t deep = 0, affine = 0, reductions = 0, odd_steps = 0, multi_dim = 0;
    for (uint64_t seed : tqtest::fuzz_seeds()) {
        const auto code = tqtest::random_trace(seed, o);
        SCOPED_TRACE("seed " + std::to_string(seed) + "\n" + format_trace(code));
        const auto built = built_loops(code);
        ASSERT_FALSE(built.empty());
        ASSERT_LE(built.size(), 5u);
        auto scop = extract_scop(code);
        ASSERT_TRUE(scop);
        const auto &loops = scop->arena.loops;
        ASSERT_EQ(loops.size(), built.size());
        // Pre-order of properly nested loops is the order of their heads.
        const size_t n = built.size();
        std::vector<int> parent(n, -1);
        for (size_t i = 0; i < n; ++i) {
            EXPECT_EQ(loops[i].start, built[i].start);
            EXPECT_EQ(loops[i].end, built[i].end);
            for (size_t j = 0; j < n; ++j)
                if (j != i && built[j].start < built[i].start && built[i].end < built[j].end) parent[i] = static_cast<int>(j);
        }
        std::vector<uint64_t> depth(n, 1);
        for (size_t i = n; i-- > 0;)
            if (parent[i] >= 0) depth[parent[i]] = std::max(depth[parent[i]], depth[i] + 1);
        std::vector<uint32_t> roots;
        for (size_t i = 0; i < n; ++i) {
            EXPECT_EQ(loops[i].depth, depth[i]) << i;
            uint32_t count = 0, first = 0;
            for (size_t j = 0; j < n; ++j)
                if (parent[j] == static_cast<int>(i) && count++ == 0) first = static_cast<uint32_t>(j);
            EXPECT_EQ(loops[i].child_count, count) << i;
            EXPECT_EQ(loops[i].first_child, first) << i;
            if (parent[i] < 0) roots.push_back(static_cast<uint32_t>(i));
            // An innermost loop's first increment is its own: its IV is the
            // lhs of its head compare.
            if (count == 0) {
                const auto *head = code[built[i].start].as<types::Instr::BinOp>();
                ASSERT_TRUE(head);
                EXPECT_EQ(loops[i].iv_slot, head->lhs) << i;
            }
            odd_steps += loops[i].step <= 0;
        }
        EXPECT_EQ(scop->arena.roots, roots);
        expect_well_formed(*scop, code.size());
        deep += scop->max_depth == 3;
        for (const ScopAccess &a : scop->arena.accesses) {
            affine += a.mask != 0;
            multi_dim += (a.mask & (a.mask - 1)) != 0;
        }
        for (uint64_t w : scop->reduction_slots) reductions += w != 0;
    }
    // The shape reaches what later tests rely on.
    const size_t seeds = tqtest::fuzz_seeds().size();
    if (seeds >= 100) {
        EXPECT_GT(deep, seeds / 20);
        EXPECT_GT(affine, seeds / 4);
        EXPECT_GT(multi_dim, 0u);
        EXPECT_GT(reductions, seeds / 10);
        EXPECT_GT(odd_steps, seeds / 20);
    }
}

TEST(PolyExtract, ScopLoopsAmongTheOtherShapesMostlyGiveAScop) {
    tqtest::TraceGenOptions o;
    o.scop_loops = true;
    o.pass_shapes = true;
    size_t with = 0;
    for (uint64_t seed : tqtest::fuzz_seeds()) with += extract_scop(tqtest::random_trace(seed, o)).has_value();
    EXPECT_GT(with * 10, tqtest::fuzz_seeds().size() * 7);
}

// ---- The nest against a literal reading of the algorithm ------------------------------------
//
// extract_scop finds children in one scan per loop and skips subtrees that
// recorded nothing. This reference does what the algorithm says, with the
// quadratic child test and no shortcuts, and must give the same SCoP.

std::optional<Scop> reference_extract(const std::vector<types::Instr> &t) {
    using types::Instr;
    struct C {
        uint64_t start, end;
    };
    std::vector<C> cands;
    for (uint64_t j = 0; j < t.size(); ++j) {
        int32_t off;
        if (auto *a = t[j].as<Instr::Jump>()) off = a->offset;
        else if (auto *b = t[j].as<Instr::JumpIfFalse>()) off = b->offset;
        else if (auto *c = t[j].as<Instr::JumpIfTrue>()) off = c->offset;
        else continue;
        const int64_t target = static_cast<int32_t>(static_cast<uint32_t>(j) + 1u + static_cast<uint32_t>(off));
        if (target >= 0 && static_cast<uint64_t>(target) <= j) cands.push_back({static_cast<uint64_t>(target), j});
    }
    if (cands.empty()) return std::nullopt;
    std::stable_sort(cands.begin(), cands.end(),
                     [](const C &a, const C &b) { return a.start != b.start ? a.start < b.start : a.end > b.end; });
    std::vector<uint16_t> ivs;
    for (const C &c : cands) {
        std::vector<uint16_t> fresh;
        auto r = analyze_loop(t, c.start, c.end, fresh, SlotCache());
        if (!r.ok()) return std::nullopt;
        if (r->found && ivs.size() <= 7 && std::find(ivs.begin(), ivs.end(), r->iv_slot) == ivs.end())
            ivs.push_back(r->iv_slot);
    }
    SlotCache cache(MAX_TRACKED_SLOTS);
    std::vector<bool> is_iv(MAX_TRACKED_SLOTS);
    for (size_t k = 0; k < ivs.size(); ++k) {
        cache.set(ivs[k], AffineExpr::of_dimension(static_cast<unsigned>(k)));
        is_iv[ivs[k]] = true;
    }
    auto in_model = [](std::initializer_list<uint16_t> l) {
        for (uint16_t x : l)
            if (x >= MAX_TRACKED_SLOTS) return false;
        return true;
    };
    for (const Instr &ins : t) {
        if (auto *a = ins.as<Instr::LoadI64>()) {
            if (!in_model({a->dst})) return std::nullopt;
            cache.set(a->dst, AffineExpr::of_constant(a->value));
        } else if (auto *b = ins.as<Instr::LoadI32>()) {
            if (!in_model({b->dst})) return std::nullopt;
            cache.set(b->dst, AffineExpr::of_constant(b->value));
        } else if (ins.is<Instr::LoadF64>() || ins.is<Instr::LoadF32>()) {
            const uint16_t d = ins.is<Instr::LoadF64>() ? ins.as<Instr::LoadF64>()->dst : ins.as<Instr::LoadF32>()->dst;
            if (!in_model({d})) return std::nullopt;
            if (!is_iv[d]) cache.set(d, AffineExpr::of_constant(0));
        } else if (auto *m = ins.as<Instr::Move>()) {
            if (!in_model({m->dst, m->src})) return std::nullopt;
            if (auto e = cache.get(m->src)) cache.set(m->dst, *e);
        } else if (auto *o = ins.as<Instr::BinOp>()) {
            if (!in_model({o->dst, o->lhs, o->rhs})) return std::nullopt;
            auto l = cache.get(o->lhs), r = cache.get(o->rhs);
            if (o->op <= 1) {
                if (l && r) cache.set(o->dst, o->op == 0 ? l->plus(*r) : l->minus(*r));
            } else if (o->op == 2) {
                if (l && r)
                    cache.set(o->dst, r->mask == 0   ? l->scaled(r->constant)
                                      : l->mask == 0 ? r->scaled(l->constant)
                                                     : AffineExpr::of_constant(0));
            } else if (o->op <= 4) {
                if (r && r->mask == 0) cache.set(o->dst, AffineExpr::of_constant(0));
            } else if (l && r && l->mask == 0 && r->mask == 0) {
                cache.set(o->dst, AffineExpr::of_constant(0));
            }
        }
    }
    Scop scop;
    ScopArena &ar = scop.arena;
    auto encloses = [&](size_t o, size_t c) { return cands[o].start <= cands[c].start && cands[c].end <= cands[o].end; };
    std::vector<std::pair<size_t, int64_t>> stack;
    std::vector<size_t> roots;
    for (size_t i = 0; i < cands.size(); ++i) {
        bool root = true;
        for (size_t j = 0; j < i; ++j) root &= !encloses(j, i);
        if (root) roots.push_back(i);
    }
    for (auto it = roots.rbegin(); it != roots.rend(); ++it) stack.push_back({*it, -1});
    while (!stack.empty()) {
        auto [p, parent] = stack.back();
        stack.pop_back();
        const C P = cands[p];
        std::vector<size_t> kids;
        for (size_t c = 0; c < cands.size(); ++c) {
            if (c == p || cands[c].start <= P.start || cands[c].end > P.end) continue;
            bool between = false;
            for (size_t o = 0; o < cands.size(); ++o)
                between |= o != c && o != p && cands[o].start > P.start && cands[o].end <= P.end && encloses(o, c);
            if (!between) kids.push_back(c);
        }
        std::stable_sort(kids.begin(), kids.end(), [&](size_t a, size_t b) { return cands[a].start < cands[b].start; });
        auto info = analyze_loop(t, P.start, P.end, ivs, cache);
        if (!info.ok()) return std::nullopt;
        int64_t next_parent = parent;
        if (info->found) {
            ScopLoop l;
            l.step = info->step;
            l.iv_slot = info->iv_slot;
            l.lower = info->lower;
            l.upper = info->upper;
            l.start = P.start;
            l.end = P.end;
            l.accesses.first = l.statements.first = static_cast<uint32_t>(ar.accesses.size());
            l.ops.first = static_cast<uint32_t>(ar.ops.size());
            for (uint64_t i = P.start; i <= P.end; ++i) {
                bool inside = false;
                for (size_t k : kids) inside |= cands[k].start < i && i < cands[k].end;
                if (inside) continue;
                if (auto *o = t[i].as<Instr::BinOp>()) ar.ops.push_back({i, o->dst, o->lhs, o->rhs, o->op});
                const bool ld = t[i].is<Instr::Load>(), st = t[i].is<Instr::Store>();
                if (!ld && !st) continue;
                const uint16_t slot = ld ? t[i].as<Instr::Load>()->addr : t[i].as<Instr::Store>()->addr;
                if (slot >= MAX_TRACKED_SLOTS) return std::nullopt;
                auto e = cache.get(slot);
                if (!e) continue;
                const AccessKind kind = ld ? AccessKind::Read : AccessKind::Write;
                ar.accesses.push_back({e->coeff, e->constant, e->mask, slot, kind});
                ScopStatement stm;
                stm.rows[0] = e->coeff;
                stm.constants[0] = e->constant;
                stm.slot = slot;
                stm.kind = kind;
                ar.statements.push_back(stm);
            }
            l.accesses.count = l.statements.count = static_cast<uint32_t>(ar.accesses.size()) - l.accesses.first;
            l.ops.count = static_cast<uint32_t>(ar.ops.size()) - l.ops.first;
            next_parent = static_cast<int64_t>(ar.loops.size());
            if (parent < 0) ar.roots.push_back(static_cast<uint32_t>(ar.loops.size()));
            ar.loops.push_back(l);
        }
        for (auto it = kids.rbegin(); it != kids.rend(); ++it) stack.push_back({*it, next_parent});
    }
    if (ar.loops.empty()) return std::nullopt;
    const size_t n = ar.loops.size();
    std::vector<int64_t> par(n, -1);
    for (size_t i = 0; i < n; ++i)
        for (size_t j = 0; j < n; ++j)
            if (j != i && ar.loops[j].start <= ar.loops[i].start && ar.loops[i].end <= ar.loops[j].end &&
                (par[i] < 0 || ar.loops[j].start > ar.loops[par[i]].start))
                par[i] = static_cast<int64_t>(j);
    for (size_t i = 0; i < n; ++i)
        for (size_t j = n; j-- > 0;)
            if (par[j] == static_cast<int64_t>(i)) {
                ar.loops[i].first_child = static_cast<uint32_t>(j);
                ++ar.loops[i].child_count;
            }
    std::vector<size_t> order(n);
    for (size_t i = 0; i < n; ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
        return ar.loops[a].end - ar.loops[a].start < ar.loops[b].end - ar.loops[b].start;
    });
    for (size_t i : order) {
        uint64_t d = 1;
        for (uint32_t k = ar.loops[i].first_child; k < ar.loops[i].first_child + ar.loops[i].child_count; ++k)
            d = std::max(d, ar.loops[k].depth + 1);
        ar.loops[i].depth = ar.loops[i].child_count ? d : 1;
    }
    for (uint32_t r : ar.roots) scop.max_depth = std::max(scop.max_depth, ar.loops[r].depth);
    std::vector<bool> cand(MAX_TRACKED_SLOTS);
    for (const ScopOp &o : ar.ops)
        if ((o.op == 0 || o.op == 2) && o.dst == o.lhs) cand[o.dst] = true;
    for (const ScopLoop &l : ar.loops) {
        std::vector<bool> w(MAX_TRACKED_SLOTS), r(MAX_TRACKED_SLOTS);
        for (uint32_t k = l.accesses.first; k < l.accesses.first + l.accesses.count; ++k)
            (ar.accesses[k].kind == AccessKind::Write ? w : r)[ar.accesses[k].slot] = true;
        for (uint32_t k = l.ops.first; k < l.ops.first + l.ops.count; ++k)
            if (cand[ar.ops[k].dst] && w[ar.ops[k].dst] && r[ar.ops[k].dst]) set_slot_bit(scop.reduction_slots, ar.ops[k].dst);
    }
    return scop;
}

void expect_same_scop(const Scop &a, const Scop &b) {
    ASSERT_EQ(a.arena.loops.size(), b.arena.loops.size());
    for (size_t i = 0; i < a.arena.loops.size(); ++i) {
        const ScopLoop &x = a.arena.loops[i], &y = b.arena.loops[i];
        SCOPED_TRACE("loop " + std::to_string(i));
        EXPECT_EQ(x.start, y.start);
        EXPECT_EQ(x.end, y.end);
        EXPECT_EQ(x.iv_slot, y.iv_slot);
        EXPECT_EQ(x.step, y.step);
        EXPECT_EQ(x.lower, y.lower);
        EXPECT_EQ(x.upper, y.upper);
        EXPECT_EQ(x.depth, y.depth);
        EXPECT_EQ(x.first_child, y.first_child);
        EXPECT_EQ(x.child_count, y.child_count);
        EXPECT_EQ(x.accesses, y.accesses);
        EXPECT_EQ(x.statements, y.statements);
        EXPECT_EQ(x.ops, y.ops);
    }
    ASSERT_EQ(a.arena.accesses.size(), b.arena.accesses.size());
    for (size_t k = 0; k < a.arena.accesses.size(); ++k) {
        EXPECT_EQ(a.arena.accesses[k].slot, b.arena.accesses[k].slot);
        EXPECT_EQ(a.arena.accesses[k].kind, b.arena.accesses[k].kind);
        EXPECT_EQ(a.arena.accesses[k].coeff, b.arena.accesses[k].coeff);
        EXPECT_EQ(a.arena.accesses[k].constant, b.arena.accesses[k].constant);
        EXPECT_EQ(a.arena.accesses[k].mask, b.arena.accesses[k].mask);
        EXPECT_EQ(a.arena.statements[k].rows, b.arena.statements[k].rows);
        EXPECT_EQ(a.arena.statements[k].constants, b.arena.statements[k].constants);
    }
    ASSERT_EQ(a.arena.ops.size(), b.arena.ops.size());
    for (size_t k = 0; k < a.arena.ops.size(); ++k) {
        EXPECT_EQ(a.arena.ops[k].index, b.arena.ops[k].index);
        EXPECT_EQ(a.arena.ops[k].dst, b.arena.ops[k].dst);
    }
    EXPECT_EQ(a.arena.roots, b.arena.roots);
    EXPECT_EQ(a.max_depth, b.max_depth);
    EXPECT_EQ(a.reduction_slots, b.reduction_slots);
}

// Traces dense in loop parts: compares of a few IVs, increments of both
// forms, affine subscripts, and jumps back to compares (or anywhere), so
// that candidates share heads, cross and nest deeply.
std::vector<types::Instr> loop_soup(uint64_t seed, size_t max_len = 64, uint64_t ivs = 10) {
    tqtest::SplitMix r(seed);
    std::vector<types::Instr> c;
    const size_t n = 8 + r.below(max_len - 8);
    std::vector<size_t> heads;
    auto iv = [&] { return static_cast<types::Slot>(1 + r.below(ivs)); };
    auto addr = [&] { return static_cast<types::Slot>(20 + r.below(4)); };
    for (size_t i = 0; i < n; ++i) {
        switch (r.below(10)) {
        case 0: heads.push_back(c.size()); c.push_back(bin(Op::Lt, 15, iv(), 16)); break;
        case 1: {
            const auto v = iv();
            c.push_back(li64(17, static_cast<int64_t>(r.below(5)) - 1));
            c.push_back(bin(Op::Add, v, v, 17));
            break;
        }
        case 2:
            c.push_back(r.chance(50) ? li32(17, 2) : li64(17, 3));
            c.push_back(bin(Op::Add, 18, iv(), 17));
            c.push_back(mov(iv(), 18));
            break;
        case 3: c.push_back(bin(r.chance(50) ? Op::Mul : Op::Add, addr(), iv(), 19)); break;
        case 4: c.push_back(r.chance(50) ? load(24, addr()) : store(addr(), 24)); break;
        case 5: c.push_back(r.chance(70) ? li64(static_cast<types::Slot>(16 + r.below(4)), static_cast<int64_t>(r.below(9))) : mov(iv(), 25)); break;
        case 6: c.push_back(bin(r.chance(50) ? Op::Add : Op::Mul, 26, 26, 24)); break;
        default: {
            size_t t = r.below(c.size() + 1);
            if (!heads.empty() && r.chance(70)) t = heads[r.below(heads.size())];
            const auto off = static_cast<int32_t>(static_cast<int64_t>(t) - static_cast<int64_t>(c.size()) - 1);
            c.push_back(r.chance(60) ? jmp(off) : r.chance(50) ? jf(15, off) : jt(15, off));
            break;
        }
        }
    }
    return c;
}

TEST(PolyExtract, NestMatchesALiteralReadingOfTheAlgorithm) {
    size_t compared = 0, multi = 0, twice = 0;
    tqtest::TraceGenOptions scops;
    scops.scop_loops = true;
    for (uint64_t seed : tqtest::fuzz_seeds(1000)) {
        for (const auto &code : {loop_soup(seed), tqtest::random_trace(seed, scops), tqtest::random_jumpy_trace(seed)}) {
            auto fast = extract_scop(code);
            auto ref = reference_extract(code);
            ASSERT_EQ(fast.has_value(), ref.has_value()) << format_trace(code);
            if (!fast) continue;
            SCOPED_TRACE("seed " + std::to_string(seed) + "\n" + format_trace(code));
            expect_same_scop(*fast, *ref);
            ++compared;
            multi += fast->arena.loops.size() > 2;
            for (size_t i = 0; i < fast->arena.loops.size(); ++i)
                for (size_t j = 0; j < i; ++j)
                    twice += fast->arena.loops[i].start == fast->arena.loops[j].start &&
                             fast->arena.loops[i].end == fast->arena.loops[j].end;
            if (HasFailure()) return;
        }
    }
    RecordProperty("compared", static_cast<int>(compared));
    RecordProperty("multi", static_cast<int>(multi));
    RecordProperty("twice", static_cast<int>(twice));
    EXPECT_GT(compared, 100u);
    EXPECT_GT(multi, 20u);
    // Long ones over few induction variables: more than 64 candidates take
    // the counting sort, and the list leaves room for recognitions.
    size_t long_scops = 0;
    for (uint64_t seed = 1; seed <= 8; ++seed) {
        const auto code = loop_soup(seed, 600, 2);
        auto fast = extract_scop(code), ref = reference_extract(code);
        ASSERT_EQ(fast.has_value(), ref.has_value());
        if (!fast) continue;
        expect_same_scop(*fast, *ref);
        ++long_scops;
    }
    EXPECT_GT(long_scops, 3u);
}

}  // namespace
