// wattrun-sum's work: the results of the nodes of one Slurm job step (srun wattrun --per-node -j
// job-%j-%N.json COMMAND) added up into the job's energy. Each node's result holds its own
// package energy over the time from the start of its first task to the end of its last; the job's
// energy is their sum, its time the longest node's, and its average power the one over the other.
// For a series (-r N) the nodes' runs are rounds that ran side by side: where every node counted
// as many runs, the statistics are those of each round's total; otherwise each node's mean is
// added. The job's result (-j) is described in docs/json-result.md.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "result_reader.h"
#include "statistics.h"

namespace wattrun {

// One node's figures: the means of its counted runs (its one run without -r).
struct NodeFigures {
    NodeOfStep step;
    std::string path;
    std::size_t runs_counted = 0;
    double energy_j = 0;
    double time_s = 0;
    double average_power_w = 0;
};

// The statistics of the rounds' totals: each round's energy summed over the nodes, its time the
// longest node's, its power the one over the other.
struct RoundStatistics {
    Description energy_j;
    Description time_s;
    Description average_power_w;
};

struct JobSum {
    std::uint64_t job_id = 0;
    std::uint64_t step_id = 0;
    std::string step_node_list;
    std::size_t step_nodes = 0;
    std::size_t step_tasks = 0;
    std::vector<NodeFigures> nodes;  // in the order given
    // The step's nodes without a result, when its node list could be read; an empty list when
    // every node has one.
    std::optional<std::vector<std::string>> missing_nodes;
    double energy_j = 0;
    double time_s = 0;
    double average_power_w = 0;
    std::optional<RoundStatistics> rounds;  // with runs that line up, more than one a node
    std::vector<std::string> warnings;      // each one line, without the program's name

    [[nodiscard]] bool complete() const { return nodes.size() >= step_nodes; }
};

// The sum of `results` (read with read_result). Empty, with `error` one line that names the odd
// file, when one was not measured with --per-node, holds no counted run, belongs to another job
// step than the first, or is of a node that another is of too, or that the step does not have.
std::optional<JobSum> sum_job(const std::vector<MeasuredSeries>& results, std::string& error);

// "1 of 2 nodes of job 12 step 0 have a result (none for n2)", for a sum that is not complete.
std::string missing_nodes_text(const JobSum& sum);

// The lines wattrun-sum prints: the step, each node, the total, and the rounds.
std::vector<std::string> describe_job(const JobSum& sum);

// The job's result, ending with a line end.
std::string format_job_json(const JobSum& sum);

}  // namespace wattrun
