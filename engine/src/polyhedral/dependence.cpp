// The pairwise dependence test, the enumeration of access pairs with its stop
// rule, and the skew/interchange transform of the statements' rows.
//
// The test asks whether two affine subscripts, taken at one point x of the
// loop dimensions, can be equal: sum_k d_k x_k = -c with x_k in its bounds. It
// answers "no dependence" only when that equation has no solution (GCD test,
// interval narrowing, then an exact check); everything else is a dependence
// whose directions may stay Star. Constant subscripts and subscripts whose
// differences all vanish are answered by the fixed rules of steps 2 and 4,
// which may report a dependence without a common point.
//
// The enumeration is advisory: it skips read-after-write pairs and the
// non-read pairs of reduction slots by design, so its result is no legality
// analysis. Its only product is the rewritten statement rows.
//
// Arithmetic: int64_t saturating where the algorithm says so; the exact check
// works in __int128 with overflow checks and drops (never tightens) a
// constraint it cannot compute exactly. Nothing allocates inside the test.
#include <algorithm>
#include <limits>

#include "polyhedral/polyhedral.hpp"

namespace polyhedral {

namespace {

using i128 = __int128;
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

struct Term {
    int64_t d;     // non-zero difference coefficient
    unsigned dim;  // its loop dimension
};

struct Terms {
    std::array<Term, kMaxDims> t{};
    size_t n = 0;
};

DimBounds bound_of(unsigned k, const LoopBounds &bounds, uint64_t dims) {
    return k < dims ? bounds[k] : DimBounds{0, 1000};
}

// The smallest multiple of h at or above v (the largest at or below v), in
// int64_t, saturating; h > 1.
int64_t round_up(int64_t v, uint64_t h) {
    const i128 hv = static_cast<i128>(h);
    i128 r = static_cast<i128>(v) % hv;
    if (r < 0) r += hv;
    const i128 up = r == 0 ? static_cast<i128>(v) : static_cast<i128>(v) + (hv - r);
    return up > kMax ? kMax : static_cast<int64_t>(up);
}
int64_t round_down(int64_t v, uint64_t h) {
    const i128 hv = static_cast<i128>(h);
    i128 r = static_cast<i128>(v) % hv;
    if (r < 0) r += hv;
    const i128 down = static_cast<i128>(v) - r;
    return down < kMin ? kMin : static_cast<int64_t>(down);
}

bool checked_add(i128 a, i128 b, i128 &out) { return !__builtin_add_overflow(a, b, &out); }
bool checked_mul(i128 a, i128 b, i128 &out) { return !__builtin_mul_overflow(a, b, &out); }

i128 floor_div(i128 a, i128 b) {  // b > 0
    i128 q = a / b;
    if ((a % b != 0) && (a < 0)) --q;
    return q;
}
i128 ceil_div(i128 a, i128 b) {  // b > 0
    i128 q = a / b;
    if ((a % b != 0) && (a > 0)) ++q;
    return q;
}

// ---- Step 7: the exact check of several terms -------------------------------------
//
// An octagon over the terms' variables, in the signed form y_k = sign(d_k) x_k
// with a_k = |d_k| > 0, so that the equation reads sum a_k y_k = -c:
//   - unary:  x_k <= hi_k and -x_k <= -lo_k;
//   - per pair (p, q), with S = a_p y_p + a_q y_q confined to [L, U] by the
//     other variables at their bounds (and to multiples of gcd(a_p, a_q)),
//     and m = min(a_p, a_q):
//       m (y_p + y_q) = S - (a_p - m) y_p - (a_q - m) y_q,
//     so y_p + y_q <= floor((U - (a_p - m) ymin_p - (a_q - m) ymin_q) / m)
//     and y_p + y_q >= ceil((L - (a_p - m) ymax_p - (a_q - m) ymax_q) / m).
// Every constraint holds at every integer solution, so an infeasible octagon
// (a negative diagonal entry after the saturating Floyd-Warshall closure of
// its 16-node difference-bound matrix) proves there is none.

class Octagon {
public:
    static constexpr int64_t kNone = kMax;  // no constraint between two nodes

    Octagon() {
        for (auto &row : m_) row.fill(kNone);
        for (size_t i = 0; i < 16; ++i) m_[i][i] = 0;
    }

