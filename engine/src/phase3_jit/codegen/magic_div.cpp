// Signed division and remainder by a constant with one multiply.
//
// For a divisor magnitude a (3 <= a < 2^63, not a power of two) the method of
// Granlund and Montgomery (as in Hacker's Delight, 10-4) finds the least
// p >= 64 for which M = floor(2^p / a) + 1 satisfies, for every 64-bit n,
//     trunc(n / a) = (hi64(n * M) >>arith (p - 64)) + (n < 0 ? 1 : 0).
// When that M is 2^63 or more it is no longer a signed 64-bit multiplier and
// the sequence would need the add-back form (n added to the high half); those
// divisors are refused and the caller emits idiv. A negative divisor uses the
// magic of |d| and negates the quotient: trunc(n / -a) = -trunc(n / a).
#include <limits>

#include "phase3_jit/codegen/emitter.hpp"

namespace phase3_jit {

namespace {

using u128 = unsigned __int128;

constexpr uint8_t kRax = 0, kRcx = 1, kRdx = 2, kR8 = 8;

}  // namespace

std::optional<SignedMagic> signed_magic(int64_t d) {
    if (d == 0 || d == std::numeric_limits<int64_t>::min()) return std::nullopt;
    const uint64_t a = d < 0 ? 0 - static_cast<uint64_t>(d) : static_cast<uint64_t>(d);
    if ((a & (a - 1)) == 0) return std::nullopt;  // 1 and the powers of two

    const u128 two63 = u128{1} << 63;
    // The largest positive dividend with remainder a - 1.
    const u128 anc = two63 - 1 - two63 % a;
    unsigned p = 63;
    u128 q1 = two63 / anc, r1 = two63 - q1 * anc;  // 2^p / anc
    u128 q2 = two63 / a, r2 = two63 - q2 * a;      // 2^p / a
    u128 delta;
    do {
        ++p;
        q1 *= 2;
        r1 *= 2;
        if (r1 >= anc) {
            ++q1;
            r1 -= anc;
        }
        q2 *= 2;
        r2 *= 2;
        if (r2 >= a) {
            ++q2;
            r2 -= a;
        }
        delta = a - r2;
    } while (q1 < delta || (q1 == delta && r1 == 0));

    const u128 m = q2 + 1;
    if (m >= two63) return std::nullopt;  // needs the add-back form
    return SignedMagic{static_cast<uint64_t>(m), p - 64};
}

namespace {

// n in rax -> trunc(n / d) in rax, n kept in r8 (saved on the stack).
//   push r8 / mov r8, rax / mov rcx, M / imul rcx / mov rax, rdx
//   [sar rax, s] / mov rcx, r8 / shr rcx, 63 / add rax, rcx / [neg rax]
void quotient(InstSeq &s, const SignedMagic &m, int64_t d) {
    s.r(x86::kPush, kR8);
    s.rr(x86::kMovRmReg, kRax, kR8);
    s.r(x86::kMovImm64, kRcx);
    s.u64(m.multiplier);
    s.r(x86::kImul1, kRcx);
    s.rr(x86::kMovRmReg, kRdx, kRax);
    if (m.shift > 0) {
        s.r(x86::kSarImm8, kRax);
        s.u8(static_cast<uint8_t>(m.shift));
    }
    // Round toward zero: add the dividend's sign bit (rcx is free again).
    s.rr(x86::kMovRmReg, kR8, kRcx);
    s.r(x86::kShrImm8, kRcx);
    s.u8(63);
    s.rr(x86::kAddRmReg, kRcx, kRax);
    if (d < 0) s.r(x86::kNeg, kRax);
}

}  // namespace

bool emit_div_magic_sequence(Emitter &e, int64_t d) {
    const auto m = signed_magic(d);
    if (!m) return false;
    InstSeq s;
    quotient(s, *m, d);
    s.r(x86::kPop, kR8);
    e.put(s);
    return true;
}

bool emit_rem_magic_sequence(Emitter &e, int64_t d) {
    const auto m = signed_magic(d);
    if (!m) return false;
    InstSeq s;
    quotient(s, *m, d);
    // r8 = n - q * d; mov rcx, d / imul rax, rcx / sub r8, rax / mov rax, r8
    s.r(x86::kMovImm64, kRcx);
    s.u64(static_cast<uint64_t>(d));
    s.rr(x86::kImulRegRm, kRax, kRcx);
    s.rr(x86::kSubRmReg, kRax, kR8);
    s.rr(x86::kMovRmReg, kR8, kRax);
    s.r(x86::kPop, kR8);
    e.put(s);
    return true;
}

}  // namespace phase3_jit
