// The admission check of the rewriting roads and their jump-target scan.
#include "phase3_jit/rewrite_rules.hpp"

#include <climits>

namespace phase3_jit {

using types::Instr;

bool workable(std::span<const Instr> code) {
    const int64_t n = static_cast<int64_t>(code.size());
    if (n >= INT32_MAX) return false;
    for (int64_t i = 0; i < n; ++i) {
        const Instr &ins = code[static_cast<size_t>(i)];
        if (!types::ops::admits(ins.kind(), types::ops::kRoadFull)) return false;
        if (auto off = types::jump_offset(ins)) {
            const int64_t t = i + 1 + *off;
            if (t < 0 || t > n) return false;
        }
    }
    bool names_65535 = false;
    for (const Instr &ins : code) types::for_each_counted_slot(ins, [&](types::Slot s) { names_65535 |= s == 0xFFFF; });
    return !names_65535;
}

std::vector<uint8_t> jump_target_flags(std::span<const Instr> code) {
    std::vector<uint8_t> flags(code.size() + 1, 0);
    for (size_t i = 0; i < code.size(); ++i)
        if (auto off = types::jump_offset(code[i])) flags[static_cast<size_t>(static_cast<int64_t>(i) + 1 + *off)] = 1;
    return flags;
}

std::vector<uint8_t> reachable_flags(std::span<const Instr> code) {
    const size_t n = code.size();
    std::vector<uint8_t> seen(n, 0);
    std::vector<size_t> work;
    auto reach = [&](size_t i) {
        if (i < n && !seen[i]) seen[i] = 1, work.push_back(i);
    };
    reach(0);
    while (!work.empty()) {
        const size_t i = work.back();
        work.pop_back();
        const Instr &ins = code[i];
        if (auto off = types::jump_offset(ins)) reach(static_cast<size_t>(static_cast<int64_t>(i) + 1 + *off));
        if (types::ops::falls_through(ins.kind())) reach(i + 1);
    }
    return seen;
}

}  // namespace phase3_jit
