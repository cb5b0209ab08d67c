// wattrun-compare --run end to end on the simulated device: the verdicts it reaches on commands
// whose energies are known, the order of the runs, the cool-down on a package that cools slowly,
// Ctrl-C, a failed run, the energy source's statuses, its result against the schema and each side
// read back by the two-file form, and every wrong command line. The commands' work is the
// simulated device's load file (sim/load.h): `echo 40 0.1 > load` draws 40 W for 0.1 s exactly, so
// that the energies are known to the joule whatever the machine's timing, and vary only by the
// load's jitter, drawn by the load's number from the seed.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "command_words.h"
#include "harness.h"

namespace {

using nlohmann::json;
using test::Launch;
using test::Result;
using test::Scratch;

// A package that idles at 2 W, and whose load the commands write into `load`.
const std::map<std::string, std::string> device = {{"FAKE_MSR_PKG_W", "2"},
                                                   {"FAKE_MSR_LOAD_FILE", "load"}};

Result run_compare(const Scratch& scratch, std::vector<std::string> args,
                   std::map<std::string, std::string> env = device,
                   std::function<void(pid_t)> while_running = {})
{
    Launch launch(std::move(args), std::move(env));
    launch.program = WATTRUN_COMPARE_BIN;
    launch.while_running = std::move(while_running);
    return test::run_wattrun(scratch, launch);
}

// --run with the settings that keep a comparison short: a third of a second of idle machine on
// each side and 20 ms ticks, then `more`.
std::vector<std::string> quick(std::vector<std::string> more)
{
    std::vector<std::string> args = {"--run", "-b", "0.3", "-i", "20"};
    args.insert(args.end(), more.begin(), more.end());
    return args;
}

// A command (under --shell) whose work is `watts` for 0.1 s, inside a run of about 0.12 s.
std::string pulse(const std::string& watts)
{
    return "echo " + watts + " 0.1 > load; sleep 0.12";
}

std::vector<std::string> lines_of(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        lines.push_back(line);
    }
    return lines;
}

std::string last_line(const std::string& text)
{
    const std::vector<std::string> lines = lines_of(text);
    return lines.empty() ? "" : lines.back();
}

// --- Verdicts -----------------------------------------------------------------------------------

struct VerdictCase {
    const char* name;
    std::string a_watts;
    std::string b_watts;
    std::string jitter;  // FAKE_MSR_LOAD_JITTER, each load's relative spread
    std::vector<std::string> flags;
    std::string verdict;  // how the last line begins
    int status;
};

// Named in the test's output by its name alone.
void PrintTo(const VerdictCase& c, std::ostream* out)
{
    *out << c.name;
}

class Verdicts : public ::testing::TestWithParam<VerdictCase> {};

TEST_P(Verdicts, AreReadOffTheIntervalAndTheThreshold)
{
    const VerdictCase& c = GetParam();
    const Scratch scratch;
    std::map<std::string, std::string> env = device;
    env["FAKE_MSR_LOAD_JITTER"] = c.jitter;
    env["FAKE_MSR_SEED"] = "3";
    std::vector<std::string> args = quick({"--seed=1", "-j", "r.json", "--shell"});
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    args.push_back(pulse(c.a_watts));
    args.push_back(pulse(c.b_watts));
    const Result result = run_compare(scratch, args, env);
    EXPECT_EQ(result.status, c.status) << result.out << result.err;
    EXPECT_EQ(result.err, "");
    const std::string verdict = last_line(result.out);
    EXPECT_TRUE(verdict.starts_with(c.verdict)) << result.out;
    ASSERT_TRUE(test::matches_the_schema(COMPARISON_SCHEMA, scratch.path("r.json")));
    const json document = json::parse(scratch.read("r.json"));
    EXPECT_EQ(document["verdict_line"], verdict);
    // The energy above idle is the load's alone: the ratio of the watts, whatever the verdict.
    const double expected = std::stod(c.b_watts) / std::stod(c.a_watts);
    EXPECT_NEAR(document["verdict"]["above_idle"]["ratio"].get<double>(), expected,
                4 * std::stod(c.jitter) + 0.005);
}

