// Reference evaluator and the static analyses it shares with the compilers'
// tests (slot classes, result kind, refusals). Written for clarity, not speed:
// the analyses walk the control-flow graph once per read.
#include "reference_eval.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <sstream>
#include <type_traits>

namespace tqtest {

using types::Instr;
using types::Slot;

namespace {

constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
constexpr int kEntry = -1;  // the implicit writer of every slot at entry

// ---- Instruction roles ----------------------------------------------------

// The slot an instruction writes, if any. Tensor instructions write no slot:
// their dst is a buffer address that is read.
std::optional<Slot> written_slot(const Instr &ins) {
    return std::visit(
        [](const auto &x) -> std::optional<Slot> {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<T, Instr::LoadI64> || std::is_same_v<T, Instr::LoadI32> ||
                          std::is_same_v<T, Instr::LoadF64> || std::is_same_v<T, Instr::LoadF32> ||
                          std::is_same_v<T, Instr::LoadBool> || std::is_same_v<T, Instr::LoadZero> ||
                          std::is_same_v<T, Instr::BinOp> || std::is_same_v<T, Instr::UnOp> ||
                          std::is_same_v<T, Instr::Op12> || std::is_same_v<T, Instr::Move> ||
                          std::is_same_v<T, Instr::Load>)
                return x.dst;
            else if constexpr (std::is_same_v<T, Instr::Store>)
                return x.addr;
            else
                return std::nullopt;
        },
        ins.v);
}

// The slots an instruction reads, in operand order (at most three).
std::vector<Slot> read_slots(const Instr &ins) {
    return std::visit(
        [](const auto &x) -> std::vector<Slot> {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<T, Instr::BinOp>)
                return {x.lhs, x.rhs};
            else if constexpr (std::is_same_v<T, Instr::UnOp> || std::is_same_v<T, Instr::Op12> ||
                               std::is_same_v<T, Instr::Move>)
                return {x.src};
            else if constexpr (std::is_same_v<T, Instr::Store>)
                return {x.value};
            else if constexpr (std::is_same_v<T, Instr::Load>)
                return {x.addr};
            else if constexpr (std::is_same_v<T, Instr::JumpIfFalse> || std::is_same_v<T, Instr::JumpIfTrue>)
                return {x.cond};
            else if constexpr (std::is_same_v<T, Instr::Return>)
                return {x.src};
            else if constexpr (std::is_same_v<T, Instr::TensorBinOp> || std::is_same_v<T, Instr::TensorMatMul>)
                return {x.dst, x.lhs, x.rhs};
            else if constexpr (std::is_same_v<T, Instr::TensorReduce>)
                return {x.dst, x.src};
            else
                return {};
        },
        ins.v);
}

// Jump target (own index + 1 + offset) of a jump, as a wide signed number.
std::optional<int64_t> jump_target(const Instr &ins, size_t i) {
    int64_t off;
    if (auto *j = ins.as<Instr::Jump>()) off = j->offset;
    else if (auto *f = ins.as<Instr::JumpIfFalse>()) off = f->offset;
    else if (auto *t = ins.as<Instr::JumpIfTrue>()) off = t->offset;
    else return std::nullopt;
    return static_cast<int64_t>(i) + 1 + off;
}

bool is_comparison(uint8_t op) { return op >= 10 && op <= 15; }
bool is_logical(uint8_t op) { return op == 16 || op == 17; }
bool is_float_fn(uint8_t op) { return op >= 4 && op <= 10; }
bool is_float(SlotClass c) { return c != SlotClass::Integer; }

// ---- Control flow and reaching writers ----------------------------------

struct Flow {
    size_t n = 0;
    size_t nslots = 1;
    std::vector<std::vector<int>> preds;          // preds[i]; kEntry for i = 0
    std::vector<std::optional<Slot>> writes;      // per instruction
    std::vector<std::vector<std::vector<int>>> reaching;  // [i][operand] -> writers
};

