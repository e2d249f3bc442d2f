// Seeded generator of valid traces. The promises it keeps (admitted, modelled,
// terminating) are listed in trace_gen.hpp; the comments below say where each
// one is kept.
#include "trace_gen.hpp"

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <optional>

#include "reference_eval.hpp"

namespace tqtest {

using types::Instr;
using types::Slot;

uint64_t SplitMix::next() {
    uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

namespace {

constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

const int64_t kEdgeInts[] = {0, 1, -1, 2, -2, 3, 7, -7, 10, 63, 64, 65, 255, 256,
                             int64_t{1} << 31, (int64_t{1} << 31) - 1, -(int64_t{1} << 31),
                             int64_t{1} << 32, int64_t{1} << 62, kMin, kMin + 1, kMax, kMax - 1};
// Constant divisors: the zero trap, the identities, powers of two, the small odd
// divisors whose magic numbers differ in shape, and the extremes.
const int64_t kDivisors[] = {0, 1, -1, 2, -2, 3, -3, 5, 6, 7, -7, 10, 16, 641, 1000,
                             1000000007, int64_t{1} << 20, int64_t{1} << 62, -(int64_t{1} << 62),
                             kMin, kMax, kMin + 1};
const double kEdgeDoubles[] = {0.0, -0.0, 1.0, -1.0, 0.5, 1.5, -2.25, 3.0, 100.0, 1e-300, 1e300,
                               -1e300, 2.5e-310, std::numeric_limits<double>::infinity(),
                               -std::numeric_limits<double>::infinity(),
                               std::numeric_limits<double>::quiet_NaN(), 0.1, -0.7, 42.0};

enum class K : uint8_t { Int, F32, F64 };

class Generator {
public:
    Generator(uint64_t seed, const TraceGenOptions &o) : rng_(seed), opt_(o) {
        floats_ = o.allow_float && !o.integer_only && !o.stencil_vocabulary;
        const uint16_t nslots = std::max<uint16_t>(o.slot_count, static_cast<uint16_t>(o.param_count + 1));
        plan_.assign(nslots, K::Int);
        locked_.assign(nslots, 0);
        for (uint16_t s = o.param_count; s < nslots; ++s) {
            if (!floats_ || s == o.param_count) continue;  // keep one non-parameter integer slot
            unsigned r = static_cast<unsigned>(rng_.below(100));
            plan_[s] = r < 35 ? K::F64 : r < 50 ? K::F32 : K::Int;
        }
        unloaded_.assign(nslots, 0);
        if (floats_ && o.entry_floats) {
            // Dead parameters reused as floats, and accumulators without a load.
            for (uint16_t s = 0; s < o.param_count; ++s)
                if (rng_.chance(25)) plan_[s] = rng_.chance(70) ? K::F64 : K::F32;
            for (uint16_t s = o.param_count; s < nslots; ++s)
                unloaded_[s] = plan_[s] != K::Int && rng_.chance(75);
        }
        ret_float_ = floats_ && has(K::F64) && rng_.chance(35);
        if (o.pass_shapes) {
            // One more integer slot that is written but never read.
            sink_ = nslots;
            plan_.push_back(K::Int);
            locked_.push_back(1);
        }
        if (o.scop_loops) {
            // The counted loops' own slots: integer, never written by other
            // statements.
            scop_base_ = static_cast<Slot>(plan_.size());
            for (Slot k = 0; k < kScopSlots; ++k) {
                plan_.push_back(K::Int);
                locked_.push_back(1);
            }
        }
    }

    std::vector<Instr> run() {
        // Every slot of a float class is written before anything reads it
        // (so no parameter's entry value, an integer writer, reaches a read of
        // one), or (entry_floats) first written by an update that reads its
        // entry value, which is no writer. With parameter traffic, a few
        // integer statements may come first and some integer slots keep the 0
        // they start with.
        for (Slot s = 0; s < opt_.param_count; ++s)
            if (plan_[s] != K::Int) load_const(s);  // a dead parameter reused
        if (opt_.param_traffic) {
            for (uint64_t k = 1 + rng_.below(3); k > 0; --k) first_statement();
            for (Slot s = opt_.param_count; s < plan_.size(); ++s)
                if (!unloaded(s) && (plan_[s] != K::Int || rng_.chance(50))) load_const(s);
        } else {
            for (Slot s = opt_.param_count; s < plan_.size(); ++s)
                if (!unloaded(s)) load_const(s);
        }
        for (Slot s = opt_.param_count; s < plan_.size(); ++s)
            if (unloaded(s)) accumulate(s);
        size_t body = opt_.max_len > out_.size() + 4 ? opt_.max_len - out_.size() - 2 : 4;
        block(body, 0);
        if (opt_.scop_loops && scop_nests_ == 0) scop_nest();
        // Ending: a Return, a ReturnVoid, or falling off the end.
        unsigned r = static_cast<unsigned>(rng_.below(100));
        if (r < 15 && !ret_float_) {
            // A comparison returned at once: a narrow (I32) candidate.
            Slot d = pick_dst(K::Int);
            emit(Instr::BinOp{d, cmp_op(), pick(K::Int), pick(K::Int)});
            emit(Instr::Return{d});
        } else if (r < 70) {
            emit(Instr::Return{ret_slot()});
        } else if (r < 85) {
            emit(Instr::ReturnVoid{});
        }
        const int64_t n = static_cast<int64_t>(out_.size());
        for (size_t j : to_end_) set_target(j, n);
        if (opt_.salt_refused) salt();
        return std::move(out_);
    }

private:
    SplitMix rng_;
    TraceGenOptions opt_;
    bool floats_ = false;
    bool ret_float_ = false;
    std::vector<K> plan_;       // the one class each slot has
    std::vector<char> locked_;  // loop counters and their step slot: never written
    std::vector<char> unloaded_;  // entry_floats: accumulators without a load
    std::vector<Instr> out_;
    std::vector<size_t> to_end_;  // jumps whose target is the end n
    std::optional<Slot> sink_;    // pass_shapes: written, never read
    std::vector<Slot> inductions_;  // induction variables of the enclosing loops

    void emit(Instr i) { out_.push_back(std::move(i)); }
    bool unloaded(Slot s) const { return s < unloaded_.size() && unloaded_[s]; }

    bool has(K k) const {
        for (K p : plan_) if (p == k) return true;
        return false;
    }
    // Any slot of class k (reading is always allowed).
    Slot pick(K k) {
        std::vector<Slot> c;
        for (Slot s = 0; s < plan_.size(); ++s) if (plan_[s] == k && s != sink_) c.push_back(s);
        return c[rng_.below(c.size())];
    }
    // A writable slot of class k; parameters may be overwritten.
    std::optional<Slot> try_dst(K k) {
        std::vector<Slot> c;
        for (Slot s = 0; s < plan_.size(); ++s) if (plan_[s] == k && !locked_[s]) c.push_back(s);
        if (c.empty()) return std::nullopt;
        return c[rng_.below(c.size())];
    }
    Slot pick_dst(K k) { return *try_dst(k); }  // integer callers: see can_write_int
    bool can_write_int() {
        for (Slot s = 0; s < plan_.size(); ++s) if (plan_[s] == K::Int && !locked_[s]) return true;
        return false;
    }
    Slot ret_slot() {
        if (!ret_float_) return pick(K::Int);
        // An F32 slot is returned widened to double.
        return has(K::F32) && rng_.chance(30) ? pick(K::F32) : pick(K::F64);
    }
    void set_target(size_t j, int64_t t) {
        const int32_t off = static_cast<int32_t>(t - static_cast<int64_t>(j) - 1);
        if (auto *a = out_[j].as<Instr::Jump>()) a->offset = off;
        else if (auto *b = out_[j].as<Instr::JumpIfFalse>()) b->offset = off;
        else if (auto *c = out_[j].as<Instr::JumpIfTrue>()) c->offset = off;
    }

    int64_t edge_int() {
        return rng_.chance(70) ? kEdgeInts[rng_.below(std::size(kEdgeInts))]
                               : static_cast<int64_t>(rng_.below(201)) - 100;
    }
    double edge_double() {
        return rng_.chance(75) ? kEdgeDoubles[rng_.below(std::size(kEdgeDoubles))]
                               : (static_cast<double>(rng_.below(2001)) - 1000.0) / 8.0;
    }

    void load_const(Slot s) {
        if (scop_slot(s)) {
            // The loops write their slots before they read them; the zero slot
            // is the one exception, and gets no constant the analysis would see.
            if (s == zero_slot()) emit(Instr::LoadZero{s});
            return;
        }
        switch (plan_[s]) {
        case K::F64: emit(Instr::LoadF64{s, edge_double()}); return;
        case K::F32: emit(Instr::LoadF32{s, static_cast<float>(edge_double())}); return;
        case K::Int: break;
        }
        switch (rng_.below(5)) {
        case 0: emit(Instr::LoadI32{s, static_cast<int32_t>(edge_int())}); break;
        case 1: emit(Instr::LoadBool{s, rng_.chance(50)}); break;
        case 2: emit(Instr::LoadZero{s}); break;
        default: emit(Instr::LoadI64{s, edge_int()}); break;
        }
    }

    // Integer operation codes this configuration may use outside division.
    uint8_t int_op() {
        if (opt_.stencil_vocabulary) {
            static const uint8_t ops[] = {0, 1, 2, 5, 6, 7, 8, 9, 10, 12};
            return ops[rng_.below(std::size(ops))];
        }
        for (;;) {
            uint8_t op = static_cast<uint8_t>(rng_.below(20));
            if (op != 3 && op != 4) return op;
        }
    }

    uint8_t cmp_op() {
        if (opt_.stencil_vocabulary) return rng_.chance(50) ? 10 : 12;  // Eq, Lt
        return static_cast<uint8_t>(10 + rng_.below(6));
    }

    // ---- Statements --------------------------------------------------------

    void block(size_t budget, int depth) {
        const size_t stop = out_.size() + budget;
        while (out_.size() < stop) {
            const size_t before = out_.size();
            statement(stop - out_.size(), depth);
            if (out_.size() == before) emit(Instr::Nop{});  // nothing writable left
        }
    }

    void statement(size_t left, int depth) {
        if (opt_.scop_loops && want_scop_nest(left)) return scop_nest();
        if (opt_.param_traffic && rng_.chance(30) && param_traffic()) return;
        if (opt_.pass_shapes && rng_.chance(40) && pass_shape(left, depth)) return;
        const unsigned r = static_cast<unsigned>(rng_.below(100));
        if (opt_.allow_loops && depth < 2 && left >= 8 && r < 8 && loop(left, depth)) return;
        if (opt_.allow_branches && depth < 3 && left >= 5 && r < 20) return if_else(left, depth);
        if (opt_.allow_branches && r < 23) return exit_early();
        if (floats_ && r < 50) return float_statement();
        if (!can_write_int()) return float_statement();
        if (opt_.allow_div && r < 60) return division();
        if (r < 70) return int_unop();
        if (r < 78) return copy();
        if (r < 84) return load_const(pick_dst(K::Int));
        emit(Instr::BinOp{pick_dst(K::Int), int_op(), pick(K::Int), pick(K::Int)});
    }

    void division() {
        static const uint8_t full[] = {3, 4, 20};
        const uint8_t op = opt_.stencil_vocabulary ? static_cast<uint8_t>(3 + rng_.below(2)) : full[rng_.below(3)];
        Slot divisor = pick(K::Int);
        if (rng_.chance(50)) {
            // Constant divisor, loaded right before its use (the shape the
            // magic-number sequences look for).
            divisor = pick_dst(K::Int);
            emit(Instr::LoadI64{divisor, kDivisors[rng_.below(std::size(kDivisors))]});
        }
        emit(Instr::BinOp{pick_dst(K::Int), op, pick(K::Int), divisor});
    }

    void int_unop() {
        static const uint8_t full[] = {0, 1, 2, 3, 11};
        const uint8_t op = opt_.stencil_vocabulary ? static_cast<uint8_t>(rng_.below(2)) : full[rng_.below(5)];
        emit(Instr::UnOp{pick_dst(K::Int), op, pick(K::Int)});
    }

    // Slot-to-slot copy within one class.
    void copy() {
        K k = K::Int;
        if (floats_ && rng_.chance(40)) k = has(K::F32) && rng_.chance(40) ? K::F32 : K::F64;
        if (!has(k)) k = K::Int;
        copy_of(k);
    }

    void copy_of(K k) {
        auto d = try_dst(k);
        if (!d) return;
        emit(copy_instr(*d, pick(k)));
    }

    // Float operations: only codes with a settled float meaning, and an F32
    // slot never meets an integer slot.
    void float_statement() {
        static const uint8_t arith[] = {0, 1, 2, 3, 18, 19};
        const bool f32 = has(K::F32) && rng_.chance(35);
        if (!f32 && !has(K::F64)) {
            if (can_write_int()) emit(Instr::BinOp{pick_dst(K::Int), int_op(), pick(K::Int), pick(K::Int)});
            return;
        }
        const K fk = f32 ? K::F32 : K::F64;
        switch (rng_.below(4)) {
        case 0: {  // arithmetic in the slot's precision
            Slot a = pick(fk), b = pick(fk);
            // No F32 operand in an F64 operation: while the rounds of the
            // class analysis have not settled the F64 operand, an F32 one
            // would make the result F32, and the F64 slot's writers would
            // disagree (mixed_gen.hpp makes such traces on purpose).
            if (fk == K::F64 && rng_.chance(30)) (rng_.chance(50) ? a : b) = pick(K::Int);
            auto d = try_dst(fk);
            if (d && opt_.entry_floats && rng_.chance(40)) a = *d;  // d := d op b
            if (d) emit(Instr::BinOp{*d, arith[rng_.below(std::size(arith))], a, b});
            return;
        }
        case 1: {  // comparison into an integer slot
            if (!can_write_int()) return;
            Slot a = pick(fk), b = pick(fk);
            if (fk == K::F64 && rng_.chance(25)) b = pick(K::Int);
            emit(Instr::BinOp{pick_dst(K::Int), static_cast<uint8_t>(10 + rng_.below(6)), a, b});
            return;
        }
        case 2: {  // Neg, Abs, Relu and the functions, same precision
            static const uint8_t ops[] = {0, 3, 11, 4, 5, 6, 7, 8, 9, 10};
            auto d = try_dst(fk);
            if (d) emit(Instr::UnOp{*d, ops[rng_.below(std::size(ops))], pick(fk)});
            return;
        }
        default: float_of_int(); return;
        }
    }

    // A function of an integer gives F64.
    void float_of_int() {
        auto d = try_dst(K::F64);
        if (d && has(K::F64)) emit(Instr::UnOp{*d, static_cast<uint8_t>(4 + rng_.below(7)), pick(K::Int)});
    }

    // A condition slot: an existing integer or a fresh comparison.
    Slot condition() {
        if (can_write_int() && rng_.chance(60)) {
            const Slot d = pick_dst(K::Int);
            emit(Instr::BinOp{d, cmp_op(), pick(K::Int), pick(K::Int)});
            return d;
        }
        return pick(K::Int);
    }

    // if (c) { then } else { else }, forward jumps only.
    void if_else(size_t left, int depth) {
        const Slot c = condition();
        const size_t jf = out_.size();
        emit(rng_.chance(50) ? Instr(Instr::JumpIfFalse{c, 0}) : Instr(Instr::JumpIfTrue{c, 0}));
        block(1 + rng_.below(std::max<size_t>(left / 3, 1)), depth + 1);
        if (rng_.chance(40)) {  // no else part
            set_target(jf, static_cast<int64_t>(out_.size()));
            return;
        }
        const size_t j = out_.size();
        emit(Instr::Jump{0});
        set_target(jf, static_cast<int64_t>(out_.size()));
        block(1 + rng_.below(std::max<size_t>(left / 4, 1)), depth + 1);
        set_target(j, static_cast<int64_t>(out_.size()));
    }

    // An early Return / ReturnVoid, or a jump to the end n, under a condition.
    void exit_early() {
        const Slot c = condition();
        const size_t j = out_.size();
        emit(Instr::JumpIfFalse{c, 0});
        switch (rng_.below(3)) {
        case 0: emit(Instr::Return{ret_slot()}); break;
        case 1: emit(Instr::ReturnVoid{}); break;
        default: to_end_.push_back(out_.size()); emit(Instr::Jump{0}); break;
        }
        set_target(j, static_cast<int64_t>(out_.size()));
    }

    // counter := 0..5; one := 1; if counter { do body; counter -= one; while counter }
    bool loop(size_t left, int depth) {
        auto c = try_dst(K::Int);
        if (!c || *c < opt_.param_count) return false;
        locked_[*c] = 1;
        auto one = try_dst(K::Int);
        if (!one || *one < opt_.param_count) { locked_[*c] = 0; return false; }
        locked_[*one] = 1;
        if (!can_write_int()) { locked_[*c] = locked_[*one] = 0; return false; }
        emit(Instr::LoadI64{*c, static_cast<int64_t>(rng_.below(6))});
        emit(Instr::LoadI64{*one, 1});
        const size_t guard = out_.size();
        emit(Instr::JumpIfFalse{*c, 0});
        const size_t head = out_.size();
        block(1 + rng_.below(std::max<size_t>(left / 2, 1)), depth + 1);
        emit(Instr::BinOp{*c, static_cast<uint8_t>(types::BinOpKind::Sub), *c, *one});
        const size_t back = out_.size();
        emit(Instr::JumpIfTrue{*c, 0});
        set_target(back, static_cast<int64_t>(head));
        set_target(guard, static_cast<int64_t>(out_.size()));
        locked_[*c] = locked_[*one] = 0;
        return true;
    }

    // The first write of an accumulator without a load (entry_floats): it
    // reads its own +0.0 the first time, in a counted loop of 0 to 5 trips
    // (then nothing but this loop writes it before it ends) or once.
    void accumulate(Slot acc) {
        static const uint8_t ops[] = {0, 0, 0, 1, 2, 3, 18, 19};
        std::vector<Slot> same;  // written already: loaded, or accumulated before
        for (Slot s = 0; s < plan_.size(); ++s)
            if (plan_[s] == plan_[acc] && s != acc && (!unloaded(s) || s < acc)) same.push_back(s);
        if (same.empty()) {  // nothing of its class to add: a load after all
            load_const(acc);
            unloaded_[acc] = 0;
            return;
        }
        const Slot x = same[rng_.below(same.size())];
        const Instr update = Instr::BinOp{acc, ops[rng_.below(std::size(ops))], acc, x};
        std::optional<Slot> c, one;
        if (opt_.allow_loops && rng_.chance(50)) {
            c = try_dst(K::Int);
            if (c && *c >= opt_.param_count) {
                locked_[*c] = 1;
                one = try_dst(K::Int);
                locked_[*c] = 0;
            }
        }
        if (!c || !one || *c < opt_.param_count || *one < opt_.param_count) {
            emit(update);
            return;
        }
        emit(Instr::LoadI64{*c, static_cast<int64_t>(rng_.below(6))});
        emit(Instr::LoadI64{*one, 1});
        const size_t guard = out_.size();
        emit(Instr::JumpIfFalse{*c, 0});
        const size_t head = out_.size();
        emit(update);
        emit(Instr::BinOp{*c, static_cast<uint8_t>(types::BinOpKind::Sub), *c, *one});
        const size_t back = out_.size();
        emit(Instr::JumpIfTrue{*c, 0});
        set_target(back, static_cast<int64_t>(head));
        set_target(guard, static_cast<int64_t>(out_.size()));
    }

    // ---- Parameter traffic (param_traffic) --------------------------------------

    // A statement before the float slots are loaded: it reads integer slots
    // only (those not loaded yet hold 0), or writes an F64 slot from an integer.
    void first_statement() {
        switch (rng_.below(10)) {
        case 0: case 1: case 2: case 3: case 4: if (param_traffic()) return; break;
        case 5: if (floats_ && has(K::F64)) { float_of_int(); return; } break;
        case 6: if (opt_.allow_div) { division(); return; } break;
        case 7: int_unop(); return;
        case 8: copy_of(K::Int); return;
        }
        emit(Instr::BinOp{pick_dst(K::Int), int_op(), pick(K::Int), pick(K::Int)});
    }

    // An integer slot among the parameters (or the lowest slots when there are
    // fewer than two parameters), writable or not.
    std::optional<Slot> low_int(bool writable) {
        const size_t top = std::min<size_t>(plan_.size(), std::max<size_t>(opt_.param_count, 3));
        std::vector<Slot> c;
        for (Slot s = 0; s < top; ++s)
            if (plan_[s] == K::Int && s != sink_ && (!writable || !locked_[s])) c.push_back(s);
        if (c.empty()) return std::nullopt;
        return c[rng_.below(c.size())];
    }

    // Move is the copy the register assignment coalesces: the most frequent.
    Instr copy_instr(Slot d, Slot s) {
        switch (rng_.below(opt_.stencil_vocabulary ? 4 : 5)) {
        case 0: case 1: return Instr::Move{d, s};
        case 2: return Instr::Load{d, s};
        case 3: return Instr::Store{d, s};
        default: return Instr::Op12{d, static_cast<uint8_t>(rng_.below(4)), s};
        }
    }

    // False when no two parameter-range slots can take part.
    bool param_traffic() {
        auto a = low_int(true), b = low_int(false);
        if (!a || !b || *a == *b) return false;
        switch (rng_.below(5)) {
        case 0: case 1:  // a copy, downwards or upwards
            emit(copy_instr(*a, *b));
            return true;
        case 2: {  // a swap through a third slot
            auto t = try_dst(K::Int);
            if (!t || *t == *a || *t == *b || locked_[*b]) return false;
            emit(copy_instr(*t, *a));
            emit(copy_instr(*a, *b));
            emit(copy_instr(*b, *t));
            return true;
        }
        case 3: {  // a rotation of three slots
            auto c = low_int(true);
            if (!c || *c == *a || *c == *b || locked_[*b]) return false;
            emit(copy_instr(*a, *b));
            emit(copy_instr(*b, *c));
            emit(copy_instr(*c, *a));
            return true;
        }
        default:  // an operation of parameters overwriting one of them or another
            if (rng_.chance(25)) emit(Instr::UnOp{*a, opt_.stencil_vocabulary ? uint8_t{0} : uint8_t{3}, *b});
            else emit(Instr::BinOp{*a, int_op(), rng_.chance(50) ? *a : *b, *b});
            return true;
        }
    }

    // ---- Forms the rewriting passes look for (pass_shapes) ---------------------

    // An integer slot, a parameter more often than not (parameters are rarely
    // written, so operations of them are often loop-invariant).
    Slot pick_int_operand() {
        if (opt_.param_count > 0 && rng_.chance(60)) {
            const auto s = static_cast<Slot>(rng_.below(opt_.param_count));
            if (plan_[s] == K::Int) return s;
        }
        return pick(K::Int);
    }

    // 1 << 0 .. 1 << 63 (the last one is INT64_MIN, not a positive power).
    int64_t power_of_two() { return static_cast<int64_t>(uint64_t{1} << rng_.below(64)); }

    // False when nothing was emitted (the caller then picks another statement).
    bool pass_shape(size_t left, int depth) {
        if (!can_write_int()) return false;
        switch (rng_.below(9)) {
        case 0: {  // an operation whose operands the loop may never write
            const Slot a = pick_int_operand();
            Slot b = pick_int_operand();
            if (rng_.chance(40)) {
                b = pick_dst(K::Int);
                emit(Instr::LoadI64{b, edge_int()});
            }
            const uint8_t op = opt_.allow_div && rng_.chance(15) ? 3 : int_op();
            emit(Instr::BinOp{pick_dst(K::Int), op, a, b});
            return true;
        }
        case 1: {  // the same operation twice, maybe with the operands exchanged
            if (floats_ && has(K::F64) && rng_.chance(30)) {
                static const uint8_t arith[] = {0, 1, 2, 18, 19, 10, 12};
                const Slot a = pick(K::F64), b = pick(K::F64);
                const uint8_t op = arith[rng_.below(std::size(arith))];
                const bool cmp = op >= 10 && op <= 15;
                auto d1 = cmp ? try_dst(K::Int) : try_dst(K::F64);
                auto d2 = cmp ? try_dst(K::Int) : try_dst(K::F64);
                if (!d1 || !d2) return false;
                emit(Instr::BinOp{*d1, op, a, b});
                emit(Instr::BinOp{*d2, op, rng_.chance(50) ? b : a, rng_.chance(50) ? a : b});
                return true;
            }
            const uint8_t op = opt_.allow_div && rng_.chance(10) ? 4 : int_op();
            const Slot a = pick_int_operand(), b = pick_int_operand();
            emit(Instr::BinOp{pick_dst(K::Int), op, a, b});
            if (rng_.chance(30)) emit(Instr::BinOp{pick_dst(K::Int), int_op(), pick(K::Int), pick(K::Int)});
            const bool swap = rng_.chance(50);
            emit(Instr::BinOp{pick_dst(K::Int), op, swap ? b : a, swap ? a : b});
            return true;
        }
        case 2: {  // a product by a constant power of two loaded right before it
            const Slot k = pick_dst(K::Int);
            emit(Instr::LoadI64{k, rng_.chance(85) ? power_of_two() : edge_int()});
            const Slot x = pick(K::Int), d = pick_dst(K::Int);
            emit(rng_.chance(50) ? Instr(Instr::BinOp{d, 2, x, k}) : Instr(Instr::BinOp{d, 2, k, x}));
            return true;
        }
        case 3: {  // copy chains of one class
            K k = K::Int;
            if (floats_ && rng_.chance(30)) k = has(K::F32) && rng_.chance(40) ? K::F32 : K::F64;
            if (!has(k)) k = K::Int;
            auto a = try_dst(k), b = try_dst(k);
            if (!a || !b) return false;
            const Slot v = pick(k);
            switch (rng_.below(6)) {
            case 0: emit(Instr::Move{*a, v}); emit(Instr::Move{*b, *a}); break;
            case 1: emit(Instr::Move{*a, v}); emit(Instr::Load{*b, *a}); break;
            case 2: emit(Instr::Store{*a, v}); emit(Instr::Load{*b, *a}); break;
            case 3: emit(Instr::Load{*b, *a}); emit(Instr::Store{*a, *b}); break;
            case 4:
                if (k == K::Int) load_const(*a);
                else emit(Instr::Move{*a, v});
                emit(Instr::Move{*b, *a});
                break;
            default: emit(Instr::Move{*a, v}); emit(Instr::Move{*a, *a}); break;
            }
            return true;
        }
        case 4: {  // a definition nothing reads (a division still stops the run)
            if (!sink_) return false;
            switch (rng_.below(4)) {
            case 0: emit(Instr::LoadI64{*sink_, edge_int()}); break;
            case 1: emit(Instr::Move{*sink_, pick(K::Int)}); break;
            case 2:
                if (opt_.allow_div) {
                    emit(Instr::BinOp{*sink_, static_cast<uint8_t>(3 + rng_.below(2)), pick(K::Int), pick(K::Int)});
                    break;
                }
                [[fallthrough]];
            default: emit(Instr::BinOp{*sink_, int_op(), pick(K::Int), pick(K::Int)}); break;
            }
            return true;
        }
        case 5: {  // two constants and an operation of them: a fold
            const Slot a = pick_dst(K::Int), b = pick_dst(K::Int);
            emit(Instr::LoadI64{a, rng_.chance(20) ? power_of_two() : edge_int()});
            emit(Instr::LoadI64{b, rng_.chance(25) ? static_cast<int64_t>(rng_.below(70)) - 3 : edge_int()});
            uint8_t op = static_cast<uint8_t>(rng_.below(21));
            if (!opt_.allow_div && (op == 3 || op == 4 || op == 20)) op = 0;
            emit(Instr::BinOp{pick_dst(K::Int), op, a, b});
            return true;
        }
        case 6:  // a product of an induction variable of an enclosing loop
            if (inductions_.empty()) return false;
            induction_product(inductions_[rng_.below(inductions_.size())]);
            return true;
        default:
            if (!opt_.allow_loops || depth >= 2 || left < 8) return false;
            return shaped_loop(left, depth);
        }
    }

    // d := i Mul x or x Mul i, x an operand or a constant loaded right before.
    void induction_product(Slot i) {
        Slot x = pick_int_operand();
        if (rng_.chance(40)) {
            x = pick_dst(K::Int);
            emit(Instr::LoadI64{x, edge_int()});
        }
        const Slot d = pick_dst(K::Int);
        emit(rng_.chance(50) ? Instr(Instr::BinOp{d, 2, i, x}) : Instr(Instr::BinOp{d, 2, x, i}));
    }

    // A while-loop with an unconditional back edge, or a do-while loop of one
    // to five trips; sometimes with an induction variable updated by a
    // constant step somewhere in the body.
    bool shaped_loop(size_t left, int depth) {
        auto c = try_dst(K::Int);
        if (!c || *c < opt_.param_count) return false;
        locked_[*c] = 1;
        auto one = try_dst(K::Int);
        if (!one || *one < opt_.param_count) { locked_[*c] = 0; return false; }
        locked_[*one] = 1;
        std::optional<Slot> ind;
        if (rng_.chance(60)) {
            ind = try_dst(K::Int);
            if (ind) locked_[*ind] = 1;
        }
        if (!can_write_int()) {
            locked_[*c] = locked_[*one] = 0;
            if (ind) locked_[*ind] = 0;
            return false;
        }
        const bool do_while = rng_.chance(50);
        if (ind && rng_.chance(70)) emit(Instr::LoadI64{*ind, static_cast<int64_t>(rng_.below(21)) - 10});
        emit(Instr::LoadI64{*c, static_cast<int64_t>(rng_.below(6)) + (do_while ? 1 : 0)});
        emit(Instr::LoadI64{*one, 1});
        const size_t head = out_.size();
        if (!do_while) emit(Instr::JumpIfFalse{*c, 0});
        // Small bodies are what unrolling takes.
        const size_t budget = rng_.chance(50) ? 1 + rng_.below(3) : 1 + rng_.below(std::max<size_t>(left / 2, 1));
        if (ind) inductions_.push_back(*ind);
        const size_t first = rng_.below(budget + 1);
        block(first, depth + 1);
        if (ind && rng_.chance(50)) induction_product(*ind);
        if (ind) {
            const Slot k = pick_dst(K::Int);
            static const int64_t steps[] = {1, 1, 2, 3, -1, -4, 7, int64_t{1} << 40};
            emit(Instr::LoadI64{k, steps[rng_.below(std::size(steps))]});
            emit(Instr::BinOp{*ind, 0, *ind, k});
        }
        block(budget - first, depth + 1);
        if (ind && rng_.chance(50)) induction_product(*ind);
        if (ind) inductions_.pop_back();
        emit(Instr::BinOp{*c, static_cast<uint8_t>(types::BinOpKind::Sub), *c, *one});
        const size_t back = out_.size();
        if (do_while) {
            emit(Instr::JumpIfTrue{*c, 0});
        } else {
            emit(Instr::Jump{0});
            set_target(head, static_cast<int64_t>(out_.size()));
        }
        set_target(back, static_cast<int64_t>(head));
        locked_[*c] = locked_[*one] = 0;
        if (ind) locked_[*ind] = 0;
        return true;
    }

    // ---- Loops the loop optimiser recognises (scop_loops) -----------------------

    // Per nesting level: iv, n, c, t, u, g, one, a (the subscript); then
    // shared: k, b, x, s0, s1, zero. Each level computes its subscripts in a
    // slot of its own, so the final value the analysis sees stays that
    // level's.
    static constexpr Slot kScopLevelSlots = 8;
    static constexpr Slot kScopSlots = 3 * kScopLevelSlots + 6;
    static constexpr int kScopMaxLoops = 5;
    Slot scop_base_ = 0;
    int scop_nests_ = 0;
    int scop_loops_ = 0;
    int long_level_ = -1;  // the level of the current nest with long trip counts

    bool scop_slot(Slot s) const { return opt_.scop_loops && s >= scop_base_ && s < scop_base_ + kScopSlots; }
    struct ScopLevel {
        Slot iv, n, c, t, u, g, one, a;
    };
    ScopLevel level_slots(int level) const {
        const auto b = static_cast<Slot>(scop_base_ + level * kScopLevelSlots);
        auto at = [b](int k) { return static_cast<Slot>(b + k); };
        return {at(0), at(1), at(2), at(3), at(4), at(5), at(6), at(7)};
    }
    Slot shared_slot(int k) const { return static_cast<Slot>(scop_base_ + 3 * kScopLevelSlots + k); }
    Slot scale_slot() const { return shared_slot(0); }
    Slot offset_slot() const { return shared_slot(1); }
    Slot value_slot() const { return shared_slot(2); }
    Slot acc_slot(int i) const { return shared_slot(3 + i); }
    Slot zero_slot() const { return shared_slot(5); }

    // The first nest somewhere in the trace (surely before the budget runs
    // out), rarely a second one.
    bool want_scop_nest(size_t left) {
        if (scop_loops_ >= kScopMaxLoops) return false;
        if (scop_nests_ == 0) return left <= 24 || rng_.chance(25);
        return scop_nests_ == 1 && left >= 16 && rng_.chance(4);
    }

    void scop_nest() {
        ++scop_nests_;
        long_level_ = opt_.scop_long_trips && rng_.chance(50) ? static_cast<int>(rng_.below(3)) : -1;
        for (int i = 0; i < 2; ++i)  // accumulators with a constant: their accesses are recorded
            if (rng_.chance(80)) emit(Instr::LoadI64{acc_slot(i), static_cast<int64_t>(rng_.below(5))});
        scop_loop(0);
    }

    void scop_loop(int level) {
        ++scop_loops_;
        const ScopLevel L = level_slots(level);
        const unsigned shape = static_cast<unsigned>(rng_.below(100));
        const bool bound_in_body = shape < 8;
        int64_t step = 1 + static_cast<int64_t>(rng_.below(3));
        if (shape >= 8 && shape < 14) step = 0;
        else if (shape >= 14 && shape < 20) step = -1 - static_cast<int64_t>(rng_.below(3));
        const bool guarded = step <= 0;  // ends through its own counter
        if (guarded) {
            emit(Instr::LoadI64{L.g, static_cast<int64_t>(rng_.below(6))});
            emit(Instr::LoadI64{L.one, 1});
        }
        int64_t lo = static_cast<int64_t>(rng_.below(3));
        if (rng_.chance(50)) {  // an IV the analysis keeps as its own dimension
            emit(Instr::Move{L.iv, zero_slot()});
            lo = 0;
        } else {
            emit(Instr::LoadI64{L.iv, lo});
        }
        int64_t hi = lo + static_cast<int64_t>(rng_.below(6)) - (rng_.chance(10) ? 3 : 0);
        if (level == long_level_) hi += 8 + static_cast<int64_t>(rng_.below(93));
        emit(Instr::LoadI64{L.n, hi});
        const size_t head = out_.size();
        emit(Instr::BinOp{L.c, static_cast<uint8_t>(types::BinOpKind::Lt), L.iv, L.n});
        const size_t exit_test = out_.size();
        emit(Instr::JumpIfFalse{L.c, 0});
        std::optional<size_t> guard_test;
        if (guarded) {
            guard_test = out_.size();
            emit(Instr::JumpIfFalse{L.g, 0});
            emit(Instr::BinOp{L.g, static_cast<uint8_t>(types::BinOpKind::Sub), L.g, L.one});
        }
        const bool top = rng_.chance(30);
        const unsigned form = static_cast<unsigned>(rng_.below(3));
        if (top) scop_increment(L, step, form);
        const size_t items = 1 + rng_.below(4);
        const size_t nested_at = level < 2 && rng_.chance(55) ? rng_.below(items) : items;
        for (size_t i = 0; i < items; ++i) {
            if (i == nested_at && scop_loops_ < kScopMaxLoops) {
                scop_loop(level + 1);
                continue;
            }
            const unsigned r = static_cast<unsigned>(rng_.below(100));
            if (r < 45) scop_access(level);
            else if (r < 70) scop_reduction();
            else if (r < 80 && level < 2 && scop_loops_ < kScopMaxLoops) scop_loop(level + 1);
            else if (can_write_int()) {
                static const uint8_t ops[] = {0, 1, 2, 5, 6, 7, 8, 9, 18, 19};
                emit(Instr::BinOp{pick_dst(K::Int), ops[rng_.below(std::size(ops))], pick(K::Int), pick(K::Int)});
            }
        }
        // The near miss: the bound is rewritten in the body (to a constant, so
        // the loop still ends).
        if (bound_in_body) emit(Instr::LoadI64{L.n, lo + static_cast<int64_t>(rng_.below(6))});
        if (!top) scop_increment(L, step, form);
        const size_t back = out_.size();
        emit(Instr::Jump{0});
        set_target(back, static_cast<int64_t>(head));
        set_target(exit_test, static_cast<int64_t>(out_.size()));
        if (guard_test) set_target(*guard_test, static_cast<int64_t>(out_.size()));
    }

    // Form 1: LoadI64 t := step; iv := iv + t. Form 2: LoadI64 or LoadI32
    // t := step; u := iv + t; Move iv := u.
    void scop_increment(const ScopLevel &L, int64_t step, unsigned form) {
        if (form == 2) emit(Instr::LoadI32{L.t, static_cast<int32_t>(step)});
        else emit(Instr::LoadI64{L.t, step});
        if (form == 0) {
            emit(Instr::BinOp{L.iv, 0, L.iv, L.t});
        } else {
            emit(Instr::BinOp{L.u, 0, L.iv, L.t});
            emit(Instr::Move{L.iv, L.u});
        }
    }

    // a := iv * k (+ b or + an outer iv); Load x := a or Store a := x.
    void scop_access(int level) {
        const Slot iv = level_slots(level).iv, k = scale_slot(), a = level_slots(level).a;
        emit(Instr::LoadI64{k, 1 + static_cast<int64_t>(rng_.below(4))});
        emit(rng_.chance(70) ? Instr(Instr::BinOp{a, 2, iv, k}) : Instr(Instr::BinOp{a, 2, k, iv}));
        if (level > 0 && rng_.chance(40)) {
            emit(Instr::BinOp{a, 0, a, level_slots(level - 1).iv});
        } else if (rng_.chance(50)) {
            emit(Instr::LoadI64{offset_slot(), static_cast<int64_t>(rng_.below(8))});
            emit(Instr::BinOp{a, 0, a, offset_slot()});
        }
        if (rng_.chance(50)) emit(Instr::Load{value_slot(), a});
        else emit(Instr::Store{a, value_slot()});
    }

    // Load x := s; s := s + v or s := s * v; Store s := s (the slot model's
    // read and write of the accumulator around its update).
    void scop_reduction() {
        const Slot s = acc_slot(static_cast<int>(rng_.below(2))), x = value_slot();
        emit(Instr::Load{x, s});
        const Slot v = rng_.chance(50) ? x : pick(K::Int);
        emit(Instr::BinOp{s, static_cast<uint8_t>(rng_.chance(60) ? 0 : 2), s, v});
        emit(Instr::Store{s, s});
    }

    // One instruction that every road refuses, after the end.
    void salt() {
        switch (rng_.below(6)) {
        case 0: emit(Instr::MatMul{0, 0, 0}); break;
        case 1: emit(Instr::BinOp{0, 21, 0, 0}); break;
        case 2: emit(Instr::Jump{static_cast<int32_t>(2 + rng_.below(5))}); break;
        case 3: emit(Instr::Call{0, 0, 0, 0}); break;
        case 4: emit(Instr::Op72{0, 0}); break;
        default: emit(Instr::LoadZero{0xFFFF}); break;
        }
    }
};

}  // namespace

std::vector<Instr> random_trace(uint64_t seed, const TraceGenOptions &opts) {
    return Generator(seed, opts).run();
}

TraceGenOptions param_traffic_options(uint64_t seed) {
    SplitMix r(seed ^ 0x5EED0F7A4A3C11ull);
    TraceGenOptions o;
    o.param_traffic = true;
    o.param_count = static_cast<uint16_t>(r.below(13));
    // A third are short: a handful of statements after the loads, where a
    // copy is often the first instruction left after the passes.
    const bool short_trace = r.chance(35);
    o.slot_count = static_cast<uint16_t>(o.param_count + 1 + r.below(short_trace ? 3 : 8));
    o.max_len = short_trace ? r.below(6) : 6 + r.below(45);
    const unsigned vocabulary = static_cast<unsigned>(r.below(100));
    o.stencil_vocabulary = vocabulary < 20;
    o.integer_only = vocabulary >= 20 && vocabulary < 30;
    o.allow_float = !o.stencil_vocabulary && !o.integer_only;
    o.allow_branches = r.chance(60);
    o.allow_loops = r.chance(40);
    o.allow_div = r.chance(70);
    o.pass_shapes = r.chance(25);
    o.entry_floats = o.allow_float && r.chance(50);
    return o;
}

std::vector<Instr> random_jumpy_trace(uint64_t seed) {
    SplitMix r(seed);
    const size_t n = 4 + r.below(20);
    std::vector<Instr> c;
    auto s = [&] { return static_cast<Slot>(r.below(5)); };
    for (size_t i = 0; i < n; ++i) {
        switch (r.below(12)) {
        case 0:
            c.push_back(Instr::LoadI64{s(), r.chance(50) ? static_cast<int64_t>(r.below(5)) - 1
                                                         : static_cast<int64_t>(uint64_t{1} << r.below(64))});
            break;
        case 1: c.push_back(Instr::LoadI32{s(), static_cast<int32_t>(r.below(7)) - 3}); break;
        case 2: case 3: case 4:
            c.push_back(Instr::BinOp{s(), static_cast<uint8_t>(r.below(21)), s(), s()});
            break;
        case 5: c.push_back(Instr::Move{s(), s()}); break;
        case 6: c.push_back(Instr::Load{s(), s()}); break;
        case 7: c.push_back(Instr::Store{s(), s()}); break;
        case 8: c.push_back(Instr::UnOp{s(), static_cast<uint8_t>(r.below(4)), s()}); break;
        case 9: {
            const auto off = static_cast<int32_t>(static_cast<int64_t>(r.below(n + 1)) - static_cast<int64_t>(i) - 1);
            switch (r.below(3)) {
            case 0: c.push_back(Instr::Jump{off}); break;
            case 1: c.push_back(Instr::JumpIfFalse{s(), off}); break;
            default: c.push_back(Instr::JumpIfTrue{s(), off}); break;
            }
            break;
        }
        case 10:
            if (r.chance(50)) c.push_back(Instr::Return{s()});
            else c.push_back(Instr::Nop{});
            break;
        default: c.push_back(Instr::BinOp{s(), 2, s(), s()}); break;
        }
    }
    return c;
}

std::vector<Instr> with_refusal(std::vector<Instr> code, uint64_t seed, int kind) {
    SplitMix r(seed ^ 0x4EF05EDull);
    if (kind < 0) kind = static_cast<int>(r.below(5));
    const size_t pos = r.below(code.size() + 1);
    size_t fresh = 0;  // two slots of its own: above every slot the trace names
    for (const Instr &ins : code)
        types::for_each_counted_slot(ins, [&](Slot s) { fresh = std::max<size_t>(fresh, s + 1u); });
    const Slot f = static_cast<Slot>(fresh), d = static_cast<Slot>(fresh + 1);
    std::vector<Instr> block;
    switch (kind) {
    case 0: case 1: {
        const auto cond = static_cast<Slot>(r.below(fresh + 1));
        switch (r.below(3)) {
        case 0: block.push_back(Instr::Jump{0}); break;
        case 1: block.push_back(Instr::JumpIfFalse{cond, 0}); break;
        default: block.push_back(Instr::JumpIfTrue{cond, 0}); break;
        }
        break;
    }
    case 2: {
        block.push_back(Instr::LoadF64{f, 1.5});
        constexpr uint8_t kBin[] = {4, 5, 6, 7, 8, 9, 20};  // Rem, the bit operations, the shifts, floor division
        if (r.chance(70)) block.push_back(Instr::BinOp{d, kBin[r.below(std::size(kBin))], f, f});
        else block.push_back(Instr::UnOp{d, static_cast<uint8_t>(1 + r.below(2)), f});  // Not, BitNot
        break;
    }
    case 3: block = {Instr::LoadF64{f, 2.5}, Instr::Return{f}}; break;
    default:
        if (r.chance(50)) block.push_back(Instr::MatMul{0, 0, 0});
        else block.push_back(Instr::BinOp{0, 21, 0, 0});
        break;
    }
    // The trace's jumps keep their targets; one to `pos` lands on the
    // instruction that was there.
    const size_t m = block.size();
    for (size_t i = 0; i < code.size(); ++i) {
        const std::optional<int64_t> t = types::jump_target(code[i], i);
        if (!t) continue;
        const int64_t src = static_cast<int64_t>(i < pos ? i : i + m);
        const int64_t nt = *t < static_cast<int64_t>(pos) ? *t : *t + static_cast<int64_t>(m);
        types::set_jump_offset(code[i], static_cast<int32_t>(nt - src - 1));
    }
    code.insert(code.begin() + static_cast<std::ptrdiff_t>(pos), block.begin(), block.end());
    if (kind == 0 || kind == 1) {
        const auto n = static_cast<int64_t>(code.size()), at = static_cast<int64_t>(pos);
        const auto off = static_cast<int64_t>(r.below(3));
        const int64_t target = kind == 0 ? -1 - off : n + 1 + off;
        types::set_jump_offset(code[pos], static_cast<int32_t>(target - at - 1));
    }
    return code;
}

std::vector<uint64_t> random_args(uint64_t seed, size_t n) {
    SplitMix rng(seed ^ 0xA5A5A5A5DEADBEEFull);
    std::vector<uint64_t> out(n);
    for (auto &a : out) {
        const unsigned r = static_cast<unsigned>(rng.below(100));
        if (r < 55) a = static_cast<uint64_t>(kEdgeInts[rng.below(std::size(kEdgeInts))]);
        else if (r < 85) a = static_cast<uint64_t>(static_cast<int64_t>(rng.below(41)) - 20);
        else a = rng.next();
    }
    return out;
}

std::vector<uint64_t> fuzz_seeds(size_t ci_count) {
    size_t count = ci_count;
    uint64_t base = 1;
    if (const char *s = std::getenv("TQ_FUZZ_SEEDS"); s && *s) count = std::strtoull(s, nullptr, 10);
    if (const char *s = std::getenv("TQ_FUZZ_SEED_BASE"); s && *s) base = std::strtoull(s, nullptr, 10);
    std::vector<uint64_t> seeds(count);
    for (size_t i = 0; i < count; ++i) seeds[i] = base + i;
    return seeds;
}

}  // namespace tqtest
