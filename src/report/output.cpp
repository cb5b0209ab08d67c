#include "output.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <system_error>

#include "warnings.h"

namespace wattrun {

TraceRow trace_row_of(const Meter& meter)
{
    return {meter.current_power(Domain::package), meter.current_power(Domain::cores),
            meter.current_power(Domain::uncore), meter.current_power(Domain::memory),
            meter.total_time()};
}

Summary summary_of(const Meter& meter, int exit_code)
{
    return {exit_code, meter.total_energy(Domain::package), meter.average_power(Domain::package),
            meter.total_time()};
}
namespace {

constexpr int significant_digits = 6;  // %g's default precision

}  // namespace

std::size_t format_trace_row(char* out, std::size_t size, const TraceRow& row)
{
    // to_chars in general form with precision 6 writes what printf's %g writes, without the
    // locale and the arbitrary-precision arithmetic of printf, which were most of a tick's own
    // instructions.
    char* const end = out + size;
    char* next = out;
    const double columns[] = {row.pkg_w, row.pp0_w, row.pp1_w, row.dram_w, row.elapsed_s};
    for (const double value : columns) {
        const auto [written, error] =
            std::to_chars(next, end, value, std::chars_format::general, significant_digits);
        if (error != std::errc() || written == end) {
            return 0;
        }
        *written = ',';
        next = written + 1;
    }
    next[-1] = '\n';
    return static_cast<std::size_t>(next - out);
}

void print_summary(const Summary& summary)
{
    std::printf("PARENT: Child's exit code is: %d\n", summary.exit_code);
    std::fflush(stdout);
    std::printf("\n");
    std::fflush(stdout);
    std::printf("\tTotal Energy:\t%g J\n", summary.energy_j);
    std::fflush(stdout);
    std::printf("\tAverage Power:\t%g W\n", summary.average_power_w);
    std::fflush(stdout);
    std::printf("\tTime:\t%g sec\n", summary.time_s);
    std::fflush(stdout);
}

void report_stopped_early(double measured_s)
{
    std::fprintf(stderr,
                 "wattrun: the measurement stopped early, after %g s, when a register could not "
                 "be read: the summary covers only that time\n",
                 std::max(measured_s, 0.0));
}

namespace {

// A figure in %g form, or "-" where there is none: the spread of a series of one run, or a power
// over no time (never "nan" or "inf").
std::string figure(double value, const char* unit)
{
    if (!std::isfinite(value)) {
        return "-";
    }
    char text[64];
    std::snprintf(text, sizeof text, "%g %s", value, unit);
    return text;
}

// An idle power as the statistics end with it: "40 W", or "- W" where the baseline measured none.
std::string idle_figure(const IdleFigures& idle)
{
    return has_idle_power(idle) ? figure(idle.average_power_w, "W") : std::string("- W");
}

void print_description(const char* name, const Description& d, const char* unit)
{
    const std::string interval = std::isnan(d.ci_low) ? std::string("-")
                                                      : figure(d.ci_low, unit) + " to " +
                                                            figure(d.ci_high, unit);
    std::printf("\t%s:\tmean %s, sd %s, min %s, max %s, 95%% CI %s\n", name,
                figure(d.mean, unit).c_str(), figure(d.standard_deviation, unit).c_str(),
                figure(d.min, unit).c_str(), figure(d.max, unit).c_str(), interval.c_str());
    std::fflush(stdout);
}

void print_statistics_heading(const SeriesStatistics& statistics)
{
    const std::size_t counted = statistics.energy_j.count;
    switch (statistics.end) {
    case SeriesEnd::complete:
        std::printf("\nStatistics of %zu runs:\n", counted);
        break;
    case SeriesEnd::failed:
        std::printf("\nStatistics of %zu of %zu runs (incomplete: a run failed):\n", counted,
                    statistics.planned);
        break;
    case SeriesEnd::meter_failed:
        std::printf("\nStatistics of %zu of %zu runs (incomplete: a register could not be read):\n",
                    counted, statistics.planned);
        break;
    case SeriesEnd::interrupted: {
        const char* const name = sigabbrev_np(statistics.ending_signal);
        std::printf("\nStatistics of %zu of %zu runs (incomplete: interrupted by SIG%s):\n",
                    counted, statistics.planned, name != nullptr ? name : "?");
        break;
    }
    }
    std::fflush(stdout);
}

}  // namespace

void print_run_heading(const RunFigures& run, std::size_t runs, std::size_t warmups)
{
    if (runs + warmups <= 1) {
        return;
    }
    if (run.warmup) {
        std::printf("Warm-up %d of %zu:\n", run.number, warmups);
    } else {
        std::printf("Run %d of %zu:\n", run.number, runs);
    }
    std::fflush(stdout);
}

void print_idle_lines(double idle_power_w, double energy_above_idle_j)
{
    std::printf("\tIdle Power:\t%s\n", figure(idle_power_w, "W").c_str());
    std::fflush(stdout);
    std::printf("\tEnergy Above Idle:\t%s\n", figure(energy_above_idle_j, "J").c_str());
    std::fflush(stdout);
}

void print_baseline(const char* when, const IdleFigures& idle)
{
    if (has_idle_power(idle)) {
        std::printf("Baseline %s:\t%g W idle over %g sec\n", when, idle.average_power_w,
                    idle.time_s);
    } else {
        std::printf("Baseline %s:\t- W idle over - sec\n", when);
    }
    std::fflush(stdout);
}

void warn_of_empty_baseline(const char* when, const IdleFigures& idle, Warnings* warnings)
{
    const bool before = std::strcmp(when, "before") == 0;
    char line[256];
    if (!has_idle_power(idle)) {
        std::snprintf(line, sizeof line,
                      "wattrun: warning: the baseline %s the runs measured no time, so it has no "
                      "idle power%s",
                      when, before ? " and the runs no energy above idle" : "");
    } else if (idle.average_power_w == 0) {
        std::snprintf(line, sizeof line,
                      "wattrun: warning: the idle power %s the runs reads 0 W over %g s: the "
                      "energy counters did not advance%s",
                      when, idle.time_s,
                      before ? ", so each energy above idle is the whole energy" : "");
    } else {
        return;
    }
    warn(line, warnings);
}

void print_statistics(const SeriesStatistics& statistics, const Baseline* baseline)
{
    print_statistics_heading(statistics);
    if (statistics.energy_j.count == 0) {
        return;
    }
    print_description("Energy", statistics.energy_j, "J");
    print_description("Average Power", statistics.average_power_w, "W");
    print_description("Time", statistics.time_s, "sec");
    if (statistics.energy_above_idle_j) {
        print_description("Energy Above Idle", *statistics.energy_above_idle_j, "J");
    }
    if (baseline != nullptr) {
        const std::string before = idle_figure(baseline->before);
        if (baseline->after) {
            std::printf("\tIdle Power:\tbefore %s, after %s\n", before.c_str(),
                        idle_figure(*baseline->after).c_str());
        } else {
            std::printf("\tIdle Power:\tbefore %s\n", before.c_str());
        }
        std::fflush(stdout);
    }
}

}  // namespace wattrun
