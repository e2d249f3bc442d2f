// SCoP extraction: from an instruction trace to its loops, their induction
// variables and affine bounds, the affine slot accesses and binary operations
// of each loop body, the nest, and the reduction slots.
//
// Steps (extract_scop, at the end of the file):
//   1. loop candidates: every jump whose target t satisfies 0 <= t <= j, sorted
//      by start ascending, wider first on equal starts;
//   2. induction variables: what analyze_loop finds for every candidate with
//      an empty cache and a fresh list (answered for all candidates by one
//      index, IncrementIndex); at most 8 distinct slots, position k is
//      dimension k;
//   3. one walk over the whole trace interprets the slots as affine
//      expressions of the dimensions (the final state is what bounds and
//      accesses see, not the value at the point of use);
//   4. the nest: a depth-first walk from the roots; each candidate that
//      analyze_loop recognises (with the final cache and the SCoP's own
//      induction-variable list, which every recognition extends) records its
//      own body, children excluded;
//   5. parents, children and depths of the recorded loops;
//   6. reduction slots.
//
// Guarantees: reads only inside the trace; every slot in the result is below
// MAX_TRACKED_SLOTS; a slot at or above it that the analysis would have to
// consult (an induction variable, a bound, an operand or destination of an
// interpreted instruction, a scanned Load/Store addr) gives no SCoP.
//
// Cost: two walks over the trace (a survey for steps 1 to 3, then the
// interpretation), a sort of the candidates, per candidate a few binary
// searches (step 2) and one step per direct child (step 4), and a scan of the
// body of each recorded loop (at most 7). No candidate's range is rescanned
// per enclosing candidate; tables are sized by the slots the trace names.
#include <algorithm>
#include <limits>

#include "polyhedral/internal.hpp"

