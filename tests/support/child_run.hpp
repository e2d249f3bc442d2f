// Running a piece of a test in a child process with a time limit, so that
// compiled code that never ends (or crashes) fails the test instead of
// hanging or killing the test binary.
#pragma once

#include <functional>
#include <string>

namespace tqtest {

struct ChildOutcome {
    bool exited = false;   // ended by _exit
    int exit_code = -1;    // when exited
    int signal = 0;        // the signal that ended it otherwise (SIGALRM: out of time)

    bool ok() const { return exited && exit_code == 0; }
    // "exit 1", "signal 14 (out of time?)" ... for failure messages.
    std::string describe() const;
};

// Forks; the child runs `body` under alarm(seconds) and leaves with its
// return value as the exit code. Output is flushed on both sides of the fork.
ChildOutcome run_in_child(unsigned seconds, const std::function<int()> &body);

}  // namespace tqtest
