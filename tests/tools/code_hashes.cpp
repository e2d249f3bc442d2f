// The code every compiling road emits for a fixed corpus of seeded traces,
// one line per trace: a record of the bytes to compare before and after a
// change that must not alter them (a restructuring of the passes or of the
// analyses).
//
//   build/dev/tarquel_code_hashes > before.txt      (on the old tree)
//   build/dev/tarquel_code_hashes > after.txt       (on the new tree)
//   diff before.txt after.txt
//
// An argument keeps only the lines whose road starts with it
// (`tarquel_code_hashes full` for the full path alone). Lines read
// "<road> <corpus> <seed> <outcome>", the outcome being the FNV-1a hash of
// the bytes with their length, slot count and result kind, or the refusal.
// The bytes depend on the host's features (loop-head alignment, the
// reduction prelude), so compare records made on one machine. Code that
// calls a helper holds its absolute address (movabs rax, imm64), which moves
// from build to build and run to run: such an immediate that points into
// this program is hashed as a fixed placeholder.
//
// Roads:
//   full      compile_full_path (no placement), the corpora below;
//   translate the translator's entry (stencil road or full path), placed;
//   ssa       compile_trace_ssa of straight-line traces, and translate_from_ir
//             of generated SSA functions of every shape, with the road taken;
//   ssa-emit  the SSA code emitter alone (compile_ssa, no placement) on the
//             same functions, or its refusal;
//   global    the tracing JIT's Global-tier compilation;
//   kernel    every builder of the kernel generator (x86_emitter): each
//             elementwise and reduction member, the run-time-sized and fused
//             matrix products, and the AVX-512 product over a grid of sizes
//             that reaches each of its block, tail and immediate forms. The
//             bytes are built, never run, so they do not depend on the host.
// The byte-table tests pin whole functions by hand and need no record.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "phase3_jit/codegen/cpu_features.hpp"
#include "phase3_jit/exec.hpp"
#include "phase3_jit/full_path/full_path.hpp"
#include "phase3_jit/ssa/ssa.hpp"
#include "phase3_jit/translate.hpp"
#include "support/ssa_gen.hpp"
#include "support/trace_gen.hpp"
#include "tracing_jit/tracing_jit.hpp"
#include "x86_emitter/compiled_kernel.hpp"
#include "x86_emitter/elementwise.hpp"
#include "x86_emitter/reduce.hpp"

