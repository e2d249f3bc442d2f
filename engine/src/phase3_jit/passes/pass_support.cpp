// Analyses shared by the rewriting passes: control flow queries, the edits
// that keep every jump on its target, liveness and slot classes.
//
// Liveness and slot classes are computed from the write and operand rules
// (slot_rules.hpp) and from the jumps (own index + 1 + offset); they assume a
// list for which `workable` holds.
#include <algorithm>

#include "phase3_jit/passes/pass_support.hpp"
#include "phase3_jit/slot_classes.hpp"
#include "types/panic.hpp"

namespace phase3_jit {

using types::Instr;
using types::Slot;

namespace pass_support {

bool is_jump(const Instr &ins) {
    return ins.is<Instr::Jump>() || ins.is<Instr::JumpIfFalse>() || ins.is<Instr::JumpIfTrue>();
}
bool is_cond_jump(const Instr &ins) {
    return ins.is<Instr::JumpIfFalse>() || ins.is<Instr::JumpIfTrue>();
}
bool is_return(const Instr &ins) { return ins.is<Instr::Return>() || ins.is<Instr::ReturnVoid>(); }

bool touches_memory(const Instr &ins) {
    const size_t k = ins.kind();
    return k == types::kTileOp || k == types::kMatMul || k == types::kTensorBinOp ||
           k == types::kTensorReduce || k == types::kTensorMatMul;
}

bool emits_long_code(const Instr &ins) {
    const auto *u = ins.as<Instr::UnOp>();
    return touches_memory(ins) || (u && u->op >= 4 && u->op <= 10);
}

bool may_grow(const Code &code, size_t more) {
    if (code.size() + more > kGrowLimit) return false;
    for (const Instr &ins : code)
        if (emits_long_code(ins)) return false;
    return true;
}

bool may_trap(const Instr &ins) {
    const auto *b = ins.as<Instr::BinOp>();
    return b && (b->op == 3 || b->op == 4 || b->op == types::kBinOpFloorDiv);
}

int32_t jump_offset(const Instr &ins) {
    if (const auto *j = ins.as<Instr::Jump>()) return j->offset;
    if (const auto *j = ins.as<Instr::JumpIfFalse>()) return j->offset;
    if (const auto *j = ins.as<Instr::JumpIfTrue>()) return j->offset;
    TQ_PANIC("jump_offset of a %s", types::instr_kind_name(ins.kind()));
}

void set_jump_offset(Instr &ins, int32_t offset) {
    if (auto *j = ins.as<Instr::Jump>()) j->offset = offset;
    else if (auto *j = ins.as<Instr::JumpIfFalse>()) j->offset = offset;
    else if (auto *j = ins.as<Instr::JumpIfTrue>()) j->offset = offset;
    else TQ_PANIC("set_jump_offset of a %s", types::instr_kind_name(ins.kind()));
}

size_t jump_target(const Code &code, size_t i) {
    return static_cast<size_t>(static_cast<int64_t>(i) + 1 + jump_offset(code[i]));
}

void set_jump_target(Code &code, size_t i, size_t target) {
    set_jump_offset(code[i], static_cast<int32_t>(static_cast<int64_t>(target) -
                                                  static_cast<int64_t>(i) - 1));
}

void remove_marked(Code &code, const std::vector<uint8_t> &removed) {
    const size_t n = code.size();
    std::vector<size_t> new_index(n + 1);
    size_t kept = 0;
    for (size_t i = 0; i < n; ++i) {
        new_index[i] = kept;
        if (!removed[i]) ++kept;
    }
    new_index[n] = kept;
    Code out;
    out.reserve(kept);
    for (size_t i = 0; i < n; ++i) {
        if (removed[i]) continue;
        if (is_jump(code[i])) {
            size_t t = new_index[jump_target(code, i)];
            set_jump_offset(code[i], static_cast<int32_t>(static_cast<int64_t>(t) -
                                                          static_cast<int64_t>(out.size()) - 1));
        }
        out.push_back(std::move(code[i]));
    }
    code = std::move(out);
}

size_t slot_bound(const Code &code) {
    size_t bound = 2;
    for (const Instr &ins : code) {
        types::for_each_counted_slot(ins, [&](Slot s) { bound = std::max<size_t>(bound, s + size_t{1}); });
        for (Slot s : read_slots(ins)) bound = std::max<size_t>(bound, s + size_t{1});
    }
    return bound;
}

// ---- Liveness -------------------------------------------------------------

bool Liveness::affordable(const Code &code) {
    std::vector<uint8_t> named(slot_bound(code), 0);
    uint64_t m = 2;  // TileOp reads 0 and 1
    for (const Instr &ins : code)
        types::for_each_counted_slot(ins, [&](Slot s) {
            if (!named[s]) named[s] = 1, ++m;
        });
    return uint64_t{code.size()} * ((m + 63) / 64 * 64) <= kLivenessBits;
}

Liveness::Liveness(const Code &code) {
    dense_.assign(slot_bound(code), -1);
    size_t m = 0;
    for (const Instr &ins : code)
        types::for_each_counted_slot(ins, [&](Slot s) {
            if (dense_[s] < 0) dense_[s] = static_cast<int32_t>(m++);
        });
    dense_[0] = dense_[0] < 0 ? static_cast<int32_t>(m++) : dense_[0];  // TileOp reads 0 and 1
    dense_[1] = dense_[1] < 0 ? static_cast<int32_t>(m++) : dense_[1];
    words_ = (m + 63) / 64;
    const size_t n = code.size();
    out_.assign(n * words_, 0);
    std::vector<uint64_t> in(n * words_, 0);
    auto row = [&](std::vector<uint64_t> &v, size_t i) { return v.data() + i * words_; };
    std::vector<uint64_t> next(words_);

    // Per instruction, once: its successors, the slot it writes and the
    // slots it reads, as dense indices.
    struct Step {
        uint32_t succ[2];  // n: none
        int32_t kill;      // -1: writes nothing
        uint8_t nreads;
        uint32_t reads[3];
    };
    std::vector<Step> steps(n);
    for (size_t k = 0; k < n; ++k) {
        const Instr &ins = code[k];
        Step &st = steps[k];
        st.succ[0] = st.succ[1] = static_cast<uint32_t>(n);
        if (ins.is<Instr::Jump>()) {
            st.succ[0] = static_cast<uint32_t>(std::min(jump_target(code, k), n));
        } else if (is_cond_jump(ins)) {
            st.succ[0] = static_cast<uint32_t>(std::min(jump_target(code, k), n));
            st.succ[1] = static_cast<uint32_t>(k + 1);
        } else if (!is_return(ins)) {
            st.succ[0] = static_cast<uint32_t>(k + 1);
        }
        auto w = written_slot(ins);
        st.kill = w ? dense_[*w] : -1;
        st.nreads = 0;
        for (Slot r : read_slots(ins)) st.reads[st.nreads++] = static_cast<uint32_t>(dense_[r]);
    }

    bool changed = true;
    while (changed) {
        changed = false;
        for (size_t k = n; k-- > 0;) {
            const Step &st = steps[k];
            uint64_t *o = row(out_, k);
            for (uint32_t succ : st.succ) {
                if (succ >= n) continue;
                const uint64_t *si = row(in, succ);
                for (size_t w = 0; w < words_; ++w) o[w] |= si[w];
            }
            uint64_t *ii = row(in, k);
            std::copy(o, o + words_, next.begin());
            if (st.kill >= 0) {
                const size_t d = static_cast<size_t>(st.kill);
                next[d / 64] &= ~(uint64_t{1} << (d % 64));
            }
            for (uint8_t r = 0; r < st.nreads; ++r) {
                const size_t d = st.reads[r];
                next[d / 64] |= uint64_t{1} << (d % 64);
            }
            for (size_t w = 0; w < words_; ++w) {
                if (ii[w] != next[w]) {
                    ii[w] = next[w];
                    changed = true;
                }
            }
        }
    }
    if (n > 0) entry_.assign(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(words_));
}

bool Liveness::live_at_entry(Slot s) const {
    if (s >= dense_.size() || dense_[s] < 0 || entry_.empty()) return false;
    size_t d = static_cast<size_t>(dense_[s]);
    return (entry_[d / 64] >> (d % 64)) & 1;
}

bool Liveness::live_out(size_t i, Slot s) const {
    if (s >= dense_.size() || dense_[s] < 0) return false;
    size_t d = static_cast<size_t>(dense_[s]);
    return (out_[i * words_ + d / 64] >> (d % 64)) & 1;
}

// ---- Slot classes ------------------------------------------------------------

namespace {

SlotClass meet(SlotClass a, SlotClass b) {
    if (a == SlotClass::Top) return b;
    if (b == SlotClass::Top) return a;
    return a == b ? a : SlotClass::Unknown;
}

bool is_float(SlotClass c) { return c == SlotClass::F32 || c == SlotClass::F64; }

// Binary codes whose float form gives the operands' float type.
bool float_arith(uint8_t op) { return op <= 3 || op == 18 || op == 19; }

}  // namespace

SlotClass SlotClasses::produced(const Instr &ins) const {
    using C = SlotClass;
    switch (ins.kind()) {
    case types::kLoadI64: case types::kLoadI32: case types::kLoadBool: case types::kLoadZero:
        return C::Int;
    case types::kLoadF64: return C::F64;
    case types::kLoadF32: return C::F32;
    case types::kMove: return of(ins.as<Instr::Move>()->src);
    case types::kLoad: return of(ins.as<Instr::Load>()->addr);
    case types::kStore: return of(ins.as<Instr::Store>()->value);
    case types::kBinOp: {
        const auto &b = *ins.as<Instr::BinOp>();
        C l = of(b.lhs), r = of(b.rhs);
        if (l == C::Unknown || r == C::Unknown) return C::Unknown;
        if (l == C::Top || r == C::Top) return C::Top;
        if (l == C::Int && r == C::Int) return C::Int;
        return l == r && float_arith(b.op) ? l : C::Unknown;
    }
    case types::kUnOp: {
        const auto &u = *ins.as<Instr::UnOp>();
        C s = of(u.src);
        if (s == C::Unknown || s == C::Top) return s;
        const bool bitwise_or_logical = u.op == 1 || u.op == 2;  // Not, BitNot
        const bool float_fn = u.op >= 4 && u.op <= 10;
        if (s == C::Int) return float_fn ? C::F64 : C::Int;
        return bitwise_or_logical ? C::Unknown : s;
    }
    default:
        return C::Unknown;  // Op12 and anything unforeseen
    }
}

SlotClasses::SlotClasses(const Code &code) {
    const size_t nslots = slot_bound(code);
    cls_.assign(nslots, static_cast<uint8_t>(SlotClass::Int));
    // Optimistic start: every written slot is Top (Int when the entry reaches
    // a read of it) until its writers say more. A slot's class is the meet of
    // what its writers produce. Classes only go down (Top, a known class,
    // Unknown) and what a writer produces only goes down with its operands,
    // so a writer is evaluated again only when a slot it reads changed, and
    // its slot's class meets the new value: each slot changes at most twice.
    // Entry reads from the liveness table where it is small (the common,
    // cheaper case), else from the class analysis (memory linear in the list).
    std::optional<Liveness> live;
    std::optional<SlotAnalysis> analysis;
    if (Liveness::affordable(code)) live.emplace(code);
    else analysis = analyze_slot_classes(code, 0);  // only its entry reads, the same for every count
    auto entry_read = [&](Slot s) { return live ? live->live_at_entry(s) : analysis->reads_entry_value(s); };
    const size_t n = code.size();
    std::vector<int32_t> wslot(n, -1);
    std::vector<uint32_t> first(nslots + 1, 0), readers;  // per slot: the writers reading it
    for (size_t i = 0; i < n; ++i) {
        auto w = written_slot(code[i]);
        if (!w) continue;
        wslot[i] = *w;
        cls_[*w] = static_cast<uint8_t>(entry_read(*w) ? SlotClass::Int : SlotClass::Top);
        for (Slot r : read_slots(code[i])) ++first[r + size_t{1}];
    }
    for (size_t k = 0; k < nslots; ++k) first[k + 1] += first[k];
    readers.resize(first[nslots]);
    {
        std::vector<uint32_t> fill(first.begin(), first.end() - 1);
        for (size_t i = 0; i < n; ++i)
            if (wslot[i] >= 0)
                for (Slot r : read_slots(code[i])) readers[fill[r]++] = static_cast<uint32_t>(i);
    }
    std::vector<uint32_t> work;
    std::vector<uint8_t> queued(n, 0);
    for (size_t i = n; i-- > 0;)
        if (wslot[i] >= 0) work.push_back(static_cast<uint32_t>(i)), queued[i] = 1;
    while (!work.empty()) {
        const uint32_t i = work.back();
        work.pop_back();
        queued[i] = 0;
        const auto w = static_cast<Slot>(wslot[i]);
        const SlotClass c = meet(static_cast<SlotClass>(cls_[w]), produced(code[i]));
        if (static_cast<uint8_t>(c) == cls_[w]) continue;
        cls_[w] = static_cast<uint8_t>(c);
        for (uint32_t k = first[w]; k < first[w + size_t{1}]; ++k)
            if (!queued[readers[k]]) queued[readers[k]] = 1, work.push_back(readers[k]);
    }
    for (auto &c : cls_)
        if (static_cast<SlotClass>(c) == SlotClass::Top) c = static_cast<uint8_t>(SlotClass::Unknown);
}

bool SlotClasses::same(Slot a, Slot b) const {
    SlotClass ca = of(a);
    return ca == of(b) && (ca == SlotClass::Int || is_float(ca));
}

}  // namespace pass_support
}  // namespace phase3_jit
