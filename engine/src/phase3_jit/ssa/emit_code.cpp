// The SSA code emitter's bytes: a planned function (emit_plan.cpp) to
// x86-64 code, and the entry points translate_ssa and compile_ssa.
//
// Code layout (called as uint64_t f(uint64_t *slots), slot k at [rdi + 8k]):
//
//   push r12; push rbx        the callee-saved registers handed out, in that order
//   mov reg, [rdi + 8i]       each function parameter held in a register
//   <blocks>                  in emission order, a loop header padded with NOPs
//                             to 16 bytes (32 with AVX-512F); after a block that
//                             does not end in Return, Jump or Branch:
//                             xor eax, eax; pops; ret
//   pops; ret                 the one exit of a zero divisor (only when a
//                             division was emitted), after it stored
//                             DivisionByZero in the error cell [rdi - 8]
//
// rax, rcx and rdx are scratch registers and rax also breaks cycles of
// block-argument moves; rdi holds the slot base throughout. Jumps are
// written long and patched in place once every label is known, so nothing
// moves after emission. Nothing is placed unless every jump resolved and the
// code fit the buffer.
#include <algorithm>

#include "phase3_jit/codegen/cpu_features.hpp"
#include "phase3_jit/ssa/ssa_emit.hpp"
#include "types/types.hpp"

