// wattrun --per-node end to end, in the environment that Slurm gives the tasks of a job step but
// without Slurm (tests/scripts/slurm_test.sh runs it under a real one): the node's first task
// measures until the node's last task has ended, the others open no device and run their command
// alone, names filled in from the step, the result's slurm record, and what goes wrong: no step,
// a name that names nothing, tasks that never show up, a first task that fails, and a meeting
// place that is not safe.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"

namespace {

using nlohmann::json;
using test::Launch;
using test::Result;
using test::Scratch;

// Every variable of a step that wattrun reads: a launch clears those it does not set, so that a
// test run inside a Slurm job of its own sees only its own.
const std::vector<std::string> step_variables = {
    "SLURM_JOB_ID",
    "SLURM_STEP_ID",
    "SLURMD_NODENAME",
    "SLURM_LOCALID",
    "SLURM_NODEID",
    "SLURM_STEP_NUM_NODES",
    "SLURM_NNODES",
    "SLURM_STEP_NUM_TASKS",
    "SLURM_NTASKS",
    "SLURM_GTIDS",
    "SLURM_STEP_TASKS_PER_NODE",
    "SLURM_TASKS_PER_NODE",
    "SLURM_NTASKS_PER_NODE",
    "SLURM_CPUS_ON_NODE",
    "SLURM_JOB_CPUS_PER_NODE",
    "SLURM_JOB_NODELIST",
    "SLURM_STEP_NODELIST",
};

using Environment = std::map<std::string, std::string>;

// A job id of this test process's own, so that tests running side by side never share a node's
// meeting place.
std::string new_job_id()
{
    static int made = 0;
    return std::to_string(getpid() * 100 + ++made);
}

// The environment of task `local_id` of a one-node step with `node_tasks` tasks on node `node`,
// whose job has all 8 CPUs of the simulated machine.
Environment task_of(const std::string& job, const std::string& node, std::size_t local_id,
                    std::size_t node_tasks)
{
    std::string gtids;
    for (std::size_t id = 0; id < node_tasks; ++id) {
        gtids += (id == 0 ? "" : ",") + std::to_string(id);
    }
    return {{"SLURM_JOB_ID", job},
            {"SLURM_STEP_ID", "0"},
            {"SLURMD_NODENAME", node},
            {"SLURM_LOCALID", std::to_string(local_id)},
            {"SLURM_NODEID", "0"},
            {"SLURM_STEP_NUM_NODES", "1"},
            {"SLURM_STEP_NUM_TASKS", std::to_string(node_tasks)},
            {"SLURM_GTIDS", gtids},
            {"SLURM_JOB_NODELIST", node},
            {"SLURM_STEP_NODELIST", node},
            {"SLURM_JOB_CPUS_PER_NODE", "8"}};
}

// wattrun with `args` in the environment `env` and none of the other step variables.
Launch per_node_launch(const std::vector<std::string>& args, const Environment& env)
{
    std::vector<std::string> words;
    for (const std::string& name : step_variables) {
        if (!env.contains(name)) {
            words.insert(words.end(), {"-u", name});
        }
    }
    words.emplace_back(WATTRUN_BIN);
    words.insert(words.end(), args.begin(), args.end());
    Launch launch(words, env);
    launch.program = "/usr/bin/env";
    return launch;
}

Result run_task(const Scratch& scratch, const std::vector<std::string>& args, Environment env)
{
    return test::run_wattrun(scratch, per_node_launch(args, env));
}

std::string meeting_place(const std::string& job, const std::string& node)
{
    return "/tmp/wattrun-" + std::to_string(geteuid()) + "-" + job + ".0-" + node;
}

json read_json(const Scratch& scratch, const std::string& name)
{
    return json::parse(scratch.read(name), nullptr, false);
}

// --- No step, and names that name nothing -----------------------------------------------------

struct NoStepCase {
    const char* what;
    Environment env;
    const char* message;
};

TEST(PerNode, OutsideAJobStepIsAUsageErrorThatSaysSo)
{
    const std::string how =
        ": run it under srun, as in 'srun wattrun --per-node COMMAND' (in a batch script too)\n";
    const std::string needs =
        "wattrun: option --per-node needs the environment of a Slurm job step, and ";
    const NoStepCase cases[] = {
        {"no Slurm at all", {}, "SLURM_JOB_ID is not set"},
        {"a batch script: a job, no step",
         {{"SLURM_JOB_ID", "7"}, {"SLURMD_NODENAME", "n1"}, {"SLURM_LOCALID", "0"}},
         "SLURM_STEP_ID is not set"},
        {"a local id that is not a number",
         {{"SLURM_JOB_ID", "7"},
          {"SLURM_STEP_ID", "0"},
          {"SLURMD_NODENAME", "n1"},
          {"SLURM_LOCALID", "first"}},
         "SLURM_LOCALID is 'first', not a whole number"},
        {"no count of the node's tasks",
         {{"SLURM_JOB_ID", "7"},
          {"SLURM_STEP_ID", "0"},
          {"SLURMD_NODENAME", "n1"},
          {"SLURM_LOCALID", "0"},
          {"SLURM_NODEID", "0"},
          {"SLURM_NNODES", "1"},
          {"SLURM_NTASKS", "1"}},
         "none of SLURM_GTIDS, SLURM_STEP_TASKS_PER_NODE, SLURM_TASKS_PER_NODE and "
         "SLURM_NTASKS_PER_NODE gives this node's tasks (more than SLURM_LOCALID)"},
    };
    for (const NoStepCase& c : cases) {
        SCOPED_TRACE(c.what);
        Scratch scratch;
        const Result r = run_task(scratch, {"--per-node", "touch", "ran"}, c.env);
        EXPECT_EQ(r.status, 64);
        EXPECT_EQ(r.err, needs + c.message + how);
        EXPECT_EQ(r.out, "");
        EXPECT_FALSE(scratch.exists("ran"));
        EXPECT_FALSE(scratch.exists("rapl-n1.csv"));
    }
}

TEST(PerNode, NamesTakeTheNodeJobAndStepAndALetterThatNamesNothingIsAUsageError)
{
    const std::string job = new_job_id();
    {
        Scratch scratch;
        const Result r =
            run_task(scratch, {"--per-node", "-q", "-j", "r-%j.%s-%N-100%%.json", "true"},
                     task_of(job, "node-a", 0, 1));
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(scratch.exists("r-" + job + ".0-node-a-100%.json"));
        EXPECT_TRUE(scratch.exists("rapl-node-a.csv")) << "the default trace of --per-node";
        const json result = read_json(scratch, "r-" + job + ".0-node-a-100%.json");
        EXPECT_EQ(result["trace"]["path"], "rapl-node-a.csv");
    }
    {
        Scratch scratch;
        const Result r = run_task(scratch, {"--per-node", "-q", "-o", "t-%N-%s.csv", "true"},
                                  task_of(job, "node-b", 0, 1));
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(scratch.exists("t-node-b-0.csv"));
    }
    {
        Scratch scratch;
        const Result r =
            run_task(scratch, {"--per-node", "-q", "--export-markdown=e-%N-%j.md", "true"},
                     task_of(job, "node-d", 0, 1));
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(scratch.exists("e-node-d-" + job + ".md"));
    }
    {
        // Without --per-node a name is what it says.
        Scratch scratch;
        const Result r = test::run_wattrun(scratch, Launch({"-q", "-o", "t-%N.csv", "true"}));
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(scratch.exists("t-%N.csv"));
    }
    const std::string names_nothing =
        ", which names nothing (%N is the node, %j the job, %s the step, %% a percent sign)\n";
    const struct {
        std::vector<std::string> args;
        std::string message;
    } wrong[] = {
        {{"-o", "t-%n.csv"}, "wattrun: option --output (-o) has '%n'" + names_nothing},
        {{"-j", "r-%N-%"}, "wattrun: option --json (-j) has a '%' at its end" + names_nothing},
        {{"--export-bmf=b-%J.json"}, "wattrun: option --export-bmf has '%J'" + names_nothing},
    };
    for (const auto& w : wrong) {
        Scratch scratch;
        std::vector<std::string> args = {"--per-node"};
        args.insert(args.end(), w.args.begin(), w.args.end());
        args.insert(args.end(), {"touch", "ran"});
        const Result r = run_task(scratch, args, task_of(job, "node-c", 0, 1));
        EXPECT_EQ(r.status, 64);
        EXPECT_EQ(r.err, w.message);
        EXPECT_FALSE(scratch.exists("ran"));
    }
}

TEST(PerNode, TheHelpSaysWhatItDoes)
{
    Scratch scratch;
    const Result r = test::run_wattrun(scratch, Launch({"--help"}));
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("      --per-node       in a Slurm job step (srun): the node's first task "
                         "measures\n                       the node until the node's last task has "
                         "ended"),
              std::string::npos)
        << r.out;
}

