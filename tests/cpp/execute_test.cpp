// Translating traces by the stencil road and running them: results and their
// kinds, the division guards, jumps and loops, argument cells, slot arrays,
// integrity, thread binding and use counting; and a differential run against
// the reference evaluator.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <thread>

#include "phase3_jit/exec.hpp"
#include "phase3_jit/memory/arena_testing.hpp"
#include "phase3_jit/full_path/full_path.hpp"
#include "phase3_jit/stencil/stencils.hpp"
#include "phase3_jit/translate.hpp"
#include "support/reference_eval.hpp"
#include "support/trace_build.hpp"
#include "support/trace_gen.hpp"
#include "support/full_path_run.hpp"
#include "support/mixed_diff.hpp"

namespace {

using namespace phase3_jit;
using types::Instr;
using types::Value;
using I = types::Instr;
using Tag = Value::Tag;

constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

I binop(uint16_t dst, uint8_t op, uint16_t lhs, uint16_t rhs) { return I::BinOp{dst, op, lhs, rhs}; }
I unop(uint16_t dst, uint8_t op, uint16_t src) { return I::UnOp{dst, op, src}; }

TranslatedFn compile(std::vector<Instr> code) { return translate_record(compile_ops("t", std::move(code))); }

std::vector<Value> i64s(std::initializer_list<int64_t> xs) {
    std::vector<Value> v;
    for (int64_t x : xs) v.push_back(Value::make_i64(x));
    return v;
}

std::string show(const types::Result<Value, types::RuntimeError> &r) {
    if (!r) return r.error().debug();
    const Value &v = *r;
    switch (v.tag) {
    case Tag::I32: return "I32 " + std::to_string(v.i32);
    case Tag::I64: return "I64 " + std::to_string(v.i64);
    case Tag::F64: return "F64 " + std::to_string(v.f64);
    default: return std::string(types::value_tag_name(v.tag)) + " ?";
    }
}

// A sum loop: slot 0 = n (parameter), 1 = acc, 2 = one.
std::vector<Instr> sum_loop() {
    return {I::LoadZero{1},          I::LoadI64{2, 1},       I::JumpIfFalse{0, 3},
            binop(1, 0, 1, 0),       binop(0, 1, 0, 2),      I::Jump{-4},
            I::Return{1}};
}

struct RunCase {
    const char *what;
    std::vector<Instr> code;
    std::vector<Value> args;
    const char *want;  // show() text
};

TEST(Execute, StencilRoadResults) {
    const int64_t p40 = int64_t{1} << 40;
    const RunCase cases[] = {
        {"add is 64-bit", {binop(0, 0, 0, 1), I::Return{0}}, i64s({p40, 5}), "I64 1099511627781"},
        {"add wraps", {binop(0, 0, 0, 1), I::Return{0}}, i64s({kMax, 1}), "I64 -9223372036854775808"},
        {"mul", {binop(2, 2, 0, 1), I::Return{2}}, i64s({-3, 7}), "I64 -21"},
        {"div truncates", {binop(2, 3, 0, 1), I::Return{2}}, i64s({-7, 2}), "I64 -3"},
        {"rem takes the dividend's sign", {binop(2, 4, 0, 1), I::Return{2}}, i64s({-7, 2}), "I64 -1"},
        {"MIN / -1", {binop(2, 3, 0, 1), I::Return{2}}, i64s({kMin, -1}), "I64 -9223372036854775808"},
        {"MIN rem -1", {binop(2, 4, 0, 1), I::Return{2}}, i64s({kMin, -1}), "I64 0"},
        {"x / -1", {binop(2, 3, 0, 1), I::Return{2}}, i64s({5, -1}), "I64 -5"},
        {"div by zero", {binop(2, 3, 0, 1), I::Return{2}}, i64s({1, 0}), "DivisionByZero"},
        {"rem by zero", {binop(2, 4, 0, 1), I::Return{2}}, i64s({1, 0}), "DivisionByZero"},
        {"zero divisor stops the run before later stores",
         {I::LoadI64{3, 9}, binop(2, 3, 0, 1), I::LoadI64{3, 4}, I::Return{3}}, i64s({1, 0}), "DivisionByZero"},
        {"shr is arithmetic", {binop(2, 9, 0, 1), I::Return{2}}, i64s({-16, 2}), "I64 -4"},
        {"shift counts are taken mod 64", {binop(2, 8, 0, 1), I::Return{2}}, i64s({1, 65}), "I64 2"},
        {"not of non-zero", {unop(1, 1, 0), I::Return{1}}, i64s({5}), "I32 0"},
        {"not of zero", {unop(1, 1, 0), I::Return{1}}, i64s({0}), "I32 1"},
        {"neg MIN stays MIN", {unop(1, 0, 0), I::Return{1}}, i64s({kMin}), "I64 -9223372036854775808"},
        {"lt is signed", {binop(2, 12, 0, 1), I::Return{2}}, i64s({-1, 0}), "I32 1"},
        {"eq", {binop(2, 10, 0, 1), I::Return{2}}, i64s({3, 4}), "I32 0"},
        {"LoadI64 2^40", {I::LoadI64{0, p40}, I::Return{0}}, {}, "I64 1099511627776"},
        {"LoadI64 MIN", {I::LoadI64{0, kMin}, I::Return{0}}, {}, "I64 -9223372036854775808"},
        {"LoadI32 -1", {I::LoadI32{0, -1}, I::Return{0}}, {}, "I32 -1"},
        {"LoadBool", {I::LoadBool{0, true}, I::Return{0}}, {}, "I32 1"},
        {"Op12 copies", {I::Op12{1, 7, 0}, I::Return{1}}, i64s({p40}), "I64 1099511627776"},
        {"Store and Load copy slots", {I::Store{3, 0}, I::Load{4, 3}, I::Return{4}}, i64s({-9}), "I64 -9"},
        {"empty trace", {}, {}, "I32 0"},
        {"ReturnVoid", {I::LoadI64{0, 5}, I::ReturnVoid{}}, {}, "I32 0"},
        {"falling off the end returns 0", {I::LoadI64{0, 5}}, i64s({3}), "I32 0"},
        {"jump to n returns 0", {I::LoadI64{1, 7}, I::JumpIfTrue{0, 1}, I::Return{1}}, i64s({1}), "I64 0"},
        {"...and not taken", {I::LoadI64{1, 7}, I::JumpIfTrue{0, 1}, I::Return{1}}, i64s({0}), "I64 7"},
        {"sum loop", sum_loop(), i64s({10}), "I64 55"},
        {"sum loop, zero trips", sum_loop(), i64s({0}), "I64 0"},
        {"loop result above 2^31 is not truncated",
         {I::LoadI64{1, 1}, I::LoadI64{2, 1}, binop(1, 0, 1, 1), binop(0, 1, 0, 2), I::JumpIfTrue{0, -3},
          I::Return{1}},
         i64s({40}), "I64 1099511627776"},
    };
    for (const auto &c : cases) {
        ASSERT_TRUE(compile_stencils(c.code).ok()) << c.what;
        TranslatedFn fn = compile(c.code);
        ASSERT_FALSE(fn.failed()) << c.what;
        EXPECT_EQ(fn.kind, TranslatedFn::Code) << c.what;
        EXPECT_EQ(show(execute(fn, c.args)), c.want) << c.what;
    }
}

TEST(Execute, TranslationRefusals) {
    struct Case {
        const char *what;
        std::vector<Instr> code;
    };
    const Case cases[] = {
        {"slot 65535", {I::LoadI64{65535, 1}, I::Return{0}}},
        {"jump past n", {I::Jump{1}}},
        {"jump below 0", {I::JumpIfTrue{0, -2}}},
    };
    for (const auto &c : cases) EXPECT_TRUE(compile(c.code).failed()) << c.what;

    // What the stencil road does not take goes down the full path.
    TranslatedFn fl = compile({I::LoadF64{0, 1.5}, I::LoadF64{1, 2.25}, binop(2, 0, 0, 1), I::Return{2}});
    EXPECT_EQ(show(execute(fl, {})), "F64 3.750000");
    TranslatedFn ne = compile({binop(2, 11, 0, 1), I::Return{2}});
    EXPECT_EQ(show(execute(ne, i64s({1, 2}))), "I32 1");

    TranslatedFn failed = compile({I::Jump{1}});
    auto r = execute(failed, {});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, types::RuntimeError::Kind::InvalidOperation);
}

