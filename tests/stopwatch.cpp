// A command for the end-to-end tests: sleeps for argv[1] seconds and writes to argv[2] when its
// main began and when it was about to return, on the monotonic clock, in nanoseconds. That is the
// command's run time as the command itself saw it.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace {

long long monotonic_ns()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec;
}

}  // namespace

int main(int argc, char* argv[])
{
    const long long start_ns = monotonic_ns();
    if (argc != 3) {
        return 2;
    }
    const double seconds = std::strtod(argv[1], nullptr);
    const auto whole_s = static_cast<time_t>(seconds);
    timespec pause{whole_s, static_cast<long>((seconds - static_cast<double>(whole_s)) * 1e9)};
    while (nanosleep(&pause, &pause) != 0) {
    }
    char line[64];
    const int length = std::snprintf(line, sizeof line, "%lld %lld\n", start_ns, monotonic_ns());
    const int fd = open(argv[2], O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0 || length <= 0 || write(fd, line, static_cast<size_t>(length)) != length) {
        return 1;
    }
    return close(fd) == 0 ? 0 : 1;
}
