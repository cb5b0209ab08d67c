// The measured command: its launch, the signals that reach the runner while it runs, and its end.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <ctime>

#include "signal_block.h"

namespace wattrun {

class Child {
public:
    // `signals` must be blocking already, and outlive the child's run: the command's end and every
    // signal meant for it are taken from its queue.
    explicit Child(const SignalBlock& signals) : signals_(signals) {}
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    // Forks and runs `argv` (argv[0] looked up in PATH). False with errno set when fork fails.
    bool start(char* const argv[]);

    // Waits until the monotonic clock reaches `deadline` or the child ends, whichever comes first,
    // handling the signals that come meanwhile. True when the child ended (and has been collected)
    // first; false when the deadline came first.
    bool ended_before(const struct timespec& deadline);

    // The command's exit code, or 128 + the signal that ended it. Valid once ended_before is true.
    [[nodiscard]] int exit_code() const { return exit_code_; }

    // The signal that ended the command, or 0 when it exited. Valid once ended_before is true.
    [[nodiscard]] int ending_signal() const { return ending_signal_; }

    // The first signal of those that end a process (SIGINT, SIGTERM, SIGALRM ...) that the runner
    // itself received while the command ran, and should end by once it has reported; 0 when none
    // came.
    [[nodiscard]] int received_signal() const { return received_signal_; }

private:
    [[noreturn]] void exec_in_child(pid_t runner, char* const argv[]) const;
    void take(int signal_number, const siginfo_t& info);
    bool collect();

    const SignalBlock& signals_;
    pid_t pid_ = -1;
    int exit_code_ = 0;
    int ending_signal_ = 0;
    int received_signal_ = 0;
};

}  // namespace wattrun
