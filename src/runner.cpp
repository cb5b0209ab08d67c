/*
 * Runs the idle baseline, the warm-ups, the counted runs and the closing baseline in turn, all
 * through one Rapl object. run_series gets that object from Phases, which resets it between
 * phases, so the figures of a phase have to be read before the next one begins. Deadlines are
 * absolute CLOCK_MONOTONIC times, turned into a remaining time just before a wait on the signal
 * queue. A signal that should end wattrun comes back as a number, ends up in ending_signal and
 * keeps later phases from starting.
 */
#include "runner.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include "child.h"
#include "output.h"
#include "rapl.h"
#include "trace.h"

namespace wattrun {
namespace {

constexpr long nanoseconds_per_second = 1000000000L;

// Expects `seconds` not negative and tv_nsec already below one second, so that a single carry is
// enough. For {10 s, 500000000 ns} plus 2.75: whole is 2, the nanoseconds reach 1250000000, and
// the carry gives {13 s, 250000000 ns}.
struct timespec plus_seconds(struct timespec t, double seconds)
{
    const double whole = std::floor(seconds);
    t.tv_sec += static_cast<time_t>(whole);
    t.tv_nsec += static_cast<long>((seconds - whole) * 1e9);
    if (t.tv_nsec >= nanoseconds_per_second) {
        t.tv_nsec -= nanoseconds_per_second;
        ++t.tv_sec;
    }
    return t;
}

// The monotonic clock, so that setting the system's time neither shortens nor stretches a wait.
struct timespec now()
{
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t;
}

// Strict: equal times give false, so a deadline that is just reached counts as passed.
bool before(const struct timespec& a, const struct timespec& b)
{
    return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

// A deadline already passed gives zero, never a negative time: sigtimedwait refuses that with
// EINVAL, and sleep_until, which stops only on EAGAIN or an ending signal, would spin.
struct timespec remaining_until(const struct timespec& deadline)
{
    const timespec t = now();
    if (!before(t, deadline)) {
        return {0, 0};
    }
    timespec left{deadline.tv_sec - t.tv_sec, deadline.tv_nsec - t.tv_nsec};
    // Borrows a second when the nanoseconds go below zero: {12 s, 100000000 ns} less {10 s,
    // 900000000 ns} is first {2, -800000000}, then {1, 200000000}.
    if (left.tv_nsec < 0) {
        left.tv_nsec += nanoseconds_per_second;
        --left.tv_sec;
    }
    return left;
}

// Whether `signal_number`, taken from the queue while no command runs, should end wattrun: not the
// end of a child, and not one the caller had ignored (nohup).
bool ends_wattrun(const SignalBlock& signals, int signal_number)
{
    return signal_number > 0 && signal_number != SIGCHLD &&
           !signals.ignored_by_caller(signal_number);
}

// Sleeps until `deadline`; the signal that should end wattrun if one came first, else 0.
int sleep_until(const SignalBlock& signals, const struct timespec& deadline)
{
    for (;;) {
        siginfo_t info{};
        // The time left is worked out anew on each turn, so an interrupted wait does not push the
        // deadline back. With no time left, a signal already queued is still taken before EAGAIN
        // is returned.
        const int signal_number = signals.wait_for(remaining_until(deadline), info);
        if (signal_number < 0 && errno == EAGAIN) {
            return 0;
        }
        if (ends_wattrun(signals, signal_number)) {
            return signal_number;
        }
        // EINTR (a stop and continue), or a signal that is not ours to end by: sleep on.
    }
}

}  // namespace

// The deadline is counted from the moment of the call. 1500 ms adds 1 s and 500000000 ns, with at
// most one carry for a `milliseconds` that is not negative.
struct timespec after_ms(int milliseconds)
{
    timespec t = now();
    t.tv_sec += milliseconds / 1000;
    t.tv_nsec += static_cast<long>(milliseconds % 1000) * 1000000L;
    if (t.tv_nsec >= nanoseconds_per_second) {
        t.tv_nsec -= nanoseconds_per_second;
        ++t.tv_sec;
    }
    return t;
}

CommandOutcome measure_command(Rapl& rapl, const SignalBlock& signals, char* const command[],
                               const char* trace_path, int interval_ms, Warnings* warnings)
{
    CommandOutcome outcome;
    TraceFile outfile(trace_path, warnings);
    Child child(signals);
    // Set before the fork, so the first interval includes the time it takes to start the command.
    struct timespec deadline = after_ms(interval_ms);
    if (!child.start(command)) {
        // Copied at once, before the destructors of the child and the trace file run on return and
        // can change errno.
        outcome.start_errno = errno;
        return outcome;
    }
    outcome.started = true;
    // Ticks start at least the interval apart, counted from the previous sample so that the time
    // spent writing a row does not pile up as drift.
    while (!child.ended_before(deadline)) {
        rapl.sample();
        deadline = after_ms(interval_ms);
        outfile.write_row(trace_row_of(rapl), rapl.current_time());
    }
    // The closing sample: the summary ends where the command ended, not at the next tick.
    rapl.sample();
    outfile.write_closing_row(trace_row_of(rapl), rapl.current_time());
    outfile.close();
    outcome.trace_rows = outfile.rows();
    outcome.exit_code = child.exit_code();
    outcome.received_signal = child.received_signal();
    return outcome;
}

IdleOutcome measure_idle(Rapl& rapl, const SignalBlock& signals, double seconds, int interval_ms)
{
    IdleOutcome outcome;
    const struct timespec end = plus_seconds(now(), seconds);
    while (outcome.received_signal == 0 && before(now(), end)) {
        struct timespec deadline = after_ms(interval_ms);
        // The last wait is cut to the end of the period: 1 s at 300 ms waits about 300, 300, 300
        // and then 100 ms.
        if (before(end, deadline)) {
            deadline = end;
        }
        outcome.received_signal = sleep_until(signals, deadline);
        // Sampled even when a signal cut the wait short, so the figures reach up to the
        // interruption.
        rapl.sample();
    }
    outcome.figures = {rapl.pkg_total_energy(), rapl.pkg_average_power(), rapl.total_time()};
    return outcome;
}

// Discards queued signals that should not end wattrun until it finds one that should or the queue
// is empty. Further ending signals stay queued.
int pending_ending_signal(const SignalBlock& signals)
{
    for (;;) {
        siginfo_t info{};
        const int signal_number = signals.wait_for({0, 0}, info);
        if (signal_number < 0) {
            return 0;
        }
        if (ends_wattrun(signals, signal_number)) {
            return signal_number;
        }
    }
}

namespace {

// The meter's figures of the run it has just measured.
RunFigures figures_of(const Rapl& rapl, RunFigures run, int exit_code,
                      const std::optional<Baseline>& baseline)
{
    run.exit_code = exit_code;
    run.energy_j = rapl.pkg_total_energy();
    run.average_power_w = rapl.pkg_average_power();
    run.time_s = rapl.total_time();
    // Takes off what the idle machine would have used in the same time: 500 J over 10 s with 20 W
    // idle leaves 300 J. The result is negative when the run drew less than the idle power. Only
    // the baseline before is used, as the one after is not measured until the runs are over.
    if (baseline) {
        run.energy_above_idle_j = run.energy_j - baseline->before.average_power_w * run.time_s;
    }
    return run;
}

void report_failed_run(const RunFigures& run, const SeriesPlan& plan, Warnings* warnings)
{
    char line[256];
    std::snprintf(line, sizeof line,
                  "wattrun: %s %d of %zu failed: the command ended with exit code %d; the series "
                  "stops here (--ignore-failure goes on)",
                  run.warmup ? "warm-up" : "run", run.number,
                  run.warmup ? plan.warmups : plan.runs, run.exit_code);
    warn(line, warnings);
}

// Call it only once baseline.after is set, as the message reads it. The change is a fraction,
// compared by size so that a fall warns like a rise; 0.25 is printed as +25%.
void report_idle_change(const Baseline& baseline, Warnings* warnings)
{
    const std::optional<double> change = idle_change(baseline);
    if (change && std::fabs(*change) > idle_change_warned) {
        char line[256];
        std::snprintf(line, sizeof line,
                      "wattrun: warning: the idle power went from %g W before the runs to %g W "
                      "after them (%+.0f%%): the machine's background changed during the "
                      "measurement",
                      baseline.before.average_power_w, baseline.after->average_power_w,
                      100 * *change);
        warn(line, warnings);
    }
}

// Prints what `print` prints with errno cleared, and keeps the errno of the first failed write to
// standard output: what the reader's end of it did (EPIPE: it went away) decides how wattrun ends.
template <typename Print>
void print_to_standard_output(SeriesOutcome& series, const Print& print)
{
    errno = 0;
    print();
    // The stream's error flag stays set, so a later print must not overwrite the first errno.
    // Output is buffered: a failure may show only at a later print or flush.
    if (series.output_errno == 0 && std::ferror(stdout) != 0) {
        series.output_errno = errno;
    }
}

// Every phase after the first starts the meter afresh; the first has the meter as it was built.
class Phases {
public:
    explicit Phases(Rapl& rapl) : rapl_(rapl) {}
    Rapl& next()
    {
        if (started_) {
            rapl_.reset();
        }
        started_ = true;
        return rapl_;
    }

private:
    // Not owned: the caller's meter, which must outlive the series.
    Rapl& rapl_;
    bool started_ = false;
};

}  // namespace

SeriesOutcome run_series(Rapl& rapl, const SignalBlock& signals, const SeriesPlan& plan,
                         const RunSettings& settings, const RunObserver& observe_run)
{
    SeriesOutcome series;
    Phases phases(rapl);
    // A baseline_s of 0 leaves series.baseline empty, which also turns off the energy above idle
    // and the baseline after.
    if (plan.baseline_s > 0) {
        const IdleOutcome idle =
            measure_idle(phases.next(), signals, plan.baseline_s, settings.interval_ms);
        series.baseline = Baseline{idle.figures, std::nullopt};
        series.ending_signal = idle.received_signal;
        if (!settings.quiet) {
            print_to_standard_output(series, [&] { print_baseline("before", idle.figures); });
        }
    }
    const std::size_t total = plan.warmups + plan.runs;
    for (std::size_t index = 0; index < total && series.ending_signal == 0; ++index) {
        RunFigures run;
        run.warmup = index < plan.warmups;
        // Warm-ups come first and each kind counts from 1: with 2 warm-ups and 3 runs, indexes 0
        // and 1 are warm-ups 1 and 2, and indexes 2 to 4 are runs 1 to 3.
        run.number = static_cast<int>(run.warmup ? index + 1 : index - plan.warmups + 1);
        // Checked before the meter is reset and the heading printed, so a signal that came between
        // runs leaves no trace of a run that never started.
        series.ending_signal = pending_ending_signal(signals);
        if (series.ending_signal != 0) {
            break;
        }
        run.trace_path = run_trace_path(settings.trace_path, run, plan.single_run());
        Rapl& meter = phases.next();
        clock_gettime(CLOCK_REALTIME, &run.started_utc);
        if (!settings.quiet) {
            print_to_standard_output(series,
                                     [&] { print_run_heading(run, plan.runs, plan.warmups); });
        }
        const CommandOutcome outcome =
            measure_command(meter, signals, settings.command, run.trace_path.c_str(),
                            settings.interval_ms, settings.warnings);
        if (!outcome.started) {
            // Set again for the caller, since the clean-up in measure_command may have changed it.
            errno = outcome.start_errno;
            series.fork_failed = true;
            return series;
        }
        run = figures_of(meter, run, outcome.exit_code, series.baseline);
        run.trace_rows = outcome.trace_rows;
        if (!settings.quiet) {
            print_to_standard_output(series, [&] {
                print_summary(summary_of(meter, outcome.exit_code));
                if (run.energy_above_idle_j) {
                    print_idle_lines(series.baseline->before.average_power_w,
                                     *run.energy_above_idle_j);
                }
            });
        }
        series.ending_signal = outcome.received_signal;
        // A single run that exits non-zero is no failure of the series: its code is just kept in
        // the run.
        const bool failed = !plan.single_run() && run.exit_code != 0 && !plan.ignore_failure;
        run.stopped = series.ending_signal != 0 || failed;
        // Called once `stopped` is settled and before the next phase resets the meter.
        if (observe_run) {
            observe_run(meter, run);
        }
        series.runs.push_back(run);
        // A signal takes precedence over a failure: a command ended by a signal passed on to it
        // also has a non-zero exit code, and the series then counts as interrupted.
        if (series.ending_signal == 0 && failed) {
            report_failed_run(run, plan, settings.warnings);
            series.end = SeriesEnd::failed;
            break;
        }
    }
    if (series.ending_signal != 0) {
        // A signal before the last run was complete: its statistics lack that run at least.
        series.end = SeriesEnd::interrupted;
    }
    if (series.baseline && series.end == SeriesEnd::complete && series.ending_signal == 0) {
        const IdleOutcome idle =
            measure_idle(phases.next(), signals, plan.baseline_s, settings.interval_ms);
        series.ending_signal = idle.received_signal;
        // A baseline cut short is not kept: `after` stays empty and no change is reported, while
        // `end` remains complete because every run was done.
        if (idle.received_signal == 0) {
            series.baseline->after = idle.figures;
            if (!settings.quiet) {
                print_to_standard_output(series, [&] { print_baseline("after", idle.figures); });
            }
            report_idle_change(*series.baseline, settings.warnings);
        }
    }
    // Also reached when the series stopped early, with `end` and the signal passed along to tell
    // so. Warm-ups do not count towards the more than one run needed.
    if (plan.runs > 1 && !settings.quiet) {
        print_to_standard_output(series, [&] {
            print_statistics(
                statistics_of(series.runs, plan.runs, series.end, series.ending_signal),
                series.baseline ? &*series.baseline : nullptr);
        });
    }
    return series;
}

}  // namespace wattrun
