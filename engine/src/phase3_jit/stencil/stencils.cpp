// The stencil table: each stencil is its bytes (disassembly above them) and its
// holes. Placeholders are CE FA ED FE (32-bit holes) and CE FA ED FE BA DE FA CE
// (the 64-bit hole); Return's slot hole holds zeros. Holes are listed in the
// order the road fills them: for operations lhs/src first, dst last.
#include "phase3_jit/stencil/stencils.hpp"

#include <algorithm>
#include <array>

#include "phase3_jit/codegen/guarded_division.hpp"
#include "phase3_jit/exec.hpp"

namespace phase3_jit {

namespace {

using H = HoleKind;

// The placeholder of a 32-bit hole.
#define TQ_D32 0xCE, 0xFA, 0xED, 0xFE

// mov eax, imm32 ; mov [rdi+d], rax
constexpr uint8_t kImm32Zx[] = {0xB8, TQ_D32, 0x48, 0x89, 0x87, TQ_D32};
constexpr Hole kImm32ZxHoles[] = {{1, H::Imm32}, {8, H::SlotDisp}};

// mov rax, simm32 ; mov [rdi+d], rax
constexpr uint8_t kImm32Sx[] = {0x48, 0xC7, 0xC0, TQ_D32, 0x48, 0x89, 0x87, TQ_D32};
constexpr Hole kImm32SxHoles[] = {{3, H::Imm32}, {10, H::SlotDisp}};

// mov rax, [rdi+src] ; mov [rdi+dst], rax
constexpr uint8_t kCopy[] = {0x48, 0x8B, 0x87, TQ_D32, 0x48, 0x89, 0x87, TQ_D32};
constexpr Hole kCopyHoles[] = {{3, H::SlotDisp}, {10, H::SlotDisp}};

// mov rax, [rdi+src] ; neg rax ; mov [rdi+dst], rax
constexpr uint8_t kNeg[] = {0x48, 0x8B, 0x87, TQ_D32, 0x48, 0xF7, 0xD8, 0x48, 0x89, 0x87, TQ_D32};
constexpr Hole kUnaryHoles[] = {{3, H::SlotDisp}, {13, H::SlotDisp}};

// mov rax, [rdi+src] ; test rax, rax ; sete al ; movzx rax, al ; mov [rdi+dst], rax
constexpr uint8_t kNot[] = {0x48, 0x8B, 0x87, TQ_D32, 0x48, 0x85, 0xC0, 0x0F, 0x94, 0xC0,
                            0x48, 0x0F, 0xB6, 0xC0, 0x48, 0x89, 0x87, TQ_D32};
constexpr Hole kNotHoles[] = {{3, H::SlotDisp}, {20, H::SlotDisp}};

// Guarded division (codegen/guarded_division.hpp), leaving by ret. A zero
// divisor stores DivisionByZero (1) in the error cell and returns; a divisor
// of -1 never reaches idiv (MIN / -1 would trap), the quotient is the wrapped
// negation and the remainder 0.
//   0  mov rax, [rdi+lhs]
//   7  mov rcx, [rdi+rhs]
//  14  test rcx, rcx
//  17  jne 28
//  19  mov qword [rdi-8], 1
//  27  ret
//  28  cmp rcx, -1
//  32  jne 39
//  34  neg rax              (rem: xor rdx, rdx)
//  37  jmp 44
//  39  cqo
//  41  idiv rcx
//  44  mov [rdi+dst], rax   (rem: rdx)
constexpr CodePiece division_stencil(uint8_t op) {
    CodePiece p;
    p.add({0x48, 0x8B, 0x87, TQ_D32, 0x48, 0x8B, 0x8F, TQ_D32});
    p.add(guarded_division(op, {DivExit::Return, static_cast<int8_t>(kErrorCellDisp), kErrDivisionByZero},
                           RemainderMove::KeepInRdx));
    p.add({0x48, 0x89, static_cast<uint8_t>(op == kOpRem ? 0x97 : 0x87), TQ_D32});
    return p;
}
constexpr CodePiece kDivPiece = division_stencil(kOpDiv);
constexpr CodePiece kRemPiece = division_stencil(kOpRem);
static_assert(kDivPiece.n == 51 && kRemPiece.n == 51);
constexpr std::span<const uint8_t> kDiv{kDivPiece.b, kDivPiece.n};
constexpr std::span<const uint8_t> kRem{kRemPiece.b, kRemPiece.n};
constexpr Hole kDivHoles[] = {{3, H::SlotDisp}, {10, H::SlotDisp}, {47, H::SlotDisp}};

// mov rax, [rdi+lhs] ; mov rcx, [rdi+rhs] ; <op rax, rcx> ; mov [rdi+dst], rax
#define TQ_BINARY(b0, b1, b2) \
    {0x48, 0x8B, 0x87, TQ_D32, 0x48, 0x8B, 0x8F, TQ_D32, b0, b1, b2, 0x48, 0x89, 0x87, TQ_D32}
constexpr uint8_t kAnd[] = TQ_BINARY(0x48, 0x21, 0xC8);  // and rax, rcx
constexpr uint8_t kOr[] = TQ_BINARY(0x48, 0x09, 0xC8);   // or rax, rcx
constexpr uint8_t kXor[] = TQ_BINARY(0x48, 0x31, 0xC8);  // xor rax, rcx
constexpr uint8_t kShl[] = TQ_BINARY(0x48, 0xD3, 0xE0);  // shl rax, cl (count mod 64)
constexpr uint8_t kShr[] = TQ_BINARY(0x48, 0xD3, 0xF8);  // sar rax, cl (count mod 64)
constexpr uint8_t kAdd[] = TQ_BINARY(0x48, 0x01, 0xC8);  // add rax, rcx
constexpr uint8_t kSub[] = TQ_BINARY(0x48, 0x29, 0xC8);  // sub rax, rcx
#undef TQ_BINARY
constexpr Hole kBinaryHoles[] = {{3, H::SlotDisp}, {10, H::SlotDisp}, {20, H::SlotDisp}};

// mov rax, [rdi+lhs] ; mov rcx, [rdi+rhs] ; imul rax, rcx ; mov [rdi+dst], rax
constexpr uint8_t kMul[] = {0x48, 0x8B, 0x87, TQ_D32, 0x48, 0x8B, 0x8F, TQ_D32,
                            0x48, 0x0F, 0xAF, 0xC1, 0x48, 0x89, 0x87, TQ_D32};
constexpr Hole kMulHoles[] = {{3, H::SlotDisp}, {10, H::SlotDisp}, {21, H::SlotDisp}};

// mov rax, [rdi+lhs] ; mov rcx, [rdi+rhs] ; cmp rax, rcx ; set<cc> al ;
// movzx rax, al ; mov [rdi+dst], rax
#define TQ_COMPARE(cc)                                                                   \
    {0x48, 0x8B, 0x87, TQ_D32, 0x48, 0x8B, 0x8F, TQ_D32, 0x48, 0x39, 0xC8, 0x0F, cc, 0xC0, \
     0x48, 0x0F, 0xB6, 0xC0, 0x48, 0x89, 0x87, TQ_D32}
constexpr uint8_t kLt[] = TQ_COMPARE(0x9C);  // setl
constexpr uint8_t kEq[] = TQ_COMPARE(0x94);  // sete
#undef TQ_COMPARE
constexpr Hole kCompareHoles[] = {{3, H::SlotDisp}, {10, H::SlotDisp}, {27, H::SlotDisp}};

// mov rax, [rdi+src] ; ret
constexpr uint8_t kReturn[] = {0x48, 0x8B, 0x87, 0x00, 0x00, 0x00, 0x00, 0xC3};
constexpr Hole kReturnHoles[] = {{3, H::SlotDisp}};

// jmp rel32
constexpr uint8_t kJump[] = {0xE9, TQ_D32};
constexpr Hole kJumpHoles[] = {{1, H::Rel32}};

// mov rax, [rdi+cond] ; test rax, rax ; je/jne rel32
constexpr uint8_t kJumpIfFalse[] = {0x48, 0x8B, 0x87, TQ_D32, 0x48, 0x85, 0xC0, 0x0F, 0x84, TQ_D32};
constexpr uint8_t kJumpIfTrue[] = {0x48, 0x8B, 0x87, TQ_D32, 0x48, 0x85, 0xC0, 0x0F, 0x85, TQ_D32};
constexpr Hole kCondJumpHoles[] = {{3, H::SlotDisp}, {12, H::Rel32}};

// movabs rax, imm64 ; mov [rdi+d], rax
constexpr uint8_t kImm64[] = {0x48, 0xB8, 0xCE, 0xFA, 0xED, 0xFE, 0xBA, 0xDE, 0xFA, 0xCE,
                              0x48, 0x89, 0x87, TQ_D32};
constexpr Hole kImm64Holes[] = {{2, H::Imm64}, {13, H::SlotDisp}};

// xor rax, rax ; mov [rdi+d], rax
constexpr uint8_t kZero[] = {0x48, 0x31, 0xC0, 0x48, 0x89, 0x87, TQ_D32};
constexpr Hole kZeroHoles[] = {{6, H::SlotDisp}};

#undef TQ_D32

constexpr Stencil kStencils[] = {
    {kStImm32Zx, kImm32Zx, kImm32ZxHoles},
    {kStImm32Sx, kImm32Sx, kImm32SxHoles},
    {kStCopy, kCopy, kCopyHoles},
    {kStStore, kCopy, kCopyHoles},
    {kStNeg, kNeg, kUnaryHoles},
    {kStNot, kNot, kNotHoles},
    {kStDiv, kDiv, kDivHoles},
    {kStRem, kRem, kDivHoles},
    {kStAnd, kAnd, kBinaryHoles},
    {kStOr, kOr, kBinaryHoles},
    {kStXor, kXor, kBinaryHoles},
    {kStShl, kShl, kBinaryHoles},
    {kStShr, kShr, kBinaryHoles},
    {kStLt, kLt, kCompareHoles},
    {kStEq, kEq, kCompareHoles},
    {kStAdd, kAdd, kBinaryHoles},
    {kStSub, kSub, kBinaryHoles},
    {kStMul, kMul, kMulHoles},
    {kStReturn, kReturn, kReturnHoles},
    {kStJump, kJump, kJumpHoles},
    {kStJumpIfFalse, kJumpIfFalse, kCondJumpHoles},
    {kStJumpIfTrue, kJumpIfTrue, kCondJumpHoles},
    {kStBool, kImm32Zx, kImm32ZxHoles},
    {kStF32Bits, kImm32Zx, kImm32ZxHoles},
    {kStImm64, kImm64, kImm64Holes},
    {kStZero, kZero, kZeroHoles},
    {kStLoad, kCopy, kCopyHoles},
};
static_assert(std::size(kStencils) == 27);

constexpr bool sorted_by_key() {
    for (size_t i = 1; i < std::size(kStencils); ++i)
        if (kStencils[i - 1].key >= kStencils[i].key) return false;
    return true;
}
static_assert(sorted_by_key(), "find_stencil searches by key");

constexpr size_t hole_width(HoleKind k) { return k == HoleKind::Imm64 ? 8 : 4; }

// Every hole lies inside its stencil and no two overlap.
constexpr bool holes_fit() {
    for (const Stencil &s : kStencils) {
        size_t end = 0;
        for (const Hole &h : s.holes) {
            if (h.offset < end || h.offset + hole_width(h.kind) > s.code.size()) return false;
            end = h.offset + hole_width(h.kind);
        }
    }
    return true;
}
static_assert(holes_fit());

}  // namespace

std::span<const Stencil> all_stencils() { return kStencils; }

const Stencil *find_stencil(uint8_t key) {
    auto it = std::lower_bound(std::begin(kStencils), std::end(kStencils), key,
                               [](const Stencil &s, uint8_t k) { return s.key < k; });
    return it != std::end(kStencils) && it->key == key ? &*it : nullptr;
}

}  // namespace phase3_jit
