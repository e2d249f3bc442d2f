// Per-thread executable code arena and the handle to placed code.
//
// Every thread owns one code arena, made on its first placement and released
// with all its code when the thread ends. Code is written through a writable
// view and run through an executable one; no page is ever writable and
// executable at once.
//
// Rules a caller relies on:
//  - Arena code belongs to the thread that placed it. `entry`, `bytes` and
//    `record_use` look it up through the calling thread's arena and refuse
//    (a RuntimeError, never a crash) on any other thread, after the owning
//    thread ended, and in a child process for code placed before `fork`.
//  - An `ExecMem` pins its code: eviction only reclaims code whose handle was
//    dropped, so a live handle never points at reused space.
//  - `entry` makes every pending page of the thread executable before it
//    returns, so an address it returns may be called at once. A later
//    placement on the same thread may make that page writable again: resolve
//    through `entry` before each run rather than keeping the address.
//  - A child process after `fork` gets fresh arenas: the inherited ones are
//    abandoned, neither written nor unmapped (their memory file pages are
//    shared with the parent, which may still write them).
//  - Code in a mapping of its own (`Standalone`) runs on any thread and lives
//    as long as its handle.
//
// The switches tests and benchmarks use (modes, sizes, faults, a look inside
// the arena) are in memory/arena_testing.hpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "types/result.hpp"
#include "types/types.hpp"

namespace phase3_jit {

struct ArenaShared;

class ExecMem {
public:
    enum Kind : uint8_t { Standalone = 0, Arena = 1, Failed = 2 };

    ExecMem() = default;
    ExecMem(ExecMem &&o) noexcept;
    ExecMem &operator=(ExecMem &&o) noexcept;
    ExecMem(const ExecMem &) = delete;
    ExecMem &operator=(const ExecMem &) = delete;
    ~ExecMem();

    // Copies code into the calling thread's arena (a mapping of its own when no
    // arena can be had; Failed when neither works). Empty code takes one byte.
    static ExecMem place(const uint8_t *code, size_t n);
    static ExecMem place(std::span<const uint8_t> code) { return place(code.data(), code.size()); }

    // The executable address, ready to call on this thread: checks ownership,
    // seals the thread's pending pages and checks that this code's pages are
    // executable. Fails with InvalidOperation otherwise.
    types::Result<const uint8_t *, types::RuntimeError> entry() const;

    // The code bytes as placed (`size()` bytes), after the same ownership check.
    types::Result<std::span<const uint8_t>, types::RuntimeError> bytes() const;

    // Counts one run of this code (use count and clock of its arena record).
    // Nothing for standalone code or on a thread that does not own the code.
    void record_use() const;

    // True when `entry` would find the code's arena on this thread (always for
    // standalone code, never for Failed).
    bool runnable_here() const;

    // `entry` and `record_use` in one step, for a caller about to run the code,
    // when there is nothing to do first: the calling thread's arena owns the
    // code, the record is live, no page of the thread is pending, and no page
    // has been unsealed since `entry` last found this code executable. Counts
    // the run and returns the entry address; null (nothing counted) otherwise,
    // and `entry` then does the work or gives the reason. Standalone code
    // always returns its address.
    const uint8_t *enter_ready() const;

    Kind kind() const { return kind_; }
    uint64_t size() const { return size_; }
    uint64_t alloc_id() const { return alloc_id_; }
    uint64_t offset() const { return offset_; }

private:
    uint64_t offset_ = 0;           // arena code: offset in the arena's virtual space
    uint8_t *mapping_ = nullptr;    // standalone code: the mapping and entry address
    uint64_t size_ = 0;             // code length, at least 1 once placed
    mutable uint64_t entry_ = 0;    // arena code: cached executable address (owner thread only)
    mutable uint64_t ready_gen_ = 0;  // arena code: seal generation at which `entry` found it executable
    uint64_t alloc_id_ = ~uint64_t{0};
    Kind kind_ = Failed;
    std::shared_ptr<ArenaShared> owner_;  // arena code: the arena it lives in

    void release();
    friend struct ArenaAccess;
};

// Seals the calling thread's pending pages; nothing without an arena. Returns
// false when a page could not be made executable (it stays pending).
bool finalize_arena();

// ---- Code in a mapping of its own, for holders that keep the address ----
//
// The kernel generator's kernels live in mappings of their own that their
// holders own and call from any thread. `map_standalone_code` copies `n` code
// bytes into a fresh private mapping of `standalone_mapping_length(n)` bytes
// (n rounded up to whole pages): mapped read-write, written, the rest of the
// last page filled with int3, then switched to read-execute, never writable
// and executable at once. Null when n is 0 or a step fails; nothing stays
// mapped then. `unmap_standalone_code` releases it, given the same n; it does
// nothing for null.
uint64_t standalone_mapping_length(size_t n);
const uint8_t *map_standalone_code(const uint8_t *code, size_t n);
void unmap_standalone_code(const uint8_t *p, size_t n);

}  // namespace phase3_jit
