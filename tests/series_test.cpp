// A series of runs. In-process: where each run's trace goes, and which runs its statistics count.
// End to end, on the simulated device told to vary from run to run as a real machine does: the
// jitter itself, the statistics wattrun and wattrun-compare draw from it, and how a series ends
// early.
#include "series.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <cmath>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <numeric>
#include <regex>
#include <string>
#include <vector>

#include "harness.h"
#include "reference_statistics.h"

namespace {

using nlohmann::json;
using test::Launch;
using test::Result;
using test::Scratch;
using test::Summary;
using test::summary_of;

// --- A series' pieces in-process ---------------------------------------------------------------

TEST(Series, EachRunHasATraceOfItsOwnAndASingleRunTheUsualOne)
{
    struct Case {
        const char* path;
        int number;
        bool warmup;
        bool single_run;
        const char* trace;
    };
    const Case cases[] = {
        {"rapl.csv", 1, false, true, "rapl.csv"},
        {"rapl.csv", 1, false, false, "rapl-1.csv"},
        {"rapl.csv", 12, false, false, "rapl-12.csv"},
        {"rapl.csv", 2, true, false, "rapl-warmup-2.csv"},
        {"out/build.v2/trace", 3, false, false, "out/build.v2/trace-3"},
        {"out/.trace", 3, false, false, "out/.trace-3"},
        {"runs.tar.csv", 1, false, false, "runs.tar-1.csv"},
    };
    for (const Case& c : cases) {
        wattrun::RunFigures run;
        run.number = c.number;
        run.warmup = c.warmup;
        EXPECT_EQ(wattrun::run_trace_path(c.path, run, c.single_run), c.trace) << c.path;
    }
}

wattrun::RunFigures run_of(int number, bool warmup, bool stopped, double energy_j, double power_w,
                           double above_idle_j)
{
    wattrun::RunFigures run;
    run.number = number;
    run.warmup = warmup;
    run.stopped = stopped;
    run.energy_j = energy_j;
    run.average_power_w = power_w;
    run.time_s = energy_j / power_w;
    run.energy_above_idle_j = above_idle_j;
    return run;
}

TEST(Series, StatisticsCountNoWarmUpNorTheRunThatStoppedTheSeries)
{
    std::vector<wattrun::RunFigures> runs = {
        run_of(1, true, false, 1000, 1000, 990), run_of(1, false, false, 10, 5, 2),
        run_of(2, false, false, 14, 7, 6),
        run_of(3, false, true, 500, 500, 490),  // interrupted: it stopped the series
    };
    const auto statistics =
        wattrun::statistics_of(runs, 3, wattrun::SeriesEnd::interrupted, SIGINT);
    EXPECT_EQ(statistics.energy_j.count, 2U);
    EXPECT_EQ(statistics.energy_j.mean, 12);
    EXPECT_EQ(statistics.average_power_w.max, 7);
    ASSERT_TRUE(statistics.energy_above_idle_j);
    EXPECT_EQ(statistics.energy_above_idle_j->mean, 4);
    EXPECT_EQ(statistics.planned, 3U);

    for (auto& run : runs) {
        run.energy_above_idle_j.reset();
    }
    EXPECT_FALSE(
        wattrun::statistics_of(runs, 3, wattrun::SeriesEnd::complete, 0).energy_above_idle_j);
}

TEST(Series, IdlePowersThatDifferByMoreThanTenPercentAreAChange)
{
    wattrun::Baseline baseline;
    baseline.before.average_power_w = 40;
    EXPECT_FALSE(wattrun::idle_change(baseline));
    baseline.after = wattrun::IdleFigures{0, 45, 1};
    EXPECT_DOUBLE_EQ(*wattrun::idle_change(baseline), 0.125);
}

// --- The device's jitter from run to run -------------------------------------------------------

// The device's package power over a run of `sleep 0.1`, from its own log of the reads (so that
// no scheduling of wattrun's moves it), and the interval it covers.
struct LoggedPower {
    double power_w = 0;
    double interval_s = 0;
};

LoggedPower logged_power(const Scratch& scratch, std::map<std::string, std::string> env)
{
    env["FAKE_MSR_LOG"] = scratch.path(".reads");
    std::filesystem::remove(scratch.path(".reads"));
    const Result result = test::run_wattrun(scratch, Launch({"sleep", "0.1"}, std::move(env)));
    EXPECT_EQ(result.status, 0) << result.err;
    const test::PackageCounts counts = test::package_counts(scratch.read(".reads"), 40);
    if (counts.read_ns.size() < 2) {
        ADD_FAILURE() << "the device logged no window";
        return {};
    }
    const double interval_s =
        static_cast<double>(counts.read_ns.back() - counts.read_ns.front()) / 1e9;
    return {static_cast<double>(counts.modular) * test::joules_per_count / interval_s, interval_s};
}

// One draw per open: a seed repeats its run, and eight seeds spread around the set watts by about
// the jitter asked for (8 fixed draws from a 10% normal: their spread is 10% give or take a third).
TEST(Jitter, ScalesEachOpenByASeededDraw)
{
    const Scratch scratch;
    std::vector<double> powers_w;
    LoggedPower first;
    for (int seed = 1; seed <= 8; ++seed) {
        const LoggedPower logged = logged_power(
            scratch, {{"FAKE_MSR_JITTER", "0.1"}, {"FAKE_MSR_SEED", std::to_string(seed)}});
        powers_w.push_back(logged.power_w);
        if (seed == 1) {
            first = logged;
        }
    }
    const LoggedPower again =
        logged_power(scratch, {{"FAKE_MSR_JITTER", "0.1"}, {"FAKE_MSR_SEED", "1"}});
    // The same draw; each run's counts may miss a counter step at either end.
    EXPECT_NEAR(again.power_w, first.power_w,
                test::logged_power_tolerance_w(first.power_w, first.interval_s) +
                    test::logged_power_tolerance_w(again.power_w, again.interval_s));

    const double mean_w = std::accumulate(powers_w.begin(), powers_w.end(), 0.0) / 8;
    double squares = 0;
    for (const double w : powers_w) {
        squares += (w - mean_w) * (w - mean_w);
    }
    const double relative_spread = std::sqrt(squares / 7) / 40;
    EXPECT_GT(relative_spread, 0.06);
    EXPECT_LT(relative_spread, 0.14);
    EXPECT_NEAR(mean_w, 40, 4 * 0.1 * 40 / std::sqrt(8.0));
    // Without jitter, the set watts.
    const LoggedPower steady = logged_power(scratch, {{"FAKE_MSR_SEED", "1"}});
    EXPECT_NEAR(steady.power_w, 40, test::logged_power_tolerance_w(40, steady.interval_s));
}

// --- A series of runs --------------------------------------------------------------------------

// The simulated device varies from run to run within a series: 5% of its watts, drawn afresh
// every 50 ms (unless told otherwise), so that each run of `sleep 0.1` averages two or three draws.
std::map<std::string, std::string> varying(const std::string& seed, const std::string& pkg_w = "40",
                                           const std::string& segment_ms = "50")
{
    return {{"FAKE_MSR_JITTER", "0.05"},
            {"FAKE_MSR_JITTER_MS", segment_ms},
            {"FAKE_MSR_SEED", seed},
            {"FAKE_MSR_PKG_W", pkg_w}};
}

// Every summary of the output, in order (the exit-code line and the three figures).
std::vector<Summary> summaries_in(const std::string& out)
{
    static const std::regex summary(
        "PARENT: Child's exit code is: (-?[0-9]+)\n\n"
        "\tTotal Energy:\t([^ \n]+) J\n\tAverage Power:\t([^ \n]+) W\n\tTime:\t([^ \n]+) sec\n");
    std::vector<Summary> found;
    for (auto match = std::sregex_iterator(out.begin(), out.end(), summary);
         match != std::sregex_iterator(); ++match) {
        found.push_back({std::stoi((*match)[1]), std::stod((*match)[2]), std::stod((*match)[3]),
                         std::stod((*match)[4])});
    }
    return found;
}

// The figures of one line of the statistics block: mean, sd, min, max, CI low and high.
std::vector<double> statistics_line(const std::string& out, const std::string& name,
                                    const std::string& unit)
{
    const std::string number = "([-+0-9.e]+) " + unit;
    const std::regex line("\t" + name + ":\tmean " + number + ", sd " + number + ", min " + number +
                          ", max " + number + ", 95% CI " + number + " to " + number + "\n");
    std::smatch match;
    if (!std::regex_search(out, match, line)) {
        ADD_FAILURE() << "no statistics line for " << name << " in:\n" << out;
        return {};
    }
    std::vector<double> figures;
    for (std::size_t i = 1; i < match.size(); ++i) {
        figures.push_back(std::stod(match[i]));
    }
    return figures;
}

// The printed figures (six digits) against SciPy's for the same runs.
void expect_printed_like(const std::vector<double>& printed, const json& reference)
{
    ASSERT_EQ(printed.size(), 6U);
    const char* const names[] = {"mean", "standard_deviation", "min", "max", "ci_low", "ci_high"};
    for (std::size_t i = 0; i < 6; ++i) {
        // Six digits of a rounded figure, from runs each rounded to six digits in its summary.
        EXPECT_TRUE(test::agrees(printed[i], reference[names[i]], 1e-4)) << names[i];
    }
}

TEST(Series, StatisticsAreThoseOfEachRunsSummary)
{
    if (!test::scipy_available()) {
        GTEST_SKIP() << "the system python3 has no scipy (apt-get install python3-scipy)";
    }
    const Scratch scratch;
    const Result result = test::run_wattrun(
        scratch, Launch({"-r", "5", "--warmup=1", "-i", "20", "-j", "series.json", "sleep", "0.1"},
                        varying("7")));
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, "");

