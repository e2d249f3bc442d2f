#include "child_run.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>

namespace tqtest {

std::string ChildOutcome::describe() const {
    if (exited) return "exit " + std::to_string(exit_code);
    if (signal == 0) return "fork failed";
    return "signal " + std::to_string(signal) + (signal == SIGALRM ? " (out of time: a run that never ended?)" : "");
}

ChildOutcome run_in_child(unsigned seconds, const std::function<int()> &body) {
    std::fflush(stdout);
    std::fflush(stderr);
    ChildOutcome out;
    const pid_t pid = fork();
    if (pid < 0) return out;
    if (pid == 0) {
        alarm(seconds);
        const int code = body();
        std::fflush(stdout);
        std::fflush(stderr);
        _exit(code);
    }
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return out;
    if (WIFEXITED(status)) {
        out.exited = true;
        out.exit_code = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        out.signal = WTERMSIG(status);
    }
    return out;
}

}  // namespace tqtest
