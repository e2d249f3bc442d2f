// Byte listings for test expectations and failure messages.
#pragma once

#include <cstdint>
#include <cstdio>
#include <span>
#include <string>

namespace tqtest {

// "48 8B 87 00": upper-case pairs separated by single spaces.
inline std::string hex(std::span<const uint8_t> b) {
    std::string s;
    char buf[4];
    for (size_t i = 0; i < b.size(); ++i) {
        std::snprintf(buf, sizeof buf, i ? " %02X" : "%02X", b[i]);
        s += buf;
    }
    return s;
}

}  // namespace tqtest
