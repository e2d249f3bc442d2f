// Loop analysis: finds the trace's single backward jump, its induction
// variable and its reduction candidates, and decides whether the loop is a
// reduction loop a vectorised prelude could run part of.
//
// Assumes an admitted list (every jump target in 0..n). Guarantees that a
// loop reported as a reduction loop carries no state but its induction
// variable and accumulators, so running some iterations "for the reductions
// alone" loses nothing. Reads only; allocates the record's vectors.
#include "phase3_jit/full_path/loop_analysis.hpp"

#include <algorithm>

#include "phase3_jit/codegen/cpu_features.hpp"
#include "phase3_jit/full_path/full_path.hpp"

namespace phase3_jit {

namespace {

using types::Instr;
using Slot = uint16_t;

constexpr uint8_t kAdd = 0, kSub = 1, kMul = 2, kDiv = 3, kRem = 4, kLt = 12, kLe = 13;

bool is_jump(const Instr &ins) {
    return ins.is<Instr::Jump>() || ins.is<Instr::JumpIfFalse>() || ins.is<Instr::JumpIfTrue>();
}

std::optional<Slot> cond_of(const Instr &ins) {
    if (auto *f = ins.as<Instr::JumpIfFalse>()) return f->cond;
    if (auto *t = ins.as<Instr::JumpIfTrue>()) return t->cond;
    return std::nullopt;
}

// The constant held by s just before j: the nearest writer of s below j must
// be a LoadI64 or LoadI32; any other writer (or none) means no constant.
std::optional<int64_t> constant_before(std::span<const Instr> code, Slot s, size_t j) {
    for (size_t k = j; k-- > 0;) {
        const Instr &ins = code[k];
        if (slot_written(ins) != s) continue;
        if (auto *a = ins.as<Instr::LoadI64>()) return a->value;
        if (auto *b = ins.as<Instr::LoadI32>()) return int64_t{b->value};
        return std::nullopt;
    }
    return std::nullopt;
}

bool written_in(std::span<const Instr> code, Slot s, size_t t, size_t i) {
    for (size_t k = t; k <= i; ++k)
        if (slot_written(code[k]) == s) return true;
    return false;
}

// The step constant of slot s at j, when s is invariant in the body [t, i].
std::optional<int64_t> step_constant(std::span<const Instr> code, Slot s, size_t j, size_t t, size_t i) {
    if (written_in(code, s, t, i)) return std::nullopt;
    return constant_before(code, s, j);
}

// A Move or Load below j that writes `l` from `a` (the memory form of an update).
bool copied_from_below(std::span<const Instr> code, size_t j, Slot l, Slot a) {
    for (size_t k = j; k-- > 0;) {
        if (auto *m = code[k].as<Instr::Move>(); m && m->dst == l && m->src == a) return true;
        if (auto *d = code[k].as<Instr::Load>(); d && d->dst == l && d->addr == a) return true;
    }
    return false;
}

void add_candidate(LoopAnalysis &a, Slot acc, Slot operand, uint8_t op) {
    for (const LoopReduction &r : a.reductions)
        if (r.acc == acc && r.op == op) return;
    a.reductions.push_back({acc, operand, op});
}

// -c as x := x - c computes it: wrapping (the negation of INT64_MIN is itself).
int64_t wrapping_neg(int64_t c) { return static_cast<int64_t>(uint64_t{0} - static_cast<uint64_t>(c)); }

void induction_rules(LoopAnalysis &a, std::span<const Instr> code, size_t j, size_t t, size_t i) {
    const auto &b = *code[j].as<Instr::BinOp>();
    if (b.op != kAdd && b.op != kSub) return;
    if (b.dst == b.lhs) {
        if (auto c = step_constant(code, b.rhs, j, t, i)) {
            a.induction = b.dst;
            a.step = b.op == kAdd ? *c : wrapping_neg(*c);
            return;
        }
    }
    if (b.op == kAdd && b.dst == b.rhs && b.dst != b.lhs) {
        if (auto c = step_constant(code, b.lhs, j, t, i)) {
            a.induction = b.dst;
            a.step = *c;
            return;
        }
    }
    if (j + 1 < code.size() && j > 0) {
        auto *st = code[j + 1].as<Instr::Store>();
        if (st && st->value == b.dst && copied_from_below(code, j, b.lhs, st->addr)) {
            // The step must be a known constant: an unknown r is no step of 1.
            auto c = step_constant(code, b.rhs, j, t, i);
            if (!c) return;
            a.induction = st->addr;
            a.step = b.op == kAdd ? *c : wrapping_neg(*c);
        }
    }
}

void reduction_rules(LoopAnalysis &a, std::span<const Instr> code, size_t j) {
    const auto &b = *code[j].as<Instr::BinOp>();
    if (b.op != kAdd && b.op != kSub && b.op != kMul) return;
    if (b.dst == b.lhs || b.dst == b.rhs) {
        if (a.induction && *a.induction == b.dst) return;
        // Sub reads its own result only as the minuend: d := x - d is no reduction.
        if (b.op == kSub && b.dst != b.lhs) return;
        add_candidate(a, b.dst, b.dst == b.lhs ? b.rhs : b.lhs, b.op);
        return;
    }
    if (j + 1 < code.size() && j > 0) {
        auto *st = code[j + 1].as<Instr::Store>();
        if (st && st->value == b.dst && !(a.induction && *a.induction == st->addr) &&
            copied_from_below(code, j, b.lhs, st->addr))
            add_candidate(a, st->addr, b.rhs, b.op);
    }
}

// Step 6: values stored back into a slot through a short chain of BinOps.
void stored_chains(LoopAnalysis &a, std::span<const Instr> code, size_t t, size_t i) {
    for (size_t k = t; k <= i; ++k) {
        auto *st = code[k].as<Instr::Store>();
        if (!st || st->addr == *a.induction) continue;
        const Slot acc = st->addr;
        if (std::any_of(a.reductions.begin(), a.reductions.end(), [&](auto &r) { return r.acc == acc; })) continue;
        Slot cur = st->value;
        std::vector<Slot> visited;
        std::vector<std::pair<uint8_t, Slot>> steps;
        size_t below = k;  // search indices below this one
        bool done = false;
        for (int iter = 0; iter < 8 && !done; ++iter) {
            if (std::find(visited.begin(), visited.end(), cur) != visited.end()) break;
            visited.push_back(cur);
            bool found = false;
            for (size_t m = below; m-- > t;) {
                auto *b = code[m].as<Instr::BinOp>();
                if (!b || b->dst != cur || b->op > kMul) continue;
                auto follow = [&](Slot l) {
                    // The nearest writer of l below m decides how the chain goes on.
                    for (size_t q = m; q-- > t;) {
                        const Instr &w = code[q];
                        if (slot_written(w) != l) continue;
                        if (w.is<Instr::BinOp>() || w.is<Instr::Store>()) { cur = l; below = q + 1; return; }
                        if (auto *mv = w.as<Instr::Move>(); mv && mv->src == acc) { done = true; return; }
                        if (auto *ld = w.as<Instr::Load>(); ld && ld->addr == acc) { done = true; return; }
                        cur = l; below = q; return;
                    }
                    cur = l;
                    below = t;
                };
                if (slot_reads_from(code, b->lhs, acc, m, t)) {
                    steps.push_back({b->op, b->rhs});
                    if (b->lhs == acc) done = true;
                    else follow(b->lhs);
                    found = true;
                    break;
                }
                if (slot_reads_from(code, b->rhs, acc, m, t)) {
                    if (b->op != kSub) steps.push_back({b->op, b->lhs});
                    if (b->rhs == acc) done = true;
                    else follow(b->rhs);
                    found = true;
                    break;
                }
            }
            if (!found) break;
        }
        for (auto [op, operand] : steps) add_candidate(a, acc, operand, op);
    }
}

void find_bound(LoopAnalysis &a, std::span<const Instr> code, Slot cond, size_t t, size_t i) {
    const Slot v = *a.induction;
    for (size_t m = i; m-- > t;) {
        auto *b = code[m].as<Instr::BinOp>();
        if (!b || b->dst != cond || (b->op != kLt && b->op != kLe)) continue;
        const bool l_dep = b->lhs == v || slot_reads_from(code, b->lhs, v, m, t);
        const bool r_dep = b->rhs == v || slot_reads_from(code, b->rhs, v, m, t);
        if (l_dep) a.bound = b->rhs;
        else if (r_dep) a.bound = b->lhs;
        return;
    }
}

size_t count(const std::vector<Slot> &v, Slot s) { return static_cast<size_t>(std::count(v.begin(), v.end(), s)); }

// A slot written in the body that is not the induction variable or an
// accumulator must be a per-iteration temporary.
bool body_local(std::span<const Instr> code, Slot s, size_t t, size_t i) {
    for (size_t k = 0; k < code.size(); ++k) {
        const bool inside = k >= t && k <= i;
        if (!inside && reads_slot(code[k], s)) return false;
    }
    for (size_t k = t; k <= i; ++k) {
        if (reads_slot(code[k], s)) return false;  // read before (or at) its first write
        if (slot_written(code[k]) == s) return true;
    }
    return true;
}

bool verdict(const LoopAnalysis &a, std::span<const Instr> code, size_t t, size_t i) {
    const Slot v = *a.induction;
    if (count(a.written, v) != 1) return false;
    for (const LoopReduction &r : a.reductions) {
        if (r.acc == v || r.operand == v) return false;
        if (count(a.written, r.acc) != 1) return false;
        if (count(a.written, r.operand)) {
            for (size_t k = t; k <= i; ++k) {
                const Instr &w = code[k];
                if (slot_written(w) != r.operand) continue;
                if (w.is<Instr::LoadI64>() || w.is<Instr::LoadI32>() || w.is<Instr::LoadBool>() ||
                    w.is<Instr::LoadZero>())
                    break;
                if (auto *b = w.as<Instr::BinOp>(); b && (b->lhs == v || b->rhs == v)) return false;
                if (auto *m = w.as<Instr::Move>(); m && m->src == v) return false;
                if (auto *l = w.as<Instr::Load>(); l && l->addr == v) return false;
            }
        }
    }
    for (Slot s : a.written) {
        if (s == v) continue;
        if (std::any_of(a.reductions.begin(), a.reductions.end(), [&](auto &r) { return r.acc == s; })) continue;
        if (!body_local(code, s, t, i)) return false;
    }
    return true;
}

}  // namespace

std::optional<uint16_t> slot_written(const Instr &ins) {
    switch (ins.kind()) {
    case types::kLoadI64: return ins.as<Instr::LoadI64>()->dst;
    case types::kLoadI32: return ins.as<Instr::LoadI32>()->dst;
    case types::kLoadF64: return ins.as<Instr::LoadF64>()->dst;
    case types::kLoadF32: return ins.as<Instr::LoadF32>()->dst;
    case types::kLoadBool: return ins.as<Instr::LoadBool>()->dst;
    case types::kLoadZero: return ins.as<Instr::LoadZero>()->dst;
    case types::kBinOp: return ins.as<Instr::BinOp>()->dst;
    case types::kUnOp: return ins.as<Instr::UnOp>()->dst;
    case types::kOp12: return ins.as<Instr::Op12>()->dst;
    case types::kMove: return ins.as<Instr::Move>()->dst;
    case types::kLoad: return ins.as<Instr::Load>()->dst;
    case types::kStore: return ins.as<Instr::Store>()->addr;
    default: return std::nullopt;
    }
}

bool reads_slot(const Instr &ins, uint16_t s) {
    switch (ins.kind()) {
    case types::kBinOp: { auto &b = *ins.as<Instr::BinOp>(); return b.lhs == s || b.rhs == s; }
    case types::kUnOp: return ins.as<Instr::UnOp>()->src == s;
    case types::kOp12: return ins.as<Instr::Op12>()->src == s;
    case types::kMove: return ins.as<Instr::Move>()->src == s;
    case types::kLoad: return ins.as<Instr::Load>()->addr == s;
    case types::kStore: return ins.as<Instr::Store>()->value == s;
    case types::kJumpIfFalse: return ins.as<Instr::JumpIfFalse>()->cond == s;
    case types::kJumpIfTrue: return ins.as<Instr::JumpIfTrue>()->cond == s;
    case types::kReturn: return ins.as<Instr::Return>()->src == s;
    case types::kMatMul: { auto &m = *ins.as<Instr::MatMul>(); return m.dst == s || m.lhs == s || m.rhs == s; }
    case types::kTensorBinOp: { auto &m = *ins.as<Instr::TensorBinOp>(); return m.dst == s || m.lhs == s || m.rhs == s; }
    case types::kTensorMatMul: { auto &m = *ins.as<Instr::TensorMatMul>(); return m.dst == s || m.lhs == s || m.rhs == s; }
    case types::kTensorReduce: { auto &m = *ins.as<Instr::TensorReduce>(); return m.dst == s || m.src == s; }
    default: return false;
    }
}

bool slot_reads_from(std::span<const Instr> code, uint16_t slot, uint16_t target, size_t end, size_t start) {
    if (slot == target) return true;
    if (end > code.size()) end = code.size();
    for (size_t m = end; m-- > start;) {
        const Instr &ins = code[m];
        if (auto *b = ins.as<Instr::BinOp>(); b && b->dst == slot) {
            if (slot_reads_from(code, b->lhs, target, m, start)) return true;
            slot = b->rhs;
            if (slot == target) return true;
            continue;
        }
        if (auto *mv = ins.as<Instr::Move>(); mv && mv->dst == slot && mv->src == target) return true;
        if (auto *ld = ins.as<Instr::Load>(); ld && ld->dst == slot && ld->addr == target) return true;
        if (auto *st = ins.as<Instr::Store>(); st && st->addr == slot) return false;
    }
    return false;
}

bool is_straight_line_dead_def(std::span<const Instr> code, size_t index, uint16_t slot) {
    // The emitter asks this of nearly every instruction: an unbounded look
    // ahead made emission quadratic in a long block.
    const size_t limit = std::min(code.size(), index + 1 + kDeadDefLookahead);
    for (size_t k = index + 1; k < limit; ++k) {
        const Instr &ins = code[k];
        if (reads_slot(ins, slot)) return false;
        if (slot_written(ins) == slot) return true;
        if (is_jump(ins) || ins.is<Instr::Return>() || ins.is<Instr::ReturnVoid>()) return false;
    }
    return limit == code.size();
}

LoopAnalysis analyze_reduction_loop(std::span<const Instr> code) {
    LoopAnalysis a;
    std::optional<size_t> back;
    for (size_t k = 0; k < code.size(); ++k) {
        auto t = jump_target(code[k], k);
        if (!t || *t > static_cast<int64_t>(k)) continue;
        if (back) return a;  // more than one back edge: no loop
        back = k;
    }
    if (!back) return a;
    const size_t i = *back;
    const size_t t = static_cast<size_t>(*jump_target(code[i], i));
    a.head = t;
    a.back_edge = i;

    std::optional<Slot> cond = cond_of(code[i]);
    for (size_t k = t; !cond && k <= std::min(t + 5, i); ++k) cond = cond_of(code[k]);

    for (size_t j = t; j <= i; ++j) {
        const Instr &ins = code[j];
        switch (ins.kind()) {
        case types::kLoadI64: case types::kLoadI32: case types::kLoadF64: case types::kLoadF32:
        case types::kLoadBool: case types::kLoadZero: case types::kJump: case types::kJumpIfFalse:
        case types::kJumpIfTrue: case types::kNop:
            if (auto w = slot_written(ins)) a.written.push_back(*w);
            break;
        case types::kMove: a.written.push_back(ins.as<Instr::Move>()->dst); break;
        case types::kLoad: a.written.push_back(ins.as<Instr::Load>()->dst); break;
        case types::kStore: a.written.push_back(ins.as<Instr::Store>()->addr); break;
        case types::kBinOp: {
            auto &b = *ins.as<Instr::BinOp>();
            induction_rules(a, code, j, t, i);
            reduction_rules(a, code, j);
            if (b.op == kDiv || b.op == kRem || b.op >= types::kBinOpFloorDiv) a.rejected = true;
            a.written.push_back(b.dst);
            break;
        }
        default: a.rejected = true; break;
        }
    }
    if (a.induction && a.reductions.empty()) stored_chains(a, code, t, i);
    if (cond && a.induction) find_bound(a, code, *cond, t, i);
    if (a.induction && !a.rejected && !a.reductions.empty()) a.reduction_ok = verdict(a, code, t, i);
    return a;
}

bool vectorisation_flag(const LoopAnalysis &a) {
    return a.reduction_ok && (CPU_FEATURES->avx2 || CPU_FEATURES->sse42);
}

}  // namespace phase3_jit
