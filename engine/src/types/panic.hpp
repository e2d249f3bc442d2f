// Violated internal invariants. TQ_PANIC writes file:line:function and the
// message to standard error and throws types::Panic; the Python binding layer
// turns it into its panic exception, the C interface ends the process.
#pragma once

#include <stdexcept>
#include <string>

namespace types {

struct Panic : std::runtime_error {
    using std::runtime_error::runtime_error;
};

[[noreturn]] void panic_at(const char *file, int line, const char *func, const char *fmt, ...)
    __attribute__((format(printf, 4, 5)));

}  // namespace types

#define TQ_PANIC(...) ::types::panic_at(__FILE__, __LINE__, __func__, __VA_ARGS__)
#define TQ_CHECK(cond, ...)                 \
    do {                                    \
        if (!(cond)) TQ_PANIC(__VA_ARGS__); \
    } while (0)
