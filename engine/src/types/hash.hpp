// Hashes of byte strings shared by the compiling roads.
#pragma once

#include <cstdint>
#include <span>

namespace types {

// SipHash-1-3 (one compression round per word, three finalisation rounds)
// with a key of sixteen zero bytes: the digest that value numbering keys its
// expressions by. Equal to CPython's bytes hash under PYTHONHASHSEED=0 for
// every non-empty message.
uint64_t siphash13(std::span<const uint8_t> bytes);

}  // namespace types
