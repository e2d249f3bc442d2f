// Elementwise kernels: every builder and operation against one IEEE operation
// per element, over buffers that end at a guard page; the instruction list of
// two members against disassembled bytes; the choice by host features; the
// ElementwiseKernel class's kernel; the caches' poison state.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "phase3_jit/memory/arena_testing.hpp"
#include "support/guarded.hpp"
#include "support/hex.hpp"
#include "types/panic.hpp"
#include "x86_emitter/elementwise.hpp"

namespace {

using phase3_jit::RuntimeFeatures;
using x86_emitter::CompiledKernel;
using x86_emitter::ElementwiseKernel;
using x86_emitter::ElementwiseOp;
using x86_emitter::ElementwiseUnaryOp;
using x86_emitter::ISALevel;
using tqtest::Guarded;

constexpr int64_t kCounts[] = {-3, 0, 1, 7, 8, 9, 15, 16, 17, 33, 100, 1000};

// ---- Reference: one IEEE operation per element ----------------------------

// The x86 rule of minss/maxss: the second operand unless the first is
// strictly smaller (larger).
template <class T>
T apply(int op, T a, T b) {
    switch (op) {
    case 0: return a + b;
    case 1: return a - b;
    case 2: return a * b;
    case 3: return a / b;
    case 4: return a < b ? a : b;
    case 5: return a > b ? a : b;
    }
    return 0;
}

template <class T>
using Bits = std::conditional_t<sizeof(T) == 4, uint32_t, uint64_t>;

// Equal bits; for results the compiler may compute with swapped operands
// (add, mul) any two NaNs are equal, as a NaN's payload is no part of the
// result.
template <class T>
bool same(T got, T want, bool nan_payload_matters) {
    if (!nan_payload_matters && std::isnan(got) && std::isnan(want)) return true;
    return std::bit_cast<Bits<T>>(got) == std::bit_cast<Bits<T>>(want);
}

// Values with every special kind mixed in: NaNs of both signs and with
// payloads, zeros of both signs, infinities, subnormals, huge and tiny ones.
template <class T>
std::vector<T> sample(size_t n, uint32_t seed) {
    using L = std::numeric_limits<T>;
    const T specials[] = {L::quiet_NaN(), -L::quiet_NaN(), std::bit_cast<T>(std::bit_cast<Bits<T>>(L::quiet_NaN()) | 5),
                          T(0), -T(0), L::infinity(), -L::infinity(), L::denorm_min(), -L::min() / 4, L::max(),
                          L::lowest(), T(1), T(-1), L::epsilon()};
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> mant(-2, 2);
    std::uniform_int_distribution<int> expo(-40, 40), pick(0, 3);
    std::vector<T> v(n);
    for (auto &x : v)
        x = pick(rng) == 0 ? specials[rng() % std::size(specials)] : static_cast<T>(std::ldexp(mant(rng), expo(rng)));
    return v;
}

// ---- The members -------------------------------------------------------------

struct Member {
    const char *name;
    CompiledKernel (*build)(ElementwiseOp);
    bool f64;
    bool (*host_has)(const RuntimeFeatures &);
};

const Member kMembers[] = {
    {"compile_elementwise", CompiledKernel::compile_elementwise, false, [](const RuntimeFeatures &) { return true; }},
    {"compile_elementwise_avx2", CompiledKernel::compile_elementwise_avx2, false,
     [](const RuntimeFeatures &f) { return f.avx2; }},
    {"compile_elementwise_f64", CompiledKernel::compile_elementwise_f64, true,
     [](const RuntimeFeatures &) { return true; }},
    {"compile_elementwise_avx2_f64", CompiledKernel::compile_elementwise_avx2_f64, true,
     [](const RuntimeFeatures &f) { return f.avx2; }},
    {"compile_elementwise_avx512_f64", CompiledKernel::compile_elementwise_avx512_f64, true,
     [](const RuntimeFeatures &f) { return f.avx512f; }},
};

// Runs `kernel` over fresh guarded buffers for every count and checks each
// result element with `want(i)`; in place (dst = a) as well.
template <class T>
void check_kernel(const CompiledKernel &kernel, const std::function<T(T, T)> &op, bool reads_b,
                  bool nan_payload_matters, const std::string &what) {
    ASSERT_NE(kernel.exec(), nullptr) << what;
    auto fn = kernel.entry<x86_emitter::ElementwiseFn>();
    for (int64_t n : kCounts) {
        const size_t count = n > 0 ? static_cast<size_t>(n) : 0;
        const std::vector<T> av = sample<T>(count, 1 + static_cast<uint32_t>(count));
        const std::vector<T> bv = sample<T>(count, 1000 + static_cast<uint32_t>(count));
        for (const bool in_place : {false, true}) {
            SCOPED_TRACE(what + " n=" + std::to_string(n) + (in_place ? " in place" : ""));
            Guarded a(count * sizeof(T)), b(count * sizeof(T)), dst(count * sizeof(T));
            // An empty vector's data() may be null, which memcpy must not see.
            if (count) {
                std::memcpy(a.data(), av.data(), count * sizeof(T));
                std::memcpy(b.data(), bv.data(), count * sizeof(T));
            }
            std::memset(dst.data(), 0x5A, count * sizeof(T));
            uint8_t *out = in_place ? a.data() : dst.data();
            EXPECT_EQ(fn(out, a.data(), reads_b ? b.data() : nullptr, n), 0);
            const T *got = reinterpret_cast<const T *>(out);
            for (size_t i = 0; i < count; ++i)
                ASSERT_TRUE(same(got[i], op(av[i], bv[i]), nan_payload_matters))
                    << "element " << i << ": " << av[i] << " op " << bv[i] << " gave " << got[i];
            EXPECT_TRUE(a.canary_intact() && b.canary_intact() && dst.canary_intact());
        }
    }
}

// ---- Every builder, operation and count --------------------------------------

TEST(ElementwiseKernels, EveryBuilderMatchesOneIeeeOperationPerElement) {
    const auto &host = phase3_jit::RUNTIME_FEATURES.get();
    for (const Member &m : kMembers) {
        if (!m.host_has(host)) {
            std::printf("[ SKIPPED  ] %s: this host lacks its instruction set\n", m.name);
            continue;
        }
        for (int op = 0; op < 6; ++op) {
            const CompiledKernel k = m.build(static_cast<ElementwiseOp>(op));
            EXPECT_EQ(k.m() + k.n() + k.k(), 0u);
            const std::string what = std::string(m.name) + " op " + std::to_string(op);
            const bool exact = op >= 4;  // min and max pick an operand
            if (m.f64)
                check_kernel<double>(k, [op](double a, double b) { return apply(op, a, b); }, true, exact, what);
            else
                check_kernel<float>(k, [op](float a, float b) { return apply(op, a, b); }, true, exact, what);
        }
    }
}

TEST(ElementwiseKernels, MinAndMaxGiveTheSecondOperandOnNanAndZeros) {
    using L = std::numeric_limits<double>;
    const double nan = L::quiet_NaN();
    // (a, b, min, max); the pair fills every position of a 19-element array, so
    // that both the vector and the scalar loop meet it.
    const struct {
        double a, b, min, max;
    } rows[] = {
        {nan, 1.0, 1.0, 1.0}, {1.0, nan, nan, nan}, {-0.0, 0.0, 0.0, 0.0}, {0.0, -0.0, -0.0, -0.0}, {2.0, 3.0, 2.0, 3.0},
    };
    const auto &host = phase3_jit::RUNTIME_FEATURES.get();
    for (const Member &m : kMembers) {
        if (!m.host_has(host)) continue;
        const CompiledKernel kmin = m.build(ElementwiseOp::Min), kmax = m.build(ElementwiseOp::Max);
        for (const auto &r : rows) {
            for (const auto &[k, want] : {std::pair{&kmin, r.min}, std::pair{&kmax, r.max}}) {
                SCOPED_TRACE(std::string(m.name) + " a=" + std::to_string(r.a) + " b=" + std::to_string(r.b));
                constexpr int n = 19;
                if (m.f64) {
                    std::vector<double> a(n, r.a), b(n, r.b), d(n);
                    k->entry<x86_emitter::ElementwiseFn>()(d.data(), a.data(), b.data(), n);
                    for (double x : d) EXPECT_TRUE(same(x, want, true)) << x;
                } else {
                    std::vector<float> a(n, float(r.a)), b(n, float(r.b)), d(n);
                    k->entry<x86_emitter::ElementwiseFn>()(d.data(), a.data(), b.data(), n);
                    for (float x : d) EXPECT_TRUE(same(x, float(want), true)) << x;
                }
            }
        }
    }
}

TEST(ElementwiseKernels, OneOperandKernelsNeverReadB) {
    const bool avx2 = phase3_jit::RUNTIME_FEATURES->avx2;
    const auto neg = [](float a, float) { return std::bit_cast<float>(std::bit_cast<uint32_t>(a) ^ 0x80000000u); };
    const auto root = [](float a, float) { return std::sqrt(a); };
    for (const bool vector : {false, true}) {
        if (vector && !avx2) continue;
        auto build = vector ? CompiledKernel::compile_elementwise_unary_avx2 : CompiledKernel::compile_elementwise_unary;
        const std::string level = vector ? "avx2" : "sse";
        // b is null: a read of it would fault.
        check_kernel<float>(build(ElementwiseUnaryOp::Neg), neg, false, true, level + " neg");
        check_kernel<float>(build(ElementwiseUnaryOp::Sqrt), root, false, false, level + " sqrt");
    }
}

// ---- The instruction list ------------------------------------------------------

// Rows of {instruction, bytes}; the bytes were checked against objdump's
// disassembly when written.
struct Row {
    const char *insn;
    const char *hex;
};

std::string joined(std::initializer_list<Row> rows) {
    std::string s;
    for (const Row &r : rows) s += (s.empty() ? "" : " ") + std::string(r.hex);
    return s;
}

TEST(ElementwiseKernels, InstructionListOfTheVectorMembers) {
    const std::initializer_list<Row> prologue = {
        {"push rbp", "55"},          {"mov rbp, rsp", "48 89 E5"}, {"push rbx", "53"},
        {"push r12", "41 54"},       {"mov r10, rdi", "49 89 FA"}, {"mov r11, rsi", "49 89 F3"},
        {"mov r12, rdx", "49 89 D4"}, {"mov rbx, rcx", "48 89 CB"}, {"xor rcx, rcx", "48 31 C9"},
    };
    const std::initializer_list<Row> epilogue = {
        {"vzeroupper", "C5 F8 77"}, {"xor rax, rax", "48 31 C0"}, {"pop r12", "41 5C"},
        {"pop rbx", "5B"},          {"pop rbp", "5D"},            {"ret", "C3"},
    };
    const std::string avx2_min = joined(prologue) + " " + joined({
        {"mov rax, rbx", "48 89 D8"}, {"shl rax, 2", "48 C1 E0 02"}, {"sub rax, 32", "48 83 E8 20"},
        {"cmp rcx, rax", "48 39 C1"}, {"jge scalar", "0F 8D 22 00 00 00"},
        {"lea rdx, [r11+rcx]", "49 8D 14 0B"}, {"vmovups ymm0, [rdx]", "C5 FC 10 02"},
        {"lea rdx, [r12+rcx]", "49 8D 14 0C"}, {"vmovups ymm1, [rdx]", "C5 FC 10 0A"},
        {"vminps ymm0, ymm0, ymm1", "C5 FC 5D C1"},
        {"lea rdx, [r10+rcx]", "49 8D 14 0A"}, {"vmovups [rdx], ymm0", "C5 FC 11 02"},
        {"add rcx, 32", "48 83 C1 20"}, {"jmp vector head", "EB D5"},
        {"mov rax, rbx", "48 89 D8"}, {"shl rax, 2", "48 C1 E0 02"},
        {"cmp rcx, rax", "48 39 C1"}, {"jge done", "0F 8D 22 00 00 00"},
        {"lea rdx, [r11+rcx]", "49 8D 14 0B"}, {"movss xmm0, [rdx]", "F3 0F 10 02"},
        {"lea rdx, [r12+rcx]", "49 8D 14 0C"}, {"movss xmm1, [rdx]", "F3 0F 10 0A"},
        {"minss xmm0, xmm1", "F3 0F 5D C1"},
        {"lea rdx, [r10+rcx]", "49 8D 14 0A"}, {"movss [rdx], xmm0", "F3 0F 11 02"},
        {"add rcx, 4", "48 83 C1 04"}, {"jmp scalar head", "EB D5"},
    }) + " " + joined(epilogue);
    const std::string avx512_max = joined(prologue) + " " + joined({
        {"mov rax, rbx", "48 89 D8"}, {"shl rax, 3", "48 C1 E0 03"}, {"sub rax, 64", "48 83 E8 40"},
        {"cmp rcx, rax", "48 39 C1"}, {"jge scalar", "0F 8D 2A 00 00 00"},
        {"lea rdx, [r11+rcx]", "49 8D 14 0B"}, {"vmovupd zmm0, [rdx]", "62 F1 FD 48 10 02"},
        {"lea rdx, [r12+rcx]", "49 8D 14 0C"}, {"vmovupd zmm1, [rdx]", "62 F1 FD 48 10 0A"},
        {"vmaxpd zmm0, zmm0, zmm1", "62 F1 FD 48 5F C1"},
        {"lea rdx, [r10+rcx]", "49 8D 14 0A"}, {"vmovupd [rdx], zmm0", "62 F1 FD 48 11 02"},
        {"add rcx, 64", "48 83 C1 40"}, {"jmp vector head", "EB CD"},
        {"mov rax, rbx", "48 89 D8"}, {"shl rax, 3", "48 C1 E0 03"},
        {"cmp rcx, rax", "48 39 C1"}, {"jge done", "0F 8D 22 00 00 00"},
        {"lea rdx, [r11+rcx]", "49 8D 14 0B"}, {"movsd xmm0, [rdx]", "F2 0F 10 02"},
        {"lea rdx, [r12+rcx]", "49 8D 14 0C"}, {"movsd xmm1, [rdx]", "F2 0F 10 0A"},
        {"maxsd xmm0, xmm1", "F2 0F 5F C1"},
        {"lea rdx, [r10+rcx]", "49 8D 14 0A"}, {"movsd [rdx], xmm0", "F2 0F 11 02"},
        {"add rcx, 8", "48 83 C1 08"}, {"jmp scalar head", "EB D5"},
    }) + " " + joined(epilogue);
    // Building needs no host support; only running does.
    EXPECT_EQ(tqtest::hex(CompiledKernel::compile_elementwise_avx2(ElementwiseOp::Min).code()), avx2_min);
    EXPECT_EQ(tqtest::hex(CompiledKernel::compile_elementwise_avx512_f64(ElementwiseOp::Max).code()), avx512_max);
}

// ---- Choice by host features ----------------------------------------------------

TEST(ElementwiseChoice, LevelsFollowTheFeatureRecord) {
    const struct {
        RuntimeFeatures f;
        ISALevel f32, f64;
    } rows[] = {
        {{false, false, false, false}, ISALevel::SSE, ISALevel::SSE},
        {{true, false, false, false}, ISALevel::SSE, ISALevel::SSE},  // AVX alone: no AVX2 kernel
        {{true, true, true, false}, ISALevel::AVX2, ISALevel::AVX2},
        {{true, true, true, true}, ISALevel::AVX2, ISALevel::AVX512},  // no AVX-512 f32 kernel
    };
    for (const auto &r : rows) {
        EXPECT_EQ(x86_emitter::elementwise_f32_level(r.f), r.f32);
        EXPECT_EQ(x86_emitter::elementwise_f64_level(r.f), r.f64);
    }
    // What the host mask leaves (AVX2 masked also masks AVX-512F) picks SSE.
    const RuntimeFeatures masked = phase3_jit::apply_feature_mask(RuntimeFeatures{true, true, true, true}, phase3_jit::kMaskAvx2);
    EXPECT_EQ(x86_emitter::elementwise_f64_level(masked), ISALevel::SSE);
}

TEST(ElementwiseChoice, ClassBuildsTheSseKernelWithoutAvx2) {
    const RuntimeFeatures no_avx2{true, false, true, false};
    const ElementwiseKernel k = ElementwiseKernel::build(ElementwiseKernel::Op::Add, no_avx2);
    EXPECT_EQ(k.level(), ISALevel::SSE);
    const CompiledKernel sse = CompiledKernel::compile_elementwise(ElementwiseOp::Add);
    EXPECT_EQ(tqtest::hex(k.kernel().code()), tqtest::hex(sse.code()));

    const ElementwiseKernel v = ElementwiseKernel::build(ElementwiseKernel::Op::Sqrt, {true, true, true, true});
    EXPECT_EQ(v.level(), ISALevel::AVX2);
    EXPECT_EQ(tqtest::hex(v.kernel().code()),
              tqtest::hex(CompiledKernel::compile_elementwise_unary_avx2(ElementwiseUnaryOp::Sqrt).code()));
}

// ---- ElementwiseKernel -------------------------------------------------------------

TEST(ElementwiseKernelClass, RunsTheKernelAndRefusesNothingItNeedsNot) {
    const ElementwiseKernel k = ElementwiseKernel::build(ElementwiseKernel::Op::Sub, phase3_jit::RUNTIME_FEATURES.get());
    ASSERT_TRUE(k.has_entry());
    EXPECT_TRUE(k.reads_b());
    EXPECT_FALSE(ElementwiseKernel::build(ElementwiseKernel::Op::Neg, {}).reads_b());
    float a[9] = {1, 2, 3, 4, 5, 6, 7, 8, 9}, b[9] = {1, 1, 1, 1, 1, 1, 1, 1, 1}, d[9] = {};
    const auto addr = [](const float *p) { return reinterpret_cast<uint64_t>(p); };
    EXPECT_EQ(k.execute_raw(addr(d), addr(a), addr(b), 9), 0);
    for (int i = 0; i < 9; ++i) EXPECT_EQ(d[i], a[i] - 1);
    // A negative count the kernel would scale into a small positive byte
    // count ((1 - 2^62) * 4 wraps to 4) is not passed on.
    Guarded one(sizeof(float)), src(sizeof(float));
    std::memset(one.data(), 0x11, sizeof(float));
    EXPECT_EQ(k.execute_raw(addr(reinterpret_cast<float *>(one.data())), addr(reinterpret_cast<float *>(src.data())),
                            addr(reinterpret_cast<float *>(src.data())), 1 - (int64_t{1} << 62)),
              0);
    EXPECT_EQ(*one.data(), 0x11);
}

TEST(ElementwiseKernelClass, NoEntryWhenTheMappingFails) {
    namespace at = phase3_jit::arena_testing;
    for (const auto fault : {at::StandaloneFault::Map, at::StandaloneFault::Protect}) {
        at::set_standalone_fault(fault);
        const ElementwiseKernel k = ElementwiseKernel::build(ElementwiseKernel::Op::Add, {});
        at::set_standalone_fault(at::StandaloneFault::None);
        EXPECT_FALSE(k.has_entry());
        EXPECT_FALSE(k.kernel().code().empty());
        EXPECT_EQ(k.execute_raw(0, 0, 0, 4), -1);  // nothing is called
    }
}

// ---- Caches --------------------------------------------------------------------------

TEST(ElementwiseCaches, StorageLocksAndPoisons) {
    EXPECT_NE(&x86_emitter::F32_ELEM_KERNELS.get(), &x86_emitter::F64_ELEM_KERNELS.get());
    EXPECT_EQ(&x86_emitter::F32_ELEM_KERNELS.get(), &x86_emitter::f32_elem_kernels());

    x86_emitter::KernelCache cache;
    auto filled = cache.locked([](x86_emitter::KernelCache::Slots &slots) {
        slots.resize(6);  // "max" grows the list to six entries
        slots[5] = CompiledKernel::compile_elementwise(ElementwiseOp::Max);
        return slots.size();
    });
    ASSERT_TRUE(filled.ok());
    EXPECT_EQ(*filled, 6u);
    // An ordinary out-of-memory failure leaves the cache usable.
    EXPECT_THROW(cache.locked([](auto &) -> int { throw std::bad_alloc(); }), std::bad_alloc);
    auto kept = cache.locked([](x86_emitter::KernelCache::Slots &slots) { return slots[5].has_value() && !slots[0]; });
    ASSERT_TRUE(kept.ok());
    EXPECT_TRUE(*kept);
    // A violated invariant under the lock poisons it for good.
    EXPECT_THROW(cache.locked([](auto &) { TQ_PANIC("failure under the cache lock (test)"); }), types::Panic);
    for (int i = 0; i < 2; ++i) {
        auto r = cache.locked([](auto &) {});
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), x86_emitter::CacheRefusal::Poisoned);
    }
    EXPECT_STREQ(x86_emitter::kPoisonedCacheText, "poisoned lock: another task failed inside");
}

}  // namespace
