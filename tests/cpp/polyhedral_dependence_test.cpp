// The dependence test (named cases and an exhaustive cross-check), the pair
// enumeration with its skip and stop rules, and the transform of the rows.
#include <gtest/gtest.h>

#include <limits>

#include "polyhedral/internal.hpp"
#include "support/scop_build.hpp"
#include "support/trace_gen.hpp"

namespace {

using namespace polyhedral;
using Dir = DependenceDirection;

constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

using tqtest::affine;

LoopBounds uniform(int64_t lo, int64_t hi) {
    LoopBounds b;
    b.fill({lo, hi});
    return b;
}

std::string dirs(const Dependence &d, size_t n) {
    static const char names[] = "<=>*";
    std::string s;
    for (size_t k = 0; k < n; ++k) s += names[static_cast<int>(d.direction[k])];
    return s;
}

// ---- The test ------------------------------------------------------------------------

TEST(PolyDependence, NamedCases) {
    struct Case {
        const char *name;
        AffineExpr src, dst;  // later, earlier
        uint64_t dims;
        const char *directions;  // of the first three dimensions; nullptr: no dependence
        int64_t distance0 = 0;
    };
    const Case cases[] = {
        {"equal constants", affine({}, 4), affine({}, 4), 2, "==="},
        {"different constants", affine({}, 4), affine({}, 5), 2, "***"},
        {"2i against 2i + 1", affine({2}, 0), affine({2}, 1), 1, nullptr},
        {"2i against 2i + 4: all differences vanish", affine({2}, 0), affine({2}, 4), 1, "<**", 4},
        {"i + 5 against i", affine({1}, 5), affine({1}, 0), 2, ">**", -5},
        {"i against i + 5", affine({1}, 0), affine({1}, 5), 2, "<**", 5},
        {"i + j against i + j", affine({1, 1}, 0), affine({1, 1}, 0), 2, "==="},
        {"2i against i + 2000: x = 2000 is out of bounds", affine({2}, 0), affine({1}, 2000), 1, nullptr},
        {"2i against i + 1000", affine({2}, 0), affine({1}, 1000), 1, "<**", 1},
        {"4i against 2i + 3: gcd fails", affine({4}, 0), affine({2}, 3), 1, nullptr},
        // Dimension 1 is past dims = 1: bounded by 0..1000, not by the array.
        {"j = 1010 past dims", affine({0, 1}, 0), affine({}, 1010), 1, nullptr},
        {"j = 1010 inside dims", affine({0, 1}, 0), affine({}, 1010), 2, "*<*", 0},
        {"-i + j = 1", affine({-1, 1}, 0), affine({}, 1), 2, "><*", -1},
        {"i - j + k = 5000 (octagon)", affine({1, -1, 1}, 0), affine({}, 5000), 3, nullptr},
        {"i - j + k = 2000", affine({1, -1, 1}, 0), affine({}, 2000), 3, "<><", 1},
        // Two terms are solved exactly: 3i + 5j = 7 only at (4, -1) + t (-5, 3).
        {"3i + 5j = 7 (exact)", affine({3, 5}, 0), affine({}, 7), 2, nullptr},
        {"3i + 5j = 8", affine({3, 5}, 0), affine({}, 8), 2, "<<*", 1},
        // Three wide terms are past the enumeration budget: the answer may be
        // a dependence that does not exist (never the reverse).
        {"3i + 5j + 2048k = 7 (conservative)", affine({3, 5, 2048}, 0), affine({}, 7), 3, "<<<", 1},
    };
    const LoopBounds b = uniform(0, 1024);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        auto d = analyze_dependency_multivariate(c.src, c.dst, b, c.dims);
        if (!c.directions) {
            EXPECT_FALSE(d) << dirs(*d, 3);
            continue;
        }
        ASSERT_TRUE(d);
        EXPECT_EQ(dirs(*d, 3), c.directions);
        EXPECT_EQ(d->distance[0], c.distance0);
        EXPECT_EQ(d->dims, std::min<uint64_t>(c.dims, 8));
    }
}

