// Liveness and register assignment of the full path: where every slot lives
// while the generated code runs (a general register, an xmm register, or its
// own cell [rdi + 8 * slot]).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "phase3_jit/full_path/loop_analysis.hpp"
#include "phase3_jit/slot_classes.hpp"
#include "types/types.hpp"

namespace phase3_jit {

struct SlotLoc {
    enum Kind : uint8_t { Gpr = 0, Xmm = 1, Mem = 2 };
    uint8_t kind = Mem;
    uint8_t reg = 0;    // hardware number (Gpr: 0 rax .. 15 r15; Xmm: xmm number)
    int32_t disp = 0;   // Mem: [rdi + disp], always 8 * slot

    static SlotLoc mem(uint16_t slot) { return {Mem, 0, 8 * int32_t{slot}}; }
    static SlotLoc gpr(uint8_t r) { return {Gpr, r, 0}; }
    static SlotLoc xmm(uint8_t x) { return {Xmm, x, 0}; }
    bool in_register() const { return kind != Mem; }
};

// Instruction positions a slot's value must be kept over, in list order
// (widened across loops). start > end: the slot has no interval.
struct SlotInterval {
    uint64_t start = 1;
    uint64_t end = 0;
    uint16_t slot = 0;
    bool exists() const { return start <= end; }
};

struct RegAlloc {
    // Integer slots (general registers); one record per slot the list names.
    std::vector<SlotLoc> int_locs;
    // Callee-saved registers handed out, each once, in order of first hand-out.
    // The code frame appends the ones it needs itself and pushes the list.
    std::vector<uint8_t> saved_regs;
    // Float slots (xmm registers); one record per slot the list names.
    std::vector<SlotLoc> float_locs;
    // xmm registers in order of hand-out, repeats kept.
    std::vector<uint8_t> xmm_used;
    // Per slot: some path from the entry reads the slot before writing it.
    std::vector<uint8_t> live_in;
    // Slots 0 .. param_count-1 are declared parameters.
    uint16_t param_count = 0;
    // Per slot, indexed by slot.
    std::vector<SlotInterval> intervals;

    // Where the slot's value is: its float record for a float slot held in an
    // xmm register, else its integer record.
    SlotLoc loc(uint16_t slot) const {
        if (slot >= int_locs.size()) return SlotLoc::mem(slot);
        return float_locs[slot].kind == SlotLoc::Xmm ? float_locs[slot] : int_locs[slot];
    }
    // The prologue loads the slot's register from its cell: a live-in slot or
    // a declared parameter. Such a slot owns its register from the entry on,
    // so no move may hand that register to it.
    bool loaded_at_entry(uint16_t slot) const {
        return slot < live_in.size() && (live_in[slot] || slot < param_count);
    }
    // The slot's value is still needed after instruction i.
    bool live_after(uint16_t slot, size_t i) const {
        if (slot >= intervals.size()) return false;
        const SlotInterval &v = intervals[slot];
        return v.exists() && v.start <= i && v.end > i;
    }
};

struct RegAllocOptions {
    uint16_t num_regs = 0;
    uint16_t param_count = 0;
    // Pin the loop's induction variable to r12 (only with the reduction
    // prelude); r12 then leaves the pool so no other slot holds it.
    bool pin_induction = false;
    // Keep r15 out of the pool: helper calls keep the slot array in it.
    bool reserve_r15 = false;
};

// Register pools, in hand-out order.
inline constexpr uint8_t kGprPool[] = {8, 9, 10, 11, 6, 12, 13, 14, 15, 3};  // r8 r9 r10 r11 rsi r12 r13 r14 r15 rbx
inline constexpr bool is_callee_saved(uint8_t r) { return r == 3 || (r >= 12 && r <= 15); }

// Assigns every slot a location. Never gives one register to two slots whose
// intervals overlap; slots named by tensor, tile or MatMul instructions stay
// in memory (those instructions read the cells). `elided_moves` receives one
// flag per instruction: a Move whose destination takes over its source's
// register and emits no code.
RegAlloc assign_registers(std::span<const types::Instr> code, const SlotAnalysis &classes,
                          const LoopAnalysis &loop, const RegAllocOptions &opts,
                          std::vector<uint8_t> &elided_moves);
// The same with the list's decoded slot rules at hand (slot_uses of `code`).
RegAlloc assign_registers(std::span<const types::Instr> code, std::span<const SlotUse> uses,
                          const SlotAnalysis &classes, const LoopAnalysis &loop, const RegAllocOptions &opts,
                          std::vector<uint8_t> &elided_moves);

}  // namespace phase3_jit