namespace {

using namespace phase3_jit;
using types::Instr;

const char *g_filter = "";

void line(const char *road, const char *corpus, uint64_t seed, const std::string &outcome) {
    if (std::strncmp(road, g_filter, std::strlen(g_filter)) != 0) return;
    std::printf("%s %s %llu %s\n", road, corpus, static_cast<unsigned long long>(seed), outcome.c_str());
}

// FNV-1a of the bytes, each helper address (a movabs rax immediate within
// a gigabyte of this function) read as eight 0xAA bytes.
uint64_t code_hash(std::span<const uint8_t> bytes) {
    std::vector<uint8_t> b(bytes.begin(), bytes.end());
    const auto here = reinterpret_cast<uint64_t>(&code_hash);
    for (size_t p = 0; p + 10 <= b.size(); ++p) {
        if (b[p] != 0x48 || b[p + 1] != 0xB8) continue;
        uint64_t v = 0;
        for (int k = 7; k >= 0; --k) v = v << 8 | b[p + 2 + k];
        if ((v > here ? v - here : here - v) < (uint64_t{1} << 30)) std::fill(b.begin() + p + 2, b.begin() + p + 10, 0xAA);
    }
    return fnv1a64(b.data(), b.size());
}

std::string code_outcome(std::span<const uint8_t> bytes, uint16_t slots, ResultKind kind) {
    char buf[96];
    std::snprintf(buf, sizeof buf, "h=%016llx n=%zu slots=%u kind=%s", static_cast<unsigned long long>(code_hash(bytes)),
                  bytes.size(), slots, result_kind_name(kind));
    return buf;
}

std::string record_outcome(const TranslatedFn &t) {
    if (t.failed()) return "failed";
    auto bytes = code_bytes(t);
    if (!bytes) return "unreadable";
    return code_outcome(*bytes, t.slot_count, t.result_kind());
}

types::CompiledFn function_of(std::vector<Instr> code, uint16_t params) {
    types::CompiledFn fn = compile_ops("corpus", std::move(code));
    fn.param_count = params;
    return fn;
}

void full(const char *corpus, uint64_t seed, const std::vector<Instr> &code, uint16_t params) {
    const types::CompiledFn fn = function_of(code, params);
    auto r = compile_full_path(fn);
    line("full", corpus, seed,
         r ? code_outcome(r->bytes, r->slot_count, r->result) : std::string("refused ") + full_path_refusal_text(r.error()));
    line("translate", corpus, seed, record_outcome(translate_record(fn)));
}

const char *road_name(SsaRoad r) { return r == SsaRoad::Emitter ? "emitter" : r == SsaRoad::Fallback ? "fallback" : "baseline"; }

// The road a compile took: the counter that moved.
template <typename F> std::string with_road(F &&compile) {
    uint64_t before[3];
    for (int r = 0; r < 3; ++r) before[r] = ssa_road_count(static_cast<SsaRoad>(r));
    std::string out = compile();
    for (int r = 0; r < 3; ++r)
        if (ssa_road_count(static_cast<SsaRoad>(r)) != before[r]) return out + " road=" + road_name(static_cast<SsaRoad>(r));
    return out;
}

tracing_jit::Trace trace_of(const std::vector<Instr> &code, uint64_t seed) {
    tracing_jit::Trace t;
    t.id = static_cast<uint32_t>(seed);
    for (size_t i = 0; i < code.size(); ++i) t.instrs.push_back({code[i].clone(), i});
    return t;
}

// ---- Kernel generator ----

void kernel(const char *builder, uint64_t variant, const x86_emitter::CompiledKernel &k) {
    char buf[96];
    std::snprintf(buf, sizeof buf, "h=%016llx n=%zu", static_cast<unsigned long long>(fnv1a64(k.code().data(), k.code().size())),
                  k.code().size());
    line("kernel", builder, variant, buf);
}

void kernels() {
    using x86_emitter::CompiledKernel;
    using x86_emitter::ElementwiseOp;
    using x86_emitter::ElementwiseUnaryOp;
    using x86_emitter::ReduceOp;
    // Every build writes the dump file: this run's own, removed at the end.
    const std::string dump = "/tmp/tarquel_code_hashes_" + std::to_string(::getpid()) + ".bin";
    x86_emitter::kernel_testing::set_dump_path(dump);
    for (uint8_t op = 0; op <= static_cast<uint8_t>(ElementwiseOp::Max); ++op) {
        const auto e = static_cast<ElementwiseOp>(op);
        kernel("elementwise", op, CompiledKernel::compile_elementwise(e));
        kernel("elementwise-avx2", op, CompiledKernel::compile_elementwise_avx2(e));
        kernel("elementwise-f64", op, CompiledKernel::compile_elementwise_f64(e));
        kernel("elementwise-avx2-f64", op, CompiledKernel::compile_elementwise_avx2_f64(e));
        kernel("elementwise-avx512-f64", op, CompiledKernel::compile_elementwise_avx512_f64(e));
    }
    for (uint8_t op = 0; op <= static_cast<uint8_t>(ElementwiseUnaryOp::Sqrt); ++op) {
        const auto u = static_cast<ElementwiseUnaryOp>(op);
        kernel("elementwise-unary", op, CompiledKernel::compile_elementwise_unary(u));
        kernel("elementwise-unary-avx2", op, CompiledKernel::compile_elementwise_unary_avx2(u));
    }
    for (uint8_t op = 0; op <= static_cast<uint8_t>(ReduceOp::Min); ++op) {
        kernel("reduce-avx2-f32", op, CompiledKernel::compile_reduce_avx2_f32(static_cast<ReduceOp>(op)));
        kernel("reduce-avx2-f64", op, CompiledKernel::compile_reduce_avx2_f64(static_cast<ReduceOp>(op)));
    }
    kernel("matmul", 0, CompiledKernel::compile_matmul());
    kernel("matmul-avx2", 0, CompiledKernel::compile_matmul_avx2());
    kernel("fused-matmul-bias-relu", 0, CompiledKernel::compile_fused_matmul_bias_relu());
    // The corpus names the sizes m x n x k; the number counts the builds.
    const uint64_t ms[] = {1, 5, 100000}, ks[] = {1, 7, 70000};
    const uint64_t ns[] = {1, 15, 16, 17, 48, 63, 64, 65, 127, 130, 1000, 100001};
    uint64_t variant = 0;
    for (uint64_t m : ms)
        for (uint64_t n : ns)
            for (uint64_t k : ks) {
                const std::string corpus = "matmul-avx512-" + std::to_string(m) + "x" + std::to_string(n) + "x" + std::to_string(k);
                kernel(corpus.c_str(), variant++, CompiledKernel::compile_matmul_avx512(m, n, k));
            }
    x86_emitter::kernel_testing::set_dump_path(std::nullopt);
    ::unlink(dump.c_str());
}

}  // namespace

