// reduce_induction_multiplies: strength reduction of products of an
// induction variable, and the scalar evolution analysis.
//
// For each unconditional backward Jump at e with target h < e, the loop is
// h..e. An induction variable i is a slot written once in the loop, by
// i := i Add c at u, directly after LoadI64 c := step at u - 1, with no jump
// landing on u. A candidate is p := i Mul x (or x Mul i) in the loop where i
// and x are integer slots and x is either not written in the loop, or written
// there only by constant loads of one value V, one of which runs straight
// before the candidate. The pass keeps r = i * x in a fresh slot:
//   preheader (before h):  f := step * x   (or LoadI64 f := step * V)
//                          r := i Mul x    (or LoadI64 r := V; r := i Mul r)
//   after u:               r := r Add f
//   candidate:             p := Move r
// With wrapping integers (i + step) * x = i * x + step * x exactly, and r is
// updated right where i changes, so r equals i * x at every point of the
// loop, whatever the step. Jumps from outside to h enter through the
// preheader, jumps from inside keep the old head, and jumps to u + 1 skip the
// update as they skip u. The Move gives p the class of r (integer), as the
// product did. Fresh slots lie above every slot the list names; a candidate
// that would need a slot count above the limit is left alone, and so is every
// candidate of a list that may not grow by four instructions (see may_grow).
#include <algorithm>

#include "phase3_jit/passes/pass_support.hpp"
#include "types/panic.hpp"

