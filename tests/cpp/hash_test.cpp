// SipHash-1-3 with a zero key against digests computed independently: CPython
// 3.11 hashes bytes with SipHash-1-3 (sys.hash_info.algorithm 'siphash13'),
// and under PYTHONHASHSEED=0 its key is sixteen zero bytes. hash(b"...") is
// the digest read as a signed integer, except that -1 becomes -2. (CPython
// hashes the empty message to 0 without SipHash, so it has no row here.)
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "types/hash.hpp"

namespace {

std::vector<uint8_t> from_hex(const std::string &s) {
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 1 < s.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoul(s.substr(i, 2), nullptr, 16)));
    return out;
}

struct DigestCase {
    const char *hex;        // the message
    int64_t python_hash;    // PYTHONHASHSEED=0 python3 -c 'print(hash(bytes.fromhex("...")))'
};

const DigestCase kCases[] = {
    {"61", 4644417185603328019},                      // 1 byte ... 7 bytes: the tail word only
    {"6162", 6148830537548944441},
    {"616263", -4594863902769663758},
    {"61626364", -2030606670787596663},
    {"6162636465", 2674923165546153122},
    {"616263646566", 7070790388344807208},
    {"61626364656667", 7904145750247929094},
    {"6162636465666768", 4574395652268504554},        // one whole word, empty tail
    {"6162636465666768696a6b6c6d6e6f", 2293029479765367930},   // 15
    {"6162636465666768696a6b6c6d6e6f70", -7712962755478248686},  // 16
    {"54686520717569636b2062726f776e20666f78206a756d7073206f76657220746865206c617a7920646f67",
     -8217249817990249186},                          // 43 bytes
    {"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f"
     "202122232425262728292a2b2c2d2e2f303132333435363738393a3b3c3d3e3f",
     8493894268803903686},                           // 64 bytes
    {"00", 7541581120933061747},
    {"ffffffffffffffffff", -2129700217430894956},    // high bytes in the tail
    // The shapes value numbering hashes: a 21-byte binary and a 13-byte unary key.
    {"67766e000007000000000000000900000000000000", -5135570933768594146},
    {"67766e0103feffffff00000000", -8845991153363826735},
};

TEST(SipHash13, MatchesCPythonBytesHash) {
    for (const DigestCase &c : kCases) {
        const std::vector<uint8_t> msg = from_hex(c.hex);
        int64_t h = static_cast<int64_t>(types::siphash13(msg));
        if (h == -1) h = -2;
        EXPECT_EQ(h, c.python_hash) << "message " << c.hex;
    }
}

}  // namespace