TEST(Execute, ArgumentCells) {
    // [Return 0] reads the parameter as a 64-bit integer: the cell as written.
    TranslatedFn fn = compile({I::Return{0}});
    auto cell = [&](Value v) { return static_cast<uint64_t>(execute(fn, {&v, 1})->i64); };
    auto with = [](Tag t, auto set) {
        Value v = Value::make_i64(0);
        v.tag = t;
        set(v);
        return v;
    };
    EXPECT_EQ(cell(with(Tag::I8, [](Value &v) { v.i8 = -1; })), ~uint64_t{0});
    EXPECT_EQ(cell(with(Tag::I16, [](Value &v) { v.i16 = -2; })), static_cast<uint64_t>(-2));
    EXPECT_EQ(cell(Value::make_i32(-3)), static_cast<uint64_t>(-3));
    EXPECT_EQ(cell(with(Tag::U8, [](Value &v) { v.u8 = 255; })), 255u);
    EXPECT_EQ(cell(with(Tag::U16, [](Value &v) { v.u16 = 65535; })), 65535u);
    EXPECT_EQ(cell(with(Tag::U32, [](Value &v) { v.u32 = 0xFFFFFFFF; })), 0xFFFFFFFFu);
    EXPECT_EQ(cell(with(Tag::U64, [](Value &v) { v.u64 = ~uint64_t{0}; })), ~uint64_t{0});
    EXPECT_EQ(cell(Value::make_f64(1.5)), 0x3FF8000000000000u);
    EXPECT_EQ(cell(Value::make_f32(1.0f)), 0x3F800000u);
    EXPECT_EQ(cell(Value::make_bool(true)), 1u);
}

