// Slot classes and result kind.
//
// 1. Control flow: basic blocks with their predecessors, and the last write
//    of each slot a block writes.
// 2. Reaching writers. The classes need only whether a writer reaches some
//    read of its slot by an instruction reachable from the start (its slot
//    is live right after it, the reads of unreachable code left out; its
//    own place may be unreachable) and whether the
//    entry value reaches one (which counts, as an integer writer, only for a
//    parameter): block liveness in bit
//    sets where blocks times slots is small, else a backward search per slot
//    from its reads (the last write before the read in its block, or else on
//    from the ends of the predecessor blocks, each block once per slot;
//    reaching the start of block 0 means the entry value reaches). The 32-bit
//    question searches only behind the Return instructions, through chains of
//    copies. Nothing is materialised per read.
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
//    round evaluates only the writers that read a slot changed by the round
//    before (the others would give what they gave), and each slot keeps how
//    many of its writers give each class, so a vote costs O(1): each slot
//    changes a bounded number of times, and the work is linear in the trace.
// 4. 32-bit results: every writer reaching a returned read is narrow by kind,
//    or a copy whose own source read satisfies the same (greatest fixpoint: a
//    cycle of copies with nothing wide behind it is narrow).
// Memory is linear in the trace (the bit sets are capped); time is linear
// plus, for the searches, the blocks each slot is live across. Assumes
// nothing of the trace; jump targets outside 0..n end the flow.
#include "phase3_jit/slot_classes.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstring>
#include <memory>
#include <unordered_set>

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