Flow build_flow(const std::vector<Instr> &code) {
    Flow f;
    f.n = code.size();
    f.nslots = types::slot_count_32(code);
    for (const auto &ins : code)
        for (Slot s : read_slots(ins)) f.nslots = std::max<size_t>(f.nslots, size_t{s} + 1);
    f.preds.assign(f.n, {});
    f.writes.resize(f.n);
    if (f.n) f.preds[0].push_back(kEntry);
    for (size_t i = 0; i < f.n; ++i) {
        const Instr &ins = code[i];
        f.writes[i] = written_slot(ins);
        auto edge = [&](int64_t to) {
            if (to >= 0 && static_cast<size_t>(to) < f.n) f.preds[to].push_back(static_cast<int>(i));
        };
        if (ins.is<Instr::Return>() || ins.is<Instr::ReturnVoid>()) continue;
        auto t = jump_target(ins, i);
        if (ins.is<Instr::Jump>()) { edge(*t); continue; }
        edge(static_cast<int64_t>(i) + 1);
        if (t) edge(*t);
    }
    // Reaching writers of each read: walk predecessors back from the reader,
    // stopping at writers of the slot.
    f.reaching.resize(f.n);
    std::vector<char> seen(f.n);
    for (size_t i = 0; i < f.n; ++i) {
        for (Slot s : read_slots(code[i])) {
            std::vector<int> found;
            std::fill(seen.begin(), seen.end(), 0);
            std::vector<int> work(f.preds[i].begin(), f.preds[i].end());
            bool entry = false;
            while (!work.empty()) {
                int p = work.back();
                work.pop_back();
                if (p == kEntry) { entry = true; continue; }
                if (seen[p]) continue;
                seen[p] = 1;
                if (f.writes[p] == s) { found.push_back(p); continue; }
                work.insert(work.end(), f.preds[p].begin(), f.preds[p].end());
            }
            std::sort(found.begin(), found.end());
            if (entry) found.insert(found.begin(), kEntry);
            f.reaching[i].push_back(std::move(found));
        }
    }
    return f;
}

// ---- Slot classes ------------------------------------------------------------

// Lattice: Unknown below the three classes; two different classes join to Integer.
enum class Cls : uint8_t { Unknown, Integer, F32, F64 };

Cls join(Cls a, Cls b) {
    if (a == Cls::Unknown) return b;
    if (b == Cls::Unknown || a == b) return a;
    return Cls::Integer;
}

// The class writer w produces, given the current slot classes.
Cls produced(const std::vector<Instr> &code, int w, const std::vector<Cls> &cls) {
    if (w == kEntry) return Cls::Integer;
    const Instr &ins = code[w];
    auto of = [&](Slot s) { return cls[s]; };
    if (ins.is<Instr::LoadF64>()) return Cls::F64;
    if (ins.is<Instr::LoadF32>()) return Cls::F32;
    if (auto *b = ins.as<Instr::BinOp>()) {
        if (is_comparison(b->op) || is_logical(b->op)) return Cls::Integer;
        Cls l = of(b->lhs), r = of(b->rhs);
        if (l == Cls::Unknown || r == Cls::Unknown) return Cls::Unknown;
        if (l == Cls::Integer && r == Cls::Integer) return Cls::Integer;
        if (l == Cls::F32 && r == Cls::F32) return Cls::F32;
        return Cls::F64;
    }
    if (auto *u = ins.as<Instr::UnOp>()) {
        Cls c = of(u->src);
        if (u->op == 1 || u->op == 2) return Cls::Integer;  // Not, BitNot
        if (c == Cls::Unknown) return c;
        if (is_float_fn(u->op)) return c == Cls::F32 ? Cls::F32 : Cls::F64;
        return c;
    }
    if (auto *m = ins.as<Instr::Move>()) return of(m->src);
    if (auto *o = ins.as<Instr::Op12>()) return of(o->src);
    if (auto *l = ins.as<Instr::Load>()) return of(l->addr);
    if (auto *s = ins.as<Instr::Store>()) return of(s->value);
    return Cls::Integer;  // the integer loads
}