// The loads, 20 J and more, dwarf the idle machine's 0.25 J in a run, so that a run the busy
// machine holds up for a while varies by little more than its load's jitter; without jitter, five
// runs of each vary by a fraction of a percent. Seed 3 draws loads whose means, over three runs,
// land 1% apart, inside their wide interval, and over five, 3.5% apart with the threshold inside
// theirs.
INSTANTIATE_TEST_SUITE_P(
    AB, Verdicts,
    ::testing::Values(
        VerdictCase{"TenPercentMore",
                    "200",
                    "220",
                    "0",
                    {"-r", "5", "--cooldown-min=0", "--cooldown-hold=0.1", "--fail-on=more"},
                    "B uses more energy than A: 1.",
                    1},
        VerdictCase{"TenPercentLess",
                    "220",
                    "200",
                    "0",
                    {"-r", "5", "--warmup=0", "--cooldown=0", "--fail-on=more"},
                    "B uses less energy than A: 0.9",
                    0},
        VerdictCase{"TheSameInThreeRuns",
                    "200",
                    "200",
                    "0.02",
                    {"-r", "3", "--warmup=0", "--cooldown=0", "--fail-on=difference"},
                    "Not resolvable with 3 runs: ",
                    0},
        VerdictCase{"TheSameInTwentyRuns",
                    "200",
                    "200",
                    "0.002",
                    {"-r", "20", "--warmup=0", "--cooldown=0", "--fail-on=difference"},
                    "No difference larger than 1%: 1.0",
                    0},
        VerdictCase{
            "ThreePercentAgainstThreePercent",
            "200",
            "206.5",
            "0.01",
            {"-r", "5", "--warmup=0", "--cooldown=0", "--threshold=3", "--fail-on=difference"},
            "A difference, possibly smaller than 3%: 1.0",
            0}),
    [](const ::testing::TestParamInfo<VerdictCase>& param) { return param.param.name; });

// Too few runs to tell: the line says what they resolve, and how many runs a new comparison needs
// and about how long it takes, as 15.7 (CV / 1%)^2 from the CVs it prints, and that they are
// not to be added to these.
TEST(AB, ANotResolvableVerdictSaysWhatANewComparisonNeeds)
{
    const Scratch scratch;
    std::map<std::string, std::string> env = device;
    env["FAKE_MSR_LOAD_JITTER"] = "0.02";
    env["FAKE_MSR_SEED"] = "3";
    const Result result = run_compare(scratch,
                                      quick({"-q", "-r", "3", "--warmup=0", "--cooldown=0",
                                             "--seed=1", "--shell", pulse("200"), pulse("200")}),
                                      env);
    ASSERT_EQ(result.status, 0) << result.err;
    // Quiet: the verdict alone.
    ASSERT_EQ(lines_of(result.out).size(), 1U) << result.out;
    const std::regex line(
        "Not resolvable with 3 runs: [01]\\.[0-9]+\u00d7 \\(95% CI [0-9.]+\u2013[0-9.]+, p = "
        "[0-9.]+; CV A ([0-9.]+)%, B ([0-9.]+)%\\); above idle [0-9.]+\u00d7 \\(95% CI "
        "[0-9.]+\u2013[0-9.]+\\); these runs resolve differences of about [0-9.]+%; to resolve "
        "1% at 80% power, a new comparison needs about ([0-9]+) runs of each \\(about [0-9]+ s\\), "
        "measured afresh, not added to these\\. Unreliable: only 3 runs of each, fewer than "
        "5\\.\n");
    std::smatch match;
    ASSERT_TRUE(std::regex_match(result.out, match, line)) << result.out;
    const double cv_a = std::stod(match[1]);
    const double cv_b = std::stod(match[2]);
    const int runs = std::stoi(match[3]);
    EXPECT_GT(runs, 3);
    // The CVs as printed have two digits: the count from them is within their rounding.
    const double from_printed = 7.84 * (cv_a * cv_a + cv_b * cv_b);
    EXPECT_NEAR(runs, from_printed, 0.1 * from_printed + 1);
}

// --- The order of the runs ----------------------------------------------------------------------

// The sides in the order the runs were measured, from the run lines printed.
std::string sides_printed(const std::string& out)
{
    std::string sides;
    const std::regex run_line("^(Run|Warm-up) [0-9]+ of [0-9]+, ([AB]): ");
    for (const std::string& line : lines_of(out)) {
        std::smatch match;
        if (std::regex_search(line, match, run_line)) {
            sides += match[2].str();
        }
    }
    return sides;
}

// The same from the result: each side's runs by their position.
std::string sides_recorded(const json& document)
{
    std::map<int, char> by_position;
    for (const char* side : {"a", "b"}) {
        for (const json& run : document[side]["runs"]) {
            by_position[run["position"].get<int>()] = side[0] == 'a' ? 'A' : 'B';
        }
    }
    std::string sides;
    for (const auto& [position, side] : by_position) {
        EXPECT_EQ(position, static_cast<int>(sides.size()) + 1);
        sides += side;
    }
    return sides;
}

std::string rounds_joined(const json& document)
{
    std::string sides;
    for (const json& round : document["order"]["rounds"]) {
        sides += round.get<std::string>();
    }
    return sides;
}

struct Ordered {
    std::string out;
    json document;
};

Ordered run_in_order(const std::vector<std::string>& order_flags)
{
    const Scratch scratch;
    std::vector<std::string> args = {
        "--run", "-r", "6", "--warmup=1", "-b", "0.05", "-i", "10", "--cooldown=0", "-j", "r.json"};
    args.insert(args.end(), order_flags.begin(), order_flags.end());
    args.insert(args.end(), {"true", "true"});
    const Result result = run_compare(scratch, args);
    EXPECT_EQ(result.status, 0) << result.err;
    Ordered ordered{result.out, json::parse(scratch.read("r.json"))};
    // Every round has one run of each, in the order the result says, as the run lines show.
    EXPECT_EQ(sides_printed(result.out), rounds_joined(ordered.document));
    EXPECT_EQ(sides_recorded(ordered.document), rounds_joined(ordered.document));
    return ordered;
}

