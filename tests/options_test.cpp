// End-to-end tests of the options: each one on its own and the combinations that interact, through
// the shipped binary and the simulated device. Wrong command lines are command_line_test.cpp's.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "harness.h"

namespace {

using nlohmann::json;
using test::Launch;
using test::meter_line;
using test::Result;
using test::Row;
using test::Scratch;
using test::Summary;
using test::summary_of;
using test::scratch_files::files_in;

// The warning as the JSON result lists it, without its line end.
const std::string empty_rapl_warning =
    test::empty_rapl_warning.substr(0, test::empty_rapl_warning.size() - 1);

// The process's file mode mask can only be read by setting it, so it is set to 0 and put back at
// once. A file created between the two calls would get its full mode, so no other thread may be
// creating files meanwhile.
mode_t test_umask()
{
    const mode_t mask = umask(0);
    umask(mask);
    return mask;
}

// The summary's %g text of a number, as wattrun prints it.
std::string printed(double value)
{
    // Six significant digits, a sign, a point and an exponent, as in -1.23457e-308, fit well
    // within 32 characters.
    char text[32];
    std::snprintf(text, sizeof text, "%g", value);
    return text;
}

// A breach of the schema fails the test but does not end it. Parsing has exceptions turned off, so
// text that is no JSON comes back as a discarded value, on which is_object() is false, instead of
// a throw.
json result_in(const Scratch& scratch, const std::string& name)
{
    EXPECT_TRUE(test::matches_the_schema(RESULT_SCHEMA, scratch.path(name)));
    return json::parse(scratch.read(name), nullptr, false);
}

// --- Each option ---------------------------------------------------------------------------------

TEST(Output, TheTraceGoesWhereToldAndEveryMessageNamesIt)
{
    Scratch scratch;
    // The directory has to be there beforehand: wattrun does not create the one a trace path
    // names, as the second run below shows with none/two.csv.
    std::filesystem::create_directory(scratch.path("runs"));
    const Result result = run_wattrun(scratch, {{"-o", "runs/one.csv", "sleep", "0.25"}});
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_FALSE(scratch.exists("rapl.csv"));
    const std::string trace = scratch.read("runs/one.csv");
    EXPECT_TRUE(test::only_complete_rows(trace));
    // The ticks of the run and its closing row (three on a quiet machine).
    const Summary summary = summary_of(result);
    const std::size_t rows = test::parse_trace(trace).size();
    EXPECT_GE(rows, std::max<std::size_t>(test::fewest_ticks(0.25, 0.1), 1));
    // At most one row for each whole interval of 0.1 s that fits, plus the closing row: a run of
    // 0.253 s gives 2 + 1 = 3.
    EXPECT_LE(rows, static_cast<std::size_t>(summary.time_s / 0.1) + 1);
    // Index 4 of a row is its time in seconds since the start. The closing row is taken at the end
    // of the run, so it must carry the very time the summary prints.
    EXPECT_DOUBLE_EQ(test::parse_trace(trace).back()[4], summary.time_s);

    // A trace that cannot be written costs a warning and nothing else: the command still runs, the
    // status stays 0 and the power is still measured. A JSON result that cannot be written stops
    // the run instead, as the last test here checks.
    const Result unwritable = run_wattrun(scratch, {{"-o", "none/two.csv", "sleep", "0.15"}});
    EXPECT_EQ(unwritable.status, 0);
    EXPECT_EQ(unwritable.err, "wattrun: cannot write none/two.csv: No such file or directory\n");
    const Summary unwritten = summary_of(unwritable);
    // The tolerance is taken from the time measured, not from the 0.15 s asked for, since a busy
    // machine may stretch the run.
    EXPECT_NEAR(unwritten.power_w, 40.0, test::power_tolerance_w(40, unwritten.time_s));
}

// The number of rows is bounded from both sides first, then the gaps between ticks are checked one
// by one. Sleeping 0.6 s at 250 ms leaves room for ticks near 0.25 and 0.5 s and the closing row,
// three at most if the run stays under 0.75 s.
TEST(Interval, TicksAreAtLeastTheIntervalApart)
{
    struct Case {
        const char* interval_ms;
        const char* seconds;
    };
    for (const Case& c : {Case{"1", "0.1"}, Case{"20", "0.3"}, Case{"250", "0.6"}}) {
        SCOPED_TRACE(c.interval_ms);
        Scratch scratch;
        const Result result = run_wattrun(scratch, {{"-i", c.interval_ms, "sleep", c.seconds}});
        ASSERT_EQ(result.status, 0) << result.err;
        const Summary summary = summary_of(result);
        const double interval_s = std::stod(c.interval_ms) / 1000;
        const std::vector<Row> rows = test::parse_trace(scratch.read("rapl.csv"));
        // The ticks that fit, and the closing sample; a busy machine fits fewer, each tick
        // perhaps a wake-up late.
        ASSERT_LE(rows.size(), static_cast<std::size_t>(summary.time_s / interval_s) + 1);
        ASSERT_GE(rows.size(),
                  std::max<std::size_t>(test::fewest_ticks(std::stod(c.seconds), interval_s), 1));
        // Starting from 0 holds the first tick to the rule too: it may not come before one
        // interval has passed since the start.
        double previous_s = 0;
        // The last row is left out because it is the closing sample, taken when the command ends
        // and not when a tick is due: after a tick at 0.5 s it may come at 0.6 s, well under the
        // 250 ms interval.
        for (std::size_t i = 0; i + 1 < rows.size(); ++i) {
            // Less the trace's rounding to six digits.
            EXPECT_GE(rows[i][4] - previous_s, interval_s - test::printed_rounding(rows[i][4]) -
                                                   test::printed_rounding(previous_s))
                << "row " << i << " came early";
            previous_s = rows[i][4];
        }
    }
}

TEST(Quiet, LeavesStandardOutputToTheCommand)
{
    Scratch scratch;
    Launch launch{{"-q", "sh", "-c", "echo own output"}};
    launch.env["FAKE_MSR_UNIT"] = "0";  // a warning still reaches standard error
    const Result result = run_wattrun(scratch, launch);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, "own output\n");
    EXPECT_EQ(result.err, empty_rapl_warning + "\n");
    // The echo is over before the first tick of the default 100 ms interval, so the closing row
    // stands alone.
    EXPECT_EQ(test::parse_trace(scratch.read("rapl.csv")).size(), 1U);

