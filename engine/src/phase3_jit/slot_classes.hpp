// Static slot classes and the result kind of a trace, shared by every road.
//
// Each slot has one class for the whole trace (integer, F32 or F64): the
// vote of the writers that reach its uses (reads by instructions reachable
// from the start), settled in rounds over all slots at once, so that it does
// not depend on the order of the instructions; writers that disagree give an
// integer. Classes are never reset at jumps or loop heads. The result kind
// comes from the slots the Return instructions read.
//
// Entry values: slots 0 .. param_count-1 are the parameters. A parameter's
// entry value is an integer writer wherever it reaches a use. Every other slot
// starts as all-zero bits (0, +0.0 and +0.0f alike), which is no writer and
// takes no part in the vote: a float accumulator needs no initial load. So a
// list's classes depend on its parameter count, and every road asks with the
// count the code will run with.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "phase3_jit/live_sets.hpp"
#include "phase3_jit/slot_rules.hpp"
#include "types/types.hpp"

namespace phase3_jit {

enum class SlotClass : uint8_t { Int = 0, F32 = 1, F64 = 2 };

enum class ResultKind : uint8_t { I32 = 0, I64 = 1, F64 = 2 };

struct SlotAnalysis {
    // Indexed by slot, one entry per slot up to the highest named. A slot
    // that no reachable instruction reads takes the vote of all its writers;
    // writers that disagree, a parameter whose entry value is read, a slot
    // that no writer reaches and a slot whose class kept changing give Int.
    std::vector<SlotClass> classes;
    // Some Return instruction exists.
    bool has_return = false;
    // Classes of the slots read by Return instructions (bit 1 << class).
    uint8_t returned_classes = 0;
    // Every writer reaching every Return is 32-bit by nature (LoadI32,
    // LoadBool, LoadZero, a comparison, logical And/Or/Not, or a copy of such
    // values); the entry value of a slot (a parameter, or zero) is not, whatever
    // the parameter count. Worked out only where every returned slot is an
    // integer (elsewhere the result kind does not depend on it): true else.
    bool returns_narrow = true;

    // Per slot (as `classes`): some path from the entry reads the slot before
    // writing it, so its entry value (a parameter, or zero) is read. The same
    // for every parameter count.
    std::vector<uint8_t> entry_read;
    // Per slot (as `classes`): an instruction reachable from the start reads
    // it (its reads are the uses that decide classes).
    std::vector<uint8_t> read;

    SlotClass class_of(types::Slot s) const { return s < classes.size() ? classes[s] : SlotClass::Int; }
    bool is_read(types::Slot s) const { return s < read.size() && read[s]; }
    bool reads_entry_value(types::Slot s) const { return s < entry_read.size() && entry_read[s]; }
    bool has_float() const;
};

// Dataflow over the whole trace (jump targets outside 0..n end the flow
// there), with slots 0 .. param_count-1 as the parameters.
SlotAnalysis analyze_slot_classes(std::span<const types::Instr> code, uint32_t param_count);
// The same over the decoded rules of a list (slot_uses), with room for at
// least `min_slots` slots (a slot only kinds outside the rules name). `live`,
// if given, is a block liveness made for these rows (or for rows that differ
// only in blocks reordered): the analysis counts its writers from it instead
// of making one.
SlotAnalysis analyze_slot_classes(std::span<const SlotUse> code, uint32_t param_count, size_t min_slots = 0,
                                  const Liveness *live = nullptr);

// The classes alone, and which slots reachable code reads (SlotAnalysis's
// `classes` and `read`): what a comparison of two lists' classes reads,
// without the entry reads and the 32-bit result question.
struct SlotClassesOnly {
    std::vector<SlotClass> classes;
    std::vector<uint8_t> read;
};
SlotClassesOnly slot_classes_only(std::span<const SlotUse> code, uint32_t param_count, const Liveness *live = nullptr);

// The same analysis of one list asked under several parameter counts: the
// control flow, the writers that reach a read, the entry values read and the
// 32-bit question are worked out once; each count only votes again. The
// object keeps the list's decoded slot rules (the list itself may move).
class SlotClassesByCount {
public:
    explicit SlotClassesByCount(std::span<const types::Instr> code);
    SlotClassesByCount(std::vector<SlotUse> uses, size_t min_slots);
    ~SlotClassesByCount();
    SlotClassesByCount(SlotClassesByCount &&) noexcept;
    SlotClassesByCount &operator=(SlotClassesByCount &&) noexcept;