TEST(AB, InterleavesTheRunsInTheOrderAsked)
{
    const Ordered alternate = run_in_order({"--order=alternate"});
    EXPECT_EQ(rounds_joined(alternate.document), "ABABABABABABAB");
    EXPECT_TRUE(alternate.document["order"]["seed"].is_null());
    EXPECT_NE(alternate.out.find("\nOrder: alternate\n"), std::string::npos) << alternate.out;

    const Ordered abba = run_in_order({"--order=abba"});
    EXPECT_EQ(rounds_joined(abba.document), "ABBAABBAABBAAB");

    // A random order: drawn round by round from its seed, which repeats it exactly.
    const Ordered seven = run_in_order({"--seed=7"});
    EXPECT_EQ(rounds_joined(seven.document), "ABABBABAABABAB");
    EXPECT_EQ(seven.document["order"]["seed"], 7);
    EXPECT_NE(seven.out.find("\nOrder: random, seed 7 (--seed=7 repeats it)\n"), std::string::npos)
        << seven.out;
    EXPECT_EQ(rounds_joined(run_in_order({"--seed=7"}).document), rounds_joined(seven.document));
    EXPECT_NE(rounds_joined(run_in_order({"--seed=8"}).document), rounds_joined(seven.document));

    // Without --seed, a new seed is drawn and printed, and given back repeats the order.
    const Ordered drawn = run_in_order({});
    const std::uint32_t seed = drawn.document["order"]["seed"];
    EXPECT_NE(drawn.out.find("seed " + std::to_string(seed) + " (--seed="), std::string::npos)
        << drawn.out;
    EXPECT_EQ(rounds_joined(run_in_order({"--seed=" + std::to_string(seed)}).document),
              rounds_joined(drawn.document));
}

// --- Cool-down ----------------------------------------------------------------------------------

// The cool-down the rule gives after a load of 40 W that stopped `since_s` before the cool-down
// began, on a package that cools with time constant `cool_s`: the first tick at which the power
// averaged over the last second (or since the start) is within `within_w` of idle, plus the hold.
double expected_cooldown_s(double since_s, double cool_s, double within_w, double hold_s,
                           double tick_s)
{
    const double start_w = 40 * std::exp(-since_s / cool_s);
    for (double t = tick_s;; t += tick_s) {
        const double from = std::fmax(0, t - 1);
        const double average_w =
            start_w * cool_s * (std::exp(-from / cool_s) - std::exp(-t / cool_s)) / (t - from);
        if (average_w <= within_w) {
            return t + hold_s;
        }
    }
}

// A run after B, whose load leaves the package hot, waits for it to cool; a run after A, which
// does nothing, waits the hold alone. With too short a wait, the run starts warm, and says so.
TEST(AB, ARunWaitsForASlowlyCoolingPackage)
{
    constexpr double cool_s = 0.15;
    constexpr double hold_s = 0.3;
    constexpr double tick_s = 0.02;
    std::map<std::string, std::string> env = device;
    env["FAKE_MSR_COOL_MS"] = "150";
    const std::vector<std::string> commands = {"--shell", "true", "echo 40 0.2 > load; sleep 0.25"};
    {
        const Scratch scratch;
        std::vector<std::string> args =
            quick({"-r", "2", "--warmup=0", "--seed=1", "--cooldown-min=0", "--cooldown-hold=0.3",
                   "-j", "r.json"});
        args.insert(args.end(), commands.begin(), commands.end());
        const Result result = run_compare(scratch, args, env);
        ASSERT_EQ(result.status, 0) << result.err;
        const json document = json::parse(scratch.read("r.json"));
        const double within_w = document["cooldowns"]["within_w"];
        std::map<int, std::pair<char, json>> by_position;
        for (const char* side : {"a", "b"}) {
            for (const json& run : document[side]["runs"]) {
                by_position[run["position"].get<int>()] = {side[0], run};
            }
        }
        int after_b = 0;
        for (const auto& [position, entry] : by_position) {
            const double cooled_s = entry.second["cooldown_s"];
            SCOPED_TRACE("run " + std::to_string(position));
            EXPECT_EQ(entry.second["started_warm"], false);
            const auto before = by_position.find(position - 1);
            if (before == by_position.end() || before->second.first == 'a') {
                EXPECT_GE(cooled_s, hold_s);
                EXPECT_LT(cooled_s, hold_s + 3 * tick_s + 0.25);
                continue;
            }
            // The load stopped 0.2 s after the run began: the rest of the run is its tail.
            const double since_s = before->second.second["time_s"].get<double>() - 0.2;
            const double expected = expected_cooldown_s(since_s, cool_s, within_w, hold_s, tick_s);
            EXPECT_GT(expected, hold_s + 1);
            EXPECT_GE(cooled_s, expected - 2 * tick_s);
            EXPECT_LT(cooled_s, expected + 3 * tick_s + 0.25);
            ++after_b;
        }
        EXPECT_GE(after_b, 1);
        EXPECT_EQ(document["cooldowns"]["started_warm"], 0);
        EXPECT_NE(result.out.find("\nCool-downs: "), std::string::npos) << result.out;
        EXPECT_NE(result.out.find("; 0 of 4 runs started warm\n"), std::string::npos) << result.out;
    }
    {
        // The same with at most 0.6 s of cool-down: the run after B starts warm.
        const Scratch scratch;
        std::vector<std::string> args =
            quick({"-r", "2", "--warmup=0", "--seed=1", "--cooldown-min=0", "--cooldown-hold=0.3",
                   "--cooldown-max=0.6", "-j", "r.json"});
        args.insert(args.end(), commands.begin(), commands.end());
        const Result result = run_compare(scratch, args, env);
        ASSERT_EQ(result.status, 0) << result.err;
        const json document = json::parse(scratch.read("r.json"));
        const int warm = document["cooldowns"]["started_warm"];
        EXPECT_GE(warm, 1);
        EXPECT_NE(result.out.find("; started warm after 0.6"), std::string::npos) << result.out;
        EXPECT_NE(last_line(result.out)
                      .find(std::to_string(warm) + " of 4 runs started warm, more than 10%"),
                  std::string::npos)
            << result.out;
        EXPECT_NE(last_line(result.out).find(" Unreliable: "), std::string::npos);
    }
}

