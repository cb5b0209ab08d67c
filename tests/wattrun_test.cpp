// End-to-end tests: the shipped binary against the simulated msr device, judged by what a user
// sees: standard output, standard error, the exit status and rapl.csv.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "harness.h"

namespace {

using test::joules_per_count;
using test::Launch;
using test::meter_line;
using test::Result;
using test::Row;
using test::Scratch;
using test::Summary;
using test::summary_of;

struct Watts {
    double pkg;
    double pp0;
    double dram;
};

std::map<std::string, std::string> device_at(const Watts& w)
{
    return {{"FAKE_MSR_PKG_W", std::to_string(w.pkg)},
            {"FAKE_MSR_PP0_W", std::to_string(w.pp0)},
            {"FAKE_MSR_DRAM_W", std::to_string(w.dram)}};
}

// Every row but the closing one (which may cover only a few milliseconds) shows the simulated
// watts in its columns, each within what its own interval allows (timing.h): a row divides counts
// by the meter's own interval, whose ends are clock reads that follow each sample's register
// reads, so a counter step and a preemption between the two move energy from one row to the next.
// A 100 ms row is held to 6%, which still tells every column from the others.
void expect_rows_at(const std::vector<Row>& rows, const Watts& w,
                    double pkg_joules_per_count = joules_per_count)
{
    for (std::size_t i = 0; i + 1 < rows.size(); ++i) {
        const double interval_s = test::interval_of_row(rows, i);
        EXPECT_NEAR(rows[i][0], w.pkg,
                    test::power_tolerance_w(w.pkg, interval_s, pkg_joules_per_count))
            << "row " << i;
        EXPECT_NEAR(rows[i][1], w.pp0,
                    test::power_tolerance_w(w.pp0, interval_s, pkg_joules_per_count))
            << "row " << i;
        EXPECT_EQ(rows[i][2], 0.0) << "row " << i;
        EXPECT_NEAR(rows[i][3], w.dram, test::power_tolerance_w(w.dram, interval_s)) << "row " << i;
    }
}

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

// Package energy the meter should report at the simulated default unit: the differences modulo
// 2^32 of the package reads the device logged over the meter's window.
double logged_package_joules(const std::string& log)
{
    return static_cast<double>(test::package_counts(log, 40).modular) * joules_per_count;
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

// --- A normal run: the summary, the trace and the tick schedule -----------------------------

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

// --- Units of real processors ------------------------------------------------------------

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

// --- The command's exit code ------------------------------------------------------------------

TEST(ExitCode, IsReportedAsAShellWould)
{
    Scratch scratch;
    struct Case {
        std::vector<std::string> command;
        int exit_code;
        std::string err;
    };
    const Case cases[] = {
        {{"true"}, 0, ""},
        {{"sh", "-c", "exit 3"}, 3, ""},
        {{"sh", "-c", "exit 255"}, 255, ""},
        {{"sh", "-c", "kill -KILL $$"}, 137, ""},
        {{"sh", "-c", "kill -TERM $$"}, 143, ""},
        {{"no-such-command-here"},
         127,
         "execv failed with error 2 No such file or directory\n"
         "wattrun: cannot run 'no-such-command-here': no directory of PATH holds such a command\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command.front() + " " + (c.command.size() > 2 ? c.command[2] : ""));
        const Result result = run_wattrun(scratch, {c.command});
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.err, c.err);
        EXPECT_TRUE(result.out.starts_with(meter_line)) << result.out;
        EXPECT_EQ(summary_of(result).exit_code, c.exit_code);
        // Even a command that never started leaves its closing row.
        EXPECT_EQ(test::parse_trace(scratch.read("rapl.csv")).size(), 1U);
    }
}

TEST(ExitCode, ACommandInNoDirectoryOfPathIsNotFoundEvenIfOneIsClosed)
{
    Scratch scratch;
    std::filesystem::create_directory(scratch.path("closed"));
    chmod(scratch.path("closed").c_str(), 0);
    Launch launch{{"no-such-command-here"}};
    launch.env["PATH"] = scratch.path("closed") + ":/usr/bin:/bin";
    launch.before_exec = [] {
        // Root searches any directory; the closed one must refuse somebody.
        if (geteuid() == 0) {
            test::become_nobody(252);
        }
    };
    chmod(scratch.dir().c_str(), 0777);
    const Result result = run_wattrun(scratch, launch);
    if (result.status == test::exec_failed) {
        GTEST_SKIP() << "wattrun cannot be run as nobody from " << WATTRUN_BIN;
    }
    EXPECT_EQ(result.err,
              "execv failed with error 2 No such file or directory\n"
              "wattrun: cannot run 'no-such-command-here': no directory of PATH holds such a "
              "command\n");
    EXPECT_EQ(summary_of(result).exit_code, 127);
}

// --- The command line -------------------------------------------------------------------------

TEST(CommandLine, UsageErrorsAndTheVersionNeitherOpenTheDeviceNorTouchTheTrace)
{
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string out;
        std::string err;
    };
    const std::string& usage = test::usage_line;
    const Case cases[] = {
        {{}, 64, "", usage},
        {{"--"}, 64, "", usage},
        {{"--version"}, 0, "wattrun " WATTRUN_VERSION "\n", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.empty() ? "(none)" : c.args[0]);
        Scratch scratch;
        scratch.write("rapl.csv", "kept\n");
        Launch launch{c.args};
        // Were the device opened, the run would end with status 3 instead.
        launch.env["FAKE_MSR_OPEN_ERRNO"] = "EIO";
        const Result result = run_wattrun(scratch, launch);
        EXPECT_EQ(result.status, c.status);
        EXPECT_EQ(result.out, c.out);
        EXPECT_EQ(result.err, c.err);
        EXPECT_EQ(scratch.read("rapl.csv"), "kept\n");
    }
}

TEST(CommandLine, HelpGoesToStandardOutput)
{
    Scratch scratch;
    const Result result = run_wattrun(scratch, {{"--help"}});
    EXPECT_EQ(result.status, 0);
    EXPECT_TRUE(result.out.starts_with("usage: wattrun [--] COMMAND [ARG]...\n")) << result.out;
    EXPECT_NE(result.out.find("rapl.csv"), std::string::npos);
    EXPECT_EQ(result.err, "");
    EXPECT_FALSE(scratch.exists("rapl.csv"));
}

TEST(CommandLine, HelpEndsWithTheTableOfExitStatuses)
{
    Scratch scratch;
    const Result result = run_wattrun(scratch, {{"--help"}});
    ASSERT_EQ(result.status, 0);
    const auto table = result.out.find("\nExit status:\n");
    ASSERT_NE(table, std::string::npos) << result.out;
    // After the heading: wattrun's own statuses, then a line that introduces the command's exit
    // codes and those codes, each row indented and led by its status, up to the end of the text.
    std::vector<std::vector<std::string>> sections;
    std::istringstream lines(result.out.substr(table + 1));
    for (std::string line; std::getline(lines, line);) {
        if (!line.starts_with("  ")) {
            sections.emplace_back();
            continue;
        }
        std::istringstream words(line);
        std::string status;
        words >> status;
        sections.back().push_back(status);
    }
    const std::vector<std::vector<std::string>> expected = {
        {"0", "1", "2", "3", "64", "77", "127"},
        {"126", "127", "128+N"},
    };
    EXPECT_EQ(sections, expected) << result.out;
}

TEST(CommandLine, OnlyTheFirstWordCanBeAnOption)
{
    Scratch scratch;
    // A leading "--" is skipped; everything after the first word belongs to the command.
    for (const auto& args : {std::vector<std::string>{"--", "sh", "-c", "exit 5", "--help"},
                             std::vector<std::string>{"sh", "-c", "exit 5", "--", "--version"}}) {
        const Result result = run_wattrun(scratch, {args});
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(summary_of(result).exit_code, 5);
    }
    // A first word that looks like an option is one: an unknown one is a wrong command line.
    const Result result = run_wattrun(scratch, {{"--verbose"}});
    EXPECT_EQ(result.status, 64);
}

// --- The device and its registers -------------------------------------------------------------

TEST(Device, OpenFailuresEndTheRunBeforeAnythingStarts)
{
    struct Case {
        const char* open_errno;
        int status;
        std::string err_start;
        std::string hint;
        const char* fault = "";
    };
    const Case cases[] = {
        {"ENOENT", 127, "rdmsr:open: No such file or directory\nTrying to open /dev/cpu/0/msr\n",
         "modprobe msr"},
        {"EACCES", 127, "rdmsr:open: Permission denied\nTrying to open /dev/cpu/0/msr\n",
         "'sudo usermod -aG wattrun $USER'"},
        {"EPERM", 127, "rdmsr:open: Operation not permitted\nTrying to open /dev/cpu/0/msr\n",
         "'sudo setcap cap_sys_rawio=ep"},
        {"ENODEV", 127, "rdmsr:open: No such device\nTrying to open /dev/cpu/0/msr\n",
         "modprobe msr"},
        // A misspelt setting must not leave a test that checks nothing: the device refuses it
        // aloud and fails the open with EINVAL.
        {"EACCESS", 127,
         "fake_msr: unknown FAKE_MSR_OPEN_ERRNO=EACCESS (accepted: ENOENT, EACCES, EPERM, ENXIO, "
         "ENODEV, EIO, or an errno number)\nrdmsr:open: Invalid argument\n",
         ""},
        {"", 127,
         "fake_msr: unknown FAKE_MSR_FAULT=EIO (accepted: eio, short)\n"
         "rdmsr:open: Invalid argument\n",
         "", "EIO"},
        {"ENXIO", 2, "rdmsr: No CPU 0\n", ""},
        {"EIO", 3, "rdmsr: CPU 0 doesn't support MSRs\n", "virtual machine"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.open_errno) + c.fault);
        Scratch scratch;
        scratch.write("rapl.csv", "kept\n");
        Launch launch{{"sh", "-c", "touch started"}};
        launch.env["FAKE_MSR_OPEN_ERRNO"] = c.open_errno;
        launch.env["FAKE_MSR_FAULT"] = c.fault;
        const Result result = run_wattrun(scratch, launch);
        EXPECT_EQ(result.status, c.status);
        EXPECT_EQ(result.out, "");
        EXPECT_TRUE(result.err.starts_with(c.err_start)) << result.err;
        EXPECT_NE(result.err.find(c.hint), std::string::npos) << result.err;
        EXPECT_EQ(scratch.read("rapl.csv"), "kept\n");
        EXPECT_FALSE(scratch.exists("started"));
    }
}

