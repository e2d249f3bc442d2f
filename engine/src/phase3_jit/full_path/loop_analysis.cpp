// Loop analysis: finds the trace's single backward jump, its induction
// variable and its reduction candidates, and decides whether the loop is a
// reduction loop a vectorised prelude could run part of.
//
// Assumes an admitted list (every jump target in 0..n). Guarantees that a
// loop reported as a reduction loop carries no state but its induction
// variable and accumulators, so running some iterations "for the reductions
// alone" loses nothing. Reads only; allocates the record's vectors and tables
// indexed by slot (sized by the highest slot the list names).
//
// Cost: linear in the list. Every question asked per instruction ("the
// constant a slot holds here", "was this slot copied from that one below
// here", "does this operand derive from the induction variable") is answered
// from tables kept up to date by one forward walk, never by a search back
// down the list. The one walk that follows chains per Store works within a
// budget proportional to the body; a body that exhausts it is not called a
// reduction loop. Nothing recurses: a trace of any length needs no more
// stack than a short one.
#include "phase3_jit/full_path/loop_analysis.hpp"

#include <algorithm>
#include <bitset>
#include <unordered_set>

#include "phase3_jit/codegen/cpu_features.hpp"
#include "phase3_jit/full_path/full_path.hpp"
#include "phase3_jit/slot_rules.hpp"

namespace phase3_jit {

namespace {

using types::Instr;
using Slot = uint16_t;

constexpr uint8_t kAdd = 0, kSub = 1, kMul = 2, kLt = 12, kLe = 13;

// Work of the stored-chain walk, per body instruction, before it gives up
// (each Store's walk costs at most about 17 times the body below it).
constexpr size_t kChainWorkPerInstr = 32;
constexpr size_t kChainWorkBase = size_t{1} << 16;

std::optional<Slot> cond_of(const Instr &ins) {
    if (auto *f = ins.as<Instr::JumpIfFalse>()) return f->cond;
    if (auto *t = ins.as<Instr::JumpIfTrue>()) return t->cond;
    return std::nullopt;
}

// Calls f(slot) for each slot the instruction reads (as reads_slot counts
// reads), possibly twice for one slot.
template <class F>
void for_each_read(const Instr &ins, F &&f) {
    types::for_each_counted_slot(ins, [&](Slot s) {
        if (reads_slot(ins, s)) f(s);
    });
}

// One above the highest slot the list names: the size of a table by slot.
size_t slot_bound(std::span<const Instr> code) {
    size_t bound = 1;
    for (const Instr &ins : code) types::for_each_counted_slot(ins, [&](Slot s) { bound = std::max<size_t>(bound, s + 1u); });
    return bound;
}

// ---- Derivation ---------------------------------------------------------

// One bit per slot: 8 KiB, kept on the stack so the queries allocate nothing.
using SlotSet = std::bitset<size_t{1} << 16>;

// Whether the value a slot holds derives from `target`, instruction by
// instruction over [start, end) in list order. A slot's bit is the verdict of
// its nearest earlier writer that decides one: a BinOp derives when an operand
// is the target or derives; a Move or Load copying the target derives; a Store
// writing the slot ends any derivation; every other writer is passed over. One
// pass answers what a backward search from every position would, in time linear
// in the range (the search branches at each BinOp; followed naively it doubles
// with each link of a chain). `on_binop(m, lhs_derives, rhs_derives)` sees each
// BinOp's operands as they stand just before it.
template <class OnBinOp>
void walk_derivation(std::span<const Instr> code, Slot target, size_t start, size_t end, SlotSet &derives,
                     OnBinOp on_binop) {
    derives.reset();
    end = std::min(end, code.size());
    for (size_t m = start; m < end; ++m) {
        const Instr &ins = code[m];
        if (auto *b = ins.as<Instr::BinOp>()) {
            const bool l = b->lhs == target || derives.test(b->lhs);
            const bool r = b->rhs == target || derives.test(b->rhs);
            on_binop(m, l, r);
            derives.set(b->dst, l || r);
        } else if (auto *mv = ins.as<Instr::Move>(); mv && mv->src == target) {
            derives.set(mv->dst);
        } else if (auto *ld = ins.as<Instr::Load>(); ld && ld->addr == target) {
            derives.set(ld->dst);
        } else if (auto *st = ins.as<Instr::Store>()) {
            derives.reset(st->addr);
        }
    }
}

// For one target and range: whether each BinOp's operands, just before it,
// derive from the target (slot_reads_from of each operand at the BinOp's
// index), for all of them in one walk.
class OperandDerivation {
  public:
    OperandDerivation(std::span<const Instr> code, Slot target, size_t start, size_t end)
        : start_(start), bits_(2 * (std::max(std::min(end, code.size()), start) - start)) {
        SlotSet derives;
        walk_derivation(code, target, start, end, derives, [&](size_t m, bool l, bool r) {
            bits_[2 * (m - start_)] = l;
            bits_[2 * (m - start_) + 1] = r;
        });
    }
    // m must index a BinOp inside the range.
    bool lhs(size_t m) const { return bits_[2 * (m - start_)]; }
    bool rhs(size_t m) const { return bits_[2 * (m - start_) + 1]; }

