// The idle power measured before a series (-b) and again after it: wattrun warns when the two
// differ by more than 10% of the one before, since the energies above idle are then suspect. The
// simulated device's power steps once, during the run, by a set factor.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <ostream>
#include <string>

#include "harness.h"

namespace {

using nlohmann::json;
using test::Launch;
using test::Result;
using test::Scratch;

constexpr double warned_change = 0.10;
constexpr double idle_s = 1;
constexpr double watts = 40;

// How far a measured idle power may lie from the truth, relative to it: over an idle phase of
// `idle_s` (timing.h), 0.6%.
double relative_tolerance()
{
    return test::power_tolerance_w(watts, idle_s) / watts;
}

// The lowest and highest change the meter may measure for a step of `factor`: the power after the
// step low by the tolerance and the one before it high, and the other way round.
double lowest_change(double factor)
{
    return factor * (1 - relative_tolerance()) / (1 + relative_tolerance()) - 1;
}

double highest_change(double factor)
{
    return factor * (1 + relative_tolerance()) / (1 - relative_tolerance()) - 1;
}

enum class Warned { no, yes, as_measured };

struct Row {
    const char* name;
    double factor;  // the step of the device's power between the two idle phases
    Warned warned;
};

void PrintTo(const Row& row, std::ostream* out)
{
    *out << row.name;
}

// Two steps that the measurement cannot take for the other side of 10%, each just beyond what the
// tolerance of the two idle phases allows (about 8.6% and 11.4%), and two a tenth of a percent
// from it, which only the measured change can place: for those the warning is held to the
// measured change alone.
const Row rows[] = {
    {"JustBelowTheTolerance", (1 + warned_change) / (highest_change(1) + 1) * 0.999, Warned::no},
    {"NinePointNinePercent", 1.099, Warned::as_measured},
    {"TenPointOnePercent", 1.101, Warned::as_measured},
    {"JustAboveTheTolerance", (1 + warned_change) / (lowest_change(1) + 1) * 1.001, Warned::yes},
};

class IdleChange : public ::testing::TestWithParam<Row> {};

TEST_P(IdleChange, IsWarnedAboutBeyondTenPercent)
{
    const Row& row = GetParam();
    const Scratch scratch;
    // The idle phase before ends a second after the device's open and the one after begins the
    // command's 0.3 s later: the step comes between, 150 ms from either, far more than the
    // wake-ups that may delay them.
    const Result result =
        test::run_wattrun(scratch, Launch({"-q", "-b", "1", "-j", "idle.json", "sleep", "0.3"},
                                          {{"FAKE_MSR_PKG_W", "40"},
                                           {"FAKE_MSR_STEP_MS", "1150"},
                                           {"FAKE_MSR_STEP_FACTOR", std::to_string(row.factor)}}));
    ASSERT_EQ(result.status, 0) << result.err;
    const json doc = json::parse(scratch.read("idle.json"));
    const json& baseline = doc["baseline"];
    const double before_w = baseline["before"]["average_power_w"].get<double>();
    const double after_w = baseline["after"]["average_power_w"].get<double>();
    ASSERT_GE(baseline["before"]["time_s"].get<double>(), idle_s);
    ASSERT_GE(baseline["after"]["time_s"].get<double>(), idle_s);

    // The change is the relative one from before to after, and the device's step as measured.
    const double change = baseline["change"].get<double>();
    EXPECT_NEAR(change, (after_w - before_w) / before_w, 1e-12);
    EXPECT_GE(change, lowest_change(row.factor));
    EXPECT_LE(change, highest_change(row.factor));

    const bool warned = std::fabs(change) > warned_change;
    if (row.warned != Warned::as_measured) {
        EXPECT_EQ(warned, row.warned == Warned::yes) << "a step of " << row.factor;
    }
    std::string warning;
    if (warned) {
        char line[256];
        std::snprintf(line, sizeof line,
                      "wattrun: warning: the idle power went from %g W before the runs to %g W "
                      "after them (%+.0f%%): the machine's background changed during the "
                      "measurement",
                      before_w, after_w, 100 * change);
        warning = line;
    }
    EXPECT_EQ(result.err, warned ? warning + "\n" : "") << "a measured change of " << change;
    EXPECT_EQ(doc["warnings"], warned ? json::array({warning}) : json::array());
}

INSTANTIATE_TEST_SUITE_P(Steps, IdleChange, ::testing::ValuesIn(rows),
                         [](const auto& test_info) { return std::string(test_info.param.name); });

}  // namespace
