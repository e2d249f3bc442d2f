// Saturating affine algebra and the slot cache of extraction.
//
// Every operation here clamps at the limits of int64_t instead of overflowing,
// through the overflow builtins; magnitudes and greatest common divisors are
// unsigned, because a saturated difference can be INT64_MIN.
#include <algorithm>
#include <limits>
#include <string>
#include <utility>

#include "polyhedral/internal.hpp"
#include "types/panic.hpp"

namespace polyhedral {

namespace {
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
}  // namespace

int64_t sat_add(int64_t a, int64_t b) {
    int64_t r;
    if (!__builtin_add_overflow(a, b, &r)) return r;
    return b < 0 ? kMin : kMax;
}

int64_t sat_sub(int64_t a, int64_t b) {
    int64_t r;
    if (!__builtin_sub_overflow(a, b, &r)) return r;
    return b > 0 ? kMin : kMax;
}

int64_t sat_mul(int64_t a, int64_t b) {
    int64_t r;
    if (!__builtin_mul_overflow(a, b, &r)) return r;
    return (a < 0) != (b < 0) ? kMin : kMax;
}

int64_t sat_neg(int64_t a) { return a == kMin ? kMax : -a; }

uint64_t magnitude(int64_t a) { return a < 0 ? uint64_t{0} - static_cast<uint64_t>(a) : static_cast<uint64_t>(a); }

// Binary GCD; gcd(0, b) = b.
uint64_t gcd_u64(uint64_t a, uint64_t b) {
    if (a == 0) return b;
    if (b == 0) return a;
    const int shift = __builtin_ctzll(a | b);
    a >>= __builtin_ctzll(a);
    do {
        b >>= __builtin_ctzll(b);
        if (a > b) std::swap(a, b);
        b -= a;
    } while (b != 0);
    return a << shift;
}

AffineExpr AffineExpr::of_constant(int64_t c) {
    AffineExpr e;
    e.constant = c;
    return e;
}

AffineExpr AffineExpr::of_dimension(unsigned k) {
    AffineExpr e;
    if (k < kMaxDims) {
        e.coeff[k] = 1;
        e.mask = static_cast<uint8_t>(1u << k);
    }
    return e;
}

namespace {
// Element-wise combination; the mask is the OR of both masks.
template <typename F> AffineExpr combine(const AffineExpr &a, const AffineExpr &b, F f) {
    AffineExpr r;
    for (size_t k = 0; k < kMaxDims; ++k) r.coeff[k] = f(a.coeff[k], b.coeff[k]);
    r.constant = f(a.constant, b.constant);
    r.mask = a.mask | b.mask;
    return r;
}
}  // namespace

AffineExpr AffineExpr::plus(const AffineExpr &o) const { return combine(*this, o, sat_add); }
AffineExpr AffineExpr::minus(const AffineExpr &o) const { return combine(*this, o, sat_sub); }

AffineExpr AffineExpr::scaled(int64_t f) const {
    AffineExpr r;
    for (size_t k = 0; k < kMaxDims; ++k) r.coeff[k] = sat_mul(coeff[k], f);
    r.constant = sat_mul(constant, f);
    r.mask = mask;
    return r;
}

std::string SlotOutOfModel::message() const {
    return "slot index " + std::to_string(slot) + " exceeds MAX_TRACKED_SLOTS " + std::to_string(MAX_TRACKED_SLOTS);
}

SlotCache::SlotCache(uint16_t capacity)
    : entries_(std::min<uint16_t>(capacity, MAX_TRACKED_SLOTS)), present_((entries_.size() + 63) / 64) {}

const AffineExpr *SlotCache::find(uint16_t slot) const {
    if (slot >= MAX_TRACKED_SLOTS)
        TQ_PANIC("slot index %u exceeds MAX_TRACKED_SLOTS %u", unsigned{slot}, unsigned{MAX_TRACKED_SLOTS});
    if (slot >= entries_.size() || !(present_[slot >> 6] >> (slot & 63) & 1)) return nullptr;
    return &entries_[slot];
}

std::optional<AffineExpr> SlotCache::get(uint16_t slot) const {
    if (const AffineExpr *e = find(slot)) return *e;
    return std::nullopt;
}

void SlotCache::set(uint16_t slot, const AffineExpr &e) {
    if (slot >= entries_.size())
        TQ_PANIC("slot cache of %zu entries written at slot %u", entries_.size(), unsigned{slot});
    entries_[slot] = e;
    present_[slot >> 6] |= uint64_t{1} << (slot & 63);
}

}  // namespace polyhedral