  private:
    size_t start_;
    std::vector<bool> bits_;
};

// ---- What the list below the current index holds -------------------------

// Facts about the instructions below an index, advanced one instruction at a
// time: the nearest writer of each slot and the (dst, source) pairs of every
// Move and Load.
class Below {
  public:
    Below(std::span<const Instr> code, size_t slots) : code_(code), last_writer_(slots, kNone) {}

    void add(size_t k) {
        const Instr &ins = code_[k];
        if (auto w = written_slot(ins)) last_writer_[*w] = k;
        if (auto *m = ins.as<Instr::Move>()) copies_.insert(pair(m->dst, m->src));
        if (auto *l = ins.as<Instr::Load>()) copies_.insert(pair(l->dst, l->addr));
    }

    // The constant s holds: its nearest writer is a LoadI64 or LoadI32; any
    // other writer (or none) means no constant.
    std::optional<int64_t> constant(Slot s) const {
        const size_t k = last_writer_[s];
        if (k == kNone) return std::nullopt;
        if (auto *a = code_[k].as<Instr::LoadI64>()) return a->value;
        if (auto *b = code_[k].as<Instr::LoadI32>()) return int64_t{b->value};
        return std::nullopt;
    }

    // Some Move or Load writes `l` from `a` (the memory form of an update).
    bool copied(Slot l, Slot a) const { return copies_.count(pair(l, a)) != 0; }

  private:
    static constexpr size_t kNone = SIZE_MAX;
    static uint32_t pair(Slot dst, Slot src) { return uint32_t{dst} << 16 | src; }

    std::span<const Instr> code_;
    std::vector<size_t> last_writer_;
    std::unordered_set<uint32_t> copies_;
};

// ---- The analysis -----------------------------------------------------------

class LoopAnalyzer {
  public:
    LoopAnalyzer(std::span<const Instr> code, size_t t, size_t i)
        : code_(code), t_(t), i_(i), slots_(slot_bound(code)), below_(code, slots_),
          body_writes_(slots_, 0), acc_ops_(slots_, 0) {
        for (size_t k = t; k <= i; ++k)
            if (auto w = written_slot(code[k])) body_writes_[*w] = 1;
    }

    void run(LoopAnalysis &a, std::optional<Slot> cond) {
        for (size_t k = 0; k < t_; ++k) below_.add(k);
        for (size_t j = t_; j <= i_; ++j) {
            const Instr &ins = code_[j];
            switch (ins.kind()) {
            case types::kLoadI64: case types::kLoadI32: case types::kLoadF64: case types::kLoadF32:
            case types::kLoadBool: case types::kLoadZero: case types::kJump: case types::kJumpIfFalse:
            case types::kJumpIfTrue: case types::kNop:
                if (auto w = written_slot(ins)) a.written.push_back(*w);
                break;
            case types::kMove: a.written.push_back(ins.as<Instr::Move>()->dst); break;
            case types::kLoad: a.written.push_back(ins.as<Instr::Load>()->dst); break;
            case types::kStore: a.written.push_back(ins.as<Instr::Store>()->addr); break;
            case types::kBinOp: {
                auto &b = *ins.as<Instr::BinOp>();
                induction_rules(a, j);
                reduction_rules(a, j);
                if (types::ops::binop_traps(b.op) || !types::ops::binop_defined(b.op)) a.rejected = true;
                a.written.push_back(b.dst);
                break;
            }
            default: a.rejected = true; break;
            }
            below_.add(j);
        }
        bool complete = true;
        if (a.induction && a.reductions.empty()) complete = stored_chains(a);
        if (cond && a.induction) find_bound(a, *cond);
        if (complete && a.induction && !a.rejected && !a.reductions.empty()) a.reduction_ok = verdict(a);
    }

  private:
    std::span<const Instr> code_;
    size_t t_, i_;
    size_t slots_;
    Below below_;
    std::vector<uint8_t> body_writes_;  // per slot: written in t..i
    std::vector<uint8_t> acc_ops_;      // per slot: bit op set when (acc, op) is a candidate

    // The step constant of slot s at the current index, when s is invariant
    // in the body.
    std::optional<int64_t> step_constant(Slot s) const {
        if (body_writes_[s]) return std::nullopt;
        return below_.constant(s);
    }

