// The trace recorder: algebraic simplification and local value numbering
// while instructions arrive, one at a time, without look-ahead.
//
// What it does, per instruction: at a jump target it forgets everything; an
// integer BinOp Add, Sub, Mul, BitAnd, BitOr or BitXor with a known constant
// operand (or the same slot twice) becomes a Move or a LoadI64 0 by the first
// rule that matches; any other BinOp or UnOp whose expression a slot still
// holds becomes a Move from that slot. Then the slot it writes forgets its
// constant and the expressions that name it, and the instruction enters its
// own knowledge (a constant load its constant, a kept expression its key).
// After a jump or a Return the expressions are forgotten.
// What it assumes: a plan made from the list being recorded (plan_recording);
// without one, or past its end, nothing is rewritten.
// What it guarantees: each rule keeps the value and the DivisionByZero stop
// (the header states the rules of knowledge), and no slot changes class. A
// slot's class is the vote of the writers that reach its reads, so dropping
// or adding a read can change the class of a slot whose writers disagree: a
// simplification drops no read of a slot that some writer could make a float
// (phase3_jit::maybe_float_slots), a value-numbering copy is made only when
// the holder, the destination and the expression have one class, and code
// that no path reaches is not rewritten in a list that makes floats. The
// classes settle in rounds, and a writer's class is not monotone in its
// operands' (Cos of F32 is F32, of an integer F64): a rewrite that only
// changes when an operand becomes known can still settle a list elsewhere
// (slots fed only by each other, float functions of such slots). So when a rewrite read a slot
// that could hold a float, the recorded list's classes are compared with the
// given list's as the recording finishes, and on a difference every rewrite
// of the trace is undone. A hit in the expression table is confirmed by the
// expression itself, never by its digest alone.
#include <algorithm>
#include <array>

#include "phase3_jit/rewrite_rules.hpp"
#include "phase3_jit/slot_rules.hpp"
#include "phase3_jit/translate.hpp"
#include "tracing_jit/tracing_jit.hpp"

