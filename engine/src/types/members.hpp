// References to the members of an instruction's struct by position: how the
// tables of this component (record layouts, field roles) bind their columns
// to the members of each kind.
#pragma once

#include <cstddef>
#include <tuple>

namespace types {

inline constexpr size_t kMaxMembers = 9;  // TensorMatMul and TensorBinOp have the most

// References to the first N members of an aggregate, in declaration order. The
// structured binding fails to compile unless the struct has exactly N members.
template <size_t N, typename T> auto tie_members(T &x) {
    if constexpr (N == 0) {
        return std::tie();
    } else if constexpr (N == 1) {
        auto &[a] = x;
        return std::tie(a);
    } else if constexpr (N == 2) {
        auto &[a, b] = x;
        return std::tie(a, b);
    } else if constexpr (N == 3) {
        auto &[a, b, c] = x;
        return std::tie(a, b, c);
    } else if constexpr (N == 4) {
        auto &[a, b, c, d] = x;
        return std::tie(a, b, c, d);
    } else if constexpr (N == 5) {
        auto &[a, b, c, d, e] = x;
        return std::tie(a, b, c, d, e);
    } else if constexpr (N == 6) {
        auto &[a, b, c, d, e, f] = x;
        return std::tie(a, b, c, d, e, f);
    } else if constexpr (N == 7) {
        auto &[a, b, c, d, e, f, g] = x;
        return std::tie(a, b, c, d, e, f, g);
    } else if constexpr (N == 8) {
        auto &[a, b, c, d, e, f, g, h] = x;
        return std::tie(a, b, c, d, e, f, g, h);
    } else {
        static_assert(N == kMaxMembers);
        auto &[a, b, c, d, e, f, g, h, i] = x;
        return std::tie(a, b, c, d, e, f, g, h, i);
    }
}

}  // namespace types
