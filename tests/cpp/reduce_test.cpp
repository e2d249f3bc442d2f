// Reduction kernels: the initial values, the block, vector and tail bounds
// with integer data over buffers that end at a guard page, the NaN rule and
// the sum's bits against a model of the kernels' order of operations; the
// caches' storage.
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
#include "support/hex.hpp"
#include "x86_emitter/reduce.hpp"

namespace {

using x86_emitter::CompiledKernel;
using x86_emitter::ReduceOp;

constexpr ReduceOp kOps[] = {ReduceOp::Sum, ReduceOp::Max, ReduceOp::Min};

template <class T>
CompiledKernel build(ReduceOp op) {
    return sizeof(T) == 4 ? CompiledKernel::compile_reduce_avx2_f32(op) : CompiledKernel::compile_reduce_avx2_f64(op);
}

template <class T>
double run(const CompiledKernel &k, const T *data, int64_t n) {
    return k.entry<x86_emitter::ReduceFn>()(data, n);
}

// ---- Model of the kernels' order of operations ---------------------------

// One packed or scalar instruction: x86 rule for max and min (the second
// operand unless the first is strictly larger, smaller).
template <class T>
T apply(ReduceOp op, T a, T b) {
    switch (op) {
    case ReduceOp::Sum: return a + b;
    case ReduceOp::Max: return a > b ? a : b;
    default: return a < b ? a : b;
    }
}

// Accumulator K takes the K-th vector of every block (bounds inclusive), the
// vectors left go into accumulator 0, the accumulators fold into 0 in order,
// the lanes fold by swapping halves, (f32) 64-bit pairs, neighbours; the
// tail folds into lane 0 in order; f32 widens at the end.
template <class T>
double model(ReduceOp op, const T *x, int64_t n) {
    constexpr int L = 32 / sizeof(T);
    constexpr int A = sizeof(T) == 4 ? 8 : 4;
    constexpr int64_t B = int64_t{A} * L;
    const T init = op == ReduceOp::Sum   ? T(0)
                   : op == ReduceOp::Max ? -std::numeric_limits<T>::infinity()
                                         : std::numeric_limits<T>::infinity();
    T acc[A][L];
    for (auto &v : acc)
        for (T &lane : v) lane = init;
    int64_t i = 0;
    for (; i <= n - B; i += B)
        for (int K = 0; K < A; ++K)
            for (int l = 0; l < L; ++l) acc[K][l] = apply(op, acc[K][l], x[i + K * L + l]);
    for (; i <= n - L; i += L)
        for (int l = 0; l < L; ++l) acc[0][l] = apply(op, acc[0][l], x[i + l]);
    for (int K = 1; K < A; ++K)
        for (int l = 0; l < L; ++l) acc[0][l] = apply(op, acc[0][l], acc[K][l]);
    for (int swap = L / 2; swap >= 1; swap /= 2) {
        T v[L];
        for (int l = 0; l < L; ++l) v[l] = apply(op, acc[0][l], acc[0][l ^ swap]);
        std::memcpy(acc[0], v, sizeof v);
    }
    T s = acc[0][0];
    for (; i < n; ++i) s = apply(op, s, x[i]);
    return static_cast<double>(s);
}

bool same(double got, double want) {
    return (std::isnan(got) && std::isnan(want)) || std::bit_cast<uint64_t>(got) == std::bit_cast<uint64_t>(want);
}

class ReduceKernels : public ::testing::Test {
protected:
    void SetUp() override {
        if (!phase3_jit::RUNTIME_FEATURES->avx2) GTEST_SKIP() << "the reduction kernels need AVX2";
    }
};

// ---- Initial values ---------------------------------------------------------

template <class T>
void check_empty() {
    const double inf = std::numeric_limits<double>::infinity();
    const double want[] = {0.0, -inf, inf};
    for (int o = 0; o < 3; ++o) {
        const CompiledKernel k = build<T>(kOps[o]);
        ASSERT_NE(k.exec(), nullptr);
        EXPECT_EQ(k.m() + k.n() + k.k(), 0u);
        for (int64_t n : {int64_t{0}, int64_t{-1}, int64_t{-100}, -(int64_t{1} << 40)}) {
            const double got = run<T>(k, nullptr, n);  // nothing is read
            EXPECT_TRUE(same(got, want[o])) << "op " << o << " n " << n << ": " << got;
            EXPECT_FALSE(std::signbit(got) && o == 0);
        }
    }
}

TEST_F(ReduceKernels, NoElementsGiveTheInitialValue) {
    check_empty<float>();
    check_empty<double>();
}

// ---- Bounds, with integer data (exact in any order) ------------------------

template <class T>
void check_bounds(std::initializer_list<int64_t> counts) {
    for (int64_t n : counts) {
        tqtest::Guarded buf(n * sizeof(T));
        T *x = buf.as<T>();
        double sum = 0, max = -1e9, min = 1e9;
        for (int64_t i = 0; i < n; ++i) {
            x[i] = static_cast<T>((i * 37) % 101 - 50);
            sum += x[i];
            max = std::max(max, double(x[i]));
            min = std::min(min, double(x[i]));
        }
        const double want[] = {sum, max, min};
        for (int o = 0; o < 3; ++o) {
            const CompiledKernel k = build<T>(kOps[o]);
            EXPECT_EQ(run<T>(k, x, n), want[o]) << sizeof(T) * 8 << "-bit op " << o << " n " << n;
        }
    }
}

TEST_F(ReduceKernels, BlockVectorAndTailBoundsAreExact) {
    // f32: 64 one block; 72 a block and a vector; 7 seven tail steps; 8 one vector.
    check_bounds<float>({1, 7, 8, 9, 63, 64, 65, 71, 72, 73, 128, 136, 143, 1000});
    // f64: 16 one block; 20 a block and a vector; 3 three tail steps.
    check_bounds<double>({1, 3, 4, 5, 15, 16, 17, 19, 20, 21, 32, 36, 39, 1000});
}

TEST_F(ReduceKernels, MaxSkipsANanFollowedByItsLane) {
    const float f[] = {1, std::numeric_limits<float>::quiet_NaN(), 3};
    const double d[] = {1, std::numeric_limits<double>::quiet_NaN(), 3};
    EXPECT_EQ(run<float>(build<float>(ReduceOp::Max), f, 3), 3.0);
    EXPECT_EQ(run<double>(build<double>(ReduceOp::Max), d, 3), 3.0);
}

// ---- NaN positions and sum bits against the model ---------------------------

template <class T>
std::vector<T> random_values(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> mant(-1, 1);
    std::uniform_int_distribution<int> expo(-20, 20);
    std::vector<T> v(n);
    for (T &x : v) x = static_cast<T>(std::ldexp(mant(rng), expo(rng)));
    return v;
}

template <class T>
void check_nan_positions() {
    constexpr int64_t L = 32 / sizeof(T), B = (sizeof(T) == 4 ? 8 : 4) * L;
    const int64_t n = 2 * B + 2 * L + 3;  // two blocks, two vectors, three tail elements
    const T nan = std::numeric_limits<T>::quiet_NaN();
    // Sets of NaN positions: in a block (followed by its lane, or its lane's
    // last), in the vector stretch, in the tail (first, last), and combinations.
    const std::vector<std::vector<int64_t>> rows = {
        {0},         {L},          {B + 1},      {B + L + 2},     {2 * B},       {2 * B + L + 1},
        {n - 3},     {n - 1},      {0, B},       {2 * B, 2 * B + L}, {1, n - 2}, {B - 1, 2 * B + 2 * L - 1},
        {n - 3, n - 2, n - 1},
    };
    for (const auto &row : rows) {
        std::vector<T> x = random_values<T>(n, static_cast<uint32_t>(row.front() * 31 + row.size()));
        for (int64_t p : row) x[p] = nan;
        for (ReduceOp op : kOps) {
            const double got = run<T>(build<T>(op), x.data(), n), want = model<T>(op, x.data(), n);
            EXPECT_TRUE(same(got, want)) << sizeof(T) * 8 << "-bit op " << int(op) << " NaN at " << row.front()
                                         << ": got " << got << ", model " << want;
        }
    }
}

TEST_F(ReduceKernels, NanPositionsFollowTheLaneOrder) {
    check_nan_positions<float>();
    check_nan_positions<double>();
}

template <class T>
void check_sum_bits() {
    const CompiledKernel k = build<T>(ReduceOp::Sum);
    for (int64_t n : {5, 8, 31, 64, 100, 257, 1000, 4099}) {
        const std::vector<T> x = random_values<T>(n, static_cast<uint32_t>(n));
        const double got = run<T>(k, x.data(), n), want = model<T>(ReduceOp::Sum, x.data(), n);
        EXPECT_EQ(std::bit_cast<uint64_t>(got), std::bit_cast<uint64_t>(want))
            << sizeof(T) * 8 << "-bit n " << n << ": got " << got << ", model " << want;
    }
}

TEST_F(ReduceKernels, SumFollowsTheOrderOfOperationsBitForBit) {
    check_sum_bits<float>();
    check_sum_bits<double>();
}

TEST_F(ReduceKernels, EveryCodeAboveOneIsMin) {
    const double x[] = {4, -2, 7, 1, 0};
    for (uint8_t code : {2, 3, 200, 255})
        EXPECT_EQ(run<double>(CompiledKernel::compile_reduce_avx2_f64(static_cast<ReduceOp>(code)), x, 5), -2.0);
}

// ---- The instruction list ----------------------------------------------------

// Rows of {instruction, bytes}; the bytes were checked against objdump's
// disassembly when written.
struct Row {
    const char *insn;
    const char *hex;
};

TEST(ReduceKernelList, F64MaxInstructionList) {
    const std::initializer_list<Row> rows = {
        {"push rbp", "55"},                          {"mov rbp, rsp", "48 89 E5"},
        {"push rbx", "53"},                          {"mov rbx, rsi", "48 89 F3"},
        {"mov rax, -inf bits", "48 B8 00 00 00 00 00 00 F0 FF"},
        {"vmovq xmm0, rax", "C4 E1 F9 6E C0"},       {"vbroadcastsd ymm0, xmm0", "C4 E2 7D 19 C0"},
        {"vmovaps ymm1, ymm0", "C5 FC 28 C8"},       {"vmovaps ymm2, ymm0", "C5 FC 28 D0"},
        {"vmovaps ymm3, ymm0", "C5 FC 28 D8"},       {"xor rdx, rdx", "48 31 D2"},
        {"mov rax, rbx", "48 89 D8"},                {"shl rax, 3", "48 C1 E0 03"},
        {"sub rax, 128", "48 2D 80 00 00 00"},       {"cmp rdx, rax", "48 39 C2"},
        {"jg vector", "0F 8F 20 00 00 00"},
        {"vmaxpd ymm0, ymm0, [rdi+rdx]", "C5 FD 5F 04 17"},
        {"vmaxpd ymm1, ymm1, [rdi+rdx+32]", "C5 F5 5F 4C 17 20"},
        {"vmaxpd ymm2, ymm2, [rdi+rdx+64]", "C5 ED 5F 54 17 40"},
        {"vmaxpd ymm3, ymm3, [rdi+rdx+96]", "C5 E5 5F 5C 17 60"},
        {"add rdx, 128", "48 81 C2 80 00 00 00"},    {"jmp block head", "EB D7"},
        {"mov rax, rbx", "48 89 D8"},                {"shl rax, 3", "48 C1 E0 03"},
        {"sub rax, 32", "48 83 E8 20"},              {"cmp rdx, rax", "48 39 C2"},
        {"jg fold", "0F 8F 0B 00 00 00"},            {"vmaxpd ymm0, ymm0, [rdi+rdx]", "C5 FD 5F 04 17"},
        {"add rdx, 32", "48 83 C2 20"},              {"jmp vector head", "EB EC"},
        {"vmaxpd ymm0, ymm0, ymm1", "C5 FD 5F C1"},  {"vmaxpd ymm0, ymm0, ymm2", "C5 FD 5F C2"},
        {"vmaxpd ymm0, ymm0, ymm3", "C5 FD 5F C3"},  {"vperm2f128 ymm1, ymm0, ymm0, 1", "C4 E3 7D 06 C8 01"},
        {"vmaxpd ymm0, ymm0, ymm1", "C5 FD 5F C1"},  {"vshufpd ymm1, ymm0, ymm0, 5", "C5 FD C6 C8 05"},
        {"vmaxpd ymm0, ymm0, ymm1", "C5 FD 5F C1"},  {"mov rax, rbx", "48 89 D8"},
        {"shl rax, 3", "48 C1 E0 03"},               {"cmp rdx, rax", "48 39 C2"},
        {"jge done", "0F 8D 0B 00 00 00"},           {"vmaxsd xmm0, xmm0, [rdi+rdx]", "C5 FB 5F 04 17"},
        {"add rdx, 8", "48 83 C2 08"},               {"jmp tail head", "EB EC"},
        {"vzeroupper", "C5 F8 77"},                  {"pop rbx", "5B"},
        {"pop rbp", "5D"},                           {"ret", "C3"},
    };
    std::string want;
    for (const Row &r : rows) want += (want.empty() ? "" : " ") + std::string(r.hex);
    // Building needs no host support; only running does.
    EXPECT_EQ(tqtest::hex(CompiledKernel::compile_reduce_avx2_f64(ReduceOp::Max).code()), want);
}

// ---- Caches ------------------------------------------------------------------------

TEST(ReduceCaches, FourDistinctProcessWideCaches) {
    EXPECT_NE(&x86_emitter::F32_REDUCE_KERNELS.get(), &x86_emitter::F64_REDUCE_KERNELS.get());
    EXPECT_EQ(&x86_emitter::F32_REDUCE_KERNELS.get(), &x86_emitter::f32_reduce_kernels());
    EXPECT_EQ(&x86_emitter::F64_REDUCE_KERNELS.get(), &x86_emitter::f64_reduce_kernels());
}

}  // namespace
