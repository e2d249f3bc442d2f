// Slot classes and result kind.
//
// 1. Control flow: the basic blocks, their predecessors and the blocks a path
//    from the start reaches (live_sets.hpp's BlockFlow).
// 2. Reaching writers. The classes need only whether a writer reaches some
//    read of its slot by an instruction reachable from the start (its slot
//    is live right after it, the reads of unreachable code left out; its
//    own place may be unreachable) and whether the entry value reaches one
//    (which counts, as an integer writer, only for a parameter). Where every
//    writer lies in a reached block, a block liveness answers both (the
//    caller's, made for the same rows, or one made here): the reads of
//    unreached blocks flow into no reached block. Elsewhere, block liveness
//    in bit sets over the list with those reads left out, where blocks times
//    slots is small, else a backward search per slot from its reads (the
//    last write before the read in its block, or else on from the ends of
//    the predecessor blocks, each block once per slot; reaching the start of
//    block 0 means the entry value reaches). Nothing is materialised per read.
// 3. Classes, in rounds over all slots at once, so that neither the order
//    of the instructions nor that of the analysis matters. A writer counts
//    for its slot when it reaches a read by an instruction reachable from
//    the start (every writer of a slot that no such instruction reads).
//    Before the first round every slot is unknown, except the integers that
//    nothing can change: a parameter whose entry value reaches a read, and a
//    slot with no writer that counts. A round computes every counting
//    writer's class from the classes of the round before and sets each slot
//    to the vote of its writers (unknown writers left out; none known:
//    unknown; disagreeing: integer). Rounds go on until one changes nothing;
//    then the slots still unknown become integers and the rounds go on again
//    until one changes nothing. A slot that has changed eight times (unknown
//    counts as a class) is an integer from then on, so the rounds end. A
//    round evaluates only the writers whose class follows a slot changed by
//    the round before (the others would give what they gave; each writer's
//    rule is decided once), and each slot keeps how many of its writers give
//    each class, so a vote costs O(1): each slot changes a bounded number of
//    times, and the work is linear in the trace. A list that makes no float
//    has integer slots only: no rounds.
// 4. 32-bit results: every writer reaching a returned read is narrow by kind,
//    or a copy whose own source read satisfies the same (greatest fixpoint: a
//    cycle of copies with nothing wide behind it is narrow). A search behind
//    the Return instructions, through chains of copies; asked only where
//    every returned slot is an integer (the answer picks I32 or I64).
// Memory is linear in the trace (the bit sets are capped); time is linear
// plus, for the searches, the blocks each slot is live across. Assumes
// nothing of the trace; jump targets outside 0..n end the flow.
#include "phase3_jit/slot_classes.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstring>
#include <memory>

#include "phase3_jit/live_sets.hpp"
#include "phase3_jit/slot_rules.hpp"

namespace phase3_jit {

namespace {

using types::Instr;
using types::Slot;

// A slot that has changed class this many times is an integer from then on.
constexpr uint8_t kMaxClassChanges = 8;

// A slot's or a writer's class during the rounds. (The known classes have
// SlotClass's values, so the result is a copy.)
enum class Cls : uint8_t { Int = 0, F32 = 1, F64 = 2, Unknown = 3 };
static_assert(uint8_t(Cls::Int) == uint8_t(SlotClass::Int) && uint8_t(Cls::F32) == uint8_t(SlotClass::F32) &&
              uint8_t(Cls::F64) == uint8_t(SlotClass::F64));

// The source slot of a copy (Move, Op12, Load, Store): its one operand.
std::optional<Slot> copy_source(const SlotUse &u) {
    if (!types::ops::is_copy(u.kind)) return std::nullopt;
    return u.reads.slot[0];
}

// One more than the highest slot the list names (0 when none): slots that
// only kinds outside the slot rules name get an entry too.
size_t named_slots(std::span<const Instr> code) {
    size_t named = 0;
    for (const Instr &ins : code) types::for_each_counted_slot(ins, [&](Slot s) { named = std::max<size_t>(named, s + size_t{1}); });
    return named;
}

// One more than the highest slot the rules write or read, at least `at_least`.
size_t rule_slots(std::span<const SlotUse> code, size_t at_least) {
    size_t n = at_least;
    for (const SlotUse &ins : code) {
        if (ins.writes) n = std::max<size_t>(n, ins.write + size_t{1});
        // TileOp reads slots 0 and 1 without naming them.
        for (Slot s : ins.reads) n = std::max<size_t>(n, s + size_t{1});
    }
    return n;
}

// Lists per key in one array: items of key k are items[first[k] .. first[k + 1]).
struct Lists {
    std::vector<uint32_t> first, items;
    std::span<const uint32_t> of(size_t k) const {
        return {items.data() + first[k], items.data() + first[k + 1]};
    }
};

// Builds Lists from (key, item) pairs given twice by `each` (count, then fill),
// items in the order given.
template <typename Each>
Lists make_lists(size_t keys, Each &&each) {
    Lists l;
    l.first.assign(keys + 1, 0);
    each([&](size_t k, uint32_t) { ++l.first[k + 1]; });
    for (size_t k = 0; k < keys; ++k) l.first[k + 1] += l.first[k];
    l.items.resize(l.first[keys]);
    std::vector<uint32_t> fill(l.first.begin(), l.first.end() - 1);
    each([&](size_t k, uint32_t v) { l.items[fill[k]++] = v; });
    return l;
}

// Per block, the last writer of each slot it writes, by slot: what the
// searches look up when they reach a block's end. A block's table is made
// when a search first reaches it (the 32-bit question visits few).
class LastWrites {
public:
    LastWrites(const BlockFlow &f, std::span<const SlotUse> code, size_t nslots)
        : f_(f), code_(code), range_(f.blocks(), {UINT32_MAX, 0}), seen_in_(nslots, UINT32_MAX) {}
    // The last write of s in block b, if any.
    std::optional<uint32_t> in(uint32_t b, Slot s) {
        if (range_[b].first == UINT32_MAX) make(b);
        const auto *lo = writes_.data() + range_[b].first, *hi = writes_.data() + range_[b].second;
        const auto *it = std::lower_bound(lo, hi, s, [](const auto &x, Slot v) { return x.first < v; });
        if (it == hi || it->first != s) return std::nullopt;
        return it->second;
    }

private:
    void make(uint32_t b) {
        // Backwards over the block, a slot's first write met is its last.
        const size_t from = writes_.size();
        for (uint32_t i = f_.block_start[b + 1]; i-- > f_.block_start[b];)
            if (code_[i].writes && seen_in_[code_[i].write] != b) {
                seen_in_[code_[i].write] = b;
                writes_.push_back({code_[i].write, i});
            }
        std::sort(writes_.begin() + static_cast<std::ptrdiff_t>(from), writes_.end());
        range_[b] = {static_cast<uint32_t>(from), static_cast<uint32_t>(writes_.size())};
    }

