// Liveness and register assignment.
//
// 1. Definition and use positions per slot over the straight list order.
// 2. Live-in slots: some path from the entry reads the slot before any write
//    (parameters, loop-carried values, values written on one branch only).
//    Their interval starts at 0 and the prologue loads them.
// 3. Intervals [start, end] covering every read and every write, widened
//    across every backward jump until stable.
// 4. Two linear scans over the intervals sorted by start: general registers
//    for integer slots, xmm registers for float slots (classes come from the
//    one static class analysis). An interval expires only when it ends before
//    the next one starts, so two slots whose intervals overlap never share a
//    register.
// 5. Optional: the induction variable pinned to r12, which then leaves the pool.
// 6. Move coalescing, only where the destination's whole interval can take
//    over the source's register and the prologue does not load the destination.
// Guarantees: every slot any instruction names has a record in both tables.
#include "phase3_jit/full_path/regalloc.hpp"

#include <algorithm>
#include <optional>

#include "phase3_jit/full_path/full_path.hpp"

namespace phase3_jit {

namespace {

using types::Instr;
constexpr uint64_t kNone = ~uint64_t{0};

bool names_slot_as_buffer(const SlotUse &u) {
    return u.kind == types::kTensorBinOp || u.kind == types::kTensorReduce || u.kind == types::kTensorMatMul ||
           u.kind == types::kMatMul || u.kind == types::kTileOp;
}

struct Positions {
    std::vector<uint64_t> first_def, last_def, last_use, first_use;
};

// The slots an instruction names (the slots TileOp reads are not named).
template <typename F> void for_each_named(const SlotUse &u, F &&f) {
    if (u.writes) f(u.write);
    if (u.kind != types::kTileOp)
        for (uint16_t s : u.reads) f(s);
}

Positions positions(std::span<const SlotUse> code, size_t slots) {
    Positions p{std::vector<uint64_t>(slots, kNone), std::vector<uint64_t>(slots, kNone),
                std::vector<uint64_t>(slots, kNone), std::vector<uint64_t>(slots, kNone)};
    for (size_t i = 0; i < code.size(); ++i) {
        const SlotUse &u = code[i];
        if (u.kind != types::kTileOp)  // reads of named slots only
            for (uint16_t s : u.reads) {
                p.last_use[s] = i;
                if (p.first_use[s] == kNone) p.first_use[s] = i;
            }
        if (u.writes) {
            if (p.first_def[u.write] == kNone) p.first_def[u.write] = i;
            p.last_def[u.write] = i;
        }
    }
    return p;
}

struct Active {
    uint64_t end;
    uint16_t slot;
    uint8_t reg;
};

// Linear scan over `order` (intervals sorted by start) for the slots `take`
// accepts, handing out registers from `pool` (hand-out order).
template <typename Take, typename Assign, typename Spill>
void linear_scan(const std::vector<SlotInterval> &order, std::vector<uint8_t> pool, Take take, Assign assign,
                 Spill spill) {
    std::reverse(pool.begin(), pool.end());  // a stack: the first hand-out on top
    std::vector<Active> active;              // sorted by end ascending
    auto insert = [&](Active a) {
        auto at = std::upper_bound(active.begin(), active.end(), a.end,
                                   [](uint64_t e, const Active &x) { return e < x.end; });
        active.insert(at, a);
    };
    for (const SlotInterval &c : order) {
        if (!take(c.slot)) continue;
        auto cut = std::lower_bound(active.begin(), active.end(), c.start,
                                    [](const Active &x, uint64_t s) { return x.end < s; });
        for (auto it = active.begin(); it != cut; ++it) pool.push_back(it->reg);
        active.erase(active.begin(), cut);
        if (!pool.empty()) {
            uint8_t r = pool.back();
            pool.pop_back();
            assign(c.slot, r);
            insert({c.end, c.slot, r});
        } else if (!active.empty() && active.back().end > c.end) {
            Active victim = active.back();
            active.pop_back();
            spill(victim.slot);
            assign(c.slot, victim.reg);
            insert({c.end, c.slot, victim.reg});
        }
    }
}

}  // namespace

RegAlloc assign_registers(std::span<const Instr> code, const SlotAnalysis &classes, const LoopAnalysis &loop,
                          const RegAllocOptions &opts, std::vector<uint8_t> &elided_moves) {
    return assign_registers(code, slot_uses(code), classes, loop, opts, elided_moves);
}

RegAlloc assign_registers(std::span<const Instr> code, std::span<const SlotUse> uses, const SlotAnalysis &classes,
                          const LoopAnalysis &loop, const RegAllocOptions &opts, std::vector<uint8_t> &elided_moves) {
    const size_t n = code.size();
    size_t slots = size_t{opts.num_regs} + 1;
    for (const SlotUse &u : uses) for_each_named(u, [&](uint16_t s) { slots = std::max(slots, size_t{s} + 1); });

    RegAlloc ra;
    ra.int_locs.resize(slots);
    ra.float_locs.resize(slots);
    for (size_t s = 0; s < slots; ++s) ra.int_locs[s] = ra.float_locs[s] = SlotLoc::mem(static_cast<uint16_t>(s));
    ra.live_in.assign(slots, 0);
    ra.param_count = opts.param_count;
    ra.intervals.resize(slots);
    elided_moves.assign(n, 0);

    // 1-2. Positions and live-in slots.
    Positions p = positions(uses, slots);
    const bool has_jumps = std::any_of(uses.begin(), uses.end(), [](const SlotUse &u) { return u.is_jump(); });
    for (size_t s = 0; s < slots; ++s) {
        if (p.first_use[s] == kNone) continue;
        if (p.first_def[s] == kNone || p.first_use[s] <= p.first_def[s]) ra.live_in[s] = 1;
        else if (has_jumps) ra.live_in[s] = classes.reads_entry_value(static_cast<uint16_t>(s));
    }

    // 3. Intervals, widened across loops until nothing changes.
    for (size_t s = 0; s < slots; ++s) {
        SlotInterval &v = ra.intervals[s];
        v.slot = static_cast<uint16_t>(s);
        if (p.first_def[s] == kNone && p.last_use[s] == kNone) continue;
        v.start = ra.loaded_at_entry(static_cast<uint16_t>(s)) ? 0 : p.first_def[s];
        // Every write lands inside the interval, read or not: a write after the
        // last read still goes to the slot's register.
        v.end = std::max(v.start, p.last_def[s] == kNone ? 0 : p.last_def[s]);
        if (p.last_use[s] != kNone) v.end = std::max(v.end, p.last_use[s]);
    }
    // An interval reaching into a loop (head t <= end < back edge i) lasts to
    // the back edge; the least end closed under that rule is reached by
    // jumping to the furthest back edge of the loops whose head lies at or
    // before the end, until it stops moving. `reach[k]` is that furthest back
    // edge over the first k + 1 loops in order of head.
    std::vector<std::pair<uint64_t, uint64_t>> loops;  // (head, back edge)
    for (size_t i = 0; i < n; ++i) {
        if (!uses[i].is_jump()) continue;
        const int64_t t = static_cast<int64_t>(i) + 1 + uses[i].offset;
        if (t <= static_cast<int64_t>(i)) loops.push_back({static_cast<uint64_t>(t), i});
    }
    std::sort(loops.begin(), loops.end());
    // `settled[k]` is where an end that has just jumped to reach[k] stops:
    // the jumps only go further (to loops later in order of head), so it is
    // worked out from the last loop back, once per loop rather than once per
    // jump of every interval (a chain of loops each reaching into the next
    // would take a jump per loop for every interval).
    std::vector<uint64_t> reach(loops.size());
    for (size_t k = 0; k < loops.size(); ++k) reach[k] = std::max(loops[k].second, k ? reach[k - 1] : 0);
    // The last loop whose head lies at or before `end`, if any.
    const auto last_loop_by = [&](uint64_t end) -> std::optional<size_t> {
        auto it = std::upper_bound(loops.begin(), loops.end(), std::pair{end, ~uint64_t{0}});
        if (it == loops.begin()) return std::nullopt;
        return static_cast<size_t>(it - loops.begin()) - 1;
    };
    std::vector<uint64_t> settled(loops.size());
    for (size_t k = loops.size(); k-- > 0;) {
        const size_t next = *last_loop_by(reach[k]);  // >= k: loop k's head lies before its back edge
        settled[k] = reach[next] <= reach[k] ? reach[k] : settled[next];
    }
    for (SlotInterval &v : ra.intervals) {
        if (!v.exists()) continue;
        const std::optional<size_t> k = last_loop_by(v.end);
        if (k && reach[*k] > v.end) v.end = settled[*k];
    }

    // Slots that tensor, tile or MatMul instructions name stay in their cells.
    std::vector<uint8_t> in_memory(slots, 0);
    for (const SlotUse &u : uses)
        if (names_slot_as_buffer(u)) for_each_named(u, [&](uint16_t s) { in_memory[s] = 1; });

    std::vector<SlotInterval> order;
    for (const SlotInterval &v : ra.intervals)
        if (v.exists()) order.push_back(v);
    std::stable_sort(order.begin(), order.end(), [](auto &a, auto &b) { return a.start < b.start; });

    // 4. Integer scan, then the float scan.
    const bool pin = opts.pin_induction && loop.reduction_ok && loop.induction && *loop.induction < slots &&
                     !in_memory[*loop.induction] && classes.class_of(*loop.induction) == SlotClass::Int;
    std::vector<uint8_t> gprs;
    for (uint8_t r : kGprPool)
        if (!(r == 15 && opts.reserve_r15) && !(r == 12 && pin)) gprs.push_back(r);
    auto is_float = [&](uint16_t s) { return classes.class_of(s) != SlotClass::Int; };
    auto note_saved = [&](uint8_t r) {
        if (is_callee_saved(r) && std::find(ra.saved_regs.begin(), ra.saved_regs.end(), r) == ra.saved_regs.end())
            ra.saved_regs.push_back(r);
    };
    linear_scan(
        order, gprs,
        [&](uint16_t s) { return !is_float(s) && !in_memory[s] && !(pin && s == *loop.induction); },
        [&](uint16_t s, uint8_t r) {
            note_saved(r);
            ra.int_locs[s] = SlotLoc::gpr(r);
        },
        [&](uint16_t s) { ra.int_locs[s] = SlotLoc::mem(s); });
    std::vector<uint8_t> xmms;
    for (uint8_t x = 2; x < 16; ++x) xmms.push_back(x);
    linear_scan(
        order, xmms, [&](uint16_t s) { return is_float(s) && !in_memory[s]; },
        [&](uint16_t s, uint8_t x) {
            ra.xmm_used.push_back(x);
            ra.float_locs[s] = SlotLoc::xmm(x);
        },
        [&](uint16_t s) { ra.float_locs[s] = SlotLoc::mem(s); });

    // 5. The induction variable in r12.
    if (pin) {
        note_saved(12);
        ra.int_locs[*loop.induction] = SlotLoc::gpr(12);
    }

    // 6. Coalescing: d takes s's register for d's whole interval, which is
    // sound when s dies at the move, d is born there, and no other slot ever
    // holds s's register. A d the prologue loads is not born at the move,
    // even when the move is instruction 0: the prologue would fill the shared
    // register from d's cell instead of s's.
    // Slots per general register, kept up to date as moves are coalesced.
    uint32_t holders[16] = {};
    for (const SlotLoc &l : ra.int_locs)
        if (l.kind == SlotLoc::Gpr) ++holders[l.reg];
    for (size_t i = 0; i < n; ++i) {
        if (uses[i].kind != types::kMove) continue;
        auto *m = code[i].as<Instr::Move>();
        if (!m || m->dst == m->src) continue;
        const uint16_t d = m->dst, s = m->src;
        const SlotLoc ld = ra.int_locs[d], ls = ra.int_locs[s];
        if (ld.kind != SlotLoc::Gpr || ls.kind != SlotLoc::Gpr || ld.reg == ls.reg) continue;
        if (ra.intervals[s].end != i || ra.intervals[d].start != i || p.first_def[d] != i) continue;
        if (ra.loaded_at_entry(d)) continue;
        if (holders[ls.reg] > 1) continue;  // a slot other than s (d holds another) has it
        --holders[ld.reg];
        ++holders[ls.reg];
        ra.int_locs[d] = ls;
        elided_moves[i] = 1;
    }
    return ra;
}

}  // namespace phase3_jit
