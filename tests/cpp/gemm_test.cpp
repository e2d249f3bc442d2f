#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "phase3_jit/runtime/blas.hpp"
#include "phase3_jit/runtime/gemm.hpp"
#include "types/panic.hpp"

namespace {

using phase3_jit::GemmIsa;

// ---- References ----

// The kernels' arithmetic written out: per depth block of `kc_block`, a partial
// sum from zero in ascending depth order, added to C in ascending block order.
template <class T>
void blocked_reference(const std::vector<T> &a, const std::vector<T> &b, std::vector<T> &c, size_t m, size_t n,
                       size_t k, size_t kc_block) {
    for (size_t i = 0; i < m; ++i)
        for (size_t j = 0; j < n; ++j) {
            T sum = 0;
            for (size_t pc = 0; pc < k; pc += kc_block) {
                T acc = 0;
                for (size_t kk = pc; kk < std::min(k, pc + kc_block); ++kk) acc = acc + a[i * k + kk] * b[kk * n + j];
                sum = sum + acc;
            }
            c[i * n + j] = sum;
        }
}

template <class T>
constexpr size_t depth_block() {
    if constexpr (std::is_same_v<T, float>)
        return phase3_jit::SgemmBlocking::KC;
    else
        return phase3_jit::DgemmBlocking::KC;
}

// The plain triple loop; exact for small integer-valued data on any road.
template <class T>
void naive(const std::vector<T> &a, const std::vector<T> &b, std::vector<T> &c, size_t m, size_t n, size_t k) {
    blocked_reference(a, b, c, m, n, k, std::max<size_t>(k, 1));
}

template <class T>
std::vector<T> random_matrix(size_t elems, uint32_t seed, bool integers) {
    std::mt19937 gen(seed);
    std::uniform_real_distribution<double> real(-1.0, 1.0);
    std::uniform_int_distribution<int> whole(-4, 4);
    std::vector<T> v(elems);
    for (T &x : v) x = integers ? T(whole(gen)) : T(real(gen));
    return v;
}

// C with `kGuard` extra elements after its m*n, all filled with a sentinel:
// whatever the kernel does not write keeps it.
constexpr size_t kGuard = 37;

template <class T>
T sentinel() {
    return T(-12345.5);
}

template <class T>
std::vector<T> guarded_c(size_t m, size_t n) {
    return std::vector<T>(m * n + kGuard, sentinel<T>());
}

template <class T>
::testing::AssertionResult bits_equal(const std::vector<T> &got, const std::vector<T> &want) {
    if (got.size() != want.size()) return ::testing::AssertionFailure() << "sizes differ";
    for (size_t i = 0; i < got.size(); ++i)
        if (std::memcmp(&got[i], &want[i], sizeof(T)) != 0)
            return ::testing::AssertionFailure() << "element " << i << ": got " << got[i] << ", want " << want[i];
    return ::testing::AssertionSuccess();
}

// Every element within a few roundings per term of the exact product:
// |got - want| <= 2 k eps sum_k |a||b|.
template <class T>
::testing::AssertionResult close_to(const std::vector<T> &got, const std::vector<T> &want, const std::vector<T> &a,
                                    const std::vector<T> &b, size_t m, size_t n, size_t k) {
    for (size_t i = 0; i < m; ++i)
        for (size_t j = 0; j < n; ++j) {
            double bound = 0;
            for (size_t kk = 0; kk < k; ++kk) bound += std::fabs(double(a[i * k + kk]) * double(b[kk * n + j]));
            bound *= 2.0 * double(k) * double(std::numeric_limits<T>::epsilon());
            const double diff = std::fabs(double(got[i * n + j]) - double(want[i * n + j]));
            if (!(diff <= bound))
                return ::testing::AssertionFailure() << "C[" << i << "][" << j << "] = " << got[i * n + j] << ", want "
                                                     << want[i * n + j] << " within " << bound;
        }
    return ::testing::AssertionSuccess();
}

struct Shape {
    size_t m, n, k;
    const char *what;
};

// Block sizes: f32 NC 512 / KC 256 / MC 256, f64 NC 256 / KC 128 / MC 128;
// widest micro-tiles 8 x 32 (f32) and 8 x 16 (f64).
const Shape kShapes[] = {
    {1, 1, 1, "single element"},
    {5, 9, 7, "partial tiles both ways (rows 4+1, columns 8+1)"},
    {4, 8, 256, "one f32 depth block, two f64"},
    {3, 5, 257, "depth one past a block"},
    {1, 600, 3, "1 x N across the f32 column block"},
    {600, 1, 5, "N x 1 across the row blocks"},
    {1000, 4, 3, "thin: tall and narrow"},
    {3, 4, 1000, "thin: deep"},
    {130, 600, 300, "m 130, n 600, k 300: every block boundary"},
    {257, 33, 513, "f32 row and depth blocks plus one"},
    {33, 257, 129, "f64 column and depth blocks plus one"},
    {2, 3, 0, "k = 0 gives zeros"},
    {0, 3, 4, "m = 0 leaves C untouched"},
    {3, 0, 4, "n = 0"},
};

std::string describe(const Shape &s, const char *road) {
    return std::string(road) + " " + std::to_string(s.m) + "x" + std::to_string(s.n) + "x" + std::to_string(s.k) +
           " (" + s.what + ")";
}

template <class T>
void tiled_on(GemmIsa isa, const std::vector<T> &a, const std::vector<T> &b, std::vector<T> &c, size_t m, size_t n,
              size_t k) {
    if constexpr (std::is_same_v<T, float>)
        phase3_jit::cache_tiled_sgemm_on(isa, a, b, c, m, n, k);
    else
        phase3_jit::cache_tiled_dgemm_on(isa, a, b, c, m, n, k);
}

template <class T>
void blas_road(const std::vector<T> &a, const std::vector<T> &b, std::vector<T> &c, size_t m, size_t n, size_t k) {
    if constexpr (std::is_same_v<T, float>)
        phase3_jit::blas_sgemm(a.data(), b.data(), c.data(), m, n, k);
    else
        phase3_jit::blas_dgemm(a.data(), b.data(), c.data(), m, n, k);
}

// ---- Cache-tiled kernels: every ISA variant equals the blocked reference ----

template <class T>
void check_tiled_all_isas() {
    for (GemmIsa isa : {GemmIsa::Sse2, GemmIsa::Avx, GemmIsa::Avx512}) {
        if (!phase3_jit::gemm_isa_supported(isa)) continue;
        for (const Shape &s : kShapes) {
            SCOPED_TRACE(describe(s, phase3_jit::gemm_isa_name(isa)));
            const auto a = random_matrix<T>(s.m * s.k, 1, false);
            const auto b = random_matrix<T>(s.k * s.n, 2, false);
            auto want = guarded_c<T>(s.m, s.n);
            blocked_reference(a, b, want, s.m, s.n, s.k, depth_block<T>());
            if (s.k == 0) std::fill_n(want.begin(), s.m * s.n, T(0));
            auto got = guarded_c<T>(s.m, s.n);
            tiled_on(isa, a, b, got, s.m, s.n, s.k);
            EXPECT_TRUE(bits_equal(got, want));
        }
    }
}

TEST(CacheTiledGemm, F32EqualsBlockedReferenceOnEveryIsa) { check_tiled_all_isas<float>(); }
TEST(CacheTiledGemm, F64EqualsBlockedReferenceOnEveryIsa) { check_tiled_all_isas<double>(); }

TEST(CacheTiledGemm, DefaultEntryPointsAndThinFunctions) {
    const size_t m = 37, n = 70, k = 300;
    const auto af = random_matrix<float>(m * k, 3, false), bf = random_matrix<float>(k * n, 4, false);
    const auto ad = random_matrix<double>(m * k, 5, false), bd = random_matrix<double>(k * n, 6, false);
    auto want_f = guarded_c<float>(m, n);
    auto want_d = guarded_c<double>(m, n);
    blocked_reference(af, bf, want_f, m, n, k, phase3_jit::SgemmBlocking::KC);
    blocked_reference(ad, bd, want_d, m, n, k, phase3_jit::DgemmBlocking::KC);

    auto cf = guarded_c<float>(m, n);
    phase3_jit::cache_tiled_sgemm(af, bf, cf, m, n, k);
    EXPECT_TRUE(bits_equal(cf, want_f));
    cf = guarded_c<float>(m, n);
    cache_tiled_sgemm_thin(af.data(), bf.data(), cf.data(), m, n, k);
    EXPECT_TRUE(bits_equal(cf, want_f));

    auto cd = guarded_c<double>(m, n);
    phase3_jit::cache_tiled_dgemm(ad, bd, cd, m, n, k);
    EXPECT_TRUE(bits_equal(cd, want_d));
    cd = guarded_c<double>(m, n);
    cache_tiled_dgemm_thin(ad.data(), bd.data(), cd.data(), m, n, k);
    EXPECT_TRUE(bits_equal(cd, want_d));
}

// Infinities and NaNs propagate per element as in the reference, and the zero
// padding of edge tiles (0 x inf = NaN in lanes never stored) leaks nowhere.
TEST(CacheTiledGemm, NonFiniteValuesStayInTheirElements) {
    const size_t m = 5, n = 9, k = 7;
    auto a = random_matrix<float>(m * k, 7, true);
    auto b = random_matrix<float>(k * n, 8, true);
    a[2 * k + 3] = std::numeric_limits<float>::infinity();
    b[4 * n + 8] = std::numeric_limits<float>::quiet_NaN();
    auto want = guarded_c<float>(m, n);
    blocked_reference(a, b, want, m, n, k, phase3_jit::SgemmBlocking::KC);
    for (GemmIsa isa : {GemmIsa::Sse2, GemmIsa::Avx, GemmIsa::Avx512}) {
        if (!phase3_jit::gemm_isa_supported(isa)) continue;
        SCOPED_TRACE(phase3_jit::gemm_isa_name(isa));
        auto got = guarded_c<float>(m, n);
        tiled_on(isa, a, b, got, m, n, k);
        for (size_t i = 0; i < got.size(); ++i)
            EXPECT_TRUE(std::isnan(want[i]) ? std::isnan(got[i]) : got[i] == want[i]) << "element " << i;
    }
}

TEST(CacheTiledGemm, ShortSliceIsAnInvariantFailure) {
    std::vector<float> a(6), b(12), c(7);  // C needs 2 x 4 = 8
    EXPECT_THROW(phase3_jit::cache_tiled_sgemm(a, b, c, 2, 4, 3), types::Panic);
    std::vector<double> da(5), db(12), dc(8);  // A needs 2 x 3 = 6
    EXPECT_THROW(phase3_jit::cache_tiled_dgemm(da, db, dc, 2, 4, 3), types::Panic);
}

// Sizes no buffer can have stop the thin functions with their message before
// any read or write; with m = SIZE_MAX and n = k = 1 the element counts fit
// 64 bits and only the byte sizes do not.
TEST(CacheTiledGemmDeathTest, ThinFunctionEndsTheProcessOnOverflowingSizes) {
    float x = 0;
    double d = 0;
    EXPECT_DEATH(cache_tiled_sgemm_thin(&x, &x, &x, SIZE_MAX / 2, 1, 3), "A: 9223372036854775807 x 3 elements overflow");
    EXPECT_DEATH(cache_tiled_sgemm_thin(&x, &x, &x, SIZE_MAX, 1, 1), "A: 18446744073709551615 x 1 elements overflow");
    EXPECT_DEATH(cache_tiled_dgemm_thin(&d, &d, &d, SIZE_MAX, 1, 1), "A: 18446744073709551615 x 1 elements overflow");
    EXPECT_DEATH(cache_tiled_sgemm_thin(&x, &x, &x, 1, size_t{1} << 61, 1), "B: 1 x 2305843009213693952 elements overflow");
    EXPECT_DEATH(cache_tiled_dgemm_thin(&d, &d, &d, 1, 1, size_t{1} << 60), "A: 1 x 1152921504606846976 elements overflow");
    // A matrix whose end wraps past the top of the address space.
    const auto top = reinterpret_cast<float *>(UINTPTR_MAX - 7);
    EXPECT_DEATH(cache_tiled_sgemm_thin(&x, &x, top, 1, 4, 1), "C holds 0 elements");
}

// ---- Large-product entry points, with and without a CBLAS library ----

class PretendAbsent {
public:
    explicit PretendAbsent(bool on) { phase3_jit::blas_ffi::set_pretend_absent(on); }
    ~PretendAbsent() { phase3_jit::blas_ffi::set_pretend_absent(false); }
};

bool cblas_found() { return phase3_jit::blas_ffi::BLAS().present(); }

// Small integer data: every road is exact, so both equal the naive loop.
template <class T>
void check_blas_road_integers(bool pretend_absent) {
    PretendAbsent guard(pretend_absent);
    for (const Shape &s : kShapes) {
        SCOPED_TRACE(describe(s, pretend_absent ? "pretend-none" : "cblas"));
        const auto a = random_matrix<T>(s.m * s.k, 11, true);
        const auto b = random_matrix<T>(s.k * s.n, 12, true);
        auto want = guarded_c<T>(s.m, s.n);
        naive(a, b, want, s.m, s.n, s.k);
        auto got = guarded_c<T>(s.m, s.n);
        blas_road(a, b, got, s.m, s.n, s.k);
        EXPECT_TRUE(bits_equal(got, want));
    }
}

TEST(BlasGemm, IntegerDataExactWithoutCblas) {
    check_blas_road_integers<float>(true);
    check_blas_road_integers<double>(true);
}

TEST(BlasGemm, IntegerDataExactWithCblas) {
    if (!cblas_found()) GTEST_SKIP() << "no CBLAS library on this host";
    check_blas_road_integers<float>(false);
    check_blas_road_integers<double>(false);
}

// Real-valued data above the threshold: without CBLAS the result is the
// tiled kernel's to the bit; with it, within rounding of the tiled result.
template <class T>
void check_blas_road_real(size_t m, size_t n, size_t k) {
    SCOPED_TRACE(std::to_string(m) + "x" + std::to_string(n) + "x" + std::to_string(k));
    const auto a = random_matrix<T>(m * k, 21, false);
    const auto b = random_matrix<T>(k * n, 22, false);
    auto tiled = guarded_c<T>(m, n);
    tiled_on(phase3_jit::best_gemm_isa(), a, b, tiled, m, n, k);
    {
        PretendAbsent guard(true);
        auto got = guarded_c<T>(m, n);
        blas_road(a, b, got, m, n, k);
        EXPECT_TRUE(bits_equal(got, tiled));
    }
    if (cblas_found()) {
        auto got = guarded_c<T>(m, n);
        blas_road(a, b, got, m, n, k);
        EXPECT_TRUE(close_to(got, tiled, a, b, m, n, k));
        EXPECT_TRUE(bits_equal(std::vector<T>(got.begin() + m * n, got.end()),
                               std::vector<T>(kGuard, sentinel<T>())));
    }
}

TEST(BlasGemm, RealDataMatchesTiledKernel) {
    for (const Shape &s : {Shape{64, 64, 64, ""}, Shape{200, 300, 170, ""}, Shape{1, 512, 512, ""},
                           Shape{513, 1, 512, ""}}) {
        check_blas_road_real<float>(s.m, s.n, s.k);
        check_blas_road_real<double>(s.m, s.n, s.k);
    }
}

TEST(BlasGemm, RoadChoice) {
    using phase3_jit::GemmRoad;
    const size_t big = size_t(INT_MAX) + 1;
    struct Case {
        size_t m, n, k;
        bool present;
        GemmRoad want;
        const char *what;
    } cases[] = {
        {1, 1, (1u << 18) - 1, true, GemmRoad::CacheTiled, "m*n*k = 2^18 - 1"},
        {63, 4161, 1, true, GemmRoad::CacheTiled, "m*n*k = 2^18 - 1 again"},
        {64, 64, 64, true, GemmRoad::Cblas, "m*n*k = 2^18"},
        {64, 64, 64, false, GemmRoad::CacheTiled, "no library"},
        {0, 1u << 20, 1u << 20, true, GemmRoad::CacheTiled, "m = 0"},
        {size_t(INT_MAX), 1, 1, true, GemmRoad::Cblas, "m = INT_MAX fits"},
        {big, 1, 1, true, GemmRoad::CacheTiled, "m above INT_MAX"},
        {1, big, 1, true, GemmRoad::CacheTiled, "n (and ldb, ldc) above INT_MAX"},
        {1, 1, big, true, GemmRoad::CacheTiled, "k (and lda) above INT_MAX"},
        {size_t(1) << 40, size_t(1) << 40, 1, true, GemmRoad::CacheTiled, "64-bit product overflows"},
        {1u << 30, 1u << 30, 1u << 30, true, GemmRoad::Cblas, "product overflows, dimensions fit"},
    };
    for (const Case &c : cases) EXPECT_EQ(phase3_jit::gemm_road(c.m, c.n, c.k, c.present), c.want) << c.what;
}

TEST(BlasFfi, PretendAbsentHidesTheLibrary) {
    {
        PretendAbsent guard(true);
        EXPECT_FALSE(phase3_jit::blas_ffi::BLAS().present());
        EXPECT_EQ(phase3_jit::blas_ffi::BLAS().sgemm, nullptr);
        EXPECT_EQ(phase3_jit::blas_ffi::BLAS().dgemm, nullptr);
    }
    const auto &fns = phase3_jit::blas_ffi::BLAS();
    EXPECT_EQ(fns.sgemm == nullptr, fns.dgemm == nullptr) << "both present or both absent";
}

// Concurrent first callers all see one record, filled once; products below the
// threshold never trigger the probe.
TEST(BlasFfi, InitialisedOnceOnFirstLargeUse) {
    using phase3_jit::blas_ffi::BLAS;
    using phase3_jit::blas_ffi::init_count;
    if (init_count() == 0) {
        std::vector<float> a(63 * 64, 1.0f), b(64 * 65, 1.0f), c(63 * 65);
        phase3_jit::blas_sgemm(a.data(), b.data(), c.data(), 63, 65, 64);  // 262080 < 2^18
        EXPECT_EQ(init_count(), 0u);
    }
    std::vector<const phase3_jit::blas_ffi::BlasFns *> seen(8);
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (size_t t = 0; t < seen.size(); ++t)
        threads.emplace_back([&, t] {
            while (!go.load()) std::this_thread::yield();
            seen[t] = &BLAS();
        });
    go = true;
    for (auto &th : threads) th.join();
    for (const auto *p : seen) EXPECT_EQ(p, seen[0]);
    std::vector<double> a(64 * 64, 1.0), b(64 * 64, 2.0), c(64 * 64);
    phase3_jit::blas_dgemm(a.data(), b.data(), c.data(), 64, 64, 64);
    EXPECT_EQ(c[0], 128.0);
    EXPECT_EQ(init_count(), 1u);
}

// ---- The probe's order and its symbol rule, through a scripted loader ----

struct FakeLibrary {
    const char *name;
    bool has_sgemm, has_dgemm;
};

struct FakeLoaderState {
    std::vector<FakeLibrary> libraries;
    std::vector<std::string> opened, closed;
} g_fake;

void fake_sgemm(int, int, int, int, int, int, float, const float *, int, const float *, int, float, float *, int) {}
void fake_dgemm(int, int, int, int, int, int, double, const double *, int, const double *, int, double, double *,
                int) {}

phase3_jit::blas_ffi::DynamicLoader fake_loader() {
    return {
        [](const char *name) -> void * {
            g_fake.opened.emplace_back(name);
            for (FakeLibrary &lib : g_fake.libraries)
                if (std::string(lib.name) == name) return &lib;
            return nullptr;
        },
        [](void *handle, const char *sym) -> void * {
            auto *lib = static_cast<FakeLibrary *>(handle);
            if (std::string(sym) == "cblas_sgemm" && lib->has_sgemm) return reinterpret_cast<void *>(&fake_sgemm);
            if (std::string(sym) == "cblas_dgemm" && lib->has_dgemm) return reinterpret_cast<void *>(&fake_dgemm);
            return nullptr;
        },
        [](void *handle) { g_fake.closed.emplace_back(static_cast<FakeLibrary *>(handle)->name); },
    };
}

TEST(BlasFfi, ProbeOrderAndSymbolRule) {
    const auto &names = phase3_jit::blas_ffi::kLibraryNames;
    const std::vector<std::string> all(names.begin(), names.end());
    struct Case {
        const char *what;
        std::vector<FakeLibrary> libraries;
        size_t tried;  // how many names are opened, in list order
        std::vector<std::string> closed;
        bool found;
    } cases[] = {
        {"first complete library wins", {{"libblas.so.3", true, true}, {"libcblas.so", true, true}}, 3, {}, true},
        {"incomplete libraries are closed and skipped",
         {{"libopenblas.so", true, false}, {"libblas.so", false, true}, {"libmkl_rt.so", true, true}},
         6,
         {"libopenblas.so", "libblas.so"},
         true},
        {"nothing loads", {}, 8, {}, false},
        {"only an incomplete library", {{"libcblas.so", true, false}}, 8, {"libcblas.so"}, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        g_fake = {c.libraries, {}, {}};
        const auto fns = phase3_jit::load_blas_library(fake_loader());
        EXPECT_EQ(g_fake.opened, std::vector<std::string>(all.begin(), all.begin() + c.tried));
        EXPECT_EQ(g_fake.closed, c.closed);
        EXPECT_EQ(fns.present(), c.found);
        if (c.found) {
            EXPECT_EQ(fns.sgemm, &fake_sgemm);
            EXPECT_EQ(fns.dgemm, &fake_dgemm);
        } else {
            EXPECT_EQ(fns.sgemm, nullptr);
            EXPECT_EQ(fns.dgemm, nullptr);
        }
    }
}

// ---- Math shims ----

TEST(MathShims, ForwardToTheCLibrary) {
    const double inputs[] = {0.0, -0.0, 0.5, -1.25, 3.0, 10.0, 1e-300, 710.0, -745.5, 1e22,
                             std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()};
    struct Shim {
        const char *name;
        double (*shim)(double);
        double (*libm)(double);
    } shims[] = {
        {"exp", libc_exp, [](double x) { return std::exp(x); }},
        {"log", libc_log, [](double x) { return std::log(x); }},
        {"sin", libc_sin, [](double x) { return std::sin(x); }},
        {"cos", libc_cos, [](double x) { return std::cos(x); }},
        {"tanh", libc_tanh, [](double x) { return std::tanh(x); }},
        {"sqrt", libc_sqrt, [](double x) { return std::sqrt(x); }},
    };
    for (const Shim &s : shims)
        for (double x : inputs) {
            const double got = s.shim(x), want = s.libm(x);
            if (std::isnan(want))
                EXPECT_TRUE(std::isnan(got)) << s.name << "(" << x << ")";
            else
                EXPECT_EQ(std::bit_cast<uint64_t>(got), std::bit_cast<uint64_t>(want)) << s.name << "(" << x << ")";
        }
}

TEST(MathShims, SquareRootEdges) {
    EXPECT_EQ(libc_sqrt(4.0), 2.0);
    EXPECT_TRUE(std::isnan(libc_sqrt(-1.0)));
    EXPECT_TRUE(std::signbit(libc_sqrt(-0.0)));
    EXPECT_EQ(libc_sqrt(std::numeric_limits<double>::infinity()), std::numeric_limits<double>::infinity());
    EXPECT_EQ(libc_sqrt(2.0), 1.4142135623730951);
}

}  // namespace
