// wattrun: runs a command and measures the energy the processor uses meanwhile.
//
// Exit statuses of wattrun itself:
//   0    the command ran (or could not be started: its code is in the exit-code line)
//   1    fork failed, privilege could not be dropped, or the summary could not be written
//   2    /dev/cpu/0/msr reports no CPU 0
//   3    CPU 0 does not support MSRs
//   64   no command given
//   127  the msr device cannot be opened, or a register cannot be read
// The command's own exit code is printed, not returned: 126 when it could not be run, 127 when it
// was not found, 128 + N when signal N ended it. When wattrun itself received a signal that ends
// a process while the command ran (Ctrl-C, a kill, a time limit), it ends by that signal after the
// summary, and a reader of standard output that has gone away ends it by SIGPIPE.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>

#include "child.h"
#include "privilege.h"
#include "rapl.h"
#include "signal_block.h"
#include "standard_streams.h"
#include "trace.h"

#ifndef WATTRUN_VERSION
#define WATTRUN_VERSION "unknown"
#endif

namespace {

constexpr int ms_pause = 100;
constexpr const char* trace_path = "rapl.csv";
constexpr int exit_runner_failed = 1;
constexpr int exit_usage = 64;  // EX_USAGE

const char* const usage_line = "usage: wattrun [--] COMMAND [ARG]...\n";

const char* const help_text =
    "Runs COMMAND and measures the energy the processor uses while it runs.\n"
    "Every 100 ms a row of package, core, uncore and memory power (W) and the\n"
    "seconds elapsed is appended to rapl.csv in the working directory; at the\n"
    "end the command's exit code and the package's energy (J), average power (W)\n"
    "and time (s) are printed. Needs the msr driver (modprobe msr) and root or\n"
    "CAP_SYS_RAWIO to open /dev/cpu/0/msr.\n";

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

// The command line is the command, after an optional leading "--". Returns nullptr, having done
// what was asked, when there is nothing to run: `status` then holds the exit status.
char** command_of(int argc, char* argv[], int& status)
{
    status = 0;
    if (argc == 2 && std::strcmp(argv[1], "--help") == 0) {
        std::fputs(usage_line, stdout);
        std::fputs(help_text, stdout);
        return nullptr;
    }
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
        std::puts("wattrun " WATTRUN_VERSION);
        return nullptr;
    }
    int first = 1;
    if (first < argc && std::strcmp(argv[first], "--") == 0) {
        ++first;
    }
    if (first >= argc) {
        std::fputs(usage_line, stderr);
        status = exit_usage;
        return nullptr;
    }
    return &argv[first];
}

}  // namespace

int main(int argc, char* argv[])
{
    wattrun::open_closed_standard_descriptors();

    int status = 0;
    char** const command = command_of(argc, argv, status);
    if (command == nullptr) {
        return status;
    }

    const auto rapl = std::make_unique<Rapl>();

    // The device is open; nothing else needs the privilege that opened it. The trace and the
    // command belong to the caller.
    if (wattrun::runs_elevated() && !wattrun::drop_privilege()) {
        std::fprintf(stderr, "wattrun: cannot drop privileges: %s\n", std::strerror(errno));
        return exit_runner_failed;
    }

    wattrun::TraceFile outfile(trace_path);
    // From here to the end the signals of the plan (child.cpp) queue up instead of ending us.
    const wattrun::SignalBlock signals;
    wattrun::Child child(signals);
    struct timespec deadline = after_ms(ms_pause);
    if (!child.start(command)) {
        const int fork_errno = errno;
        std::fputs("fork failed\n", stderr);
        std::fprintf(stderr, "wattrun: cannot start '%s': %s\n", command[0],
                     std::strerror(fork_errno));
        return exit_runner_failed;
    }

    // Ticks start at least ms_pause apart, counted from the previous sample so that the time
    // spent writing a row does not pile up as drift.
    while (!child.ended_before(deadline)) {
        rapl->sample();
        deadline = after_ms(ms_pause);
        outfile.write_row(*rapl);
    }
    // The closing sample: the summary ends where the command ended, not at the next tick.
    rapl->sample();
    outfile.write_closing_row(*rapl);
    outfile.close();

    errno = 0;
    print_summary(*rapl, child.exit_code());
    int ending_signal = child.received_signal();
    const int summary_errno = wattrun::standard_output_error(errno);
    if (summary_errno == EPIPE) {
        // The reader has gone away, as a pager that was quit: end as any writer to it would.
        ending_signal = ending_signal != 0 ? ending_signal : SIGPIPE;
    } else if (summary_errno != 0) {
        std::fprintf(stderr, "wattrun: cannot write the summary to standard output: %s\n",
                     std::strerror(summary_errno));
        status = exit_runner_failed;
    }
    if (ending_signal != 0) {
        wattrun::end_by_signal(ending_signal);
    }
    return status;
}