// --- Signals and failures -----------------------------------------------------------------------

// SIGINT (a kill, or Ctrl-C at the terminal) in the middle of a round: the verdict of the rounds
// completed, marked incomplete, the result with them, and an end by the signal.
TEST(AB, CtrlCGivesTheVerdictOfTheRoundsCompleted)
{
    const Scratch scratch;
    const Result result = run_compare(
        scratch,
        quick({"-r", "10", "--warmup=0", "--cooldown=0", "--order=alternate", "-j", "r.json",
               "sleep 0.3", "sleep 0.3"}),
        device, [&scratch](pid_t compare) {
            // B's fourth run has begun: three rounds are whole, the fourth is cut short.
            ASSERT_TRUE(test::eventually([&] { return scratch.exists("rapl-b-4.csv"); }, 20));
            kill(compare, SIGINT);
        });
    EXPECT_EQ(result.signal, SIGINT) << result.out << result.err;
    const std::string verdict = last_line(result.out);
    EXPECT_TRUE(
        verdict.ends_with(" Incomplete: SIGINT stopped the comparison after 3 of 10 "
                          "rounds."))
        << result.out;
    EXPECT_NE(verdict.find(" Unreliable: only 3 runs of each, fewer than 5."), std::string::npos);
    EXPECT_EQ(result.out.find("Baseline after"), std::string::npos) << result.out;
    ASSERT_TRUE(test::matches_the_schema(COMPARISON_SCHEMA, scratch.path("r.json")));
    const json document = json::parse(scratch.read("r.json"));
    EXPECT_EQ(document["complete"], false);
    EXPECT_EQ(document["stopped_by"], "signal");
    EXPECT_EQ(document["signal"], "SIGINT");
    EXPECT_EQ(document["rounds_completed"], 3);
    EXPECT_EQ(document["a"]["statistics"]["runs_counted"], 3);
    EXPECT_EQ(document["b"]["statistics"]["runs_counted"], 3);
    // A's fourth run was whole, but its round was not: it is not counted.
    EXPECT_EQ(document["a"]["runs"].size(), 4U);
    EXPECT_EQ(document["a"]["runs"][3]["counted"], false);
    EXPECT_EQ(document["b"]["runs"][3]["exit_code"], 128 + SIGINT);
}

TEST(AB, CtrlCBeforeTwoRoundsGivesNoVerdict)
{
    const Scratch scratch;
    const Result result = run_compare(
        scratch, quick({"-b", "3", "-j", "r.json", "true", "true"}), device, [](pid_t compare) {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            kill(compare, SIGINT);
        });
    EXPECT_EQ(result.signal, SIGINT) << result.err;
    EXPECT_EQ(last_line(result.out),
              "No verdict: it needs at least 2 whole rounds, and 0 were measured (SIGINT stopped "
              "the comparison after 0 of 10 rounds).");
    EXPECT_FALSE(scratch.exists("r.json"));
}

struct FailureCase {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::vector<std::string> err;  // lines standard error holds
    std::string verdict;           // how the last line of standard output begins; empty: a
                                   // verdict, whichever
};