    void add_candidate(LoopAnalysis &a, Slot acc, Slot operand, uint8_t op) {
        if (acc_ops_[acc] & (1u << op)) return;
        acc_ops_[acc] |= static_cast<uint8_t>(1u << op);
        a.reductions.push_back({acc, operand, op});
    }

    bool has_candidate(Slot acc) const { return acc_ops_[acc] != 0; }

    // -c as x := x - c computes it: wrapping (the negation of INT64_MIN is itself).
    static int64_t wrapping_neg(int64_t c) { return static_cast<int64_t>(uint64_t{0} - static_cast<uint64_t>(c)); }

    void induction_rules(LoopAnalysis &a, size_t j) {
        const auto &b = *code_[j].as<Instr::BinOp>();
        if (b.op != kAdd && b.op != kSub) return;
        if (b.dst == b.lhs) {
            if (auto c = step_constant(b.rhs)) {
                a.induction = b.dst;
                a.step = b.op == kAdd ? *c : wrapping_neg(*c);
                return;
            }
        }
        if (b.op == kAdd && b.dst == b.rhs && b.dst != b.lhs) {
            if (auto c = step_constant(b.lhs)) {
                a.induction = b.dst;
                a.step = *c;
                return;
            }
        }
        if (j + 1 < code_.size() && j > 0) {
            auto *st = code_[j + 1].as<Instr::Store>();
            if (st && st->value == b.dst && below_.copied(b.lhs, st->addr)) {
                // The step must be a known constant: an unknown r is no step of 1.
                auto c = step_constant(b.rhs);
                if (!c) return;
                a.induction = st->addr;
                a.step = b.op == kAdd ? *c : wrapping_neg(*c);
            }
        }
    }

    void reduction_rules(LoopAnalysis &a, size_t j) {
        const auto &b = *code_[j].as<Instr::BinOp>();
        if (b.op != kAdd && b.op != kSub && b.op != kMul) return;
        if (b.dst == b.lhs || b.dst == b.rhs) {
            if (a.induction && *a.induction == b.dst) return;
            // Sub reads its own result only as the minuend: d := x - d is no reduction.
            if (b.op == kSub && b.dst != b.lhs) return;
            add_candidate(a, b.dst, b.dst == b.lhs ? b.rhs : b.lhs, b.op);
            return;
        }
        if (j + 1 < code_.size() && j > 0) {
            auto *st = code_[j + 1].as<Instr::Store>();
            if (st && st->value == b.dst && !(a.induction && *a.induction == st->addr) &&
                below_.copied(b.lhs, st->addr))
                add_candidate(a, st->addr, b.rhs, b.op);
        }
    }