    // The warm-up and five runs, each announced and summed up as a single run is.
    const std::vector<Summary> summaries = summaries_in(result.out);
    ASSERT_EQ(summaries.size(), 6U) << result.out;
    for (const char* heading : {"Warm-up 1 of 1:\n", "Run 1 of 5:\n", "Run 5 of 5:\n"}) {
        EXPECT_NE(result.out.find(heading), std::string::npos) << heading;
    }
    EXPECT_NE(result.out.find("\nStatistics of 5 runs:\n"), std::string::npos) << result.out;
    test::Series energies_j;
    test::Series powers_w;
    test::Series times_s;
    for (std::size_t run = 1; run < summaries.size(); ++run) {
        energies_j.push_back(summaries[run].energy_j);
        powers_w.push_back(summaries[run].power_w);
        times_s.push_back(summaries[run].time_s);
    }
    const json from_summaries = test::scipy_reference({energies_j, powers_w, times_s});
    ASSERT_FALSE(from_summaries.is_null());
    expect_printed_like(statistics_line(result.out, "Energy", "J"), from_summaries["series"][0]);
    expect_printed_like(statistics_line(result.out, "Average Power", "W"),
                        from_summaries["series"][1]);
    expect_printed_like(statistics_line(result.out, "Time", "sec"), from_summaries["series"][2]);
    // The runs do vary: the statistics have something to say.
    EXPECT_GT(from_summaries["series"][0]["standard_deviation"].get<double>(), 0.005 * 4);

