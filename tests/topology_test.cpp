// Which CPUs the meter reads: the walk of the kernel's CPU lists in-process, on tables of sysfs
// files laid out as the kernel lays them out, and the shipped binary on simulated machines with
// offline CPUs, against the CPUs the simulated device logged a read of.
#include <gtest/gtest.h>

#include <cerrno>
#include <map>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "harness.h"
#include "topology.h"

namespace {

using test::Launch;
using test::Result;
using test::Scratch;
using wattrun::CpuPlace;
using wattrun::Topology;
using wattrun::TopologyScopes;

// ---- the walk, in-process -------------------------------------------------------------------

// The topology files of one online CPU: its package's id, and the lists of the online CPUs of its
// package, die and core.
struct CpuFiles {
    unsigned cpu;
    unsigned package;
    const char* package_cpus;
    const char* die_cpus;
    const char* core_cpus;
};

// Linux 5.3 and later name the lists package_cpus_list, die_cpus_list and core_cpus_list and keep
// the older names beside them; a kernel before 5.2 has the older ones alone and no dies.
enum class Kernel { current, before_5_2 };

// /sys/devices/system/cpu as a table of files, recording every read.
class CpuDirectory {
public:
    CpuDirectory(Kernel kernel, const char* online, const std::vector<CpuFiles>& cpus)
    {
        if (online != nullptr) {
            files_["online"] = online;
        }
        for (const CpuFiles& c : cpus) {
            const std::string dir = "cpu" + std::to_string(c.cpu) + "/topology/";
            files_[dir + "physical_package_id"] = std::to_string(c.package);
            files_[dir + "core_siblings_list"] = c.package_cpus;
            files_[dir + "thread_siblings_list"] = c.core_cpus;
            if (kernel == Kernel::current) {
                files_[dir + "package_cpus_list"] = c.package_cpus;
                files_[dir + "die_cpus_list"] = c.die_cpus;
                files_[dir + "core_cpus_list"] = c.core_cpus;
            }
        }
    }

    [[nodiscard]] wattrun::CpuFileReader reader()
    {
        return [this](const std::string& path, std::string& text) {
            ++reads_[path];
            const auto file = files_.find(path);
            if (file == files_.end()) {
                return ENOENT;
            }
            text = file->second;
            return 0;
        };
    }

