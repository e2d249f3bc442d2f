// The guarded signed division: the one sequence the stencils, the full path
// and the SSA emitter divide rax by rcx with (BinOp Div 3, Rem 4 and floor
// division 20), built at compile time so the stencil table stays constexpr
// data.
//
//   test rcx, rcx; jne L0                  the zero-divisor check
//   mov qword [rdi + cell], code           the error the caller's record reads
//   ret | jmp rel32                        leave (the rel32 patched by the caller)
//   L0: cmp rcx, -1; jne L1                idiv would trap on MIN / -1:
//   <minus one>; jmp done                  neg rax (MIN stays MIN), or remainder 0
//   L1: cqo; idiv rcx; <tail>              quotient in rax, remainder in rdx
//   done:
//
// <tail> is nothing for Div; for Rem the move of rdx to rax (or nothing when
// the caller takes the remainder from rdx); for floor division one less when
// the remainder is non-zero and its sign differs from the divisor's:
//   test rdx, rdx; je done; xor rdx, rcx; jns done; sub rax, 1
// Registers: rax, rcx and rdx only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>

#include "types/types.hpp"

namespace phase3_jit {

// The BinOp codes of the division family.
inline constexpr uint8_t kOpDiv = 3, kOpRem = 4, kOpFloorDiv = types::kBinOpFloorDiv;

// A short run of fixed machine code built in a constant expression.
struct CodePiece {
    static constexpr size_t kMax = 64;
    uint8_t b[kMax] = {};
    uint8_t n = 0;
    // Offset of the rel32 of the zero-divisor exit's jmp, or 0 when the
    // piece has none (DivExit::Return, or no check).
    uint8_t exit_rel32 = 0;

    constexpr void add(std::initializer_list<uint8_t> bytes) {
        for (uint8_t v : bytes) b[n++] = v;
    }
    constexpr void add(const CodePiece &p) {
        for (size_t i = 0; i < p.n; ++i) b[n++] = p.b[i];
    }
    std::span<const uint8_t> span() const { return {b, n}; }
};

// How code leaves on a zero divisor, after it stored the error code in the
// error cell: `ret` in place (a stencil, whose code may end anywhere) or a
// `jmp rel32` to the function's one exit, which the caller patches.
enum class DivExit : uint8_t { Return, Jump };

// Where a remainder ends up. The stencils leave it in rdx (the -1 case then
// clears rdx) and store it from there; the full path and the SSA emitter
// move it to rax, each with its own encoding of `mov rax, rdx`, kept so that
// neither road's code changes.
enum class RemainderMove : uint8_t {
    KeepInRdx,  // nothing after idiv
    MovRegRm,   // 48 8B C2 (the full path)
    MovRmReg,   // 48 89 D0 (the SSA emitter)
};

// The store of the error and the exit on a zero divisor: the cell's
// displacement from rdi (a signed byte) and the code stored there.
struct ZeroDivisorExit {
    DivExit how;
    int8_t error_cell;
    uint8_t error_code;
};

// test rcx, rcx; jne over; mov qword [rdi + cell], code; ret | jmp rel32.
constexpr CodePiece zero_divisor_check(ZeroDivisorExit exit) {
    CodePiece p;
    const bool jump = exit.how == DivExit::Jump;
    p.add({0x48, 0x85, 0xC9});                                               // test rcx, rcx
    p.add({0x75, static_cast<uint8_t>(jump ? 13 : 9)});                      // jne over
    p.add({0x48, 0xC7, 0x47, static_cast<uint8_t>(exit.error_cell), exit.error_code, 0, 0, 0});
    if (jump) {
        p.add({0xE9});
        p.exit_rel32 = p.n;
        p.add({0, 0, 0, 0});
    } else {
        p.add({0xC3});
    }
    return p;
}

// cqo; idiv rcx; <tail>: the division of rax by a divisor in rcx that is
// neither 0 nor -1. `op` is one of the family (anything else is taken as Div).
constexpr CodePiece idiv_rcx(uint8_t op, RemainderMove rem) {
    CodePiece p;
    p.add({0x48, 0x99, 0x48, 0xF7, 0xF9});  // cqo; idiv rcx
    if (op == kOpRem && rem == RemainderMove::MovRegRm) p.add({0x48, 0x8B, 0xC2});
    if (op == kOpRem && rem == RemainderMove::MovRmReg) p.add({0x48, 0x89, 0xD0});
    if (op == kOpFloorDiv) {
        p.add({0x48, 0x85, 0xD2, 0x74, 0x09});  // test rdx, rdx; je done
        p.add({0x48, 0x33, 0xD1, 0x79, 0x04});  // xor rdx, rcx; jns done
        p.add({0x48, 0x83, 0xE8, 0x01});        // sub rax, 1
    }
    return p;
}

// The whole guarded sequence of the header comment for BinOp code `op`.
constexpr CodePiece guarded_division(uint8_t op, ZeroDivisorExit exit, RemainderMove rem) {
    CodePiece minus_one;
    if (op != kOpRem) minus_one.add({0x48, 0xF7, 0xD8});                         // neg rax
    else if (rem == RemainderMove::KeepInRdx) minus_one.add({0x48, 0x31, 0xD2});  // xor rdx, rdx
    else minus_one.add({0x31, 0xC0});                                       // xor eax, eax
    const CodePiece tail = idiv_rcx(op, rem);

    CodePiece p = zero_divisor_check(exit);
    p.add({0x48, 0x83, 0xF9, 0xFF});                                         // cmp rcx, -1
    p.add({0x75, static_cast<uint8_t>(minus_one.n + 2)});                    // jne L1
    p.add(minus_one);
    p.add({0xEB, tail.n});                                                   // jmp done
    p.add(tail);
    return p;
}

}  // namespace phase3_jit