namespace polyhedral {

using types::Instr;
using Trace = std::span<const Instr>;

namespace {

constexpr uint8_t kAdd = static_cast<uint8_t>(types::BinOpKind::Add);
constexpr uint8_t kSub = static_cast<uint8_t>(types::BinOpKind::Sub);
constexpr uint8_t kMul = static_cast<uint8_t>(types::BinOpKind::Mul);
constexpr uint8_t kDiv = static_cast<uint8_t>(types::BinOpKind::Div);
constexpr uint8_t kRem = static_cast<uint8_t>(types::BinOpKind::Rem);
constexpr uint8_t kLt = static_cast<uint8_t>(types::BinOpKind::Lt);
constexpr size_t kMaxIvs = kMaxDims;  // the induction-variable list's limit

const Instr::BinOp *binop(const Instr &i, uint8_t op) {
    const auto *b = i.as<Instr::BinOp>();
    return b && b->op == op ? b : nullptr;
}

// The loop head of a backward jump at j: the target j + 1 + offset of the
// 32-bit wrapping sum, sign-extended, when 0 <= t <= j. A target before index
// 0 never forms a candidate.
std::optional<uint64_t> backward_target(const Instr &ins, uint64_t j) {
    const std::optional<int32_t> jump = types::jump_offset(ins);
    if (!jump) return std::nullopt;
    const int32_t off = *jump;
    const auto t32 = static_cast<int32_t>(static_cast<uint32_t>(j) + 1u + static_cast<uint32_t>(off));
    const int64_t t = t32;
    if (t < 0 || static_cast<uint64_t>(t) > j) return std::nullopt;
    return static_cast<uint64_t>(t);
}

struct Candidate {
    uint64_t start, end;
};

// By start ascending, the wider (larger end) first on equal starts. The
// candidates arrive by ascending end, with starts below n: a counting sort by
// start over them in reverse keeps the wider first. (Ends are distinct, one
// candidate per jump, so the order is total.)
void sort_candidates(std::vector<Candidate> &cands, size_t n) {
    if (cands.size() < 64) {
        std::sort(cands.begin(), cands.end(), [](const Candidate &a, const Candidate &b) {
            return a.start != b.start ? a.start < b.start : a.end > b.end;
        });
        return;
    }
    std::vector<uint32_t> at(n + 1, 0);
    for (const Candidate &c : cands) ++at[c.start + 1];
    for (size_t k = 0; k < n; ++k) at[k + 1] += at[k];
    std::vector<Candidate> out(cands.size());
    for (auto it = cands.rbegin(); it != cands.rend(); ++it) out[at[it->start]++] = *it;
    cands.swap(out);
}

// ---- Induction variables ------------------------------------------------------------

// What an Add at index a can increment, whatever the loop: form 1
// `LoadI64 t := step; iv := iv + t` gives iv, form 2 `LoadI32|LoadI64 t :=
// step; u := x + t; Move iv := u` gives iv. Recognition then asks whether the
// slot is compared (Lt lhs) near the loop; form 1 wins over form 2 at one a.
struct IncrementShape {
    std::optional<uint16_t> form1, form2;
    int64_t step1 = 0, step2 = 0;
};

IncrementShape increment_at(Trace trace, uint64_t a) {
    IncrementShape sh;
    const auto *add = binop(trace[a], kAdd);
    if (!add || a == 0) return sh;
    const Instr &prev = trace[a - 1];
    const auto *l64 = prev.as<Instr::LoadI64>();
    if (add->dst == add->lhs && l64 && l64->dst == add->rhs) {
        sh.form1 = add->dst;
        sh.step1 = l64->value;
    }
    if (a + 1 >= trace.size()) return sh;
    const auto *mv = trace[a + 1].as<Instr::Move>();
    if (!mv || mv->src != add->dst) return sh;
    if (l64 && l64->dst == add->rhs) {
        sh.form2 = mv->dst;
        sh.step2 = l64->value;
    } else if (const auto *l32 = prev.as<Instr::LoadI32>(); l32 && l32->dst == add->rhs) {
        sh.form2 = mv->dst;
        sh.step2 = l32->value;
    }
    return sh;
}

// The first increment among the ascending positions from `next()` up to
// `last` whose slot `compared` accepts: the slot and the step. `next` gives
// the following position on each call (past `last` when there is none).
template <typename Next, typename Compared>
std::optional<std::pair<uint16_t, int64_t>> first_increment(Next &&next, uint64_t last, Trace trace,
                                                            Compared &&compared) {
    for (uint64_t a = next(); a <= last; a = next()) {
        const IncrementShape sh = increment_at(trace, a);
        if (sh.form1 && compared(*sh.form1)) return std::pair{*sh.form1, sh.step1};
        if (sh.form2 && compared(*sh.form2)) return std::pair{*sh.form2, sh.step2};
    }
    return std::nullopt;
}

// Step 2 over all candidates at once. analyze_loop with an empty cache and a
// fresh list finds, per candidate, the first increment in its range whose
// slot some Lt from start - 3 to its end compares; an index of the increment
// positions and of each slot's compares answers that without rescanning
// nested ranges. (Its bound lookups there can only fail for a slot that the
// interpretation of step 3 reads as well, so they are left to step 3.)
class IncrementIndex {
public:
    explicit IncrementIndex(Trace trace) : trace_(trace) {}

    // Called for every index in ascending order, then finish().
    void note(uint64_t i) {
        if (const auto *b = binop(trace_[i], kLt)) {
            lt_.push_back({b->lhs, i});
            return;
        }
        const IncrementShape sh = increment_at(trace_, i);
        if (sh.form1 || sh.form2) increments_.push_back(i);
    }

    // Groups the compares by slot (a counting sort that keeps index order).
    void finish() {
        uint32_t slots = 0;
        for (const auto &[slot, i] : lt_) slots = std::max<uint32_t>(slots, slot + 1u);
        first_.assign(slots + 1, 0);
        for (const auto &[slot, i] : lt_) ++first_[slot + 1u];
        for (uint32_t k = 0; k < slots; ++k) first_[k + 1] += first_[k];
        compares_.resize(lt_.size());
        cursor_.assign(first_.begin(), first_.end() - 1);
        for (const auto &[slot, i] : lt_) compares_[cursor_[slot]++] = i;
        cursor_.assign(first_.begin(), first_.end() - 1);
    }

