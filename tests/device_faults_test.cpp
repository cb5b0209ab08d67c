// End-to-end tests of the msr device's failures: an open that fails, a register that cannot be
// read while the meter is set up, and one that fails mid-run, which stops the sampling but not the
// watch over the command.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdio>
#include <string>
#include <vector>

#include "harness.h"

namespace {

using test::device_at;
using test::expect_rows_at;
using test::Launch;
using test::meter_line;
using test::Result;
using test::Row;
using test::Scratch;
using test::Summary;
using test::summary_of;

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

}  // namespace
