// The stand-in NVML: libnvidia-ml.so.1 for the simulated machine's NVIDIA GPUs (gpu_model.h), so
// that the unchanged wattrun loads it as it loads NVIDIA's (tests point LD_LIBRARY_PATH at its
// directory). It exports the functions of nvml_api.h with NVIDIA's return codes:
// - nvmlInit_v2 starts it (FAKE_NVML_INIT makes it fail: driver_not_loaded, no_permission,
//   unknown), reference-counted; nvmlShutdown once per init.
// - nvmlDeviceGetHandleByIndex_v2 gives NO_PERMISSION for a GPU not permitted to the process.
// - nvmlDeviceGetTotalEnergyConsumption: millijoules since its start (from a start value, as a
//   driver loaded earlier counts), stepping every FAKE_GPU_N_UPDATE_MS; NOT_SUPPORTED on a GPU
//   without a counter.
// - nvmlDeviceGetPowerUsage: the set power in milliwatts.
// - After FAKE_GPU_N_LOST_MS, a GPU's reads answer GPU_IS_LOST.
// - nvmlDeviceGetHandleByUUID and nvmlDeviceGetDeviceHandleFromMigDeviceHandle for the MIG
//   instances of FAKE_GPU_N_MIG, whose UUIDs are MIG-5e1c0000-0000-4000-9000-000000N0000K.
// Built a second time without nvmlDeviceGetPciInfo_v3 (in old-nvml/), as an older driver's.
// Its loading, start, shutdown and every energy and power read are logged to FAKE_GPU_LOG.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "gpu_model.h"
#include "nvml_api.h"

namespace nvml = wattrun::nvml;
using wattrun::sim::SimGpu;

// A handle: a GPU (its place in FAKE_GPUS), or one of its MIG instances. Only numbers, so that
// the functions that take a handle keep the visibility that exports them.
struct wattrun::nvml::DeviceRecord {
    unsigned position = 0;
    unsigned instance = 0;  // 0: the GPU itself, else its MIG instance's number
};

namespace {

constexpr unsigned max_instances = 7;

struct Library {
    int starts = 0;
    timespec started{};
    wattrun::sim::SimGpus gpus;
    nvml::DeviceRecord devices[wattrun::sim::max_gpus];  // the NVIDIA GPUs, in bus order
    nvml::DeviceRecord instances[wattrun::sim::max_gpus * max_instances];
    unsigned device_count = 0;
    unsigned instance_count = 0;
};

Library& library()
{
    static Library the_library;
    return the_library;
}

const SimGpu& gpu_of(const nvml::DeviceRecord& record)
{
    return library().gpus.gpu[record.position];
}

// Millijoules the counter shows at its start: a driver loaded before the run has counted.
double start_mj(const SimGpu& gpu)
{
    return 1e6 * (gpu.position + 1);
}

nvml::Return requested_init_failure()
{
    const char* text = std::getenv("FAKE_NVML_INIT");
    if (text == nullptr || *text == '\0') {
        return nvml::success;
    }
    if (std::strcmp(text, "driver_not_loaded") == 0) {
        return nvml::driver_not_loaded;
    }
    if (std::strcmp(text, "no_permission") == 0) {
        return nvml::no_permission;
    }
    if (std::strcmp(text, "unknown") != 0) {
        std::fprintf(stderr,
                     "fake nvml: unknown FAKE_NVML_INIT=%s (accepted: driver_not_loaded, "
                     "no_permission, unknown)\n",
                     text);
    }
    return nvml::unknown;
}

void set_up(Library& lib)
{
    lib.device_count = 0;
    lib.instance_count = 0;
    if (!wattrun::sim::read_gpu_settings(lib.gpus)) {
        return;
    }
    for (unsigned i = 0; i < lib.gpus.count; ++i) {
        const SimGpu& gpu = lib.gpus.gpu[i];
        if (gpu.kind != wattrun::sim::GpuKind::nvidia) {
            continue;
        }
        lib.devices[lib.device_count++] = {gpu.position, 0};
        for (unsigned k = 1; k <= gpu.mig_instances && k <= max_instances; ++k) {
            lib.instances[lib.instance_count++] = {gpu.position, k};
        }
    }
    clock_gettime(CLOCK_MONOTONIC, &lib.started);
}

void mig_uuid_of(const nvml::DeviceRecord& instance, char* text, std::size_t size)
{
    std::snprintf(text, size, "MIG-5e1c0000-0000-4000-9000-%07x%05x", instance.position,
                  instance.instance);
}

// The energy and power of a handle that is a whole GPU and is still there; the error otherwise.
nvml::Return readable(nvml::Device device, const Library& lib)
{
    if (lib.starts == 0) {
        return nvml::uninitialized;
    }
    if (device == nullptr) {
        return nvml::invalid_argument;
    }
    if (device->instance != 0) {
        return nvml::not_supported;  // power and energy are the physical GPU's only
    }
    if (wattrun::sim::is_lost(gpu_of(*device), wattrun::sim::ms_since(lib.started))) {
        return nvml::gpu_is_lost;
    }
    return nvml::success;
}

nvml::Return copy_text(const char* text, char* buffer, unsigned int length)
{
    if (buffer == nullptr) {
        return nvml::invalid_argument;
    }
    if (std::strlen(text) + 1 > length) {
        return nvml::insufficient_size;
    }
    std::memcpy(buffer, text, std::strlen(text) + 1);
    return nvml::success;
}

__attribute__((constructor)) void note_loading()
{
    wattrun::sim::log_gpu_event("nvml", "load", 0);
}

}  // namespace

