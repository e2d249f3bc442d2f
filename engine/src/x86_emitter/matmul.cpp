// The run-time-sized matrix-multiply kernels: scalar SSE and AVX2 + FMA
// (contracts in matmul.hpp). Both are `MatmulFn` and read m, n, k from their
// arguments; the instruction lists below, registers included, are their
// output format.
//
// Shared prologue and roles:
//   push rbp; mov rbp, rsp; push rbx; push r12; push r13; push r14; push r15
//   mov r10, rcx (m); mov r11, r9 (k); mov r12, rdi (a); mov r13, rsi (b);
//   mov r14, rdx (c); mov r15, r8 (n); xor rdi, rdi (i = 0)
// Shared return: [vzeroupper: AVX2]; xor rax, rax; pop r15 ... pop rbp; ret
//
// Scalar kernel (r8 = column j, r9 = p, xmm0 the sum):
//   ROW:   cmp rdi, r10; jge DONE; xor r8, r8
//   COL:   cmp r8, r15; jge NEXTROW; xorps xmm0, xmm0; xor r9, r9
//   DOT:   cmp r9, r11; jge STORE
//          A(i, p) -> xmm1; B(p, j) -> xmm2; mulss xmm2, xmm1; addss xmm0, xmm2
//          add r9, 1; jmp DOT
//   STORE: xmm0 -> C(i, j); add r8, 1; jmp COL
//   NEXTROW: add rdi, 1; jmp ROW
//
// AVX2 kernel (r8 = column byte offset, rbx = n·4, rdx = i·k·4):
//   ROW:   cmp rdi, r10; jge DONE; rdx = i·k·4; xor r8, r8; rbx = n·4
//   C32:   while r8 < n·4 - 128 (more than 32 columns remain):
//            ymm0..ymm3 = 0; for p: ymm4 = A(i, p) broadcast; ymm5..ymm8 =
//            B(p, j..j+31); vfmadd231ps ymm0..ymm3; store ymm0..ymm3; r8 += 128
//   C8:    while r8 < n·4 - 32 (more than 8 columns remain): the same with ymm0
//   TAIL:  vzeroupper; while r8 < n·4: the scalar kernel's sum for column
//          r8/4 (legacy SSE); r8 += 4
//   NEXTROW: add rdi, 1; jmp ROW
// The vzeroupper before the legacy-SSE tail: without it, on hosts that keep
// an upper-state machine, the first SSE instruction after 256-bit VEX code
// and the first VEX instruction after it each cost a state transition of
// hundreds of cycles (measured: the fused kernel, which meets its tail once
// per row and p, ran ten times slower).
// With n = 40 the 32-column block takes columns 0..31 and the tail 32..39;
// with n = 8 the tail takes all eight: the bounds are "more than", on purpose.
#include "x86_emitter/matmul.hpp"

#include "x86_emitter/kernel_assembler.hpp"
#include "x86_emitter/matmul_pieces.hpp"

