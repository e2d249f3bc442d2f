// The backward liveness solver that the class analysis and the passes share:
// its sets against a plain per-instruction fixpoint (nests of loops of
// several shapes, random jumps in every direction), and the work it does on
// deep nests, which stays within a few sweeps whatever the depth.
#include <gtest/gtest.h>

#include <random>

#include "phase3_jit/live_sets.hpp"
#include "phase3_jit/passes/working_list.hpp"
#include "phase3_jit/slot_classes.hpp"
#include "support/trace_build.hpp"

namespace {

using namespace tqtest::ins;
using phase3_jit::SlotUse;
using types::Instr;
using Code = std::vector<Instr>;

// Builds a list with forward jumps whose target is patched later.
struct Asm {
    Code code;
    size_t at() const { return code.size(); }
    size_t emit(Instr ins) {
        code.push_back(std::move(ins));
        return code.size() - 1;
    }
    // A jump from `from` to `to` (indices).
    static int32_t offset(size_t from, size_t to) {
        return static_cast<int32_t>(static_cast<int64_t>(to) - static_cast<int64_t>(from) - 1);
    }
    void patch(size_t jump, size_t to) {
        Instr &j = code[jump];
        if (auto *c = j.as<Instr::JumpIfFalse>()) c->offset = offset(jump, to);
        else if (auto *t = j.as<Instr::JumpIfTrue>()) t->offset = offset(jump, to);
        else j.as<Instr::Jump>()->offset = offset(jump, to);
    }
};

// Loops nested `depth` deep; each runs once (its counter, slot 10 + level,
// starts at 1 and drops by slot 2 = 1), the innermost adds 1 to slot 1, and
// the list returns slot 1.
enum class Nest {
    While,     // test at the top, Jump back from the bottom
    DoWhile,   // JumpIfTrue back from the bottom
    MidTest,   // the test in the middle of the body
    Breaks,    // While, with an if/else per level and a jump out of every loop
    Endless,   // While inside a loop that never ends (the Return is never reached)
};

Code nest(Nest shape, size_t depth) {
    Asm a;
    a.emit(li64(1, 0));
    a.emit(li64(2, 1));
    size_t endless_top = a.at();
    std::vector<size_t> tops, exits, outs;
    for (size_t d = 0; d < depth; ++d) {
        const auto c = static_cast<types::Slot>(10 + d);
        a.emit(li64(c, 1));
        tops.push_back(a.at());
        if (shape == Nest::MidTest) a.emit(bin(Op::Add, 3, 1, 2));
        if (shape != Nest::DoWhile) exits.push_back(a.emit(jf(c, 0)));
        if (shape == Nest::Breaks) {
            const size_t skip = a.emit(jf(2, 0));  // if (1) slot 4 = slot 1 else slot 4 = slot 2
            a.emit(mov(4, 1));
            const size_t over = a.emit(jmp(0));
            a.patch(skip, a.at());
            a.emit(mov(4, 2));
            a.patch(over, a.at());
            outs.push_back(a.emit(jf(2, 0)));  // never taken: out of every loop
        }
    }
    a.emit(bin(Op::Add, 1, 1, 2));
    for (size_t d = depth; d-- > 0;) {
        const auto c = static_cast<types::Slot>(10 + d);
        a.emit(bin(Op::Sub, c, c, 2));
        if (shape == Nest::DoWhile) {
            a.emit(jt(c, Asm::offset(a.at(), tops[d])));
        } else {
            a.emit(jmp(Asm::offset(a.at(), tops[d])));
            a.patch(exits[d], a.at());
        }
    }
    if (shape == Nest::Endless) a.emit(jmp(Asm::offset(a.at(), endless_top)));
    for (size_t j : outs) a.patch(j, a.at());
    a.emit(ret(1));
    return a.code;
}

const char *nest_name(Nest s) {
    switch (s) {
    case Nest::While: return "while";
    case Nest::DoWhile: return "do-while";
    case Nest::MidTest: return "mid-test";
    case Nest::Breaks: return "breaks";
    case Nest::Endless: return "endless";
    }
    return "?";
}

constexpr Nest kShapes[] = {Nest::While, Nest::DoWhile, Nest::MidTest, Nest::Breaks, Nest::Endless};

// Instructions that may run next after i (jump targets outside the list end the flow).
std::vector<size_t> successors(const std::vector<SlotUse> &u, size_t i) {
    std::vector<size_t> next;
    const auto n = static_cast<int64_t>(u.size());
    if (u[i].is_jump()) {
        const int64_t t = static_cast<int64_t>(i) + 1 + u[i].offset;
        if (t >= 0 && t < n) next.push_back(static_cast<size_t>(t));
    }
    if (u[i].falls_through() && static_cast<int64_t>(i) + 1 < n) next.push_back(i + 1);
    return next;
}

// The plain equations per instruction, swept in list order until nothing
// changes: out[i] = union of in[succ], in[i] = reads + (out[i] - write).
struct RefLiveness {
    std::vector<std::vector<uint8_t>> in, out;
};

RefLiveness reference_liveness(const std::vector<SlotUse> &u, size_t slots) {
    const size_t n = u.size();
    RefLiveness r{std::vector(n, std::vector<uint8_t>(slots, 0)), std::vector(n, std::vector<uint8_t>(slots, 0))};
    for (bool changed = true; changed;) {
        changed = false;
        for (size_t i = n; i-- > 0;) {
            std::vector<uint8_t> o(slots, 0);
            for (size_t s : successors(u, i))
                for (size_t k = 0; k < slots; ++k) o[k] |= r.in[s][k];
            std::vector<uint8_t> in = o;
            if (u[i].writes) in[u[i].write] = 0;
            for (types::Slot s : u[i].reads) in[s] = 1;
            changed |= o != r.out[i] || in != r.in[i];
            r.out[i] = std::move(o);
            r.in[i] = std::move(in);
        }
    }
    return r;
}

size_t slot_bound(const std::vector<SlotUse> &u) {
    size_t bound = 2;
    for (const SlotUse &x : u) {
        if (x.writes) bound = std::max<size_t>(bound, x.write + size_t{1});
        for (types::Slot s : x.reads) bound = std::max<size_t>(bound, s + size_t{1});
    }
    return bound;
}

// The passes' liveness and the class analysis's entry reads against the
// reference, every slot after every instruction.
void expect_reference_sets(const Code &code, const std::string &what) {
    const std::vector<SlotUse> u = phase3_jit::slot_uses(code);
    const size_t slots = slot_bound(u);
    const RefLiveness ref = reference_liveness(u, slots);
    const phase3_jit::pass_support::Liveness live(u, slots);
    const phase3_jit::SlotClassesByCount classes(code);
    size_t wrong = 0;
    for (size_t i = 0; i < u.size(); ++i)
        for (size_t s = 0; s < slots; ++s)
            if (live.live_out(u, i, static_cast<types::Slot>(s)) != bool(ref.out[i][s]) && wrong++ < 5)
                ADD_FAILURE() << what << ": slot " << s << " after instruction " << i << "\n"
                              << tqtest::format_trace(code);
    const std::vector<uint8_t> after_writes = live.writes_live_after(u);
    for (size_t i = 0; i < u.size(); ++i) {
        if (u[i].writes) {
            EXPECT_EQ(bool(after_writes[i]), bool(ref.out[i][u[i].write])) << what << ": the write of " << i;
        }
    }
    for (size_t s = 0; s < slots; ++s) {
        const bool entry = !u.empty() && ref.in[0][s];
        EXPECT_EQ(live.live_at_entry(static_cast<types::Slot>(s)), entry) << what << ": slot " << s;
        const auto &er = classes.entry_read();
        EXPECT_EQ(s < er.size() && er[s], entry) << what << ": class analysis, slot " << s;
    }
}

TEST(LiveSets, NestsGiveTheReferenceSets) {
    for (Nest shape : kShapes)
        for (size_t depth : {0, 1, 2, 3, 7, 16})
            expect_reference_sets(nest(shape, depth), std::string(nest_name(shape)) + " nest " + std::to_string(depth));
}

// Random lists of loads, operations, copies and jumps to anywhere (loops
// entered in the middle, jumps out of the list), over few slots.
TEST(LiveSets, RandomJumpsGiveTheReferenceSets) {
    std::mt19937_64 rng(45);
    for (int round = 0; round < 300; ++round) {
        const size_t n = 1 + rng() % 40;
        auto slot = [&] { return static_cast<types::Slot>(rng() % 6); };
        auto off = [&](size_t i) { return Asm::offset(i, rng() % (n + 2)); };  // may leave the list
        Code code;
        for (size_t i = 0; i < n; ++i) {
            switch (rng() % 8) {
            case 0: code.push_back(li64(slot(), 1)); break;
            case 1: case 2: code.push_back(bin(Op::Add, slot(), slot(), slot())); break;
            case 3: code.push_back(mov(slot(), slot())); break;
            case 4: code.push_back(jmp(off(i))); break;
            case 5: code.push_back(jf(slot(), off(i))); break;
            case 6: code.push_back(jt(slot(), off(i))); break;
            default: code.push_back(rng() % 3 ? un(Un::Neg, slot(), slot()) : ret(slot()));
            }
        }
        expect_reference_sets(code, "round " + std::to_string(round));
    }
}

size_t block_count(const Code &code) {
    const std::vector<SlotUse> u = phase3_jit::slot_uses(code);
    std::vector<uint8_t> leader(u.size() + 1, 0);
    leader[0] = 1;
    for (size_t i = 0; i < u.size(); ++i) {
        for (size_t s : successors(u, i)) leader[s] |= u[i].is_jump();
        leader[i + 1] |= u[i].is_jump() || u[i].is_return();
    }
    return static_cast<size_t>(std::count(leader.begin(), leader.end() - 1, 1));
}

// Nested while loops once took about one sweep over the whole table per
// level. Now every block is visited a few times at most, whatever the depth
// and the shape, for both users of the solver. (Where the flow runs against
// the visiting order in both directions, as in the endless nest, sweeps stay
// about one per level, but each visits only the few blocks that changed.)
TEST(LiveSets, DeepNestsTakeFewVisitsPerBlock) {
    constexpr size_t kDepth = 1500;
    for (Nest shape : kShapes) {
        const Code code = nest(shape, kDepth);
        const size_t blocks = block_count(code);
        const std::vector<SlotUse> u = phase3_jit::slot_uses(code);
        const phase3_jit::SlotClassesByCount classes(code);
        const phase3_jit::LiveSetsWork by_classes = phase3_jit::last_live_sets_work();
        const phase3_jit::pass_support::Liveness live(u, slot_bound(u));
        const phase3_jit::LiveSetsWork by_passes = phase3_jit::last_live_sets_work();
        for (const auto &[who, w] : {std::pair{"class analysis", by_classes}, std::pair{"passes", by_passes}}) {
            SCOPED_TRACE(std::string(nest_name(shape)) + ", " + who);
            EXPECT_GE(w.visits, blocks);
            EXPECT_LE(w.visits, 3 * blocks);
            if (shape != Nest::Endless) {
                EXPECT_LE(w.sweeps, 2u);
            }
        }
    }
}

// A list whose blocks times slots exceed one table takes the slots in
// windows: a deep nest with reads of never-written slots spread over several
// windows, and a dead integer write before a float one in a late window.
TEST(LiveSets, SlotWindowsOfAWideNest) {
    constexpr size_t kDepth = 8000;
    Code code = nest(Nest::While, kDepth);
    const types::Slot first = 10 + kDepth, dead = first + 3000;
    const std::vector<types::Slot> unwritten = {first, first + 100, first + 2000, first + 7000};
    // After the nest, slot 1 += each unwritten slot; `dead` is loaded as an
    // integer, then as a float that the Return reads.
    code.insert(code.begin(), {li64(dead, 7), lf64(dead, 0.5)});
    code.pop_back();  // the Return, where the outermost loop exits to
    for (types::Slot s : unwritten) code.push_back(bin(Op::Add, 1, 1, s));
    code.push_back(ret(dead));
    const phase3_jit::SlotClassesByCount classes(code);
    const auto &er = classes.entry_read();
    std::vector<types::Slot> read;
    for (size_t s = 0; s < er.size(); ++s)
        if (er[s]) read.push_back(static_cast<types::Slot>(s));
    EXPECT_EQ(read, unwritten);
    EXPECT_EQ(classes.at(0).class_of(dead), phase3_jit::SlotClass::F64);
}

}  // namespace