std::vector<SlotClass> classes_of(const std::vector<Instr> &code, const Flow &f) {
    // Writers that decide each slot's class.
    std::vector<std::vector<int>> deciders(f.nslots);
    std::vector<char> read(f.nslots);
    for (size_t i = 0; i < f.n; ++i) {
        auto rs = read_slots(code[i]);
        for (size_t k = 0; k < rs.size(); ++k) {
            read[rs[k]] = 1;
            auto &d = deciders[rs[k]];
            d.insert(d.end(), f.reaching[i][k].begin(), f.reaching[i][k].end());
        }
    }
    for (size_t i = 0; i < f.n; ++i)
        if (f.writes[i] && !read[*f.writes[i]]) deciders[*f.writes[i]].push_back(static_cast<int>(i));
    for (auto &d : deciders) {
        std::sort(d.begin(), d.end());
        d.erase(std::unique(d.begin(), d.end()), d.end());
    }

    // Optimistic iteration from Unknown; classes only rise. A slot still
    // Unknown at a fixed point (no writer decided it yet, e.g. read only from
    // unreachable code) becomes Integer and the iteration resumes.
    std::vector<Cls> cls(f.nslots, Cls::Unknown);
    for (;;) {
        bool changed = true;
        while (changed) {
            changed = false;
            for (size_t s = 0; s < f.nslots; ++s) {
                Cls c = cls[s];
                for (int w : deciders[s]) c = join(c, produced(code, w, cls));
                if (c != cls[s]) { cls[s] = c; changed = true; }
            }
        }
        bool unknown = false;
        for (auto &c : cls)
            if (c == Cls::Unknown) { c = Cls::Integer; unknown = true; }
        if (!unknown) break;
    }
    std::vector<SlotClass> out(f.nslots);
    for (size_t s = 0; s < f.nslots; ++s)
        out[s] = cls[s] == Cls::F32 ? SlotClass::F32 : cls[s] == Cls::F64 ? SlotClass::F64 : SlotClass::Integer;
    return out;
}

// ---- Result kind -------------------------------------------------------------

ResultKind kind_of(const std::vector<Instr> &code, const Flow &f, const std::vector<SlotClass> &cls) {
    bool any_ret = false, any_float = false, any_int = false;
    for (const auto &ins : code)
        if (auto *r = ins.as<Instr::Return>()) {
            any_ret = true;
            (is_float(cls[r->src]) ? any_float : any_int) = true;
        }
    if (!any_ret) return ResultKind::I32;
    if (any_float && any_int) return ResultKind::Mixed;
    if (any_float) return ResultKind::F64;

    // Narrow writers (values 0/1 or 32-bit): optimistic, refuted through copies.
    std::vector<char> narrow(f.n, 0);
    for (size_t i = 0; i < f.n; ++i) {
        const Instr &ins = code[i];
        if (ins.is<Instr::LoadI32>() || ins.is<Instr::LoadBool>() || ins.is<Instr::LoadZero>()) narrow[i] = 1;
        else if (auto *b = ins.as<Instr::BinOp>()) narrow[i] = is_comparison(b->op) || is_logical(b->op);
        else if (auto *u = ins.as<Instr::UnOp>()) narrow[i] = u->op == 1;
        else if (ins.is<Instr::Move>() || ins.is<Instr::Op12>() || ins.is<Instr::Load>() || ins.is<Instr::Store>())
            narrow[i] = 1;  // until a source writer refutes it
    }
    auto all_narrow = [&](const std::vector<int> &ws) {
        for (int w : ws)
            if (w == kEntry || !narrow[w]) return false;
        return true;
    };
    for (bool changed = true; changed;) {
        changed = false;
        for (size_t i = 0; i < f.n; ++i) {
            const Instr &ins = code[i];
            bool copy = ins.is<Instr::Move>() || ins.is<Instr::Op12>() || ins.is<Instr::Load>() || ins.is<Instr::Store>();
            if (copy && narrow[i] && !all_narrow(f.reaching[i][0])) { narrow[i] = 0; changed = true; }
        }
    }
    for (size_t i = 0; i < f.n; ++i)
        if (code[i].is<Instr::Return>() && !all_narrow(f.reaching[i][0])) return ResultKind::I64;
    return ResultKind::I32;
}

// ---- Refusals ----------------------------------------------------------------

std::string at(size_t i, const std::string &what) {
    return "instruction " + std::to_string(i) + ": " + what;
}