    const BlockFlow &f_;
    std::span<const SlotUse> code_;
    std::vector<std::pair<uint32_t, uint32_t>> range_;  // per block: its entries in writes_, once made
    std::vector<uint32_t> seen_in_;                      // per slot: the block whose table took it last
    std::vector<std::pair<Slot, uint32_t>> writes_;
};

// Backward searches for the writers of a slot that reach given reads. Within
// a search set, the end of a block is visited at most once per slot: its
// writers were reported by the visit. A set over one slot at a time keeps a
// mark per block; a set over many slots keeps the (slot, block) pairs.
class ReachSearch {
public:
    enum class Marks : uint8_t { OneSlot, AnySlot };

    ReachSearch(const BlockFlow &f, LastWrites &last, const Lists &defs_of, Marks marks)
        : f_(f), last_(last), defs_of_(defs_of), marks_(marks), stamp_(marks == Marks::OneSlot ? f.blocks() : 0, 0) {}

    // Starts a new search set (OneSlot: before the reads of the next slot).
    void restart() {
        ++epoch_;
        std::fill(seen_.begin(), seen_.end(), kEmpty);
        seen_count_ = 0;
    }

    // Reports every writer of s that reaches the read of s by instruction
    // `read` (on_writer(index)), and on_entry() when the entry value does.
    // `before` is the last write of s before the read, if the caller knows
    // it (nothing: looked up).
    template <typename OnWriter, typename OnEntry>
    void reach(Slot s, uint32_t read, OnWriter on_writer, OnEntry on_entry,
               std::optional<std::optional<uint32_t>> before = std::nullopt) {
        const uint32_t b = f_.block_of[read];
        const std::optional<uint32_t> prev = before ? *before : last_write(s, read);
        if (prev && *prev >= f_.block_start[b]) return on_writer(*prev);
        leave(s, b, on_entry);
        while (!stack_.empty()) {
            const uint32_t p = stack_.back();
            stack_.pop_back();
            if (auto w = last_.in(p, s)) on_writer(*w);
            else leave(s, p, on_entry);
        }
    }

private:
    const BlockFlow &f_;
    LastWrites &last_;
    const Lists &defs_of_;
    Marks marks_;
    std::vector<uint32_t> stamp_;            // OneSlot: per block, the set of its last visit
    uint32_t epoch_ = 1;
    // AnySlot: the (slot << 32 | block) pairs visited, in a table with
    // linear probing (kEmpty where free), at most half full.
    static constexpr uint64_t kEmpty = ~uint64_t{0};
    std::vector<uint64_t> seen_;
    size_t seen_count_ = 0;
    std::vector<uint32_t> stack_;

    bool first_visit(Slot s, uint32_t b) {
        if (marks_ == Marks::AnySlot) return insert_seen(uint64_t{s} << 32 | b);
        if (stamp_[b] == epoch_) return false;
        stamp_[b] = epoch_;
        return true;
    }

    bool insert_seen(uint64_t key) {
        if (2 * (seen_count_ + 1) > seen_.size()) {
            std::vector<uint64_t> old(std::max<size_t>(64, 2 * seen_.size()), kEmpty);
            old.swap(seen_);
            seen_count_ = 0;
            for (uint64_t k : old)
                if (k != kEmpty) insert_seen(k);
        }
        const size_t mask = seen_.size() - 1;
        for (size_t h = (key * 0x9E3779B97F4A7C15u) >> 32 & mask;; h = (h + 1) & mask) {
            if (seen_[h] == key) return false;
            if (seen_[h] == kEmpty) {
                seen_[h] = key;
                ++seen_count_;
                return true;
            }
        }
    }

