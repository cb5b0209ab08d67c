// The parts of one tick, in-process on the simulated device (linked in, so its open and pread
// answer for /dev/cpu/N/msr, and it shows its machine's topology). A tick on one Intel package is
// measured side by side with the same tick on two Intel packages and on a two-package, 128-core
// AMD machine, whose meter reads 6 and 130 registers against one package's 3, and with eight
// simulated GPUs beside the one package. The simulator makes each register read a pread system
// call, as on hardware, and adds its own model's arithmetic. A loop runs with warm caches: what a
// tick costs after 100 ms asleep is measured on the running binary by the driver instead.
//
// The trace is written to the file named by BENCH_TRACE_PATH (default tick_bench_trace.csv in the
// working directory), on the same kind of file system as a real run's rapl.csv.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "fake_msr.h"
#include "gpu_selection.h"
#include "msr_meter.h"
#include "output.h"
#include "processor.h"
#include "source_choice.h"
#include "trace.h"

namespace {

// A simulated machine, as the settings of the simulated device give it.
struct SimulatedMachine {
    const char* name;
    std::vector<std::pair<const char*, const char*>> settings;
};

const SimulatedMachine one_intel_package = {
    "intel_1_package",
    {{"FAKE_MSR_CPU_VENDOR", "GenuineIntel"},
     {"FAKE_MSR_CPU_FAMILY", "6"},
     {"FAKE_MSR_CPU_MODEL", "0x3C"},
     {"FAKE_MSR_PACKAGES", "1"},
     {"FAKE_MSR_CORES", "4"}},
};

const SimulatedMachine machines[] = {
    one_intel_package,
    {
        "intel_2_packages",
        {{"FAKE_MSR_CPU_VENDOR", "GenuineIntel"},
         {"FAKE_MSR_CPU_FAMILY", "6"},
         {"FAKE_MSR_CPU_MODEL", "0x3F"},
         {"FAKE_MSR_PACKAGES", "2"},
         {"FAKE_MSR_CORES", "16"}},
    },
    {
        "amd_2_packages_128_cores",
        {{"FAKE_MSR_CPU_VENDOR", "AuthenticAMD"},
         {"FAKE_MSR_CPU_FAMILY", "0x19"},
         {"FAKE_MSR_CPU_MODEL", "0x01"},
         {"FAKE_MSR_PACKAGES", "2"},
         {"FAKE_MSR_CORES", "64"}},
    },
};

// A meter on `machine`: opening the devices is start-up, not a tick.
std::unique_ptr<wattrun::Meter> meter_on(const SimulatedMachine& machine)
{
    for (const auto& [name, value] : machine.settings) {
        setenv(name, value, 1);
    }
    return open_msr_meter();
}

const char* trace_path()
{
    const char* path = std::getenv("BENCH_TRACE_PATH");
    return path != nullptr && *path != '\0' ? path : "tick_bench_trace.csv";
}

void sample(benchmark::State& state)
{
    const auto meter = meter_on(one_intel_package);
    wattrun::Meter& rapl = *meter;
    for (auto _ : state) {
        benchmark::DoNotOptimize(rapl.sample());
    }
    benchmark::DoNotOptimize(rapl.total_energy(wattrun::Domain::package));
}
BENCHMARK(sample);

// One sample through each source on the same simulated package, side by side in one run: the msr
// meter's three preads, perf's read of each event's count, powercap's pread and parse of each
// zone's energy_uj. The kernel's own cost behind perf and sysfs is not simulated: on hardware both
// run the same rdmsr the msr driver does, plus their own bookkeeping.
void sample_by_source(benchmark::State& state)
{
    const auto source = static_cast<wattrun::SourceKind>(state.range(0));
    state.SetLabel(wattrun::source_name(source));
    if (source == wattrun::SourceKind::msr) {
        const auto meter = meter_on(one_intel_package);
        for (auto _ : state) {
            benchmark::DoNotOptimize(meter->sample());
        }
        return;
    }
    for (const auto& [name, value] : one_intel_package.settings) {
        setenv(name, value, 1);
    }
    setenv("FAKE_CALLER", "root", 1);  // the simulated kernel's checks: perf and energy_uj open
    std::string failure;
    std::unique_ptr<wattrun::EnergySource> kernel_source =
        wattrun::open_kernel_source(source, wattrun::read_processor(), failure);
    if (!kernel_source) {
        state.SkipWithError(failure.c_str());
        return;
    }
    wattrun::Meter meter(std::move(kernel_source));
    if (!meter.reset()) {
        state.SkipWithError("the source could not be read");
        return;
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(meter.sample());
    }
}
BENCHMARK(sample_by_source)
    ->Arg(static_cast<int>(wattrun::SourceKind::msr))
    ->Arg(static_cast<int>(wattrun::SourceKind::perf))
    ->Arg(static_cast<int>(wattrun::SourceKind::powercap));

void format_trace_row(benchmark::State& state)
{
    char row[160];
    double elapsed_s = 0;
    for (auto _ : state) {
        elapsed_s += 0.1;
        benchmark::DoNotOptimize(
            wattrun::format_trace_row(row, sizeof row, {39.9493, 24.9683, 0, 5.9923, elapsed_s}));
    }
}
BENCHMARK(format_trace_row);

// Formatting plus the one write of a row, as a tick does it after its sample.
void write_row(benchmark::State& state)
{
    const auto meter = meter_on(one_intel_package);
    wattrun::Meter& rapl = *meter;
    (void)rapl.sample();
    wattrun::TraceFile trace(trace_path());
    for (auto _ : state) {
        trace.write_row(wattrun::trace_row_of(rapl), rapl.current_time());
    }
    trace.close();
    std::remove(trace_path());
}
BENCHMARK(write_row);

// A whole tick's work between two sleeps on `machine`: sample, then row.
void tick_on(benchmark::State& state, const SimulatedMachine* machine)
{
    const auto meter = meter_on(*machine);
    wattrun::Meter& rapl = *meter;
    wattrun::TraceFile trace(trace_path());
    for (auto _ : state) {
        (void)rapl.sample();
        trace.write_row(wattrun::trace_row_of(rapl), rapl.current_time());
    }
    trace.close();
    std::remove(trace_path());
}

void sample_and_write_row(benchmark::State& state)
{
    tick_on(state, &one_intel_package);
}
BENCHMARK(sample_and_write_row);

// One Intel package with eight GPUs beside it: four NVIDIA ones read through the stand-in NVML
// (found in the sim directory, on the benchmark's run path), two AMD ones through their hwmon
// power (without ROCm SMI's counter) and two Intel ones through their hwmon energy. Each is one
// read a tick, a library call or a pread of a sysfs file, as on hardware.
const SimulatedMachine eight_gpus = {
    "intel_1_package_8_gpus",
    {{"FAKE_GPUS", "nvidia,nvidia,nvidia,nvidia,amd,amd,intel-xe,intel-xe"},
     {"FAKE_GPU_4_COUNTER", "no"},
     {"FAKE_GPU_5_COUNTER", "no"}},
};

// tick_on's tick with the GPUs that --gpu=auto finds on `machine` beside the package, and their
// row in the GPU trace.
void tick_with_gpus(benchmark::State& state, const SimulatedMachine* machine)
{
    const auto meter = meter_on(one_intel_package);
    for (const auto& [name, value] : machine->settings) {
        setenv(name, value, 1);
    }
    int status = 0;
    meter->add_gpus(wattrun::open_gpus({}, nullptr, status), nullptr);
    if (meter->gpu_count() != 8 || !meter->reset()) {
        state.SkipWithError("the eight simulated GPUs could not be opened");
        return;
    }
    wattrun::Meter& rapl = *meter;
    wattrun::TraceFile trace(trace_path());
    // The GPUs' row beside the package's, as a run writes it.
    const std::string gpu_path = std::string(trace_path()) + ".gpu";
    wattrun::GpuTraceFile gpu_trace(gpu_path.c_str(), rapl);
    for (auto _ : state) {
        (void)rapl.sample();
        trace.write_row(wattrun::trace_row_of(rapl), rapl.current_time());
        gpu_trace.write_row(rapl, rapl.total_time(), rapl.current_time());
    }
    trace.close();
    gpu_trace.close();
    std::remove(trace_path());
    std::remove(gpu_path.c_str());
    unsetenv("FAKE_GPUS");
}

// The same tick on each machine, one after the other in the same run: tick/<machine>; and the one
// package's tick with eight GPUs beside it.
void register_machine_ticks()
{
    for (const SimulatedMachine& machine : machines) {
        benchmark::RegisterBenchmark((std::string("tick/") + machine.name).c_str(), tick_on,
                                     &machine);
    }
    benchmark::RegisterBenchmark((std::string("tick/") + eight_gpus.name).c_str(), tick_with_gpus,
                                 &eight_gpus);
}

}  // namespace

int main(int argc, char* argv[])
{
    register_machine_ticks();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
