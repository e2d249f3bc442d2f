// The loop optimiser: its run time on long traces, and what its output does
// to the speed of compiled code.
//
//   cmake -S . -B build/bench -G Ninja -DTARQUEL_BUILD_BENCH=ON -DTARQUEL_BUILD_TESTS=OFF
//   cmake --build build/bench --target poly_opt_bench && build/bench/poly_opt_bench [loops]
//
// Run time: a trace of `loops` counted loops one after the other (default
// 1000, ten instructions each: about 10^4 instructions) and one twice as
// long, with the Server roofline figures. At that length the growth bound
// keeps every loop, so the figure covers extraction, the checks and the
// hints. Reference: extract_scop alone on the same trace (the driver's first
// step). Target: under 10 ms, growth at most 2.5.
//
// Code effect: a counted loop of 10^6 iterations with a four-instruction body
// (two operations and the increment; one operation for the prelude's shape), compiled by the full path as given and
// after the optimiser, each run as one call; median milliseconds and the ratio
// input / output (above 1: the output is faster). The first two bodies are
// ones the full path's reduction prelude does not take (a product recurrence,
// a float accumulator); the third is the prelude's shape (s := s + x counting
// up), where the input's loop runs in constant time and the figure measures
// the prelude, not the loop. Each row names the roofline decision that the
// Server figures give (memory-bound when the body loads and stores).
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "median_time.hpp"
#include "phase3_jit/exec.hpp"
#include "phase3_jit/full_path/full_path.hpp"
#include "phase3_jit/translate.hpp"
#include "polyhedral/internal.hpp"

namespace {

using types::Instr;
using types::Slot;
using bench::median_us;

// i := 0; n := trips; head: c := i < n; JumpIfFalse c -> exit; body;
// LoadI64 t := 1; i := i + t; Jump head. Slots 1..4 are i, n, c, t.
void counted_loop(std::vector<Instr> &code, int64_t trips, const std::function<void()> &body) {
    code.push_back(Instr::LoadI64{1, 0});
    code.push_back(Instr::LoadI64{2, trips});
    const size_t head = code.size();
    code.push_back(Instr::BinOp{3, 12, 1, 2});
    code.push_back(Instr::JumpIfFalse{3, 0});
    body();
    code.push_back(Instr::LoadI64{4, 1});
    code.push_back(Instr::BinOp{1, 0, 1, 4});
    const size_t back = code.size();
    code.push_back(Instr::Jump{static_cast<int32_t>(static_cast<int64_t>(head) - static_cast<int64_t>(back) - 1)});
    code[head + 1] = Instr::JumpIfFalse{3, static_cast<int32_t>(code.size() - head - 2)};
}

std::vector<Instr> many_loops(size_t loops) {
    std::vector<Instr> code;
    code.push_back(Instr::LoadI64{10, 0});
    for (size_t k = 0; k < loops; ++k)
        counted_loop(code, 16 + static_cast<int64_t>(k % 50), [&] {
            code.push_back(Instr::Load{11, 10});
            code.push_back(Instr::BinOp{12, 0, 11, 1});
            code.push_back(Instr::Store{10, 12});
        });
    code.push_back(Instr::Return{10});
    return code;
}

double run_ms(const std::vector<Instr> &code, std::vector<types::Value> args, std::string &result) {
    types::CompiledFn fn = phase3_jit::compile_ops("bench", code);
    fn.param_count = static_cast<uint16_t>(args.size());
    phase3_jit::TranslatedFn t = phase3_jit::translate_full(fn);
    if (t.failed()) {
        result = "refused";
        return 0;
    }
    const double us = median_us(
        [&] {
            auto r = phase3_jit::execute(t, args);
            result = r ? std::to_string(r->u64) : "error";
        },
        15);
    return us / 1000.0;
}

}  // namespace

