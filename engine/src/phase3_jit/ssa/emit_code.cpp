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
#include "phase3_jit/codegen/guarded_division.hpp"
#include "phase3_jit/ssa/ssa_emit.hpp"
#include "types/types.hpp"

namespace phase3_jit {

namespace {

constexpr uint8_t kRax = 0, kRcx = 1, kRbx = 3, kR12 = 12;

// ---- Encodings --------------------------------------------------------------
//
// Every instruction is a row of codegen/emitter.hpp; slot k is the cell
// [rdi + 8k].

Rm slot_cell(uint32_t k) { return Rm::cell(static_cast<int32_t>(8 * k)); }

// mov d, src (64-bit).
void mov_rr(InstSeq &s, uint8_t d, uint8_t src) { s.rr(x86::kMovRmReg, src, d); }
// mov r, [rdi + 8k].
void load_slot(InstSeq &s, uint8_t r, uint32_t k) { s.rm(x86::kMovRegRm, r, slot_cell(k)); }
// mov [rdi + 8k], rax.
void store_rax(InstSeq &s, uint32_t k) { s.rm(x86::kMovRmReg, kRax, slot_cell(k)); }
// xor r32, r32 (zeroes all 64 bits), always with a REX byte.
void clear(InstSeq &s, uint8_t r) { s.rr(x86::kXorRmReg32Rex, r, r); }

// One instruction of an operation on rax and rcx.
struct Step {
    const OpRow *row;
    uint8_t reg, rm;
};
struct Steps {
    uint8_t n;
    Step s[6];
};

void put(InstSeq &s, const Steps &q) {
    for (size_t i = 0; i < q.n; ++i) s.rr(*q.s[i].row, q.s[i].reg, q.s[i].rm);
}

// rax := rax op rcx for BinOp codes 0..19. Div and Rem (3, 4) and floor
// division (20) are the guarded division of codegen/guarded_division.hpp.
// Comparisons are signed and give 0 or 1 (cmp; setcc al; movzx eax, al); And
// and Or are logical; Min and Max signed (cmp; cmovg / cmovl); Shr is
// arithmetic.
constexpr uint8_t A = kRax, C = kRcx;
constexpr Step kCmp{&x86::kCmpRmReg, C, A}, kZx{&x86::kMovzxRegRm8, A, A};
constexpr Steps compare(const OpRow &setcc) { return {3, {kCmp, {&setcc, 0, A}, kZx}}; }
constexpr Steps kBinOpSteps[20] = {
    {1, {{&x86::kAddRmReg, C, A}}},                          //  0 add rax, rcx
    {1, {{&x86::kSubRmReg, C, A}}},                          //  1 sub rax, rcx
    {1, {{&x86::kImulRegRm, A, C}}},                         //  2 imul rax, rcx
    {0, {}},                                                 //  3 division family
    {0, {}},                                                 //  4 division family
    {1, {{&x86::kAndRmReg, C, A}}},                          //  5 and rax, rcx
    {1, {{&x86::kOrRmReg, C, A}}},                           //  6 or rax, rcx
    {1, {{&x86::kXorRmReg, C, A}}},                          //  7 xor rax, rcx
    {1, {{&x86::kShlCl, 0, A}}},                             //  8 shl rax, cl
    {1, {{&x86::kSarCl, 0, A}}},                             //  9 sar rax, cl
    compare(x86::kSete),                                     // 10
    compare(x86::kSetne),                                    // 11
    compare(x86::kSetl),                                     // 12
    compare(x86::kSetle),                                    // 13
    compare(x86::kSetg),                                     // 14
    compare(x86::kSetge),                                    // 15
    // 16 test rax, rax; setne al; test rcx, rcx; setne cl; and al, cl; movzx eax, al
    {6, {{&x86::kTestRmReg, A, A}, {&x86::kSetne, 0, A}, {&x86::kTestRmReg, C, C}, {&x86::kSetne, 0, C},
         {&x86::kAndRmReg8, C, A}, kZx}},
    {3, {{&x86::kOrRmReg, C, A}, {&x86::kSetne, 0, A}, kZx}},  // 17 or rax, rcx; setne al; movzx
    {2, {kCmp, {&x86::kCmovgRegRm, A, C}}},                  // 18 cmp; cmovg rax, rcx
    {2, {kCmp, {&x86::kCmovlRegRm, A, C}}},                  // 19 cmp; cmovl rax, rcx
};

static_assert(std::size(kBinOpSteps) == types::kBinOpFloorDiv, "one row per BinOp code below floor division");

// rax := op rax for UnOp codes 0..3 and 11 (4..10 are refused).
constexpr Steps kUnOpSteps[12] = {
    {1, {{&x86::kNeg, 0, A}}},                               //  0 neg rax (MIN stays MIN)
    {3, {{&x86::kTestRmReg, A, A}, {&x86::kSete, 0, A}, kZx}},  //  1 test; sete al; movzx
    {1, {{&x86::kNot, 0, A}}},                               //  2 not rax
    // 3 mov rcx, rax; neg rax; cmovl rax, rcx: the original when the negation
    // is negative without overflow, so MIN stays MIN
    {3, {{&x86::kMovRmReg, A, C}, {&x86::kNeg, 0, A}, {&x86::kCmovlRegRm, A, C}}},
    {0, {}}, {0, {}}, {0, {}}, {0, {}}, {0, {}}, {0, {}}, {0, {}},
    // 11 xor ecx, ecx; test rax, rax; cmovs rax, rcx
    {3, {{&x86::kXorRmReg32, C, C}, {&x86::kTestRmReg, A, A}, {&x86::kCmovsRegRm, A, C}}},
};

static_assert(std::size(kUnOpSteps) == types::kUnOpCodeCount, "one row per UnOp code");

// A zero divisor stores DivisionByZero in the error cell and jumps to the
// function's one exit.
constexpr ZeroDivisorExit kDivisionExit{DivExit::Jump, static_cast<int8_t>(kErrorCellDisp), kErrDivisionByZero};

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
        for (uint8_t r : saved_) {  // r12 49 54, rbx 48 53
            InstSeq s;
            s.r(x86::kPushW, r);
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
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) s.r(x86::kPop, *it);
        s.op(x86::kRet);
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
            e_.xor_reg_reg(kRax, kRax);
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
                put(s, kUnOpSteps[x->op]);
                write_rax(s, d);
            }
        } else if (auto *r = ins.op.as<IrOp::Return>()) {
            if (!r->value) s.rr(x86::kXorRmReg32, kRax, kRax);
            else if (!read_into(s, kRax, *r->value)) return;
            e_.put(s);
            return epilogue();
        } else if (auto *j = ins.op.as<IrOp::Jump>()) {
            if (!edge_moves(j->args, j->target)) return;
            jump(kJumpAlways, j->target);
            return;
        } else if (auto *br = ins.op.as<IrOp::Branch>()) {
            return branch(*br, next);
        }
        // Undef, the split pair: no code. Every other kind was refused.
        e_.put(s);
    }

    void const_int(InstSeq &s, Loc d, int64_t v) {
        const bool wide = v < INT32_MIN || v > INT32_MAX;
        const auto imm32 = static_cast<uint32_t>(v);
        if (d.kind == Loc::Reg) {
            const auto r = static_cast<uint8_t>(d.n);
            if (wide) {
                s.r(x86::kMovImm64, r);
                s.u64(static_cast<uint64_t>(v));
            } else {
                // The zero-extending 32-bit move where it gives the same
                // value; the sign-extending form for negative values (and
                // 0x7FFFFFFF, which keeps that form).
                s.r(v < 0 || v == INT32_MAX ? x86::kMovImm32 : x86::kMovImm32Rex, r);
                s.u32(imm32);
            }
        } else if (d.kind == Loc::Slot) {
            if (wide) {
                s.r(x86::kMovImm64, kRax);
                s.u64(static_cast<uint64_t>(v));
            } else {
                s.r(v < 0 ? x86::kMovImm32 : x86::kMovImm32r32, kRax);
                s.u32(imm32);
            }
            store_rax(s, d.n);
        }
    }

    void const_bool(InstSeq &s, Loc d, bool one) {
        if (d.kind == Loc::Reg) {
            const auto r = static_cast<uint8_t>(d.n);
            clear(s, r);
            if (one) s.r(x86::kInc, r);
        } else if (d.kind == Loc::Slot) {
            s.r(x86::kMovImm32r32, kRax);
            s.u32(one ? 1 : 0);
            store_rax(s, d.n);
        }
    }

    void zero(InstSeq &s, Loc d) {
        if (d.kind == Loc::Reg) clear(s, static_cast<uint8_t>(d.n));
        else if (d.kind == Loc::Slot) {
            s.rr(x86::kXorRmReg32, kRax, kRax);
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
            // lea d, [a + b]; the base is never rbp or r13 (neither is handed
            // out), so no displacement byte is added.
            s.r_sib(x86::kLea, static_cast<uint8_t>(d.n), static_cast<uint8_t>(a.n), static_cast<uint8_t>(b.n), 1);
            return e_.put(s);
        }
        if (!read_into(s, kRax, x.lhs) || !read_into(s, kRcx, x.rhs)) return;
        e_.put(s);
        InstSeq op;
        if (types::ops::binop_traps(x.op)) division(x.op);  // Div, Rem, floor division
        else put(op, kBinOpSteps[x.op]);
        write_rax(op, d);
        e_.put(op);
    }

    void division(uint8_t op) {
        const CodePiece p = guarded_division(op, kDivisionExit, RemainderMove::MovRmReg);
        InstSeq s;
        s.bytes(p.span());
        e_.put(s);
        if (!e_.overflowed()) exit_jumps_.push_back(e_.cursor() - p.n + p.exit_rel32);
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

    // A long jump to a block, patched once every label is known.
    void jump(JumpKind kind, BlockId target) {
        InstSeq s;
        long_jump(s, kind);
        e_.put(s);
        if (!e_.overflowed()) block_jumps_.push_back({e_.cursor() - 4, target});
    }

    // `next`: the id of the block emitted next, or -1.
    void branch(const IrOp::Branch &br, int64_t next) {
        InstSeq s;
        if (!read_into(s, kRax, br.cond)) return;
        s.rr(x86::kTestRmReg, kRax, kRax);
        e_.put(s);
        // Moves before the je would run on both edges.
        std::vector<RegMove> else_moves;
        if (!collect_moves(br.else_args, br.else_block, else_moves)) return;
        if (!else_moves.empty()) return refuse(SsaRefusal::ElseEdgeMoves);
        jump(kJumpIfEqual, br.else_block);
        if (!edge_moves(br.then_args, br.then_block)) return;
        if (next != int64_t{br.then_block}) jump(kJumpAlways, br.then_block);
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
            write([&](InstSeq &s) { s.rr(x86::kXchgRmReg, last.src, last.dst); });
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
