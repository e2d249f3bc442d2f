// The SSA code emitter up to emission: from a flat SSA function to a plan
// that names a register or a slot for every value (ssa_emit.hpp).
//
// The passes are the driver's (translate_from_ir): they run before the
// plan, on the SSA form with its phis (a phi destination defined in several
// blocks would look loop-invariant to LICM once lowered to copies).
//
// Steps, in order:
//   1. check: verify_ssa, the kinds and the result type the emission can
//      compile faithfully;
//   2. (no pass runs here);
//   3. phi lowering: each phi becomes copies at the end of its predecessors,
//      which must all end in a Jump (a copy before a Branch would also run
//      on the other edge), sequenced so no copy overwrites a value another
//      copy still reads; cycle temporaries are fresh ids;
//   4. the live-range order (a depth-first preorder from the entry) and
//      live-range splitting: a value whose neighbouring uses lie 33 or more
//      positions apart gets a spill store and reload between them (no code;
//      a later fallback lowering turns them into a slot);
//   5. the emission order (the same walk), loop headers and loop ranges;
//   6. intervals: first definition to last use, then the loop extension:
//      a value defined before a loop's header and live into the loop lives
//      to the loop's last instruction, so nothing defined inside the loop
//      takes its register while the next iteration still needs it; repeated
//      until nothing grows, so loops entered through other loops count too;
//   7. assignment: linear, over the emission order; a value keeps one
//      location for its whole life. When all seven registers are held, the
//      holder with the nearest end (never a loop-header value, never a value
//      without uses) moves to a slot for its whole life. A Copy or Move whose
//      value nothing reads (what value numbering leaves behind when it
//      rewrites every use to the original) gets no location and so no code:
//      it would otherwise hold a register to the end of the function.
//
// Why the linear intervals are enough: a definition dominates every point
// where its value is live, so it comes first in any depth-first preorder;
// a live point after the last use is reached back only through a jump to an
// earlier block, and the loop extension covers it.
#include <algorithm>
#include <map>

#include "phase3_jit/ssa/ssa_emit.hpp"
#include "types/types.hpp"

