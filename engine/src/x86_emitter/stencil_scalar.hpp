// Private to the stencil files: the per-element loops of stencil.hpp, shared
// by the scalar rows and the tails of the vector rows.
#pragma once

#include <bit>
#include <cstdint>

#include "types/unaligned.hpp"
#include "x86_emitter/stencil.hpp"

namespace x86_emitter::stencil_detail {

inline constexpr float kFactor = std::bit_cast<float>(kStencilFactorBits);

// Element j of a row; the grids may lie at any byte address.
inline float at(const float *row, uint64_t j) { return types::load_unaligned(row + j); }
inline void put(float *row, uint64_t j, float v) { types::store_unaligned(row + j, v); }

// The one formula; its order fixes the bits.
inline float five_point(float n, float c, float s, float w, float e) { return ((((n + c) + s) + w) + e) * kFactor; }

// Outputs j0 .. width - 1 of one row, one per step; rows n, m, s are the
// north, middle and south source rows.
inline void plain_run(const float *n, const float *m, const float *s, float *out, uint64_t j0, uint64_t width) {
    if (j0 >= width) return;
    float w = at(m, j0), c = at(m, j0 + 1);
    for (uint64_t j = j0; j < width; ++j) {
        const float e = at(m, j + 2);
        put(out, j, five_point(at(n, j + 1), c, at(s, j + 1), w, e));
        w = c;  // this centre is the next output's west
        c = e;  // and this east its centre
    }
}

// The same outputs, four per step, then one per step for the rest.
inline void unrolled_run(const float *n, const float *m, const float *s, float *out, uint64_t j0, uint64_t width) {
    uint64_t j = j0;
    if (j + 4 <= width) {
        float w = at(m, j), c = at(m, j + 1);
        for (; j + 4 <= width; j += 4) {
            const float e0 = at(m, j + 2), e1 = at(m, j + 3), e2 = at(m, j + 4), e3 = at(m, j + 5);
            put(out, j, five_point(at(n, j + 1), c, at(s, j + 1), w, e0));
            put(out, j + 1, five_point(at(n, j + 2), e0, at(s, j + 2), c, e1));
            put(out, j + 2, five_point(at(n, j + 3), e1, at(s, j + 3), e0, e2));
            put(out, j + 3, five_point(at(n, j + 4), e2, at(s, j + 4), e1, e3));
            w = e2;
            c = e3;
        }
    }
    plain_run(n, m, s, out, j, width);
}

}  // namespace x86_emitter::stencil_detail
