// The names a file name can take from the Slurm job step a run belongs to (wattrun --per-node):
// `srun wattrun --per-node -j job-%j-%N.json ./app` leaves one result per node beside the others
// on a shared file system. The letters are Slurm's own (sbatch --output): %N the node, %j the
// job, %s the step, and %% a percent sign. Every file name wattrun writes under --per-node goes
// through expand_step_names; outside --per-node names are taken as they are.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace wattrun {

struct StepNames {
    std::string node;     // SLURMD_NODENAME
    std::string job_id;   // SLURM_JOB_ID
    std::string step_id;  // SLURM_STEP_ID
};

// `pattern` with every %N, %j and %s replaced by `names`' and every %% by one %. Empty, with
// `error` set to one line that names what is wrong ("'%x' names nothing ..."), for a % followed
// by any other character or by nothing.
std::optional<std::string> expand_step_names(std::string_view pattern, const StepNames& names,
                                             std::string& error);

}  // namespace wattrun
