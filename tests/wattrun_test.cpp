// End-to-end tests: the shipped binary against the simulated msr device, judged by what a user
// sees: standard output, standard error, the exit status and rapl.csv.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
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

// Every row but the closing one (which may cover only a millisecond or two) shows the simulated
// watts in its columns. A row divides counts by the meter's own interval, whose ends are clock
// reads that follow each sample's register reads: a loaded machine that preempts wattrun between
// the two moves a few milliseconds' energy from one row to the next. So a row is held to 10%,
// which still tells every column from the others; the summary, which no such shift changes, is
// held to 1% by the tests.
void expect_rows_at(const std::vector<Row>& rows, const Watts& w)
{
    for (std::size_t i = 0; i + 1 < rows.size(); ++i) {
        EXPECT_NEAR(rows[i][0], w.pkg, 0.1 * w.pkg) << "row " << i;
        EXPECT_NEAR(rows[i][1], w.pp0, 0.1 * w.pp0) << "row " << i;
        EXPECT_EQ(rows[i][2], 0.0) << "row " << i;
        EXPECT_NEAR(rows[i][3], w.dram, 0.1 * w.dram) << "row " << i;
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

// The summary's time spans the command's whole run, and the closing sample follows its end
// within 15 ms instead of waiting for the next tick.
void expect_time_spans_the_command(const Scratch& scratch, const Summary& summary)
{
    long long ran_from_ns = 0;
    long long ran_to_ns = 0;
    std::istringstream(scratch.read(".ran")) >> ran_from_ns >> ran_to_ns;
    ASSERT_GT(ran_to_ns, 0) << "the command did not note its run";
    const Window window = window_of(scratch.read(".reads"));
    EXPECT_LT(window.opened_ns, ran_from_ns);
    EXPECT_GT(window.closed_ns, ran_to_ns);
    EXPECT_LT(window.closed_ns - ran_to_ns, 15000000) << "the closing sample came late";
    EXPECT_NEAR(summary.time_s, static_cast<double>(window.closed_ns - window.opened_ns) / 1e9,
                0.001);
    EXPECT_GT(summary.time_s, static_cast<double>(ran_to_ns - ran_from_ns) / 1e9);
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
    EXPECT_NEAR(summary.power_w, 40.0, 0.4);
    expect_time_spans_the_command(scratch, summary);
    EXPECT_NEAR(summary.energy_j, 40.0 * summary.time_s, 0.4);
    EXPECT_NEAR(summary.energy_j, logged_package_joules(scratch.read(".reads")),
                1e-5 * summary.energy_j);

    const std::vector<Row> rows = test::parse_trace(scratch.read("rapl.csv"));
    // A tick every 100 ms or more, and the closing sample.
    ASSERT_GE(rows.size(), 10U);
    ASSERT_LE(rows.size(), static_cast<std::size_t>(summary.time_s / 0.1) + 1);
    expect_rows_at(rows, {40, 25, 6});
    double previous_s = 0;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const Row& row = rows[i];
        ASSERT_FALSE(std::isnan(row[0])) << "row " << i << " is not five numbers";
        EXPECT_EQ(row[2], 0.0) << "row " << i;
        if (i + 1 < rows.size()) {
            EXPECT_GE(row[4] - previous_s, 0.1) << "row " << i << " came early";
        }
        EXPECT_GT(row[4], previous_s) << "row " << i;
        previous_s = row[4];
    }
    EXPECT_DOUBLE_EQ(rows.back()[4], summary.time_s);
}

TEST(Run, ShortCommandsEndTheMeasurementWhenTheyEnd)
{
    struct Case {
        const char* seconds;
        std::size_t rows;
    };
    for (const Case& c : {Case{"0", 1}, Case{"0.05", 1}, Case{"0.25", 3}}) {
        SCOPED_TRACE(c.seconds);
        Scratch scratch;
        const Result result = run_wattrun(scratch, timed_sleep(scratch, c.seconds));
        ASSERT_EQ(result.status, 0) << result.err;
        const Summary summary = summary_of(result);
        expect_time_spans_the_command(scratch, summary);
        EXPECT_FALSE(std::isnan(summary.power_w));
        EXPECT_EQ(test::parse_trace(scratch.read("rapl.csv")).size(), c.rows);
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
        // A Skylake-SP: its unit register says 2^-14 J, its memory counter counts 2^-16 J.
        {"a server's memory counted in its own unit",
         {{"FAKE_MSR_UNIT", "0xA0E03"}, {"FAKE_MSR_CPU_MODEL", "0x55"}},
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
        EXPECT_NEAR(summary.power_w, 40.0, 0.4);
        const uint64_t counts = test::package_counts(scratch.read(".reads"), 40).modular;
        EXPECT_NEAR(summary.energy_j, static_cast<double>(counts) * c.pkg_joules_per_count,
                    1e-5 * summary.energy_j);
        const std::vector<Row> rows = test::parse_trace(scratch.read("rapl.csv"));
        ASSERT_GE(rows.size(), 5U);
        expect_rows_at(rows, {40, 25, 6});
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
    EXPECT_NEAR(summary.power_w, 40.0, 0.4);
    for (const Row& row : test::parse_trace(scratch.read("rapl.csv"))) {
        EXPECT_GT(row[4], 0.0);
        EXPECT_LT(row[4], 0.5);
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

const std::string empty_rapl_warning =
    "wattrun: warning: this processor or virtual machine reports no RAPL energy (its unit "
    "register reads 0): the readings will be zero or meaningless\n";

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
        EXPECT_NEAR(summary.power_w, c.watts, 0.01 * c.watts + 4.0 * c.joules_per_count);
        const std::vector<Row> rows = test::parse_trace(scratch.read("rapl.csv"));
        ASSERT_GE(rows.size(), 3U);
        for (std::size_t i = 0; i + 1 < rows.size(); ++i) {
            EXPECT_NEAR(rows[i][0], c.watts, 0.1 * c.watts + 10.0 * c.joules_per_count);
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
    const std::string usage = "usage: wattrun [--] COMMAND [ARG]...\n";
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
        {"0", "1", "2", "3", "64", "127"},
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
    // Any other first word is a command, even one that looks like an option.
    const Result result = run_wattrun(scratch, {{"--verbose"}});
    EXPECT_EQ(summary_of(result).exit_code, 127);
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
    // No unit register: not an Intel processor with RAPL, or a guest, which the message suggests.
    const std::string no_rapl = "not an Intel processor with RAPL, or a virtual machine";
    const Case cases[] = {
        {"eio", "0x606", no_rapl},
        {"short", "0x606", no_rapl},
        {"eio", "0x614", ""},
        {"eio", "0x619", ""},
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

TEST(Device, AFaultMidRunKeepsTheRowsAlreadyWritten)
{
    Scratch scratch;
    Launch launch{{"sleep", "1"}, device_at({40, 25, 6})};
    launch.env["FAKE_MSR_FAULT"] = "eio";
    launch.env["FAKE_MSR_FAULT_REG"] = "0x611";
    launch.env["FAKE_MSR_FAULT_AFTER_MS"] = "350";
    const Result result = run_wattrun(scratch, launch);
    EXPECT_EQ(result.status, 127);
    EXPECT_EQ(result.out, meter_line);
    EXPECT_EQ(result.err, "read_msr():pread: Input/output error\n");
    const std::vector<Row> rows = test::parse_trace(scratch.read("rapl.csv"));
    ASSERT_EQ(rows.size(), 3U);
    EXPECT_NEAR(rows[2][0], 40.0, 4.0);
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
        EXPECT_NEAR(summary.power_w, 40.0, 0.4);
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

// The command writes its pid and sleeps; the test signals once the command runs.
Launch sleeper(std::function<void(pid_t wattrun, pid_t command)> signal_them, const Scratch& s)
{
    Launch launch{{"sh", "-c", "echo $$ > pid.tmp && mv pid.tmp pid && exec sleep 30"}};
    launch.while_running = [signal_them, &s](pid_t wattrun) {
        ASSERT_TRUE(test::eventually([&] { return pid_in(s) > 0; }, 10));
        // Past the first tick, so that the signal meets the running loop.
        usleep(150000);
        signal_them(wattrun, pid_in(s));
    };
    return launch;
}

TEST(Signals, TerminationSentToWattrunIsPassedOnToTheCommand)
{
    for (const int signal_number : {SIGTERM, SIGHUP}) {
        SCOPED_TRACE(strsignal(signal_number));
        Scratch scratch;
        const Launch launch = sleeper(
            [signal_number](pid_t wattrun, pid_t) { kill(wattrun, signal_number); }, scratch);
        const Result result = run_wattrun(scratch, launch);
        EXPECT_EQ(result.status, 0) << result.err;
        const Summary summary = summary_of(result);
        EXPECT_EQ(summary.exit_code, 128 + signal_number);
        EXPECT_GT(summary.time_s, 0.1);
        EXPECT_LT(result.wall_s, 5.0);
        EXPECT_FALSE(alive(pid_in(scratch))) << "the command was left running";
        EXPECT_GE(test::parse_trace(scratch.read("rapl.csv")).size(), 2U);
    }
}

TEST(Signals, TerminalInterruptsEndTheCommandAndNotTheSummary)
{
    for (const int signal_number : {SIGINT, SIGQUIT}) {
        SCOPED_TRACE(strsignal(signal_number));
        Scratch scratch;
        // The terminal sends Ctrl-C to the whole foreground process group; sent to wattrun alone
        // first, it must not end the run either.
        const Launch launch = sleeper(
            [signal_number](pid_t wattrun, pid_t command) {
                kill(wattrun, signal_number);
                usleep(50000);
                EXPECT_TRUE(alive(command));
                kill(-wattrun, signal_number);
            },
            scratch);
        const Result result = run_wattrun(scratch, launch);
        EXPECT_EQ(result.status, 0) << result.err;
        const Summary summary = summary_of(result);
        EXPECT_EQ(summary.exit_code, 128 + signal_number);
        EXPECT_LT(result.wall_s, 5.0);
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

}  // namespace