namespace x86_emitter {

namespace {

using Xbyak::Label;
using Xbyak::Reg64;
using Xbyak::Ymm;
using matmul_pieces::a_element;
using matmul_pieces::element_at_byte_column;

// ---- Shared pieces -----------------------------------------------------------

// Prologue and argument roles of the run-time-sized kernels; i = 0. The
// frame saves all five registers and clears the upper state at the return
// as `upper` says (the AVX2 kernel's ymm registers).
void emit_prologue(KernelAssembler &a, KernelFrame::Upper upper) {
    a.prologue({.saved = KernelFrame::kAllSaved, .upper = upper, .returns_zero = true});
    a.mov(a.r10, a.rcx);  // m
    a.mov(a.r11, a.r9);   // k
    a.mov(a.r12, a.rdi);  // a
    a.mov(a.r13, a.rsi);  // b
    a.mov(a.r14, a.rdx);  // c
    a.mov(a.r15, a.r8);   // n
    a.xor_(a.rdi, a.rdi);
}

// rax = ((row · stride + col) << 2) + base: the address of element (row, col)
// of a row-major f32 matrix with `stride` columns.
void element_address(KernelAssembler &a, const Reg64 &row, const Reg64 &stride, const Reg64 &col,
                     const Reg64 &base) {
    a.mov(a.rax, row);
    a.imul(a.rax, stride);
    a.add(a.rax, col);
    a.shl(a.rax, 2);
    a.add(a.rax, base);
}

// ---- Scalar kernel -------------------------------------------------------------

void emit_scalar(KernelAssembler &a) {
    const Reg64 &row = a.rdi, &col = a.r8, &p = a.r9;
    const Reg64 &m = a.r10, &k = a.r11, &n = a.r15;
    const Reg64 &mat_a = a.r12, &mat_b = a.r13, &mat_c = a.r14;
    Label row_head, col_head, dot, store, next_row, done;

    emit_prologue(a, KernelFrame::Upper::Keep);
    a.L(row_head);
    a.cmp(row, m);
    a.jge(done);
    a.xor_(col, col);
    a.L(col_head);
    a.cmp(col, n);
    a.jge(next_row);
    a.xorps(a.xmm0, a.xmm0);
    a.xor_(p, p);
    a.L(dot);
    a.cmp(p, k);
    a.jge(store);
    element_address(a, row, k, p, mat_a);
    a.movss(a.xmm1, a.ptr[a.rax]);
    element_address(a, p, n, col, mat_b);
    a.movss(a.xmm2, a.ptr[a.rax]);
    a.mulss(a.xmm2, a.xmm1);
    a.addss(a.xmm0, a.xmm2);
    a.add(p, 1);
    a.jmp(dot);
    a.L(store);
    element_address(a, row, n, col, mat_c);
    a.movss(a.ptr[a.rax], a.xmm0);
    a.add(col, 1);
    a.jmp(col_head);
    a.L(next_row);
    a.add(row, 1);
    a.jmp(row_head);
    a.L(done);
    a.epilogue();
}

// ---- AVX2 kernel -----------------------------------------------------------------

// The registers of the AVX2 kernel by role.
struct Avx2Roles {
    Reg64 row, col_bytes, p, m, k, n, row_a, n_bytes, mat_a, mat_b, mat_c;
    explicit Avx2Roles(const KernelAssembler &a)
        : row(a.rdi), col_bytes(a.r8), p(a.r9), m(a.r10), k(a.r11), n(a.r15), row_a(a.rdx), n_bytes(a.rbx),
          mat_a(a.r12), mat_b(a.r13), mat_c(a.r14) {}
};

// ymm4 = A(i, p) in all eight lanes.
void broadcast_a(KernelAssembler &a, const Avx2Roles &r) {
    a_element(a, r.p, r.row_a, r.mat_a);
    a.vbroadcastss(a.ymm4, a.ptr[a.rax]);
}

// One column block of `width` floats (32 or 8): accumulators cleared, a sum
// over p, stored once; taken while more than `width` columns remain.
void emit_avx2_block(KernelAssembler &a, const Avx2Roles &r, int width, Label &head, Label &next) {
    const int vectors = width / 8;
    const int bytes = width * 4;
    Label k_loop, store;
    a.L(head);
    a.mov(a.rax, r.n_bytes);
    a.sub(a.rax, bytes);
    a.cmp(r.col_bytes, a.rax);
    a.jge(next);
    for (int v = 0; v < vectors; ++v) a.vxorps(Ymm(v), Ymm(v), Ymm(v));
    a.xor_(r.p, r.p);
    a.L(k_loop);
    a.cmp(r.p, r.k);
    a.jge(store);
    broadcast_a(a, r);
    if (vectors == 4) {
        // Four loads of B, then four independent FMA streams.
        a.mov(a.rax, r.p);
        a.imul(a.rax, r.n);
        a.shl(a.rax, 2);
        a.lea(a.rcx, a.ptr[r.mat_b + a.rax]);
        a.add(a.rcx, r.col_bytes);
        for (int v = 0; v < 4; ++v) a.vmovups(Ymm(5 + v), a.ptr[a.rcx + 32 * v]);
        for (int v = 0; v < 4; ++v) a.vfmadd231ps(Ymm(v), a.ymm4, Ymm(5 + v));
    } else {
        element_at_byte_column(a, r.p, r.n, r.col_bytes, r.mat_b);
        a.vmovups(a.ymm5, a.ptr[a.rax]);
        a.vfmadd231ps(a.ymm0, a.ymm4, a.ymm5);
    }
    a.add(r.p, 1);
    a.jmp(k_loop);
    a.L(store);
    element_at_byte_column(a, r.row, r.n, r.col_bytes, r.mat_c);
    for (int v = 0; v < vectors; ++v) a.vmovups(a.ptr[a.rax + 32 * v], Ymm(v));
    a.add(r.col_bytes, bytes);
    a.jmp(head);
}

// The column tail: each remaining column (at most 8) a scalar sum over p,
// as in the scalar kernel, stored once.
void emit_avx2_tail(KernelAssembler &a, const Avx2Roles &r, Label &tail, Label &next_row) {
    Label tail_head, dot, store;
    a.L(tail);
    a.vzeroupper();
    a.L(tail_head);
    a.cmp(r.col_bytes, r.n_bytes);
    a.jge(next_row);
    a.xorps(a.xmm0, a.xmm0);
    a.xor_(r.p, r.p);
    a.L(dot);
    a.cmp(r.p, r.k);
    a.jge(store);
    a_element(a, r.p, r.row_a, r.mat_a);
    a.movss(a.xmm1, a.ptr[a.rax]);
    element_at_byte_column(a, r.p, r.n, r.col_bytes, r.mat_b);
    a.movss(a.xmm2, a.ptr[a.rax]);
    a.mulss(a.xmm2, a.xmm1);
    a.addss(a.xmm0, a.xmm2);
    a.add(r.p, 1);
    a.jmp(dot);
    a.L(store);
    element_at_byte_column(a, r.row, r.n, r.col_bytes, r.mat_c);
    a.movss(a.ptr[a.rax], a.xmm0);
    a.add(r.col_bytes, 4);
    a.jmp(tail_head);
}

void emit_avx2(KernelAssembler &a) {
    const Avx2Roles r(a);
    Label row_head, c32, c8, tail, next_row, done;

    emit_prologue(a, KernelFrame::Upper::Vzeroupper);
    a.L(row_head);
    a.cmp(r.row, r.m);
    a.jge(done);
    a.mov(r.row_a, r.row);
    a.imul(r.row_a, r.k);
    a.shl(r.row_a, 2);
    a.xor_(r.col_bytes, r.col_bytes);
    a.mov(r.n_bytes, r.n);
    a.shl(r.n_bytes, 2);
    emit_avx2_block(a, r, 32, c32, c8);
    emit_avx2_block(a, r, 8, c8, tail);
    emit_avx2_tail(a, r, tail, next_row);
    a.L(next_row);
    a.add(r.row, 1);
    a.jmp(row_head);
    a.L(done);
    a.epilogue();
}

}  // namespace

// ---- Builders ----------------------------------------------------------------------

CompiledKernel CompiledKernel::compile_matmul() {
    return assemble([](KernelAssembler &a) { emit_scalar(a); });
}

CompiledKernel CompiledKernel::compile_matmul_avx2() {
    return assemble([](KernelAssembler &a) { emit_avx2(a); });
}

}  // namespace x86_emitter
