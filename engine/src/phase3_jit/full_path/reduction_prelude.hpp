// The reduction prelude of the full path: code placed just before the head of
// a recognised reduction loop that performs a whole number of the loop's
// iterations at once, leaving the rest to the scalar loop.
//
// It runs only where it is exact. The plan proves, by evaluating one iteration
// of the loop symbolically, that every slot the loop carries from one
// iteration to the next is the induction variable or an integer accumulator
// that changes by the same loop-invariant amount each iteration
// (s := s + c + x - y ..., x and y never written in the body), that every
// other slot the body writes is a temporary nobody sees, and that the loop
// continues exactly while w REL bound holds, w being the induction variable
// plus an invariant offset, with REL in the direction of the step. The prelude
// then computes K = |bound - w| / |step| (no iteration when w is already on
// the wrong side), which never exceeds the number of iterations the loop would
// run, and adds K times each per-iteration amount (wrapping, so exact).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "phase3_jit/full_path/loop_analysis.hpp"
#include "phase3_jit/slot_classes.hpp"
#include "types/types.hpp"

namespace phase3_jit {

struct EmitCtx;

// constant + the sum of the terms, each a slot the loop never writes, added
// (false) or subtracted (true); wrapping.
struct InvariantSum {
    int64_t constant = 0;
    std::vector<std::pair<bool, uint16_t>> terms;
    bool is_zero() const { return constant == 0 && terms.empty(); }
};

struct ReductionPrelude {
    size_t head = 0;
    uint16_t induction = 0;
    int64_t step = 0;            // per iteration; neither 0 nor INT64_MIN
    InvariantSum step_sum;       // how the body computes the step; checked against `step` when it reads slots
    InvariantSum offset;         // the compared value is induction + offset
    InvariantSum bound;          // ... and it is compared with this
    struct Acc {
        uint16_t slot;
        InvariantSum per_iteration;
    };
    std::vector<Acc> accs;       // at most four
};

// Whether the loop of `code` can take an exact prelude, without looking at the
// host. `loop` is the list's loop analysis; the conditions of the reduction
// form (a recognised reduction loop with induction variable and bound, at most
// four accumulators, add and subtract only) are checked here as well.
std::optional<ReductionPrelude> plan_reduction_prelude(std::span<const types::Instr> code,
                                                       const SlotAnalysis &classes, const LoopAnalysis &loop);

// The plan when the frame emits the prelude: the vectorisation flag is set,
// the host reports AVX2, and the plan exists.
std::optional<ReductionPrelude> reduction_prelude_for(std::span<const types::Instr> code,
                                                      const SlotAnalysis &classes, const LoopAnalysis &loop);

// Emits the prelude at the cursor (before the head's label). Uses rax, rcx and
// rdx only, which hold no slot; sets needs_vzeroupper and ends in vzeroupper.
void emit_reduction_prelude(EmitCtx &c, const ReductionPrelude &p);

}  // namespace phase3_jit
