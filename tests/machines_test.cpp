// The shipped binary on the machines it supports, each simulated whole (processor, topology,
// registers), against the simulated device's ground truth: which CPUs it reads for each register,
// the columns of every row, and the summary's energy from the counters the device logged.
#include <gtest/gtest.h>
#include <signal.h>

#include <cmath>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "harness.h"

namespace {

using test::Launch;
using test::Result;
using test::Row;
using test::Scratch;

constexpr unsigned intel_pkg = 0x611;
constexpr unsigned intel_pp0 = 0x639;
constexpr unsigned intel_dram = 0x619;
constexpr unsigned amd_pkg = 0xC001029B;
constexpr unsigned amd_core = 0xC001029A;

// The watts each package draws: the simulated device's defaults.
constexpr double pkg_w = 40;
constexpr double pp0_w = 25;
constexpr double dram_w = 6;

struct Machine {
    const char* name;
    std::map<std::string, std::string> env;
    double pkg_joules_per_count;
    // What the columns must show: the whole machine's watts, 0 where the domain is absent.
    double pkg_w;
    double pp0_w;
    double dram_w;
    // The CPUs the meter must read each energy register on, and no other.
    std::map<unsigned, std::set<unsigned>> cpus_read;
};

std::set<unsigned> cpus_from(unsigned first, unsigned last)
{
    std::set<unsigned> cpus;
    for (unsigned cpu = first; cpu <= last; ++cpu) {
        cpus.insert(cpu);
    }
    return cpus;
}

const Machine machines[] = {
    // Haswell client, the default: all four counters, one package. Eight CPUs, CPU 0 read.
    {"IntelOnePackage",
     {},
     1.0 / 65536,
     pkg_w,
     pp0_w,
     dram_w,
     {{intel_pkg, {0}}, {intel_pp0, {0}}, {intel_dram, {0}}}},
    {"SandyBridgeClientWithoutMemoryCounter",
     {{"FAKE_MSR_CPU_MODEL", "0x2A"}},
     1.0 / 65536,
     pkg_w,
     pp0_w,
     0,
     {{intel_pkg, {0}}, {intel_pp0, {0}}, {intel_dram, {}}}},
    // Skylake-SP: no cores counter, memory in its fixed 2^-16 J against the 2^-14 J of the unit
    // register. Package 1's first CPU is 4.
    {"TwoPackageXeonScalable",
     {{"FAKE_MSR_CPU_MODEL", "0x55"}, {"FAKE_MSR_UNIT", "0xA0E03"}, {"FAKE_MSR_PACKAGES", "2"}},
     1.0 / 16384,
     2 * pkg_w,
     0,
     2 * dram_w,
     {{intel_pkg, {0, 4}}, {intel_pp0, {}}, {intel_dram, {0, 4}}}},
    // Cascade Lake-AP: two dies a package, each with counters of its own, read one by one.
    {"CascadeLakeApTwoDiesAPackage",
     {{"FAKE_MSR_CPU_MODEL", "0x55"},
      {"FAKE_MSR_UNIT", "0xA0E03"},
      {"FAKE_MSR_PACKAGES", "2"},
      {"FAKE_MSR_DIES", "2"}},
     1.0 / 16384,
     2 * pkg_w,
     0,
     2 * dram_w,
     {{intel_pkg, {0, 4, 8, 12}}, {intel_pp0, {}}, {intel_dram, {0, 4, 8, 12}}}},
    // Zen 2 (Ryzen 3000): the package counter once, the cores counter on the first thread of
    // each of the eight cores (CPUs 0-7; 8-15 are their siblings).
    {"AmdZen2OnePackage",
     {{"FAKE_MSR_CPU_VENDOR", "AuthenticAMD"},
      {"FAKE_MSR_CPU_FAMILY", "0x17"},
      {"FAKE_MSR_CPU_MODEL", "0x71"},
      {"FAKE_MSR_CORES", "8"}},
     1.0 / 65536,
     pkg_w,
     pp0_w,
     0,
     {{amd_pkg, {0}}, {amd_core, cpus_from(0, 7)}, {intel_pkg, {}}}},
    // Zen 4 (Genoa): two packages of eight core complexes, which die_id names; the package
    // counter once a package, never once a complex. 64-bit counters past 2^32, and a unit
    // register whose power field reads 0.
    {"AmdZen4TwoPackagesOfEightComplexes",
     {{"FAKE_MSR_CPU_VENDOR", "AuthenticAMD"},
      {"FAKE_MSR_CPU_FAMILY", "0x19"},
      {"FAKE_MSR_CPU_MODEL", "0x11"},
      {"FAKE_MSR_UNIT", "0xA1000"},
      {"FAKE_MSR_COUNTER_BITS", "64"},
      {"FAKE_MSR_PKG_START", "0x2FFFFFF00"},
      {"FAKE_MSR_PP0_START", "0x1FFFFFFFF"},
      {"FAKE_MSR_PACKAGES", "2"},
      {"FAKE_MSR_DIES", "8"},
      {"FAKE_MSR_CORES", "2"}},
     1.0 / 65536,
     2 * pkg_w,
     2 * pp0_w,
     0,
     {{amd_pkg, {0, 16}}, {amd_core, cpus_from(0, 31)}}},
    {"HygonDhyana",
     {{"FAKE_MSR_CPU_VENDOR", "HygonGenuine"}, {"FAKE_MSR_CPU_FAMILY", "0x18"}},
     1.0 / 65536,
     pkg_w,
     pp0_w,
     0,
     {{amd_pkg, {0}}, {amd_core, cpus_from(0, 3)}}},
    // Silvermont (Bay Trail): an energy field of 5 means 2^5 uJ, not 2^-5 J. No memory counter.
    {"AtomSilvermont",
     {{"FAKE_MSR_CPU_MODEL", "0x37"},
      {"FAKE_MSR_UNIT", "0xA0505"},
      {"FAKE_MSR_PKG_W", "4"},
      {"FAKE_MSR_PP0_W", "2.5"}},
     32e-6,
     4,
     2.5,
     0,
     {{intel_pkg, {0}}, {intel_pp0, {0}}, {intel_dram, {}}}},
};

// The summary's energy as the counters that `msr` names advanced over the meter's window: on
// every CPU read, the differences modulo 2^32 from the second priming read on.
double logged_joules(const std::string& log, unsigned msr, double joules_per_count)
{
    std::map<unsigned, std::vector<uint64_t>> reads_by_cpu;
    for (const auto& read : test::parse_read_log(log)) {
        if (read.msr == msr) {
            reads_by_cpu[read.cpu].push_back(read.value);
        }
    }
    uint64_t counts = 0;
    for (const auto& [cpu, reads] : reads_by_cpu) {
        for (std::size_t i = 2; i < reads.size(); ++i) {
            counts += static_cast<uint32_t>(reads[i] - reads[i - 1]);
        }
    }
    return static_cast<double>(counts) * joules_per_count;
}

std::set<unsigned> cpus_that_read(const std::string& log, unsigned msr)
{
    std::set<unsigned> cpus;
    for (const auto& read : test::parse_read_log(log)) {
        if (read.msr == msr) {
            cpus.insert(read.cpu);
        }
    }
    return cpus;
}

void expect_column(const std::vector<Row>& rows, std::size_t column, double watts)
{
    // Every row but the closing one, within what its interval allows (timing.h), as in
    // run_test.cpp; an absent domain is 0. The coarsest unit of these machines is 2^-14 J.
    for (std::size_t i = 0; i + 1 < rows.size(); ++i) {
        if (watts == 0) {
            EXPECT_EQ(rows[i][column], 0.0) << "row " << i << " column " << column + 1;
        } else {
            EXPECT_NEAR(rows[i][column], watts,
                        test::power_tolerance_w(watts, test::interval_of_row(rows, i), 1.0 / 16384))
                << "row " << i << " column " << column + 1;
        }
    }
}

class Machines : public ::testing::TestWithParam<Machine> {};

TEST_P(Machines, ColumnsAndSummaryAreTheWholeMachines)
{
    const Machine& machine = GetParam();
    Scratch scratch;
    // The command looks at its own descriptors: no device of any CPU reaches it.
    Launch launch{{"sh", "-c", "ls -l /proc/self/fd; sleep 0.5"}, machine.env};
    launch.env["FAKE_MSR_LOG"] = scratch.path(".reads");
    const Result result = run_wattrun(scratch, launch);

    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, "");
    EXPECT_TRUE(result.out.starts_with(test::meter_line)) << result.out;
    EXPECT_EQ(result.out.find("fake-msr"), std::string::npos) << result.out;
    const std::string log = scratch.read(".reads");
    for (const auto& [msr, cpus] : machine.cpus_read) {
        EXPECT_EQ(cpus_that_read(log, msr), cpus) << "register 0x" << std::hex << msr;
    }

