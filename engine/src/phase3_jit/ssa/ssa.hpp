// The SSA compiler's analyses and passes over the flat SSA form. Private to
// the SSA road and its tests: other components call it through ssa_road.hpp.
//
// Contract shared by every pass: it rewrites the function in place, cannot
// fail, never crashes on what the form allows (duplicate block ids, an entry
// or jump target that names no block), and keeps the meaning of every
// well-formed function (verify_ssa) as well as its well-formedness. Each pass
// computes the analyses it needs afresh; nothing is cached between passes.
//
// Pipeline order (the pass driver, the only caller of the passes outside
// their tests): sccp_optimize, number_values, gvn_optimize_global,
// licm_optimize_ssa, layout_blocks.
//
// The code emitter (translate_ssa) closes the road: it checks the function,
// lowers phis, assigns registers and writes x86-64 code. It runs no pass.
//
// The road from a trace, end to end (compile_trace_ssa):
//   lift_trace -> translate_from_ir: SCCP, value numbering, GVN, LICM, block
//   layout, translate_ssa; when the emitter refuses: flat_ir_to_compiled_fn
//   and the baseline translator. A trace that does not lift, or whose lifted
//   function neither road compiles, goes to the baseline translator unchanged.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "phase3_jit/exec.hpp"
#include "phase3_jit/ssa/flat_ir.hpp"
#include "phase3_jit/ssa/ssa_road.hpp"
#include "types/hash.hpp"
#include "types/result.hpp"

namespace phase3_jit {

// ---- Dominator tree ---------------------------------------------------------

// Dominators of the blocks reachable from the entry, on the graph whose edges
// are FlatBlock::succs. Block ids stand for blocks: the search follows the
// successors of the last block carrying an id, predecessor lists take every
// block carrying it, and an id that names no block is a leaf.
struct DominatorTree {
    // Every reachable id in preorder of the tree: a block before the blocks it
    // dominates, each child's subtree contiguous. Sibling order follows the
    // iteration order of `idom` and is not fixed.
    std::vector<BlockId> order;
    // Immediate dominator of every reachable id; the entry maps to nothing.
    std::unordered_map<BlockId, std::optional<BlockId>> idom;
    // The ids each block immediately dominates (absent when none).
    std::unordered_map<BlockId, std::vector<BlockId>> children;
    // Position of each id in `order`.
    std::unordered_map<BlockId, uint32_t> order_index;
    // subtree_end[i]: one past the last position of the subtree rooted at
    // order[i], so a dominates b exactly when b's position lies in
    // [position of a, subtree_end of a).
    std::vector<uint32_t> subtree_end;

    static DominatorTree compute(const FlatIrFunction &function);

    bool reachable(BlockId b) const { return order_index.count(b) != 0; }
    // Whether a dominates b (a == b included); false when either is unreachable.
    bool dominates(BlockId a, BlockId b) const;
};

// ---- Well-formedness --------------------------------------------------------

// Why a function is not well-formed. Messages in ssa_fault_message.
enum class SsaFault : uint8_t {
    None = 0,
    MissingEntry,        // `entry` names no block
    MissingTarget,       // a Jump or Branch names no block
    TransferNotLast,     // a Jump or Branch that does not end its block
    DuplicateSuccessors, // blocks sharing an id end in different successors
    ResultNotDst,        // an instruction whose `result` differs from `dst`
    Redefined,           // a value id defined twice
    UseNotDominated,     // a use with no definition that dominates it
    PhiInputNotAvailable,// a phi input not defined at the end of its predecessor
};
const char *ssa_fault_message(SsaFault f);

struct SsaVerdict {
    SsaFault fault = SsaFault::None;
    BlockId block = 0;   // the block (by id) where it was found
    uint32_t instr = 0;  // instruction index in that block
    ValueId value = 0;   // the value concerned, for definition and use faults

