/*
 * Turns environment variables into SimGpu records, then computes from a record and an elapsed time
 * what a power or energy read should show. read_gpu_settings must run first: the later functions
 * take a filled record and keep no state, so equal arguments give equal results. Callers hold the
 * start time themselves, measure with ms_since and pass the milliseconds on to power_w,
 * counter_reading_j or is_lost. Logging is separate and looks up its path afresh for each event.
 */
#include "gpu_model.h"

#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace wattrun::sim {
namespace {

struct KindName {
    const char* name;
    GpuKind kind;
};

// read_gpu_settings compares an entry of FAKE_GPUS with these names in full. A new kind must also
// be added to kinds_accepted, which is only the text of the error message.
constexpr KindName kind_names[] = {
    {"nvidia", GpuKind::nvidia},
    {"amd", GpuKind::amd},
    {"amd-apu", GpuKind::amd_apu},
    {"intel-i915", GpuKind::intel_i915},
    {"intel-xe", GpuKind::intel_xe},
    {"intel-xe-pkg", GpuKind::intel_xe_pkg},
    {"intel-integrated", GpuKind::intel_integrated},
};
constexpr const char kinds_accepted[] =
    "nvidia, amd, amd-apu, intel-i915, intel-xe, intel-xe-pkg, intel-integrated";

struct CounterName {
    const char* name;
    GpuCounter counter;
};

constexpr CounterName counter_names[] = {
    {"yes", GpuCounter::working},
    {"no", GpuCounter::absent},
    {"frozen", GpuCounter::frozen},
    {"backwards", GpuCounter::backwards},
};
constexpr const char counters_accepted[] = "yes, no, frozen, backwards";

constexpr double default_watts = 150;
constexpr int64_t nvidia_update_ms = 100;  // NVML's energy counter moves about every 100 ms

// An empty variable counts as unset, so callers need to test for nullptr only. The text belongs to
// the environment and must not be freed.
const char* setting(const char* name)
{
    const char* text = std::getenv(name);
    return text != nullptr && *text != '\0' ? text : nullptr;
}

// FAKE_GPU_<position>_<name>, or nullptr.
const char* gpu_setting(unsigned position, const char* name)
{
    char full[64];
    std::snprintf(full, sizeof full, "FAKE_GPU_%u_%s", position, name);
    return setting(full);
}

// The GPU's own setting, else FAKE_GPU_<name>, else `fallback`.
double gpu_number(unsigned position, const char* name, double fallback)
{
    // Only numbers read through here have a setting shared by all GPUs; names, UUIDs and the other
    // texts go through gpu_setting alone. Text that strtod cannot parse gives 0, not the fallback.
    const char* text = gpu_setting(position, name);
    if (text == nullptr) {
        char shared[64];
        std::snprintf(shared, sizeof shared, "FAKE_GPU_%s", name);
        text = setting(shared);
    }
    return text != nullptr ? std::strtod(text, nullptr) : fallback;
}

bool refuse(const char* name, const char* text, const char* accepted)
{
    std::fprintf(stderr, "fake gpu: unknown %s=%s (accepted: %s)\n", name, text, accepted);
    return false;
}

const char* vendor_word(GpuKind kind)
{
    switch (kind) {
    case GpuKind::nvidia:
        return "NVIDIA GPU";
    case GpuKind::amd_apu:
        return "AMD APU";
    default:
        return is_amd(SimGpu{kind}) ? "AMD GPU" : "Intel GPU";
    }
}

// Needs kind and position to be set already. Position 2 of kind nvidia becomes "Simulated NVIDIA
// GPU 2" with a UUID ending in 000000000002, so the defaults differ between GPUs.
void default_texts(SimGpu& gpu)
{
    std::snprintf(gpu.name, sizeof gpu.name, "Simulated %s %u", vendor_word(gpu.kind),
                  gpu.position);
    if (gpu.kind == GpuKind::nvidia) {
        std::snprintf(gpu.uuid, sizeof gpu.uuid, "GPU-5e1c0000-0000-4000-8000-%012x", gpu.position);
    } else {
        std::snprintf(gpu.uuid, sizeof gpu.uuid, "5e1c%012x", gpu.position);
    }
}

// Taking the array by reference keeps its size for sizeof. A null value leaves the default in
// place, and a longer text is cut to fit.
void copy_setting(char (&text)[gpu_text_size], const char* value)
{
    if (value != nullptr) {
        std::snprintf(text, sizeof text, "%s", value);
    }
}

bool read_gpu(SimGpu& gpu)
{
    default_texts(gpu);
    copy_setting(gpu.name, gpu_setting(gpu.position, "NAME"));
    copy_setting(gpu.uuid, gpu_setting(gpu.position, "UUID"));
    gpu.watts = gpu_number(gpu.position, "W", default_watts);
    // fmax raises a negative value to 0, which means no step, and also replaces a NaN.
    gpu.step_ms = static_cast<int64_t>(std::fmax(gpu_number(gpu.position, "STEP_MS", 0), 0.0));
    gpu.step_factor = std::fmax(gpu_number(gpu.position, "STEP_FACTOR", 1), 0.0);
    gpu.update_ms = static_cast<int64_t>(
        gpu_number(gpu.position, "UPDATE_MS", gpu.kind == GpuKind::nvidia ? nvidia_update_ms : 1));
    // counted_energy_j divides by this period, so it must be at least 1.
    if (gpu.update_ms < 1) {
        gpu.update_ms = 1;
    }
    gpu.counter_scale = gpu_number(gpu.position, "COUNTER_SCALE", 1);
    const char* lost = gpu_setting(gpu.position, "LOST_MS");
    // 0 is a valid setting, lost from the start, so "never" has to be a negative number.
    gpu.lost_after_ms = lost != nullptr ? std::strtoll(lost, nullptr, 10) : -1;
    gpu.mig_instances = static_cast<unsigned>(gpu_number(gpu.position, "MIG", 0));
    const char* permitted = gpu_setting(gpu.position, "PERMITTED");
    gpu.permitted = permitted == nullptr || std::strcmp(permitted, "0") != 0;
    const char* driver = gpu_setting(gpu.position, "DRIVER");
    gpu.driver_bound = driver == nullptr || std::strcmp(driver, "none") != 0;
    const char* power_file = gpu_setting(gpu.position, "POWER_FILE");
    gpu.power_input = power_file != nullptr && std::strcmp(power_file, "input") == 0;
    gpu.counter = GpuCounter::working;
    if (const char* counter = gpu_setting(gpu.position, "COUNTER")) {
        bool known = false;
        for (const CounterName& entry : counter_names) {
            if (std::strcmp(counter, entry.name) == 0) {
                gpu.counter = entry.counter;
                known = true;
            }
        }
        if (!known) {
            return refuse("FAKE_GPU_N_COUNTER", counter, counters_accepted);
        }
    }
    return true;
}

}  // namespace

