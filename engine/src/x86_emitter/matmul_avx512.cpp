// The AVX-512F matrix-multiply kernel, built for one (m, n, k) held in
// immediates (contract in matmul.hpp). It is `MatmulFn` but never reads its
// size arguments. The list below, registers included, is its output format;
// m, n, k are the build-time sizes, N64 = (n div 64)·256 the byte end of the
// 64-column blocks, T0 = (n - n mod 16)·4 the byte offset of the first tail
// column.
//
//   push rbp; mov rbp, rsp; and rsp, -16; push rbx; push r12 ... push r15;
//   sub rsp, 64                              (the 64 bytes are never touched)
//   mov r12, rdi (a); mov r13, rsi (b); mov r14, rdx (c); mov r15, n·4
//   vpxord zmm0, zmm0, zmm0; xor rsi, rsi
//   Z64:  mov rax, m·n·4; sub rax, 64; cmp rsi, rax; jge Z4
//         lea rax, [r14+rsi]; vmovups [rax], zmm0; add rsi, 64; jmp Z64
//   Z4:   xorps xmm0, xmm0; mov rax, m·n·4
//   Z1:   cmp rsi, rax; jge START; lea rbx, [r14+rsi]; movss [rbx], xmm0;
//         add rsi, 4; jmp Z1
//   START: mov r10d, m; mov r11d, k; xor rdi, rdi
//   ROW:  cmp rdi, r10; jge DONE; rdx = i·k·4; xor r8, r8
//   [n >= 64]  C64: zmm0..zmm3 = 0 (vpxord); for p: zmm8 = A(i, p) broadcast,
//         the four B loads interleaved with the four FMAs; store zmm0..zmm3;
//         add r8, 256; cmp r8, N64; jl C64   (a do-while)
//   [each remaining 16-column block b, O its constant byte offset]
//         zmm0 = 0; for p: zmm8 = A(i, p); zmm4 = B(p, O/4..); FMA; store
//   [n mod 16 != 0]  xor r8, r8; mov ecx, n mod 16
//   T:    cmp r8d, ecx; jge TEND; the scalar sum of column T0/4 + r8 (legacy
//         SSE: xorps, movss, mulss, addss); add r8, 1; jmp T
//   TEND: add rdi, 1; jmp ROW
//   DONE: vzeroall; add rsp, 64; xor rax, rax; pop r15 ... pop rbp; ret
//
// The kernel relies on an ABI-aligned stack at entry: `and rsp, -16` then
// changes nothing, and rsp is never restored from rbp. Every zero of a zmm
// register is vpxord (AVX-512F); vxorps on zmm would need AVX-512DQ, which
// the holders do not test.
#include "x86_emitter/matmul.hpp"

#include "types/panic.hpp"
#include "x86_emitter/kernel_assembler.hpp"
#include "x86_emitter/matmul_pieces.hpp"