TEST(Device, RegisterFailuresDuringSetUpEndTheRunBeforeTheCommandStarts)
{
    struct Case {
        const char* fault;
        const char* msr;
        std::string hint;
    };
    // No unit register: not a processor with RAPL, or a guest, which the message suggests.
    const std::string no_rapl = "not a processor with RAPL, or a virtual machine";
    const Case cases[] = {
        {"eio", "0x606", no_rapl},
        {"short", "0x606", no_rapl},
        {"eio", "0x614", ""},
        // The package counter is the one counter every processor with RAPL has: without it there
        // is nothing to measure. (A missing cores or memory counter is an absent domain instead.)
        {"eio", "0x611", ""},
        {"short", "0x611", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.fault) + " " + c.msr);
        Scratch scratch;
        Launch launch{{"sh", "-c", "touch started"}};
        launch.env["FAKE_MSR_FAULT"] = c.fault;
        launch.env["FAKE_MSR_FAULT_REG"] = c.msr;
        const Result result = run_wattrun(scratch, launch);
        EXPECT_EQ(result.status, 127);
        // The mode line comes before the first register read.
        EXPECT_EQ(result.out, meter_line);
        EXPECT_TRUE(result.err.starts_with("read_msr():pread: Input/output error\n")) << result.err;
        EXPECT_NE(result.err.find(c.hint), std::string::npos) << result.err;
        EXPECT_FALSE(scratch.exists("rapl.csv"));
        EXPECT_FALSE(scratch.exists("started"));
    }
}

