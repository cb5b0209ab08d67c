// NVIDIA's GPUs through NVML, the driver's libnvidia-ml.so.1, loaded at run time (nvml_api.h;
// no build or package dependency on the driver):
// - A GPU of Volta or newer has an energy counter, millijoules since the driver was loaded
//   (nvmlDeviceGetTotalEnergyConsumption), which moves about every 100 ms (20 to 100 ms by GPU):
//   its energy is the counter's difference, one read a tick.
// - An older GPU answers NOT_SUPPORTED there; its board power in milliwatts
//   (nvmlDeviceGetPowerUsage, instantaneous before Ampere, a 1 s average since) is integrated over
//   the ticks instead, one read a tick, and labelled an estimate.
// - NVML counts every GPU, also those a process may not open (a job limited to its own GPUs by
//   its cgroup): those give NO_PERMISSION for their handle and are left out.
// - A GPU that falls off the bus mid-run answers GPU_IS_LOST: it is read no more.
// NVML is started once (nvmlInit_v2) and shut down once (nvmlShutdown) when the last GPU read
// through it is let go.
#pragma once

#include "gpu.h"

namespace wattrun {

void find_nvidia_gpus(GpuDiscovery& discovery, Warnings* warnings);

}  // namespace wattrun
