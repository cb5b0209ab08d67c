// End-to-end tests of a run: the shipped binary against the simulated msr device, judged by what a
// user sees: the summary on standard output and the rows of rapl.csv, their tick schedule,
// counters that wrap, and the unit registers of real processors.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "harness.h"

namespace {

using test::device_at;
using test::expect_rows_at;
using test::joules_per_count;
using test::Launch;
using test::logged_package_joules;
using test::meter_line;
using test::Result;
using test::Row;
using test::Scratch;
using test::Summary;
using test::summary_of;

// Ticks at least the interval apart, by the trace's times (each rounded to six digits).
void expect_ticks_apart(const std::vector<Row>& rows, double interval_s)
{
    double previous_s = 0;
    for (std::size_t i = 0; i + 1 < rows.size(); ++i) {
        EXPECT_GE(rows[i][4] - previous_s, interval_s - test::printed_rounding(rows[i][4]) -
                                               test::printed_rounding(previous_s))
            << "row " << i << " came early";
        previous_s = rows[i][4];
    }
}

// The measurement window as the simulated device saw it: from the meter's second priming read of
// the package counter (the start mark follows it at once) to its last read, the closing sample.
struct Window {
    long long opened_ns = 0;
    long long closed_ns = 0;
};

Window window_of(const std::string& log)
{
    Window window;
    int pkg_reads = 0;
    for (const auto& read : test::parse_read_log(log)) {
        if (read.msr == 0x611) {
            if (++pkg_reads == 2) {
                window.opened_ns = read.ns;
            }
            window.closed_ns = read.ns;
        }
    }
    return window;
}

// A run of the stopwatch command, which notes when it ran, with the device's reads logged.
Launch timed_sleep(const Scratch& scratch, const std::string& seconds)
{
    Launch launch{{STOPWATCH_BIN, seconds, scratch.path(".ran")}, device_at({40, 25, 6})};
    launch.env["FAKE_MSR_LOG"] = scratch.path(".reads");
    return launch;
}

// The summary's time spans the command's whole run, and the closing sample follows its end as
// soon as wattrun wakes to it (the command's exit and wattrun's wake-up, each of which a loaded
// machine may hold back) instead of waiting for the next tick, up to an interval later.
void expect_time_spans_the_command(const Scratch& scratch, const Summary& summary)
{
    long long ran_from_ns = 0;
    long long ran_to_ns = 0;
    std::istringstream(scratch.read(".ran")) >> ran_from_ns >> ran_to_ns;
    ASSERT_GT(ran_to_ns, 0) << "the command did not note its run";
    const Window window = window_of(scratch.read(".reads"));
    EXPECT_LT(window.opened_ns, ran_from_ns);
    EXPECT_GT(window.closed_ns, ran_to_ns);
    EXPECT_LT(static_cast<double>(window.closed_ns - ran_to_ns) / 1e9, test::wake_up_slack_s)
        << "the closing sample came late";
    // The summary's time is the meter's clock; the window, the device's dates of the reads that
    // clock follows, each by up to the scheduling slack.
    EXPECT_NEAR(summary.time_s, static_cast<double>(window.closed_ns - window.opened_ns) / 1e9,
                test::scheduling_slack_s + test::printed_rounding(summary.time_s));
    EXPECT_GT(summary.time_s, static_cast<double>(ran_to_ns - ran_from_ns) / 1e9);
}

// The trace has a row for every sample the device's log shows after the window's start (the ticks
// and the closing one), or one fewer where the closing interval was a sliver joined to the last
// tick's row: then the closing reads came within the join's threshold of the tick's, give or
// take the lag of the meter's clock behind the reads.
void expect_a_row_per_sample(const std::vector<Row>& rows, const std::vector<long long>& reads_ns)
{
    ASSERT_GE(reads_ns.size(), 2U);
    const std::size_t samples = reads_ns.size() - 1;
    if (samples >= 2 && rows.size() + 1 == samples) {
        const long long closing_ns = reads_ns.back() - reads_ns[reads_ns.size() - 2];
        EXPECT_LT(static_cast<double>(closing_ns) / 1e9, 0.005 + test::scheduling_slack_s)
            << "a closing interval of " << closing_ns << " ns was joined to the tick before it";
    } else {
        EXPECT_EQ(rows.size(), samples);
    }
}

// --- A normal run: the summary, the trace and the tick schedule --------------------------------

TEST(Run, SummaryAndTraceMatchTheSimulatedWatts)
{
    Scratch scratch;
    const Result result = run_wattrun(scratch, timed_sleep(scratch, "1"));

    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, "");
    ASSERT_TRUE(result.out.starts_with(meter_line)) << result.out;
    const Summary summary = summary_of(result);
    EXPECT_EQ(summary.exit_code, 0);
    EXPECT_NEAR(summary.power_w, 40.0, test::power_tolerance_w(40, summary.time_s));
    expect_time_spans_the_command(scratch, summary);
    EXPECT_NEAR(summary.energy_j, 40.0 * summary.time_s,
                test::energy_tolerance_j(40, summary.time_s));
    const std::string log = scratch.read(".reads");
    EXPECT_NEAR(summary.energy_j, logged_package_joules(log), 1e-5 * summary.energy_j);

