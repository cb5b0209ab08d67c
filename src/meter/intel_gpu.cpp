/*
 * Turns the DRM cards driven by i915 or xe into GPUs whose energy is the growth of one hwmon file.
 * find_intel_gpus() sorts the cards, find_gpu() picks and opens the file and takes the first
 * reading, and a GPU that passes is handed over ready to read. A card whose file cannot be read is
 * still reported, with the reason and without a reader.
 */
#include "intel_gpu.h"

#include <memory>
#include <string>
#include <utility>

#include "gpu_sysfs.h"
#include "kernel_files.h"

namespace wattrun {
namespace {

// One GPU: the difference of its energy file.
class IntelGpu final : public Gpu {
public:
    IntelGpu(GpuInfo info, HwmonFile energy) : Gpu(std::move(info)), energy_(std::move(energy)) {}

    // The first read; false when the file does not read.
    bool start()
    {
        if (!energy_.read(first_uj_)) {
            return fail(energy_.failure_text());
        }
        // read() compares with this value, so the baseline is also the first lower bound.
        last_uj_ = first_uj_;
        return true;
    }

    bool read(const timeval& /*now*/, double& energy_j) override
    {
        uint64_t energy_uj = 0;
        if (!energy_.read(energy_uj)) {
            return fail(energy_.failure_text());
        }
        // A counter that restarted no longer shares first_uj_'s baseline, and below that baseline
        // the unsigned subtraction would wrap to a huge figure. An equal count passes, as no
        // energy used.
        if (energy_uj < last_uj_) {
            return fail(energy_.path() + " went back (the driver was reloaded)");
        }
        last_uj_ = energy_uj;
        // Subtracted as integers, so nothing is rounded before the scaling: from 5000000 to
        // 7500000 uJ gives 2.5 J.
        energy_j = static_cast<double>(energy_uj - first_uj_) / 1e6;
        return true;
    }

    // The driver widens the 32-bit register only when the file is read: read less often than it
    // wraps (about 4.4 minutes at 1 kW), the file misses whole wraps.
    [[nodiscard]] std::optional<double> wrap_s(double power_w) const override
    {
        // 264000 J, which lasts 264 s at 1 kW and 1056 s at 250 W.
        constexpr double register_range_j = 4.4 * 60 * 1000;
        return register_range_j / power_w;
    }

private:
    HwmonFile energy_;
    uint64_t first_uj_ = 0;
    uint64_t last_uj_ = 0;
};

// The energy file to read and what it is: the card's channel, else the package's, else
// energy1_input.
std::string energy_file_of(const std::string& hwmon_dir, std::string& channel)
{
    constexpr int channels = 4;
    std::string package_file;
    // A channel without a readable label is skipped, not taken as the end, so a gap in the
    // numbering does no harm. A card label wins at once, even after a pkg one; among several pkg
    // labels the first stays.
    for (int n = 1; n <= channels; ++n) {
        const std::string prefix = hwmon_dir + "/energy" + std::to_string(n);
        std::string label;
        if (read_kernel_file(prefix + "_label", label) != 0) {
            continue;
        }
        if (label == "card") {
            channel = "card";
            return prefix + "_input";
        }
        if (label == "pkg" && package_file.empty()) {
            package_file = prefix + "_input";
        }
    }
    if (!package_file.empty()) {
        channel = "pkg";
        return package_file;
    }
    // The empty channel tells find_gpu() that no label matched, and its description then names the
    // file alone.
    channel.clear();
    return hwmon_dir + "/energy1_input";
}

FoundGpu find_gpu(const DrmCard& card)
{
    FoundGpu found;
    found.info.driver = card.driver;
    found.info.pci_bus_id = card.pci_bus_id;
    found.info.name = "Intel GPU " + card.pci_id;
    found.info.measure = GpuMeasure::counter;
    std::string channel;
    const std::string path = energy_file_of(card.hwmon_dir, channel);
    const std::string file = path.substr(path.rfind('/') + 1);
    found.info.interface = "hwmon " + file;
    HwmonFile energy;
    if (!energy.open(path)) {
        found.how = "cannot be read: its hwmon " + card.hwmon_dir + " has no " + file;
        return found;
    }
    // The info is copied, since found is returned with it even when start() fails; the open file
    // moves into the GPU.
    auto gpu = std::make_unique<IntelGpu>(found.info, std::move(energy));
    if (!gpu->start()) {
        found.how = "cannot be read: " + gpu->failure();
        return found;
    }
    // Gives "energy counter (hwmon energy1_input, the card channel)", or "energy counter (hwmon
    // energy1_input)" when the channel is empty.
    found.how = "energy counter (hwmon " + file + (channel.empty() ? "" : ", the " + channel) +
                (channel.empty() ? ")" : " channel)");
    found.gpu = std::move(gpu);
    return found;
}

}  // namespace

void find_intel_gpus(GpuDiscovery& discovery, Warnings* /*warnings*/)
{
    for (const DrmCard& card : find_drm_cards()) {
        if (card.driver != "i915" && card.driver != "xe") {
            continue;
        }
        // Listed apart and not passed to find_gpu(), which builds its paths from the directory.
        if (card.hwmon_dir.empty()) {
            GpuInfo integrated;
            integrated.driver = card.driver;
            integrated.pci_bus_id = card.pci_bus_id;
            integrated.in_package = true;
            discovery.left_in_package.push_back(std::move(integrated));
            continue;
        }
        discovery.gpus.push_back(find_gpu(card));
    }
}

}  // namespace wattrun
