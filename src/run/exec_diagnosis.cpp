#include "exec_diagnosis.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace wattrun {
namespace {

constexpr const char* default_path = "/bin:/usr/bin";  // execvp's own, when PATH is unset

bool names_a_path(const char* command)
{
    return std::strchr(command, '/') != nullptr;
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

// What a shell's search takes for the command: anything there but a directory, which bash and
// dash step over as they would over an empty entry.
bool is_a_candidate(const char* path)
{
    struct stat info {};
    return stat(path, &info) == 0 && !S_ISDIR(info.st_mode);
}

// The first entry of `path`, joined with `name`, that satisfies `matches`, into `found`; false
// when none does. An entry too long to join is skipped, as execvp skips it.
bool find_in_path(const char* name, const char* path, bool (*matches)(const char*),
                  char (&found)[PATH_MAX])
{
    if (*name == '\0') {
        return false;  // no file has an empty name; "dir/" would only name the directory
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
// names a path, else the first regular file of that name in `path`.
bool command_file(const char* command, const char* path, char (&file)[PATH_MAX])
{
    if (!names_a_path(command)) {
        return find_in_path(command, path, is_regular_file, file);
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

// What a failed execvp means to the user, as errno. A name that no PATH entry holds (a directory
// does not count) is not found, whatever execvp said on its way: EACCES from a closed directory
// or from a directory of that name, ENAMETOOLONG from a name longer than NAME_MAX, or nothing at
// all (errno 0) when every entry was too long to join. A path that names a directory is "Is a
// directory".
int reason_of(int exec_errno, const char* command, const char* path)
{
    char file[PATH_MAX];
    if (!names_a_path(command)) {
        return find_in_path(command, path, is_a_candidate, file) ? exec_errno : ENOENT;
    }
    if (exec_errno == EACCES && is_directory(command)) {
        return EISDIR;
    }
    return exec_errno;
}

// The second line of the message for a command that is not found, in the user's terms: no such
// command or file, or, when the file is there, an interpreter it names that the kernel could not
// find. Empty for every other failure, whose system text says enough.
void explain_not_found(int reason, const char* command, const char* path, char* out,
                       std::size_t size)
{
    out[0] = '\0';
    if (reason != ENOENT) {
        return;
    }
    char file[PATH_MAX];
    if (!command_file(command, path, file)) {
        if (names_a_path(command)) {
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

}  // namespace

void diagnose_exec_failure(int exec_errno, const char* command, const char* path,
                           ExecFailure& failure)
{
    if (path == nullptr) {
        path = default_path;
    }
    failure.reason = reason_of(exec_errno, command, path);
    // A shell's statuses: 127 for a command that is not found, a missing interpreter included (as
    // bash and dash report it), 126 for one that was found and could not be run.
    failure.exit_status = failure.reason == ENOENT ? exit_not_found : exit_cannot_run;

    char hint[2 * PATH_MAX + 96];
    explain_not_found(failure.reason, command, path, hint, sizeof hint);
    const int length =
        std::snprintf(failure.message, sizeof failure.message, "execv failed with error %d %s\n%s",
                      failure.reason, std::strerror(failure.reason), hint);
    failure.length =
        length > 0 ? std::min(static_cast<std::size_t>(length), sizeof failure.message - 1) : 0;
}

}  // namespace wattrun
