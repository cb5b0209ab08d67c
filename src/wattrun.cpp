// wattrun: runs a command and measures the energy the processor uses meanwhile. Its exit statuses
// and the command's exit codes are in exit_status.h, its command line in options.h.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>

#include "child.h"
#include "exit_status.h"
#include "json_result.h"
#include "kernel_meter.h"
#include "options.h"
#include "output.h"
#include "privilege.h"
#include "probe.h"
#include "processor.h"
#include "rapl.h"
#include "signal_block.h"
#include "source_choice.h"
#include "standard_streams.h"
#include "trace.h"
#include "warnings.h"

namespace {

struct timespec after_ms(int milliseconds)
{
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    t.tv_sec += milliseconds / 1000;
    t.tv_nsec += static_cast<long>(milliseconds % 1000) * 1000000L;
    if (t.tv_nsec >= 1000000000L) {
        t.tv_nsec -= 1000000000L;
        ++t.tv_sec;
    }
    return t;
}

void report_unwritable_result(const char* path)
{
    std::fprintf(stderr, "wattrun: cannot write %s: %s\n", path, std::strerror(errno));
}

// The run, once the meter is set up: privilege dropped, the trace opened, the command started and
// sampled every tick until it ends, then the summary and the result. `Meter` is Rapl (the msr
// device) or KernelMeter (perf, powercap), which read alike.
template <typename Meter>
int measure(Meter& meter, const wattrun::Options& options, wattrun::Warnings& warnings,
            const struct timespec& started_utc)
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

    wattrun::TraceFile outfile(options.trace_path, &warnings);
    // From here to the end the signals of the plan (child.cpp) queue up instead of ending us.
    const wattrun::SignalBlock signals;
    wattrun::Child child(signals);
    struct timespec deadline = after_ms(options.interval_ms);
    if (!child.start(options.command)) {
        const int fork_errno = errno;
        std::fputs("fork failed\n", stderr);
        std::fprintf(stderr, "wattrun: cannot start '%s': %s\n", options.command[0],
                     std::strerror(fork_errno));
        return wattrun::exit_runner_failed;
    }

    // Ticks start at least the interval apart, counted from the previous sample so that the time
    // spent writing a row does not pile up as drift. A source that fails stops the sampling, not
    // the watch: the command is still waited for, and the summary covers what was measured.
    bool measuring = true;
    while (!child.ended_before(deadline)) {
        measuring = measuring && meter.sample();
        deadline = after_ms(options.interval_ms);
        if (measuring) {
            outfile.write_row(wattrun::trace_row_of(meter), meter.current_time());
        }
    }
    // The closing sample: the summary ends where the command ended, not at the next tick.
    measuring = measuring && meter.sample();
    if (measuring) {
        outfile.write_closing_row(wattrun::trace_row_of(meter), meter.current_time());
    }
    outfile.close();

    int status = options.exit_with_command_code ? child.exit_code() : wattrun::exit_command_ran;
    errno = 0;
    if (!options.quiet) {
        wattrun::print_summary(wattrun::summary_of(meter, child.exit_code()));
    }
    int ending_signal = child.received_signal();
    const int summary_errno = wattrun::standard_output_error(errno);
    if (summary_errno == EPIPE) {
        // The reader has gone away, as a pager that was quit: end as any writer to it would.
        ending_signal = ending_signal != 0 ? ending_signal : SIGPIPE;
    } else if (summary_errno != 0) {
        std::fprintf(stderr, "wattrun: cannot write the summary to standard output: %s\n",
                     std::strerror(summary_errno));
        status = wattrun::exit_runner_failed;
    }
    if (!measuring) {
        wattrun::report_stopped_early(meter.total_time());
        status = wattrun::exit_msr_failed;
    }
    // A result is a measurement of the whole command: a stopped one leaves none, as every other
    // failure of wattrun's own does.
    if (options.json_path != nullptr && measuring) {
        const wattrun::RunResult result = wattrun::measured_run(
            meter, options, started_utc, child.exit_code(), outfile.rows(), warnings);
        if (!wattrun::write_json_result(options.json_path, result)) {
            report_unwritable_result(options.json_path);
            status = wattrun::exit_runner_failed;
        }
    }
    if (ending_signal != 0) {
        wattrun::end_by_signal(ending_signal);
    }
    return status;
}

int measure_with_msr(const wattrun::Options& options)
{
    wattrun::Warnings warnings;
    const auto rapl = std::make_unique<Rapl>(MeterReport{!options.quiet, &warnings});
    struct timespec started_utc {};
    clock_gettime(CLOCK_REALTIME, &started_utc);
    return measure(*rapl, options, warnings, started_utc);
}

int measure_with(wattrun::KernelMeter& meter, const wattrun::Options& options)
{
    wattrun::Warnings warnings;
    if (!meter.start(MeterReport{!options.quiet, &warnings})) {
        return wattrun::exit_msr_failed;
    }
    struct timespec started_utc {};
    clock_gettime(CLOCK_REALTIME, &started_utc);
    return measure(meter, options, warnings, started_utc);
}

// --source=perf or powercap: that source or nothing, its own line and status when it fails.
int measure_with_named(wattrun::SourceKind kind, const wattrun::Options& options)
{
    wattrun::KernelMeter meter;
    if (!meter.open(kind, wattrun::read_processor())) {
        std::fprintf(stderr, "%s\n", meter.failure().c_str());
        return wattrun::exit_msr_failed;
    }
    return measure_with(meter, options);
}

// --source=auto: msr as always where its device can be used, else the first kernel source that
// can. When none can, the msr meter's own lines and status, then the others' lines.
int measure_with_first_working(const wattrun::Options& options)
{
    const std::optional<wattrun::MsrFailure> msr_failure = wattrun::check_msr_device();
    if (!msr_failure) {
        return measure_with_msr(options);
    }
    std::string failures;
    if (const auto meter = wattrun::open_kernel_source(wattrun::read_processor(), failures)) {
        return measure_with(*meter, options);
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
    switch (options.source) {
    case wattrun::SourceRequest::msr:
        return measure_with_msr(options);
    case wattrun::SourceRequest::perf:
        return measure_with_named(wattrun::SourceKind::perf, options);
    case wattrun::SourceRequest::powercap:
        return measure_with_named(wattrun::SourceKind::powercap, options);
    case wattrun::SourceRequest::automatic:
        break;
    }
    return measure_with_first_working(options);
}