int main(int argc, char **argv) {
    const size_t loops = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1000;
    const polyhedral::RooflineProfile server = polyhedral::kServerProfile;

    std::printf("optimiser run time\n%-14s %12s %12s %12s %8s %8s\n", "trace", "instructions", "optimiser",
                "extraction", "ratio", "growth");
    double previous = 0;
    for (size_t n : {loops, 2 * loops}) {
        const auto code = many_loops(n);
        size_t sink = 0;
        const double opt = median_us(
            [&] {
                std::vector<polyhedral::Guard> guards;
                sink += polyhedral::optimize_trace_polyhedral_with_profile_and_guards(
                            code, guards, server.peak_gflops, server.mem_bandwidth_gb_per_sec)
                            .instrs.size();
            },
            51);
        const double ex = median_us([&] { sink += polyhedral::extract_scop(code).has_value(); }, 51);
        char name[64];
        std::snprintf(name, sizeof name, "%zu loops", n);
        std::printf("%-14s %12zu %9.2f ms %9.2f ms %8.2f %8s\n", name, code.size(), opt / 1000, ex / 1000, opt / ex,
                    previous > 0 ? std::to_string(opt / previous).substr(0, 4).c_str() : "-");
        previous = opt;
        if (sink == 0) std::printf("(nothing)\n");
    }

    struct Body {
        const char *name;
        std::function<void(std::vector<Instr> &)> emit;
        Slot result;
    };
    // Slot 0 holds the argument 3; 5..8 are the body's.
    const Body bodies[] = {
        {"product recurrence p := p * x; q := q + p",
         [](std::vector<Instr> &c) {
             c.push_back(Instr::BinOp{5, 2, 5, 0});
             c.push_back(Instr::BinOp{6, 0, 6, 5});
         },
         6},
        {"float accumulator f := f + g; f := f * h",
         [](std::vector<Instr> &c) {
             c.push_back(Instr::BinOp{7, 0, 7, 8});
             c.push_back(Instr::BinOp{7, 2, 7, 9});
         },
         7},
        {"memory: Load x := a; s := s * x; Store a := s",
         [](std::vector<Instr> &c) {
             c.push_back(Instr::Load{5, 10});
             c.push_back(Instr::BinOp{6, 2, 6, 5});
             c.push_back(Instr::Store{10, 6});
         },
         6},
        {"prelude shape s := s + x",
         [](std::vector<Instr> &c) { c.push_back(Instr::BinOp{6, 0, 6, 0}); },
         6},
    };
    std::printf("\ncode effect, 10^6 iterations (median of 15 calls)\n%-48s %-8s %10s %10s %8s\n", "body",
                "decision", "input", "output", "ratio");
    for (const Body &b : bodies) {
        std::vector<Instr> code = {Instr::LoadI64{5, 1}, Instr::LoadI64{6, 0}, Instr::LoadF64{7, 0.5},
                                   Instr::LoadF64{8, 1e-9}, Instr::LoadF64{9, 0.999999}, Instr::LoadI64{10, 2}};
        counted_loop(code, 1'000'000, [&] { b.emit(code); });
        code.push_back(Instr::Return{b.result});
        std::vector<polyhedral::Guard> guards;
        const auto out = polyhedral::optimize_trace_polyhedral_with_profile_and_guards(
            code, guards, server.peak_gflops, server.mem_bandwidth_gb_per_sec);
        const auto scop = polyhedral::extract_scop(code);
        const bool compute = scop && polyhedral::is_compute_bound(*scop, server.peak_gflops,
                                                                  server.mem_bandwidth_gb_per_sec);
        std::string ra, rb;
        const std::vector<types::Value> args = {types::Value::make_i64(3)};
        const double in_ms = run_ms(code, args, ra), out_ms = run_ms(out.instrs, args, rb);
        std::printf("%-48s %-8s %7.3f ms %7.3f ms %7.2fx%s\n", b.name, compute ? "compute" : "memory", in_ms,
                    out_ms, out_ms > 0 ? in_ms / out_ms : 0.0, ra == rb ? "" : "  (results differ!)");
        std::printf("%-48s %zu -> %zu instructions\n", "", code.size(), out.instrs.size());
    }
    return 0;
}
