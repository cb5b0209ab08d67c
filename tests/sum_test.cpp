// wattrun-sum end to end: the job's energy from its nodes' results, which the shipped wattrun
// --per-node made here on the simulated device in the environment of a two-node job step (each
// node its own power), and every error and warning a user can meet, with its message and status.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <numeric>
#include <string>
#include <vector>

#include "harness.h"

namespace {

using nlohmann::json;
using test::Launch;
using test::Result;
using test::Scratch;

// Goes through the harness's run_wattrun, which also launches the tool under test here: swapping
// `program` is what makes it run wattrun-sum. The tool reads result files and no energy counters,
// so the simulated device is switched off. `args` are the tool's arguments alone, without its own
// name.
Result run_sum(const Scratch& scratch, std::vector<std::string> args)
{
    Launch launch(std::move(args));
    launch.program = WATTRUN_SUM_BIN;
    launch.simulated_device = false;
    return test::run_wattrun(scratch, launch);
}

// A job id that differs on each call: process 4321 gives 432101, then 432102. Test processes
// running side by side stay apart as long as one process asks for fewer than 100 ids; the
// hundredth would be the next pid's base. Every character is a digit, which lets a test turn the
// id back into a number with std::stoull.
std::string new_job_id()
{
    static int made = 0;
    return std::to_string(getpid() * 100 + ++made);
}

// The result of node `node` (n1 or n2) of a two-node step of `job`, one task a node, measured at
// `watts` with `args` before the command, in `scratch` as r-JOB-NODE.json.
std::string measure_node(const Scratch& scratch, const std::string& job, const std::string& node,
                         double watts, const std::vector<std::string>& args = {})
{
    // These are arguments of /usr/bin/env, which drops the two variables and then runs wattrun. If
    // the suite itself runs inside a Slurm job, their values would otherwise leak in and
    // contradict the step described below. In the file name, %j and %N stand for the job and the
    // node.
    std::vector<std::string> words = {
        "-u", "SLURM_CPUS_ON_NODE", "-u", "SLURM_NTASKS_PER_NODE", WATTRUN_BIN, "--per-node", "-q",
        "-j", "r-%j-%N.json"};
    // The extra options go in before the command, because whatever follows `sleep` belongs to the
    // command and not to wattrun.
    words.insert(words.end(), args.begin(), args.end());
    words.insert(words.end(), {"sleep", "0.2"});
    // The two nodes must tell one consistent story: n1 is node 0 with global task 0, n2 is node 1
    // with global task 1, and both name the same two-node list with 8 CPUs each. The nodes are
    // measured one after the other on this machine, so this environment and the simulated power
    // are all that set them apart.
    Launch launch(words, {{"SLURM_JOB_ID", job},
                          {"SLURM_STEP_ID", "0"},
                          {"SLURMD_NODENAME", node},
                          {"SLURM_LOCALID", "0"},
                          {"SLURM_NODEID", node == "n1" ? "0" : "1"},
                          {"SLURM_STEP_NUM_NODES", "2"},
                          {"SLURM_STEP_NUM_TASKS", "2"},
                          {"SLURM_GTIDS", node == "n1" ? "0" : "1"},
                          {"SLURM_JOB_NODELIST", "n[1-2]"},
                          {"SLURM_STEP_NODELIST", "n[1-2]"},
                          {"SLURM_JOB_CPUS_PER_NODE", "8(x2)"},
                          {"FAKE_MSR_PKG_W", std::to_string(watts)}});
    launch.program = "/usr/bin/env";
    const Result r = test::run_wattrun(scratch, launch);
    // An EXPECT, since gtest's ASSERT macros need a function that returns void. After a failed
    // measurement the name is returned all the same, and the caller goes on to stumble over the
    // file.
    EXPECT_EQ(r.status, 0) << r.err;
    return "r-" + job + "-" + node + ".json";
}

// Parses without exceptions: malformed text gives a discarded value instead of a throw at this
// point.
json read_json(const Scratch& scratch, const std::string& name)
{
    return json::parse(scratch.read(name), nullptr, false);
}

// The figure `field` of each run marked as counted, in the order of the runs, so that index i of
// two nodes' lists is the same round when both counted alike. Energy sits deeper in a run (total,
// package) than the other figures, hence the special case; std::string makes that comparison one
// of text and not of pointers.
std::vector<double> counted(const json& result, const char* field)
{
    std::vector<double> values;
    for (const json& run : result["runs"]) {
        if (run["counted"].get<bool>()) {
            values.push_back(field == std::string("energy_j")
                                 ? run["total"]["package"]["energy_j"].get<double>()
                                 : run[field].get<double>());
        }
    }
    return values;
}

// Needs at least one value: an empty list gives 0 / 0, a NaN that equals nothing.
double mean(const std::vector<double>& values)
{
    return std::accumulate(values.begin(), values.end(), 0.0) / static_cast<double>(values.size());
}

// Six significant digits, the way the tool prints its figures: 6.0123456 becomes "6.01235".
// Expected lines are built from the unrounded values of the JSON files and rounded here, last.
std::string g(double value)
{
    char text[32];
    std::snprintf(text, sizeof text, "%g", value);
    return text;
}

// Energies add up, but the time of the step is that of its slowest node, since the nodes of a step
// run side by side. Some 6 J and 12 J over 0.2 s thus make 18 J at about 90 W, not 45 W.
TEST(Sum, AddsUpTheNodesOfAJobStep)
{
    Scratch scratch;
    const std::string job = new_job_id();
    const std::string n1 = measure_node(scratch, job, "n1", 30);
    const std::string n2 = measure_node(scratch, job, "n2", 60);
    const Result r = run_sum(scratch, {"-j", "job.json", n1, n2});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");

    const json a = read_json(scratch, n1);
    const json b = read_json(scratch, n2);
    const double energy_a = a["total"]["package"]["energy_j"];
    const double energy_b = b["total"]["package"]["energy_j"];
    const double time_a = a["time_s"];
    const double time_b = b["time_s"];
    // Each node's own power, as the simulated device ran it.
    EXPECT_NEAR(energy_a / time_a, 30, 30 * 0.002 / time_a + 0.05);
    // The tolerance allows 2 ms worth of energy spread over the run, plus 0.05 W: for 60 W over
    // 0.2 s that is 0.6 + 0.05 = 0.65 W.
    EXPECT_NEAR(energy_b / time_b, 60, 60 * 0.002 / time_b + 0.05);
    const double energy = energy_a + energy_b;
    const double time = std::max(time_a, time_b);
    EXPECT_EQ(r.out, "job " + job + " step 0: 2 of 2 nodes, 2 tasks\n" + "n1: " + g(energy_a) +
                         " J, " + g(time_a) + " s, " + g(energy_a / time_a) + " W (1 task; " + n1 +
                         ")\n" + "n2: " + g(energy_b) + " J, " + g(time_b) + " s, " +
                         g(energy_b / time_b) + " W (1 task; " + n2 + ")\n" + "total: " +
                         g(energy) + " J, " + g(time) + " s, " + g(energy / time) + " W\n");

    const json sum = read_json(scratch, "job.json");
    EXPECT_TRUE(test::matches_the_schema(SUM_SCHEMA, scratch.path("job.json")));
    // The id is a number in the JSON, and a JSON number does not equal a string, so the text has
    // to be converted first.
    EXPECT_EQ(sum["job_id"], std::stoull(job));
    EXPECT_EQ(sum["complete"], true);
    EXPECT_EQ(sum["missing_nodes"], json::array());
    // Exact equality on purpose: it holds when the tool adds the same doubles and writes them with
    // enough digits to be read back unchanged.
    EXPECT_EQ(sum["total"]["energy_j"], energy);
    EXPECT_EQ(sum["total"]["time_s"], time);
    EXPECT_EQ(sum["nodes"][0]["energy_j"], energy_a);
    EXPECT_EQ(sum["nodes"][1]["node"], "n2");
    // A single run on each node leaves no rounds to take statistics of.
    EXPECT_EQ(sum["rounds"], nullptr);
}

TEST(Sum, GivesTheStatisticsOfTheRoundsWhereTheyLineUp)
{
    Scratch scratch;
    const std::string job = new_job_id();
    const std::string n1 = measure_node(scratch, job, "n1", 30, {"-r", "3"});
    const std::string n2 = measure_node(scratch, job, "n2", 60, {"-r", "3"});
    const Result r = run_sum(scratch, {"-j", "job.json", n1, n2});
    ASSERT_EQ(r.status, 0) << r.err;
    const json a = read_json(scratch, n1);
    const json b = read_json(scratch, n2);
    std::vector<double> totals;
    for (std::size_t round = 0; round < 3; ++round) {
        // A round of the job is the same-numbered run on both nodes, so the statistics are of
        // these sums and not of the six single runs.
        totals.push_back(counted(a, "energy_j")[round] + counted(b, "energy_j")[round]);
    }
    const json rounds = read_json(scratch, "job.json")["rounds"];
    EXPECT_EQ(rounds["energy_j"]["count"], 3);
    // Equal to within a few units in the last place, because the tool may add in another order.
    // The minimum and maximum below are picked and not computed from the totals, so they must
    // match exactly.
    EXPECT_DOUBLE_EQ(rounds["energy_j"]["mean"].get<double>(), mean(totals));
    EXPECT_EQ(rounds["energy_j"]["min"], *std::min_element(totals.begin(), totals.end()));
    EXPECT_EQ(rounds["energy_j"]["max"], *std::max_element(totals.begin(), totals.end()));
    EXPECT_LE(rounds["energy_j"]["ci95_low"].get<double>(), mean(totals));
    EXPECT_GE(rounds["energy_j"]["ci95_high"].get<double>(), mean(totals));
    EXPECT_NE(r.out.find("\nn1: " + g(mean(counted(a, "energy_j"))) + " J, "), std::string::npos);
    EXPECT_NE(r.out.find(", the mean of 3 runs (1 task; " + n1 + ")\n"), std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("\n3 rounds: " + g(mean(totals)) + " J (sd "), std::string::npos) << r.out;
    EXPECT_TRUE(test::matches_the_schema(SUM_SCHEMA, scratch.path("job.json")));
}

// With 3 runs against 2, the third round has no partner. Means still add up: about 6 J + 12 J = 18
// J, where adding every run would give about 42 J and depend on how often each node ran.
TEST(Sum, RoundsThatDoNotLineUpAddTheMeansAndSaySo)
{
    Scratch scratch;
    const std::string job = new_job_id();
    const std::string n1 = measure_node(scratch, job, "n1", 30, {"-r", "3"});
    const std::string n2 = measure_node(scratch, job, "n2", 60, {"-r", "2"});
    const Result r = run_sum(scratch, {"-j", "job.json", n1, n2});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err,
              "wattrun-sum: warning: the nodes counted different numbers of runs (n1 3, "
              "n2 2): the total adds up each node's mean, and the rounds have no "
              "statistics\n");
    const json sum = read_json(scratch, "job.json");
    EXPECT_EQ(sum["rounds"], nullptr);
    EXPECT_DOUBLE_EQ(sum["total"]["energy_j"].get<double>(),
                     mean(counted(read_json(scratch, n1), "energy_j")) +
                         mean(counted(read_json(scratch, n2), "energy_j")));
    EXPECT_EQ(sum["warnings"].size(), 1U);
}

