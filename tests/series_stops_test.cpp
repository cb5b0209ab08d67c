// How a series ends when something other than its command goes wrong: a counter that stops
// reading in any phase, a signal during the closing baseline, and a wattrun that was stalled.
// The series must stop where it happened, keep what it had measured and say so, never pass the
// idle machine off as a run or a stalled run off as a measurement.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "harness.h"

namespace {

using nlohmann::json;
using test::Launch;
using test::Result;
using test::Scratch;

std::size_t occurrences(const std::string& text, const std::string& part)
{
    std::size_t count = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++count;
    }
    return count;
}

constexpr const char* summary_heading = "PARENT: Child's exit code is:";
constexpr const char* stopped_line = "wattrun: the measurement stopped early, after ";

// The package register fails 100 ms into the baseline before the first run, on the msr device
// and through powercap: the error once, the stopped-early line, no command, no summary.
TEST(SeriesStops, AtACounterThatFailsBeforeTheFirstRun)
{
    struct Case {
        const char* source;
        const char* error_line;
    };
    const Case cases[] = {
        {"msr", "read_msr():pread: Input/output error\n"},
        {"powercap",
         "wattrun: powercap: reading /sys/class/powercap/intel-rapl:0/energy_uj failed: "
         "Input/output error\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.source);
        const Scratch scratch;
        const Result result =
            test::run_wattrun(scratch, Launch({std::string("--source=") + c.source, "-r", "3", "-b",
                                               "1", "-j", "r.json", "touch", "started"},
                                              {{"FAKE_CALLER", "root"},
                                               {"FAKE_MSR_FAULT", "eio"},
                                               {"FAKE_MSR_FAULT_REG", "0x611"},
                                               {"FAKE_MSR_FAULT_AFTER_MS", "150"}}));
        EXPECT_EQ(result.status, 127);
        EXPECT_FALSE(scratch.exists("started")) << "the command ran after the meter failed";
        EXPECT_EQ(occurrences(result.err, c.error_line), 1U) << result.err;
        EXPECT_EQ(occurrences(result.err, stopped_line), 1U) << result.err;
        EXPECT_EQ(result.out.find(summary_heading), std::string::npos) << result.out;
        EXPECT_EQ(result.out.find("Baseline before"), std::string::npos) << result.out;
        EXPECT_NE(result.out.find("Statistics of 0 of 3 runs (incomplete: a register could not "
                                  "be read):"),
                  std::string::npos)
            << result.out;
        EXPECT_FALSE(scratch.exists("r.json")) << "a result of nothing measured";
    }
}

// A series of two whole runs whose closing baseline loses its counter: both runs keep their
// summaries and count, the statistics and the result say the series is incomplete, 127.
TEST(SeriesStops, AtACounterThatFailsInTheClosingBaselineKeepingTheRuns)
{
    const Scratch scratch;
    // The baseline before takes 1 s and the runs 0.1 s each: the fault at 1.7 s is well inside
    // the closing baseline, whatever a busy machine adds to the start.
    const Result result =
        test::run_wattrun(scratch, Launch({"-r", "2", "-b", "1", "-j", "r.json", "sleep", "0.1"},
                                          {{"FAKE_MSR_FAULT", "eio"},
                                           {"FAKE_MSR_FAULT_REG", "0x611"},
                                           {"FAKE_MSR_FAULT_AFTER_MS", "1700"}}));
    EXPECT_EQ(result.status, 127) << result.err;
    EXPECT_EQ(occurrences(result.out, summary_heading), 2U) << result.out;
    EXPECT_EQ(occurrences(result.err, "read_msr():pread: Input/output error\n"), 1U) << result.err;
    EXPECT_EQ(occurrences(result.err, stopped_line), 1U) << result.err;
    EXPECT_EQ(result.out.find("Baseline after"), std::string::npos) << result.out;
    EXPECT_NE(
        result.out.find("Statistics of 2 of 2 runs (incomplete: a register could not be read):"),
        std::string::npos)
        << result.out;
    const json document = json::parse(scratch.read("r.json"));
    EXPECT_EQ(document["statistics"]["complete"], false);
    EXPECT_EQ(document["statistics"]["stopped_by"], "register");
    EXPECT_EQ(document["statistics"]["runs_counted"], 2);
    EXPECT_TRUE(document["baseline"]["after"].is_null());
    EXPECT_TRUE(test::matches_the_schema(RESULT_SCHEMA, scratch.path("r.json")));
}

// SIGTERM while the idle machine is measured after the last run: the runs stand, the series is
// marked interrupted in the statistics' heading and in the result, and wattrun ends by the signal.
TEST(SeriesStops, AtASignalDuringTheClosingBaselineMarkedInterrupted)
{
    const Scratch scratch;
    Launch launch({"-r", "2", "-b", "1", "-j", "r.json", "sh", "-c", "echo run >> runs"});
    launch.while_running = [&scratch](pid_t wattrun) {
        // Both runs have ended when the file has two lines; the closing baseline lasts 1 s.
        ASSERT_TRUE(test::eventually(
            [&scratch] { return scratch.exists("runs") && scratch.read("runs") == "run\nrun\n"; },
            20));
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        kill(wattrun, SIGTERM);
    };
    const Result result = test::run_wattrun(scratch, launch);
    EXPECT_EQ(result.signal, SIGTERM) << result.err;
    EXPECT_NE(result.out.find("Statistics of 2 of 2 runs (incomplete: interrupted by SIGTERM):"),
              std::string::npos)
        << result.out;
    const json document = json::parse(scratch.read("r.json"));
    EXPECT_EQ(document["statistics"]["complete"], false);
    EXPECT_EQ(document["statistics"]["stopped_by"], "signal");
    EXPECT_EQ(document["statistics"]["signal"], "SIGTERM");
    EXPECT_EQ(document["statistics"]["runs_counted"], 2);
}

// wattrun stopped (kill -STOP) in the middle of a run, as a paused virtual machine or an
// overloaded host would stall it. At 40 W the 32-bit package counter takes about 27 minutes to
// wrap, so a 1.5 s stall only lengthens an interval; at 30 kW it wraps every 2.2 s, so a 3 s
// stall may have lost a whole wrap, and the warning and the result say so.
TEST(SeriesStops, AStallIsWarnedOfAndALostWrapSaid)
{
    struct Case {
        const char* name;
        const char* package_w;
        int stopped_ms;
        bool may_be_lost;
    };
    const Case cases[] = {
        {"40 W, 1.5 s", "40", 1500, false},
        {"30 kW, 3 s", "30000", 3000, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Scratch scratch;
        Launch launch({"-j", "r.json", "sleep", "4"}, {{"FAKE_MSR_PKG_W", c.package_w}});
        launch.while_running = [&c](pid_t wattrun) {
            std::this_thread::sleep_for(std::chrono::milliseconds(400));
            kill(wattrun, SIGSTOP);
            std::this_thread::sleep_for(std::chrono::milliseconds(c.stopped_ms));
            kill(wattrun, SIGCONT);
        };
        const Result result = test::run_wattrun(scratch, launch);
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_NE(result.err.find("wattrun: warning: the counters were not read for "),
                  std::string::npos)
            << result.err;
        EXPECT_EQ(result.err.find("energy may have been lost") != std::string::npos, c.may_be_lost)
            << result.err;
        const json document = json::parse(scratch.read("r.json"));
        const json& run = document["runs"][0];
        EXPECT_GE(run["longest_interval_s"].get<double>(), c.stopped_ms / 1000.0 - 0.1);
        EXPECT_EQ(run["energy_may_be_lost"], c.may_be_lost);
        EXPECT_EQ(document["warnings"].size(), 1U);
    }
}

// Nothing is said of a run whose samples came on time, however busy the machine: the gaps of a
// loaded scheduler stay far below the threshold.
TEST(SeriesStops, ARunOnTimeHasNoStallWarning)
{
    const Scratch scratch;
    const Result result =
        test::run_wattrun(scratch, Launch({"-i", "20", "-j", "r.json", "sleep", "0.5"}));
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, "");
    const json document = json::parse(scratch.read("r.json"));
    EXPECT_EQ(document["runs"][0]["energy_may_be_lost"], false);
    EXPECT_LT(document["runs"][0]["longest_interval_s"].get<double>(), 0.5);
}

}  // namespace
