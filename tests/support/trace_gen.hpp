// Seeded random traces for differential tests of the compiling roads.
//
// Seed sets: CI runs a fixed set (fuzz_seeds() gives 200 seeds starting at 1).
// A longer run is one variable away:
//     TQ_FUZZ_SEEDS=20000 scripts/dev-test.sh        (number of seeds)
//     TQ_FUZZ_SEED_BASE=777 ...                      (first seed, default 1)
// A failing seed reproduces with TQ_FUZZ_SEEDS=1 TQ_FUZZ_SEED_BASE=<seed>;
// format_trace() prints the trace for the failure message.
//
// Every generated trace is admitted by every road (refusal_reason() is empty),
// is modelled by the reference evaluator (unmodelled_reason() is empty) and
// finishes well inside the evaluator's default step limit for any arguments.
// How the generator keeps that promise:
//   - every slot gets one class up front (parameters and loop counters are
//     integer, except a parameter that entry_floats reuses as a float); every
//     slot that is not a parameter is written at the start, or (entry_floats)
//     first written by an update that reads it, so each read sees writers of
//     one class only (the entry value of a slot that is not a parameter is no
//     writer);
//   - all Return instructions of a trace read float slots, or all read integer
//     slots;
//   - loops are counted: a dedicated counter slot starts at 0..5, is tested
//     before the body and decremented by a dedicated "one" slot at the bottom,
//     with a backward JumpIfTrue; the body never writes either slot (with
//     pass_shapes also a while-loop ending in a backward Jump, and a do-while
//     loop without the test whose counter starts at 1..5);
//   - branches jump forward only (if/else, early Return, jump to the end n);
//   - float operands meet only the operations with a settled float meaning, and
//     an F32 slot never meets an integer slot, nor an F64 slot in a binary
//     operation (while the rounds of the class analysis leave the F64 operand
//     unknown, the F32 one would make the result F32 and the writers of an F64
//     slot disagree).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "types/types.hpp"