// The slots an instruction reads (the operand rule), without repeats.
ReadSlots distinct_reads(const SlotUse &u) {
    ReadSlots out;
    for (Slot s : u.reads)
        if (!out.contains(s)) out.slot[out.count++] = s;
    return out;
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
Lists make_lists(size_t keys, Each each) {
    Lists l;
    l.first.assign(keys + 1, 0);
    each([&](size_t k, uint32_t) { ++l.first[k + 1]; });
    for (size_t k = 0; k < keys; ++k) l.first[k + 1] += l.first[k];
    l.items.resize(l.first[keys]);
    std::vector<uint32_t> fill(l.first.begin(), l.first.end() - 1);
    each([&](size_t k, uint32_t v) { l.items[fill[k]++] = v; });
    return l;
}

struct Flow {
    std::vector<uint32_t> block_start;  // B + 1 entries
    std::vector<uint32_t> block_of;     // per instruction
    Lists preds;                        // per block
    // Per block, the last writer of each slot it writes, by slot:
    // last_writes[last_first[b] .. last_first[b + 1]).
    std::vector<uint32_t> last_first;
    std::vector<std::pair<Slot, uint32_t>> last_writes;

    // The last write of s in block b, if any.
    std::optional<uint32_t> last_write_in(uint32_t b, Slot s) const {
        const auto *lo = last_writes.data() + last_first[b], *hi = last_writes.data() + last_first[b + 1];
        const auto *it = std::lower_bound(lo, hi, s, [](const auto &x, Slot v) { return x.first < v; });
        if (it == hi || it->first != s) return std::nullopt;
        return it->second;
    }
};

Flow build_flow(std::span<const SlotUse> code) {
    const size_t n = code.size();
    auto in_code = [&](int64_t t) { return t >= 0 && t < static_cast<int64_t>(n); };
    auto offset = [](const SlotUse &u) -> std::optional<int32_t> {
        if (u.is_jump()) return u.offset;
        return std::nullopt;
    };
    std::vector<uint8_t> leader(n + 1, 0);
    if (n) leader[0] = 1;
    for (size_t i = 0; i < n; ++i) {
        const SlotUse &ins = code[i];
        const auto off = offset(ins);
        if (off && in_code(static_cast<int64_t>(i) + 1 + *off)) leader[static_cast<size_t>(static_cast<int64_t>(i) + 1 + *off)] = 1;
        if (off || ins.is_return()) leader[i + 1] = 1;
    }
    Flow f;
    f.block_of.resize(n);
    for (size_t i = 0; i < n; ++i) {
        if (leader[i]) f.block_start.push_back(static_cast<uint32_t>(i));
        f.block_of[i] = static_cast<uint32_t>(f.block_start.size() - 1);
    }
    f.block_start.push_back(static_cast<uint32_t>(n));
    const size_t nb = f.block_start.size() - 1;
    // Edges (from block b to the block of t), given to `edge` in block order.
    auto edges = [&](auto &&edge) {
        for (size_t b = 0; b < nb; ++b) {
            const size_t last = f.block_start[b + 1] - 1;
            const SlotUse &ins = code[last];
            auto to = [&](int64_t t) {
                if (in_code(t)) edge(f.block_of[static_cast<size_t>(t)], static_cast<uint32_t>(b));
            };
            const auto off = offset(ins);
            if (off) to(static_cast<int64_t>(last) + 1 + *off);
            if (ins.falls_through()) to(static_cast<int64_t>(last) + 1);
        }
    };
    f.preds = make_lists(nb, edges);
    f.last_first.assign(nb + 1, 0);
    for (size_t b = 0; b < nb; ++b) {
        const size_t first = f.last_writes.size();
        for (uint32_t i = f.block_start[b]; i < f.block_start[b + 1]; ++i)
            if (code[i].writes) f.last_writes.push_back({code[i].write, i});
        // By slot, the last write of each slot kept.
        auto lo = f.last_writes.begin() + static_cast<std::ptrdiff_t>(first);
        // By slot, and by index within a slot (the entries came in index order).
        std::sort(lo, f.last_writes.end());
        auto keep = lo;
        for (auto it = lo; it != f.last_writes.end(); ++it) {
            if (keep != lo && (keep - 1)->first == it->first) *(keep - 1) = *it;
            else *keep++ = *it;
        }
        f.last_writes.erase(keep, f.last_writes.end());
        f.last_first[b + 1] = static_cast<uint32_t>(f.last_writes.size());
    }
    return f;
}

// Backward searches for the writers of a slot that reach given reads. Within
// a search set, the end of a block is visited at most once per slot: its
// writers were reported by the visit. A set over one slot at a time keeps a
// mark per block; a set over many slots keeps the (slot, block) pairs.
class ReachSearch {
public:
    enum class Marks : uint8_t { OneSlot, AnySlot };

    ReachSearch(const Flow &f, const Lists &defs_of, Marks marks)
        : f_(f), defs_of_(defs_of), marks_(marks), stamp_(marks == Marks::OneSlot ? f.block_start.size() : 0, 0) {}

    // Starts a new search set (OneSlot: before the reads of the next slot).
    void restart() {
        ++epoch_;
        seen_.clear();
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
            if (auto w = f_.last_write_in(p, s)) on_writer(*w);
            else leave(s, p, on_entry);
        }
    }

private:
    const Flow &f_;
    const Lists &defs_of_;
    Marks marks_;
    std::vector<uint32_t> stamp_;            // OneSlot: per block, the set of its last visit
    uint32_t epoch_ = 1;
    std::unordered_set<uint64_t> seen_;      // AnySlot: slot << 32 | block
    std::vector<uint32_t> stack_;

    bool first_visit(Slot s, uint32_t b) {
        if (marks_ == Marks::AnySlot) return seen_.insert(uint64_t{s} << 32 | b).second;
        if (stamp_[b] == epoch_) return false;
        stamp_[b] = epoch_;
        return true;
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
        for (uint32_t p : f_.preds.of(b))
            if (first_visit(s, p)) stack_.push_back(p);
    }
};