namespace phase3_jit {

namespace {

constexpr uint32_t kNoValue = 0xFFFFFFFF;
constexpr uint32_t kMaxCells = 65535;

using BlockMap = std::unordered_map<BlockId, size_t>;

template <typename T, typename... Us> constexpr bool is_any = (std::is_same_v<T, Us> || ...);

// ---- Checks -----------------------------------------------------------------

std::optional<SsaRefusal> kind_refusal(const IrOp &op) {
    return std::visit(
        [](const auto &x) -> std::optional<SsaRefusal> {
            using T = std::decay_t<decltype(x)>;
            using O = IrOp;
            if constexpr (std::is_same_v<T, O::ConstFloat>) return SsaRefusal::FloatArithmetic;
            else if constexpr (std::is_same_v<T, O::UnOp>) {
                if (!types::ops::unop_defined(x.op)) return SsaRefusal::NoMeaning;
                if (types::ops::is_float_function(x.op)) return SsaRefusal::FloatArithmetic;
                return std::nullopt;
            } else if constexpr (std::is_same_v<T, O::BinOp>) {
                if (!types::ops::binop_defined(x.op)) return SsaRefusal::NoMeaning;
                return std::nullopt;
            } else if constexpr (is_any<T, O::Store, O::Load, O::Call, O::CallAlt, O::MatMul, O::ExtBinaryA,
                                        O::ExtBinaryB, O::ExtBinaryImm, O::ExtBinaryC, O::ExtBinaryD,
                                        O::ExtNullaryA, O::ExtNullaryB, O::ExtNullaryC, O::ExtNamed,
                                        O::ExtUnaryA, O::ExtUnaryImm, O::ExtTypedUnaryA, O::ExtTypedUnaryB>)
                return SsaRefusal::CarriedKind;
            else return std::nullopt;
        },
        op.v);
}

std::optional<SsaRefusal> input_refusal(const FlatIrFunction &f) {
    if (!verify_ssa(f)) return SsaRefusal::NotWellFormed;
    const auto *rt = f.ret_type.as<IrType::Int>();
    if (!rt || (rt->bits != 32 && rt->bits != 64)) return SsaRefusal::ResultType;
    for (const FlatBlock &b : f.blocks)
        for (const FlatInstr &ins : b.instrs)
            if (auto r = kind_refusal(ins.op)) return r;
    return std::nullopt;
}

BlockMap first_blocks(const FlatIrFunction &f) {
    BlockMap m;
    m.reserve(f.blocks.size());
    for (size_t i = 0; i < f.blocks.size(); ++i) m.emplace(f.blocks[i].id, i);
    return m;
}

const FlatBlock *find_block(const FlatIrFunction &f, const BlockMap &m, BlockId id) {
    auto it = m.find(id);
    return it == m.end() ? nullptr : &f.blocks[it->second];
}

// Calls fn(target) for each Jump and Branch target of the block, in order
// (a Branch: then, else).
template <typename F> void for_each_target(const FlatBlock &b, F &&fn) {
    for (const FlatInstr &ins : b.instrs) {
        if (auto *j = ins.op.as<IrOp::Jump>()) fn(j->target);
        else if (auto *br = ins.op.as<IrOp::Branch>()) {
            fn(br->then_block);
            fn(br->else_block);
        }
    }
}

// One above every id the function names (definitions, operands, arguments,
// phi inputs), so fresh ids never meet a real value; 2^32 when the function
// names the largest id.
uint64_t first_free_id(const FlatIrFunction &f) {
    uint64_t top = 0;
    auto see = [&](ValueId v) { top = std::max<uint64_t>(top, uint64_t{v} + 1); };
    for (const BlockParam &p : f.params) see(p.id);
    for (const FlatBlock &b : f.blocks) {
        for (const BlockParam &p : b.params) see(p.id);
        for (const FlatInstr &ins : b.instrs) {
            if (ins.dst) see(*ins.dst);
            if (ins.result) see(*ins.result);
            for_each_operand(ins.op, see);
            if (auto *r = ins.op.as<IrOp::Return>(); r && r->value) see(*r->value);
            if (auto *j = ins.op.as<IrOp::Jump>())
                for (ValueId v : j->args) see(v);
            if (auto *br = ins.op.as<IrOp::Branch>()) {
                see(br->cond);
                for (ValueId v : br->then_args) see(v);
                for (ValueId v : br->else_args) see(v);
            }
            if (auto *p = ins.op.as<IrOp::Phi>())
                for (auto [blk, v] : p->incoming) see(v);
        }
    }
    return top;
}

// ---- Phi lowering -----------------------------------------------------------

bool has_phi_def(const FlatBlock &b) {
    return std::any_of(b.instrs.begin(), b.instrs.end(),
                        [](const FlatInstr &i) { return i.op.is<IrOp::Phi>() && i.dst; });
}

// Phis are lowered only where the copies run on their edge alone: the phi's
// block runs (first carrier of its id), is not the entry (nothing copies
// on the way in), every block that names it ends in a Jump, and every phi
// has exactly one input from each of those blocks and none from another.
bool phis_lowerable(const FlatIrFunction &f, const BlockMap &m) {
    for (size_t i = 0; i < f.blocks.size(); ++i) {
        const FlatBlock &b = f.blocks[i];
        if (!has_phi_def(b)) continue;
        if (m.at(b.id) != i || b.id == f.entry) return false;
        std::vector<BlockId> preds;
        for (const auto &[id, k] : m) {
            bool names = false;
            for_each_target(f.blocks[k], [&](BlockId t) { names |= t == b.id; });
            if (!names) continue;
            const FlatInstr &last = f.blocks[k].instrs.back();
            if (!last.op.is<IrOp::Jump>()) return false;
            preds.push_back(id);
        }
        std::sort(preds.begin(), preds.end());
        for (const FlatInstr &ins : b.instrs) {
            auto *phi = ins.op.as<IrOp::Phi>();
            if (!phi || !ins.dst) continue;
            std::vector<BlockId> from;
            for (auto [p, v] : phi->incoming) from.push_back(p);
            std::sort(from.begin(), from.end());
            if (from != preds) return false;  // an input missing, foreign or repeated
        }
    }
    return true;
}

// Orders one predecessor's copies (destination, source) so that each source
// is read before any copy overwrites it; a cycle goes through a fresh id.
std::vector<std::pair<ValueId, ValueId>> sequence_copies(const std::vector<std::pair<ValueId, ValueId>> &pairs,
                                                         ValueId &next_id) {
    std::map<ValueId, ValueId> m;  // destination -> source; a later pair wins
    for (auto [d, s] : pairs)
        if (d != s) m[d] = s;
    auto read = [&](ValueId x) {
        return std::any_of(m.begin(), m.end(), [&](const auto &kv) { return kv.second == x; });
    };
    std::vector<std::pair<ValueId, ValueId>> out;
    std::vector<ValueId> work;
    for (const auto &[d, s] : m)
        if (!read(d)) work.push_back(d);
    while (!work.empty()) {
        const ValueId d = work.back();
        work.pop_back();
        auto it = m.find(d);
        if (it == m.end()) continue;
        const ValueId s = it->second;
        out.emplace_back(d, s);
        m.erase(it);
        if (m.count(s) && !read(s)) work.push_back(s);
    }
    // What is left are cycles x <- y <- z <- ... <- x.
    while (!m.empty()) {
        const auto [x, y] = *m.begin();
        std::vector<std::pair<ValueId, ValueId>> chain{{x, y}};
        m.erase(m.begin());
        for (ValueId cur = y; cur != x;) {
            auto it = m.find(cur);
            if (it == m.end()) break;  // not a cycle after all: nothing reads x
            chain.emplace_back(it->first, it->second);
            cur = it->second;
            m.erase(it);
        }
        const ValueId t = next_id++;
        out.emplace_back(t, y);
        for (size_t k = 1; k < chain.size(); ++k) out.push_back(chain[k]);
        out.emplace_back(x, t);
    }
    return out;
}

bool ends_in_transfer(const FlatBlock &b) {
    if (b.instrs.empty()) return false;
    const IrOp &op = b.instrs.back().op;
    return op.is<IrOp::Return>() || op.is<IrOp::Jump>() || op.is<IrOp::Branch>();
}

void lower_phis(FlatIrFunction &f, const BlockMap &m, ValueId &next_id) {
    std::map<BlockId, std::vector<std::pair<ValueId, ValueId>>> copies;
    bool any = false;
    for (const FlatBlock &b : f.blocks)
        for (const FlatInstr &ins : b.instrs)
            if (auto *phi = ins.op.as<IrOp::Phi>(); phi && ins.dst) {
                any = true;
                for (auto [p, v] : phi->incoming) copies[p].emplace_back(*ins.dst, v);
            }
    if (!any) return;
    for (const auto &[p, pairs] : copies) {
        auto it = m.find(p);
        if (it == m.end()) continue;
        FlatBlock &b = f.blocks[it->second];
        std::vector<FlatInstr> seq;
        for (auto [d, s] : sequence_copies(pairs, next_id)) {
            FlatInstr c;
            c.op = IrOp::Copy{s};
            c.result = c.dst = d;
            c.attr = 1;
            seq.push_back(std::move(c));
        }
        const auto at = ends_in_transfer(b) ? b.instrs.end() - 1 : b.instrs.end();
        b.instrs.insert(at, std::make_move_iterator(seq.begin()), std::make_move_iterator(seq.end()));
    }
    for (FlatBlock &b : f.blocks)
        std::erase_if(b.instrs, [](const FlatInstr &i) { return i.op.is<IrOp::Phi>(); });
}

// ---- Block orders -----------------------------------------------------------

// Depth-first preorder from the entry following every Jump and Branch of a
// block in order (an explicit stack, the same preorder as recursion), then
// every block no walk reached, in list order, once per id.
std::vector<BlockId> block_order(const FlatIrFunction &f, const BlockMap &m) {
    std::vector<BlockId> order;
    std::unordered_set<BlockId> visited;
    struct Frame {
        std::vector<BlockId> targets;
        size_t next = 0;
    };
    std::vector<Frame> stack;
    auto visit = [&](BlockId id) {
        if (!visited.insert(id).second) return;
        order.push_back(id);
        Frame fr;
        if (const FlatBlock *b = find_block(f, m, id)) for_each_target(*b, [&](BlockId t) { fr.targets.push_back(t); });
        stack.push_back(std::move(fr));
    };
    visit(f.entry);
    while (!stack.empty()) {
        Frame &top = stack.back();
        if (top.next == top.targets.size()) {
            stack.pop_back();
            continue;
        }
        const BlockId t = top.targets[top.next++];
        visit(t);
    }
    for (const FlatBlock &b : f.blocks)
        if (visited.insert(b.id).second) order.push_back(b.id);
    return order;
}

// Start position of each block of the order.
std::vector<uint64_t> block_starts(const FlatIrFunction &f, const BlockMap &m, const std::vector<BlockId> &order) {
    std::vector<uint64_t> starts(order.size());
    uint64_t pos = 0;
    for (size_t k = 0; k < order.size(); ++k) {
        starts[k] = pos;
        if (const FlatBlock *b = find_block(f, m, order[k])) pos += b->instrs.size();
    }
    return starts;
}

// ---- Live-range splitting ---------------------------------------------------

std::vector<SsaSplit> split_live_ranges(FlatIrFunction &f, const BlockMap &m, const std::vector<BlockId> &order,
                                        ValueId &next_id) {
    const std::vector<uint64_t> starts = block_starts(f, m, order);
    // The uses come in ascending position, so each value's first gap of 33
    // or more between neighbouring uses shows up in one walk; the splits are
    // then recorded by ascending value.
    struct Seen {
        uint64_t last;  // the value's latest use so far
        bool split;     // its gap was found
    };
    ValueTable<Seen> seen;
    seen.reserve_dense(dense_value_bound(f));
    std::vector<std::pair<ValueId, uint64_t>> found;  // (value, split position)
    for (size_t k = 0; k < order.size(); ++k) {
        const FlatBlock *b = find_block(f, m, order[k]);
        if (!b) continue;
        for (size_t i = 0; i < b->instrs.size(); ++i)
            for_each_operand(b->instrs[i].op, [&](ValueId v) {
                const uint64_t pos = starts[k] + i;
                Seen *s = seen.find(v);
                if (!s) return seen.set(v, {pos, false});
                if (s->split) return;
                if (pos - s->last >= 33) {
                    found.emplace_back(v, s->last + (pos - s->last) / 2);
                    s->split = true;
                } else {
                    s->last = pos;
                }
            });
    }
    std::sort(found.begin(), found.end());
    std::vector<SsaSplit> splits;
    for (const auto &[v, pos] : found) splits.push_back({pos, v, next_id++});
    // Each pair goes to the first block of the order whose instructions
    // cover its position, at that position's index. Pairs are inserted from
    // the highest position down (the insertion order is free), so no
    // insertion moves the index or the block of another: every block is
    // rebuilt once.
    std::vector<std::vector<std::pair<size_t, size_t>>> at(order.size());  // per block: (index, split)
    for (size_t n = 0; n < splits.size(); ++n) {
        const SsaSplit &s = splits[n];
        for (size_t k = 0; k < order.size(); ++k) {
            const FlatBlock *b = find_block(f, m, order[k]);
            if (!b || starts[k] > s.position || b->instrs.size() <= s.position - starts[k]) continue;
            at[k].emplace_back(s.position - starts[k], n);
            break;
        }
    }
    for (size_t k = 0; k < order.size(); ++k) {
        if (at[k].empty()) continue;
        // Equal indices: the split recorded later ends up first, as inserting
        // in descending (position, record) order would place it.
        std::sort(at[k].begin(), at[k].end(), [](const auto &x, const auto &y) {
            return x.first != y.first ? x.first < y.first : x.second > y.second;
        });
        auto &instrs = f.blocks[m.at(order[k])].instrs;
        std::vector<FlatInstr> out;
        out.reserve(instrs.size() + 2 * at[k].size());
        size_t next = 0;
        for (auto [j, n] : at[k]) {
            while (next < j) out.push_back(std::move(instrs[next++]));
            const SsaSplit &s = splits[n];
            FlatInstr store;
            store.op = IrOp::Store{s.spill, s.value};
            store.no_cse = store.hint_b = 1;
            FlatInstr reload;
            reload.op = IrOp::Load{IrType::i64(), s.spill};
            reload.result = reload.dst = s.value;
            reload.no_cse = reload.hint_b = 2;
            out.push_back(std::move(store));
            out.push_back(std::move(reload));
        }
        while (next < instrs.size()) out.push_back(std::move(instrs[next++]));
        instrs = std::move(out);
    }
    return splits;
}

// ---- Intervals and assignment -----------------------------------------------

bool is_reload(const FlatInstr &ins) { return ins.op.is<IrOp::Load>() && ins.hint_b == 2; }

// A copy whose value nothing reads: it has no effect, so it gets no location
// (and the emission writes nothing for it).
bool unread_copy(const FlatInstr &ins, const SsaPlan &plan) {
    return (ins.op.is<IrOp::Copy>() || ins.op.is<IrOp::Move>()) && ins.dst && !plan.end.count(*ins.dst);
}

// Every value an instruction reads: its operands, a Return's value, the
// condition and arguments of a transfer.
template <typename F> void for_each_read(const FlatInstr &ins, F &&fn) {
    for_each_operand(ins.op, fn);
    if (auto *r = ins.op.as<IrOp::Return>(); r && r->value) fn(*r->value);
    else if (auto *j = ins.op.as<IrOp::Jump>())
        for (ValueId v : j->args) fn(v);
    else if (auto *br = ins.op.as<IrOp::Branch>()) {
        fn(br->cond);
        for (ValueId v : br->then_args) fn(v);
        for (ValueId v : br->else_args) fn(v);
    }
}

struct LoopRange {
    uint64_t head;  // the header's start position
    uint64_t last;  // position of the last instruction of the block jumping back
};

class Assigner {
public:
    Assigner(const FlatIrFunction &f, SsaPlan &plan, const ValueTable<bool> &header_values, size_t dense)
        : plan_(plan), header_values_(header_values) {
        param_cell_.reserve_dense(dense);
        for (auto &e : file_) e = {false, 0, false, 0};
        for (uint8_t r : {0, 1, 2, 7, 13, 14, 15}) file_[r] = {true, kNoValue, false, 0};
        for (uint32_t i = 0; i < f.params.size(); ++i) param_cell_.emplace(f.params[i].id, i);
        plan_.slot_counter = static_cast<uint32_t>(f.params.size());
    }

