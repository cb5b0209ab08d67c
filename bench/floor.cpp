// bench_floor: the least an observer with a 100 ms tick can cost.
//
//   bench_floor SECONDS
//
// Sleeps 100 ms and reads the clock, over and over, until SECONDS have passed: one wake-up per
// tick and nothing else. What this costs per second is the floor that any 100 ms observer pays
// however little it does at each tick.
#include <cstdlib>
#include <ctime>

namespace {

constexpr long tick_ns = 100000000;

struct timespec monotonic_now()
{
    struct timespec now {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now;
}

bool before(const struct timespec& a, const struct timespec& b)
{
    return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

struct timespec after_seconds(const struct timespec& from, double seconds)
{
    const auto whole = static_cast<time_t>(seconds);
    long nanos = from.tv_nsec + static_cast<long>((seconds - static_cast<double>(whole)) * 1e9);
    time_t secs = from.tv_sec + whole;
    if (nanos >= 1000000000L) {
        nanos -= 1000000000L;
        ++secs;
    }
    return {secs, nanos};
}

}  // namespace

int main(int argc, char* argv[])
{
    if (argc != 2) {
        return 64;
    }
    const struct timespec end = after_seconds(monotonic_now(), std::strtod(argv[1], nullptr));
    const timespec tick{0, tick_ns};
    while (before(monotonic_now(), end)) {
        nanosleep(&tick, nullptr);
    }
    return 0;
}
