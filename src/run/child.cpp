// Signal plan.
//
// From the moment the runner is ready to fork until it has printed the summary, SIGCHLD and every
// signal whose default action would end the runner (SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGALRM,
// SIGUSR1, SIGUSR2, SIGVTALRM, SIGPROF, SIGXCPU, the real-time signals ...: signal_block.cpp has
// the list) are blocked and taken one at a time with sigtimedwait, which is also the tick's sleep.
// Blocking before the fork leaves no window in which one of them could end the runner and lose
// the summary or orphan the command: a signal that arrives early waits in the queue.
// - SIGCHLD ends the wait as soon as the command ends, so the closing sample is taken within a
//   scheduler wake-up of the exit and not at the next tick.
// - Ctrl-C and Ctrl-\ on the terminal go to the whole foreground process group: the command gets
//   them itself and decides what to do. The kernel sends them with si_code SI_KERNEL; the runner
//   notes them and waits for the command to end.
// - Every other one, SIGINT and SIGQUIT from another process (kill, timeout -s INT) included, is
//   passed on to the command, so that no command is left running unobserved (an alarm inherited
//   across exec, a kill -USR1, a CI time limit's SIGTERM).
// - Once the command has ended and the summary is printed, the runner ends by the first such
//   signal it received, with its default action, as perf does: the caller's shell judges a job by
//   how it ended, so a loop stops at Ctrl-C and a job killed by its time limit is no success.
//   A signal that ended the command without reaching the runner (a crash, a kill aimed at the
//   command) changes nothing.
// - A signal the caller had ignored (nohup's SIGHUP, a background job's SIGINT) is neither passed
//   on nor ended by: the command inherits the same disposition.
// - SIGXFSZ and SIGPIPE are ignored in the runner: a file-size limit (ulimit -f) or a trace reader
//   that went away then fails the trace's write (EFBIG, EPIPE), which costs the trace only,
//   instead of ending the runner, losing the summary and leaving the command unobserved.
// The child gets the caller's signal mask and SIGXFSZ and SIGPIPE dispositions back before exec,
// and SIGCHLD is at its default disposition in both (a runner started with SIGCHLD ignored would
// have its child reaped behind its back), so the command starts as it would without the runner.
//
// A runner that is ended without a chance to pass anything on (SIGKILL, the OOM killer) would
// leave the command running, reparented to init, unobserved. The child therefore asks the kernel
// for SIGTERM when the runner dies (PR_SET_PDEATHSIG) before it execs. See exec_in_child for what
// that relies on.
#include "child.h"

#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "exec_diagnosis.h"
#include "exit_status.h"
#include "monotonic_clock.h"

namespace wattrun {
namespace {

// Ctrl-C and Ctrl-\ typed on the terminal: the kernel sent them to the whole foreground process
// group, the command included. kill and sigqueue give SI_USER, SI_QUEUE and the like, all <= 0.
bool from_the_terminal(int signal_number, const siginfo_t& info)
{
    return (signal_number == SIGINT || signal_number == SIGQUIT) && info.si_code == SI_KERNEL;
}

int exit_code_of(int wait_status)
{
    if (WIFSIGNALED(wait_status)) {
        return exit_signal_base + WTERMSIG(wait_status);
    }
    return WEXITSTATUS(wait_status);
}

}  // namespace

bool Child::start(char* const argv[])
{
    const pid_t runner = getpid();
    pid_ = fork();
    if (pid_ == 0) {
        exec_in_child(runner, argv);
    }
    return pid_ > 0;
}

void Child::exec_in_child(pid_t runner, char* const argv[]) const
{
    // Between fork and exec the child only restores what the runner changed and execs. On failure
    // it writes one message with a single write and leaves with _exit: no stdio buffers of the
    // runner's are flushed twice and no destructor of the runner's runs here.
    //
    // The command gets SIGTERM when the runner dies. The kernel sends the parent-death signal when
    // the thread that forked ends, not the process: the runner is single-threaded, so the two are
    // one. The setting survives exec except into a set-user-ID, set-group-ID or file-capability
    // binary (the kernel clears it then, as at any change of credentials), so a command such as
    // sudo is not covered. Privilege is dropped in the runner before the fork, so no change of
    // credentials in the child clears it afterwards. The runner may have died before the setting
    // took effect: then the child's parent is no longer the runner, and it must not exec.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != runner) {
        _exit(exit_signal_base + SIGTERM);  // as if the signal had come; no one collects it
    }
    signals_.give_back_in_child();
    // execvp leaves errno as it was when it skips every PATH entry (each too long to join): the
    // command is then not found.
    errno = ENOENT;
    execvp(argv[0], argv);

    ExecFailure failure;
    diagnose_exec_failure(errno, argv[0], std::getenv("PATH"), failure);
    [[maybe_unused]] const ssize_t ignored = write(STDERR_FILENO, failure.message, failure.length);
    _exit(failure.exit_status);
}

bool Child::ended_before(const struct timespec& deadline)
{
    for (;;) {
        siginfo_t info{};
        const int signal_number = signals_.wait_for(remaining_until(deadline), info);
        if (signal_number < 0) {
            if (errno == EINTR) {
                continue;  // a stop and continue (Ctrl-Z, fg) interrupts the wait
            }
            return false;  // EAGAIN: the deadline has come
        }
        if (signal_number != SIGCHLD) {
            take(signal_number, info);
        } else if (collect()) {
            return true;
        }
        // else a stop or continue of the command, or another child of ours
    }
}

void Child::take(int signal_number, const siginfo_t& info)
{
    if (signals_.ignored_by_caller(signal_number)) {
        return;
    }
    if (received_signal_ == 0) {
        received_signal_ = signal_number;
    }
    if (!from_the_terminal(signal_number, info)) {
        kill(pid_, signal_number);
    }
}

bool Child::collect()
{
    int wait_status = 0;
    for (;;) {
        const pid_t reaped = waitpid(pid_, &wait_status, WNOHANG);
        if (reaped == pid_) {
            exit_code_ = exit_code_of(wait_status);
            ending_signal_ = WIFSIGNALED(wait_status) ? WTERMSIG(wait_status) : 0;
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