TEST(AB, AFailedRunStopsTheComparisonUnlessIgnored)
{
    const FailureCase cases[] = {
        {"a failed run",
         quick({"-r", "3", "--warmup=0", "--cooldown=0", "--order=alternate", "true", "false"}),
         1,
         {"wattrun-compare: run 1 of 3 of B failed: the command ended with exit code 1; the "
          "comparison stops here (--ignore-failure goes on)"},
         "No verdict: it needs at least 2 whole rounds, and 0 were measured (a failed run "
         "stopped the comparison after 0 of 3 rounds)."},
        {"a failed warm-up",
         quick({"-r", "3", "--cooldown=0", "--order=alternate", "false", "true"}),
         1,
         {"wattrun-compare: warm-up 1 of 1 of A failed: the command ended with exit code 1; the "
          "comparison stops here (--ignore-failure goes on)"},
         "No verdict: "},
        {"a command not found",
         quick({"-r", "3", "--warmup=0", "--cooldown=0", "--order=alternate", "true",
                "no-such-command-of-ab-test"}),
         1,
         {"wattrun: cannot run 'no-such-command-of-ab-test': no directory of PATH holds such a "
          "command",
          "wattrun-compare: run 1 of 3 of B failed: the command ended with exit code 127; the "
          "comparison stops here (--ignore-failure goes on)"},
         "No verdict: "},
        {"failures ignored",
         quick({"-r", "3", "--warmup=0", "--cooldown=0", "--ignore-failure", "true", "false"}),
         0,
         {},
         ""},
    };
    for (const FailureCase& c : cases) {
        SCOPED_TRACE(c.name);
        const Scratch scratch;
        const Result result = run_compare(scratch, c.args, {});
        EXPECT_EQ(result.status, c.status) << result.out << result.err;
        for (const std::string& line : c.err) {
            EXPECT_NE(result.err.find(line + "\n"), std::string::npos) << result.err;
        }
        if (c.verdict.empty()) {
            EXPECT_FALSE(last_line(result.out).starts_with("No verdict")) << result.out;
            EXPECT_NE(result.out.find(", B: "), std::string::npos);
            EXPECT_NE(result.out.find(", exit code 1"), std::string::npos) << result.out;
        } else {
            EXPECT_TRUE(last_line(result.out).starts_with(c.verdict)) << result.out;
        }
    }
}

// A fork that fails ends the comparison as a failed run does; a result that cannot be written
// ends it before anything runs.
TEST(AB, AFailedForkOrAResultWithNowhereToGoEndsWithStatus1)
{
    {
        const Scratch scratch;
        chmod(scratch.dir().c_str(), 0777);
        Launch launch(quick({"-r", "2", "--cooldown=0", "true", "true"}));
        launch.program = WATTRUN_COMPARE_BIN;
        // The leak checker of a sanitized build needs a thread at exit, which the limit forbids.
        launch.env["ASAN_OPTIONS"] = "verify_asan_link_order=0:detect_leaks=0";
        launch.before_exec = [] {
            // Leave root first: root may always fork. The process limit then stops the fork of
            // the first run, and only that.
            if (geteuid() == 0) {
                test::become_nobody(252);
            }
            const rlimit none{0, 0};
            setrlimit(RLIMIT_NPROC, &none);
        };
        const Result result = test::run_wattrun(scratch, launch);
        if (result.status == test::exec_failed) {
            GTEST_SKIP() << "wattrun-compare cannot be run as nobody from " << WATTRUN_COMPARE_BIN;
        }
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.err,
                  "fork failed\nwattrun-compare: cannot start 'true': Resource temporarily "
                  "unavailable\n");
        EXPECT_EQ(last_line(result.out),
                  "No verdict: it needs at least 2 whole rounds, and 0 were measured (a run that "
                  "could not start stopped the comparison after 0 of 2 rounds).");
    }
    const Scratch scratch;
    const Result result =
        run_compare(scratch, quick({"-j", "no-such-directory/r.json", "true", "true"}), {});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(
        result.err,
        "wattrun-compare: cannot write no-such-directory/r.json: No such file or directory\n");
    EXPECT_EQ(result.out, "PP1 Supported: false\n");
    EXPECT_FALSE(scratch.exists("rapl-a-warmup-1.csv"));
}

