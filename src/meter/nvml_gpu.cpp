/*
 * Finds NVIDIA GPUs through the NVML library, looked up at run time, and wraps each one it can
 * measure in an object that reports joules used since measuring began. Discovery loads the
 * library, binds its functions, starts it, then walks the GPU indexes; a failure along the way
 * becomes a problem line for the user. A GPU's start() must run before its read(), because start()
 * chooses between the energy counter and integrated power readings. The GPU objects and the MIG
 * lookup share ownership of the one started library, so NVML shuts down only after the last of
 * them is gone.
 */
#include "nvml_gpu.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "nvml_api.h"
#include "shared_library.h"

namespace wattrun {
namespace {

constexpr const char* library_name = "libnvidia-ml.so.1";

// The library, loaded and started; shut down when the last holder lets it go.
class Nvml {
public:
    // Null, with `problem` saying why and the fix, when the library is missing, lacks a
    // function or does not start.
    static std::shared_ptr<Nvml> open(GpuDiscovery::Problem& problem);

    // A copy would run the destructor a second time and shut NVML down twice for one start.
    Nvml(const Nvml&) = delete;
    Nvml& operator=(const Nvml&) = delete;
    ~Nvml()
    {
        // Shutdown pairs with a successful init. When open() gives up earlier, this is false, and
        // the shutdown pointer itself may still be null.
        if (started_) {
            shutdown();
        }
    }

    [[nodiscard]] std::string error(nvml::Return code) const
    {
        // Needs a bound library, so open() calls it only after bind() has succeeded. A null text
        // falls back to the number: code 999 gives "error 999".
        const char* const text = error_string(code);
        return text != nullptr ? text : "error " + std::to_string(code);
    }

    // The UUID of the GPU whose MIG instance `mig_uuid` is, or empty.
    [[nodiscard]] std::string parent_of(const std::string& mig_uuid) const;

    // These stay null until bind() fills them; callers outside the class get an Nvml only from
    // open(), which returns it with all of them set.
    nvml::InitFunction init = nullptr;
    nvml::ShutdownFunction shutdown = nullptr;
    nvml::ErrorStringFunction error_string = nullptr;
    nvml::GetCountFunction count = nullptr;
    nvml::GetHandleByIndexFunction handle_by_index = nullptr;
    nvml::GetTextFunction name = nullptr;
    nvml::GetTextFunction uuid = nullptr;
    nvml::GetPciInfoFunction pci_info = nullptr;
    nvml::GetTotalEnergyFunction total_energy = nullptr;
    nvml::GetPowerUsageFunction power_usage = nullptr;

private:
    Nvml() : library_(library_name) {}

    // Every function wattrun calls; false with `missing` the first one the library lacks.
    bool bind(std::string& missing);

    SharedLibrary library_;  // declared first: closed after the shutdown
    bool started_ = false;
};

// The function type is deduced from the pointer passed in, so the symbol name and the member on
// each line of bind() must belong together.
template <typename Function>
bool bind_one(const SharedLibrary& library, const char* symbol, Function& function,
              std::string& missing)
{
    if (library.find(symbol, function)) {
        return true;
    }
    missing = symbol;
    return false;
}

bool Nvml::bind(std::string& missing)
{
    // The chain stops at the first symbol not found, so `missing` names just that one and the
    // later pointers stay null. The two MIG functions are left out on purpose of this list: a
    // library without them still measures GPUs, and parent_of() looks them up itself.
    return bind_one(library_, "nvmlInit_v2", init, missing) &&
           bind_one(library_, "nvmlShutdown", shutdown, missing) &&
           bind_one(library_, "nvmlErrorString", error_string, missing) &&
           bind_one(library_, "nvmlDeviceGetCount_v2", count, missing) &&
           bind_one(library_, "nvmlDeviceGetHandleByIndex_v2", handle_by_index, missing) &&
           bind_one(library_, "nvmlDeviceGetName", name, missing) &&
           bind_one(library_, "nvmlDeviceGetUUID", uuid, missing) &&
           bind_one(library_, "nvmlDeviceGetPciInfo_v3", pci_info, missing) &&
           bind_one(library_, "nvmlDeviceGetTotalEnergyConsumption", total_energy, missing) &&
           bind_one(library_, "nvmlDeviceGetPowerUsage", power_usage, missing);
}

// What to do when NVML does not start with `code`.
std::string start_fix(nvml::Return code)
{
    switch (code) {
    case nvml::driver_not_loaded:
        return "the NVIDIA kernel driver is not loaded: try 'sudo modprobe nvidia'";
    case nvml::no_permission:
        return "this process may not open /dev/nvidiactl: ask for access to the GPUs (the "
               "device nodes' group, or a job's GPU allocation)";
    default:
        return "'nvidia-smi' shows what the driver says";
    }
}

std::shared_ptr<Nvml> Nvml::open(GpuDiscovery::Problem& problem)
{
    // Set before any return, so that every problem line carries the vendor, including those
    // find_nvidia_gpus() later writes into the same object.
    problem.vendor = "nvidia";
    // The constructor is private, which rules out std::make_shared.
    std::shared_ptr<Nvml> nvml(new Nvml());
    if (!nvml->library_.loaded()) {
        problem.library_present = false;
        problem.line = "nvidia: " + nvml->library_.error() +
                       ": install the NVIDIA driver, whose NVML library it is";
        return nullptr;
    }
    std::string missing;
    if (!nvml->bind(missing)) {
        problem.line = std::string("nvidia: ") + library_name + " has no " + missing +
                       " (an older driver): install a newer NVIDIA driver";
        return nullptr;
    }
    const nvml::Return started = nvml->init();
    if (started != nvml::success) {
        problem.line =
            "nvidia: NVML could not start: " + nvml->error(started) + ": " + start_fix(started);
        return nullptr;
    }
    // Set only after init succeeded; from here on the destructor owes NVML a shutdown.
    nvml->started_ = true;
    return nvml;
}

std::string Nvml::parent_of(const std::string& mig_uuid) const
{
    nvml::GetHandleByUuidFunction handle_by_uuid = nullptr;
    nvml::GetParentOfMigFunction parent_of_mig = nullptr;
    nvml::Device instance = nullptr;
    nvml::Device parent = nullptr;
    char text[nvml::text_size] = "";
    // Each step feeds the next: the MIG UUID gives the instance's handle, that gives the parent's
    // handle, and that the parent's UUID. The first failure ends the chain with an empty string.
    if (!library_.find("nvmlDeviceGetHandleByUUID", handle_by_uuid) ||
        !library_.find("nvmlDeviceGetDeviceHandleFromMigDeviceHandle", parent_of_mig) ||
        handle_by_uuid(mig_uuid.c_str(), &instance) != nvml::success ||
        parent_of_mig(instance, &parent) != nvml::success ||
        uuid(parent, text, sizeof text) != nvml::success) {
        return {};
    }
    return text;
}

// One GPU: its counter's difference, or its power integrated.
class NvmlGpu final : public Gpu {
public:
    NvmlGpu(std::shared_ptr<const Nvml> nvml, nvml::Device device, GpuInfo info)
        : Gpu(std::move(info)), nvml_(std::move(nvml)), device_(device)
    {
    }