namespace phase3_jit {

namespace {

constexpr uint8_t kRax = 0, kRcx = 1, kR12 = 12, kRbx = 3;

// ---- Encodings --------------------------------------------------------------
//
// For a register x: x7 = x & 7; R(x), X(x), B(x) are the REX bits that
// extend ModRM.reg, SIB.index and ModRM.rm (or an opcode register) for
// r8-r15. disp32(k) is the byte offset 8k of slot k.

uint8_t rex_r(uint8_t x) { return x >= 8 ? 0x04 : 0; }
uint8_t rex_x(uint8_t x) { return x >= 8 ? 0x02 : 0; }
uint8_t rex_b(uint8_t x) { return x >= 8 ? 0x01 : 0; }
uint8_t low3(uint8_t x) { return x & 7; }

// mov d, s (64-bit): 48|R(s)|B(d) 89 /r.
void mov_rr(InstSeq &s, uint8_t d, uint8_t src) {
    s.u8(0x48 | rex_r(src) | rex_b(d));
    s.u8(0x89);
    s.u8(0xC0 | low3(src) << 3 | low3(d));
}
// mov r, [rdi + 8k]: 48|R(r) 8B, mod 10 r/m rdi, disp32.
void load_slot(InstSeq &s, uint8_t r, uint32_t k) {
    s.u8(0x48 | rex_r(r));
    s.u8(0x8B);
    s.u8(0x87 | low3(r) << 3);
    s.u32(8 * k);
}
// mov [rdi + 8k], rax.
void store_rax(InstSeq &s, uint32_t k) {
    s.u8(0x48);
    s.u8(0x89);
    s.u8(0x87);
    s.u32(8 * k);
}
// xor r32, r32 (zeroes all 64 bits), always with a REX byte.
void clear(InstSeq &s, uint8_t r) {
    s.u8(0x40 | rex_r(r) | rex_b(r));
    s.u8(0x31);
    s.u8(0xC0 | low3(r) << 3 | low3(r));
}
// lea d, [a + b]: 48|R(d)|X(b)|B(a) 8D /r with a SIB byte, scale 1. The
// base is never rbp or r13 (their mod-00 form means disp32), since neither
// is handed out.
void lea_add(InstSeq &s, uint8_t d, uint8_t a, uint8_t b) {
    s.u8(0x48 | rex_r(d) | rex_x(b) | rex_b(a));
    s.u8(0x8D);
    s.u8(0x04 | low3(d) << 3);
    s.u8(low3(b) << 3 | low3(a));
}
// xchg a, b.
void xchg(InstSeq &s, uint8_t a, uint8_t b) {
    s.u8(0x48 | rex_r(a) | rex_b(b));
    s.u8(0x87);
    s.u8(0xC0 | low3(a) << 3 | low3(b));
}

// A fixed byte sequence.
struct Seq {
    uint8_t len;
    std::array<uint8_t, 19> b;
};

void put(InstSeq &s, const Seq &q) { s.bytes(std::span<const uint8_t>(q.b.data(), q.len)); }

// rax := rax op rcx for BinOp codes 0..19. Div and Rem (3, 4) and floor
// division (20) are the guarded division family below. Comparisons are
// signed and give 0 or 1 (cmp; setcc al; movzx eax, al); And and Or are
// logical; Min and Max signed (cmp; cmovg / cmovl); Shr is arithmetic.
constexpr Seq kBinOpSeqs[20] = {
    {3, {0x48, 0x01, 0xC8}},                                  //  0 add rax, rcx
    {3, {0x48, 0x29, 0xC8}},                                  //  1 sub rax, rcx
    {4, {0x48, 0x0F, 0xAF, 0xC1}},                            //  2 imul rax, rcx
    {0, {}},                                                  //  3 division family
    {0, {}},                                                  //  4 division family
    {3, {0x48, 0x21, 0xC8}},                                  //  5 and rax, rcx
    {3, {0x48, 0x09, 0xC8}},                                  //  6 or rax, rcx
    {3, {0x48, 0x31, 0xC8}},                                  //  7 xor rax, rcx
    {3, {0x48, 0xD3, 0xE0}},                                  //  8 shl rax, cl
    {3, {0x48, 0xD3, 0xF8}},                                  //  9 sar rax, cl
    {9, {0x48, 0x39, 0xC8, 0x0F, 0x94, 0xC0, 0x0F, 0xB6, 0xC0}},  // 10 cmp; sete al; movzx
    {9, {0x48, 0x39, 0xC8, 0x0F, 0x95, 0xC0, 0x0F, 0xB6, 0xC0}},  // 11 setne
    {9, {0x48, 0x39, 0xC8, 0x0F, 0x9C, 0xC0, 0x0F, 0xB6, 0xC0}},  // 12 setl
    {9, {0x48, 0x39, 0xC8, 0x0F, 0x9E, 0xC0, 0x0F, 0xB6, 0xC0}},  // 13 setle
    {9, {0x48, 0x39, 0xC8, 0x0F, 0x9F, 0xC0, 0x0F, 0xB6, 0xC0}},  // 14 setg
    {9, {0x48, 0x39, 0xC8, 0x0F, 0x9D, 0xC0, 0x0F, 0xB6, 0xC0}},  // 15 setge
    // 16 test rax, rax; setne al; test rcx, rcx; setne cl; and al, cl; movzx eax, al
    {17, {0x48, 0x85, 0xC0, 0x0F, 0x95, 0xC0, 0x48, 0x85, 0xC9, 0x0F, 0x95, 0xC1, 0x20, 0xC8, 0x0F, 0xB6, 0xC0}},
    {9, {0x48, 0x09, 0xC8, 0x0F, 0x95, 0xC0, 0x0F, 0xB6, 0xC0}},  // 17 or rax, rcx; setne al; movzx
    {7, {0x48, 0x39, 0xC8, 0x48, 0x0F, 0x4F, 0xC1}},          // 18 cmp; cmovg rax, rcx
    {7, {0x48, 0x39, 0xC8, 0x48, 0x0F, 0x4C, 0xC1}},          // 19 cmp; cmovl rax, rcx
};

static_assert(std::size(kBinOpSeqs) == types::kBinOpFloorDiv, "one row per BinOp code below floor division");

// rax := op rax for UnOp codes 0..3 and 11 (4..10 are refused).
constexpr Seq kUnOpSeqs[12] = {
    {3, {0x48, 0xF7, 0xD8}},                                  //  0 neg rax (MIN stays MIN)
    {9, {0x48, 0x85, 0xC0, 0x0F, 0x94, 0xC0, 0x0F, 0xB6, 0xC0}},  //  1 test; sete al; movzx
    {3, {0x48, 0xF7, 0xD0}},                                  //  2 not rax
    // 3 mov rcx, rax; neg rax; cmovl rax, rcx: the original when the negation
    // is negative without overflow, so MIN stays MIN
    {10, {0x48, 0x89, 0xC1, 0x48, 0xF7, 0xD8, 0x48, 0x0F, 0x4C, 0xC1}},
    {0, {}}, {0, {}}, {0, {}}, {0, {}}, {0, {}}, {0, {}}, {0, {}},
    {9, {0x31, 0xC9, 0x48, 0x85, 0xC0, 0x48, 0x0F, 0x48, 0xC1}},  // 11 xor ecx, ecx; test; cmovs rax, rcx
};

static_assert(std::size(kUnOpSeqs) == types::kUnOpCodeCount, "one row per UnOp code");

// The division family on rax / rcx after the zero-divisor check, one row
// per code: what a divisor of -1 gives without idiv (MIN / -1 would trap;
// the quotient is the negation, MIN staying MIN, the remainder 0), and what
// follows idiv. Written as
//   cmp rcx, -1; jne L; <minus_one>; jmp done; L: <tail>; done:
struct DivRow {
    uint8_t op;
    Seq minus_one;
    Seq tail;
};
constexpr DivRow kDivRows[] = {
    {3, {3, {0x48, 0xF7, 0xD8}},                                   // neg rax
     {5, {0x48, 0x99, 0x48, 0xF7, 0xF9}}},                         // cqo; idiv rcx
    {4, {2, {0x31, 0xC0}},                                         // xor eax, eax
     {8, {0x48, 0x99, 0x48, 0xF7, 0xF9, 0x48, 0x89, 0xD0}}},       // cqo; idiv rcx; mov rax, rdx
    // Floor division: the quotient less one when the remainder is non-zero
    // and its sign differs from the divisor's.
    {types::kBinOpFloorDiv, {3, {0x48, 0xF7, 0xD8}},
     {19, {0x48, 0x99, 0x48, 0xF7, 0xF9,                           // cqo; idiv rcx
           0x48, 0x85, 0xD2, 0x74, 0x09,                           // test rdx, rdx; je done
           0x48, 0x33, 0xD1, 0x79, 0x04,                           // xor rdx, rcx; jns done
           0x48, 0x83, 0xE8, 0x01}}},                              // sub rax, 1
};

// test rcx, rcx; jnz over; mov qword [rdi - 8], DivisionByZero; then the
// jmp rel32 to the exit (5 bytes, written with its fixup).
constexpr Seq kZeroDivisorCheck = {13, {0x48, 0x85, 0xC9, 0x75, 0x0D, 0x48, 0xC7, 0x47,
                                        static_cast<uint8_t>(kErrorCellDisp), kErrDivisionByZero, 0, 0, 0}};

// ---- Locations --------------------------------------------------------------

struct Loc {
    enum Kind : uint8_t { None, Reg, Slot } kind = None;
    uint32_t n = 0;  // register number or slot index
};

class CodeWriter {
public:
    CodeWriter(const FlatIrFunction &f, const SsaPlan &plan, size_t align) : f_(f), plan_(plan), align_(align) {
        if (plan.used(kR12)) saved_.push_back(kR12);
        if (plan.used(kRbx)) saved_.push_back(kRbx);
    }