// A register that fails mid-run stops the sampling but not the watch: the rows stay, the command
// is waited for to its end, and the summary covers the time up to the last good sample.
TEST(Device, AFaultMidRunStillWaitsForTheCommandAndSummarisesWhatWasMeasured)
{
    struct Case {
        const char* msr;
        const char* named;
    };
    const Case cases[] = {
        {"0x611", "wattrun: the package energy register 0x611 of CPU 0 could not be read\n"},
        {"0x639", "wattrun: the cores energy register 0x639 of CPU 0 could not be read\n"},
        {"0x619", "wattrun: the memory energy register 0x619 of CPU 0 could not be read\n"},
    };
    for (const auto& [msr, named] : cases) {
        SCOPED_TRACE(msr);
        Scratch scratch;
        Launch launch{{"sh", "-c", "sleep 0.8; exit 4"}, device_at({40, 25, 6})};
        launch.env["FAKE_MSR_FAULT"] = "eio";
        launch.env["FAKE_MSR_FAULT_REG"] = msr;
        launch.env["FAKE_MSR_FAULT_AFTER_MS"] = "350";
        const Result result = run_wattrun(scratch, launch);
        EXPECT_EQ(result.status, 127);
        EXPECT_GE(result.wall_s, 0.8) << "the command was not waited for";
        ASSERT_TRUE(result.out.starts_with(meter_line)) << result.out;
        const Summary summary = summary_of(result);
        EXPECT_EQ(summary.exit_code, 4);
        // The last good sample is the last tick before the fault, 350 ms after the device's open:
        // the tick after it, an interval later and perhaps late by a wake-up, failed (the meter's
        // start may follow the open by another).
        EXPECT_LT(summary.time_s, 0.35);
        EXPECT_GT(summary.time_s, 0.35 - 0.1 - 2 * test::wake_up_slack_s);
        EXPECT_NEAR(summary.energy_j, 40.0 * summary.time_s,
                    test::energy_tolerance_j(40, summary.time_s));

        // A row for each good tick (three on a quiet machine), and no closing row.
        const std::vector<Row> rows = test::parse_trace(scratch.read("rapl.csv"));
        ASSERT_GE(rows.size(), 1U);
        EXPECT_LE(rows.size(),
                  static_cast<std::size_t>(
                      (summary.time_s + test::printed_rounding(summary.time_s)) / 0.1));
        expect_rows_at(rows, {40, 25, 6});
        EXPECT_NEAR(rows.back()[0], 40.0,
                    test::power_tolerance_w(40, test::interval_of_row(rows, rows.size() - 1)));
        EXPECT_DOUBLE_EQ(rows.back()[4], summary.time_s);
        char stopped[160];
        std::snprintf(stopped, sizeof stopped,
                      "wattrun: the measurement stopped early, after %g s, when a register could "
                      "not be read: the summary covers only that time\n",
                      summary.time_s);
        EXPECT_EQ(result.err,
                  "read_msr():pread: Input/output error\n" + std::string(named) + stopped);
    }
}