std::optional<std::string> refusal_of(const std::vector<Instr> &code) {
    if (types::names_slot_65535(code)) return std::string("names slot 65535");
    const size_t n = code.size();
    for (size_t i = 0; i < n; ++i) {
        const Instr &ins = code[i];
        const char *name = types::instr_kind_name(ins.kind());
        switch (ins.kind()) {
        case types::kCall: case types::kOp33: case types::kOp50: case types::kOp60: case types::kOp61:
        case types::kOp72: case types::kOp73: case types::kOp74: case types::kOp80: case types::kOp82:
        case types::kOp90:
            return at(i, std::string(name) + " is not admitted");
        case types::kMatMul:
            return at(i, "MatMul has no defined result");
        default: break;
        }
        if (auto *b = ins.as<Instr::BinOp>(); b && b->op >= 21)
            return at(i, "BinOp code " + std::to_string(b->op) + " is refused");
        if (auto *u = ins.as<Instr::UnOp>(); u && u->op >= types::kUnOpCodeCount)
            return at(i, "UnOp code " + std::to_string(u->op) + " is not an operation");
        if (auto t = jump_target(ins, i); t && (*t < 0 || *t > static_cast<int64_t>(n)))
            return at(i, "jump target " + std::to_string(*t) + " outside 0.." + std::to_string(n));
    }
    return std::nullopt;
}

std::optional<std::string> unmodelled_of(const std::vector<Instr> &code, const std::vector<SlotClass> &cls) {
    for (size_t i = 0; i < code.size(); ++i) {
        const Instr &ins = code[i];
        switch (ins.kind()) {
        case types::kTileOp: return at(i, "TileOp needs tile state");
        case types::kTensorBinOp: case types::kTensorReduce: case types::kTensorMatMul:
            return at(i, std::string(types::instr_kind_name(ins.kind())) + " works on buffers");
        default: break;
        }
        if (auto *b = ins.as<Instr::BinOp>()) {
            bool fl = is_float(cls[b->lhs]) || is_float(cls[b->rhs]);
            bool settled = b->op <= 3 || (b->op >= 10 && b->op <= 19);
            if (fl && !settled) return at(i, "BinOp code " + std::to_string(b->op) + " on a float slot");
        }
        if (auto *u = ins.as<Instr::UnOp>(); u && (u->op == 1 || u->op == 2) && is_float(cls[u->src]))
            return at(i, "UnOp Not/BitNot of a float slot");
        if (auto *j = ins.as<Instr::JumpIfFalse>(); j && is_float(cls[j->cond]))
            return at(i, "jump condition is a float slot");
        if (auto *j = ins.as<Instr::JumpIfTrue>(); j && is_float(cls[j->cond]))
            return at(i, "jump condition is a float slot");
    }
    return std::nullopt;
}

// ---- Arithmetic --------------------------------------------------------------

uint64_t bits_of(double d) { uint64_t u; std::memcpy(&u, &d, 8); return u; }
double double_of(uint64_t u) { double d; std::memcpy(&d, &u, 8); return d; }
uint64_t bits_of(float x) { uint32_t u; std::memcpy(&u, &x, 4); return u; }  // high half zero
float float_of(uint64_t u) { uint32_t l = static_cast<uint32_t>(u); float x; std::memcpy(&x, &l, 4); return x; }

double as_double(uint64_t cell, SlotClass c) {
    switch (c) {
    case SlotClass::Integer: return static_cast<double>(static_cast<int64_t>(cell));
    case SlotClass::F32: return static_cast<double>(float_of(cell));
    case SlotClass::F64: return double_of(cell);
    }
    return 0;
}

// Integer binary operation; nothing on division by zero.
std::optional<int64_t> int_binop(uint8_t op, int64_t a, int64_t b) {
    const uint64_t ua = static_cast<uint64_t>(a), ub = static_cast<uint64_t>(b);
    switch (op) {
    case 0: return static_cast<int64_t>(ua + ub);
    case 1: return static_cast<int64_t>(ua - ub);
    case 2: return static_cast<int64_t>(ua * ub);
    case 3:
        if (b == 0) return std::nullopt;
        if (a == kMin && b == -1) return kMin;
        return a / b;
    case 4:
        if (b == 0) return std::nullopt;
        if (b == -1) return 0;
        return a % b;
    case 5: return a & b;
    case 6: return a | b;
    case 7: return a ^ b;
    case 8: return static_cast<int64_t>(ua << (ub & 63));
    case 9: return a >> (ub & 63);  // arithmetic
    case 10: return a == b;
    case 11: return a != b;
    case 12: return a < b;
    case 13: return a <= b;
    case 14: return a > b;
    case 15: return a >= b;
    case 16: return a != 0 && b != 0;
    case 17: return a != 0 || b != 0;
    case 18: return a < b ? a : b;
    case 19: return a > b ? a : b;
    case 20: {
        if (b == 0) return std::nullopt;
        if (a == kMin && b == -1) return kMin;
        int64_t q = a / b;
        if (a % b != 0 && ((a < 0) != (b < 0))) --q;
        return q;
    }
    }
    return std::nullopt;  // refused codes never get here
}

