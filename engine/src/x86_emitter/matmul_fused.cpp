// The fused matmul + bias + ReLU kernel, AVX2 + FMA (contract in
// matmul.hpp): `FusedMatmulFn`, bias the seventh argument (on the stack, read
// at [rbp+16]). C accumulates in memory: C is cleared, then for each row i and
// each p the row A(i, p)·B(p, ·) is added to row i of C; after row i's p loop
// the bias is added and the row rectified:
//     C(i, j) = max(sum_p A(i, p)·B(p, j) + bias[j], 0).
// max keeps the zero as its last operand (maxps/maxss give their second
// operand when either is a NaN), so a NaN sum gives 0. The kernel returns 0.
//
// The list, registers included, is its output format:
//   push rbp; mov rbp, rsp; push rbx; push r12 ... push r15
//   mov rax, [rbp+16]; mov rbx, rax (bias); mov r10, rcx (m); mov r11, r9 (k);
//   mov r12, rdi (a); mov r13, rsi (b); mov r14, rdx (c); mov r15, r8 (n)
//   vxorps ymm0, ymm0, ymm0; mov rdi, r10; imul rdi, r15 (m·n); xor rsi, rsi
//   Z8:   mov rax, rdi; shl rax, 2; sub rax, 32; cmp rsi, rax; jge Z1S
//         lea rax, [r14+rsi]; vmovups [rax], ymm0; add rsi, 32; jmp Z8
//   Z1S:  mov rax, rdi; shl rax, 2
//   Z1:   cmp rsi, rax; jge START; lea rcx, [r14+rsi]; movss [rcx], xmm0;
//         add rsi, 4; jmp Z1
//   START: xor rdi, rdi
//   ROW:  cmp rdi, r10; jge DONE; xor r9, r9
//   KP:   cmp r9, r11; jge BIAS
//         ymm0 = A(i, p) broadcast; xor r8, r8; mov rcx, r15; shl rcx, 2
//   COL:  while r8 < n·4 - 32 (more than 8 columns remain):
//         ymm2 = B(p, j..); ymm1 = C(i, j..); vfmadd231ps ymm1, ymm0, ymm2;
//         C(i, j..) = ymm1; add r8, 32
//   TAIL: vzeroupper (xmm0 keeps A(i, p)); while r8 < n·4:
//         xmm2 = B(p, j); mulss xmm2, xmm0; xmm1 = C(i, j); addss xmm1, xmm2;
//         C(i, j) = xmm1; add r8, 4
//         add r9, 1; jmp KP
//   BIAS: vxorps ymm3, ymm3, ymm3; xor r8, r8; mov rcx, r15; shl rcx, 2
//   B8:   while r8 < n·4 - 32: ymm2 = bias[j..]; ymm1 = C(i, j..);
//         vaddps ymm1, ymm1, ymm2; vmaxps ymm1, ymm1, ymm3; store; add r8, 32
//   B1:   vzeroupper; while r8 < n·4: the same with movss, addss, maxss;
//         add r8, 4
//         add rdi, 1; jmp ROW
//   DONE: vzeroupper; xor rax, rax; pop r15 ... pop rbp; ret
// rcx is n·4 inside the column loops and the clearing address before them:
// the two uses never overlap. The vzeroupper before each legacy-SSE tail
// avoids an SSE/AVX state transition per row and p: measured at n = 64,
// 0.7 GFLOP/s without it and 7.6 with it (see matmul.cpp).
#include "x86_emitter/kernel_assembler.hpp"
#include "x86_emitter/matmul.hpp"
#include "x86_emitter/matmul_pieces.hpp"

