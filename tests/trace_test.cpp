// End-to-end tests of the trace, rapl.csv: one that cannot be opened or written, a FIFO whose
// reader goes away or that has none, a second run in the same directory, and a closing sliver of
// time joined to the last tick's row.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "harness.h"

namespace {

using test::device_at;
using test::kill_job_if_running_after;
using test::Launch;
using test::logged_package_joules;
using test::reap;
using test::Result;
using test::Row;
using test::Scratch;
using test::spawn;
using test::Summary;
using test::summary_of;

TEST(Trace, AFailureIsReportedOnceAndTheRunGoesOn)
{
    struct Case {
        const char* name;
        std::function<void(const Scratch&)> prepare;
        std::string message;
    };
    const Case cases[] = {
        {"cannot open",
         [](const Scratch& s) { std::filesystem::create_directory(s.path("rapl.csv")); },
         "wattrun: cannot write rapl.csv: Is a directory\n"},
        {"cannot write",
         [](const Scratch& s) { std::filesystem::create_symlink("/dev/full", s.path("rapl.csv")); },
         "wattrun: cannot write rapl.csv: No space left on device\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Scratch scratch;
        c.prepare(scratch);
        const Result result = run_wattrun(scratch, {{"sleep", "0.35"}, device_at({40, 25, 6})});
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.err, c.message);
        const Summary summary = summary_of(result);
        EXPECT_EQ(summary.exit_code, 0);
        EXPECT_NEAR(summary.power_w, 40.0, test::power_tolerance_w(40, summary.time_s));
    }
}

// mkfifo rapl.csv; (head -n 2 rapl.csv &); wattrun sleep 0.6
TEST(Trace, AReaderThatGoesAwayCostsOnlyTheTrace)
{
    Scratch scratch;
    ASSERT_EQ(mkfifo(scratch.path("rapl.csv").c_str(), 0644), 0);
    // The reader's end is open before wattrun starts (read and write, which Linux allows on a
    // FIFO and which never waits), so that wattrun finds a reader; head holds it alone.
    const int reading = open(scratch.path("rapl.csv").c_str(), O_RDWR);
    ASSERT_GE(reading, 0);
    const pid_t reader = spawn({"/usr/bin/head", "-n", "2"}, reading);
    close(reading);
    Launch launch{{"sleep", "0.6"}};
    launch.while_running = [](pid_t wattrun) { kill_job_if_running_after(wattrun, 5); };
    const Result result = run_wattrun(scratch, launch);
    kill(reader, SIGKILL);  // had wattrun written no row, head would still wait
    reap(reader);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, "wattrun: cannot write rapl.csv: Broken pipe\n");
    const Summary summary = summary_of(result);
    EXPECT_EQ(summary.exit_code, 0);
    EXPECT_GT(summary.time_s, 0.6);
}

TEST(Trace, AFifoWithNoReaderDoesNotHoldTheRun)
{
    Scratch scratch;
    ASSERT_EQ(mkfifo(scratch.path("rapl.csv").c_str(), 0644), 0);
    Launch launch{{"sleep", "0.25"}};
    launch.while_running = [](pid_t wattrun) { kill_job_if_running_after(wattrun, 5); };
    const Result result = run_wattrun(scratch, launch);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, "wattrun: cannot write rapl.csv: it is a FIFO that no process reads\n");
    EXPECT_GT(summary_of(result).time_s, 0.25);
}

// Two wattruns in one directory: the second finds the trace in use, says by whom, and leaves it
// to the first, whose rows stay whole and in order.
TEST(Trace, ASecondRunLeavesTheFirstRunsTraceAlone)
{
    Scratch first;
    Scratch second;
    Result second_result;
    Launch launch{{"sleep", "1"}};
    pid_t first_pid = 0;
    launch.while_running = [&](pid_t wattrun) {
        first_pid = wattrun;
        ASSERT_TRUE(test::eventually(
            [&] { return test::parse_trace(first.read("rapl.csv")).size() >= 2; }, 10));
        Launch again{{"-c", R"(cd "$0" && exec "$1" sleep 0.2)", first.dir(), WATTRUN_BIN}};
        again.program = "/bin/sh";
        second_result = run_wattrun(second, again);
    };
    const Result result = run_wattrun(first, launch);

    EXPECT_EQ(second_result.status, 0);
    EXPECT_EQ(second_result.err, "wattrun: rapl.csv is being written by another run (process " +
                                     std::to_string(first_pid) +
                                     "): this run writes no trace (give it a trace of its own "
                                     "with -o FILE)\n");
    EXPECT_EQ(summary_of(second_result).exit_code, 0);

    ASSERT_EQ(result.status, 0) << result.err;
    const std::string trace = first.read("rapl.csv");
    EXPECT_TRUE(test::only_complete_rows(trace));
    const std::vector<Row> rows = test::parse_trace(trace);
    ASSERT_GE(rows.size(), test::fewest_ticks(1.0, 0.1));
    // The first row is the first run's first tick: an interval after the start, late by a wake-up
    // at most (and by a preemption before the ticks were set up).
    EXPECT_LT(rows[0][4], 0.1 + test::wake_up_slack_s + test::scheduling_slack_s);
    for (std::size_t i = 1; i < rows.size(); ++i) {
        EXPECT_GT(rows[i][4], rows[i - 1][4]) << "row " << i;
    }
    EXPECT_DOUBLE_EQ(rows.back()[4], summary_of(result).time_s);
}

