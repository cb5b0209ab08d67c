// The kernel's own energy interfaces as sources, end to end against the simulated machine: perf
// power events and powercap zones give the trace and summary the msr device gives, on every kind
// of machine; auto falls back from msr to perf to powercap; every failure says why and how to mend
// it; --probe tells what works. And, in-process, powercap's energy differences across the wrap.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "harness.h"
#include "powercap_source.h"

namespace {

using test::Launch;
using test::Result;
using test::Row;
using test::Scratch;

const std::string no_msr_lines =
    "rdmsr:open: No such file or directory\nTrying to open /dev/cpu/0/msr\n"
    "wattrun: the msr driver is not loaded: try 'sudo modprobe msr'\n";
const std::string perf_refused =
    "perf: power events need CAP_PERFMON or kernel.perf_event_paranoid <= 0 (it is 2)\n";
const std::string powercap_refused =
    "powercap: /sys/class/powercap/intel-rapl:0/energy_uj: Permission denied (root only since "
    "Linux 5.10)\n";
const std::string probe_hint =
    "wattrun: 'wattrun --probe' shows what each source needs on this machine\n";

using Settings = std::map<std::string, std::string>;

// A simulated machine and the watts its columns must show: package, cores, uncore, memory.
// Intel's uncore counter reads through the kernel (AMD has none), so the first line says so.
struct Machine {
    const char* name;
    Settings settings;
    std::array<double, 4> watts;
    bool uncore_read = true;
};

const Settings amd_zen4_two_packages = {{"FAKE_MSR_CPU_VENDOR", "AuthenticAMD"},
                                        {"FAKE_MSR_CPU_FAMILY", "0x19"},
                                        {"FAKE_MSR_CPU_MODEL", "0x11"},
                                        {"FAKE_MSR_PACKAGES", "2"},
                                        {"FAKE_MSR_DIES", "8"}};

const std::vector<Machine> machines = {
    {"OneIntelPackage", {}, {40, 25, 0, 6}},
    {"TwoIntelPackages", {{"FAKE_MSR_PACKAGES", "2"}}, {80, 50, 0, 12}},
    // Cascade Lake-AP: RAPL per die, two dies per package, each counting half the package; no
    // cores counter, as on every Xeon Scalable part.
    {"CascadeLakeAp",
     {{"FAKE_MSR_CPU_MODEL", "0x55"}, {"FAKE_MSR_PACKAGES", "2"}, {"FAKE_MSR_DIES", "2"}},
     {80, 0, 0, 12}},
    // Every core complex reads the package's one counter: the package counts once.
    {"AmdZen4TwoPackagesOfEightComplexes", amd_zen4_two_packages, {80, 0, 0, 0}, false},
    // psys is the whole platform and is never added; the mmio zone repeats package 0.
    {"IntelClientWithPsys",
     {{"FAKE_MSR_CPU_MODEL", "0x8C"},
      {"FAKE_POWERCAP_PSYS", "1"},
      {"FAKE_POWERCAP_MMIO", "1"},
      {"FAKE_MSR_PP1_W", "3"}},
     {40, 25, 3, 6}},
};

void PrintTo(const Machine& machine, std::ostream* out)
{
    *out << machine.name;
}

Settings merged(Settings settings, const Settings& more)
{
    settings.insert(more.begin(), more.end());
    return settings;
}

// The first line, every column of every row but the closing one, and the summary, against the
// machine's watts, each within what its interval allows (timing.h). Every source here is the
// kernel's, which reads Intel's uncore counter.
void expect_machine_watts(const Result& result, const Scratch& scratch,
                          const std::array<double, 4>& watts, bool uncore_read = true)
{
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_TRUE(result.out.starts_with(uncore_read ? "PP1 Supported: true\n" : test::meter_line))
        << result.out;
    const test::Summary summary = test::summary_of(result);
    EXPECT_NEAR(summary.power_w, watts[0], test::power_tolerance_w(watts[0], summary.time_s));
    EXPECT_NEAR(summary.energy_j, watts[0] * summary.time_s,
                test::energy_tolerance_j(watts[0], summary.time_s));
    const std::vector<Row> rows = test::parse_trace(scratch.read("rapl.csv"));
    ASSERT_GE(rows.size(), test::fewest_ticks(0.35, 0.1));
    for (std::size_t i = 0; i + 1 < rows.size(); ++i) {
        const double interval_s = test::interval_of_row(rows, i);
        for (std::size_t column = 0; column < 4; ++column) {
            EXPECT_NEAR(rows[i][column], watts[column],
                        watts[column] == 0 ? 0 : test::power_tolerance_w(watts[column], interval_s))
                << "row " << i << " column " << column;
        }
    }
}

// A run that no source could measure: status 127, `err` alone, no trace, no command.
void expect_nothing_started(const Scratch& scratch, const Result& result, const std::string& err,
                            const std::string& out = "")
{
    EXPECT_EQ(result.status, 127);
    EXPECT_EQ(result.out, out);
    EXPECT_EQ(result.err, err);
    EXPECT_FALSE(scratch.exists("started"));
    EXPECT_FALSE(scratch.exists("rapl.csv"));
}

class EachSource : public ::testing::TestWithParam<std::tuple<Machine, std::string>> {};

TEST_P(EachSource, MeasuresTheMachinesGroundTruth)
{
    const auto& [machine, source] = GetParam();
    Scratch scratch;
    Launch launch{{"--source=" + source, "sleep", "0.35"},
                  merged(machine.settings, {{"FAKE_CALLER", "root"}})};
    const Result result = run_wattrun(scratch, launch);
    EXPECT_EQ(result.err, "");
    expect_machine_watts(result, scratch, machine.watts, machine.uncore_read);
}

INSTANTIATE_TEST_SUITE_P(Machines, EachSource,
                         ::testing::Combine(::testing::ValuesIn(machines),
                                            ::testing::Values(std::string("perf"),
                                                              std::string("powercap"))),
                         [](const auto& test_info) {
                             return std::string(std::get<0>(test_info.param).name) + "_" +
                                    std::get<1>(test_info.param);
                         });

TEST(Auto, FallsBackFromMsrToPerfThenToPowercap)
{
    struct Case {
        const char* name;
        Settings settings;
    };
    const Case cases[] = {
        {"msr absent, perf allowed",
         {{"FAKE_MSR_OPEN_ERRNO", "ENOENT"}, {"FAKE_CALLER", "perfmon"}}},
        {"msr absent, perf refused, energy_uj readable",
         {{"FAKE_MSR_OPEN_ERRNO", "ENOENT"}, {"FAKE_POWERCAP_ENERGY_MODE", "0444"}}},
        // A server whose RAPL is behind TPMI: the msr device opens, its RAPL registers fail.
        {"TPMI server",
         {{"FAKE_MSR_FAULT", "eio"}, {"FAKE_MSR_FAULT_REG", "0x606"}, {"FAKE_CALLER", "root"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Scratch scratch;
        const Result result = run_wattrun(scratch, Launch{{"sleep", "0.35"}, c.settings});
        EXPECT_EQ(result.err, "");
        expect_machine_watts(result, scratch, {40, 25, 0, 6});
    }
}

TEST(Auto, WhenEverySourceFailsTheMsrLinesComeFirstThenOneLinePerSource)
{
    struct Case {
        const char* name;
        Settings settings;
        std::string err;
        std::string out = "";
    };
    const Case cases[] = {
        {"refused",
         {{"FAKE_MSR_OPEN_ERRNO", "ENOENT"}},
         no_msr_lines + perf_refused + powercap_refused + probe_hint},
        // A server whose RAPL is behind TPMI, with the kernel's sources closed to the caller: the
        // msr meter opened its device, said its mode and failed at the unit register.
        {"TPMI server, kernel sources refused",
         {{"FAKE_MSR_FAULT", "eio"}, {"FAKE_MSR_FAULT_REG", "0x606"}},
         "read_msr():pread: Input/output error\n"
         "wattrun: this processor does not offer RAPL energy counters (not a processor with RAPL, "
         "or a virtual machine): run wattrun on the machine itself, not in a guest\n" +
             perf_refused + powercap_refused + probe_hint,
         test::meter_line},
        {"absent",
         {{"FAKE_MSR_OPEN_ERRNO", "ENOENT"}, {"FAKE_PERF", "absent"}, {"FAKE_POWERCAP", "absent"}},
         no_msr_lines +
             "perf: no power PMU in /sys/bus/event_source/devices/ (the kernel's RAPL perf "
             "driver, CONFIG_PERF_EVENTS_INTEL_RAPL, is not there, or the processor has no RAPL)\n"
             "powercap: no intel-rapl zones in /sys/class/powercap (the intel_rapl_msr driver is "
             "not loaded: try 'sudo modprobe intel_rapl_msr')\n" +
             probe_hint},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Scratch scratch;
        const Result result =
            run_wattrun(scratch, Launch{{"sh", "-c", "touch started"}, c.settings});
        expect_nothing_started(scratch, result, c.err, c.out);
    }
}

TEST(NamedSource, ThatCannotBeUsedSaysWhyWithStatus127AndStartsNothing)
{
    struct Case {
        const char* source;
        Settings settings;
        std::string err;
    };
    const Case cases[] = {
        {"perf", {}, perf_refused},
        {"powercap", {}, powercap_refused},
        {"perf",
         {{"FAKE_MSR_ABSENT", "pkg"}, {"FAKE_CALLER", "root"}},
         "perf: the power PMU has no energy-pkg event\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.source) + " " + c.err);
        Scratch scratch;
        const Result result = run_wattrun(
            scratch,
            Launch{{std::string("--source=") + c.source, "sh", "-c", "touch started"}, c.settings});
        expect_nothing_started(scratch, result, c.err);
    }
}

TEST(NamedSource, AnUnknownOneIsAUsageError)
{
    Scratch scratch;
    const Result result = run_wattrun(scratch, Launch{{"--source=rapl", "true"}});
    EXPECT_EQ(result.status, 64);
    EXPECT_EQ(result.err,
              "wattrun: option --source needs auto, msr, perf or powercap, not 'rapl'\n"
              "usage: wattrun [--] COMMAND [ARG]...\n");
}

// powercap's energy_uj runs from 0 to max_energy_range_uj inclusive and then on from 0: a
// difference across the wrap counts the step from the range to 0 as well.
TEST(Powercap, EnergyDifferencesWrapAfterMaxEnergyRange)
{
    // The range many Intel package zones report: about 2^32 counts of 15.3 uJ.
    constexpr uint64_t range_uj = 65532610987;
    struct Case {
        const char* name;
        uint64_t before_uj;
        uint64_t after_uj;
        uint64_t delta_uj;
    };
    const Case cases[] = {
        {"no wrap", 1000, 251000, 250000},
        {"one wrap", range_uj - 100, 50, 100 + 1 + 50},
        {"from the range itself to 0", range_uj, 0, 1},
        {"up to the range itself", range_uj - 10, range_uj, 10},
        {"from the range itself on", range_uj, 5, 6},
        {"equal readings", 123456, 123456, 0},
        {"equal readings at the range", range_uj, range_uj, 0},
        {"from 0 to the range", 0, range_uj, range_uj},
        {"round from 1 to 0", 1, 0, range_uj},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(wattrun::PowercapSource::energy_delta_uj(c.before_uj, c.after_uj, range_uj),
                  c.delta_uj);
    }
}

TEST(Powercap, AWrapOfEnergyUjIsCountedAtMaxEnergyRange)
{
    // The package register starts 0.1 s of 40 W below its wrap: the first tick wraps.
    Scratch scratch;
    const Result result = run_wattrun(
        scratch, Launch{{"--source=powercap", "sleep", "0.35"},
                        {{"FAKE_CALLER", "root"}, {"FAKE_MSR_PKG_START", "0xFFFF0000"}}});
    EXPECT_EQ(result.err, "");
    expect_machine_watts(result, scratch, {40, 25, 0, 6});
}

TEST(Powercap, AnUnreadableMaxEnergyRangeTakesTheRegistersWrapAndSaysSo)
{
    Scratch scratch;
    const Result result =
        run_wattrun(scratch, Launch{{"--source=powercap", "sleep", "0.35"},
                                    {{"FAKE_POWERCAP_ENERGY_MODE", "0444"},
                                     {"FAKE_POWERCAP_RANGE_MODE", "0400"},
                                     // Sandy Bridge-EP, whose unit register reads 0xA1003 as
                                     // the simulated one does: 2^-16 J.
                                     {"FAKE_MSR_CPU_MODEL", "0x2D"},
                                     {"FAKE_MSR_PKG_START", "0xFFFF0000"}}});
    EXPECT_EQ(result.err,
              "powercap: /sys/class/powercap/intel-rapl:0/max_energy_range_uj: Permission denied: "
              "taking the counters' wrap as 2^32 units of 2^-16 J\n");
    expect_machine_watts(result, scratch, {40, 25, 0, 6});
}

// A counter that fails in the middle of the run, read through powercap: as with the msr device,
// its line, no further rows, the command still waited for, the summary up to the last good sample,
// the line that says the measurement stopped early, and status 127.
TEST(Powercap, AReadThatFailsMidRunStopsTheSamplingNotTheWatch)
{
    Scratch scratch;
    const Result result =
        run_wattrun(scratch, Launch{{"--source=powercap", "sh", "-c", "sleep 0.5; touch ended"},
                                    {{"FAKE_CALLER", "root"},
                                     {"FAKE_MSR_FAULT", "eio"},
                                     {"FAKE_MSR_FAULT_REG", "0x611"},
                                     {"FAKE_MSR_FAULT_AFTER_MS", "250"}}});
    EXPECT_EQ(result.status, 127);
    EXPECT_TRUE(scratch.exists("ended"));
    const test::Summary summary = test::summary_of(result);
    // The last good sample came before the fault, 250 ms after the device's open.
    EXPECT_LT(summary.time_s, 0.25);
    EXPECT_NEAR(summary.power_w, 40, test::power_tolerance_w(40, summary.time_s));
    EXPECT_TRUE(result.err.starts_with(
        "wattrun: powercap: reading /sys/class/powercap/intel-rapl:0/energy_uj failed: "
        "Input/output error\n"))
        << result.err;
    EXPECT_NE(result.err.find("wattrun: the measurement stopped early, after "), std::string::npos)
        << result.err;
    const std::vector<Row> rows = test::parse_trace(scratch.read("rapl.csv"));
    ASSERT_FALSE(rows.empty());
    EXPECT_DOUBLE_EQ(rows.back()[4], summary.time_s);
}

TEST(Perf, AmdCoresComeFromPowerCoreOnlyWhereTheKernelHasIt)
{
    for (const bool power_core : {false, true}) {
        SCOPED_TRACE(power_core ? "Linux 6.14" : "before Linux 6.14");
        Scratch scratch;
        const Settings settings =
            merged(amd_zen4_two_packages,
                   {{"FAKE_CALLER", "perfmon"}, {"FAKE_PERF_POWER_CORE", power_core ? "1" : "0"}});
        const Result result =
            run_wattrun(scratch, Launch{{"--source=perf", "sleep", "0.35"}, settings});
        expect_machine_watts(result, scratch, {80, power_core ? 50.0 : 0.0, 0, 0}, false);
    }
}

TEST(Probe, SaysWhatWorksAndWhyNot)
{
    struct Case {
        const char* name;
        Settings settings;
        int status;
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {"everything works",
         {{"FAKE_CALLER", "root"}, {"FAKE_MSR_PACKAGES", "2"}},
         0,
         {"processor: GenuineIntel family 6 model 60 (0x3c): Simulated RAPL processor\n",
          "packages: 2, dies: 2\n", "msr: works: package cores memory\n",
          "perf: works: package cores uncore memory\n",
          "powercap: works: package cores uncore memory\n"}},
        {"nothing works",
         {{"FAKE_MSR_OPEN_ERRNO", "ENOENT"}},
         1,
         {"msr: /dev/cpu/0/msr: No such file or directory\n",
          "  wattrun: the msr driver is not loaded: try 'sudo modprobe msr'\n", perf_refused,
          powercap_refused}},
        {"AMD",
         merged(amd_zen4_two_packages, {{"FAKE_CALLER", "root"}}),
         0,
         {"processor: AuthenticAMD family 25 model 17 (0x11)", "packages: 2, dies: 16\n",
          "msr: works: package cores\n", "perf: works: package\n", "powercap: works: package\n"}},
        // Client Sandy Bridge has no memory counter: msr offers what the meter would read.
        {"no memory counter",
         {{"FAKE_CALLER", "root"}, {"FAKE_MSR_CPU_MODEL", "0x2A"}},
         0,
         {"msr: works: package cores\n"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Scratch scratch;
        const Result result = run_wattrun(scratch, Launch{{"--probe"}, c.settings});
        EXPECT_EQ(result.status, c.status);
        for (const std::string& line : c.lines) {
            EXPECT_NE(result.out.find(line), std::string::npos) << line << " in\n" << result.out;
        }
        EXPECT_FALSE(scratch.exists("rapl.csv"));
    }
}

}  // namespace