// Per block: some path from the start gets there.
std::vector<uint8_t> reachable_blocks(const Flow &f) {
    const size_t nb = f.block_start.size() - 1;
    const Lists succs = make_lists(nb, [&](auto &&add) {
        for (size_t b = 0; b < nb; ++b)
            for (uint32_t p : f.preds.of(b)) add(p, static_cast<uint32_t>(b));
    });
    std::vector<uint8_t> seen(nb, 0);
    std::vector<uint32_t> work;
    if (nb) seen[0] = 1, work.push_back(0);
    while (!work.empty()) {
        const uint32_t b = work.back();
        work.pop_back();
        for (uint32_t t : succs.of(b))
            if (!seen[t]) seen[t] = 1, work.push_back(t);
    }
    return seen;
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

void dense_liveness(std::span<const SlotUse> code, const Flow &f, size_t nslots, std::vector<uint8_t> &counts,
                    std::vector<uint8_t> &entry_read) {
    const size_t nb = f.block_start.size() - 1;
    if (nb == 0) return;
    const size_t window = std::min<size_t>((nslots + 63) / 64, kDenseWords / nb) * 64;
    for (size_t lo = 0; lo < nslots; lo += window) {
        const size_t hi = std::min(nslots, lo + window), words = (hi - lo + 63) / 64;
        // Bit k of a set is slot lo + k.
        auto bit = [&](const uint64_t *v, Slot s) { return (v[(s - lo) / 64] >> ((s - lo) % 64)) & 1; };
        auto set = [&](uint64_t *v, Slot s) {
            if (s >= lo && s < hi) v[(s - lo) / 64] |= uint64_t{1} << ((s - lo) % 64);
        };
        auto clear = [&](uint64_t *v, Slot s) {
            if (s >= lo && s < hi) v[(s - lo) / 64] &= ~(uint64_t{1} << ((s - lo) % 64));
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
            f.preds.first, f.preds.items);
        for (size_t s = lo; s < hi; ++s) entry_read[s] = bit(in.data(), static_cast<Slot>(s));
        // Within each block, backwards from its live-out set.
        for (size_t b = 0; b < nb; ++b) {
            std::copy(out.begin() + static_cast<std::ptrdiff_t>(b * words),
                      out.begin() + static_cast<std::ptrdiff_t>((b + 1) * words), live.begin());
            for (uint32_t i = f.block_start[b + 1]; i-- > f.block_start[b];) {
                if (code[i].writes) {
                    const Slot w = code[i].write;
                    if (w >= lo && w < hi) counts[i] = static_cast<uint8_t>(bit(live.data(), w));
                    clear(live.data(), w);
                }
                for (Slot r : code[i].reads) set(live.data(), r);
            }
        }
    }
}

// The class a writer gives, from its operands' classes (`cls(slot)`, which
// may be Unknown). The kinds without a float form (comparisons, And, Or,
// Not, Rem, the bit operations, the shifts, floor division) give integers
// whatever their operands; an F64 operand makes Add .. Max F64, and an F32
// one with an unknown one F32 (a float accumulator fed only by itself and
// F32 values); any other operation of an unknown operand is unknown.
template <typename ClassOf>
Cls writer_class(const SlotUse &ins, ClassOf cls) {
    using types::ops::Float;
    using types::ops::Value;
    switch (types::ops::kind_row(ins.kind).value) {
    case Value::F64: return Cls::F64;
    case Value::F32: return Cls::F32;
    case Value::ByBinOp: {
        if (types::ops::binop(ins.op).float_form != Float::Same) return Cls::Int;
        const Cls a = cls(ins.reads.slot[0]), b = cls(ins.reads.slot[1]);
        if (a == Cls::F64 || b == Cls::F64) return Cls::F64;
        if (a == Cls::Unknown || b == Cls::Unknown) return a == Cls::F32 || b == Cls::F32 ? Cls::F32 : Cls::Unknown;
        if (a == Cls::Int && b == Cls::Int) return Cls::Int;
        if (a == Cls::F32 && b == Cls::F32) return Cls::F32;
        return Cls::F64;  // an integer with an F32
    }
    case Value::ByUnOp: {
        const Cls a = cls(ins.reads.slot[0]);
        switch (types::ops::unop(ins.op).float_form) {
        case Float::Same: return a;  // Neg, Abs, Relu keep the class
        case Float::Function: return a == Cls::Unknown ? Cls::Unknown : a == Cls::F32 ? Cls::F32 : Cls::F64;
        default: return Cls::Int;  // Not, BitNot
        }
    }
    case Value::Copy: return cls(ins.reads.slot[0]);
    default: return Cls::Int;
    }
}

// LoadI32, LoadBool, LoadZero, a comparison, logical And/Or/Not.
bool narrow_by_kind(const SlotUse &ins) { return types::ops::narrow_by_nature(ins.kind, ins.op); }

}  // namespace

bool SlotAnalysis::has_float() const {
    return std::any_of(classes.begin(), classes.end(), [](SlotClass c) { return c != SlotClass::Int; });
}

// What the vote needs and what does not depend on the parameter count: the
// control flow, which writers reach a read of their slot, whose entry value
// is read, and the 32-bit question.
struct SlotClassesByCount::Prepared {
    std::vector<SlotUse> code;   // the list's slot rules, decoded once
    size_t nslots = 0;
    std::vector<int32_t> wslot;  // per instruction: the slot it writes, or -1
    std::vector<uint8_t> counts;  // per instruction: the writer votes for its slot's class
    Lists counted_readers;        // per slot: the voting writers that read it
    std::vector<Cls> start;       // per slot: Int where no writer votes, else Unknown
    std::vector<uint8_t> entry_read;
    std::vector<Slot> entry_reads;  // ascending: the slots whose entry value is read
    std::vector<std::pair<Slot, uint32_t>> returns;  // (slot, index) of each Return
    bool returns_narrow = true;
};