    types::Result<SsaCode, SsaRefusal> run() {
        prologue();
        for (size_t k = 0; k < plan_.order.size() && !refusal_; ++k) block(k);
        if (refusal_) return types::err(*refusal_);
        if (!exit_jumps_.empty()) {
            const uint64_t exit = e_.cursor();
            epilogue();
            for (uint64_t pos : exit_jumps_) jumps_.push_back({pos, exit});
        }
        if (e_.overflowed()) return types::err(SsaRefusal::CodeTooLarge);
        for (const auto &[pos, label] : jumps_)
            e_.patch_u32(pos, static_cast<uint32_t>(static_cast<int64_t>(label) - static_cast<int64_t>(pos + 4)));
        for (const auto &[pos, target] : block_jumps_) {
            auto it = labels_.find(target);
            if (it == labels_.end()) return types::err(SsaRefusal::MissingLabel);
            e_.patch_u32(pos, static_cast<uint32_t>(static_cast<int64_t>(it->second) - static_cast<int64_t>(pos + 4)));
        }
        SsaCode out;
        const auto code = e_.code();
        out.bytes.assign(code.begin(), code.end());
        out.slot_count = static_cast<uint16_t>(std::max<uint64_t>(f_.params.size() + 32, plan_.slot_counter));
        out.result = f_.ret_type.as<IrType::Int>()->bits == 32 ? ResultKind::I32 : ResultKind::I64;
        return out;
    }

private:
    Loc loc(ValueId v) const {
        if (const uint8_t *r = plan_.reg.find(v)) return {Loc::Reg, *r};
        if (const uint32_t *s = plan_.slot.find(v)) return {Loc::Slot, *s};
        return {};
    }
    void refuse(SsaRefusal r) {
        if (!refusal_) refusal_ = r;
    }

