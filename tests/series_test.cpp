// A series' pieces in-process: where each run's trace goes, and which runs its statistics count.
#include "series.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <string>

namespace {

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
        run_of(1, true, false, 1000, 1000, 990),
        run_of(1, false, false, 10, 5, 2),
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
    EXPECT_FALSE(wattrun::statistics_of(runs, 3, wattrun::SeriesEnd::complete, 0)
                     .energy_above_idle_j);
}

TEST(Series, IdlePowersThatDifferByMoreThanTenPercentAreAChange)
{
    wattrun::Baseline baseline;
    baseline.before.average_power_w = 40;
    EXPECT_FALSE(wattrun::idle_change(baseline));
    baseline.after = wattrun::IdleFigures{0, 45, 1};
    EXPECT_DOUBLE_EQ(*wattrun::idle_change(baseline), 0.125);
}

}  // namespace