extern "C" {

nvml::Return nvmlInit_v2()
{
    if (const nvml::Return failure = requested_init_failure(); failure != nvml::success) {
        return failure;
    }
    Library& lib = library();
    if (lib.starts++ == 0) {
        set_up(lib);
    }
    wattrun::sim::log_gpu_event("nvml", "init", 0);
    return nvml::success;
}

nvml::Return nvmlShutdown()
{
    Library& lib = library();
    if (lib.starts == 0) {
        return nvml::uninitialized;
    }
    --lib.starts;
    wattrun::sim::log_gpu_event("nvml", "shutdown", 0);
    return nvml::success;
}

const char* nvmlErrorString(nvml::Return result)
{
    switch (result) {
    case nvml::success:
        return "Success";
    case nvml::uninitialized:
        return "Uninitialized";
    case nvml::invalid_argument:
        return "Invalid Argument";
    case nvml::not_supported:
        return "Not Supported";
    case nvml::no_permission:
        return "Insufficient Permissions";
    case nvml::not_found:
        return "Not Found";
    case nvml::insufficient_size:
        return "Insufficient Size";
    case nvml::driver_not_loaded:
        return "Driver Not Loaded";
    case nvml::gpu_is_lost:
        return "GPU is lost";
    default:
        return "Unknown Error";
    }
}

nvml::Return nvmlDeviceGetCount_v2(unsigned int* count)
{
    const Library& lib = library();
    if (lib.starts == 0) {
        return nvml::uninitialized;
    }
    *count = lib.device_count;
    return nvml::success;
}

nvml::Return nvmlDeviceGetHandleByIndex_v2(unsigned int index, nvml::Device* device)
{
    Library& lib = library();
    if (lib.starts == 0) {
        return nvml::uninitialized;
    }
    if (index >= lib.device_count || device == nullptr) {
        return nvml::invalid_argument;
    }
    if (!gpu_of(lib.devices[index]).permitted) {
        return nvml::no_permission;
    }
    *device = &lib.devices[index];
    return nvml::success;
}

nvml::Return nvmlDeviceGetHandleByUUID(const char* uuid, nvml::Device* device)
{
    Library& lib = library();
    if (lib.starts == 0) {
        return nvml::uninitialized;
    }
    for (unsigned i = 0; i < lib.device_count; ++i) {
        if (std::strcmp(uuid, gpu_of(lib.devices[i]).uuid) == 0) {
            *device = &lib.devices[i];
            return nvml::success;
        }
    }
    for (unsigned i = 0; i < lib.instance_count; ++i) {
        char text[wattrun::sim::gpu_text_size];
        mig_uuid_of(lib.instances[i], text, sizeof text);
        if (std::strcmp(uuid, text) == 0) {
            *device = &lib.instances[i];
            return nvml::success;
        }
    }
    return nvml::not_found;
}

nvml::Return nvmlDeviceGetDeviceHandleFromMigDeviceHandle(nvml::Device instance,
                                                          nvml::Device* device)
{
    Library& lib = library();
    if (lib.starts == 0) {
        return nvml::uninitialized;
    }
    if (instance == nullptr || instance->instance == 0) {
        return nvml::invalid_argument;
    }
    for (unsigned i = 0; i < lib.device_count; ++i) {
        if (lib.devices[i].position == instance->position) {
            *device = &lib.devices[i];
            return nvml::success;
        }
    }
    return nvml::not_found;
}

nvml::Return nvmlDeviceGetName(nvml::Device device, char* name, unsigned int length)
{
    if (library().starts == 0 || device == nullptr) {
        return library().starts == 0 ? nvml::uninitialized : nvml::invalid_argument;
    }
    return copy_text(gpu_of(*device).name, name, length);
}

nvml::Return nvmlDeviceGetUUID(nvml::Device device, char* uuid, unsigned int length)
{
    if (library().starts == 0 || device == nullptr) {
        return library().starts == 0 ? nvml::uninitialized : nvml::invalid_argument;
    }
    if (device->instance != 0) {
        char text[wattrun::sim::gpu_text_size];
        mig_uuid_of(*device, text, sizeof text);
        return copy_text(text, uuid, length);
    }
    return copy_text(gpu_of(*device).uuid, uuid, length);
}

#ifndef FAKE_NVML_WITHOUT_PCI_INFO_V3
nvml::Return nvmlDeviceGetPciInfo_v3(nvml::Device device, nvml::PciInfo* pci)
{
    if (library().starts == 0 || device == nullptr || pci == nullptr) {
        return library().starts == 0 ? nvml::uninitialized : nvml::invalid_argument;
    }
    *pci = {};
    pci->domain = 0;
    pci->bus = wattrun::sim::pci_bus_of(gpu_of(*device));
    pci->device = wattrun::sim::pci_device_of(gpu_of(*device));
    pci->pciDeviceId = 0x20B010DE;
    std::snprintf(pci->busId, sizeof pci->busId, "%08X:%02X:%02X.0", pci->domain, pci->bus,
                  pci->device);
    std::snprintf(pci->busIdLegacy, sizeof pci->busIdLegacy, "%04X:%02X:%02X.0", pci->domain,
                  pci->bus, pci->device);
    return nvml::success;
}
#endif

nvml::Return nvmlDeviceGetTotalEnergyConsumption(nvml::Device device, unsigned long long* energy_mj)
{
    const Library& lib = library();
    if (const nvml::Return state = readable(device, lib); state != nvml::success) {
        return state;
    }
    const SimGpu& gpu = gpu_of(*device);
    wattrun::sim::log_gpu_event("nvml", "energy", gpu.position);
    if (gpu.counter == wattrun::sim::GpuCounter::absent) {
        return nvml::not_supported;
    }
    const double mj = 1000.0 * wattrun::sim::counter_reading_j(
                                   gpu, wattrun::sim::ms_since(lib.started), start_mj(gpu) / 1000);
    *energy_mj = static_cast<unsigned long long>(mj);
    return nvml::success;
}

nvml::Return nvmlDeviceGetPowerUsage(nvml::Device device, unsigned int* power_mw)
{
    const Library& lib = library();
    if (const nvml::Return state = readable(device, lib); state != nvml::success) {
        return state;
    }
    const SimGpu& gpu = gpu_of(*device);
    wattrun::sim::log_gpu_event("nvml", "power", gpu.position);
    *power_mw = static_cast<unsigned int>(
        wattrun::sim::power_w(gpu, wattrun::sim::ms_since(lib.started)) * 1000);
    return nvml::success;
}

}  // extern "C"
