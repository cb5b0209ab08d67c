#include "idle_watch.h"

#include <algorithm>
#include <cmath>
#include <deque>
#include <utility>

#include "monotonic_clock.h"
#include "runner.h"

namespace wattrun {
namespace {

// How often the processor updates its energy counters: about once a millisecond.
constexpr double counter_update_s = 0.001;

// One tick of the idle machine, `seconds` long at most: the meter then holds its power.
IdleOutcome one_tick(Meter& meter, const SignalBlock& signals, double seconds, int interval_ms)
{
    return measure_idle(meter, signals, std::min(seconds, interval_ms / 1000.0), interval_ms);
}

// The window the cool-down averages over: the last second.
constexpr double cooldown_window_s = 1.0;

}  // namespace

IdleWatch watch_idle(Meter& meter, const SignalBlock& signals, double seconds, int interval_ms)
{
    IdleWatch watch;
    // Counted on the meter's own time, from its start mark: a tick always samples, so that each
    // tick kept is a reading of its own.
    while (watch.received_signal == 0 && meter.total_time() < seconds) {
        const double remaining_s = seconds - meter.total_time();
        IdleOutcome tick = one_tick(meter, signals, remaining_s, interval_ms);
        if (tick.meter_failed) {
            watch.meter_failed = true;
            break;
        }
        watch.figures = tick.figures;
        watch.gpus = std::move(tick.gpus);
        watch.received_signal = tick.received_signal;
        if (meter.current_time() > 0) {
            watch.tick_power_w.push_back(meter.current_power(Domain::package));
            watch.tick_interval_s.push_back(meter.current_time());
        }
    }
    return watch;
}

IdleProfile profile_of(const IdleWatch& watch)
{
    IdleProfile profile;
    profile.power_w = watch.figures.average_power_w;
    profile.ticks = watch.tick_power_w.size();
    const Description ticks = describe(watch.tick_power_w);
    if (ticks.count >= 2) {
        profile.tick_sd_w = ticks.standard_deviation;
        double step_variance_w2 = 0;
        for (const double interval_s : watch.tick_interval_s) {
            const double step_sd_w = ticks.mean * counter_update_s / (interval_s * std::sqrt(6.0));
            step_variance_w2 += step_sd_w * step_sd_w;
        }
        profile.step_sd_w =
            std::sqrt(step_variance_w2 / static_cast<double>(watch.tick_interval_s.size()));
        for (std::size_t i = 0; i < watch.tick_power_w.size(); ++i) {
            // The counters move about once a millisecond, so a tick's energy can be off by one
            // update at each end: on a machine whose power is steady, a tick a busy scheduler
            // made short reads up to that much off its mean without anything having changed.
            const double resolution_w =
                ticks.mean * 2 * counter_update_s / watch.tick_interval_s[i];
            const double excess_w =
                std::max(std::fabs(watch.tick_power_w[i] - ticks.mean) - resolution_w, 0.0);
            if (ticks.standard_deviation > 0) {
                profile.largest_z =
                    std::max(profile.largest_z, excess_w / ticks.standard_deviation);
            }
        }
    }
    return profile;
}

double unexplained_sd_w(const IdleProfile& profile)
{
    const double unexplained_variance_w2 =
        profile.tick_sd_w * profile.tick_sd_w - profile.step_sd_w * profile.step_sd_w;
    return std::sqrt(std::max(unexplained_variance_w2, 0.0));
}

bool is_steady(const IdleProfile& profile)
{
    return unexplained_sd_w(profile) <= steady_relative_sd * profile.power_w &&
           profile.largest_z <= steady_largest_z;
}

double cooled_within_w(const IdleProfile& profile)
{
    constexpr double spread_factor = 3;
    constexpr double relative = 0.02;
    constexpr double floor_w = 0.2;
    return std::max({spread_factor * profile.tick_sd_w, relative * profile.power_w, floor_w});
}

CooldownOutcome cool_down(Meter& meter, const SignalBlock& signals,
                          const CooldownSettings& settings, double idle_w, double within_w,
                          int interval_ms)
{
    CooldownOutcome outcome;
    struct Mark {
        double time_s;
        double energy_j;
    };
    // The window's marks, oldest first; the first is the last mark a full window ago or more.
    std::deque<Mark> marks{{0, 0}};
    double within_since_s = -1;  // when the average last came within reach, -1 while it is not
    for (;;) {
        const IdleOutcome tick = one_tick(meter, signals, interval_ms / 1000.0, interval_ms);
        if (tick.meter_failed) {
            outcome.meter_failed = true;
            return outcome;
        }
        const Mark now{meter.total_time(), meter.total_energy(Domain::package)};
        outcome.seconds = now.time_s;
        if (tick.received_signal != 0) {
            outcome.received_signal = tick.received_signal;
            return outcome;
        }
        marks.push_back(now);
        while (marks.size() > 2 && marks[1].time_s <= now.time_s - cooldown_window_s) {
            marks.pop_front();
        }
        const Mark& from = marks.front();
        const double window_s = now.time_s - from.time_s;
        const double average_w = window_s > 0 ? (now.energy_j - from.energy_j) / window_s : idle_w;
        if (std::fabs(average_w - idle_w) <= within_w) {
            if (within_since_s < 0) {
                within_since_s = now.time_s;
            }
        } else {
            within_since_s = -1;
        }
        const bool held = within_since_s >= 0 && now.time_s - within_since_s >= settings.hold_s;
        if (held && now.time_s >= settings.min_s) {
            return outcome;
        }
        if (now.time_s >= settings.max_s) {
            outcome.started_warm = true;
            return outcome;
        }
    }
}

}  // namespace wattrun
