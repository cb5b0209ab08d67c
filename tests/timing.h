// What the timing of a run can do to the figures a test checks: the tolerances of the tests that
// measure, derived from what the counters and a loaded machine can do rather than from what a
// quiet one showed. The suite runs beside builds and other tests, every processor busy.
#pragma once

#include <cmath>
#include <cstddef>

namespace test {

// RAPL's energy counters advance in steps of about a millisecond, and the simulated ones in steps
// of exactly 1 ms from the device's open: counts read over an interval hold the energy of the
// interval give or take one step.
constexpr double counter_step_s = 0.001;

// A sample reads its registers and then the monotonic clock that dates them. A loaded machine can
// preempt wattrun in between; the clock is then read when the task that ran instead has used its
// slice: 3 ms by the kernel's default on a machine of 8 processors or more (0.75 ms times 1 +
// log2 of the processors, at most 8 of them), which the scheduler's tick ends, every 4 ms at the
// usual 250 Hz. 5 ms holds one such wait.
constexpr double scheduling_slack_s = 0.005;

// How late a process that waits for a deadline or an event (a tick, the end of the command, the
// closing sample after it) may run on a loaded machine: behind the slices of the tasks on its
// processor, from the other tests of a parallel run and the builds beside it, up to several of
// those 4 ms waits (a busy loop on every processor alone delays a tick by up to about 10 ms).
constexpr double wake_up_slack_s = 0.03;

// How far a power that wattrun took over `interval_s` may lie from the device's steady `power_w`:
// a counter step of energy, the energy of a clock read that lags the register reads by the
// scheduling slack, and one count of `joules_per_count` (the default: the simulated unit
// register's 2^-16 J) lost to the counter's rounding, all spread over the interval.
inline double power_tolerance_w(double power_w, double interval_s,
                                double joules_per_count = 1.0 / 65536)
{
    return (power_w * (counter_step_s + scheduling_slack_s) + joules_per_count) / interval_s;
}

// The same for the energy over `interval_s` at `power_w`.
inline double energy_tolerance_j(double power_w, double interval_s,
                                 double joules_per_count = 1.0 / 65536)
{
    return power_tolerance_w(power_w, interval_s, joules_per_count) * interval_s;
}

// How far a power taken from the simulated device's own read log may lie from its steady
// `power_w`: the log dates each read itself, so only the counter's step and rounding are left.
inline double logged_power_tolerance_w(double power_w, double interval_s,
                                       double joules_per_count = 1.0 / 65536)
{
    return (power_w * counter_step_s + joules_per_count) / interval_s;
}

// The fewest ticks of `interval_s` that a run of `run_s` holds: each tick waits for its deadline,
// the interval after the sample before it, and may then run late by the wake-up slack.
inline std::size_t fewest_ticks(double run_s, double interval_s)
{
    return static_cast<std::size_t>(std::floor(run_s / (interval_s + wake_up_slack_s)));
}

// Half a unit in the sixth significant digit of `value`: how far a figure of the trace or the
// summary (printed with %g) may lie from the one wattrun computed.
inline double printed_rounding(double value)
{
    if (value == 0) {
        return 0;
    }
    return 0.5 * std::pow(10.0, std::floor(std::log10(std::fabs(value))) - 5);
}

}  // namespace test
