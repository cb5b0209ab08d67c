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
#include "options.h"
#include "output.h"
#include "privilege.h"
#include "rapl.h"
#include "signal_block.h"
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
    struct timespec started_utc {};
    clock_gettime(CLOCK_REALTIME, &started_utc);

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
    // spent writing a row does not pile up as drift. A register that fails stops the sampling,
    // not the watch: the command is still waited for, and the summary covers what was measured.
    bool measuring = true;
    while (!child.ended_before(deadline)) {
        measuring = measuring && rapl->sample();
        deadline = after_ms(options.interval_ms);
        if (measuring) {
            outfile.write_row(wattrun::trace_row_of(*rapl), rapl->current_time());
        }
    }
    // The closing sample: the summary ends where the command ended, not at the next tick.
    measuring = measuring && rapl->sample();
    if (measuring) {
        outfile.write_closing_row(wattrun::trace_row_of(*rapl), rapl->current_time());
    }
    outfile.close();

    int status = options.exit_with_command_code ? child.exit_code() : wattrun::exit_command_ran;
    errno = 0;
    if (!options.quiet) {
        wattrun::print_summary(wattrun::summary_of(*rapl, child.exit_code()));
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
        wattrun::report_stopped_early(*rapl);
        status = wattrun::exit_msr_failed;
    }
    // A result is a measurement of the whole command: a stopped one leaves none, as every other
    // failure of wattrun's own does.
    if (options.json_path != nullptr && measuring) {
        const wattrun::RunResult result = wattrun::measured_run(
            *rapl, options, started_utc, child.exit_code(), outfile.rows(), warnings);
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