int main(int argc, char **argv) {
    if (argc > 1) g_filter = argv[1];
    using tqtest::TraceGenOptions;

    // ---- Full path (and the translator's entry) ----
    for (uint64_t s = 1; s <= 200; ++s) full("default", s, tqtest::random_trace(s), 2);
    TraceGenOptions shapes;
    shapes.pass_shapes = true;
    for (uint64_t s = 1; s <= 200; ++s) full("pass-shapes", s, tqtest::random_trace(s, shapes), 2);
    TraceGenOptions scop;
    scop.scop_loops = scop.scop_long_trips = true;
    for (uint64_t s = 1; s <= 100; ++s) full("scop-loops", s, tqtest::random_trace(s, scop), 2);
    for (uint64_t s = 1; s <= 100; ++s) {
        const TraceGenOptions o = tqtest::param_traffic_options(s);
        full("param-traffic", s, tqtest::random_trace(s, o), o.param_count);
    }
    TraceGenOptions stencil;
    stencil.stencil_vocabulary = true;
    for (uint64_t s = 1; s <= 50; ++s) full("stencil-vocabulary", s, tqtest::random_trace(s, stencil), 2);
    TraceGenOptions long_int;
    long_int.integer_only = true;
    long_int.max_len = 300;
    long_int.slot_count = 16;
    for (uint64_t s = 1; s <= 50; ++s) full("long-integer", s, tqtest::random_trace(s, long_int), 2);
    TraceGenOptions long_mixed;
    long_mixed.pass_shapes = true;
    long_mixed.max_len = 600;
    long_mixed.slot_count = 24;
    for (uint64_t s = 1; s <= 50; ++s) full("long-mixed", s, tqtest::random_trace(s, long_mixed), 2);
    for (uint64_t s = 1; s <= 100; ++s) full("jumpy", s, tqtest::random_jumpy_trace(s), 2);

    // ---- SSA road ----
    TraceGenOptions straight;
    straight.allow_float = straight.allow_branches = straight.allow_loops = false;
    straight.integer_only = true;
    straight.max_len = 120;
    straight.slot_count = 14;
    for (uint64_t s = 1; s <= 100; ++s) {
        const std::vector<Instr> code = tqtest::random_trace(s, straight);
        line("ssa", "straight-trace", s, with_road([&] {
                 std::vector<Instr> copy;
                 for (const Instr &ins : code) copy.push_back(ins.clone());
                 auto t = compile_trace_ssa(std::move(copy), 2);
                 return record_outcome(t ? std::move(*t) : TranslatedFn::failure());
             }));
    }
    for (tqtest::SsaShape shape : tqtest::kSsaShapes) {
        tqtest::SsaGenOptions o;
        o.shape = shape;
        o.carried_kinds = false;
        o.ops_per_block = 3;
        const std::string corpus = std::string("shape-") + tqtest::ssa_shape_name(shape);
        for (uint64_t s = 1; s <= 40; ++s) {
            FlatIrFunction f = tqtest::random_ssa_function(s, o);
            FlatIrFunction g = f;
            line("ssa", corpus.c_str(), s, with_road([&] { return record_outcome(translate_from_ir(f)); }));
            auto r = compile_ssa(g, CPU_FEATURES->avx512f ? 32 : 16);
            line("ssa-emit", corpus.c_str(), s,
                 r ? code_outcome(r->bytes, r->slot_count, r->result) : std::string("refused ") + ssa_refusal_message(r.error()));
        }
    }

    // ---- The tracing JIT's Global tier ----
    for (uint64_t s = 1; s <= 100; ++s) {
        auto k = tracing_jit::compile_trace_global(trace_of(tqtest::random_trace(s, s % 2 ? straight : shapes), s));
        line("global", "straight-or-shapes", s, k ? record_outcome(k->code) : std::string("nothing"));
    }

    // ---- The kernel generator ----
    if (std::strncmp("kernel", g_filter, std::strlen(g_filter)) == 0) kernels();
    return 0;
}
