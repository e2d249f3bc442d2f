// The raw-address checks both Python frames make before a call runs over
// caller buffers.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "frame_common/raw_address.hpp"

namespace {

constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
constexpr uint64_t kMaxBytes = std::numeric_limits<int64_t>::max();  // 2^63 - 1

TEST(RawAddress, RefusesOnlyWhatCanBeStated) {
    const struct {
        const char *what;
        uint64_t count, elem_size, addr;
        std::optional<std::string> refusal;
    } rows[] = {
        {"an ordinary buffer", 1000, 4, 0x7f0000001000, std::nullopt},
        {"count 0 touches nothing, null or not", 0, 8, 0, std::nullopt},
        {"count 0 at the top of memory", 0, 8, kMax, std::nullopt},
        {"null with a positive count", 1, 4, 0, "dst_ptr is a null address"},
        {"byte size just fits", kMaxBytes / 8, 8, 7, std::nullopt},
        {"byte size 2^63: fits 64 bits, not a buffer", kMaxBytes / 8 + 1, 8, 0x1000,
         "n 1152921504606846976 is too large: the array byte size overflows"},
        {"byte size overflows 64 bits", kMax / 8 + 1, 8, 0x1000,
         "n 2305843009213693952 is too large: the array byte size overflows"},
        {"largest count of 4-byte elements that fits", kMaxBytes / 4, 4, 3, std::nullopt},
        {"2^61 + 7 four-byte elements", (uint64_t{1} << 61) + 7, 4, 0x1000,
         "n 2305843009213693959 is too large: the array byte size overflows"},
        {"end exactly below the top", 2, 4, kMax - 8, std::nullopt},
        {"end wraps past the top", 2, 4, kMax - 7, "dst_ptr + n * 4 overflows the address space"},
        {"largest buffer from the middle of the space", kMaxBytes / 8, 8, uint64_t{1} << 63, std::nullopt},
        {"largest buffer from a higher address", kMaxBytes / 8, 8, (uint64_t{1} << 63) + 8,
         "dst_ptr + n * 8 overflows the address space"},
    };
    for (const auto &r : rows) {
        const raw_address::Extent e("n", r.count, r.elem_size);
        std::optional<std::string> got = e.size_refusal();
        if (!got) got = e.buffer_refusal("dst_ptr", r.addr);
        EXPECT_EQ(got, r.refusal) << r.what;
        // The cheap test of hot calls says the same.
        EXPECT_EQ(raw_address::passes(r.count, r.elem_size, {r.addr}), !r.refusal) << r.what;
    }
}

TEST(RawAddress, MatrixCountsAreProductsThatMayOverflow) {
    const struct {
        const char *what;
        uint64_t rows, cols, addr;
        std::optional<std::string> refusal;
    } rows[] = {
        {"an ordinary matrix", 128, 64, 0x7f0000001000, std::nullopt},
        {"an empty matrix at null", 0, uint64_t{1} << 40, 0, std::nullopt},
        {"null with a positive count", 3, 5, 0, "c_ptr is a null address"},
        {"byte size just fits", uint64_t{1} << 30, (uint64_t{1} << 31) - 1, 0x1000, std::nullopt},
        {"byte size 2^63", uint64_t{1} << 30, uint64_t{1} << 31, 0x1000,
         "m * n = 1073741824 * 2147483648 is too large: the array byte size overflows"},
        {"byte size overflows 64 bits", uint64_t{1} << 31, uint64_t{1} << 31, 0x1000,
         "m * n = 2147483648 * 2147483648 is too large: the array byte size overflows"},
        {"the product itself overflows", uint64_t{1} << 40, uint64_t{1} << 40, 0x1000,
         "m * n = 1099511627776 * 1099511627776 is too large: the array byte size overflows"},
        {"end wraps past the top", 2, 3, kMax - 23, "c_ptr + m * n * 4 overflows the address space"},
        {"end exactly below the top", 2, 3, kMax - 24, std::nullopt},
    };
    for (const auto &r : rows) {
        const auto e = raw_address::Extent::matrix("m", r.rows, "n", r.cols, 4);
        std::optional<std::string> got = e.size_refusal();
        if (!got) got = e.buffer_refusal("c_ptr", r.addr);
        EXPECT_EQ(got, r.refusal) << r.what;
    }
}

}  // namespace
