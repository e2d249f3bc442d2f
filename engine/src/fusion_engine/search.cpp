// find_boundaries: candidates from every window, scored, chosen greedily.
//
//   - Candidates: window sizes 2 to min(8, n) ascending, starts ascending;
//     a window gives at most one candidate (its first matching pattern).
//   - Confidence: the pattern's base, +0.1 when some operation has a nonzero
//     rank and all such ranks agree (rank-0 operations are ignored), +0.05
//     when all element types agree, +0.05 when some operation is larger than
//     1 MiB, +0.05 when none is marked; clamped to [0, 1]. Candidates below
//     0.3 are dropped (none is, with these constants).
//   - Score: with MiB = savings × 2^-20, ((MiB / (MiB + 10)) + 1) × factor ×
//     confidence when MiB > 0, else factor × confidence.
//   - Choice: by score, highest first, equal scores in generation order; a
//     candidate is chosen when none of its positions is taken yet.
//   - Totals: the product of the chosen scores (1.0 for none), the wrapping
//     sum of their savings, and whether any chosen pattern needs validation.
// Work is linear in the number of operations: at most 7 windows per start,
// each tested in time bounded by its size.
#include <algorithm>

#include "fusion_engine/patterns.hpp"

namespace fusion_engine {

namespace {

constexpr size_t kMinWindow = 2;
constexpr size_t kMaxWindow = 8;
constexpr int64_t kLargeOpBytes = 1048577;  // more than 1 MiB
constexpr double kMinConfidence = 0.3;

// A recorded match; positions start .. start + width - 1.
struct Candidate {
    size_t start;
    size_t width;
    int64_t savings;
    double confidence;
    double score;
    FusionPattern pattern;
};

double window_confidence(double base, std::span<const FusionOp> w) {
    double c = base;
    size_t rank = 0;
    bool ranks_agree = true;
    for (const FusionOp &o : w) {
        if (o.shape.empty()) continue;
        if (rank == 0) rank = o.shape.size();
        else if (o.shape.size() != rank) ranks_agree = false;
    }
    if (rank != 0 && ranks_agree) c += 0.1;
    if (std::all_of(w.begin(), w.end(), [&](const FusionOp &o) { return o.dtype == w[0].dtype; })) c += 0.05;
    if (std::any_of(w.begin(), w.end(), [](const FusionOp &o) { return o.bytes >= kLargeOpBytes; })) c += 0.05;
    if (std::none_of(w.begin(), w.end(), [](const FusionOp &o) { return o.marked; })) c += 0.05;
    return std::clamp(c, 0.0, 1.0);
}

double score(int64_t savings, double factor, double confidence) {
    const double mib = static_cast<double>(savings) * 0x1p-20;
    if (mib > 0) return ((mib / (mib + 10.0)) + 1.0) * factor * confidence;
    return factor * confidence;
}

std::vector<Candidate> candidates(std::span<const FusionOp> ops) {
    std::vector<Candidate> out;
    if (ops.size() < kMinWindow) return out;
    for (size_t w = kMinWindow; w <= std::min(kMaxWindow, ops.size()); w++)
        for (size_t s = 0; s + w <= ops.size(); s++) {
            const std::span<const FusionOp> window = ops.subspan(s, w);
            const std::optional<FusionPattern> p = match_window(window);
            if (!p) continue;
            const PatternInfo &info = pattern_info(*p);
            const double confidence = window_confidence(info.base_confidence, window);
            if (confidence < kMinConfidence) continue;
            const int64_t savings = std::max<int64_t>(window_savings(*p, window), 0);
            out.push_back({s, w, savings, confidence, score(savings, info.factor, confidence), *p});
        }
    return out;
}

}  // namespace

FusionDecision find_boundaries(std::span<const FusionOp> ops) {
    const std::vector<Candidate> cands = candidates(ops);
    // Highest score first, equal scores in generation order: a stable sort,
    // done on (score, index) keys so that the sort moves 16 bytes per entry.
    struct Key {
        double score;
        size_t index;
    };
    std::vector<Key> keys(cands.size());
    for (size_t i = 0; i < cands.size(); i++) keys[i] = {cands[i].score, i};
    std::stable_sort(keys.begin(), keys.end(), [](const Key &a, const Key &b) { return a.score > b.score; });
    FusionDecision d;
    uint64_t total_savings = 0;  // unsigned: wraps instead of overflowing
    std::vector<uint8_t> taken(ops.size(), 0);
    for (const Key &k : keys) {
        const Candidate &c = cands[k.index];
        if (std::any_of(taken.begin() + c.start, taken.begin() + c.start + c.width, [](uint8_t t) { return t; }))
            continue;
        std::fill(taken.begin() + c.start, taken.begin() + c.start + c.width, 1);
        FusionBoundary b;
        for (size_t i = 0; i < c.width; i++) b.op_indices.push_back(c.start + i);
        b.memory_traffic_savings_bytes = c.savings;
        b.compute_savings_factor = pattern_info(c.pattern).factor;
        b.confidence = c.confidence;
        b.pattern = c.pattern;
        d.boundaries.push_back(std::move(b));
        d.total_estimated_speedup *= c.score;
        total_savings += static_cast<uint64_t>(c.savings);
        d.requires_polyhedral_validation |= pattern_info(c.pattern).needs_validation;
    }
    d.total_hbm_traffic_reduction = static_cast<int64_t>(total_savings);
    return d;
}

}  // namespace fusion_engine
