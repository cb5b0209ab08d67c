#include "signal_block.h"

#include <unistd.h>

namespace wattrun {
namespace {

// The signals whose default action ends a process and that come from others: a user's kill, the
// terminal, a time limit (alarm, timeout, a CI job's), a resource limit. Left out: SIGKILL and
// SIGSTOP, which cannot be blocked; the faults (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS)
// and SIGABRT, which are the runner's own and must end it at once; SIGPIPE and SIGXFSZ, which the
// runner's own writes cause and which are ignored instead. The real-time signals join them below.
constexpr int ending_signals[] = {SIGHUP,    SIGINT,  SIGQUIT, SIGTERM, SIGALRM, SIGUSR1,  SIGUSR2,
                                  SIGVTALRM, SIGPROF, SIGXCPU, SIGIO,   SIGPWR,  SIGSTKFLT};

struct sigaction ignore_action()
{
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    return ignore;
}

void note_if_ignored(int signal_number, sigset_t& ignored)
{
    struct sigaction current {};
    if (sigaction(signal_number, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) {
        sigaddset(&ignored, signal_number);
    }
}

}  // namespace

SignalBlock::SignalBlock()
{
    sigemptyset(&blocked_);
    sigemptyset(&caller_ignored_);
    sigaddset(&blocked_, SIGCHLD);
    for (const int signal_number : ending_signals) {
        sigaddset(&blocked_, signal_number);
        note_if_ignored(signal_number, caller_ignored_);
    }
    for (int signal_number = SIGRTMIN; signal_number <= SIGRTMAX; ++signal_number) {
        sigaddset(&blocked_, signal_number);
        note_if_ignored(signal_number, caller_ignored_);
    }
    // A runner started with SIGCHLD ignored would have its child reaped behind its back.
    signal(SIGCHLD, SIG_DFL);
    const struct sigaction ignore = ignore_action();
    sigaction(SIGXFSZ, &ignore, &caller_file_size_action_);
    sigaction(SIGPIPE, &ignore, &caller_broken_pipe_action_);
    sigprocmask(SIG_BLOCK, &blocked_, &caller_mask_);
}

SignalBlock::~SignalBlock()
{
    // Signals that came after the command ended were meant for the run that is over. Drop them,
    // so that giving the caller's mask back does not deliver them late and end a finished run.
    const timespec no_wait{0, 0};
    while (sigtimedwait(&blocked_, nullptr, &no_wait) > 0) {
    }
    sigprocmask(SIG_SETMASK, &caller_mask_, nullptr);
    sigaction(SIGXFSZ, &caller_file_size_action_, nullptr);
    sigaction(SIGPIPE, &caller_broken_pipe_action_, nullptr);
}

int SignalBlock::wait_for(const struct timespec& timeout, siginfo_t& info) const
{
    return sigtimedwait(&blocked_, &info, &timeout);
}

bool SignalBlock::ignored_by_caller(int signal_number) const
{
    return sigismember(&caller_ignored_, signal_number) == 1;
}

void SignalBlock::give_back_in_child() const
{
    sigaction(SIGXFSZ, &caller_file_size_action_, nullptr);
    sigaction(SIGPIPE, &caller_broken_pipe_action_, nullptr);
    sigprocmask(SIG_SETMASK, &caller_mask_, nullptr);
}

void end_by_signal(int signal_number)
{
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    sigemptyset(&default_action.sa_mask);
    sigaction(signal_number, &default_action, nullptr);
    sigset_t only_it;
    sigemptyset(&only_it);
    sigaddset(&only_it, signal_number);
    raise(signal_number);
    sigprocmask(SIG_UNBLOCK, &only_it, nullptr);
    _exit(exit_signal_base + signal_number);
}

}  // namespace wattrun
