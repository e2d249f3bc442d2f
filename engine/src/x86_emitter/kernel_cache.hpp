// A process-wide cache of assembled kernels: one lock with a poisoned state
// around a growable list of kernel slots, indexed by an operation code.
//
// Rules:
//  - `locked` runs its body with the lock held. The body sees the list as it
//    is: entries at or past its length count as empty, and it grows the list
//    or fills an empty slot as its users' protocol says. Slots, once filled,
//    are never replaced.
//  - A failure that escapes the body (a violated invariant, or any exception
//    other than running out of memory) poisons the cache for the life of the
//    process: every later `locked` refuses with CacheRefusal::Poisoned, whose
//    text is kPoisonedCacheText. Callers therefore leave the lock before they
//    raise an ordinary error (a kernel without an entry, say).
//  - A kernel taken from a slot runs only while the lock is held: the lock
//    serialises every use of one cache across threads.
#pragma once

#include <cstdint>
#include <mutex>
#include <new>
#include <type_traits>
#include <variant>
#include <vector>

#include "types/result.hpp"
#include "x86_emitter/compiled_kernel.hpp"

namespace x86_emitter {

enum class CacheRefusal : uint8_t { Poisoned };
inline constexpr char kPoisonedCacheText[] = "poisoned lock: another task failed inside";

class KernelCache {
public:
    using Slots = std::vector<KernelSlot>;

    // `f(Slots &)` under the lock: its result (std::monostate for a void
    // body), or the refusal of a poisoned cache.
    template <class F>
    auto locked(F &&f) {
        using R = std::invoke_result_t<F, Slots &>;
        using Out = std::conditional_t<std::is_void_v<R>, std::monostate, R>;
        std::lock_guard lock(mu_);
        if (poisoned_) return types::Result<Out, CacheRefusal>(types::err(CacheRefusal::Poisoned));
        try {
            if constexpr (std::is_void_v<R>) {
                f(slots_);
                return types::Result<Out, CacheRefusal>(std::monostate{});
            } else {
                return types::Result<Out, CacheRefusal>(f(slots_));
            }
        } catch (const std::bad_alloc &) {
            throw;
        } catch (...) {
            poisoned_ = true;
            throw;
        }
    }

private:
    std::mutex mu_;
    bool poisoned_ = false;
    Slots slots_;
};

// A process-wide cache, made empty on first use and never torn down:
// `F32_ELEM_KERNELS->locked(...)`.
struct KernelCacheRef {
    KernelCache &(*cell)();
    KernelCache &get() const { return cell(); }
    KernelCache *operator->() const { return &cell(); }
};

}  // namespace x86_emitter