TEST(Execute, SlotArrays) {
    {
        SlotArray a(224);
        EXPECT_EQ(a.size(), 256u);
        EXPECT_FALSE(a.on_heap());
        EXPECT_EQ(a.error_code(), 0u);
    }
    {
        SlotArray a(225);
        EXPECT_EQ(a.size(), 257u);
        EXPECT_TRUE(a.on_heap());
        for (size_t i = 0; i < a.size(); ++i) ASSERT_EQ(a.slots()[i], 0u);
    }
    // A trace naming slot 224 needs 225 slots; arguments reach slot 224 and
    // extra arguments beyond slot_count + 32 are dropped, not written past the array.
    TranslatedFn fn = compile({I::Return{224}});
    EXPECT_EQ(fn.slot_count, 225);
    std::vector<Value> args(400, Value::make_i64(1));
    args[224] = Value::make_i64(77);
    EXPECT_EQ(show(execute(fn, args)), "I64 77");

    // num_regs smaller than the slots named does not shrink the array.
    types::CompiledFn cf = compile_ops("t", {I::LoadI64{300, 5}, I::Return{300}});
    cf.num_regs = 1;
    TranslatedFn small = translate_record(cf);
    EXPECT_EQ(small.slot_count, 301);
    EXPECT_EQ(show(execute(small, {})), "I64 5");
}

// Only the cells the code can address are zeroed, but those always are, even
// where an earlier array left its room dirty.
TEST(Execute, SlotArraysZeroTheAddressableCells) {
    for (size_t slot_count : {0u, 2u, 100u, 223u, 224u, 300u}) {
        for (int round = 0; round < 3; ++round) {
            SlotArray a(slot_count);
            ASSERT_GE(a.size(), 256u);
            ASSERT_GE(a.size(), slot_count + 32);
            ASSERT_EQ(a.error_code(), 0u);
            for (size_t i = 0; i < slot_count + 32; ++i) ASSERT_EQ(a.slots()[i], 0u) << slot_count << " " << i;
            std::fill(a.slots() - 1, a.slots() + a.size(), ~uint64_t{0});
        }
    }
    for (int round = 0; round < 3; ++round) {
        SlotArray a(2, 200);
        ASSERT_EQ(a.size(), 256u);
        for (size_t i = 0; i < 200; ++i) ASSERT_EQ(a.slots()[i], 0u) << i;
        std::fill(a.slots() - 1, a.slots() + a.size(), ~uint64_t{0});
    }
}