// --- The tasks of a node ------------------------------------------------------------------------

// The node's first task and one more, started in either order: the first measures until the
// other's longer command has ended, and only the first opens the device.
class TwoTasks : public ::testing::TestWithParam<bool> {};

TEST_P(TwoTasks, TheFirstMeasuresUntilTheOtherHasEndedAndAloneOpensTheDevice)
{
    const bool other_first = GetParam();
    const std::string job = new_job_id();
    Scratch first;
    Scratch other;
    const double other_s = 0.6;
    Environment first_env = task_of(job, "n1", 0, 2);
    first_env["FAKE_MSR_LOG"] = first.path("msr.log");
    Environment other_env = task_of(job, "n1", 1, 2);
    other_env["FAKE_MSR_LOG"] = other.path("msr.log");
    Result first_result;
    Result other_result;
    std::thread other_task([&] {
        if (!other_first) {
            // After the first task's own command has ended: it waits for a late task too.
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
        }
        other_result = run_task(other,
                                {"--per-node", "-j", "other.json", "sh", "-c",
                                 "sleep " + std::to_string(other_s) + "; exit 3"},
                                other_env);
    });
    if (other_first) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    first_result = run_task(first, {"--per-node", "-j", "node.json", "sleep", "0.1"}, first_env);
    other_task.join();

    EXPECT_EQ(first_result.status, 0) << first_result.err;
    const test::Summary summary = test::summary_of(first_result);
    // The other task's command started after the first task's measurement did (it waits for it),
    // so the measurement spans it whole; its end is seen within a few milliseconds, and the
    // scheduling of a busy machine is the rest of the slack.
    EXPECT_GE(summary.time_s, other_s);
    EXPECT_LT(summary.time_s, other_s + 1.0);
    EXPECT_NEAR(summary.power_w, 40, 40 * 0.002 / summary.time_s + 0.05);
    EXPECT_TRUE(first.exists("msr.log"));

    // The other task: its command's status, nothing of wattrun's, no device, no files.
    EXPECT_EQ(other_result.status, 3) << other_result.err;
    EXPECT_EQ(other_result.out, "");
    EXPECT_EQ(other_result.err, "");
    EXPECT_FALSE(other.exists("msr.log")) << "the other task opened the device";
    EXPECT_FALSE(other.exists("other.json"));
    EXPECT_FALSE(other.exists("rapl-n1.csv"));

    const json result = read_json(first, "node.json");
    EXPECT_TRUE(test::matches_the_schema(RESULT_SCHEMA, first.path("node.json")));
    EXPECT_EQ(result["slurm"], json({{"node", "n1"},
                                     {"job_id", std::stoull(job)},
                                     {"step_id", 0},
                                     {"step_node_list", "n1"},
                                     {"step_nodes", 1},
                                     {"step_tasks", 2},
                                     {"node_tasks", 2},
                                     {"node_tasks_measured", 2},
                                     {"node_cpus_of_job", 8},
                                     {"node_cpus_online", 8},
                                     {"whole_node", true}}));
    EXPECT_EQ(result["warnings"], json::array());
    EXPECT_FALSE(std::filesystem::exists(meeting_place(job, "n1"))) << "left behind";
}

