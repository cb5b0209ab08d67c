// bench_launch: runs one command and prints what it cost, measured from outside.
//
//   bench_launch [-e NAME=VALUE]... [-o FILE] -- COMMAND [ARG]...
//
// Prints one line of name=value fields:
//   start_ns   monotonic clock just before the spawn
//   end_ns     monotonic clock just after the command was reaped
//   wall_ns    end_ns - start_ns
//   cpu_us     user + system time from wait4: the command and every descendant it waited for
//   own_ns     CPU time of the command's own process alone (/proc/PID/schedstat, read while it
//              is a zombie), so that a runner's figure need not include the command it ran
//   maxrss_kb  peak resident set from wait4: the largest of the command and its waited-for
//              descendants
//   status     the command's exit code, or 128 + the signal that ended it
//
// -e sets a variable for the command only (a later -e of the same name replaces an earlier one):
// setting LD_PRELOAD in our own environment would load the simulated device into this launcher
// instead. -o sends the command's standard output to FILE
// (default /dev/null). The launcher itself is a plain posix_spawn and wait4, so none of its own
// start-up lands in the figures.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

extern char** environ;

namespace {

constexpr int exit_usage = 64;
constexpr int exit_spawn_failed = 71;

struct Options {
    std::vector<std::string> extra_env;
    const char* output_path = "/dev/null";
    char** command = nullptr;
};

// Owns the spawn file actions so that every exit path destroys them.
class FileActions {
public:
    FileActions() { posix_spawn_file_actions_init(&actions_); }
    ~FileActions() { posix_spawn_file_actions_destroy(&actions_); }
    FileActions(const FileActions&) = delete;
    FileActions& operator=(const FileActions&) = delete;

    bool redirect_stdout(const char* path)
    {
        return posix_spawn_file_actions_addopen(&actions_, STDOUT_FILENO, path,
                                                O_WRONLY | O_CREAT | O_TRUNC, 0644) == 0;
    }
    [[nodiscard]] const posix_spawn_file_actions_t* get() const { return &actions_; }

private:
    posix_spawn_file_actions_t actions_{};
};

int64_t monotonic_ns()
{
    struct timespec now {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

int64_t micros_of(const struct timeval& t)
{
    return static_cast<int64_t>(t.tv_sec) * 1000000 + t.tv_usec;
}

bool parse_options(int argc, char* argv[], Options& options)
{
    int i = 1;
    for (; i < argc && std::strcmp(argv[i], "--") != 0; ++i) {
        if (std::strcmp(argv[i], "-e") == 0 && i + 1 < argc) {
            options.extra_env.emplace_back(argv[++i]);
        } else if (std::strcmp(argv[i], "-o") == 0 && i + 1 < argc) {
            options.output_path = argv[++i];
        } else {
            return false;
        }
    }
    if (i + 1 >= argc) {
        return false;
    }
    options.command = &argv[i + 1];
    return true;
}

std::string name_of(const std::string& assignment)
{
    return assignment.substr(0, assignment.find('='));
}

// Whether `assignment` is replaced by one of the same name in `assignments` from `from` on.
bool replaced_by(const std::string& assignment, const std::vector<std::string>& assignments,
                 std::size_t from)
{
    const std::string name = name_of(assignment);
    for (std::size_t i = from; i < assignments.size(); ++i) {
        if (name_of(assignments[i]) == name) {
            return true;
        }
    }
    return false;
}

// Our environment with the extra assignments replacing variables of the same name, a later -e
// replacing an earlier one: each name once, as the dynamic loader and getenv must agree on it.
std::vector<std::string> command_environment(const std::vector<std::string>& extra)
{
    std::vector<std::string> result;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        if (!replaced_by(*entry, extra, 0)) {
            result.emplace_back(*entry);
        }
    }
    for (std::size_t i = 0; i < extra.size(); ++i) {
        if (!replaced_by(extra[i], extra, i + 1)) {
            result.push_back(extra[i]);
        }
    }
    return result;
}

std::vector<char*> pointers_to(std::vector<std::string>& strings)
{
    std::vector<char*> pointers;
    for (auto& s : strings) {
        pointers.push_back(s.data());
    }
    pointers.push_back(nullptr);
    return pointers;
}

// The first field of /proc/PID/schedstat is the time the task has run, in ns. A zombie keeps it,
// and the kernel counts it for this process only, unlike wait4's figures.
int64_t own_cpu_ns(pid_t pid)
{
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/schedstat", static_cast<int>(pid));
    std::FILE* file = std::fopen(path, "re");
    if (file == nullptr) {
        return -1;
    }
    long long ns = -1;
    if (std::fscanf(file, "%lld", &ns) != 1) {
        ns = -1;
    }
    std::fclose(file);
    return ns;
}

int exit_code_of(int wait_status)
{
    return WIFSIGNALED(wait_status) ? 128 + WTERMSIG(wait_status) : WEXITSTATUS(wait_status);
}

}  // namespace

int main(int argc, char* argv[])
{
    Options options;
    if (!parse_options(argc, argv, options)) {
        std::fputs("usage: bench_launch [-e NAME=VALUE]... [-o FILE] -- COMMAND [ARG]...\n",
                   stderr);
        return exit_usage;
    }
    std::vector<std::string> environment = command_environment(options.extra_env);
    std::vector<char*> envp = pointers_to(environment);
    FileActions actions;
    if (!actions.redirect_stdout(options.output_path)) {
        std::perror("bench_launch: posix_spawn_file_actions_addopen");
        return exit_spawn_failed;
    }

    const int64_t start_ns = monotonic_ns();
    pid_t pid = -1;
    const int spawn_error = posix_spawnp(&pid, options.command[0], actions.get(), nullptr,
                                         options.command, envp.data());
    if (spawn_error != 0) {
        std::fprintf(stderr, "bench_launch: cannot run %s: %s\n", options.command[0],
                     std::strerror(spawn_error));
        return exit_spawn_failed;
    }
    // Wait without reaping first: the zombie's schedstat is what the process alone used.
    siginfo_t info{};
    while (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
    }
    const int64_t end_ns = monotonic_ns();
    const int64_t own_ns = own_cpu_ns(pid);
    int wait_status = 0;
    struct rusage usage {};
    while (wait4(pid, &wait_status, 0, &usage) < 0 && errno == EINTR) {
    }

    std::printf(
        "start_ns=%lld end_ns=%lld wall_ns=%lld cpu_us=%lld own_ns=%lld maxrss_kb=%ld "
        "status=%d\n",
        static_cast<long long>(start_ns), static_cast<long long>(end_ns),
        static_cast<long long>(end_ns - start_ns),
        static_cast<long long>(micros_of(usage.ru_utime) + micros_of(usage.ru_stime)),
        static_cast<long long>(own_ns), usage.ru_maxrss, exit_code_of(wait_status));
    return 0;
}
