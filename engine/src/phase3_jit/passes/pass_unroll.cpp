// unroll_small_loops: four copies of loops of at most nine instructions.
//
// For each jump at j with target h < j and span j - h from 1 to 8, the loop
// h..j is replaced by four copies of itself, copies 0 to 3, each n + 1 long
// (n = j - h):
//  - in copies 0, 1 and 2 the back edge leads into the next copy: an
//    unconditional back edge becomes Nop, a conditional one becomes the
//    inverted test jumping to the loop exit (old j + 1), so the loop still
//    runs exactly as many iterations as before;
//  - copy 3 keeps its back edge, to its own first instruction;
//  - a jump inside a copy that lands inside the loop lands at the same place
//    of its own copy; one that leaves the loop reaches the old target.
// The copies hold the same instructions, so entering copy 0 anywhere (from a
// jump outside the loop) and running through the copies is the same as
// running the loop. Jumps outside the loop keep their targets (a target
// inside the loop lands in copy 0). The scan continues after copy 3, whose
// back edge is not unrolled again, so the pass terminates.
//
// A loop is unrolled only when the grown list stays within kGrowLimit
// instructions and the list holds no instruction of long code (see
// may_grow), so the copies never overflow the buffer a trace fitted before.
#include "phase3_jit/passes/pass_support.hpp"

namespace phase3_jit {

namespace {

using namespace pass_support;

constexpr size_t kCopies = 4;

// Unrolls h..j; returns the index of the last instruction of copy 3.
size_t unroll(WorkingList &list, size_t h, size_t j) {
    Code code = list.take();
    const size_t len = j - h + 1, grow = (kCopies - 1) * len;
    auto outside_target = [&](size_t t) { return t > j ? t + grow : t; };

    std::vector<size_t> target(code.size(), 0);
    for (size_t i = 0; i < code.size(); ++i)
        if (is_jump(code[i])) target[i] = jump_target(code, i);

    Code out;
    out.reserve(code.size() + grow);
    for (size_t i = 0; i < h; ++i) {
        out.push_back(std::move(code[i]));
        if (is_jump(out[i])) set_jump_target(out, i, outside_target(target[i]));
    }
    for (size_t c = 0; c < kCopies; ++c) {
        const size_t base = h + c * len;
        for (size_t x = h; x <= j; ++x) {
            Instr ins = code[x].clone();
            const size_t at = base + (x - h);
            out.push_back(std::move(ins));
            if (!is_jump(out[at])) continue;
            if (x == j && c + 1 < kCopies) {
                if (out[at].is<Instr::Jump>()) {
                    out[at] = Instr::Nop{};
                } else {
                    const size_t exit = h + kCopies * len;
                    if (const auto *f = out[at].as<Instr::JumpIfFalse>())
                        out[at] = Instr::JumpIfTrue{f->cond, 0};
                    else
                        out[at] = Instr::JumpIfFalse{out[at].as<Instr::JumpIfTrue>()->cond, 0};
                    set_jump_target(out, at, exit);
                }
                continue;
            }
            const size_t t = target[x];
            set_jump_target(out, at, t >= h && t <= j ? base + (t - h) : outside_target(t));
        }
    }
    for (size_t i = j + 1; i < code.size(); ++i) {
        out.push_back(std::move(code[i]));
        const size_t at = out.size() - 1;
        if (is_jump(out[at])) set_jump_target(out, at, outside_target(target[i]));
    }
    list.assign(std::move(out));
    return h + kCopies * len - 1;
}

}  // namespace

bool unroll_would_change(WorkingList &list) {
    if (!list.workable()) return false;
    // Until a loop is unrolled the list does not grow: the first loop the
    // pass would take is one that may grow the list as it is.
    for (size_t j = 0; j < list.size(); ++j) {
        if (!list.use(j).is_jump()) continue;
        const size_t h = list.target(j);
        if (h < j && j - h <= 8 && list.may_grow((kCopies - 1) * (j - h + 1))) return true;
    }
    return false;
}

void unroll_small_loops(WorkingList &list) {
    if (!list.workable()) return;
    for (size_t j = 0; j < list.size(); ++j) {
        if (!list.use(j).is_jump()) continue;
        const size_t h = list.target(j);
        if (h >= j || j - h > 8) continue;
        if (!list.may_grow((kCopies - 1) * (j - h + 1))) continue;
        j = unroll(list, h, j);
    }
}

}  // namespace phase3_jit
