#include "full_path_run.hpp"

#include "phase3_jit/exec.hpp"
#include "phase3_jit/full_path/full_path.hpp"
#include "phase3_jit/ssa/ssa.hpp"
#include "phase3_jit/translate.hpp"
#include "reference_eval.hpp"

namespace tqtest {

namespace {

std::string run(const phase3_jit::TranslatedFn &t, std::span<const uint64_t> args) {
    std::vector<types::Value> vals;
    for (uint64_t a : args) vals.push_back(types::Value::make_i64(static_cast<int64_t>(a)));
    auto r = phase3_jit::execute(t, vals);
    if (!r) return r.error().debug();
    return describe(*r);
}

}  // namespace

std::string run_full(const std::vector<types::Instr> &code, std::span<const uint64_t> args, uint16_t param_count,
                     Road road) {
    if (road == Road::Ssa) {
        auto t = phase3_jit::compile_trace_ssa(code, param_count);
        if (!t) return "refused: SSA road";
        return run(*t, args);
    }
    types::CompiledFn fn = phase3_jit::compile_ops("t", code);
    fn.param_count = param_count;
    if (auto r = phase3_jit::compile_full_path(fn); !r)
        return std::string("refused: ") + phase3_jit::full_path_refusal_text(r.error());
    phase3_jit::TranslatedFn t = phase3_jit::translate_full(fn);
    if (t.failed()) return "refused: placement";
    return run(t, args);
}

std::string run_translated(const std::vector<types::Instr> &code, std::span<const uint64_t> args,
                           uint16_t param_count) {
    types::CompiledFn fn = phase3_jit::compile_ops("t", code);
    fn.param_count = param_count;
    phase3_jit::TranslatedFn t = phase3_jit::translate_record(fn);
    if (t.failed()) return "refused";
    return run(t, args);
}

bool translator_takes(const std::vector<types::Instr> &code, uint16_t param_count) {
    types::CompiledFn fn = phase3_jit::compile_ops("t", code);
    fn.param_count = param_count;
    return static_cast<bool>(phase3_jit::translate(fn));
}

std::string run_ref(const std::vector<types::Instr> &code, std::span<const uint64_t> args,
                    std::optional<size_t> param_count) {
    EvalResult r = reference_eval(code, args, ParamCount{param_count.value_or(args.size())});
    if (r.status == EvalResult::Ok) return describe(r.value);
    if (r.status == EvalResult::DivisionByZero) return "DivisionByZero";
    return describe(r);
}

bool same_result(const std::string &a, const std::string &b) {
    return a == b || (a.find("nan") != std::string::npos && a.substr(0, 4) == b.substr(0, 4) &&
                      b.find("nan") != std::string::npos);
}

}  // namespace tqtest