    const std::vector<Row> rows = test::parse_trace(scratch.read("rapl.csv"));
    // A tick every 100 ms or more, and the closing sample.
    ASSERT_GE(rows.size(), test::fewest_ticks(1.0, 0.1));
    ASSERT_LE(rows.size(), static_cast<std::size_t>(summary.time_s / 0.1) + 1);
    expect_a_row_per_sample(rows, test::package_counts(log, 40).read_ns);
    expect_rows_at(rows, {40, 25, 6});
    expect_ticks_apart(rows, 0.1);
    double previous_s = 0;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const Row& row = rows[i];
        ASSERT_FALSE(std::isnan(row[0])) << "row " << i << " is not five numbers";
        EXPECT_EQ(row[2], 0.0) << "row " << i;
        EXPECT_GT(row[4], previous_s) << "row " << i;
        previous_s = row[4];
    }
    EXPECT_DOUBLE_EQ(rows.back()[4], summary.time_s);
}

TEST(Run, ShortCommandsEndTheMeasurementWhenTheyEnd)
{
    // Commands that end before the first tick, and one that ends between the second and the
    // third: the closing row follows the command's end, with a row for each tick before it and
    // none after (one row for the first two, three on a quiet machine for the last).
    for (const char* seconds : {"0", "0.05", "0.25"}) {
        SCOPED_TRACE(seconds);
        Scratch scratch;
        const Result result = run_wattrun(scratch, timed_sleep(scratch, seconds));
        ASSERT_EQ(result.status, 0) << result.err;
        const Summary summary = summary_of(result);
        expect_time_spans_the_command(scratch, summary);
        EXPECT_FALSE(std::isnan(summary.power_w));
        const std::vector<Row> rows = test::parse_trace(scratch.read("rapl.csv"));
        EXPECT_LE(rows.size(), static_cast<std::size_t>(summary.time_s / 0.1) + 1);
        expect_a_row_per_sample(rows, test::package_counts(scratch.read(".reads"), 40).read_ns);
    }
}

// Counts that a meter could get wrong, each of them checked in the summary (against the package
// reads the device logged) and in every row's columns.
TEST(Run, WrappingCountersAndServerMemoryUnitsShowTheSimulatedWatts)
{
    struct Case {
        const char* name;
        std::map<std::string, std::string> device;
        double pkg_joules_per_count;
    };
    const Case cases[] = {
        // Every counter starts a few milliseconds' worth below its wrap.
        {"counters that wrap",
         {{"FAKE_MSR_PKG_START", std::to_string(0xFFFFFFFFULL - 4000)},
          {"FAKE_MSR_PP0_START", std::to_string(0xFFFFFFFFULL - 256)},
          {"FAKE_MSR_DRAM_START", std::to_string(0xFFFFFFFFULL - 100)}},
         joules_per_count},
        // A Haswell-EP: its unit register says 2^-14 J, its memory counter counts 2^-16 J. (Xeon
        // Scalable parts count memory so too, but have no cores counter: machines_test.cpp.)
        {"a server's memory counted in its own unit",
         {{"FAKE_MSR_UNIT", "0xA0E03"}, {"FAKE_MSR_CPU_MODEL", "0x3F"}},
         1.0 / 16384},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Scratch scratch;
        Launch launch{{"sleep", "0.5"}, device_at({40, 25, 6})};
        launch.env.insert(c.device.begin(), c.device.end());
        launch.env["FAKE_MSR_LOG"] = scratch.path(".reads");
        const Result result = run_wattrun(scratch, launch);

        ASSERT_EQ(result.status, 0) << result.err;
        const Summary summary = summary_of(result);
        EXPECT_NEAR(summary.power_w, 40.0,
                    test::power_tolerance_w(40, summary.time_s, c.pkg_joules_per_count));
        const uint64_t counts = test::package_counts(scratch.read(".reads"), 40).modular;
        EXPECT_NEAR(summary.energy_j, static_cast<double>(counts) * c.pkg_joules_per_count,
                    1e-5 * summary.energy_j);
        const std::vector<Row> rows = test::parse_trace(scratch.read("rapl.csv"));
        ASSERT_GE(rows.size(), test::fewest_ticks(0.5, 0.1));
        expect_rows_at(rows, {40, 25, 6}, c.pkg_joules_per_count);
    }
}

