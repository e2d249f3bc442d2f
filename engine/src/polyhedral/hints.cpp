// The hint vocabulary: wire codes and equality of SimdHintKind.
//
// Kinds are a tagged union whose tag is the variant index; a hint record
// writes the kind's code from HINT_KIND_CODES, which differs from the tag for
// most kinds (StridedLoad has tag 5 and code 6, Accumulator tag 2 and code 7).
#include "polyhedral/polyhedral.hpp"

namespace polyhedral {

static_assert(std::is_same_v<std::variant_alternative_t<2, SimdHintKind::Variant>, SimdHintKind::Accumulator>);
static_assert(std::is_same_v<std::variant_alternative_t<5, SimdHintKind::Variant>, SimdHintKind::StridedLoad>);
static_assert(std::is_same_v<std::variant_alternative_t<9, SimdHintKind::Variant>, SimdHintKind::ReservedSlotTriple>);
static_assert(std::is_same_v<std::variant_alternative_t<15, SimdHintKind::Variant>, SimdHintKind::ReservedSlotRatio>);
static_assert(HINT_KIND_CODES[2] == 7 && HINT_KIND_CODES[5] == 6);

uint8_t SimdHintKind::code() const { return HINT_KIND_CODES[tag()]; }

// Variant equality: equal indices, then the alternative's own ==, which
// compares every field (the tag-9 sub-kind through its own rule, the tag-15
// ratio as a double).
bool SimdHintKind::eq(const SimdHintKind &o) const { return v == o.v; }

}  // namespace polyhedral
