// A directory of the test's own for the kernel dump file: builds write their
// dumps there while it lives (CTest runs cases as parallel processes, and
// every build writes the default path otherwise).
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include "x86_emitter/compiled_kernel.hpp"

namespace tqtest {

class DumpDir {
public:
    DumpDir() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "tq_dump_XXXXXX").string();
        dir_ = ::mkdtemp(tmpl.data());
        x86_emitter::kernel_testing::set_dump_path(path().string());
    }
    ~DumpDir() {
        x86_emitter::kernel_testing::set_dump_path(std::nullopt);
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    DumpDir(const DumpDir &) = delete;
    DumpDir &operator=(const DumpDir &) = delete;

    // The dump file's path, and another file beside it.
    std::filesystem::path path() const { return dir_ / "kernel.bin"; }
    std::filesystem::path other(const char *name) const { return dir_ / name; }

private:
    std::filesystem::path dir_;
};

}  // namespace tqtest