TEST(Device, AfterAFaultMidRunSignalsStillReachTheCommand)
{
    Scratch scratch;
    Launch launch{{"sh", "-c", "echo $$ > pid.tmp && mv pid.tmp pid && exec sleep 30"}};
    launch.env["FAKE_MSR_FAULT"] = "eio";
    launch.env["FAKE_MSR_FAULT_REG"] = "0x611";
    launch.env["FAKE_MSR_FAULT_AFTER_MS"] = "150";
    launch.while_running = [&scratch](pid_t wattrun) {
        // Past the failed tick, whose line wattrun writes at once.
        ASSERT_TRUE(test::eventually(
            [&] { return scratch.read(".stderr").find("read_msr():pread") != std::string::npos; },
            10));
        kill(wattrun, SIGTERM);
    };
    const Result result = run_wattrun(scratch, launch);
    // A signal wattrun received ends it by that signal after the summary, as on any other run.
    EXPECT_EQ(result.signal, SIGTERM) << result.err;
    EXPECT_LT(result.wall_s, 5.0);
    EXPECT_EQ(summary_of(result).exit_code, 128 + SIGTERM);
    EXPECT_NE(result.err.find("wattrun: the measurement stopped early"), std::string::npos)
        << result.err;
}

// --- The trace file ---------------------------------------------------------------------------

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