    // The last write of s before instruction `before`.
    std::optional<uint32_t> last_write(Slot s, uint32_t before) const {
        const auto defs = defs_of_.of(s);
        auto it = std::lower_bound(defs.begin(), defs.end(), before);
        if (it == defs.begin()) return std::nullopt;
        return *(it - 1);
    }
    // The search leaves block b through its start: the entry, and every
    // predecessor's end not visited yet.
    template <typename OnEntry>
    void leave(Slot s, uint32_t b, OnEntry &on_entry) {
        if (b == 0) on_entry();
        for (uint32_t e = f_.pred_first[b]; e < f_.pred_first[b + 1]; ++e)
            if (first_visit(s, f_.preds[e])) stack_.push_back(f_.preds[e]);
    }
};

// Writers of each slot, in instruction order (for the searches).
Lists writers_of(std::span<const SlotUse> code, size_t nslots) {
    return make_lists(nslots, [&](auto &&add) {
        for (size_t i = 0; i < code.size(); ++i)
            if (code[i].writes) add(code[i].write, static_cast<uint32_t>(i));
    });
}

// Liveness in bit sets, one word per 64 slots per block: the same answers
// as the searches (a writer is counted when its slot is live right after it;
// the entry value when the slot is live at the entry), 64 slots at a time.
// A list with many slots live across many blocks is where this matters. The
// two tables hold at most kDenseWords words each: where blocks times slots
// is more, the slots are taken in windows that fit, each window walking the
// list again, while the windows' work (their walks and tables) stays within
// kDenseWork words; beyond it the searches take over.
constexpr uint64_t kDenseWords = uint64_t{1} << 21;  // 16 MiB per table, two tables
constexpr uint64_t kDenseWork = uint64_t{1} << 28;

bool dense_liveness_fits(size_t instructions, size_t blocks, size_t nslots) {
    const uint64_t words = (nslots + 63) / 64;
    if (blocks == 0 || uint64_t{blocks} * words <= kDenseWords) return true;
    if (blocks > kDenseWords) return false;
    const uint64_t window = kDenseWords / blocks, windows = (words + window - 1) / window;
    return windows * instructions + uint64_t{blocks} * words <= kDenseWork;
}

// Slots lo .. hi - 1 of the dense liveness. Windowed: other slots are
// named too (a window that holds every slot needs no range test).
template <bool Windowed>
void dense_window(std::span<const SlotUse> code, const BlockFlow &f, size_t lo, size_t hi,
                  std::vector<uint8_t> &counts, std::vector<uint8_t> &entry_read) {
    const size_t nb = f.blocks(), words = (hi - lo + 63) / 64;
    auto inside = [&](Slot s) { return !Windowed || (s >= lo && s < hi); };
    // Bit k of a set is slot lo + k.
    auto bit = [&](const uint64_t *v, Slot s) { return (v[(s - lo) / 64] >> ((s - lo) % 64)) & 1; };
    auto set = [&](uint64_t *v, Slot s) {
        if (inside(s)) v[(s - lo) / 64] |= uint64_t{1} << ((s - lo) % 64);
    };
    auto clear = [&](uint64_t *v, Slot s) {
        if (inside(s)) v[(s - lo) / 64] &= ~(uint64_t{1} << ((s - lo) % 64));
    };
    // A block's live-in from its live-out: backwards over its instructions
    // (no per-block tables of reads and writes: two tables are the memory).
    std::vector<uint64_t> in(nb * words, 0), out(nb * words, 0), live(words);
    solve_live_sets(
        nb, words, in, out,
        [&](size_t b, uint64_t *v) {
            for (uint32_t i = f.block_start[b + 1]; i-- > f.block_start[b];) {
                if (code[i].writes) clear(v, code[i].write);
                for (Slot r : code[i].reads) set(v, r);
            }
        },
        f.pred_first, f.preds);
    for (size_t s = lo; s < hi; ++s) entry_read[s] = bit(in.data(), static_cast<Slot>(s));
    // Within each block, backwards from its live-out set.
    for (size_t b = 0; b < nb; ++b) {
        std::copy(out.begin() + static_cast<std::ptrdiff_t>(b * words),
                  out.begin() + static_cast<std::ptrdiff_t>((b + 1) * words), live.begin());
        for (uint32_t i = f.block_start[b + 1]; i-- > f.block_start[b];) {
            if (code[i].writes) {
                const Slot w = code[i].write;
                if (inside(w)) counts[i] = static_cast<uint8_t>(bit(live.data(), w));
                clear(live.data(), w);
            }
            for (Slot r : code[i].reads) set(live.data(), r);
        }
    }
}

void dense_liveness(std::span<const SlotUse> code, const BlockFlow &f, size_t nslots, std::vector<uint8_t> &counts,
                    std::vector<uint8_t> &entry_read) {
    const size_t nb = f.blocks();
    if (nb == 0) return;
    const size_t window = std::min<size_t>((nslots + 63) / 64, kDenseWords / nb) * 64;
    if (window >= nslots) return dense_window<false>(code, f, 0, nslots, counts, entry_read);
    for (size_t lo = 0; lo < nslots; lo += window)
        dense_window<true>(code, f, lo, std::min(nslots, lo + window), counts, entry_read);
}

// How the class a writer gives follows from its kind and its operands'
// classes: a class of its own (the loads; the kinds without a float form:
// comparisons, And, Or, Not, Rem, the bit operations, the shifts, floor
// division, whatever their operands), or from its operands: Add .. Max
// (Arith), Neg, Abs, Relu and the copies (Keep), the float functions.
enum class Rule : uint8_t { Int = 0, F32 = 1, F64 = 2, Arith, Keep, Function };
static_assert(uint8_t(Rule::Int) == uint8_t(Cls::Int) && uint8_t(Rule::F32) == uint8_t(Cls::F32) &&
              uint8_t(Rule::F64) == uint8_t(Cls::F64));

Rule rule_of(const SlotUse &ins) {
    using types::ops::Float;
    using types::ops::Value;
    switch (types::ops::kind_row(ins.kind).value) {
    case Value::F64: return Rule::F64;
    case Value::F32: return Rule::F32;
    case Value::ByBinOp: return types::ops::binop(ins.op).float_form == Float::Same ? Rule::Arith : Rule::Int;
    case Value::ByUnOp:
        switch (types::ops::unop(ins.op).float_form) {
        case Float::Same: return Rule::Keep;  // Neg, Abs, Relu
        case Float::Function: return Rule::Function;
        default: return Rule::Int;  // Not, BitNot
        }
    case Value::Copy: return Rule::Keep;
    default: return Rule::Int;
    }
}

// Whether the class a writer gives follows its operands'.
bool class_follows_operands(const SlotUse &ins) { return rule_of(ins) >= Rule::Arith; }

// The class a writer of rule `r` gives, its operands' classes `a` (and `b`
// for Arith) given, either possibly Unknown: an F64 operand makes Add .. Max
// F64, and an F32 one with an unknown one F32 (a float accumulator fed only
// by itself and F32 values); integer with F32 gives F64; any other
// operation of an unknown operand is unknown.
constexpr Cls arith(Cls a, Cls b) {
    if (a == Cls::F64 || b == Cls::F64) return Cls::F64;
    if (a == Cls::Unknown || b == Cls::Unknown) return a == Cls::F32 || b == Cls::F32 ? Cls::F32 : Cls::Unknown;
    if (a == Cls::Int && b == Cls::Int) return Cls::Int;
    if (a == Cls::F32 && b == Cls::F32) return Cls::F32;
    return Cls::F64;  // an integer with an F32
}

constexpr Cls function_of(Cls a) { return a == Cls::Unknown ? Cls::Unknown : a == Cls::F32 ? Cls::F32 : Cls::F64; }

// Arith and Function as tables by operand class (the rounds ask them often).
constexpr auto kArith = [] {
    std::array<std::array<Cls, 4>, 4> t{};
    for (uint8_t a = 0; a < 4; ++a)
        for (uint8_t b = 0; b < 4; ++b) t[a][b] = arith(static_cast<Cls>(a), static_cast<Cls>(b));
    return t;
}();
constexpr auto kFunction = [] {
    std::array<Cls, 4> t{};
    for (uint8_t a = 0; a < 4; ++a) t[a] = function_of(static_cast<Cls>(a));
    return t;
}();

inline Cls apply(Rule r, Cls a, Cls b) {
    switch (r) {
    case Rule::Arith: return kArith[size_t(a)][size_t(b)];
    case Rule::Keep: return a;
    case Rule::Function: return kFunction[size_t(a)];
    default: return static_cast<Cls>(r);
    }
}

// The class a writer gives, from its operands' classes (`cls(slot)`, which
// may be Unknown).
template <typename ClassOf>
Cls writer_class(const SlotUse &ins, ClassOf cls) {
    const Rule r = rule_of(ins);
    if (r < Rule::Arith) return static_cast<Cls>(r);
    return apply(r, cls(ins.reads.slot[0]), r == Rule::Arith ? cls(ins.reads.slot[1]) : Cls::Unknown);
}

// Some instruction makes a float value: a float load or a float function.
bool makes_float_values(std::span<const SlotUse> code) {
    return std::any_of(code.begin(), code.end(), [](const SlotUse &ins) {
        const types::ops::Value v = types::ops::kind_row(ins.kind).value;
        if (v == types::ops::Value::F64 || v == types::ops::Value::F32) return true;
        return v == types::ops::Value::ByUnOp && types::ops::is_float_function(ins.op);  // Exp .. Sigmoid
    });
}

// LoadI32, LoadBool, LoadZero, a comparison, logical And/Or/Not.
bool narrow_by_kind(const SlotUse &ins) { return types::ops::narrow_by_nature(ins.kind, ins.op); }

// What the rounds need and what does not depend on the parameter count: which
// writers reach a read of their slot, whose entry value is read, which slots
// reachable code reads, and (the full analysis only) the 32-bit question.
struct Facts {
    std::span<const SlotUse> code;  // the list's slot rules
    size_t nslots = 0;
    std::vector<uint8_t> counts;    // per instruction: the writer votes for its slot's class
    Lists counted_readers;          // per slot: the voting writers whose class follows it
    std::vector<Rule> rules;        // per instruction: rule_of (writers only)
    std::vector<uint32_t> voters;   // the writers that vote, ascending
    std::vector<uint8_t> voted;     // per slot: some writer votes (else an integer in every round)
    std::vector<uint8_t> entry_read;
    std::vector<Slot> entry_reads;  // ascending: the slots whose entry value is read
    std::vector<uint8_t> read;      // per slot: an instruction reachable from the start reads it
    // Some instruction makes a float value (else every slot is an integer,
    // and the rounds have nothing to do).
    bool floats = false;
    std::vector<std::pair<Slot, uint32_t>> returns;  // (slot, index) of each Return
    // The 32-bit question (narrow_returns), once asked.
    std::optional<bool> returns_narrow;

