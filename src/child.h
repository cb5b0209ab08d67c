// The measured command: its launch, the signals that reach the runner while it runs, and its end.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <ctime>

#include "exit_status.h"

namespace wattrun {

class Child {
public:
    // Blocks the signals the runner waits for; until the child has ended they queue up instead of
    // ending the runner. Ignores SIGXFSZ, so that a file-size limit fails a write instead. The
    // destructor gives the caller's mask and SIGXFSZ disposition back.
    Child();
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    // Forks and runs `argv` (argv[0] looked up in PATH). False with errno set when fork fails.
    bool start(char* const argv[]);

    // Waits until the monotonic clock reaches `deadline` or the child ends, whichever comes first,
    // handling interrupts meanwhile. True once the child has ended and been collected.
    bool wait_until(const struct timespec& deadline);

    // The command's exit code, or 128 + the signal that ended it. Valid once wait_until is true.
    [[nodiscard]] int exit_code() const { return exit_code_; }

private:
    [[noreturn]] void exec_in_child(char* const argv[]) const;
    bool collect();

    sigset_t waited_{};
    sigset_t caller_mask_{};
    struct sigaction caller_file_size_action_ {};
    pid_t pid_ = -1;
    int exit_code_ = 0;
};

}  // namespace wattrun
