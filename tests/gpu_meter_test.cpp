// The meter's GPU readings in-process, on the simulated GPUs: the device's sysfs linked in, the
// stand-in NVML and ROCm SMI found through LD_LIBRARY_PATH (set for this test by CMake). Each GPU
// draws a set power, so that its true energy over the meter's window is that power times the
// window; a counter steps every update period, so that each end of a window can be off by one
// step, plus the time the scheduler can take between the meter's mark and the GPU's read.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "gpu_selection.h"
#include "meter.h"
#include "msr_meter.h"
#include "warnings.h"

extern char** environ;

namespace {

using Settings = std::map<std::string, std::string>;

constexpr double watts = 80;
constexpr double tick_s = 0.05;
// What the scheduler can take between the meter's mark and a GPU's read on a busy machine.
constexpr double slack_s = 0.005;

class GpuMeter : public ::testing::Test {
protected:
    void SetUp() override { clear_settings(); }
    void TearDown() override { clear_settings(); }

    // No GPU setting and no visibility variable but the test's own.
    static void clear_settings()
    {
        std::vector<std::string> names;
        for (char** entry = environ; *entry != nullptr; ++entry) {
            const std::string text(*entry);
            const std::string name = text.substr(0, text.find('='));
            if (name.starts_with("FAKE_GPU") || name.starts_with("FAKE_NVML_") ||
                name.starts_with("FAKE_ROCM_SMI_") || name.ends_with("_VISIBLE_DEVICES") ||
                name == "CUDA_DEVICE_ORDER") {
                names.push_back(name);
            }
        }
        for (const std::string& name : names) {
            unsetenv(name.c_str());
        }
    }

    // The package meter with the GPUs --gpu=auto opens under `settings`, reset.
    std::unique_ptr<wattrun::Meter> meter_with_gpus(const Settings& settings)
    {
        clear_settings();
        setenv("FAKE_GPU_W", std::to_string(watts).c_str(), 1);
        for (const auto& [name, value] : settings) {
            setenv(name.c_str(), value.c_str(), 1);
        }
        std::unique_ptr<wattrun::Meter> meter = open_msr_meter();
        int status = 0;
        meter->add_gpus(wattrun::open_gpus({}, &warnings_, status), &warnings_);
        EXPECT_EQ(status, 0);
        EXPECT_TRUE(meter->reset());
        return meter;
    }

    // Samples every tick for `seconds`; every sample succeeds, whatever the GPUs do.
    static void run_for(wattrun::Meter& meter, double seconds)
    {
        for (double elapsed_s = 0; elapsed_s < seconds; elapsed_s += tick_s) {
            usleep(static_cast<useconds_t>(tick_s * 1e6));
            ASSERT_TRUE(meter.sample());
        }
    }

