// The idle machine as a comparison watches it: the baseline, tick by tick, whose spread tells how
// steady the idle machine is and how close to idle "cooled down" must come; and the cool-down
// before every run, which waits until the package's power is back at idle so that no run starts
// on the heat of the one before it. Both sample through measure_idle, one tick at a time, on the
// meter the runs use.
//
// A package that has worked keeps drawing more than idle for a while after (its leakage grows
// with its temperature, and fans and voltage regulators take their time): a run that starts then
// is charged for its predecessor's heat. The power returns to idle before the temperature does, and
// the power is what the energy counters see.
#pragma once

#include <cstddef>
#include <vector>

#include "meter.h"
#include "series.h"
#include "signal_block.h"

namespace wattrun {

// The idle machine over a baseline, with the package's power of each tick.
struct IdleWatch {
    IdleFigures figures;
    std::vector<GpuFigures> gpus;  // each GPU's over the whole baseline, in the meter's order
    std::vector<double> tick_power_w;
    std::vector<double> tick_interval_s;  // each tick's own interval, beside its power
    int received_signal = 0;              // the signal that cut it short, 0 when none did
    bool meter_failed = false;            // a sample failed, after its lines on standard error
};

// The idle machine over `seconds`, sampled every `interval_ms`, on a meter just reset for it.
IdleWatch watch_idle(Meter& meter, const SignalBlock& signals, double seconds, int interval_ms);

// What a baseline says of the idle machine: its power and the spread of its ticks.
struct IdleProfile {
    double power_w = 0;
    double tick_sd_w = 0;  // the sample standard deviation of the ticks' powers
    // The part of that spread the counters' update step explains: a tick's energy is short of
    // the truth by up to one update at each end, which at a steady power spreads its power by
    // power x step / (tick x sqrt 6) (two uniform errors), a few percent of short ticks'.
    double step_sd_w = 0;
    double largest_z = 0;  // the tick farthest from the mean, in standard deviations,
                           // beyond what the counters' update step explains
    std::size_t ticks = 0;
};

IdleProfile profile_of(const IdleWatch& watch);

// An idle baseline is steady when its ticks vary by no more than 3% of its power beyond what the
// counters' step explains, and none lies beyond 4 standard deviations: a machine that does
// something now and then is not idle.
constexpr double steady_relative_sd = 0.03;
constexpr double steady_largest_z = 4;
bool is_steady(const IdleProfile& profile);
// The ticks' spread beyond what the counters' step explains, in watts.
double unexplained_sd_w(const IdleProfile& profile);

// How near idle a cool-down must come: within the larger of 3 standard deviations of the
// baseline's ticks, 2% of the idle power and 0.2 W.
double cooled_within_w(const IdleProfile& profile);

// What a cool-down waits for: the power averaged over the last second (over the cool-down so far
// while it is younger than that) within cooled_within_w of idle, for `hold_s` on end, and at
// least `min_s` in all; after `max_s` the run goes ahead, started warm.
struct CooldownSettings {
    bool enabled = true;
    double hold_s = 3;
    double min_s = 5;
    double max_s = 120;
};

struct CooldownOutcome {
    double seconds = 0;
    bool started_warm = false;
    int received_signal = 0;
    bool meter_failed = false;
};

// Waits, sampling every `interval_ms`, until the package is back at `idle_w` (within
// `within_w`), on a meter just reset for it.
CooldownOutcome cool_down(Meter& meter, const SignalBlock& signals,
                          const CooldownSettings& settings, double idle_w, double within_w,
                          int interval_ms);

}  // namespace wattrun
