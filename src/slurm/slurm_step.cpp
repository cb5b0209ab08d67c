/*
 * Turns the Slurm variables of this process's environment into a checked SlurmStep, or into one
 * line of error. read_slurm_step() reads the required variables in a batch through
 * StepEnvironment, which keeps the first failure, so one test of failed() after the batch is
 * enough. It then works out the node's task count, which must be greater than the local id, and
 * the CPU count, which may stay unknown. count_at() picks one node's value out of a per-node list
 * for both counts.
 */
#include "slurm_step.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <system_error>
#include <vector>

#include "host_list.h"
#include "kernel_files.h"

namespace wattrun {
namespace {

const char* const how_to_run =
    ": run it under srun, as in 'srun wattrun --per-node COMMAND' (in a batch script too)";

// A whole number, all of `text`.
template <typename Number>
std::optional<Number> whole_number(std::string_view text)
{
    Number value = 0;
    const auto [rest, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars stops at the first character that does not fit, so the end must be checked too:
    // "12a" parses as 12 but leaves "a" and is refused. It takes no leading blank or plus sign,
    // and a value too large for Number is an error.
    if (error != std::errc() || rest != text.data() + text.size() || text.empty()) {
        return std::nullopt;
    }
    return value;
}

// Reads the step's variables one by one; the first that is missing or wrong is the error.
class StepEnvironment {
public:
    explicit StepEnvironment(std::string& error) : error_(error) {}

    [[nodiscard]] bool failed() const { return failed_; }

    // The variable's text; when it is not set, the error says so.
    const char* text(const char* name)
    {
        const char* value = std::getenv(name);
        // Null is returned whether or not an earlier variable has failed; only the message is kept
        // to the first.
        if (value == nullptr && !failed_) {
            fail(std::string(name) + " is not set");
        }
        return value;
    }

    // Gives 0 after a failure, which looks like a real value: use the result only once failed()
    // has been found false.
    template <typename Number>
    Number number(const char* name)
    {
        const char* value = text(name);
        if (value == nullptr) {
            return 0;
        }
        const std::optional<Number> parsed = whole_number<Number>(value);
        if (!parsed && !failed_) {
            fail(std::string(name) + " is '" + value + "', not a whole number");
        }
        return parsed.value_or(0);
    }

    // The first of two names that is set; the error names the first.
    template <typename Number>
    Number number_of_either(const char* name, const char* fallback)
    {
        // With neither set, `name` is chosen so that the error speaks of it. A first name that is
        // set but malformed is an error; the fallback does not stand in for it.
        return number<Number>(
            std::getenv(name) != nullptr || std::getenv(fallback) == nullptr ? name : fallback);
    }

    // Overwrites whatever is in error_, so the callers make sure that nothing has failed before.
    void fail(const std::string& what)
    {
        error_ =
            "option --per-node needs the environment of a Slurm job step, and " + what + how_to_run;
        failed_ = true;
    }

private:
    std::string& error_;
    bool failed_ = false;
};

// The step's tasks on this node, from the first variable that tells.
std::optional<std::size_t> node_tasks_of(std::size_t node_index)
{
    if (const char* gtids = std::getenv("SLURM_GTIDS"); gtids != nullptr && *gtids != '\0') {
        // One comma fewer than ids: "4,5,6" has two commas and gives 3 tasks.
        return static_cast<std::size_t>(std::count(gtids, gtids + std::strlen(gtids), ',')) + 1;
    }
    // The first of these that is set decides. If its list is malformed or too short for this node,
    // the result is empty and the next variable is not tried.
    for (const char* name : {"SLURM_STEP_TASKS_PER_NODE", "SLURM_TASKS_PER_NODE"}) {
        if (const char* counts = std::getenv(name); counts != nullptr) {
            return count_at(counts, node_index);
        }
    }
    if (const char* per_node = std::getenv("SLURM_NTASKS_PER_NODE"); per_node != nullptr) {
        return whole_number<std::size_t>(per_node);
    }
    return std::nullopt;
}

// The job's CPUs on the node `node` (not the step's: a step of a job of whole nodes may have
// fewer, and SLURM_CPUS_ON_NODE then counts the step's), from SLURM_JOB_CPUS_PER_NODE at the
// node's place in the job's node list, else SLURM_CPUS_ON_NODE.
std::optional<std::size_t> cpus_on_node_of(const std::string& node)
{
    const char* per_node = std::getenv("SLURM_JOB_CPUS_PER_NODE");
    const char* job_nodes = std::getenv("SLURM_JOB_NODELIST");
    if (per_node != nullptr && job_nodes != nullptr) {
        if (const auto names = expand_host_list(job_nodes)) {
            // The counts follow the order of the job's node list, not the step's, so the node is
            // looked up by name: for n1, n2, n3 with "64(x2),32", n3 is at place 2 and has 32. A
            // failure at any point here falls through to SLURM_CPUS_ON_NODE.
            const auto place = std::find(names->begin(), names->end(), node);
            if (place != names->end()) {
                if (const auto cpus =
                        count_at(per_node, static_cast<std::size_t>(place - names->begin()))) {
                    return cpus;
                }
            }
        }
    }
    if (const char* cpus = std::getenv("SLURM_CPUS_ON_NODE"); cpus != nullptr) {
        return whole_number<std::size_t>(cpus);
    }
    return std::nullopt;
}

}  // namespace

// Walks the items without expanding them, taking each item's repeat off `index` until the index
// falls inside one. For "2(x3),1" at index 3, the first item covers 0 to 2 and leaves 0, which the
// second item answers with 1. Items after the one that answers are not checked.
std::optional<std::size_t> count_at(const std::string& per_node_counts, std::size_t index)
{
    std::string_view rest(per_node_counts);
    while (!rest.empty()) {
        const std::size_t comma = rest.find(',');
        std::string_view item = rest.substr(0, comma);
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
        std::size_t repeat = 1;
        if (const std::size_t open = item.find("(x"); open != std::string_view::npos) {
            if (item.back() != ')') {
                return std::nullopt;
            }
            // Leaves out the "(x" and the closing bracket: "2(x3)" has 5 characters with the
            // bracket at 1, so one character is taken from position 3, the "3".
            const auto times =
                whole_number<std::size_t>(item.substr(open + 2, item.size() - open - 3));
            if (!times || *times == 0) {
                return std::nullopt;
            }
            repeat = *times;
            item = item.substr(0, open);
        }
        const auto count = whole_number<std::size_t>(item);
        if (!count) {
            return std::nullopt;
        }
        if (index < repeat) {
            return count;
        }
        index -= repeat;
    }
    return std::nullopt;
}

std::size_t online_cpu_count()
{
    std::string text;
    std::vector<unsigned> cpus;
    // A file that cannot be read and a text that cannot be parsed give the same 0, so callers must
    // take 0 as unknown.
    if (read_kernel_file("/sys/devices/system/cpu/online", text) != 0 ||
        !parse_cpu_list(text, cpus)) {
        return 0;
    }
    return cpus.size();
}

std::optional<SlurmStep> read_slurm_step(std::string& error)
{
    StepEnvironment environment(error);
    SlurmStep step;
    // The job and step first: their absence is what outside a step looks like.
    step.job_id = environment.number<std::uint64_t>("SLURM_JOB_ID");
    step.step_id = environment.number<std::uint64_t>("SLURM_STEP_ID");
    const char* node = environment.text("SLURMD_NODENAME");
    step.local_id = environment.number<std::size_t>("SLURM_LOCALID");
    step.node_index = environment.number<std::size_t>("SLURM_NODEID");
    step.step_nodes =
        environment.number_of_either<std::size_t>("SLURM_STEP_NUM_NODES", "SLURM_NNODES");
    step.step_tasks =
        environment.number_of_either<std::size_t>("SLURM_STEP_NUM_TASKS", "SLURM_NTASKS");
    // Must come before `node` is used below, since it is null when SLURMD_NODENAME is not set.
    if (environment.failed()) {
        return std::nullopt;
    }
    if (*node == '\0') {
        environment.fail("SLURMD_NODENAME is empty");
        return std::nullopt;
    }
    const std::optional<std::size_t> node_tasks = node_tasks_of(step.node_index);
    // Local ids count from 0, so 4 tasks allow 0 to 3. This also makes node_tasks at least 1,
    // which NodeLeader needs when it marks its own entry 0.
    if (!node_tasks || *node_tasks == 0 || step.local_id >= *node_tasks) {
        environment.fail(
            "none of SLURM_GTIDS, SLURM_STEP_TASKS_PER_NODE, SLURM_TASKS_PER_NODE and "
            "SLURM_NTASKS_PER_NODE gives this node's tasks (more than SLURM_LOCALID)");
        return std::nullopt;
    }
    step.node_tasks = *node_tasks;
    // Left empty when no variable tells; that is not an error.
    step.cpus_on_node = cpus_on_node_of(node);
    // Job and step are written back from the parsed numbers, so these names hold digits only,
    // wherever they end up in a path.
    step.names = {node, std::to_string(step.job_id), std::to_string(step.step_id)};
    if (const char* list = std::getenv("SLURM_STEP_NODELIST"); list != nullptr) {
        step.step_node_list = list;
    }
    return step;
}

}  // namespace wattrun
