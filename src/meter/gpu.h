// The GPUs measured beside the package: the contract every GPU backend fits. NVIDIA's GPUs are
// read through NVML (nvml_gpu.h), AMD's through the amdgpu driver's hwmon power and ROCm SMI's
// energy counter (amd_gpu.h), Intel's discrete GPUs through the hwmon energy of i915 and xe
// (intel_gpu.h); which of them a run measures is gpu_selection.h's, and the meter (meter.h)
// samples them at every tick beside the package source.
//
// A GPU gives its energy since it was opened, in joules: the difference of its energy counter, or
// where it has none, its power readings integrated over the meter's ticks (an estimate, and
// labelled so). It is opened after every privilege has been dropped, since opening it runs the
// vendor's library, and then only read.
#pragma once

#include <sys/time.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace wattrun {

struct Warnings;

// How a GPU's energy is known: the difference of an energy counter, or power readings integrated
// over the ticks.
enum class GpuMeasure { counter, power_estimate };

// "counter", "power_estimate".
const char* gpu_measure_name(GpuMeasure measure);

struct GpuInfo {
    // wattrun's number of the GPU: its place among every GPU found, ordered by PCI bus id, as
    // --probe lists them and --gpu=LIST names them.
    unsigned index = 0;
    std::string name;
    // NVIDIA's "GPU-8932f937-...", AMD's "GPU-" and the device's unique_id; empty where the
    // driver gives none (Intel's).
    std::string uuid;
    std::string pci_bus_id;  // as sysfs writes it: "0000:01:00.0"
    std::string driver;      // "nvidia", "amdgpu", "i915", "xe"
    // What is read: "NVML", "ROCm SMI", "hwmon power1_average", "hwmon energy1_input" ...
    std::string interface;
    GpuMeasure measure = GpuMeasure::counter;
    // Named by a MIG instance and measured whole: the other instances' work is in its figures.
    bool shared = false;
    // An APU: its figure is the whole chip's, the processor's cores included, so it is shown and
    // never added to the package's.
    bool in_package = false;
};

class Gpu {
public:
    explicit Gpu(GpuInfo info);
    Gpu(const Gpu&) = delete;
    Gpu& operator=(const Gpu&) = delete;
    virtual ~Gpu() = default;

    // What the GPU is and how it is read. `measure` can change once, while the GPU is read: an
    // AMD counter that fails its check becomes a power estimate (amd_gpu.h).
    [[nodiscard]] const GpuInfo& info() const { return info_; }
    void set_index(unsigned index) { info_.index = index; }
    void set_shared() { info_.shared = true; }

    // The GPU's energy since it was opened, in joules, at `now` (the meter's mark of this
    // sample), allocating nothing. False when the GPU could not be read: failure() then says why.
    [[nodiscard]] virtual bool read(const timeval& now, double& energy_j) = 0;
    // How long its energy takes to wrap at `power_w` where it counts on being read at least that
    // often (a counter that wraps, which its driver widens at each read); none where every read
    // counts in full whenever it comes.
    [[nodiscard]] virtual std::optional<double> wrap_s(double /*power_w*/) const
    {
        return std::nullopt;
    }
    // Why the last read failed: "NVML: GPU is lost", ".../power1_average: No such device".
    [[nodiscard]] const std::string& failure() const { return failure_; }

protected:
    // Notes why the read failed; returns false, for a read to end with.
    bool fail(std::string why);

    GpuInfo info_;

private:
    std::string failure_;
};

// Energy from power readings: the trapezoid between each two readings, from the first on.
class PowerIntegral {
public:
    void add(const timeval& at, double power_w);
    [[nodiscard]] double energy_j() const { return energy_j_; }

private:
    bool started_ = false;
    timeval last_{};
    double last_w_ = 0;
    double energy_j_ = 0;
};

// One GPU a backend found: opened and read once, or why it cannot be read.
struct FoundGpu {
    GpuInfo info;              // its index is given once every backend has looked
    std::unique_ptr<Gpu> gpu;  // null when it cannot be read
    // For --probe: how it would be read ("energy counter (NVML)"), or why it cannot be and the
    // fix.
    std::string how;
};

// What the backends found, and what they could not look at.
struct GpuDiscovery {
    std::vector<FoundGpu> gpus;
    // A vendor's GPUs that could not be looked at: one line with the reason and the fix each
    // ("nvidia: NVML could not start: Driver Not Loaded: ..."). `library_present` is false when
    // the vendor's library is simply not installed, which --probe mentions only where a GPU of
    // that vendor is in the machine.
    struct Problem {
        std::string vendor;  // "nvidia", "amd", "intel": the PCI vendor it concerns
        std::string line;
        bool library_present = true;
    };
    std::vector<Problem> problems;
    // GPUs seen and left in the package's energy, not measured apart: Intel's integrated ones.
    std::vector<GpuInfo> left_in_package;
    // The parent GPU's UUID of a MIG instance's ("MIG-..."), empty when none is known.
    std::function<std::string(const std::string& mig_uuid)> mig_parent;
};

// A backend's look at the machine, after privilege has been dropped: its GPUs, each opened and
// read once, and its problems, into `discovery`. Warnings that a GPU gives later (a counter that
// fails its check) go to `warnings` too.
using GpuFinder = void (*)(GpuDiscovery& discovery, Warnings* warnings);

}  // namespace wattrun
