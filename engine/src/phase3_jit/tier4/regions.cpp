// cut_regions: the operator list as runs of consecutive operations of one kind.
//
// Walking the list with at most one open region:
//   - a barrier (33, 34, 35) closes the open region at its position;
//   - an operation of the open region's kind joins it, unless the kind is
//     LinearAlgebra or Reduction (each such operation is a region of its own);
//   - any other operation closes the open region and opens a new one.
// "move" takes the kind of the open region (Elementwise when none is open),
// so a move after a matmul is a LinearAlgebra region of its own.
//
// A joining operation appends its outputs, and its name to op_desc unless
// op_desc already holds that name as a substring ("or" after "xor" adds
// nothing). Its inputs count only when they are upward-exposed: not written by
// an earlier operation of the region and not listed yet. The first
// operation's inputs are all kept, repeats included. A region therefore lists
// every slot whose value it takes from outside, so the graph built on these
// inputs orders every region after the regions whose results it reads.
#include <array>
#include <string>
#include <unordered_map>

#include "phase3_jit/tier4/tier4_phases.hpp"

namespace phase3_jit::tier4 {

namespace {

uint64_t operand_slot(const Tier4Op &op, size_t i) {
    return i < op.operands.size() ? static_cast<uint64_t>(op.operands[i]) : 0;
}

struct OpSlots {
    uint64_t out = 0;
    std::array<uint64_t, 2> in{};
    size_t outs = 0, ins = 0;
};

OpSlots slots_of(const Tier4Op &op, Operands operands) {
    OpSlots s;
    switch (operands) {
        case Operands::None:
        case Operands::Barrier: break;
        case Operands::Dst: s.outs = 1; break;
        case Operands::DstSrc: s.outs = 1, s.ins = 1; break;
        case Operands::DstSrc2: s.outs = 1, s.ins = 2; break;
    }
    if (s.outs) s.out = operand_slot(op, 0);
    for (size_t i = 0; i < s.ins; i++) s.in[i] = operand_slot(op, 1 + i);
    return s;
}

// Per slot, the tag (region index + 1) of the last region whose earlier
// operations wrote it, and of the last region that listed it as an input.
// Tags make clearing between regions unnecessary.
struct SlotTags {
    uint64_t written = 0;
    uint64_t listed = 0;
};

class RegionCutter {
public:
    void add(uint64_t pos, const Tier4Op &op) {
        const OpInfo &info = op_info(op.opcode);
        if (info.operands == Operands::Barrier) {
            close(pos);
            return;
        }
        const Tier4OpKind kind = info.takes_open_kind && open_ ? regions_.back().kind : info.kind;
        const OpSlots s = slots_of(op, info.operands);
        if (open_ && regions_.back().kind == kind && kind != Tier4OpKind::LinearAlgebra &&
            kind != Tier4OpKind::Reduction) {
            join(info, s);
            return;
        }
        close(pos);
        open(pos, info, kind, s);
    }

    std::vector<Tier4Region> finish(uint64_t end) {
        close(end);
        return std::move(regions_);
    }

private:
    void open(uint64_t pos, const OpInfo &info, Tier4OpKind kind, const OpSlots &s) {
        Tier4Region r;
        r.input_slots.assign(s.in.begin(), s.in.begin() + s.ins);
        r.output_slots.assign(&s.out, &s.out + s.outs);
        r.op_desc = info.name;
        r.region_id = regions_.size();
        r.instr_start = pos;
        r.kind = kind;
        regions_.push_back(std::move(r));
        open_ = true;
        ops_in_open_ = 1;
    }

    void join(const OpInfo &info, const OpSlots &s) {
        Tier4Region &r = regions_.back();
        const uint64_t tag = r.region_id + 1;
        if (ops_in_open_++ == 1) {
            // Second operation: the first one's slots become tagged now, so
            // that regions of one operation never touch the map.
            for (uint64_t slot : r.input_slots) tags_[slot].listed = tag;
            for (uint64_t slot : r.output_slots) tags_[slot].written = tag;
        }
        for (size_t i = 0; i < s.ins; i++) {
            SlotTags &t = tags_[s.in[i]];
            if (t.written == tag || t.listed == tag) continue;
            t.listed = tag;
            r.input_slots.push_back(s.in[i]);
        }
        for (size_t i = 0; i < s.outs; i++) {
            tags_[s.out].written = tag;
            r.output_slots.push_back(s.out);
        }
        if (r.op_desc.find(info.name) == std::string::npos) {
            r.op_desc += kArrow;
            r.op_desc += info.name;
        }
    }

    void close(uint64_t pos) {
        if (!open_) return;
        Tier4Region &r = regions_.back();
        r.instr_end = pos;
        const Tier4KindInfo &k = tier4_kind_info(r.kind);
        r.tier = k.tier;
        r.fusable = k.fusable;
        open_ = false;
    }

    std::vector<Tier4Region> regions_;
    bool open_ = false;        // regions_.back() is open
    uint64_t ops_in_open_ = 0;  // operations of the open region so far
    std::unordered_map<uint64_t, SlotTags> tags_;
};

}  // namespace

std::vector<Tier4Region> cut_regions(std::span<const Tier4Op> ops) {
    RegionCutter cutter;
    for (size_t i = 0; i < ops.size(); i++) cutter.add(i, ops[i]);
    return cutter.finish(ops.size());
}

}  // namespace phase3_jit::tier4
