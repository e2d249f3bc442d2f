// Slot classes and result kind.
//
// 1. Reaching writers: for every slot read, the writers (instructions, or the
//    slot's entry value) that reach the read along the control flow. Per slot, a
//    forward dataflow over basic blocks with one bit per writer.
// 2. Classes (least fixpoint, joined only upward: unknown < F32, F64 < Int): a
//    writer's class follows its kind and its operands' classes; a slot's class
//    is the join of the writers reaching its reads.
// 3. 32-bit results (greatest fixpoint): a copy is narrow while every writer
//    reaching its source is.
// Assumes nothing of the trace; jump targets outside 0..n end the flow.
#include "phase3_jit/slot_classes.hpp"

#include <algorithm>
#include <cstddef>

#include "phase3_jit/slot_rules.hpp"
#include "types/panic.hpp"

namespace phase3_jit {

namespace {

using types::Instr;
using types::Slot;

// The entry value of a slot (a parameter, or zero): a writer that is integer
// and 64-bit.
constexpr uint32_t kEntry = UINT32_MAX;

// Lattice of the fixpoint: Unknown below the float classes, Int on top.
enum class Cls : uint8_t { Unknown, F32, F64, Int };

Cls join(Cls a, Cls b) {
    if (a == b || b == Cls::Unknown) return a;
    if (a == Cls::Unknown) return b;
    return Cls::Int;
}


// The source slot of a copy (Move, Op12, Load, Store).
std::optional<Slot> copy_source(const Instr &ins) {
    switch (ins.kind()) {
    case types::kOp12: return ins.as<Instr::Op12>()->src;
    case types::kMove: return ins.as<Instr::Move>()->src;
    case types::kStore: return ins.as<Instr::Store>()->value;
    case types::kLoad: return ins.as<Instr::Load>()->addr;
    default: return std::nullopt;
    }
}

// The slots an instruction reads (the operand rule), sorted, without repeats.
void collect_reads(const Instr &ins, std::vector<Slot> &out) {
    out.clear();
    for (Slot s : read_slots(ins)) out.push_back(s);
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
}

struct Flow {
    std::vector<uint32_t> block_start;  // B + 1 entries
    std::vector<uint32_t> block_of;     // per instruction
    std::vector<std::vector<uint32_t>> succ;  // per block
};

Flow build_flow(std::span<const Instr> code) {
    const size_t n = code.size();
    auto target = [&](size_t i, int32_t off) -> int64_t { return static_cast<int64_t>(i) + 1 + off; };
    auto in_code = [&](int64_t t) { return t >= 0 && t < static_cast<int64_t>(n); };
    std::vector<uint8_t> leader(n + 1, 0);
    if (n) leader[0] = 1;
    for (size_t i = 0; i < n; ++i) {
        const Instr &ins = code[i];
        std::optional<int32_t> off;
        if (auto *j = ins.as<Instr::Jump>()) off = j->offset;
        if (auto *j = ins.as<Instr::JumpIfFalse>()) off = j->offset;
        if (auto *j = ins.as<Instr::JumpIfTrue>()) off = j->offset;
        if (off && in_code(target(i, *off))) leader[target(i, *off)] = 1;
        if (off || ins.is<Instr::Return>() || ins.is<Instr::ReturnVoid>()) leader[i + 1] = 1;
    }
    Flow f;
    f.block_of.resize(n);
    for (size_t i = 0; i < n; ++i) {
        if (leader[i]) f.block_start.push_back(static_cast<uint32_t>(i));
        f.block_of[i] = static_cast<uint32_t>(f.block_start.size() - 1);
    }
    f.block_start.push_back(static_cast<uint32_t>(n));
    const size_t nb = f.block_start.size() - 1;
    f.succ.resize(nb);
    for (size_t b = 0; b < nb; ++b) {
        size_t last = f.block_start[b + 1] - 1;
        const Instr &ins = code[last];
        auto edge = [&](int64_t t) {
            if (!in_code(t)) return;
            f.succ[b].push_back(f.block_of[t]);
        };
        if (auto *j = ins.as<Instr::Jump>()) {
            edge(target(last, j->offset));
        } else if (auto *j = ins.as<Instr::JumpIfFalse>()) {
            edge(target(last, j->offset));
            edge(static_cast<int64_t>(last) + 1);
        } else if (auto *j = ins.as<Instr::JumpIfTrue>()) {
            edge(target(last, j->offset));
            edge(static_cast<int64_t>(last) + 1);
        } else if (!ins.is<Instr::Return>() && !ins.is<Instr::ReturnVoid>()) {
            edge(static_cast<int64_t>(last) + 1);
        }
    }
    return f;
}

// One read of one slot by one instruction, and the writers reaching it.
struct Use {
    uint32_t instr;
    Slot slot;
    // Its writers (instruction indices, or kEntry): pool[first, first + count).
    uint32_t first = 0;
    uint32_t count = 0;
};

// Fills Use::writers for every use. A use with a writer of its slot earlier
// in its own block sees that writer alone; the others take the writers that
// reach their block's entry, from one reaching-definitions flow over all
// writers at once. Bits 0..D-1 are the writers (in instruction order), bit
// D + s the entry value of slot s.
void reach_all(const Flow &f, const std::vector<std::vector<uint32_t>> &defs_of,
               const std::vector<uint32_t> &all_defs, const std::vector<Slot> &def_slot, std::vector<Use> &uses,
               std::vector<uint32_t> &pool) {
    bool any_open = false;
    for (Use &use : uses) {
        const auto &defs = defs_of[use.slot];
        const uint32_t b = f.block_of[use.instr];
        auto it = std::lower_bound(defs.begin(), defs.end(), use.instr);
        if (it != defs.begin() && *(it - 1) >= f.block_start[b]) {
            use.first = static_cast<uint32_t>(pool.size());
            use.count = 1;
            pool.push_back(*(it - 1));
        } else {
            any_open = true;
        }
    }
    if (!any_open) return;

    const size_t nb = f.block_start.size() - 1;
    const size_t nslots = defs_of.size();
    const size_t d = all_defs.size();
    const size_t nbits = d + nslots;
    const size_t words = (nbits + 63) / 64;
    auto set_bit = [](uint64_t *v, size_t k) { v[k / 64] |= uint64_t{1} << (k % 64); };

    // Per block: the last writer of each slot it writes (gen), and every
    // writer and entry value of those slots (kill).
    std::vector<uint64_t> gen(nb * words, 0), kill(nb * words, 0);
    std::vector<uint32_t> first_bit(nslots + 1, 0);  // writers of slot s: bits by_slot[first_bit[s]..]
    std::vector<uint32_t> by_slot(d);
    for (size_t k = 0; k < d; ++k) ++first_bit[def_slot[k] + 1];
    for (size_t s = 0; s < nslots; ++s) first_bit[s + 1] += first_bit[s];
    {
        std::vector<uint32_t> fill(first_bit.begin(), first_bit.end() - 1);
        for (size_t k = 0; k < d; ++k) by_slot[fill[def_slot[k]]++] = static_cast<uint32_t>(k);
    }
    for (size_t k = 0; k < d; ++k) {
        const size_t b = f.block_of[all_defs[k]];
        const Slot s = def_slot[k];
        uint64_t *kb = kill.data() + b * words;
        if (kb[(d + s) / 64] >> ((d + s) % 64) & 1) continue;  // slot already handled for this block
        set_bit(kb, d + s);
        for (uint32_t j = first_bit[s]; j < first_bit[s + 1]; ++j) set_bit(kb, by_slot[j]);
        // The last writer of s in this block.
        uint32_t last = static_cast<uint32_t>(k);
        for (uint32_t j = first_bit[s]; j < first_bit[s + 1]; ++j)
            if (f.block_of[all_defs[by_slot[j]]] == b) last = std::max(last, by_slot[j]);
        set_bit(gen.data() + b * words, last);
    }

    std::vector<uint64_t> in(nb * words, 0), out(nb * words, 0);
    if (nb)
        for (size_t s = 0; s < nslots; ++s) set_bit(in.data(), d + s);
    std::vector<uint8_t> queued(nb, 1);
    std::vector<uint32_t> work;
    for (size_t b = nb; b-- > 0;) work.push_back(static_cast<uint32_t>(b));
    std::vector<uint64_t> next(words);
    while (!work.empty()) {
        const uint32_t b = work.back();
        work.pop_back();
        queued[b] = 0;
        const uint64_t *ib = in.data() + b * words, *gb = gen.data() + b * words, *kb = kill.data() + b * words;
        uint64_t *ob = out.data() + b * words;
        bool changed = false;
        for (size_t w = 0; w < words; ++w) {
            next[w] = gb[w] | (ib[w] & ~kb[w]);
            changed |= next[w] != ob[w];
        }
        if (!changed) continue;
        std::copy(next.begin(), next.end(), ob);
        for (uint32_t t : f.succ[b]) {
            uint64_t *it = in.data() + t * words;
            bool grew = false;
            for (size_t w = 0; w < words; ++w) {
                const uint64_t v = it[w] | next[w];
                grew |= v != it[w];
                it[w] = v;
            }
            if (grew && !queued[t]) {
                queued[t] = 1;
                work.push_back(t);
            }
        }
    }

    for (Use &use : uses) {
        if (use.count) continue;  // a writer in its own block
        const uint64_t *set = in.data() + f.block_of[use.instr] * words;
        const Slot s = use.slot;
        use.first = static_cast<uint32_t>(pool.size());
        for (uint32_t j = first_bit[s]; j < first_bit[s + 1]; ++j)
            if (set[by_slot[j] / 64] >> (by_slot[j] % 64) & 1) pool.push_back(all_defs[by_slot[j]]);
        if (set[(d + s) / 64] >> ((d + s) % 64) & 1) pool.push_back(kEntry);
        use.count = static_cast<uint32_t>(pool.size()) - use.first;
    }
}

// The class a writer gives, from its operands' current classes.
Cls writer_class(const Instr &ins, const std::vector<Cls> &slot_cls) {
    auto cls = [&](Slot s) { return s < slot_cls.size() ? slot_cls[s] : Cls::Int; };
    switch (ins.kind()) {
    case types::kLoadF64: return Cls::F64;
    case types::kLoadF32: return Cls::F32;
    case types::kBinOp: {
        // Comparisons and logical And/Or give 0 or 1. Everything else follows
        // its operands: two F32 stay F32, any other mix with a float is F64.
        auto &x = *ins.as<Instr::BinOp>();
        if (x.op >= 10 && x.op <= 17) return Cls::Int;
        Cls a = cls(x.lhs), b = cls(x.rhs);
        if (a == Cls::Unknown || b == Cls::Unknown) return Cls::Unknown;
        if (a == Cls::Int && b == Cls::Int) return Cls::Int;
        if (a == Cls::F32 && b == Cls::F32) return Cls::F32;
        return Cls::F64;
    }
    case types::kUnOp: {
        auto &x = *ins.as<Instr::UnOp>();
        Cls a = cls(x.src);
        switch (x.op) {
        case 0: case 3: case 11: return a;  // Neg, Abs, Relu keep the class
        case 4: case 5: case 6: case 7: case 8: case 9: case 10:  // float functions
            return a == Cls::Unknown ? Cls::Unknown : a == Cls::F32 ? Cls::F32 : Cls::F64;
        default: return Cls::Int;  // Not, BitNot
        }
    }
    default:
        if (auto src = copy_source(ins)) return cls(*src);
        return Cls::Int;
    }
}

bool narrow_by_kind(const Instr &ins) {
    switch (ins.kind()) {
    case types::kLoadI32:
    case types::kLoadBool:
    case types::kLoadZero: return true;
    case types::kBinOp: {
        uint8_t op = ins.as<Instr::BinOp>()->op;
        return op >= 10 && op <= 17;  // comparisons, logical And/Or
    }
    case types::kUnOp: return ins.as<Instr::UnOp>()->op == 1;  // logical Not
    default: return false;
    }
}

}  // namespace

bool SlotAnalysis::has_float() const {
    return std::any_of(classes.begin(), classes.end(), [](SlotClass c) { return c != SlotClass::Int; });
}

SlotAnalysis analyze_slot_classes(std::span<const Instr> code) {
    const size_t n = code.size();
    size_t nslots = 0;
    for (const Instr &ins : code) types::for_each_counted_slot(ins, [&](Slot s) { nslots = std::max<size_t>(nslots, s + size_t{1}); });
    // TileOp reads slots 0 and 1 without naming them.
    for (const Instr &ins : code)
        for (Slot s : read_slots(ins)) nslots = std::max<size_t>(nslots, s + size_t{1});

    // ---- Reaching writers ----
    const Flow flow = build_flow(code);
    std::vector<Use> uses;
    std::vector<uint32_t> pool;  // writers of every use
    std::vector<std::vector<uint32_t>> defs_of(nslots), uses_of(nslots);
    std::vector<uint32_t> first_use(n + 1);
    std::vector<Slot> reads;
    for (size_t i = 0; i < n; ++i) {
        first_use[i] = static_cast<uint32_t>(uses.size());
        collect_reads(code[i], reads);
        for (Slot s : reads) {
            uses_of[s].push_back(static_cast<uint32_t>(uses.size()));
            uses.push_back({static_cast<uint32_t>(i), s});
        }
        if (auto w = written_slot(code[i])) defs_of[*w].push_back(static_cast<uint32_t>(i));
    }
    first_use[n] = static_cast<uint32_t>(uses.size());
    {
        std::vector<uint32_t> all_defs;
        std::vector<Slot> def_slot;
        for (size_t i = 0; i < n; ++i)
            if (auto w = written_slot(code[i])) {
                all_defs.push_back(static_cast<uint32_t>(i));
                def_slot.push_back(*w);
            }
        reach_all(flow, defs_of, all_defs, def_slot, uses, pool);
    }

    auto writers_of = [&](const Use &u) { return std::span<const uint32_t>(pool.data() + u.first, u.count); };
    auto use_at = [&](uint32_t instr, Slot s) -> const Use & {
        for (uint32_t u = first_use[instr]; u < first_use[instr + 1]; ++u)
            if (uses[u].slot == s) return uses[u];
        TQ_PANIC("instruction %u has no recorded read of slot %u", instr, unsigned{s});
    };

    // ---- Classes ----
    // A slot's class joins the classes of the writers that reach its reads
    // (of all its writers when nothing reads it); an entry value is Int. The
    // classes only grow, so each writer's change is joined into its slot at
    // once and a chain of dependent writers settles in one sweep.
    std::vector<Cls> slot_cls(nslots, Cls::Unknown), def_cls(n, Cls::Unknown);
    std::vector<uint8_t> counts(n, 0);  // the writer's class reaches its slot's class
    for (size_t s = 0; s < nslots; ++s) {
        if (uses_of[s].empty()) {
            for (uint32_t d : defs_of[s]) counts[d] = 1;
            continue;
        }
        for (uint32_t u : uses_of[s])
            for (uint32_t d : writers_of(uses[u])) {
                if (d == kEntry) slot_cls[s] = Cls::Int;
                else counts[d] = 1;
            }
    }
    std::vector<int32_t> wslot(n, -1);
    for (size_t i = 0; i < n; ++i)
        if (auto w = written_slot(code[i])) wslot[i] = *w;
    for (bool settle_unknown = false;; settle_unknown = true) {
        for (bool changed = true; changed;) {
            changed = false;
            for (size_t i = 0; i < n; ++i) {
                if (wslot[i] < 0) continue;
                const Cls c = join(def_cls[i], writer_class(code[i], slot_cls));
                if (c == def_cls[i]) continue;
                def_cls[i] = c;
                changed = true;
                if (counts[i]) slot_cls[static_cast<size_t>(wslot[i])] = join(slot_cls[static_cast<size_t>(wslot[i])], c);
            }
        }
        // Slots still unknown are fed only by cycles of copies (or by nothing):
        // integer. Settle them and let the classes flow once more.
        bool any = false;
        for (Cls &c : slot_cls)
            if (c == Cls::Unknown) c = Cls::Int, any = true;
        if (!any || settle_unknown) break;
    }

    // ---- 32-bit results ----
    std::vector<uint8_t> narrow(n, 0);
    for (size_t i = 0; i < n; ++i) narrow[i] = narrow_by_kind(code[i]) || copy_source(code[i]).has_value();
    auto all_narrow = [&](const Use &u) {
        const auto w = writers_of(u);
        return std::all_of(w.begin(), w.end(),
                           [&](uint32_t d) { return d != kEntry && narrow[d]; });
    };
    for (bool changed = true; changed;) {
        changed = false;
        for (size_t i = 0; i < n; ++i) {
            auto src = copy_source(code[i]);
            if (!src || !narrow[i]) continue;
            if (!all_narrow(use_at(static_cast<uint32_t>(i), *src))) narrow[i] = 0, changed = true;
        }
    }

    SlotAnalysis a;
    a.classes.resize(nslots);
    for (size_t s = 0; s < nslots; ++s)
        a.classes[s] = slot_cls[s] == Cls::F64 ? SlotClass::F64 : slot_cls[s] == Cls::F32 ? SlotClass::F32 : SlotClass::Int;
    for (size_t i = 0; i < n; ++i) {
        auto *r = code[i].as<Instr::Return>();
        if (!r) continue;
        a.has_return = true;
        a.returned_classes |= uint8_t(1u << static_cast<unsigned>(a.class_of(r->src)));
        a.returns_narrow = a.returns_narrow && all_narrow(use_at(static_cast<uint32_t>(i), r->src));
    }
    return a;
}

namespace {

bool makes_float_values(std::span<const Instr> code) {
    return std::any_of(code.begin(), code.end(), [](const Instr &ins) {
        if (ins.is<Instr::LoadF64>() || ins.is<Instr::LoadF32>()) return true;
        const auto *u = ins.as<Instr::UnOp>();
        return u && u->op >= 4 && u->op <= 10;  // Exp .. Sigmoid
    });
}

}  // namespace

std::vector<uint8_t> maybe_float_slots(std::span<const Instr> code) {
    if (!makes_float_values(code)) return {};
    size_t nslots = 0;
    for (const Instr &ins : code)
        types::for_each_counted_slot(ins, [&](Slot s) { nslots = std::max<size_t>(nslots, s + size_t{1}); });
    std::vector<uint8_t> maybe(nslots, 0);
    auto may = [&](Slot s) { return s < maybe.size() && maybe[s]; };
    // Whether `ins` could write a float, given the slots known so far.
    auto writes_float = [&](const Instr &ins) {
        switch (ins.kind()) {
        case types::kLoadF64: case types::kLoadF32: return true;
        case types::kBinOp: {
            const auto &b = *ins.as<Instr::BinOp>();
            return !(b.op >= 10 && b.op <= 17) && (may(b.lhs) || may(b.rhs));  // comparisons, And, Or: 0 or 1
        }
        case types::kUnOp: {
            const auto &u = *ins.as<Instr::UnOp>();
            if (u.op >= 4 && u.op <= 10) return true;   // float functions
            return u.op != 1 && u.op != 2 && may(u.src);  // Not, BitNot give integers
        }
        case types::kMove: return may(ins.as<Instr::Move>()->src);
        case types::kOp12: return may(ins.as<Instr::Op12>()->src);
        case types::kLoad: return may(ins.as<Instr::Load>()->addr);
        case types::kStore: return may(ins.as<Instr::Store>()->value);
        default: return false;
        }
    };
    // Flags only rise, so sweeps end after at most one per slot.
    for (bool changed = true; changed;) {
        changed = false;
        for (const Instr &ins : code) {
            auto w = written_slot(ins);
            if (!w || maybe[*w] || !writes_float(ins)) continue;
            maybe[*w] = 1;
            changed = true;
        }
    }
    return maybe;
}

bool has_float_refusal(std::span<const Instr> code, const std::vector<SlotClass> &classes) {
    auto is_float = [&](Slot s) { return s < classes.size() && classes[s] != SlotClass::Int; };
    return std::any_of(code.begin(), code.end(), [&](const Instr &ins) {
        if (const auto *b = ins.as<Instr::BinOp>()) {
            const bool no_float_meaning = (b->op >= 4 && b->op <= 9) || b->op == types::kBinOpFloorDiv;
            return no_float_meaning && (is_float(b->lhs) || is_float(b->rhs));
        }
        const auto *u = ins.as<Instr::UnOp>();
        return u && (u->op == 1 || u->op == 2) && is_float(u->src);  // Not, BitNot
    });
}

std::optional<ResultKind> result_kind(const SlotAnalysis &a) {
    if (!a.has_return) return ResultKind::I32;
    constexpr uint8_t kInt = 1u << static_cast<unsigned>(SlotClass::Int);
    if (a.returned_classes & kInt) {
        if (a.returned_classes != kInt) return std::nullopt;  // float and integer returned
        return a.returns_narrow ? ResultKind::I32 : ResultKind::I64;
    }
    return ResultKind::F64;
}

const char *result_kind_name(ResultKind k) {
    switch (k) {
    case ResultKind::I32: return "I32";
    case ResultKind::I64: return "I64";
    case ResultKind::F64: return "F64";
    }
    return "?";
}

}  // namespace phase3_jit