namespace phase3_jit {

namespace {

using namespace pass_support;

constexpr uint8_t kAdd = 0, kMul = 2;

std::optional<int64_t> int_constant(const Instr &ins) {
    if (const auto *c = ins.as<Instr::LoadI64>()) return c->value;
    if (const auto *c = ins.as<Instr::LoadI32>()) return c->value;
    return std::nullopt;
}

std::optional<int64_t> int_constant(const WorkingList &list, size_t k) {
    const uint8_t kind = list.use(k).kind;
    if (kind != types::kLoadI64 && kind != types::kLoadI32) return std::nullopt;
    return int_constant(list[k]);
}

struct Induction {
    Slot slot;
    size_t update;  // index of i := i Add c
    int64_t step;
};

// One rewrite in the loop h..e; false when no candidate is left.
bool reduce_one(WorkingList &list, size_t h, size_t e, uint32_t slot_limit) {
    if (!list.may_grow(4)) return false;
    for (size_t i = 0; i < list.size(); ++i) {
        if (i >= h && i <= e) continue;
        if (list.use(i).is_jump()) {
            size_t t = list.target(i);
            if (t > h && t <= e) return false;
        }
    }
    const Code &code = list.code();
    const SlotClasses &classes = list.classes();
    const std::vector<uint8_t> &targets = list.jump_targets();
    const size_t bound = list.slot_bound();
    std::vector<uint32_t> writes(bound, 0);
    for (size_t k = h; k <= e; ++k)
        if (auto w = list.use(k).written()) ++writes[*w];

    std::vector<Induction> inductions;
    for (size_t u = h + 1; u < e; ++u) {
        const auto *b = code[u].as<Instr::BinOp>();
        const auto *c = code[u - 1].as<Instr::LoadI64>();
        if (!b || !c || b->op != kAdd || b->dst != b->lhs || b->rhs != c->dst || b->dst == c->dst)
            continue;
        if (writes[b->dst] != 1 || targets[u] || !classes.is_int(b->dst)) continue;
        inductions.push_back({b->dst, u, c->value});
    }
    if (inductions.empty()) return false;

    for (size_t m = h; m < e; ++m) {
        const auto *b = code[m].as<Instr::BinOp>();
        if (!b || b->op != kMul) continue;
        for (const Induction &ind : inductions) {
            Slot x;
            if (b->lhs == ind.slot && b->rhs != ind.slot) x = b->rhs;
            else if (b->rhs == ind.slot && b->lhs != ind.slot) x = b->lhs;
            else continue;
            if (!classes.is_int(x) || b->dst == ind.slot) continue;

            // x invariant, or a constant V loaded straight before m.
            std::optional<int64_t> v;
            if (writes[x] != 0) {
                bool all_same = true;
                std::optional<int64_t> seen;
                for (size_t k = h; k <= e; ++k) {
                    auto w = list.use(k).written();
                    if (!w || *w != x) continue;
                    auto kv = int_constant(list, k);
                    if (!kv || (seen && *seen != *kv)) all_same = false;
                    seen = kv;
                }
                if (!all_same) continue;
                bool straight = false;
                for (size_t k = m; k-- > h;) {
                    if (list.use(k).is_jump() || targets[k + 1]) break;
                    auto w = list.use(k).written();
                    if (w && *w == x) {
                        straight = true;
                        break;
                    }
                }
                if (!straight) continue;
                v = seen;
            }

            const uint32_t fresh = types::slot_count_32(code);
            if (fresh + 2 > slot_limit) return false;
            const Slot f = static_cast<Slot>(fresh), r = static_cast<Slot>(fresh + 1);
            const Slot p = b->dst;
            std::vector<Instr> pre;
            if (v) {
                pre.push_back(Instr::LoadI64{
                    f, static_cast<int64_t>(static_cast<uint64_t>(ind.step) *
                                            static_cast<uint64_t>(*v))});
                pre.push_back(Instr::LoadI64{r, *v});
                pre.push_back(Instr::BinOp{r, kMul, ind.slot, r});
            } else {
                pre.push_back(Instr::LoadI64{f, ind.step});
                pre.push_back(Instr::BinOp{f, kMul, f, x});
                pre.push_back(Instr::BinOp{r, kMul, ind.slot, x});
            }
            const size_t update = ind.update;
            list.replace(m, Instr::Move{p, r});
            // The update first: it lies inside the loop, after the head.
            list.insert_block(update + 1, {Instr::BinOp{r, kAdd, r, f}}, [](size_t) { return false; });
            list.insert_block(h, std::move(pre), [&](size_t src) { return src < h || src > e + 1; });
            return true;
        }
    }
    return false;
}

}  // namespace

void reduce_induction_multiplies(WorkingList &list, uint32_t slot_limit) {
    if (!list.workable()) return;
    slot_limit = std::min(slot_limit, kMaxSlotCount);
    for (size_t e = 0; e < list.size(); ++e) {
        if (list.use(e).kind != types::kJump) continue;
        size_t h = list.target(e);
        if (h >= e) continue;
        while (reduce_one(list, h, e, slot_limit)) {
            e += 4;  // three preheader instructions and one update
            h = list.target(e);
        }
    }
}

// ---- Scalar evolution -------------------------------------------------------

const ScevValue *ScalarEvolution::find(Slot s) const {
    for (const auto &[slot, val] : values)
        if (slot == s) return &val;
    return nullptr;
}

ScalarEvolution ScalarEvolution::analyze(const Code &code, size_t start, size_t end) {
    ScalarEvolution se;
    if (start >= end) return se;
    TQ_CHECK(end <= code.size(), "ScalarEvolution::analyze: index %zu out of range (%zu)",
             end - 1, code.size());
    auto put = [&se](Slot s, ScevValue v) {
        for (auto &[slot, val] : se.values)
            if (slot == s) {
                val = v;
                return;
            }
        se.values.emplace_back(s, v);
    };
    using Tag = ScevValue::Tag;
    for (size_t k = start; k < end; ++k) {
        const Instr &ins = code[k];
        if (const auto *c = ins.as<Instr::LoadI64>()) put(c->dst, {Tag::Constant, 0, c->value, 0, 0});
        else if (const auto *c = ins.as<Instr::LoadI32>()) put(c->dst, {Tag::Constant, 0, c->value, 0, 0});
        else if (const auto *c = ins.as<Instr::LoadBool>()) put(c->dst, {Tag::Constant, 0, c->value, 0, 0});
    }
    for (size_t k = start + 1; k < end; ++k) {
        const auto *b = code[k].as<Instr::BinOp>();
        const auto *c = code[k - 1].as<Instr::LoadI64>();
        if (!b || !c || b->op != kAdd || b->dst != b->lhs || b->rhs != c->dst) continue;
        put(b->dst, {Tag::AddRec, b->dst, 0, 0, c->value});
        if (!se.induction) {
            se.induction = b->dst;
            se.step = c->value;
        }
    }
    for (size_t k = start; k < end; ++k) {
        const auto *b = code[k].as<Instr::BinOp>();
        if (!b) continue;
        const ScevValue *l = se.find(b->lhs), *r = se.find(b->rhs);
        ScevValue out{};
        if (l && r && l->tag == Tag::Constant && r->tag == Tag::Constant) {
            const auto a = static_cast<uint64_t>(l->value), bb = static_cast<uint64_t>(r->value);
            if (b->op == kAdd) out = {Tag::Constant, 0, static_cast<int64_t>(a + bb), 0, 0};
            else if (b->op == kMul) out = {Tag::Constant, 0, static_cast<int64_t>(a * bb), 0, 0};
        } else if (l && r && ((l->tag == Tag::AddRec && r->tag == Tag::Constant) ||
                              (l->tag == Tag::Constant && r->tag == Tag::AddRec))) {
            out = {Tag::Derived, b->dst, 0, 0, se.step};
        }
        put(b->dst, out);
    }
    return se;
}

}  // namespace phase3_jit