    // The induction variable analyze_loop would find for start..end. Calls
    // come in ascending start order (the candidates' order), so every search
    // moves a cursor forward instead of searching from the beginning.
    std::optional<uint16_t> find(uint64_t start, uint64_t end) {
        const uint64_t s0 = start < 3 ? 0 : start - 3;
        auto compared = [&](uint16_t v) {
            if (v + 1u >= first_.size()) return false;
            uint32_t &at = cursor_[v];
            while (at < first_[v + 1u] && compares_[at] < s0) ++at;
            return at < first_[v + 1u] && compares_[at] <= end;
        };
        while (next_ < increments_.size() && increments_[next_] < start) ++next_;
        size_t k = next_;
        auto next = [&] { return k < increments_.size() ? increments_[k++] : std::numeric_limits<uint64_t>::max(); };
        auto r = first_increment(next, end, trace_, compared);
        if (!r) return std::nullopt;
        return r->first;
    }

private:
    Trace trace_;
    std::vector<std::pair<uint16_t, uint64_t>> lt_;  // (lhs, index) of every Lt
    std::vector<uint64_t> increments_;  // indices with an increment shape
    std::vector<uint32_t> first_;       // per slot: its compares in compares_
    std::vector<uint64_t> compares_;    // Lt indices grouped by lhs, ascending
    std::vector<uint32_t> cursor_;      // per slot: first compare not before the last s0
    size_t next_ = 0;                   // first increment not before the last start
};

// ---- Step 3: slot interpretation ---------------------------------------------

// The slots step 3 reads or writes in one instruction (none for the kinds it
// leaves alone). All of them must be modelled.
template <typename F> void interpreted_slots(const Instr &ins, F &&f) {
    if (const auto *a = ins.as<Instr::LoadI64>()) f(a->dst);
    else if (const auto *b = ins.as<Instr::LoadI32>()) f(b->dst);
    else if (const auto *c = ins.as<Instr::LoadF64>()) f(c->dst);
    else if (const auto *d = ins.as<Instr::LoadF32>()) f(d->dst);
    else if (const auto *m = ins.as<Instr::Move>()) { f(m->dst); f(m->src); }
    else if (const auto *o = ins.as<Instr::BinOp>()) { f(o->dst); f(o->lhs); f(o->rhs); }
}

void interpret(const Instr &ins, const SlotBits &ivs, SlotCache &cache) {
    if (const auto *a = ins.as<Instr::LoadI64>()) {
        cache.set(a->dst, AffineExpr::of_constant(a->value));
    } else if (const auto *b = ins.as<Instr::LoadI32>()) {
        cache.set(b->dst, AffineExpr::of_constant(b->value));
    } else if (const auto *c = ins.as<Instr::LoadF64>()) {
        if (!slot_bit(ivs, c->dst)) cache.set(c->dst, AffineExpr::of_constant(0));
    } else if (const auto *d = ins.as<Instr::LoadF32>()) {
        if (!slot_bit(ivs, d->dst)) cache.set(d->dst, AffineExpr::of_constant(0));
    } else if (const auto *m = ins.as<Instr::Move>()) {
        if (const AffineExpr *e = cache.find(m->src)) cache.set(m->dst, *e);
    } else if (const auto *o = ins.as<Instr::BinOp>()) {
        const AffineExpr *l = cache.find(o->lhs), *r = cache.find(o->rhs);
        switch (o->op) {
        case kAdd: case kSub:
            if (l && r) cache.set(o->dst, o->op == kAdd ? l->plus(*r) : l->minus(*r));
            break;
        case kMul:
            // Affine only when one side is a constant; any other product of
            // two known expressions is taken as the constant 0.
            if (l && r) {
                if (r->is_constant()) cache.set(o->dst, l->scaled(r->constant));
                else if (l->is_constant()) cache.set(o->dst, r->scaled(l->constant));
                else cache.set(o->dst, AffineExpr::of_constant(0));
            }
            break;
        case kDiv: case kRem:
            if (r && r->is_constant()) cache.set(o->dst, AffineExpr::of_constant(0));
            break;
        default:
            if (l && r && l->is_constant() && r->is_constant()) cache.set(o->dst, AffineExpr::of_constant(0));
            break;
        }
    }
}

// ---- Step 4: the nest -----------------------------------------------------------

class NestBuilder {
public:
    NestBuilder(Trace trace, const std::vector<Candidate> &cands, const std::vector<char> &has_iv,
                const SlotCache &cache, std::vector<uint16_t> &ivs, Scop &scop)
        : trace_(trace), cands_(cands), has_iv_(has_iv), cache_(cache), ivs_(ivs), scop_(scop),
          dead_(cands.size(), 0),
          next_wider_(cands.size()), later_start_(cands.size()) {
        // next_wider_[i]: the first candidate after i in sorted order whose end
        // lies past i's end; everything between starts inside i and ends
        // inside it (one monotonic-stack pass).
        std::vector<uint32_t> open;
        for (uint32_t i = static_cast<uint32_t>(cands.size()); i-- > 0;) {
            while (!open.empty() && cands[open.back()].end <= cands[i].end) open.pop_back();
            next_wider_[i] = open.empty() ? static_cast<uint32_t>(cands.size()) : open.back();
            open.push_back(i);
        }
        // later_start_[i]: the first candidate after i that starts after it.
        for (uint32_t i = static_cast<uint32_t>(cands.size()); i-- > 0;)
            later_start_[i] = i + 1 == cands.size() || cands[i + 1].start > cands[i].start ? i + 1
                                                                                             : later_start_[i + 1];
    }

