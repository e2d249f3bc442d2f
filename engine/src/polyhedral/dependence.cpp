// The pairwise dependence test, the enumeration of access pairs with its stop
// rule, and the skew/interchange transform of the statements' rows.
//
// The test asks whether two affine subscripts, taken at one point x of the
// loop dimensions, can be equal: sum_k d_k x_k = -c with x_k in its bounds. It
// answers "no dependence" only when that equation has no solution (GCD test,
// interval narrowing, then the exact check: one term by division; several by
// an octagon, then exactly when the domain is small: the two widest terms
// solved as a Diophantine equation, the others enumerated up to 256
// assignments); everything else is a dependence whose directions may stay
// Star. Two terms are therefore always exact. Constant subscripts and subscripts whose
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

#include "polyhedral/internal.hpp"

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

// Small domains are settled exactly: every assignment of all terms but the two
// with the widest ranges, and those two solved exactly (a linear Diophantine
// equation in two bounded variables). Two terms cost no enumeration at all;
// past the budget the octagon's answer stands (it may report a dependence
// that does not exist).
constexpr i128 kEnumerationBudget = 256;

enum class Exact { Solvable, Unsolvable, Unknown };

i128 mod_pos(i128 v, i128 m) {  // m > 0; in [0, m)
    const i128 r = v % m;
    return r < 0 ? r + m : r;
}

// s with s a = g (mod b) for a, b > 0, g = gcd(a, b): extended Euclid, the
// coefficient kept reduced modulo b.
i128 inverse_part(i128 a, i128 b) {
    i128 old_r = a, r = b, old_s = 1, s_ = 0;
    while (r != 0) {
        const i128 q = old_r / r;
        const i128 nr = old_r - q * r;
        old_r = r;
        r = nr;
        const i128 ns = mod_pos(old_s - mod_pos(q, b) * s_, b);
        old_s = s_;
        s_ = ns;
    }
    return mod_pos(old_s, b);
}

// Does a x + b y = r have a solution with x in bx and y in by (a, b non-zero,
// bounds non-empty)?
Exact solve_two(i128 a, i128 b, i128 r, DimBounds bx, DimBounds by) {
    const i128 g = static_cast<i128>(gcd_u64(static_cast<uint64_t>(a < 0 ? -a : a),
                                             static_cast<uint64_t>(b < 0 ? -b : b)));
    if (r % g != 0) return Exact::Unsolvable;
    // The x that solve a x = r (mod b) form one residue class modulo m = |b| / g.
    const i128 m = (b < 0 ? -b : b) / g;
    const i128 ag = mod_pos(a / g, m), rg = mod_pos(r / g, m);
    const i128 x_class = m == 1 ? 0 : mod_pos(inverse_part(ag, m) * rg, m);
    // y = (r - a x) / b lies in by for x in one interval [lo, hi].
    i128 lo = bx.lo, hi = bx.hi, e1, e2;
    if (!checked_add(r, -(b * by.lo), e1) || !checked_add(r, -(b * by.hi), e2)) return Exact::Unknown;
    // a x between e1 and e2 (in either order).
    const i128 ex_lo = std::min(e1, e2), ex_hi = std::max(e1, e2);
    if (a > 0) {
        lo = std::max(lo, ceil_div(ex_lo, a));
        hi = std::min(hi, floor_div(ex_hi, a));
    } else {
        lo = std::max(lo, ceil_div(-ex_hi, -a));
        hi = std::min(hi, floor_div(-ex_lo, -a));
    }
    if (lo > hi) return Exact::Unsolvable;
    const i128 first = lo + mod_pos(x_class - lo, m);
    return first <= hi ? Exact::Solvable : Exact::Unsolvable;
}

Exact enumerate(const Terms &terms, int64_t neg_c, const LoopBounds &bounds, uint64_t dims) {
    const size_t n = terms.n;
    std::array<DimBounds, kMaxDims> b{};
    std::array<i128, kMaxDims> size{};
    for (size_t k = 0; k < n; ++k) {
        b[k] = bound_of(terms.t[k].dim, bounds, dims);
        if (b[k].lo > b[k].hi) return Exact::Unsolvable;
        size[k] = static_cast<i128>(b[k].hi) - b[k].lo + 1;
    }
    // The two widest are solved, the others enumerated.
    size_t p = 0;
    for (size_t k = 1; k < n; ++k)
        if (size[k] > size[p]) p = k;
    size_t q = p == 0 ? 1 : 0;
    for (size_t k = 0; k < n; ++k)
        if (k != p && size[k] > size[q]) q = k;
    i128 work = 1;
    for (size_t k = 0; k < n; ++k) {
        if (k == p || k == q) continue;
        work *= size[k];
        if (work > kEnumerationBudget) return Exact::Unknown;
    }
    std::array<int64_t, kMaxDims> x{};
    for (size_t k = 0; k < n; ++k) x[k] = b[k].lo;
    bool unknown = false;
    for (;;) {
        i128 rest = neg_c;
        bool exact = true;
        for (size_t k = 0; k < n && exact; ++k)
            if (k != p && k != q) exact = checked_add(rest, -(static_cast<i128>(terms.t[k].d) * x[k]), rest);
        const Exact e = exact ? solve_two(terms.t[p].d, terms.t[q].d, rest, b[p], b[q]) : Exact::Unknown;
        if (e == Exact::Solvable) return e;
        unknown |= e == Exact::Unknown;
        size_t k = 0;  // odometer over the enumerated terms
        for (; k < n; ++k) {
            if (k == p || k == q) continue;
            if (x[k] < b[k].hi) {
                ++x[k];
                break;
            }
            x[k] = b[k].lo;
        }
        if (k == n) return unknown ? Exact::Unknown : Exact::Unsolvable;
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