    const test::Summary summary = test::summary_of(result);
    EXPECT_NEAR(
        summary.power_w, machine.pkg_w,
        test::power_tolerance_w(machine.pkg_w, summary.time_s, machine.pkg_joules_per_count));
    const unsigned pkg_msr = machine.cpus_read.contains(amd_pkg) ? amd_pkg : intel_pkg;
    EXPECT_NEAR(summary.energy_j, logged_joules(log, pkg_msr, machine.pkg_joules_per_count),
                1e-5 * summary.energy_j);

    const std::vector<Row> rows = test::parse_trace(scratch.read("rapl.csv"));
    ASSERT_GE(rows.size(), test::fewest_ticks(0.5, 0.1));
    expect_column(rows, 0, machine.pkg_w);
    expect_column(rows, 1, machine.pp0_w);
    expect_column(rows, 2, 0);
    expect_column(rows, 3, machine.dram_w);
}

INSTANTIATE_TEST_SUITE_P(Supported, Machines, ::testing::ValuesIn(machines),
                         [](const auto& test_info) { return std::string(test_info.param.name); });

const std::map<std::string, std::string> two_package_server = {{"FAKE_MSR_CPU_MODEL", "0x55"},
                                                               {"FAKE_MSR_PACKAGES", "2"}};

// An AMD part without the "rapl" flag (a guest that hides it, or a pre-Zen part) is tried as any
// other processor without AMD's RAPL is: its Intel unit register fails, with the hint.
TEST(Machines, AnAmdProcessorWithoutTheRaplFlagGetsTheNoRaplHint)
{
    Scratch scratch;
    const Result result = run_wattrun(scratch, {{"true"},
                                                {{"FAKE_MSR_CPU_VENDOR", "AuthenticAMD"},
                                                 {"FAKE_MSR_CPU_FAMILY", "0x17"},
                                                 {"FAKE_MSR_CPU_FLAGS", "fpu msr"}}});
    EXPECT_EQ(result.status, 127);
    EXPECT_EQ(result.out, test::meter_line);
    EXPECT_TRUE(result.err.starts_with("read_msr():pread: Input/output error\n")) << result.err;
    EXPECT_NE(result.err.find("does not offer RAPL energy counters"), std::string::npos)
        << result.err;
}