// After the first runs the call takes the short way; every check still holds:
// code whose page was made writable again is sealed before it runs, and the
// code refuses other threads and an ended arena.
TEST(Execute, WarmKernelsKeepTheirChecks) {
    arena_testing::Config c = arena_testing::production_config();
    c.mode = arena_testing::Mode::SingleMapped;
    arena_testing::set_config(c);
    arena_testing::drop_thread_arena();
    {
        TranslatedFn fn = compile({binop(0, 0, 0, 1), I::Return{0}});
        ASSERT_FALSE(fn.failed());
        if (fn.code.kind() == ExecMem::Arena) {
            for (int i = 0; i < 3; ++i) ASSERT_EQ(show(execute(fn, i64s({i, 2}))), "I64 " + std::to_string(i + 2));
            for (int i = 0; i < 20; ++i) {  // each placement reopens the page fn lives on
                TranslatedFn other = compile({binop(0, 2, 0, 1), I::Return{0}});
                EXPECT_EQ(show(execute(fn, i64s({i, 5}))), "I64 " + std::to_string(i + 5));
                EXPECT_EQ(show(execute(other, i64s({i, 5}))), "I64 " + std::to_string(i * 5));
                EXPECT_EQ(arena_testing::snapshot()->pending_pages, 0u);
            }
            EXPECT_EQ(arena_testing::snapshot()->records.at(fn.alloc_id).use_count, 23u);

            types::RuntimeError::Kind kind{};
            bool ok = true;
            std::thread([&] {
                auto r = execute(fn, i64s({1, 2}));
                ok = r.ok();
                if (!ok) kind = r.error().kind;
            }).join();
            EXPECT_FALSE(ok);
            EXPECT_EQ(kind, types::RuntimeError::Kind::InvalidOperation);
            EXPECT_EQ(show(execute(fn, i64s({1, 2}))), "I64 3");

            arena_testing::drop_thread_arena();  // as at thread end
            auto r = execute(fn, i64s({1, 2}));
            ASSERT_FALSE(r.ok());
            EXPECT_EQ(r.error().kind, types::RuntimeError::Kind::InvalidOperation);
        }
    }
    arena_testing::set_config(arena_testing::production_config());
    arena_testing::drop_thread_arena();
}

// The error cell is zero on every run, also after a run that set it.
TEST(Execute, DivisionByZeroOnWarmKernels) {
    TranslatedFn fn = compile({binop(0, 3, 0, 1), I::Return{0}});
    ASSERT_FALSE(fn.failed());
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(show(execute(fn, i64s({7, 0}))), "DivisionByZero");
        EXPECT_EQ(show(execute(fn, i64s({7, 2}))), "I64 3");
    }
}

TEST(Execute, CodeBytesAndIntegrity) {
    EXPECT_EQ(fnv1a64(nullptr, 0), 0xcbf29ce484222325u);
    EXPECT_EQ(fnv1a64(reinterpret_cast<const uint8_t *>("a"), 1), 0xaf63dc4c8601ec8cu);

    std::vector<Instr> code = {binop(0, 0, 0, 1), I::Return{0}};
    TranslatedFn fn = compile(code);
    auto bytes = code_bytes(fn);
    ASSERT_TRUE(bytes.ok());
    auto want = compile_stencils(code)->bytes;
    ASSERT_EQ(bytes->size(), 33u);
    EXPECT_TRUE(std::equal(bytes->begin(), bytes->end(), want.begin(), want.end()));
    EXPECT_EQ(fn.code_hash, fnv1a64(want.data(), want.size()));
    EXPECT_TRUE(*code_intact(fn));
    fn.code_hash ^= 1;  // as if one byte of the code had changed
    EXPECT_FALSE(*code_intact(fn));
}

TEST(Execute, UseCountingAndFirstRun) {
    TranslatedFn fn = compile({binop(0, 0, 0, 1), I::Return{0}});
    ASSERT_FALSE(fn.failed());
    EXPECT_EQ(fn.needs_finalize.load(), 1);
    if (fn.code.kind() != ExecMem::Arena) GTEST_SKIP() << "no code arena on this host";
    EXPECT_EQ(fn.alloc_id, fn.code.alloc_id());
    EXPECT_NE(fn.alloc_id, kNoAllocId);
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(execute(fn, i64s({1, 2})).ok());
    EXPECT_EQ(fn.needs_finalize.load(), 0);
    auto snap = arena_testing::snapshot();
    ASSERT_TRUE(snap.has_value());
    const auto &rec = snap->records.at(fn.alloc_id);
    EXPECT_EQ(rec.use_count, 3u);
    EXPECT_TRUE(rec.live);
    EXPECT_GE(rec.pins, 1u);  // eviction cannot take it while the record lives
}

