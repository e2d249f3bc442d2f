// Code quality and compile latency of the SSA road's code: the pass driver
// (translate_from_ir: SCCP, value numbering, GVN, LICM, layout) and the SSA
// code emitter it hands the function to (translate_ssa, which runs no pass).
//
//   cmake -S . -B build/bench -G Ninja -DTARQUEL_BUILD_BENCH=ON -DTARQUEL_BUILD_TESTS=OFF
//   cmake --build build/bench --target ssa_emit_bench && build/bench/ssa_emit_bench
//
// Code quality: three straight-line integer expressions, called directly
// through the slot-array convention in a loop, ns per call:
//   plain     300 operations over 4 parameters;
//   repeated  the same length, every third operation repeating an earlier
//             one (value numbering turns it into a copy);
//   victims   300 operations over 12 parameters that stay live to the end,
//             so more values live than there are registers.
// Each is compiled three ways: translate_from_ir; translate_full on the
// equivalent instruction list; and g++ -O2 on the same expression as C
// (built when the bench runs, loaded with dlopen). The call time of an
// empty function of each road, measured in the same run, is subtracted.
// Every operation reads the previous result, so no value goes unread.
//
// Compile latency: translate_from_ir of 20-, 200- and 2000-operation
// functions (the copy of the function made outside the timing), median
// microseconds.
#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "phase3_jit/exec.hpp"
#include "phase3_jit/full_path/full_path.hpp"
#include "phase3_jit/ssa/ssa.hpp"