TEST(PolyDependence, ExtremeValuesSaturate) {
    // Nothing overflows; answers stay sound where they can be checked.
    const int64_t edges[] = {kMin, kMin + 1, -1, 0, 1, kMax - 1, kMax};
    for (int64_t a : edges)
        for (int64_t b : edges)
            for (int64_t c : edges) {
                const AffineExpr src = affine({a, b}, c), dst = affine({b, a}, sat_neg(c));
                auto d = analyze_dependency_multivariate(src, dst, uniform(kMin, kMax), 2);
                auto e = analyze_dependency_multivariate(src, dst, uniform(-5, 5), 9);
                if (d) {
                    EXPECT_LE(d->dims, 2u);
                }
                if (e) {
                    EXPECT_EQ(e->dims, 8u);
                }
            }
    // x = 0 solves d x = 0 for every d, also at the limits.
    for (int64_t a : edges) EXPECT_TRUE(analyze_dependency_multivariate(affine({a}, 7), affine({}, 7), uniform(0, 9), 1));
}

// Exhaustive search: is there x in the bounds of each dimension of the mask
// whose difference d_k = src - dst is non-zero, with sum d_k x_k = -c
// (c = src.c - dst.c)?
bool solvable(const AffineExpr &src, const AffineExpr &dst, const LoopBounds &b, uint64_t dims) {
    std::array<int64_t, 3> lo{}, hi{}, d{};
    for (size_t k = 0; k < 3; ++k) {
        // A dimension whose coefficients are equal takes no part in the
        // equation, whatever its bounds.
        const bool on = (((src.mask | dst.mask) >> k) & 1) && src.coeff[k] != dst.coeff[k];
        d[k] = on ? src.coeff[k] - dst.coeff[k] : 0;
        lo[k] = on ? (k < dims ? b[k].lo : 0) : 0;
        hi[k] = on ? (k < dims ? b[k].hi : 1000) : 0;
    }
    const int64_t target = dst.constant - src.constant;
    for (int64_t x = lo[0]; x <= hi[0]; ++x)
        for (int64_t y = lo[1]; y <= hi[1]; ++y)
            for (int64_t z = lo[2]; z <= hi[2]; ++z)
                if (d[0] * x + d[1] * y + d[2] * z == target) return true;
    return false;
}

TEST(PolyDependence, AgreesWithExhaustiveSearch) {
    size_t deps = 0, none = 0;
    for (uint64_t seed : tqtest::fuzz_seeds()) {
        tqtest::SplitMix r(seed);
        for (int round = 0; round < 8; ++round) {
            auto small = [&] { return static_cast<int64_t>(r.below(17)) - 8; };
            AffineExpr s, t;
            const size_t n = 1 + r.below(3);
            for (size_t k = 0; k < n; ++k) {
                if (r.chance(75)) s.coeff[k] = small();
                if (r.chance(75)) t.coeff[k] = small();
                if (s.coeff[k]) s.mask |= static_cast<uint8_t>(1u << k);
                if (t.coeff[k]) t.mask |= static_cast<uint8_t>(1u << k);
                if (r.chance(5)) s.mask |= static_cast<uint8_t>(1u << k);  // a dimension with coefficient 0
            }
            s.constant = small();
            t.constant = small();
            LoopBounds b;
            for (auto &d : b) {
                d.lo = static_cast<int64_t>(r.below(13));
                d.hi = static_cast<int64_t>(r.below(13));
                if (d.lo > d.hi && r.chance(80)) std::swap(d.lo, d.hi);
            }
            const uint64_t dims = r.chance(80) ? 3 : 1 + r.below(2);
            const bool exists = solvable(s, t, b, dims);
            const auto dep = analyze_dependency_multivariate(s, t, b, dims);
            SCOPED_TRACE("seed " + std::to_string(seed) + " round " + std::to_string(round) + " dims " +
                         std::to_string(dims));
            // Never "no dependence" for a solvable equation.
            if (exists) {
                EXPECT_TRUE(dep);
            }
            // A dependence has a solution, except for the fixed answers of
            // constant subscripts and of subscripts whose differences vanish.
            bool differs = false;
            for (size_t k = 0; k < 3; ++k)
                differs |= (((s.mask | t.mask) >> k) & 1) && s.coeff[k] != t.coeff[k];
            if (differs && dep) {
                EXPECT_TRUE(exists);
            }
            (dep ? deps : none) += 1;
        }
    }
    EXPECT_GT(deps, 0u);
    EXPECT_GT(none, 0u);
}