    // Errors too.
    Launch failing{{"--quiet", "true"}};
    failing.env["FAKE_MSR_OPEN_ERRNO"] = "ENXIO";
    const Result failed = run_wattrun(scratch, failing);
    EXPECT_EQ(failed.status, 2);
    EXPECT_EQ(failed.out, "");
    // The meter's own line first; the other sources' lines follow it (see sources_test.cpp).
    EXPECT_TRUE(failed.err.starts_with("rdmsr: No CPU 0\n")) << failed.err;
}

// --- The JSON result -------------------------------------------------------------------------

TEST(Json, TheResultMatchesTheSchemaAndTheSummary)
{
    Scratch scratch;
    // The earlier result must be replaced whole: were it left in place, or the new text added to
    // it, the file would not parse as an object below.
    scratch.write("result.json", "an earlier result\n");
    // Taken before the launch, as the lower bound for start_time further down.
    const auto before = std::chrono::system_clock::now();
    // With sh -c the argument after the script only becomes $0, so "x y" changes nothing in the
    // run; it shows that an argument with a space stays one element of the command list.
    Launch launch{{"-j", "result.json", "-i", "50", "sh", "-c", "sleep 0.3; exit 7", "x y"},
                  {{"FAKE_MSR_CPU_MODEL", "0x3F"}, {"FAKE_MSR_UNIT", "0xA0E03"}}};
    const Result result = run_wattrun(scratch, launch);
    // The command's own status, 7, belongs in the result; wattrun itself ends with 0 because the
    // measurement succeeded.
    ASSERT_EQ(result.status, 0) << result.err;
    const Summary summary = summary_of(result);
    const json doc = result_in(scratch, "result.json");
    ASSERT_TRUE(doc.is_object()) << scratch.read("result.json");

    EXPECT_EQ(doc["schema_version"], 2);
    EXPECT_EQ(doc["wattrun_version"], "0.1.0");
    EXPECT_EQ(doc["command"], json({"sh", "-c", "sleep 0.3; exit 7", "x y"}));
    EXPECT_EQ(doc["exit_code"], 7);
    EXPECT_EQ(doc["interval_ms"], 50);
    // The numbers are the summary's, at full precision.
    const json& package = doc["total"]["package"];
    // The summary holds only six significant digits, so both sides go through %g before they are
    // compared: 12.3456789 in the result and 12.3457 in the summary both give 12.3457.
    EXPECT_EQ(printed(package["energy_j"].get<double>()), printed(summary.energy_j));
    EXPECT_EQ(printed(package["average_power_w"].get<double>()), printed(summary.power_w));
    EXPECT_EQ(printed(doc["time_s"].get<double>()), printed(summary.time_s));
    EXPECT_EQ(doc["packages"].size(), 1U);
    EXPECT_EQ(doc["packages"][0]["id"], 0);
    // With a single package the total is that package's figures, so the two objects must be equal
    // field by field.
    EXPECT_EQ(doc["packages"][0]["package"], package);
    // The meter reads memory, never the uncore: that is absent, not 0 W.
    EXPECT_TRUE(doc["total"]["uncore"]["energy_j"].is_null());
    EXPECT_TRUE(doc["total"]["uncore"]["average_power_w"].is_null());
    const double time_s = doc["time_s"].get<double>();
    EXPECT_NEAR(doc["total"]["cores"]["average_power_w"].get<double>(), 25.0,
                test::power_tolerance_w(25, time_s, 1.0 / 16384));
    EXPECT_NEAR(doc["total"]["memory"]["average_power_w"].get<double>(), 6.0,
                test::power_tolerance_w(6, time_s));

    EXPECT_EQ(doc["processor"], json({{"vendor", "GenuineIntel"},
                                      {"family", 6},
                                      {"model", 0x3F},
                                      {"model_name", "Simulated RAPL processor"}}));
    EXPECT_EQ(doc["trace"]["path"], "rapl.csv");
    EXPECT_EQ(doc["trace"]["rows"], test::parse_trace(scratch.read("rapl.csv")).size());
    EXPECT_EQ(doc["warnings"], json::array());

    // The start, to the millisecond, in UTC: between the launch and the end.
    std::tm parts{};
    int milliseconds = 0;
    const std::string start = doc["start_time"];
    ASSERT_EQ(
        std::sscanf(start.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d.%3dZ", &parts.tm_year, &parts.tm_mon,
                    &parts.tm_mday, &parts.tm_hour, &parts.tm_min, &parts.tm_sec, &milliseconds),
        7)
        << start;
    // std::tm counts years from 1900 and months from 0, so 2025-03 becomes 125 and 2. timegm then
    // reads the fields as UTC, where mktime would shift them by the local time zone.
    parts.tm_year -= 1900;
    parts.tm_mon -= 1;
    const auto started = std::chrono::system_clock::from_time_t(timegm(&parts)) +
                         std::chrono::milliseconds(milliseconds);
    // start_time has lost everything below a millisecond, so the lower bound is cut the same way.
    // A launch at 10.0007 s and a start at 10.0009 s, written as 10.000, would otherwise look out
    // of order.
    EXPECT_GE(started, std::chrono::floor<std::chrono::milliseconds>(before));
    EXPECT_LE(started, std::chrono::system_clock::now());

    // Renamed into place: no temporary file beside it, and the mode of a plain new file.
    EXPECT_EQ(files_in(scratch), (std::vector<std::string>{"rapl.csv", "result.json"}));
    struct stat info {};
    ASSERT_EQ(stat(scratch.path("result.json").c_str(), &info), 0);
    // The mask 0777 drops the file type bits of st_mode. With a umask of 022 the mode must be
    // 0644; a rename keeps the mode of the temporary file, so one created as 0600 would show here.
    EXPECT_EQ(info.st_mode & 0777, 0666 & ~test_umask());
}