    // False when a scanned slot is outside the model.
    bool run() {
        // Roots: no candidate before them in sorted order encloses them (all of
        // those start no later, so only their largest end matters).
        std::vector<uint32_t> roots;
        int64_t max_end = -1;
        for (uint32_t i = 0; i < cands_.size(); ++i) {
            if (static_cast<int64_t>(cands_[i].end) > max_end) roots.push_back(i);
            max_end = std::max(max_end, static_cast<int64_t>(cands_[i].end));
        }
        for (auto it = roots.rbegin(); it != roots.rend(); ++it) stack_.push_back({*it, -1, 0, false});
        while (!stack_.empty()) {
            const Frame f = stack_.back();
            stack_.pop_back();
            if (f.exit) {
                // A subtree that recorded nothing records nothing when it is
                // reached again by another path: recognition only gets harder
                // as the induction-variable list grows.
                if (scop_.arena.loops.size() == f.records_before) dead_[f.cand] = 1;
                continue;
            }
            if (dead_[f.cand]) continue;
            // A full list recognises nothing more: the rest of the walk would
            // record nothing.
            if (ivs_.size() >= kMaxIvs) break;
            if (!visit(f)) return false;
        }
        return true;
    }

private:
    struct Frame {
        uint32_t cand;
        int64_t parent;  // record index of the enclosing recognised loop, -1 none
        size_t records_before;
        bool exit;
    };

    Trace trace_;
    const std::vector<Candidate> &cands_;
    const std::vector<char> &has_iv_;  // step 2 found an induction variable
    const SlotCache &cache_;
    std::vector<uint16_t> &ivs_;
    Scop &scop_;
    std::vector<char> dead_;
    std::vector<uint32_t> next_wider_;
    std::vector<uint32_t> later_start_;
    std::vector<Frame> stack_;
    std::vector<uint32_t> children_;

    // Direct children of candidate p: candidates starting strictly after p's
    // start and ending inside p that no other such candidate encloses; by
    // ascending start. In sorted order an enclosing candidate always comes
    // first, so one scan with the largest end seen so far decides, and the
    // candidates inside a child are stepped over at once: properly nested
    // loops cost one step per child, not one per loop inside.
    void direct_children(uint32_t p) {
        children_.clear();
        const Candidate &P = cands_[p];
        int64_t max_end = -1;
        for (uint32_t i = later_start_[p]; i < cands_.size() && cands_[i].start <= P.end;) {
            const Candidate &c = cands_[i];
            if (c.end <= P.end && static_cast<int64_t>(c.end) > max_end) {
                children_.push_back(i);
                max_end = static_cast<int64_t>(c.end);
                i = next_wider_[i];
            } else {
                ++i;
            }
        }
    }

