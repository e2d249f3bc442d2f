// Cost of the tracing JIT's rewrites against the translation they precede:
// recording (the plan over the whole list, then one instruction at a time)
// plus constant propagation of a 200-instruction trace, against translating
// the propagated list, both measured in the same run. The target is at most
// 20 % of the translation time.
//
//   cmake -S . -B build/bench -G Ninja -DTARQUEL_BUILD_BENCH=ON -DTARQUEL_BUILD_TESTS=OFF
//   cmake --build build/bench --target tracing_jit_bench && build/bench/tracing_jit_bench [rounds]
//
// Two traces: integer only (the class analysis is skipped), and the same with
// float slots (the plan runs the class analysis and the rewritten list's
// classes are checked). Each figure is the median over the rounds.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "phase3_jit/memory/arena.hpp"
#include "phase3_jit/translate.hpp"
#include "tracing_jit/tracing_jit.hpp"

namespace {

using types::Instr;
using Clock = std::chrono::steady_clock;

Instr bin(uint8_t op, uint16_t d, uint16_t a, uint16_t b) { return Instr::BinOp{d, op, a, b}; }

// 200 instructions over 24 slots: constants 0, 1 and others, repeated
// expressions, self-updates, a counted loop around the middle part, and, with
// `floats`, float constants, float arithmetic and a square root.
std::vector<Instr> make_trace(bool floats) {
    std::vector<Instr> c;
    c.push_back(Instr::LoadI64{2, 0});
    c.push_back(Instr::LoadI64{3, 1});
    c.push_back(Instr::LoadI64{4, 5});    // loop counter
    c.push_back(Instr::LoadI64{5, 1});    // its step
    if (floats) {
        c.push_back(Instr::LoadF64{20, 1.5});
        c.push_back(Instr::LoadF64{21, -0.25});
    }
    const size_t head = c.size();
    uint64_t x = 12345;
    auto next = [&] { return x = x * 6364136223846793005ull + 1442695040888963407ull, x >> 33; };
    const uint8_t ops[] = {0, 1, 2, 5, 6, 7, 12, 18, 19, 0, 2};
    while (c.size() < 196) {
        const uint16_t d = static_cast<uint16_t>(6 + next() % 12);
        const uint16_t a = static_cast<uint16_t>(next() % 18), b = static_cast<uint16_t>(next() % 18);
        switch (next() % 8) {
        case 0: c.push_back(bin(0, d, a, 2)); break;             // x + 0
        case 1: c.push_back(bin(2, d, a, 3)); break;             // x * 1
        case 2: c.push_back(bin(0, d, a, b)); c.push_back(bin(0, static_cast<uint16_t>(d + 1), b, a)); break;
        case 3: c.push_back(Instr::LoadI64{d, static_cast<int64_t>(next() % 100)}); break;
        case 4:
            if (floats) {
                c.push_back(bin(0, 22, 20, 21));
                c.push_back(Instr::UnOp{23, 6, 22});
                break;
            }
            [[fallthrough]];
        default: c.push_back(bin(ops[next() % std::size(ops)], d, a, b)); break;
        }
    }
    c.resize(196);  // 200 with the four below
    // Loop back to the head while the counter is positive.
    c.push_back(bin(1, 4, 4, 5));
    c.push_back(Instr::JumpIfTrue{4, static_cast<int32_t>(head) - static_cast<int32_t>(c.size()) - 1});
    c.push_back(bin(0, 0, 6, 7));
    c.push_back(Instr::Return{0});
    return c;
}

double us(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

void run(const char *name, const std::vector<Instr> &code, int rounds) {
    std::vector<double> rewrite, translate;
    size_t changed = 0;
    for (int r = 0; r < rounds; ++r) {
        const auto t0 = Clock::now();
        tracing_jit::TraceRecorder rec;
        rec.start_recording(tracing_jit::plan_recording(code));
        for (size_t i = 0; i < code.size(); ++i) rec.record_instruction(code[i], i);
        const uint32_t id = *rec.finish_recording();
        const auto prop = tracing_jit::TraceCompiler::optimize_trace(rec.traces()[id].instrs);
        const auto t1 = Clock::now();

        std::vector<Instr> list;
        list.reserve(prop.size());
        for (const auto &ti : prop) list.push_back(ti.instr);
        changed = 0;
        for (size_t i = 0; i < code.size(); ++i) changed += !(list[i] == code[i]);
        const types::CompiledFn fn = phase3_jit::compile_ops("bench", std::move(list));
        const auto t2 = Clock::now();
        phase3_jit::TranslatedFn t = phase3_jit::translate_record(fn);
        const auto t3 = Clock::now();
        if (t.failed()) {
            std::fprintf(stderr, "%s: translation failed\n", name);
            std::exit(1);
        }
        rewrite.push_back(us(t1 - t0));
        translate.push_back(us(t3 - t2));
    }
    const double rw = median(rewrite), tr = median(translate);
    std::printf("%-14s %zu instructions, %zu rewritten\n", name, code.size(), changed);
    std::printf("  %-36s %8.2f us\n", "record + propagate", rw);
    std::printf("  %-36s %8.2f us  (reference)\n", "translate", tr);
    std::printf("  %-36s %8.1f %%  (target at most 20 %%)\n", "ratio", 100.0 * rw / tr);
}

}  // namespace

int main(int argc, char **argv) {
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 2000;
    if (rounds <= 0 || rounds > 100000) {
        std::fprintf(stderr, "rounds must be 1..100000\n");
        return 2;
    }
    std::printf("tracing JIT rewrites against translation, median of %d rounds\n", rounds);
    run("integer trace", make_trace(false), rounds);
    run("float trace", make_trace(true), rounds);
    return 0;
}
