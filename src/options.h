// wattrun's command line: options first, then the command. The options end at the first word that
// is not one (or at "--"), as for time, nice and timeout, so `wattrun make -j8` hands -j8 to make.
// --probe stands alone, with no command and no other option; --help and --version answer as soon
// as they come among the options, a --probe before or after them included.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "energy_source.h"
#include "exporters.h"
#include "gpu_selection.h"

namespace wattrun {

// What to do when no energy source can be used here (--unmeasurable): fail with the sources'
// lines and status, skip (one line and exit_skipped, the command not run), or run the command
// unmeasured.
enum class Unmeasurable { fail, skip, run };

// What a run is asked to do. The defaults are what `wattrun COMMAND` does: the trace rapl.csv, a
// 100 ms tick, status 0 whatever the command's code, one run, and msr, else perf, else powercap.
struct Options {
    // -o, or for a series with -j and no -o a name after the result's (see trace_path_of_result),
    // unless the result is a special file written in place
    std::string trace_path = "rapl.csv";
    int interval_ms = 100;
    bool exit_with_command_code = false;  // -x: end with the command's exit code instead of 0
    bool quiet = false;                   // -q: nothing of wattrun's on standard output
    const char* json_path = nullptr;      // -j: where the JSON result goes; none by default
    std::size_t runs = 1;                 // -r: counted runs of the command
    std::size_t warmups = 0;              // --warmup: runs before them, measured and not counted
    bool ignore_failure = false;          // --ignore-failure: a failed run does not stop a series
    double baseline_s = 0;                // -b: idle seconds measured before and after; 0: none
    std::optional<SourceKind> source;     // --source: where the energy is read; nullopt for auto
    GpuRequest gpu;                       // --gpu: the GPUs measured beside the package (auto)
    bool probe = false;  // --probe, alone: report what this machine offers, run no command
    std::vector<ExportRequest> exports;  // --export-FORMAT=FILE, in the order given
    const char* name = nullptr;          // --name: the benchmark's name in the exports; null for
                                         // the command line
    Unmeasurable unmeasurable = Unmeasurable::fail;  // --unmeasurable
    // --per-node: a task of a Slurm job step, measuring its node from the node's first task;
    // %N, %j and %s in trace_path and json_path are yet to be filled in (step_names.h)
    bool per_node = false;
    char** command = nullptr;  // the command and its arguments, the tail of argv
};

// The trace of --per-node without -o: one for each node, beside each other on a shared file system.
constexpr const char* per_node_trace_path = "rapl-%N.csv";

// The shortest and longest tick -i accepts, in milliseconds.
constexpr int min_interval_ms = 1;
constexpr int max_interval_ms = 3600000;

// The most runs -r and --warmup accept, and the shortest and longest baseline -b does, in seconds:
// ten updates of the energy counters (about one a millisecond), and a day. A baseline is also at
// least one sampling interval (-i).
constexpr std::size_t max_runs = 1000000;
constexpr double min_baseline_s = 0.01;
constexpr double max_baseline_s = 86400;

// Either a run with `options` (or, with options.probe, the probe and no command), or an end right
// away with `exit_status`: 0 after --help or --version, or 64 after a wrong command line, whose
// message and usage line are already printed (the usage line alone when no command was given).
struct CommandLine {
    Options options;
    std::optional<int> exit_status;
};

CommandLine parse_command_line(int argc, char* argv[]);

}  // namespace wattrun
