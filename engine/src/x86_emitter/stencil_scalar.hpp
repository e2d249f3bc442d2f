// Private to the stencil files: the per-element loops of stencil.hpp, shared
// by the scalar rows and the tails of the vector rows.
#pragma once

#include <bit>
#include <cstdint>

#include "x86_emitter/stencil.hpp"

namespace x86_emitter::stencil_detail {

inline constexpr float kFactor = std::bit_cast<float>(kStencilFactorBits);

// The one formula; its order fixes the bits.
inline float five_point(float n, float c, float s, float w, float e) { return ((((n + c) + s) + w) + e) * kFactor; }

// Outputs j0 .. width - 1 of one row, one per step; rows n, m, s are the
// north, middle and south source rows.
inline void plain_run(const float *n, const float *m, const float *s, float *out, uint64_t j0, uint64_t width) {
    if (j0 >= width) return;
    float w = m[j0], c = m[j0 + 1];
    for (uint64_t j = j0; j < width; ++j) {
        const float e = m[j + 2];
        out[j] = five_point(n[j + 1], c, s[j + 1], w, e);
        w = c;  // this centre is the next output's west
        c = e;  // and this east its centre
    }
}

// The same outputs, four per step, then one per step for the rest.
inline void unrolled_run(const float *n, const float *m, const float *s, float *out, uint64_t j0, uint64_t width) {
    uint64_t j = j0;
    if (j + 4 <= width) {
        float w = m[j], c = m[j + 1];
        for (; j + 4 <= width; j += 4) {
            const float e0 = m[j + 2], e1 = m[j + 3], e2 = m[j + 4], e3 = m[j + 5];
            out[j] = five_point(n[j + 1], c, s[j + 1], w, e0);
            out[j + 1] = five_point(n[j + 2], e0, s[j + 2], c, e1);
            out[j + 2] = five_point(n[j + 3], e1, s[j + 3], e0, e2);
            out[j + 3] = five_point(n[j + 4], e2, s[j + 4], e1, e3);
            w = e2;
            c = e3;
        }
    }
    plain_run(n, m, s, out, j, width);
}

}  // namespace x86_emitter::stencil_detail
