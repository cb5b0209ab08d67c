// The monotonic clock, on which the run's ticks are scheduled and the meters' intervals are
// measured: the wall clock can jump (NTP, a suspend, a hand), the monotonic one only goes on.
#pragma once

#include <sys/time.h>

#include <ctime>

namespace wattrun {

struct timespec monotonic_now();

// `milliseconds` and `seconds` from now, and from `t`.
struct timespec after_ms(int milliseconds);
struct timespec plus_seconds(struct timespec t, double seconds);

// Whether `a` comes before `b`.
bool before(const struct timespec& a, const struct timespec& b);

// The time left until `deadline`, the timeout of a wait; zero once it has passed.
struct timespec remaining_until(const struct timespec& deadline);

// The meters' marks: the monotonic clock to the microsecond, and the seconds between two marks.
struct timeval monotonic_mark();
double seconds_between(const struct timeval& begin, const struct timeval& end);

}  // namespace wattrun
