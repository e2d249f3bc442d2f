// The full path's rewriting passes over an instruction list. Every pass
// rewrites the list in place, keeps what the trace computes (value, result
// kind and DivisionByZero status) and never fails: a list it cannot treat
// safely is left as it is.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "phase3_jit/passes/working_list.hpp"
#include "phase3_jit/rewrite_rules.hpp"
#include "phase3_jit/slot_rules.hpp"
#include "types/types.hpp"

namespace phase3_jit {

// ---- Passes (pipeline order) ------------------------------------------------

// The list limits kMaxSlotCount and kGrowLimit: rewrite_rules.hpp.

// Each pass works on the pipeline's working list (working_list.hpp), reading
// its shared analyses and editing through it; the overloads on a plain list
// make a working list of their own (tests call the passes one at a time).
void hoist_loop_invariants(WorkingList &list);
void eliminate_common_subexpressions(WorkingList &list);
// Fresh slots it creates keep the list's slot count at or below `slot_limit`.
void reduce_induction_multiplies(WorkingList &list, uint32_t slot_limit = kMaxSlotCount);
void reduce_constant_operations(WorkingList &list);
void unroll_small_loops(WorkingList &list);
// Whether unroll_small_loops would change the list at all.
bool unroll_would_change(WorkingList &list);
void schedule_instructions(WorkingList &list);
void forward_moves(WorkingList &list);
void eliminate_dead_definitions(WorkingList &list);

void hoist_loop_invariants(std::vector<types::Instr> &code);
void eliminate_common_subexpressions(std::vector<types::Instr> &code);
void reduce_induction_multiplies(std::vector<types::Instr> &code, uint32_t slot_limit = kMaxSlotCount);
void reduce_constant_operations(std::vector<types::Instr> &code);
void unroll_small_loops(std::vector<types::Instr> &code);
void schedule_instructions(std::vector<types::Instr> &code);
void forward_moves(std::vector<types::Instr> &code);
void eliminate_dead_definitions(std::vector<types::Instr> &code);

// Which passes the pipeline runs.
struct PassOptions {
    bool hoist = true;
    bool cse = true;
    bool strength = true;
    bool constant_ops = true;
    bool unroll = true;
    bool schedule = true;
    bool forward = true;
    bool dead = true;
    uint32_t slot_limit = kMaxSlotCount;
};

// Runs the enabled passes in pipeline order, all on one working list and
// its analyses. Returns the slot count the rewritten list names (fresh slots
// included); execution must size the slot array from the larger of this and
// the function's num_regs.
uint32_t run_passes(WorkingList &list, const PassOptions &opts = {});
uint32_t run_passes(std::vector<types::Instr> &code, const PassOptions &opts = {});

// ---- Scalar evolution ------------------------------------------------------

// Classification of the slots written in an index range: constants, add
// recurrences (induction variables) and values derived from one of each.
struct ScevValue {
    enum class Tag : uint16_t { Constant = 0, AddRec = 1, Derived = 2, Unknown = 3 };
    Tag tag = Tag::Unknown;
    types::Slot slot = 0;  // AddRec, Derived: the slot itself
    int64_t value = 0;     // Constant
    int64_t start = 0;     // AddRec: always 0
    int64_t step = 0;      // AddRec, Derived
    bool operator==(const ScevValue &) const = default;
};

struct ScalarEvolution {
    std::vector<std::pair<types::Slot, ScevValue>> values;  // one entry per slot
    int64_t step = 1;                                       // of `induction`
    std::optional<types::Slot> induction;                   // first one found

    const ScevValue *find(types::Slot s) const;
    // Reads indices start .. end - 1; an index past the list panics.
    static ScalarEvolution analyze(const std::vector<types::Instr> &code, size_t start,
                                   size_t end);
};

}  // namespace phase3_jit
