// A JSON result of wattrun (-j FILE) read back, as wattrun-compare and wattrun-sum read it: its
// counted runs, how its series ended, its processor, and the Slurm job step it belongs to. Every
// field read is checked for what it must hold; a message names the file and the field. The
// layout is in docs/json-result.md.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "series.h"

namespace wattrun {

// The node of a Slurm job step a result measured (its "slurm" object, with --per-node).
struct NodeOfStep {
    std::string node;
    std::uint64_t job_id = 0;
    std::uint64_t step_id = 0;
    std::string step_node_list;  // empty when the result does not know it
    std::size_t step_nodes = 0;
    std::size_t step_tasks = 0;
    std::size_t node_tasks = 0;
    std::size_t node_tasks_measured = 0;
    std::optional<bool> whole_node;  // unknown: none
    std::optional<std::size_t> node_cpus_of_job;
    std::size_t node_cpus_online = 0;
};

// A GPU measured beside the package in a result, and its energy in each counted run.
struct MeasuredGpu {
    unsigned index = 0;  // wattrun's number of it, as the result's gpus list gives it
    std::string name;
    std::vector<double> energy_j;  // of the counted runs through which it was read whole
    bool partial = false;          // it could not be read to the end of some counted run
    bool in_package = false;       // an APU's: the whole chip, never added to the package's
};

// The counted runs of one result, one value per run: those its `counted` marks, which leaves out
// the warm-ups and the run that stopped the series (a failure, a signal), as wattrun's own
// statistics do.
struct MeasuredSeries {
    std::string path;
    std::uint64_t schema_version = 0;  // 1: a single run without a list of runs, and nothing below
    std::vector<double> energy_j;      // the package's
    std::vector<double> energy_above_idle_j;  // empty unless every counted run has it (-b)
    std::vector<double> time_s;
    std::vector<double> average_power_w;     // the package's; empty unless every counted run has it
    std::optional<std::string> processor;    // vendor, family, model and name; unknown: empty
    std::vector<MeasuredGpu> gpus;           // as the result lists them; none without GPUs
    std::vector<double> energy_with_gpus_j;  // empty unless every counted run has it whole
    // How the series ended, from its statistics: N of -r, whether all N were measured, and what
    // stopped it early ("failure", "signal", "register") with the signal's name ("SIGINT").
    std::size_t runs_planned = 0;
    bool complete = true;
    std::optional<std::string> stopped_by;
    std::optional<std::string> signal;
    // The idle machine around the series (-b): its power before the runs and after them, when
    // the result has them.
    std::optional<double> idle_power_w;
    std::optional<double> idle_power_after_w;
    // With GPUs that add to the package's energy, the idle power of the package and those GPUs
    // together, before and after, where every one of them has it.
    std::optional<double> idle_power_with_gpus_w;
    std::optional<double> idle_power_with_gpus_after_w;
    std::optional<NodeOfStep> slurm;  // null or absent: not measured with --per-node
    // A command run unmeasured (--unmeasurable=run, "measured": false): why; nothing else is read.
    std::optional<std::string> unmeasured_reason;
};

// One counted run's GPU figures into `series`, whose gpus list the same GPUs in the same order:
// each GPU's energy where it was read whole, and `with_gpus_j`, the run's energy with GPUs, where
// the run has one and every GPU added to it was read whole.
void add_counted_gpus(MeasuredSeries& series, const std::vector<GpuFigures>& gpus,
                      std::optional<double> with_gpus_j);

// Once every counted run is in: a figure that some counted run lacks (the energy above idle, the
// average power, the energy with GPUs) is left out of the comparison.
void keep_figures_of_every_run(MeasuredSeries& series);

// Reads the result at `path` for `reader`, the program whose name a message about a schema
// version it does not read gives. On failure, empty, and `error` holds one line that names the
// file and says what is wrong with it (the field, for a field that is missing or of the wrong
// type), without the program's name. A result of schema version 1 holds a single run and no list
// of runs, and one of a command run unmeasured holds no measurement: of these only the path, the
// version and the reason are filled in.
std::optional<MeasuredSeries> read_result(const std::string& path, const char* reader,
                                          std::string& error);

}  // namespace wattrun
