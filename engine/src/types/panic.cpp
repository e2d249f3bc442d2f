#include "types/panic.hpp"

#include <cstdarg>
#include <cstdio>

namespace types {

void panic_at(const char *file, int line, const char *func, const char *fmt, ...) {
    char msg[1024];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(msg, sizeof msg, fmt, ap);
    va_end(ap);
    std::fprintf(stderr, "panicked at %s:%d (%s): %s\n", file, line, func, msg);
    std::fflush(stderr);
    throw Panic(msg);
}

}  // namespace types
