// stopwatch: a command that knows its own run time, the reference for the summary's Time in the
// end-to-end tests and in the benchmark.
//
//   stopwatch SECONDS FILE
//
// Notes the monotonic clock on entering main, sleeps until SECONDS have passed, notes the clock
// again and writes "start_ns end_ns" to FILE. A runner that measures it can then be compared with
// the command's own account of when it ran. It is linked statically where it can be, so that
// little of its life lies outside main, where it cannot see (the benchmark measures that part from
// outside as well).
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "fd.h"

namespace {

constexpr int exit_usage = 64;

int64_t monotonic_ns()
{
    struct timespec now {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

struct timespec as_timespec(int64_t ns)
{
    return {static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
}

// An absolute deadline, so that an interrupted sleep resumes without adding time.
void sleep_until(int64_t deadline_ns)
{
    const struct timespec deadline = as_timespec(deadline_ns);
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) == EINTR) {
    }
}

bool write_times(const char* path, int64_t start_ns, int64_t end_ns)
{
    char line[64];
    const int length =
        std::snprintf(line, sizeof line, "%lld %lld\n", static_cast<long long>(start_ns),
                      static_cast<long long>(end_ns));
    wattrun::Fd fd(open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!fd.valid() || length <= 0) {
        return false;
    }
    const bool complete = write(fd.get(), line, static_cast<size_t>(length)) == length;
    return fd.close() && complete;
}

}  // namespace

int main(int argc, char* argv[])
{
    const int64_t start_ns = monotonic_ns();
    if (argc != 3) {
        std::fputs("usage: stopwatch SECONDS FILE\n", stderr);
        return exit_usage;
    }
    const double seconds = std::strtod(argv[1], nullptr);
    if (seconds > 0) {
        sleep_until(start_ns + static_cast<int64_t>(seconds * 1e9));
    }
    const int64_t end_ns = monotonic_ns();
    return write_times(argv[2], start_ns, end_ns) ? 0 : 1;
}
