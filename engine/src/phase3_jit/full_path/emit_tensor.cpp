// Tensor, matrix and tile instruction emission of the full path.
//
// Tensor operands are slots holding the addresses of caller-owned buffers of
// densely packed row-major elements. The addresses are trusted: nothing checks
// that a buffer holds the elements its shape names. The handlers read the
// addresses from the slots' cells (register assignment keeps every slot a
// tensor instruction names in its cell, and a tensor dst counts as a read, so
// the address always reaches the cell) through r15, a copy of the slot
// array's address, and restore rdi from it at the end.
//
// What each instruction computes; admission (tensor_refusal) refuses the rest:
//   TensorBinOp   dst[i] := lhs[i] op rhs[i] for every i below the element
//                 count of lhs_shape; rhs_shape and out_shape must name the
//                 same count. Element forms: 32-bit integers (I32, U32) and
//                 64-bit integers (I64, U64) add, sub, mul (all wrapping),
//                 bitand, bitor, bitxor; F32 and F64 add, sub, mul, div, min,
//                 max. Min and max keep the rule of minss/maxss: the second
//                 operand (rhs) when either is NaN or when they are equal.
//   TensorReduce  F32 and F64. For every index combination of the other
//                 extents, one reduction along `axis`, written at dst[o] in
//                 row-major order of those indices (nothing when some other
//                 extent is 0). Sum starts at +0 and adds in index order; max
//                 and min start from the first element and combine
//                 acc := maxss(acc, x) (x when either is NaN); mean is the sum
//                 times 1 / len, computed at translation time in the element
//                 precision, so an extent of 0 gives NaN (0 × inf). Max and
//                 min over an extent of 0, and an axis outside the shape, are
//                 refused; so are integer element types.
//   TensorMatMul  F32 and F64 with row-major operands: C = A × B through
//                 blas_sgemm / blas_dgemm when the system CBLAS is present,
//                 else cache_tiled_sgemm_thin / cache_tiled_dgemm_thin.
//   TileOp        one AMX instruction. Admission refuses TileOp on every host
//                 (no process asks for tile state); the encoder still emits only
//                 valid encodings.
//   MatMul        refused: it has no defined result.
// Counters are 64-bit; a tensor whose byte size would not fit 63 bits is
// refused.
//
// Registers: the sequences clobber rax, rcx, rdx, rsi, r8-r11, xmm0, xmm1 and
// r15 (the frame keeps r15 out of the register pool and saves it whenever a
// tensor instruction is present); the GEMM calls clobber every caller-saved
// register. Slots live after the instruction that sit in such registers are
// saved around it (xmm slots too around calls, with rsp aligned to 16 at the
// call). Every instruction here forgets the known constants.
#include <algorithm>
#include <array>
#include <cstring>

#include "phase3_jit/full_path/full_emit.hpp"
#include "phase3_jit/runtime/blas.hpp"
#include "phase3_jit/runtime/gemm.hpp"

