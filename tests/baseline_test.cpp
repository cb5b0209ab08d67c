// The idle baseline end to end: the idle power measured before and after the runs, the energy
// above it, and the warning of a background that changed between the two.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "harness.h"

namespace {

using nlohmann::json;
using test::Launch;
using test::Result;
using test::Scratch;

// --- The baseline ------------------------------------------------------------------------------

TEST(Baseline, TheIdlePowerIsTheSimulatedIdlePower)
{
    const Scratch scratch;
    const Result result = test::run_wattrun(
        scratch, Launch({"-b", "0.4", "-i", "20", "-j", "idle.json", "sleep", "0.2"},
                        {{"FAKE_MSR_PKG_W", "25"}}));
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, "");
    static const std::regex baseline(
        "Baseline (before|after):\t([0-9.]+) W idle over ([0-9.]+) sec\n");
    std::vector<std::pair<double, double>> baselines;
    for (auto match = std::sregex_iterator(result.out.begin(), result.out.end(), baseline);
         match != std::sregex_iterator(); ++match) {
        baselines.emplace_back(std::stod((*match)[2]), std::stod((*match)[3]));
    }
    ASSERT_EQ(baselines.size(), 2U) << result.out;
    for (const auto& [idle_w, seconds] : baselines) {
        EXPECT_NEAR(idle_w, 25, test::power_tolerance_w(25, seconds));
        // The idle machine is measured for the time asked, and then to the first sample after
        // it, which may wake late.
        EXPECT_GE(seconds, 0.4 - test::printed_rounding(seconds));
        EXPECT_LT(seconds, 0.4 + test::wake_up_slack_s);
    }
    // One run: the summary of a run without -b, then the idle power and the energy above it,
    // which on a device that draws the same with a command or without is about nothing.
    const std::size_t time_line = result.out.find("\tTime:\t");
    ASSERT_NE(time_line, std::string::npos) << result.out;
    static const std::regex idle_lines(
        "\tIdle Power:\t([0-9.]+) W\n\tEnergy Above Idle:\t([-0-9.e]+) J\nBaseline after:");
    std::smatch match;
    ASSERT_TRUE(std::regex_search(result.out, match, idle_lines)) << result.out;
    EXPECT_EQ(std::stod(match[1]), baselines[0].first);
    ASSERT_TRUE(test::matches_the_schema(RESULT_SCHEMA, scratch.path("idle.json")));
    const json doc = json::parse(scratch.read("idle.json"));
    const json& run = doc["runs"][0];
    // The run's energy less the idle power times its time: the errors of the run's power and of
    // the idle power, over the run's time.
    const double run_s = run["time_s"].get<double>();
    EXPECT_NEAR(std::stod(match[2]), 0,
                test::energy_tolerance_j(25, run_s) +
                    test::power_tolerance_w(25, baselines[0].second) * run_s);
    EXPECT_EQ(result.out.find("Statistics"), std::string::npos) << result.out;

    EXPECT_NEAR(doc["baseline"]["idle_power_w"].get<double>(), 25,
                test::power_tolerance_w(25, baselines[0].second));
    EXPECT_EQ(doc["baseline"]["seconds"], 0.4);
    EXPECT_NEAR(doc["baseline"]["after"]["average_power_w"].get<double>(), 25,
                test::power_tolerance_w(25, baselines[1].second));
    EXPECT_NEAR(run["energy_above_idle_j"].get<double>(),
                run["total"]["package"]["energy_j"].get<double>() -
                    doc["baseline"]["idle_power_w"].get<double>() * run["time_s"].get<double>(),
                1e-9);
}

TEST(Baseline, ABackgroundThatChangesIsWarnedAbout)
{
    // A power that swings over 2 s: high in the first half second, low a second later.
    const Scratch scratch;
    const Result result = test::run_wattrun(
        scratch, Launch({"-q", "-r", "2", "-b", "0.5", "-j", "wave.json", "sleep", "0.25"},
                        {{"FAKE_MSR_WAVE_MS", "2000"}, {"FAKE_MSR_WAVE_DEPTH", "0.5"}}));
    ASSERT_EQ(result.status, 0) << result.err;
    static const std::regex warning(
        "^wattrun: warning: the idle power went from ([0-9.]+) W before the runs to ([0-9.]+) W "
        "after them \\(-[0-9]+%\\): the machine's background changed during the measurement\n$");
    EXPECT_TRUE(std::regex_match(result.err, warning)) << result.err;
    const json doc = json::parse(scratch.read("wave.json"));
    EXPECT_LT(doc["baseline"]["change"].get<double>(), -0.10);
    ASSERT_EQ(doc["warnings"].size(), 1U);
    EXPECT_EQ(doc["warnings"][0].get<std::string>() + "\n", result.err);
    // The energies above idle get their statistics too.
    EXPECT_EQ(doc["statistics"]["energy_above_idle_j"]["count"], 2);
}

}  // namespace
