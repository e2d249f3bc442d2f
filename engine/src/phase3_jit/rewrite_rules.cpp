// The admission check of the rewriting roads, their jump-target scan and the
// list edits that keep every jump on its target.
#include "phase3_jit/rewrite_rules.hpp"

#include <algorithm>
#include <climits>
#include <optional>

#include "phase3_jit/slot_rules.hpp"
#include "types/panic.hpp"

namespace phase3_jit {

using types::Instr;
using types::Slot;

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

bool is_jump(const Instr &ins) { return types::ops::is_jump(ins.kind()); }
bool is_cond_jump(const Instr &ins) { return types::ops::is_cond_jump(ins.kind()); }
bool is_return(const Instr &ins) { return types::ops::ends_function(ins.kind()); }

bool touches_memory(const Instr &ins) { return types::ops::touches_memory(ins.kind()); }

bool emits_long_code(const Instr &ins) {
    const auto *u = ins.as<Instr::UnOp>();
    return touches_memory(ins) || (u && types::ops::is_float_function(u->op));
}

bool may_grow(const Code &code, size_t more) {
    if (code.size() + more > kGrowLimit) return false;
    for (const Instr &ins : code)
        if (emits_long_code(ins)) return false;
    return true;
}

size_t jump_target(const Code &code, size_t i) {
    const std::optional<int64_t> t = types::jump_target(code[i], i);
    if (!t) TQ_PANIC("jump_target of a %s", types::instr_kind_name(code[i].kind()));
    return static_cast<size_t>(*t);
}

void set_jump_target(Code &code, size_t i, size_t target) {
    const auto offset = static_cast<int32_t>(static_cast<int64_t>(target) - static_cast<int64_t>(i) - 1);
    if (!types::set_jump_offset(code[i], offset))
        TQ_PANIC("set_jump_target of a %s", types::instr_kind_name(code[i].kind()));
}

size_t slot_bound(const Code &code) {
    size_t bound = 2;
    for (const Instr &ins : code) {
        types::for_each_counted_slot(ins, [&](Slot s) { bound = std::max<size_t>(bound, s + size_t{1}); });
        for (Slot s : read_slots(ins)) bound = std::max<size_t>(bound, s + size_t{1});
    }
    return bound;
}

}  // namespace phase3_jit