// Float binary operation in precision F. Comparisons and And/Or give an
// integer (0/1) in `as_int`.
template <typename F> F float_binop(uint8_t op, F a, F b, std::optional<int64_t> &as_int) {
    const F nan = std::numeric_limits<F>::quiet_NaN();
    switch (op) {
    case 0: return a + b;
    case 1: return a - b;
    case 2: return a * b;
    case 3: return a / b;
    case 10: as_int = a == b; return 0;
    case 11: as_int = a != b; return 0;  // true with a NaN
    case 12: as_int = a < b; return 0;
    case 13: as_int = a <= b; return 0;
    case 14: as_int = a > b; return 0;
    case 15: as_int = a >= b; return 0;
    case 16: as_int = a != 0 && b != 0; return 0;
    case 17: as_int = a != 0 || b != 0; return 0;
    case 18: return (std::isnan(a) || std::isnan(b)) ? nan : (a < b ? a : b);
    case 19: return (std::isnan(a) || std::isnan(b)) ? nan : (a > b ? a : b);
    }
    return nan;  // unmodelled codes never get here
}

double float_fn(uint8_t op, double x) {
    switch (op) {
    case 4: return std::exp(x);
    case 5: return std::log(x);
    case 6: return std::sqrt(x);
    case 7: return std::sin(x);
    case 8: return std::cos(x);
    case 9: return std::tanh(x);
    case 10: return 1.0 / (1.0 + std::exp(-x));
    }
    return 0;
}

float float_fn(uint8_t op, float x) {
    switch (op) {
    case 4: return ::expf(x);
    case 5: return ::logf(x);
    case 6: return ::sqrtf(x);
    case 7: return ::sinf(x);
    case 8: return ::cosf(x);
    case 9: return ::tanhf(x);
    case 10: return 1.0f / (1.0f + ::expf(-x));
    }
    return 0;
}

// Neg, Abs, Relu and the functions on a float of precision F.
template <typename F> F float_unop(uint8_t op, F x) {
    switch (op) {
    case 0: return -x;
    case 3: return std::fabs(x);
    case 11: return std::isnan(x) ? x : (x > 0 ? x : F(0));
    default: return float_fn(op, x);
    }
}

types::Value zero_of(ResultKind k) {
    return k == ResultKind::F64 ? types::Value::make_f64(0.0)
           : k == ResultKind::I64 ? types::Value::make_i64(0)
                                  : types::Value::make_i32(0);
}

}  // namespace

// ---- Public analyses ---------------------------------------------------------

const char *slot_class_name(SlotClass c) {
    switch (c) {
    case SlotClass::Integer: return "Integer";
    case SlotClass::F32: return "F32";
    case SlotClass::F64: return "F64";
    }
    return "?";
}

const char *result_kind_name(ResultKind k) {
    switch (k) {
    case ResultKind::I32: return "I32";
    case ResultKind::I64: return "I64";
    case ResultKind::F64: return "F64";
    case ResultKind::Mixed: return "Mixed";
    }
    return "?";
}

const char *status_name(EvalResult::Status s) {
    switch (s) {
    case EvalResult::Ok: return "Ok";
    case EvalResult::DivisionByZero: return "DivisionByZero";
    case EvalResult::Refused: return "Refused";
    case EvalResult::NotModelled: return "NotModelled";
    case EvalResult::StepLimit: return "StepLimit";
    }
    return "?";
}

std::vector<SlotClass> slot_classes(const std::vector<Instr> &code) {
    Flow f = build_flow(code);
    return classes_of(code, f);
}

ResultKind result_kind(const std::vector<Instr> &code) {
    Flow f = build_flow(code);
    return kind_of(code, f, classes_of(code, f));
}

std::optional<std::string> refusal_reason(const std::vector<Instr> &code) {
    if (auto r = refusal_of(code)) return r;
    if (result_kind(code) == ResultKind::Mixed) return std::string("returns float and integer slots");
    return std::nullopt;
}

std::optional<std::string> unmodelled_reason(const std::vector<Instr> &code) {
    return unmodelled_of(code, slot_classes(code));
}

// ---- Evaluation ----------------------------------------------------------------

