// The calling process's mappings as /proc/self/maps lists them.
#pragma once

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace tqtest {

inline std::vector<std::string> maps_lines() {
    std::ifstream f("/proc/self/maps");
    std::vector<std::string> out;
    for (std::string line; std::getline(f, line);) out.push_back(line);
    return out;
}

// The permissions ("r-xp", ...) of the mapping that covers p; empty when none does.
inline std::string mapping_perms(const void *p) {
    const auto a = reinterpret_cast<uintptr_t>(p);
    for (const auto &l : maps_lines()) {
        uintptr_t lo = 0, hi = 0;
        char perms[8] = {};
        if (std::sscanf(l.c_str(), "%lx-%lx %7s", &lo, &hi, perms) == 3 && a >= lo && a < hi) return perms;
    }
    return {};
}

// Whether any mapping covers p.
inline bool mapped(const void *p) { return !mapping_perms(p).empty(); }

inline bool any_writable_exec_mapping() {
    for (const auto &l : maps_lines()) {
        std::istringstream s(l);
        std::string range, perms;
        s >> range >> perms;
        if (perms.size() >= 3 && perms[1] == 'w' && perms[2] == 'x') return true;
    }
    return false;
}

}  // namespace tqtest
