// wattrun: runs a command and measures the energy the processor uses meanwhile. Its exit statuses
// and the command's exit codes are in exit_status.h, its command line in options.h; a series of
// runs (-r, --warmup, -b) is runner.h's.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>

#include "exit_status.h"
#include "json_result.h"
#include "options.h"
#include "privilege.h"
#include "rapl.h"
#include "runner.h"
#include "signal_block.h"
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

}  // namespace

int main(int argc, char* argv[])
{
    wattrun::open_closed_standard_descriptors();

    const wattrun::CommandLine command_line = wattrun::parse_command_line(argc, argv);
    if (command_line.exit_status) {
        return *command_line.exit_status;
    }
    const wattrun::Options& options = command_line.options;

    wattrun::Warnings warnings;
    const auto rapl = std::make_unique<Rapl>(MeterReport{!options.quiet, &warnings});

    // The device is open; nothing else needs the privilege that opened it. The trace, the result
    // and the command belong to the caller.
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
    wattrun::RunSettings settings;
    settings.command = options.command;
    settings.trace_path = options.trace_path;
    settings.interval_ms = options.interval_ms;
    settings.quiet = options.quiet;
    settings.warnings = &warnings;
    wattrun::SeriesRecord record;
    const wattrun::SeriesOutcome series = wattrun::run_series(
        *rapl, signals, plan_of(options), settings,
        [&](const Rapl& meter, const wattrun::RunFigures& run) {
            if (options.json_path != nullptr) {
                wattrun::RunResult result = wattrun::measured_run(
                    meter, options, run.started_utc, run.exit_code, run.trace_rows, warnings);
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
        status = wattrun::exit_msr_failed;
    }
    // A result is a measurement of whole commands: a stopped one leaves none, as every other
    // failure of wattrun's own does.
    if (options.json_path != nullptr && !record.runs.empty() &&
        series.end != wattrun::SeriesEnd::meter_failed) {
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
