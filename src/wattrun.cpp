// wattrun: runs a command and measures the energy the processor uses meanwhile. Its exit statuses
// and the command's exit codes are in exit_status.h, its command line in options.h; a series of
// runs (-r, --warmup, -b) is runner.h's, and the choice of energy source source_choice.h's.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "exit_status.h"
#include "gpu_selection.h"
#include "json_result.h"
#include "meter.h"
#include "options.h"
#include "privilege.h"
#include "probe.h"
#include "processor.h"
#include "topology.h"
#include "runner.h"
#include "signal_block.h"
#include "source_choice.h"
#include "standard_streams.h"
#include "warnings.h"

namespace {

void report_unwritable_result(const char* path)
{
    std::fprintf(stderr, "wattrun: cannot write %s: %s\n", path, std::strerror(errno));
}

wattrun::SeriesPlan plan_of(const wattrun::Options& options)
{
    wattrun::SeriesPlan plan;
    plan.runs = options.runs;
    plan.warmups = options.warmups;
    plan.ignore_failure = options.ignore_failure;
    plan.baseline_s = options.baseline_s;
    return plan;
}

wattrun::RunSettings settings_of(const wattrun::Options& options, wattrun::Warnings& warnings)
{
    wattrun::RunSettings settings;
    settings.command = options.command;
    settings.trace_path = options.trace_path;
    settings.interval_ms = options.interval_ms;
    settings.quiet = options.quiet;
    settings.warnings = &warnings;
    return settings;
}

// What wattrun ends with when the series has ended as it should: 0, or with -x the command's
// exit code (of the last counted run); 1 when a run of a series failed.
int status_of(const wattrun::Options& options, const wattrun::SeriesOutcome& series)
{
    if (series.end == wattrun::SeriesEnd::failed) {
        return wattrun::exit_runner_failed;
    }
    if (!options.exit_with_command_code || series.runs.empty()) {
        return wattrun::exit_command_ran;
    }
    return series.runs.back().exit_code;
}

// The run, once the meter is set up: privilege dropped, the series of runs (one without -r), its
// statistics and the result.
int measure(wattrun::Meter& meter, const wattrun::Processor& processor,
            const wattrun::Options& options, wattrun::Warnings& warnings)
{
    // The meter's descriptors are open; nothing else needs the privilege that opened them. The
    // trace, the result and the command belong to the caller.
    if (wattrun::runs_elevated() && !wattrun::drop_privilege()) {
        std::fprintf(stderr, "wattrun: cannot drop privileges: %s\n", std::strerror(errno));
        return wattrun::exit_runner_failed;
    }
    if (options.json_path != nullptr && !wattrun::can_write_result_at(options.json_path)) {
        report_unwritable_result(options.json_path);
        return wattrun::exit_runner_failed;
    }

    // From here to the end the signals of the plan (child.cpp) queue up instead of ending us.
    const wattrun::SignalBlock signals;
    // The GPUs, now that no privilege is left for their vendors' libraries to run with, and with
    // the signals blocked that the threads those libraries start inherit. Beside the package
    // from the first phase on: the meter is reset again to prime them.
    int gpu_status = 0;
    std::vector<std::unique_ptr<wattrun::Gpu>> gpus =
        wattrun::open_gpus(options.gpu, &warnings, gpu_status);
    if (gpu_status != 0) {
        return gpu_status;
    }
    if (!gpus.empty()) {
        meter.add_gpus(std::move(gpus), &warnings);
        if (!meter.reset()) {
            return wattrun::exit_meter_failed;
        }
    }
    const wattrun::ResultSettings result_settings{options.command, options.interval_ms,
                                                  &processor};
    wattrun::SeriesRecord record;
    const wattrun::SeriesOutcome series = wattrun::run_series(
        meter, signals, plan_of(options), settings_of(options, warnings),
        [&](const wattrun::Meter& measured, const wattrun::RunFigures& run) {
            if (options.json_path != nullptr) {
                wattrun::RunResult result =
                    wattrun::measured_run(measured, result_settings, run.started_utc,
                                          run.exit_code, run.trace_rows, warnings);
                result.trace_path = run.trace_path;
                record.runs.push_back({run, std::move(result)});
            }
        });
    if (series.fork_failed) {
        std::fputs("fork failed\n", stderr);
        std::fprintf(stderr, "wattrun: cannot start '%s': %s\n", options.command[0],
                     std::strerror(series.fork_errno));
        return wattrun::exit_runner_failed;
    }

    int status = status_of(options, series);
    int ending_signal = series.ending_signal;
    const int summary_errno = wattrun::standard_output_error(series.output_errno);
    if (summary_errno == EPIPE) {
        // The reader has gone away, as a pager that was quit: end as any writer to it would.
        ending_signal = ending_signal != 0 ? ending_signal : SIGPIPE;
    } else if (summary_errno != 0) {
        std::fprintf(stderr, "wattrun: cannot write the summary to standard output: %s\n",
                     std::strerror(summary_errno));
        status = wattrun::exit_runner_failed;
    }
    if (series.end == wattrun::SeriesEnd::meter_failed) {
        status = wattrun::exit_meter_failed;
    }
    // What was measured is kept, a series cut short by a failure or a signal included: the
    // result says how it ended, and its statistics are of the whole runs.
    if (options.json_path != nullptr && !record.runs.empty()) {
        record.statistics =
            wattrun::statistics_of(series.runs, options.runs, series.end, series.ending_signal);
        record.baseline = series.baseline;
        record.baseline_s = options.baseline_s;
        record.warnings = warnings.lines;
        if (!wattrun::write_json_result(options.json_path, record)) {
            report_unwritable_result(options.json_path);
            status = wattrun::exit_runner_failed;
        }
    }
    if (ending_signal != 0) {
        wattrun::end_by_signal(ending_signal);
    }
    return status;
}

// Sets up the source that --source asks for (the first that works without it), then measures
// with a meter over it. Every failure returns here with its status, before the command starts.
int measure_with_source(const wattrun::Options& options)
{
    wattrun::Warnings warnings;
    const wattrun::Processor processor = wattrun::read_processor();
    const wattrun::MeterReport report{!options.quiet, &warnings};
    int failure_status = wattrun::exit_meter_failed;
    std::unique_ptr<wattrun::EnergySource> source = wattrun::open_source(
        options.source, processor, wattrun::read_topology(), report, failure_status);
    if (!source) {
        return failure_status;
    }
    wattrun::Meter meter(std::move(source));
    if (!meter.reset()) {
        return wattrun::exit_meter_failed;
    }
    return measure(meter, processor, options, warnings);
}

}  // namespace

int main(int argc, char* argv[])
{
    wattrun::open_closed_standard_descriptors();

    const wattrun::CommandLine command_line = wattrun::parse_command_line(argc, argv);
    if (command_line.exit_status) {
        return *command_line.exit_status;
    }
    const wattrun::Options& options = command_line.options;
    if (options.probe) {
        const int status = wattrun::run_probe();
        // The GPUs' libraries run without the privilege that reading the sources may have needed.
        if (wattrun::runs_elevated() && !wattrun::drop_privilege()) {
            std::fprintf(stderr, "wattrun: cannot drop privileges: %s\n", std::strerror(errno));
            return wattrun::exit_runner_failed;
        }
        if (options.gpu.mode != wattrun::GpuMode::none) {
            wattrun::probe_gpus();
        }
        return status;
    }
    return measure_with_source(options);
}
