// Builders for the polyhedral tests: affine expressions written by their
// coefficients, and counted loops in the forms SCoP extraction recognises,
// placed by a tiny assembler that patches jump targets.
//
//   tqtest::Asm a;
//   a.put(li64(0, 10));
//   tqtest::counted_loop(a, {/*iv*/ 1, /*n*/ 0, /*c*/ 2, /*t*/ 3}, 1, [&] { a.put(load(5, 6)); });
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <vector>

#include "polyhedral/internal.hpp"
#include "support/trace_build.hpp"

namespace tqtest {

// Coefficients by dimension (from 0), the mask of the non-zero ones.
inline polyhedral::AffineExpr affine(std::initializer_list<int64_t> coeffs, int64_t constant) {
    polyhedral::AffineExpr e;
    size_t k = 0;
    for (int64_t c : coeffs) {
        e.coeff[k] = c;
        if (c != 0) e.mask |= static_cast<uint8_t>(1u << k);
        ++k;
    }
    e.constant = constant;
    return e;
}

struct Asm {
    std::vector<types::Instr> code;
    size_t at() const { return code.size(); }
    void put(types::Instr i) { code.push_back(std::move(i)); }
    // Points the jump at index j to index t.
    void target(size_t j, size_t t) {
        const auto off = static_cast<int32_t>(static_cast<int64_t>(t) - static_cast<int64_t>(j) - 1);
        if (auto *a = code[j].as<types::Instr::Jump>()) a->offset = off;
        if (auto *b = code[j].as<types::Instr::JumpIfFalse>()) b->offset = off;
        if (auto *c = code[j].as<types::Instr::JumpIfTrue>()) c->offset = off;
    }
};

struct LoopSlots {
    types::Slot iv, n, c, t;
};
struct Placed {
    size_t head, back;  // the head compare and the back edge
};

// head: c := iv Lt n; JumpIfFalse c -> exit; body; <increment>; Jump head.
// Form 1 increments with `LoadI64 t := step; iv := iv + t`, form 2 with
// `LoadI64 t := step; u := iv + t; Move iv := u` (u is slot t + 1); the I32
// variants load the step with LoadI32. Recognition takes the first increment
// in a loop's range, so in a nest whose increments sit at the bottom every
// loop takes the innermost loop's IV; Inc::Top puts the increment before the
// body, so that each loop of a nest takes its own.
enum class Form { One, Two, TwoI32, OneI32 };
enum class Inc { Bottom, Top };
inline Placed counted_loop(Asm &a, LoopSlots s, int64_t step, const std::function<void()> &body,
                           Form form = Form::One, Inc inc = Inc::Bottom) {
    using namespace ins;
    const size_t head = a.at();
    a.put(bin(Op::Lt, s.c, s.iv, s.n));
    const size_t exit = a.at();
    a.put(jf(s.c, 0));
    auto increment = [&] {
        const bool i32 = form == Form::OneI32 || form == Form::TwoI32;
        a.put(i32 ? li32(s.t, static_cast<int32_t>(step)) : li64(s.t, step));
        if (form == Form::One || form == Form::OneI32) {
            a.put(bin(Op::Add, s.iv, s.iv, s.t));
        } else {
            a.put(bin(Op::Add, static_cast<types::Slot>(s.t + 1), s.iv, s.t));
            a.put(mov(s.iv, static_cast<types::Slot>(s.t + 1)));
        }
    };
    if (inc == Inc::Top) increment();
    body();
    if (inc == Inc::Bottom) increment();
    const size_t back = a.at();
    a.put(jmp(0));
    a.target(back, head);
    a.target(exit, a.at());
    return {head, back};
}

// x := 0; loop i < hi { x := x + i * k }; Return x, with or without an
// access. With `adjoint`, the product is k * 5 (a Mul operand that changes
// later, like i, leaves no adjoint).
inline std::vector<types::Instr> mac_loop(bool access, bool adjoint = false) {
    using namespace ins;
    Asm a;
    a.put(li64(10, 0));
    a.put(li64(11, 3));
    a.put(li64(13, 5));
    a.put(li64(20, 3));
    a.put(li64(1, 0));
    a.put(li64(2, 100));
    counted_loop(a, {1, 2, 3, 4}, 1, [&] {
        a.put(bin(Op::Mul, 12, adjoint ? 13 : 1, 11));
        a.put(bin(Op::Add, 10, 10, 12));
        if (access) a.put(load(21, 20));
    });
    a.put(ret(10));
    return a.code;
}

}  // namespace tqtest