namespace phase3_jit {

using types::Instr;

namespace {

constexpr uint8_t kRsi = 6, kR8 = 8, kR9 = 9, kR10 = 10, kR11 = 11;

// Element classes of the dtypes that have an element form.
enum class Elem : uint8_t { None, I32, I64, F32, F64 };

Elem elem_of(uint8_t dtype) {
    switch (static_cast<types::DType>(dtype)) {
    case types::DType::I32: case types::DType::U32: return Elem::I32;
    case types::DType::I64: case types::DType::U64: return Elem::I64;
    case types::DType::F32: return Elem::F32;
    case types::DType::F64: return Elem::F64;
    default: return Elem::None;
    }
}

bool is_float(Elem e) { return e == Elem::F32 || e == Elem::F64; }
uint8_t elem_size(Elem e) { return e == Elem::I32 || e == Elem::F32 ? 4 : 8; }

// TensorBinOp codes with an element form per class (the operation table's
// tensor column).
bool has_form(Elem e, uint8_t op) {
    switch (e) {
    case Elem::I32: case Elem::I64: return types::ops::binop(op).tensor & types::ops::kTensorInt;
    case Elem::F32: case Elem::F64: return types::ops::binop(op).tensor & types::ops::kTensorFloat;
    default: return false;
    }
}

constexpr uint8_t kReduceSum = 0, kReduceMax = 1, kReduceMin = 2, kReduceMean = 3;

// Product of the extents (1 for none); nothing when it overflows 64 bits.
std::optional<uint64_t> product(std::span<const uint64_t> extents) {
    uint64_t p = 1;
    for (uint64_t x : extents)
        if (__builtin_mul_overflow(p, x, &p)) return std::nullopt;
    return p;
}

// count elements of `size` bytes span at most 2^63 - 1 bytes.
bool fits_bytes(std::optional<uint64_t> count, uint64_t size) {
    return count && *count <= static_cast<uint64_t>(INT64_MAX) / size;
}

// A reduction's shape around its axis: len elements along the axis, `pre`
// index combinations before it and `inner` after it (outer = pre × inner).
struct ReduceShape {
    uint64_t len = 0, pre = 0, inner = 0;
};

std::optional<FullPathRefusal> reduce_shape(const Instr::TensorReduce &r, ReduceShape &out) {
    const std::span<const uint64_t> shape(r.shape);
    if (r.axis >= shape.size()) return FullPathRefusal::ReduceAxis;
    const size_t axis = static_cast<size_t>(r.axis);
    const auto pre = product(shape.first(axis)), inner = product(shape.subspan(axis + 1));
    const uint64_t size = elem_size(elem_of(r.dtype));
    uint64_t outer = 0;
    if (!fits_bytes(product(shape), size) || !pre || !inner || __builtin_mul_overflow(*pre, *inner, &outer) ||
        !fits_bytes(outer, size))
        return FullPathRefusal::TensorTooLarge;
    out = {shape[axis], *pre, *inner};
    return std::nullopt;
}

bool is_dot_product(uint8_t kind) { return kind == 2 || (kind >= 8 && kind <= 12); }

// ---- Encoding ----------------------------------------------------------------


// Element load and store rows per class, and the element operation.
const OpRow &load_row(Elem e) {
    switch (e) {
    case Elem::I32: return x86::kMovRegRm32;
    case Elem::I64: return x86::kMovRegRm;
    case Elem::F32: return x86::kMovssRegRm;
    default: return x86::kMovsdRegRm;
    }
}

const OpRow &store_row(Elem e) {
    switch (e) {
    case Elem::I32: return x86::kMovRmReg32;
    case Elem::I64: return x86::kMovRmReg;
    case Elem::F32: return x86::kMovssRmReg;
    default: return x86::kMovsdRmReg;
    }
}

OpRow wide(OpRow row, bool w) {
    row.w = w;
    return row;
}

// r9 := r9 op r10 (integers) or xmm0 := xmm0 op xmm1 (floats); `op` has a form.
void element_op(InstSeq &s, Elem e, uint8_t op) {
    if (is_float(e)) {
        const SseArith &a = kSse[e == Elem::F32];
        const OpRow *row = op == 0 ? &a.add : op == 1 ? &a.sub : op == 2 ? &a.mul : op == 3 ? &a.div
                         : op == 18 ? &a.min : &a.max;
        s.rr(*row, kXmm0, kXmm1);
        return;
    }
    const bool w = e == Elem::I64;
    switch (op) {
    case 0: s.rr(wide(x86::kAddRmReg32, w), kR10, kR9); break;
    case 1: s.rr(wide(x86::kSubRmReg32, w), kR10, kR9); break;
    case 2: s.rr(wide(x86::kImulRegRm32, w), kR9, kR10); break;
    case 5: s.rr(wide(x86::kAndRmReg32, w), kR10, kR9); break;
    case 6: s.rr(wide(x86::kOrRmReg32, w), kR10, kR9); break;
    default: s.rr(wide(x86::kXorRmReg32, w), kR10, kR9); break;
    }
}

// reg := v: mov r32, imm32 for 0 <= v < 2^31, the sign-extending mov r64,
// imm32 for negative v in the 32-bit range, else mov r64, imm64.
void load_imm(Emitter &e, uint8_t reg, uint64_t v) {
    InstSeq s;
    const int64_t sv = static_cast<int64_t>(v);
    if (sv >= 0 && sv <= INT32_MAX) {
        if (reg >= 8) s.u8(0x41);
        s.u8(static_cast<uint8_t>(0xB8 + (reg & 7)));
        s.u32(static_cast<uint32_t>(v));
    } else if (sv < 0 && sv >= INT32_MIN) {
        s.u8(reg >= 8 ? 0x49 : 0x48);
        s.u8(0xC7);
        s.u8(static_cast<uint8_t>(0xC0 + (reg & 7)));
        s.u32(static_cast<uint32_t>(v));
    } else {
        s.u8(reg >= 8 ? 0x49 : 0x48);
        s.u8(static_cast<uint8_t>(0xB8 + (reg & 7)));
        s.u64(v);
    }
    e.put(s);
}

void save_slot_array(Emitter &e) { e.bytes({0x49, 0x89, 0xFF}); }     // mov r15, rdi
void restore_slot_array(Emitter &e) { e.bytes({0x4C, 0x89, 0xFF}); }  // mov rdi, r15

// reg := [r15 + 8 * slot]: the address a slot's cell holds.
void load_address(Emitter &e, uint8_t reg, uint16_t slot) {
    InstSeq s;
    s.u8(reg >= 8 ? 0x4D : 0x49);
    s.u8(0x8B);
    s.u8(static_cast<uint8_t>(0x87 | (reg & 7) << 3));
    s.u32(8u * slot);
    e.put(s);
}

// A conditional jump back to `target` (short_cc: the rel8 opcode, 7F jg or
// 75 jnz): the short form when the displacement fits a signed byte.
void jump_back(Emitter &e, uint8_t short_cc, size_t target) {
    const int64_t short_disp = static_cast<int64_t>(target) - static_cast<int64_t>(e.cursor() + 2);
    InstSeq s;
    if (short_disp >= INT8_MIN) {
        s.u8(short_cc);
        s.u8(static_cast<uint8_t>(static_cast<int8_t>(short_disp)));
    } else {
        s.u8(0x0F);
        s.u8(static_cast<uint8_t>(short_cc + 0x10));
        s.u32(static_cast<uint32_t>(static_cast<int32_t>(short_disp - 4)));
    }
    e.put(s);
}

void inc_r8_cmp_rcx(Emitter &e) { e.bytes({0x49, 0xFF, 0xC0, 0x4C, 0x39, 0xC1}); }  // inc r8; cmp rcx, r8

template <typename T> uint64_t bits_of(T x) {
    uint64_t u = 0;
    std::memcpy(&u, &x, sizeof x);
    return u;
}

// ---- TensorBinOp ---------------------------------------------------------------

void emit_tensor_binop(EmitCtx &c, size_t i, const Instr::TensorBinOp &t) {
    const uint64_t count = *product(t.lhs_shape);
    if (count == 0) return;
    const Elem e = elem_of(t.dtype);
    const uint8_t size = elem_size(e);
    Emitter &em = c.e;
    const SavedRegs saved = save_live_registers(c, i, false);
    save_slot_array(em);
    load_address(em, kRdi, t.lhs);
    load_address(em, kRsi, t.rhs);
    load_address(em, kRdx, t.dst);
    load_imm(em, kRcx, count);
    em.bytes({0x45, 0x31, 0xC0});  // xor r8d, r8d
    const size_t loop = em.cursor();
    const uint8_t a = is_float(e) ? kXmm0 : kR9, b = is_float(e) ? kXmm1 : kR10;
    InstSeq s;
    s.r_sib(load_row(e), a, kRdi, kR8, size);
    s.r_sib(load_row(e), b, kRsi, kR8, size);
    element_op(s, e, t.op);
    s.r_sib(store_row(e), a, kRdx, kR8, size);
    em.put(s);
    inc_r8_cmp_rcx(em);
    jump_back(em, 0x7F, loop);
    restore_slot_array(em);
    restore_live_registers(c, saved);
}

// ---- TensorReduce --------------------------------------------------------------

// acc := acc op x in xmm0, x in xmm1.
void combine(InstSeq &s, bool single, uint8_t op) {
    const SseArith &a = kSse[single];
    s.rr(op == kReduceMax ? a.max : op == kReduceMin ? a.min : a.add, kXmm0, kXmm1);
}

// xmm0 := xmm0 × (1 / len); clobbers rax and xmm1.
void scale_mean(Emitter &e, bool single, uint64_t len) {
    if (single) {
        InstSeq s;
        s.u8(0xB8);  // mov eax, imm32
        s.u32(static_cast<uint32_t>(bits_of(1.0f / static_cast<float>(len))));
        e.put(s);
        e.bytes({0x66, 0x0F, 0x6E, 0xC8});  // movd xmm1, eax
        e.bytes({0xF3, 0x0F, 0x59, 0xC1});  // mulss xmm0, xmm1
    } else {
        load_imm(e, kRax, bits_of(1.0 / static_cast<double>(len)));
        e.bytes({0x66, 0x48, 0x0F, 0x6E, 0xC8});  // movq xmm1, rax
        e.bytes({0xF2, 0x0F, 0x59, 0xC1});        // mulsd xmm0, xmm1
    }
}

void zero_xmm0(Emitter &e, bool single) {
    if (single) e.bytes({0x0F, 0x57, 0xC0});  // xorps xmm0, xmm0
    else e.bytes({0x66, 0x0F, 0x57, 0xC0});   // xorpd xmm0, xmm0
}

// One result from a contiguous source: rdi := src; the loop over r8.
void emit_reduce_one(EmitCtx &c, const Instr::TensorReduce &r, uint64_t len) {
    Emitter &e = c.e;
    const bool single = elem_of(r.dtype) == Elem::F32;
    const bool first = r.op == kReduceMax || r.op == kReduceMin;
    load_address(e, kRdi, r.src);
    zero_xmm0(e, single);
    if (first) e.bytes({single ? uint8_t{0xF3} : uint8_t{0xF2}, 0x0F, 0x10, 0x07});  // movss/movsd xmm0, [rdi]
    const uint64_t start = first ? 1 : 0;
    if (len > start) {
        load_imm(e, kRcx, len);
        InstSeq s;
        s.bytes(std::initializer_list<uint8_t>{0x41, 0xB8});  // mov r8d, start
        s.u32(static_cast<uint32_t>(start));
        e.put(s);
        const size_t loop = e.cursor();
        InstSeq body;
        body.r_sib(single ? x86::kMovssRegRm : x86::kMovsdRegRm, kXmm1, kRdi, kR8, single ? 4 : 8);
        combine(body, single, r.op);
        e.put(body);
        inc_r8_cmp_rcx(e);
        jump_back(e, 0x7F, loop);
    }
    if (r.op == kReduceMean) scale_mean(e, single, len);
    load_address(e, kRdx, r.dst);
    e.bytes({single ? uint8_t{0xF3} : uint8_t{0xF2}, 0x0F, 0x11, 0x02});  // movss/movsd [rdx], xmm0
}

// Every result: for p < pre, for q < inner, one reduction over the len
// elements src[(p·len + j)·inner + q], stored at dst[p·inner + q].
//   rsi  source block of p           r9   p count down     r11  stride (inner × size)
//   rdi  first element of (p, q)     r10  q count down     rax  element walker
//   rdx  next result                 rcx  j count down
void emit_reduce_all(EmitCtx &c, const Instr::TensorReduce &r, const ReduceShape &g) {
    Emitter &e = c.e;
    const bool single = elem_of(r.dtype) == Elem::F32;
    const uint8_t size = single ? 4 : 8;
    const bool first = r.op == kReduceMax || r.op == kReduceMin;
    const uint8_t pfx = single ? 0xF3 : 0xF2;
    load_address(e, kRsi, r.src);
    load_address(e, kRdx, r.dst);
    load_imm(e, kR11, g.inner * size);
    load_imm(e, kR9, g.pre);
    const size_t p_loop = e.cursor();
    e.bytes({0x48, 0x89, 0xF7});  // mov rdi, rsi
    load_imm(e, kR10, g.inner);
    const size_t q_loop = e.cursor();
    e.bytes({0x48, 0x89, 0xF8});  // mov rax, rdi
    zero_xmm0(e, single);
    if (first) e.bytes({pfx, 0x0F, 0x10, 0x00, 0x4C, 0x01, 0xD8});  // movs? xmm0, [rax]; add rax, r11
    const uint64_t n = first ? g.len - 1 : g.len;
    if (n > 0) {
        load_imm(e, kRcx, n);
        const size_t j_loop = e.cursor();
        InstSeq body;
        body.bytes(std::initializer_list<uint8_t>{pfx, 0x0F, 0x10, 0x08});  // movs? xmm1, [rax]
        combine(body, single, r.op);
        body.bytes(std::initializer_list<uint8_t>{0x4C, 0x01, 0xD8, 0x48, 0xFF, 0xC9});  // add rax, r11; dec rcx
        e.put(body);
        jump_back(e, 0x75, j_loop);
    }
    if (r.op == kReduceMean) scale_mean(e, single, g.len);
    e.bytes({pfx, 0x0F, 0x11, 0x02});                      // movs? [rdx], xmm0
    e.bytes({0x48, 0x83, 0xC2, size, 0x48, 0x83, 0xC7, size});  // add rdx, size; add rdi, size
    e.bytes({0x49, 0xFF, 0xCA});                            // dec r10
    jump_back(e, 0x75, q_loop);
    load_imm(e, kRax, g.len * g.inner * size);
    e.bytes({0x48, 0x01, 0xC6, 0x49, 0xFF, 0xC9});  // add rsi, rax; dec r9
    jump_back(e, 0x75, p_loop);
}

void emit_tensor_reduce(EmitCtx &c, size_t i, const Instr::TensorReduce &r) {
    ReduceShape g;
    (void)reduce_shape(r, g);  // admitted: the shape is valid
    if (g.pre == 0 || g.inner == 0) return;
    const SavedRegs saved = save_live_registers(c, i, false);
    save_slot_array(c.e);
    if (g.pre == 1 && g.inner == 1) emit_reduce_one(c, r, g.len);
    else emit_reduce_all(c, r, g);
    restore_slot_array(c.e);
    restore_live_registers(c, saved);
}

// ---- TensorMatMul --------------------------------------------------------------

void emit_tensor_matmul(EmitCtx &c, size_t i, const Instr::TensorMatMul &m) {
    const bool single = elem_of(m.dtype) == Elem::F32;
    const bool cblas = blas_ffi::BLAS().present();
    const void *target = single ? (cblas ? reinterpret_cast<const void *>(&blas_sgemm)
                                         : reinterpret_cast<const void *>(&cache_tiled_sgemm_thin))
                                : (cblas ? reinterpret_cast<const void *>(&blas_dgemm)
                                         : reinterpret_cast<const void *>(&cache_tiled_dgemm_thin));
    Emitter &e = c.e;
    const SavedRegs saved = save_live_registers(c, i, true);
    save_slot_array(e);
    load_address(e, kRdi, m.lhs);
    load_address(e, kRsi, m.rhs);
    load_address(e, kRdx, m.dst);
    e.u8(0x52);  // push rdx
    load_imm(e, kRcx, m.m);
    load_imm(e, kR8, m.n);
    load_imm(e, kR9, m.k);
    e.u8(0x5A);  // pop rdx
    load_imm(e, kRax, reinterpret_cast<uint64_t>(target));
    e.bytes({0xFF, 0xD0});  // call rax
    restore_slot_array(e);
    restore_live_registers(c, saved);
}

}  // namespace

// ---- TileOp --------------------------------------------------------------------

std::optional<FullPathRefusal> emit_tile_op(EmitCtx &c, const Instr::TileOp &t) {
    if (auto r = tensor_refusal(Instr(t))) return r;
    Emitter &e = c.e;
    const uint8_t a = t.a & 7, b = t.b & 15, cc = t.c & 7;
    // VEX three-byte form, map 0F38, W0, L0: pp 1 = 66, 2 = F3, 3 = F2; vvvv
    // names tmm(b) inverted, 1111 when unused.
    auto vex = [&](uint8_t pp, uint8_t vvvv, uint8_t opcode, std::initializer_list<uint8_t> rest) {
        InstSeq s;
        s.bytes(std::initializer_list<uint8_t>{0xC4, 0xE2, static_cast<uint8_t>((~vvvv & 15) << 3 | pp), opcode});
        s.bytes(rest);
        e.put(s);
        e.needs_vzeroupper = true;
    };
    const uint8_t dot_modrm = static_cast<uint8_t>(0xC0 | cc << 3 | a);
    const uint8_t mem_modrm = static_cast<uint8_t>(0x04 | a << 3);  // [rax + rcx]: SIB 08
    switch (t.kind) {
    case 0: case 1: case 7:
        load_gpr(c, kRax, 0);
        load_gpr(c, kRcx, 1);
        if (t.kind != 0) vex(1, 0, 0x4B, {mem_modrm, 0x08});  // tileloaddt1 tmm(a), [rax + rcx]
        if (t.kind != 1) vex(2, 0, 0x4B, {mem_modrm, 0x08});  // tilestored [rax + rcx], tmm(a)
        break;
    case 2: case 8: vex(2, b, 0x5C, {dot_modrm}); break;  // tdpbf16ps tmm(c), tmm(a), tmm(b)
    case 3: vex(3, 0, 0x49, {static_cast<uint8_t>(0xC0 | a << 3)}); break;  // tilezero tmm(a)
    case 6: {
        load_gpr(c, kRax, 0);
        static constexpr uint8_t kHint[4] = {0x08, 0x10, 0x18, 0x00};  // t0, t1, t2, nta
        e.bytes({0x0F, 0x18, t.b < 4 ? kHint[t.b] : uint8_t{0x08}});
        break;
    }
    case 9: vex(2, b, 0x5E, {dot_modrm}); break;   // tdpbsud
    case 10: vex(3, b, 0x5C, {dot_modrm}); break;  // tdpfp16ps
    case 11: vex(3, b, 0x5E, {dot_modrm}); break;  // tdpbssd
    case 12: vex(2, b, 0x6C, {dot_modrm}); break;  // ttdpbf16ps
    default: break;  // 4: configuration loaded at entry; 5: released on return
    }
    return std::nullopt;
}

// ---- Admission checks and dispatch -------------------------------------------

std::optional<FullPathRefusal> tensor_refusal(const Instr &ins) {
    if (auto *t = ins.as<Instr::TensorBinOp>()) {
        const Elem e = elem_of(t->dtype);
        if (!has_form(e, t->op)) return FullPathRefusal::TensorForm;
        const auto l = product(t->lhs_shape), r = product(t->rhs_shape), o = product(t->out_shape);
        if (!fits_bytes(l, elem_size(e)) || !fits_bytes(r, elem_size(e)) || !fits_bytes(o, elem_size(e)))
            return FullPathRefusal::TensorTooLarge;
        if (*l != *r || *l != *o) return FullPathRefusal::TensorShapes;
        return std::nullopt;
    }
    if (auto *r = ins.as<Instr::TensorReduce>()) {
        if (!is_float(elem_of(r->dtype)) || r->op > kReduceMean) return FullPathRefusal::TensorForm;
        ReduceShape g;
        if (auto why = reduce_shape(*r, g)) return why;
        if (g.len == 0 && (r->op == kReduceMax || r->op == kReduceMin)) return FullPathRefusal::EmptyMaxMin;
        return std::nullopt;
    }
    if (auto *m = ins.as<Instr::TensorMatMul>()) {
        const Elem e = elem_of(m->dtype);
        if (!is_float(e)) return FullPathRefusal::TensorForm;
        if (m->lhs_layout != 0 || m->rhs_layout != 0) return FullPathRefusal::ColumnMajor;
        const std::array<uint64_t, 2> mk{m->m, m->k}, kn{m->k, m->n}, mn{m->m, m->n};
        if (!fits_bytes(product(mk), elem_size(e)) || !fits_bytes(product(kn), elem_size(e)) ||
            !fits_bytes(product(mn), elem_size(e)))
            return FullPathRefusal::TensorTooLarge;
        return std::nullopt;
    }
    if (auto *t = ins.as<Instr::TileOp>()) {
        const bool mem = t->kind == 0 || t->kind == 1 || t->kind == 3 || t->kind == 7;
        if (mem && t->a > 7) return FullPathRefusal::BadTileOperands;
        if (is_dot_product(t->kind) &&
            (t->a > 7 || t->b > 7 || t->c > 7 || t->a == t->b || t->a == t->c || t->b == t->c))
            return FullPathRefusal::BadTileOperands;
        return std::nullopt;
    }
    return std::nullopt;
}

std::optional<FullPathRefusal> emit_tensor(EmitCtx &c, size_t i) {
    const Instr &ins = c.code[i];
    if (auto r = tensor_refusal(ins)) return r;
    switch (ins.kind()) {
    case types::kTensorBinOp: emit_tensor_binop(c, i, *ins.as<Instr::TensorBinOp>()); break;
    case types::kTensorReduce: emit_tensor_reduce(c, i, *ins.as<Instr::TensorReduce>()); break;
    case types::kTensorMatMul: emit_tensor_matmul(c, i, *ins.as<Instr::TensorMatMul>()); break;
    case types::kTileOp:
        if (auto r = emit_tile_op(c, *ins.as<Instr::TileOp>())) return r;
        break;
    case types::kMatMul: return FullPathRefusal::MatMul;
    default: return FullPathRefusal::NotEmitted;
    }
    c.forget_consts();
    return std::nullopt;
}

}  // namespace phase3_jit