// ---- Pair enumeration and transform ------------------------------------------------------

struct St {
    uint16_t slot;
    AccessKind kind;
    AffineExpr row;
    uint64_t rows = 1;
};

Scop scop_of(std::initializer_list<St> sts, uint64_t max_depth, std::initializer_list<uint16_t> reductions = {}) {
    Scop s;
    s.max_depth = max_depth;
    for (const St &x : sts) {
        ScopStatement st;
        st.row_count = x.rows;
        for (size_t r = 0; r < kMaxStatementRows; ++r) {
            st.rows[r] = x.row.coeff;
            st.constants[r] = x.row.constant;
        }
        st.slot = x.slot;
        st.kind = x.kind;
        s.arena.statements.push_back(st);
    }
    for (uint16_t r : reductions) set_slot_bit(s.reduction_slots, r);
    return s;
}

constexpr AccessKind W = AccessKind::Write, R = AccessKind::Read;

TEST(PolyDependence, PairEnumerationSkipsAndStops) {
    // later i + 5 against earlier i: Greater in dimension 0.
    const AffineExpr ahead = affine({1}, 5), here = affine({1}, 0);
    struct Case {
        const char *name;
        Scop scop;
        BackwardDependence expect;
    };
    const Case cases[] = {
        {"write after write", scop_of({{3, W, here}, {3, W, ahead}}, 2), {true, 0, false}},
        {"write after read", scop_of({{3, R, here}, {3, W, ahead}}, 2), {true, 0, false}},
        {"read after write is never tested", scop_of({{3, W, here}, {3, R, ahead}}, 2), {}},
        {"read after read", scop_of({{3, R, here}, {3, R, ahead}}, 2), {true, 0, false}},
        {"reduction slot: write pairs skipped", scop_of({{3, R, here}, {3, W, ahead}}, 2, {3}), {}},
        {"reduction slot: read pairs tested", scop_of({{3, R, here}, {3, R, ahead}}, 2, {3}), {true, 0, false}},
        {"other slots are not paired", scop_of({{3, W, here}, {4, W, ahead}}, 2), {}},
        {"forward dependence does not stop", scop_of({{3, W, ahead}, {3, W, here}}, 2), {}},
        // -i + j = 1: Greater in dimension 0, Less in dimension 1.
        {"skew wanted", scop_of({{3, W, affine({}, 1)}, {3, W, affine({-1, 1}, 0)}}, 2), {true, 0, true}},
        {"no skew past dims", scop_of({{3, W, affine({}, 1)}, {3, W, affine({-1, 1}, 0)}}, 1), {true, 0, false}},
        // Different row counts: row 0 only, dimension 0, no skew, dims >= 2.
        {"row counts differ", scop_of({{3, W, affine({}, 1)}, {3, W, affine({-1, 1}, 0), 2}}, 2), {true, 0, false}},
        {"row counts differ, one dimension", scop_of({{3, W, here}, {3, W, ahead, 2}}, 1), {}},
        {"no rows on either side", scop_of({{3, W, here, 0}, {3, W, ahead, 0}}, 2), {}},
        {"two rows", scop_of({{3, W, here, 2}, {3, W, ahead, 2}}, 2), {true, 0, false}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(find_backward_dependence(c.scop), c.expect);
    }
}

TEST(PolyDependence, LaterRowsFillOnlyStarDimensions) {
    // Row 0 of the pair (i + 5 later, i earlier) gives ">*". Row 1 is set per
    // case (later, earlier); it fills what is still Star, and a row without a
    // dependence removes the pair.
    struct Case {
        const char *name;
        AffineExpr later, earlier;
        BackwardDependence expect;
    };
    const Case cases[] = {
        {"j against j + 5 fills dimension 1 with <", affine({0, 1}, 0), affine({0, 1}, 5), {true, 0, true}},
        {"i + j against i + j + 5 keeps > in dimension 0", affine({1, 1}, 0), affine({1, 1}, 5), {true, 0, true}},
        {"2j against 2j + 1 has none", affine({0, 2}, 0), affine({0, 2}, 1), {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Scop s = scop_of({{3, W, affine({1}, 0), 2}, {3, W, affine({1}, 5), 2}}, 2);
        s.arena.statements[1].rows[1] = c.later.coeff;
        s.arena.statements[1].constants[1] = c.later.constant;
        s.arena.statements[0].rows[1] = c.earlier.coeff;
        s.arena.statements[0].constants[1] = c.earlier.constant;
        EXPECT_EQ(find_backward_dependence(s), c.expect);
    }
}

TEST(PolyDependence, TransformMatrices) {
    struct Case {
        const char *name;
        BackwardDependence dep;
        uint64_t max_depth;
        std::vector<std::vector<int64_t>> top;  // the leading block
    };
    const Case cases[] = {
        {"no dependence", {}, 3, {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}},
        {"one level: nothing", {true, 0, true}, 1, {{1, 0}, {0, 0}}},
        {"depth 0 counts as one", {}, 0, {{1, 0}, {0, 0}}},
        {"interchange", {true, 0, false}, 2, {{0, 1}, {1, 0}}},
        {"skew then interchange", {true, 0, true}, 2, {{1, 1}, {1, 0}}},
        {"skew of 1 and 2, interchange of 0 and 1", {true, 1, true}, 3, {{0, 1, 0}, {1, 0, 0}, {0, 1, 1}}},
        {"skew past the depth is dropped", {true, 1, true}, 2, {{0, 1}, {1, 0}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const Transform t = unimodular_transform(c.dep, c.max_depth);
        for (size_t i = 0; i < kMaxDims; ++i)
            for (size_t j = 0; j < kMaxDims; ++j) {
                const int64_t want = i < c.top.size() && j < c.top.size() ? c.top[i][j] : 0;
                EXPECT_EQ(t[i][j], want) << i << "," << j;
            }
    }
}

TEST(PolyDependence, TransformRewritesRowsOnly) {
    // Two-level nest, -i + j = 1 stops with a skew: rows become [[1,1],[1,0]] v.
    Scop s = scop_of({{3, W, affine({}, 1)}, {3, W, affine({-1, 1, 7}, 0)}, {9, R, affine({kMax, kMax, 0, 4}, 6)}}, 2);
    transform_statements(s);
    const auto &st = s.arena.statements;
    EXPECT_EQ(st[1].rows[0][0], 0);  // -1 + 1
    EXPECT_EQ(st[1].rows[0][1], -1);
    EXPECT_EQ(st[1].rows[0][2], 7);  // past the nest's depth: unchanged
    EXPECT_EQ(st[2].rows[0][0], kMax);  // saturated sum
    EXPECT_EQ(st[2].rows[0][1], kMax);
    EXPECT_EQ(st[2].rows[0][3], 4);
    EXPECT_EQ(st[2].constants[0], 6);
    // Rows past row_count stay as they were.
    EXPECT_EQ(st[1].rows[1][0], -1);

    // A single loop level never changes a row.
    Scop one = scop_of({{3, W, affine({1}, 0)}, {3, W, affine({1}, 5)}}, 1);
    ASSERT_TRUE(find_backward_dependence(one).found);
    const auto before = one.arena.statements[1].rows;
    transform_statements(one);
    EXPECT_EQ(one.arena.statements[1].rows, before);
}

}  // namespace
