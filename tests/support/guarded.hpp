// Buffers that end at a guard page, for kernels that run over caller memory:
// an access past the end faults, a write before the start shows in a stretch
// of canary bytes.
#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>

namespace tqtest {

class Guarded {
public:
    static constexpr size_t kPage = 4096;
    static constexpr uint8_t kCanary = 0xA5;

    // `bytes` bytes that end where an inaccessible page begins.
    explicit Guarded(size_t bytes) {
        pages_ = (bytes + kPage - 1) / kPage + 1;
        const size_t len = (pages_ + 1) * kPage;
        base_ = static_cast<uint8_t *>(::mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
        if (base_ == MAP_FAILED) throw std::bad_alloc();
        ::mprotect(base_ + pages_ * kPage, kPage, PROT_NONE);
        data_ = base_ + pages_ * kPage - bytes;
        std::memset(base_, kCanary, data_ - base_);
    }
    ~Guarded() { ::munmap(base_, (pages_ + 1) * kPage); }
    Guarded(const Guarded &) = delete;
    Guarded &operator=(const Guarded &) = delete;

    uint8_t *data() const { return data_; }
    template <class T>
    T *as() const {
        return reinterpret_cast<T *>(data_);
    }
    bool canary_intact() const {
        for (const uint8_t *p = base_; p < data_; ++p)
            if (*p != kCanary) return false;
        return true;
    }

private:
    uint8_t *base_;
    uint8_t *data_;
    size_t pages_;
};

}  // namespace tqtest