// wattrun's own statuses for an energy source that cannot be opened, before anything runs, and
// for a register that fails in the middle of the rounds.
TEST(AB, TheEnergySourceFailsWithWattrunsStatuses)
{
    const struct {
        const char* open_errno;
        int status;
        std::string first_line;
    } opens[] = {
        {"ENOENT", 127, "rdmsr:open: No such file or directory\n"},
        {"ENXIO", 2, "rdmsr: No CPU 0\n"},
        {"EIO", 3, "rdmsr: CPU 0 doesn't support MSRs\n"},
    };
    for (const auto& c : opens) {
        SCOPED_TRACE(c.open_errno);
        const Scratch scratch;
        const Result result =
            run_compare(scratch, quick({"true", "true"}), {{"FAKE_MSR_OPEN_ERRNO", c.open_errno}});
        EXPECT_EQ(result.status, c.status);
        EXPECT_TRUE(result.err.starts_with(c.first_line)) << result.err;
        EXPECT_EQ(result.out, "");
    }
    const Scratch scratch;
    const Result result = run_compare(
        scratch, quick({"-r", "20", "--warmup=0", "--cooldown=0", "sleep 0.05", "sleep 0.05"}),
        {{"FAKE_MSR_FAULT", "eio"},
         {"FAKE_MSR_FAULT_REG", "0x611"},
         {"FAKE_MSR_FAULT_AFTER_MS", "900"}});
    EXPECT_EQ(result.status, 127) << result.err;
    EXPECT_NE(result.err.find("read_msr():pread: Input/output error\n"), std::string::npos)
        << result.err;
    const std::regex stopped(
        "\nwattrun-compare: a register could not be read in (the cool-down "
        "before )?run [0-9]+ of 20 of [AB], after [0-9.e-]+ s: the "
        "comparison stops there, and the verdict covers the whole rounds "
        "before it\n");
    EXPECT_TRUE(std::regex_search(result.err, stopped)) << result.err;
    EXPECT_NE(last_line(result.out)
                  .find("a register that could not be read stopped the "
                        "comparison after "),
              std::string::npos)
        << result.out;
}

// --- The idle machine ---------------------------------------------------------------------------

TEST(AB, SaysWhenTheIdleMachineCannotBeTrusted)
{
    {
        // Power that swings 10% every 100 ms: not an idle machine to cool down to. A second of it,
        // ten swings, which 20 ms ticks follow, and so do the late ticks of a busy machine.
        const Scratch scratch;
        const Result result = run_compare(
            scratch, quick({"-b", "1", "-r", "2", "--cooldown=0", "-j", "r.json", "true", "true"}),
            {{"FAKE_MSR_JITTER", "0.1"}, {"FAKE_MSR_JITTER_MS", "100"}, {"FAKE_MSR_SEED", "1"}});
        EXPECT_EQ(result.status, 0) << result.err;
        // Either of its two signs may be the one said: a spread above 3%, or a tick far out.
        EXPECT_TRUE(result.err.starts_with(
            "wattrun-compare: warning: the idle machine is not steady: over the baseline "))
            << result.err;
        // Before anything runs.
        EXPECT_LT(result.out.find("Baseline before:"), result.out.find("Run 1 of 2"));
        const json document = json::parse(scratch.read("r.json"));
        EXPECT_EQ(document["idle"]["before"]["steady"], false);
        // Each tick a reading of its own: no more than a second holds at 20 ms, however late.
        EXPECT_LE(document["idle"]["before"]["ticks"].get<int>(), 51);
        ASSERT_FALSE(document["warnings"].empty());
        EXPECT_TRUE(document["warnings"][0].get<std::string>().starts_with(
            "wattrun-compare: warning: the idle machine is not steady: "));
    }
    {
        // B leaves 5 W of load on: the idle power after the runs is 7 W, not 2.
        const Scratch scratch;
        const Result result = run_compare(scratch, quick({"-r", "5", "--warmup=0", "--cooldown=0",
                                                          "--shell", "true", "echo 5 > load"}));
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_NE(result.err.find("wattrun-compare: warning: the idle power went from "),
                  std::string::npos)
            << result.err;
        const std::regex unreliable(
            " Unreliable: the idle power went from [0-9.]+ W to [0-9.]+ W \\(\\+2[0-9]{2}%\\) "
            "between the baselines\\.$");
        EXPECT_TRUE(std::regex_search(last_line(result.out), unreliable)) << result.out;
    }
}

// --- The result ---------------------------------------------------------------------------------

// Each side of the result is a wattrun result: the two-file form reads it back to the same
// verdict, against its own threshold, and refuses the comparison's own document.
TEST(AB, EachSideOfTheResultIsAResultTheTwoFileFormReads)
{
    const Scratch scratch;
    const Result measured =
        run_compare(scratch, quick({"-r", "5", "--warmup=0", "--cooldown=0", "-o", "t", "-j",
                                    "r.json", "--shell", pulse("40"), pulse("44")}));
    ASSERT_EQ(measured.status, 0) << measured.err;
    EXPECT_TRUE(scratch.exists("t-a-1.csv"));
    EXPECT_TRUE(scratch.exists("t-b-5.csv"));
    const json document = json::parse(scratch.read("r.json"));
    EXPECT_EQ(document["a"]["command"], json({"sh", "-c", pulse("40")}));
    EXPECT_EQ(document["a"]["runs"][0]["trace"]["path"], "t-a-1.csv");
    EXPECT_TRUE(document["a"]["runs"][0]["cooldown_s"].is_null());
    scratch.write("a.json", document["a"].dump());
    scratch.write("b.json", document["b"].dump());

    Launch read_back({"a.json", "b.json"});
    read_back.program = WATTRUN_COMPARE_BIN;
    read_back.simulated_device = false;
    const Result same = test::run_wattrun(scratch, read_back);
    EXPECT_EQ(same.status, 0) << same.err;
    EXPECT_EQ(last_line(same.out), document["verdict_line"]);

    read_back.args = {"--threshold=20", "a.json", "b.json"};
    EXPECT_TRUE(last_line(test::run_wattrun(scratch, read_back).out)
                    .starts_with("No difference larger than 20%: "));
    read_back.args = {"--fail-on=more", "a.json", "b.json"};
    EXPECT_EQ(test::run_wattrun(scratch, read_back).status, 1);
    read_back.args = {"r.json", "b.json"};
    const Result refused = test::run_wattrun(scratch, read_back);
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.err,
              "wattrun-compare: r.json is the result of a comparison "
              "(wattrun-compare --run -j), not of a series: its two series are its a "
              "and b\n");
}

