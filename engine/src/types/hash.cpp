#include "types/hash.hpp"

#include <bit>

namespace types {

namespace {

struct SipState {
    // The initial words are the key halves (both zero here) xor'ed with the
    // ASCII of "somepseudorandomlygeneratedbytes".
    uint64_t v0 = 0x736f6d6570736575ull;
    uint64_t v1 = 0x646f72616e646f6dull;
    uint64_t v2 = 0x6c7967656e657261ull;
    uint64_t v3 = 0x7465646279746573ull;

    void round() {
        v0 += v1; v1 = std::rotl(v1, 13); v1 ^= v0; v0 = std::rotl(v0, 32);
        v2 += v3; v3 = std::rotl(v3, 16); v3 ^= v2;
        v0 += v3; v3 = std::rotl(v3, 21); v3 ^= v0;
        v2 += v1; v1 = std::rotl(v1, 17); v1 ^= v2; v2 = std::rotl(v2, 32);
    }
    void compress(uint64_t m) {
        v3 ^= m;
        round();
        v0 ^= m;
    }
};

uint64_t load_le64(const uint8_t *p) {
    uint64_t m = 0;
    for (int i = 7; i >= 0; --i) m = (m << 8) | p[i];
    return m;
}

}  // namespace

uint64_t siphash13(std::span<const uint8_t> bytes) {
    SipState s;
    const size_t n = bytes.size();
    const size_t whole = n & ~size_t{7};
    for (size_t i = 0; i < whole; i += 8) s.compress(load_le64(bytes.data() + i));
    // The last word: the remaining bytes, little-endian, with the message
    // length (mod 256) in the top byte.
    uint64_t last = static_cast<uint64_t>(n & 0xff) << 56;
    for (size_t i = whole; i < n; ++i) last |= static_cast<uint64_t>(bytes[i]) << (8 * (i - whole));
    s.compress(last);
    s.v2 ^= 0xff;
    s.round();
    s.round();
    s.round();
    return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

}  // namespace types
