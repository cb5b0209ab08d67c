// The simulated machine's GPUs, shared by the three ways wattrun reaches them: the stand-in NVML
// (fake_nvml.cpp, built as libnvidia-ml.so.1), the stand-in ROCm SMI (fake_rocm_smi.cpp, built as
// librocm_smi64.so.1) and the DRM cards, hwmon files and PCI devices the simulated device answers
// in sysfs (gpu_sysfs.cpp, in libfake_msr.so). Each GPU draws a set power; its energy counter
// advances in steps of its update period at that power, so that every interface reads the same
// ground truth: the watts times the time. Settings (FAKE_GPUS, FAKE_GPU_*, FAKE_NVML_*,
// FAKE_ROCM_SMI_*) are listed in HACKING.md; they are read when a library starts, or when sysfs
// is first looked at while no GPU file is open.
//
// Nothing here uses libstdc++: the libraries that include it link without it.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <ctime>

#pragma GCC visibility push(hidden)

namespace wattrun::sim {

enum class GpuKind {
    nvidia,            // read through NVML
    amd,               // a discrete amdgpu GPU: hwmon power, and ROCm SMI's counter
    amd_apu,           // an integrated one: the whole chip's power, little VRAM
    intel_i915,        // i915's hwmon: energy1_input, no label
    intel_xe,          // xe's: energy1 "card", energy2 "pkg"
    intel_xe_pkg,      // xe's on DG2 and Max: energy2 "pkg" alone
    intel_integrated,  // an integrated Intel GPU: a DRM card without hwmon
};

// How a GPU's energy counter behaves: counting, absent (NVIDIA's before Volta, AMD's without
// ROCm SMI's counter), stuck at its first value, or counting down.
enum class GpuCounter { working, absent, frozen, backwards };

constexpr unsigned max_gpus = 16;
constexpr std::size_t gpu_text_size = 96;

struct SimGpu {
    GpuKind kind = GpuKind::nvidia;
    unsigned position = 0;  // in FAKE_GPUS
    double watts = 0;
    int64_t step_ms = 0;     // from this many ms after its interface started: 0 never
    double step_factor = 1;  // ... it draws this many times `watts`
    char name[gpu_text_size] = "";
    char uuid[gpu_text_size] = "";  // NVIDIA's "GPU-...", AMD's unique_id in hex
    GpuCounter counter = GpuCounter::working;
    double counter_scale = 1;    // the counter counts this many times the energy
    int64_t update_ms = 1;       // the counter's step
    int64_t lost_after_ms = -1;  // after this many ms every read fails; -1: never
    unsigned mig_instances = 0;  // NVIDIA: MIG instances on it
    bool permitted = true;       // NVIDIA: false gives NO_PERMISSION for its handle
    bool driver_bound = true;    // AMD, Intel: false leaves it without a DRM card
    bool power_input = false;    // AMD: power1_input instead of power1_average
};

struct SimGpus {
    SimGpu gpu[max_gpus];
    unsigned count = 0;
};

// The GPUs the settings describe. False, after a line on standard error that names the setting
// and what it accepts, when a setting holds a value the simulation does not know.
bool read_gpu_settings(SimGpus& gpus);

bool is_amd(const SimGpu& gpu);
bool is_intel(const SimGpu& gpu);
// "0000:03:00.0": GPU n of FAKE_GPUS sits on bus n + 1, an integrated Intel GPU at 00:02.0.
unsigned pci_bus_of(const SimGpu& gpu);
unsigned pci_device_of(const SimGpu& gpu);

// The GPU's power `elapsed_ms` after its interface started: its watts, times the step's factor
// from the step on.
double power_w(const SimGpu& gpu, int64_t elapsed_ms);
// The energy the GPU has used `elapsed_ms` after its interface started, in joules, as its counter
// shows it: in steps of its update period.
double counted_energy_j(const SimGpu& gpu, int64_t elapsed_ms);
// The counter's reading in joules, with its fault: the counted energy scaled, stuck or counting
// down from `start_j`.
double counter_reading_j(const SimGpu& gpu, int64_t elapsed_ms, double start_j);
bool is_lost(const SimGpu& gpu, int64_t elapsed_ms);

// Milliseconds from `start` to now, on the monotonic clock.
int64_t ms_since(const timespec& start);

// Appends "MONOTONIC_NS LIBRARY EVENT POSITION" to the file FAKE_GPU_LOG names, if set.
void log_gpu_event(const char* library, const char* event, unsigned position);

}  // namespace wattrun::sim

#pragma GCC visibility pop