    // Reads v into scratch register r; false (refused) when v has no location.
    bool read_into(InstSeq &s, uint8_t r, ValueId v) {
        const Loc l = loc(v);
        if (l.kind == Loc::Reg && l.n != r) mov_rr(s, r, static_cast<uint8_t>(l.n));
        else if (l.kind == Loc::Slot) load_slot(s, r, l.n);
        else if (l.kind == Loc::None) {
            refuse(SsaRefusal::NoLocation);
            return false;
        }
        return true;
    }
    // The destination takes rax.
    void write_rax(InstSeq &s, Loc d) {
        if (d.kind == Loc::Reg && d.n != kRax) mov_rr(s, static_cast<uint8_t>(d.n), kRax);
        else if (d.kind == Loc::Slot) store_rax(s, d.n);
    }

    void prologue() {
        for (uint8_t r : saved_) {  // 48|B(r) 50+r: r12 49 54, rbx 48 53
            InstSeq s;
            s.u8(0x48 | rex_b(r));
            s.u8(0x50 + low3(r));
            e_.put(s);
        }
        for (uint32_t i = 0; i < f_.params.size(); ++i) {
            const Loc l = loc(f_.params[i].id);
            if (l.kind != Loc::Reg) continue;
            InstSeq s;
            load_slot(s, static_cast<uint8_t>(l.n), i);
            e_.put(s);
        }
    }

    void epilogue() {
        InstSeq s;
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
            if (*it >= 8) s.u8(0x41);
            s.u8(0x58 + low3(*it));
        }
        s.u8(0xC3);
        e_.put(s);
    }

    void block(size_t k) {
        const BlockId id = plan_.order[k];
        auto it = plan_.block_map.find(id);
        if (it == plan_.block_map.end()) return;
        const FlatBlock &b = f_.blocks[it->second];
        if (plan_.loop_headers.count(id)) e_.pad_to_alignment(align_);
        labels_.emplace(id, e_.cursor());
        const int64_t next = k + 1 < plan_.order.size() ? int64_t{plan_.order[k + 1]} : -1;
        for (const FlatInstr &ins : b.instrs) instr(ins, next);
        const bool ends = !b.instrs.empty() && (b.instrs.back().op.is<IrOp::Return>() ||
                                                b.instrs.back().op.is<IrOp::Jump>() ||
                                                b.instrs.back().op.is<IrOp::Branch>());
        if (!ends) {  // nothing follows: return 0
            e_.bytes({0x31, 0xC0});
            epilogue();
        }
    }

