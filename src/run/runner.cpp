#include "runner.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <utility>

#include "child.h"
#include "monotonic_clock.h"
#include "output.h"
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

// When the next read is due: at the tick's `deadline`, or sooner, for a refresh of the counters,
// where the interval is longer than the meter may leave them unread (Meter::refresh_period_s).
struct NextRead {
    struct timespec at;
    bool refresh = false;
};

NextRead next_read(const Meter& meter, const struct timespec& deadline, int interval_ms)
{
    const std::optional<double> period_s = meter.refresh_period_s();
    if (!period_s || *period_s * 1000 >= interval_ms) {
        return {deadline, false};
    }
    const struct timespec refresh = plus_seconds(monotonic_now(), *period_s);
    return before(refresh, deadline) ? NextRead{refresh, true} : NextRead{deadline, false};
}

// After the wait for `read`: the refresh it was for, with `measuring` false once one fails; true
// when it was for the tick.
bool tick_due(Meter& meter, const NextRead& read, bool& measuring)
{
    if (!read.refresh) {
        return true;
    }
    measuring = measuring && meter.refresh();
    return false;
}

// After the command's end: rows at the ticks until every companion has ended, which is asked
// every RunCompanions::poll_ms so that the closing sample comes within a few milliseconds of the
// last one's end. The signal that should end wattrun if one came first (the wait then ends), else
// 0.
int sample_until_companions_end(Meter& meter, const SignalBlock& signals, RunCompanions& companions,
                                TraceFile& outfile, int interval_ms, struct timespec& deadline,
                                bool& measuring)
{
    while (!companions.all_ended()) {
        struct timespec wake = after_ms(RunCompanions::poll_ms);
        const NextRead read = next_read(meter, deadline, interval_ms);
        if (before(read.at, wake)) {
            wake = read.at;
        }
        const int signal_number = sleep_until(signals, wake);
        if (signal_number != 0) {
            return signal_number;
        }
        if (!before(monotonic_now(), read.at) && tick_due(meter, read, measuring)) {
            measuring = measuring && meter.sample();
            deadline = after_ms(interval_ms);
            if (measuring) {
                outfile.write_row(trace_row_of(meter), meter.current_time());
            }
        }
    }
    return 0;
}

}  // namespace

CommandOutcome measure_command(Meter& meter, const SignalBlock& signals, char* const command[],
                               const char* trace_path, int interval_ms, Warnings* warnings,
                               RunCompanions* companions)
{
    CommandOutcome outcome;
    TraceFile outfile(trace_path, warnings);
    std::optional<GpuTraceFile> gpu_trace;
    if (meter.gpu_count() > 0) {
        if (const std::optional<std::string> gpu_path = gpu_trace_path(trace_path)) {
            gpu_trace.emplace(gpu_path->c_str(), meter, warnings);
        }
    }
    Child child(signals);
    struct timespec deadline = after_ms(interval_ms);
    if (companions != nullptr) {
        companions->run_starts();
    }
    if (!child.start(command)) {
        outcome.start_errno = errno;
        return outcome;
    }
    outcome.started = true;
    // Ticks start at least the interval apart, counted from the previous sample so that the time
    // spent writing a row does not pile up as drift. A register that fails stops the sampling,
    // not the watch: the command is still waited for, and the summary covers what was measured.
    bool measuring = true;
    for (;;) {
        const NextRead read = next_read(meter, deadline, interval_ms);
        if (child.ended_before(read.at)) {
            break;
        }
        if (!tick_due(meter, read, measuring)) {
            continue;
        }
        measuring = measuring && meter.sample();
        deadline = after_ms(interval_ms);
        if (measuring) {
            outfile.write_row(trace_row_of(meter), meter.current_time());
            if (gpu_trace) {
                gpu_trace->write_row(meter, meter.total_time(), meter.current_time());
            }
        }
    }
    // A signal that ends wattrun, passed on to the command, ends the run with it: the companions
    // are not waited for.
    int companions_signal = 0;
    if (companions != nullptr && child.received_signal() == 0) {
        companions_signal = sample_until_companions_end(meter, signals, *companions, outfile,
                                                        interval_ms, deadline, measuring);
    }
    // The closing sample: the summary ends where the command ended (and its companions), not at
    // the next tick.
    measuring = measuring && meter.sample();
    if (measuring) {
        outfile.write_closing_row(trace_row_of(meter), meter.current_time());
        if (gpu_trace) {
            gpu_trace->write_closing_row(meter, meter.total_time(), meter.current_time());
        }
    }
    outfile.close();
    if (gpu_trace) {
        gpu_trace->close();
        outcome.gpu_trace_rows = gpu_trace->rows();
    }
    outcome.stopped_early = !measuring;
    outcome.trace_rows = outfile.rows();
    outcome.exit_code = child.exit_code();
    outcome.received_signal =
        child.received_signal() != 0 ? child.received_signal() : companions_signal;
    return outcome;
}

