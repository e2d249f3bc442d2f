// The SSA code emitter's two halves, shared by its two files and its tests:
// the plan (emit_plan.cpp: checks, phi lowering, block orders, live-range
// splitting, loop headers, intervals, register assignment) and the emission
// (emit_code.cpp: bytes from a plan, block-argument moves, jump resolution).
// Other components use translate_ssa and compile_ssa of ssa.hpp; the
// fallback lowering shares the block order.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "phase3_jit/codegen/emitter.hpp"
#include "phase3_jit/ssa/ssa.hpp"
#include "types/panic.hpp"

namespace phase3_jit {

// Registers handed to values, in order of preference. r13 (whose base
// encoding needs a displacement), rbp, r14, r15, rsp, the scratch registers
// rax, rcx, rdx and the slot base rdi are never handed out.
inline constexpr std::array<uint8_t, 7> kSsaRegisters = {8, 9, 10, 11, 12, 3, 6};

// A map from value id to T. Builders number values densely from 0, so ids
// below the dense bound live in a vector (no hashing, no node allocation);
// any other id goes to a hash map, so sparse ids cost speed, never memory.
template <typename T> class ValueTable {
public:
    void reserve_dense(size_t n) { dense_.resize(std::max(dense_.size(), n)); }

    const T *find(ValueId v) const {
        if (v < dense_.size()) return dense_[v] ? &*dense_[v] : nullptr;
        auto it = sparse_.find(v);
        return it == sparse_.end() ? nullptr : &it->second;
    }
    T *find(ValueId v) { return const_cast<T *>(std::as_const(*this).find(v)); }
    bool count(ValueId v) const { return find(v) != nullptr; }
    const T &at(ValueId v) const {
        const T *x = find(v);
        TQ_CHECK(x, "value table has no v%u", v);
        return *x;
    }
    // Inserts or replaces.
    void set(ValueId v, T x) {
        if (v < dense_.size()) {
            count_ += !dense_[v];
            dense_[v] = x;
        } else {
            count_ += sparse_.insert_or_assign(v, x).second;
        }
    }
    // Inserts unless present; the entry either way.
    T &emplace(ValueId v, T x) {
        if (v < dense_.size()) {
            if (!dense_[v]) {
                dense_[v] = x;
                ++count_;
            }
            return *dense_[v];
        }
        auto [it, fresh] = sparse_.emplace(v, x);
        count_ += fresh;
        return it->second;
    }
    void erase(ValueId v) {
        if (v < dense_.size()) {
            count_ -= dense_[v].has_value();
            dense_[v].reset();
        } else {
            count_ -= sparse_.erase(v);
        }
    }
    size_t size() const { return count_; }
    bool empty() const { return count_ == 0; }
    // fn(id, value) for every entry: dense ids ascending, then the others.
    template <typename F> void for_each(F &&fn) const {
        for (size_t v = 0; v < dense_.size(); ++v)
            if (dense_[v]) fn(static_cast<ValueId>(v), *dense_[v]);
        for (const auto &[v, x] : sparse_) fn(v, x);
    }

private:
    std::vector<std::optional<T>> dense_;
    std::unordered_map<ValueId, T> sparse_;
    size_t count_ = 0;
};

// A spill store and reload pair inserted by live-range splitting.
struct SsaSplit {
    uint64_t position;  // in the live-range order, before insertion
    ValueId value;
    ValueId spill;      // the pair's slot id, above every id the function uses
};

// Everything the emission reads. Positions count the instructions of the
// blocks along `order` from 0 (block parameters are not counted).
struct SsaPlan {
    // Block id to the index of the first block carrying it: the block that
    // runs, as everywhere in the form. Only these blocks are emitted.
    std::unordered_map<BlockId, size_t> block_map;
    // Emission order: depth-first preorder from the entry along every Jump
    // and Branch, then the blocks no walk reached (list order, once per id).
    std::vector<BlockId> order;
    // Blocks entered by a jump from a block later in `order` (a block
    // jumping to itself excluded): aligned, and their values never victims.
    std::unordered_set<BlockId> loop_headers;
    // First definition and last use of each value (after the loop extension:
    // a value live into a loop lives to the end of the loop's last block).
    ValueTable<uint64_t> start, end;
    // Locations. A value in `reg` lives in that register; otherwise in its
    // slot; a function parameter's slot is its own input cell. A Copy or
    // Move whose value nothing reads has neither (and no code).
    ValueTable<uint8_t> reg;
    ValueTable<uint32_t> slot;
    uint32_t slot_counter = 0;  // next free cell; starts at the parameter count
    uint32_t used_regs = 0;     // bit r: register r was handed to some value
    std::vector<SsaSplit> splits;

    bool used(uint8_t r) const { return (used_regs >> r) & 1u; }
};

// Block id to the index of the first block carrying it (the block that runs).
std::unordered_map<BlockId, size_t> running_blocks(const FlatIrFunction &function);

// Depth-first preorder from the entry along every Jump and Branch of a block
// (then before else), then the ids no walk reached, in list order, once per
// id. `blocks` is running_blocks(function). The emission order, and the
// fallback lowering's block order.
std::vector<BlockId> walk_order(const FlatIrFunction &function, const std::unordered_map<BlockId, size_t> &blocks);

// Steps before emission, on the function in place. Refuses what the emitter
// cannot compile faithfully (the function may then be partly rewritten).
types::Result<SsaPlan, SsaRefusal> plan_ssa(FlatIrFunction &function);

// Bytes of a planned function. `loop_alignment` is 32 with AVX-512F, else 16.
types::Result<SsaCode, SsaRefusal> emit_ssa(const FlatIrFunction &function, const SsaPlan &plan,
                                            size_t loop_alignment);

// A register move of a block-argument edge.
struct RegMove {
    uint8_t src;
    uint8_t dst;
};

// Writes moves that give every destination the value its source held before
// the first move: unblocked moves first, a two-register cycle by xchg, a
// longer cycle broken through rax (which never holds a value). Moves whose
// source is their destination write nothing.
void emit_parallel_copies(Emitter &e, std::vector<RegMove> moves);

}  // namespace phase3_jit
