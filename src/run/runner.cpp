#include "runner.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include "child.h"
#include "kernel_meter.h"
#include "monotonic_clock.h"
#include "output.h"
#include "rapl.h"
#include "trace.h"

namespace wattrun {
namespace {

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

template <typename Meter>
CommandOutcome measure_command(Meter& meter, const SignalBlock& signals, char* const command[],
                               const char* trace_path, int interval_ms, Warnings* warnings)
{
    CommandOutcome outcome;
    TraceFile outfile(trace_path, warnings);
    Child child(signals);
    struct timespec deadline = after_ms(interval_ms);
    if (!child.start(command)) {
        outcome.start_errno = errno;
        return outcome;
    }
    outcome.started = true;
    // Ticks start at least the interval apart, counted from the previous sample so that the time
    // spent writing a row does not pile up as drift. A register that fails stops the sampling,
    // not the watch: the command is still waited for, and the summary covers what was measured.
    bool measuring = true;
    while (!child.ended_before(deadline)) {
        measuring = measuring && meter.sample();
        deadline = after_ms(interval_ms);
        if (measuring) {
            outfile.write_row(trace_row_of(meter), meter.current_time());
        }
    }
    // The closing sample: the summary ends where the command ended, not at the next tick.
    measuring = measuring && meter.sample();
    if (measuring) {
        outfile.write_closing_row(trace_row_of(meter), meter.current_time());
    }
    outfile.close();
    outcome.stopped_early = !measuring;
    outcome.trace_rows = outfile.rows();
    outcome.exit_code = child.exit_code();
    outcome.received_signal = child.received_signal();
    return outcome;
}

template <typename Meter>
IdleOutcome measure_idle(Meter& meter, const SignalBlock& signals, double seconds, int interval_ms)
{
    IdleOutcome outcome;
    const struct timespec end = plus_seconds(monotonic_now(), seconds);
    while (outcome.received_signal == 0 && before(monotonic_now(), end)) {
        struct timespec deadline = after_ms(interval_ms);
        if (before(end, deadline)) {
            deadline = end;
        }
        outcome.received_signal = sleep_until(signals, deadline);
        meter.sample();
    }
    outcome.figures = {meter.pkg_total_energy(), meter.pkg_average_power(), meter.total_time()};
    return outcome;
}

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
template <typename Meter>
RunFigures figures_of(const Meter& meter, RunFigures run, int exit_code,
                      const std::optional<Baseline>& baseline)
{
    run.exit_code = exit_code;
    run.energy_j = meter.pkg_total_energy();
    run.average_power_w = meter.pkg_average_power();
    run.time_s = meter.total_time();
    if (baseline && has_idle_power(baseline->before)) {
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

// Every phase after the first starts the meter afresh; the first has the meter as it was built.
template <typename Meter>
class Phases {
public:
    explicit Phases(Meter& meter) : meter_(meter) {}
    Meter& next()
    {
        if (started_) {
            meter_.reset();
        }
        started_ = true;
        return meter_;
    }

private:
    Meter& meter_;
    bool started_ = false;
};

// One series from its first phase to its statistics; run_series below is its order.
template <typename Meter>
class Series {
public:
    Series(Meter& meter, const SignalBlock& signals, const SeriesPlan& plan,
           const RunSettings& settings, const RunObserver<Meter>& observe_run)
        : phases_(meter), signals_(signals), plan_(plan), settings_(settings), observe_run_(observe_run)
    {
    }

    SeriesOutcome& outcome() { return series_; }

    // The idle machine before the runs; a signal during it ends the series.
    void baseline_before()
    {
        const IdleOutcome idle = idle_phase();
        series_.baseline = Baseline{idle.figures, std::nullopt};
        series_.ending_signal = idle.received_signal;
        print([&] { print_baseline("before", idle.figures); });
        warn_of_empty_baseline("before", idle.figures, settings_.warnings);
    }

    // The idle machine after the runs, and whether its background held.
    void baseline_after()
    {
        const IdleOutcome idle = idle_phase();
        series_.ending_signal = idle.received_signal;
        if (idle.received_signal != 0) {
            return;
        }
        series_.baseline->after = idle.figures;
        print([&] { print_baseline("after", idle.figures); });
        warn_of_empty_baseline("after", idle.figures, settings_.warnings);
        report_idle_change(*series_.baseline, settings_.warnings);
    }

    // The run of position `index` (warm-ups first). False when the series ends with it: it
    // failed, a signal came, or the fork failed.
    bool run(std::size_t index)
    {
        RunFigures run;
        run.warmup = index < plan_.warmups;
        run.number = static_cast<int>(run.warmup ? index + 1 : index - plan_.warmups + 1);
        series_.ending_signal = pending_ending_signal(signals_);
        if (series_.ending_signal != 0) {
            return false;
        }
        const std::string trace_path =
            run_trace_path(settings_.trace_path, run, plan_.single_run());
        Meter& meter = phases_.next();
        clock_gettime(CLOCK_REALTIME, &run.started_utc);
        print([&] { print_run_heading(run, plan_.runs, plan_.warmups); });
        const CommandOutcome outcome =
            measure_command(meter, signals_, settings_.command, trace_path.c_str(),
                            settings_.interval_ms, settings_.warnings);
        if (!outcome.started) {
            series_.fork_failed = true;
            series_.fork_errno = outcome.start_errno;
            return false;
        }
        run = figures_of(meter, run, outcome.exit_code, series_.baseline);
        run.trace_rows = outcome.trace_rows;
        print([&] { print_run_summary(meter, run); });
        if (outcome.stopped_early) {
            report_stopped_early(meter.total_time());
            series_.end = SeriesEnd::meter_failed;
        }
        return record(meter, run, outcome.received_signal) && !outcome.stopped_early;
    }

    void statistics()
    {
        print([&] {
            print_statistics(
                statistics_of(series_.runs, plan_.runs, series_.end, series_.ending_signal),
                series_.baseline ? &*series_.baseline : nullptr);
        });
    }

private:
    IdleOutcome idle_phase()
    {
        return measure_idle(phases_.next(), signals_, plan_.baseline_s, settings_.interval_ms);
    }

    // The summary as ever, and with a baseline the idle power and the energy above it.
    void print_run_summary(const Meter& meter, const RunFigures& run) const
    {
        print_summary(summary_of(meter, run.exit_code));
        if (run.energy_above_idle_j) {
            print_idle_lines(series_.baseline->before.average_power_w, *run.energy_above_idle_j);
        }
    }

    // Keeps the run; false when it ends the series.
    bool record(const Meter& meter, RunFigures& run, int received_signal)
    {
        series_.ending_signal = received_signal;
        const bool failed = !plan_.single_run() && run.exit_code != 0 && !plan_.ignore_failure;
        run.stopped = received_signal != 0 || failed || series_.end == SeriesEnd::meter_failed;
        if (observe_run_) {
            observe_run_(meter, run);
        }
        series_.runs.push_back(run);
        if (received_signal == 0 && failed && series_.end == SeriesEnd::complete) {
            report_failed_run(run, plan_, settings_.warnings);
            series_.end = SeriesEnd::failed;
        }
        return !run.stopped;
    }

    // Prints what `print` prints with errno cleared, unless quiet, and keeps the errno of the
    // first failed write to standard output: what the reader's end of it did (EPIPE: it went
    // away) decides how wattrun ends.
    template <typename Print>
    void print(const Print& print_lines)
    {
        if (settings_.quiet) {
            return;
        }
        errno = 0;
        print_lines();
        if (series_.output_errno == 0 && std::ferror(stdout) != 0) {
            series_.output_errno = errno;
        }
    }

    Phases<Meter> phases_;
    const SignalBlock& signals_;
    const SeriesPlan& plan_;
    const RunSettings& settings_;
    const RunObserver<Meter>& observe_run_;
    SeriesOutcome series_;
};

}  // namespace

template <typename Meter>
SeriesOutcome run_series(Meter& meter, const SignalBlock& signals, const SeriesPlan& plan,
                         const RunSettings& settings, const RunObserver<Meter>& observe_run)
{
    Series<Meter> series(meter, signals, plan, settings, observe_run);
    if (plan.baseline_s > 0) {
        series.baseline_before();
    }
    const std::size_t total = plan.warmups + plan.runs;
    for (std::size_t index = 0; index < total && series.outcome().ending_signal == 0; ++index) {
        if (!series.run(index)) {
            break;
        }
    }
    SeriesOutcome& outcome = series.outcome();
    if (outcome.fork_failed) {
        return outcome;
    }
    if (outcome.ending_signal != 0 && outcome.end == SeriesEnd::complete) {
        // A signal before the last run was complete: its statistics lack that run at least.
        outcome.end = SeriesEnd::interrupted;
    }
    if (outcome.baseline && outcome.end == SeriesEnd::complete) {
        series.baseline_after();
    }
    if (plan.runs > 1) {
        series.statistics();
    }
    return outcome;
}

template SeriesOutcome run_series<Rapl>(Rapl&, const SignalBlock&, const SeriesPlan&,
                                        const RunSettings&, const RunObserver<Rapl>&);
template SeriesOutcome run_series<KernelMeter>(KernelMeter&, const SignalBlock&,
                                               const SeriesPlan&, const RunSettings&,
                                               const RunObserver<KernelMeter>&);

}  // namespace wattrun