INSTANTIATE_TEST_SUITE_P(PerNode, TwoTasks, ::testing::Bool(), [](const auto& order) {
    return order.param ? "OtherFirst" : "FirstFirst";
});

TEST(PerNode, EachRunOfASeriesCoversTheOtherTasksRunOfIt)
{
    const std::string job = new_job_id();
    Scratch first;
    Scratch other;
    Result other_result;
    std::thread other_task([&] {
        other_result = run_task(other,
                                {"--per-node", "-r", "2", "--warmup=1", "sh", "-c",
                                 "echo run >>" + other.path("runs") + "; sleep 0.4"},
                                task_of(job, "n1", 1, 2));
    });
    const Result r =
        run_task(first, {"--per-node", "-q", "-r", "2", "--warmup=1", "-j", "node.json", "true"},
                 task_of(job, "n1", 0, 2));
    other_task.join();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(other_result.status, 0) << other_result.err;
    EXPECT_EQ(other.read("runs"), "run\nrun\nrun\n");
    const json result = read_json(first, "node.json");
    ASSERT_EQ(result["runs"].size(), 3U);
    for (const json& run : result["runs"]) {
        EXPECT_GE(run["time_s"].get<double>(), 0.4) << run.dump();
    }
}

TEST(PerNode, AnotherTasksCommandEndedByASignalEndsItByTheSame)
{
    const std::string job = new_job_id();
    Scratch first;
    Scratch other;
    Result other_result;
    std::thread other_task([&] {
        other_result =
            run_task(other, {"--per-node", "sh", "-c", "kill -USR1 $$"}, task_of(job, "n1", 1, 2));
    });
    const Result r = run_task(first, {"--per-node", "-q", "true"}, task_of(job, "n1", 0, 2));
    other_task.join();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(other_result.status, -1);
    EXPECT_EQ(other_result.signal, SIGUSR1);
}