    // The paths read, with how often each was.
    [[nodiscard]] const std::map<std::string, int>& reads() const { return reads_; }
    [[nodiscard]] bool has(const std::string& path) const { return files_.contains(path); }

private:
    std::map<std::string, std::string> files_;
    std::map<std::string, int> reads_;
};

struct WalkCase {
    const char* name;
    Kernel kernel;
    const char* online;
    std::vector<CpuFiles> cpus;
    TopologyScopes scopes;
    std::vector<CpuPlace> packages;
    std::vector<CpuPlace> dies;
    std::vector<CpuPlace> cores;
    unsigned first_cpu;
};

constexpr TopologyScopes dies_and_cores{.dies = true, .cores = true};

// Two packages of two cores of two threads, numbered as the kernel numbers an EPYC: the first
// thread of every core, then the second ones (package 0 is CPUs 0, 1, 4, 5).
const std::vector<CpuFiles> two_packages_smt = {
    {0, 0, "0-1,4-5", "0-1,4-5", "0,4"}, {1, 0, "0-1,4-5", "0-1,4-5", "1,5"},
    {2, 1, "2-3,6-7", "2-3,6-7", "2,6"}, {3, 1, "2-3,6-7", "2-3,6-7", "3,7"},
    {4, 0, "0-1,4-5", "0-1,4-5", "0,4"}, {5, 0, "0-1,4-5", "0-1,4-5", "1,5"},
    {6, 1, "2-3,6-7", "2-3,6-7", "2,6"}, {7, 1, "2-3,6-7", "2-3,6-7", "3,7"},
};

std::string describe(const std::vector<CpuPlace>& places)
{
    std::string text;
    for (const CpuPlace& place : places) {
        text += " cpu " + std::to_string(place.cpu) + " of package " +
                std::to_string(place.package) + ";";
    }
    return text;
}

// The CPU a path of a CPU's topology directory belongs to, or -1 for another file.
long cpu_of_path(const std::string& path)
{
    if (!path.starts_with("cpu")) {
        return -1;
    }
    return std::stol(path.substr(3));
}

TEST(TopologyWalk, FindsTheFirstOnlineCpuOfEveryGroupFromTheKernelsLists)
{
    const std::vector<WalkCase> cases = {
        {"two packages, SMT",
         Kernel::current,
         "0-7",
         two_packages_smt,
         {.cores = true},
         {{0, 0}, {2, 1}},
         {},
         {{0, 0}, {1, 0}, {2, 1}, {3, 1}},
         0},
        // Cascade Lake-AP: two dies a package, each with counters of its own. No SMT.
        {"two dies a package",
         Kernel::current,
         "0-7",
         {{0, 0, "0-3", "0-1", "0"},
          {1, 0, "0-3", "0-1", "1"},
          {2, 0, "0-3", "2-3", "2"},
          {3, 0, "0-3", "2-3", "3"},
          {4, 1, "4-7", "4-5", "4"},
          {5, 1, "4-7", "4-5", "5"},
          {6, 1, "4-7", "6-7", "6"},
          {7, 1, "4-7", "6-7", "7"}},
         {.dies = true},
         {{0, 0}, {4, 1}},
         {{0, 0}, {2, 0}, {4, 1}, {6, 1}},
         {},
         0},
        // SMT turned off (nosmt): the second threads are offline, every core has one CPU.
        {"SMT off",
         Kernel::current,
         "0-3",
         {{0, 0, "0-3", "0-3", "0"},
          {1, 0, "0-3", "0-3", "1"},
          {2, 0, "0-3", "0-3", "2"},
          {3, 0, "0-3", "0-3", "3"}},
         dies_and_cores,
         {{0, 0}},
         {{0, 0}},
         {{0, 0}, {1, 0}, {2, 0}, {3, 0}},
         0},
        // CPUs 2 and 5 offline: holes in the online list and in their groups' lists. Core 2's
        // first thread is offline, so its second (6) reads it.
        {"offline CPUs",
         Kernel::current,
         "0-1,3-4,6-7",
         {{0, 0, "0-1,4", "0-1,4", "0,4"},
          {1, 0, "0-1,4", "0-1,4", "1"},
          {3, 1, "3,6-7", "3,6-7", "3,7"},
          {4, 0, "0-1,4", "0-1,4", "0,4"},
          {6, 1, "3,6-7", "3,6-7", "6"},
          {7, 1, "3,6-7", "3,6-7", "3,7"}},
         dies_and_cores,
         {{0, 0}, {3, 1}},
         {{0, 0}, {3, 1}},
         {{0, 0}, {1, 0}, {3, 1}, {6, 1}},
         0},
        // CPU 0 offline: package 0 and the unit register are read on CPU 1.
        {"CPU 0 offline",
         Kernel::current,
         "1-7",
         {{1, 0, "1,4-5", "1,4-5", "1,5"},
          {2, 1, "2-3,6-7", "2-3,6-7", "2,6"},
          {3, 1, "2-3,6-7", "2-3,6-7", "3,7"},
          {4, 0, "1,4-5", "1,4-5", "4"},
          {5, 0, "1,4-5", "1,4-5", "1,5"},
          {6, 1, "2-3,6-7", "2-3,6-7", "2,6"},
          {7, 1, "2-3,6-7", "2-3,6-7", "3,7"}},
         {.cores = true},
         {{1, 0}, {2, 1}},
         {},
         {{1, 0}, {4, 0}, {2, 1}, {3, 1}},
         1},
        {"a kernel before 5.2: the older names and no dies",
         Kernel::before_5_2,
         "0-7",
         two_packages_smt,
         dies_and_cores,
         {{0, 0}, {2, 1}},
         {{0, 0}, {2, 1}},
         {{0, 0}, {1, 0}, {2, 1}, {3, 1}},
         0},
        // The package ids need not follow the CPU numbers: the groups come in the ids' order.
        {"package 1 first",
         Kernel::current,
         "0-3",
         {{0, 1, "0-1", "0-1", "0"},
          {1, 1, "0-1", "0-1", "1"},
          {2, 0, "2-3", "2-3", "2"},
          {3, 0, "2-3", "2-3", "3"}},
         {.dies = true},
         {{2, 0}, {0, 1}},
         {{2, 0}, {0, 1}},
         {},
         0},
        // CPU 1 went offline after the online list was read: its files are gone, and its core's
        // other thread (3) reads the core.
        {"a CPU gone offline during the walk",
         Kernel::current,
         "0-3",
         {{0, 0, "0-3", "0-3", "0,2"}, {2, 0, "0-3", "0-3", "0,2"}, {3, 0, "0-3", "0-3", "1,3"}},
         {.cores = true},
         {{0, 0}},
         {},
         {{0, 0}, {3, 0}},
         0},
        // No sysfs at all (a container without it): CPU 0 as package 0, the one device the meter
        // has always read.
        {"no sysfs", Kernel::current, nullptr, {}, dies_and_cores, {{0, 0}}, {{0, 0}}, {{0, 0}}, 0},
    };
    for (const WalkCase& c : cases) {
        SCOPED_TRACE(c.name);
        CpuDirectory directory(c.kernel, c.online, c.cpus);
        const Topology topology = wattrun::walk_topology(directory.reader(), c.scopes);
        EXPECT_EQ(describe(topology.packages), describe(c.packages));
        EXPECT_EQ(describe(topology.dies), describe(c.dies));
        EXPECT_EQ(describe(topology.cores), describe(c.cores));
        EXPECT_EQ(topology.first_cpu(), c.first_cpu);

        // Every file is read at most once, and only the groups' first CPUs are visited: the
        // others' files are never opened, however many CPUs a group has.
        std::set<long> firsts;
        for (const auto* places : {&c.packages, &c.dies, &c.cores}) {
            for (const CpuPlace& place : *places) {
                firsts.insert(place.cpu);
            }
        }
        for (const auto& [path, count] : directory.reads()) {
            EXPECT_EQ(count, 1) << path;
            if (directory.has(path) && cpu_of_path(path) >= 0) {
                EXPECT_TRUE(firsts.contains(cpu_of_path(path))) << path;
            }
        }
    }
}

// ---- the shipped binary on simulated machines with offline CPUs -----------------------------

constexpr unsigned amd_pkg = 0xC001029B;
constexpr unsigned amd_core = 0xC001029A;
constexpr unsigned amd_unit = 0xC0010299;
constexpr unsigned intel_pkg = 0x611;
constexpr unsigned intel_dram = 0x619;

struct OfflineMachine {
    const char* name;
    std::map<std::string, std::string> env;
    double pkg_w;  // the whole machine's package power
    std::map<unsigned, std::set<unsigned>> cpus_read;
};

const std::map<std::string, std::string> amd_zen2 = {{"FAKE_MSR_CPU_VENDOR", "AuthenticAMD"},
                                                     {"FAKE_MSR_CPU_FAMILY", "0x17"},
                                                     {"FAKE_MSR_CPU_MODEL", "0x31"}};

std::map<std::string, std::string> with(std::map<std::string, std::string> base,
                                        const std::map<std::string, std::string>& more)
{
    base.insert(more.begin(), more.end());
    return base;
}

// The simulated machine numbers the first thread of every core first: two packages of four
// cores of two threads are package 0 = CPUs 0-3 and 8-11, package 1 = CPUs 4-7 and 12-15.
const OfflineMachine offline_machines[] = {
    // Package 1's first CPU (4) and a second thread of package 0 (9) offline: package 1 is read
    // on CPU 5, core 4 on its second thread 12.
    {"AmdTwoPackagesWithHoles",
     with(amd_zen2, {{"FAKE_MSR_PACKAGES", "2"}, {"FAKE_MSR_OFFLINE", "4,9"}}),
     80,
     {{amd_pkg, {0, 5}}, {amd_core, {0, 1, 2, 3, 5, 6, 7, 12}}}},
    // SMT off: every second thread offline, one CPU a core.
    {"AmdSmtOff",
     with(amd_zen2, {{"FAKE_MSR_CORES", "8"}, {"FAKE_MSR_OFFLINE", "8-15"}}),
     40,
     {{amd_pkg, {0}}, {amd_core, {0, 1, 2, 3, 4, 5, 6, 7}}}},
    // CPU 0 offline: the unit register too is read on CPU 1, and core 0 on its second thread.
    {"AmdCpu0Offline",
     with(amd_zen2, {{"FAKE_MSR_OFFLINE", "0"}}),
     40,
     {{amd_unit, {1}}, {amd_pkg, {1}}, {amd_core, {1, 2, 3, 4}}}},
    // Cascade Lake-AP, two dies a package: die 1 of package 0 (CPUs 2, 3, 10, 11) is read on
    // CPU 3.
    {"CascadeLakeApWithHoles",
     {{"FAKE_MSR_CPU_MODEL", "0x55"},
      {"FAKE_MSR_UNIT", "0xA0E03"},
      {"FAKE_MSR_PACKAGES", "2"},
      {"FAKE_MSR_DIES", "2"},
      {"FAKE_MSR_CORES", "2"},
      {"FAKE_MSR_OFFLINE", "2,10"}},
     80,
     {{intel_pkg, {0, 3, 4, 6}}, {intel_dram, {0, 3, 4, 6}}}},
    // A whole package offline: the kernel shows one package, and the meter reads that one.
    {"IntelSecondPackageOffline",
     {{"FAKE_MSR_CPU_MODEL", "0x55"},
      {"FAKE_MSR_PACKAGES", "2"},
      {"FAKE_MSR_OFFLINE", "4-7,12-15"}},
     40,
     {{intel_pkg, {0}}, {intel_dram, {0}}}},
};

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

void PrintTo(const OfflineMachine& machine, std::ostream* out)
{
    *out << machine.name;
}

class OfflineCpus : public ::testing::TestWithParam<OfflineMachine> {};

TEST_P(OfflineCpus, TheMeterReadsTheFirstOnlineCpuOfEveryGroup)
{
    const OfflineMachine& machine = GetParam();
    Scratch scratch;
    Launch launch{{"sleep", "0.3"}, machine.env};
    launch.env["FAKE_MSR_LOG"] = scratch.path(".reads");
    const Result result = run_wattrun(scratch, launch);

    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, "");
    const std::string log = scratch.read(".reads");
    for (const auto& [msr, cpus] : machine.cpus_read) {
        EXPECT_EQ(cpus_that_read(log, msr), cpus) << "register 0x" << std::hex << msr;
    }
    EXPECT_NEAR(test::summary_of(result).power_w, machine.pkg_w, 0.01 * machine.pkg_w);
}

INSTANTIATE_TEST_SUITE_P(Simulated, OfflineCpus, ::testing::ValuesIn(offline_machines),
                         [](const auto& test_info) { return std::string(test_info.param.name); });

// A list the simulated device cannot read must not leave a test that checks nothing: it refuses
// it aloud and fails the open.
TEST(SimulatedOfflineCpus, ASettingThatIsNoCpuListIsRefusedAloud)
{
    Scratch scratch;
    const Result result = run_wattrun(scratch, {{"true"}, {{"FAKE_MSR_OFFLINE", "4-x"}}});
    EXPECT_EQ(result.status, 127);
    EXPECT_TRUE(
        result.err.starts_with("fake_msr: unknown FAKE_MSR_OFFLINE=4-x (accepted: a CPU "
                               "list such as 4-7,12)\nrdmsr:open: Invalid argument\n"))
        << result.err;
}

}  // namespace
