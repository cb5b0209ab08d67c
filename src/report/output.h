// What wattrun prints, side by side: the trace row that every tick appends to rapl.csv and the
// exit-code line and summary that end a run. Both take plain values, so that the meter is read in
// one place and a new report (another format, a run repeated) can print the same numbers.
#pragma once

#include <cstddef>

#include "meter.h"
#include "series.h"

namespace wattrun {

struct Warnings;

// One trace row: package, cores, uncore and memory power in watts over the newest interval, and
// the seconds since the start mark.
struct TraceRow {
    double pkg_w;
    double pp0_w;
    double pp1_w;
    double dram_w;
    double elapsed_s;
};

// Five %g numbers take at most 5 * 13 characters plus separators; the rest is headroom.
constexpr std::size_t trace_row_capacity = 160;

// The meter's newest row.
TraceRow trace_row_of(const Meter& meter);

// Formats `row` in %g form, comma-separated and ended by a newline
// ("12.3457,0.05,0,6.1,1.5e-05\n"). Returns the length written to `out`, or 0 when `size` is too
// small.
std::size_t format_trace_row(char* out, std::size_t size, const TraceRow& row);

// The end of a run: the command's exit code and the package's totals.
struct Summary {
    int exit_code;
    double energy_j;
    double average_power_w;
    double time_s;
};

// The summary of the run the meter has measured, for a command that ended with `exit_code`.
Summary summary_of(const Meter& meter, int exit_code);

// Prints the exit-code line and the summary on standard output, each line flushed as it is
// written (as the trace's rows are), so that a reader behind a pipe has every line printed even
// when wattrun is killed right after.
void print_summary(const Summary& summary);

// After the summary of a run whose sampling stopped at a register that failed: one line on
// standard error that says so, and up to when the summary counts.
void report_stopped_early(double measured_s);

// --- A series of runs (-r, --warmup) and its baseline (-b) ---------------------------------------

// "Run 2 of 10:" or "Warm-up 1 of 2:", before the command starts, when there is more than one run.
void print_run_heading(const RunFigures& run, std::size_t runs, std::size_t warmups);

// The summary's lines with a baseline, after its time: the idle power and the energy above it.
void print_idle_lines(double idle_power_w, double energy_above_idle_j);

// "Baseline before:	40.0021 W idle over 2 sec", or after; "- W idle over - sec" for a baseline
// that measured no time (a register that failed at its start).
void print_baseline(const char* when, const IdleFigures& idle);

// The warning, after print_baseline, for a baseline `when` ("before" or "after") the runs whose
// idle power is 0 W (its counters did not advance: no energy above idle can be taken against it)
// or that measured no time; nothing for one that measured a power.
void warn_of_empty_baseline(const char* when, const IdleFigures& idle, Warnings* warnings);

// The block of statistics after the runs: mean, standard deviation, min, max and the 95%
// confidence interval of the mean, for energy, average power, time and (with a baseline) energy
// above idle; then the two idle powers. A series cut short says so in its heading.
void print_statistics(const SeriesStatistics& statistics, const Baseline* baseline);

}  // namespace wattrun
