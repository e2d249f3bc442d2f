// Reference evaluator and the static analyses it shares with the compilers'
// tests (slot classes, result kind, refusals). Written for clarity, not speed:
// the analyses walk the control-flow graph once per read. Which slots an
// instruction writes and reads, where control goes and which slots a trace
// names come from instr_meaning.hpp, written from semantics.md; nothing here
// asks the engine.
#include "reference_eval.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <sstream>
#include <type_traits>

#include "instr_meaning.hpp"

namespace tqtest {

using types::Instr;
using types::Slot;

namespace {

constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
constexpr int kEntry = -1;  // the implicit writer of every slot at entry

// ---- Instruction roles ----------------------------------------------------

// The slots an instruction reads, from the meanings written down in
// instr_meaning.hpp.
std::vector<Slot> read_slots(const Instr &ins) { return slot_meaning(ins).uses; }

// One more than the highest slot the trace names (1 when none).
size_t named_slot_count(const std::vector<Instr> &code) {
    size_t n = 1;
    for (const Instr &ins : code)
        for (Slot s : slot_meaning(ins).names) n = std::max<size_t>(n, size_t{s} + 1);
    return n;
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
    std::vector<char> reachable;                  // per instruction: some path from the start gets there
};

Flow build_flow(const std::vector<Instr> &code) {
    Flow f;
    f.n = code.size();
    f.nslots = named_slot_count(code);
    for (const auto &ins : code)
        for (Slot s : read_slots(ins)) f.nslots = std::max<size_t>(f.nslots, size_t{s} + 1);
    f.preds.assign(f.n, {});
    f.writes.resize(f.n);
    if (f.n) f.preds[0].push_back(kEntry);
    for (size_t i = 0; i < f.n; ++i) {
        const SlotMeaning m = slot_meaning(code[i]);
        f.writes[i] = m.assigns;
        auto edge = [&](int64_t to) {
            if (to >= 0 && static_cast<size_t>(to) < f.n) f.preds[to].push_back(static_cast<int>(i));
        };
        const int64_t target = static_cast<int64_t>(i) + 1 + m.offset.value_or(0);
        switch (m.control) {
        case SlotMeaning::Control::End: break;
        case SlotMeaning::Control::Jump: edge(target); break;
        case SlotMeaning::Control::Branch: edge(static_cast<int64_t>(i) + 1), edge(target); break;
        case SlotMeaning::Control::Next: edge(static_cast<int64_t>(i) + 1); break;
        }
    }
    // Reachable instructions: forward from instruction 0 along every edge.
    f.reachable.assign(f.n, 0);
    {
        std::vector<std::vector<int>> succs(f.n);
        for (size_t i = 0; i < f.n; ++i)
            for (int p : f.preds[i])
                if (p != kEntry) succs[p].push_back(static_cast<int>(i));
        std::vector<int> work;
        if (f.n) work.push_back(0);
        while (!work.empty()) {
            const int i = work.back();
            work.pop_back();
            if (f.reachable[i]) continue;
            f.reachable[i] = 1;
            work.insert(work.end(), succs[i].begin(), succs[i].end());
        }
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
//
// The rule of semantics.md, taken literally and computed the plain way:
//   - Uses of a slot are reads by instructions reachable from the start. The
//     writers that vote for a slot are those that reach one of its uses (a
//     path from the writer to the use that no other write of the slot cuts;
//     whether the writer itself is reachable does not matter), or every
//     instruction that writes the slot when it has no use.
//   - A parameter whose entry value reaches a use, and a slot that no writer
//     reaches, are Integer in every round. Everything else starts Unknown.
//   - Phase one: each round computes every voting writer's class from the
//     classes of the previous round and sets each slot to the vote (Unknown
//     writers left out; no known writer: Unknown; disagreement: Integer),
//     until a round changes nothing. Then every Unknown slot becomes Integer
//     (not counted as a change) and phase two runs rounds the same way until
//     one changes nothing.
//   - Every change of a slot's class (to or from Unknown as well) counts; the
//     round that brings a slot to its eighth change leaves it Integer, and it
//     stays Integer (no longer voted on).

enum class Cls : uint8_t { Unknown, Integer, F32, F64 };

bool integer_only_binop(uint8_t op) {
    // Rem, the bitwise and shift codes, comparisons, And/Or, floor division.
    return (op >= 4 && op <= 17) || op == 20;
}

// The class a writer produces from the operand classes of the previous round.
Cls produced(const Instr &ins, const std::vector<Cls> &cls) {
    if (ins.is<Instr::LoadF64>()) return Cls::F64;
    if (ins.is<Instr::LoadF32>()) return Cls::F32;
    if (auto *b = ins.as<Instr::BinOp>()) {
        if (integer_only_binop(b->op)) return Cls::Integer;
        const Cls l = cls[b->lhs], r = cls[b->rhs];  // Add, Sub, Mul, Div, Min, Max
        if (l == Cls::F64 || r == Cls::F64) return Cls::F64;
        if (l == Cls::Unknown || r == Cls::Unknown)
            return (l == Cls::F32 || r == Cls::F32) ? Cls::F32 : Cls::Unknown;
        if (l == Cls::Integer && r == Cls::Integer) return Cls::Integer;
        if (l == Cls::F32 && r == Cls::F32) return Cls::F32;
        return Cls::F64;  // an integer with an F32
    }
    if (auto *u = ins.as<Instr::UnOp>()) {
        if (u->op == 1 || u->op == 2) return Cls::Integer;  // Not, BitNot
        const Cls c = cls[u->src];
        if (is_float_fn(u->op) && c != Cls::Unknown) return c == Cls::F32 ? Cls::F32 : Cls::F64;
        return c;  // Neg, Abs, Relu keep their operand's; Unknown stays Unknown
    }
    if (auto *m = ins.as<Instr::Move>()) return cls[m->src];
    if (auto *o = ins.as<Instr::Op12>()) return cls[o->src];
    if (auto *l = ins.as<Instr::Load>()) return cls[l->addr];
    if (auto *s = ins.as<Instr::Store>()) return cls[s->value];
    return Cls::Integer;  // LoadI64, LoadI32, LoadBool, LoadZero
}

Cls vote(const std::vector<int> &writers, const std::vector<Instr> &code, const std::vector<Cls> &cls) {
    Cls v = Cls::Unknown;
    for (int w : writers) {
        const Cls c = produced(code[w], cls);
        if (c == Cls::Unknown) continue;
        if (v == Cls::Unknown) v = c;
        else if (v != c) return Cls::Integer;
    }
    return v;
}

std::vector<SlotClass> classes_of(const std::vector<Instr> &code, const Flow &f, size_t param_count) {
    constexpr int kPinAfter = 8;
    std::vector<std::vector<int>> voters(f.nslots);
    std::vector<char> used(f.nslots), entry_used(f.nslots);
    for (size_t i = 0; i < f.n; ++i) {
        if (!f.reachable[i]) continue;
        const auto rs = read_slots(code[i]);
        for (size_t k = 0; k < rs.size(); ++k) {
            used[rs[k]] = 1;
            for (int w : f.reaching[i][k]) {
                if (w == kEntry) entry_used[rs[k]] = 1;
                else voters[rs[k]].push_back(w);
            }
        }
    }
    for (size_t i = 0; i < f.n; ++i)
        if (f.writes[i] && !used[*f.writes[i]]) voters[*f.writes[i]].push_back(static_cast<int>(i));
    std::vector<Cls> cls(f.nslots, Cls::Unknown);
    std::vector<char> pinned(f.nslots);
    std::vector<int> changes(f.nslots);
    for (size_t s = 0; s < f.nslots; ++s) {
        auto &v = voters[s];
        std::sort(v.begin(), v.end());
        v.erase(std::unique(v.begin(), v.end()), v.end());
        if ((s < param_count && entry_used[s]) || v.empty()) cls[s] = Cls::Integer, pinned[s] = 1;
    }
    for (int phase = 1; phase <= 2; ++phase) {
        for (bool changed = true; changed;) {
            changed = false;
            std::vector<Cls> next = cls;
            for (size_t s = 0; s < f.nslots; ++s) {
                if (pinned[s]) continue;
                next[s] = vote(voters[s], code, cls);
                if (next[s] == cls[s]) continue;
                changed = true;
                if (++changes[s] >= kPinAfter) next[s] = Cls::Integer, pinned[s] = 1;
            }
            cls = std::move(next);
        }
        for (Cls &c : cls)
            if (c == Cls::Unknown) c = Cls::Integer;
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

// ---- Tensor instructions: meaning and refusals ------------------------------

enum class Elem : uint8_t { None, I32, I64, F32, F64 };

Elem elem_of(uint8_t dtype) {
    switch (dtype) {
    case 2: case 6: return Elem::I32;   // I32, U32
    case 3: case 7: return Elem::I64;   // I64, U64
    case 9: return Elem::F32;
    case 10: return Elem::F64;
    default: return Elem::None;
    }
}
bool is_float(Elem e) { return e == Elem::F32 || e == Elem::F64; }
uint64_t size_of(Elem e) { return e == Elem::I32 || e == Elem::F32 ? 4 : 8; }

// Product of extents, nothing on 64-bit overflow.
std::optional<uint64_t> product(const uint64_t *p, size_t n) {
    unsigned __int128 x = 1;
    for (size_t i = 0; i < n; ++i) {
        x *= p[i];
        if (x > std::numeric_limits<uint64_t>::max()) return std::nullopt;
    }
    return static_cast<uint64_t>(x);
}
std::optional<uint64_t> product(const std::vector<uint64_t> &v) { return product(v.data(), v.size()); }

bool fits(std::optional<uint64_t> count, uint64_t size) {
    return count && static_cast<unsigned __int128>(*count) * size <= static_cast<uint64_t>(INT64_MAX);
}

// Reduction geometry: len along the axis, pre before it, inner after it.
struct Geometry {
    uint64_t len, pre, inner;
};

std::optional<std::string> tensor_refusal(const Instr &ins) {
    if (auto *t = ins.as<Instr::TensorBinOp>()) {
        const Elem e = elem_of(t->dtype);
        const bool form = is_float(e) ? (t->op <= 3 || t->op == 18 || t->op == 19)
                        : e != Elem::None && (t->op <= 2 || (t->op >= 5 && t->op <= 7));
        if (!form) return "TensorBinOp op " + std::to_string(t->op) + " of dtype " + std::to_string(t->dtype);
        const auto l = product(t->lhs_shape), r = product(t->rhs_shape), o = product(t->out_shape);
        if (!fits(l, size_of(e)) || !fits(r, size_of(e)) || !fits(o, size_of(e))) return "tensor too large";
        if (*l != *r || *l != *o) return std::string("TensorBinOp element counts differ");
        return std::nullopt;
    }
    if (auto *r = ins.as<Instr::TensorReduce>()) {
        const Elem e = elem_of(r->dtype);
        if (!is_float(e)) return "TensorReduce of dtype " + std::to_string(r->dtype);
        if (r->axis >= r->shape.size()) return std::string("reduction axis outside the shape");
        const size_t a = static_cast<size_t>(r->axis);
        const auto pre = product(r->shape.data(), a), inner = product(r->shape.data() + a + 1, r->shape.size() - a - 1);
        if (!fits(product(r->shape), size_of(e)) || !pre || !inner) return std::string("tensor too large");
        if (!fits(product(std::vector<uint64_t>{*pre, *inner}), size_of(e))) return std::string("tensor too large");
        if (r->shape[a] == 0 && (r->op == 1 || r->op == 2)) return std::string("max/min over an empty axis");
        return std::nullopt;
    }
    if (auto *m = ins.as<Instr::TensorMatMul>()) {
        const Elem e = elem_of(m->dtype);
        if (!is_float(e)) return "TensorMatMul of dtype " + std::to_string(m->dtype);
        if (m->lhs_layout != 0 || m->rhs_layout != 0) return std::string("column-major TensorMatMul");
        for (auto [x, y] : {std::pair{m->m, m->k}, std::pair{m->k, m->n}, std::pair{m->m, m->n}})
            if (!fits(product(std::vector<uint64_t>{x, y}), size_of(e))) return std::string("tensor too large");
        return std::nullopt;
    }
    return std::nullopt;
}

template <typename T> T get(const uint8_t *p, uint64_t i) {
    T v;
    std::memcpy(&v, p + i * sizeof(T), sizeof(T));
    return v;
}
template <typename T> void put(uint8_t *p, uint64_t i, T v) { std::memcpy(p + i * sizeof(T), &v, sizeof(T)); }

template <typename U> U int_elem(uint8_t op, U a, U b) {
    switch (op) {
    case 0: return static_cast<U>(a + b);
    case 1: return static_cast<U>(a - b);
    case 2: return static_cast<U>(a * b);
    case 5: return a & b;
    case 6: return a | b;
    default: return a ^ b;
    }
}

// The NaN an SSE arithmetic instruction gives: its first operand's when that
// is a NaN, else its second's, made quiet. (A C++ expression leaves the
// operand order to the compiler, so payloads are chosen here explicitly.)
template <typename F> std::optional<F> sse_nan(F a, F b) {
    using Bits = std::conditional_t<sizeof(F) == 4, uint32_t, uint64_t>;
    constexpr Bits kQuiet = Bits{1} << (sizeof(F) == 4 ? 22 : 51);
    for (F x : {a, b}) {
        if (x == x) continue;
        Bits v;
        std::memcpy(&v, &x, sizeof v);
        v |= kQuiet;
        std::memcpy(&x, &v, sizeof v);
        return x;
    }
    return std::nullopt;
}

template <typename F> F float_elem(uint8_t op, F a, F b) {
    if (op <= 3)
        if (auto nan = sse_nan(a, b)) return *nan;
    switch (op) {
    case 0: return a + b;
    case 1: return a - b;
    case 2: return a * b;
    case 3: return a / b;
    case 18: return a < b ? a : b;  // minss: b when either is NaN
    default: return a > b ? a : b;  // maxss
    }
}

template <typename T, typename Op> void binop_elems(uint8_t *d, const uint8_t *l, const uint8_t *r, uint64_t n, Op op) {
    for (uint64_t i = 0; i < n; ++i) put<T>(d, i, op(get<T>(l, i), get<T>(r, i)));
}

template <typename F> void reduce_elems(uint8_t op, uint8_t *d, const uint8_t *s, const Geometry &g) {
    for (uint64_t p = 0; p < g.pre; ++p)
        for (uint64_t q = 0; q < g.inner; ++q) {
            auto at = [&](uint64_t j) { return get<F>(s, (p * g.len + j) * g.inner + q); };
            F acc = 0;
            uint64_t j = 0;
            if (op == 1 || op == 2) acc = at(j++);
            for (; j < g.len; ++j) {
                const F x = at(j);
                acc = op == 1 ? (acc > x ? acc : x) : op == 2 ? (acc < x ? acc : x) : float_elem<F>(0, acc, x);
            }
            if (op == 3) acc = float_elem<F>(2, acc, F(1) / static_cast<F>(g.len));
            put<F>(d, p * g.inner + q, acc);
        }
}

template <typename F> void matmul_elems(uint8_t *c, const uint8_t *a, const uint8_t *b, uint64_t m, uint64_t n,
                                        uint64_t k) {
    const uint64_t block = sizeof(F) == 4 ? 256 : 128;
    for (uint64_t i = 0; i < m; ++i)
        for (uint64_t j = 0; j < n; ++j) {
            F acc = 0;
            for (uint64_t k0 = 0; k0 < k; k0 += block) {
                F part = 0;
                for (uint64_t kk = k0; kk < std::min(k, k0 + block); ++kk) {
                    const F prod = get<F>(a, i * k + kk) * get<F>(b, kk * n + j);
                    part = part + prod;
                }
                acc = acc + part;
            }
            put<F>(c, i * n + j, acc);
        }
}

// Runs one (admitted) tensor instruction on the model; false when a buffer is
// not inside the model.
bool run_tensor(const Instr &ins, const std::vector<uint64_t> &slot, BufferModel &mem) {
    if (auto *t = ins.as<Instr::TensorBinOp>()) {
        const Elem e = elem_of(t->dtype);
        const uint64_t n = *product(t->lhs_shape), bytes = n * size_of(e);
        if (n == 0) return true;
        uint8_t *l = mem.find(slot[t->lhs], bytes), *r = mem.find(slot[t->rhs], bytes), *d = mem.find(slot[t->dst], bytes);
        if (!l || !r || !d) return false;
        const uint8_t op = t->op;
        switch (e) {
        case Elem::I32: binop_elems<uint32_t>(d, l, r, n, [op](uint32_t a, uint32_t b) { return int_elem(op, a, b); }); break;
        case Elem::I64: binop_elems<uint64_t>(d, l, r, n, [op](uint64_t a, uint64_t b) { return int_elem(op, a, b); }); break;
        case Elem::F32: binop_elems<float>(d, l, r, n, [op](float a, float b) { return float_elem(op, a, b); }); break;
        default: binop_elems<double>(d, l, r, n, [op](double a, double b) { return float_elem(op, a, b); }); break;
        }
        return true;
    }
    if (auto *r = ins.as<Instr::TensorReduce>()) {
        const Elem e = elem_of(r->dtype);
        const size_t a = static_cast<size_t>(r->axis);
        const Geometry g{r->shape[a], *product(r->shape.data(), a),
                         *product(r->shape.data() + a + 1, r->shape.size() - a - 1)};
        const uint64_t outs = g.pre * g.inner;
        if (outs == 0) return true;
        uint8_t *s = g.len ? mem.find(slot[r->src], g.pre * g.len * g.inner * size_of(e)) : nullptr;
        uint8_t *d = mem.find(slot[r->dst], outs * size_of(e));
        if ((g.len && !s) || !d) return false;
        if (e == Elem::F32) reduce_elems<float>(r->op, d, s, g);
        else reduce_elems<double>(r->op, d, s, g);
        return true;
    }
    auto &m = *ins.as<Instr::TensorMatMul>();
    const uint64_t size = size_of(elem_of(m.dtype));
    if (m.m * m.n == 0) return true;
    uint8_t *a = m.k ? mem.find(slot[m.lhs], m.m * m.k * size) : nullptr;
    uint8_t *b = m.k ? mem.find(slot[m.rhs], m.k * m.n * size) : nullptr;
    uint8_t *c = mem.find(slot[m.dst], m.m * m.n * size);
    if ((m.k && (!a || !b)) || !c) return false;
    if (size == 4) matmul_elems<float>(c, a, b, m.m, m.n, m.k);
    else matmul_elems<double>(c, a, b, m.m, m.n, m.k);
    return true;
}

std::optional<std::string> refusal_of(const std::vector<Instr> &code) {
    if (named_slot_count(code) > 0xFFFF) return std::string("names slot 65535");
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
        if (auto t = jump_target_of(ins, i); t && (*t < 0 || *t > static_cast<int64_t>(n)))
            return at(i, "jump target " + std::to_string(*t) + " outside 0.." + std::to_string(n));
        if (auto why = tensor_refusal(ins)) return at(i, *why);
    }
    return std::nullopt;
}

// Operations without a float meaning, on an operand slot of float class.
std::optional<std::string> float_refusal_of(const std::vector<Instr> &code, const std::vector<SlotClass> &cls) {
    for (size_t i = 0; i < code.size(); ++i) {
        const Instr &ins = code[i];
        if (auto *b = ins.as<Instr::BinOp>()) {
            bool fl = is_float(cls[b->lhs]) || is_float(cls[b->rhs]);
            bool settled = b->op <= 3 || (b->op >= 10 && b->op <= 19);
            if (fl && !settled) return at(i, "BinOp code " + std::to_string(b->op) + " on a float slot");
        }
        if (auto *u = ins.as<Instr::UnOp>(); u && (u->op == 1 || u->op == 2) && is_float(cls[u->src]))
            return at(i, "UnOp Not/BitNot of a float slot");
    }
    return std::nullopt;
}

std::optional<std::string> unmodelled_of(const std::vector<Instr> &code, const std::vector<SlotClass> &cls,
                                         bool have_buffers = false) {
    for (size_t i = 0; i < code.size(); ++i) {
        const Instr &ins = code[i];
        switch (ins.kind()) {
        case types::kTileOp: return at(i, "TileOp needs tile state");
        case types::kTensorBinOp: case types::kTensorReduce: case types::kTensorMatMul:
            if (have_buffers) break;
            return at(i, std::string(types::instr_kind_name(ins.kind())) + " works on buffers");
        default: break;
        }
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
    return std::nullopt;  // code 21 and above (refused by every road)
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

std::optional<int64_t> reference_int_binop(uint8_t op, int64_t a, int64_t b) { return int_binop(op, a, b); }

std::optional<int64_t> reference_int_unop(uint8_t op, int64_t a) {
    const uint64_t v = static_cast<uint64_t>(a);
    switch (op) {
    case 0: return static_cast<int64_t>(0 - v);
    case 1: return a == 0;
    case 2: return static_cast<int64_t>(~v);
    case 3: return a < 0 ? static_cast<int64_t>(0 - v) : a;
    case 11: return a > 0 ? a : 0;
    }
    return std::nullopt;
}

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

std::vector<SlotClass> slot_classes(const std::vector<Instr> &code, size_t param_count) {
    Flow f = build_flow(code);
    return classes_of(code, f, param_count);
}

ResultKind result_kind(const std::vector<Instr> &code, size_t param_count) {
    Flow f = build_flow(code);
    return kind_of(code, f, classes_of(code, f, param_count));
}

std::optional<std::string> refusal_reason(const std::vector<Instr> &code, size_t param_count) {
    if (auto r = refusal_of(code)) return r;
    Flow f = build_flow(code);
    const std::vector<SlotClass> cls = classes_of(code, f, param_count);
    if (kind_of(code, f, cls) == ResultKind::Mixed) return std::string("returns float and integer slots");
    return float_refusal_of(code, cls);
}

std::optional<std::string> unmodelled_reason(const std::vector<Instr> &code, size_t param_count) {
    return unmodelled_of(code, slot_classes(code, param_count));
}

// ---- Evaluation ----------------------------------------------------------------

void BufferModel::add(const void *p, size_t n) {
    const auto *b = static_cast<const uint8_t *>(p);
    buffers_.push_back({reinterpret_cast<uint64_t>(p), std::vector<uint8_t>(b, b + n)});
}

std::span<const uint8_t> BufferModel::bytes(const void *p) const {
    for (const Buffer &b : buffers_)
        if (b.addr == reinterpret_cast<uint64_t>(p)) return b.bytes;
    return {};
}

uint8_t *BufferModel::find(uint64_t addr, uint64_t n) {
    for (Buffer &b : buffers_)
        if (addr >= b.addr && addr - b.addr <= b.bytes.size() && n <= b.bytes.size() - (addr - b.addr))
            return b.bytes.data() + (addr - b.addr);
    return nullptr;
}

EvalResult reference_eval(const std::vector<Instr> &code, std::span<const uint64_t> args, uint64_t step_limit,
                          BufferModel *buffers) {
    return reference_eval(code, args, ParamCount{args.size()}, step_limit, buffers);
}

EvalResult reference_eval(const std::vector<Instr> &code, std::span<const uint64_t> args, ParamCount params,
                          uint64_t step_limit, BufferModel *buffers) {
    EvalResult res;
    if (auto r = refusal_of(code)) {
        res.status = EvalResult::Refused;
        res.why = *r;
        return res;
    }
    Flow f = build_flow(code);
    const std::vector<SlotClass> cls = classes_of(code, f, params.n);
    const ResultKind kind = kind_of(code, f, cls);
    if (kind == ResultKind::Mixed) {
        res.status = EvalResult::Refused;
        res.why = "returns float and integer slots";
        return res;
    }
    if (auto r = float_refusal_of(code, cls)) {
        res.status = EvalResult::Refused;
        res.why = *r;
        return res;
    }
    if (auto r = unmodelled_of(code, cls, buffers != nullptr)) {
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
                if (auto r = reference_int_unop(x.op, a)) slot[x.dst] = static_cast<uint64_t>(*r);
                else slot[x.dst] = bits_of(float_fn(x.op, static_cast<double>(a)));
            }
            break;
        }
        case types::kOp12: { auto &x = *ins.as<Instr::Op12>(); slot[x.dst] = slot[x.src]; break; }
        case types::kMove: { auto &x = *ins.as<Instr::Move>(); slot[x.dst] = slot[x.src]; break; }
        case types::kStore: { auto &x = *ins.as<Instr::Store>(); slot[x.addr] = slot[x.value]; break; }
        case types::kLoad: { auto &x = *ins.as<Instr::Load>(); slot[x.dst] = slot[x.addr]; break; }
        case types::kJump: next = static_cast<size_t>(*jump_target_of(ins, pc)); break;
        case types::kJumpIfFalse:
            if (slot[ins.as<Instr::JumpIfFalse>()->cond] == 0) next = static_cast<size_t>(*jump_target_of(ins, pc));
            break;
        case types::kJumpIfTrue:
            if (slot[ins.as<Instr::JumpIfTrue>()->cond] != 0) next = static_cast<size_t>(*jump_target_of(ins, pc));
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
        case types::kTensorBinOp: case types::kTensorReduce: case types::kTensorMatMul:
            if (!run_tensor(ins, slot, *buffers)) {
                res.status = EvalResult::NotModelled;
                res.why = at(pc, "tensor buffer outside the model's buffers");
                return res;
            }
            break;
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