// The JSON result has each package by itself, and null for a domain the processor has no counter
// for.
TEST(Machines, TheJsonResultHasEveryPackageAndNullForAnAbsentDomain)
{
    Scratch scratch;
    const Result result =
        run_wattrun(scratch, {{"-j", "result.json", "sleep", "0.3"}, two_package_server});
    ASSERT_EQ(result.status, 0) << result.err;
    const auto doc = nlohmann::json::parse(scratch.read("result.json"));
    EXPECT_TRUE(doc["total"]["cores"]["energy_j"].is_null());
    EXPECT_TRUE(doc["total"]["uncore"]["energy_j"].is_null());
    ASSERT_EQ(doc["packages"].size(), 2U);
    const double time_s = doc["time_s"].get<double>();
    double sum_j = 0;
    for (unsigned id = 0; id < 2; ++id) {
        const auto& package = doc["packages"][id];
        EXPECT_EQ(package["id"], id);
        EXPECT_TRUE(package["cores"]["average_power_w"].is_null());
        EXPECT_NEAR(package["package"]["average_power_w"].get<double>(), pkg_w,
                    test::power_tolerance_w(pkg_w, time_s));
        EXPECT_NEAR(package["memory"]["average_power_w"].get<double>(), dram_w,
                    test::power_tolerance_w(dram_w, time_s));
        sum_j += package["package"]["energy_j"].get<double>();
    }
    EXPECT_DOUBLE_EQ(sum_j, doc["total"]["package"]["energy_j"].get<double>());
}

