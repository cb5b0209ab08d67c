// A series of runs of one command (-r N, --warmup K) and the machine's idle power around it
// (-b SECONDS): the figures of each run, what they add up to, and where each run's trace goes.
//
// The idle power is measured before the first run and again after the last, with the same
// sampling and no command. A run's energy above idle is its package energy less the idle power
// before the series times the run's time: that figure is known when the run ends, so its summary
// can print it; the idle power after the series only checks that the machine's background held.
#pragma once

#include <cstddef>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "statistics.h"

namespace wattrun {

// A GPU's figures over one run or one idle phase, beside the package's: its energy, the average
// power over the time its readings cover, and whether they cover it all (a GPU that could not be
// read to the end covers only `covered_s`).
struct GpuFigures {
    double energy_j = 0;
    double average_power_w = 0;  // NaN when its readings cover no time
    double covered_s = 0;
    bool partial = false;
    // How the figure was read (gpu.h): power readings integrated, not the energy counter.
    bool estimate = false;
    // An APU's: the whole chip, the processor's cores included, never added to the package's.
    bool in_package = false;
};

// The package's figures of one run, and what the run was.
struct RunFigures {
    int number = 0;        // 1 to N for counted runs, 1 to K for warm-ups
    bool warmup = false;   // measured, not counted
    bool stopped = false;  // failed or interrupted, so the series ended with it: not counted
    int exit_code = 0;
    double energy_j = 0;
    double average_power_w = 0;
    double time_s = 0;
    std::optional<double> energy_above_idle_j;  // with -b
    std::size_t trace_rows = 0;                 // in its trace, run_trace_path's
    struct timespec started_utc {};             // the wall clock when its measurement began
    double longest_interval_s = 0;              // between two samples: a stall shows here
    bool energy_may_be_lost = false;            // a stall longer than the package counter's wrap
    // Each GPU measured beside the package, in the meter's order; none without GPUs.
    std::vector<GpuFigures> gpus;
    std::size_t gpu_trace_rows = 0;  // in its GPU trace, gpu_trace_path's
};

// The package's energy and every GPU's that is not inside the package (an APU's is), together;
// empty when no GPU adds to it.
std::optional<double> energy_with_gpus_j(const RunFigures& run);

// The idle power with GPUs: the package's `package_w` and that of every GPU of `gpus` that is not
// inside the package, over the time its readings cover; empty when one of them measured no power
// (NaN, or no time), or no GPU adds to it.
std::optional<double> idle_power_with_gpus_w(double package_w, const std::vector<GpuFigures>& gpus);

// The machine with no command running, for `time_s`.
struct IdleFigures {
    double energy_j = 0;
    double average_power_w = 0;
    double time_s = 0;
};

// Whether an idle measurement has a power to take energies against: it spanned some time (a
// register that fails at its start leaves none) and its average is a number.
bool has_idle_power(const IdleFigures& idle);

// The idle powers before and after, and whether they differ enough to say so; each GPU's beside
// them, in the meter's order.
struct Baseline {
    IdleFigures before;
    std::optional<IdleFigures> after;  // none when the series was cut short
    std::vector<GpuFigures> gpus_before;
    std::vector<GpuFigures> gpus_after;  // empty when `after` is
};

// What a series is asked to be: N counted runs after K warm-ups, a failure stopping it unless
// ignored, and the idle machine measured for baseline_s before and after (0: not at all).
struct SeriesPlan {
    std::size_t runs = 1;
    std::size_t warmups = 0;
    bool ignore_failure = false;
    double baseline_s = 0;

    // One run, `wattrun COMMAND` without -r and --warmup: its trace is the path itself, and its
    // command's failure is only reported in the exit-code line, never a failure of the series.
    [[nodiscard]] bool single_run() const { return runs + warmups == 1; }
};

// Two idle powers further apart than this (relative to the one before) mean the machine's
// background changed during the series, and its energies above idle are suspect.
constexpr double idle_change_warned = 0.10;

// The relative change from the idle power before to the one after; empty without both.
std::optional<double> idle_change(const Baseline& baseline);

// Why a series ended before its N runs: a run's command failed, a signal came, or a register
// could not be read (the meter's failure, which ends wattrun with 127).
enum class SeriesEnd { complete, failed, interrupted, meter_failed };

// The statistics of a series' counted runs.
struct SeriesStatistics {
    std::size_t planned = 0;  // N
    SeriesEnd end = SeriesEnd::complete;
    int ending_signal = 0;  // for `interrupted`
    Description energy_j;
    Description average_power_w;
    Description time_s;
    std::optional<Description> energy_above_idle_j;  // with -b
    // Each GPU's, in the meter's order, of the counted runs it was read through to the end (its
    // count is fewer where it was not); and the package's and the GPUs' together, of the counted
    // runs in which every GPU that adds to it was, where GPUs add to the package's.
    std::vector<Description> gpu_energy_j;
    std::optional<Description> energy_with_gpus_j;
};

SeriesStatistics statistics_of(const std::vector<RunFigures>& runs, std::size_t planned,
                               SeriesEnd end, int ending_signal);

// The trace of one run: `path` itself when the series is a single run (rapl.csv by default),
// otherwise `path` with "-N" (counted run N) or "-warmup-K" inserted before its extension:
// rapl.csv gives rapl-1.csv, rapl-2.csv ... and rapl-warmup-1.csv. A `path` that is written in
// place (a FIFO, a device, /dev/stdout: see write_target.h) has no names beside it to take: every
// run's rows go there, one run after the other.
std::string run_trace_path(const std::string& path, const RunFigures& run, bool single_run);

// The GPUs' trace beside a run's trace `path`: `path` with "-gpu" inserted before its extension,
// as run_trace_path inserts a run's number: rapl.csv gives rapl-gpu.csv, a run's rapl-2.csv gives
// rapl-2-gpu.csv. None for a `path` that is written in place (a FIFO, a device, /dev/stdout),
// which has no name beside it to take.
std::optional<std::string> gpu_trace_path(const std::string& path);

// The name of the trace that `file_name` would be the GPU trace of, as gpu_trace_path names it:
// "rapl-2.csv" for "rapl-2-gpu.csv"; none for a name with no "-gpu" before its extension.
std::optional<std::string> trace_of_gpu_trace_name(const std::string& file_name);

// Whether every run of a series writes its trace to `path` itself (see run_trace_path).
bool runs_share_trace(const std::string& path, bool single_run);

// The run of a series whose trace a file name is, for traces named after `path`: "rapl-2.csv" is
// counted run 2's and "rapl-warmup-1.csv" warm-up 1's for rapl.csv. Only the names are compared,
// `file_name` as a name in the directory of `path`; empty for a name that is no run's.
struct TraceOwner {
    bool warmup = false;
    std::size_t number = 0;
};
std::optional<TraceOwner> run_of_trace_name(const std::string& file_name, const std::string& path);

// Where a series' traces go when its result goes to `result_path` and no trace is named: beside
// the result, named after it, so that two series in one directory keep their traces apart:
// a.json gives a.csv, whose runs' traces are a-1.csv ... and a-warmup-1.csv.
std::string trace_path_of_result(const std::string& result_path);

}  // namespace wattrun
