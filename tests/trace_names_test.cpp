// Whose traces are whose: a series with a result and no -o names its traces after the result, so
// that two series in one directory never share a trace, while a single run keeps rapl.csv; and
// the result may not be any trace of its run or series, however the two are spelled.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "harness.h"

namespace {

using nlohmann::json;
using test::Launch;
using test::Result;
using test::Scratch;

// The trace of every run of the result `name`, in the order measured.
std::vector<std::string> traces_in(const Scratch& scratch, const std::string& name)
{
    std::vector<std::string> traces;
    const json document = json::parse(scratch.read(name), nullptr, false);
    for (const json& run : document["runs"]) {
        traces.push_back(run["trace"]["path"].get<std::string>());
    }
    return traces;
}

// README's "Is B cheaper than A?": two series, one after the other in one directory. Each
// result's traces hold its own series' rows, at its own power, and as many as it says.
TEST(TraceNames, TwoSeriesInOneDirectoryKeepTheirTracesApart)
{
    const Scratch scratch;
    struct Series {
        const char* result;
        const char* watts;
        std::vector<std::string> traces;
    };
    const Series series[] = {
        {"a.json", "40", {"a-warmup-1.csv", "a-1.csv", "a-2.csv"}},
        {"b.json", "80", {"b-warmup-1.csv", "b-1.csv", "b-2.csv"}},
    };
    for (const Series& s : series) {
        const Result result = test::run_wattrun(
            scratch,
            Launch({"-q", "-r", "2", "--warmup=1", "-i", "20", "-j", s.result, "sleep", "0.1"},
                   {{"FAKE_MSR_PKG_W", s.watts}}));
        ASSERT_EQ(result.status, 0) << result.err;
    }
    for (const Series& s : series) {
        SCOPED_TRACE(s.result);
        EXPECT_EQ(traces_in(scratch, s.result), s.traces);
        const json document = json::parse(scratch.read(s.result));
        EXPECT_EQ(document["trace"]["path"], s.traces.back());
        for (const json& run : document["runs"]) {
            const std::string trace = run["trace"]["path"];
            const std::vector<test::Row> rows = test::parse_trace(scratch.read(trace));
            EXPECT_EQ(rows.size(), run["trace"]["rows"].get<std::size_t>()) << trace;
            ASSERT_FALSE(rows.empty()) << trace;
            // A 20 ms row of a steady power is within a counter step (1 ms) of it each end.
            EXPECT_NEAR(rows.front()[0], std::stod(s.watts), 0.15 * std::stod(s.watts)) << trace;
        }
    }
    EXPECT_FALSE(scratch.exists("rapl-1.csv"));
    EXPECT_FALSE(scratch.exists("rapl-warmup-1.csv"));
}

// Where each run's trace goes: -o names them when given; otherwise a series with a result names
// them after it, beside it, and a single run (with or without -r 1) keeps rapl.csv.
TEST(TraceNames, ASeriesTakesItsTraceNamesFromItsResultUnlessTold)
{
    struct Case {
        std::vector<std::string> args;  // before the command
        std::string result;
        std::vector<std::string> traces;
    };
    const Case cases[] = {
        {{"-j", "a.json"}, "a.json", {"rapl.csv"}},
        {{"-r", "1", "-j", "a.json"}, "a.json", {"rapl.csv"}},
        {{"-r", "2", "-j", "a.json"}, "a.json", {"a-1.csv", "a-2.csv"}},
        {{"--warmup=1", "-j", "a.json"}, "a.json", {"a-warmup-1.csv", "a-1.csv"}},
        {{"-r", "2", "-j", "out/run.v2.json"},
         "out/run.v2.json",
         {"out/run.v2-1.csv", "out/run.v2-2.csv"}},
        {{"-r", "2", "-j", "result"}, "result", {"result-1.csv", "result-2.csv"}},
        {{"-r", "2", "-o", "t.csv", "-j", "a.json"}, "a.json", {"t-1.csv", "t-2.csv"}},
        {{"-r", "2", "-j", "a.json", "-o", "rapl.csv"}, "a.json", {"rapl-1.csv", "rapl-2.csv"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        const Scratch scratch;
        std::filesystem::create_directory(scratch.path("out"));
        std::vector<std::string> args = {"-q"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        args.emplace_back("true");
        const Result result = test::run_wattrun(scratch, Launch(args));
        ASSERT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(traces_in(scratch, c.result), c.traces);
        for (const std::string& trace : c.traces) {
            EXPECT_TRUE(scratch.exists(trace)) << trace;
        }
    }
}

// -j naming a trace of the run is refused before anything runs, whether it is spelled as the trace
// is or not, a link to it, or any run's trace in a series; so is it, or an export, naming a GPU
// trace.
TEST(TraceNames, TheResultMayBeNoTraceOfTheRunOrSeriesHoweverSpelled)
{
    const std::string one_trace = "wattrun: option --json (-j) needs a file other than the trace, ";
    const std::string traces =
        "wattrun: option --json (-j) needs a file other than the runs' traces, ";
    struct Case {
        std::vector<std::string> args;  // before the command; a run of it touches "started"
        std::string message;            // empty: accepted
    };
    const Case cases[] = {
        {{"-j", "rapl.csv"}, one_trace + "not 'rapl.csv'"},
        {{"-j", "./rapl.csv"}, one_trace + "not './rapl.csv'"},
        {{"-j", "sub/../rapl.csv"}, one_trace + "not 'sub/../rapl.csv'"},
        {{"-j", "ABSOLUTE/rapl.csv"}, one_trace + "not 'ABSOLUTE/rapl.csv'"},
        {{"-j", "link-to-trace.json"}, one_trace + "not 'link-to-trace.json'"},
        {{"-j", "hard-link-to-trace.json"}, one_trace + "not 'hard-link-to-trace.json'"},
        {{"-o", "sub/./t.csv", "-j", "sub/t.csv"}, one_trace + "not 'sub/t.csv'"},
        {{"-o", "t.csv", "-j", "t-1.csv"}, ""},  // a single run writes t.csv alone
        {{"-r", "2", "-o", "t.csv", "-j", "t-1.csv"},
         traces + "not 't-1.csv' (run 1's trace is t-1.csv)"},
        {{"-r", "2", "-o", "t.csv", "-j", "ABSOLUTE/sub/../t-2.csv"},
         traces + "not 'ABSOLUTE/sub/../t-2.csv' (run 2's trace is t-2.csv)"},
        {{"--warmup=2", "-o", "t.csv", "-j", "./t-warmup-2.csv"},
         traces + "not './t-warmup-2.csv' (warm-up 2's trace is t-warmup-2.csv)"},
        {{"-r", "2", "-o", "sub/t.csv", "-j", "link-to-sub.json"},
         traces + "not 'link-to-sub.json' (run 1's trace is sub/t-1.csv)"},
        {{"-r", "2", "-j", "hard-link-to-rapl-2.json"},
         traces + "not 'hard-link-to-rapl-2.json' (run 2's trace is hard-link-to-rapl-2-2.csv)"},
        {{"-r", "2", "-o", "t.csv", "-j", "t-3.csv"}, ""},
        {{"-r", "2", "-o", "t.csv", "-j", "t-01.csv"}, ""},
        {{"--warmup=1", "-o", "t.csv", "-j", "t-warmup-2.csv"}, ""},
        // Where GPUs would put their trace, whether or not this machine has any.
        {{"-j", "./rapl-gpu.csv"},
         "wattrun: option --json (-j) needs a file other than the GPU trace, not './rapl-gpu.csv' "
         "(the GPUs' powers go there; --gpu=none measures none)"},
        {{"--gpu=none", "-j", "rapl-gpu.csv"}, ""},
        {{"-r", "2", "-o", "t.csv", "-j", "t-2-gpu.csv"},
         "wattrun: option --json (-j) needs a file other than the runs' GPU traces, not "
         "'t-2-gpu.csv' (run 2's GPU trace is t-2-gpu.csv; --gpu=none measures none)"},
        {{"-r", "2", "-o", "t.csv", "--export-markdown=t-warmup-1-gpu.csv", "--warmup=1"},
         "wattrun: option --export-markdown needs a file other than the runs' GPU traces, not "
         "'t-warmup-1-gpu.csv' (warm-up 1's GPU trace is t-warmup-1-gpu.csv; --gpu=none measures "
         "none)"},
        {{"-r", "2", "-o", "t.csv", "-j", "t-3-gpu.csv"}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        const Scratch scratch;
        std::filesystem::create_directory(scratch.path("sub"));
        scratch.write("rapl.csv", "");
        scratch.write("sub/t-1.csv", "");
        ASSERT_EQ(symlink("rapl.csv", scratch.path("link-to-trace.json").c_str()), 0);
        ASSERT_EQ(
            link(scratch.path("rapl.csv").c_str(), scratch.path("hard-link-to-trace.json").c_str()),
            0);
        ASSERT_EQ(symlink("sub/t-1.csv", scratch.path("link-to-sub.json").c_str()), 0);
        // The trace names of a series taken from this very result: its run 2's trace a hard link
        // to it.
        scratch.write("hard-link-to-rapl-2.json", "");
        ASSERT_EQ(link(scratch.path("hard-link-to-rapl-2.json").c_str(),
                       scratch.path("hard-link-to-rapl-2-2.csv").c_str()),
                  0);
        std::vector<std::string> args = c.args;
        for (std::string& arg : args) {
            if (arg.starts_with("ABSOLUTE")) {
                arg.replace(0, 8, scratch.dir());
            }
        }
        std::string message = c.message;
        if (const auto at = message.find("ABSOLUTE"); at != std::string::npos) {
            message.replace(at, 8, scratch.dir());
        }
        args.insert(args.end(), {"sh", "-c", "touch started"});
        const Result result = test::run_wattrun(scratch, Launch(args));
        if (message.empty()) {
            EXPECT_EQ(result.status, 0) << result.err;
            EXPECT_TRUE(scratch.exists("started"));
            continue;
        }
        EXPECT_EQ(result.status, 64);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, message + "\n" + test::usage_line);
        EXPECT_FALSE(scratch.exists("started"));
    }
}

}  // namespace
