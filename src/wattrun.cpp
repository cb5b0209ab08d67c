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

#include "exit_status.h"
#include "json_result.h"
#include "kernel_meter.h"
#include "options.h"
#include "privilege.h"
#include "probe.h"
#include "processor.h"
#include "rapl.h"
#include "runner.h"
#include "signal_block.h"
#include "source_choice.h"
#include "standard_streams.h"
#include "topology.h"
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
// statistics and the result. `Meter` is Rapl (the msr device) or KernelMeter (perf, powercap),
// which read alike.
template <typename Meter>
int measure(Meter& meter, const wattrun::Options& options, const wattrun::Processor& processor,
            wattrun::Warnings& warnings)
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
    wattrun::SeriesRecord record;
    const wattrun::SeriesOutcome series = wattrun::run_series<Meter>(
        meter, signals, plan_of(options), settings_of(options, warnings),
        [&](const Meter& measured, const wattrun::RunFigures& run) {
            if (options.json_path != nullptr) {
                wattrun::RunResult result = wattrun::measured_run(
                    measured, {options.command, options.interval_ms, &processor}, run.started_utc, run.exit_code, run.trace_rows, warnings);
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

// The CPUs the msr meter reads on `processor`, read once for the check of its device and for
// the meter itself.
wattrun::Topology topology_read_by_msr(const wattrun::Processor& processor)
{
    return wattrun::read_topology(wattrun::scopes_of(wattrun::register_set_of(processor)));
}

int measure_with_msr(const wattrun::Options& options, const wattrun::Processor& processor,
                     const wattrun::Topology& topology)
{
    wattrun::Warnings warnings;
    const auto rapl =
        std::make_unique<Rapl>(processor, topology, MeterReport{!options.quiet, &warnings});
    return measure(*rapl, options, processor, warnings);
}

int measure_with(wattrun::KernelMeter& meter, const wattrun::Options& options,
                 const wattrun::Processor& processor)
{
    wattrun::Warnings warnings;
    if (!meter.start(MeterReport{!options.quiet, &warnings})) {
        return wattrun::exit_msr_failed;
    }
    return measure(meter, options, processor, warnings);
}

// --source=perf or powercap: that source or nothing, its own line and status when it fails.
int measure_with_named(wattrun::SourceKind kind, const wattrun::Options& options,
                       const wattrun::Processor& processor)
{
    wattrun::KernelMeter meter;
    if (!meter.open(kind, processor)) {
        std::fprintf(stderr, "%s\n", meter.failure().c_str());
        return wattrun::exit_msr_failed;
    }
    return measure_with(meter, options, processor);
}

// --source=auto: msr as always where its device can be used, else the first kernel source that
// can. When none can, the msr meter's own lines and status, then the others' lines.
int measure_with_first_working(const wattrun::Options& options,
                               const wattrun::Processor& processor)
{
    const wattrun::Topology topology = topology_read_by_msr(processor);
    const std::optional<wattrun::MsrFailure> msr_failure =
        wattrun::check_msr_device(processor, topology);
    if (!msr_failure) {
        return measure_with_msr(options, processor, topology);
    }
    std::string failures;
    if (const auto meter = wattrun::open_kernel_source(processor, failures)) {
        return measure_with(*meter, options, processor);
    }
    const int status = wattrun::report(*msr_failure, MeterReport{!options.quiet, nullptr});
    std::fputs(failures.c_str(), stderr);
    std::fputs(wattrun::probe_pointer, stderr);
    return status;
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
        return wattrun::run_probe();
    }
    // The processor's identity, read once for every part of set-up and for the result.
    const wattrun::Processor processor = wattrun::read_processor();
    if (!options.source) {
        return measure_with_first_working(options, processor);
    }
    if (*options.source == wattrun::SourceKind::msr) {
        return measure_with_msr(options, processor, topology_read_by_msr(processor));
    }
    return measure_with_named(*options.source, options, processor);
}
