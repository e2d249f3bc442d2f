// Per-thread executable code arena and the handle to placed code.
// (Interface sketch; the arena work fills in the details and may extend it.)
#pragma once

#include <cstddef>
#include <cstdint>

namespace phase3_jit {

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
    // arena can be had; Failed when neither works).
    static ExecMem place(const uint8_t *code, size_t n);

    Kind kind() const { return kind_; }
    uint64_t size() const { return size_; }
    uint64_t alloc_id() const { return alloc_id_; }

private:
    uint64_t offset_ = 0;
    void *mapping_ = nullptr;
    uint64_t size_ = 0;
    uint64_t entry_ = 0;
    uint64_t alloc_id_ = ~uint64_t{0};
    Kind kind_ = Failed;
    friend struct ArenaAccess;
};

// Seals the calling thread's pending pages; nothing without an arena.
void finalize_arena();

}  // namespace phase3_jit
