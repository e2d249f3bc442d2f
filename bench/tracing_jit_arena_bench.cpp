// Code arena use of a hot trace in a TracingJIT: the calling thread's mapped
// code bytes and live code bytes after 10^3 calls (the Global tier reached
// with the default thresholds) and after 10^5 calls, for a straight-line
// trace (Global code) and a counted loop (the Optimized code stays). The
// reference is the figure after 10^3 calls; the target is a ratio of 1.00:
// use must not grow with the number of calls.
//
//   cmake -S . -B build/bench -G Ninja -DTARQUEL_BUILD_BENCH=ON -DTARQUEL_BUILD_TESTS=OFF
//   cmake --build build/bench --target tracing_jit_arena_bench && build/bench/tracing_jit_arena_bench
#include <cstdio>
#include <vector>

#include "phase3_jit/memory/arena_testing.hpp"
#include "tracing_jit/tracing_jit.hpp"

namespace {

using types::Instr;

struct Use {
    uint64_t mapped = 0, live = 0, records = 0;
};

Use arena_use() {
    Use u;
    if (auto s = phase3_jit::arena_testing::snapshot()) {
        for (const auto &c : s->chunks) u.mapped += c.size;
        u.live = s->live_bytes;
        for (const auto &r : s->records) u.records += r.live;
    }
    return u;
}

void run(const char *name, const std::vector<Instr> &code) {
    tracing_jit::TracingJIT jit;
    jit.recorder.start_recording(tracing_jit::plan_recording(code));
    for (size_t i = 0; i < code.size(); ++i) jit.recorder.record_instruction(code[i], i);
    const uint32_t id = *jit.recorder.finish_recording();
    if (!jit.compile_and_cache(jit.recorder.traces()[id])) {
        std::printf("%s: not compiled\n", name);
        return;
    }
    const types::Value args[2] = {types::Value::make_i64(6), types::Value::make_i64(7)};
    Use at_1000;
    for (uint64_t call = 1; call <= 100000; ++call) {
        auto r = jit.execute_trace(id, args);
        if (!r || !*r) {
            std::printf("%s: call %llu failed\n", name, static_cast<unsigned long long>(call));
            return;
        }
        if (call == 1000) at_1000 = arena_use();
    }
    const Use end = arena_use();
    std::printf("%-16s after 10^3 calls: mapped %7llu B, live %5llu B, %llu records;"
                " after 10^5: mapped %7llu B, live %5llu B, %llu records; ratio %.2f (target 1.00)\n",
                name, static_cast<unsigned long long>(at_1000.mapped), static_cast<unsigned long long>(at_1000.live),
                static_cast<unsigned long long>(at_1000.records), static_cast<unsigned long long>(end.mapped),
                static_cast<unsigned long long>(end.live), static_cast<unsigned long long>(end.records),
                static_cast<double>(end.mapped) / static_cast<double>(at_1000.mapped));
}

}  // namespace

int main() {
    std::vector<Instr> straight;
    for (uint16_t i = 0; i < 40; ++i)
        straight.push_back(Instr::BinOp{static_cast<uint16_t>(2 + i % 6), static_cast<uint8_t>(i % 3),
                                        static_cast<uint16_t>((i + 1) % 8), static_cast<uint16_t>(i % 2)});
    straight.push_back(Instr::Return{2});
    // s2 counts to s0 by one; s4 accumulates s2 * s1.
    const std::vector<Instr> loop{Instr::LoadI64{2, 0}, Instr::LoadI64{3, 1}, Instr::LoadI64{4, 0},
                                  Instr::BinOp{5, 12, 2, 0},  // s5 = s2 < s0
                                  Instr::JumpIfFalse{5, 4},   Instr::BinOp{6, 2, 2, 1},
                                  Instr::BinOp{4, 0, 4, 6},   Instr::BinOp{2, 0, 2, 3},
                                  Instr::Jump{-6},            Instr::Return{4}};
    run("straight line", straight);
    run("counted loop", loop);
    return 0;
}
