// The signals that reach the runner while the command runs: blocked and queued from before the
// fork until the summary has been printed, so that none of them can end the runner between the
// two and lose the summary or leave the command unobserved. See the plan in child.cpp.
#pragma once

#include <signal.h>

#include <ctime>

#include "exit_status.h"

namespace wattrun {

class SignalBlock {
public:
    // Blocks SIGCHLD and every signal whose default action would end the runner and that others
    // send (SIGINT, SIGTERM, SIGALRM, SIGUSR1, the real-time signals ...); ignores SIGXFSZ and
    // SIGPIPE, so that a file-size limit or a reader that went away fails a write instead; sets
    // SIGCHLD to its default. The destructor drops what is still queued and gives the caller's
    // mask and dispositions back.
    SignalBlock();
    ~SignalBlock();
    SignalBlock(const SignalBlock&) = delete;
    SignalBlock& operator=(const SignalBlock&) = delete;

    // Takes one queued signal, waiting up to `timeout`: its number, with `info`, or -1 with errno
    // EAGAIN when the time is up, EINTR when a stop and continue interrupted the wait.
    int wait_for(const struct timespec& timeout, siginfo_t& info) const;

    // Whether the caller had `signal_number` ignored (nohup, a background job's SIGINT): then it
    // is not the runner's to act on.
    [[nodiscard]] bool ignored_by_caller(int signal_number) const;

    // In the forked child, before exec: the caller's mask and dispositions back. Async-signal-safe.
    void give_back_in_child() const;

private:
    sigset_t blocked_{};
    sigset_t caller_mask_{};
    sigset_t caller_ignored_{};
    struct sigaction caller_file_size_action_ {};
    struct sigaction caller_broken_pipe_action_ {};
};

// Ends the runner by `signal_number` as its default action would (the caller's shell then sees
// how it ended: a loop stops at Ctrl-C), with the disposition set to the default and the signal
// unblocked. Status 128 + N should the signal not end it.
[[noreturn]] void end_by_signal(int signal_number);

}  // namespace wattrun
