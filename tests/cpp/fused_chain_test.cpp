// Fused elementwise chains: both paths against a model of their algorithms
// (the vector path's as if each vector went through every step on its own,
// with the x86 rules and the accumulator order; the per-element path's one
// element at a time), on seeded random chains and named cases, over buffers
// that end at a guard page; the choice of path by host features.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "phase3_jit/codegen/cpu_features.hpp"
#include "support/guarded.hpp"
#include "x86_emitter/fused_chain.hpp"

namespace {

using x86_emitter::FusedPath;
using x86_emitter::FusedStep;

// ---- Model ---------------------------------------------------------------

template <class T>
T lib(int op, T x) {
    if constexpr (sizeof(T) == 4) {
        switch (op) {
        case 9: return ::expf(x);
        case 10: return ::logf(x);
        case 11: return ::sinf(x);
        case 12: return ::cosf(x);
        case 13: return ::tanhf(x);
        }
    } else {
        switch (op) {
        case 9: return std::exp(x);
        case 10: return std::log(x);
        case 11: return std::sin(x);
        case 12: return std::cos(x);
        case 13: return std::tanh(x);
        }
    }
    return T(1) / (lib<T>(9, -x) + T(1));  // 14, sigmoid
}

// One step on one element; `vector` picks the x86 rule of Min and Max (y
// when either is a NaN) over the per-element one (a NaN operand ignored).
template <class T>
T step_value(int op, T x, T y, bool vector) {
    switch (op) {
    case 0: return x + y;
    case 1: return x - y;
    case 2: return x * y;
    case 3: return x / y;
    case 4:
        if (!vector && std::isnan(x)) return y;
        if (!vector && std::isnan(y)) return x;
        return x < y ? x : y;
    case 5:
        if (!vector && std::isnan(x)) return y;
        if (!vector && std::isnan(y)) return x;
        return x > y ? x : y;
    case 6: {
        using Bits = std::conditional_t<sizeof(T) == 4, uint32_t, uint64_t>;
        return std::bit_cast<T>(static_cast<Bits>(std::bit_cast<Bits>(x) ^ (Bits{1} << (8 * sizeof(T) - 1))));
    }
    case 7: return std::fabs(x);
    case 8: return std::sqrt(x);
    case 15: return x > T(0) ? x : T(0);
    default: return op >= 9 && op <= 14 ? lib<T>(op, x) : x;
    }
}

template <class T>
struct Chain {
    std::vector<FusedStep> ops;
    std::vector<std::vector<T>> inputs;
    std::vector<T> constants;
};

// The chain's value for element j. A Previous operand naming the current or
// a later step reads 0, as an index past any list does.
template <class T>
T chain_value(const Chain<T> &c, size_t j, bool vector) {
    std::vector<T> slot(c.ops.size(), T(0));
    auto fetch = [&](uint8_t src, uint16_t idx, size_t k) -> T {
        if (src == 0) return idx < c.inputs.size() ? c.inputs[idx][j] : T(0);
        if (src == 1) return idx < c.constants.size() ? c.constants[idx] : T(0);
        if (src == 2) return idx < k ? slot[idx] : T(0);
        return T(0);
    };
    for (size_t k = 0; k < c.ops.size(); ++k) {
        const FusedStep &s = c.ops[k];
        slot[k] = step_value<T>(s.op, fetch(s.lhs_src, s.lhs_idx, k), fetch(s.rhs_src, s.rhs_idx, k), vector);
    }
    return slot.back();
}

struct Fold {
    int reduce;
    double acc = 0;
    bool started = false;
    void add(double r) {
        if (reduce == 0) acc += r;
        if (reduce != 1 && reduce != 2) return;
        if (!started) {
            acc = r;
            started = true;
            return;
        }
        const double c = reduce == 1 ? (acc > r ? acc : r) : (r < acc ? r : acc);
        if (!std::isnan(c)) acc = c;
    }
};

// The per-element path over [begin, n), or the whole vector path.
template <class T>
double model(const Chain<T> &c, size_t n, int reduce, std::vector<T> &dst, bool vector) {
    constexpr size_t L = 32 / sizeof(T), G = 4 * L;
    if (n == 0 || c.ops.empty()) return 0.0;
    size_t j = 0;
    double vector_value = 0.0;
    if (vector) {
        const T init = reduce == 1 ? -std::numeric_limits<T>::infinity()
                       : reduce == 2 ? std::numeric_limits<T>::infinity()
                                     : T(0);
        T acc[4][L];
        for (auto &a : acc)
            for (T &lane : a) lane = init;
        auto combine = [&](T a, T b) -> T {
            if (reduce == 1) return a > b ? a : b;
            if (reduce == 2) return a < b ? a : b;
            return a + b;
        };
        auto take = [&](size_t u) {
            for (size_t l = 0; l < L; ++l) {
                const T v = chain_value(c, j + l, true);
                if (reduce == 255) dst[j + l] = v;
                acc[u][l] = combine(acc[u][l], v);
            }
            j += L;
        };
        while (n - j >= G)
            for (size_t u = 0; u < 4; ++u) take(u);
        while (n - j >= L) take(0);
        for (size_t u = 1; u < 4; ++u)
            for (size_t l = 0; l < L; ++l) acc[0][l] = combine(acc[0][l], acc[u][l]);
        for (size_t swap = L / 2; swap >= 1; swap /= 2) {
            T v[L];
            for (size_t l = 0; l < L; ++l) v[l] = combine(acc[0][l], acc[0][l ^ swap]);
            std::memcpy(acc[0], v, sizeof v);
        }
        vector_value = static_cast<double>(acc[0][0]);
    }
    Fold tail{reduce};
    if (vector && (reduce == 1 || reduce == 2)) {
        tail.acc = vector_value;
        tail.started = true;
    }
    for (; j < n; ++j) {
        const T r = chain_value(c, j, false);
        if (reduce == 255)
            dst[j] = r;
        else
            tail.add(static_cast<double>(r));
    }
    if (reduce == 0) return vector ? vector_value + tail.acc : tail.acc;
    return reduce == 1 || reduce == 2 ? tail.acc : 0.0;
}

// ---- Running a path over guarded buffers ------------------------------------

template <class T>
double run_path(FusedPath path, const Chain<T> &c, size_t n, int reduce, std::vector<T> &dst) {
    std::vector<std::unique_ptr<tqtest::Guarded>> bufs;
    std::vector<uint64_t> ptrs;
    for (const auto &in : c.inputs) {
        bufs.push_back(std::make_unique<tqtest::Guarded>(n * sizeof(T)));
        std::memcpy(bufs.back()->data(), in.data(), n * sizeof(T));
        ptrs.push_back(reinterpret_cast<uint64_t>(bufs.back()->data()));
    }
    tqtest::Guarded out(n * sizeof(T));
    std::memcpy(out.data(), dst.data(), n * sizeof(T));
    const uint64_t d = reinterpret_cast<uint64_t>(out.data());
    double r;
    if constexpr (sizeof(T) == 4)
        r = path == FusedPath::Avx2 ? x86_emitter::fused_elem_f32_avx2_core(c.ops, ptrs, c.constants, n, reduce, d)
                                    : x86_emitter::fused_elem_f32_per_element(c.ops, ptrs, c.constants, n, reduce, d);
    else
        r = path == FusedPath::Avx2 ? x86_emitter::fused_elem_f64_avx2_core(c.ops, ptrs, c.constants, n, reduce, d)
                                    : x86_emitter::fused_elem_f64_per_element(c.ops, ptrs, c.constants, n, reduce, d);
    std::memcpy(dst.data(), out.data(), n * sizeof(T));
    EXPECT_TRUE(out.canary_intact());
    return r;
}

template <class T>
bool same(T a, T b) {
    return (std::isnan(a) && std::isnan(b)) ||
           std::bit_cast<std::conditional_t<sizeof(T) == 4, uint32_t, uint64_t>>(a) ==
               std::bit_cast<std::conditional_t<sizeof(T) == 4, uint32_t, uint64_t>>(b);
}

bool avx2_host() { return phase3_jit::RUNTIME_FEATURES->avx2; }

std::vector<FusedPath> host_paths() {
    if (avx2_host()) return {FusedPath::PerElement, FusedPath::Avx2};
    std::printf("[ SKIPPED  ] the vector path: this host lacks AVX2\n");
    return {FusedPath::PerElement};
}

// Both paths against the model: result and every dst element, bit for bit.
template <class T>
void check(const Chain<T> &c, size_t n, int reduce, const std::string &what) {
    for (const FusedPath path : host_paths()) {
        const bool vector = path == FusedPath::Avx2;
        std::vector<T> got(n, T(-7)), want(n, T(-7));
        const double r = run_path<T>(path, c, n, reduce, got);
        const double m = model<T>(c, n, reduce, want, vector);
        ASSERT_TRUE(same(r, m)) << what << (vector ? " vector" : " per-element") << " n=" << n << " reduce=" << reduce
                                << ": got " << r << ", model " << m;
        for (size_t j = 0; j < n; ++j)
            ASSERT_TRUE(same(got[j], want[j])) << what << (vector ? " vector" : " per-element") << " dst[" << j
                                               << "] = " << got[j] << ", model " << want[j];
    }
}

// ---- Seeded random chains -------------------------------------------------------

template <class T>
Chain<T> random_chain(std::mt19937 &rng, size_t n, size_t max_steps) {
    Chain<T> c;
    const size_t inputs = 1 + rng() % 3, constants = rng() % 4;
    const size_t steps = 1 + rng() % max_steps;
    std::uniform_real_distribution<double> val(-4, 4);
    for (size_t i = 0; i < inputs; ++i) {
        std::vector<T> v(n);
        for (T &x : v) {
            const unsigned r = rng() % 40;
            x = r == 0 ? std::numeric_limits<T>::quiet_NaN() : r == 1 ? std::numeric_limits<T>::infinity() : r == 2 ? T(-0.0) : static_cast<T>(val(rng));
        }
        c.inputs.push_back(std::move(v));
    }
    for (size_t i = 0; i < constants; ++i) c.constants.push_back(static_cast<T>(val(rng)));
    auto operand = [&](size_t k, uint8_t &src, uint16_t &idx) {
        const unsigned r = rng() % 16;
        src = r < 6 ? 0 : r < 10 ? 1 : r < 15 ? 2 : static_cast<uint8_t>(3 + rng() % 250);
        // Mostly in range; sometimes past the list, or a Previous of the
        // current or a later step.
        const size_t range = src == 0 ? inputs : src == 1 ? constants : k;
        idx = static_cast<uint16_t>(rng() % 8 == 0 || range == 0 ? rng() % (range + 3) : rng() % range);
    };
    for (size_t k = 0; k < steps; ++k) {
        FusedStep s{};
        const unsigned r = rng() % 20;
        s.op = static_cast<uint8_t>(r < 17 ? r : 16 + rng() % 240);
        operand(k, s.lhs_src, s.lhs_idx);
        operand(k, s.rhs_src, s.rhs_idx);
        c.ops.push_back(s);
    }
    return c;
}

template <class T>
void random_chains(uint32_t seed_base) {
    const size_t sizes[] = {1, 3, 4, 7, 8, 9, 15, 16, 17, 21, 31, 32, 33, 63, 64, 65, 100, 127, 128, 129, 257, 511, 1029};
    const int reduces[] = {0, 1, 2, 255, 7};
    for (uint32_t seed = 0; seed < 150; ++seed) {
        std::mt19937 rng(seed_base + seed);
        const size_t n = sizes[rng() % std::size(sizes)];
        const Chain<T> c = random_chain<T>(rng, n, 8);
        check<T>(c, n, reduces[rng() % std::size(reduces)], "seed " + std::to_string(seed_base + seed));
        if (::testing::Test::HasFatalFailure()) return;
    }
}

TEST(FusedChains, RandomChainsMatchTheModelF64) { random_chains<double>(1000); }
TEST(FusedChains, RandomChainsMatchTheModelF32) { random_chains<float>(5000); }

// ---- Named cases ------------------------------------------------------------------

template <class T>
Chain<T> one_input(std::vector<FusedStep> ops, std::vector<T> x, std::vector<T> constants) {
    return {std::move(ops), {std::move(x)}, std::move(constants)};
}

template <class T>
std::vector<T> ramp(size_t n) {
    std::vector<T> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<T>(i % 13) - T(6);
    return v;
}

TEST(FusedChains, PreviousOfTheCurrentOrALaterStepReadsZero) {
    // Step 0 reads itself, step 1 reads step 2; both read 0 on both paths, so
    // the chain is x + 0 for every element, however many vectors came before.
    const std::vector<FusedStep> ops = {{0, 0, 0, 2, 0}, {0, 2, 0, 2, 2}, {0, 2, 1, 1, 5}};
    for (size_t n : {3, 40, 100}) {
        const auto c = one_input<double>(ops, ramp<double>(n), {});
        for (const FusedPath path : host_paths()) {
            std::vector<double> out(n);
            EXPECT_EQ(run_path<double>(path, c, n, 255, out), 0.0);
            for (size_t j = 0; j < n; ++j) ASSERT_EQ(out[j], c.inputs[0][j]) << j;
        }
    }
}

TEST(FusedChains, TwoToThe27PlusOneSumsInDouble) {
    const auto c = one_input<float>({{0, 0, 0, 1, 0}}, {134217728.0f, 1.0f}, {0.0f});
    for (const FusedPath path : host_paths()) {
        std::vector<float> unused(2);
        EXPECT_EQ(run_path<float>(path, c, 2, 0, unused), 134217729.0);
    }
}

TEST(FusedChains, NoElementsOrNoStepsTouchNothing) {
    const auto none = one_input<double>({}, {1.0}, {});
    const auto some = one_input<double>({{6, 0, 0, 0, 0}}, {1.0}, {});
    for (const FusedPath path : host_paths()) {
        std::vector<double> out(1, 9.0);
        EXPECT_EQ(run_path<double>(path, none, 1, 255, out), 0.0);
        EXPECT_EQ(out[0], 9.0);
        // n = 0: no buffer is read or written (null addresses would fault).
        const double r = path == FusedPath::Avx2
                             ? x86_emitter::fused_elem_f64_avx2_core(some.ops, std::vector<uint64_t>{0}, {}, 0, 255, 0)
                             : x86_emitter::fused_elem_f64_per_element(some.ops, std::vector<uint64_t>{0}, {}, 0, 255, 0);
        EXPECT_EQ(r, 0.0);
    }
}

TEST(FusedChains, LongChainsShrinkTheBlockNotTheResult) {
    // 700 steps: each adds the input to the previous step's value.
    std::vector<FusedStep> ops = {{0, 0, 0, 1, 0}};
    for (uint16_t k = 1; k < 700; ++k) ops.push_back({0, 2, static_cast<uint16_t>(k - 1), 0, 0});
    for (int reduce : {0, 255}) check<double>(one_input<double>(ops, ramp<double>(150), {0.5}), 150, reduce, "700 steps");
}

TEST(FusedChains, EntryChoosesThePathByHostFeatures) {
    EXPECT_EQ(x86_emitter::fused_path_for({true, true, true, false}), FusedPath::Avx2);
    EXPECT_EQ(x86_emitter::fused_path_for({true, false, true, false}), FusedPath::PerElement);
    const auto masked = phase3_jit::apply_feature_mask(phase3_jit::RuntimeFeatures{true, true, true, true}, phase3_jit::kMaskAvx2);
    EXPECT_EQ(x86_emitter::fused_path_for(masked), FusedPath::PerElement);
    // The entry runs the host's path: for NaN-free data both give the same.
    const std::vector<double> x = ramp<double>(45);
    const double r = x86_emitter::simd_fused_elementwise_f64({{2, 0, 0, 1, 0}, {0, 2, 0, 1, 1}},
                                                             {reinterpret_cast<uint64_t>(x.data())}, {2.0, 1.0}, 45, 0, 0);
    double want = 0;
    for (double v : x) want += 2 * v + 1;
    EXPECT_EQ(r, want);
}

}  // namespace
