// The working list's edits and its shared analyses: the passes' slot
// classes, and the facts of the whole list (the block liveness is
// live_sets.hpp's).
#include "phase3_jit/passes/working_list.hpp"

#include <algorithm>

#include "phase3_jit/live_sets.hpp"
#include "phase3_jit/passes/pass_support.hpp"
#include "types/panic.hpp"

namespace phase3_jit {

namespace pass_support {

namespace {

size_t slot_bound_of_uses(std::span<const SlotUse> uses) {
    size_t bound = 2;  // TileOp reads 0 and 1
    for (const SlotUse &u : uses) {
        if (u.writes) bound = std::max<size_t>(bound, u.write + size_t{1});
        for (Slot s : u.reads) bound = std::max<size_t>(bound, s + size_t{1});
    }
    return bound;
}

}  // namespace

// ---- Slot classes -----------------------------------------------------------

namespace {

SlotClass meet(SlotClass a, SlotClass b) {
    if (a == SlotClass::Top) return b;
    if (b == SlotClass::Top) return a;
    return a == b ? a : SlotClass::Unknown;
}

bool is_float(SlotClass c) { return c == SlotClass::F32 || c == SlotClass::F64; }

}  // namespace

SlotClass SlotClasses::produced(const SlotUse &ins) const {
    using C = SlotClass;
    using types::ops::Float;
    using types::ops::Value;
    switch (types::ops::kind_row(ins.kind).value) {
    case Value::Int64: case Value::Int32: return C::Int;
    case Value::F64: return C::F64;
    case Value::F32: return C::F32;
    case Value::Copy:
        // Op12 copies as well; the passes leave what it writes unknown, the
        // cautious answer (no pass takes two slots for one class then).
        if (ins.kind == types::kOp12) return C::Unknown;
        return of(ins.reads.slot[0]);
    case Value::ByBinOp: {
        C l = of(ins.reads.slot[0]), r = of(ins.reads.slot[1]);
        if (l == C::Unknown || r == C::Unknown) return C::Unknown;
        if (l == C::Top || r == C::Top) return C::Top;
        if (l == C::Int && r == C::Int) return C::Int;
        // The codes whose float form gives the operands' float class.
        return l == r && types::ops::binop(ins.op).float_form == Float::Same ? l : C::Unknown;
    }
    case Value::ByUnOp: {
        C s = of(ins.reads.slot[0]);
        if (s == C::Unknown || s == C::Top) return s;
        const bool float_fn = types::ops::is_float_function(ins.op);
        if (s == C::Int) return float_fn ? C::F64 : C::Int;
        return types::ops::unop_lacks_float_meaning(ins.op) ? C::Unknown : s;  // Not, BitNot
    }
    default:
        return C::Unknown;  // anything unforeseen
    }
}

void SlotClasses::solve(std::span<const SlotUse> code, const std::vector<uint8_t> &entry_read) {
    const size_t nslots = entry_read.size();
    cls_.assign(nslots, static_cast<uint8_t>(SlotClass::Int));
    // Optimistic start: every written slot is Top (Int when the entry reaches
    // a read of it) until its writers say more. A slot's class is the meet of
    // what its writers produce. Classes only go down (Top, a known class,
    // Unknown) and what a writer produces only goes down with its operands,
    // so a writer is evaluated again only when a slot it reads changed, and
    // its slot's class meets the new value: each slot changes at most twice.
    // The result is the greatest fixpoint, whatever the order of evaluation.
    const size_t n = code.size();
    std::vector<uint32_t> first(nslots + 1, 0), readers;  // per slot: the writers reading it
    for (size_t i = 0; i < n; ++i) {
        if (!code[i].writes) continue;
        const Slot w = code[i].write;
        cls_[w] = static_cast<uint8_t>(entry_read[w] ? SlotClass::Int : SlotClass::Top);
        for (Slot r : code[i].reads) ++first[r + size_t{1}];
    }
    for (size_t k = 0; k < nslots; ++k) first[k + 1] += first[k];
    readers.resize(first[nslots]);
    {
        std::vector<uint32_t> fill(first.begin(), first.end() - 1);
        for (size_t i = 0; i < n; ++i)
            if (code[i].writes)
                for (Slot r : code[i].reads) readers[fill[r]++] = static_cast<uint32_t>(i);
    }
    std::vector<uint32_t> work;
    std::vector<uint8_t> queued(n, 0);
    for (size_t i = n; i-- > 0;)
        if (code[i].writes) work.push_back(static_cast<uint32_t>(i)), queued[i] = 1;
    auto readers_of = [&](Slot w) {
        for (uint32_t k = first[w]; k < first[w + size_t{1}]; ++k)
            if (!queued[readers[k]]) queued[readers[k]] = 1, work.push_back(readers[k]);
    };
    auto settle = [&] {
        while (!work.empty()) {
            const uint32_t i = work.back();
            work.pop_back();
            queued[i] = 0;
            const Slot w = code[i].write;
            const SlotClass c = meet(static_cast<SlotClass>(cls_[w]), produced(code[i]));
            if (static_cast<uint8_t>(c) == cls_[w]) continue;
            cls_[w] = static_cast<uint8_t>(c);
            readers_of(w);
        }
    };
    settle();
    // Slots still Top are fed only by each other (code that no path from the
    // entry runs): the shared analysis makes them integers at last, so what
    // they feed is not sure either. Unknown, and down again from there.
    for (size_t s = 0; s < nslots; ++s)
        if (static_cast<SlotClass>(cls_[s]) == SlotClass::Top) {
            cls_[s] = static_cast<uint8_t>(SlotClass::Unknown);
            readers_of(static_cast<Slot>(s));
        }
    settle();
}

bool SlotClasses::same(Slot a, Slot b) const {
    SlotClass ca = of(a);
    return ca == of(b) && (ca == SlotClass::Int || is_float(ca));
}

}  // namespace pass_support

// ---- The working list ---------------------------------------------------------

WorkingList::WorkingList(std::vector<types::Instr> code) : code_(std::move(code)), uses_(slot_uses(code_)) {}

WorkingList::WorkingList(std::vector<types::Instr> code, std::vector<SlotUse> uses)
    : code_(std::move(code)), uses_(std::move(uses)) {
    TQ_CHECK(uses_.size() == code_.size(), "WorkingList: %zu rows for %zu instructions", uses_.size(), code_.size());
}

std::vector<types::Instr> WorkingList::take() {
    std::vector<types::Instr> out = std::move(code_);
    assign({});
    return out;
}

void WorkingList::structure_changed() {
    ++rewrites_;
    workable_.reset();
    jump_targets_.reset();
    long_code_.reset();
    affordable_.reset();
    liveness_.reset();
    classes_.reset();
    maybe_float_.reset();
}

void WorkingList::contents_changed() {
    // Jumps and returns stay where they were: the blocks and the jump
    // targets stand. The kinds and slots of the instruction may have changed
    // (the slot bound, an upper bound, is raised by the edit itself).
    ++rewrites_;
    workable_.reset();
    long_code_.reset();
    affordable_.reset();
    liveness_.reset();
    classes_.reset();
    maybe_float_.reset();
}

void WorkingList::store_jump_offsets() {
    for (size_t i = 0; i < code_.size(); ++i) {
        if (!uses_[i].is_jump()) continue;
        types::set_jump_offset(code_[i], uses_[i].offset);
    }
}

void WorkingList::touch(const SlotUse &u) {
    auto mark = [&](types::Slot s) {
        if (s >= touched_.size()) touched_.resize(std::max<size_t>(s + size_t{1}, slot_bound()), 0);
        touched_[s] = 1;
    };
    if (u.writes) mark(u.write);
    for (types::Slot s : u.reads) mark(s);
    flow_touched_ = flow_touched_ || u.is_jump() || u.is_return();
}

void WorkingList::replace(size_t i, types::Instr ins) {
    const SlotUse before = uses_[i];
    touch(before);
    code_[i] = std::move(ins);
    uses_[i] = slot_use(code_[i]);
    const SlotUse &after = uses_[i];
    raise_slot_bound(after);
    touch(after);
    const bool flow = before.is_jump() || before.is_return() || after.is_jump() || after.is_return();
    TQ_CHECK(!flow || (before.kind == after.kind && before.offset == after.offset),
             "WorkingList::replace: instruction %zu changes its control flow", i);
    contents_changed();
}

void WorkingList::replace_by_held_copy(size_t i, types::Slot dst, types::Slot held) {
    TQ_CHECK(uses_[i].kind == types::kBinOp && uses_[i].write == dst,
             "WorkingList::replace_by_held_copy: instruction %zu is no BinOp writing s%u", i, dst);
    touch(uses_[i]);
    code_[i] = types::Instr::Move{dst, held};
    uses_[i] = slot_use(code_[i]);
    touch(uses_[i]);
    // The list's named slots may shrink (the operands): the liveness
    // question is asked again; what it answers for stays.
    ++rewrites_;
    affordable_.reset();
}

void WorkingList::remove_marked(const std::vector<uint8_t> &removed) {
    const size_t n = code_.size();
    std::vector<size_t> new_index(n + 1);
    size_t kept = 0;
    for (size_t i = 0; i < n; ++i) {
        new_index[i] = kept;
        if (!removed[i]) ++kept;
    }
    new_index[n] = kept;
    if (kept == n) return;
    size_t out = 0;
    for (size_t i = 0; i < n; ++i) {
        if (removed[i]) {
            touch(uses_[i]);
            continue;
        }
        if (uses_[i].is_jump())
            uses_[i].offset = static_cast<int32_t>(static_cast<int64_t>(new_index[target(i)]) -
                                                   static_cast<int64_t>(out) - 1);
        if (out != i) {
            code_[out] = std::move(code_[i]);
            uses_[out] = uses_[i];
        }
        ++out;
    }
    code_.resize(kept);
    uses_.resize(kept);
    store_jump_offsets();
    structure_changed();
}

void WorkingList::reorder_block(size_t lo, std::span<const uint32_t> order) {
    const size_t m = order.size();
    // Each cycle of the permutation in place: one move per instruction.
    reorder_done_.assign(m, 0);
    for (size_t start = 0; start < m; ++start) {
        if (reorder_done_[start]) continue;
        types::Instr held = std::move(code_[lo + start]);
        const SlotUse held_use = uses_[lo + start];
        size_t at = start;
        for (;;) {
            reorder_done_[at] = 1;
            const size_t from = order[at];
            TQ_CHECK(from < m && !uses_[lo + from].is_jump(), "WorkingList::reorder_block: bad order at %zu", lo);
            if (from == start) break;
            code_[lo + at] = std::move(code_[lo + from]);
            uses_[lo + at] = uses_[lo + from];
            at = from;
        }
        code_[lo + at] = std::move(held);
        uses_[lo + at] = held_use;
    }
    // Every read sees the writer it saw: liveness into and out of each
    // block, the classes and the float slots stand; the per-instruction
    // walks of the liveness read the rows in their new order.
}

void WorkingList::assign(std::vector<types::Instr> code) {
    flow_touched_ = true;
    code_ = std::move(code);
    uses_ = slot_uses(code_);
    slot_bound_.reset();
    structure_changed();
}

void WorkingList::raise_slot_bound(const SlotUse &u) {
    if (!slot_bound_) return;
    if (u.writes) slot_bound_ = std::max<size_t>(*slot_bound_, u.write + size_t{1});
    for (types::Slot s : u.reads) slot_bound_ = std::max<size_t>(*slot_bound_, s + size_t{1});
}

bool WorkingList::workable() {
    if (!workable_) workable_ = phase3_jit::workable(code_);
    return *workable_;
}

const std::vector<uint8_t> &WorkingList::jump_targets() {
    if (!jump_targets_) {
        std::vector<uint8_t> flags(code_.size() + 1, 0);
        for (size_t i = 0; i < code_.size(); ++i)
            if (uses_[i].is_jump()) flags[target(i)] = 1;
        jump_targets_ = std::move(flags);
    }
    return *jump_targets_;
}

size_t WorkingList::slot_bound() {
    if (!slot_bound_) slot_bound_ = pass_support::slot_bound_of_uses(uses_);
    return *slot_bound_;
}

bool WorkingList::may_grow(size_t more) {
    if (!long_code_) {
        long_code_ = std::any_of(code_.begin(), code_.end(), pass_support::emits_long_code);
    }
    return code_.size() + more <= kGrowLimit && !*long_code_;
}

bool WorkingList::liveness_affordable() {
    if (!affordable_) affordable_ = pass_support::Liveness::affordable(uses_, slot_bound());
    return *affordable_;
}

const pass_support::Liveness &WorkingList::liveness() {
    TQ_CHECK(liveness_affordable(), "WorkingList::liveness of a list too large for it");
    if (!liveness_) {
        liveness_ = std::make_shared<const pass_support::Liveness>(uses_, slot_bound());
        if (rewrites_ == 0) liveness_as_made_ = liveness_;
    }
    return *liveness_;
}

const pass_support::SlotClasses &WorkingList::classes() {
    if (!classes_) {
        // Entry reads from the liveness where it is affordable (the common,
        // cheaper case), else from the class analysis (memory linear in the list).
        if (liveness_affordable()) {
            const pass_support::Liveness &live = liveness();
            classes_.emplace(uses_, slot_bound(), [&](types::Slot s) { return live.live_at_entry(s); });
        } else {
            const SlotAnalysis a = analyze_slot_classes(uses_, 0);  // only its entry reads, the same for every count
            classes_.emplace(uses_, slot_bound(), [&](types::Slot s) { return a.reads_entry_value(s); });
        }
    }
    return *classes_;
}

const std::vector<uint8_t> &WorkingList::maybe_float() {
    if (!maybe_float_) maybe_float_ = maybe_float_slots(std::span<const SlotUse>(uses_));
    return *maybe_float_;
}

bool edits_may_move_classes(std::span<const SlotUse> as_made, WorkingList &list) {
    if (list.flow_touched()) return true;
    const std::vector<uint8_t> &touched = list.touched_slots();
    auto meets = [&](const std::vector<uint8_t> &flags) {
        for (size_t s = 0; s < std::min(touched.size(), flags.size()); ++s)
            if (touched[s] && flags[s]) return true;
        return false;
    };
    return meets(list.maybe_float()) || meets(class_cone(as_made, maybe_float_slots(as_made)));
}

}  // namespace phase3_jit