    // The blocks of the list (the caller's liveness's, or made here), kept
    // for the 32-bit question; and the writers of each slot, once made.
    const BlockFlow *flow = nullptr;
    std::optional<BlockFlow> own_flow;
    std::optional<Lists> defs_of;

    Facts() = default;
    Facts(const Facts &) = delete;  // `flow` may point into the object
    Facts &operator=(const Facts &) = delete;
};

enum class Want : uint8_t { Classes, Everything };

void gather(Facts &p, std::span<const SlotUse> code, size_t min_slots, Want want, const Liveness *live) {
    p.code = code;
    const size_t n = code.size(), nslots = rule_slots(code, min_slots);
    p.nslots = nslots;
    std::vector<uint8_t> &counts = p.counts;
    std::vector<uint8_t> &entry_read = p.entry_read;
    counts.assign(n, 0);
    entry_read.assign(nslots, 0);
    std::optional<Lists> &defs_of = p.defs_of;  // made for the searches only

    // ---- Reaching writers ----
    // Only the reads by instructions reachable from the start are uses. A
    // block liveness the caller made for these rows counts the writers where
    // every writer lies in a reached block: the reads of blocks that no path
    // reaches flow into no reached block. Elsewhere the bit sets or searches
    // below, over the list with those reads left out.
    if (!live) p.own_flow.emplace(code);
    p.flow = live ? &live->flow() : &*p.own_flow;
    const BlockFlow &flow = *p.flow;
    const ReachedBlocks reached(flow, code);
    auto writers_reached = [&] {
        if (reached.all) return true;
        for (size_t i = 0; i < n; ++i)
            if (code[i].writes && !reached.reaches(i)) return false;
        return true;
    };
    const bool counted = live && writers_reached();
    if (counted) {
        counts = live->writes_live_after(code);
        for (size_t s = 0; s < nslots; ++s) entry_read[s] = live->live_at_entry(static_cast<Slot>(s));
    } else if (dense_liveness_fits(n, flow.blocks(), nslots)) {
        // The list with the reads of unreached code left out (its writes
        // stay, and so do its paths into reached code).
        std::vector<SlotUse> reached_reads;
        if (!reached.all) {
            reached_reads.assign(code.begin(), code.end());
            for (size_t i = 0; i < n; ++i)
                if (!reached.reaches(i)) reached_reads[i].reads = ReadSlots{};
        }
        dense_liveness(reached.all ? code : std::span<const SlotUse>(reached_reads), flow, nslots, counts,
                       entry_read);
    } else {
        LastWrites last(flow, code, nslots);
        defs_of = writers_of(code, nslots);
        const Lists reads_of = make_lists(nslots, [&](auto &&add) {
            for (size_t i = 0; i < n; ++i)
                if (reached.reaches(i))
                    code[i].reads.for_each_distinct([&](Slot s) { add(s, static_cast<uint32_t>(i)); });
        });
        ReachSearch search(flow, last, *defs_of, ReachSearch::Marks::OneSlot);
        for (size_t s = 0; s < nslots; ++s) {
            search.restart();
            // The reads and the writes of s are both in list order: the last
            // write before each read follows with one pointer.
            const auto defs = defs_of->of(s);
            size_t k = 0;
            for (uint32_t i : reads_of.of(s)) {
                while (k < defs.size() && defs[k] < i) ++k;
                const std::optional<uint32_t> prev = k ? std::optional<uint32_t>(defs[k - 1]) : std::nullopt;
                search.reach(static_cast<Slot>(s), i, [&](uint32_t d) { counts[d] = 1; },
                             [&] { entry_read[s] = 1; }, prev);
            }
        }
    }
    // One walk for the reads of reached code, each writer's rule and the
    // Returns; a list that makes no float has integer slots only.
    p.read.assign(nslots, 0);
    p.rules.assign(n, Rule::Int);
    for (size_t i = 0; i < n; ++i) {
        const SlotUse &u = code[i];
        if (reached.reaches(i))
            for (Slot s : u.reads) p.read[s] = 1;
        if (u.writes) {
            const Rule r = rule_of(u);
            p.rules[i] = r;
            p.floats = p.floats || r == Rule::F64 || r == Rule::F32 || r == Rule::Function;
        }
        if (want == Want::Everything && u.kind == types::kReturn)
            p.returns.push_back({u.reads.slot[0], static_cast<uint32_t>(i)});
    }
    // Every writer of a slot that reachable code never reads votes.
    p.voted.assign(nslots, 0);
    for (size_t i = 0; i < n; ++i) {
        if (!code[i].writes) continue;
        const Slot w = code[i].write;
        if (!p.read[w]) counts[i] = 1;
        if (counts[i]) p.voted[w] = 1, p.voters.push_back(static_cast<uint32_t>(i));
    }
    for (size_t s = 0; s < nslots; ++s)
        if (entry_read[s]) p.entry_reads.push_back(static_cast<Slot>(s));
    if (p.floats)
        p.counted_readers = make_lists(nslots, [&](auto &&add) {
            for (uint32_t i : p.voters)
                if (p.rules[i] >= Rule::Arith) code[i].reads.for_each_distinct([&](Slot s) { add(s, i); });
        });
}

// ---- 32-bit results ----
// One search set over the writers behind every returned read, continued
// through the source reads of the copies among them (each copy's once),
// until a wide writer or the entry value turns up. (Only an integer result
// asks: the answer decides between I32 and I64.)
bool narrow_returns(Facts &p) {
    if (p.returns_narrow) return *p.returns_narrow;
    const std::span<const SlotUse> code = p.code;
    const BlockFlow &flow = *p.flow;
    LastWrites last(flow, code, p.nslots);
    if (!p.defs_of) p.defs_of = writers_of(code, p.nslots);
    std::vector<std::pair<Slot, uint32_t>> pending = p.returns;  // reads still to search
    ReachSearch behind(flow, last, *p.defs_of, ReachSearch::Marks::AnySlot);
    std::vector<uint8_t> copy_seen(code.size(), 0);
    bool wide = false;
    auto on_writer = [&](uint32_t d) {
        if (narrow_by_kind(code[d])) return;
        const auto src = copy_source(code[d]);
        if (!src) wide = true;
        else if (!copy_seen[d]) copy_seen[d] = 1, pending.push_back({*src, d});
    };
    while (!pending.empty() && !wide) {
        const auto [slot, read] = pending.back();
        pending.pop_back();
        behind.reach(slot, read, on_writer, [&] { wide = true; });
    }
    p.returns_narrow = !wide;
    return !wide;
}

// ---- Classes, in rounds ----
std::vector<SlotClass> settle(const Facts &p, uint32_t param_count) {
    const std::span<const SlotUse> code = p.code;
    const size_t n = code.size(), nslots = p.nslots;
    const Lists &readers = p.counted_readers;
    if (!p.floats) return std::vector<SlotClass>(nslots, SlotClass::Int);

    struct SlotState {
        // How many of the slot's counting writers give each class (by Cls,
        // Unknown included).
        std::array<uint32_t, 4> tally{};
        uint32_t stamp = 0;  // the last round that touched the slot
        Cls cls = Cls::Unknown;
        uint8_t changes = 0;
        // Integer in every round: a parameter whose entry value is read, a
        // slot without a writer that votes, a slot that changed too often.
        bool pinned = false;
    };
    struct WriterState {
        uint32_t stamp = 0;        // the last round it was queued for
        Cls cls = Cls::Unknown;    // what it gave in the last round
        Cls gives = Cls::Unknown;  // what it gives in this one
    };
    std::vector<SlotState> slot(nslots);
    for (size_t s = 0; s < nslots; ++s)
        if (!p.voted[s]) slot[s].cls = Cls::Int, slot[s].pinned = true;
    for (Slot s : p.entry_reads) {
        if (s >= param_count) break;
        slot[s].cls = Cls::Int, slot[s].pinned = true;
    }
    std::vector<WriterState> writer(n);
    // The writers the next round evaluates; then the slots a round touched
    // and those whose class it changed.
    std::vector<uint32_t> lists(n + 2 * nslots);
    uint32_t *const frontier = lists.data(), *const touched = frontier + n, *const changed = touched + nslots;
    size_t queued = 0;
    for (uint32_t i : p.voters) {
        ++slot[code[i].write].tally[size_t(Cls::Unknown)];
        frontier[queued++] = i;
    }
    auto vote = [](const std::array<uint32_t, 4> &t) {
        const int known = (t[size_t(Cls::Int)] != 0) + (t[size_t(Cls::F32)] != 0) + (t[size_t(Cls::F64)] != 0);
        if (known == 0) return Cls::Unknown;
        if (known > 1 || t[size_t(Cls::Int)]) return Cls::Int;
        return t[size_t(Cls::F32)] ? Cls::F32 : Cls::F64;
    };
    // The class writer i gives this round (its operands are slots below nslots).
    auto evaluate = [&](uint32_t i) {
        const Rule r = p.rules[i];
        if (r < Rule::Arith) return static_cast<Cls>(r);
        const ReadSlots &rd = code[i].reads;
        return apply(r, slot[rd.slot[0]].cls, r == Rule::Arith ? slot[rd.slot[1]].cls : Cls::Unknown);
    };
    size_t ntouched = 0, nchanged = 0;
    uint32_t round = 0;
    // The counting writers whose class follows a changed slot evaluate next
    // round, each once.
    auto queue_readers = [&] {
        queued = 0;
        for (size_t k = 0; k < nchanged; ++k)
            for (uint32_t r : readers.of(changed[k]))
                if (writer[r].stamp != round) writer[r].stamp = round, frontier[queued++] = r;
    };
    for (int phase = 0; phase < 2; ++phase) {
        while (queued != 0) {
            ++round;
            // Every writer of the round from the classes the last one left.
            for (size_t k = 0; k < queued; ++k) writer[frontier[k]].gives = evaluate(frontier[k]);
            ntouched = 0;
            for (size_t k = 0; k < queued; ++k) {
                WriterState &w = writer[frontier[k]];
                const Cls c = w.gives;
                if (c == w.cls) continue;
                SlotState &st = slot[code[frontier[k]].write];
                --st.tally[size_t(w.cls)];
                ++st.tally[size_t(c)];
                w.cls = c;
                if (st.stamp != round) st.stamp = round, touched[ntouched++] = code[frontier[k]].write;
            }
            nchanged = 0;
            for (size_t k = 0; k < ntouched; ++k) {
                SlotState &st = slot[touched[k]];
                if (st.pinned) continue;
                const Cls v = vote(st.tally);
                if (v == st.cls) continue;
                changed[nchanged++] = touched[k];
                if (++st.changes >= kMaxClassChanges) st.cls = Cls::Int, st.pinned = true;
                else st.cls = v;
            }
            queue_readers();
        }
        if (phase == 1) break;
        // Settled: the slots still unknown read as integers from now on (no
        // change in the count), and the rounds go on from their readers.
        nchanged = 0;
        for (size_t s = 0; s < nslots; ++s)
            if (slot[s].cls == Cls::Unknown) slot[s].cls = Cls::Int, changed[nchanged++] = static_cast<uint32_t>(s);
        ++round;
        queue_readers();
    }

    // After the second phase every writer has known operands, so every vote
    // is known; the replacement only keeps the result a valid SlotClass.
    std::vector<SlotClass> classes(nslots);
    for (size_t s = 0; s < nslots; ++s)
        classes[s] = slot[s].cls == Cls::Unknown ? SlotClass::Int : static_cast<SlotClass>(slot[s].cls);
    return classes;
}

// `narrow`: the 32-bit answer, asked only where every returned slot is an
// integer (elsewhere the result kind does not read it).
template <typename Narrow>
SlotAnalysis analysis_at(const Facts &p, uint32_t param_count, Narrow narrow) {
    SlotAnalysis a;
    a.classes = settle(p, param_count);
    a.entry_read = p.entry_read;
    a.read = p.read;
    for (const auto &ret : p.returns) {
        a.has_return = true;
        a.returned_classes |= uint8_t(1u << static_cast<unsigned>(a.class_of(ret.first)));
    }
    if (a.returned_classes == uint8_t(1u << static_cast<unsigned>(SlotClass::Int))) a.returns_narrow = narrow();
    return a;
}

}  // namespace

bool SlotAnalysis::has_float() const {
    return std::any_of(classes.begin(), classes.end(), [](SlotClass c) { return c != SlotClass::Int; });
}

// The facts of one list, over the rules the object keeps.
struct SlotClassesByCount::Prepared {
    std::vector<SlotUse> uses;  // the list's slot rules, decoded once
    Facts facts;                // over `uses`
};

SlotClassesByCount::SlotClassesByCount(std::span<const Instr> code)
    : SlotClassesByCount(slot_uses(code), named_slots(code)) {}

SlotClassesByCount::SlotClassesByCount(std::vector<SlotUse> uses, size_t min_slots)
    : p_(std::make_unique<Prepared>()) {
    p_->uses = std::move(uses);
    Facts &f = p_->facts;
    gather(f, p_->uses, min_slots, Want::Everything, nullptr);
    // Asked once for every count; then the blocks and their liveness go.
    if (!f.returns.empty()) narrow_returns(f);
    f.flow = nullptr;
    f.own_flow.reset();
    f.defs_of.reset();
}

SlotClassesByCount::~SlotClassesByCount() = default;
SlotClassesByCount::SlotClassesByCount(SlotClassesByCount &&) noexcept = default;
SlotClassesByCount &SlotClassesByCount::operator=(SlotClassesByCount &&) noexcept = default;

const std::vector<uint8_t> &SlotClassesByCount::entry_read() const { return p_->facts.entry_read; }

SlotAnalysis SlotClassesByCount::at(uint32_t param_count) const {
    return analysis_at(p_->facts, param_count, [&] { return p_->facts.returns_narrow.value_or(true); });
}

SlotAnalysis analyze_slot_classes(std::span<const Instr> code, uint32_t param_count) {
    return analyze_slot_classes(slot_uses(code), param_count, named_slots(code));
}

SlotAnalysis analyze_slot_classes(std::span<const SlotUse> code, uint32_t param_count, size_t min_slots,
                                  const Liveness *live) {
    Facts facts;
    gather(facts, code, min_slots, Want::Everything, live);
    return analysis_at(facts, param_count, [&] { return narrow_returns(facts); });
}

SlotClassesOnly slot_classes_only(std::span<const SlotUse> code, uint32_t param_count, const Liveness *live) {
    Facts facts;
    gather(facts, code, 0, Want::Classes, live);
    return {settle(facts, param_count), std::move(facts.read)};
}

std::vector<uint8_t> maybe_float_slots(std::span<const Instr> code) { return maybe_float_slots(slot_uses(code)); }

std::vector<uint8_t> maybe_float_slots(std::span<const SlotUse> code) {
    if (!makes_float_values(code)) return {};
    const size_t nslots = rule_slots(code, 0);
    std::vector<uint8_t> maybe(nslots, 0);
    auto may = [&](Slot s) { return s < maybe.size() && maybe[s]; };
    // Whether `ins` could write a float, given the slots flagged so far: the
    // rule of the analysis with every flagged operand a float.
    auto writes_float = [&](const SlotUse &ins) {
        return writer_class(ins, [&](Slot s) { return may(s) ? Cls::F64 : Cls::Int; }) != Cls::Int;
    };
    // Flags only rise. Forward sweeps first: in straight code the writers of
    // what an instruction reads come before it, so one sweep settles the
    // list. A slot flagged after a writer that reads it said no (a read
    // before the write, a loop's back edge) asks for one more sweep; what a
    // second sweep still leaves goes to the readers lists below.
    std::vector<uint8_t> asked(nslots, 0);  // per slot: a writer reading it said no in this sweep
    for (int sweep = 0; sweep < 2; ++sweep) {
        bool again = false;
        std::fill(asked.begin(), asked.end(), 0);
        for (const SlotUse &ins : code) {
            if (!ins.writes || maybe[ins.write]) continue;
            if (writes_float(ins)) {
                maybe[ins.write] = 1;
                again = again || asked[ins.write];
            } else if (class_follows_operands(ins)) {
                ins.reads.for_each_distinct([&](Slot s) { asked[s] = 1; });
            }
        }
        if (!again) return maybe;
    }
    // A writer is asked again only when a slot it reads was flagged, so each
    // is asked once per operand at most.
    const Lists readers = make_lists(nslots, [&](auto &&add) {
        for (size_t i = 0; i < code.size(); ++i)
            if (code[i].writes && class_follows_operands(code[i]))
                code[i].reads.for_each_distinct([&](Slot s) {
                    if (s < nslots) add(s, static_cast<uint32_t>(i));
                });
    });
    std::vector<Slot> work;
    for (size_t s = 0; s < nslots; ++s)
        if (maybe[s]) work.push_back(static_cast<Slot>(s));
    while (!work.empty()) {
        const Slot s = work.back();
        work.pop_back();
        for (uint32_t i : readers.of(s)) {
            const SlotUse &ins = code[i];
            if (maybe[ins.write] || !writes_float(ins)) continue;
            maybe[ins.write] = 1;
            work.push_back(ins.write);
        }
    }
    return maybe;
}

std::vector<uint8_t> class_cone(std::span<const SlotUse> code, const std::vector<uint8_t> &maybe_float) {
    const size_t nslots = std::max(rule_slots(code, 0), maybe_float.size());
    std::vector<uint8_t> cone(nslots, 0);
    std::copy(maybe_float.begin(), maybe_float.end(), cone.begin());
    // Back from every slot in the cone through the writers whose class follows
    // their operands': each slot's writers once, when it joins.
    const Lists writers = make_lists(nslots, [&](auto &&add) {
        for (size_t i = 0; i < code.size(); ++i)
            if (code[i].writes && class_follows_operands(code[i])) add(code[i].write, static_cast<uint32_t>(i));
    });
    std::vector<Slot> work;
    for (size_t s = 0; s < nslots; ++s)
        if (cone[s]) work.push_back(static_cast<Slot>(s));
    while (!work.empty()) {
        const Slot s = work.back();
        work.pop_back();
        for (uint32_t i : writers.of(s))
            for (Slot r : code[i].reads)
                if (!cone[r]) cone[r] = 1, work.push_back(r);
    }
    return cone;
}

SlotClass written_class(const SlotUse &ins, const std::vector<SlotClass> &classes) {
    return static_cast<SlotClass>(
        writer_class(ins, [&](Slot s) { return s < classes.size() ? static_cast<Cls>(classes[s]) : Cls::Int; }));
}

bool lacks_float_meaning(const Instr &ins) {
    if (const auto *b = ins.as<Instr::BinOp>()) return types::ops::binop_lacks_float_meaning(b->op);
    const auto *u = ins.as<Instr::UnOp>();
    return u && types::ops::unop_lacks_float_meaning(u->op);
}

bool lacks_float_meaning(const SlotUse &ins) { return types::ops::lacks_float_meaning(ins.kind, ins.op); }

std::optional<size_t> first_float_refusal(std::span<const SlotUse> code, const std::vector<SlotClass> &classes) {
    auto is_float = [&](Slot s) { return s < classes.size() && classes[s] != SlotClass::Int; };
    for (size_t i = 0; i < code.size(); ++i) {
        if (!lacks_float_meaning(code[i])) continue;
        for (Slot s : code[i].reads)
            if (is_float(s)) return i;
    }
    return std::nullopt;
}

std::optional<size_t> first_float_refusal(std::span<const Instr> code, const std::vector<SlotClass> &classes) {
    auto is_float = [&](Slot s) { return s < classes.size() && classes[s] != SlotClass::Int; };
    for (size_t i = 0; i < code.size(); ++i) {
        if (!lacks_float_meaning(code[i])) continue;
        if (const auto *b = code[i].as<Instr::BinOp>(); b && (is_float(b->lhs) || is_float(b->rhs))) return i;
        if (const auto *u = code[i].as<Instr::UnOp>(); u && is_float(u->src)) return i;
    }
    return std::nullopt;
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

std::optional<ResultKind> straight_line_result_kind(std::span<const Instr> code, std::span<const SlotUse> uses,
                                                    uint32_t param_count) {
    if (makes_float_values(uses) || std::any_of(uses.begin(), uses.end(), [](const SlotUse &u) { return u.is_jump(); }))
        return result_kind(analyze_slot_classes(code, param_count));
    // Every slot is an integer. A Return reads what the last write before it
    // in its block left; only the first block is entered, with the entry
    // values (wide); a block after a Return is never entered, so a read
    // there that no write of its block reaches sees nothing. A copy passes
    // on what its source held.
    enum State : uint8_t { Entry, Nothing, Narrow, Wide };
    size_t nslots = 0;
    for (const SlotUse &u : uses) {
        if (u.writes) nslots = std::max<size_t>(nslots, u.write + size_t{1});
        for (Slot s : u.reads) nslots = std::max<size_t>(nslots, s + size_t{1});
    }
    std::vector<State> state(nslots, Entry);
    bool has_return = false, wide = false;
    for (const SlotUse &u : uses) {
        if (u.kind == types::kReturn) {
            has_return = true;
            const State s = state[u.reads.slot[0]];
            wide = wide || s == Entry || s == Wide;
        }
        if (u.is_return()) {
            std::fill(state.begin(), state.end(), Nothing);
            continue;
        }
        if (!u.writes) continue;
        if (narrow_by_kind(u)) state[u.write] = Narrow;
        else if (auto src = copy_source(u)) state[u.write] = state[*src];
        else state[u.write] = Wide;
    }
    if (!has_return) return ResultKind::I32;
    return wide ? ResultKind::I64 : ResultKind::I32;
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
