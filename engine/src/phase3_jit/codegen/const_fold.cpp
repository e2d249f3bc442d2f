#include "phase3_jit/codegen/const_fold.hpp"

#include <limits>

#include "types/types.hpp"

namespace phase3_jit {

std::optional<int64_t> eval_binop_const(uint8_t op, int64_t a, int64_t b) {
    using K = types::BinOpKind;
    const auto ua = static_cast<uint64_t>(a), ub = static_cast<uint64_t>(b);
    constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
    switch (static_cast<K>(op)) {
    case K::Add: return static_cast<int64_t>(ua + ub);
    case K::Sub: return static_cast<int64_t>(ua - ub);
    case K::Mul: return static_cast<int64_t>(ua * ub);
    case K::Div:
        if (b == 0) return std::nullopt;
        if (a == kMin && b == -1) return kMin;
        return a / b;
    case K::Rem:
        if (b == 0) return std::nullopt;
        if (b == -1) return 0;
        return a % b;
    case K::Eq: return a == b;
    case K::Ne: return a != b;
    case K::Lt: return a < b;
    case K::Le: return a <= b;
    case K::Gt: return a > b;
    case K::Ge: return a >= b;
    case K::And: return a != 0 && b != 0;
    case K::Or: return a != 0 || b != 0;
    default: return std::nullopt;
    }
}

}  // namespace phase3_jit