namespace x86_emitter {

namespace {

using Xbyak::Label;
using Xbyak::Reg64;

struct Roles {
    Reg64 row, col_bytes, p, m, k, n, n_bytes, bias, mat_a, mat_b, mat_c;
    explicit Roles(const KernelAssembler &a)
        : row(a.rdi), col_bytes(a.r8), p(a.r9), m(a.r10), k(a.r11), n(a.r15), n_bytes(a.rcx), bias(a.rbx),
          mat_a(a.r12), mat_b(a.r13), mat_c(a.r14) {}
};

// rax = address of C(i, j) for the column byte offset r8.
void c_address(KernelAssembler &a, const Roles &r) {
    matmul_pieces::element_at_byte_column(a, r.row, r.n, r.col_bytes, r.mat_c);
}

// rax = address of B(p, j) for the column byte offset r8.
void b_address(KernelAssembler &a, const Roles &r) {
    matmul_pieces::element_at_byte_column(a, r.p, r.n, r.col_bytes, r.mat_b);
}

// r8 = 0, rcx = n·4: the start of a sweep over the columns of a row.
void start_columns(KernelAssembler &a, const Roles &r) {
    a.xor_(r.col_bytes, r.col_bytes);
    a.mov(r.n_bytes, r.n);
    a.shl(r.n_bytes, 2);
}

// Jumps to `done` unless more than 8 columns remain after r8.
void more_than_eight(KernelAssembler &a, const Roles &r, Label &done) {
    a.mov(a.rax, r.n_bytes);
    a.sub(a.rax, 32);
    a.cmp(r.col_bytes, a.rax);
    a.jge(done);
}

void emit_prologue(KernelAssembler &a) {
    a.prologue({.saved = KernelFrame::kAllSaved, .upper = KernelFrame::Upper::Vzeroupper, .returns_zero = true});
    a.mov(a.rax, a.ptr[a.rbp + 16]);
    a.mov(a.rbx, a.rax);
    a.mov(a.r10, a.rcx);
    a.mov(a.r11, a.r9);
    a.mov(a.r12, a.rdi);
    a.mov(a.r13, a.rsi);
    a.mov(a.r14, a.rdx);
    a.mov(a.r15, a.r8);
}

// C cleared: 8 floats at a time while the offset is below m·n·4 - 32, the
// rest one at a time.
void emit_clear(KernelAssembler &a, Label &start) {
    Label z8, z1s, z1;
    a.vxorps(a.ymm0, a.ymm0, a.ymm0);
    a.mov(a.rdi, a.r10);
    a.imul(a.rdi, a.r15);
    a.xor_(a.rsi, a.rsi);
    a.L(z8);
    a.mov(a.rax, a.rdi);
    a.shl(a.rax, 2);
    a.sub(a.rax, 32);
    a.cmp(a.rsi, a.rax);
    a.jge(z1s);
    a.lea(a.rax, a.ptr[a.r14 + a.rsi]);
    a.vmovups(a.ptr[a.rax], a.ymm0);
    a.add(a.rsi, 32);
    a.jmp(z8);
    a.L(z1s);
    a.mov(a.rax, a.rdi);
    a.shl(a.rax, 2);
    a.L(z1);
    a.cmp(a.rsi, a.rax);
    a.jge(start);
    a.lea(a.rcx, a.ptr[a.r14 + a.rsi]);
    a.movss(a.ptr[a.rcx], a.xmm0);
    a.add(a.rsi, 4);
    a.jmp(z1);
}

// Row i += A(i, p)·B(p, ·), with A(i, p) broadcast in ymm0 (its low lane is
// the tail's multiplier).
void emit_accumulate_row(KernelAssembler &a, const Roles &r, Label &next_p) {
    Label col, tail, tail_head;
    start_columns(a, r);
    a.L(col);
    more_than_eight(a, r, tail);
    b_address(a, r);
    a.vmovups(a.ymm2, a.ptr[a.rax]);
    c_address(a, r);
    a.vmovups(a.ymm1, a.ptr[a.rax]);
    a.vfmadd231ps(a.ymm1, a.ymm0, a.ymm2);
    c_address(a, r);
    a.vmovups(a.ptr[a.rax], a.ymm1);
    a.add(r.col_bytes, 32);
    a.jmp(col);
    a.L(tail);
    a.vzeroupper();
    a.L(tail_head);
    a.cmp(r.col_bytes, r.n_bytes);
    a.jge(next_p);
    b_address(a, r);
    a.movss(a.xmm2, a.ptr[a.rax]);
    a.mulss(a.xmm2, a.xmm0);
    c_address(a, r);
    a.movss(a.xmm1, a.ptr[a.rax]);
    a.addss(a.xmm1, a.xmm2);
    a.movss(a.ptr[a.rax], a.xmm1);
    a.add(r.col_bytes, 4);
    a.jmp(tail_head);
}

// Row i = max(row i + bias, 0), the zero (ymm3) the last operand of max.
void emit_bias_relu_row(KernelAssembler &a, const Roles &r, Label &next_row) {
    Label b8, b1, b1_head;
    a.vxorps(a.ymm3, a.ymm3, a.ymm3);
    start_columns(a, r);
    a.L(b8);
    more_than_eight(a, r, b1);
    a.lea(a.rax, a.ptr[r.bias + r.col_bytes]);
    a.vmovups(a.ymm2, a.ptr[a.rax]);
    c_address(a, r);
    a.vmovups(a.ymm1, a.ptr[a.rax]);
    a.vaddps(a.ymm1, a.ymm1, a.ymm2);
    a.vmaxps(a.ymm1, a.ymm1, a.ymm3);
    a.vmovups(a.ptr[a.rax], a.ymm1);
    a.add(r.col_bytes, 32);
    a.jmp(b8);
    a.L(b1);
    a.vzeroupper();
    a.L(b1_head);
    a.cmp(r.col_bytes, r.n_bytes);
    a.jge(next_row);
    a.lea(a.rax, a.ptr[r.bias + r.col_bytes]);
    a.movss(a.xmm2, a.ptr[a.rax]);
    c_address(a, r);
    a.movss(a.xmm1, a.ptr[a.rax]);
    a.addss(a.xmm1, a.xmm2);
    a.maxss(a.xmm1, a.xmm3);
    a.movss(a.ptr[a.rax], a.xmm1);
    a.add(r.col_bytes, 4);
    a.jmp(b1_head);
}

void emit_fused(KernelAssembler &a) {
    const Roles r(a);
    Label start, row_head, kp, next_p, bias, next_row, done;

    emit_prologue(a);
    emit_clear(a, start);
    a.L(start);
    a.xor_(r.row, r.row);
    a.L(row_head);
    a.cmp(r.row, r.m);
    a.jge(done);
    a.xor_(r.p, r.p);
    a.L(kp);
    a.cmp(r.p, r.k);
    a.jge(bias);
    a.mov(a.rax, r.row);
    a.imul(a.rax, r.k);
    a.add(a.rax, r.p);
    a.shl(a.rax, 2);
    a.add(a.rax, r.mat_a);
    a.vbroadcastss(a.ymm0, a.ptr[a.rax]);
    emit_accumulate_row(a, r, next_p);
    a.L(next_p);
    a.add(r.p, 1);
    a.jmp(kp);
    a.L(bias);
    emit_bias_relu_row(a, r, next_row);
    a.L(next_row);
    a.add(r.row, 1);
    a.jmp(row_head);
    a.L(done);
    a.epilogue();
}

}  // namespace

CompiledKernel CompiledKernel::compile_fused_matmul_bias_relu() {
    return assemble([](KernelAssembler &a) { emit_fused(a); });
}

}  // namespace x86_emitter
