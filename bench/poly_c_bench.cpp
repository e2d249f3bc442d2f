// The C interface end to end: poly_optimize_trace (reading the wire bytes,
// the general pipeline, encoding the result) on a trace of `loops` counted
// loops (default 1000, about 10^4 instructions) and on one twice as long,
// with the default configuration and with every flag on (mixed precision
// Int8, adjoint). Reference: the loop optimiser's driver alone on the same
// instruction list. Target: under 15 ms, growth with the length at most 2.5.
//
//   cmake -S . -B build/bench -G Ninja -DTARQUEL_BUILD_BENCH=ON -DTARQUEL_BUILD_TESTS=OFF
//   cmake --build build/bench --target poly_c_bench && build/bench/poly_c_bench [loops]
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "c_interface/poly.h"
#include "median_time.hpp"
#include "polyhedral/polyhedral.hpp"

namespace {

using types::Instr;

// Loops of ten instructions: i := 0; n := trips; c := i < n; JumpIfFalse;
// x := load; y := x + i; store; t := 1; i := i + t; Jump.
std::vector<Instr> many_loops(size_t loops) {
    std::vector<Instr> code;
    code.push_back(Instr::LoadI64{10, 0});
    for (size_t k = 0; k < loops; ++k) {
        code.push_back(Instr::LoadI64{1, 0});
        code.push_back(Instr::LoadI64{2, 16 + static_cast<int64_t>(k % 50)});
        code.push_back(Instr::BinOp{3, 12, 1, 2});
        code.push_back(Instr::JumpIfFalse{3, 6});
        code.push_back(Instr::Load{11, 10});
        code.push_back(Instr::BinOp{12, 0, 11, 1});
        code.push_back(Instr::Store{10, 12});
        code.push_back(Instr::LoadI64{4, 1});
        code.push_back(Instr::BinOp{1, 0, 1, 4});
        code.push_back(Instr::Jump{-8});
    }
    code.push_back(Instr::Return{10});
    return code;
}

struct Figures {
    double c_ms, ref_ms;
    size_t instrs;
};

Figures measure(size_t loops, const PolyConfig *cfg) {
    const auto code = many_loops(loops);
    const auto bytes = types::serialize_stream(code);
    if (!bytes) std::abort();
    const double c_us = bench::median_us(
        [&] {
            PolyResult r = poly_optimize_trace(bytes->data(), bytes->size(), cfg);
            if (r.instr_count == 0) std::abort();
            poly_free_result(&r);
        },
        9);
    const double ref_us = bench::median_us(
        [&] {
            std::vector<polyhedral::Guard> g;
            auto b = polyhedral::optimize_trace_polyhedral_with_profile_and_guards(code, g, 3072.0, 200.0);
            if (b.instrs.empty()) std::abort();
        },
        9);
    return {c_us / 1000.0, ref_us / 1000.0, code.size()};
}

}  // namespace

int main(int argc, char **argv) {
    const size_t loops = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1000;
    PolyConfig all{};
    all.target = 0;
    all.element_type = 4;
    all.element_bytes = 4;
    all.enable_flash_attention = all.enable_transcendental_fusion = all.enable_double_buffering = 1;
    all.enable_mixed_precision = all.enable_ad = 1;
    const struct {
        const char *name;
        const PolyConfig *cfg;
    } rows[] = {{"defaults", nullptr}, {"every flag", &all}};
    std::printf("%-12s %8s %12s %12s %10s %8s\n", "config", "instrs", "c_iface_ms", "optimiser_ms", "ratio", "growth");
    for (const auto &row : rows) {
        const Figures a = measure(loops, row.cfg), b = measure(2 * loops, row.cfg);
        std::printf("%-12s %8zu %12.3f %12.3f %10.2f %8s\n", row.name, a.instrs, a.c_ms, a.ref_ms, a.c_ms / a.ref_ms, "");
        std::printf("%-12s %8zu %12.3f %12.3f %10.2f %8.2f\n", row.name, b.instrs, b.c_ms, b.ref_ms, b.c_ms / b.ref_ms,
                    b.c_ms / a.c_ms);
    }
    return 0;
}