IdleOutcome measure_idle(Meter& meter, const SignalBlock& signals, double seconds, int interval_ms)
{
    IdleOutcome outcome;
    const struct timespec end = plus_seconds(monotonic_now(), seconds);
    struct timespec deadline = after_ms(interval_ms);
    bool measuring = true;
    // At least one sample, however late this process runs: its caller counts on a reading.
    bool sampled = false;
    while (outcome.received_signal == 0 && (!sampled || before(monotonic_now(), end))) {
        if (before(end, deadline)) {
            deadline = end;
        }
        const NextRead read = next_read(meter, deadline, interval_ms);
        outcome.received_signal = sleep_until(signals, read.at);
        if (outcome.received_signal == 0 && !tick_due(meter, read, measuring)) {
            if (!measuring) {
                outcome.meter_failed = true;
                break;
            }
            continue;
        }
        if (!meter.sample()) {
            outcome.meter_failed = true;
            break;
        }
        sampled = true;
        deadline = after_ms(interval_ms);
    }
    outcome.figures = {meter.total_energy(Domain::package), meter.average_power(Domain::package),
                       meter.total_time()};
    for (GpuSummary& gpu : gpu_summaries_of(meter)) {
        outcome.gpus.push_back(std::move(gpu.figures));
    }
    return outcome;
}

std::optional<Stall> stall_of(const Meter& meter, int interval_ms)
{
    // A gap beyond this many intervals, and beyond half a second (which a loaded machine's
    // scheduler can take), means the machine or wattrun was stalled.
    constexpr double stall_intervals = 3;
    constexpr double stall_slack_s = 0.5;
    Stall stall;
    stall.gap_s = meter.longest_unread_s();
    stall.interval_s = interval_ms / 1000.0;
    // The reads come every interval, or every refresh period where that is shorter.
    const double read_every_s =
        std::min(stall.interval_s, meter.refresh_period_s().value_or(stall.interval_s));
    if (stall.gap_s <= std::max(stall_intervals * read_every_s, read_every_s + stall_slack_s)) {
        return std::nullopt;
    }
    // At the highest of the package's maximum power and the run's own: a stall longer than
    // the counter's wrap at that power loses whole wraps of energy.
    stall.package_w = std::max(meter.highest_power_w() / static_cast<double>(std::max<std::size_t>(
                                                             meter.package_count(), 1)),
                               0.0);
    stall.wrap_s = meter.source().shortest_wrap_s(stall.package_w);
    stall.energy_may_be_lost = stall.wrap_s && stall.gap_s > *stall.wrap_s;
    return stall;
}

