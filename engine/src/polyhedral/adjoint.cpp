// Code the front ends put around an optimised trace: the reverse-mode adjoint
// of a SCoP's ops, the flash-attention tile loop and the quantisation pack.
//
// The adjoint is exact or absent. It is the adjoint of one pass of the ops in
// order on wrapping integers, and a single adjoint slot per primal slot is
// exact only where every slot is either written once (by an op whose inputs
// are not overwritten later, for Mul, which reads its operands' final values:
// there is no tape) or only updated in place by Adds and Subs, whose
// derivative with respect to the updated slot is 1. Everything else gives no
// adjoint. Comparisons and logical And/Or have derivative 0 and emit nothing.
#include <algorithm>
#include <cstdint>
#include <limits>

#include "phase3_jit/slot_classes.hpp"
#include "polyhedral/internal.hpp"
#include "polyhedral/shape.hpp"

namespace polyhedral {

namespace {

using types::Instr;
using types::Slot;
using K = types::BinOpKind;

constexpr uint8_t code(K k) { return static_cast<uint8_t>(k); }

// Comparisons and logical And / Or: 0 or 1, derivative 0.
bool is_comparison_or_logic(uint8_t op) { return types::ops::binop_gives_bool(op); }

// d := d + x, d := x + d or d := d - x, with x a different slot.
bool in_place(const ScopOp &o) {
    if (o.op == code(K::Add)) return (o.dst == o.lhs) != (o.dst == o.rhs);
    if (o.op == code(K::Sub)) return o.dst == o.lhs && o.dst != o.rhs;
    return false;
}

// The other operand of an in-place update.
Slot in_place_source(const ScopOp &o) { return o.dst == o.lhs ? o.rhs : o.lhs; }

// Every rule but the slot classes.
bool adjoint_applies(const std::vector<ScopOp> &ops) {
    const size_t n = ops.size();
    for (const ScopOp &o : ops) {
        const bool arith = o.op == code(K::Add) || o.op == code(K::Sub) || o.op == code(K::Mul);
        if (!arith && !is_comparison_or_logic(o.op)) return false;
        if ((o.op == code(K::Add) || o.op == code(K::Sub)) && (o.dst == o.lhs || o.dst == o.rhs) && !in_place(o))
            return false;
        for (Slot s : {o.dst, o.lhs, o.rhs})
            if (s >= MAX_TRACKED_SLOTS) return false;
    }
    // Slots updated in place, and the writers of each slot.
    SlotBits updated{};
    for (const ScopOp &o : ops)
        if (in_place(o)) set_slot_bit(updated, o.dst);
    const auto upd = [&](Slot s) { return slot_bit(updated, s); };
    // Per slot: writers, the first op reading it, the last op writing it.
    constexpr size_t kNone = SIZE_MAX;
    std::vector<uint32_t> writers(MAX_TRACKED_SLOTS, 0);
    std::vector<size_t> first_read(MAX_TRACKED_SLOTS, kNone), last_write(MAX_TRACKED_SLOTS, kNone);
    for (size_t k = 0; k < n; ++k) {
        const ScopOp &o = ops[k];
        ++writers[o.dst];
        last_write[o.dst] = k;
        for (Slot s : {o.lhs, o.rhs}) first_read[s] = std::min(first_read[s], k);
    }
    const auto written_from = [&](Slot s, size_t k) { return last_write[s] != kNone && last_write[s] >= k; };
    for (size_t k = 0; k < n; ++k) {
        const ScopOp &o = ops[k];
        if (in_place(o)) continue;
        if (upd(o.dst) || writers[o.dst] > 1) return false;
        if (first_read[o.dst] != kNone && first_read[o.dst] < k) return false;
        if (o.op == code(K::Mul) && (written_from(o.lhs, k) || written_from(o.rhs, k))) return false;
    }
    // Slots: 3n pairs and up to two temporaries per op above 4096, all below 65535.
    size_t temps = 0;
    for (const ScopOp &o : ops) temps += in_place(o) ? 0 : o.op == code(K::Sub) ? 1 : o.op == code(K::Mul) ? 2 : 0;
    return kAdjointBase + 3 * n + temps <= 65535;
}

bool all_integer(const std::vector<ScopOp> &ops, const std::function<bool(Slot)> &integer_everywhere) {
    for (const ScopOp &o : ops)
        for (Slot s : {o.dst, o.lhs, o.rhs})
            if (!integer_everywhere(s)) return false;
    return true;
}

}  // namespace

std::optional<AdjointSCoP> construct_adjoint_scop(const Scop &scop, std::span<const Instr> trace) {
    std::optional<ClassViews> classes;
    return construct_adjoint_scop(scop, [&](Slot s) {
        if (!classes) classes.emplace(trace);
        return classes->integer_everywhere(s);
    });
}

std::optional<AdjointSCoP> construct_adjoint_scop(const Scop &scop,
                                                  const std::function<bool(Slot)> &integer_everywhere) {
    const auto &ops = scop.arena.ops;
    // The structure first: the whole-trace class analysis is the costly part.
    if (!adjoint_applies(ops) || !all_integer(ops, integer_everywhere)) return std::nullopt;
    AdjointSCoP out{scop, {}, {}};
    const size_t n = ops.size();
    out.pairs.reserve(3 * n);
    for (size_t k = 0; k < n; ++k) {
        const auto base = static_cast<uint16_t>(kAdjointBase + 3 * k);
        out.pairs.push_back({ops[k].dst, base});
        out.pairs.push_back({ops[k].lhs, static_cast<uint16_t>(base + 1)});
        out.pairs.push_back({ops[k].rhs, static_cast<uint16_t>(base + 2)});
    }
    // adj(x): the adjoint slot of x's first pair.
    std::vector<uint16_t> adj(MAX_TRACKED_SLOTS, 0);
    for (auto it = out.pairs.rbegin(); it != out.pairs.rend(); ++it) adj[it->first] = it->second;
    auto next_temp = static_cast<uint16_t>(kAdjointBase + 3 * n);
    const auto bin = [&](K k, Slot d, Slot l, Slot r) { out.instrs.push_back(Instr::BinOp{d, code(k), l, r}); };
    for (size_t k = n; k-- > 0;) {
        const ScopOp &o = ops[k];
        const Slot ad = adj[o.dst], al = adj[o.lhs], ar = adj[o.rhs];
        if (in_place(o)) {
            // The adjoint of d passes through; the update feeds the source.
            const Slot ax = adj[in_place_source(o)];
            bin(o.op == code(K::Add) ? K::Add : K::Sub, ax, ax, ad);
        } else if (o.op == code(K::Add)) {
            bin(K::Add, al, al, ad);
            bin(K::Add, ar, ar, ad);
        } else if (o.op == code(K::Sub)) {
            bin(K::Add, al, al, ad);
            const Slot t = next_temp++;
            bin(K::Sub, t, ar, ad);
            out.instrs.push_back(Instr::Move{ar, t});
        } else if (o.op == code(K::Mul)) {
            const Slot t1 = next_temp++;
            bin(K::Mul, t1, ad, o.rhs);
            bin(K::Add, al, al, t1);
            const Slot t2 = next_temp++;
            bin(K::Mul, t2, ad, o.lhs);
            bin(K::Add, ar, ar, t2);
        }
    }
    return out;
}

std::vector<Instr> generate_flash_attention_tiles(const SimdHintKind::FlashAttention &fa, uint64_t tile_q,
                                                  uint64_t tile_kv) {
    constexpr Slot kNewMax = 7000, kScore = 7002, kTileQ = 7005, kTileKv = 7006, kQ = 7007, kKv = 7008,
                   kCond = 7009, kOne = 7010;
    const Slot m = fa.max_slot, s = fa.sum_slot, a = fa.acc_slot;
    return {
        Instr::LoadI64{kTileQ, static_cast<int64_t>(tile_q)},
        Instr::LoadI64{kTileKv, static_cast<int64_t>(tile_kv)},
        Instr::LoadI64{kOne, 1},
        Instr::LoadF64{m, -std::numeric_limits<double>::infinity()},
        Instr::LoadF64{s, 0.0},
        Instr::LoadI64{kQ, 0},
        Instr::BinOp{kCond, code(K::Ge), kQ, kTileQ},  // 6: outer test
        Instr::JumpIfTrue{kCond, 11},                   // to 19, past the end
        Instr::LoadI64{kKv, 0},
        Instr::BinOp{kCond, code(K::Ge), kKv, kTileKv},  // 9: inner test
        Instr::JumpIfTrue{kCond, 6},                     // to 17
        Instr::BinOp{kScore, code(K::Mul), kQ, kKv},
        Instr::BinOp{a, code(K::Add), a, kScore},
        Instr::BinOp{kNewMax, code(K::Max), m, kScore},
        Instr::Move{m, kNewMax},
        Instr::BinOp{kKv, code(K::Add), kKv, kOne},
        Instr::Jump{-8},  // to 9
        Instr::BinOp{kQ, code(K::Add), kQ, kOne},
        Instr::Jump{-13},  // to 6
    };
}

std::vector<Instr> emit_quantization_pack_instrs(uint8_t precision) {
    if (precision == static_cast<uint8_t>(ElementPrecision::Int8)) return {Instr::BinOp{100, code(K::Mul), 0, 0}};
    return {Instr::Move{100, 0}};
}

}  // namespace polyhedral
