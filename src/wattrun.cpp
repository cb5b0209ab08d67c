// wattrun: runs a command and measures the energy the processor uses meanwhile. Its exit statuses
// and the command's exit codes are in exit_status.h.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>

#include "child.h"
#include "exit_status.h"
#include "kernel_meter.h"
#include "output.h"
#include "privilege.h"
#include "probe.h"
#include "processor.h"
#include "rapl.h"
#include "source_choice.h"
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
    "CAP_SYS_RAWIO to open /dev/cpu/0/msr; where that cannot be used, the kernel's\n"
    "perf power events (CAP_PERFMON or kernel.perf_event_paranoid <= 0) or its\n"
    "powercap zones (read access to energy_uj, root's alone since Linux 5.10).\n"
    "\n"
    "  --source=SOURCE  auto (msr, else perf, else powercap), msr, perf or powercap\n"
    "  --probe          show the processor and which sources work here, and why not\n";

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

// The command line is the command, after an optional --source=SOURCE and an optional leading
// "--". Returns nullptr, having done what was asked, when there is nothing to run: `status` then
// holds the exit status.
char** command_of(int argc, char* argv[], int& status, wattrun::SourceRequest& source)
{
    status = wattrun::exit_command_ran;
    if (argc == 2 && std::strcmp(argv[1], "--probe") == 0) {
        status = wattrun::run_probe();
        return nullptr;
    }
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
    constexpr std::string_view source_option = "--source=";
    if (first < argc && std::string_view(argv[first]).starts_with(source_option)) {
        const auto request =
            wattrun::parse_source_request(std::string_view(argv[first]).substr(source_option.size()));
        if (!request) {
            std::fprintf(stderr, "wattrun: --source wants auto, msr, perf or powercap, not '%s'\n",
                         argv[first] + source_option.size());
            std::fputs(usage_line, stderr);
            status = wattrun::exit_usage;
            return nullptr;
        }
        source = *request;
        ++first;
    }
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

// A sample of the msr meter, which ends the process itself when a register fails.
bool sample(Rapl& rapl)
{
    rapl.sample();
    return true;
}

bool sample(wattrun::KernelMeter& meter)
{
    if (meter.sample()) {
        return true;
    }
    std::fprintf(stderr, "wattrun: %s: reading the energy counters failed: %s\n",
                 wattrun::source_name(meter.kind()), std::strerror(errno));
    std::exit(wattrun::exit_msr_failed);
}

// The run itself, once the meter is set up: privilege dropped, the trace opened, the command
// started and sampled every tick until it ends, then the summary.
template <typename Meter>
int measure(Meter& meter, char** command)
{
    // The meter's descriptors are open; nothing else needs the privilege that opened them. The
    // trace and the command belong to the caller.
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
    // spent writing a row does not pile up as drift.
    while (!child.wait_until(deadline)) {
        sample(meter);
        deadline = after_ms(ms_pause);
        outfile.write_row(wattrun::trace_row_of(meter));
    }
    // The closing sample: the summary ends where the command ended, not at the next tick.
    sample(meter);
    outfile.write_row(wattrun::trace_row_of(meter));
    outfile.close();

    wattrun::print_summary(wattrun::summary_of(meter, child.exit_code()));
    return wattrun::exit_command_ran;
}

// A kernel source set up: the msr meter's first line, so that the output is the same whatever
// the source, any warning of the source, and the priming samples.
int measure_with(wattrun::KernelMeter& meter, char** command)
{
    std::printf("PP1 Supported: false\n");
    std::fflush(stdout);
    if (!meter.warning().empty()) {
        std::fprintf(stderr, "%s\n", meter.warning().c_str());
    }
    if (!meter.reset()) {
        sample(meter);  // reports the failed read and ends the process
    }
    return measure(meter, command);
}

}  // namespace

int main(int argc, char* argv[])
{
    int status = 0;
    auto source = wattrun::SourceRequest::automatic;
    char** const command = command_of(argc, argv, status, source);
    if (command == nullptr) {
        return status;
    }

    std::string msr_failure;
    if (source == wattrun::SourceRequest::perf || source == wattrun::SourceRequest::powercap) {
        wattrun::KernelMeter meter;
        const auto kind = source == wattrun::SourceRequest::perf ? wattrun::SourceKind::perf
                                                                 : wattrun::SourceKind::powercap;
        if (!meter.open(kind, wattrun::read_processor())) {
            std::fprintf(stderr, "%s\n", meter.failure().c_str());
            return wattrun::exit_msr_failed;
        }
        return measure_with(meter, command);
    }
    if (source == wattrun::SourceRequest::automatic && !wattrun::msr_is_usable(msr_failure)) {
        std::string failures;
        if (const auto meter = wattrun::open_kernel_source(wattrun::read_processor(), failures)) {
            return measure_with(*meter, command);
        }
        // Nothing works: the msr meter says why in its own words and with its own status, and
        // the other sources' lines follow.
        wattrun::print_at_exit(failures + "wattrun: 'wattrun --probe' shows what each source "
                                          "needs on this machine\n");
    }

    const auto rapl = std::make_unique<Rapl>();
    return measure(*rapl, command);
}
