/*
 * Reads the monotonic clock and does the arithmetic on its two-field times. Deadlines are built by
 * adding to a timespec and carrying, and remaining_until turns one back into a timeout; the
 * meters' marks use the coarser timeval. Comparison and subtraction rely on nanoseconds staying
 * within 0 to 999999999.
 */
#include "monotonic_clock.h"

#include <cmath>
#include <cstdint>

namespace wattrun {
namespace {

constexpr long nanoseconds_per_second = 1000000000L;

// `t` with a nanosecond field of up to two seconds brought back below one.
struct timespec carried(struct timespec t)
{
    // One carry is enough: two fields below a second each add up to less than two seconds.
    if (t.tv_nsec >= nanoseconds_per_second) {
        t.tv_nsec -= nanoseconds_per_second;
        ++t.tv_sec;
    }
    return t;
}

}  // namespace

struct timespec monotonic_now()
{
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t;
}

struct timespec after_ms(int milliseconds)
{
    timespec t = monotonic_now();
    t.tv_sec += milliseconds / 1000;
    t.tv_nsec += static_cast<long>(milliseconds % 1000) * 1000000L;
    return carried(t);
}

struct timespec plus_seconds(struct timespec t, double seconds)
{
    // Rounding down keeps the fraction at zero or above even for negative input: -0.25 becomes -1
    // s and 750000000 ns.
    const double whole = std::floor(seconds);
    t.tv_sec += static_cast<time_t>(whole);
    t.tv_nsec += static_cast<long>((seconds - whole) * 1e9);
    return carried(t);
}

bool before(const struct timespec& a, const struct timespec& b)
{
    return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

struct timespec remaining_until(const struct timespec& deadline)
{
    const timespec t = monotonic_now();
    if (!before(t, deadline)) {
        return {0, 0};
    }
    timespec left{deadline.tv_sec - t.tv_sec, deadline.tv_nsec - t.tv_nsec};
    // Borrows a second: from 9.7 s to 10.2 s the fields differ by 1 s and -500000000 ns, which
    // becomes 0 s and 500000000 ns.
    if (left.tv_nsec < 0) {
        left.tv_nsec += nanoseconds_per_second;
        --left.tv_sec;
    }
    return left;
}

struct timeval monotonic_mark()
{
    const timespec t = monotonic_now();
    return {t.tv_sec, t.tv_nsec / 1000};
}

double seconds_between(const struct timeval& begin, const struct timeval& end)
{
    // Signed differences need no borrow: 1.9 s to 2.1 s gives 1 s and -800000 us, together 0.2 s.
    const auto seconds = static_cast<int64_t>(end.tv_sec) - static_cast<int64_t>(begin.tv_sec);
    const auto micros = static_cast<int64_t>(end.tv_usec) - static_cast<int64_t>(begin.tv_usec);
    return static_cast<double>(micros) / 1000000.0 + static_cast<double>(seconds);
}

}  // namespace wattrun
