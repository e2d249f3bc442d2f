// Slot classes under every parameter count, and the shape check of edits.
#include "polyhedral/shape.hpp"

#include <algorithm>
#include <iterator>

#include "phase3_jit/rewrite_rules.hpp"
#include "phase3_jit/translate.hpp"

namespace polyhedral {

ClassViews::ClassViews(std::span<const types::Instr> code)
    : by_count_(code), floats_(!phase3_jit::maybe_float_slots(code).empty()) {
    if (!floats_) return;
    const std::vector<uint8_t> &read = by_count_.entry_read();
    for (size_t s = 0; s < read.size(); ++s)
        if (read[s]) entry_reads_.push_back(static_cast<uint32_t>(s));
}

uint32_t ClassViews::key(uint32_t param_count) {
    // One above the highest slot below the count whose entry value is read.
    auto it = std::lower_bound(entry_reads_.begin(), entry_reads_.end(), param_count);
    return it == entry_reads_.begin() ? 0 : *(it - 1) + 1;
}

const phase3_jit::SlotAnalysis &ClassViews::at(uint32_t param_count) {
    const uint32_t k = key(param_count);
    auto it = at_.find(k);
    if (it == at_.end()) it = at_.emplace(k, by_count_.at(k)).first;
    return it->second;
}

const std::optional<std::vector<uint32_t>> &ClassViews::counts() {
    if (!counts_) {
        std::optional<std::vector<uint32_t>> c;
        if (entry_reads_.size() < kMaxViews) {
            c.emplace(1, 0);
            for (uint32_t s : entry_reads_) c->push_back(s + 1);
        }
        counts_ = std::move(c);
    }
    return *counts_;
}

std::optional<phase3_jit::SlotClass> ClassViews::fixed_class(types::Slot s) {
    const auto &c = counts();
    if (!c) return std::nullopt;
    const phase3_jit::SlotClass first = at(c->front()).class_of(s);
    for (uint32_t p : *c)
        if (at(p).class_of(s) != first) return std::nullopt;
    return first;
}

bool refused_under_some_count(std::span<const types::Instr> code, std::optional<ClassViews> &views) {
    if (phase3_jit::refuses_instructions(code)) return true;
    if (!views && phase3_jit::maybe_float_slots(code).empty()) return false;  // the class refusals need a float
    if (!views) views.emplace(code);
    const auto &counts = views->counts();
    if (!counts) return true;
    return std::any_of(counts->begin(), counts->end(),
                       [&](uint32_t p) { return phase3_jit::refuses_classes(code, views->at(p)); });
}

bool same_shape(ClassViews &before, const std::vector<types::Instr> &after, std::optional<ClassViews> *after_views) {
    if (!phase3_jit::workable(after)) return false;
    ClassViews a(after);
    const auto &cb = before.counts();
    const auto &ca = a.counts();
    if (!cb || !ca) return false;
    std::vector<uint32_t> all;
    std::set_union(cb->begin(), cb->end(), ca->begin(), ca->end(), std::back_inserter(all));
    if (all.size() > ClassViews::kMaxViews) return false;
    for (uint32_t p : all) {
        const phase3_jit::SlotAnalysis &x = before.at(p);
        const phase3_jit::SlotAnalysis &y = a.at(p);
        const auto &cx = x.classes, &cy = y.classes;
        if (cy.size() >= cx.size() ? !std::equal(cx.begin(), cx.end(), cy.begin())
                                   : !std::equal(cy.begin(), cy.end(), cx.begin()) ||
                                         std::any_of(cx.begin() + static_cast<std::ptrdiff_t>(cy.size()), cx.end(),
                                                     [](phase3_jit::SlotClass c) { return c != phase3_jit::SlotClass::Int; }))
            return false;
        if (phase3_jit::result_kind(x) != phase3_jit::result_kind(y)) return false;
    }
    if (after_views) after_views->emplace(std::move(a));
    return true;
}

}  // namespace polyhedral
