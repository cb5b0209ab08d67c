// End to end, the values the options take where a wrong one would mislead rather than fail: a
// baseline too short to hold an update of the counters, --probe with what it would drop, and the
// result of a series whose runs are kept as numbers alone.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "harness.h"

namespace {

using test::Launch;
using test::Result;
using test::Scratch;

const std::string& usage = test::usage_line;

using test::scratch_files::files_in;

bool mentions_nan(const Result& result)
{
    for (const std::string* text : {&result.out, &result.err}) {
        if (text->find("nan") != std::string::npos || text->find("inf") != std::string::npos) {
            return true;
        }
    }
    return false;
}

// A wrong command line: its one line and the usage line on standard error, status 64, and
// nothing else: no trace, no result, no device opened, no command started.
void expect_refused(const std::vector<std::string>& args, const std::string& message)
{
    Scratch scratch;
    Launch launch{args};
    launch.env["FAKE_MSR_LOG"] = scratch.path(".reads");
    const Result result = run_wattrun(scratch, launch);
    EXPECT_EQ(result.status, 64);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "wattrun: " + message + "\n" + usage);
    EXPECT_EQ(files_in(scratch), std::vector<std::string>{});
    EXPECT_FALSE(scratch.exists(".reads")) << "the device was opened";
}

std::string joined(const std::vector<std::string>& args)
{
    std::string text;
    for (const std::string& arg : args) {
        text += (text.empty() ? "" : " ") + arg;
    }
    return text;
}

// --- -b: a baseline that can measure -----------------------------------------------------------

const std::vector<std::string> writes_files = {"-o", "trace.csv", "-j", "result.json"};
const std::vector<std::string> starts = {"sh", "-c", "touch started"};

std::vector<std::string> around(const std::vector<std::string>& options)
{
    std::vector<std::string> args = writes_files;
    args.insert(args.end(), options.begin(), options.end());
    args.insert(args.end(), starts.begin(), starts.end());
    return args;
}

