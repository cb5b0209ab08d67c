// The part of NVIDIA's NVML (libnvidia-ml.so.1, which the driver installs) that wattrun uses,
// declared here from NVIDIA's header nvml.h, which Debian does not ship. The stand-in library of
// the simulated device (sim/fake_nvml.cpp) exports the same functions.
#pragma once

#include <cstddef>

namespace wattrun::nvml {

// nvmlReturn_t, a C enum.
using Return = int;
constexpr Return success = 0;
constexpr Return uninitialized = 1;
constexpr Return invalid_argument = 2;
constexpr Return not_supported = 3;
constexpr Return no_permission = 4;
constexpr Return not_found = 6;
constexpr Return insufficient_size = 7;
constexpr Return driver_not_loaded = 9;
constexpr Return gpu_is_lost = 15;
constexpr Return unknown = 999;

// nvmlDevice_t: an opaque pointer to the library's struct nvmlDevice_st.
struct DeviceRecord;
using Device = DeviceRecord*;

// nvmlPciInfo_t as nvmlDeviceGetPciInfo_v3 fills it: 68 bytes. busId is "%08X:%02X:%02X.0".
struct PciInfo {
    char busIdLegacy[16];
    unsigned int domain;
    unsigned int bus;
    unsigned int device;
    unsigned int pciDeviceId;
    unsigned int pciSubSystemId;
    char busId[32];
};
static_assert(sizeof(PciInfo) == 68);

// Room for a name or a UUID, with its terminating zero (NVML_DEVICE_NAME_V2_BUFFER_SIZE).
constexpr std::size_t text_size = 96;

using InitFunction = Return (*)();
using ShutdownFunction = Return (*)();
using ErrorStringFunction = const char* (*)(Return);
using GetCountFunction = Return (*)(unsigned int*);
using GetHandleByIndexFunction = Return (*)(unsigned int, Device*);
using GetTextFunction = Return (*)(Device, char*, unsigned int);
using GetPciInfoFunction = Return (*)(Device, PciInfo*);
// Millijoules since the driver was last loaded; Volta and newer, NOT_SUPPORTED before.
using GetTotalEnergyFunction = Return (*)(Device, unsigned long long*);
// Milliwatts of the board.
using GetPowerUsageFunction = Return (*)(Device, unsigned int*);
// For a MIG instance named by its UUID: its handle, and its parent GPU's.
using GetHandleByUuidFunction = Return (*)(const char*, Device*);
using GetParentOfMigFunction = Return (*)(Device, Device*);

}  // namespace wattrun::nvml
