// Pieces of instruction lists the matrix-multiply builders share (private to
// them): the address arithmetic of row-major f32 matrices. Each piece writes
// exactly the instructions its comment lists.
#pragma once

#include "x86_emitter/kernel_assembler.hpp"

namespace x86_emitter::matmul_pieces {

// rax = address of A(i, p) when row_a holds i·k·4:
// mov rax, p; shl rax, 2; add rax, row_a; add rax, mat_a.
inline void a_element(KernelAssembler &a, const Xbyak::Reg64 &p, const Xbyak::Reg64 &row_a,
                      const Xbyak::Reg64 &mat_a) {
    a.mov(a.rax, p);
    a.shl(a.rax, 2);
    a.add(a.rax, row_a);
    a.add(a.rax, mat_a);
}

// rax = address of element (row, byte_col / 4) of a matrix with `stride`
// columns: mov rax, row; imul rax, stride; shl rax, 2; add rax, byte_col;
// add rax, base.
inline void element_at_byte_column(KernelAssembler &a, const Xbyak::Reg64 &row, const Xbyak::Reg64 &stride,
                                   const Xbyak::Reg64 &byte_col, const Xbyak::Reg64 &base) {
    a.mov(a.rax, row);
    a.imul(a.rax, stride);
    a.shl(a.rax, 2);
    a.add(a.rax, byte_col);
    a.add(a.rax, base);
}

}  // namespace x86_emitter::matmul_pieces