    void push_children(int64_t parent) {
        for (auto it = children_.rbegin(); it != children_.rend(); ++it) stack_.push_back({*it, parent, 0, false});
    }

    bool visit(const Frame &f) {
        const Candidate &c = cands_[f.cand];
        direct_children(f.cand);
        stack_.push_back({f.cand, f.parent, scop_.arena.loops.size(), true});
        // Without an induction variable in step 2 the candidate is not
        // recognised, and analyze_loop would look nothing up.
        auto info = has_iv_[f.cand] ? analyze_loop(trace_, c.start, c.end, ivs_, cache_)
                                    : types::Result<LoopInfo, SlotOutOfModel>(LoopInfo{});
        if (!info.ok()) return false;
        if (!info->found) {
            push_children(f.parent);
            return true;
        }
        ScopArena &a = scop_.arena;
        ScopLoop loop;
        loop.step = info->step;
        loop.iv_slot = info->iv_slot;
        loop.lower = info->lower;
        loop.upper = info->upper;
        loop.start = c.start;
        loop.end = c.end;
        loop.accesses.first = static_cast<uint32_t>(a.accesses.size());
        loop.statements.first = static_cast<uint32_t>(a.statements.size());
        loop.ops.first = static_cast<uint32_t>(a.ops.size());
        // The body, skipping every index strictly inside a direct child (a
        // child's own head and back edge belong to this loop).
        size_t ci = 0;
        int64_t covered_until = -1;
        for (uint64_t i = c.start; i <= c.end; ++i) {
            while (ci < children_.size() && cands_[children_[ci]].start < i)
                covered_until = std::max(covered_until, static_cast<int64_t>(cands_[children_[ci++]].end));
            if (static_cast<int64_t>(i) < covered_until) continue;
            const Instr &ins = trace_[i];
            if (const auto *o = ins.as<Instr::BinOp>()) {
                a.ops.push_back({i, o->dst, o->lhs, o->rhs, o->op});
                continue;
            }
            uint16_t slot;
            AccessKind kind;
            if (const auto *l = ins.as<Instr::Load>()) slot = l->addr, kind = AccessKind::Read;
            else if (const auto *s = ins.as<Instr::Store>()) slot = s->addr, kind = AccessKind::Write;
            else continue;
            if (slot >= MAX_TRACKED_SLOTS) return false;
            const AffineExpr *e = cache_.find(slot);
            if (!e) continue;
            a.accesses.push_back({e->coeff, e->constant, e->mask, slot, kind});
            ScopStatement st;
            st.rows[0] = e->coeff;
            st.constants[0] = e->constant;
            st.slot = slot;
            st.kind = kind;
            a.statements.push_back(st);
        }
        loop.accesses.count = static_cast<uint32_t>(a.accesses.size()) - loop.accesses.first;
        loop.statements.count = static_cast<uint32_t>(a.statements.size()) - loop.statements.first;
        loop.ops.count = static_cast<uint32_t>(a.ops.size()) - loop.ops.first;
        const auto index = static_cast<uint32_t>(a.loops.size());
        a.loops.push_back(loop);
        if (f.parent < 0) a.roots.push_back(index);
        push_children(index);
        return true;
    }
};

// ---- Step 5: parents, children, depths ----------------------------------------------

// The parent of a loop is, among the other loops that enclose it, the one
// with the largest start (the first on ties). A SCoP holds at most 7 loops,
// so the pairwise searches cost nothing.
void link_nest(Scop &scop) {
    auto &loops = scop.arena.loops;
    const size_t n = loops.size();
    std::vector<int64_t> parent(n, -1);
    for (size_t i = 0; i < n; ++i) {
        for (size_t j = 0; j < n; ++j) {
            if (j == i || loops[j].start > loops[i].start || loops[i].end > loops[j].end) continue;
            if (parent[i] < 0 || loops[j].start > loops[static_cast<size_t>(parent[i])].start)
                parent[i] = static_cast<int64_t>(j);
        }
    }
    for (size_t i = 0; i < n; ++i) {
        for (size_t j = 0; j < n; ++j) {
            if (parent[j] != static_cast<int64_t>(i)) continue;
            if (loops[i].child_count == 0) loops[i].first_child = static_cast<uint32_t>(j);
            ++loops[i].child_count;
        }
    }
    std::vector<size_t> by_span(n);
    for (size_t i = 0; i < n; ++i) by_span[i] = i;
    std::stable_sort(by_span.begin(), by_span.end(), [&](size_t a, size_t b) {
        return loops[a].end - loops[a].start < loops[b].end - loops[b].start;
    });
    for (size_t i : by_span) {
        ScopLoop &l = loops[i];
        if (l.child_count == 0) {
            l.depth = 1;
            continue;
        }
        uint64_t deepest = 0;
        for (uint32_t k = l.first_child; k < l.first_child + l.child_count; ++k)
            deepest = std::max(deepest, loops[k].depth);
        l.depth = 1 + deepest;
    }
    scop.max_depth = 0;
    for (uint32_t r : scop.arena.roots) scop.max_depth = std::max(scop.max_depth, loops[r].depth);
}

// ---- Step 6: reduction slots ------------------------------------------------------------

// A reduction slot is the dst of an Add or Mul into its own lhs somewhere in
// the SCoP, which some loop reads (Load), writes (Store) and names as the dst
// of one of its own operations.
void find_reductions(Scop &scop) {
    const ScopArena &a = scop.arena;
    SlotBits candidates{};
    for (const ScopOp &op : a.ops)
        if ((op.op == kAdd || op.op == kMul) && op.dst == op.lhs) set_slot_bit(candidates, op.dst);
    SlotBits written{}, read{};
    for (const ScopLoop &l : a.loops) {
        for (uint32_t k = l.accesses.first; k < l.accesses.first + l.accesses.count; ++k)
            set_slot_bit(a.accesses[k].kind == AccessKind::Write ? written : read, a.accesses[k].slot);
        for (uint32_t k = l.ops.first; k < l.ops.first + l.ops.count; ++k) {
            const uint16_t d = a.ops[k].dst;
            if (slot_bit(candidates, d) && slot_bit(written, d) && slot_bit(read, d))
                set_slot_bit(scop.reduction_slots, d);
        }
        // Clear only what this loop set.
        for (uint32_t k = l.accesses.first; k < l.accesses.first + l.accesses.count; ++k) {
            const uint16_t s = a.accesses[k].slot;
            written[s >> 6] = read[s >> 6] = 0;
        }
    }
}

}  // namespace

// ---- analyze_loop -------------------------------------------------------------------

types::Result<LoopInfo, SlotOutOfModel> analyze_loop(Trace trace, uint64_t start, uint64_t end,
                                                     std::vector<uint16_t> &iv_list, const SlotCache &cache) {
    LoopInfo info;
    const uint64_t n = trace.size();
    if (n == 0 || start >= n || start > end) return info;
    const uint64_t last = std::min<uint64_t>(end, n - 1);
    const uint64_t s0 = start < 3 ? 0 : start - 3;

    // Candidate induction variables: the lhs of every Lt from s0 to the end.
    std::vector<uint16_t> lt_lhs;
    for (uint64_t i = s0; i <= last; ++i)
        if (const auto *b = binop(trace[i], kLt)) lt_lhs.push_back(b->lhs);
    std::sort(lt_lhs.begin(), lt_lhs.end());
    lt_lhs.erase(std::unique(lt_lhs.begin(), lt_lhs.end()), lt_lhs.end());
    auto candidate = [&](uint16_t s) { return std::binary_search(lt_lhs.begin(), lt_lhs.end(), s); };

    // The first increment of a compared slot, with room in the list.
    if (iv_list.size() >= kMaxIvs) return info;
    uint64_t a = start;
    const auto found = first_increment([&] { return a++; }, last, trace, candidate);
    if (!found) return info;
    const std::optional<uint16_t> iv = found->first;
    const int64_t step = found->second;
    if (*iv >= MAX_TRACKED_SLOTS) return types::err(SlotOutOfModel{*iv});
    iv_list.push_back(*iv);
    info.found = 1;
    info.step = step;
    info.iv_slot = *iv;

    // The upper bound's compare: the one the back edge tests (JumpIfTrue at
    // the end), else the nearest one before the first exit test (JumpIfFalse)
    // that has one, else the first compare of the induction variable.
    auto lt_of_iv = [&](const Instr &ins) {
        const auto *b = binop(ins, kLt);
        return b && b->lhs == *iv ? b : nullptr;
    };
    const Instr::BinOp *cmp = nullptr;
    if (end < n && s0 < end) {
        if (const auto *jt = trace[end].as<Instr::JumpIfTrue>()) {
            for (uint64_t k = end; k-- > s0 && !cmp;)
                if (const auto *b = lt_of_iv(trace[k]); b && b->dst == jt->cond) cmp = b;
        }
    }
    if (!cmp) {
        std::vector<const Instr::BinOp *> seen;  // compares of the IV so far
        for (uint64_t k = s0; k <= last && !cmp; ++k) {
            if (const auto *b = lt_of_iv(trace[k])) seen.push_back(b);
            else if (const auto *jf = trace[k].as<Instr::JumpIfFalse>())
                for (auto it = seen.rbegin(); it != seen.rend() && !cmp; ++it)
                    if ((*it)->dst == jf->cond) cmp = *it;
        }
    }
    if (!cmp) {
        for (uint64_t k = s0; k <= last && !cmp; ++k) cmp = lt_of_iv(trace[k]);
    }
    if (cmp) {
        if (cmp->rhs >= MAX_TRACKED_SLOTS) return types::err(SlotOutOfModel{cmp->rhs});
        if (auto e = cache.get(cmp->rhs)) info.upper = *e;
    }
    if (auto e = cache.get(*iv)) info.lower = *e;
    return info;
}

// ---- extract_scop ---------------------------------------------------------------------

std::optional<Scop> extract_scop(Trace trace) {
    // One walk gathers the loop candidates (1.), what step 2 needs, and the
    // slots step 3 will name.
    std::vector<Candidate> cands;
    IncrementIndex index(trace);
    uint32_t named = 0;
    bool modelled = true;
    for (uint64_t j = 0; j < trace.size(); ++j) {
        const Instr &ins = trace[j];
        if (auto t = backward_target(ins, j)) cands.push_back({*t, j});
        index.note(j);
        interpreted_slots(ins, [&](uint16_t s) {
            modelled &= s < MAX_TRACKED_SLOTS;
            named = std::max<uint32_t>(named, s + 1u);
        });
    }
    if (cands.empty()) return std::nullopt;
    if (!modelled) return std::nullopt;
    sort_candidates(cands, trace.size());

    // 2. Induction variables, in order of first discovery. A candidate
    // without one here is never recognised later either.
    std::vector<uint16_t> ivs;
    std::vector<char> has_iv(cands.size(), 0);
    {
        index.finish();
        for (size_t i = 0; i < cands.size(); ++i) {
            const auto iv = index.find(cands[i].start, cands[i].end);
            if (!iv) continue;
            has_iv[i] = 1;
            if (ivs.size() < kMaxIvs && std::find(ivs.begin(), ivs.end(), *iv) == ivs.end()) ivs.push_back(*iv);
        }
    }

    // 3. Slot interpretation over the whole trace.
    for (uint16_t s : ivs) named = std::max<uint32_t>(named, s + 1u);
    SlotCache cache(static_cast<uint16_t>(named));
    SlotBits iv_bits{};
    for (size_t k = 0; k < ivs.size(); ++k) {
        cache.set(ivs[k], AffineExpr::of_dimension(static_cast<unsigned>(k)));
        set_slot_bit(iv_bits, ivs[k]);
    }
    for (const Instr &ins : trace) interpret(ins, iv_bits, cache);

    // 4. to 6.
    Scop scop;
    if (!NestBuilder(trace, cands, has_iv, cache, ivs, scop).run()) return std::nullopt;
    if (scop.arena.loops.empty()) return std::nullopt;
    link_nest(scop);
    find_reductions(scop);
    return scop;
}

}  // namespace polyhedral
