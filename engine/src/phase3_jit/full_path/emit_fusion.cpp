// Instruction pair fusion and single-instruction constant folding.
//
// The frame offers every pair (i, i + 1) before it dispatches i. A pattern
// emits one sequence for both instructions in which the first result stays in
// rax, becomes an immediate, or decides a branch while translating:
//
//   pattern               first          second             sequence
//   multiply-add          t := m Mul k   e := t Add o       lea rax, [rcx + rax*k] (k 2, 4, 8);
//                                                           else shl/imul by k, add o
//   operation chain       t := a op b    e := t op' o       rax := a op b; rax := rax op' o
//   constant branch       t := const     jump if (not) t    jmp, or nothing at all
//   constant operand      t := const     e := o op t        rax := o op imm
//   operation and copy    t := a op b    Store/Move of t    rax := a op b; the copy's store
//   operation and branch  t := a op b    jump if (not) t    rax := a op b; test rax; jcc
//   operation and return  t := a op b    Return t           rax := a op b; leave
//
// Conditions every pattern keeps:
//   - operations are integer ones by the static slot classes, codes 0..20;
//   - the second instruction is no jump target: its label lies after the
//     fused sequence, so a jump landing there would skip its work;
//   - every slot the unfused pair writes holds its value afterwards unless
//     that value is provably dead (dead_from: overwritten or the function
//     ends before any read, straight-line, on every path the pair continues
//     on). The first result t is stored before the second instruction's other
//     operand is read; an absorbed constant load that must be kept is emitted
//     by its own handler;
//   - a first operation whose two operands are known is left to folding, which
//     then makes its result a known constant for the next instruction;
//   - known_consts and slot_types change as the two handlers would change
//     them, first instruction first; a jump forgets both tables.
// The arithmetic itself goes through the shared accumulator forms
// (emit_acc_reg, emit_acc_imm), so division keeps its zero-divisor check and
// MIN / -1 whatever the divisor's origin.
#include "phase3_jit/codegen/const_fold.hpp"
#include "phase3_jit/full_path/full_emit.hpp"
#include "phase3_jit/full_path/loop_analysis.hpp"

