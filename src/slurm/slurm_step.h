// The Slurm job step a task of wattrun --per-node belongs to, as slurmstepd describes it in each
// task's environment: the node (SLURMD_NODENAME: with several slurmd on one host, as in tests,
// the host name is the same for all), the job and step, the task's place on its node
// (SLURM_LOCALID 0 is the node's first task, which measures it), and how many tasks and CPUs the
// step has there.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "step_names.h"

namespace wattrun {

struct SlurmStep {
    StepNames names;  // the node, the job and the step as Slurm writes them, for %N, %j, %s
    std::uint64_t job_id = 0;
    std::uint64_t step_id = 0;
    std::size_t local_id = 0;    // SLURM_LOCALID: 0 for the node's first task
    std::size_t node_index = 0;  // SLURM_NODEID: the node's place in the step's node list
    std::string step_node_list;  // SLURM_STEP_NODELIST ("n[1-2]"); empty when not set
    std::size_t step_nodes = 0;  // SLURM_STEP_NUM_NODES (or SLURM_NNODES)
    std::size_t step_tasks = 0;  // SLURM_STEP_NUM_TASKS (or SLURM_NTASKS)
    std::size_t node_tasks = 0;  // the step's tasks on this node
    std::optional<std::size_t> cpus_on_node;  // the job's CPUs on this node; unknown: none

    [[nodiscard]] bool first_on_node() const { return local_id == 0; }
};

// The step of this process's environment. Outside a job step (no srun: a login shell, or a batch
// script, which has a job but no step), or with a variable that does not hold what Slurm writes,
// empty, and `error` is one line, without the program's name, that says which variable and how
// to run it instead.
//
// The node's tasks come from SLURM_GTIDS (the global ids of the step's tasks on this node), else
// from SLURM_STEP_TASKS_PER_NODE or SLURM_TASKS_PER_NODE ("2(x3),1", one count a node of the list)
// at SLURM_NODEID, else from SLURM_NTASKS_PER_NODE. The job's CPUs on the node come from
// SLURM_JOB_CPUS_PER_NODE at the node's place in SLURM_JOB_NODELIST, else from SLURM_CPUS_ON_NODE
// (which is the step's, fewer than the job's when the step does not use them all).
std::optional<SlurmStep> read_slurm_step(std::string& error);

// The machine's online CPUs (/sys/devices/system/cpu/online), which a job of the whole node has;
// 0 when the kernel does not tell.
std::size_t online_cpu_count();

// The counts of a Slurm per-node list, "2(x3),1" for 2, 2, 2, 1, at `index`; empty when the text
// is not such a list or is shorter.
std::optional<std::size_t> count_at(const std::string& per_node_counts, std::size_t index);

}  // namespace wattrun