std::vector<std::size_t> unmoved_gpu_counters(const RunFigures& run)
{
    std::vector<std::size_t> unmoved;
    for (std::size_t gpu = 0; gpu < run.gpus.size(); ++gpu) {
        const GpuFigures& figures = run.gpus[gpu];
        if (!figures.estimate && !figures.partial && figures.energy_j == 0) {
            unmoved.push_back(gpu);
        }
    }
    return unmoved;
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
RunFigures figures_of(const Meter& meter, RunFigures run, int exit_code,
                      const std::optional<Baseline>& baseline)
{
    run.exit_code = exit_code;
    run.energy_j = meter.total_energy(Domain::package);
    run.average_power_w = meter.average_power(Domain::package);
    run.time_s = meter.total_time();
    run.longest_interval_s = meter.longest_interval_s();
    run.gpus.clear();
    for (GpuSummary& gpu : gpu_summaries_of(meter)) {
        run.gpus.push_back(std::move(gpu.figures));
    }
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
                  run.warmup ? "warm-up" : "run", run.number, run.warmup ? plan.warmups : plan.runs,
                  run.exit_code);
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

// After a run in which a GPU's counter read 0 J: one warning that says so, for that GPU.
void report_unmoved_gpu_counters(const Meter& meter, const RunFigures& run, Warnings* warnings)
{
    for (const std::size_t gpu : unmoved_gpu_counters(run)) {
        const GpuInfo& info = meter.gpu_info(gpu);
        char line[512];
        std::snprintf(line, sizeof line,
                      "wattrun: warning: GPU %u (%s) reads 0 J over %g s: its energy counter "
                      "moves only every so often (NVIDIA's about every 100 ms), so a run this "
                      "short can read nothing; measure a longer one, or repeat it with -r",
                      info.index, info.name.c_str(), run.time_s);
        warn(line, warnings);
    }
}

// After a run whose samples were far apart: one warning that says how far, and whether the
// package counter can have wrapped more than once unseen meanwhile.
void report_stall(const Meter& meter, RunFigures& run, int interval_ms, Warnings* warnings)
{
    const std::optional<Stall> stall = stall_of(meter, interval_ms);
    if (!stall) {
        return;
    }
    run.energy_may_be_lost = stall->energy_may_be_lost;
    char line[320];
    int length = std::snprintf(line, sizeof line,
                               "wattrun: warning: the counters were not read for %.3g s (the "
                               "interval is %g s): the machine or wattrun was stalled",
                               stall->gap_s, stall->interval_s);
    if (stall->energy_may_be_lost && length > 0 && static_cast<std::size_t>(length) < sizeof line) {
        std::snprintf(line + length, sizeof line - static_cast<std::size_t>(length),
                      ", longer than the %.3g s in which the package counter can wrap at %.0f W: "
                      "energy may have been lost",
                      *stall->wrap_s, stall->package_w);
    }
    warn(line, warnings);
}

// Every phase after the first starts the meter afresh; the first has the meter as it was reset
// at set-up. False, after the meter's failure lines, when the reset could not sample.
class Phases {
public:
    explicit Phases(Meter& meter) : meter_(meter) {}
    [[nodiscard]] bool next()
    {
        const bool ready = !started_ || meter_.reset();
        started_ = true;
        return ready;
    }
    [[nodiscard]] Meter& meter() { return meter_; }

private:
    Meter& meter_;
    bool started_ = false;
};

// One series from its first phase to its statistics; run_series below is its order.
class Series {
public:
    Series(Meter& meter, const SignalBlock& signals, const SeriesPlan& plan,
           const RunSettings& settings, const RunObserver& observe_run)
        : phases_(meter),
          signals_(signals),
          plan_(plan),
          settings_(settings),
          observe_run_(observe_run)
    {
    }

    SeriesOutcome& outcome() { return series_; }

    // The idle machine before the runs; a signal or a failed sample during it ends the series.
    void baseline_before()
    {
        const std::optional<IdleOutcome> idle = idle_phase();
        if (!idle) {
            return;
        }
        series_.baseline = Baseline{idle->figures, std::nullopt, idle->gpus, {}};
        series_.ending_signal = idle->received_signal;
        print([&] {
            print_baseline("before", idle->figures);
            print_gpu_baseline(gpu_summaries_of(phases_.meter()), idle->gpus);
        });
        warn_of_empty_baseline("before", idle->figures, settings_.warnings);
    }

    // The idle machine after the runs, and whether its background held. A signal during it
    // leaves the series interrupted: its statistics stand, its idle power after does not.
    void baseline_after()
    {
        const std::optional<IdleOutcome> idle = idle_phase();
        if (!idle) {
            return;
        }
        series_.ending_signal = idle->received_signal;
        if (idle->received_signal != 0) {
            series_.end = SeriesEnd::interrupted;
            return;
        }
        series_.baseline->after = idle->figures;
        series_.baseline->gpus_after = idle->gpus;
        print([&] {
            print_baseline("after", idle->figures);
            print_gpu_baseline(gpu_summaries_of(phases_.meter()), idle->gpus);
        });
        warn_of_empty_baseline("after", idle->figures, settings_.warnings);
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
        if (!phases_.next()) {
            stop_at_meter_failure();
            return false;
        }
        Meter& meter = phases_.meter();
        clock_gettime(CLOCK_REALTIME, &run.started_utc);
        print([&] { print_run_heading(run, plan_.runs, plan_.warmups); });
        const CommandOutcome outcome =
            measure_command(meter, signals_, settings_.command, trace_path.c_str(),
                            settings_.interval_ms, settings_.warnings, settings_.companions);
        if (!outcome.started) {
            series_.fork_failed = true;
            series_.fork_errno = outcome.start_errno;
            return false;
        }
        run = figures_of(meter, run, outcome.exit_code, series_.baseline);
        run.trace_rows = outcome.trace_rows;
        run.gpu_trace_rows = outcome.gpu_trace_rows;
        print([&] { print_run_summary(meter, run); });
        report_stall(meter, run, settings_.interval_ms, settings_.warnings);
        if (outcome.stopped_early) {
            report_stopped_early(meter.total_time());
            series_.end = SeriesEnd::meter_failed;
        } else {
            report_unmoved_gpu_counters(meter, run, settings_.warnings);
        }
        return record(meter, run, outcome.received_signal) && !outcome.stopped_early;
    }

    void statistics()
    {
        print([&] {
            const SeriesStatistics statistics =
                statistics_of(series_.runs, plan_.runs, series_.end, series_.ending_signal);
            print_statistics(statistics, series_.baseline ? &*series_.baseline : nullptr);
            print_gpu_statistics(statistics, gpu_summaries_of(phases_.meter()));
        });
    }

private:
    // The idle machine over the baseline's time; empty when a sample failed, which ends the
    // series.
    std::optional<IdleOutcome> idle_phase()
    {
        if (!phases_.next()) {
            stop_at_meter_failure();
            return std::nullopt;
        }
        const IdleOutcome idle =
            measure_idle(phases_.meter(), signals_, plan_.baseline_s, settings_.interval_ms);
        if (idle.meter_failed) {
            stop_at_meter_failure();
            return std::nullopt;
        }
        return idle;
    }

    // A sample failed outside a run (a baseline, or the reset before a phase): nothing of the
    // phase counts, and the series ends with what its whole runs measured.
    void stop_at_meter_failure()
    {
        report_stopped_early(phases_.meter().total_time());
        series_.end = SeriesEnd::meter_failed;
    }

    // The summary, and with a baseline the idle power and the energy above it.
    void print_run_summary(const Meter& meter, const RunFigures& run) const
    {
        print_summary(summary_of(meter, run.exit_code));
        if (run.energy_above_idle_j) {
            print_idle_lines(series_.baseline->before.average_power_w, *run.energy_above_idle_j);
        }
        print_gpu_summary(gpu_summaries_of(meter), run.energy_j);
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

    Phases phases_;
    const SignalBlock& signals_;
    const SeriesPlan& plan_;
    const RunSettings& settings_;
    const RunObserver& observe_run_;
    SeriesOutcome series_;
};

}  // namespace

SeriesOutcome run_series(Meter& meter, const SignalBlock& signals, const SeriesPlan& plan,
                         const RunSettings& settings, const RunObserver& observe_run)
{
    Series series(meter, signals, plan, settings, observe_run);
    if (plan.baseline_s > 0) {
        series.baseline_before();
    }
    const std::size_t total = plan.warmups + plan.runs;
    for (std::size_t index = 0; index < total && series.outcome().ending_signal == 0 &&
                                series.outcome().end == SeriesEnd::complete;
         ++index) {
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

}  // namespace wattrun
