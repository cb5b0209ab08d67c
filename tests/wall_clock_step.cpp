// Preloaded into wattrun by a test: from 150 ms after start on, the wall clock reads an hour
// earlier, as after a step by NTP or `date -s`. Monotonic time is left alone.
#include <sys/time.h>

#include <ctime>

#include "interpose.h"

namespace {

constexpr time_t step_s = -3600;
constexpr long step_after_ns = 150000000;

auto real_clock_gettime()
{
    return wattrun::sim::next_symbol<"clock_gettime", int (*)(clockid_t, timespec*)>();
}

bool stepped()
{
    static timespec start = [] {
        timespec t{};
        real_clock_gettime()(CLOCK_MONOTONIC, &t);
        return t;
    }();
    timespec now{};
    real_clock_gettime()(CLOCK_MONOTONIC, &now);
    return (now.tv_sec - start.tv_sec) * 1000000000L + (now.tv_nsec - start.tv_nsec) >
           step_after_ns;
}

}  // namespace

extern "C" {

int clock_gettime(clockid_t clock, timespec* now)
{
    const int result = real_clock_gettime()(clock, now);
    if (result == 0 && (clock == CLOCK_REALTIME || clock == CLOCK_REALTIME_COARSE) && stepped()) {
        now->tv_sec += step_s;
    }
    return result;
}

int gettimeofday(timeval* now, void* /*zone*/)
{
    timespec t{};
    const int result = clock_gettime(CLOCK_REALTIME, &t);
    now->tv_sec = t.tv_sec;
    now->tv_usec = t.tv_nsec / 1000;
    return result;
}

}  // extern "C"