EvalResult reference_eval(const std::vector<Instr> &code, std::span<const uint64_t> args, uint64_t step_limit) {
    EvalResult res;
    if (auto r = refusal_of(code)) {
        res.status = EvalResult::Refused;
        res.why = *r;
        return res;
    }
    Flow f = build_flow(code);
    const std::vector<SlotClass> cls = classes_of(code, f);
    const ResultKind kind = kind_of(code, f, cls);
    if (kind == ResultKind::Mixed) {
        res.status = EvalResult::Refused;
        res.why = "returns float and integer slots";
        return res;
    }
    if (auto r = unmodelled_of(code, cls)) {
        res.status = EvalResult::NotModelled;
        res.why = *r;
        return res;
    }

    std::vector<uint64_t> &slot = res.slots;
    slot.assign(std::max(f.nslots, args.size()), 0);
    std::copy(args.begin(), args.end(), slot.begin());
    auto finish = [&](types::Value v, uint64_t word) {
        res.status = EvalResult::Ok;
        res.value = v;
        res.word = word;
        return res;
    };

    const size_t n = code.size();
    size_t pc = 0;
    while (pc < n) {
        if (res.steps >= step_limit) {
            res.status = EvalResult::StepLimit;
            res.why = "more than " + std::to_string(step_limit) + " steps";
            return res;
        }
        ++res.steps;
        const Instr &ins = code[pc];
        size_t next = pc + 1;
        switch (ins.kind()) {
        case types::kLoadI64: { auto &x = *ins.as<Instr::LoadI64>(); slot[x.dst] = static_cast<uint64_t>(x.value); break; }
        case types::kLoadI32: { auto &x = *ins.as<Instr::LoadI32>(); slot[x.dst] = static_cast<uint64_t>(int64_t{x.value}); break; }
        case types::kLoadF64: { auto &x = *ins.as<Instr::LoadF64>(); slot[x.dst] = bits_of(x.value); break; }
        case types::kLoadF32: { auto &x = *ins.as<Instr::LoadF32>(); slot[x.dst] = bits_of(x.value); break; }
        case types::kLoadBool: { auto &x = *ins.as<Instr::LoadBool>(); slot[x.dst] = x.value ? 1 : 0; break; }
        case types::kLoadZero: slot[ins.as<Instr::LoadZero>()->dst] = 0; break;
        case types::kBinOp: {
            auto &x = *ins.as<Instr::BinOp>();
            const SlotClass lc = cls[x.lhs], rc = cls[x.rhs];
            const uint64_t a = slot[x.lhs], b = slot[x.rhs];
            if (!is_float(lc) && !is_float(rc)) {
                auto r = int_binop(x.op, static_cast<int64_t>(a), static_cast<int64_t>(b));
                if (!r) {
                    res.status = EvalResult::DivisionByZero;
                    res.why = at(pc, "division by zero");
                    return res;
                }
                slot[x.dst] = static_cast<uint64_t>(*r);
            } else if (lc == SlotClass::F32 && rc == SlotClass::F32) {
                std::optional<int64_t> as_int;
                float r = float_binop<float>(x.op, float_of(a), float_of(b), as_int);
                slot[x.dst] = as_int ? static_cast<uint64_t>(*as_int) : bits_of(r);
            } else {
                std::optional<int64_t> as_int;
                double r = float_binop<double>(x.op, as_double(a, lc), as_double(b, rc), as_int);
                slot[x.dst] = as_int ? static_cast<uint64_t>(*as_int) : bits_of(r);
            }
            break;
        }
        case types::kUnOp: {
            auto &x = *ins.as<Instr::UnOp>();
            const SlotClass c = cls[x.src];
            const uint64_t v = slot[x.src];
            if (c == SlotClass::F32) {
                slot[x.dst] = bits_of(float_unop<float>(x.op, float_of(v)));
            } else if (c == SlotClass::F64) {
                slot[x.dst] = bits_of(float_unop<double>(x.op, double_of(v)));
            } else {
                const int64_t a = static_cast<int64_t>(v);
                switch (x.op) {
                case 0: slot[x.dst] = 0 - v; break;
                case 1: slot[x.dst] = a == 0; break;
                case 2: slot[x.dst] = ~v; break;
                case 3: slot[x.dst] = a < 0 ? 0 - v : v; break;
                case 11: slot[x.dst] = a > 0 ? v : 0; break;
                default: slot[x.dst] = bits_of(float_fn(x.op, static_cast<double>(a))); break;
                }
            }
            break;
        }
        case types::kOp12: { auto &x = *ins.as<Instr::Op12>(); slot[x.dst] = slot[x.src]; break; }
        case types::kMove: { auto &x = *ins.as<Instr::Move>(); slot[x.dst] = slot[x.src]; break; }
        case types::kStore: { auto &x = *ins.as<Instr::Store>(); slot[x.addr] = slot[x.value]; break; }
        case types::kLoad: { auto &x = *ins.as<Instr::Load>(); slot[x.dst] = slot[x.addr]; break; }
        case types::kJump: next = static_cast<size_t>(*jump_target(ins, pc)); break;
        case types::kJumpIfFalse:
            if (slot[ins.as<Instr::JumpIfFalse>()->cond] == 0) next = static_cast<size_t>(*jump_target(ins, pc));
            break;
        case types::kJumpIfTrue:
            if (slot[ins.as<Instr::JumpIfTrue>()->cond] != 0) next = static_cast<size_t>(*jump_target(ins, pc));
            break;
        case types::kReturn: {
            const Slot s = ins.as<Instr::Return>()->src;
            const uint64_t v = slot[s];
            switch (kind) {
            case ResultKind::F64: {
                double d = as_double(v, cls[s]);
                return finish(types::Value::make_f64(d), bits_of(d));
            }
            case ResultKind::I32: return finish(types::Value::make_i32(static_cast<int32_t>(v)), v);
            default: return finish(types::Value::make_i64(static_cast<int64_t>(v)), v);
            }
        }
        case types::kReturnVoid: return finish(zero_of(kind), 0);
        case types::kNop: break;
        default:  // excluded by the refusal and model checks above
            res.status = EvalResult::NotModelled;
            res.why = at(pc, types::instr_kind_name(ins.kind()));
            return res;
        }
        pc = next;
    }
    return finish(zero_of(kind), 0);
}

