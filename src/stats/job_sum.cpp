/*
 * Adds up the results of one job step's nodes, then words the sum as text lines or as JSON.
 * sum_job vets the results first, because the helpers after it dereference the slurm record and
 * divide by the number of runs unasked. It then fills the JobSum in order: nodes and totals,
 * missing nodes, and last the statistics of the rounds, with helpers adding warnings on the way.
 * Energies are added over the nodes, while the time is the longest of any node, as for work done
 * side by side. The formatting functions only read the finished sum.
 */
#include "job_sum.h"

#include <algorithm>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <numeric>

#include "host_list.h"

namespace wattrun {
namespace {

// Raised when a field of the job's result changes or goes; new fields keep it.
constexpr int sum_schema_version = 1;

using Json = nlohmann::ordered_json;

std::string step_text(std::uint64_t job_id, std::uint64_t step_id)
{
    return "job " + std::to_string(job_id) + " step " + std::to_string(step_id);
}

// Needs at least one value: an empty list would divide 0 by 0 and give NaN. odd_one refuses
// results without counted runs before this is reached.
double mean_of(const std::vector<double>& values)
{
    return std::accumulate(values.begin(), values.end(), 0.0) / static_cast<double>(values.size());
}

// What is odd about `result` beside `first`, the first result given; empty when nothing is.
std::optional<std::string> odd_one(const MeasuredSeries& result, const MeasuredSeries* first)
{
    // Tested first, so that a command that ran unmeasured is reported with its reason and not with
    // one of the complaints below.
    if (result.unmeasured_reason) {
        return result.path +
               " holds no measurement: its command ran unmeasured, because wattrun "
               "could not measure where it ran (" +
               *result.unmeasured_reason + ")";
    }
    // Has to come before the record is used: the checks below, and the functions that later take
    // this result, dereference it without asking.
    if (!result.slurm) {
        return result.path + " was not measured with wattrun --per-node: it has no slurm record " +
               "(measure each node with srun wattrun --per-node -j job-%j-%N.json COMMAND)";
    }
    if (result.energy_j.empty()) {
        return result.path + " holds no counted run: nothing of node " + result.slurm->node +
               " to add";
    }
    // The first result has nothing to be compared with. For later ones, first has passed these
    // same checks, so its slurm record is known to be there.
    if (first == nullptr) {
        return std::nullopt;
    }
    const NodeOfStep& of = *result.slurm;
    const NodeOfStep& first_of = *first->slurm;
    // Both numbers have to match, since the steps of one job share its job id.
    if (of.job_id != first_of.job_id || of.step_id != first_of.step_id) {
        return result.path + " is of " + step_text(of.job_id, of.step_id) + ", not of " +
               step_text(first_of.job_id, first_of.step_id) + " as " + first->path +
               ": the results must all be of one job step";
    }
    // sum_job copies the node count and node list from the first result alone, so a result that
    // disagrees on them can't be summed under the same ids.
    if (of.step_nodes != first_of.step_nodes || of.step_node_list != first_of.step_node_list) {
        return result.path + " says its step has " + std::to_string(of.step_nodes) + " nodes (" +
               of.step_node_list + "), and " + first->path + " " +
               std::to_string(first_of.step_nodes) + " (" + first_of.step_node_list +
               "): they are not of one job step";
    }
    return std::nullopt;
}

NodeFigures figures_of(const MeasuredSeries& result)
{
    NodeFigures node;
    node.step = *result.slurm;
    node.path = result.path;
    node.runs_counted = result.energy_j.size();
    node.energy_j = mean_of(result.energy_j);
    node.time_s = mean_of(result.time_s);
    // Mean energy over mean time, not the mean of each run's power: 300 J and 10 s give 30 W. A
    // time of 0 gives 0 W instead of a division by zero.
    node.average_power_w = node.time_s > 0 ? node.energy_j / node.time_s : 0;
    return node;
}

// Each round's total over the nodes, whose counted runs line up.
RoundStatistics rounds_of(const std::vector<MeasuredSeries>& results)
{
    // The first result's count is used as an index into all of them, so this may be called only
    // after runs_line_up has said yes. It also relies on time_s having a value for each energy.
    const std::size_t count = results.front().energy_j.size();
    std::vector<double> energy_j(count, 0);
    std::vector<double> time_s(count, 0);
    std::vector<double> power_w(count, 0);
    for (std::size_t round = 0; round < count; ++round) {
        for (const MeasuredSeries& result : results) {
            // Nodes of 100 J in 10 s and 140 J in 12 s make a round of 240 J in 12 s, which is 20
            // W.
            energy_j[round] += result.energy_j[round];
            time_s[round] = std::max(time_s[round], result.time_s[round]);
        }
        power_w[round] = time_s[round] > 0 ? energy_j[round] / time_s[round] : 0;
    }
    return {describe(energy_j), describe(time_s), describe(power_w)};
}

void add_node_warnings(const MeasuredSeries& result, JobSum& sum)
{
    const NodeOfStep& node = *result.slurm;
    // whole_node is an optional: when it is empty it compares unequal to false, so a node whose
    // sharing is unknown gets no warning.
    if (node.whole_node == false && node.node_cpus_of_job) {
        sum.warnings.push_back("node " + node.node + " gave the job " +
                               std::to_string(*node.node_cpus_of_job) + " of its " +
                               std::to_string(node.node_cpus_online) +
                               " online CPUs: its package energy includes other jobs' work");
    }
    if (node.node_tasks_measured < node.node_tasks) {
        sum.warnings.push_back("the measurement of node " + node.node + " covered " +
                               std::to_string(node.node_tasks_measured) + " of its " +
                               std::to_string(node.node_tasks) +
                               " tasks: the others never showed up");
    }
    const std::size_t counted = result.energy_j.size();
    // One sign is enough: not marked complete, a recorded stop, or too few runs. The result is
    // still added, with the mean of the runs it has.
    if (!result.complete || result.stopped_by || counted < result.runs_planned) {
        sum.warnings.push_back(result.path + " is an incomplete series (" +
                               std::to_string(counted) + " of " +
                               std::to_string(result.runs_planned) + " runs counted): node " +
                               node.node + "'s figures are of its counted runs");
    }
}

// The step's nodes that no result is of, in the step's order; empty when the step's node list
// cannot be read. False, with `error` set, when a result is of a node that is not in the list.
bool find_missing(JobSum& sum, std::string& error)
{
    const std::optional<std::vector<std::string>> all = expand_host_list(sum.step_node_list);
    // A list that can't be expanded, or whose length disagrees with the step's node count, isn't
    // used to name nodes. What remains is a check by number: 5 results for a step of 4 nodes are
    // refused, while fewer pass with missing_nodes left unset.
    if (!all || all->size() != sum.step_nodes) {
        if (sum.nodes.size() > sum.step_nodes) {
            error = "the step has " + std::to_string(sum.step_nodes) + " nodes, and " +
                    std::to_string(sum.nodes.size()) + " results are of nodes of it";
            return false;
        }
        return true;
    }
    // A wrong node is an error and not a warning, because its energy is already in the total.
    for (const NodeFigures& node : sum.nodes) {
        if (std::find(all->begin(), all->end(), node.step.node) == all->end()) {
            error = node.path + " is of node " + node.step.node +
                    ", which is not one of the step's nodes (" + sum.step_node_list + ")";
            return false;
        }
    }
    // Makes the list present though still empty, which tells "no node is missing" apart from "not
    // known", the unset state.
    sum.missing_nodes.emplace();
    for (const std::string& name : *all) {
        const bool found =
            std::any_of(sum.nodes.begin(), sum.nodes.end(),
                        [&](const NodeFigures& node) { return node.step.node == name; });
        if (!found) {
            sum.missing_nodes->push_back(name);
        }
    }
    return true;
}

// Whether every node counted as many runs; when not, a warning that says so.
bool runs_line_up(JobSum& sum)
{
    // Reading the front is sound because sum_job has turned away an empty list of results before
    // it fills the nodes.
    const std::size_t runs = sum.nodes.front().runs_counted;
    const bool line_up = std::all_of(sum.nodes.begin(), sum.nodes.end(),
                                     [&](const auto& node) { return node.runs_counted == runs; });
    if (!line_up) {
        std::string counts;
        for (const NodeFigures& node : sum.nodes) {
            counts += (counts.empty() ? "" : ", ") + node.step.node + " " +
                      std::to_string(node.runs_counted);
        }
        sum.warnings.push_back("the nodes counted different numbers of runs (" + counts +
                               "): the total adds up each node's mean, and the rounds have no "
                               "statistics");
    }
    return line_up;
}

std::string format_number(double value)
{
    // Room enough for any double: %g prints six significant digits, so 1234567 becomes
    // "1.23457e+06".
    char text[32];
    std::snprintf(text, sizeof text, "%g", value);
    return text;
}

// Braces of pairs that each begin with a string become a JSON object in this library; a pair of
// another shape would turn the whole into an array.
Json description_json(const Description& d)
{
    // One round has no spread: NaN, which is written as null.
    return {{"count", d.count},      {"mean", d.mean}, {"standard_deviation", d.standard_deviation},
            {"min", d.min},          {"max", d.max},   {"ci95_low", d.ci_low},
            {"ci95_high", d.ci_high}};
}

// Keeps "unknown" apart from "no": an empty optional is written as null, not false.
Json optional_json(const std::optional<bool>& value)
{
    return value ? Json(*value) : Json(nullptr);
}

}  // namespace

// Fails as a whole: one unfit result sets error and returns empty, so no total is given that
// silently leaves a node out. Missing nodes and uneven runs don't stop it; the sum carries them as
// data and warnings.
std::optional<JobSum> sum_job(const std::vector<MeasuredSeries>& results, std::string& error)
{
    if (results.empty()) {
        error = "no results to add up";
        return std::nullopt;
    }
    const MeasuredSeries* first = nullptr;
    for (const MeasuredSeries& result : results) {
        if (const std::optional<std::string> odd = odd_one(result, first)) {
            error = *odd;
            return std::nullopt;
        }
        // Compares the result with those before it, so each pair is met once. The loop's end is
        // the address of result, which works because result is a reference into the vector and not
        // a copy. A node given twice would have its energy counted twice.
        for (const MeasuredSeries* other = results.data(); other != &result; ++other) {
            if (other->slurm->node == result.slurm->node) {
                error = other->path + " and " + result.path + " are both of node " +
                        result.slurm->node + ": give each node's result once";
                return std::nullopt;
            }
        }
        // Set after the checks, so that first points to a result that has passed them.
        first = first != nullptr ? first : &result;
    }
    JobSum sum;
    const NodeOfStep& step = *first->slurm;
    sum.job_id = step.job_id;
    sum.step_id = step.step_id;
    sum.step_node_list = step.step_node_list;
    sum.step_nodes = step.step_nodes;
    sum.step_tasks = step.step_tasks;
    for (const MeasuredSeries& result : results) {
        sum.nodes.push_back(figures_of(result));
        // Adds each node's mean, so nodes with different numbers of runs still weigh as one run
        // each. Means of 300 J in 10 s and 360 J in 12 s total 660 J in 12 s, and 55 W below.
        sum.energy_j += sum.nodes.back().energy_j;
        sum.time_s = std::max(sum.time_s, sum.nodes.back().time_s);
        add_node_warnings(result, sum);
    }
    sum.average_power_w = sum.time_s > 0 ? sum.energy_j / sum.time_s : 0;
    // Has to follow the loop above, since it looks for the step's nodes among sum.nodes.
    if (!find_missing(sum, error)) {
        return std::nullopt;
    }
    // runs_line_up stands first because it also adds the warning about uneven counts; behind the
    // test for more than one run, it would be skipped when the first node counted a single run.
    // One run in each node leaves rounds unset, as there is no spread to describe.
    if (runs_line_up(sum) && sum.nodes.front().runs_counted > 1) {
        sum.rounds = rounds_of(results);
    }
    return sum;
}

std::string missing_nodes_text(const JobSum& sum)
{
    std::string text = std::to_string(sum.nodes.size()) + " of " + std::to_string(sum.step_nodes) +
                       " nodes of " + step_text(sum.job_id, sum.step_id) + " have a result";
    // The names are added when they are known and there are some. Otherwise the text ends after
    // the counts, which hold in either case: "3 of 4 nodes of job 12 step 0 have a result".
    if (sum.missing_nodes && !sum.missing_nodes->empty()) {
        std::string names;
        for (const std::string& name : *sum.missing_nodes) {
            names += (names.empty() ? "" : ", ") + name;
        }
        text += " (none for " + names + ")";
    }
    return text;
}

std::vector<std::string> describe_job(const JobSum& sum)
{
    std::vector<std::string> lines;
    lines.push_back(step_text(sum.job_id, sum.step_id) + ": " + std::to_string(sum.nodes.size()) +
                    " of " + std::to_string(sum.step_nodes) + " nodes, " +
                    std::to_string(sum.step_tasks) + " tasks");
    for (const NodeFigures& node : sum.nodes) {
        std::string line = node.step.node + ": " + format_number(node.energy_j) + " J, " +
                           format_number(node.time_s) + " s, " +
                           format_number(node.average_power_w) + " W";
        // A single run is its own mean, so the words are left out for it.
        if (node.runs_counted > 1) {
            line += ", the mean of " + std::to_string(node.runs_counted) + " runs";
        }
        lines.push_back(line + " (" + std::to_string(node.step.node_tasks) +
                        (node.step.node_tasks == 1 ? " task; " : " tasks; ") + node.path + ")");
    }
    lines.push_back("total: " + format_number(sum.energy_j) + " J, " + format_number(sum.time_s) +
                    " s, " + format_number(sum.average_power_w) + " W");
    // Unset when the nodes' counts differ or there was one run, and then the total is the last
    // line.
    if (sum.rounds) {
        const RoundStatistics& rounds = *sum.rounds;
        lines.push_back(std::to_string(rounds.energy_j.count) +
                        " rounds: " + format_number(rounds.energy_j.mean) + " J (sd " +
                        format_number(rounds.energy_j.standard_deviation) + ", 95% CI " +
                        format_number(rounds.energy_j.ci_low) + " to " +
                        format_number(rounds.energy_j.ci_high) + "), " +
                        format_number(rounds.time_s.mean) + " s (sd " +
                        format_number(rounds.time_s.standard_deviation) + "), " +
                        format_number(rounds.average_power_w.mean) + " W (sd " +
                        format_number(rounds.average_power_w.standard_deviation) + ")");
    }
    return lines;
}

std::string format_job_json(const JobSum& sum)
{
    Json nodes = Json::array();
    for (const NodeFigures& node : sum.nodes) {
        nodes.push_back({{"node", node.step.node},
                         {"result", node.path},
                         {"node_tasks", node.step.node_tasks},
                         {"node_tasks_measured", node.step.node_tasks_measured},
                         {"whole_node", optional_json(node.step.whole_node)},
                         {"runs_counted", node.runs_counted},
                         {"energy_j", node.energy_j},
                         {"time_s", node.time_s},
                         {"average_power_w", node.average_power_w}});
    }
    // Stays null without round statistics, so that the key is in the document either way.
    Json rounds = nullptr;
    if (sum.rounds) {
        rounds = {{"energy_j", description_json(sum.rounds->energy_j)},
                  {"time_s", description_json(sum.rounds->time_s)},
                  {"average_power_w", description_json(sum.rounds->average_power_w)}};
    }
    // Json is the ordered kind, so the keys are written in the order given here. Values that
    // aren't known, such as missing_nodes when the node list couldn't be used, are written as
    // null, while an empty array means that none is missing.
    const Json document = {
        {"sum_schema_version", sum_schema_version},
        {"wattrun_version", WATTRUN_VERSION},
        {"job_id", sum.job_id},
        {"step_id", sum.step_id},
        {"step_node_list", sum.step_node_list.empty() ? Json(nullptr) : Json(sum.step_node_list)},
        {"step_nodes", sum.step_nodes},
        {"step_tasks", sum.step_tasks},
        {"nodes_summed", sum.nodes.size()},
        {"complete", sum.complete()},
        {"missing_nodes", sum.missing_nodes ? Json(*sum.missing_nodes) : Json(nullptr)},
        {"total",
         {{"energy_j", sum.energy_j},
          {"time_s", sum.time_s},
          {"average_power_w", sum.average_power_w}}},
        {"nodes", nodes},
        {"rounds", rounds},
        {"warnings", sum.warnings},
    };
    // Paths and node names may hold bytes that are not valid UTF-8. With the replace handler these
    // become replacement characters; the default handler would throw and no document would be
    // written.
    return document.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
}

}  // namespace wattrun
