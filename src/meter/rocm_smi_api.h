// The part of AMD's ROCm SMI library (librocm_smi64.so.1; Debian's librocm-smi64-1, header
// rocm_smi/rocm_smi.h in librocm-smi-dev) that wattrun uses, declared here so that wattrun needs
// neither the header nor the library to build. The stand-in library of the simulated device
// (sim/fake_rocm_smi.cpp) exports the same functions.
#pragma once

#include <cstdint>

namespace wattrun::rocm_smi {

// rsmi_status_t, a C enum: 0 is RSMI_STATUS_SUCCESS.
using Status = int;
constexpr Status success = 0;

using InitFunction = Status (*)(uint64_t flags);
using ShutDownFunction = Status (*)();
using NumDevicesFunction = Status (*)(uint32_t*);
// The device's PCI address: domain << 32 | bus << 8 | device << 3 | function.
using PciIdFunction = Status (*)(uint32_t, uint64_t*);
// The energy accumulator: energy = count x resolution (microjoules), and when it was read.
using EnergyCountFunction = Status (*)(uint32_t, uint64_t*, float*, uint64_t*);

}  // namespace wattrun::rocm_smi
