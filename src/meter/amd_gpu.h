// AMD's GPUs through the amdgpu driver (drivers/gpu/drm/amd/pm/amdgpu_pm.c), found as DRM cards
// whose driver is amdgpu (gpu_sysfs.h):
// - Their hwmon directory (name "amdgpu") has power1_average or, since Linux 6.6,
//   power1_input, the whole chip's power in microwatts, and no energy file: integrated over the
//   ticks it is an estimate, and labelled so.
// - ROCm SMI (librocm_smi64.so.1, loaded at run time where it is installed) gives an energy
//   counter, rsmi_dev_energy_count_get. Some counters are known to freeze, to move only across
//   processes or to go backwards, so a counter is trusted only once it has agreed with the power
//   readings: over the first second of a GPU's readings (its first ticks, which cost no start-up
//   time) both are read, its energy is the power estimate meanwhile, and then the counter is
//   taken from there on when it counted between 0.1 and 10 times the power's energy (the bounds
//   Zeus uses) and did not go back. Otherwise the GPU stays a power estimate, with a warning. A
//   GPU drawing under half a joule in that second leaves nothing to compare, and is checked on.
// - An APU's power is its whole chip's, the processor's cores included: it is shown and never
//   added to the package's (GpuInfo::in_package). An amdgpu device is taken for an APU when its
//   VRAM (mem_info_vram_total) is under 2 GiB or unreadable: an APU's is the slice of memory its
//   firmware sets aside for graphics, 512 MiB on most, while a discrete GPU that amdgpu drives
//   has 2 GiB or more. An APU whose firmware sets aside 2 GiB or more is taken for a discrete GPU.
#pragma once

#include "gpu.h"

namespace wattrun {

void find_amd_gpus(GpuDiscovery& discovery, Warnings* warnings);

// The check of a ROCm SMI counter: how long, the least energy that tells, and the bounds of the
// ratio of the counter's energy to the power readings'.
constexpr double amd_counter_check_s = 1.0;
constexpr double amd_counter_check_least_j = 0.5;
constexpr double amd_counter_ratio_low = 0.1;
constexpr double amd_counter_ratio_high = 10.0;

}  // namespace wattrun
