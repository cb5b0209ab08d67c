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
// - SIGXFSZ is ignored in the runner: a file-size limit (ulimit -f) then fails the trace's write
//   with EFBIG, which costs the trace only, instead of ending the runner, losing the summary and
//   leaving the command unobserved.
// The child gets the caller's signal mask and SIGXFSZ disposition back before exec, and SIGCHLD
// is at its default disposition in both (a runner started with SIGCHLD ignored would have its
// child reaped behind its back), so the command starts as it would without the runner.
#include "child.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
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

bool exists(const char* path)
{
    return access(path, F_OK) == 0;
}

bool is_regular_file(const char* path)
{
    struct stat info {};
    return stat(path, &info) == 0 && S_ISREG(info.st_mode);
}

bool is_directory(const char* path)
{
    struct stat info {};
    return stat(path, &info) == 0 && S_ISDIR(info.st_mode);
}

// The first PATH entry, joined with `name`, that satisfies `matches`, into `found`; false when
// none does. Runs in the child between fork and exec, so it allocates nothing.
bool find_in_path(const char* name, bool (*matches)(const char*), char (&found)[PATH_MAX])
{
    if (*name == '\0') {
        return false;  // no file has an empty name; "dir/" would only name the directory
    }
    const char* path = std::getenv("PATH");
    if (path == nullptr) {
        path = "/bin:/usr/bin";  // execvp's own default
    }
    for (;;) {
        const char* const end = std::strchr(path, ':');
        const std::size_t dir_length =
            end == nullptr ? std::strlen(path) : static_cast<std::size_t>(end - path);
        // An empty entry means the working directory.
        const int length = dir_length == 0
                               ? std::snprintf(found, sizeof found, "%s", name)
                               : std::snprintf(found, sizeof found, "%.*s/%s",
                                               static_cast<int>(dir_length), path, name);
        if (length > 0 && static_cast<std::size_t>(length) < sizeof found && matches(found)) {
            return true;
        }
        if (end == nullptr) {
            return false;
        }
        path = end + 1;
    }
}

// The file execvp would have run for `command`, when there is one: the command itself when it
// names a path, else the first regular file of that name in PATH.
bool command_file(const char* command, char (&file)[PATH_MAX])
{
    if (std::strchr(command, '/') == nullptr) {
        return find_in_path(command, is_regular_file, file);
    }
    const int length = std::snprintf(file, sizeof file, "%s", command);
    return length > 0 && static_cast<std::size_t>(length) < sizeof file && is_regular_file(file);
}

// The interpreter a script names on its "#!" line, into `interpreter`; empty when `file` is not
// a script (a binary's missing loader, say).
void interpreter_of(const char* file, char (&interpreter)[PATH_MAX])
{
    interpreter[0] = '\0';
    char head[256];
    const int fd = open(file, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return;
    }
    const ssize_t got = read(fd, head, sizeof head - 1);
    close(fd);
    if (got < 2 || head[0] != '#' || head[1] != '!') {
        return;
    }
    head[got] = '\0';
    const char* const start = head + 2 + std::strspn(head + 2, " \t");
    const std::size_t length = std::strcspn(start, " \t\n");
    std::snprintf(interpreter, sizeof interpreter, "%.*s", static_cast<int>(length), start);
}

// What a failed execvp means to the user, as errno: shells say "not found" for a name that no PATH
// entry holds even when one refused the search (execvp's EACCES), and "Is a directory" for one.
int reason_of(int exec_errno, const char* command)
{
    char file[PATH_MAX];
    if (exec_errno == EACCES && std::strchr(command, '/') == nullptr &&
        !find_in_path(command, exists, file)) {
        return ENOENT;
    }
    if (exec_errno == EACCES && std::strchr(command, '/') != nullptr && is_directory(command)) {
        return EISDIR;
    }
    return exec_errno;
}

// The second line of the message for a command that is not found, in the user's terms: no such
// command or file, or, when the file is there, an interpreter it names that the kernel could not
// find. Empty for every other failure, whose system text says enough.
void explain_not_found(int reason, const char* command, char* out, std::size_t size)
{
    out[0] = '\0';
    if (reason != ENOENT) {
        return;
    }
    char file[PATH_MAX];
    if (!command_file(command, file)) {
        if (std::strchr(command, '/') != nullptr) {
            std::snprintf(out, size, "wattrun: cannot run '%s': there is no such file\n", command);
        } else {
            std::snprintf(out, size,
                          "wattrun: cannot run '%s': no directory of PATH holds such a command\n",
                          command);
        }
        return;
    }
    char interpreter[PATH_MAX];
    interpreter_of(file, interpreter);
    if (interpreter[0] != '\0') {
        std::snprintf(out, size, "wattrun: cannot run '%s': its interpreter '%s' is not found\n",
                      command, interpreter);
    } else {
        std::snprintf(out, size, "wattrun: cannot run '%s': its program interpreter is not found\n",
                      command);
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
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGXFSZ, &ignore, &caller_file_size_action_);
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
    sigaction(SIGXFSZ, &caller_file_size_action_, nullptr);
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
    sigaction(SIGXFSZ, &caller_file_size_action_, nullptr);
    sigprocmask(SIG_SETMASK, &caller_mask_, nullptr);
    execvp(argv[0], argv);

    const int reason = reason_of(errno, argv[0]);
    char hint[2 * PATH_MAX + 96];
    explain_not_found(reason, argv[0], hint, sizeof hint);
    char message[sizeof hint + 128];
    const int length = std::snprintf(message, sizeof message, "execv failed with error %d %s\n%s",
                                     reason, std::strerror(reason), hint);
    if (length > 0) {
        const auto size = std::min(static_cast<std::size_t>(length), sizeof message - 1);
        [[maybe_unused]] const ssize_t ignored = write(STDERR_FILENO, message, size);
    }
    // A shell's statuses: 127 for a command that is not found, a missing interpreter included (as
    // bash and dash report it), 126 for one that was found and could not be run.
    _exit(reason == ENOENT ? exit_not_found : exit_cannot_run);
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
