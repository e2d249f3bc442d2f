// Admission of the full path: which traces it takes at all.
//
// A trace is refused as a whole when one instruction is of a kind the full path
// has no meaning for, when a jump leaves 0..n, when it names slot 65535, when
// a tensor instruction cannot be computed exactly (tensor_refusal), or when
// its Return instructions mix float and integer slots. Refusal is decided here,
// before the working copy exists, so later stages may assume every jump target
// lies inside the list and every operation code has a meaning.
#include <array>

#include "phase3_jit/full_path/full_path.hpp"

namespace phase3_jit {

namespace {

using types::Instr;

namespace ops = types::ops;

constexpr std::array<const char *, 20> kRefusalText = {
    "instruction kind not admitted",
    "jump target outside the instruction list",
    "MatMul has no defined result",
    "operation code without a meaning",
    "trace names slot 65535",
    "TileOp needs AMX tile state, which this host does not offer",
    "Return instructions read float and integer slots",
    "operation has no meaning on a float slot",
    "instruction kind not emitted by this translator",
    "tensor operation has no element form for its dtype",
    "tensor operands have different element counts",
    "tensor byte size does not fit 63 bits",
    "reduction axis outside the shape",
    "max or min over an axis of extent 0",
    "column-major matrix operands are not supported",
    "tile instruction names a tile above tmm7 or repeats a tile in a dot product",
    "code does not fit the emitter buffer",
    "jump could not be resolved",
    "two slots loaded at entry were given one register",
    "no executable memory",
};
static_assert(kRefusalText.size() == static_cast<size_t>(FullPathRefusal::PlacementFailed) + 1);

// Tile code needs the OS to have enabled AMX tile state (XCR0 bits 17-18) and a
// permission request per process; the engine does neither, so no host has it.
bool tile_state_usable() { return false; }

}  // namespace

const char *full_path_refusal_text(FullPathRefusal r) { return kRefusalText[static_cast<size_t>(r)]; }

std::optional<FullPathRefusal> admit(std::span<const Instr> code, uint32_t param_count) {
    if (auto r = admit_instructions(code)) return r;
    if (!result_kind(analyze_slot_classes(code, param_count))) return FullPathRefusal::MixedResult;
    return std::nullopt;
}

std::optional<FullPathRefusal> admit_instructions(std::span<const Instr> code) {
    if (auto r = first_unadmitted(code)) return r->why;
    return std::nullopt;
}

std::optional<RefusedInstr> first_unadmitted(std::span<const Instr> code) { return first_unadmitted(code, slot_uses(code)); }

std::optional<RefusedInstr> first_unadmitted(std::span<const Instr> code, std::span<const SlotUse> uses) {
    const int64_t n = static_cast<int64_t>(code.size());
    for (size_t i = 0; i < code.size(); ++i) {
        const SlotUse &u = uses[i];
        auto refused = [i](FullPathRefusal why) { return RefusedInstr{why, i}; };
        if (!ops::admits(u.kind, ops::kRoadFull)) return refused(FullPathRefusal::UnadmittedKind);
        if (u.kind == types::kMatMul) return refused(FullPathRefusal::MatMul);
        if (u.kind == types::kTileOp && !tile_state_usable()) return refused(FullPathRefusal::NoTileState);
        if (!ops::road_takes(ops::kRoadFull, u.kind, u.op)) return refused(FullPathRefusal::BadOpCode);
        if (u.is_jump()) {
            const int64_t t = static_cast<int64_t>(i) + 1 + u.offset;
            if (t < 0 || t > n) return refused(FullPathRefusal::JumpOutOfRange);
        }
        if (ops::touches_memory(u.kind))
            if (auto r = tensor_refusal(code[i])) return refused(*r);
    }
    // Every kind is admitted here: the slots an instruction names are the
    // ones its rules write and read (TileOp's reads are not named).
    for (size_t i = 0; i < code.size(); ++i) {
        const SlotUse &u = uses[i];
        bool names_65535 = u.writes && u.write == 0xFFFF;
        if (u.kind != types::kTileOp)
            for (types::Slot s : u.reads) names_65535 |= s == 0xFFFF;
        if (names_65535) return RefusedInstr{FullPathRefusal::Slot65535, i};
    }
    return std::nullopt;
}

}  // namespace phase3_jit