// --- Signals and descriptors ------------------------------------------------------------------

pid_t pid_in(const Scratch& scratch)
{
    const std::string text = scratch.read("pid");
    return text.empty() ? -1 : static_cast<pid_t>(std::stol(text));
}

bool alive(pid_t pid)
{
    return pid > 0 && (kill(pid, 0) == 0 || errno != ESRCH);
}

// Ends wattrun's whole job with SIGKILL should wattrun still run after `seconds`, so that a hang
// fails the test instead of stalling it.
void kill_job_if_running_after(pid_t wattrun, double seconds)
{
    const bool ended = test::eventually(
        [wattrun] {
            siginfo_t info{};
            return waitid(P_PID, static_cast<id_t>(wattrun), &info,
                          WEXITED | WNOHANG | WNOWAIT) == 0 &&
                   info.si_pid == wattrun;
        },
        seconds);
    if (!ended) {
        kill(-wattrun, SIGKILL);
    }
}

// Whether wattrun has written the first tick's row to the trace in `scratch`.
bool first_tick_written(const Scratch& scratch)
{
    return !test::parse_trace(scratch.read("rapl.csv")).empty();
}

// The command writes its pid and sleeps; the test signals once the command runs.
Launch sleeper(std::function<void(pid_t wattrun, pid_t command)> signal_them, const Scratch& s)
{
    Launch launch{{"sh", "-c", "echo $$ > pid.tmp && mv pid.tmp pid && exec sleep 30"}};
    launch.while_running = [signal_them, &s](pid_t wattrun) {
        ASSERT_TRUE(test::eventually([&] { return pid_in(s) > 0; }, 10));
        // Past the first tick, so that the signal meets the running loop.
        ASSERT_TRUE(test::eventually([&] { return first_tick_written(s); }, 10));
        signal_them(wattrun, pid_in(s));
    };
    return launch;
}

// A signal that would end wattrun, sent to it alone (kill, a closed terminal, a CI time limit,
// timeout -s INT), is passed on to the command; once the command has ended of it, wattrun prints
// the summary and then ends by the same signal, so that its caller knows the run was stopped.
TEST(Signals, ASignalSentToWattrunIsPassedOnAndEndsItAfterTheSummary)
{
    for (const int signal_number :
         {SIGTERM, SIGHUP, SIGINT, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM, SIGRTMIN + 3}) {
        SCOPED_TRACE(strsignal(signal_number));
        Scratch scratch;
        const Launch launch = sleeper(
            [signal_number](pid_t wattrun, pid_t) {
                kill(wattrun, signal_number);
                kill_job_if_running_after(wattrun, 5);
            },
            scratch);
        const Result result = run_wattrun(scratch, launch);
        EXPECT_EQ(result.signal, signal_number) << result.err;
        EXPECT_EQ(result.err, "");
        const Summary summary = summary_of(result);
        EXPECT_EQ(summary.exit_code, 128 + signal_number);
        EXPECT_GT(summary.time_s, 0.1);
        EXPECT_LT(result.wall_s, 5.0);
        EXPECT_FALSE(alive(pid_in(scratch))) << "the command was left running";
        // The first tick's row and the closing sample's, or one row of both where the signal
        // came within a sliver of the tick: the trace ends at the summary's time.
        const std::vector<Row> rows = test::parse_trace(scratch.read("rapl.csv"));
        ASSERT_GE(rows.size(), 1U);
        EXPECT_DOUBLE_EQ(rows.back()[4], summary.time_s);
    }
}

TEST(Signals, AnInterruptOfTheWholeJobEndsTheCommandAndWattrunAfterTheSummary)
{
    for (const int signal_number : {SIGINT, SIGQUIT, SIGTERM}) {
        SCOPED_TRACE(strsignal(signal_number));
        Scratch scratch;
        const Launch launch = sleeper(
            [signal_number](pid_t wattrun, pid_t) { kill(-wattrun, signal_number); }, scratch);
        const Result result = run_wattrun(scratch, launch);
        EXPECT_EQ(result.signal, signal_number) << result.err;
        EXPECT_EQ(summary_of(result).exit_code, 128 + signal_number);
        EXPECT_LT(result.wall_s, 5.0);
    }
}

