// Elementwise kernel builders: one instruction list for every member of the
// family (f32 or f64; scalar only, AVX2 ymm or AVX-512 zmm vector loop; a
// two-operand operation or a one-operand one), written once over a small
// description of the member.
//
// The list, registers included, is the kernels' output format. E is the
// element size (shift s), W the vector size in bytes:
//
//   push rbp; mov rbp, rsp; push rbx; push r12
//   mov r10, rdi (dst); mov r11, rsi (a); mov r12, rdx (b); mov rbx, rcx (n)
//   xor rcx, rcx                        rcx: byte offset, the same in all arrays
//   [neg: the sign mask in xmm2 (and broadcast to ymm2)]
//   vector members:
//     mov rax, rbx; shl rax, s; sub rax, W           bound n*E - W
//   vhead: cmp rcx, rax; jge scalar
//     lea rdx, [r11+rcx]; load V0; lea rdx, [r12+rcx]; load V1
//     OP V0, V0, V1; lea rdx, [r10+rcx]; store V0; add rcx, W; jmp vhead
//   scalar: mov rax, rbx; shl rax, s                 bound n*E
//   shead: cmp rcx, rax; jge done
//     lea rdx, [r11+rcx]; movss/movsd xmm0; lea rdx, [r12+rcx]; movss/movsd xmm1
//     OP xmm0, xmm1 (legacy SSE); lea rdx, [r10+rcx]; store xmm0; add rcx, E; jmp shead
//   done: [vzeroupper: vector members]; xor rax, rax; pop r12; pop rbx; pop rbp; ret
//
// What the list guarantees:
//  - The vector loop runs only while its offset is strictly below n*E - W,
//    so a vector block always has an element after it: with n a multiple of
//    the width the last vector's elements go through the scalar loop.
//  - The comparisons are signed, so n <= 0 does no work.
//  - The scalar loop of the vector members stays legacy SSE, with no
//    vzeroupper in between; vzeroupper comes only before the return.
//  - One-operand kernels leave the b lines out and never read b.
#include "x86_emitter/elementwise.hpp"

#include <array>
#include <utility>

#include "x86_emitter/kernel_assembler.hpp"