namespace phase3_jit {

using types::Instr;

namespace {

using K = types::BinOpKind;
constexpr uint8_t kAdd = 0, kMul = 2;

constexpr uint8_t code(K k) { return static_cast<uint8_t>(k); }

// Codes whose two (integer) operands may be exchanged.
bool commutative(uint8_t op) { return types::ops::binop_commutes(op, true); }

// Codes folded on two known operands: Add, Sub, Mul, Div, Rem, comparisons.
bool foldable_code(uint8_t op) {
    return op == code(K::Add) || op == code(K::Sub) || op == code(K::Mul) || op == code(K::Div) ||
           op == code(K::Rem) || types::ops::is_comparison(op);
}

std::optional<int64_t> known(const EmitCtx &c, uint16_t s) {
    if (s < c.known_consts.size() && c.known_consts[s].known) return c.known_consts[s].value;
    return std::nullopt;
}

// The instruction as an integer BinOp (both operands of integer class, a
// code this path emits), or nothing.
const Instr::BinOp *int_binop(const EmitCtx &c, const Instr &ins) {
    auto *b = ins.as<Instr::BinOp>();
    if (!b || !types::ops::binop_defined(b->op) || c.is_float(b->lhs) || c.is_float(b->rhs)) return nullptr;
    return b;
}

std::optional<int64_t> fold(uint8_t op, std::optional<int64_t> a, std::optional<int64_t> b) {
    if (!foldable_code(op) || !a || !b) return std::nullopt;
    return eval_binop_const(op, *a, *b);  // nothing for a zero divisor
}

std::optional<int64_t> folded(const EmitCtx &c, const Instr::BinOp &b) {
    return fold(b.op, known(c, b.lhs), known(c, b.rhs));
}

// Whether the value `slot` holds when control reaches index `start` is never
// read: on every path from there a write comes before any read, or the
// function ends (a return, or the end of the list: the slot array of a call
// does not outlive it). Paths follow jumps; a search that would visit more
// than kDeadSearch instructions gives up and calls the value live.
constexpr size_t kDeadSearch = 64;

bool dead_from(const EmitCtx &c, size_t start, uint16_t slot) {
    const size_t n = c.code.size();
    size_t pending[kDeadSearch + 2];
    size_t visited[kDeadSearch + 2];
    size_t n_pending = 0, n_visited = 0;
    auto push = [&](size_t k) {
        for (size_t v = 0; v < n_visited; ++v)
            if (visited[v] == k) return true;
        if (n_visited == kDeadSearch) return false;
        visited[n_visited++] = k;
        pending[n_pending++] = k;
        return true;
    };
    if (!push(start)) return false;
    while (n_pending > 0) {
        size_t k = pending[--n_pending];
        // Walk the straight line from k until it ends or branches.
        for (;;) {
            if (k >= n) break;  // the function end
            const SlotUse &ins = c.uses[k];
            if (ins.kind != types::kTileOp && ins.reads.contains(slot)) return false;  // as reads_slot
            if (ins.writes && ins.write == slot) break;
            if (ins.is_return()) break;
            if (ins.is_jump()) {
                if (!push(static_cast<size_t>(static_cast<int64_t>(k) + 1 + ins.offset))) return false;
                if (ins.kind == types::kJump) break;
            }
            ++k;
            // Continue the line only through instructions not seen before.
            bool seen = false;
            for (size_t v = 0; v < n_visited && !seen; ++v) seen = visited[v] == k;
            if (seen) break;
            if (n_visited == kDeadSearch) return false;
            visited[n_visited++] = k;
        }
    }
    return true;
}

struct ConstLoad {
    uint16_t dst;
    int64_t value;
    SlotType type;
};

std::optional<ConstLoad> const_load(const Instr &ins) {
    switch (ins.kind()) {
    case types::kLoadI64: { auto &x = *ins.as<Instr::LoadI64>(); return ConstLoad{x.dst, x.value, SlotType::I64}; }
    case types::kLoadI32: { auto &x = *ins.as<Instr::LoadI32>(); return ConstLoad{x.dst, x.value, SlotType::I32}; }
    case types::kLoadBool: {
        auto &x = *ins.as<Instr::LoadBool>();
        return ConstLoad{x.dst, x.value ? 1 : 0, SlotType::Bool};
    }
    case types::kLoadZero: return ConstLoad{ins.as<Instr::LoadZero>()->dst, 0, SlotType::Zero};
    default: return std::nullopt;
    }
}

struct CondJump {
    uint16_t cond;
    bool if_false;
    int64_t target;
};

std::optional<CondJump> cond_jump(const Instr &ins, size_t at) {
    if (auto *j = ins.as<Instr::JumpIfFalse>()) return CondJump{j->cond, true, *jump_target(ins, at)};
    if (auto *j = ins.as<Instr::JumpIfTrue>()) return CondJump{j->cond, false, *jump_target(ins, at)};
    return std::nullopt;
}

// Slot-to-slot copies (dst := src): Move, Load, Store, Op12.
std::optional<std::pair<uint16_t, uint16_t>> copy_of(const Instr &ins) {
    if (auto *x = ins.as<Instr::Move>()) return std::pair{x->dst, x->src};
    if (auto *x = ins.as<Instr::Load>()) return std::pair{x->dst, x->addr};
    if (auto *x = ins.as<Instr::Store>()) return std::pair{x->addr, x->value};
    if (auto *x = ins.as<Instr::Op12>()) return std::pair{x->dst, x->src};
    return std::nullopt;
}

bool reads(const Instr::BinOp &b, uint16_t s) { return b.lhs == s || b.rhs == s; }

void mov_rcx_rax(EmitCtx &c) { enc(c.e, x86::kMovRmReg, kRax, Rm::r(kRcx)); }

// rax into the slot instruction `writer` writes, unless that value is dead.
void store_unless_dead(EmitCtx &c, size_t writer, uint16_t slot) {
    if (!dead_from(c, writer + 1, slot)) store_gpr(c, slot, kRax);
}

// ---- Sequences -----------------------------------------------------------------

// rax := lhs op rhs, with a known operand as the immediate.
std::optional<FullPathRefusal> emit_first(EmitCtx &c, const Instr::BinOp &b) {
    if (auto v = known(c, b.rhs)) {
        load_gpr(c, kRax, b.lhs);
        return emit_acc_imm(c, b.op, *v);
    }
    if (auto v = known(c, b.lhs); v && commutative(b.op)) {
        load_gpr(c, kRax, b.rhs);
        return emit_acc_imm(c, b.op, *v);
    }
    load_gpr(c, kRax, b.lhs);
    load_gpr(c, kRcx, b.rhs);
    return emit_acc_reg(c, b.op);
}

// rax := the second operation, with rax holding the value of slot d, which
// the operation reads as one or both operands.
std::optional<FullPathRefusal> emit_second(EmitCtx &c, const Instr::BinOp &b, uint16_t d) {
    if (b.lhs == d && b.rhs == d) {
        mov_rcx_rax(c);
        return emit_acc_reg(c, b.op);
    }
    if (b.lhs == d || commutative(b.op)) {
        const uint16_t o = b.lhs == d ? b.rhs : b.lhs;
        if (auto v = known(c, o)) return emit_acc_imm(c, b.op, *v);
        load_gpr(c, kRcx, o);
        return emit_acc_reg(c, b.op);
    }
    // d is the right operand of an order-sensitive operation.
    mov_rcx_rax(c);
    if (auto v = known(c, b.lhs)) mov_rax_imm(c.e, *v);
    else load_gpr(c, kRax, b.lhs);
    return emit_acc_reg(c, b.op);
}

// The first operation of a pair (index i) into rax and its bookkeeping; its
// destination is stored when `keep` says the value is read later.
std::optional<FullPathRefusal> first_into_rax(EmitCtx &c, const Instr::BinOp &b, bool keep) {
    if (auto r = emit_first(c, b)) return r;
    if (keep) store_gpr(c, b.dst, kRax);
    c.set_const(b.dst, std::nullopt, SlotType::I64);
    return std::nullopt;
}

std::optional<FullPathRefusal> check_target(const EmitCtx &c, int64_t t) {
    if (t < 0 || t > static_cast<int64_t>(c.code.size())) return FullPathRefusal::JumpOutOfRange;
    return std::nullopt;
}

// ---- Patterns --------------------------------------------------------------------
//
// Each returns nothing when its conditions do not hold (having emitted
// nothing), else applied() or failed(refusal), which fails the translation.
using Outcome = std::optional<std::optional<FullPathRefusal>>;
Outcome applied() { return Outcome(std::in_place); }
Outcome failed(FullPathRefusal r) { return Outcome(std::in_place, r); }

// t := m Mul k; e := t Add o (or o Add t), k a known immediate other than 0.
// With t dead after the pair and k 2, 4 or 8, one lea: 48 8D 04 (41|81|C1).
// Otherwise m is scaled in rax (48 C1 E0 log2 k for a power of two, nothing
// for 1, else 48 69 C0 imm32), t stored when live, then the add.
Outcome multiply_add(EmitCtx &c, size_t i, const Instr::BinOp &mul, const Instr::BinOp &add) {
    const uint16_t d = mul.dst, e = add.dst;
    if (mul.op != kMul || add.op != kAdd || d == e) return std::nullopt;
    uint16_t o;
    if (add.lhs == d && add.rhs != d) o = add.rhs;
    else if (add.rhs == d && add.lhs != d) o = add.lhs;
    else return std::nullopt;
    uint16_t m;
    int64_t k;
    if (auto v = known(c, mul.rhs)) m = mul.lhs, k = *v;
    else if (auto w = known(c, mul.lhs)) m = mul.rhs, k = *w;
    else return std::nullopt;
    if (k == 0 || k < INT32_MIN || k > INT32_MAX) return std::nullopt;

    const bool keep = !dead_from(c, i + 2, d);
    load_gpr(c, kRax, m);
    if (!keep && (k == 2 || k == 4 || k == 8)) {
        load_gpr(c, kRcx, o);
        const uint8_t sib = k == 2 ? 0x41 : k == 4 ? 0x81 : 0xC1;  // [rcx + rax*k]
        c.e.bytes({0x48, 0x8D, 0x04, sib});
        c.set_const(d, std::nullopt, SlotType::I64);
    } else {
        if (k > 1 && (k & (k - 1)) == 0) {
            c.e.bytes({0x48, 0xC1, 0xE0, static_cast<uint8_t>(__builtin_ctzll(static_cast<uint64_t>(k)))});
        } else if (k != 1) {
            InstSeq s;  // imul rax, rax, imm32
            s.bytes(std::initializer_list<uint8_t>{0x48, 0x69, 0xC0});
            s.u32(static_cast<uint32_t>(static_cast<int32_t>(k)));
            c.e.put(s);
        }
        if (keep) store_gpr(c, d, kRax);
        c.set_const(d, std::nullopt, SlotType::I64);
        if (auto r = emit_second(c, add, d)) return failed(*r);
    }
    store_unless_dead(c, i + 1, e);
    c.set_const(e, std::nullopt, SlotType::I64);
    return applied();
}

// t := a op b; e := (an operation reading t).
Outcome operation_chain(EmitCtx &c, size_t i, const Instr::BinOp &first, const Instr::BinOp &second) {
    const uint16_t d = first.dst;
    if (!reads(second, d)) return std::nullopt;
    // Both results held in registers: the register forms compute each in
    // place, which beats a detour through rax.
    if (c.ra.loc(d).kind == SlotLoc::Gpr && c.ra.loc(second.dst).kind == SlotLoc::Gpr) return std::nullopt;
    const bool keep = second.dst != d && !dead_from(c, i + 2, d);
    if (auto r = first_into_rax(c, first, keep)) return failed(*r);
    if (auto r = emit_second(c, second, d)) return failed(*r);
    store_unless_dead(c, i + 1, second.dst);
    c.set_const(second.dst, std::nullopt, SlotType::I64);
    return applied();
}

// t := a op b; dst := t (Store, Move, Load or Op12).
Outcome operation_copy(EmitCtx &c, size_t i, const Instr::BinOp &first, uint16_t dst) {
    const uint16_t d = first.dst;
    const bool keep = dst != d && !dead_from(c, i + 2, d);
    if (auto r = first_into_rax(c, first, keep)) return failed(*r);
    store_unless_dead(c, i + 1, dst);
    c.set_const(dst, std::nullopt, SlotType::I64);
    return applied();
}

// Signed condition codes of comparisons 10..15 (Eq Ne Lt Le Gt Ge) as jump
// kinds, and the kind taken when the comparison is false.
constexpr JumpKind kJumpWhen[6] = {kJumpIfEqual, kJumpNotEqual, kJumpLess, kJumpLessEq, kJumpGreater, kJumpGreaterEq};
constexpr JumpKind kJumpUnless[6] = {kJumpNotEqual, kJumpIfEqual, kJumpGreaterEq, kJumpGreater, kJumpLessEq, kJumpLess};
constexpr uint8_t kJccOpcode[7] = {0xE9, 0x84, 0x85, 0x8C, 0x8D, 0x8E, 0x8F};

// t := a cmp b; jump if (not) t, with t read later on no path: one cmp of the
// operands where they live and the conditional jump on its flags.
void compare_branch(EmitCtx &c, const Instr::BinOp &cmp, const CondJump &j) {
    const uint8_t k = static_cast<uint8_t>(cmp.op - 10);
    const SlotLoc lhs = c.ra.loc(cmp.lhs);
    uint8_t left = kRax;
    if (lhs.kind == SlotLoc::Gpr) left = lhs.reg;
    else load_gpr(c, kRax, cmp.lhs);
    const std::optional<int64_t> imm = known(c, cmp.rhs);
    const SlotLoc rhs = c.ra.loc(cmp.rhs);
    if (imm && *imm >= INT32_MIN && *imm <= INT32_MAX) {
        c.e.cmp_reg_imm(left, static_cast<int32_t>(*imm));
    } else if (rhs.kind == SlotLoc::Xmm) {
        load_gpr(c, kRcx, cmp.rhs);
        enc(c.e, x86::kCmpRegRm, left, Rm::r(kRcx));
    } else {
        enc(c.e, x86::kCmpRegRm, left, rm_of(rhs));
    }
    const JumpKind kind = j.if_false ? kJumpUnless[k] : kJumpWhen[k];
    c.e.bytes({0x0F, kJccOpcode[kind], 0, 0, 0, 0});
    if (!c.e.overflowed()) c.fixups.push_back({c.e.cursor() - 4, j.target, kind});
}

// t := a op b; jump if (not) t: the test and the branch in one 16-byte block.
Outcome operation_branch(EmitCtx &c, size_t i, const Instr::BinOp &first, const CondJump &j) {
    const uint16_t d = first.dst;
    if (auto r = check_target(c, j.target)) return failed(*r);
    const size_t t = static_cast<size_t>(j.target);
    const bool keep = !(dead_from(c, i + 2, d) && dead_from(c, t, d));
    if (!keep && types::ops::is_comparison(first.op) && first.lhs != first.rhs) {
        compare_branch(c, first, j);
        c.forget_all();
        return applied();
    }
    if (auto r = first_into_rax(c, first, keep)) return failed(*r);
    if (c.e.cursor() % 16 >= 8)
        while (c.e.cursor() % 16 != 0 && !c.e.overflowed()) c.e.u8(0x90);
    c.e.bytes({0x48, 0x85, 0xC0, 0x0F, static_cast<uint8_t>(j.if_false ? 0x84 : 0x85), 0, 0, 0, 0});
    if (!c.e.overflowed()) c.fixups.push_back({c.e.cursor() - 4, j.target, j.if_false ? kJumpIfEqual : kJumpNotEqual});
    c.forget_all();
    return applied();
}

// t := a op b; Return t. The result leaves in rax as the Return handler
// leaves an integer slot, without the handler's trailing nop.
Outcome operation_return(EmitCtx &c, const Instr::BinOp &first) {
    if (c.result == ResultKind::F64 || c.is_float(first.dst)) return std::nullopt;
    if (auto r = first_into_rax(c, first, false)) return failed(*r);
    emit_leave(c);
    return applied();
}

// t := const; jump if (not) t: decided now. The taken jump is E9 rel32; the
// other outcome emits nothing. t itself is written only when the path taken
// reads it.
Outcome constant_branch(EmitCtx &c, size_t i, const ConstLoad &k, const CondJump &j) {
    if (auto r = check_target(c, j.target)) return failed(*r);
    const bool taken = j.if_false ? k.value == 0 : k.value != 0;
    const size_t next = taken ? static_cast<size_t>(j.target) : i + 2;
    if (!dead_from(c, next, k.dst)) {
        if (auto r = emit_scalar(c, i)) return failed(*r);
    } else {
        c.set_const(k.dst, k.value, k.type);
    }
    if (taken) {
        c.e.bytes({0xE9, 0, 0, 0, 0});
        if (!c.e.overflowed()) c.fixups.push_back({c.e.cursor() - 4, j.target, kJumpAlways});
    }
    c.forget_all();
    return applied();
}

// t := k (an immediate: LoadI32, or LoadI64 within 32 bits); e := o op t.
Outcome constant_operand(EmitCtx &c, size_t i, const ConstLoad &k, const Instr::BinOp &b) {
    const uint16_t d = k.dst;
    if (k.type != SlotType::I32 && (k.type != SlotType::I64 || k.value < INT32_MIN || k.value > INT32_MAX))
        return std::nullopt;
    if (!reads(b, d) || (b.lhs == d && b.rhs == d)) return std::nullopt;
    const uint16_t o = b.lhs == d ? b.rhs : b.lhs;
    const std::optional<int64_t> ov = known(c, o);
    if (fold(b.op, b.lhs == d ? k.value : ov, b.lhs == d ? ov : k.value)) return std::nullopt;  // folding does better

    if (b.dst != d && !dead_from(c, i + 2, d)) {
        if (auto r = emit_scalar(c, i)) return failed(*r);
    } else {
        c.set_const(d, k.value, k.type);
    }
    std::optional<FullPathRefusal> r;
    if (b.rhs == d || commutative(b.op)) {
        load_gpr(c, kRax, o);
        r = emit_acc_imm(c, b.op, k.value);
    } else {
        mov_rax_imm(c.e, k.value);  // the constant is the left operand
        if (ov) {
            r = emit_acc_imm(c, b.op, *ov);
        } else {
            load_gpr(c, kRcx, o);
            r = emit_acc_reg(c, b.op);
        }
    }
    if (r) return failed(*r);
    store_unless_dead(c, i + 1, b.dst);
    c.set_const(b.dst, std::nullopt, SlotType::I64);
    return applied();
}

Outcome try_patterns(EmitCtx &c, size_t i) {
    const Instr &a = c.code[i], &b = c.code[i + 1];
    if (const Instr::BinOp *first = int_binop(c, a)) {
        if (folded(c, *first)) return std::nullopt;  // folding takes it alone
        if (const Instr::BinOp *second = int_binop(c, b)) {
            if (auto r = multiply_add(c, i, *first, *second)) return r;
            return operation_chain(c, i, *first, *second);
        }
        if (auto cp = copy_of(b); cp && cp->second == first->dst) return operation_copy(c, i, *first, cp->first);
        if (auto j = cond_jump(b, i + 1); j && j->cond == first->dst) return operation_branch(c, i, *first, *j);
        if (auto *r = b.as<Instr::Return>(); r && r->src == first->dst) return operation_return(c, *first);
        return std::nullopt;
    }
    if (auto k = const_load(a)) {
        if (auto j = cond_jump(b, i + 1); j && j->cond == k->dst) return constant_branch(c, i, *k, *j);
        if (const Instr::BinOp *second = int_binop(c, b)) return constant_operand(c, i, *k, *second);
    }
    return std::nullopt;
}

}  // namespace

types::Result<PairFusion, FullPathRefusal> emit_fused_pair(EmitCtx &c, size_t i,
                                                           std::span<const uint8_t> jump_targets) {
    if (i + 1 >= c.code.size() || i + 1 >= jump_targets.size() || jump_targets[i + 1]) return PairFusion::NotApplied;
    Outcome r = try_patterns(c, i);
    if (!r) return PairFusion::NotApplied;
    if (*r) return types::err(**r);
    return PairFusion::Applied;
}

bool emit_folded_binop(EmitCtx &c, size_t i) {
    const Instr::BinOp *b = int_binop(c, c.code[i]);
    if (!b) return false;
    const std::optional<int64_t> v = folded(c, *b);
    if (!v) return false;
    mov_rax_imm(c.e, *v);
    store_unless_dead(c, i, b->dst);
    c.set_const(b->dst, *v, SlotType::I64);
    return true;
}

}  // namespace phase3_jit