// A signal that reaches the command alone (a kill aimed at it, its own crash) is the command's
// business: wattrun reports its exit code and ends with 0, as it always has.
TEST(Signals, ACommandKilledAloneLeavesWattrunsStatusAtZero)
{
    for (const int signal_number : {SIGINT, SIGTERM, SIGKILL}) {
        SCOPED_TRACE(strsignal(signal_number));
        Scratch scratch;
        const Launch launch = sleeper(
            [signal_number](pid_t, pid_t command) { kill(command, signal_number); }, scratch);
        const Result result = run_wattrun(scratch, launch);
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(summary_of(result).exit_code, 128 + signal_number);
    }
}

TEST(Signals, TheCommandStartsWithTheCallersMaskAndNoMeterDescriptor)
{
    Scratch scratch;
    // The caller blocks SIGUSR1; the command gets that mask, and not the runner's.
    Launch status{{"grep", "-E", "^Sig(Blk|Ign)", "/proc/self/status"}};
    status.before_exec = [] {
        sigset_t usr1;
        sigemptyset(&usr1);
        sigaddset(&usr1, SIGUSR1);
        sigprocmask(SIG_SETMASK, &usr1, nullptr);
    };
    const Result masks = run_wattrun(scratch, status);
    ASSERT_EQ(masks.status, 0) << masks.err;
    EXPECT_NE(masks.out.find("SigBlk:\t0000000000000200\nSigIgn:\t0000000000000000\n"),
              std::string::npos)
        << masks.out;

    const Result fds = run_wattrun(scratch, {{"ls", "-l", "/proc/self/fd"}});
    ASSERT_EQ(fds.status, 0) << fds.err;
    EXPECT_EQ(fds.out.find("fake-msr"), std::string::npos) << fds.out;
    EXPECT_EQ(fds.out.find("rapl.csv"), std::string::npos) << fds.out;
}

TEST(Signals, ACommandThatStopsAndContinuesIsStillWatched)
{
    Scratch scratch;
    Launch launch{{"sh", "-c", "echo $$ > pid.tmp && mv pid.tmp pid && sleep 0.6"}};
    launch.while_running = [&scratch](pid_t) {
        ASSERT_TRUE(test::eventually([&] { return pid_in(scratch) > 0; }, 10));
        kill(pid_in(scratch), SIGSTOP);
        usleep(200000);
        kill(pid_in(scratch), SIGCONT);
    };
    const Result result = run_wattrun(scratch, launch);
    EXPECT_EQ(result.status, 0) << result.err;
    const Summary summary = summary_of(result);
    EXPECT_EQ(summary.exit_code, 0);
    EXPECT_GT(summary.time_s, 0.6);
}

TEST(Launch, AFailedForkIsReported)
{
    Scratch scratch;
    chmod(scratch.dir().c_str(), 0777);
    Launch launch{{"true"}};
    // The leak checker of a sanitized build needs a thread at exit, which the limit forbids too.
    launch.env["ASAN_OPTIONS"] = "verify_asan_link_order=0:detect_leaks=0";
    launch.before_exec = [] {
        // Leave root first: root may always fork. The process limit then stops wattrun's fork,
        // and only that, since exec is not counted against it.
        if (geteuid() == 0) {
            test::become_nobody(252);
        }
        const rlimit none{0, 0};
        setrlimit(RLIMIT_NPROC, &none);
    };
    const Result result = run_wattrun(scratch, launch);
    if (result.status == test::exec_failed) {
        GTEST_SKIP() << "wattrun cannot be run as nobody from " << WATTRUN_BIN;
    }
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, meter_line);
    EXPECT_EQ(result.err,
              "fork failed\nwattrun: cannot start 'true': Resource temporarily unavailable\n");
}

// --- Hostile surroundings ---------------------------------------------------------------------