    // The JSON result: every run at full precision, the warm-up marked, and statistics that are
    // SciPy's for those runs to the last digits.
    ASSERT_TRUE(test::matches_the_schema(RESULT_SCHEMA, scratch.path("series.json")));
    const json doc = json::parse(scratch.read("series.json"));
    ASSERT_EQ(doc["runs"].size(), 6U);
    EXPECT_EQ(doc["runs"][0]["warmup"], true);
    EXPECT_EQ(doc["runs"][0]["counted"], false);
    test::Series json_energies_j;
    for (std::size_t run = 1; run < 6; ++run) {
        const json& entry = doc["runs"][run];
        EXPECT_EQ(entry["number"], run);
        EXPECT_EQ(entry["counted"], true);
        EXPECT_EQ(entry["trace"]["path"], "series-" + std::to_string(run) + ".csv");
        const double energy_j = entry["total"]["package"]["energy_j"].get<double>();
        EXPECT_NEAR(energy_j, summaries[run].energy_j, 1e-5 * energy_j);
        json_energies_j.push_back(energy_j);
    }
    const json from_runs = test::scipy_reference({json_energies_j});
    const json& statistics = doc["statistics"]["energy_j"];
    for (const auto& [mine, scipys] : {std::pair{"mean", "mean"},
                                       {"standard_deviation", "standard_deviation"},
                                       {"ci95_low", "ci_low"},
                                       {"ci95_high", "ci_high"},
                                       {"min", "min"},
                                       {"max", "max"}}) {
        EXPECT_TRUE(test::agrees(statistics[mine].get<double>(), from_runs["series"][0][scipys]))
            << mine;
    }
    EXPECT_EQ(doc["statistics"]["runs_counted"], 5);
    EXPECT_EQ(doc["statistics"]["complete"], true);
    EXPECT_EQ(doc["baseline"], nullptr);
    // The top-level figures are the last run's.
    EXPECT_EQ(doc["total"], doc["runs"][5]["total"]);
}

