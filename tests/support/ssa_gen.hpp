// Seeded random well-formed flat SSA functions, for property tests of the
// SSA passes and of code emitted from the form (seed sets: fuzz_seeds() in
// trace_gen.hpp, TQ_FUZZ_SEEDS / TQ_FUZZ_SEED_BASE).
//
// Straight functions may have no parameters; other shapes get at least one.
// Every function passes verify_ssa, uses only what ssa_interp computes
// (BinOp codes 0..20, UnOp codes 0..3 and 11, the carried-only kinds it
// gives 0) and ends well inside the interpreter's step limit for any
// arguments: loops count a counter from 0 to a bound of at most 7.
// Divisions read arbitrary values, so DivisionByZero is a normal outcome.
//
// What each shape holds, besides random instructions in every block that
// read values of dominating blocks (repeats of earlier expressions
// included, also across sibling blocks, so value numbering finds work):
//   Straight     one block ending in a Return.
//   Diamond      entry -> then / else -> join; the join takes the arms'
//                values through block parameters, through a Phi, or through
//                a Branch whose two sides name the join with different
//                arguments.
//   CountedLoop  entry -> header(i, acc) -> body -> header, header -> exit.
//   NestedLoop   a counted loop inside the body of another.
//   SelfLoop     a block that branches to itself with new arguments, then
//                to an exit block.
//   Unreachable  a counted loop or diamond plus a block no jump names, which
//                jumps into the function.
//   DuplicateIds a diamond arm or loop body carried twice under one id (a
//                second block with its own values and the same successors),
//                placed before or after the first.
// Block ids are distinct small numbers in no particular order, and the block
// list is shuffled (the entry is found by id).
#pragma once

#include <cstdint>
#include <vector>

#include "phase3_jit/ssa/flat_ir.hpp"

namespace tqtest {

enum class SsaShape : uint8_t { Straight, Diamond, CountedLoop, NestedLoop, SelfLoop, Unreachable, DuplicateIds };
inline constexpr SsaShape kSsaShapes[] = {SsaShape::Straight,  SsaShape::Diamond,     SsaShape::CountedLoop,
                                          SsaShape::NestedLoop, SsaShape::SelfLoop,   SsaShape::Unreachable,
                                          SsaShape::DuplicateIds};
const char *ssa_shape_name(SsaShape s);

struct SsaGenOptions {
    SsaShape shape = SsaShape::Straight;
    uint32_t param_count = 2;
    size_t ops_per_block = 8;  // random instructions per block, at most
    // The kinds only carried through the passes (Load, Store, Call, the Ext*
    // kinds, ...); code emitters refuse most of them.
    bool carried_kinds = true;
    // Integer constants typed Int of 8, 16 or 32 bits (values and results
    // still 64-bit: the type never narrows).
    bool narrow_int_types = false;
};

phase3_jit::FlatIrFunction random_ssa_function(uint64_t seed, const SsaGenOptions &opts = {});

// Edge-heavy argument values (random_args of trace_gen.hpp, as integers).
std::vector<int64_t> random_ssa_args(uint64_t seed, size_t n);

}  // namespace tqtest