namespace x86_emitter {

namespace {

using Xbyak::Xmm;

// The operations the builders emit: the six ElementwiseOp codes, then the
// two one-operand ones.
enum class Kind : uint8_t { Add, Sub, Mul, Div, Min, Max, Neg, Sqrt };

Kind kind_of(ElementwiseOp op) { return static_cast<Kind>(op); }
Kind kind_of(ElementwiseUnaryOp op) { return op == ElementwiseUnaryOp::Neg ? Kind::Neg : Kind::Sqrt; }
static_assert(static_cast<uint8_t>(Kind::Max) == static_cast<uint8_t>(ElementwiseOp::Max),
              "ElementwiseOp codes are Kind codes");

bool reads_b(Kind k) { return k != Kind::Neg && k != Kind::Sqrt; }

// A member of the family.
struct Member {
    bool f64;         // element: f64 (E = 8) or f32 (E = 4)
    uint32_t vector;  // vector bytes per step: 0 (none), 32 (ymm) or 64 (zmm)
};

constexpr Member kSse{false, 0};
constexpr Member kAvx2{false, 32};
constexpr Member kSse2F64{true, 0};
constexpr Member kAvx2F64{true, 32};
constexpr Member kAvx512F64{true, 64};

// ---- Operations ----------------------------------------------------------

// OP xmm0, xmm1 in its legacy SSE scalar form (Neg: xor with the mask in xmm2).
void scalar_op(KernelAssembler &a, const Member &m, Kind k) {
    const Xmm &d = a.xmm0, &s = a.xmm1;
    switch (k) {
    case Kind::Add: m.f64 ? a.addsd(d, s) : a.addss(d, s); break;
    case Kind::Sub: m.f64 ? a.subsd(d, s) : a.subss(d, s); break;
    case Kind::Mul: m.f64 ? a.mulsd(d, s) : a.mulss(d, s); break;
    case Kind::Div: m.f64 ? a.divsd(d, s) : a.divss(d, s); break;
    case Kind::Min: m.f64 ? a.minsd(d, s) : a.minss(d, s); break;
    case Kind::Max: m.f64 ? a.maxsd(d, s) : a.maxss(d, s); break;
    case Kind::Neg: a.xorps(d, a.xmm2); break;
    case Kind::Sqrt: m.f64 ? a.sqrtsd(d, d) : a.sqrtss(d, d); break;
    }
}

// OP v0, v0, v1 in its VEX (ymm) or EVEX (zmm) packed form.
void vector_op(KernelAssembler &a, const Member &m, Kind k, const Xmm &v0, const Xmm &v1, const Xmm &sign) {
    switch (k) {
    case Kind::Add: m.f64 ? a.vaddpd(v0, v0, v1) : a.vaddps(v0, v0, v1); break;
    case Kind::Sub: m.f64 ? a.vsubpd(v0, v0, v1) : a.vsubps(v0, v0, v1); break;
    case Kind::Mul: m.f64 ? a.vmulpd(v0, v0, v1) : a.vmulps(v0, v0, v1); break;
    case Kind::Div: m.f64 ? a.vdivpd(v0, v0, v1) : a.vdivps(v0, v0, v1); break;
    case Kind::Min: m.f64 ? a.vminpd(v0, v0, v1) : a.vminps(v0, v0, v1); break;
    case Kind::Max: m.f64 ? a.vmaxpd(v0, v0, v1) : a.vmaxps(v0, v0, v1); break;
    case Kind::Neg: a.vxorps(v0, v0, sign); break;
    case Kind::Sqrt: m.f64 ? a.vsqrtpd(v0, v0) : a.vsqrtps(v0, v0); break;
    }
}

void vector_load(KernelAssembler &a, const Member &m, const Xmm &v, const Xbyak::Address &src) {
    m.f64 ? a.vmovupd(v, src) : a.vmovups(v, src);
}

void vector_store(KernelAssembler &a, const Member &m, const Xbyak::Address &dst, const Xmm &v) {
    m.f64 ? a.vmovupd(dst, v) : a.vmovups(dst, v);
}

void scalar_load(KernelAssembler &a, const Member &m, const Xmm &x, const Xbyak::Address &src) {
    m.f64 ? a.movsd(x, src) : a.movss(x, src);
}

void scalar_store(KernelAssembler &a, const Member &m, const Xbyak::Address &dst, const Xmm &x) {
    m.f64 ? a.movsd(dst, x) : a.movss(dst, x);
}

// ---- The instruction list --------------------------------------------------

void emit_elementwise(KernelAssembler &a, const Member &m, Kind k) {
    TQ_CHECK(!m.f64 || reads_b(k), "one-operand elementwise kernels exist for f32 only");
    const int shift = m.f64 ? 3 : 2;
    const int elem = 1 << shift;
    const Xmm v0 = m.vector == 64 ? Xmm(a.zmm0) : Xmm(a.ymm0);
    const Xmm v1 = m.vector == 64 ? Xmm(a.zmm1) : Xmm(a.ymm1);

    a.prologue({.saved = KernelFrame::kRbx | KernelFrame::kR12,
             .upper = m.vector ? KernelFrame::Upper::Vzeroupper : KernelFrame::Upper::Keep,
             .returns_zero = true});
    a.mov(a.r10, a.rdi);
    a.mov(a.r11, a.rsi);
    a.mov(a.r12, a.rdx);
    a.mov(a.rbx, a.rcx);
    a.xor_(a.rcx, a.rcx);
    if (k == Kind::Neg) {
        // The f32 sign bit in the low lane of xmm2 (all lanes of ymm2).
        a.mov(a.eax, 0x80000000u);
        if (m.vector) {
            a.vmovd(a.xmm2, a.eax);
            a.vbroadcastss(a.ymm2, a.xmm2);
        } else {
            a.movd(a.xmm2, a.eax);
        }
    }

    Xbyak::Label scalar, scalar_head, done;

    // Vector loop.
    if (m.vector) {
        Xbyak::Label vector_head;
        a.mov(a.rax, a.rbx);
        a.shl(a.rax, shift);
        a.sub(a.rax, static_cast<int>(m.vector));
        a.L(vector_head);
        a.cmp(a.rcx, a.rax);
        a.jge(scalar);
        a.lea(a.rdx, a.ptr[a.r11 + a.rcx]);
        vector_load(a, m, v0, a.ptr[a.rdx]);
        if (reads_b(k)) {
            a.lea(a.rdx, a.ptr[a.r12 + a.rcx]);
            vector_load(a, m, v1, a.ptr[a.rdx]);
        }
        vector_op(a, m, k, v0, v1, a.ymm2);
        a.lea(a.rdx, a.ptr[a.r10 + a.rcx]);
        vector_store(a, m, a.ptr[a.rdx], v0);
        a.add(a.rcx, static_cast<int>(m.vector));
        a.jmp(vector_head);
    }

    // Scalar loop.
    a.L(scalar);
    a.mov(a.rax, a.rbx);
    a.shl(a.rax, shift);
    a.L(scalar_head);
    a.cmp(a.rcx, a.rax);
    a.jge(done);
    a.lea(a.rdx, a.ptr[a.r11 + a.rcx]);
    scalar_load(a, m, a.xmm0, a.ptr[a.rdx]);
    if (reads_b(k)) {
        a.lea(a.rdx, a.ptr[a.r12 + a.rcx]);
        scalar_load(a, m, a.xmm1, a.ptr[a.rdx]);
    }
    scalar_op(a, m, k);
    a.lea(a.rdx, a.ptr[a.r10 + a.rcx]);
    scalar_store(a, m, a.ptr[a.rdx], a.xmm0);
    a.add(a.rcx, elem);
    a.jmp(scalar_head);

    a.L(done);
    a.epilogue();
}

CompiledKernel build(const Member &m, Kind k) {
    return assemble([&](KernelAssembler &a) { emit_elementwise(a, m, k); });
}

}  // namespace

// ---- Builders --------------------------------------------------------------

CompiledKernel CompiledKernel::compile_elementwise(ElementwiseOp op) { return build(kSse, kind_of(op)); }
CompiledKernel CompiledKernel::compile_elementwise_avx2(ElementwiseOp op) { return build(kAvx2, kind_of(op)); }
CompiledKernel CompiledKernel::compile_elementwise_f64(ElementwiseOp op) { return build(kSse2F64, kind_of(op)); }
CompiledKernel CompiledKernel::compile_elementwise_avx2_f64(ElementwiseOp op) {
    return build(kAvx2F64, kind_of(op));
}
CompiledKernel CompiledKernel::compile_elementwise_avx512_f64(ElementwiseOp op) {
    return build(kAvx512F64, kind_of(op));
}
CompiledKernel CompiledKernel::compile_elementwise_unary(ElementwiseUnaryOp op) { return build(kSse, kind_of(op)); }
CompiledKernel CompiledKernel::compile_elementwise_unary_avx2(ElementwiseUnaryOp op) {
    return build(kAvx2, kind_of(op));
}

// ---- Choice by host features ------------------------------------------------

ISALevel elementwise_f32_level(const phase3_jit::RuntimeFeatures &f) { return f.avx2 ? ISALevel::AVX2 : ISALevel::SSE; }

ISALevel elementwise_f64_level(const phase3_jit::RuntimeFeatures &f) {
    return f.avx512f ? ISALevel::AVX512 : f.avx2 ? ISALevel::AVX2 : ISALevel::SSE;
}

// ---- Caches -------------------------------------------------------------------

KernelCache &f32_elem_kernels() {
    static KernelCache *cache = new KernelCache;  // never torn down: kernels may run during exit
    return *cache;
}

KernelCache &f64_elem_kernels() {
    static KernelCache *cache = new KernelCache;
    return *cache;
}

// ---- ElementwiseKernel ----------------------------------------------------------

ElementwiseKernel ElementwiseKernel::build(Op op, const phase3_jit::RuntimeFeatures &features) {
    const ISALevel level = elementwise_f32_level(features);
    const bool avx2 = level == ISALevel::AVX2;
    switch (op) {
    case Op::Add:
    case Op::Sub:
    case Op::Mul:
    case Op::Div: {
        // The four share their codes with ElementwiseOp.
        const auto code = static_cast<ElementwiseOp>(op);
        return {avx2 ? CompiledKernel::compile_elementwise_avx2(code) : CompiledKernel::compile_elementwise(code),
                op, level};
    }
    case Op::Neg:
    case Op::Sqrt: {
        const auto code = op == Op::Neg ? ElementwiseUnaryOp::Neg : ElementwiseUnaryOp::Sqrt;
        return {avx2 ? CompiledKernel::compile_elementwise_unary_avx2(code)
                     : CompiledKernel::compile_elementwise_unary(code),
                op, level};
    }
    }
    TQ_PANIC("unknown ElementwiseKernel operation %d", static_cast<int>(op));
}

int64_t ElementwiseKernel::execute_raw(uint64_t dst, uint64_t a, uint64_t b, int64_t n) const {
    if (!has_entry()) return -1;
    if (n <= 0) return 0;
    return kernel_.entry<ElementwiseFn>()(reinterpret_cast<void *>(dst), reinterpret_cast<const void *>(a),
                                          reinterpret_cast<const void *>(b), n);
}

static_assert(static_cast<uint8_t>(ElementwiseKernel::Op::Div) == static_cast<uint8_t>(ElementwiseOp::Div),
              "ElementwiseKernel's two-operand codes are ElementwiseOp codes");

}  // namespace x86_emitter