    // Constraint v_to - v_from <= c (node 2k is x_k, node 2k + 1 is -x_k).
    void bound(size_t from, size_t to, i128 c) {
        if (c >= kNone) return;  // past int64_t: no usable constraint
        const int64_t v = c < kMin ? kMin : static_cast<int64_t>(c);
        m_[from][to] = std::min(m_[from][to], v);
    }

    bool feasible(size_t nodes) {
        for (size_t k = 0; k < nodes; ++k)
            for (size_t i = 0; i < nodes; ++i) {
                if (m_[i][k] == kNone) continue;
                for (size_t j = 0; j < nodes; ++j)
                    if (m_[k][j] != kNone) m_[i][j] = std::min(m_[i][j], sat_add(m_[i][k], m_[k][j]));
            }
        for (size_t i = 0; i < nodes; ++i)
            if (m_[i][i] < 0) return false;
        return true;
    }

private:
    std::array<std::array<int64_t, 16>, 16> m_;
};

// Range of d x for x in b: [lo, hi] in exact arithmetic.
void term_range(int64_t d, DimBounds b, i128 &lo, i128 &hi) {
    const i128 p = static_cast<i128>(d) * b.lo, q = static_cast<i128>(d) * b.hi;
    lo = std::min(p, q);
    hi = std::max(p, q);
}

bool octagon_feasible(const Terms &terms, int64_t neg_c, const LoopBounds &bounds, uint64_t dims) {
    Octagon oct;
    const size_t n = terms.n;
    std::array<i128, kMaxDims> a{}, ymin{}, ymax{}, tlo{}, thi{};
    std::array<size_t, kMaxDims> pos{};  // node of +y_k
    for (size_t k = 0; k < n; ++k) {
        const DimBounds b = bound_of(terms.t[k].dim, bounds, dims);
        const bool neg = terms.t[k].d < 0;
        a[k] = neg ? -static_cast<i128>(terms.t[k].d) : static_cast<i128>(terms.t[k].d);
        ymin[k] = neg ? -static_cast<i128>(b.hi) : static_cast<i128>(b.lo);
        ymax[k] = neg ? -static_cast<i128>(b.lo) : static_cast<i128>(b.hi);
        pos[k] = 2 * k + (neg ? 1 : 0);
        term_range(terms.t[k].d, b, tlo[k], thi[k]);
        oct.bound(2 * k + 1, 2 * k, 2 * static_cast<i128>(b.hi));
        oct.bound(2 * k, 2 * k + 1, -2 * static_cast<i128>(b.lo));
    }
    for (size_t p = 0; p < n; ++p) {
        for (size_t q = p + 1; q < n; ++q) {
            // S = a_p y_p + a_q y_q = -c - (sum of the other terms).
            i128 lo_others = 0, hi_others = 0;
            bool exact = true;
            for (size_t k = 0; k < n && exact; ++k) {
                if (k == p || k == q) continue;
                exact = checked_add(lo_others, tlo[k], lo_others) && checked_add(hi_others, thi[k], hi_others);
            }
            if (!exact) continue;
            i128 L, U;
            if (!checked_add(neg_c, -hi_others, L) || !checked_add(neg_c, -lo_others, U)) continue;
            const i128 g = static_cast<i128>(gcd_u64(static_cast<uint64_t>(a[p]), static_cast<uint64_t>(a[q])));
            if (!checked_mul(ceil_div(L, g), g, L) || !checked_mul(floor_div(U, g), g, U)) continue;
            const i128 m = std::min(a[p], a[q]);
            i128 up_p, up_q, lo_p, lo_q, up, low;
            if (!checked_mul(a[p] - m, ymin[p], up_p) || !checked_mul(a[q] - m, ymin[q], up_q) ||
                !checked_mul(a[p] - m, ymax[p], lo_p) || !checked_mul(a[q] - m, ymax[q], lo_q))
                continue;
            if (checked_add(U, -up_p, up) && checked_add(up, -up_q, up)) {
                const i128 c = floor_div(up, m);  // y_p + y_q <= c
                oct.bound(pos[q] ^ 1, pos[p], c);
                oct.bound(pos[p] ^ 1, pos[q], c);
            }
            if (checked_add(L, -lo_p, low) && checked_add(low, -lo_q, low)) {
                const i128 c = ceil_div(low, m);  // -(y_p + y_q) <= -c
                oct.bound(pos[q], pos[p] ^ 1, -c);
                oct.bound(pos[p], pos[q] ^ 1, -c);
            }
        }
    }
    return oct.feasible(2 * n);
}

// Small domains are settled exactly: every assignment of all terms but the one
// with the widest range, the last solved by division. Past the budget the
// octagon's answer stands (it may report a dependence that does not exist).
constexpr i128 kEnumerationBudget = 1 << 16;

enum class Exact { Solvable, Unsolvable, Unknown };

Exact enumerate(const Terms &terms, int64_t neg_c, const LoopBounds &bounds, uint64_t dims) {
    const size_t n = terms.n;
    std::array<DimBounds, kMaxDims> b{};
    size_t widest = 0;
    i128 widest_size = -1;
    for (size_t k = 0; k < n; ++k) {
        b[k] = bound_of(terms.t[k].dim, bounds, dims);
        if (b[k].lo > b[k].hi) return Exact::Unsolvable;
        const i128 size = static_cast<i128>(b[k].hi) - b[k].lo + 1;
        if (size > widest_size) widest_size = size, widest = k;
    }
    i128 work = 1;
    for (size_t k = 0; k < n; ++k) {
        if (k == widest) continue;
        work *= static_cast<i128>(b[k].hi) - b[k].lo + 1;
        if (work > kEnumerationBudget) return Exact::Unknown;
    }
    std::array<int64_t, kMaxDims> x{};
    for (size_t k = 0; k < n; ++k) x[k] = b[k].lo;
    const i128 dz = terms.t[widest].d;
    for (;;) {
        i128 rest = neg_c;
        for (size_t k = 0; k < n; ++k)
            if (k != widest && !checked_add(rest, -(static_cast<i128>(terms.t[k].d) * x[k]), rest)) return Exact::Unknown;
        if (rest % dz == 0) {
            const i128 z = rest / dz;
            if (z >= b[widest].lo && z <= b[widest].hi) return Exact::Solvable;
        }
        size_t k = 0;  // odometer over the other terms
        for (; k < n; ++k) {
            if (k == widest) continue;
            if (x[k] < b[k].hi) {
                ++x[k];
                break;
            }
            x[k] = b[k].lo;
        }
        if (k == n) return Exact::Unsolvable;
    }
}

void fill(Dependence &dep, DependenceDirection dir) {
    dep.direction.fill(dir);
    dep.distance.fill(0);
}

}  // namespace

std::optional<Dependence> analyze_dependency_multivariate(const AffineExpr &src, const AffineExpr &dst,
                                                          const LoopBounds &bounds, uint64_t dims) {
    Dependence dep;
    dep.dims = std::min<uint64_t>(dims, kMaxDims);

    // 1. Differences.
    std::array<int64_t, kMaxDims> d{};
    for (size_t k = 0; k < kMaxDims; ++k) d[k] = sat_sub(src.coeff[k], dst.coeff[k]);
    const int64_t c = sat_sub(src.constant, dst.constant);
    const int64_t neg_c = sat_neg(c);
    const uint8_t m = src.mask | dst.mask;

    // 2. Both constant.
    if (m == 0) {
        fill(dep, c == 0 ? DependenceDirection::Equal : DependenceDirection::Star);
        return dep;
    }

    // 3. The working list.
    Terms terms;
    for (unsigned k = 0; k < kMaxDims; ++k)
        if ((m >> k & 1) && d[k] != 0) terms.t[terms.n++] = {d[k], k};

    // 4. All differences vanish.
    if (terms.n == 0) {
        uint64_t g = 0;
        for (unsigned k = 0; k < kMaxDims; ++k)
            if (m >> k & 1) g = gcd_u64(gcd_u64(g, magnitude(src.coeff[k])), magnitude(dst.coeff[k]));
        if (g > 1 && magnitude(neg_c) % g != 0) return std::nullopt;
        if (c == 0) {
            fill(dep, DependenceDirection::Equal);
            return dep;
        }
        fill(dep, DependenceDirection::Star);
        for (unsigned k = 0; k < kMaxDims; ++k) {
            if (!(m >> k & 1) || k >= dep.dims) continue;
            dep.distance[k] = neg_c;
            dep.direction[k] = neg_c <= 0 ? DependenceDirection::Greater : DependenceDirection::Less;
        }
        return dep;
    }

    // 5. GCD test.
    uint64_t g = 0;
    for (size_t i = 0; i < terms.n; ++i) g = gcd_u64(g, magnitude(terms.t[i].d));
    if (magnitude(neg_c) % g != 0) return std::nullopt;

    // 6. Interval narrowing: remove the term of largest |d| from [u, o] at its
    // extreme contributions; the remaining sum is a multiple of the others' gcd.
    {
        Terms work = terms;
        int64_t u = neg_c, o = neg_c;
        while (work.n > 0) {
            size_t pick = 0;
            for (size_t i = 1; i < work.n; ++i)
                if (magnitude(work.t[i].d) > magnitude(work.t[pick].d)) pick = i;
            const Term t = work.t[pick];
            const DimBounds b = bound_of(t.dim, bounds, dims);
            if (t.d > 0) {
                u = sat_sub(u, sat_mul(t.d, b.hi));
                o = sat_sub(o, sat_mul(t.d, b.lo));
            } else {
                u = sat_sub(u, sat_mul(t.d, b.lo));
                o = sat_sub(o, sat_mul(t.d, b.hi));
            }
            if (work.n == 1) {
                if (o < u) return std::nullopt;
                break;
            }
            uint64_t h = 0;
            for (size_t i = 0; i < work.n; ++i)
                if (i != pick) h = gcd_u64(h, magnitude(work.t[i].d));
            if (h > 1) {
                u = round_up(u, h);
                o = round_down(o, h);
            }
            if (o < u) return std::nullopt;
            work.t[pick] = work.t[work.n - 1];
            --work.n;
        }
    }

    // 7. Exact check.
    if (terms.n == 1) {
        const i128 dv = terms.t[0].d;
        if (static_cast<i128>(neg_c) % dv != 0) return std::nullopt;
        const i128 x = static_cast<i128>(neg_c) / dv;
        const DimBounds b = bound_of(terms.t[0].dim, bounds, dims);
        if (x < b.lo || x > b.hi) return std::nullopt;
    } else {
        if (!octagon_feasible(terms, neg_c, bounds, dims)) return std::nullopt;
        if (enumerate(terms, neg_c, bounds, dims) == Exact::Unsolvable) return std::nullopt;
    }

    // 8. Directions from the sign of d * (-c).
    fill(dep, DependenceDirection::Star);
    for (size_t i = 0; i < terms.n; ++i) {
        const Term t = terms.t[i];
        if (t.dim >= dep.dims) continue;
        const int sign = (t.d > 0 ? 1 : -1) * (neg_c > 0 ? 1 : neg_c < 0 ? -1 : 0);
        dep.direction[t.dim] = sign > 0   ? DependenceDirection::Less
                               : sign < 0 ? DependenceDirection::Greater
                                          : DependenceDirection::Equal;
        dep.distance[t.dim] = sign;
    }
    return dep;
}

// ---- Pair enumeration ------------------------------------------------------------------

namespace {

AffineExpr subscript(const ScopStatement &s, size_t r) {
    AffineExpr e;
    e.coeff = s.rows[r];
    e.constant = s.constants[r];
    for (size_t k = 0; k < kMaxDims; ++k)
        if (e.coeff[k] != 0) e.mask |= static_cast<uint8_t>(1u << k);
    return e;
}

size_t rows_of(const ScopStatement &s) { return static_cast<size_t>(std::min<uint64_t>(s.row_count, kMaxStatementRows)); }

// The stop-rule verdict of one tested pair (a later, b earlier).
BackwardDependence test_pair(const ScopStatement &a, const ScopStatement &b, const LoopBounds &bounds,
                             uint64_t dims) {
    BackwardDependence none;
    const size_t ra = rows_of(a), rb = rows_of(b);
    if (ra != rb) {
        const auto dep = analyze_dependency_multivariate(subscript(a, 0), subscript(b, 0), bounds, dims);
        if (dep && dep->direction[0] == DependenceDirection::Greater && dep->dims >= 2) return {true, 0, false};
        return none;
    }
    if (ra == 0) return none;
    Dependence merged;
    for (size_t r = 0; r < ra; ++r) {
        const auto dep = analyze_dependency_multivariate(subscript(a, r), subscript(b, r), bounds, dims);
        if (!dep) return none;
        if (r == 0) {
            merged = *dep;
            continue;
        }
        for (size_t k = 0; k < kMaxDims; ++k) {
            if (merged.direction[k] != DependenceDirection::Star) continue;
            merged.direction[k] = dep->direction[k];
            merged.distance[k] = dep->distance[k];
        }
    }
    for (uint32_t k = 0; k < merged.dims; ++k) {
        if (merged.direction[k] != DependenceDirection::Greater) continue;
        const bool skew = k + 1 < merged.dims && (merged.direction[k + 1] == DependenceDirection::Less ||
                                                  merged.direction[k + 1] == DependenceDirection::Greater);
        return {true, k, skew};
    }
    return none;
}

uint64_t nest_dims(uint64_t max_depth) { return std::min<uint64_t>(std::max<uint64_t>(1, max_depth), kMaxDims); }

}  // namespace

BackwardDependence find_backward_dependence(const Scop &scop) {
    const auto &st = scop.arena.statements;
    LoopBounds bounds;
    bounds.fill({0, 1024});
    const uint64_t dims = std::max<uint64_t>(1, scop.max_depth);

    // Chains, latest first: prev[i] is the previous statement of i's slot.
    std::vector<int64_t> prev(st.size(), -1);
    uint32_t named = 0;  // the chain heads cover the slots the statements name
    for (const ScopStatement &x : st)
        if (x.slot < MAX_TRACKED_SLOTS) named = std::max<uint32_t>(named, x.slot + 1u);
    std::vector<int64_t> head(named, -1);
    std::vector<uint16_t> slots;  // in order of their first statement
    for (size_t i = 0; i < st.size(); ++i) {
        const uint16_t s = st[i].slot;
        if (s >= MAX_TRACKED_SLOTS) continue;
        if (head[s] < 0) slots.push_back(s);
        prev[i] = head[s];
        head[s] = static_cast<int64_t>(i);
    }
    for (uint16_t s : slots) {
        for (int64_t a = head[s]; a >= 0; a = prev[a]) {
            for (int64_t b = prev[a]; b >= 0; b = prev[b]) {
                const ScopStatement &A = st[a], &B = st[b];
                const bool reads = A.kind == AccessKind::Read && B.kind == AccessKind::Read;
                if (!reads && (scop.is_reduction(s) || (A.kind == AccessKind::Read && B.kind == AccessKind::Write)))
                    continue;
                const BackwardDependence r = test_pair(A, B, bounds, dims);
                if (r.found) return r;
            }
        }
    }
    return {};
}

Transform unimodular_transform(const BackwardDependence &dep, uint64_t max_depth) {
    const uint64_t D = nest_dims(max_depth);
    Transform t{};
    for (size_t k = 0; k < D; ++k) t[k][k] = 1;
    if (dep.found && dep.skew && max_depth >= 2 && dep.dim + 1 < max_depth && dep.dim + 1 < kMaxDims)
        t[dep.dim + 1][dep.dim] = 1;
    if (dep.found && max_depth >= 2 && D >= 2) std::swap(t[0], t[1]);
    return t;
}

void apply_transform(const Transform &t, uint64_t max_depth, Scop &scop) {
    const uint64_t D = nest_dims(max_depth);
    bool identity = true;
    for (size_t i = 0; i < D; ++i)
        for (size_t j = 0; j < D; ++j) identity &= t[i][j] == (i == j ? 1 : 0);
    if (identity) return;
    for (ScopStatement &s : scop.arena.statements) {
        for (size_t r = 0; r < rows_of(s); ++r) {
            auto &row = s.rows[r];
            std::array<int64_t, kMaxDims> out = row;  // entries past D stay
            for (size_t i = 0; i < D; ++i) {
                int64_t acc = 0;
                for (size_t j = 0; j < D; ++j) acc = sat_add(acc, sat_mul(t[i][j], row[j]));
                out[i] = acc;
            }
            row = out;
        }
    }
}

void transform_statements(Scop &scop) {
    const BackwardDependence dep = find_backward_dependence(scop);
    apply_transform(unimodular_transform(dep, scop.max_depth), scop.max_depth, scop);
}

}  // namespace polyhedral
