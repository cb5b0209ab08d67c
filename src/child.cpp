// Signal plan.
//
// From the moment the runner is ready to fork until it has collected the command, SIGCHLD,
// SIGINT, SIGQUIT, SIGTERM and SIGHUP are blocked in the runner and taken one at a time with
// sigtimedwait, which is also the tick's sleep. Blocking before the fork leaves no window in which
// one of them could end the runner and lose the summary: a signal that arrives early waits in the
// queue.
// - Ctrl-C and Ctrl-\ on the terminal go to the whole foreground process group: the command gets
//   them and decides what to do; the runner only notes them and waits for the command to end.
// - SIGTERM and SIGHUP sent to the runner alone (kill, a closed terminal, a CI time limit) are
//   passed on to the command, so that no command is left running unobserved.
// - SIGCHLD ends the wait as soon as the command ends, so the closing sample is taken within a
//   scheduler wake-up of the exit and not at the next tick.
// The child gets the caller's signal mask back before exec, and SIGCHLD is at its default
// disposition in both (a runner started with SIGCHLD ignored would have its child reaped
// behind its back), so the command starts as it would without the runner.
#include "child.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace wattrun {
namespace {

constexpr int waited_signals[] = {SIGCHLD, SIGINT, SIGQUIT, SIGTERM, SIGHUP};

struct timespec remaining_until(const struct timespec& deadline)
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    timespec left{deadline.tv_sec - now.tv_sec, deadline.tv_nsec - now.tv_nsec};
    if (left.tv_nsec < 0) {
        left.tv_nsec += 1000000000;
        --left.tv_sec;
    }
    if (left.tv_sec < 0) {
        return {0, 0};
    }
    return left;
}

// Whether some directory of PATH holds `name`, as far as this process can see. Runs in the child
// between fork and exec, so it allocates nothing.
bool found_in_path(const char* name)
{
    const char* path = std::getenv("PATH");
    if (path == nullptr) {
        path = "/bin:/usr/bin";  // execvp's own default
    }
    for (;;) {
        const char* const end = std::strchr(path, ':');
        const std::size_t dir_length =
            end == nullptr ? std::strlen(path) : static_cast<std::size_t>(end - path);
        char candidate[4096];
        // An empty entry means the working directory.
        const int length = dir_length == 0
                               ? std::snprintf(candidate, sizeof candidate, "%s", name)
                               : std::snprintf(candidate, sizeof candidate, "%.*s/%s",
                                               static_cast<int>(dir_length), path, name);
        if (length > 0 && static_cast<std::size_t>(length) < sizeof candidate &&
            access(candidate, F_OK) == 0) {
            return true;
        }
        if (end == nullptr) {
            return false;
        }
        path = end + 1;
    }
}

int exit_code_of(int wait_status)
{
    if (WIFSIGNALED(wait_status)) {
        return exit_signal_base + WTERMSIG(wait_status);
    }
    return WEXITSTATUS(wait_status);
}

}  // namespace

Child::Child()
{
    sigemptyset(&waited_);
    for (const int signal_number : waited_signals) {
        sigaddset(&waited_, signal_number);
    }
    signal(SIGCHLD, SIG_DFL);
    sigprocmask(SIG_BLOCK, &waited_, &caller_mask_);
}

Child::~Child()
{
    // Signals that came after the command ended were meant for the run that is over. Drop them,
    // so that giving the caller's mask back does not deliver them late and end a finished run.
    const timespec no_wait{0, 0};
    while (sigtimedwait(&waited_, nullptr, &no_wait) > 0) {
    }
    sigprocmask(SIG_SETMASK, &caller_mask_, nullptr);
}

bool Child::start(char* const argv[])
{
    pid_ = fork();
    if (pid_ == 0) {
        exec_in_child(argv);
    }
    return pid_ > 0;
}

void Child::exec_in_child(char* const argv[]) const
{
    // Between fork and exec the child only restores what the runner changed and execs. On failure
    // it writes one message with a single write and leaves with _exit: no stdio buffers of the
    // runner's are flushed twice and no destructor of the runner's runs here.
    sigprocmask(SIG_SETMASK, &caller_mask_, nullptr);
    execvp(argv[0], argv);

    int exec_errno = errno;
    // execvp reports EACCES when any directory of PATH refused the search, even if the command is
    // in none of them. A shell calls that "not found"; so do we, when no PATH entry holds it.
    if (exec_errno == EACCES && std::strchr(argv[0], '/') == nullptr && !found_in_path(argv[0])) {
        exec_errno = ENOENT;
    }
    char message[256];
    const int length = std::snprintf(message, sizeof message, "execv failed with error %d %s\n",
                                     exec_errno, std::strerror(exec_errno));
    if (length > 0) {
        [[maybe_unused]] const ssize_t ignored =
            write(STDERR_FILENO, message, static_cast<std::size_t>(length));
    }
    _exit(exec_errno == ENOENT ? exit_not_found : exit_cannot_run);
}

bool Child::wait_until(const struct timespec& deadline)
{
    for (;;) {
        const struct timespec timeout = remaining_until(deadline);
        const int signal_number = sigtimedwait(&waited_, nullptr, &timeout);
        if (signal_number < 0) {
            if (errno == EINTR) {
                continue;  // a stop and continue (Ctrl-Z, fg) interrupts the wait
            }
            return false;  // EAGAIN: the deadline has come
        }
        switch (signal_number) {
        case SIGCHLD:
            if (collect()) {
                return true;
            }
            break;  // a stop or continue of the command, or another child of ours
        case SIGTERM:
        case SIGHUP:
            kill(pid_, signal_number);
            break;
        default:
            break;  // SIGINT, SIGQUIT: the terminal has sent them to the command as well
        }
    }
}

bool Child::collect()
{
    int wait_status = 0;
    for (;;) {
        const pid_t reaped = waitpid(pid_, &wait_status, WNOHANG);
        if (reaped == pid_) {
            exit_code_ = exit_code_of(wait_status);
            return true;
        }
        if (reaped == 0) {
            return false;
        }
        if (errno != EINTR) {
            // ECHILD: someone else collected the command. It has ended, but its status is lost.
            exit_code_ = 1;
            return true;
        }
    }
}

}  // namespace wattrun