TEST(BaselineValue, ShorterThanTenCounterUpdatesOrOneIntervalIsRefusedWithTheLeastAccepted)
{
    const std::string ten_updates = "needs at least 0.01 s, ten updates of the energy counters";
    const std::string one_interval = "needs at least 0.1 s, one sampling interval (100 ms)";
    struct Case {
        std::vector<std::string> options;
        std::string message;
    };
    const Case cases[] = {
        {{"-b", "0.0001"}, "option --baseline (-b) " + one_interval + ", not '0.0001'"},
        {{"-b", "0.0000000001"}, "option --baseline (-b) " + one_interval + ", not '0.0000000001'"},
        {{"--baseline=0"}, "option --baseline (-b) " + one_interval + ", not '0'"},
        {{"-b", "0.099"}, "option --baseline (-b) " + one_interval + ", not '0.099'"},
        {{"-i", "1", "-b", "1e-3"}, "option --baseline (-b) " + ten_updates + ", not '1e-3'"},
        {{"-i", "10", "-b", "0.009"}, "option --baseline (-b) " + ten_updates + ", not '0.009'"},
        // The interval counts wherever it stands.
        {{"-b", "0.5", "-i", "1000"},
         "option --baseline (-b) needs at least 1 s, one sampling interval (1000 ms), not '0.5'"},
        {{"-i", "250", "-b", "2e-1"},
         "option --baseline (-b) needs at least 0.25 s, one sampling interval (250 ms), not "
         "'2e-1'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(joined(c.options));
        expect_refused(around(c.options), c.message);
    }
}

TEST(BaselineValue, AnythingButADecimalNumberOfSecondsUpToADayIsRefusedWithTheFormsWanted)
{
    const std::string wanted =
        "option --baseline (-b) needs a number of seconds from 0.01 to 86400, such as 2, 0.5, .5 "
        "or 1e-2, not '";
    for (const char* value :
         {"inf",   "infinity", "nan", "NAN",   "0x1p3", "0x10",  "-1",     "+1",
          "-0.5",  " 1",       "1 ",  "1,5",   ".",     "e5",    "1e",     "1e-",
          "1.2.3", "1e2.5",    "2s",  "86401", "1e5",   "1e400", "1e-400", ""}) {
        SCOPED_TRACE(std::string("'") + value + "'");
        expect_refused(around({"-b", value}), wanted + value + "'");
    }
}

// Every form people type reads: the command line is taken (the run then fails at the device that
// cannot be opened, status 2, before any baseline).
TEST(BaselineValue, TheDecimalAndExponentFormsAreRead)
{
    for (const char* value : {"5", "5.", "0.5", ".5", "1e0", "1E0", "1e+0", "1e-1", "2.5e-1",
                              "86400", "8.64e4", "0.1", "00.1"}) {
        SCOPED_TRACE(value);
        Scratch scratch;
        Launch launch{around({"-b", value})};
        launch.env["FAKE_MSR_OPEN_ERRNO"] = "ENXIO";
        const Result result = run_wattrun(scratch, launch);
        EXPECT_EQ(result.status, 2) << result.err;
        EXPECT_TRUE(result.err.starts_with("rdmsr: No CPU 0\n")) << result.err;
        EXPECT_FALSE(scratch.exists("started"));
    }
}

TEST(BaselineValue, TheShortestAcceptedBaselineMeasuresTheIdlePower)
{
    struct Case {
        std::vector<std::string> options;
        double seconds;
    };
    const Case cases[] = {{{"-i", "10", "-b", "1e-2"}, 0.01}, {{"-b", ".1"}, 0.1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(joined(c.options));
        Scratch scratch;
        std::vector<std::string> args = c.options;
        args.insert(args.end(), {"sleep", "0.05"});
        const Result result = run_wattrun(scratch, {args});
        ASSERT_EQ(result.status, 0) << result.err;
        // Over 10 ms one counter step is 10% of the idle energy: the two baselines may differ
        // by that much, and the warning of a changed idle power is then right to come.
        EXPECT_TRUE(result.err.empty() ||
                    (result.err.starts_with("wattrun: warning: the idle power went from") &&
                     result.err.find('\n') == result.err.size() - 1))
            << result.err;
        EXPECT_FALSE(mentions_nan(result)) << result.out;
        double before_w = 0;
        double before_s = 0;
        const std::size_t at = result.out.find("Baseline before:\t");
        ASSERT_NE(at, std::string::npos) << result.out;
        ASSERT_EQ(std::sscanf(result.out.c_str() + at, "Baseline before:\t%lf W idle over %lf sec",
                              &before_w, &before_s),
                  2)
            << result.out;
        // At least the baseline; a step of the counters (1 ms) more or less of energy.
        EXPECT_GE(before_s, c.seconds);
        EXPECT_NEAR(before_w, 40.0, 40.0 * 0.001 / c.seconds + 0.4);
        EXPECT_NE(result.out.find("\tIdle Power:\t"), std::string::npos);
        EXPECT_NE(result.out.find("Baseline after:\t"), std::string::npos);
    }
}

// Counters that do not advance read 0 W: every energy above idle would be the whole energy. Each
// side says so where it is printed, and the result lists both.
TEST(BaselineValue, AnIdlePowerOfZeroWattsIsWarnedOfOnEachSide)
{
    const std::string before = "wattrun: warning: the idle power before the runs reads 0 W over ";
    const std::string before_end =
        " s: the energy counters did not advance, so each energy above idle is the whole energy";
    const std::string after = "wattrun: warning: the idle power after the runs reads 0 W over ";
    const std::string after_end = " s: the energy counters did not advance";
    for (const std::vector<std::string>& series :
         {std::vector<std::string>{}, std::vector<std::string>{"-r", "2"}}) {
        SCOPED_TRACE(series.empty() ? "one run" : "-r 2");
        Scratch scratch;
        std::vector<std::string> args = series;
        args.insert(args.end(), {"-b", "0.1", "-j", "result.json", "true"});
        Launch launch{args};
        launch.env["FAKE_MSR_PKG_W"] = "0";
        const Result result = run_wattrun(scratch, launch);
        ASSERT_EQ(result.status, 0) << result.err;
        EXPECT_FALSE(mentions_nan(result)) << result.out << result.err;
        EXPECT_NE(result.out.find("Baseline before:\t0 W idle over "), std::string::npos);
        // The two warnings, each after its own baseline line.
        const std::size_t end_of_before = result.err.find('\n');
        ASSERT_NE(end_of_before, std::string::npos) << result.err;
        const std::string first = result.err.substr(0, end_of_before);
        const std::string second = result.err.substr(end_of_before + 1);
        EXPECT_TRUE(first.starts_with(before) && first.ends_with(before_end)) << first;
        EXPECT_TRUE(second.starts_with(after) && second.ends_with(after_end + "\n")) << second;
        const nlohmann::json doc = nlohmann::json::parse(scratch.read("result.json"));
        EXPECT_EQ(doc["warnings"], nlohmann::json({first, second.substr(0, second.size() - 1)}));
        EXPECT_EQ(doc["baseline"]["change"], nullptr);
    }
}

// A register that fails once the meter is set up leaves the baseline without a single reading:
// the series stops there, with no baseline line, no nan and no negative time.
TEST(BaselineValue, ABaselineThatMeasuredNothingStopsTheSeriesWithoutNan)
{
    Scratch scratch;
    Launch launch{{"-i", "1000", "-b", "1", "true"}};
    launch.env["FAKE_MSR_FAULT"] = "eio";
    launch.env["FAKE_MSR_FAULT_REG"] = "0x611";
    launch.env["FAKE_MSR_FAULT_AFTER_MS"] = "300";  // after the meter's first reads, before 1 s
    const Result result = run_wattrun(scratch, launch);
    EXPECT_EQ(result.status, 127) << result.err;
    EXPECT_FALSE(mentions_nan(result)) << result.out << result.err;
    EXPECT_EQ(result.out.find("Baseline before:"), std::string::npos) << result.out;
    EXPECT_NE(result.err.find("wattrun: the measurement stopped early, after 0 s, "),
              std::string::npos)
        << result.err;
}

// --- --probe, alone -----------------------------------------------------------------------------

TEST(ProbeAlone, ACommandOrAnotherOptionBesideItIsAUsageError)
{
    const std::string message = "option --probe takes no command and no other option";
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"--probe", "sh", "-c", "touch started"},
             {"--probe", "--", "sh", "-c", "touch started"},
             {"--probe", "-r", "3"},
             {"-r", "3", "--probe"},
             {"--probe", "--source=perf"},
             {"--source=msr", "--probe"},
             {"--probe", "-q"},
             {"-o", "trace.csv", "--probe"},
             {"--probe", "-j", "result.json", "sh", "-c", "touch started"},
             {"--probe", "-b", "1"},
         }) {
        SCOPED_TRACE(joined(args));
        expect_refused(args, message);
    }
}