namespace tracing_jit {

using types::Instr;
using types::Slot;
using phase3_jit::SlotClass;

namespace {

// Add, Mul, BitAnd, BitOr, BitXor, Min, Max: a + b and b + a share one key.
// Min and Max only on integers: on floats they give the second operand of an
// equal pair (+0 and -0), so min(a, b) and min(b, a) may differ.
bool commutative(uint8_t op, bool ints) {
    using K = types::BinOpKind;
    constexpr auto bit = [](K k) { return 1u << static_cast<uint8_t>(k); };
    constexpr uint32_t kKeyed =
        bit(K::Add) | bit(K::Mul) | bit(K::BitAnd) | bit(K::BitOr) | bit(K::BitXor) | bit(K::Min) | bit(K::Max);
    return op < 32 && (kKeyed >> op & 1) && types::ops::binop_commutes(op, ints);
}

// The key message: [0x00, op, lhs, rhs] or [0x01, op, src], slots 16-bit
// little-endian.
struct Message {
    std::array<uint8_t, 6> bytes{};
    size_t len = 0;
};

Message message(uint8_t unary, uint8_t op, Slot a, Slot b) {
    Message m;
    m.bytes = {unary, op, static_cast<uint8_t>(a), static_cast<uint8_t>(a >> 8), static_cast<uint8_t>(b),
               static_cast<uint8_t>(b >> 8)};
    m.len = unary ? 4 : 6;
    return m;
}

// A jump or a Return (not ReturnVoid).
bool ends_expressions(const Instr &ins) { return types::ops::is_jump(ins.kind()) || ins.is<Instr::Return>(); }

}  // namespace

std::optional<uint64_t> vn_hash(const Instr &instr) {
    Message m;
    if (const auto *b = instr.as<Instr::BinOp>()) m = message(0, b->op, b->lhs, b->rhs);
    else if (const auto *u = instr.as<Instr::UnOp>()) m = message(1, u->op, u->src, 0);
    else return std::nullopt;
    return types::siphash13({m.bytes.data(), m.len});
}

RecordingPlan plan_recording(std::span<const Instr> list) {
    RecordingPlan plan;
    // A list the translator refuses is recorded as given, so that no rewrite
    // (nor the translator's own passes on a rewritten list) loses the reason.
    if (!phase3_jit::workable(list) || phase3_jit::refuses_instructions(list)) return plan;
    plan.jump_targets = phase3_jit::jump_target_flags(list);
    plan.maybe_float = phase3_jit::maybe_float_slots(list);
    plan.param_count = param_count_of(list);
    if (!plan.maybe_float.empty()) {
        const phase3_jit::SlotAnalysis a = phase3_jit::analyze_slot_classes(list, plan.param_count);
        if (phase3_jit::refuses_classes(list, a)) return RecordingPlan{};  // as above
        plan.classes = a.classes;
        plan.reachable = phase3_jit::reachable_flags(list);
    } else {
        size_t nslots = 0;
        for (const Instr &ins : list)
            types::for_each_counted_slot(ins, [&](Slot s) { nslots = std::max<size_t>(nslots, s + size_t{1}); });
        plan.classes.assign(nslots, SlotClass::Int);
    }
    plan.rewrite = true;
    return plan;
}

// ---- Recording ------------------------------------------------------------------

void TraceRecorder::start_recording(RecordingPlan plan) {
    Trace t;
    t.id = next_trace_id_++;
    t.instrs.reserve(256);
    t.guards.reserve(64);
    current_ = std::move(t);

    plan_ = std::move(plan);
    index_ = 0;
    given_.clear();
    touched_float_ = false;
    clock_ = consts_cleared_ = vn_cleared_ = 1;
    if (!plan_.rewrite) return;
    const size_t nslots = plan_.classes.size();
    written_.assign(nslots, 0);
    const_at_.assign(nslots, 0);
    const_value_.assign(nslots, 0);
    // At most one entry per instruction: a table twice that size never fills.
    size_t cap = 16;
    while (cap < 2 * plan_.jump_targets.size()) cap *= 2;
    vn_.assign(cap, VnEntry{});
}

std::optional<uint32_t> TraceRecorder::finish_recording() {
    if (!current_) return std::nullopt;
    if (!given_.empty()) {
        // The last check: no slot may have changed class (see the plan), under
        // the parameter count the recorded list is compiled with.
        const uint16_t params = TraceCompiler::compute_param_count(current_->instrs);
        if (touched_float_ || params != plan_.param_count) {
            std::vector<Instr> code;
            code.reserve(current_->instrs.size());
            for (const TraceInstruction &ti : current_->instrs) code.push_back(ti.instr);
            if (phase3_jit::analyze_slot_classes(code, params).classes != plan_.classes)
                for (auto &[i, ins] : given_) current_->instrs[i].instr = std::move(ins);
        }
    }
    given_.clear();
    touched_float_ = false;
    traces_.push_back(std::move(*current_));
    current_.reset();
    plan_ = RecordingPlan{};
    return traces_.back().id;
}

bool TraceRecorder::rewritable(const Instr &instr) const {
    if (!plan_.rewrite || index_ + 1 >= plan_.jump_targets.size()) return false;
    bool in_range = true;
    types::for_each_counted_slot(instr, [&](Slot s) { in_range &= s < plan_.classes.size(); });
    return in_range;
}

bool TraceRecorder::is_int(Slot s) const { return plan_.classes[s] == SlotClass::Int; }

bool TraceRecorder::may_be_float(Slot s) const { return s < plan_.maybe_float.size() && plan_.maybe_float[s]; }

bool TraceRecorder::drops_no_float_read(const Instr &given, const Instr &replacement) const {
    const auto kept = phase3_jit::read_slots(replacement);
    for (Slot s : phase3_jit::read_slots(given))
        if (!kept.contains(s) && may_be_float(s)) return false;
    return true;
}

// The class the expression gives by the rule of the class analysis, its
// operands of their classes in the plan.
SlotClass TraceRecorder::expression_class(const Instr &expr) const {
    return phase3_jit::written_class(phase3_jit::slot_use(expr), plan_.classes);
}

std::optional<int64_t> TraceRecorder::constant(Slot s) const {
    if (const_at_[s] != written_[s] || const_at_[s] <= consts_cleared_) return std::nullopt;
    return const_value_[s];
}

// The first rule of the operation that matches, on integer operands.
std::optional<Instr> TraceRecorder::simplify(const Instr::BinOp &b) const {
    const auto lhs = constant(b.lhs), rhs = constant(b.rhs);
    auto is = [](const std::optional<int64_t> &k, int64_t v) { return k && *k == v; };
    const Instr move_lhs = Instr::Move{b.dst, b.lhs}, move_rhs = Instr::Move{b.dst, b.rhs};
    const Instr zero = Instr::LoadI64{b.dst, 0};
    switch (static_cast<types::BinOpKind>(b.op)) {
    case types::BinOpKind::Add:
        if (is(rhs, 0)) return move_lhs;
        if (is(lhs, 0)) return move_rhs;
        break;
    case types::BinOpKind::Sub:
        if (is(rhs, 0)) return move_lhs;
        break;
    case types::BinOpKind::Mul:
        if (is(rhs, 1)) return move_lhs;
        if (is(lhs, 1)) return move_rhs;
        if (is(lhs, 0) || is(rhs, 0)) return zero;
        break;
    case types::BinOpKind::BitAnd:
    case types::BinOpKind::BitOr:
        if (b.lhs == b.rhs) return move_lhs;
        break;
    case types::BinOpKind::BitXor:
        if (b.lhs == b.rhs) return zero;
        break;
    default:
        break;
    }
    return std::nullopt;
}

uint64_t TraceRecorder::digest(const Expr &e) const {
    const Message m = message(e.unary, e.op, e.a, e.b);
    return digest_({m.bytes.data(), m.len});
}

bool TraceRecorder::valid(const VnEntry &en) const {
    return en.entered > vn_cleared_ && written_[en.expr.a] <= en.entered &&
           (en.expr.unary || written_[en.expr.b] <= en.entered) && written_[en.holder] <= en.entered;
}

const TraceRecorder::VnEntry *TraceRecorder::find_expr(const Expr &e, uint64_t key) const {
    const size_t mask = vn_.size() - 1;
    for (size_t k = 0, i = key & mask; k < vn_.size(); ++k, i = (i + 1) & mask) {
        const VnEntry &en = vn_[i];
        if (en.entered == 0) return nullptr;
        if (en.expr == e && valid(en)) return &en;
    }
    return nullptr;
}

void TraceRecorder::enter_expr(const Expr &e, uint64_t key, Slot holder) {
    const size_t mask = vn_.size() - 1;
    for (size_t k = 0, i = key & mask; k < vn_.size(); ++k, i = (i + 1) & mask) {
        VnEntry &en = vn_[i];
        if (en.entered == 0 || en.expr == e || !valid(en)) {
            en = VnEntry{e, holder, clock_};
            return;
        }
    }
}

void TraceRecorder::record_instruction(const Instr &instr, uint64_t offset) {
    Instr out = instr;
    if (rewritable(instr)) {
        if (plan_.jump_targets[index_]) forget_all();
        const bool rewrite_here = plan_.reachable.empty() || plan_.reachable[index_];
        bool replaced = false;
        std::optional<Expr> expr;
        Slot dst = 0;
        if (const auto *b = instr.as<Instr::BinOp>()) {
            dst = b->dst;
            if (rewrite_here && is_int(b->lhs) && is_int(b->rhs))
                if (auto r = simplify(*b); r && drops_no_float_read(instr, *r)) out = std::move(*r), replaced = true;
            if (!replaced) {
                const bool swap = commutative(b->op, is_int(b->lhs) && is_int(b->rhs)) && b->lhs > b->rhs;
                expr = Expr{0, b->op, swap ? b->rhs : b->lhs, swap ? b->lhs : b->rhs};
            }
        } else if (const auto *u = instr.as<Instr::UnOp>()) {
            dst = u->dst;
            expr = Expr{1, u->op, u->src, 0};
        }
        uint64_t key = 0;
        if (expr) {
            key = digest(*expr);
            const VnEntry *hit = find_expr(*expr, key);
            const SlotClass cls = plan_.classes[dst];
            if (hit && hit->holder != dst && plan_.classes[hit->holder] == cls && expression_class(instr) == cls &&
                rewrite_here) {
                out = Instr::Move{dst, hit->holder};
                replaced = true;
            }
        }
        // The write: the slot's constant and every expression naming it go stale.
        if (auto w = phase3_jit::written_slot(out)) written_[*w] = ++clock_;
        // Its own knowledge.
        auto set_constant = [&](Slot s, int64_t v) { const_at_[s] = clock_, const_value_[s] = v; };
        if (const auto *l = out.as<Instr::LoadI64>()) set_constant(l->dst, l->value);
        else if (const auto *l = out.as<Instr::LoadI32>()) set_constant(l->dst, l->value);
        else if (const auto *l = out.as<Instr::LoadBool>()) set_constant(l->dst, l->value ? 1 : 0);
        if (expr && !replaced && expr->a != dst && (expr->unary || expr->b != dst)) enter_expr(*expr, key, dst);
        if (ends_expressions(instr)) vn_cleared_ = ++clock_;
    } else if (plan_.rewrite && index_ + 1 < plan_.jump_targets.size()) {
        plan_.rewrite = false;  // a slot the plan does not know: not the planned list
    }
    if (current_) {
        if (!plan_.maybe_float.empty() && !(out == instr)) {
            given_.emplace_back(current_->instrs.size(), instr);
            for (const Instr *ins : {&instr, static_cast<const Instr *>(&out)})
                for (Slot s : phase3_jit::read_slots(*ins)) touched_float_ |= may_be_float(s);
        }
        current_->instrs.push_back({std::move(out), offset});
    }
    ++index_;
}

}  // namespace tracing_jit