bool read_gpu_settings(SimGpus& gpus)
{
    gpus.count = 0;
    const char* list = setting("FAKE_GPUS");
    while (list != nullptr && *list != '\0' && gpus.count < max_gpus) {
        // The list is parsed in place, without changing the environment's string; length marks
        // where this entry ends.
        const std::size_t length = std::strcspn(list, ",");
        SimGpu& gpu = gpus.gpu[gpus.count];
        // The caller may pass the same SimGpus again on a restart, so values from the earlier
        // reading are cleared first.
        gpu = SimGpu{};
        gpu.position = gpus.count;
        bool known = false;
        for (const KindName& entry : kind_names) {
            // The length test keeps "amd" from matching the first three characters of "amd-apu".
            if (std::strlen(entry.name) == length && std::strncmp(list, entry.name, length) == 0) {
                gpu.kind = entry.kind;
                known = true;
            }
        }
        if (!known) {
            // A refused list leaves no GPUs at all, even when earlier entries were valid.
            gpus.count = 0;
            return refuse("FAKE_GPUS", list, kinds_accepted);
        }
        if (!read_gpu(gpu)) {
            gpus.count = 0;
            return false;
        }
        ++gpus.count;
        list += length;
        // Skips a whole run of commas, so "nvidia,,amd" gives two GPUs at positions 0 and 1.
        list += std::strspn(list, ",");
    }
    return true;
}

