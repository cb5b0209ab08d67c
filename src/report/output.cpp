/*
 * Carries measurements from the meter to text. Functions that take a Meter copy its readings into
 * plain structs or spans, and the format and print functions then work on those values alone, the
 * GPU trace header being built straight from the meter. Trace rows go into a buffer the caller
 * owns, with 0 as the sign that a row did not fit, while reports go to standard output and are
 * flushed line by line. A figure that does not exist travels as NaN or an empty optional and comes
 * out as an empty field, a "-" or no line at all. In a series, the number of runs counted for
 * energy decides whether any statistics follow the heading.
 */
#include "output.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "warnings.h"

namespace wattrun {

TraceRow trace_row_of(const Meter& meter)
{
    // The braces fill TraceRow by position, and every field is a double, so a swapped pair would
    // compile and silently mislabel two columns. The order here must stay that of the struct.
    return {meter.current_power(Domain::package), meter.current_power(Domain::cores),
            meter.current_power(Domain::uncore), meter.current_power(Domain::memory),
            meter.total_time()};
}

Summary summary_of(const Meter& meter, int exit_code)
{
    // Filled by position too: energy, average power and time are all doubles, so the compiler
    // would not notice a change of order.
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
    // The order of this array is the order of the columns in the row.
    const double columns[] = {row.pkg_w, row.pp0_w, row.pp1_w, row.dram_w, row.elapsed_s};
    for (const double value : columns) {
        const auto [written, error] =
            std::to_chars(next, end, value, std::chars_format::general, significant_digits);
        // A number that ends exactly at the end of the buffer leaves no room for its separator, so
        // it counts as not fitting. With size 9, the row 1,2,3,4,5 fills 8 bytes up to the fourth
        // comma, the 5 takes the ninth, and the result is 0. By then the buffer already holds part
        // of a row, so its contents mean nothing after a 0.
        if (error != std::errc() || written == end) {
            return 0;
        }
        *written = ',';
        next = written + 1;
    }
    // Every column left a comma behind it, and the last one becomes the newline. No terminating
    // null is written: the returned length is the only mark of where the row ends.
    next[-1] = '\n';
    return static_cast<std::size_t>(next - out);
}

std::string gpu_trace_header(const Meter& meter)
{
    std::string header;
    // Walks the GPUs in the same order as gpu_trace_row_of, which is what keeps each name above
    // its own column. The number printed is the GPU's index, not its position here, so the numbers
    // may have gaps.
    for (std::size_t gpu = 0; gpu < meter.gpu_count(); ++gpu) {
        const GpuInfo& info = meter.gpu_info(gpu);
        header.append("gpu").append(std::to_string(info.index)).append(":");
        header.append(info.uuid.empty() ? info.pci_bus_id : info.uuid).append(",");
    }
    // Each GPU's name already ends in a comma, so the time column needs no separator of its own.
    // With no GPUs the header is just the time column.
    return header + "elapsed_s\n";
}

void gpu_trace_row_of(const Meter& meter, std::span<double> powers_w)
{
    // Stops at the shorter of the two lengths. Entries of the span beyond the meter's GPUs keep
    // whatever they held before, so the caller sizes the span to the GPU count.
    for (std::size_t gpu = 0; gpu < meter.gpu_count() && gpu < powers_w.size(); ++gpu) {
        powers_w[gpu] = meter.gpu_partial(gpu) ? NAN : meter.gpu_current_power_w(gpu);
    }
}

// Works as format_trace_row does, but for any number of columns and with gaps. Powers of 151.2 and
// NaN with a time of 0.1 give "151.2,", then a lone ",", then "0.1,", whose comma turns into the
// newline: 11 bytes in all.
std::size_t format_gpu_trace_row(char* out, std::size_t size, std::span<const double> powers_w,
                                 double elapsed_s)
{
    char* const end = out + size;
    char* next = out;
    const auto put = [&](double value) {
        // A NaN writes no digits but still gets its comma below, so the columns after it stay
        // under their headers.
        if (!std::isnan(value)) {
            const auto [written, error] =
                std::to_chars(next, end, value, std::chars_format::general, significant_digits);
            if (error != std::errc()) {
                return false;
            }
            next = written;
        }
        // Checked apart from the conversion's error, because an empty field skips the conversion
        // and a number may fit with no byte to spare. Without this the comma could land one past
        // the buffer.
        if (next == end) {
            return false;
        }
        *next++ = ',';
        return true;
    };
    for (const double power_w : powers_w) {
        if (!put(power_w)) {
            return 0;
        }
    }
    if (!put(elapsed_s)) {
        return 0;
    }
    // The time is put even when there are no GPUs, so there is at least one comma to overwrite and
    // the index stays inside the buffer.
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

std::vector<GpuSummary> gpu_summaries_of(const Meter& meter)
{
    std::vector<GpuSummary> gpus;
    gpus.reserve(meter.gpu_count());
    for (std::size_t gpu = 0; gpu < meter.gpu_count(); ++gpu) {
        const GpuInfo& info = meter.gpu_info(gpu);
        GpuFigures figures;
        figures.energy_j = meter.gpu_total_energy_j(gpu);
        figures.covered_s = meter.gpu_covered_s(gpu);
        // The average is asked for only when the readings cover some time. Otherwise NaN stands
        // for "no figure", which watts prints as "- W".
        figures.average_power_w = figures.covered_s > 0 ? meter.gpu_average_power_w(gpu) : NAN;
        figures.partial = meter.gpu_partial(gpu);
        figures.estimate = info.measure == GpuMeasure::power_estimate;
        figures.in_package = info.in_package;
        gpus.push_back({info.index, info.name, std::move(figures), info.shared});
    }
    return gpus;
}

std::string gpu_label(const GpuSummary& gpu)
{
    // Uses the GPU's own index, so the label agrees with the trace header even when the position
    // in a list differs.
    return "GPU " + std::to_string(gpu.index) + " (" + gpu.name + ")";
}

void report_stopped_early(double measured_s)
{
    // A negative time is raised to 0, so a measurement that never got going reads "after 0 s".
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
    // A %g number takes at most 13 characters, which leaves ample room for the short units used
    // here. snprintf would cut a longer unit rather than overrun.
    std::snprintf(text, sizeof text, "%g %s", value, unit);
    return text;
}

// A power, or "- W" where there is none (a GPU whose readings cover no time).
std::string watts(double power_w)
{
    // figure alone would give a bare "-"; here the unit is kept so that the GPU lines hold their
    // shape.
    return std::isfinite(power_w) ? figure(power_w, "W") : std::string("- W");
}

// An idle power as the statistics end with it: "40 W", or "- W" where the baseline measured none.
std::string idle_figure(const IdleFigures& idle)
{
    return has_idle_power(idle) ? figure(idle.average_power_w, "W") : std::string("- W");
}

// What a GPU's line says of its figure beyond the numbers: " (estimated from power readings;
// partial: up to 2.3 s)", or nothing.
std::string gpu_notes(const GpuSummary& gpu)
{
    std::string notes;
    // The first note opens the parenthesis and later ones follow a semicolon. The closing one is
    // added at the return, and only if a note opened it.
    const auto add = [&notes](const std::string& note) {
        notes += (notes.empty() ? " (" : "; ") + note;
    };
    if (gpu.figures.estimate) {
        add("estimated from power readings");
    }
    if (gpu.figures.partial) {
        char text[64];
        std::snprintf(text, sizeof text, "partial: up to %.1f s", gpu.figures.covered_s);
        add(text);
    }
    if (gpu.shared) {
        add("shared: the whole GPU, every MIG instance on it");
    }
    if (gpu.figures.in_package) {
        add("includes the CPU: not added");
    }
    return notes.empty() ? notes : notes + ")";
}

void print_description(const char* name, const Description& d, const char* unit)
{
    // A NaN lower bound stands for no interval at all, printed as one "-" rather than "- to -".
    // Bounds of 95 and 105 J read "95 J to 105 J".
    const std::string interval = std::isnan(d.ci_low)
                                     ? std::string("-")
                                     : figure(d.ci_low, unit) + " to " + figure(d.ci_high, unit);
    std::printf("\t%s:\tmean %s, sd %s, min %s, max %s, 95%% CI %s\n", name,
                figure(d.mean, unit).c_str(), figure(d.standard_deviation, unit).c_str(),
                figure(d.min, unit).c_str(), figure(d.max, unit).c_str(), interval.c_str());
    std::fflush(stdout);
}

void print_statistics_heading(const SeriesStatistics& statistics)
{
    // The runs that count are those in the energy statistics, which may be fewer than were
    // planned.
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
        // sigabbrev_np gives the name without its prefix, "INT" for SIGINT, and null for a number
        // that is no signal, which then prints as "SIG?".
        const char* const name = sigabbrev_np(statistics.ending_signal);
        std::printf("\nStatistics of %zu of %zu runs (incomplete: interrupted by SIG%s):\n",
                    counted, statistics.planned, name != nullptr ? name : "?");
        break;
    }
    }
    std::fflush(stdout);
}

}  // namespace