// Starts `argv` with standard input from `in` (-1: /dev/null) and output to /dev/null.
pid_t spawn(const std::vector<const char*>& argv, int in = -1)
{
    const pid_t pid = fork();
    if (pid == 0) {
        const int null = open("/dev/null", O_RDWR);
        dup2(in >= 0 ? in : null, STDIN_FILENO);
        dup2(null, STDOUT_FILENO);
        std::vector<char*> args;
        for (const char* arg : argv) {
            args.push_back(const_cast<char*>(arg));  // NOLINT: execv's old signature
        }
        args.push_back(nullptr);
        execv(args[0], args.data());
        _exit(127);
    }
    return pid;
}

void reap(pid_t pid)
{
    int ignored = 0;
    while (pid > 0 && waitpid(pid, &ignored, 0) < 0 && errno == EINTR) {
    }
}

// `for f in *.bin; do wattrun ./decode "$f"; done` interrupted with Ctrl-C: bash goes on with the
// loop when the job it waited for ended normally, and stops when it ended by the interrupt.
TEST(Signals, AShellLoopStopsAtCtrlC)
{
    Scratch scratch;
    Launch launch{{"-c", R"(for i in 1 2 3; do "$0" sleep 3; echo "$i" >> ran; done)",
                   WATTRUN_BIN}};
    launch.program = "/bin/bash";
    launch.while_running = [&scratch](pid_t shell) {
        ASSERT_TRUE(test::eventually([&] { return !scratch.read("rapl.csv").empty(); }, 10));
        kill(-shell, SIGINT);  // the terminal's Ctrl-C, to the whole job
        kill_job_if_running_after(shell, 10);
    };
    const Result result = run_wattrun(scratch, launch);
    EXPECT_EQ(result.signal, SIGINT);
    EXPECT_FALSE(scratch.exists("ran")) << "the loop went on after Ctrl-C";
    EXPECT_EQ(summary_of(result).exit_code, 130);
    EXPECT_LT(result.wall_s, 3.0);
}

// Ctrl-C typed on wattrun's terminal: the kernel sends it to the whole foreground job (si_code
// SI_KERNEL), so wattrun leaves it to the command and does not send it a second time. A command
// that has left the job (setsid) shows it: it runs on to its end, and then wattrun ends by the
// interrupt it received.
TEST(Signals, CtrlCOnTheTerminalIsLeftToTheCommand)
{
    const int terminal = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(terminal, 0);
    ASSERT_EQ(grantpt(terminal), 0);
    ASSERT_EQ(unlockpt(terminal), 0);
    const std::string terminal_name = ptsname(terminal);
    Scratch scratch;
    // setsid -c makes wattrun a session leader whose controlling terminal is its standard input.
    Launch launch{{"-w", "-c", WATTRUN_BIN, "setsid", "sh", "-c",
                   "echo $$ > pid.tmp && mv pid.tmp pid && sleep 0.6"}};
    launch.program = "/usr/bin/setsid";
    launch.before_exec = [&terminal_name] {
        const int in = open(terminal_name.c_str(), O_RDWR | O_NOCTTY);
        if (in < 0 || dup2(in, STDIN_FILENO) < 0) {
            _exit(252);
        }
    };
    launch.while_running = [&scratch, terminal](pid_t) {
        ASSERT_TRUE(test::eventually([&] { return pid_in(scratch) > 0; }, 10));
        ASSERT_TRUE(test::eventually([&] { return first_tick_written(scratch); }, 10));
        ASSERT_EQ(write(terminal, "\x03", 1), 1);  // Ctrl-C
    };
    const Result result = run_wattrun(scratch, launch);
    close(terminal);
    EXPECT_NE(result.status, 0) << "setsid -w passes on how wattrun ended";
    const Summary summary = summary_of(result);
    EXPECT_EQ(summary.exit_code, 0) << "the terminal's interrupt was sent to the command again";
    EXPECT_GT(summary.time_s, 0.6);
}