    void assign(ValueId v, uint64_t pos, std::optional<uint8_t> preferred) {
        for (auto &e : file_)
            if (e.occupied && e.has_end && e.end < pos) e.occupied = false;
        // A value defined more than once (a phi destination) keeps the
        // location its first definition got, register or slot.
        if (plan_.reg.count(v) || plan_.slot.count(v)) return;
        if (preferred && *preferred < 16 && !file_[*preferred].occupied) return take(*preferred, v);
        for (uint8_t r : kSsaRegisters)
            if (!file_[r].occupied) return take(r, v);
        std::optional<uint8_t> victim;
        uint64_t best = 0;
        for (uint8_t r : kSsaRegisters) {
            const Entry &e = file_[r];
            if (e.value == kNoValue || !e.has_end || header_values_.count(e.value)) continue;
            if (!victim || e.end < best) {
                victim = r;
                best = e.end;
            }
        }
        if (!victim) return to_slot(v);
        const ValueId old = file_[*victim].value;
        plan_.reg.erase(old);
        to_slot(old);
        take(*victim, v);
    }

private:
    // An occupied entry caches its value's interval end (fixed before
    // assignment starts).
    struct Entry {
        bool occupied;
        uint32_t value;
        bool has_end;
        uint64_t end;
    };

    void take(uint8_t r, ValueId v) {
        const uint64_t *end = plan_.end.find(v);
        file_[r] = {true, v, end != nullptr, end ? *end : 0};
        plan_.reg.set(v, r);
        plan_.used_regs |= 1u << r;
    }
    // A function parameter's home is its own input cell, which holds the
    // argument from the start; other values take the next spare cell.
    void to_slot(ValueId v) {
        if (const uint32_t *cell = param_cell_.find(v)) plan_.slot.set(v, *cell);
        else plan_.slot.set(v, plan_.slot_counter++);
    }

