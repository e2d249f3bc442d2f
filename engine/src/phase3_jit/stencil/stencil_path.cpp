// The stencil road: one stencil per instruction, copied in order, holes filled.
//
// Contract: takes a trace whose every instruction has a stencil and which holds
// no float constant (stencils are integer code); gives the code bytes and the
// label of every instruction. No analysis, no registers: every value lives in
// its slot. Jumps keep their rel32 form. The result kind is not decided here
// (slot_classes.hpp).
#include <cstring>
#include <limits>
#include <optional>

#include "phase3_jit/stencil/stencils.hpp"
#include "types/panic.hpp"

namespace phase3_jit {

namespace {

using types::Instr;

// BinOp code -> stencil key (0: none, the full path takes the trace).
constexpr uint8_t kBinOpStencil[types::kBinOpCodeCount] = {
    kStAdd, kStSub, kStMul, kStDiv, kStRem, kStAnd, kStOr, kStXor, kStShl, kStShr,
    kStEq,  0,      kStLt,  0,      0,      0,      0,     0,      0,      0,
    0,      0,
};
// UnOp code -> stencil key.
constexpr uint8_t kUnOpStencil[types::kUnOpCodeCount] = {kStNeg, kStNot};

// The operation table's stencil road names exactly the codes with a stencil.
static_assert([] {
    for (uint8_t op = 0; op < types::kBinOpCodeCount; ++op)
        if ((kBinOpStencil[op] != 0) != ((types::ops::binop(op).roads & types::ops::kRoadStencil) != 0)) return false;
    for (uint8_t op = 0; op < types::kUnOpCodeCount; ++op)
        if ((kUnOpStencil[op] != 0) != ((types::ops::unop(op).roads & types::ops::kRoadStencil) != 0)) return false;
    return true;
}());

// One instruction's stencil and what fills its holes, in hole order.
struct Selection {
    uint8_t key = 0;            // 0: no code (Nop)
    bool return_void = false;   // ReturnVoid: 31 C0 C3
    uint64_t imm = 0;
    uint16_t slots[3] = {};
    int32_t jump_offset = 0;
};

std::optional<Selection> select(const Instr &ins) {
    Selection s;
    auto slots = [&](std::initializer_list<uint16_t> l) { std::copy(l.begin(), l.end(), s.slots); };
    switch (ins.kind()) {
    case types::kLoadI64: {
        auto &x = *ins.as<Instr::LoadI64>();
        bool fits = x.value >= std::numeric_limits<int32_t>::min() &&
                    x.value <= std::numeric_limits<int32_t>::max();
        s.key = fits ? kStImm32Sx : kStImm64;
        s.imm = static_cast<uint64_t>(x.value);
        slots({x.dst});
        break;
    }
    case types::kLoadI32: {
        auto &x = *ins.as<Instr::LoadI32>();
        s.key = x.value >= 0 ? kStImm32Zx : kStImm32Sx;
        s.imm = static_cast<uint32_t>(x.value);
        slots({x.dst});
        break;
    }
    case types::kLoadBool: {
        auto &x = *ins.as<Instr::LoadBool>();
        s.key = kStBool;
        s.imm = x.value ? 1 : 0;
        slots({x.dst});
        break;
    }
    case types::kLoadZero:
        s.key = kStZero;
        slots({ins.as<Instr::LoadZero>()->dst});
        break;
    case types::kBinOp: {
        auto &x = *ins.as<Instr::BinOp>();
        if (x.op >= types::kBinOpCodeCount || !kBinOpStencil[x.op]) return std::nullopt;
        s.key = kBinOpStencil[x.op];
        slots({x.lhs, x.rhs, x.dst});
        break;
    }
    case types::kUnOp: {
        auto &x = *ins.as<Instr::UnOp>();
        if (x.op >= std::size(kUnOpStencil) || !kUnOpStencil[x.op]) return std::nullopt;
        s.key = kUnOpStencil[x.op];
        slots({x.src, x.dst});
        break;
    }
    case types::kOp12: {  // a copy, like Move
        auto &x = *ins.as<Instr::Op12>();
        s.key = kStCopy;
        slots({x.src, x.dst});
        break;
    }
    case types::kMove: {
        auto &x = *ins.as<Instr::Move>();
        s.key = kStCopy;
        slots({x.src, x.dst});
        break;
    }
    case types::kStore: {
        auto &x = *ins.as<Instr::Store>();
        s.key = kStStore;
        slots({x.value, x.addr});
        break;
    }
    case types::kLoad: {
        auto &x = *ins.as<Instr::Load>();
        s.key = kStLoad;
        slots({x.addr, x.dst});
        break;
    }
    case types::kJump:
        s.key = kStJump;
        s.jump_offset = ins.as<Instr::Jump>()->offset;
        break;
    case types::kJumpIfFalse: {
        auto &x = *ins.as<Instr::JumpIfFalse>();
        s.key = kStJumpIfFalse;
        slots({x.cond});
        s.jump_offset = x.offset;
        break;
    }
    case types::kJumpIfTrue: {
        auto &x = *ins.as<Instr::JumpIfTrue>();
        s.key = kStJumpIfTrue;
        slots({x.cond});
        s.jump_offset = x.offset;
        break;
    }
    case types::kReturn:
        s.key = kStReturn;
        slots({ins.as<Instr::Return>()->src});
        break;
    case types::kReturnVoid:
        s.return_void = true;
        break;
    case types::kNop:
        break;
    default:
        return std::nullopt;
    }
    return s;
}

void patch32(std::vector<uint8_t> &code, size_t at, uint32_t v) {
    TQ_CHECK(at + 4 <= code.size(), "32-bit hole at %zu outside code of %zu bytes", at, code.size());
    std::memcpy(code.data() + at, &v, 4);
}

void patch64(std::vector<uint8_t> &code, size_t at, uint64_t v) {
    TQ_CHECK(at + 8 <= code.size(), "64-bit hole at %zu outside code of %zu bytes", at, code.size());
    std::memcpy(code.data() + at, &v, 8);
}

// Slot k lies at byte 8k; slots are 16-bit, so 8k always fits a disp32.
uint32_t slot_disp(uint16_t slot) { return uint32_t{slot} * 8; }

bool ends_flow(const Instr &ins) { return !types::ops::falls_through(ins.kind()); }

struct PendingJump {
    size_t hole;    // position of the rel32
    int64_t target; // instruction index
};

}  // namespace

types::Result<StencilCode, StencilRefusal> compile_stencils(std::span<const Instr> code) {
    const size_t n = code.size();
    for (const Instr &ins : code)
        if (ins.is<Instr::LoadF64>() || ins.is<Instr::LoadF32>()) return types::err(StencilRefusal::FloatCode);

    StencilCode out;
    out.bytes.reserve(8 * n + 3);
    out.labels.resize(n + 1);
    std::vector<PendingJump> jumps;
    bool exit_reached = n == 0 || !ends_flow(code.back());

    for (size_t i = 0; i < n; ++i) {
        out.labels[i] = static_cast<uint32_t>(out.bytes.size());
        auto sel = select(code[i]);
        if (!sel) return types::err(StencilRefusal::NoStencil);
        if (sel->return_void) {
            out.bytes.insert(out.bytes.end(), {0x31, 0xC0, 0xC3});
            continue;
        }
        if (!sel->key) continue;
        const Stencil *st = find_stencil(sel->key);
        TQ_CHECK(st, "instruction %zu selects missing stencil %u", i, sel->key);
        const size_t base = out.bytes.size();
        out.bytes.insert(out.bytes.end(), st->code.begin(), st->code.end());
        size_t next_slot = 0;
        for (const Hole &h : st->holes) {
            const size_t at = base + h.offset;
            switch (h.kind) {
            case HoleKind::Imm32: patch32(out.bytes, at, static_cast<uint32_t>(sel->imm)); break;
            case HoleKind::Imm64: patch64(out.bytes, at, sel->imm); break;
            case HoleKind::SlotDisp:
                TQ_CHECK(next_slot < 3, "stencil %u has more slot holes than operands", st->key);
                patch32(out.bytes, at, slot_disp(sel->slots[next_slot++]));
                break;
            case HoleKind::Rel32: {
                int64_t target = static_cast<int64_t>(i) + 1 + sel->jump_offset;
                if (target < 0 || target > static_cast<int64_t>(n))
                    return types::err(StencilRefusal::JumpOutOfRange);
                if (target == static_cast<int64_t>(n)) exit_reached = true;
                jumps.push_back({at, target});
                break;
            }
            }
        }
    }

    out.labels[n] = static_cast<uint32_t>(out.bytes.size());
    if (exit_reached) out.bytes.insert(out.bytes.end(), {0x31, 0xC0});  // xor eax, eax
    out.bytes.push_back(0xC3);

    for (const PendingJump &j : jumps) {
        int64_t rel = static_cast<int64_t>(out.labels[j.target]) - static_cast<int64_t>(j.hole + 4);
        TQ_CHECK(rel >= std::numeric_limits<int32_t>::min() && rel <= std::numeric_limits<int32_t>::max(),
                 "jump to instruction %lld out of rel32 range", static_cast<long long>(j.target));
        patch32(out.bytes, j.hole, static_cast<uint32_t>(static_cast<int32_t>(rel)));
    }
    return out;
}

}  // namespace phase3_jit