    void instr(const FlatInstr &ins, int64_t next) {
        InstSeq s;
        const Loc d = ins.dst ? loc(*ins.dst) : Loc{};
        if (auto *c = ins.op.as<IrOp::ConstInt>()) const_int(s, d, c->value);
        else if (auto *c = ins.op.as<IrOp::ConstBool>()) {
            // The byte zero-extended, as constant propagation and every other
            // reader of the form take it; 0 and 1 have the short forms.
            if (c->value > 1) const_int(s, d, c->value);
            else const_bool(s, d, c->value == 1);
        }
        else if (ins.op.is<IrOp::ConstZero>() || ins.op.is<IrOp::ZeroInit>() || ins.op.is<IrOp::Nop>() ||
                 ins.op.is<IrOp::Phi>())
            zero(s, d);
        else if (auto *c = ins.op.as<IrOp::Copy>()) copy(s, d, c->src);
        else if (auto *c = ins.op.as<IrOp::Move>()) copy(s, d, c->src);
        else if (auto *x = ins.op.as<IrOp::BinOp>()) {
            if (d.kind != Loc::None) return binop(d, *x);
        } else if (auto *x = ins.op.as<IrOp::UnOp>()) {
            if (d.kind != Loc::None && read_into(s, kRax, x->operand)) {
                put(s, kUnOpSeqs[x->op]);
                write_rax(s, d);
            }
        } else if (auto *r = ins.op.as<IrOp::Return>()) {
            if (!r->value) s.bytes(std::initializer_list<uint8_t>{0x31, 0xC0});
            else if (!read_into(s, kRax, *r->value)) return;
            e_.put(s);
            return epilogue();
        } else if (auto *j = ins.op.as<IrOp::Jump>()) {
            if (!edge_moves(j->args, j->target)) return;
            jump(0xE9, {}, j->target);
            return;
        } else if (auto *br = ins.op.as<IrOp::Branch>()) {
            return branch(*br, next);
        }
        // Undef, the split pair: no code. Every other kind was refused.
        e_.put(s);
    }

    void const_int(InstSeq &s, Loc d, int64_t v) {
        const bool wide = v < INT32_MIN || v > INT32_MAX;
        if (d.kind == Loc::Reg) {
            const auto r = static_cast<uint8_t>(d.n);
            if (wide) {
                s.u8(0x48 | rex_b(r));
                s.u8(0xB8 + low3(r));
                s.u64(static_cast<uint64_t>(v));
            } else {
                // The zero-extending 32-bit move where it gives the same
                // value; the sign-extending form for negative values (and
                // 0x7FFFFFFF, which keeps that form).
                s.u8((v < 0 || v == INT32_MAX ? 0x48 : 0x40) | rex_b(r));
                s.u8(0xC7);
                s.u8(0xC0 + low3(r));
                s.u32(static_cast<uint32_t>(v));
            }
        } else if (d.kind == Loc::Slot) {
            if (wide) {
                s.bytes(std::initializer_list<uint8_t>{0x48, 0xB8});
                s.u64(static_cast<uint64_t>(v));
            } else if (v < 0) {
                s.bytes(std::initializer_list<uint8_t>{0x48, 0xC7, 0xC0});
                s.u32(static_cast<uint32_t>(v));
            } else {
                s.u8(0xB8);
                s.u32(static_cast<uint32_t>(v));
            }
            store_rax(s, d.n);
        }
    }

    void const_bool(InstSeq &s, Loc d, bool one) {
        if (d.kind == Loc::Reg) {
            const auto r = static_cast<uint8_t>(d.n);
            clear(s, r);
            if (one) {
                s.u8(0x48 | rex_b(r));
                s.u8(0xFF);
                s.u8(0xC0 + low3(r));
            }
        } else if (d.kind == Loc::Slot) {
            s.u8(0xB8);
            s.u32(one ? 1 : 0);
            store_rax(s, d.n);
        }
    }