SlotClassesByCount::SlotClassesByCount(std::span<const Instr> code)
    : SlotClassesByCount(slot_uses(code), named_slots(code)) {}

SlotClassesByCount::SlotClassesByCount(std::vector<SlotUse> uses, size_t min_slots)
    : p_(std::make_unique<Prepared>()) {
    Prepared &p = *p_;
    p.code = std::move(uses);
    const std::span<const SlotUse> code = p.code;
    const size_t n = code.size();
    size_t nslots = min_slots;
    for (const SlotUse &ins : code) {
        if (ins.writes) nslots = std::max<size_t>(nslots, ins.write + size_t{1});
        // TileOp reads slots 0 and 1 without naming them.
        for (Slot s : ins.reads) nslots = std::max<size_t>(nslots, s + size_t{1});
    }
    p.nslots = nslots;

    const Flow flow = build_flow(code);
    std::vector<int32_t> &wslot = p.wslot;
    wslot.assign(n, -1);
    for (size_t i = 0; i < n; ++i)
        if (code[i].writes) wslot[i] = code[i].write;
    // Writers of each slot and readers of each slot, in instruction order.
    const Lists defs_of = make_lists(nslots, [&](auto &&add) {
        for (size_t i = 0; i < n; ++i)
            if (wslot[i] >= 0) add(static_cast<size_t>(wslot[i]), static_cast<uint32_t>(i));
    });
    const Lists reads_of = make_lists(nslots, [&](auto &&add) {
        for (size_t i = 0; i < n; ++i)
            for (Slot s : distinct_reads(code[i])) add(s, static_cast<uint32_t>(i));
    });
    ReachSearch search(flow, defs_of, ReachSearch::Marks::OneSlot);

    // ---- Reaching writers ----
    // Only the reads by instructions reachable from the start are uses: the
    // liveness sees the list with the reads of unreachable code left out
    // (its writes stay, and so do its paths into reachable code).
    const std::vector<uint8_t> reached = reachable_blocks(flow);
    const bool all_reached = std::all_of(reached.begin(), reached.end(), [](uint8_t r) { return r != 0; });
    auto is_use = [&](uint32_t i) { return all_reached || reached[flow.block_of[i]] != 0; };
    std::vector<SlotUse> reachable_reads;
    if (!all_reached) {
        reachable_reads.assign(code.begin(), code.end());
        for (size_t i = 0; i < n; ++i)
            if (!is_use(static_cast<uint32_t>(i))) reachable_reads[i].reads = ReadSlots{};
    }
    std::vector<uint8_t> &counts = p.counts;
    std::vector<uint8_t> &entry_read = p.entry_read;
    counts.assign(n, 0);
    entry_read.assign(nslots, 0);
    const size_t nb = flow.block_start.size() - 1;
    if (dense_liveness_fits(n, nb, nslots)) {
        dense_liveness(all_reached ? code : std::span<const SlotUse>(reachable_reads), flow, nslots, counts, entry_read);
    } else {
        for (size_t s = 0; s < nslots; ++s) {
            search.restart();
            // The reads and the writes of s are both in list order: the last
            // write before each read follows with one pointer.
            const auto defs = defs_of.of(s);
            size_t k = 0;
            for (uint32_t i : reads_of.of(s)) {
                if (!is_use(i)) continue;
                while (k < defs.size() && defs[k] < i) ++k;
                const std::optional<uint32_t> prev = k ? std::optional<uint32_t>(defs[k - 1]) : std::nullopt;
                search.reach(static_cast<Slot>(s), i, [&](uint32_t d) { counts[d] = 1; },
                             [&] { entry_read[s] = 1; }, prev);
            }
        }
    }
    p.start.assign(nslots, Cls::Int);
    for (size_t s = 0; s < nslots; ++s) {
        const auto reads = reads_of.of(s);
        if (std::none_of(reads.begin(), reads.end(), is_use))
            for (uint32_t d : defs_of.of(s)) counts[d] = 1;
        for (uint32_t d : defs_of.of(s))
            if (counts[d]) p.start[s] = Cls::Unknown;
        if (entry_read[s]) p.entry_reads.push_back(static_cast<Slot>(s));
    }
    p.counted_readers = make_lists(nslots, [&](auto &&add) {
        for (size_t i = 0; i < n; ++i)
            if (counts[i])
                for (Slot s : distinct_reads(code[i])) add(s, static_cast<uint32_t>(i));
    });

    // ---- 32-bit results ----
    // One search set over the writers behind every returned read, continued
    // through the source reads of the copies among them (each copy's once),
    // until a wide writer or the entry value turns up.
    std::vector<std::pair<Slot, uint32_t>> pending;  // reads still to search
    for (size_t i = 0; i < n; ++i)
        if (code[i].kind == types::kReturn) p.returns.push_back({code[i].reads.slot[0], static_cast<uint32_t>(i)});
    pending = p.returns;
    ReachSearch behind(flow, defs_of, ReachSearch::Marks::AnySlot);
    std::vector<uint8_t> copy_seen(n, 0);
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
}

