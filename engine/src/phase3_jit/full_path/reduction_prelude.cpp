// Reduction prelude: the plan (a symbolic evaluation of one loop iteration)
// and the code.
//
// Plan. Every slot value met while walking the body from the head to the back
// edge is one of:
//   Lin      base + constant + invariant terms, where base (optional) is the
//            value a slot the body writes had when the iteration started, and
//            the terms are slots the body never writes (their value is the same
//            in every iteration and at the prelude);
//   Cmp      a signed Lt/Le/Gt/Ge of two Lin values (0 or 1);
//   Opaque   anything else.
// Only integer Add and Sub combine Lin values (at most one base survives, Sub
// never negates a base). At the back edge each slot the body writes is either
// self-affine (its Lin value has itself as base: it changes by an invariant
// amount per iteration) or a temporary: written before it is read in the body
// and never read after the loop. One self-affine slot is the induction variable
// the loop condition compares; the others are the accumulators. Control flow
// in the body is one of two shapes: an unconditional back edge with a single
// exit test in the body, or a conditional back edge and no other jump.
//
// Code (rax, rcx, rdx only; none of them ever holds a slot):
//       [rax := step as the body computes it; cmp with the planned step; jne end]
//       rax := induction + offset              ; w
//       rcx := bound
//       cmp rax, rcx ; jge end (step > 0) / jle end (step < 0)
//       rax := |bound - w|, unsigned           ; fits: w and bound are on the right side
//       rax := rax / |step|, unsigned          ; K, iterations the loop runs at least
//       per accumulator: rcx := amount; imul rcx, rax; add acc, rcx
//       rcx := step; imul rcx, rax; add induction, rcx
//   end: vzeroupper
#include "phase3_jit/full_path/reduction_prelude.hpp"

#include <algorithm>
#include <bit>
#include <limits>

#include "phase3_jit/codegen/cpu_features.hpp"
#include "phase3_jit/full_path/full_emit.hpp"
#include "phase3_jit/full_path/full_path.hpp"

