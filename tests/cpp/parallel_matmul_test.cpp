// Parallel matrix product and the worker pool: the pool's size rule and its
// loop; the road choice by host features and sizes; each road exact against
// a triple loop on integer data (C first NaN, buffers at guard pages); the
// arithmetic of the blocked and row roads bit for bit against models of
// their rounding on random data; the micro-kernel's partial stores.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <ostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "phase3_jit/runtime/worker_pool.hpp"
#include "support/dump_dir.hpp"
#include "support/feature_records.hpp"
#include "support/guarded.hpp"
#include "types/panic.hpp"
#include "x86_emitter/matmul.hpp"
#include "x86_emitter/parallel_matmul.hpp"

namespace x86_emitter {
void PrintTo(const Plan512 &p, std::ostream *os) {
    *os << p.threads << " threads, " << (p.packed ? "" : "un") << "packed, " << p.row_tiles << " x " << p.col_tiles
        << " tiles, " << p.passes << " passes" << (p.own_b ? ", B per tile" : "");
}
}  // namespace x86_emitter

namespace {

using phase3_jit::RuntimeFeatures;
using tqtest::Guarded;
using x86_emitter::MatmulRoad;

using tqtest::kAll;
using tqtest::kAvx2Fma;
using tqtest::kAvx2NoFma;
using tqtest::kAvx512NoFma;
using tqtest::kNone;

const RuntimeFeatures &host() { return phase3_jit::RUNTIME_FEATURES.get(); }
bool host_blocked() { return x86_emitter::has_avx2_fma(host()); }
bool host_512() { return host_blocked() && host().avx512f; }

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// ---- Worker pool ----------------------------------------------------------------

TEST(WorkerPool, SizeRuleTakesEachVariableInTurn) {
    struct Case {
        const char *num_threads, *rs_num_cpus;
        uint32_t want;
    };
    const Case cases[] = {
        {nullptr, nullptr, 5}, {"0", nullptr, 5},   {"x", nullptr, 5},   {"3", nullptr, 3},
        {nullptr, "0", 5},     {nullptr, "x", 5},   {nullptr, "3", 3},   {"3", "2", 3},
        {"0", "2", 2},         {"x", "2", 2},       {"0", "0", 5},       {"x", "x", 5},
        {"", "", 5},           {"-3", "2", 2},      {" 3", nullptr, 5},  {"3 ", nullptr, 5},
        {"+4", nullptr, 4},    {"3.0", "7", 7},     {"0x3", nullptr, 5}, {"99999999999999999999", nullptr, 65536},
    };
    for (const Case &c : cases)
        EXPECT_EQ(phase3_jit::resolve_pool_size(c.num_threads, c.rs_num_cpus, 5), c.want)
            << (c.num_threads ? c.num_threads : "unset") << " / " << (c.rs_num_cpus ? c.rs_num_cpus : "unset");
    EXPECT_EQ(phase3_jit::resolve_pool_size(nullptr, nullptr, 0), 1u);
    EXPECT_EQ(phase3_jit::resolve_pool_size("70000", nullptr, 5), phase3_jit::kMaxPoolSize);
}

TEST(WorkerPool, RunsEveryIndexOnce) {
    for (size_t count : {size_t{0}, size_t{1}, size_t{2}, size_t{1000}}) {
        std::vector<std::atomic<int>> hits(count);
        phase3_jit::parallel_for(count, [&](size_t i) { hits[i].fetch_add(1); });
        for (size_t i = 0; i < count; ++i) EXPECT_EQ(hits[i].load(), 1) << "index " << i << " of " << count;
    }
    EXPECT_GE(phase3_jit::worker_pool_concurrency(), 1u);
}

// After a loop that a worker took part in, a loop can count on the whole
// pool again.
TEST(WorkerPool, ExpectsTheWholePoolAfterALoopAWorkerHelpedWith) {
    if (phase3_jit::worker_pool_concurrency() < 2) GTEST_SKIP() << "a pool of one thread";
    const std::thread::id caller = std::this_thread::get_id();
    std::atomic<bool> helped{false};
    phase3_jit::parallel_for(64, [&](size_t) {
        if (std::this_thread::get_id() != caller) helped = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    if (!helped) GTEST_SKIP() << "no worker came in 64 ms";
    EXPECT_EQ(phase3_jit::worker_pool_expected(), phase3_jit::worker_pool_concurrency());
}

// Loops back to back (each handed to workers that may still hold the one
// before), loops from several threads at once, and a loop inside a body
// (run on that thread): every index of every loop runs once.
TEST(WorkerPool, LoopsBackToBackFromSeveralThreadsAndInsideABody) {
    constexpr size_t kLoops = 300, kCount = 24;
    const auto loops = [&](std::vector<std::atomic<int>> &hits) {
        for (size_t l = 0; l < kLoops; ++l)
            phase3_jit::parallel_for(kCount, [&](size_t i) {
                hits[l * kCount + i].fetch_add(1);
                if (i == 5 && l % 50 == 0) {
                    std::atomic<int> inner{0};
                    phase3_jit::parallel_for(10, [&](size_t) { inner.fetch_add(1); });
                    ASSERT_EQ(inner.load(), 10);
                }
            });
    };
    std::vector<std::vector<std::atomic<int>>> hits(4);
    for (auto &h : hits) h = std::vector<std::atomic<int>>(kLoops * kCount);
    std::vector<std::thread> callers;
    for (auto &h : hits) callers.emplace_back([&] { loops(h); });
    for (auto &t : callers) t.join();
    for (size_t c = 0; c < hits.size(); ++c)
        for (size_t i = 0; i < kLoops * kCount; ++i) ASSERT_EQ(hits[c][i].load(), 1) << "caller " << c << " index " << i;
}

// A failed allocation in a body reaches the caller (a MemoryError in Python)
// once no body of the loop runs any more, and the indexes not yet started
// never run.
TEST(WorkerPool, ExceptionOfABodyCancelsTheRestAndReachesTheCaller) {
    constexpr size_t kCount = 200000;
    for (int round = 0; round < 20; ++round) {
        std::atomic<size_t> ran{0}, inside{0};
        EXPECT_THROW(phase3_jit::parallel_for(kCount,
                                              [&](size_t i) {
                                                  inside.fetch_add(1);
                                                  ran.fetch_add(1);
                                                  if (i == 37) {
                                                      inside.fetch_sub(1);
                                                      throw std::bad_alloc();
                                                  }
                                                  for (int spin = 0; spin < 200; ++spin) asm volatile("");
                                                  inside.fetch_sub(1);
                                              }),
                     std::bad_alloc);
        EXPECT_EQ(inside.load(), 0u);
        const size_t after = ran.load();
        EXPECT_LT(after, kCount / 2);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        EXPECT_EQ(ran.load(), after);  // nothing ran after the throw reached the caller
    }
    std::atomic<int> ran{0};
    phase3_jit::parallel_for(8, [&](size_t) { ran.fetch_add(1); });  // the pool still works
    EXPECT_EQ(ran.load(), 8);
}

// Several threads call loops at once, some bodies long enough that a
// caller whose indexes are all taken goes to sleep until the last worker
// leaves: every index runs once, and a calling thread runs bodies of its
// own loops only.
TEST(WorkerPool, CallersRunOnlyTheirOwnLoopsAndWaitForTheLastBody) {
    constexpr size_t kLoops = 60, kCount = 9;
    constexpr int kCallers = 3;
    std::vector<std::thread::id> ids(kCallers);
    std::atomic<int> strangers{0}, ready{0};
    std::vector<std::vector<std::atomic<int>>> hits(kCallers);
    for (auto &h : hits) h = std::vector<std::atomic<int>>(kLoops * kCount);
    std::vector<std::thread> callers;
    for (int c = 0; c < kCallers; ++c)
        callers.emplace_back([&, c] {
            ids[c] = std::this_thread::get_id();
            ready.fetch_add(1);
            while (ready.load() < kCallers) std::this_thread::yield();
            for (size_t l = 0; l < kLoops; ++l)
                phase3_jit::parallel_for(kCount, [&](size_t i) {
                    for (int other = 0; other < kCallers; ++other)
                        if (other != c && std::this_thread::get_id() == ids[other]) strangers.fetch_add(1);
                    // The last index of every third loop outlasts the
                    // caller's spin.
                    if (i == kCount - 1 && l % 3 == 0) std::this_thread::sleep_for(std::chrono::microseconds(600));
                    hits[c][l * kCount + i].fetch_add(1);
                });
        });
    for (auto &t : callers) t.join();
    EXPECT_EQ(strangers.load(), 0);
    for (int c = 0; c < kCallers; ++c)
        for (size_t i = 0; i < kLoops * kCount; ++i) ASSERT_EQ(hits[c][i].load(), 1) << "caller " << c << " index " << i;
}

// ---- Road choice ------------------------------------------------------------------

TEST(ParallelMatmulRoad, ChoiceByFeaturesAndSizes) {
    constexpr uint64_t kMK = x86_emitter::kAvx512MatmulMaxMK, kN = x86_emitter::kAvx512MatmulMaxN;
    struct Case {
        RuntimeFeatures f;
        uint64_t m, n, k;
        bool jit;
        MatmulRoad want;
    };
    const Case cases[] = {
        {kAll, 3, 64, 5, true, MatmulRoad::Avx512Kernel},
        {kAll, 3, 63, 5, true, MatmulRoad::Blocked512},  // 63 columns are not enough
        {kAll, 3, 64, 5, false, MatmulRoad::Blocked512},  // parallel_matmul never assembles
        {kAll, kMK - 1, kN - 1, kMK - 1, true, MatmulRoad::Avx512Kernel},
        {kAll, kMK, 64, 5, true, MatmulRoad::Blocked512},  // beyond the kernel's immediates
        {kAll, 3, kN, 5, true, MatmulRoad::Blocked512},
        {kAll, 3, 64, kMK, true, MatmulRoad::Blocked512},
        {kAll, 3, 64, 0, true, MatmulRoad::Blocked512},  // k = 0: the blocked road's zeros
        {kAvx512NoFma, 3, 64, 5, true, MatmulRoad::Avx512Kernel},
        {kAvx512NoFma, 3, 63, 5, true, MatmulRoad::Rows},  // the micro-kernel needs FMA
        {kAvx2Fma, 3, 64, 5, true, MatmulRoad::Blocked},  // the 6 x 16 road without AVX-512F
        {kAvx2Fma, 3, 64, 5, false, MatmulRoad::Blocked},
        {kAvx2NoFma, 3, 64, 5, false, MatmulRoad::Rows},
        {kNone, 3, 64, 5, true, MatmulRoad::Rows},
        {kNone, 3, 64, 5, false, MatmulRoad::Rows},
    };
    for (const Case &c : cases)
        EXPECT_EQ(x86_emitter::choose_parallel_matmul_road(c.f, c.m, c.n, c.k, c.jit), c.want)
            << c.m << "x" << c.n << "x" << c.k << (c.jit ? " jit" : "") << " avx2 " << c.f.avx2 << " fma " << c.f.fma
            << " avx512f " << c.f.avx512f;
}

// ---- Products on integer data in guarded buffers ---------------------------------------

struct Dims {
    uint64_t m, n, k;
};
std::string text(const Dims &d) { return std::to_string(d.m) + "x" + std::to_string(d.n) + "x" + std::to_string(d.k); }

// The named sizes: one and two panels, partial tiles of 5, 8, 15 and 17
// columns, 63/64 columns, several row, column and depth blocks, one row or
// one column.
const Dims kSizes[] = {{1, 1, 1},     {7, 5, 3},     {7, 8, 4},       {3, 63, 5},     {3, 64, 5},
                       {2, 100, 3},   {9, 130, 2},   {130, 17, 300},  {129, 129, 129}, {1, 4096, 1},
                       {4096, 1, 1},  {6, 16, 128},  {13, 31, 257},   {257, 300, 20}};

// A (m × k) and B (k × n) of small integers, so that every sum is exact in
// any order of roundings; C first all NaN. Each buffer ends at a guard page.
struct Problem {
    Dims d;
    Guarded a, b, c;
    explicit Problem(Dims dims, uint32_t seed)
        : d(dims), a(d.m * d.k * sizeof(float)), b(d.k * d.n * sizeof(float)), c(d.m * d.n * sizeof(float)) {
        std::mt19937 rng(seed);
        std::uniform_int_distribution<int> small(-4, 4);
        for (uint64_t i = 0; i < d.m * d.k; ++i) a.as<float>()[i] = float(small(rng));
        for (uint64_t i = 0; i < d.k * d.n; ++i) b.as<float>()[i] = float(small(rng));
        std::fill_n(c.as<float>(), d.m * d.n, kNaN);
    }
    // C against the exact product.
    void expect_product(const std::string &what) const {
        for (uint64_t i = 0; i < d.m; ++i)
            for (uint64_t j = 0; j < d.n; ++j) {
                double want = 0;
                for (uint64_t p = 0; p < d.k; ++p)
                    want += double(a.as<float>()[i * d.k + p]) * double(b.as<float>()[p * d.n + j]);
                const float got = c.as<float>()[i * d.n + j];
                ASSERT_EQ(got, float(want)) << what << " " << text(d) << " at " << i << "," << j;
            }
        EXPECT_TRUE(a.canary_intact() && b.canary_intact() && c.canary_intact()) << what << " " << text(d);
    }
};

using Road = void (*)(const float *, const float *, float *, uint64_t, uint64_t, uint64_t);

// The 512-bit road's plan with a tile per panel pair and a pass per column
// of tiles, on four threads.
x86_emitter::Plan512 finest_plan(uint64_t m, uint64_t n, bool packed) {
    const uint64_t pm = (m + x86_emitter::MR512 - 1) / x86_emitter::MR512;
    const uint64_t pn = (n + x86_emitter::NR512 - 1) / x86_emitter::NR512;
    return {4, packed, pm, pn, pn, false};
}

void expect_road(const char *what, Road road) {
    uint32_t seed = 1;
    for (const Dims &d : kSizes) {
        Problem pr(d, seed++);
        road(pr.a.as<float>(), pr.b.as<float>(), pr.c.as<float>(), d.m, d.n, d.k);
        pr.expect_product(what);
    }
}

TEST(ParallelMatmul, BlockedRoadIsExact) {
    if (!host_blocked()) GTEST_SKIP() << "the host lacks AVX2 or FMA";
    expect_road("blocked", x86_emitter::blocked_matmul);
}

TEST(ParallelMatmul, Blocked512RoadIsExact) {
    if (!host_512()) GTEST_SKIP() << "the host lacks AVX-512F";
    expect_road("blocked512", x86_emitter::blocked512_matmul);
    // Tiles of one panel each, one pass per column of tiles: every tile and
    // pass edge inside the matrices; the same unpacked; and B packed by each
    // tile of one panel where the rows allow it (else the shared B again).
    expect_road("blocked512 panel tiles", [](const float *a, const float *b, float *c, uint64_t m, uint64_t n,
                                             uint64_t k) {
        x86_emitter::blocked512_matmul(a, b, c, m, n, k, finest_plan(m, n, true));
    });
    expect_road("blocked512 panel tiles unpacked", [](const float *a, const float *b, float *c, uint64_t m,
                                                      uint64_t n, uint64_t k) {
        x86_emitter::blocked512_matmul(a, b, c, m, n, k, finest_plan(m, n, false));
    });
    expect_road("blocked512 B per tile", [](const float *a, const float *b, float *c, uint64_t m, uint64_t n,
                                            uint64_t k) {
        x86_emitter::Plan512 p = finest_plan(m, n, true);
        p.row_tiles = p.passes = 1;
        p.own_b = true;
        if (!x86_emitter::plan_fits_512(p, m, n)) p = finest_plan(m, n, true);
        x86_emitter::blocked512_matmul(a, b, c, m, n, k, p);
    });
}

TEST(ParallelMatmul, RowRoadIsExact) { expect_road("rows", x86_emitter::row_matmul); }

TEST(ParallelMatmul, Avx512RoadIsExact) {
    if (!host().avx512f) GTEST_SKIP() << "the host lacks AVX-512F";
    tqtest::DumpDir dumps;
    expect_road("avx512", [](const float *a, const float *b, float *c, uint64_t m, uint64_t n, uint64_t k) {
        ASSERT_TRUE(x86_emitter::avx512_kernel_matmul(a, b, c, m, n, k));
    });
}

// The entry points over spans, and the road each took.
TEST(ParallelMatmul, EntryPointsAreExactAndReportTheirRoad) {
    tqtest::DumpDir dumps;
    using Entry = void (*)(std::span<const float>, std::span<const float>, std::span<float>, uint64_t, uint64_t,
                           uint64_t);
    const struct {
        const char *name;
        Entry entry;
        bool jit;
    } entries[] = {{"parallel_matmul", x86_emitter::parallel_matmul, false},
                   {"jit_parallel_matmul", x86_emitter::jit_parallel_matmul, true}};
    for (const auto &e : entries) {
        uint32_t seed = 100;
        for (const Dims &d : kSizes) {
            Problem pr(d, seed++);
            e.entry({pr.a.as<float>(), d.m * d.k}, {pr.b.as<float>(), d.k * d.n}, {pr.c.as<float>(), d.m * d.n},
                    d.m, d.n, d.k);
            pr.expect_product(e.name);
            EXPECT_EQ(x86_emitter::matmul_testing::last_road(),
                      x86_emitter::choose_parallel_matmul_road(host(), d.m, d.n, d.k, e.jit))
                << e.name << " " << text(d);
        }
    }
}

// k = 0 gives zeros on every road; m = 0 or n = 0 touches nothing.
TEST(ParallelMatmul, EmptyDepthGivesZerosAndEmptyCTouchesNothing) {
    for (auto entry : {x86_emitter::parallel_matmul, x86_emitter::jit_parallel_matmul}) {
        for (Dims d : {Dims{3, 70, 0}, Dims{130, 5, 0}}) {
            std::vector<float> c(d.m * d.n, kNaN);
            entry({}, {}, c, d.m, d.n, 0);
            for (float v : c) ASSERT_EQ(v, 0.0f) << text(d);
            ASSERT_FALSE(std::signbit(c[0]));
        }
        std::vector<float> c(4, 7.0f);
        for (Dims d : {Dims{0, 4, 1}, Dims{4, 0, 1}, Dims{0, 0, 0}}) {
            entry({c.data(), 4}, {c.data(), 4}, {c.data(), 0}, d.m, d.n, d.k);
            EXPECT_EQ(c, std::vector<float>(4, 7.0f)) << text(d);
            EXPECT_EQ(x86_emitter::matmul_testing::last_road(), std::nullopt);
        }
    }
    std::vector<float> c(6, kNaN);
    x86_emitter::row_matmul(nullptr, nullptr, c.data(), 2, 3, 0);
    EXPECT_EQ(c, std::vector<float>(6, 0.0f));
    if (host_blocked()) {
        std::fill(c.begin(), c.end(), kNaN);
        x86_emitter::blocked_matmul(nullptr, nullptr, c.data(), 2, 3, 0);
        EXPECT_EQ(c, std::vector<float>(6, 0.0f));
    }
    if (host_512()) {
        std::fill(c.begin(), c.end(), kNaN);
        x86_emitter::blocked512_matmul(nullptr, nullptr, c.data(), 2, 3, 0);
        EXPECT_EQ(c, std::vector<float>(6, 0.0f));
    }
}

TEST(ParallelMatmul, ShortSpansAreAnInvariantFailure) {
    std::vector<float> buf(8);
    EXPECT_THROW(x86_emitter::parallel_matmul({buf.data(), 5}, {buf.data(), 8}, {buf.data(), 8}, 2, 4, 3),
                 types::Panic);
    EXPECT_THROW(x86_emitter::jit_parallel_matmul({buf.data(), 8}, {buf.data(), 8}, {buf.data(), 7}, 2, 4, 1),
                 types::Panic);
}

// ---- Arithmetic, bit for bit, on random data --------------------------------------------

// The blocked road's element: per depth block an FMA chain from 0 in
// ascending depth order, the partial sums added into C (from 0) in ascending
// block order. The row road's: a product rounded, then added, in ascending
// depth order.
float blocked_model(const float *a, const float *b, uint64_t n, uint64_t k, uint64_t i, uint64_t j) {
    float c = 0.0f;
    for (uint64_t pc = 0; pc < k; pc += x86_emitter::KC) {
        float part = 0.0f;
        for (uint64_t p = pc; p < std::min<uint64_t>(k, pc + x86_emitter::KC); ++p)
            part = std::fmaf(a[i * k + p], b[p * n + j], part);
        c = c + part;
    }
    return c;
}
float row_model(const float *a, const float *b, uint64_t n, uint64_t k, uint64_t i, uint64_t j) {
    float c = 0.0f;
    for (uint64_t p = 0; p < k; ++p) {
        const float prod = a[i * k + p] * b[p * n + j];
        c = c + prod;
    }
    return c;
}

void expect_bits(const char *what, Road road, float (*model)(const float *, const float *, uint64_t, uint64_t,
                                                             uint64_t, uint64_t)) {
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    for (Dims d : {Dims{7, 17, 300}, Dims{130, 40, 129}, Dims{5, 131, 256}}) {
        std::vector<float> a(d.m * d.k), b(d.k * d.n), c(d.m * d.n, kNaN);
        for (float &x : a) x = u(rng);
        for (float &x : b) x = u(rng);
        road(a.data(), b.data(), c.data(), d.m, d.n, d.k);
        for (uint64_t i = 0; i < d.m; ++i)
            for (uint64_t j = 0; j < d.n; ++j) {
                const float want = model(a.data(), b.data(), d.n, d.k, i, j);
                ASSERT_EQ(std::memcmp(&c[i * d.n + j], &want, 4), 0)
                    << what << " " << text(d) << " at " << i << "," << j << ": " << c[i * d.n + j] << " vs " << want;
            }
    }
}

TEST(ParallelMatmul, BlockedRoadRoundsAsItsModel) {
    if (!host_blocked()) GTEST_SKIP() << "the host lacks AVX2 or FMA";
    expect_bits("blocked", x86_emitter::blocked_matmul, blocked_model);
}

TEST(ParallelMatmul, Blocked512RoadRoundsAsTheBlockedModel) {
    if (!host_512()) GTEST_SKIP() << "the host lacks AVX-512F";
    expect_bits("blocked512", x86_emitter::blocked512_matmul, blocked_model);
}

// The guard of the 512-bit road: on random data, with signed zeros, over
// shapes that cross every block and tile edge of both roads, it gives C bit
// for bit as the 6 x 16 road, whatever its plan: the planner's for one
// thread and for eight, one tile, a tile per panel pair with a pass per
// column of tiles, a few passes of uneven tiles, B packed per tile (where
// the rows fit one chunk), and unpacked.
TEST(ParallelMatmul, Blocked512RoadEqualsThe6x16RoadBitForBit) {
    if (!host_512()) GTEST_SKIP() << "the host lacks AVX-512F";
    using x86_emitter::Plan512;
    const Dims shapes[] = {{1, 1, 1},       {5, 17, 3},     {7, 33, 129},   {128, 128, 128}, {129, 257, 300},
                           {300, 1000, 513}, {1, 4096, 130}, {4096, 1, 130}, {13, 31, 256},   {200, 520, 128},
                           {40, 700, 20}};
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    for (const Dims &d : shapes) {
        std::vector<float> a(d.m * d.k), b(d.k * d.n);
        for (float &x : a) x = u(rng);
        for (float &x : b) x = u(rng);
        // Some exact and negative zeros among the terms.
        for (size_t i = 0; i < a.size(); i += 7) a[i] = (i % 2) ? -0.0f : 0.0f;
        if (d.m * d.n <= 1000)
            for (size_t i = 0; i < b.size(); i += 3) b[i] = -0.0f;
        std::vector<float> want(d.m * d.n, kNaN);
        x86_emitter::blocked_matmul(a.data(), b.data(), want.data(), d.m, d.n, d.k);
        const Plan512 fine = finest_plan(d.m, d.n, true);
        const uint64_t cols = std::min<uint64_t>(fine.col_tiles, 6);
        const Plan512 plans[] = {x86_emitter::plan_matmul_512(d.m, d.n, d.k, 1),
                                 x86_emitter::plan_matmul_512(d.m, d.n, d.k, 8),
                                 {1, true, 1, 1, 1, false},
                                 fine,
                                 {3, true, std::min<uint64_t>(fine.row_tiles, 5), cols, cols % 3 == 0 ? 3 : cols, false},
                                 {3, true, 1, fine.col_tiles, 1, true},
                                 {1, false, 1, 1, 1, false},
                                 {8, false, std::min<uint64_t>(fine.row_tiles, 3), cols, 1, false}};
        for (const Plan512 &p : plans) {
            if (p.own_b && !x86_emitter::plan_fits_512(p, d.m, d.n)) continue;  // more rows than one chunk
            std::vector<float> got(d.m * d.n, kNaN);
            x86_emitter::blocked512_matmul(a.data(), b.data(), got.data(), d.m, d.n, d.k, p);
            ASSERT_EQ(std::memcmp(got.data(), want.data(), got.size() * sizeof(float)), 0)
                << text(d) << " plan: " << testing::PrintToString(p);
        }
    }
}

// The plan: one the road can run; the threads the work pays for, the
// calling thread alone for small products (unpacked for the smallest, and
// for few rows and a small B on several threads); tiles at most NC512
// columns wide; shared packed B within its bound per pass; for the large
// products every thread with a tile.
TEST(ParallelMatmul, PlanFeedsThePoolAndBoundsItsBuffers) {
    using x86_emitter::NR512, x86_emitter::KC;
    const auto ceil_div = [](uint64_t x, uint64_t d) { return (x + d - 1) / d; };
    for (uint64_t m : {1u, 13u, 128u, 256u, 1000u, 4096u})
        for (uint64_t n : {1u, 100u, 128u, 1024u, 4096u})
            for (uint64_t k : {1u, 128u, 4096u})
                for (uint32_t threads : {1u, 2u, 8u, 64u}) {
                    const auto p = x86_emitter::plan_matmul_512(m, n, k, threads);
                    const std::string what = text({m, n, k}) + " on " + std::to_string(threads);
                    ASSERT_TRUE(x86_emitter::plan_fits_512(p, m, n)) << what;
                    ASSERT_LE(p.threads, threads) << what;
                    EXPECT_LE(p.threads, p.row_tiles * p.col_tiles / p.passes) << what;
                    const bool in_place = p.threads > 1 && m <= x86_emitter::kInPlaceRows &&
                                          k * n <= x86_emitter::kInPlaceB;
                    EXPECT_EQ(!p.packed,
                              in_place || (p.threads == 1 && m * k + k * n + m * n <= x86_emitter::kDirectFloats))
                        << what;
                    if (m * n * k <= 1'000'000) {
                        EXPECT_EQ(p.threads, 1u) << what;
                    }
                    const uint64_t cols = ceil_div(ceil_div(n, NR512), p.col_tiles) * NR512;
                    if (p.packed) {
                        EXPECT_LE(cols, x86_emitter::NC512) << what;
                    }
                    if (!p.own_b && p.col_tiles > p.passes) {
                        EXPECT_LE(cols * (p.col_tiles / p.passes) * ceil_div(k, KC) * KC, x86_emitter::kMaxPackedB)
                            << what;
                    }
                    if (m * n * k >= (uint64_t{1} << 30) && threads <= 8) {
                        EXPECT_EQ(p.threads, threads) << what;
                        EXPECT_GE(p.row_tiles * p.col_tiles / p.passes, threads) << what;
                    }
                }
    // Named products.
    struct Case {
        Dims d;
        uint32_t threads;
        x86_emitter::Plan512 want;
    };
    const Case cases[] = {
        {{64, 64, 64}, 8, {1, false, 1, 1, 1, false}},
        {{4096, 4096, 4096}, 1, {1, true, 1, 8, 8, false}},   // all rows, B in passes of 8 MiB
        {{256, 256, 256}, 8, {8, false, 11, 2, 1, false}},     // B read where it lies
        {{1024, 1024, 1024}, 8, {8, true, 22, 4, 1, false}},   // B shared by all
        {{128, 4096, 4096}, 8, {8, true, 1, 22, 1, true}},     // along n: each tile packs its own B
        {{4096, 128, 4096}, 8, {8, true, 38, 1, 1, false}},    // along m
        {{4096, 4096, 4096}, 8, {8, true, 43, 16, 8, false}},  // both, B shared in passes
    };
    for (const Case &c : cases)
        EXPECT_EQ(x86_emitter::plan_matmul_512(c.d.m, c.d.n, c.d.k, c.threads), c.want) << text(c.d);
}

// The threads of a plan: each has at least kWorkPerThread multiply-adds
// (what one thread runs while a worker wakes), so that a product one thread
// finishes sooner stays on it; more work never gets fewer threads; the same
// sizes always give the same plan.
TEST(ParallelMatmul, PlanThreadsPayForWakingThem) {
    using x86_emitter::kWorkPerThread;
    for (uint32_t threads : {2u, 8u, 64u}) {
        uint32_t before = 1;
        for (uint64_t n = 8; n <= 2048; n += n / 8) {
            const uint64_t work = n * n * n;
            const auto p = x86_emitter::plan_matmul_512(n, n, n, threads);
            const std::string what = text({n, n, n}) + " on " + std::to_string(threads);
            EXPECT_EQ(p, x86_emitter::plan_matmul_512(n, n, n, threads)) << what;
            EXPECT_LE(uint64_t{p.threads} * kWorkPerThread, std::max(work, kWorkPerThread)) << what;
            if (work < 2 * kWorkPerThread) {
                EXPECT_EQ(p.threads, 1u) << what;
            }
            EXPECT_GE(p.threads, before) << what;
            before = p.threads;
        }
        EXPECT_EQ(before, threads);
    }
    // Flat and tall products of the same work get the same threads.
    for (const Dims d : {Dims{64, 512, 256}, Dims{512, 64, 256}, Dims{96, 96, 4096}})
        EXPECT_EQ(x86_emitter::plan_matmul_512(d.m, d.n, d.k, 8).threads,
                  std::min<uint64_t>(8, d.m * d.n * d.k / kWorkPerThread))
            << text(d);
}

// Where only the calling thread can be counted on, a product below
// kAloneWork runs on it alone; otherwise, or for more work, on the pool.
TEST(ParallelMatmul, PlanThreadsStayAloneWhereWorkersDoNotCome) {
    using x86_emitter::kAloneWork, x86_emitter::plan_threads;
    struct Case {
        Dims d;
        uint32_t expected, want;
    };
    const Case cases[] = {
        {{256, 256, 256}, 1, 1},    {{256, 256, 256}, 8, 8},        {{512, 512, 512}, 1, 1},
        {{1024, 1024, 1024}, 1, 8}, {{1024, 1024, 255}, 1, 1},      {{1024, 1024, 257}, 1, 8},
        {{1, 1, kAloneWork}, 1, 8}, {{1, 1, kAloneWork - 1}, 1, 1}, {{1, 1, kAloneWork - 1}, 2, 8},
    };
    for (const Case &c : cases)
        EXPECT_EQ(plan_threads(c.d.m, c.d.n, c.d.k, 8, c.expected), c.want) << text(c.d) << " expecting " << c.expected;
}

TEST(ParallelMatmul, RowRoadRoundsAsItsModel) { expect_bits("rows", x86_emitter::row_matmul, row_model); }

// ---- Micro-kernel -------------------------------------------------------------------------

// Stores by addition into rows × cols of the tile and nowhere else.
TEST(MicroKernel, PartialTilesStoreOnlyTheirPart) {
    if (!host_blocked()) GTEST_SKIP() << "the host lacks AVX2 or FMA";
    constexpr size_t kc = 3, ldc = 21;
    alignas(64) float packed_a[x86_emitter::MR * kc];
    alignas(64) float packed_b[kc * x86_emitter::NC] = {};
    for (size_t i = 0; i < std::size(packed_a); ++i) packed_a[i] = float(i % 5) - 2;
    for (size_t p = 0; p < kc; ++p)
        for (size_t c = 0; c < x86_emitter::NR; ++c) packed_b[p * x86_emitter::NC + c] = float((p + c) % 7) - 3;
    const size_t shapes[][2] = {{6, 16}, {6, 8}, {6, 5}, {6, 9}, {6, 15}, {1, 16}, {5, 1}, {3, 12}, {0, 16}, {6, 0}};
    for (const auto &[rows, cols] : shapes) {
        std::vector<float> c(8 * ldc, 10.0f);
        x86_emitter::micro_kernel_6x16(packed_a, packed_b, c.data() + ldc + 2, ldc, kc, rows, cols);
        for (size_t r = 0; r < 8; ++r)
            for (size_t j = 0; j < ldc; ++j) {
                float want = 10.0f;
                const bool inside = r >= 1 && r < 1 + rows && j >= 2 && j < 2 + cols;
                if (inside)
                    for (size_t p = 0; p < kc; ++p)
                        want += packed_a[p * x86_emitter::MR + (r - 1)] * packed_b[p * x86_emitter::NC + (j - 2)];
                ASSERT_EQ(c[r * ldc + j], want) << rows << "x" << cols << " at " << r << "," << j;
            }
    }
}

// The same for the 12 × 32 kernel, which reads A's rows where they lie
// (exactly `rows` of them, the last at a guard page) and adds into +0 for
// the first depth block without reading C.
TEST(MicroKernel, Partial12x32TilesStoreOnlyTheirPart) {
    if (!host_512()) GTEST_SKIP() << "the host lacks AVX-512F";
    using x86_emitter::MR512, x86_emitter::NR512;
    constexpr size_t kc = 3, lda = 5, ldc = 37;
    const auto a_at = [](size_t r, size_t p) { return float((r * lda + p) % 5) - 2; };
    alignas(64) float packed_b[kc * NR512];
    for (size_t i = 0; i < std::size(packed_b); ++i) packed_b[i] = float(i % 7) - 3;
    const size_t shapes[][2] = {{12, 32}, {12, 16}, {12, 5}, {12, 17}, {12, 31}, {1, 32}, {11, 1}, {7, 20}, {0, 32}, {12, 0}};
    for (bool first : {false, true})
        for (const auto &[rows, cols] : shapes) {
            Guarded a(std::max<size_t>(rows, 1) * lda * sizeof(float));
            for (size_t i = 0; i < std::max<size_t>(rows, 1) * lda; ++i) a.as<float>()[i] = a_at(i / lda, i % lda);
            std::vector<float> c(15 * ldc, 10.0f);
            x86_emitter::micro_kernel_12x32(a.as<float>(), lda, packed_b, c.data() + ldc + 2, ldc, kc, rows, cols, first);
            for (size_t r = 0; r < 15; ++r)
                for (size_t j = 0; j < ldc; ++j) {
                    float want = 10.0f;
                    if (r >= 1 && r < 1 + rows && j >= 2 && j < 2 + cols) {
                        float acc = 0.0f;
                        for (size_t p = 0; p < kc; ++p) acc = std::fmaf(a_at(r - 1, p), packed_b[p * NR512 + (j - 2)], acc);
                        want = (first ? 0.0f : 10.0f) + acc;
                    }
                    ASSERT_EQ(c[r * ldc + j], want) << rows << "x" << cols << (first ? " first" : "") << " at " << r
                                                    << "," << j;
                }
        }
}

}  // namespace
