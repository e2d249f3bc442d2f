// What the finder knows of one window: its pattern, savings and base figures.
#pragma once

#include <optional>
#include <span>

#include "fusion_engine/fusion.hpp"

namespace fusion_engine {

struct PatternInfo {
    const char *name;  // the report's "pattern"
    bool needs_validation;
    double factor;           // compute savings factor
    double base_confidence;  // before the window's bonuses
};
const PatternInfo &pattern_info(FusionPattern p);

// The first pattern whose test holds for the window, in the fixed test order.
std::optional<FusionPattern> match_window(std::span<const FusionOp> window);

// Bytes of memory traffic the fusion saves (wrapping; may be negative for
// negative sizes, which the caller stores as 0).
int64_t window_savings(FusionPattern p, std::span<const FusionOp> window);

}  // namespace fusion_engine