namespace phase3_jit {

namespace {

using types::Instr;
using Slot = uint16_t;

constexpr uint8_t kAdd = 0, kSub = 1, kMul = 2, kLt = 12, kLe = 13, kGt = 14, kGe = 15;
constexpr size_t kMaxTerms = 8;
constexpr size_t kMaxAccs = 4;

int64_t wrap_add(int64_t a, int64_t b) {
    return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
}
int64_t wrap_neg(int64_t a) { return static_cast<int64_t>(0 - static_cast<uint64_t>(a)); }

struct Lin {
    std::optional<Slot> base;
    InvariantSum sum;
};

struct Sym {
    enum Kind : uint8_t { Opaque, Linear, Compare } kind = Opaque;
    Lin a;           // Linear: the value; Compare: left operand
    Lin b;           // Compare: right operand
    uint8_t op = 0;  // Compare: kLt .. kGe
};

Sym opaque() { return {}; }
Sym linear(Lin l) { return {Sym::Linear, std::move(l), {}, 0}; }

std::optional<Lin> add_lin(const Lin &l, const Lin &r, bool subtract) {
    if (subtract && r.base) return std::nullopt;
    if (l.base && r.base) return std::nullopt;
    if (l.sum.terms.size() + r.sum.terms.size() > kMaxTerms) return std::nullopt;
    Lin out = l;
    if (r.base) out.base = r.base;
    out.sum.constant = wrap_add(l.sum.constant, subtract ? wrap_neg(r.sum.constant) : r.sum.constant);
    for (auto [neg, s] : r.sum.terms) out.sum.terms.push_back({neg != subtract, s});
    return out;
}

// not (a < b) is a >= b, not (a <= b) is a > b, and back. Opaque stays opaque.
void negate(Sym &c) {
    if (c.kind == Sym::Compare) c.op = types::ops::binop(c.op).negated;
}

bool is_conditional(const Instr &ins) { return types::ops::is_cond_jump(ins.kind()); }
Slot cond_slot(const Instr &ins) {
    if (auto *f = ins.as<Instr::JumpIfFalse>()) return f->cond;
    return ins.as<Instr::JumpIfTrue>()->cond;
}

// The conditions of the reduction form itself (from the loop analysis).
bool reduction_form(const LoopAnalysis &loop) {
    if (!loop.head || !loop.back_edge || *loop.head >= *loop.back_edge) return false;
    if (!loop.reduction_ok || !loop.induction || !loop.bound) return false;
    std::vector<Slot> accs;
    for (const LoopReduction &r : loop.reductions) {
        if (r.op == kMul || r.op > kSub || r.operand == *loop.induction) return false;
        if (std::find(accs.begin(), accs.end(), r.acc) == accs.end()) accs.push_back(r.acc);
    }
    return accs.size() <= kMaxAccs;
}

}  // namespace

std::optional<ReductionPrelude> plan_reduction_prelude(std::span<const Instr> code, const SlotAnalysis &classes,
                                                       const LoopAnalysis &loop) {
    if (!reduction_form(loop)) return std::nullopt;
    const size_t t = *loop.head, i = *loop.back_edge;
    const Slot v = *loop.induction;
    auto is_int = [&](Slot s) { return classes.class_of(s) == SlotClass::Int; };

    size_t slots = 0;
    for (const Instr &ins : code) types::for_each_counted_slot(ins, [&](Slot s) { slots = std::max(slots, size_t{s} + 1); });
    std::vector<uint8_t> written(slots, 0);
    for (size_t k = t; k <= i; ++k)
        if (auto w = written_slot(code[k])) written[*w] = 1;

    // One iteration, symbolically.
    std::vector<std::optional<Sym>> now(slots);
    std::vector<uint8_t> read_first(slots, 0);  // the iteration reads the slot before writing it
    auto read = [&](Slot s) -> Sym {
        if (now[s]) return *now[s];
        if (!is_int(s)) return opaque();
        if (written[s]) {
            read_first[s] = 1;
            return linear({s, {}});
        }
        return linear({std::nullopt, {0, {{false, s}}}});
    };
    auto constant = [&](Slot d, int64_t value) { now[d] = is_int(d) ? linear({std::nullopt, {value, {}}}) : opaque(); };

    std::optional<Sym> exit_cond;  // the loop continues while this is true
    for (size_t k = t; k <= i; ++k) {
        const Instr &ins = code[k];
        switch (ins.kind()) {
        case types::kLoadI64: constant(ins.as<Instr::LoadI64>()->dst, ins.as<Instr::LoadI64>()->value); break;
        case types::kLoadI32: constant(ins.as<Instr::LoadI32>()->dst, ins.as<Instr::LoadI32>()->value); break;
        case types::kLoadBool: constant(ins.as<Instr::LoadBool>()->dst, ins.as<Instr::LoadBool>()->value); break;
        case types::kLoadZero: constant(ins.as<Instr::LoadZero>()->dst, 0); break;
        case types::kLoadF64: now[ins.as<Instr::LoadF64>()->dst] = opaque(); break;
        case types::kLoadF32: now[ins.as<Instr::LoadF32>()->dst] = opaque(); break;
        case types::kMove: { auto &m = *ins.as<Instr::Move>(); now[m.dst] = read(m.src); break; }
        case types::kLoad: { auto &m = *ins.as<Instr::Load>(); now[m.dst] = read(m.addr); break; }
        case types::kStore: { auto &m = *ins.as<Instr::Store>(); now[m.addr] = read(m.value); break; }
        case types::kNop: break;
        case types::kBinOp: {
            auto &b = *ins.as<Instr::BinOp>();
            if (types::ops::binop_traps(b.op) || !types::ops::binop_defined(b.op)) return std::nullopt;  // may fail
            const Sym l = read(b.lhs), r = read(b.rhs);
            Sym out;
            if (is_int(b.dst) && is_int(b.lhs) && is_int(b.rhs) && l.kind == Sym::Linear && r.kind == Sym::Linear) {
                if (b.op == kAdd || b.op == kSub) {
                    if (auto sum = add_lin(l.a, r.a, b.op == kSub)) out = linear(std::move(*sum));
                } else if (b.op >= kLt && b.op <= kGe) {
                    out = {Sym::Compare, l.a, r.a, b.op};
                }
            }
            now[b.dst] = std::move(out);
            break;
        }
        case types::kJump:
            if (k != i) return std::nullopt;
            break;
        case types::kJumpIfFalse:
        case types::kJumpIfTrue: {
            const bool if_true = ins.is<Instr::JumpIfTrue>();
            Sym c = read(cond_slot(ins));
            if (k == i) {
                exit_cond = std::move(c);  // continue while the back edge is taken
                if (!if_true) negate(*exit_cond);
                break;
            }
            // The single exit test: it must leave the loop.
            if (exit_cond || is_conditional(code[i]) || *jump_target(ins, k) <= static_cast<int64_t>(i))
                return std::nullopt;
            exit_cond = std::move(c);  // continue while the exit is not taken
            if (if_true) negate(*exit_cond);
            break;
        }
        default: return std::nullopt;  // UnOp, tensor kinds, returns
        }
    }
    if (!exit_cond || exit_cond->kind != Sym::Compare) return std::nullopt;

    // What the body leaves behind.
    ReductionPrelude p;
    p.head = t;
    p.induction = v;
    bool have_step = false;
    for (size_t s = 0; s < slots; ++s) {
        if (!written[s]) continue;
        const Sym &end = *now[s];
        if (end.kind == Sym::Linear && end.a.base == s) {
            if (s == v) {
                p.step_sum = end.a.sum;
                have_step = true;
            } else if (!end.a.sum.is_zero()) {
                p.accs.push_back({static_cast<Slot>(s), end.a.sum});
            }
            continue;
        }
        // A temporary: no iteration sees the previous one's value, nor does
        // anything after the loop.
        if (read_first[s]) return std::nullopt;
        for (size_t k = i + 1; k < code.size(); ++k)
            if (reads_slot(code[k], static_cast<Slot>(s))) return std::nullopt;
    }
    if (!have_step || p.accs.empty() || p.accs.size() > kMaxAccs) return std::nullopt;
    p.step = p.step_sum.terms.empty() ? p.step_sum.constant : loop.step;
    if (p.step != loop.step || p.step == 0 || p.step == std::numeric_limits<int64_t>::min()) return std::nullopt;

    // The condition: (induction + offset) REL bound, REL in the step's direction.
    Sym c = *exit_cond;
    if (c.b.base == v && !c.a.base) {
        std::swap(c.a, c.b);
        c.op ^= 2;  // a < b  <=>  b > a, a <= b  <=>  b >= a
    }
    if (c.a.base != v || c.b.base) return std::nullopt;
    const bool up = p.step > 0;
    if (up ? (c.op != kLt && c.op != kLe) : (c.op != kGt && c.op != kGe)) return std::nullopt;
    p.offset = c.a.sum;
    p.bound = c.b.sum;
    return p;
}

std::optional<ReductionPrelude> reduction_prelude_for(std::span<const Instr> code, const SlotAnalysis &classes,
                                                      const LoopAnalysis &loop) {
    if (!vectorisation_flag(loop) || !CPU_FEATURES->avx2) return std::nullopt;
    return plan_reduction_prelude(code, classes, loop);
}

// ---- Code ---------------------------------------------------------------------

namespace {


void mov_const(Emitter &e, uint8_t reg, int64_t v) {
    if (v == 0) {
        e.xor_reg_reg(reg, reg);
        return;
    }
    InstSeq s;
    if (v > 0 && v <= std::numeric_limits<uint32_t>::max()) {  // mov r32, imm32 zero-extends
        if (reg >= 8) s.u8(0x41);
        s.u8(static_cast<uint8_t>(0xB8 + (reg & 7)));
        s.u32(static_cast<uint32_t>(v));
    } else {
        s.u8(reg >= 8 ? 0x49 : 0x48);
        s.u8(static_cast<uint8_t>(0xB8 + (reg & 7)));
        s.u64(static_cast<uint64_t>(v));
    }
    e.put(s);
}

// reg += v; rdx is scratch for a constant beyond 32 bits.
void add_const(Emitter &e, uint8_t reg, int64_t v) {
    if (v == 0) return;
    if (v >= std::numeric_limits<int32_t>::min() && v <= std::numeric_limits<int32_t>::max()) {
        e.add_reg_imm(reg, static_cast<int32_t>(v));
        return;
    }
    mov_const(e, kRdx, v);
    enc(e, x86::kAddRegRm, reg, Rm::r(kRdx));
}

void add_terms(EmitCtx &c, uint8_t reg, const InvariantSum &s) {
    for (auto [neg, slot] : s.terms) enc(c.e, neg ? x86::kSubRegRm : x86::kAddRegRm, reg, rm_of(c.ra.loc(slot)));
}

// reg := the sum.
void materialise(EmitCtx &c, uint8_t reg, const InvariantSum &s) {
    mov_const(c.e, reg, s.constant);
    add_terms(c, reg, s);
}

// A 32-bit conditional jump forward to be patched; returns its rel32 position.
size_t jcc(Emitter &e, uint8_t cc) {
    e.bytes({0x0F, cc, 0, 0, 0, 0});
    return e.cursor() - 4;
}

constexpr uint8_t kJne = 0x85, kJge = 0x8D, kJle = 0x8E;

}  // namespace

void emit_reduction_prelude(EmitCtx &c, const ReductionPrelude &p) {
    Emitter &e = c.e;
    std::vector<size_t> to_end;
    if (!p.step_sum.terms.empty()) {
        // The step slot holds what the plan assumed on this path, or nothing runs.
        materialise(c, kRax, p.step_sum);
        mov_const(e, kRcx, p.step);
        enc(e, x86::kCmpRegRm, kRax, Rm::r(kRcx));
        to_end.push_back(jcc(e, kJne));
    }
    load_gpr(c, kRax, p.induction);
    add_const(e, kRax, p.offset.constant);
    add_terms(c, kRax, p.offset);
    materialise(c, kRcx, p.bound);
    enc(e, x86::kCmpRegRm, kRax, Rm::r(kRcx));
    if (p.step > 0) {
        to_end.push_back(jcc(e, kJge));
        enc(e, x86::kSubRegRm, kRcx, Rm::r(kRax));
        enc(e, x86::kMovRegRm, kRax, Rm::r(kRcx));
    } else {
        to_end.push_back(jcc(e, kJle));
        enc(e, x86::kSubRegRm, kRax, Rm::r(kRcx));
    }
    const uint64_t magnitude = p.step > 0 ? static_cast<uint64_t>(p.step) : 0 - static_cast<uint64_t>(p.step);
    if (std::has_single_bit(magnitude)) {
        if (magnitude > 1) {
            InstSeq s;
            s.r(x86::kShrImm8, kRax);
            s.u8(static_cast<uint8_t>(std::countr_zero(magnitude)));
            e.put(s);
        }
    } else {
        e.xor_reg_reg(kRdx, kRdx);
        mov_const(e, kRcx, static_cast<int64_t>(magnitude));
        enc(e, x86::kDiv, 0, Rm::r(kRcx));
    }
    for (const ReductionPrelude::Acc &a : p.accs) {
        materialise(c, kRcx, a.per_iteration);
        enc(e, x86::kImulRegRm, kRcx, Rm::r(kRax));
        enc(e, x86::kAddRmReg, kRcx, rm_of(c.ra.loc(a.slot)));
    }
    mov_const(e, kRcx, p.step);
    enc(e, x86::kImulRegRm, kRcx, Rm::r(kRax));
    enc(e, x86::kAddRmReg, kRcx, rm_of(c.ra.loc(p.induction)));
    const size_t end = e.cursor();
    for (size_t pos : to_end) e.patch_u32(pos, static_cast<uint32_t>(end - (pos + 4)));
    e.bytes({0xC5, 0xF8, 0x77});  // vzeroupper
    e.needs_vzeroupper = true;
}

}  // namespace phase3_jit
