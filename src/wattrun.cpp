// wattrun: runs a command and measures the energy the processor uses meanwhile.
//
// Exit statuses of wattrun itself:
//   0    the command ran (or could not be started: its code is in the exit-code line)
//   1    fork failed, privilege could not be dropped, or the JSON result cannot be written
//   2    /dev/cpu/0/msr reports no CPU 0
//   3    CPU 0 does not support MSRs
//   64   a wrong command line: no command, or a bad option
//   127  the msr device cannot be opened, or a register cannot be read
// The command's own exit code is printed, and with -x returned: 126 when it could not be run,
// 127 when it was not found, 128 + N when signal N ended it.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>

#include "child.h"
#include "json_result.h"
#include "options.h"
#include "privilege.h"
#include "rapl.h"
#include "trace.h"
#include "warnings.h"

namespace {

constexpr int exit_runner_failed = 1;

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

void print_summary(Rapl& rapl, int exit_code)
{
    std::printf("PARENT: Child's exit code is: %d\n", exit_code);
    std::fflush(stdout);
    std::printf("\n");
    std::fflush(stdout);
    std::printf("\tTotal Energy:\t%g J\n", rapl.pkg_total_energy());
    std::fflush(stdout);
    std::printf("\tAverage Power:\t%g W\n", rapl.pkg_average_power());
    std::fflush(stdout);
    std::printf("\tTime:\t%g sec\n", rapl.total_time());
    std::fflush(stdout);
}

void report_unwritable_result(const char* path)
{
    std::fprintf(stderr, "wattrun: cannot write %s: %s\n", path, std::strerror(errno));
}

}  // namespace

int main(int argc, char* argv[])
{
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
        return exit_runner_failed;
    }
    if (options.json_path != nullptr && !wattrun::can_write_result_at(options.json_path)) {
        report_unwritable_result(options.json_path);
        return exit_runner_failed;
    }

    wattrun::TraceFile outfile(options.trace_path, &warnings);
    wattrun::Child child;
    struct timespec deadline = after_ms(options.interval_ms);
    if (!child.start(options.command)) {
        const int fork_errno = errno;
        std::fputs("fork failed\n", stderr);
        std::fprintf(stderr, "wattrun: cannot start '%s': %s\n", options.command[0],
                     std::strerror(fork_errno));
        return exit_runner_failed;
    }

    // Ticks start at least the interval apart, counted from the previous sample so that the time
    // spent writing a row does not pile up as drift.
    while (!child.wait_until(deadline)) {
        rapl->sample();
        deadline = after_ms(options.interval_ms);
        outfile.write_row(*rapl);
    }
    // The closing sample: the summary ends where the command ended, not at the next tick.
    rapl->sample();
    outfile.write_row(*rapl);
    outfile.close();

    if (!options.quiet) {
        print_summary(*rapl, child.exit_code());
    }
    if (options.json_path != nullptr) {
        const wattrun::RunResult result = wattrun::measured_run(
            *rapl, options, started_utc, child.exit_code(), outfile.rows(), warnings);
        if (!wattrun::write_json_result(options.json_path, result)) {
            report_unwritable_result(options.json_path);
            return exit_runner_failed;
        }
    }
    return options.exit_with_command_code ? child.exit_code() : 0;
}
