// Reduction kernel builders: one AVX2 instruction list for both element
// types, written once over a small description of the member.
//
// The list, registers included, is the kernels' output format. A is the
// number of accumulators, B the block size in bytes, E the element size
// (shift s); f32: A = 8, B = 256, E = 4; f64: A = 4, B = 128, E = 8. rdx is
// the byte offset throughout.
//
//   push rbp; mov rbp, rsp; push rbx; mov rbx, rsi (n)
//   accumulators ymm0..ymm(A-1):
//     Sum:      vxorps/vxorpd ymmK, ymmK, ymmK  for each K
//     Max, Min: mov eax, imm32; vmovd xmm0, eax; vbroadcastss ymm0, xmm0     (f32)
//               mov rax, imm64; vmovq xmm0, rax; vbroadcastsd ymm0, xmm0     (f64)
//               vmovaps ymmK, ymm0  for K = 1 .. A-1
//   xor rdx, rdx
//   mov rax, rbx; shl rax, s; sub rax, B                bound n*E - B
//   bhead: cmp rdx, rax; jg vector
//     OP ymmK, ymmK, [rdi+rdx+32K]  for each K; add rdx, B; jmp bhead
//   vector: mov rax, rbx; shl rax, s; sub rax, 32        bound n*E - 32
//   vhead: cmp rdx, rax; jg fold
//     OP ymm0, ymm0, [rdi+rdx]; add rdx, 32; jmp vhead
//   fold: OP ymm0, ymm0, ymmK  for K = 1 .. A-1
//     vperm2f128 ymm1, ymm0, ymm0, 1; OP ymm0, ymm0, ymm1
//     f32: vshufps ymm1, ymm0, ymm0, 0x4e; OP; vshufps ymm1, ymm0, ymm0, 0xb1; OP
//     f64: vshufpd ymm1, ymm0, ymm0, 5; OP
//   tail: mov rax, rbx; shl rax, s                       bound n*E
//   thead: cmp rdx, rax; jge done
//     OPss/OPsd xmm0, xmm0, [rdi+rdx] (VEX); add rdx, E; jmp thead
//   done: [f32: cvtss2sd xmm0, xmm0]; vzeroupper; pop rbx; pop rbp; ret
//
// What the list guarantees:
//  - Blocks and vectors use inclusive bounds (jg): a block or vector that
//    ends exactly at the array's end is still taken as one. The tail uses jge.
//  - The comparisons are signed, so n <= 0 reads nothing.
//  - In every loop the array element is the instruction's second operand.
#include "x86_emitter/reduce.hpp"

#include "x86_emitter/kernel_assembler.hpp"