    SsaPlan &plan_;
    const ValueTable<bool> &header_values_;
    std::array<Entry, 16> file_;
    ValueTable<uint32_t> param_cell_;
};

}  // namespace

const char *ssa_refusal_message(SsaRefusal r) {
    switch (r) {
    case SsaRefusal::NotWellFormed: return "the function is not well-formed";
    case SsaRefusal::FloatArithmetic: return "a float operation (the SSA emitter has no float arithmetic)";
    case SsaRefusal::NoMeaning: return "an operation code with no defined meaning";
    case SsaRefusal::CarriedKind: return "an operation kind the SSA emitter does not compile";
    case SsaRefusal::ResultType: return "a result type other than a 32- or 64-bit integer";
    case SsaRefusal::PhiEdge: return "a phi whose block is not entered only through jumps that name an input";
    case SsaRefusal::EdgeValueInSlot: return "a block argument or parameter without a register";
    case SsaRefusal::ElseEdgeMoves: return "a branch whose else edge needs register moves";
    case SsaRefusal::NoFreshIds: return "no fresh value ids above the function's largest";
    case SsaRefusal::NoLocation: return "an operand without a location";
    case SsaRefusal::TooManySlots: return "more than 65535 slot cells";
    case SsaRefusal::CodeTooLarge: return "the code does not fit the emitter's buffer";
    case SsaRefusal::MissingLabel: return "a jump to a block without code";
    case SsaRefusal::PlacementFailed: return "no executable memory";
    }
    return "?";
}

std::unordered_map<BlockId, size_t> running_blocks(const FlatIrFunction &f) { return first_blocks(f); }

std::vector<BlockId> walk_order(const FlatIrFunction &f, const std::unordered_map<BlockId, size_t> &blocks) {
    return block_order(f, blocks);
}

types::Result<SsaPlan, SsaRefusal> plan_ssa(FlatIrFunction &f) {
    if (auto r = input_refusal(f)) return types::err(*r);

    // Fresh ids: at most one phi temporary per copy pair and one spill id per
    // instruction operand; all of them must fit above the function's ids.
    uint64_t fresh_needed = 0;
    for (const FlatBlock &b : f.blocks)
        for (const FlatInstr &ins : b.instrs) {
            fresh_needed += 2;
            if (auto *phi = ins.op.as<IrOp::Phi>()) fresh_needed += phi->incoming.size();
        }
    const uint64_t first_free = first_free_id(f);
    if (first_free + fresh_needed > UINT32_MAX) return types::err(SsaRefusal::NoFreshIds);
    ValueId next_id = static_cast<ValueId>(first_free);
    SsaPlan plan;
    plan.block_map = first_blocks(f);
    if (!phis_lowerable(f, plan.block_map)) return types::err(SsaRefusal::PhiEdge);
    lower_phis(f, plan.block_map, next_id);

    // Phi lowering inserts instructions but no blocks: the map stands.
    const BlockMap &m = plan.block_map;
    plan.splits = split_live_ranges(f, m, block_order(f, m), next_id);
    plan.order = block_order(f, m);

    // Loop headers and loop ranges.
    const std::vector<uint64_t> starts = block_starts(f, m, plan.order);
    std::unordered_map<BlockId, size_t> position;
    for (size_t k = 0; k < plan.order.size(); ++k) position.emplace(plan.order[k], k);
    std::vector<LoopRange> loops;
    for (size_t k = 0; k < plan.order.size(); ++k) {
        const FlatBlock *b = find_block(f, m, plan.order[k]);
        if (!b) continue;
        for_each_target(*b, [&](BlockId t) {
            auto it = position.find(t);
            if (it == position.end() || it->second > k) return;
            if (it->second < k) plan.loop_headers.insert(t);
            loops.push_back({starts[it->second], starts[k] + b->instrs.size() - 1});
        });
    }
    // Per-value tables are dense up to the first free id when ids are about
    // as many as the things that name them (every builder's numbering).
    size_t items = f.params.size();
    for (const FlatBlock &b : f.blocks) items += b.params.size() + 2 * b.instrs.size();
    const size_t dense = std::min<size_t>(next_id, 4 * items + 1024);
    ValueTable<bool> header_values;
    header_values.reserve_dense(dense);
    for (BlockId h : plan.order) {
        if (!plan.loop_headers.count(h)) continue;
        const FlatBlock *b = find_block(f, m, h);
        if (!b) continue;
        for (const BlockParam &p : b->params) header_values.set(p.id, true);
        for (const FlatInstr &ins : b->instrs)
            if (ins.dst) header_values.set(*ins.dst, true);
    }

    // Intervals. `defined` is where a value comes into being: its first
    // definition, a block parameter at its block's start; function
    // parameters come before every position.
    ValueTable<uint64_t> defined;
    defined.reserve_dense(dense);
    plan.start.reserve_dense(dense);
    plan.end.reserve_dense(dense);
    plan.reg.reserve_dense(dense);
    plan.slot.reserve_dense(dense);
    auto note_use = [&](ValueId v, uint64_t pos) {
        uint64_t &e = plan.end.emplace(v, pos);
        e = std::max(e, pos);
    };
    for (size_t k = 0; k < plan.order.size(); ++k) {
        const FlatBlock *b = find_block(f, m, plan.order[k]);
        if (!b) continue;
        for (const BlockParam &p : b->params) {
            note_use(p.id, starts[k]);
            defined.emplace(p.id, starts[k]);
        }
        for (size_t i = 0; i < b->instrs.size(); ++i) {
            const FlatInstr &ins = b->instrs[i];
            const uint64_t pos = starts[k] + i;
            if (ins.dst && !is_reload(ins)) {
                plan.start.emplace(*ins.dst, pos);
                defined.emplace(*ins.dst, pos);
            }
            for_each_read(ins, [&](ValueId v) { note_use(v, pos); });
        }
    }
    if (!loops.empty()) {
        ValueTable<bool> fn_params;
        for (const BlockParam &p : f.params) fn_params.set(p.id, true);
        std::vector<std::pair<ValueId, uint64_t>> ends;
        plan.end.for_each([&](ValueId v, uint64_t e) { ends.emplace_back(v, e); });
        for (auto &[v, e] : ends) {
            const uint64_t *d = defined.find(v);
            const bool before_all = fn_params.count(v);
            if (!before_all && !d) continue;
            for (bool grew = true; grew;) {
                grew = false;
                for (const LoopRange &l : loops)
                    if ((before_all || *d < l.head) && l.head <= e && e < l.last) {
                        e = l.last;
                        grew = true;
                    }
            }
            plan.end.set(v, e);
        }
    }

    // Assignment.
    Assigner a(f, plan, header_values, dense);
    for (const BlockParam &p : f.params) a.assign(p.id, 0, std::nullopt);
    uint64_t p0 = UINT64_MAX;
    plan.start.for_each([&](ValueId, uint64_t s) { p0 = std::min(p0, s); });
    if (p0 == UINT64_MAX) p0 = 0;
    ValueTable<uint8_t> hints;
    hints.reserve_dense(dense);
    auto hint_args = [&](const std::vector<ValueId> &args, BlockId target) {
        const FlatBlock *t = find_block(f, m, target);
        if (!t) return;
        for (size_t i = 0; i < std::min(args.size(), t->params.size()); ++i)
            if (const uint8_t *r = plan.reg.find(t->params[i].id)) hints.set(args[i], *r);
    };
    for (BlockId id : plan.order) {
        const FlatBlock *b = find_block(f, m, id);
        if (!b) continue;
        for (const BlockParam &p : b->params) {
            const uint8_t *h = hints.find(p.id);
            a.assign(p.id, p0, h ? std::optional<uint8_t>(*h) : std::nullopt);
        }
        for (const FlatInstr &ins : b->instrs) {
            if (ins.dst && !is_reload(ins) && !unread_copy(ins, plan)) {
                const uint64_t *s = plan.start.find(*ins.dst);
                a.assign(*ins.dst, s ? *s : p0, std::nullopt);
            }
            if (auto *j = ins.op.as<IrOp::Jump>()) hint_args(j->args, j->target);
            else if (auto *br = ins.op.as<IrOp::Branch>()) {
                hint_args(br->then_args, br->then_block);
                hint_args(br->else_args, br->else_block);
            }
        }
    }
    if (std::max<uint64_t>(f.params.size() + 32, plan.slot_counter) > kMaxCells)
        return types::err(SsaRefusal::TooManySlots);
    return plan;
}

}  // namespace phase3_jit
