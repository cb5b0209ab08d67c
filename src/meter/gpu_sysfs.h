// The kernel's view of the GPUs in sysfs, for the backends that read the driver's hwmon files
// (amd_gpu.h, intel_gpu.h) and for --probe's account of GPUs that nothing can read:
// - /sys/class/drm/cardN is one GPU (cardN-CONNECTOR entries are its outputs, renderDN its
//   render node); its device/uevent names the driver (DRIVER=amdgpu) and the PCI device
//   (PCI_ID=1002:744C, PCI_SLOT_NAME=0000:03:00.0); device/hwmon/hwmonM are its hwmon
//   directories, each with a `name` file (amdgpu, i915, xe; i915_gtN for one GT of a card).
// - /sys/bus/pci/devices/D has `vendor` (0x10de NVIDIA, 0x1002 AMD, 0x8086 Intel) and `class`,
//   whose top byte 0x03 is a display controller.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "fd.h"

namespace wattrun {

// One DRM card.
struct DrmCard {
    std::string device_dir;  // /sys/class/drm/card1/device
    std::string driver;      // "amdgpu", "i915", "xe", "nvidia" ...
    std::string pci_bus_id;  // "0000:03:00.0"
    std::string pci_id;      // "1002:744c", lower case
    std::string hwmon_dir;   // its hwmon directory named after the driver, or empty
};

// Every DRM card, ordered by PCI bus id.
std::vector<DrmCard> find_drm_cards();

// A display controller on the PCI bus.
struct PciDisplay {
    std::string bus_id;  // "0000:01:00.0"
    uint64_t vendor = 0;
};

constexpr uint64_t pci_vendor_nvidia = 0x10de;
constexpr uint64_t pci_vendor_amd = 0x1002;
constexpr uint64_t pci_vendor_intel = 0x8086;

// Every display controller of the PCI bus, ordered by bus id.
std::vector<PciDisplay> find_pci_displays();

// The names in directory `path` but "." and "..", sorted; empty when it cannot be listed.
std::vector<std::string> list_directory(const std::string& path);

// A hwmon file read at every tick: opened once, read with one pread at offset 0, as sysfs formats
// the attribute anew at each read.
class HwmonFile {
public:
    HwmonFile() = default;
    // Opens `path`; false, with errno, when it cannot be opened.
    bool open(std::string path);
    // The file's number ("123456\n"), allocating nothing. False when it could not be read or
    // held no number: failure_text() then says why.
    [[nodiscard]] bool read(uint64_t& value);
    [[nodiscard]] std::string failure_text() const;
    [[nodiscard]] const std::string& path() const { return path_; }

private:
    Fd fd_;
    std::string path_;
    int read_errno_ = 0;
};

}  // namespace wattrun