void print_gpu_summary(std::span<const GpuSummary> gpus, double package_energy_j)
{
    // Empty until a GPU adds to it, which tells "nothing to add" apart from a sum of 0 J.
    std::optional<double> total_j;
    std::string partial;  // the GPUs added whose figures are partial: "GPU 1's"
    for (const GpuSummary& gpu : gpus) {
        std::printf("\t%s:\t%s, %s%s\n", gpu_label(gpu).c_str(),
                    figure(gpu.figures.energy_j, "J").c_str(),
                    watts(gpu.figures.average_power_w).c_str(), gpu_notes(gpu).c_str());
        std::fflush(stdout);
        // The energy of a GPU inside the package is already in the package's figure, so adding it
        // would count it twice.
        if (!gpu.figures.in_package) {
            // The first GPU added starts from the package's energy and later ones from the running
            // sum: 1532.4 J for the package, then 1523.2 J and 812.5 J, give 3868.1 J.
            total_j = total_j.value_or(package_energy_j) + gpu.figures.energy_j;
            if (gpu.figures.partial) {
                partial +=
                    (partial.empty() ? "GPU " : " and GPU ") + std::to_string(gpu.index) + "'s";
            }
        }
    }
    if (total_j) {
        // The strings built in these arguments live until the whole call ends, so their c_str
        // pointers hold while printf reads them.
        std::printf("\tTotal Energy with GPUs:\t%s%s\n", figure(*total_j, "J").c_str(),
                    partial.empty() ? "" : (" (partial, as " + partial + " figure is)").c_str());
        std::fflush(stdout);
    }
}