    void zero(InstSeq &s, Loc d) {
        if (d.kind == Loc::Reg) clear(s, static_cast<uint8_t>(d.n));
        else if (d.kind == Loc::Slot) {
            s.bytes(std::initializer_list<uint8_t>{0x31, 0xC0});
            store_rax(s, d.n);
        }
    }

    void copy(InstSeq &s, Loc d, ValueId src) {
        const Loc l = loc(src);
        if (d.kind == Loc::None) return;
        if (l.kind == Loc::None) return refuse(SsaRefusal::NoLocation);
        if (d.kind == Loc::Reg) {
            if (l.kind == Loc::Reg && l.n != d.n) mov_rr(s, static_cast<uint8_t>(d.n), static_cast<uint8_t>(l.n));
            else if (l.kind == Loc::Slot) load_slot(s, static_cast<uint8_t>(d.n), l.n);
            return;
        }
        if (l.kind == Loc::Reg) mov_rr(s, kRax, static_cast<uint8_t>(l.n));
        else load_slot(s, kRax, l.n);
        store_rax(s, d.n);
    }

    void binop(Loc d, const IrOp::BinOp &x) {
        const Loc a = loc(x.lhs), b = loc(x.rhs);
        InstSeq s;
        if (x.op == 0 && d.kind == Loc::Reg && a.kind == Loc::Reg && b.kind == Loc::Reg) {
            lea_add(s, static_cast<uint8_t>(d.n), static_cast<uint8_t>(a.n), static_cast<uint8_t>(b.n));
            return e_.put(s);
        }
        if (!read_into(s, kRax, x.lhs) || !read_into(s, kRcx, x.rhs)) return;
        e_.put(s);
        InstSeq op;
        if (x.op == 3 || x.op == 4 || x.op == types::kBinOpFloorDiv) {
            division(x.op);
        } else {
            put(op, kBinOpSeqs[x.op]);
        }
        write_rax(op, d);
        e_.put(op);
    }

    void division(uint8_t op) {
        InstSeq s;
        put(s, kZeroDivisorCheck);
        s.u8(0xE9);
        s.u32(0);
        e_.put(s);
        if (!e_.overflowed()) exit_jumps_.push_back(e_.cursor() - 4);
        for (const DivRow &row : kDivRows) {
            if (row.op != op) continue;
            InstSeq q;
            q.bytes(std::initializer_list<uint8_t>{0x48, 0x83, 0xF9, 0xFF, 0x75});  // cmp rcx, -1; jne
            q.u8(static_cast<uint8_t>(row.minus_one.len + 2));
            put(q, row.minus_one);
            q.u8(0xEB);  // jmp short
            q.u8(row.tail.len);
            put(q, row.tail);
            e_.put(q);
        }
    }

    // Moves of a transfer's arguments into the target's parameters; false
    // (refused) when one of them has no register.
    bool collect_moves(const std::vector<ValueId> &args, BlockId target, std::vector<RegMove> &moves) {
        auto it = plan_.block_map.find(target);
        if (it == plan_.block_map.end()) return true;
        const FlatBlock &t = f_.blocks[it->second];
        for (size_t i = 0; i < std::min(args.size(), t.params.size()); ++i) {
            const Loc a = loc(args[i]), p = loc(t.params[i].id);
            if (a.kind != Loc::Reg || p.kind != Loc::Reg) {
                refuse(SsaRefusal::EdgeValueInSlot);
                return false;
            }
            if (a.n != p.n) moves.push_back({static_cast<uint8_t>(a.n), static_cast<uint8_t>(p.n)});
        }
        return true;
    }

    bool edge_moves(const std::vector<ValueId> &args, BlockId target) {
        std::vector<RegMove> moves;
        if (!collect_moves(args, target, moves)) return false;
        emit_parallel_copies(e_, std::move(moves));
        return true;
    }