SlotClassesByCount::~SlotClassesByCount() = default;
SlotClassesByCount::SlotClassesByCount(SlotClassesByCount &&) noexcept = default;
SlotClassesByCount &SlotClassesByCount::operator=(SlotClassesByCount &&) noexcept = default;

const std::vector<uint8_t> &SlotClassesByCount::entry_read() const { return p_->entry_read; }

SlotAnalysis SlotClassesByCount::at(uint32_t param_count) const {
    const Prepared &p = *p_;
    const std::span<const SlotUse> code = p.code;
    const size_t n = code.size(), nslots = p.nslots;
    const std::vector<int32_t> &wslot = p.wslot;
    const Lists &readers = p.counted_readers;

    // ---- Classes, in rounds ----
    // Pinned: integer in every round (a parameter whose entry value is read,
    // a slot without a writer that counts, a slot that changed too often).
    std::vector<Cls> slot_cls(nslots, Cls::Unknown);
    std::vector<uint8_t> pinned(nslots, 0), changes(nslots, 0);
    for (size_t s = 0; s < nslots; ++s)
        if (p.start[s] == Cls::Int) slot_cls[s] = Cls::Int, pinned[s] = 1;
    for (Slot s : p.entry_reads) {
        if (s >= param_count) break;
        slot_cls[s] = Cls::Int, pinned[s] = 1;
    }
    // Per slot, how many of its counting writers give each class (by Cls,
    // Unknown included); per writer, the class it gave in the last round.
    std::vector<std::array<uint32_t, 4>> tally(nslots, std::array<uint32_t, 4>{});
    std::vector<Cls> def_cls(n, Cls::Unknown);
    std::vector<uint32_t> frontier;  // the writers the next round evaluates
    for (size_t i = 0; i < n; ++i)
        if (p.counts[i]) {
            ++tally[static_cast<size_t>(wslot[i])][size_t(Cls::Unknown)];
            frontier.push_back(static_cast<uint32_t>(i));
        }
    auto vote = [](const std::array<uint32_t, 4> &t) {
        const int known = (t[size_t(Cls::Int)] != 0) + (t[size_t(Cls::F32)] != 0) + (t[size_t(Cls::F64)] != 0);
        if (known == 0) return Cls::Unknown;
        if (known > 1 || t[size_t(Cls::Int)]) return Cls::Int;
        return t[size_t(Cls::F32)] ? Cls::F32 : Cls::F64;
    };
    auto cls_of = [&](Slot s) { return s < nslots ? slot_cls[s] : Cls::Int; };
    // Round stamps keep each writer and each slot once per list.
    std::vector<uint32_t> writer_stamp(n, 0), slot_stamp(nslots, 0);
    uint32_t round = 0;
    std::vector<uint32_t> touched, changed;
    std::vector<std::pair<uint32_t, Cls>> given;
    // The counting writers that read a slot in `slots` evaluate next round.
    auto readers_of = [&](const std::vector<uint32_t> &slots) {
        frontier.clear();
        for (uint32_t s : slots)
            for (uint32_t r : readers.of(s))
                if (writer_stamp[r] != round) writer_stamp[r] = round, frontier.push_back(r);
    };
    for (int phase = 0; phase < 2; ++phase) {
        while (!frontier.empty()) {
            ++round;
            // Every writer of the round from the classes the last one left.
            given.clear();
            for (uint32_t i : frontier) given.push_back({i, writer_class(code[i], cls_of)});
            touched.clear();
            for (const auto &[i, c] : given) {
                if (c == def_cls[i]) continue;
                const size_t s = static_cast<size_t>(wslot[i]);
                --tally[s][size_t(def_cls[i])];
                ++tally[s][size_t(c)];
                def_cls[i] = c;
                if (slot_stamp[s] != round) slot_stamp[s] = round, touched.push_back(static_cast<uint32_t>(s));
            }
            changed.clear();
            for (uint32_t s : touched) {
                if (pinned[s]) continue;
                const Cls v = vote(tally[s]);
                if (v == slot_cls[s]) continue;
                changed.push_back(s);
                if (++changes[s] >= kMaxClassChanges) slot_cls[s] = Cls::Int, pinned[s] = 1;
                else slot_cls[s] = v;
            }
            readers_of(changed);
        }
        if (phase == 1) break;
        // Settled: the slots still unknown read as integers from now on (no
        // change in the count), and the rounds go on from their readers.
        changed.clear();
        for (size_t s = 0; s < nslots; ++s)
            if (slot_cls[s] == Cls::Unknown) slot_cls[s] = Cls::Int, changed.push_back(static_cast<uint32_t>(s));
        ++round;
        readers_of(changed);
    }

    // After the second phase every writer has known operands, so every vote
    // is known; the replacement only keeps the copy below a valid SlotClass.
    std::replace(slot_cls.begin(), slot_cls.end(), Cls::Unknown, Cls::Int);
    SlotAnalysis a;
    a.entry_read = p.entry_read;
    a.classes.resize(nslots);
    static_assert(sizeof(Cls) == sizeof(SlotClass));
    if (nslots) std::memcpy(a.classes.data(), slot_cls.data(), nslots);

    for (const auto &ret : p.returns) {
        a.has_return = true;
        a.returned_classes |= uint8_t(1u << static_cast<unsigned>(a.class_of(ret.first)));
    }
    a.returns_narrow = p.returns_narrow;
    return a;
}

