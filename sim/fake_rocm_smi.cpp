// The stand-in ROCm SMI: librocm_smi64.so.1 for the simulated machine's AMD GPUs (gpu_model.h),
// loaded by the unchanged wattrun as AMD's is. It exports the functions of rocm_smi_api.h:
// - rsmi_init starts it (FAKE_ROCM_SMI_INIT=fail makes it fail), reference-counted.
// - It numbers the AMD GPUs that have a driver bound in the reverse of their bus order, so that
//   a reader must map them by rsmi_dev_pci_id_get, as on machines whose order differs.
// - rsmi_dev_energy_count_get counts in 15.3 uJ steps from a start value at the set power,
//   stepping every FAKE_GPU_N_UPDATE_MS; FAKE_GPU_N_COUNTER makes it absent (NOT_SUPPORTED),
//   frozen or count down, FAKE_GPU_N_COUNTER_SCALE count that many times the energy; after
//   FAKE_GPU_N_LOST_MS it fails.
// Its loading, start, shutdown and every energy read are logged to FAKE_GPU_LOG.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "gpu_model.h"
#include "rocm_smi_api.h"

using wattrun::sim::SimGpu;

namespace {

constexpr wattrun::rocm_smi::Status not_supported = 2;  // RSMI_STATUS_NOT_SUPPORTED
constexpr wattrun::rocm_smi::Status file_error = 3;     // RSMI_STATUS_FILE_ERROR
constexpr wattrun::rocm_smi::Status init_error = 8;     // RSMI_STATUS_INIT_ERROR
constexpr wattrun::rocm_smi::Status invalid_args = 1;   // RSMI_STATUS_INVALID_ARGS
constexpr float resolution_uj = 15.3F;

struct Library {
    int starts = 0;
    timespec started{};
    wattrun::sim::SimGpus gpus;
    const SimGpu* devices[wattrun::sim::max_gpus] = {};
    unsigned device_count = 0;
};

Library& library()
{
    static Library the_library;
    return the_library;
}

void set_up(Library& lib)
{
    lib.device_count = 0;
    if (!wattrun::sim::read_gpu_settings(lib.gpus)) {
        return;
    }
    for (unsigned i = lib.gpus.count; i-- > 0;) {
        const SimGpu& gpu = lib.gpus.gpu[i];
        if (wattrun::sim::is_amd(gpu) && gpu.driver_bound) {
            lib.devices[lib.device_count++] = &gpu;
        }
    }
    clock_gettime(CLOCK_MONOTONIC, &lib.started);
}

const SimGpu* device(uint32_t index)
{
    const Library& lib = library();
    return lib.starts > 0 && index < lib.device_count ? lib.devices[index] : nullptr;
}

__attribute__((constructor)) void note_loading()
{
    wattrun::sim::log_gpu_event("rocm_smi", "load", 0);
}

}  // namespace

extern "C" {

wattrun::rocm_smi::Status rsmi_init(uint64_t /*flags*/)
{
    const char* failure = std::getenv("FAKE_ROCM_SMI_INIT");
    if (failure != nullptr && std::strcmp(failure, "fail") == 0) {
        return init_error;
    }
    Library& lib = library();
    if (lib.starts++ == 0) {
        set_up(lib);
    }
    wattrun::sim::log_gpu_event("rocm_smi", "init", 0);
    return wattrun::rocm_smi::success;
}

wattrun::rocm_smi::Status rsmi_shut_down()
{
    Library& lib = library();
    if (lib.starts == 0) {
        return init_error;
    }
    --lib.starts;
    wattrun::sim::log_gpu_event("rocm_smi", "shutdown", 0);
    return wattrun::rocm_smi::success;
}

wattrun::rocm_smi::Status rsmi_num_monitor_devices(uint32_t* count)
{
    if (library().starts == 0 || count == nullptr) {
        return init_error;
    }
    *count = library().device_count;
    return wattrun::rocm_smi::success;
}

wattrun::rocm_smi::Status rsmi_dev_pci_id_get(uint32_t index, uint64_t* bdf)
{
    const SimGpu* gpu = device(index);
    if (gpu == nullptr || bdf == nullptr) {
        return invalid_args;
    }
    *bdf = uint64_t{wattrun::sim::pci_bus_of(*gpu)} << 8 |
           uint64_t{wattrun::sim::pci_device_of(*gpu)} << 3;
    return wattrun::rocm_smi::success;
}

wattrun::rocm_smi::Status rsmi_dev_energy_count_get(uint32_t index, uint64_t* count,
                                                    float* resolution, uint64_t* timestamp_ns)
{
    const SimGpu* gpu = device(index);
    if (gpu == nullptr || count == nullptr || resolution == nullptr || timestamp_ns == nullptr) {
        return invalid_args;
    }
    wattrun::sim::log_gpu_event("rocm_smi", "energy", gpu->position);
    const int64_t elapsed_ms = wattrun::sim::ms_since(library().started);
    if (gpu->counter == wattrun::sim::GpuCounter::absent) {
        return not_supported;
    }
    if (wattrun::sim::is_lost(*gpu, elapsed_ms)) {
        return file_error;
    }
    const double start_j = 1000.0 * (gpu->position + 1);
    const double joules = wattrun::sim::counter_reading_j(*gpu, elapsed_ms, start_j);
    *count = static_cast<uint64_t>(joules * 1e6 / static_cast<double>(resolution_uj));
    *resolution = resolution_uj;
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    *timestamp_ns =
        static_cast<uint64_t>(now.tv_sec) * 1000000000 + static_cast<uint64_t>(now.tv_nsec);
    return wattrun::rocm_smi::success;
}

}  // extern "C"