namespace tqtest {

struct TraceGenOptions {
    bool allow_float = true;     // F64 and F32 slots, float ops and functions
    bool allow_branches = true;  // if/else, early returns, jumps to the end
    bool allow_loops = true;     // counted loops (up to two deep)
    bool allow_div = true;       // Div, Rem, floor division (code 20); divisors
                                 // may be zero, and constant divisors include
                                 // 0, +-1, 2^k, 7, INT64_MIN, INT64_MAX
    // Only what the stencil road's table covers: integer loads, copies, BinOp
    // codes 0..10 and 12 (plus 3 and 4 with allow_div), UnOp Neg and Not, the
    // jumps, Return and ReturnVoid. Implies no floats.
    bool stencil_vocabulary = false;
    // Integer slots and operations only (every integer op code).
    bool integer_only = false;
    size_t max_len = 40;          // instruction budget (a soft bound: the
                                  // prologue and structure may add a few)
    uint16_t param_count = 2;     // slots 0 .. param_count-1 are parameters
    uint16_t slot_count = 10;     // slots used: 0 .. slot_count-1 (> param_count)
    // Statement and loop forms the rewriting passes look for, mixed into the
    // usual ones: loop-invariant operations, repeated operations (operands
    // exchanged or not), products by constant powers of two, copy chains
    // (Move/Load/Store pairs, a constant copied at once), definitions of a
    // slot that nothing reads (divisions included), pairs of constants folded
    // by an operation, while-loops with an unconditional back edge, do-while
    // loops of one to five trips, and induction variables with products of
    // them.
    bool pass_shapes = false;
    // Append one instruction that every road refuses (for testing the refusal
    // paths); the trace is then no longer admitted.
    bool salt_refused = false;
    // Traffic between parameter slots: copies (Move, Load, Store, Op12) from a
    // higher slot into a lower one and the reverse, swaps and rotations through
    // a third slot, operations that read parameters and overwrite others. The
    // trace may start with any integer statement (the non-parameter integer
    // slots are not all loaded up front: they start at 0), so every kind turns
    // up at every position, the first one included.
    bool param_traffic = false;
    // Counted loops in the form the loop optimiser recognises, nested up to
    // three deep, at most five per trace (one nest always, a second one mixed
    // into the usual statements):
    //     iv := lo (LoadI64, or a Move of a slot loaded by LoadZero)
    //     n := hi
    //   head: c := iv Lt n; JumpIfFalse c -> exit
    //     body: affine Load/Store subscripts (iv times a constant, plus a
    //           constant or an outer iv), reductions s := s + x / s := s * x
    //           between a Load and a Store of s, integer operations, inner loops
    //     LoadI64 t := step; iv := iv + t          (form 1)
    //  or LoadI64|LoadI32 t := step; u := iv + t; Move iv := u   (form 2)
    //     Jump head
    //   exit:
    // The increment sits at the bottom, or at the top of the body (then every
    // loop of a nest has its own induction variable in the analysis). Near
    // misses: the bound rewritten in the body, a step of 0 or a negative step
    // (those loops end through a separate counter tested at the top of the
    // body). The loops use slots of their own (one set per nesting level),
    // appended after slot_count, all integer, written first by LoadZero.
    bool scop_loops = false;
    // With scop_loops: in about half of the nests one level runs 8 to 100
    // times instead of at most 5, so that loops long enough to strip-mine
    // and unroll occur; the other levels keep their short counts.
    bool scop_long_trips = false;
    // Entry values that are no writers (with floats): three in four of the float
    // slots that are not parameters get no initial load. Each is a float
    // accumulator whose first write reads it (s := s op x, straight or in a
    // counted loop of 0 to 5 trips), so its first read sees the +0.0 every
    // such slot starts with. Some parameter slots are dead on entry instead:
    // a float is loaded into them before anything reads them, so the caller's
    // argument is never seen. Float statements update their destination in
    // place (d := d op x) more often.
    bool entry_floats = false;
};

std::vector<types::Instr> random_trace(uint64_t seed, const TraceGenOptions &opts = {});

// Options of the parameter-traffic shape for one seed: param_count drawn from
// 0 to 12 (the caller passes an argument for every parameter slot), a few
// slots beyond them, floats mixed into most traces (so integer traces reach the
// full path too), the stencil road's vocabulary in some, loops and branches in
// some, and in half of those with floats the entry values of entry_floats
// (float accumulators without an initial load, parameters reused as floats).
TraceGenOptions param_traffic_options(uint64_t seed);

// Integer traces of 4 to 23 instructions over slots 0..4 whose jumps land
// anywhere in 0..n: into loops, backward from anywhere, onto themselves. They
// are admitted and modelled but may run forever: run them with a step limit.
std::vector<types::Instr> random_jumpy_trace(uint64_t seed);

// `code` with one reason for the translator to refuse it inserted at a random
// position (drawn from `seed`), every jump of `code` kept on its target:
//   0  a jump below 0 (plain or conditional)
//   1  a jump past the end (plain or conditional)
//   2  an operation with no float meaning on a float slot of its own
//   3  a Return of a float slot of its own (refused where the trace returns
//      an integer somewhere)
//   4  MatMul, or BinOp code 21
// `kind` picks one of them; by default it is drawn from the seed too.
std::vector<types::Instr> with_refusal(std::vector<types::Instr> code, uint64_t seed, int kind = -1);

// n argument cells, edge-heavy: 0, +-1, INT64_MIN, INT64_MAX, small values,
// powers of two and their neighbours, large random values.
std::vector<uint64_t> random_args(uint64_t seed, size_t n);

// The seed set of this run (see the top of this file); ci_count is the number
// used when TQ_FUZZ_SEEDS is not set.
std::vector<uint64_t> fuzz_seeds(size_t ci_count = 200);

// A small deterministic generator (splitmix64) for tests that need their own
// random values.
struct SplitMix {
    uint64_t state;
    explicit SplitMix(uint64_t seed) : state(seed) {}
    uint64_t next();
    uint64_t below(uint64_t n) { return n ? next() % n : 0; }  // 0 .. n-1
    bool chance(unsigned percent) { return below(100) < percent; }
};

}  // namespace tqtest
