// Packing of A for the blocked matrix products (gemm.cpp, and the kernel
// generator's parallel product): rows of A cut into panels of `mr` rows, each
// panel depth-major so that a micro-kernel reads one column of the panel
// (mr consecutive elements) per depth step.
#pragma once

#include <algorithm>
#include <cstddef>

#include "types/unaligned.hpp"

namespace phase3_jit {

// A[ic .. ic + mc) x [pc .. pc + kc) (A has row stride k) into panels of mr
// rows: panel i / mr starts at packed + i·kc, the element of its row r at
// depth kk lies at kk·mr + r, and the last panel's rows past mc are zeros.
template <class T>
void pack_a(const T *a, size_t k, size_t ic, size_t pc, size_t mc, size_t kc, size_t mr, T *packed) {
    for (size_t i = 0; i < mc; i += mr) {
        T *panel = packed + i * kc;
        const size_t rows = std::min(mr, mc - i);
        for (size_t r = 0; r < rows; ++r) {
            const T *src = a + (ic + i + r) * k + pc;
            for (size_t kk = 0; kk < kc; ++kk) panel[kk * mr + r] = types::load_unaligned(src + kk);
        }
        for (size_t r = rows; r < mr; ++r)
            for (size_t kk = 0; kk < kc; ++kk) panel[kk * mr + r] = T(0);
    }
}

}  // namespace phase3_jit