TEST(Series, EachRunHasItsOwnTrace)
{
    const Scratch scratch;
    std::filesystem::create_directory(scratch.path("out"));
    const Result result = test::run_wattrun(
        scratch,
        Launch({"-q", "-r", "2", "--warmup=1", "-i", "20", "-o", "out/t.csv", "sleep", "0.1"}));
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, "");
    for (const char* trace : {"out/t-warmup-1.csv", "out/t-1.csv", "out/t-2.csv"}) {
        const std::vector<test::Row> rows = test::parse_trace(scratch.read(trace));
        EXPECT_GE(rows.size(), 3U) << trace;
        EXPECT_TRUE(test::only_complete_rows(scratch.read(trace))) << trace;
    }
    EXPECT_FALSE(scratch.exists("out/t.csv"));
}

// Two settings of the device 10% apart: found different, with an interval that holds 1.10. The
// seeds are fixed, so the draws are too; that a 95% interval covers the truth 95% of the time is
// the statistics test's to show, on many seeded trials. A run's energy follows its time, which a
// loaded machine lengthens by the wake-ups at its start and end, and more so while it is busier,
// so that a whole series may run a few milliseconds longer than another. Runs of 0.3 s keep that
// to about 1%, and a draw for each run (one every 300 ms) keeps the runs' spread at the jitter's
// 5%: a series a percent or two longer is no significant difference, and 10% is one.
TEST(Series, ATenPercentDifferenceIsFoundAndTwoIdenticalSettingsAreNot)
{
    const Scratch scratch;
    const auto measure = [&](const char* name, const std::string& seed, const std::string& pkg_w) {
        const Result result = test::run_wattrun(
            scratch, Launch({"-q", "-r", "6", "-i", "25", "-j", name, "sleep", "0.3"},
                            varying(seed, pkg_w, "300")));
        EXPECT_EQ(result.status, 0) << result.err;
    };
    measure("a.json", "11", "40");
    measure("b.json", "12", "44");
    measure("c.json", "13", "40");

    Launch compare({"a.json", "b.json"});
    compare.program = WATTRUN_COMPARE_BIN;
    compare.simulated_device = false;
    const Result different = test::run_wattrun(scratch, compare);
    ASSERT_EQ(different.status, 0) << different.err;
    static const std::regex energy(
        "B uses ([0-9.]+)\u00d7 the energy of A \\(95% CI ([0-9.]+)\u2013([0-9.]+), p ([<=]) "
        "([0-9.e-]+)\\): (a significant|not a significant) difference at the 5% level.\n");
    std::smatch match;
    ASSERT_TRUE(std::regex_search(different.out, match, energy)) << different.out;
    EXPECT_LE(std::stod(match[2]), 1.10) << different.out;
    EXPECT_GE(std::stod(match[3]), 1.10) << different.out;
    EXPECT_EQ(match[6], "a significant") << different.out;

    compare.args = {"a.json", "c.json"};
    const Result same = test::run_wattrun(scratch, compare);
    ASSERT_EQ(same.status, 0) << same.err;
    ASSERT_TRUE(std::regex_search(same.out, match, energy)) << same.out;
    EXPECT_LE(std::stod(match[2]), 1.0) << same.out;
    EXPECT_GE(std::stod(match[3]), 1.0) << same.out;
    EXPECT_EQ(match[6], "not a significant") << same.out;
}

// --- How a series ends early -------------------------------------------------------------------

// A command that succeeds on its first run and fails with 3 from its second on.
const std::vector<std::string> fails_from_the_second_run = {
    "sh", "-c", "if [ -e ran ]; then exit 3; fi; touch ran"};

TEST(Series, AFailedRunStopsTheSeriesUnlessIgnored)
{
    struct Case {
        std::vector<std::string> options;
        int status;
        std::size_t summaries;
        std::string err;
        std::string statistics;
    };
    const std::string stops =
        "wattrun: run 2 of 4 failed: the command ended with exit code 3; the series stops here "
        "(--ignore-failure goes on)\n";
    const Case cases[] = {
        {{"-r", "4"}, 1, 2, stops, "\nStatistics of 1 of 4 runs (incomplete: a run failed):\n"},
        {{"-r", "4", "-x"},
         1,
         2,
         stops,
         "\nStatistics of 1 of 4 runs (incomplete: a run failed):\n"},
        {{"-r", "4", "--ignore-failure"}, 0, 4, "", "\nStatistics of 4 runs:\n"},
        {{"-r", "4", "--ignore-failure", "-x"}, 3, 4, "", "\nStatistics of 4 runs:\n"},
        {{"-r", "2", "--warmup=2"},
         1,
         2,
         "wattrun: warm-up 2 of 2 failed: the command ended with exit code 3; the series stops "
         "here (--ignore-failure goes on)\n",
         "\nStatistics of 0 of 2 runs (incomplete: a run failed):\n"},
        // A single run is no series: its command's failure is only reported, in the exit-code line.
        {{}, 0, 1, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.options));
        const Scratch scratch;
        if (c.options.empty()) {
            scratch.write("ran", "");
        }
        std::vector<std::string> args = c.options;
        args.insert(args.end(), {"-i", "20"});
        args.insert(args.end(), fails_from_the_second_run.begin(), fails_from_the_second_run.end());
        const Result result = test::run_wattrun(scratch, Launch(args));
        EXPECT_EQ(result.status, c.status);
        EXPECT_EQ(result.err, c.err);
        EXPECT_EQ(summaries_in(result.out).size(), c.summaries) << result.out;
        if (c.statistics.empty()) {
            EXPECT_EQ(result.out.find("Statistics"), std::string::npos) << result.out;
        } else {
            EXPECT_NE(result.out.find(c.statistics), std::string::npos) << result.out;
        }
    }
}