TEST(ProbeAlone, ProbesWhenAloneAndLetsHelpAndVersionWinAsAnywhere)
{
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string out_starts;  // what standard output begins with
        std::string err;
    };
    const Case cases[] = {
        {{"--probe"}, 0, "processor: GenuineIntel", ""},
        {{"--probe", "--"}, 0, "processor: GenuineIntel", ""},
        {{"--probe", "--probe"}, 0, "processor: GenuineIntel", ""},
        {{"--probe", "--help"}, 0, usage, ""},
        {{"--help", "--probe", "make"}, 0, usage, ""},
        {{"--probe", "--version"}, 0, "wattrun ", ""},
        {{"--version", "--probe", "-r", "3"}, 0, "wattrun ", ""},
        // A wrong option is reported for itself, where it stands.
        {{"--probe", "-z"},
         64,
         "",
         "wattrun: unknown option '-z' (wattrun --help lists them)\n" + usage},
        {{"--probe", "-r", "0"},
         64,
         "",
         "wattrun: option --repeat (-r) needs a whole number of runs from 1 to 1000000, not "
         "'0'\n" +
             usage},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(joined(c.args));
        Scratch scratch;
        Launch launch{c.args};
        launch.env["FAKE_CALLER"] = "root";
        const Result result = run_wattrun(scratch, launch);
        EXPECT_EQ(result.status, c.status);
        EXPECT_TRUE(result.out.starts_with(c.out_starts)) << result.out;
        EXPECT_EQ(result.err, c.err);
        EXPECT_EQ(files_in(scratch), std::vector<std::string>{});
    }
}

