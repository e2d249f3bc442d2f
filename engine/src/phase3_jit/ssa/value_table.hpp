// A map from value id to T for the passes and the emitter of the SSA road,
// and the dense bound they size it by.
#pragma once

#include <algorithm>
#include <cstddef>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "phase3_jit/ssa/flat_ir.hpp"
#include "types/panic.hpp"

namespace phase3_jit {

// A map from value id to T. Builders number values densely from 0, so ids
// below the dense bound live in a vector (no hashing, no node allocation);
// any other id goes to a hash map, so sparse ids cost speed, never memory.
template <typename T> class ValueTable {
public:
    void reserve_dense(size_t n) { dense_.resize(std::max(dense_.size(), n)); }

    const T *find(ValueId v) const {
        if (v < dense_.size()) return dense_[v] ? &*dense_[v] : nullptr;
        auto it = sparse_.find(v);
        return it == sparse_.end() ? nullptr : &it->second;
    }
    T *find(ValueId v) { return const_cast<T *>(std::as_const(*this).find(v)); }
    bool count(ValueId v) const { return find(v) != nullptr; }
    const T &at(ValueId v) const {
        const T *x = find(v);
        TQ_CHECK(x, "value table has no v%u", v);
        return *x;
    }
    // Inserts or replaces.
    void set(ValueId v, T x) {
        if (v < dense_.size()) {
            count_ += !dense_[v];
            dense_[v] = x;
        } else {
            count_ += sparse_.insert_or_assign(v, x).second;
        }
    }
    // Inserts unless present; the entry either way.
    T &emplace(ValueId v, T x) {
        if (v < dense_.size()) {
            if (!dense_[v]) {
                dense_[v] = x;
                ++count_;
            }
            return *dense_[v];
        }
        auto [it, fresh] = sparse_.emplace(v, x);
        count_ += fresh;
        return it->second;
    }
    void erase(ValueId v) {
        if (v < dense_.size()) {
            count_ -= dense_[v].has_value();
            dense_[v].reset();
        } else {
            count_ -= sparse_.erase(v);
        }
    }
    size_t size() const { return count_; }
    bool empty() const { return count_ == 0; }
    // fn(id, value) for every entry: dense ids ascending, then the others.
    template <typename F> void for_each(F &&fn) const {
        for (size_t v = 0; v < dense_.size(); ++v)
            if (dense_[v]) fn(static_cast<ValueId>(v), *dense_[v]);
        for (const auto &[v, x] : sparse_) fn(v, x);
    }

private:
    std::vector<std::optional<T>> dense_;
    std::unordered_map<ValueId, T> sparse_;
    size_t count_ = 0;
};

// One above the largest value a function defines (its parameters, block
// parameters and instruction destinations), kept within a few times the
// number of things that define or name values: the dense part of a
// ValueTable for the function. Builders number values densely, so this
// covers every value at a cost linear in the function.
size_t dense_value_bound(const FlatIrFunction &f);

}  // namespace phase3_jit