// A register that fails in the second run: that run's summary covers what was measured, the
// series stops there, and wattrun ends with the meter's status; the result keeps what was
// measured and says how the series ended.
TEST(Series, ARegisterThatFailsStopsItWithTheMetersStatus)
{
    const Scratch scratch;
    const Result result =
        test::run_wattrun(scratch, Launch({"-r", "3", "-i", "20", "-j", "r.json", "sleep", "0.3"},
                                          {{"FAKE_MSR_FAULT", "eio"},
                                           {"FAKE_MSR_FAULT_REG", "0x611"},
                                           {"FAKE_MSR_FAULT_AFTER_MS", "450"}}));
    EXPECT_EQ(result.status, 127);
    EXPECT_EQ(summaries_in(result.out).size(), 2U) << result.out;
    EXPECT_NE(result.out.find("\nStatistics of 1 of 3 runs (incomplete: a register could not be "
                              "read):\n\tEnergy:\tmean "),
              std::string::npos)
        << result.out;
    EXPECT_NE(result.err.find("wattrun: the measurement stopped early, after "), std::string::npos)
        << result.err;
    const json document = json::parse(scratch.read("r.json"));
    EXPECT_EQ(document["statistics"]["complete"], false);
    EXPECT_EQ(document["statistics"]["stopped_by"], "register");
    EXPECT_EQ(document["statistics"]["runs_counted"], 1);
    ASSERT_EQ(document["runs"].size(), 2U);
    EXPECT_EQ(document["runs"][1]["counted"], false);
    EXPECT_FALSE(scratch.exists("r-3.csv"));
}

TEST(Series, ASignalStopsItWithTheStatisticsSoFarAndThenEndsWattrun)
{
    const Scratch scratch;
    Launch launch({"-r", "5", "-i", "20", "-j", "cut.json", "sleep", "0.3"});
    launch.while_running = [&](pid_t wattrun) {
        // In the second run, once its first tick shows that its command runs: 20 ms into the
        // command's 0.3 s, or a wake-up later.
        ASSERT_TRUE(test::eventually(
            [&] { return !test::parse_trace(scratch.read("cut-2.csv")).empty(); }, 10));
        kill(wattrun, SIGTERM);
    };
    const Result result = test::run_wattrun(scratch, launch);
    EXPECT_EQ(result.signal, SIGTERM);
    // The second run's command was ended by the signal, passed on to it; its summary is printed
    // and it does not count.
    const std::vector<Summary> summaries = summaries_in(result.out);
    ASSERT_EQ(summaries.size(), 2U) << result.out;
    EXPECT_EQ(summaries[1].exit_code, 128 + SIGTERM);
    EXPECT_NE(result.out.find("\nStatistics of 1 of 5 runs (incomplete: interrupted by SIGTERM):\n"
                              "\tEnergy:\tmean "),
              std::string::npos)
        << result.out;
    EXPECT_FALSE(scratch.exists("cut-3.csv"));
    ASSERT_TRUE(test::matches_the_schema(RESULT_SCHEMA, scratch.path("cut.json")));
    const json doc = json::parse(scratch.read("cut.json"));
    EXPECT_EQ(doc["statistics"]["complete"], false);
    EXPECT_EQ(doc["statistics"]["stopped_by"], "signal");
    EXPECT_EQ(doc["statistics"]["signal"], "SIGTERM");
    EXPECT_EQ(doc["statistics"]["runs_counted"], 1);
    EXPECT_EQ(doc["runs"][1]["counted"], false);
    EXPECT_EQ(doc["statistics"]["energy_j"]["standard_deviation"], nullptr);
}

}  // namespace
