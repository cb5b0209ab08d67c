// wattrun: runs a command and measures the energy the processor uses meanwhile. Its exit statuses
// and the command's exit codes are in exit_status.h.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>

#include "child.h"
#include "exit_status.h"
#include "output.h"
#include "privilege.h"
#include "rapl.h"
#include "trace.h"

#ifndef WATTRUN_VERSION
#define WATTRUN_VERSION "unknown"
#endif

namespace {

constexpr int ms_pause = 100;
constexpr const char* trace_path = "rapl.csv";

const char* const usage_line = "usage: wattrun [--] COMMAND [ARG]...\n";

const char* const help_text =
    "Runs COMMAND and measures the energy the processor uses while it runs.\n"
    "Every 100 ms a row of package, core, uncore and memory power (W) and the\n"
    "seconds elapsed is appended to rapl.csv in the working directory; at the\n"
    "end the command's exit code and the package's energy (J), average power (W)\n"
    "and time (s) are printed. Needs the msr driver (modprobe msr) and root or\n"
    "CAP_SYS_RAWIO to open /dev/cpu/0/msr.\n";

// The table of exit statuses that ends --help, as timeout's does.
void print_exit_statuses()
{
    std::fputs("\nExit status:\n", stdout);
    for (const wattrun::ExitStatusRow& row : wattrun::wattrun_exit_statuses) {
        std::printf("  %-6d%s\n", row.status, row.meaning);
    }
    std::fputs("COMMAND's own exit code, printed in the exit-code line:\n", stdout);
    for (const wattrun::ExitStatusRow& row : wattrun::command_exit_codes) {
        std::printf("  %-6d%s\n", row.status, row.meaning);
    }
    std::printf("  %d+N %s\n", wattrun::exit_signal_base, "if signal N ended COMMAND");
}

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

// The command line is the command, after an optional leading "--". Returns nullptr, having done
// what was asked, when there is nothing to run: `status` then holds the exit status.
char** command_of(int argc, char* argv[], int& status)
{
    status = wattrun::exit_command_ran;
    if (argc == 2 && std::strcmp(argv[1], "--help") == 0) {
        std::fputs(usage_line, stdout);
        std::fputs(help_text, stdout);
        print_exit_statuses();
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
        status = wattrun::exit_usage;
        return nullptr;
    }
    return &argv[first];
}

}  // namespace

int main(int argc, char* argv[])
{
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
        return wattrun::exit_runner_failed;
    }

    wattrun::TraceFile outfile(trace_path);
    wattrun::Child child;
    struct timespec deadline = after_ms(ms_pause);
    if (!child.start(command)) {
        const int fork_errno = errno;
        std::fputs("fork failed\n", stderr);
        std::fprintf(stderr, "wattrun: cannot start '%s': %s\n", command[0],
                     std::strerror(fork_errno));
        return wattrun::exit_runner_failed;
    }

    // Ticks start at least ms_pause apart, counted from the previous sample so that the time
    // spent writing a row does not pile up as drift. A register that fails stops the sampling,
    // not the watch: the command is still waited for, and the summary covers what was measured.
    bool measuring = true;
    while (!child.wait_until(deadline)) {
        measuring = measuring && rapl->sample();
        deadline = after_ms(ms_pause);
        if (measuring) {
            outfile.write_row(wattrun::trace_row_of(*rapl));
        }
    }
    // The closing sample: the summary ends where the command ended, not at the next tick.
    measuring = measuring && rapl->sample();
    if (measuring) {
        outfile.write_row(wattrun::trace_row_of(*rapl));
    }
    outfile.close();

    wattrun::print_summary(wattrun::summary_of(*rapl, child.exit_code()));
    if (!measuring) {
        wattrun::report_stopped_early(*rapl);
        return wattrun::exit_msr_failed;
    }
    return wattrun::exit_command_ran;
}
