// Disassembly of a raw x86-64 code file by binutils' objdump, an independent
// reader of the bytes our emitters write.
#pragma once

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace tqtest {

// The instructions of the file, one Intel-syntax text each ("vpxord
// zmm0,zmm0,zmm0"), without addresses or bytes; nothing when objdump cannot
// be run.
inline std::optional<std::vector<std::string>> objdump_instructions(const std::string &path) {
    const std::string cmd =
        "objdump -D -b binary -mi386:x86-64 -M intel --no-show-raw-insn '" + path + "' 2>/dev/null";
    FILE *p = ::popen(cmd.c_str(), "r");
    if (!p) return std::nullopt;
    std::vector<std::string> out;
    std::string line;
    char buf[512];
    while (std::fgets(buf, sizeof buf, p)) {
        line += buf;
        if (line.empty() || line.back() != '\n') continue;
        line.pop_back();
        // "   4:\tand    rsp,0xf...": an address, a colon and a tab, then the text.
        const size_t tab = line.find(":\t");
        if (tab != std::string::npos && line.find_first_not_of(" 0123456789abcdef") == tab)
            out.push_back(line.substr(tab + 2));
        line.clear();
    }
    if (::pclose(p) != 0 || out.empty()) return std::nullopt;
    return out;
}

}  // namespace tqtest