// The commands are split as a shell splits them, and run without one.
TEST(AB, SplitsACommandAsAShellWould)
{
    const Scratch scratch;
    const Result result = run_compare(
        scratch, quick({"-r", "2", "--warmup=0", "--cooldown=0", "-j", "r.json",
                        "sh -c 'test \"$1\" = \"a b\"' x \"a b\"", "printf %s\\ %s 1 2"}));
    ASSERT_EQ(result.status, 0) << result.err;
    const json document = json::parse(scratch.read("r.json"));
    EXPECT_EQ(document["a"]["command"], json({"sh", "-c", "test \"$1\" = \"a b\"", "x", "a b"}));
    EXPECT_EQ(document["b"]["command"], json({"printf", "%s %s", "1", "2"}));
    EXPECT_EQ(document["commands"]["b"], "printf %s\\ %s 1 2");
}

TEST(AB, SplittingFollowsTheShellsQuotes)
{
    using Words = std::vector<std::string>;
    const struct {
        const char* text;
        Words words;
    } cases[] = {
        {"make -j8", {"make", "-j8"}},
        {"  spaced\tout\n ", {"spaced", "out"}},
        {"'a b' \"c d\" e\\ f", {"a b", "c d", "e f"}},
        {"'it''s' \"x\"'y'z", {"its", "xyz"}},
        {"echo '' \"\"", {"echo", "", ""}},
        {"\"a \\\" \\$HOME \\\\ \\n b\"", {"a \" $HOME \\ \\n b"}},
        {"'single \\ keeps' \\'", {"single \\ keeps", "'"}},
        {"no $HOME *.c ~ `x` ; | &", {"no", "$HOME", "*.c", "~", "`x`", ";", "|", "&"}},
        {"line\\\ncontinued", {"linecontinued"}},
        {"\"line\\\ncontinued\"", {"linecontinued"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        std::string error;
        const std::optional<Words> words = wattrun::split_command(c.text, error);
        ASSERT_TRUE(words) << error;
        EXPECT_EQ(*words, c.words);
    }
}

// --- Wrong command lines ------------------------------------------------------------------------

TEST(AB, EveryWrongCommandLineHasItsMessageAndStatus64)
{
    const std::string usage = "usage: wattrun-compare --run [OPTION]... 'COMMAND A' 'COMMAND B'\n";
    const struct {
        std::vector<std::string> args;
        std::string message;  // after "wattrun-compare: "
        std::string usage_line;
    } cases[] = {
        {{"--run"}, "expected two commands, 'COMMAND A' and 'COMMAND B'; got 0", usage},
        {{"--run", "true"}, "expected two commands, 'COMMAND A' and 'COMMAND B'; got 1", usage},
        {{"--run", "a", "b", "c"},
         "expected two commands, 'COMMAND A' and 'COMMAND B'; got 3",
         usage},
        {{"--run", "echo 'hi", "true"}, "command A has a ' that is not closed: echo 'hi", usage},
        {{"--run", "true", "echo \"hi"}, "command B has a \" that is not closed: echo \"hi", usage},
        {{"--run", "true", "echo \\"},
         "command B ends in a backslash that escapes nothing: echo \\",
         usage},
        {{"--run", " ", "true"}, "command A is empty", usage},
        {{"--run", "-r", "1", "a", "b"},
         "option --repeat (-r) needs a whole number of runs from 2 to 1000000, not '1'",
         usage},
        {{"--run", "--warmup=-1", "a", "b"},
         "option --warmup needs a whole number of rounds from 0 to 1000000, not '-1'",
         usage},
        {{"--run", "-b", "0", "a", "b"},
         "option --baseline (-b) needs a number of seconds above 0 and up to 86400, such as 5 or "
         "0.5, not '0'",
         usage},
        {{"--run", "-i", "0", "a", "b"},
         "option --interval (-i) needs a whole number of milliseconds from 1 to 3600000, not '0'",
         usage},
        {{"--run", "--order=zigzag", "a", "b"},
         "option --order needs random, alternate or abba, not 'zigzag'",
         usage},
        {{"--run", "--seed=-3", "a", "b"},
         "option --seed needs a whole number from 0 to 4294967295, not '-3'",
         usage},
        {{"--run", "--order=abba", "--seed=3", "a", "b"},
         "option --seed repeats a random order, and --order is abba",
         usage},
        {{"--run", "--cooldown=2", "a", "b"},
         "option --cooldown needs 0 (no cool-down) or 1 (a cool-down before each run), not '2'",
         usage},
        {{"--run", "--cooldown-hold=1e3", "a", "b"},
         "option --cooldown-hold needs a number of seconds from 0 to 86400, such as 3 or 0.5, not "
         "'1e3'",
         usage},
        {{"--run", "--cooldown-max=2", "a", "b"},
         "option --cooldown-max needs at least the seconds of --cooldown-min and --cooldown-hold "
         "(5 and 3), not '2'",
         usage},
        {{"--run", "--threshold=0", "a", "b"},
         "option --threshold needs a percentage above 0 and below 100, such as 1 or 0.5, not '0'",
         usage},
        {{"--run", "--fail-on=less", "a", "b"},
         "option --fail-on needs more or difference, not "
         "'less'",
         usage},
        {{"--run", "--source=gpu", "a", "b"},
         "option --source needs auto, msr, perf or powercap, not 'gpu'",
         usage},
        {{"--run", "-j", "", "a", "b"}, "option --json (-j) needs a file name, not ''", usage},
        {{"--run", "--quiet=yes", "a", "b"}, "option --quiet (-q) takes no value", usage},
        {{"--run", "-x", "a", "b"},
         "unknown option '-x' (wattrun-compare --help lists them)",
         usage},
        {{"--run", "--gpu=0,,1", "a", "b"},
         "option --gpu needs auto, none, or a comma-separated list of GPU indices and UUIDs, such "
         "as 0,2 or GPU-8932f937-d72c-4106-c12f-20bd9faed9f6, not '0,,1'",
         usage},
        // Every file written is its own: none is a trace, or a file named before it.
        {{"--run", "-j", "r.json", "--export-markdown=./r.json", "a", "b"},
         "option --export-markdown needs a file other than that of --json (-j), not './r.json'",
         usage},
        {{"--run", "-r", "2", "-o", "t", "-j", "t-b-2.csv", "a", "b"},
         "option --json (-j) needs a file other than the runs' traces, not 't-b-2.csv' (run 2's "
         "trace is t-b-2.csv)",
         usage},
        {{"--run", "--export-bmf=rapl-a-warmup-1-gpu.csv", "a", "b"},
         "option --export-bmf needs a file other than the runs' GPU traces, not "
         "'rapl-a-warmup-1-gpu.csv' (warm-up 1's GPU trace is rapl-a-warmup-1-gpu.csv; --gpu=none "
         "measures none)",
         usage},
        {{"--run", "--repeat"},
         "option --repeat (-r) needs a whole number of runs from 2 to "
         "1000000",
         usage},
        // The form that compares two results knows the verdict's options too.
        {{"--threshold=x", "a.json", "b.json"},
         "option --threshold needs a percentage above 0 and below 100, such as 1 or 0.5, not 'x'",
         "usage: wattrun-compare A.json B.json\n"},
        {{"--fail-on", "a.json", "b.json"},
         "option --fail-on needs more or difference, not 'a.json'",
         "usage: wattrun-compare A.json B.json\n"},
        {{"--name=", "a.json", "b.json"},
         "option --name needs a name, not ''",
         "usage: wattrun-compare A.json B.json\n"},
        // An export is written over neither result it reads, nor another export.
        {{"--export-markdown=a.json", "a.json", "b.json"},
         "option --export-markdown needs a file other than the results, not 'a.json'",
         "usage: wattrun-compare A.json B.json\n"},
        {{"--export-bmf=x", "--export-markdown=./x", "a.json", "b.json"},
         "option --export-markdown needs a file other than that of --export-bmf, not './x'",
         "usage: wattrun-compare A.json B.json\n"},
        // It measures nothing, so it knows no option of the meter's.
        {{"--gpu=0", "a.json", "b.json"},
         "unknown option '--gpu=0'",
         "usage: wattrun-compare A.json B.json\n"},
    };
    const Scratch scratch;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        const Result result = run_compare(scratch, c.args, {});
        EXPECT_EQ(result.status, 64);
        EXPECT_EQ(result.err, "wattrun-compare: " + c.message + "\n" + c.usage_line);
        EXPECT_EQ(result.out, "");
    }
}

TEST(AB, HelpShowsBothFormsAndEveryStatus)
{
    const Scratch scratch;
    const Result help = run_compare(scratch, {"--run", "--help"}, {});
    EXPECT_EQ(help.status, 0);
    EXPECT_TRUE(
        help.out.starts_with("usage: wattrun-compare A.json B.json\n       "
                             "wattrun-compare --run [OPTION]... 'COMMAND A' 'COMMAND B'\n"))
        << help.out;
    for (const char* status : {"\n  0     ", "\n  1     ", "\n  2     ", "\n  3     ", "\n  64    ",
                               "\n  127   ", "\n  128+N "}) {
        EXPECT_NE(help.out.find(status), std::string::npos) << status;
    }
}

}  // namespace