    // The first read, which decides how the GPU is measured. False when neither its counter
    // nor its power can be read; `how` says how it is read, or why it cannot be.
    bool start(std::string& how);

    // The result is a running total, not the energy since the previous read. `now` matters only to
    // the power path, which needs the time between readings.
    bool read(const timeval& now, double& energy_j) override
    {
        return info_.measure == GpuMeasure::counter ? read_counter(energy_j)
                                                    : read_power(now, energy_j);
    }

private:
    bool read_counter(double& energy_j);
    bool read_power(const timeval& now, double& energy_j);

    // Keeps NVML started for as long as device_ may be used.
    std::shared_ptr<const Nvml> nvml_;
    nvml::Device device_;
    // The count at start(), subtracted from every later reading; last_mj_ serves only to notice a
    // counter that went back.
    unsigned long long first_mj_ = 0;
    unsigned long long last_mj_ = 0;
    PowerIntegral power_;
};

bool NvmlGpu::start(std::string& how)
{
    unsigned long long energy_mj = 0;
    const nvml::Return energy = nvml_->total_energy(device_, &energy_mj);
    if (energy == nvml::success) {
        info_.measure = GpuMeasure::counter;
        first_mj_ = last_mj_ = energy_mj;
        how = "energy counter (NVML)";
        return true;
    }
    // Only "not supported" leads on to the power reading. Any other error, such as a lack of
    // permission, gives the GPU up instead of quietly turning it into an estimate.
    if (energy != nvml::not_supported) {
        how = "cannot be read: its energy counter answers NVML: " + nvml_->error(energy);
        return false;
    }
    // A probe only: the value is dropped, and the integral begins with the first read(), which
    // brings a time.
    unsigned int power_mw = 0;
    const nvml::Return power = nvml_->power_usage(device_, &power_mw);
    if (power != nvml::success) {
        how =
            "cannot be read: it has no energy counter (NVIDIA's GPUs have one from Volta on), "
            "and its power reading answers NVML: " +
            nvml_->error(power);
        return false;
    }
    info_.measure = GpuMeasure::power_estimate;
    how =
        "power estimate (NVML's power readings: it has no energy counter, which NVIDIA's GPUs "
        "have from Volta on)";
    return true;
}

bool NvmlGpu::read_counter(double& energy_j)
{
    unsigned long long energy_mj = 0;
    const nvml::Return result = nvml_->total_energy(device_, &energy_mj);
    if (result != nvml::success) {
        return fail("NVML: " + nvml_->error(result));
    }
    // Checked before the subtraction, which is unsigned and would turn a reset counter into a huge
    // amount. An equal count is fine. With first_mj_ at 5000, a reading of 7500 gives 2.5 J.
    if (energy_mj < last_mj_) {
        return fail("its energy counter went back (the driver was reloaded)");
    }
    last_mj_ = energy_mj;
    energy_j = static_cast<double>(energy_mj - first_mj_) / 1000.0;
    return true;
}

bool NvmlGpu::read_power(const timeval& now, double& energy_j)
{
    unsigned int power_mw = 0;
    const nvml::Return result = nvml_->power_usage(device_, &power_mw);
    if (result != nvml::success) {
        return fail("NVML: " + nvml_->error(result));
    }
    // Milliwatts to watts, with a floating-point divisor to keep the fraction: 72500 becomes 72.5.
    power_.add(now, power_mw / 1000.0);
    energy_j = power_.energy_j();
    return true;
}

// "0000:01:00.0" from NVML's "00000000:01:00.0" and its fields.
std::string bus_id_of(const nvml::PciInfo& pci)
{
    // strnlen stops at the array's end should the text lack its terminating zero.
    const std::string bus_id(pci.busId, strnlen(pci.busId, sizeof pci.busId));
    // PciInfo has no field for the PCI function, so it is taken from the last character of the bus
    // ID.
    const char function = bus_id.empty() ? '0' : bus_id.back();
    char text[32];
    // Lower-case hexadecimal: bus 193 prints as "c1". The widths are minimums, so a domain above
    // 0xFFFF prints longer; even eight digits in each field fit the buffer.
    std::snprintf(text, sizeof text, "%04x:%02x:%02x.%c", pci.domain, pci.bus, pci.device,
                  function);
    return text;
}

GpuInfo info_of(const Nvml& nvml, nvml::Device device)
{
    GpuInfo info;
    info.driver = "nvidia";
    info.interface = "NVML";
    char text[nvml::text_size] = "";
    // No failure here is fatal: the name gets a general substitute, and a UUID or bus ID that
    // cannot be read is simply not filled in.
    info.name = nvml.name(device, text, sizeof text) == nvml::success ? text : "NVIDIA GPU";
    text[0] = '\0';
    if (nvml.uuid(device, text, sizeof text) == nvml::success) {
        info.uuid = text;
    }
    nvml::PciInfo pci{};
    if (nvml.pci_info(device, &pci) == nvml::success) {
        info.pci_bus_id = bus_id_of(pci);
    }
    return info;
}

}  // namespace

void find_nvidia_gpus(GpuDiscovery& discovery, Warnings* /*warnings*/)
{
    GpuDiscovery::Problem problem;
    const std::shared_ptr<Nvml> nvml = Nvml::open(problem);
    if (!nvml) {
        discovery.problems.push_back(std::move(problem));
        return;
    }
    unsigned int count = 0;
    if (const nvml::Return counted = nvml->count(&count); counted != nvml::success) {
        problem.line = "nvidia: NVML cannot count the GPUs: " + nvml->error(counted);
        discovery.problems.push_back(std::move(problem));
        return;
    }
    // Counted instead of reported one by one, so a shared machine gives a single line, such as "6
    // of the 8 GPUs", after the loop.
    unsigned int not_permitted = 0;
    for (unsigned int i = 0; i < count; ++i) {
        nvml::Device device = nullptr;
        const nvml::Return opened = nvml->handle_by_index(i, &device);
        if (opened == nvml::no_permission) {
            ++not_permitted;
            continue;
        }
        if (opened != nvml::success) {
            problem.line = "nvidia: NVML's GPU " + std::to_string(i) +
                           " cannot be opened: " + nvml->error(opened);
            // Copied, not moved: the object is used again for later GPUs and must keep its vendor.
            discovery.problems.push_back(problem);
            continue;
        }
        FoundGpu found;
        found.info = info_of(*nvml, device);
        auto gpu = std::make_unique<NvmlGpu>(nvml, device, found.info);
        // start() changes the GPU's own copy of the info, so it is fetched again to pick up the
        // chosen measure. A GPU that fails to start is still listed, with `how` giving the reason
        // and no reader attached.
        if (gpu->start(found.how)) {
            found.info = gpu->info();
            found.gpu = std::move(gpu);
        }
        discovery.gpus.push_back(std::move(found));
    }
    if (not_permitted > 0) {
        problem.line = "nvidia: " + std::to_string(not_permitted) + " of the " +
                       std::to_string(count) +
                       " GPUs NVML counts may not be opened by this process (" +
                       nvml->error(nvml::no_permission) +
                       "): they belong to other jobs, or their device nodes are closed to it";
        discovery.problems.push_back(std::move(problem));
    }
    // The capture by value holds a share of the library, so the lookup works after this function
    // returns, even when no GPU was found.
    discovery.mig_parent = [nvml](const std::string& mig_uuid) -> std::string {
        // Before driver 470 a MIG instance's UUID held its parent's: MIG-GPU-<uuid>/<gi>/<ci>.
        constexpr std::string_view old_form = "MIG-GPU-";
        if (mig_uuid.starts_with(old_form)) {
            // Drops "MIG-" and stops before the first slash: in "MIG-GPU-abc/1/0" the slash is at
            // 11, so 7 characters from position 4 give "GPU-abc". Without a slash the count is
            // huge and substr takes the rest of the string.
            return mig_uuid.substr(4, mig_uuid.find('/') - 4);
        }
        return nvml->parent_of(mig_uuid);
    };
}

}  // namespace wattrun