// A first task alone on one node, another task alone on another: each waits the bound for the
// one that never comes, says so and goes on.
TEST(PerNode, ATaskThatNeverShowsUpIsWaitedForTenSecondsAndWarnedOf)
{
    const std::string job = new_job_id();
    Scratch first;
    Scratch other;
    Result other_result;
    std::thread other_task([&] {
        other_result = run_task(other, {"--per-node", "sh", "-c", "touch ran; exit 5"},
                                task_of(job, "no-leader", 1, 2));
    });
    const Result r = run_task(first, {"--per-node", "-q", "-j", "node.json", "true"},
                              task_of(job, "no-other", 0, 2));
    other_task.join();

    const std::string missing =
        "wattrun: warning: 1 of the 2 tasks of node no-other (SLURM_LOCALID 1) did not show up "
        "within 10 s of the end of the first task's command: the measurement does not cover them "
        "(does every task run wattrun --per-node?)";
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, missing + "\n");
    EXPECT_GE(r.wall_s, 10);
    const json result = read_json(first, "node.json");
    EXPECT_EQ(result["slurm"]["node_tasks_measured"], 1);
    EXPECT_EQ(result["warnings"], json::array({missing}));

    EXPECT_EQ(other_result.status, 5);
    EXPECT_EQ(other_result.err,
              "wattrun: warning: the node's first task did not show up within 10 s: the command "
              "runs unmeasured (SLURM_LOCALID 1 of node no-leader)\n");
    EXPECT_TRUE(other.exists("ran"));
    EXPECT_FALSE(std::filesystem::exists(meeting_place(job, "no-leader"))) << "left behind";
    EXPECT_FALSE(std::filesystem::exists(meeting_place(job, "no-other"))) << "left behind";
}