TEST(Sum, ANodeWithoutAResultIsAnErrorUnlessPartial)
{
    Scratch scratch;
    const std::string job = new_job_id();
    const std::string n1 = measure_node(scratch, job, "n1", 30);
    const std::string missing =
        "1 of 2 nodes of job " + job + " step 0 have a result (none for n2)";
    Result r = run_sum(scratch, {"-j", "job.json", n1});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "wattrun-sum: " + missing +
                         ": the job's total would be short (--partial adds up the nodes there "
                         "are)\n");
    EXPECT_EQ(r.out, "");
    // Must come before the --partial run, which writes this same name.
    EXPECT_FALSE(scratch.exists("job.json"));

    r = run_sum(scratch, {"--partial", "-j", "job.json", n1});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "wattrun-sum: warning: " + missing + ": the total is of those alone\n");
    const json sum = read_json(scratch, "job.json");
    EXPECT_EQ(sum["complete"], false);
    EXPECT_EQ(sum["missing_nodes"], json::array({"n2"}));
    EXPECT_EQ(sum["nodes_summed"], 1);
    EXPECT_TRUE(test::matches_the_schema(SUM_SCHEMA, scratch.path("job.json")));
}

TEST(Sum, NodesSharedWithOtherJobsAreWarnedOf)
{
    Scratch scratch;
    const std::string job = new_job_id();
    const std::string n1 = measure_node(scratch, job, "n1", 30);
    const std::string n2 = measure_node(scratch, job, "n2", 60);
    // Edits a real result instead of staging a shared node. The first two fields bring on the CPU
    // warning; `node_tasks` brings on the other, as the measurement itself covered one task. n1
    // stays untouched and must not be mentioned.
    json shared = read_json(scratch, n2);
    shared["slurm"]["node_cpus_of_job"] = 2;
    shared["slurm"]["whole_node"] = false;
    shared["slurm"]["node_tasks"] = 2;
    scratch.write(n2, shared.dump());
    const Result r = run_sum(scratch, {n1, n2});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err,
              "wattrun-sum: warning: node n2 gave the job 2 of its 8 online CPUs: its package "
              "energy includes other jobs' work\n"
              "wattrun-sum: warning: the measurement of node n2 covered 1 of its 2 tasks: the "
              "others never showed up\n");
}