// The device of the second package's CPU fails as CPU 0's would, naming its own number.
TEST(Machines, ADeviceOfAnotherPackageFailsWithItsOwnNumber)
{
    struct Case {
        const char* open_errno;
        int status;
        std::string err_start;
    };
    const Case cases[] = {
        {"ENXIO", 2, "rdmsr: No CPU 4\n"},
        {"EIO", 3, "rdmsr: CPU 4 doesn't support MSRs\n"},
        {"EACCES", 127, "rdmsr:open: Permission denied\nTrying to open /dev/cpu/4/msr\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.open_errno);
        Scratch scratch;
        Launch launch{{"sh", "-c", "touch started"}, two_package_server};
        launch.env["FAKE_MSR_OPEN_ERRNO"] = c.open_errno;
        launch.env["FAKE_MSR_OPEN_ERRNO_CPU"] = "4";
        const Result result = run_wattrun(scratch, launch);
        EXPECT_EQ(result.status, c.status);
        EXPECT_EQ(result.out, "");
        EXPECT_TRUE(result.err.starts_with(c.err_start)) << result.err;
        EXPECT_FALSE(scratch.exists("started"));
    }
}

// A register of the second package that fails mid-run stops the whole measurement, as one of the
// first package's does: a sum with a package missing would be a wrong number.
TEST(Machines, AFaultOnAnotherPackageMidRunStopsTheMeasurement)
{
    Scratch scratch;
    Launch launch{{"sleep", "0.6"}, two_package_server};
    launch.env["FAKE_MSR_FAULT"] = "eio";
    launch.env["FAKE_MSR_FAULT_CPU"] = "4";
    launch.env["FAKE_MSR_FAULT_REG"] = "0x619";
    launch.env["FAKE_MSR_FAULT_AFTER_MS"] = "250";
    const Result result = run_wattrun(scratch, launch);
    EXPECT_EQ(result.status, 127);
    EXPECT_GE(result.wall_s, 0.6);
    const test::Summary summary = test::summary_of(result);
    // The last good sample is the last tick before the fault, 250 ms after the device's open: the
    // tick after it, an interval later and perhaps late by a wake-up, failed (the meter's start
    // may follow the open by another).
    EXPECT_LT(summary.time_s, 0.25);
    EXPECT_GT(summary.time_s, 0.25 - 0.1 - 2 * test::wake_up_slack_s);
    EXPECT_NEAR(summary.power_w, 2 * pkg_w, test::power_tolerance_w(2 * pkg_w, summary.time_s));
    EXPECT_TRUE(
        result.err.starts_with("read_msr():pread: Input/output error\n"
                               "wattrun: the memory energy register 0x619 of CPU 4 could "
                               "not be read\n"
                               "wattrun: the measurement stopped early, after "))
        << result.err;
    // A row for each good tick (two on a quiet machine), and no closing row.
    const std::vector<Row> rows = test::parse_trace(scratch.read("rapl.csv"));
    ASSERT_GE(rows.size(), 1U);
    EXPECT_LE(rows.size(), static_cast<std::size_t>(
                               (summary.time_s + test::printed_rounding(summary.time_s)) / 0.1));
    EXPECT_DOUBLE_EQ(rows.back()[4], summary.time_s);
}

}  // namespace