TEST(Run, AWallClockStepBendsNoInterval)
{
    Scratch scratch;
    Launch launch = timed_sleep(scratch, "0.45");
    launch.also_preload = WALL_CLOCK_STEP_LIB;
    const Result result = run_wattrun(scratch, launch);
    ASSERT_EQ(result.status, 0) << result.err;
    const Summary summary = summary_of(result);
    expect_time_spans_the_command(scratch, summary);
    EXPECT_NEAR(summary.power_w, 40.0, test::power_tolerance_w(40, summary.time_s));
    // No row's time takes the hour's step: each lies within the command's 0.45 s and the wake-ups
    // of its start and of the closing sample after its end.
    for (const Row& row : test::parse_trace(scratch.read("rapl.csv"))) {
        EXPECT_GT(row[4], 0.0);
        EXPECT_LT(row[4], 0.45 + 2 * test::wake_up_slack_s);
    }
}

// wattrun started by a wrapper (env), as scripts start it: the device preloaded into the wrapper
// still serves wattrun, and takes itself out of LD_PRELOAD before the command starts.
TEST(Run, TheSimulatedDeviceReachesWattrunThroughAWrapperButNotTheCommand)
{
    Scratch scratch;
    Launch launch{{WATTRUN_BIN, "sh", "-c", "echo \"preload=[$LD_PRELOAD]\""}};
    launch.program = "/usr/bin/env";
    const Result result = run_wattrun(scratch, launch);
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_NE(result.out.find("preload=[]\n"), std::string::npos) << result.out;
}

TEST(Run, AnExistingTraceIsEmptied)
{
    Scratch scratch;
    scratch.write("rapl.csv", "old,row\nold,row\nold,row\n");
    const Result result = run_wattrun(scratch, {{"true"}});
    ASSERT_EQ(result.status, 0) << result.err;
    const std::vector<Row> rows = test::parse_trace(scratch.read("rapl.csv"));
    ASSERT_EQ(rows.size(), 1U);
    EXPECT_FALSE(std::isnan(rows[0][0]));
}

// --- Units of real processors ------------------------------------------------------------------

using test::empty_rapl_warning;

TEST(Units, UnitRegistersOfRealMachinesScaleTheEnergy)
{
    struct Case {
        const char* name;
        uint64_t unit;
        double watts;
        double joules_per_count;
        std::string err;
    };
    const Case cases[] = {
        {"Haswell and later", 0x000A0E03, 40, 1.0 / 16384, ""},
        {"Sandy Bridge, Ivy Bridge", 0x000A1003, 40, 1.0 / 65536, ""},
        // Bits 7:4, 15:13 and 31:20 set, and the upper half: only the three fields count.
        {"bits outside the fields", 0xDEADFFFAEEF3, 40, 1.0 / 16384, ""},
        {"a virtual machine's empty RAPL", 0, 0, 1.0, empty_rapl_warning},
        {"a zero unit register over live counters", 0, 40, 1.0, empty_rapl_warning},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Scratch scratch;
        Launch launch{{"sleep", "0.3"}, device_at({c.watts, c.watts / 2, c.watts / 8})};
        launch.env["FAKE_MSR_UNIT"] = std::to_string(c.unit);
        launch.env["FAKE_MSR_LOG"] = scratch.path(".reads");
        const Result result = run_wattrun(scratch, launch);
        ASSERT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(result.err, c.err);
        const Summary summary = summary_of(result);
        const uint64_t counts = test::package_counts(scratch.read(".reads"), c.watts).modular;
        EXPECT_NEAR(summary.energy_j, static_cast<double>(counts) * c.joules_per_count,
                    1e-5 * summary.energy_j);
        EXPECT_NEAR(summary.power_w, c.watts,
                    test::power_tolerance_w(c.watts, summary.time_s, c.joules_per_count));
        const std::vector<Row> rows = test::parse_trace(scratch.read("rapl.csv"));
        ASSERT_GE(rows.size(), test::fewest_ticks(0.3, 0.1));
        for (std::size_t i = 0; i + 1 < rows.size(); ++i) {
            EXPECT_NEAR(rows[i][0], c.watts,
                        test::power_tolerance_w(c.watts, test::interval_of_row(rows, i),
                                                c.joules_per_count))
                << "row " << i;
        }
    }
}

}  // namespace