// --- A long series: each run kept as numbers, the result one whole document -----------------

// The runs of a series are formatted one at a time into the document: it must read as nlohmann's
// own pretty form of itself, to the byte, and every run must keep its own trace, energies and
// packages while the command, processor and source stand once.
TEST(SeriesResult, EachRunKeepsItsOwnNumbersAndTheDocumentIsWhole)
{
    Scratch scratch;
    std::filesystem::create_directory(scratch.path("runs"));
    Launch launch{
        {"-q", "-i", "1", "-r", "40", "--warmup=2", "-o", "runs/t.csv", "-j", "result.json", "sh",
         "-c", "exit 0", "\xff argument"},
        {{"FAKE_MSR_PACKAGES", "2"}, {"FAKE_MSR_JITTER", "0.05"}, {"FAKE_MSR_JITTER_MS", "1"}}};
    const Result result = run_wattrun(scratch, launch);
    ASSERT_EQ(result.status, 0) << result.err;
    const std::string text = scratch.read("result.json");
    const nlohmann::ordered_json doc = nlohmann::ordered_json::parse(text);
    EXPECT_EQ(doc.dump(2) + "\n", text);
    EXPECT_TRUE(test::matches_the_schema(RESULT_SCHEMA, scratch.path("result.json")));

    ASSERT_EQ(doc["runs"].size(), 42U);
    EXPECT_EQ(doc["command"],
              nlohmann::ordered_json({"sh", "-c", "exit 0", "\xef\xbf\xbd argument"}));
    for (std::size_t i = 0; i < doc["runs"].size(); ++i) {
        const auto& run = doc["runs"][i];
        SCOPED_TRACE(i);
        const std::string trace = i < 2 ? "runs/t-warmup-" + std::to_string(i + 1) + ".csv"
                                        : "runs/t-" + std::to_string(i - 1) + ".csv";
        EXPECT_EQ(run["trace"]["path"], trace);
        EXPECT_EQ(run["trace"]["rows"], test::parse_trace(scratch.read(trace)).size());
        ASSERT_EQ(run["packages"].size(), 2U);
        EXPECT_EQ(run["packages"][1]["id"], 1);
        const double package_j = run["packages"][0]["package"]["energy_j"].get<double>() +
                                 run["packages"][1]["package"]["energy_j"].get<double>();
        EXPECT_NEAR(run["total"]["package"]["energy_j"].get<double>(), package_j, 1e-9);
        EXPECT_DOUBLE_EQ(
            run["total"]["package"]["average_power_w"].get<double>(),
            run["total"]["package"]["energy_j"].get<double>() / run["time_s"].get<double>());
        EXPECT_TRUE(run["total"]["uncore"]["energy_j"].is_null());
    }
    // The top-level figures are the last counted run's.
    const auto& last = doc["runs"].back();
    for (const char* field : {"start_time", "exit_code", "time_s", "trace", "total", "packages"}) {
        EXPECT_EQ(doc[field], last[field]) << field;
    }
    // Runs differ (the jitter is drawn afresh for each): no run's energies stand for another's.
    EXPECT_NE(doc["runs"][2]["total"], doc["runs"][3]["total"]);
}

}  // namespace