// A first task that cannot measure ends the others' wait at once: with its failure, each says it
// ran nothing and ends with 1; told to skip a machine it cannot measure on, each skips too.
TEST(PerNode, AFirstTaskThatCannotMeasureStopsTheOthersCommandToo)
{
    const struct {
        const char* what;
        std::vector<std::string> options;
        int first_status;
        int other_status;
        std::string other_err;
    } cases[] = {
        {"failing",
         {},
         127,
         1,
         "wattrun: the node's first task ended its runs before this task's first: the command was "
         "not run (SLURM_LOCALID 1 of node n1)\n"},
        {"skipping", {"--unmeasurable=skip"}, 77, 77, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string job = new_job_id();
        Scratch first;
        Scratch other;
        std::vector<std::string> args = {"--per-node"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        args.insert(args.end(), {"touch", "ran"});
        Result other_result;
        std::thread other_task(
            [&] { other_result = run_task(other, args, task_of(job, "n1", 1, 2)); });
        // The other task registers first: this first task then tells it at once.
        ASSERT_TRUE(test::eventually(
            [&] { return std::filesystem::exists(meeting_place(job, "n1") + "/task-1"); }, 10));
        Environment env = task_of(job, "n1", 0, 2);
        env["FAKE_MSR_OPEN_ERRNO"] = "ENOENT";
        env["FAKE_POWERCAP"] = "absent";
        env["FAKE_PERF"] = "absent";
        const Result r = run_task(first, args, env);
        other_task.join();
        EXPECT_EQ(r.status, c.first_status) << r.err;
        EXPECT_FALSE(first.exists("ran"));
        EXPECT_EQ(other_result.status, c.other_status);
        EXPECT_EQ(other_result.err, c.other_err);
        EXPECT_LT(other_result.wall_s, 5) << "it waited for the first task's bound";
        EXPECT_FALSE(other.exists("ran"));
        EXPECT_FALSE(std::filesystem::exists(meeting_place(job, "n1")));
    }
}

TEST(PerNode, TheJobsShareOfTheNodeIsRecordedAndLessThanAllOfItWarnedOf)
{
    const std::string job = new_job_id();
    Scratch scratch;
    Environment env = task_of(job, "n1", 0, 1);
    env.erase("SLURM_JOB_CPUS_PER_NODE");
    env["SLURM_CPUS_ON_NODE"] = "2";
    const Result r = run_task(scratch, {"--per-node", "-q", "-j", "node.json", "true"}, env);
    EXPECT_EQ(r.status, 0);
    const std::string shared =
        "wattrun: warning: the job has 2 of the 8 online CPUs of node n1: the package's energy "
        "includes what else runs on the other 6 (other jobs); ask for whole nodes (srun "
        "--exclusive, #SBATCH --exclusive)";
    EXPECT_EQ(r.err, shared + "\n");
    const json result = read_json(scratch, "node.json");
    EXPECT_EQ(result["slurm"]["node_cpus_of_job"], 2);
    EXPECT_EQ(result["slurm"]["whole_node"], false);
    EXPECT_EQ(result["warnings"], json::array({shared}));
    EXPECT_TRUE(test::matches_the_schema(RESULT_SCHEMA, scratch.path("node.json")));
}

// A meeting place that another user could have planted, or can look into, is not used.
TEST(PerNode, AMeetingPlaceThatIsNotTheUsersOwnIsRefused)
{
    const std::string job = new_job_id();
    const struct {
        const char* what;
        std::function<void(const std::string&)> make;
        std::string why;
    } cases[] = {
        {"a symbolic link",
         [](const std::string& place) { std::filesystem::create_directory_symlink("/tmp", place); },
         "it is not a directory (a symbolic link?): remove it"},
        {"open to others",
         [](const std::string& place) {
             mkdir(place.c_str(), 0755);
             chmod(place.c_str(), 0755);
         },
         "others have access to it (mode 0755): remove it"},
    };
    int node = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string name = "unsafe" + std::to_string(++node);
        const std::string place = meeting_place(job, name);
        c.make(place);
        Scratch scratch;
        const Result r =
            run_task(scratch, {"--per-node", "touch", "ran"}, task_of(job, name, 0, 1));
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "wattrun: cannot use " + place + ", where the tasks of node " + name +
                             " meet: " + c.why + "\n");
        EXPECT_FALSE(scratch.exists("ran"));
        std::filesystem::remove(place);
    }
}

}  // namespace
