// The stencil table and the stencil road of the baseline translator.
//
// A stencil is a fixed piece of x86-64 code with holes. The road copies one
// stencil per instruction and fills the holes with the instruction's constant,
// its slots' displacements and its jump targets. Every stencil works through
// memory: rdi is the slot array (slot k at [rdi + 8k]); rax, rcx and rdx are the
// only registers written. The cell at [rdi - 8] is the error cell (exec.hpp).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "types/result.hpp"
#include "types/types.hpp"

namespace phase3_jit {

// What fills a hole.
enum class HoleKind : uint8_t {
    Imm32 = 0,     // the instruction's constant, low 32 bits
    Imm64 = 1,     // the instruction's constant, all 64 bits
    Rel32 = 4,     // displacement to a jump target's label (from the hole's end)
    SlotDisp = 6,  // the next slot operand x 8, as a 32-bit displacement
};

struct Hole {
    uint8_t offset;
    HoleKind kind;
};

// Stencil keys. 4, 36, 37 and 40 repeat the bytes of 3 and 1 under the key of
// the instruction that uses them.
enum StencilKey : uint8_t {
    kStImm32Zx = 1,      // slot := zero-extended imm32
    kStImm32Sx = 2,      // slot := sign-extended imm32
    kStCopy = 3,         // Move, Op12
    kStStore = 4,        // Store
    kStNeg = 5,
    kStNot = 6,          // logical
    kStDiv = 7,          // guarded signed quotient
    kStRem = 8,          // guarded signed remainder
    kStAnd = 9,
    kStOr = 10,
    kStXor = 11,
    kStShl = 12,
    kStShr = 13,         // arithmetic
    kStLt = 14,
    kStEq = 15,
    kStAdd = 16,
    kStSub = 17,
    kStMul = 18,
    kStReturn = 32,
    kStJump = 33,
    kStJumpIfFalse = 34,
    kStJumpIfTrue = 35,
    kStBool = 36,        // LoadBool
    kStF32Bits = 37,     // float constants never take this road; kept for the key space
    kStImm64 = 38,
    kStZero = 39,
    kStLoad = 40,        // Load
};

struct Stencil {
    uint8_t key;
    std::span<const uint8_t> code;
    std::span<const Hole> holes;  // in the order they are filled
};

// All stencils, ordered by key.
std::span<const Stencil> all_stencils();

// The stencil of a key, or nullptr.
const Stencil *find_stencil(uint8_t key);

// ---- The stencil road ------------------------------------------------------

// Why the road did not produce code.
enum class StencilRefusal : uint8_t {
    NoStencil,       // some instruction has no stencil: the full path takes the trace
    FloatCode,       // a float constant or operation: the full path takes the trace
    JumpOutOfRange,  // a jump target outside 0..n: the compile fails
};

struct StencilCode {
    std::vector<uint8_t> bytes;
    std::vector<uint32_t> labels;  // n + 1 code offsets; labels[n] is the shared exit
};

// Copies and patches the stencils of a whole trace. Pure: no placement.
// Reaching the end of the trace, or a jump to n, returns 0; the exit is
// `31 C0 C3` when it can be reached that way and `C3` otherwise.
types::Result<StencilCode, StencilRefusal> compile_stencils(std::span<const types::Instr> code);

}  // namespace phase3_jit
