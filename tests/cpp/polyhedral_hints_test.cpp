// The hint vocabulary: every kind's tag and wire code, and equality field by
// field (the tag-9 sub-kind, the tag-15 ratio as a double).
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "polyhedral/polyhedral.hpp"

namespace {

using namespace polyhedral;
using K = SimdHintKind;

TEST(PolyHints, TagsAndWireCodes) {
    // One example of each kind in tag order, with the code its records carry.
    struct Case {
        const char *name;
        SimdHintKind kind;
        uint8_t code;
    };
    const Case cases[] = {
        {"Vectorize", K::Vectorize{2, 1, 2, 3, 16}, 1},
        {"FusedMultiplyAdd", K::FusedMultiplyAdd{6, 16, 1, 1, 2, 3}, 2},
        {"Accumulator", K::Accumulator{1, 5, {0, 0, 0}}, 7},
        {"LoopFusion", K::LoopFusion{1, 0}, 8},
        {"RegisterTile", K::RegisterTile{6, 16, 1}, 9},
        {"StridedLoad", K::StridedLoad{4, 8}, 6},
        {"RedundantMove", K::RedundantMove{0}, 10},
        {"ReservedSlotByte", K::ReservedSlotByte{1, 2}, 3},
        {"ReservedSlot", K::ReservedSlot{2}, 4},
        {"ReservedSlotTriple", K::ReservedSlotTriple{1, 2, {8, 9}, 3}, 5},
        {"FlashAttention", K::FlashAttention{1, 2, 3, 64}, 11},
        {"Quantization", K::Quantization{4, 1, 0, 0}, 12},
        {"DoubleBuffer", K::DoubleBuffer{6000, 6001}, 13},
        {"Prefetch", K::Prefetch{3, 8}, 14},
        {"Adjoint", K::Adjoint{0, 1, 4096}, 15},
        {"ReservedSlotRatio", K::ReservedSlotRatio{1, 0.5}, 16},
    };
    static_assert(std::size(cases) == kHintKindCount);
    for (size_t tag = 0; tag < std::size(cases); ++tag) {
        SCOPED_TRACE(cases[tag].name);
        EXPECT_EQ(cases[tag].kind.tag(), tag);
        EXPECT_EQ(cases[tag].kind.code(), cases[tag].code);
        EXPECT_EQ(HINT_KIND_CODES[tag], cases[tag].code);
        // Equal to itself only, among the examples.
        for (size_t other = 0; other < std::size(cases); ++other)
            EXPECT_EQ(cases[tag].kind.eq(cases[other].kind), tag == other) << cases[other].name;
    }
}

TEST(PolyHints, EqualityComparesEveryField) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        const char *name;
        SimdHintKind a, b;
        bool equal;
    };
    const Case cases[] = {
        {"vectorize width", K::Vectorize{0, 1, 2, 3, 16}, K::Vectorize{0, 1, 2, 3, 8}, false},
        {"vectorize op", K::Vectorize{0, 1, 2, 3, 16}, K::Vectorize{1, 1, 2, 3, 16}, false},
        {"fma acc", K::FusedMultiplyAdd{6, 16, 1, 1, 2, 3}, K::FusedMultiplyAdd{6, 16, 1, 1, 2, 4}, false},
        {"accumulator trailing zeros", K::Accumulator{1, 5, {0, 0, 0}}, K::Accumulator{1, 5, {0, 0, 1}}, false},
        {"loop fusion u64", K::LoopFusion{1, 0}, K::LoopFusion{1, 1}, false},
        {"same tag, same fields", K::Prefetch{3, 8}, K::Prefetch{3, 8}, true},
        {"different tags, same field values", K::ReservedSlot{2}, K::ReservedSlotByte{0, 2}, false},
        {"triple sub-kind code", K::ReservedSlotTriple{1, 2, {7, 0}, 3}, K::ReservedSlotTriple{1, 2, {6, 0}, 3},
         false},
        {"triple sub-kind 8 compares its u16", K::ReservedSlotTriple{1, 2, {8, 1}, 3},
         K::ReservedSlotTriple{1, 2, {8, 2}, 3}, false},
        {"triple sub-kind 8, same u16", K::ReservedSlotTriple{1, 2, {8, 2}, 3}, K::ReservedSlotTriple{1, 2, {8, 2}, 3},
         true},
        {"triple other sub-kinds carry no u16", K::ReservedSlotTriple{1, 2, {7, 1}, 3},
         K::ReservedSlotTriple{1, 2, {7, 2}, 3}, true},
        {"triple u64", K::ReservedSlotTriple{1, 2, {8, 2}, 3}, K::ReservedSlotTriple{1, 2, {8, 2}, 4}, false},
        {"ratio equal", K::ReservedSlotRatio{1, 0.25}, K::ReservedSlotRatio{1, 0.25}, true},
        {"ratio signed zeros are equal doubles", K::ReservedSlotRatio{1, 0.0}, K::ReservedSlotRatio{1, -0.0}, true},
        {"ratio NaN is unequal to itself", K::ReservedSlotRatio{1, nan}, K::ReservedSlotRatio{1, nan}, false},
        {"ratio slot", K::ReservedSlotRatio{1, 0.25}, K::ReservedSlotRatio{2, 0.25}, false},
        {"quantization precision", K::Quantization{4, 1, 0, 0}, K::Quantization{5, 1, 0, 0}, false},
        {"adjoint pair", K::Adjoint{0, 1, 4096}, K::Adjoint{0, 1, 4097}, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.a.eq(c.b), c.equal);
        EXPECT_EQ(c.b.eq(c.a), c.equal);
        EXPECT_EQ(c.a == c.b, c.equal);
    }
}

}  // namespace