SlotAnalysis analyze_slot_classes(std::span<const Instr> code, uint32_t param_count) {
    return SlotClassesByCount(code).at(param_count);
}

SlotAnalysis analyze_slot_classes(std::span<const SlotUse> code, uint32_t param_count, size_t min_slots) {
    return SlotClassesByCount(std::vector<SlotUse>(code.begin(), code.end()), min_slots).at(param_count);
}

namespace {

bool makes_float_values(std::span<const SlotUse> code) {
    return std::any_of(code.begin(), code.end(), [](const SlotUse &ins) {
        const types::ops::Value v = types::ops::kind_row(ins.kind).value;
        if (v == types::ops::Value::F64 || v == types::ops::Value::F32) return true;
        return v == types::ops::Value::ByUnOp && types::ops::is_float_function(ins.op);  // Exp .. Sigmoid
    });
}

}  // namespace

std::vector<uint8_t> maybe_float_slots(std::span<const Instr> code) { return maybe_float_slots(slot_uses(code)); }

std::vector<uint8_t> maybe_float_slots(std::span<const SlotUse> code) {
    if (!makes_float_values(code)) return {};
    size_t nslots = 0;
    for (const SlotUse &ins : code) {
        if (ins.writes) nslots = std::max<size_t>(nslots, ins.write + size_t{1});
        if (ins.kind != types::kTileOp)  // the slots TileOp reads are not named
            for (Slot s : ins.reads) nslots = std::max<size_t>(nslots, s + size_t{1});
    }
    std::vector<uint8_t> maybe(nslots, 0);
    auto may = [&](Slot s) { return s < maybe.size() && maybe[s]; };
    // Whether `ins` could write a float, given the slots known so far: the
    // rule of the analysis with every flagged operand a float.
    auto writes_float = [&](const SlotUse &ins) {
        return writer_class(ins, [&](Slot s) { return may(s) ? Cls::F64 : Cls::Int; }) != Cls::Int;
    };
    // Flags only rise: a writer is asked again only when a slot it reads
    // was flagged, so each is asked once per operand at most.
    const Lists readers = make_lists(nslots, [&](auto &&add) {
        for (size_t i = 0; i < code.size(); ++i)
            if (code[i].writes)
                for (Slot s : distinct_reads(code[i]))
                    if (s < nslots) add(s, static_cast<uint32_t>(i));
    });
    std::vector<Slot> work;
    auto ask = [&](const SlotUse &ins) {
        if (!ins.writes || maybe[ins.write] || !writes_float(ins)) return;
        maybe[ins.write] = 1;
        work.push_back(ins.write);
    };
    for (const SlotUse &ins : code) ask(ins);
    while (!work.empty()) {
        const Slot s = work.back();
        work.pop_back();
        for (uint32_t i : readers.of(s)) ask(code[i]);
    }
    return maybe;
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
