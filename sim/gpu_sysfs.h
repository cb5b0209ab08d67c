// The simulated machine's GPUs as sysfs shows them (gpu_model.h), answered by the simulated
// device: the DRM cards of /sys/class/drm (cardN for every AMD and Intel GPU whose driver is
// bound, with its outputs and render node beside it), each with device/uevent, amdgpu's
// mem_info_vram_total, product_name and unique_id, and its hwmon directory: amdgpu's
// power1_average (or power1_input) in microwatts, i915's energy1_input, xe's energy1 ("card") and
// energy2 ("pkg") in microjoules; and /sys/bus/pci/devices with every GPU's vendor and class.
// The whole of both trees is the simulation's, with no GPU when FAKE_GPUS is unset, so that
// nothing of the machine's own is read.
#pragma once

#include <dirent.h>
#include <sys/types.h>

#pragma GCC visibility push(hidden)

namespace wattrun::sim {

struct GpuSysfs {
    static bool open(const char* path, int flags, int& fd);
    static bool pread(int fd, void* buffer, size_t size, off_t offset, ssize_t& result);
    static void close(int fd);
    static bool opendir(const char* path, DIR*& directory);
    static bool readdir(DIR* directory, dirent*& entry);
    static bool closedir(DIR* directory);
};

}  // namespace wattrun::sim

#pragma GCC visibility pop