namespace x86_emitter {

namespace {

using Xbyak::Label;
using Xbyak::Reg64;
using Xbyak::Zmm;

// The registers by role.
struct Roles {
    Reg64 row, col, p, m, k, n_bytes, row_a, mat_a, mat_b, mat_c;
    explicit Roles(const KernelAssembler &a)
        : row(a.rdi), col(a.r8), p(a.r9), m(a.r10), k(a.r11), n_bytes(a.r15), row_a(a.rdx), mat_a(a.r12),
          mat_b(a.r13), mat_c(a.r14) {}
};

// The build-time sizes and the offsets derived from them.
struct Shape {
    uint64_t m, n, k;
    uint64_t blocks64() const { return n / 64; }
    uint64_t blocks16() const { return (n % 64) / 16; }
    uint64_t tail() const { return n % 16; }
    uint32_t n64_end() const { return static_cast<uint32_t>(blocks64() * 256); }
    uint32_t block16_offset(uint64_t b) const { return static_cast<uint32_t>((blocks64() * 64 + 16 * b) * 4); }
    uint32_t tail_offset() const { return static_cast<uint32_t>((n - tail()) * 4); }
};

void zero(KernelAssembler &a, const Zmm &z) { a.vpxord(z, z, z); }

// zmm8 = A(i, p) in all sixteen lanes.
void broadcast_a(KernelAssembler &a, const Roles &r) {
    matmul_pieces::a_element(a, r.p, r.row_a, r.mat_a);
    a.vbroadcastss(a.zmm8, a.ptr[a.rax]);
}

void emit_prologue(KernelAssembler &a, const Shape &s) {
    a.prologue({.saved = KernelFrame::kAllSaved,
             .align_stack = true,
             .scratch = 64,
             .upper = KernelFrame::Upper::Vzeroall,
             .returns_zero = true});
    a.mov(a.r12, a.rdi);
    a.mov(a.r13, a.rsi);
    a.mov(a.r14, a.rdx);
    a.mov(a.r15, s.n * 4);
}

// C cleared: 16 floats at a time while the offset is below m·n·4 - 64, the
// rest one at a time.
void emit_clear(KernelAssembler &a, const Shape &s, Label &start) {
    const uint64_t c_bytes = s.m * s.n * 4;
    Label z64, z4, z1;
    zero(a, a.zmm0);
    a.xor_(a.rsi, a.rsi);
    a.L(z64);
    a.mov(a.rax, c_bytes);
    a.sub(a.rax, 64);
    a.cmp(a.rsi, a.rax);
    a.jge(z4);
    a.lea(a.rax, a.ptr[a.r14 + a.rsi]);
    a.vmovups(a.ptr[a.rax], a.zmm0);
    a.add(a.rsi, 64);
    a.jmp(z64);
    a.L(z4);
    a.xorps(a.xmm0, a.xmm0);
    a.mov(a.rax, c_bytes);
    a.L(z1);
    a.cmp(a.rsi, a.rax);
    a.jge(start);
    a.lea(a.rbx, a.ptr[a.r14 + a.rsi]);
    a.movss(a.ptr[a.rbx], a.xmm0);
    a.add(a.rsi, 4);
    a.jmp(z1);
}

// The 64-column blocks: one do-while over the byte offset r8.
void emit_blocks64(KernelAssembler &a, const Roles &r, const Shape &s) {
    Label c64, k64, s64;
    a.L(c64);
    for (int v = 0; v < 4; ++v) zero(a, Zmm(v));
    a.xor_(r.p, r.p);
    a.L(k64);
    a.cmp(r.p, r.k);
    a.jge(s64);
    broadcast_a(a, r);
    a.mov(a.rbx, r.p);
    a.imul(a.rbx, r.n_bytes);
    a.lea(a.rax, a.ptr[r.mat_b + a.rbx]);
    a.add(a.rax, r.col);
    // Loads interleaved with the four FMA streams.
    a.vmovups(a.zmm4, a.ptr[a.rax]);
    a.vmovups(a.zmm5, a.ptr[a.rax + 64]);
    a.vfmadd231ps(a.zmm0, a.zmm8, a.zmm4);
    a.vmovups(a.zmm6, a.ptr[a.rax + 128]);
    a.vfmadd231ps(a.zmm1, a.zmm8, a.zmm5);
    a.vmovups(a.zmm7, a.ptr[a.rax + 192]);
    a.vfmadd231ps(a.zmm2, a.zmm8, a.zmm6);
    a.vfmadd231ps(a.zmm3, a.zmm8, a.zmm7);
    a.add(r.p, 1);
    a.jmp(k64);
    a.L(s64);
    a.mov(a.rax, r.row);
    a.imul(a.rax, r.n_bytes);
    a.add(a.rax, r.col);
    a.add(a.rax, r.mat_c);
    for (int v = 0; v < 4; ++v) a.vmovups(a.ptr[a.rax + 64 * v], Zmm(v));
    a.add(r.col, 256);
    a.cmp(r.col, s.n64_end());
    a.jl(c64);
}

// One 16-column block at a constant byte offset, with labels of its own.
void emit_block16(KernelAssembler &a, const Roles &r, uint32_t offset) {
    Label k16, s16;
    zero(a, a.zmm0);
    a.xor_(r.p, r.p);
    a.L(k16);
    a.cmp(r.p, r.k);
    a.jge(s16);
    broadcast_a(a, r);
    a.mov(a.rbx, r.p);
    a.imul(a.rbx, r.n_bytes);
    a.add(a.rbx, offset);
    a.add(a.rbx, r.mat_b);
    a.vmovups(a.zmm4, a.ptr[a.rbx]);
    a.vfmadd231ps(a.zmm0, a.zmm8, a.zmm4);
    a.add(r.p, 1);
    a.jmp(k16);
    a.L(s16);
    a.mov(a.rax, r.row);
    a.imul(a.rax, r.n_bytes);
    a.add(a.rax, offset);
    a.add(a.rax, r.mat_c);
    a.vmovups(a.ptr[a.rax], a.zmm0);
}

// The last n mod 16 columns, one scalar sum each (legacy SSE).
void emit_tail(KernelAssembler &a, const Roles &r, const Shape &s) {
    Label t, tk, ts, tend;
    a.xor_(r.col, r.col);
    a.mov(a.ecx, static_cast<uint32_t>(s.tail()));
    a.L(t);
    a.cmp(a.r8d, a.ecx);
    a.jge(tend);
    a.xorps(a.xmm0, a.xmm0);
    a.xor_(r.p, r.p);
    a.L(tk);
    a.cmp(r.p, r.k);
    a.jge(ts);
    matmul_pieces::a_element(a, r.p, r.row_a, r.mat_a);
    a.movss(a.xmm1, a.ptr[a.rax]);
    a.mov(a.rbx, r.p);
    a.imul(a.rbx, r.n_bytes);
    a.add(a.rbx, s.tail_offset());
    a.mov(a.rax, r.col);
    a.shl(a.rax, 2);
    a.add(a.rbx, a.rax);
    a.add(a.rbx, r.mat_b);
    a.movss(a.xmm2, a.ptr[a.rbx]);
    a.mulss(a.xmm2, a.xmm1);
    a.addss(a.xmm0, a.xmm2);
    a.add(r.p, 1);
    a.jmp(tk);
    a.L(ts);
    a.mov(a.rax, r.row);
    a.imul(a.rax, r.n_bytes);
    a.add(a.rax, s.tail_offset());
    a.mov(a.rbx, r.col);
    a.shl(a.rbx, 2);
    a.add(a.rax, a.rbx);
    a.add(a.rax, r.mat_c);
    a.movss(a.ptr[a.rax], a.xmm0);
    a.add(r.col, 1);
    a.jmp(t);
    a.L(tend);
}

void emit_avx512(KernelAssembler &a, const Shape &s) {
    const Roles r(a);
    Label start, row_head, done;

    emit_prologue(a, s);
    emit_clear(a, s, start);
    a.L(start);
    a.mov(a.r10d, static_cast<uint32_t>(s.m));
    a.mov(a.r11d, static_cast<uint32_t>(s.k));
    a.xor_(r.row, r.row);
    a.L(row_head);
    a.cmp(r.row, r.m);
    a.jge(done);
    a.mov(r.row_a, r.row);
    a.imul(r.row_a, r.k);
    a.shl(r.row_a, 2);
    a.xor_(r.col, r.col);
    if (s.blocks64() > 0) emit_blocks64(a, r, s);
    for (uint64_t b = 0; b < s.blocks16(); ++b) emit_block16(a, r, s.block16_offset(b));
    if (s.tail() != 0) emit_tail(a, r, s);
    a.add(r.row, 1);
    a.jmp(row_head);
    a.L(done);
    a.epilogue();
}

}  // namespace

CompiledKernel CompiledKernel::compile_matmul_avx512(uint64_t m, uint64_t n, uint64_t k) {
    // The holders test the sizes first (avx512_matmul_size_refusal): beyond
    // them an immediate would be cut and the kernel would write outside C.
    TQ_CHECK(m < kAvx512MatmulMaxMK && k < kAvx512MatmulMaxMK && n < kAvx512MatmulMaxN,
             "AVX-512 matmul kernel asked for sizes %llu x %llu x %llu beyond its immediates",
             static_cast<unsigned long long>(m), static_cast<unsigned long long>(n),
             static_cast<unsigned long long>(k));
    const Shape s{m, n, k};
    return assemble([&](KernelAssembler &a) { emit_avx512(a, s); }, m, n, k);
}

}  // namespace x86_emitter
