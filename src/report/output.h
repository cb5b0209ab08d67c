// What wattrun prints, side by side: the trace row that every tick appends to rapl.csv (and the
// GPUs' row beside it) and the exit-code line and summary that end a run. Both take plain values,
// so that the meter is read in one place and a new report (another format, a run repeated) can
// print the same numbers.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <vector>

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

// --- The GPUs' trace, beside rapl.csv (see gpu_trace_path) --------------------------------------

// Its header line: each GPU by "gpuN:" and its UUID (its PCI bus id where the driver gives no
// UUID), then "elapsed_s", ended by a newline: "gpu0:GPU-8932f937-...,gpu2:0000:05:00.0,elapsed_s".
std::string gpu_trace_header(const Meter& meter);

// The characters a GPU row can take with `gpus` columns of powers and the time.
constexpr std::size_t gpu_trace_row_capacity(std::size_t gpus)
{
    return (gpus + 1) * 16 + 16;
}

// Each GPU's power in watts over the newest interval, into `powers_w` (gpu_count() long); NaN for
// a GPU that has failed, whose newest interval has no reading.
void gpu_trace_row_of(const Meter& meter, std::span<double> powers_w);

// Formats the powers and `elapsed_s` as format_trace_row does, a NaN power as an empty field
// ("151.2,,0.1\n"). Returns the length written to `out`, or 0 when `size` is too small.
std::size_t format_gpu_trace_row(char* out, std::size_t size, std::span<const double> powers_w,
                                 double elapsed_s);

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

// One GPU's line of the summary, of its baseline and of the statistics: what it is and how its
// figures were read.
struct GpuSummary {
    unsigned index = 0;  // wattrun's number of it (GpuInfo::index)
    std::string name;
    GpuFigures figures;
    bool shared = false;  // a MIG instance's whole GPU
};

// The GPUs the meter has measured, their figures since the start mark.
std::vector<GpuSummary> gpu_summaries_of(const Meter& meter);

// "GPU 0 (NVIDIA H100 80GB HBM3)": a GPU as its lines name it.
std::string gpu_label(const GpuSummary& gpu);

// After the package's lines, a line per GPU and the package's and the GPUs' energy together:
//	GPU 0 (NVIDIA H100 80GB HBM3):	1523.2 J, 380.1 W
//	GPU 1 (AMD Instinct MI210):	812.5 J, 203.1 W (estimated from power readings)
//	Total Energy with GPUs:	3868.1 J
// each labelled where it is an estimate, partial ("partial: up to 2.3 s"), a MIG instance's whole
// GPU or an APU's whole chip ("includes the CPU: not added"). The total line is left out when no
// GPU adds to it; nothing at all is printed without GPUs.
void print_gpu_summary(std::span<const GpuSummary> gpus, double package_energy_j);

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

// After print_baseline, each GPU's idle power over the same phase:
//	GPU 0 (NVIDIA H100 80GB HBM3):	61.2 W idle over 2 sec
// `gpus` names them; `idle` holds their idle figures in the same order.
void print_gpu_baseline(std::span<const GpuSummary> gpus, std::span<const GpuFigures> idle);

// The warning, after print_baseline, for a baseline `when` ("before" or "after") the runs whose
// idle power is 0 W (its counters did not advance: no energy above idle can be taken against it)
// or that measured no time; nothing for one that measured a power.
void warn_of_empty_baseline(const char* when, const IdleFigures& idle, Warnings* warnings);

// The block of statistics after the runs: mean, standard deviation, min, max and the 95%
// confidence interval of the mean, for energy, average power, time and (with a baseline) energy
// above idle; then the two idle powers. A series cut short says so in its heading.
void print_statistics(const SeriesStatistics& statistics, const Baseline* baseline);

// After print_statistics, with GPUs: the same figures of each GPU's energy, named as `gpus` name
// them, and of the package's and the GPUs' energy together.
void print_gpu_statistics(const SeriesStatistics& statistics, std::span<const GpuSummary> gpus);

}  // namespace wattrun
