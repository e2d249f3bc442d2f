// SCoP extraction on long traces of many counted loops, against a reference
// of one linear walk over the same trace measured in the same run.
//
//   cmake -S . -B build/bench -G Ninja -DTARQUEL_BUILD_BENCH=ON -DTARQUEL_BUILD_TESTS=OFF
//   cmake --build build/bench --target scop_bench && build/bench/scop_bench [loops]
//
// The trace holds `loops` counted loops (default 1000, about 10 instructions
// each) in nests of one to three, each level with its own induction variable
// slot, bodies with affine Load/Store subscripts and a reduction. Rows: the
// trace as given and one twice as long; the growth column says how the time
// scales (a linear analysis stays near 2). Two more rows take the shape that
// punishes per-candidate rescans: `loops` back edges nested one in another
// (every candidate spans most of the trace), and twice as many.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "median_time.hpp"
#include "polyhedral/internal.hpp"

namespace {

using types::Instr;
using bench::median_us;

struct Builder {
    std::vector<Instr> code;
    uint64_t state = 0x9E3779B97F4A7C15ull;
    uint64_t next() {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return state;
    }
    void target(size_t j, size_t t) {
        const auto off = static_cast<int32_t>(static_cast<int64_t>(t) - static_cast<int64_t>(j) - 1);
        if (auto *a = code[j].as<Instr::Jump>()) a->offset = off;
        if (auto *b = code[j].as<Instr::JumpIfFalse>()) b->offset = off;
    }
    // One loop at `level` (slots 10 * level + 1 ..), `inner` more loops inside.
    void loop(int level, int inner) {
        const auto s = [level](int k) { return static_cast<types::Slot>(10 * level + 1 + k); };
        code.push_back(Instr::LoadI64{s(0), 0});
        code.push_back(Instr::LoadI64{s(1), 16});
        const size_t head = code.size();
        code.push_back(Instr::BinOp{s(2), 12, s(0), s(1)});
        const size_t exit = code.size();
        code.push_back(Instr::JumpIfFalse{s(2), 0});
        if (inner > 0) {
            loop(level + 1, inner - 1);
        } else {
            code.push_back(Instr::BinOp{s(4), 2, s(0), 40});  // a := i * k
            code.push_back(Instr::Load{s(5), s(4)});
            code.push_back(Instr::BinOp{41, 0, 41, s(5)});     // s := s + x
            code.push_back(Instr::Store{s(4), s(5)});
        }
        code.push_back(Instr::LoadI64{s(3), 1});
        code.push_back(Instr::BinOp{s(0), 0, s(0), s(3)});
        const size_t back = code.size();
        code.push_back(Instr::Jump{0});
        target(back, head);
        target(exit, code.size());
    }
    std::vector<Instr> build(size_t loops) {
        code.clear();
        code.push_back(Instr::LoadI64{40, 8});
        code.push_back(Instr::LoadI64{41, 0});
        for (size_t made = 0; made < loops;) {
            const int depth = static_cast<int>(std::min<uint64_t>(1 + next() % 3, loops - made));
            loop(0, depth - 1);
            made += static_cast<size_t>(depth);
        }
        code.push_back(Instr::Return{41});
        return code;
    }
};

}  // namespace

int main(int argc, char **argv) {
    const size_t loops = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1000;
    std::printf("%-22s %12s %10s %14s %8s %8s\n", "trace", "instructions", "extract", "reference walk", "ratio",
                "growth");
    double previous = 0;
    for (size_t n : {loops, 2 * loops}) {
        Builder b;
        const auto code = b.build(n);
        size_t sink = 0;
        const double ex = median_us([&] { sink += polyhedral::extract_scop(code).has_value(); }, 101);
        // Reference: one walk that reads every instruction's slots.
        const double ref = median_us([&] { sink += types::slot_count_32(code); }, 101);
        char name[64];
        std::snprintf(name, sizeof name, "%zu loops", n);
        std::printf("%-22s %12zu %8.1f us %11.1f us %8.1f %8s\n", name, code.size(), ex, ref, ex / ref,
                    previous > 0 ? std::to_string(ex / previous).substr(0, 4).c_str() : "-");
        previous = ex;
        if (sink == 0) std::printf("(no SCoP)\n");
    }
    previous = 0;
    for (size_t n : {loops, 2 * loops}) {
        // n compares, then n back edges, the k-th reaching back to compare n - 1 - k.
        std::vector<Instr> code;
        for (size_t i = 0; i < n; ++i) code.push_back(Instr::BinOp{1, 12, 1, 2});
        for (size_t k = 0; k < n; ++k)
            code.push_back(Instr::JumpIfTrue{1, -static_cast<int32_t>(2 * k + 2)});
        size_t sink = 0;
        const double ex = median_us([&] { sink += polyhedral::extract_scop(code).has_value(); }, 21);
        const double ref = median_us([&] { sink += types::slot_count_32(code); }, 21);
        char name[64];
        std::snprintf(name, sizeof name, "%zu nested back edges", n);
        std::printf("%-22s %12zu %8.1f us %11.1f us %8.1f %8s\n", name, code.size(), ex, ref, ex / ref,
                    previous > 0 ? std::to_string(ex / previous).substr(0, 4).c_str() : "-");
        previous = ex;
    }
    return 0;
}
