// The core module's process-wide kernel registry: translated records indexed
// by kernel id, behind one lock with a poison flag.
//
// Rules:
//  - Ids are list indexes, dense from 0; clear() empties the list and ids
//    start again at 0.
//  - The lock is the only lock the core functions take, and nothing calls
//    back into Python while holding it (every argument is converted first).
//  - A violated invariant (types::Panic, or any exception the binding layer
//    reports as a panic) that ends a call holding the lock poisons the
//    registry for the life of the process: every later access raises
//    RuntimeError "poisoned lock: another task failed inside". Ordinary
//    Python errors (a bad id, code bound to another thread) never poison.
//  - Records are shared: a caller that runs code outside the lock (the array
//    loops, jit_execute) holds its record, so clearing the registry meanwhile
//    cannot free code that is running.
//  - Each entry has a kind. A pattern kernel (jit_compile) takes in its slots
//    the addresses of f64 cells that only jit_execute supplies; the functions
//    that put their own arguments in the slots (KernelUse::SlotArguments)
//    refuse it with RuntimeError.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "binding/binding.hpp"
#include "phase3_jit/exec.hpp"
#include "phase3_jit/patterns.hpp"
#include "types/panic.hpp"

namespace tarquel_core {

using KernelPtr = std::shared_ptr<const phase3_jit::TranslatedFn>;

// One registry entry: the record and the kind of kernel it is.
struct KernelEntry {
    KernelPtr fn;
    std::optional<phase3_jit::Pattern> pattern;  // set for pattern kernels only
};

// What a caller does with the kernel it looks up.
enum class KernelUse : uint8_t {
    Any,            // reads it, or runs it the way its kind asks
    SlotArguments,  // runs it with its own values in the slots: refuses pattern kernels
};

class KernelRegistry {
public:
    // Seals the calling thread's pending pages, then appends the record under
    // the lock; its id. `pattern` marks a pattern kernel. Poisoned: the record
    // is dropped and the call raises.
    uint64_t add(phase3_jit::TranslatedFn fn, std::optional<phase3_jit::Pattern> pattern = std::nullopt);

    // Runs `f(const TranslatedFn &)` on the record of `id` with the lock held
    // and returns its result. ValueError "Invalid kernel_id: {id}" for an id
    // the registry does not hold; RuntimeError for a pattern kernel under
    // KernelUse::SlotArguments.
    template <class F>
    decltype(auto) with_kernel(uint64_t id, F &&f, KernelUse use = KernelUse::Any) {
        return locked([&](std::vector<KernelEntry> &entries) -> decltype(auto) {
            return f(*lookup(entries, id, use).fn);
        });
    }

    // Runs `f(const KernelEntry &)`: for callers that keep the record after the
    // lock is released.
    template <class F>
    decltype(auto) with_shared(uint64_t id, F &&f, KernelUse use = KernelUse::Any) {
        return locked(
            [&](std::vector<KernelEntry> &entries) -> decltype(auto) { return f(lookup(entries, id, use)); });
    }

    // Empties the list (its storage is kept) and drops the records in order.
    void clear();

    // Number of records (for tests).
    uint64_t size();

    // Poisons the registry the way a failed call would (test hook).
    void poison_for_testing();

private:
    template <class F>
    decltype(auto) locked(F &&f) {
        std::unique_lock lock(mu_);
        if (poisoned_) throw binding::runtime_error("poisoned lock: another task failed inside");
        try {
            return f(entries_);
        } catch (const binding::Error &) {
            throw;
        } catch (const binding::ErrorSet &) {
            throw;
        } catch (const std::bad_alloc &) {
            throw;
        } catch (...) {
            poisoned_ = true;  // a violated invariant inside the lock
            throw;
        }
    }

    static const KernelEntry &lookup(const std::vector<KernelEntry> &entries, uint64_t id, KernelUse use);

    std::mutex mu_;
    bool poisoned_ = false;
    std::vector<KernelEntry> entries_;
};

// The registry (P3_KERNELS), made on first use and never torn down.
KernelRegistry &p3_kernels();

}  // namespace tarquel_core