void print_run_heading(const RunFigures& run, std::size_t runs, std::size_t warmups)
{
    // A lone run needs no heading. One run with one warm-up makes two, so both get a heading, each
    // counted against its own total.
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
    // The power and time are read only when the baseline has an idle power; otherwise fixed dashes
    // take their place.
    if (has_idle_power(idle)) {
        std::printf("Baseline %s:\t%g W idle over %g sec\n", when, idle.average_power_w,
                    idle.time_s);
    } else {
        std::printf("Baseline %s:\t- W idle over - sec\n", when);
    }
    std::fflush(stdout);
}

void print_gpu_baseline(std::span<const GpuSummary> gpus, std::span<const GpuFigures> idle)
{
    // Names and idle figures are paired by position, so both spans must list the GPUs in the same
    // order. Extra entries in the longer one are not printed.
    for (std::size_t gpu = 0; gpu < gpus.size() && gpu < idle.size(); ++gpu) {
        // A copy that keeps the GPU's name, index and shared mark but takes the baseline's
        // figures, so that the notes describe how the idle phase was read and not the run.
        GpuSummary named = gpus[gpu];
        named.figures = idle[gpu];
        if (std::isfinite(idle[gpu].average_power_w) && idle[gpu].covered_s > 0) {
            std::printf("\t%s:\t%g W idle over %g sec%s\n", gpu_label(named).c_str(),
                        idle[gpu].average_power_w, idle[gpu].covered_s, gpu_notes(named).c_str());
        } else {
            std::printf("\t%s:\t- W idle over - sec%s\n", gpu_label(named).c_str(),
                        gpu_notes(named).c_str());
        }
        std::fflush(stdout);
    }
}

void warn_of_empty_baseline(const char* when, const IdleFigures& idle, Warnings* warnings)
{
    // Compared by text: any other word is taken as a baseline after the runs, and the warning then
    // says nothing of energy above idle.
    const bool before = std::strcmp(when, "before") == 0;
    char line[256];
    // Tested first, so that a power of 0 W below means a baseline that did cover time but whose
    // counters stood still.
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
    // With no run counted there is nothing to describe, and the heading stands alone.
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
        // The second baseline may be absent, and then the line gives the first idle power alone.
        if (baseline->after) {
            std::printf("\tIdle Power:\tbefore %s, after %s\n", before.c_str(),
                        idle_figure(*baseline->after).c_str());
        } else {
            std::printf("\tIdle Power:\tbefore %s\n", before.c_str());
        }
        std::fflush(stdout);
    }
}

void print_gpu_statistics(const SeriesStatistics& statistics, std::span<const GpuSummary> gpus)
{
    // The same test as in print_statistics, so no GPU lines follow a heading that stands alone.
    if (statistics.energy_j.count == 0) {
        return;
    }
    // A figure of fewer runs than the package's says of how many: the others were partial.
    const auto name_of = [&statistics](std::string name, const Description& d) {
        // Compared with the package's count: a GPU with figures from 3 of 5 counted runs gets " (3
        // of the 5 runs: partial in the others)" after its name, so its mean is not read as
        // covering all five.
        if (d.count < statistics.energy_j.count) {
            name += " (" + std::to_string(d.count) + " of the " +
                    std::to_string(statistics.energy_j.count) + " runs: partial in the others)";
        }
        return name;
    };
    // Labels and statistics are matched by position, up to the shorter list.
    for (std::size_t gpu = 0; gpu < gpus.size() && gpu < statistics.gpu_energy_j.size(); ++gpu) {
        const Description& d = statistics.gpu_energy_j[gpu];
        print_description(name_of(gpu_label(gpus[gpu]) + " Energy", d).c_str(), d, "J");
    }
    if (statistics.energy_with_gpus_j) {
        const Description& d = *statistics.energy_with_gpus_j;
        print_description(name_of("Energy with GPUs", d).c_str(), d, "J");
    }
}

}  // namespace wattrun