    SlotAnalysis at(uint32_t param_count) const;
    // Per slot: some path from the entry reads it before writing it (as
    // SlotAnalysis::entry_read).
    const std::vector<uint8_t> &entry_read() const;

private:
    struct Prepared;
    std::unique_ptr<Prepared> p_;
};

// The slots that some writer could make a float: flags[s] is 1 when slot s
// may hold a float, and the vector is empty when no slot may (the list makes
// no float at all). Flow-insensitive and without the class analysis: a float
// load or function, or an operation or copy whose operand may hold a float
// (an operation that gives integers whatever its operands flags nothing).
//
// A slot's class is the vote of the writers that reach its reads, so a
// rewrite that drops a read (a copy instead of x + 0, a folded or deleted
// definition) or adds one can change the class of a slot whose writers
// disagree. Only a slot flagged here can change: every other one is an
// integer whatever reads it keeps, under every parameter count. A list
// without any flag has integer slots only, whatever its parameter count.
// Rewriting roads use this to leave such reads alone, or to pay for the
// class analysis only where it can matter. Linear in the list.
std::vector<uint8_t> maybe_float_slots(std::span<const types::Instr> code);
std::vector<uint8_t> maybe_float_slots(std::span<const SlotUse> code);

// The slots whose class the rounds could make depend on another slot's: the
// slots that may hold a float (`maybe_float`, of this list) and, back from
// them, every operand of a writer whose class follows its operands' (Add ..
// Max, Neg, Abs, Relu, the float functions, the copies). Every slot outside
// is an integer; and the classes of the slots inside, and the order in which
// the rounds settle them, follow only from the control flow and the
// instructions that write or read a slot inside. So an edit that keeps the
// control flow, and whose instructions (before and after it) name no slot
// inside, and none that may hold a float in the edited list, moves no class.
// flags[s] is 1 for a slot inside. Linear in the list.
std::vector<uint8_t> class_cone(std::span<const SlotUse> code, const std::vector<uint8_t> &maybe_float);

// The class an instruction gives the slot it writes, its operands of the
// classes given (a slot past the end: integer): what the writer votes once
// the classes have settled. Integer for an instruction that writes no slot.
SlotClass written_class(const SlotUse &ins, const std::vector<SlotClass> &classes);

// An operation with no float meaning: BinOp Rem, BitAnd, BitOr, BitXor, Shl,
// Shr or floor division, UnOp Not or BitNot.
bool lacks_float_meaning(const types::Instr &ins);
// The first such operation that reads a float slot. Every road refuses such a
// list; a rewrite must not remove the reason.
std::optional<size_t> first_float_refusal(std::span<const types::Instr> code, const std::vector<SlotClass> &classes);
bool lacks_float_meaning(const SlotUse &ins);
std::optional<size_t> first_float_refusal(std::span<const SlotUse> code, const std::vector<SlotClass> &classes);
inline bool has_float_refusal(std::span<const types::Instr> code, const std::vector<SlotClass> &classes) {
    return first_float_refusal(code, classes).has_value();
}

// I32, I64 or F64 by the rules above; nothing when float and integer slots are
// both returned (the trace is refused). No Return at all gives I32.
std::optional<ResultKind> result_kind(const SlotAnalysis &a);

// result_kind of the class analysis, for a list without jumps and without
// floats in one walk (any other list takes the analysis). `uses` are the
// list's decoded slot rules.
std::optional<ResultKind> straight_line_result_kind(std::span<const types::Instr> code,
                                                    std::span<const SlotUse> uses, uint32_t param_count);

// "I32", "I64", "F64".
const char *result_kind_name(ResultKind k);

}  // namespace phase3_jit