    // A long jump (E9, or 0F 84 with `prefix` 0F) to a block, patched once
    // every label is known.
    void jump(uint8_t opcode, std::optional<uint8_t> prefix, BlockId target) {
        InstSeq s;
        if (prefix) s.u8(*prefix);
        s.u8(opcode);
        s.u32(0);
        e_.put(s);
        if (!e_.overflowed()) block_jumps_.push_back({e_.cursor() - 4, target});
    }

    // `next`: the id of the block emitted next, or -1.
    void branch(const IrOp::Branch &br, int64_t next) {
        InstSeq s;
        if (!read_into(s, kRax, br.cond)) return;
        s.bytes(std::initializer_list<uint8_t>{0x48, 0x85, 0xC0});  // test rax, rax
        e_.put(s);
        // Moves before the je would run on both edges.
        std::vector<RegMove> else_moves;
        if (!collect_moves(br.else_args, br.else_block, else_moves)) return;
        if (!else_moves.empty()) return refuse(SsaRefusal::ElseEdgeMoves);
        jump(0x84, 0x0F, br.else_block);
        if (!edge_moves(br.then_args, br.then_block)) return;
        if (next != int64_t{br.then_block}) jump(0xE9, {}, br.then_block);
    }

    const FlatIrFunction &f_;
    const SsaPlan &plan_;
    size_t align_;
    Emitter e_;
    std::vector<uint8_t> saved_;
    std::unordered_map<BlockId, uint64_t> labels_;
    std::vector<std::pair<uint64_t, BlockId>> block_jumps_;  // rel32 position, target block
    std::vector<std::pair<uint64_t, uint64_t>> jumps_;       // rel32 position, code position
    std::vector<uint64_t> exit_jumps_;                       // rel32 positions of the division exit
    std::optional<SsaRefusal> refusal_;
};

}  // namespace

void emit_parallel_copies(Emitter &e, std::vector<RegMove> moves) {
    std::erase_if(moves, [](const RegMove &m) { return m.src == m.dst; });
    auto write = [&](auto &&fn) {
        InstSeq s;
        fn(s);
        e.put(s);
    };
    while (!moves.empty()) {
        bool wrote = false;
        for (size_t i = 0; i < moves.size();) {
            const RegMove m = moves[i];
            const bool blocked = std::any_of(moves.begin(), moves.end(), [&](const RegMove &o) {
                return &o != &moves[i] && o.src == m.dst;
            });
            if (blocked) {
                ++i;
                continue;
            }
            write([&](InstSeq &s) { mov_rr(s, m.dst, m.src); });
            moves[i] = moves.back();
            moves.pop_back();
            wrote = true;
        }
        if (wrote) continue;
        // Only cycles remain.
        const size_t n = moves.size();
        const RegMove last = moves[n - 1];
        auto partner = std::find_if(moves.begin(), moves.end() - 1,
                                    [&](const RegMove &o) { return o.src == last.dst && o.dst == last.src; });
        if (partner != moves.end() - 1) {
            write([&](InstSeq &s) { xchg(s, last.src, last.dst); });
            std::swap(*partner, moves[n - 2]);
            moves.resize(n - 2);
        } else {
            write([&](InstSeq &s) { mov_rr(s, kRax, last.src); });
            moves[n - 1].src = kRax;
        }
    }
}

types::Result<SsaCode, SsaRefusal> emit_ssa(const FlatIrFunction &f, const SsaPlan &plan, size_t loop_alignment) {
    return CodeWriter(f, plan, loop_alignment).run();
}

types::Result<SsaCode, SsaRefusal> compile_ssa(FlatIrFunction &f, size_t loop_alignment) {
    auto plan = plan_ssa(f);
    if (!plan) return types::err(plan.error());
    return emit_ssa(f, *plan, loop_alignment);
}

void translate_ssa(TranslatedFn &out, FlatIrFunction &f) {
    auto code = compile_ssa(f, CPU_FEATURES->avx512f ? 32 : 16);
    if (!code) {
        out = TranslatedFn::failure();
        return;
    }
    out = make_record(code->bytes, code->slot_count, code->result);
}

}  // namespace phase3_jit