bool is_amd(const SimGpu& gpu)
{
    return gpu.kind == GpuKind::amd || gpu.kind == GpuKind::amd_apu;
}

bool is_intel(const SimGpu& gpu)
{
    return gpu.kind == GpuKind::intel_i915 || gpu.kind == GpuKind::intel_xe ||
           gpu.kind == GpuKind::intel_xe_pkg || gpu.kind == GpuKind::intel_integrated;
}

unsigned pci_bus_of(const SimGpu& gpu)
{
    return gpu.kind == GpuKind::intel_integrated ? 0 : gpu.position + 1;
}

unsigned pci_device_of(const SimGpu& gpu)
{
    return gpu.kind == GpuKind::intel_integrated ? 2 : 0;
}

double power_w(const SimGpu& gpu, int64_t elapsed_ms)
{
    return gpu.step_ms > 0 && elapsed_ms >= gpu.step_ms ? gpu.watts * gpu.step_factor : gpu.watts;
}

double counted_energy_j(const SimGpu& gpu, int64_t elapsed_ms)
{
    // Integer division rounds down to the last completed update: with a period of 100 ms, 1090 ms
    // counts as 1000.
    const int64_t stepped_ms = elapsed_ms / gpu.update_ms * gpu.update_ms;
    if (gpu.step_ms <= 0 || stepped_ms <= gpu.step_ms) {
        return gpu.watts * static_cast<double>(stepped_ms) / 1000.0;
    }
    // Time before the step counts once and time after it step_factor times. With 150 W, a step at
    // 250 ms, factor 2 and stepped_ms 1000, this is 150 * (250 + 2 * 750) / 1000 = 262.5 J.
    return gpu.watts *
           (static_cast<double>(gpu.step_ms) +
            gpu.step_factor * static_cast<double>(stepped_ms - gpu.step_ms)) /
           1000.0;
}

double counter_reading_j(const SimGpu& gpu, int64_t elapsed_ms, double start_j)
{
    const double counted_j = gpu.counter_scale * counted_energy_j(gpu, elapsed_ms);
    switch (gpu.counter) {
    case GpuCounter::frozen:
        return start_j;
    case GpuCounter::backwards:
        // Stops at 0 because the callers convert the reading to an unsigned integer, which cannot
        // hold a negative value.
        return std::fmax(start_j - counted_j, 0.0);
    default:
        return start_j + counted_j;
    }
}

bool is_lost(const SimGpu& gpu, int64_t elapsed_ms)
{
    return gpu.lost_after_ms >= 0 && elapsed_ms >= gpu.lost_after_ms;
}

int64_t ms_since(const timespec& start)
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    // The nanosecond part may be negative and then corrects the seconds: from 1.9 s to 3.1 s gives
    // 2000 - 800 = 1200 ms.
    return (static_cast<int64_t>(now.tv_sec) - start.tv_sec) * 1000 +
           (static_cast<int64_t>(now.tv_nsec) - start.tv_nsec) / 1000000;
}

void log_gpu_event(const char* library, const char* event, unsigned position)
{
    const char* path = setting("FAKE_GPU_LOG");
    if (path == nullptr) {
        return;
    }
    // Append mode with one write per line lets several libraries or processes share the log
    // without overwriting each other. Failure to open it is ignored, so logging does not change
    // what the caller returns.
    const int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) {
        return;
    }
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    char line[128];
    const int length = std::snprintf(
        line, sizeof line, "%lld %s %s %u\n",
        static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec, library, event, position);
    if (length > 0) {
        [[maybe_unused]] const ssize_t written = write(fd, line, static_cast<size_t>(length));
    }
    close(fd);
}

}  // namespace wattrun::sim