namespace x86_emitter {

namespace {

using Xbyak::Address;
using Xbyak::Xmm;
using Xbyak::Ymm;

enum class Kind : uint8_t { Sum, Max, Min };

// 0 is Sum, 1 is Max, every other code is Min.
Kind kind_of(ReduceOp op) {
    switch (static_cast<uint8_t>(op)) {
    case 0: return Kind::Sum;
    case 1: return Kind::Max;
    default: return Kind::Min;
    }
}

struct Member {
    bool f64;
    int accumulators;  // A
    int block;         // B, bytes: one vector per accumulator
    int shift;         // s; E = 1 << s
};

constexpr Member kF32{false, 8, 256, 2};
constexpr Member kF64{true, 4, 128, 3};
static_assert(kF32.block == 32 * kF32.accumulators && kF64.block == 32 * kF64.accumulators);

// Initial accumulator bits of Max (negative infinity) and Min (positive).
constexpr uint32_t kF32NegInf = 0xff800000u, kF32PosInf = 0x7f800000u;
constexpr uint64_t kF64NegInf = 0xfff0000000000000ull, kF64PosInf = 0x7ff0000000000000ull;

// OP d, d, s in its packed VEX form (s a ymm register or memory).
template <class Src>
void packed_op(KernelAssembler &a, const Member &m, Kind k, const Ymm &d, const Src &s) {
    switch (k) {
    case Kind::Sum: m.f64 ? a.vaddpd(d, d, s) : a.vaddps(d, d, s); break;
    case Kind::Max: m.f64 ? a.vmaxpd(d, d, s) : a.vmaxps(d, d, s); break;
    case Kind::Min: m.f64 ? a.vminpd(d, d, s) : a.vminps(d, d, s); break;
    }
}

// OP xmm0, xmm0, [mem] in its scalar VEX form.
void scalar_op(KernelAssembler &a, const Member &m, Kind k, const Address &s) {
    const Xmm &d = a.xmm0;
    switch (k) {
    case Kind::Sum: m.f64 ? a.vaddsd(d, d, s) : a.vaddss(d, d, s); break;
    case Kind::Max: m.f64 ? a.vmaxsd(d, d, s) : a.vmaxss(d, d, s); break;
    case Kind::Min: m.f64 ? a.vminsd(d, d, s) : a.vminss(d, d, s); break;
    }
}

void init_accumulators(KernelAssembler &a, const Member &m, Kind k) {
    if (k == Kind::Sum) {
        for (int K = 0; K < m.accumulators; ++K) m.f64 ? a.vxorpd(Ymm(K), Ymm(K), Ymm(K)) : a.vxorps(Ymm(K), Ymm(K), Ymm(K));
        return;
    }
    const bool max = k == Kind::Max;
    if (m.f64) {
        a.mov(a.rax, max ? kF64NegInf : kF64PosInf);
        a.vmovq(a.xmm0, a.rax);
        a.vbroadcastsd(a.ymm0, a.xmm0);
    } else {
        a.mov(a.eax, max ? kF32NegInf : kF32PosInf);
        a.vmovd(a.xmm0, a.eax);
        a.vbroadcastss(a.ymm0, a.xmm0);
    }
    for (int K = 1; K < m.accumulators; ++K) a.vmovaps(Ymm(K), a.ymm0);
}

void emit_reduce(KernelAssembler &a, const Member &m, Kind k) {
    Xbyak::Label block_head, vector, vector_head, fold, tail_head, done;

    a.prologue({.saved = KernelFrame::kRbx, .upper = KernelFrame::Upper::Vzeroupper});
    a.mov(a.rbx, a.rsi);
    init_accumulators(a, m, k);
    a.xor_(a.rdx, a.rdx);

    // Blocks: one vector per accumulator.
    a.mov(a.rax, a.rbx);
    a.shl(a.rax, m.shift);
    a.sub(a.rax, m.block);
    a.L(block_head);
    a.cmp(a.rdx, a.rax);
    a.jg(vector);
    for (int K = 0; K < m.accumulators; ++K) packed_op(a, m, k, Ymm(K), a.yword[a.rdi + a.rdx + 32 * K]);
    a.add(a.rdx, m.block);
    a.jmp(block_head);

    // Whole vectors left, into accumulator 0.
    a.L(vector);
    a.mov(a.rax, a.rbx);
    a.shl(a.rax, m.shift);
    a.sub(a.rax, 32);
    a.L(vector_head);
    a.cmp(a.rdx, a.rax);
    a.jg(fold);
    packed_op(a, m, k, a.ymm0, a.yword[a.rdi + a.rdx]);
    a.add(a.rdx, 32);
    a.jmp(vector_head);

    // Accumulators in index order, then the lanes.
    a.L(fold);
    for (int K = 1; K < m.accumulators; ++K) packed_op(a, m, k, a.ymm0, Ymm(K));
    a.vperm2f128(a.ymm1, a.ymm0, a.ymm0, 1);
    packed_op(a, m, k, a.ymm0, a.ymm1);
    if (m.f64) {
        a.vshufpd(a.ymm1, a.ymm0, a.ymm0, 5);
        packed_op(a, m, k, a.ymm0, a.ymm1);
    } else {
        a.vshufps(a.ymm1, a.ymm0, a.ymm0, 0x4e);
        packed_op(a, m, k, a.ymm0, a.ymm1);
        a.vshufps(a.ymm1, a.ymm0, a.ymm0, 0xb1);
        packed_op(a, m, k, a.ymm0, a.ymm1);
    }

    // Leftover elements, one by one into lane 0.
    a.mov(a.rax, a.rbx);
    a.shl(a.rax, m.shift);
    a.L(tail_head);
    a.cmp(a.rdx, a.rax);
    a.jge(done);
    scalar_op(a, m, k, m.f64 ? a.qword[a.rdi + a.rdx] : a.dword[a.rdi + a.rdx]);
    a.add(a.rdx, 1 << m.shift);
    a.jmp(tail_head);

    a.L(done);
    if (!m.f64) a.cvtss2sd(a.xmm0, a.xmm0);  // f32 widens once, at the end
    a.epilogue();
}

CompiledKernel build(const Member &m, ReduceOp op) {
    return assemble([&](KernelAssembler &a) { emit_reduce(a, m, kind_of(op)); });
}

}  // namespace

// ---- Builders ------------------------------------------------------------------

CompiledKernel CompiledKernel::compile_reduce_avx2_f32(ReduceOp op) { return build(kF32, op); }
CompiledKernel CompiledKernel::compile_reduce_avx2_f64(ReduceOp op) { return build(kF64, op); }

// ---- Caches ----------------------------------------------------------------------

KernelCache &f32_reduce_kernels() {
    static KernelCache *cache = new KernelCache;  // never torn down: kernels may run during exit
    return *cache;
}

KernelCache &f64_reduce_kernels() {
    static KernelCache *cache = new KernelCache;
    return *cache;
}

}  // namespace x86_emitter
