#include "unmeasured_run.h"

#include <cerrno>

#include "child.h"
#include "monotonic_clock.h"

namespace wattrun {

UnmeasuredOutcome run_unmeasured(const SignalBlock& signals, char* const command[])
{
    UnmeasuredOutcome outcome;
    clock_gettime(CLOCK_REALTIME, &outcome.started_utc);
    const struct timeval start = monotonic_mark();
    Child child(signals);
    if (!child.start(command)) {
        outcome.start_errno = errno;
        return outcome;
    }
    outcome.started = true;
    // Nothing to sample: the wait only wakes for the command's end and the signals to pass on.
    constexpr int an_hour_ms = 3600000;
    while (!child.ended_before(after_ms(an_hour_ms))) {
    }
    outcome.time_s = seconds_between(start, monotonic_mark());
    outcome.exit_code = child.exit_code();
    outcome.received_signal = child.received_signal();
    return outcome;
}

}  // namespace wattrun