// A parent that sets a time limit with alarm() and execs wattrun: the alarm comes to wattrun.
TEST(Signals, AnAlarmInheritedAcrossExecEndsTheCommandAndThenWattrun)
{
    Scratch scratch;
    Launch launch = sleeper([](pid_t, pid_t) {}, scratch);
    launch.before_exec = [] { alarm(1); };
    const Result result = run_wattrun(scratch, launch);
    const bool left_running = alive(pid_in(scratch));
    if (left_running) {
        kill(pid_in(scratch), SIGKILL);
    }
    EXPECT_FALSE(left_running) << "the command was left running";
    EXPECT_EQ(result.signal, SIGALRM);
    EXPECT_EQ(summary_of(result).exit_code, 128 + SIGALRM);
    EXPECT_LT(result.wall_s, 5.0);
}

// timeout --foreground signals its command alone: a kill's SIGINT, not the terminal's.
TEST(Signals, TimeoutsInterruptReachesTheCommand)
{
    Scratch scratch;
    Launch launch{{"--foreground", "-s", "INT", "0.3", WATTRUN_BIN, "sleep", "30"}};
    launch.program = "/usr/bin/timeout";
    launch.while_running = [](pid_t timeout) { kill_job_if_running_after(timeout, 5); };
    const Result result = run_wattrun(scratch, launch);
    EXPECT_EQ(result.status, 124) << "timeout's status for a command it timed out";
    EXPECT_EQ(summary_of(result).exit_code, 130);
    EXPECT_LT(result.wall_s, 5.0);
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
        ASSERT_TRUE(test::eventually([&] { return test::parse_trace(first.read("rapl.csv")).size() >= 2; }, 10));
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

// `wattrun no-such-cmd >&- 2>&-`: the device and the trace must not take the free standard numbers,
// or the child's message on "standard error" lands in rapl.csv.
TEST(Descriptors, ClosedStandardDescriptorsKeepTheTraceClean)
{
    for (const std::vector<int>& closed : {std::vector<int>{1, 2}, std::vector<int>{0, 2}}) {
        SCOPED_TRACE("closed: " + std::to_string(closed[0]) + " " + std::to_string(closed[1]));
        Scratch scratch;
        Launch launch{{"no-such-command-here"}};
        launch.before_exec = [closed] {
            for (const int fd : closed) {
                close(fd);
            }
        };
        const Result result = run_wattrun(scratch, launch);
        EXPECT_EQ(result.status, 0);
        const std::string trace = scratch.read("rapl.csv");
        EXPECT_TRUE(test::only_complete_rows(trace));
        EXPECT_EQ(test::parse_trace(trace).size(), 1U);
        if (closed[0] == 0) {
            EXPECT_EQ(summary_of(result).exit_code, 127);
        }
    }
}

TEST(Summary, ThatCannotBeWrittenIsReported)
{
    Scratch scratch;
    Launch launch{{"true"}};
    launch.before_exec = [] {
        const int full = open("/dev/full", O_WRONLY);
        if (full < 0 || dup2(full, STDOUT_FILENO) < 0) {
            _exit(252);
        }
    };
    const Result result = run_wattrun(scratch, launch);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err,
              "wattrun: cannot write the summary to standard output: No space left on device\n");
}

// `wattrun cmd | head -n 1`: the reader has what it wanted, and nobody wants a word about it.
TEST(Summary, AReaderThatGoesAwayEndsWattrunSilently)
{
    Scratch scratch;
    int pipe_ends[2];
    ASSERT_EQ(pipe(pipe_ends), 0);
    const pid_t reader = spawn({"/usr/bin/head", "-n", "1"}, pipe_ends[0]);
    close(pipe_ends[0]);
    Launch launch{{"sleep", "0.3"}};
    launch.before_exec = [&pipe_ends] {
        dup2(pipe_ends[1], STDOUT_FILENO);
        close(pipe_ends[1]);
    };
    const Result result = run_wattrun(scratch, launch);
    close(pipe_ends[1]);
    kill(reader, SIGKILL);
    reap(reader);
    EXPECT_EQ(result.signal, SIGPIPE);
    EXPECT_EQ(result.err, "");
    EXPECT_GT(result.wall_s, 0.3);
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