    bool ok() const { return fault == SsaFault::None; }
    explicit operator bool() const { return ok(); }
};

// Checks the form every pass relies on:
//  - each value id is defined at most once (function parameters, block
//    parameters, instruction destinations) and `result` equals `dst`;
//  - each use (the operands of instr_operand_values, a Return value, a Branch
//    condition, Jump and Branch arguments) in a block that runs is a function
//    parameter or has a definition that dominates it: earlier in the same
//    block, among its parameters, or in a dominating block; a phi input must
//    be defined at the end of the predecessor it names;
//  - `entry` and every Jump and Branch target name a block;
//  - Jump and Branch end their block, and blocks sharing an id end in the
//    same successors, so the dominator tree describes the blocks that run.
// A block runs when it is the first block carrying its id and that id is
// reachable from the entry. Uses in blocks that never run are not checked;
// their definitions count for uniqueness but dominate nothing.
SsaVerdict verify_ssa(const FlatIrFunction &function);

// ---- Passes -----------------------------------------------------------------

// Sparse conditional constant propagation: walks the blocks from the entry,
// marking the successors each visited block can take, and deletes every
// block that was never marked. Nothing inside a kept block changes.
void sccp_optimize(FlatIrFunction &function);

// Expression digest; SipHash-1-3 with a zero key unless a test replaces it.
using DigestFn = uint64_t (*)(std::span<const uint8_t>);

// Global value numbering: a BinOp or UnOp that recomputes an expression
// already computed in a dominating position becomes a Copy of that value,
// and later operands that read the replaced value read the original instead.
void gvn_optimize_global(FlatIrFunction &function, DigestFn digest = types::siphash13);

// Loop-invariant code motion: pure, non-trapping instructions of a loop whose
// operands are defined ahead of the loop move to the end of its preheader;
// a Nop stays in their place.
void licm_optimize_ssa(FlatIrFunction &function);

// ---- Code emitter -----------------------------------------------------------

// Why the emitter gives no code. Messages in ssa_refusal_message.
enum class SsaRefusal : uint8_t {
    NotWellFormed,     // verify_ssa finds a fault
    FloatArithmetic,   // ConstFloat, UnOp codes 4 to 10: no float arithmetic here
    NoMeaning,         // BinOp code 21 and above, UnOp code 12 and above
    CarriedKind,       // Store, Load, Call, CallAlt, MatMul, the Ext* kinds
    ResultType,        // a result type other than Int of 32 or 64 bits
    PhiEdge,           // a phi whose block is not entered only by Jumps naming an input
    EdgeValueInSlot,   // a block argument or parameter without a register
    ElseEdgeMoves,     // a Branch whose else edge needs register moves
    NoFreshIds,        // no room for fresh value ids above the function's largest
    NoLocation,        // an operand with no register and no slot
    TooManySlots,      // more than 65535 cells, the 32 spare ones included
    CodeTooLarge,      // the code does not fit the emitter's buffer
    MissingLabel,      // a jump to a block that has no code
    PlacementFailed,   // no executable memory
};
const char *ssa_refusal_message(SsaRefusal r);

// Code before placement.
struct SsaCode {
    std::vector<uint8_t> bytes;
    uint16_t slot_count = 0;            // max(parameters + 32, cells in use)
    ResultKind result = ResultKind::I64;  // I32 for an Int 32 result type
};

// Everything of translate_ssa except placement, with the loop-head alignment
// given (32 with AVX-512F, else 16): tests pin bytes through it. Rewrites
// the function in place: the passes, phi lowering, the spill pairs of
// live-range splitting.
types::Result<SsaCode, SsaRefusal> compile_ssa(FlatIrFunction &function, size_t loop_alignment);

// The SSA road's back end: a well-formed integer function, as the pass
// driver left it (the emitter runs no pass of its own), to code in the
// calling thread's arena, following the engine's integer semantics (a zero
// divisor stops the run through the error cell). `out` becomes Code, or
// Failed with nothing else written when the function is refused or cannot be
// placed; the caller then takes another road.
void translate_ssa(TranslatedFn &out, FlatIrFunction &function);

// ---- Fallback lowering ------------------------------------------------------

// Why a function has no faithful instruction list. Messages in
// lowering_refusal_message.
enum class LoweringRefusal : uint8_t {
    BlockArguments,      // a Jump or Branch argument, or a block parameter
    Phi,                 // a phi (the emitter lowers its own before it can fail)
    MissingTarget,       // a Jump or Branch naming no block
    NoMeaning,           // an Ext* kind; a Store or Load outside the emitter's split pair
    MissingDestination,  // a defining kind without a destination
    TooManySlots,        // more than 65535 - 32 slots
};
const char *lowering_refusal_message(LoweringRefusal r);

// The index of `name` in the callee table, appending it on first use.
size_t intern_name(const std::string &name, std::vector<std::string> &table,
                   std::unordered_map<std::string, size_t> &index);

// Turns a function back into a slot-based instruction list for the baseline
// translator: every value gets a slot at its first appearance (parameters
// first), blocks follow a depth-first walk from the entry (unreached blocks
// after it, in list order), control flow becomes Jump/JumpIfFalse, the
// emitter's spill store/reload pair (hint_b 1 and 2) becomes nothing, and
// integer, bool and zero constant loads whose slot nothing reads are dropped.
types::Result<types::CompiledFn, LoweringRefusal> flat_ir_to_compiled_fn(const FlatIrFunction &function);

// ---- Pass driver ------------------------------------------------------------

// The emitter the driver calls; tests pass one that fails to reach the
// fallback.
using SsaEmitFn = void (*)(TranslatedFn &out, FlatIrFunction &function);

// Value numbering with copy propagation, block-local: in each block, a BinOp
// or UnOp whose operation and operands (read through the copies this step
// made) repeat an earlier one of the block becomes a Copy of it. No-cse
// instructions keep their kind; their operands are still rewritten.
void number_values(FlatIrFunction &function, DigestFn digest = types::siphash13);

// Block layout: chains blocks along their heaviest edges (a back jump 100,
// a branch's then edge 10, a forward jump 5, its else edge 3) and lists them
// by a walk from the entry; blocks not reached follow in list order. A
// function of one block is left as it is.
void layout_blocks(FlatIrFunction &function);

// Compiles a function in place: SCCP, value numbering, GVN, LICM, layout,
// then the emitter; when the emitter refuses, the lowered list through the
// baseline translator, whose record then reads its result as the function's
// Int 32 or Int 64 result type says. Failed when both roads fail. With the
// pass checks on, verifies the function after every pass (a function
// well-formed on entry that a pass breaks is an invariant failure).
TranslatedFn translate_from_ir(FlatIrFunction &function, SsaEmitFn emit = translate_ssa);

// The pass checks: on when the environment variable TQ_SSA_CHECKS is "1"
// (the test runs set it), read once per process.
bool ssa_pass_checks();

// ---- Lifting ----------------------------------------------------------------

// One block in well-formed SSA computing what the trace computes, or nothing
// for a trace that has no such form (floats, jumps, memory-writing and
// calling kinds, codes without meaning, slots of 65503 or more; see lift.cpp).
std::optional<FlatIrFunction> lift_trace(std::span<const types::Instr> code);

// Which road produced a record of compile_trace_ssa / translate_from_ir.
// Counted per thread, for tests.
enum class SsaRoad : uint8_t { Emitter = 0, Fallback = 1, Baseline = 2 };
uint64_t ssa_road_count(SsaRoad road);
void note_ssa_road(SsaRoad road);

}  // namespace phase3_jit
