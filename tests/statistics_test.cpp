// The statistics of repeated runs against figures computed independently: SciPy on fixed series
// (tests/scripts/reference_statistics.py), a published table value, and seeded trials that show
// the test's error rates are the ones it promises.
#include "statistics.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "reference_statistics.h"

namespace {

using test::agrees;
using test::Series;
using Json = nlohmann::json;

// Small, ordinary and awkward series: a handful of runs, joules with a large common part (the
// variance must not cancel away), unequal lengths and spreads, and one value.
const std::vector<Series> fixed_series = {
    {1, 2, 3, 4, 5},
    {1532.4108581542969, 1529.8125, 1540.1875, 1535.03125, 1531.6875},
    {12.5, 12.5000001},
    {40.01, 39.87, 40.22, 40.05, 39.96, 40.31, 39.78, 40.12, 40.0, 39.93, 40.08, 40.17},
    {7},
};

const std::vector<std::pair<Series, Series>> fixed_pairs = {
    // B costs 10% more, little noise: clearly different.
    {{100, 102, 98, 101, 99}, {110, 111, 109, 112, 108}},
    // The same center, different spreads and lengths: no difference.
    {{1, 2, 3}, {1.5, 2.5, 2, 1.9}},
    // 3% less, 2% noise, 6 against 9 runs: close to the boundary.
    {{50.2, 49.1, 51.0, 48.7, 50.5, 49.9}, {48.1, 49.6, 47.9, 48.8, 50.3, 47.2, 48.6, 49.0, 48.4}},
    // A's mean barely above its own noise: Fieller's interval is unbounded.
    {{0.1, -0.2, 0.3, 0.05}, {1, 1.2, 0.9, 1.1}},
};

TEST(Statistics, AgreeWithScipyOnFixedSeries)
{
    if (!test::scipy_available()) {
        GTEST_SKIP() << "the system python3 has no scipy (apt-get install python3-scipy)";
    }
    const Json reference = test::scipy_reference(fixed_series, fixed_pairs);
    ASSERT_FALSE(reference.is_null());
    for (std::size_t i = 0; i < fixed_series.size(); ++i) {
        SCOPED_TRACE("series " + std::to_string(i));
        const wattrun::Description d = wattrun::describe(fixed_series[i]);
        const Json& r = reference["series"][i];
        EXPECT_EQ(d.count, r["count"].get<std::size_t>());
        EXPECT_TRUE(agrees(d.mean, r["mean"]));
        EXPECT_TRUE(agrees(d.standard_deviation, r["standard_deviation"]));
        EXPECT_TRUE(agrees(d.min, r["min"]));
        EXPECT_TRUE(agrees(d.max, r["max"]));
        EXPECT_TRUE(agrees(d.ci_low, r["ci_low"]));
        EXPECT_TRUE(agrees(d.ci_high, r["ci_high"]));
    }
    for (std::size_t i = 0; i < fixed_pairs.size(); ++i) {
        SCOPED_TRACE("pair " + std::to_string(i));
        const wattrun::Description a = wattrun::describe(fixed_pairs[i].first);
        const wattrun::Description b = wattrun::describe(fixed_pairs[i].second);
        const wattrun::WelchTest test = wattrun::welch_test(a, b);
        const wattrun::RatioOfMeans ratio = wattrun::ratio_of_means(a, b);
        const Json& r = reference["pairs"][i];
        EXPECT_TRUE(agrees(test.t, r["t"]));
        EXPECT_TRUE(agrees(test.degrees_of_freedom, r["degrees_of_freedom"]));
        EXPECT_TRUE(agrees(test.p_value, r["p_value"]));
        EXPECT_TRUE(agrees(ratio.ratio, r["ratio"]));
        EXPECT_EQ(ratio.bounded, !r["ci_low"].is_null());
        EXPECT_TRUE(agrees(ratio.ci_low, r["ci_low"]));
        EXPECT_TRUE(agrees(ratio.ci_high, r["ci_high"]));
    }
}

// Without SciPy too: 1, 2, 3, 4, 5 has s = sqrt(2.5), and the two-sided 95% t for 4 degrees of
// freedom is 2.776 (NIST/SEMATECH e-Handbook of Statistical Methods, 1.3.6.7.2, "Critical values
// of the Student's t distribution", 0.975 column, printed to three decimals).
TEST(Statistics, ConfidenceIntervalUsesStudentsTFromThePublishedTable)
{
    const Series values = {1, 2, 3, 4, 5};
    const wattrun::Description d = wattrun::describe(values);
    EXPECT_DOUBLE_EQ(d.mean, 3);
    EXPECT_DOUBLE_EQ(d.standard_deviation, std::sqrt(2.5));
    const double table_t = (d.ci_high - d.mean) / (std::sqrt(2.5) / std::sqrt(5.0));
    EXPECT_NEAR(table_t, 2.776, 0.0005);
    EXPECT_DOUBLE_EQ(d.mean - d.ci_low, d.ci_high - d.mean);
}

TEST(Statistics, SeriesTooShortOrWithoutSpread)
{
    const wattrun::Description empty = wattrun::describe({});
    EXPECT_EQ(empty.count, 0U);
    EXPECT_TRUE(std::isnan(empty.mean));

    const Series one = {42};
    const Series two = {41, 43};
    const wattrun::Description single = wattrun::describe(one);
    EXPECT_EQ(single.mean, 42);
    EXPECT_EQ(single.min, 42);
    EXPECT_TRUE(std::isnan(single.standard_deviation));
    EXPECT_TRUE(std::isnan(single.ci_low));
    EXPECT_TRUE(std::isnan(wattrun::welch_test(single, wattrun::describe(two)).p_value));
    EXPECT_FALSE(wattrun::ratio_of_means(single, wattrun::describe(two)).bounded);

    // Identical runs: no doubt either way, and never a NaN from 0 / 0.
    const Series steady = {10, 10, 10};
    const Series higher = {11, 11, 11, 11};
    const wattrun::Description a = wattrun::describe(steady);
    const wattrun::Description b = wattrun::describe(higher);
    EXPECT_EQ(a.ci_low, 10);
    EXPECT_EQ(wattrun::welch_test(a, a).p_value, 1);
    EXPECT_EQ(wattrun::welch_test(a, b).p_value, 0);
    EXPECT_GT(wattrun::welch_test(a, b).t, 0);
    const wattrun::RatioOfMeans ratio = wattrun::ratio_of_means(a, b);
    EXPECT_TRUE(ratio.bounded);
    EXPECT_DOUBLE_EQ(ratio.ci_low, 1.1);
    EXPECT_DOUBLE_EQ(ratio.ci_high, 1.1);
}

// Seeded synthetic runs: `count` energies around `mean_j` with a relative spread, as the
// simulated device's jitter makes them.
Series synthetic_runs(std::mt19937_64& random, std::size_t count, double mean_j, double spread)
{
    std::normal_distribution<double> noise(mean_j, mean_j * spread);
    Series runs(count);
    for (double& run : runs) {
        run = noise(random);
    }
    return runs;
}

// Seeded trials of two series of 10 synthetic runs with 3% noise, A around 1500 J and B around
// `ratio` times that: how often the test called them different, and how often the ratio's
// interval held the true ratio.
struct TrialCounts {
    int significant = 0;
    int covered = 0;
};

TrialCounts trials_of(int trials, std::uint64_t seed, double ratio)
{
    std::mt19937_64 random(seed);
    TrialCounts counts;
    for (int trial = 0; trial < trials; ++trial) {
        const auto a = wattrun::describe(synthetic_runs(random, 10, 1500, 0.03));
        const auto b = wattrun::describe(synthetic_runs(random, 10, 1500 * ratio, 0.03));
        counts.significant += wattrun::welch_test(a, b).p_value < 0.05 ? 1 : 0;
        const wattrun::RatioOfMeans interval = wattrun::ratio_of_means(a, b);
        counts.covered += interval.ci_low <= ratio && ratio <= interval.ci_high ? 1 : 0;
    }
    return counts;
}

// Three binomial standard deviations of a 5% rate over `trials`.
double band_around_five_percent(int trials)
{
    return 3 * std::sqrt(0.05 * 0.95 / trials);
}

// Two identical settings are called different in 5% of trials, as a test at 5% promises: not more
// (it would cry wolf), and not far fewer either (a test that never finds anything passes the first
// half trivially).
TEST(Statistics, IdenticalSettingsAreNotSignificantInNinetyFivePercentOfTrials)
{
    constexpr int trials = 20000;
    const TrialCounts counts = trials_of(trials, 20240613, 1.0);
    const double rate = static_cast<double>(counts.significant) / trials;
    std::printf("identical settings: %.2f%% of %d trials not significant\n", 100 * (1 - rate),
                trials);
    EXPECT_LE(rate, 0.05 + band_around_five_percent(trials));
    EXPECT_GE(rate, 0.05 - band_around_five_percent(trials));
    // Fieller's interval with Welch's df agrees with the test, trial by trial.
    EXPECT_EQ(counts.covered, trials - counts.significant);
}

// A 10% difference under 3% noise, 10 runs each: always found, with an interval that holds the
// true ratio in about 95% of trials.
TEST(Statistics, TenPercentDifferenceIsFoundAndItsRatioCovered)
{
    constexpr int trials = 2000;
    const TrialCounts counts = trials_of(trials, 1310, 1.1);
    EXPECT_EQ(counts.significant, trials);
    const double coverage = static_cast<double>(counts.covered) / trials;
    EXPECT_NEAR(coverage, 0.95, band_around_five_percent(trials));
}

}  // namespace
