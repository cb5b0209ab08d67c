// On a machine with RAPL and a readable msr device, the binary measures the real processor, and
// agrees with the kernel's own RAPL driver: its summed package energy is the sum of every package
// zone of powercap, on Intel and AMD alike. `ctest -L hardware` runs these: the way to check
// wattrun on a new machine.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "harness.h"

namespace {

constexpr const char* msr_device = "/dev/cpu/0/msr";
constexpr const char* powercap_root = "/sys/class/powercap";

// One package zone of the kernel's powercap RAPL driver: intel-rapl:N named "package-N" (or
// "package-N-die-M" on Intel parts with several dies a package). AMD's zones have the same names.
struct PackageZone {
    std::string path;
    uint64_t range_uj = 0;
};

// One number from a powercap attribute; false when it is absent or unreadable (energy_uj is
// readable by root only on kernels since 5.10, as the counters are a side channel).
bool read_number(const std::string& path, uint64_t& value)
{
    std::ifstream file(path);
    return static_cast<bool>(file >> value);
}

// No RAPL: the set-up failed, before any summary (a failure mid-run has one, and fails the test).
bool set_up_found_no_rapl(const test::Result& result)
{
    return result.status == 127 && result.err.find("read_msr") != std::string::npos &&
           result.out.find("PARENT:") == std::string::npos;
}

std::vector<PackageZone> package_zones()
{
    std::vector<PackageZone> zones;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(powercap_root, error)) {
        const std::string name = entry.path().filename().string();
        // Top-level zones only: intel-rapl:N, not its subzones intel-rapl:N:M.
        if (!name.starts_with("intel-rapl:") || name.find(':') != name.rfind(':')) {
            continue;
        }
        std::ifstream name_file(entry.path() / "name");
        std::string zone_name;
        name_file >> zone_name;
        PackageZone zone{entry.path().string()};
        if (zone_name.starts_with("package-") &&
            read_number(zone.path + "/max_energy_range_uj", zone.range_uj)) {
            zones.push_back(zone);
        }
    }
    return zones;
}

TEST(Hardware, MeasuresTheRealPackage)
{
    if (access(msr_device, R_OK) != 0) {
        GTEST_SKIP() << "/dev/cpu/0/msr is not readable here (no msr driver, no permission, or no "
                        "such device)";
    }
    test::Scratch scratch;
    test::Launch launch{{"sleep", "0.5"}};
    launch.simulated_device = false;
    const test::Result result = run_wattrun(scratch, launch);
    if (set_up_found_no_rapl(result)) {
        GTEST_SKIP() << "the processor offers no RAPL registers: " << result.err;
    }
    ASSERT_EQ(result.status, 0) << result.err;
    test::Summary summary;
    ASSERT_TRUE(test::parse_summary(result.out, summary)) << result.out;
    EXPECT_GT(summary.energy_j, 0.0);
    EXPECT_GT(summary.power_w, 0.0);
    EXPECT_LT(summary.power_w, 1000.0);
    // The command's 0.5 s, and the wake-ups of its start and of the closing sample after it.
    EXPECT_GT(summary.time_s, 0.5);
    EXPECT_LT(summary.time_s, 0.5 + 2 * test::wake_up_slack_s);
    const auto rows = test::parse_trace(scratch.read("rapl.csv"));
    ASSERT_GE(rows.size(), test::fewest_ticks(0.5, 0.1));
    for (const auto& row : rows) {
        EXPECT_FALSE(std::isnan(row[0]));
    }
}

TEST(Hardware, PackageEnergyAgreesWithTheKernelsCounter)
{
    if (access(msr_device, R_OK) != 0) {
        GTEST_SKIP() << msr_device << " is not readable here (no msr driver, no permission, or no "
                     << "such device)";
    }
    const std::vector<PackageZone> zones = package_zones();
    std::vector<uint64_t> before_uj(zones.size());
    for (std::size_t i = 0; i < zones.size(); ++i) {
        if (zones[i].range_uj == 0 || !read_number(zones[i].path + "/energy_uj", before_uj[i])) {
            GTEST_SKIP() << zones[i].path << "/energy_uj is unreadable (this is not root)";
        }
    }
    if (zones.empty()) {
        GTEST_SKIP() << "no package zone under " << powercap_root
                     << " (the intel_rapl powercap driver is not loaded)";
    }

    // A couple of seconds of work on the CPU, so that the package draws well above idle and the
    // few milliseconds of wattrun's own start and end, which the kernel's window also holds, stay
    // far below 1%.
    test::Scratch scratch;
    test::Launch launch{{"sh", "-c", "i=0; while [ $i -lt 3000000 ]; do i=$((i + 1)); done"}};
    launch.simulated_device = false;
    const test::Result result = run_wattrun(scratch, launch);
    // Every package's zone, each wrapping at its own max_energy_range_uj.
    uint64_t kernel_uj = 0;
    for (std::size_t i = 0; i < zones.size(); ++i) {
        uint64_t after_uj = 0;
        ASSERT_TRUE(read_number(zones[i].path + "/energy_uj", after_uj));
        kernel_uj += after_uj >= before_uj[i] ? after_uj - before_uj[i]
                                              : after_uj + zones[i].range_uj - before_uj[i];
    }
    if (set_up_found_no_rapl(result)) {
        GTEST_SKIP() << "the processor offers no RAPL registers: " << result.err;
    }
    ASSERT_EQ(result.status, 0) << result.err;
    test::Summary summary;
    ASSERT_TRUE(test::parse_summary(result.out, summary)) << result.out;

    const double kernel_j = static_cast<double>(kernel_uj) / 1e6;
    ASSERT_GT(kernel_j, 0.0);
    EXPECT_NEAR(summary.energy_j, kernel_j, 0.01 * kernel_j)
        << "wattrun " << summary.energy_j << " J over " << summary.time_s << " s, the kernel "
        << kernel_j << " J";
}

// The same work measured through each source that works here: the package energy agrees between
// every two of them within 1%. Each run is its own, so the work is a fixed loop long enough that
// the package draws well above idle and the runs' differences stay small.
TEST(Hardware, EverySourceThatWorksGivesThePackageEnergyOfTheOthers)
{
    struct Measured {
        std::string source;
        double energy_j;
    };
    std::vector<Measured> measured;
    std::string refused;
    for (const char* source : {"msr", "perf", "powercap"}) {
        test::Scratch scratch;
        test::Launch launch{{std::string("--source=") + source, "sh", "-c",
                             "i=0; while [ $i -lt 3000000 ]; do i=$((i + 1)); done"}};
        launch.simulated_device = false;
        const test::Result result = run_wattrun(scratch, launch);
        test::Summary summary;
        if (result.status != 0 || !test::parse_summary(result.out, summary)) {
            refused += "\n  " + result.err;
            continue;
        }
        measured.push_back({source, summary.energy_j});
    }
    if (measured.size() < 2) {
        GTEST_SKIP() << "fewer than two sources work here:" << refused;
    }
    for (std::size_t i = 0; i < measured.size(); ++i) {
        for (std::size_t j = i + 1; j < measured.size(); ++j) {
            EXPECT_NEAR(measured[j].energy_j, measured[i].energy_j, 0.01 * measured[i].energy_j)
                << measured[i].source << " " << measured[i].energy_j << " J, " << measured[j].source
                << " " << measured[j].energy_j << " J";
        }
    }
}

}  // namespace