TEST(Json, QuietWithAResultEqualsTheDevicesTruth)
{
    Scratch scratch;
    Launch launch{{"-q", "-j", "result.json", "sleep", "0.3"}};
    launch.env["FAKE_MSR_LOG"] = scratch.path(".reads");
    const Result result = run_wattrun(scratch, launch);
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "");
    const json doc = result_in(scratch, "result.json");
    // The energy is worked out again from the counter values the device logged as it was read. No
    // clock enters into it, so the result must agree to the last few bits, while the power, which
    // depends on the time, gets a tolerance.
    const double logged_j =
        static_cast<double>(test::package_counts(scratch.read(".reads"), 40).modular) *
        test::joules_per_count;
    EXPECT_DOUBLE_EQ(doc["total"]["package"]["energy_j"].get<double>(), logged_j);
    EXPECT_NEAR(doc["total"]["package"]["average_power_w"].get<double>(), 40.0,
                test::power_tolerance_w(40, doc["time_s"].get<double>()));
}

TEST(Json, EveryWarningPrintedIsListed)
{
    Scratch scratch;
    // A directory in place of the trace file makes the opening fail for every user, root included,
    // which taking away permissions would not.
    std::filesystem::create_directory(scratch.path("a-directory"));
    Launch launch{{"-o", "a-directory", "--json=result.json", "-x", "no-such-command-here"}};
    launch.env["FAKE_MSR_UNIT"] = "0";
    const Result result = run_wattrun(scratch, launch);
    EXPECT_EQ(result.status, 127);
    const std::string trace_warning = "wattrun: cannot write a-directory: Is a directory";
    EXPECT_TRUE(result.err.starts_with(empty_rapl_warning + "\n" + trace_warning + "\n"))
        << result.err;
    // The list is compared whole, while standard error was compared only by its beginning: a line
    // printed after the two warnings must not turn up among them. The trace keeps its path with 0
    // rows although nothing was written.
    const json doc = result_in(scratch, "result.json");
    EXPECT_EQ(doc["warnings"], json({empty_rapl_warning, trace_warning}));
    EXPECT_EQ(doc["trace"], json({{"path", "a-directory"}, {"rows", 0}}));
    EXPECT_EQ(doc["exit_code"], 127);
    EXPECT_EQ(doc["command"], json({"no-such-command-here"}));
}