TEST(Sum, EveryErrorHasItsMessageAndStatus)
{
    Scratch scratch;
    const std::string job = new_job_id();
    const std::string other_job = new_job_id();
    const std::string n1 = measure_node(scratch, job, "n1", 30);
    const std::string n2 = measure_node(scratch, job, "n2", 60);
    // Measured as n2, so that beside n1 the job is what differs and the complaint cannot be about
    // a repeated node.
    const std::string other = measure_node(scratch, other_job, "n2", 60);
    // A result of wattrun without --per-node.
    ASSERT_EQ(test::run_wattrun(scratch, Launch({"-q", "-j", "plain.json", "true"})).status, 0);
    // The files made from here on are valid results with one thing wrong each, so that each meets
    // the check it is meant for.
    json stranger = read_json(scratch, n2);
    stranger["slurm"]["node"] = "n9";
    scratch.write("n9.json", stranger.dump());
    json interrupted = read_json(scratch, n2);
    // The run's mark and the count in the statistics change together, or the file would contradict
    // itself.
    interrupted["runs"][0]["counted"] = false;
    interrupted["statistics"]["runs_counted"] = 0;
    scratch.write("none.json", interrupted.dump());
    json bad = read_json(scratch, n2);
    bad["slurm"]["job_id"] = "12";
    scratch.write("bad.json", bad.dump());
    // The same node under another file name: the tool has to go by the node recorded inside.
    std::filesystem::copy_file(scratch.path(n1), scratch.path("copy.json"));

    const std::string usage = "usage: wattrun-sum [--partial] [-j FILE] RESULT...\n";
    // Status 1 is for results or files that cannot be used, 64 for a wrong command line, whose
    // message is followed by the usage. Naming an input as the output counts as the latter, since
    // writing the sum would destroy that result.
    const struct {
        std::vector<std::string> args;
        int status;
        std::string err;
    } cases[] = {
        {{n1, "absent.json"},
         1,
         "wattrun-sum: cannot read absent.json: No such file or directory\n"},
        {{n1, "plain.json"},
         1,
         "wattrun-sum: plain.json was not measured with wattrun --per-node: it has no slurm "
         "record (measure each node with srun wattrun --per-node -j job-%j-%N.json COMMAND)\n"},
        {{n1, other},
         1,
         "wattrun-sum: " + other + " is of job " + other_job + " step 0, not of job " + job +
             " step 0 as " + n1 + ": the results must all be of one job step\n"},
        {{n1, "copy.json"},
         1,
         "wattrun-sum: " + n1 +
             " and copy.json are both of node n1: give each node's result "
             "once\n"},
        {{n1, "n9.json"},
         1,
         "wattrun-sum: n9.json is of node n9, which is not one of the step's nodes (n[1-2])\n"},
        {{n1, "none.json"},
         1,
         "wattrun-sum: none.json holds no counted run: nothing of node n2 to add\n"},
        {{n1, "bad.json"},
         1,
         "wattrun-sum: bad.json is not a wattrun result: its slurm.job_id is a string, not an "
         "integer of 0 or more\n"},
        {{"-j", "nowhere/job.json", n1, n2},
         1,
         "wattrun-sum: cannot write nowhere/job.json: No such file or directory\n"},
        {{"-j", n2, n1, n2},
         64,
         "wattrun-sum: option --json (-j) needs a file other than the results, not '" + n2 + "'\n" +
             usage},
        {{}, 64, "wattrun-sum: expected the results of the step's nodes; got none\n" + usage},
        {{"--parts", n1}, 64, "wattrun-sum: unknown option '--parts'\n" + usage},
        {{n1, "-j"}, 64, "wattrun-sum: option --json (-j) needs a file name\n" + usage},
    };
    // Standard error is compared whole, so a stray warning beside the expected message fails the
    // row too. The trace names the arguments of the row that failed.
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        const Result r = run_sum(scratch, c.args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.err, c.err);
    }
}

TEST(Sum, HelpAndVersion)
{
    Scratch scratch;
    Result r = run_sum(scratch, {"--version"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "wattrun-sum " WATTRUN_VERSION "\n");
    r = run_sum(scratch, {"--help"});
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(r.out.starts_with("usage: wattrun-sum [--partial] [-j FILE] RESULT...\n"));
    EXPECT_NE(r.out.find("      --partial "), std::string::npos);
    EXPECT_NE(r.out.find("\nExit status:\n  0     if the results were added up"),
              std::string::npos);
    EXPECT_NE(r.out.find("\n  64    if the command line is wrong\n"), std::string::npos);
}

}  // namespace
