// Private to the polyhedral optimiser: the check every rewrite and every piece
// of added code passes before it is kept, and the slot classes it reads.
//
// The optimiser's output is compiled later with a parameter count it does
// not know, and a slot's class depends on that count: a parameter's entry
// value is an integer writer where it reaches a use, any other slot's entry
// value is no writer. So the optimiser asks for classes under every count.
#pragma once

#include <map>
#include <optional>
#include <span>
#include <vector>

#include "phase3_jit/slot_classes.hpp"
#include "types/types.hpp"

namespace polyhedral {

// The slot classes of one list under every parameter count. Only the
// parameters whose entry value the list reads make a difference, so the
// classes can change only at count 0 and one above each slot whose entry value
// is read; the analyses at those counts are made as they are asked for. A
// list that makes no float has integer slots under every count: one analysis.
// A list whose entry values are read in more than kMaxViews places is not
// analysed count by count: nothing is certain of it (no fixed class, and no
// edit keeps its shape).
class ClassViews {
public:
    static constexpr size_t kMaxViews = 64;

    // The analysis keeps what it needs of the list (its decoded slot rules):
    // the list may move or go away afterwards.
    explicit ClassViews(std::span<const types::Instr> code);

    // The analysis with slots 0 .. param_count-1 as parameters.
    const phase3_jit::SlotAnalysis &at(uint32_t param_count);
    // The counts where the classes can change, ascending; nothing when there
    // are more than kMaxViews.
    const std::optional<std::vector<uint32_t>> &counts();
    // The class slot s has under every parameter count; nothing where it
    // depends on the count.
    std::optional<phase3_jit::SlotClass> fixed_class(types::Slot s);
    bool integer_everywhere(types::Slot s) { return fixed_class(s) == phase3_jit::SlotClass::Int; }

private:
    // The smallest count with the same parameters among the entry values read.
    uint32_t key(uint32_t param_count);

    phase3_jit::SlotClassesByCount by_count_;
    bool floats_ = false;
    std::map<uint32_t, phase3_jit::SlotAnalysis> at_;
    std::vector<uint32_t> entry_reads_;  // ascending: slots whose entry value is read
    std::optional<std::optional<std::vector<uint32_t>>> counts_;
};

// Whether the translator refuses `code` under some parameter count
// (phase3_jit::refuses at each count where its classes can change). `views`
// are made of `code` only for a list that may make a float, and kept for
// later questions. A list whose entry values are read in more than kMaxViews
// places counts as refused: nothing is certain of it. Every rewrite and every
// piece of added code is left out of a refused list, so that it stays
// refused: a jump out of range could land on added code, and a rewrite could
// drop the instruction the refusal names.
bool refused_under_some_count(std::span<const types::Instr> code, std::optional<ClassViews> &views);

// Whether `after` keeps what the list viewed by `before` computes in the ways
// an edit could disturb by accident: under every parameter count, every slot
// of that list keeps its class and the result kind stays; and the full path
// still admits the list. The views of `after` are left in `after_views` when
// that is given (bound to `after`).
bool same_shape(ClassViews &before, const std::vector<types::Instr> &after,
                std::optional<ClassViews> *after_views = nullptr);

}  // namespace polyhedral
