// Intel's discrete GPUs through the hwmon of their drivers, found as DRM cards (gpu_sysfs.h):
// i915's (hwmon name "i915", Linux 6.2: DG1, DG2 as Arc A and Flex) and xe's ("xe", Linux 6.5)
// energy1_input, in microjoules, world-readable. After xe's channel rework, channel 1 is the card
// (energy1_label "card") and channel 2 the package (energy2_label "pkg"); DG2 and Max have the
// package's alone. The card's is read where there is one (the whole board, as NVIDIA's and AMD's
// figures are), else the package's, else the unlabelled energy1_input.
//
// The hardware register is 32 bits wide and wraps in about 4.4 minutes at 1 kW; the driver widens
// it each time the file is read, so it is read at every tick and, with a longer interval, in
// between (Meter::refresh), and a wrap between two reads is counted.
//
// An integrated GPU has no hwmon: its energy is RAPL's, inside the package's, and it is not
// measured apart.
#pragma once

#include "gpu.h"

namespace wattrun {

void find_intel_gpus(GpuDiscovery& discovery, Warnings* warnings);

}  // namespace wattrun