namespace {

using namespace phase3_jit;
using Clock = std::chrono::steady_clock;
using Entry = uint64_t (*)(uint64_t *);

struct Op {
    uint8_t code;  // a BinOp code
    uint32_t a, b; // value ids: parameters first, then one per operation
};

struct Expr {
    uint32_t params;
    std::vector<Op> ops;
};

uint64_t mix(uint64_t &s) {
    uint64_t z = (s += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

// add, sub, mul, and, or, xor, shl, shr, lt, min, max
constexpr uint8_t kCodes[] = {0, 1, 2, 5, 6, 7, 8, 9, 12, 18, 19};

// Operation i reads value P + i - 1 (the previous result; parameter 0 for
// the first) and a random earlier value. `repeat`: every third operation
// is the previous one again (same code, same operands). `all_params`: the
// second operand cycles through the parameters, so all of them live to the
// end.
Expr make_expr(uint32_t params, size_t n, bool repeat, bool all_params, uint64_t seed) {
    Expr e{params, {}};
    uint64_t s = seed;
    for (size_t i = 0; i < n; ++i) {
        const uint32_t prev = params + static_cast<uint32_t>(i) - 1;
        if (repeat && i % 3 == 2) {
            // The previous operation again: same code, same operands.
            e.ops.push_back(e.ops[i - 1]);
            continue;
        }
        Op op;
        op.code = kCodes[mix(s) % std::size(kCodes)];
        op.a = i == 0 ? 0 : prev;
        op.b = all_params ? static_cast<uint32_t>(i % params) : static_cast<uint32_t>(mix(s) % (prev + 1));
        e.ops.push_back(op);
    }
    return e;
}

FlatIrFunction to_ssa(const Expr &e) {
    FlatIrFunction f;
    f.name = "bench";
    for (uint32_t p = 0; p < e.params; ++p) f.params.push_back({p, IrType::i64()});
    FlatBlock b;
    b.id = 0;
    for (size_t i = 0; i < e.ops.size(); ++i) {
        FlatInstr ins;
        ins.op = IrOp::BinOp{e.ops[i].a, e.ops[i].b, e.ops[i].code};
        ins.result = ins.dst = e.params + static_cast<ValueId>(i);
        b.instrs.push_back(std::move(ins));
    }
    FlatInstr r;
    r.op = IrOp::Return{e.ops.empty() ? std::optional<ValueId>() : e.params + static_cast<ValueId>(e.ops.size() - 1)};
    b.instrs.push_back(std::move(r));
    f.blocks.push_back(std::move(b));
    return f;
}

types::CompiledFn to_trace(const Expr &e) {
    types::CompiledFn fn;
    fn.name = "bench";
    for (size_t i = 0; i < e.ops.size(); ++i)
        fn.code.push_back(types::Instr::BinOp{static_cast<types::Slot>(e.params + i), e.ops[i].code,
                                              static_cast<types::Slot>(e.ops[i].a),
                                              static_cast<types::Slot>(e.ops[i].b)});
    if (e.ops.empty()) fn.code.push_back(types::Instr::ReturnVoid{});
    else fn.code.push_back(types::Instr::Return{static_cast<types::Slot>(e.params + e.ops.size() - 1)});
    fn.num_regs = static_cast<uint16_t>(e.params + e.ops.size() + 1);
    fn.param_count = static_cast<uint16_t>(e.params);
    return fn;
}

std::string to_c(const Expr &e, const std::string &name) {
    std::string s = "unsigned long long " + name + "(unsigned long long *x) {\n";
    for (uint32_t p = 0; p < e.params; ++p)
        s += "  unsigned long long v" + std::to_string(p) + " = x[" + std::to_string(p) + "];\n";
    for (size_t i = 0; i < e.ops.size(); ++i) {
        const std::string a = "v" + std::to_string(e.ops[i].a), b = "v" + std::to_string(e.ops[i].b);
        const std::string sa = "(long long)" + a, sb = "(long long)" + b;
        std::string x;
        switch (e.ops[i].code) {
        case 0: x = a + " + " + b; break;
        case 1: x = a + " - " + b; break;
        case 2: x = a + " * " + b; break;
        case 5: x = a + " & " + b; break;
        case 6: x = a + " | " + b; break;
        case 7: x = a + " ^ " + b; break;
        case 8: x = a + " << (" + b + " & 63)"; break;
        case 9: x = "(unsigned long long)(" + sa + " >> (" + b + " & 63))"; break;
        case 12: x = "(unsigned long long)(" + sa + " < " + sb + ")"; break;
        case 18: x = sa + " < " + sb + " ? " + a + " : " + b; break;
        default: x = sa + " > " + sb + " ? " + a + " : " + b; break;
        }
        s += "  unsigned long long v" + std::to_string(e.params + i) + " = " + x + ";\n";
    }
    s += "  return " + (e.ops.empty() ? std::string("0") : "v" + std::to_string(e.params + e.ops.size() - 1)) +
         ";\n}\n";
    return s;
}

double ns_per_call(Entry f, uint64_t *slots, uint64_t &sink) {
    constexpr int kCalls = 200000;
    double best = 1e30;
    for (int round = 0; round < 7; ++round) {
        const auto t0 = Clock::now();
        for (int i = 0; i < kCalls; ++i) sink += f(slots);
        const double ns = std::chrono::duration<double, std::nano>(Clock::now() - t0).count() / kCalls;
        best = std::min(best, ns);
    }
    return best;
}

Entry entry_of(const TranslatedFn &fn) {
    auto e = prepare_call(fn);
    if (!e) {
        std::fprintf(stderr, "no entry: %s\n", e.error().message.c_str());
        std::exit(1);
    }
    return *e;
}

}  // namespace

int main() {
    struct Case {
        const char *name;
        Expr e;
    };
    const Case cases[] = {
        {"empty", Expr{4, {}}},
        {"plain", make_expr(4, 300, false, false, 11)},
        {"repeated", make_expr(4, 300, true, false, 11)},
        {"victims", make_expr(12, 300, false, true, 13)},
    };

    // The g++ -O2 side, built now.
    std::string src;
    for (const Case &c : cases) src += to_c(c.e, std::string("f_") + c.name);
    const std::string dir = "/tmp/tq_ssa_emit_bench_" + std::to_string(getpid());
    std::system(("mkdir -p " + dir).c_str());
    std::ofstream(dir + "/expr.c") << src;
    if (std::system(("gcc -O2 -shared -fPIC -o " + dir + "/expr.so " + dir + "/expr.c").c_str()) != 0) {
        std::fprintf(stderr, "gcc failed\n");
        return 1;
    }
    void *lib = dlopen((dir + "/expr.so").c_str(), RTLD_NOW);
    if (!lib) {
        std::fprintf(stderr, "dlopen: %s\n", dlerror());
        return 1;
    }

    uint64_t sink = 0;
    double empty[3] = {0, 0, 0};
    std::printf("%-10s %10s %10s %10s %10s %10s\n", "ns/call", "ssa", "full", "g++ -O2", "ssa/full", "ssa/g++");
    for (const Case &c : cases) {
        FlatIrFunction f = to_ssa(c.e);
        const uint64_t emitted = ssa_road_count(SsaRoad::Emitter);
        TranslatedFn ssa = translate_from_ir(f);
        TranslatedFn full = translate_full(to_trace(c.e));
        if (ssa.failed() || full.failed() || ssa_road_count(SsaRoad::Emitter) == emitted) {
            std::fprintf(stderr, "%s: %s failed\n", c.name, full.failed() ? "translate_full" : "the SSA emitter");
            return 1;
        }
        auto native = reinterpret_cast<Entry>(dlsym(lib, (std::string("f_") + c.name).c_str()));
        SlotArray slots(std::max<size_t>(ssa.slot_count, full.slot_count));
        for (uint32_t p = 0; p < c.e.params; ++p) slots.slots()[p] = 0x9E3779B97F4A7C15ull * (p + 3);
        std::vector<uint64_t> args(slots.slots(), slots.slots() + c.e.params);
        const Entry fs[3] = {entry_of(ssa), entry_of(full), native};
        uint64_t results[3];
        for (int k = 0; k < 3; ++k) {
            results[k] = fs[k](slots.slots());
            std::copy(args.begin(), args.end(), slots.slots());
        }
        if (results[0] != results[1] || results[0] != results[2])
            std::printf("%s: results differ: %llx %llx %llx\n", c.name, (unsigned long long)results[0],
                        (unsigned long long)results[1], (unsigned long long)results[2]);
        double t[3];
        for (int k = 0; k < 3; ++k) t[k] = ns_per_call(fs[k], slots.slots(), sink);
        if (std::string(c.name) == "empty") {
            std::copy(t, t + 3, empty);
            std::printf("%-10s %10.2f %10.2f %10.2f   (subtracted below)\n", c.name, t[0], t[1], t[2]);
            continue;
        }
        for (int k = 0; k < 3; ++k) t[k] = std::max(t[k] - empty[k], 0.01);
        std::printf("%-10s %10.2f %10.2f %10.2f %10.2f %10.2f\n", c.name, t[0], t[1], t[2], t[0] / t[1], t[0] / t[2]);
    }
    std::printf("targets: plain ssa/full <= 1.5, ssa/g++ <= 2.5; repeated ssa/full <= 1.0\n\n");

    std::printf("%-12s %12s\n", "compile", "median us");
    for (size_t n : {20, 200, 2000}) {
        const FlatIrFunction f = to_ssa(make_expr(4, n, false, false, 17));
        std::vector<double> us;
        for (int round = 0; round < 201; ++round) {
            FlatIrFunction g = f;
            const auto t0 = Clock::now();
            TranslatedFn out = translate_from_ir(g);
            us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
            if (out.failed()) {
                std::fprintf(stderr, "compile of %zu operations failed\n", n);
                return 1;
            }
        }
        std::nth_element(us.begin(), us.begin() + us.size() / 2, us.end());
        std::printf("%-12zu %12.1f\n", n, us[us.size() / 2]);
    }
    std::printf("target: below 100 us at 200 operations\n");
    std::system(("rm -rf " + dir).c_str());
    return sink == 42 ? 2 : 0;
}