    wattrun::Warnings warnings_;  // outlives the meters, which warn into it
};

// Within what a counter that steps every `step_s` can be off over a window, and over the newest
// interval. A power estimate of a constant power is exact over the GPU's readings, which start at
// the meter's last priming read, a moment before its start mark.
double tolerance_j(double step_s)
{
    return step_s > 0 ? watts * 2 * (step_s + slack_s) : watts * slack_s;
}

TEST_F(GpuMeter, EveryBackendMeasuresTheSetPower)
{
    using wattrun::GpuMeasure;
    struct Case {
        const char* name;
        Settings settings;
        double seconds;
        GpuMeasure measure;
        const char* driver;
        const char* interface;
        double step_s;  // of the counter read; 0 for a power estimate
        bool in_package = false;
    };
    const Case cases[] = {
        {"NVIDIA, counter",
         {{"FAKE_GPUS", "nvidia"}, {"FAKE_GPU_UPDATE_MS", "10"}},
         0.4,
         GpuMeasure::counter,
         "nvidia",
         "NVML",
         0.010},
        {"NVIDIA, no counter",
         {{"FAKE_GPUS", "nvidia"}, {"FAKE_GPU_0_COUNTER", "no"}},
         0.4,
         GpuMeasure::power_estimate,
         "nvidia",
         "NVML",
         0},
        // Within its first second the counter is being checked and the power is what counts.
        {"AMD, counter under check",
         {{"FAKE_GPUS", "amd"}},
         0.4,
         GpuMeasure::power_estimate,
         "amdgpu",
         "hwmon power1_average",
         0},
        {"AMD, counter checked",
         {{"FAKE_GPUS", "amd"}},
         1.3,
         GpuMeasure::counter,
         "amdgpu",
         "ROCm SMI",
         0.001},
        {"AMD, no counter",
         {{"FAKE_GPUS", "amd"}, {"FAKE_GPU_0_COUNTER", "no"}},
         1.3,
         GpuMeasure::power_estimate,
         "amdgpu",
         "hwmon power1_average",
         0},
        {"AMD, power1_input",
         {{"FAKE_GPUS", "amd"}, {"FAKE_GPU_0_POWER_FILE", "input"}},
         0.4,
         GpuMeasure::power_estimate,
         "amdgpu",
         "hwmon power1_input",
         0},
        {"AMD APU",
         {{"FAKE_GPUS", "amd-apu"}},
         0.4,
         GpuMeasure::power_estimate,
         "amdgpu",
         "hwmon power1_average",
         0,
         true},
        // The card channel, not the package's, which the simulation gives less power.
        {"Intel xe, card and package",
         {{"FAKE_GPUS", "intel-xe"}},
         0.4,
         GpuMeasure::counter,
         "xe",
         "hwmon energy1_input",
         0.001},
        {"Intel xe, package alone",
         {{"FAKE_GPUS", "intel-xe-pkg"}},
         0.4,
         GpuMeasure::counter,
         "xe",
         "hwmon energy2_input",
         0.001},
        {"Intel i915",
         {{"FAKE_GPUS", "intel-i915"}},
         0.4,
         GpuMeasure::counter,
         "i915",
         "hwmon energy1_input",
         0.001},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto meter = meter_with_gpus(c.settings);
        ASSERT_EQ(meter->gpu_count(), 1U);
        run_for(*meter, c.seconds);
        const wattrun::GpuInfo& info = meter->gpu_info(0);
        EXPECT_EQ(info.index, 0U);
        EXPECT_EQ(info.pci_bus_id, "0000:01:00.0");
        EXPECT_EQ(info.driver, c.driver);
        EXPECT_EQ(info.interface, c.interface);
        EXPECT_EQ(info.measure, c.measure);
        EXPECT_EQ(info.in_package, c.in_package);
        EXPECT_FALSE(info.shared);
        EXPECT_FALSE(meter->gpu_partial(0));
        EXPECT_EQ(meter->gpu_covered_s(0), meter->total_time());
        const double truth_j = watts * meter->total_time();
        EXPECT_NEAR(meter->gpu_total_energy_j(0), truth_j, tolerance_j(c.step_s));
        EXPECT_NEAR(meter->gpu_average_power_w(0), watts,
                    tolerance_j(c.step_s) / meter->total_time());
        EXPECT_NEAR(meter->gpu_current_power_w(0), watts,
                    tolerance_j(c.step_s) / meter->current_time());
        // The package is the package's alone.
        EXPECT_NEAR(meter->average_power(wattrun::Domain::package), 40, 1);
    }
    EXPECT_EQ(warnings_.lines, std::vector<std::string>{});
}

TEST_F(GpuMeter, EveryGpuIsNamedAsItsDriverNamesIt)
{
    const auto meter =
        meter_with_gpus({{"FAKE_GPUS", "nvidia,amd,intel-xe"},
                         {"FAKE_GPU_0_NAME", "NVIDIA A100-SXM4-40GB"},
                         {"FAKE_GPU_0_UUID", "GPU-8932f937-d72c-4106-c12f-20bd9faed9f6"},
                         {"FAKE_GPU_1_NAME", "AMD Instinct MI210"},
                         {"FAKE_GPU_1_UUID", "ab12cd34ef567890"}});
    ASSERT_EQ(meter->gpu_count(), 3U);
    const std::vector<std::vector<std::string>> expected = {
        {"NVIDIA A100-SXM4-40GB", "GPU-8932f937-d72c-4106-c12f-20bd9faed9f6", "0000:01:00.0",
         "nvidia"},
        {"AMD Instinct MI210", "GPU-ab12cd34ef567890", "0000:02:00.0", "amdgpu"},
        {"Intel GPU 8086:56a0", "", "0000:03:00.0", "xe"},
    };
    for (std::size_t gpu = 0; gpu < expected.size(); ++gpu) {
        const wattrun::GpuInfo& info = meter->gpu_info(gpu);
        EXPECT_EQ(info.index, gpu);
        EXPECT_EQ((std::vector<std::string>{info.name, info.uuid, info.pci_bus_id, info.driver}),
                  expected[gpu]);
    }
}

TEST_F(GpuMeter, AnAmdCounterThatFailsItsCheckGivesWayToThePower)
{
    struct Case {
        Settings settings;
        std::string why;  // empty: the counter passes
    };
    const Case cases[] = {
        {{{"FAKE_GPU_0_COUNTER", "frozen"}}, "did not move"},
        {{{"FAKE_GPU_0_COUNTER", "backwards"}}, "went backwards"},
        {{{"FAKE_GPU_0_COUNTER_SCALE", "30"}}, "counted 30 times the energy of the power readings"},
        {{{"FAKE_GPU_0_COUNTER_SCALE", "0.05"}},
         "counted 0.05 times the energy of the power readings"},
        // Within the bounds (0.1 to 10): trusted.
        {{{"FAKE_GPU_0_COUNTER_SCALE", "2"}}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        warnings_.lines.clear();
        Settings settings = c.settings;
        settings["FAKE_GPUS"] = "amd";
        const auto meter = meter_with_gpus(settings);
        run_for(*meter, 1.3);
        const wattrun::GpuInfo& info = meter->gpu_info(0);
        if (c.why.empty()) {
            EXPECT_EQ(info.measure, wattrun::GpuMeasure::counter);
            EXPECT_EQ(warnings_.lines, std::vector<std::string>{});
            continue;
        }
        EXPECT_EQ(info.measure, wattrun::GpuMeasure::power_estimate);
        EXPECT_EQ(info.interface, "hwmon power1_average");
        EXPECT_EQ(warnings_.lines,
                  std::vector<std::string>{"wattrun: warning: GPU 0 (Simulated AMD GPU 0): its "
                                           "ROCm SMI energy counter " +
                                           c.why +
                                           " in its first 1 s: its energy is estimated from its "
                                           "power readings instead"});
        EXPECT_NEAR(meter->gpu_total_energy_j(0), watts * meter->total_time(), tolerance_j(0));
        EXPECT_FALSE(meter->gpu_partial(0));
    }
}

// An interval longer than the counters may go unread gets reads in between: an Intel GPU's
// register, widened by its driver only when read, wraps in about 4.4 minutes at 1 kW, the bound
// the meter takes for a GPU, so it is read at least every quarter of that, sooner than the
// package's counter needs. A read in between moves no figure: the next sample spans the whole
// interval, GPUs and all.
TEST_F(GpuMeter, ACounterThatWrapsUnlessReadIsReadInBetween)
{
    const auto without = meter_with_gpus({{"FAKE_GPUS", "nvidia"}, {"FAKE_GPU_UPDATE_MS", "1"}});
    const std::optional<double> package_period_s = without->refresh_period_s();
    ASSERT_TRUE(package_period_s.has_value());
    const auto meter =
        meter_with_gpus({{"FAKE_GPUS", "nvidia,intel-xe"}, {"FAKE_GPU_UPDATE_MS", "1"}});
    ASSERT_EQ(meter->gpu_count(), 2U);
    EXPECT_NEAR(meter->refresh_period_s().value_or(0), 4.4 * 60 / 4, 0.01);
    EXPECT_LT(meter->refresh_period_s().value_or(0), *package_period_s);

    run_for(*meter, 0.1);
    const double energy_before_j = meter->total_energy(wattrun::Domain::package);
    const double gpu_before_j = meter->gpu_total_energy_j(1);
    usleep(static_cast<useconds_t>(tick_s * 1e6));
    ASSERT_TRUE(meter->refresh());
    EXPECT_EQ(meter->total_energy(wattrun::Domain::package), energy_before_j);
    EXPECT_EQ(meter->gpu_total_energy_j(1), gpu_before_j);
    usleep(static_cast<useconds_t>(tick_s * 1e6));
    ASSERT_TRUE(meter->sample());
    EXPECT_GE(meter->current_time(), 2 * tick_s);
    EXPECT_GE(meter->longest_interval_s(), 2 * tick_s);
    EXPECT_LT(meter->longest_unread_s(), meter->longest_interval_s());
    for (std::size_t gpu = 0; gpu < 2; ++gpu) {
        SCOPED_TRACE(gpu);
        EXPECT_NEAR(meter->gpu_current_power_w(gpu), watts,
                    tolerance_j(0.001) / meter->current_time());
        EXPECT_NEAR(meter->gpu_total_energy_j(gpu), watts * meter->total_time(),
                    tolerance_j(0.001));
    }
}

TEST_F(GpuMeter, AGpuThatIsLostLeavesThePackageAndTheOtherGpusMeasured)
{
    // GPU 1 (hwmon) and GPU 2 (NVML) are lost 300 ms after their interfaces started, a moment
    // before the meter's start mark.
    constexpr double lost_s = 0.3;
    const auto meter = meter_with_gpus({{"FAKE_GPUS", "nvidia,intel-xe,nvidia"},
                                        {"FAKE_GPU_UPDATE_MS", "1"},
                                        {"FAKE_GPU_1_LOST_MS", "300"},
                                        {"FAKE_GPU_2_LOST_MS", "300"}});
    ASSERT_EQ(meter->gpu_count(), 3U);
    run_for(*meter, 0.7);
    EXPECT_FALSE(meter->gpu_partial(0));
    EXPECT_NEAR(meter->gpu_total_energy_j(0), watts * meter->total_time(), tolerance_j(0.001));
    const std::string reasons[] = {
        "/sys/class/drm/card0/device/hwmon/hwmon1/energy1_input: No such device",
        "NVML: GPU is lost"};
    for (std::size_t gpu = 1; gpu <= 2; ++gpu) {
        SCOPED_TRACE(gpu);
        EXPECT_TRUE(meter->gpu_partial(gpu));
        EXPECT_EQ(meter->gpu_failure(gpu), reasons[gpu - 1]);
        const double covered_s = meter->gpu_covered_s(gpu);
        EXPECT_GT(covered_s, 0.0);
        EXPECT_LE(covered_s, lost_s);
        EXPECT_LT(covered_s, meter->total_time() - tick_s);
        // Failed at a tick after its last good one.
        EXPECT_GT(meter->gpu_failed_after_s(gpu), covered_s);
        EXPECT_LT(meter->gpu_failed_after_s(gpu), meter->total_time());
        EXPECT_NEAR(meter->gpu_total_energy_j(gpu), watts * covered_s, tolerance_j(0.001));
        EXPECT_NEAR(meter->gpu_average_power_w(gpu), watts, tolerance_j(0.001) / covered_s);
        EXPECT_EQ(meter->gpu_current_power_w(gpu), 0.0);
    }
    ASSERT_EQ(warnings_.lines.size(), 2U);
    const std::regex line(
        "wattrun: GPU 1 \\(Intel GPU 8086:56a0\\) could not be read after 0\\.[0-9] s: "
        "/sys/class/drm/card0/device/hwmon/hwmon1/energy1_input: No such device; its figures "
        "cover up to then");
    EXPECT_TRUE(std::regex_match(warnings_.lines[0], line)) << warnings_.lines[0];
    EXPECT_TRUE(
        warnings_.lines[1].starts_with("wattrun: GPU 2 (Simulated NVIDIA GPU 2) could "
                                       "not be read after "))
        << warnings_.lines[1];

    // The next measurement: the lost GPUs cover none of it, and are not reported again.
    ASSERT_TRUE(meter->reset());
    run_for(*meter, 0.1);
    for (std::size_t gpu = 1; gpu <= 2; ++gpu) {
        EXPECT_TRUE(meter->gpu_partial(gpu));
        EXPECT_EQ(meter->gpu_covered_s(gpu), 0.0);
        EXPECT_EQ(meter->gpu_total_energy_j(gpu), 0.0);
        EXPECT_EQ(meter->gpu_average_power_w(gpu), 0.0);
    }
    EXPECT_EQ(warnings_.lines.size(), 2U);
}

TEST_F(GpuMeter, VisibilityVariablesChooseTheJobsOwnGpus)
{
    struct Case {
        const char* name;
        Settings settings;
        std::vector<unsigned> indices;
        std::vector<bool> shared;
    };
    // MIG instance 2 of GPU 1, in the form of drivers from 470 on and the one before.
    const std::string mig = "MIG-5e1c0000-0000-4000-9000-000000100002";
    const std::string old_mig = "MIG-GPU-5e1c0000-0000-4000-8000-000000000001/1/0";
    const Case cases[] = {
        {"a MIG instance: its parent, shared",
         {{"CUDA_VISIBLE_DEVICES", mig}, {"ROCR_VISIBLE_DEVICES", ""}},
         {1},
         {true}},
        {"the older form of MIG UUID",
         {{"CUDA_VISIBLE_DEVICES", old_mig}, {"ROCR_VISIBLE_DEVICES", ""}},
         {1},
         {true}},
        {"two instances of one GPU: it once",
         {{"CUDA_VISIBLE_DEVICES", mig + ",MIG-5e1c0000-0000-4000-9000-000000100001"},
          {"ROCR_VISIBLE_DEVICES", ""}},
         {1},
         {true}},
        // AMD's indices count AMD's GPUs (0, 2, 3); HIP's count within what ROCR has left. The
        // NVIDIA GPU (1) is measured: CUDA_VISIBLE_DEVICES is not set.
        {"ROCR", {{"ROCR_VISIBLE_DEVICES", "2,0"}}, {0, 1, 3}, {false, false, false}},
        {"ROCR then HIP",
         {{"ROCR_VISIBLE_DEVICES", "2,1"}, {"HIP_VISIBLE_DEVICES", "1"}},
         {1, 2},
         {false, false}},
        {"ROCR by UUID",
         {{"ROCR_VISIBLE_DEVICES", "GPU-5e1c000000000003"}},
         {1, 3},
         {false, false}},
        {"both vendors' at once",
         {{"CUDA_VISIBLE_DEVICES", ""}, {"ROCR_VISIBLE_DEVICES", "1"}},
         {2},
         {false}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Settings settings = c.settings;
        settings["FAKE_GPUS"] = "amd,nvidia,amd,amd";
        settings["FAKE_GPU_1_MIG"] = "3";
        const auto meter = meter_with_gpus(settings);
        ASSERT_EQ(meter->gpu_count(), c.indices.size());
        for (std::size_t gpu = 0; gpu < c.indices.size(); ++gpu) {
            EXPECT_EQ(meter->gpu_info(gpu).index, c.indices[gpu]);
            EXPECT_EQ(meter->gpu_info(gpu).shared, c.shared[gpu]);
        }
    }
    EXPECT_EQ(warnings_.lines, std::vector<std::string>{});
}

}  // namespace