// Each source's result names it and holds every package by itself; a domain the source has no
// counter for is null, and -q leaves standard output to the command whatever the source.
TEST(Json, NamesTheSourceAndGivesEachPackageItsDomains)
{
    // Shared by the perf and the powercap case on AMD, where both sources are expected to give the
    // package domain alone.
    const std::map<std::string, std::string> amd_two_packages = {
        {"FAKE_MSR_CPU_VENDOR", "AuthenticAMD"},
        {"FAKE_MSR_CPU_FAMILY", "0x19"},
        {"FAKE_MSR_CPU_MODEL", "0x11"},
        {"FAKE_MSR_PACKAGES", "2"},
        {"FAKE_CALLER", "root"},
        {"FAKE_PERF_POWER_CORE", "0"}};
    // The wrap taken here is 2^32 * 2^-16 = 65536 J for each counter.
    const std::string range_warning =
        "powercap: /sys/class/powercap/intel-rapl:0/max_energy_range_uj: Permission denied: "
        "taking the counters' wrap as 2^32 units of 2^-16 J";
    struct Case {
        const char* source;
        std::map<std::string, std::string> settings;
        std::vector<unsigned> package_ids;
        std::vector<const char*> present;  // the domains that are not null
        std::vector<std::string> warnings;
    };
    // In the powercap case with the warning, mode 0444 lets everyone read the energy but 0400
    // keeps the range to the file's owner, so the run succeeds and the assumed wrap has to be
    // reported.
    const Case cases[] = {
        {"msr", {}, {0}, {"package", "cores", "memory"}, {}},
        {"perf",
         {{"FAKE_MSR_PACKAGES", "2"}, {"FAKE_CALLER", "perfmon"}},
         {0, 1},
         {"package", "cores", "uncore", "memory"},
         {}},
        {"perf", amd_two_packages, {0, 1}, {"package"}, {}},
        {"powercap",
         {{"FAKE_MSR_PACKAGES", "2"},
          {"FAKE_MSR_CPU_MODEL", "0x2D"},  // Sandy Bridge-EP: 2^-16 J, as simulated
          {"FAKE_POWERCAP_ENERGY_MODE", "0444"},
          {"FAKE_POWERCAP_RANGE_MODE", "0400"}},
         {0, 1},
         {"package", "cores", "uncore", "memory"},
         {range_warning}},
        {"powercap", amd_two_packages, {0, 1}, {"package"}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.source) + " on " + std::to_string(c.package_ids.size()) +
                     " package(s)" + (c.settings.contains("FAKE_MSR_CPU_VENDOR") ? ", AMD" : ""));
        Scratch scratch;
        const Result result = run_wattrun(
            scratch,
            {{"-q", "-j", "result.json", std::string("--source=") + c.source, "sleep", "0.3"},
             c.settings});
        ASSERT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(result.out, "");
        const json doc = result_in(scratch, "result.json");
        EXPECT_EQ(doc["source"], c.source);
        EXPECT_EQ(doc["warnings"], json(c.warnings));
        ASSERT_EQ(doc["packages"].size(), c.package_ids.size());
        double packages_j = 0;
        for (std::size_t i = 0; i < c.package_ids.size(); ++i) {
            EXPECT_EQ(doc["packages"][i]["id"], c.package_ids[i]);
            packages_j += doc["packages"][i]["package"]["energy_j"].get<double>();
        }
        // The margin covers only the rounding of the additions: one count of 2^-16 J is about
        // 1.5e-5 J, so a single count missing from the total would fail.
        EXPECT_NEAR(doc["total"]["package"]["energy_j"].get<double>(), packages_j, 1e-9);
        for (const char* domain : {"package", "cores", "uncore", "memory"}) {
            // The names are compared as std::string, since comparing two const char* would compare
            // addresses and not text.
            const bool present =
                std::find_if(c.present.begin(), c.present.end(), [domain](const char* name) {
                    return std::string(name) == domain;
                }) != c.present.end();
            // Checked in both directions: an expected domain must hold a number, and one the
            // source lacks must be null rather than 0. The energy is looked at in the total and
            // the power in the first package.
            EXPECT_EQ(doc["total"][domain]["energy_j"].is_null(), !present) << domain;
            EXPECT_EQ(doc["packages"][0][domain]["average_power_w"].is_null(), !present) << domain;
        }
    }
}

// The result file is tried before the command starts, so a long run is not spent on a result that
// has nowhere to go. The meter's line is already printed by then.
TEST(Json, AResultThatCannotBeWrittenStopsTheRunBeforeTheCommand)
{
    struct Case {
        const char* path;
        const char* reason;
    };
    // The path with a trailing slash must be refused for the same reason as the one without, and
    // the message must repeat it as typed.
    for (const Case& c :
         {Case{"none/result.json", "No such file or directory"},
          Case{"a-directory", "Is a directory"}, Case{"a-directory/", "Is a directory"}}) {
        SCOPED_TRACE(c.path);
        Scratch scratch;
        std::filesystem::create_directory(scratch.path("a-directory"));
        const Result result = run_wattrun(scratch, {{"-j", c.path, "sh", "-c", "touch started"}});
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.out, meter_line);
        EXPECT_EQ(result.err,
                  std::string("wattrun: cannot write ") + c.path + ": " + c.reason + "\n");
        // The exact listing proves several things at once: the command did not create its file, no
        // trace was written, and no temporary file was left behind.
        EXPECT_EQ(files_in(scratch), std::vector<std::string>{"a-directory"});
    }
}

}  // namespace