TEST(Execute, CodeIsBoundToItsThread) {
    // Compiled on a thread that then ends.
    TranslatedFn ended;
    std::thread([&] { ended = compile({binop(0, 0, 0, 1), I::Return{0}}); }).join();
    ASSERT_FALSE(ended.failed());
    if (ended.code.kind() != ExecMem::Arena) GTEST_SKIP() << "no code arena on this host";
    auto r = execute(ended, i64s({1, 2}));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, types::RuntimeError::Kind::InvalidOperation);
    EXPECT_FALSE(code_bytes(ended).ok());
    EXPECT_FALSE(code_intact(ended).ok());

    // Compiled here, run on another thread (this one still alive).
    TranslatedFn here = compile({binop(0, 0, 0, 1), I::Return{0}});
    types::RuntimeError::Kind kind{};
    bool ok = true;
    std::thread([&] {
        auto r = execute(here, i64s({1, 2}));
        ok = r.ok();
        if (!ok) kind = r.error().kind;
    }).join();
    EXPECT_FALSE(ok);
    EXPECT_EQ(kind, types::RuntimeError::Kind::InvalidOperation);
    // The foreign attempt did not spoil the owner's first run.
    EXPECT_EQ(show(execute(here, i64s({1, 2}))), "I64 3");
}

// ---- Differential: stencil road against the reference evaluator ------------------

// Mixed-class traces through the translator's entry: the stencil road where it
// takes the trace, else the full path; both give the reference's answer.
TEST(Execute, MixedClassesAgreeWithReferenceThroughTheTranslator) {
    size_t stencil = 0;
    tqtest::expect_mixed_agrees("translator (stencil road or full path)",
                                [&](const tqtest::MixedTrace &t) -> std::optional<std::string> {
                                    stencil += compile_stencils(t.code).ok();
                                    return tqtest::run_translated(t.code, t.args, t.param_count);
                                });
    std::printf("[mixed classes] the stencil road took %zu of them\n", stencil);
    EXPECT_GT(stencil, 0u);
}

TEST(Execute, AgreesWithReferenceEvaluator) {
    size_t taken = 0, full = 0;
    for (uint64_t seed : tqtest::fuzz_seeds()) {
        for (int mode = 0; mode < 2; ++mode) {
            tqtest::TraceGenOptions o;
            o.stencil_vocabulary = mode == 0;
            o.integer_only = mode == 1;
            auto code = tqtest::random_trace(seed, o);
            TranslatedFn fn = compile(code);
            if (!compile_stencils(code).ok()) {
                // Not the stencil road's: the full path takes it (and fails for now).
                EXPECT_EQ(fn.failed(), translate_full(compile_ops("t", code)).failed());
                ++full;
                continue;
            }
            ++taken;
            ASSERT_FALSE(fn.failed()) << tqtest::format_trace(code);
            for (uint64_t k = 0; k < 4; ++k) {
                auto args = tqtest::random_args(seed * 31 + k, o.param_count);
                auto ref = tqtest::reference_eval(code, args);
                ASSERT_NE(ref.status, tqtest::EvalResult::StepLimit);
                std::vector<Value> vals;
                for (uint64_t a : args) vals.push_back(Value::make_i64(static_cast<int64_t>(a)));
                std::string ctx = "seed " + std::to_string(seed) + " mode " + std::to_string(mode) + "\n" +
                                  tqtest::format_trace(code);
                auto got = execute(fn, vals);
                // The whole slot array, not just the result, matches where the run ended.
                auto entry = prepare_call(fn);
                ASSERT_TRUE(entry.ok());
                SlotArray cells(fn.slot_count);
                std::copy(args.begin(), args.end(), cells.slots());
                (*entry)(cells.slots());
                for (size_t s = 0; s < ref.slots.size(); ++s)
                    ASSERT_EQ(cells.slots()[s], ref.slots[s]) << "slot " << s << "\n" << ctx;
                EXPECT_EQ(cells.error_code() != 0, ref.status == tqtest::EvalResult::DivisionByZero) << ctx;
                if (ref.status == tqtest::EvalResult::DivisionByZero) {
                    ASSERT_FALSE(got.ok()) << ctx;
                    EXPECT_EQ(got.error().kind, types::RuntimeError::Kind::DivisionByZero) << ctx;
                    continue;
                }
                ASSERT_EQ(ref.status, tqtest::EvalResult::Ok) << ctx;
                ASSERT_TRUE(got.ok()) << got.error().debug() << "\n" << ctx;
                EXPECT_TRUE(tqtest::same_value(*got, ref.value))
                    << "got " << show(got) << " want " << tqtest::describe(ref.value) << "\n" << ctx;
            }
        }
    }
    EXPECT_GT(taken, 100u);  // the generator's stencil vocabulary reaches the road
    (void)full;
}

}  // namespace
