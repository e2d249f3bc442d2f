// The checks both Python frames make on raw buffer addresses before a call
// runs over them.
//
// Raw addresses are trusted: nothing can tell whether an address names a live
// buffer of the right length. What can be stated without touching memory is
// refused, with a ValueError text:
//  - a count whose byte size is more than a buffer can have, 2^63 - 1 bytes
//    (the kernels and the engine's loops count bytes signed; a larger size
//    would wrap negative there):
//      "{count} {n} is too large: the array byte size overflows"
//  - address 0 for a buffer the call reads or writes (a positive count):
//      "{buffer} is a null address"
//  - a buffer whose end wraps past the top of the address space:
//      "{buffer} + {count} * {size} overflows the address space"
// A count of 0 touches nothing, so nothing is refused then.
// A matrix's count is the product of two sizes, named "{rows} * {cols}"
// ("m * k"); a product whose byte size is more than 2^63 - 1 (or that does
// not fit 64 bits itself) is refused as
//      "{rows} * {cols} = {r} * {c} is too large: the array byte size overflows"
//
// Free of Python: a frame throws the text it gets back.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

namespace raw_address {

// The most bytes one buffer can have.
inline constexpr uint64_t kMaxBufferBytes = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());

// Whether `count` elements of `elem_size` bytes at each of `addrs` pass
// every check below: the cheap test of a hot call, which builds the texts of
// an Extent only when this says no.
inline bool passes(uint64_t count, uint64_t elem_size, std::initializer_list<uint64_t> addrs) {
    if (count == 0) return true;
    uint64_t bytes = 0;
    if (__builtin_mul_overflow(count, elem_size, &bytes) || bytes > kMaxBufferBytes) return false;
    for (const uint64_t addr : addrs)
        if (addr == 0 || addr > std::numeric_limits<uint64_t>::max() - bytes) return false;
    return true;
}

// The extent of one call: `count` elements of `elem_size` bytes in every
// buffer it names; `count_name` is the count's parameter name.
class Extent {
public:
    Extent(std::string_view count_name, uint64_t count, uint64_t elem_size)
        : count_name_(count_name), size_text_(count_name_ + " " + std::to_string(count)), count_(count),
          elem_size_(elem_size) {}

    // A rows × cols matrix of `elem_size`-byte elements.
    static Extent matrix(std::string_view rows_name, uint64_t rows, std::string_view cols_name, uint64_t cols,
                         uint64_t elem_size) {
        uint64_t count = 0;
        const bool overflow = __builtin_mul_overflow(rows, cols, &count);
        Extent e(std::string(rows_name) + " * " + std::string(cols_name), count, elem_size);
        e.size_text_ = e.count_name_ + " = " + std::to_string(rows) + " * " + std::to_string(cols);
        e.count_overflows_ = overflow;
        return e;
    }

    // The refusal of the count itself.
    std::optional<std::string> size_refusal() const {
        if (count_overflows_ || (elem_size_ != 0 && count_ > kMaxBufferBytes / elem_size_))
            return size_text_ + " is too large: the array byte size overflows";
        return std::nullopt;
    }

    // The refusal of one buffer (after size_refusal found nothing).
    std::optional<std::string> buffer_refusal(std::string_view buffer, uint64_t addr) const {
        if (count_ == 0) return std::nullopt;
        if (addr == 0) return std::string(buffer) + " is a null address";
        if (addr > std::numeric_limits<uint64_t>::max() - count_ * elem_size_)
            return std::string(buffer) + " + " + count_name_ + " * " + std::to_string(elem_size_) +
                   " overflows the address space";
        return std::nullopt;
    }

private:
    std::string count_name_;
    std::string size_text_;  // what the size refusal names: "{name} {count}" or the matrix form
    uint64_t count_;
    uint64_t elem_size_;
    bool count_overflows_ = false;  // a matrix whose product does not fit 64 bits
};

}  // namespace raw_address