// A command that ends a fraction of a millisecond after a tick: its closing interval holds one
// counter update or none, which alone would read as several times the truth or as nothing. The
// last tick's row and the closing one become one row over both intervals.
TEST(Trace, AClosingSliverOfTimeJoinsTheLastTicksRow)
{
    // The command ends within a millisecond of the tick unless the machine is busy: a few runs
    // make sure that one did.
    constexpr double shortest_closing_interval_s = 0.005;  // the join's threshold
    int slivers = 0;
    for (int run = 0; run < 10 && slivers < 2; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        Scratch scratch;
        Launch launch{{EXIT_AFTER_ROW_BIN, "rapl.csv", "3"}, device_at({40, 25, 6})};
        launch.env["FAKE_MSR_LOG"] = scratch.path(".reads");
        const Result result = run_wattrun(scratch, launch);
        ASSERT_EQ(result.status, 0) << result.err;
        const Summary summary = summary_of(result);
        const std::string log = scratch.read(".reads");
        const std::vector<long long> reads_ns = test::package_counts(log, 40).read_ns;
        ASSERT_EQ(reads_ns.size(), 5U);  // the window's start, three ticks, the closing sample
        const long long closing_ns = reads_ns[4] - reads_ns[3];
        SCOPED_TRACE("closing reads " + std::to_string(closing_ns) + " ns after the third tick's");

        const std::string trace = scratch.read("rapl.csv");
        EXPECT_TRUE(test::only_complete_rows(trace));
        const std::vector<Row> rows = test::parse_trace(trace);
        ASSERT_TRUE(rows.size() == 3 || rows.size() == 4) << trace;
        // The meter tells a sliver by its own clock, which follows each sample's register reads by
        // up to the scheduling slack: the device's log, which dates the reads, agrees with it
        // within that. A closing row of its own covers the threshold at least, by the trace's
        // own times.
        const bool sliver = rows.size() == 3;
        slivers += sliver ? 1 : 0;
        if (sliver) {
            EXPECT_LT(static_cast<double>(closing_ns) / 1e9,
                      shortest_closing_interval_s + test::scheduling_slack_s);
        } else {
            EXPECT_GE(rows[3][4] - rows[2][4], shortest_closing_interval_s -
                                                   test::printed_rounding(rows[3][4]) -
                                                   test::printed_rounding(rows[2][4]));
        }
        // The last row, joined or not, within what its interval allows: a joined row over more
        // than a tick's interval is held to 6%, a closing row of 5 ms alone to little.
        const double last_interval_s = test::interval_of_row(rows, rows.size() - 1);
        EXPECT_NEAR(rows.back()[0], 40.0, test::power_tolerance_w(40, last_interval_s));
        EXPECT_NEAR(rows.back()[1], 25.0, test::power_tolerance_w(25, last_interval_s));
        EXPECT_NEAR(rows.back()[3], 6.0, test::power_tolerance_w(6, last_interval_s));
        EXPECT_DOUBLE_EQ(rows.back()[4], summary.time_s);
        // Every row is still the power over the interval since the one before: the rows add up to
        // the summary, which counts every update to the end.
        double trace_j = 0;
        double previous_s = 0;
        for (const Row& row : rows) {
            trace_j += row[0] * (row[4] - previous_s);
            previous_s = row[4];
        }
        EXPECT_NEAR(trace_j, summary.energy_j, 1e-4 * summary.energy_j);
        EXPECT_NEAR(summary.energy_j, logged_package_joules(log), 1e-5 * summary.energy_j);
    }
    EXPECT_GE(slivers, 1) << "no closing interval was joined to the last tick's row";
}

}  // namespace