    // Step 6: values stored back into a slot through a short chain of BinOps.
    // False when it gave up: its work outgrew the budget.
    bool stored_chains(LoopAnalysis &a) {
        const size_t budget = kChainWorkPerInstr * (i_ - t_ + 1) + kChainWorkBase;
        size_t work = 0;
        const size_t t = t_;
        for (size_t k = t; k <= i_; ++k) {
            auto *st = code_[k].as<Instr::Store>();
            if (!st || st->addr == *a.induction) continue;
            const Slot acc = st->addr;
            if (has_candidate(acc)) continue;
            if (work > budget) return false;
            work += k - t;
            const OperandDerivation from_acc(code_, acc, t, k);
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
                    ++work;
                    auto *b = code_[m].as<Instr::BinOp>();
                    if (!b || b->dst != cur || b->op > kMul) continue;
                    auto follow = [&](Slot l) {
                        // The nearest writer of l below m decides how the chain goes on.
                        for (size_t q = m; q-- > t;) {
                            ++work;
                            const Instr &w = code_[q];
                            if (written_slot(w) != l) continue;
                            if (w.is<Instr::BinOp>() || w.is<Instr::Store>()) { cur = l; below = q + 1; return; }
                            if (auto *mv = w.as<Instr::Move>(); mv && mv->src == acc) { done = true; return; }
                            if (auto *ld = w.as<Instr::Load>(); ld && ld->addr == acc) { done = true; return; }
                            cur = l; below = q; return;
                        }
                        cur = l;
                        below = t;
                    };
                    if (from_acc.lhs(m)) {
                        steps.push_back({b->op, b->rhs});
                        if (b->lhs == acc) done = true;
                        else follow(b->lhs);
                        found = true;
                        break;
                    }
                    if (from_acc.rhs(m)) {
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
        return true;
    }

    void find_bound(LoopAnalysis &a, Slot cond) {
        const Slot v = *a.induction;
        for (size_t m = i_; m-- > t_;) {
            auto *b = code_[m].as<Instr::BinOp>();
            if (!b || b->dst != cond || (b->op != kLt && b->op != kLe)) continue;
            const OperandDerivation from_v(code_, v, t_, m + 1);
            const bool l_dep = from_v.lhs(m);
            const bool r_dep = from_v.rhs(m);
            if (l_dep) a.bound = b->rhs;
            else if (r_dep) a.bound = b->lhs;
            return;
        }
    }

    // Per slot, whether the body recomputes it from the induction variable v:
    // its first deciding writer in the body is a BinOp reading v or a Move or
    // Load of v (fail), or a constant load (pass); other writers decide nothing.
    std::vector<uint8_t> recomputed_from(Slot v) const {
        enum : uint8_t { kOpen, kPass, kFail };
        std::vector<uint8_t> state(slots_, kOpen);
        for (size_t k = t_; k <= i_; ++k) {
            const Instr &w = code_[k];
            auto s = written_slot(w);
            if (!s || state[*s] != kOpen) continue;
            if (w.is<Instr::LoadI64>() || w.is<Instr::LoadI32>() || w.is<Instr::LoadBool>() || w.is<Instr::LoadZero>())
                state[*s] = kPass;
            else if (auto *b = w.as<Instr::BinOp>(); b && (b->lhs == v || b->rhs == v)) state[*s] = kFail;
            else if (auto *m = w.as<Instr::Move>(); m && m->src == v) state[*s] = kFail;
            else if (auto *l = w.as<Instr::Load>(); l && l->addr == v) state[*s] = kFail;
        }
        for (uint8_t &s : state) s = s == kFail;
        return state;
    }

    // Per slot, whether it is a per-iteration temporary: never read outside
    // the body, and written in the body before (or without) being read there.
    std::vector<uint8_t> body_locals() const {
        std::vector<uint8_t> local(slots_, 1);
        for (size_t k = 0; k < code_.size(); ++k)
            if (k < t_ || k > i_) for_each_read(code_[k], [&](Slot s) { local[s] = 0; });
        std::vector<uint8_t> decided(slots_, 0);
        for (size_t k = t_; k <= i_; ++k) {
            for_each_read(code_[k], [&](Slot s) {
                if (!decided[s]) decided[s] = 1, local[s] = 0;  // read before (or at) its first write
            });
            if (auto w = written_slot(code_[k]); w && !decided[*w]) decided[*w] = 1;
        }
        return local;
    }

    bool verdict(const LoopAnalysis &a) const {
        const Slot v = *a.induction;
        std::vector<uint32_t> count(slots_, 0);
        for (Slot s : a.written) ++count[s];
        if (count[v] != 1) return false;
        const std::vector<uint8_t> from_v = recomputed_from(v);
        for (const LoopReduction &r : a.reductions) {
            if (r.acc == v || r.operand == v) return false;
            if (count[r.acc] != 1) return false;
            if (count[r.operand] && from_v[r.operand]) return false;
        }
        const std::vector<uint8_t> local = body_locals();
        for (Slot s : a.written) {
            if (s == v || has_candidate(s)) continue;
            if (!local[s]) return false;
        }
        return true;
    }
};

}  // namespace

bool reads_slot(const Instr &ins, uint16_t s) {
    bool reads = false;
    types::visit_roles(ins, [&]<types::ops::Role R>(std::integral_constant<types::ops::Role, R>, const auto &m) {
        if constexpr (R == types::ops::Role::Read) reads = reads || m == s;
    });
    return reads;
}

bool slot_reads_from(std::span<const Instr> code, uint16_t slot, uint16_t target, size_t end, size_t start) {
    if (slot == target) return true;
    SlotSet derives;
    walk_derivation(code, target, start, end, derives, [](size_t, bool, bool) {});
    return derives.test(slot);
}

bool is_straight_line_dead_def(std::span<const Instr> code, size_t index, uint16_t slot) {
    // The emitter asks this of nearly every instruction: an unbounded look
    // ahead made emission quadratic in a long block.
    const size_t limit = std::min(code.size(), index + 1 + kDeadDefLookahead);
    for (size_t k = index + 1; k < limit; ++k) {
        const Instr &ins = code[k];
        if (reads_slot(ins, slot)) return false;
        if (written_slot(ins) == slot) return true;
        if (types::ops::kind_row(ins.kind()).control != types::ops::Control::Next) return false;  // a jump or an end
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

    LoopAnalyzer(code, t, i).run(a, cond);
    return a;
}

bool vectorisation_flag(const LoopAnalysis &a) {
    return a.reduction_ok && (CPU_FEATURES->avx2 || CPU_FEATURES->sse42);
}

}  // namespace phase3_jit