// ---- Comparison and printing -------------------------------------------------

bool same_value(const types::Value &a, const types::Value &b) {
    if (a.tag != b.tag) return false;
    switch (a.tag) {
    case types::Value::Tag::F64:
        if (std::isnan(a.f64) && std::isnan(b.f64)) return true;
        return bits_of(a.f64) == bits_of(b.f64);
    case types::Value::Tag::F32:
        if (std::isnan(a.f32) && std::isnan(b.f32)) return true;
        return bits_of(a.f32) == bits_of(b.f32);
    case types::Value::Tag::I32: return a.i32 == b.i32;
    case types::Value::Tag::I16: return a.i16 == b.i16;
    case types::Value::Tag::I8: case types::Value::Tag::U8: return a.u8 == b.u8;
    case types::Value::Tag::U32: return a.u32 == b.u32;
    case types::Value::Tag::U16: return a.u16 == b.u16;
    case types::Value::Tag::Bool: return a.b == b.b;
    default: return a.u64 == b.u64;
    }
}

bool same_result(const EvalResult &a, const EvalResult &b) {
    if (a.status != b.status) return false;
    return a.status != EvalResult::Ok || same_value(a.value, b.value);
}

std::string describe(const types::Value &v) {
    std::ostringstream o;
    o << types::value_tag_name(v.tag) << ' ';
    switch (v.tag) {
    case types::Value::Tag::F64: o.precision(17); o << v.f64; break;
    case types::Value::Tag::F32: o.precision(9); o << v.f32; break;
    case types::Value::Tag::I32: o << v.i32; break;
    case types::Value::Tag::I16: o << v.i16; break;
    case types::Value::Tag::I8: o << int{v.i8}; break;
    case types::Value::Tag::U64: o << v.u64; break;
    case types::Value::Tag::U32: o << v.u32; break;
    case types::Value::Tag::U16: o << v.u16; break;
    case types::Value::Tag::U8: o << unsigned{v.u8}; break;
    case types::Value::Tag::Bool: o << (v.b ? "true" : "false"); break;
    default: o << v.i64; break;
    }
    return o.str();
}

std::string describe(const EvalResult &r) {
    if (r.status == EvalResult::Ok) return describe(r.value);
    std::string s = status_name(r.status);
    if (!r.why.empty()) s += " (" + r.why + ")";
    return s;
}

}  // namespace tqtest
