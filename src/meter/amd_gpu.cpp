/*
 * Turns each DRM card driven by amdgpu into a GPU entry that is either readable or carries the
 * reason it is not. A readable one starts by integrating its hwmon power over the times of its
 * reads. Where ROCm SMI offers an energy counter, the same reads also compare that counter with
 * the integral, then either hand over to it without a jump or drop it with a warning. The GPUs
 * using the library share one loaded copy, which is shut down when the last of them lets go.
 */
#include "amd_gpu.h"

#include <cstdio>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "gpu_sysfs.h"
#include "kernel_files.h"
#include "monotonic_clock.h"
#include "rocm_smi_api.h"
#include "shared_library.h"
#include "warnings.h"

namespace wattrun {
namespace {

constexpr const char* library_name = "librocm_smi64.so.1";
// The operand is 64 bits wide because 2 << 30 is 2147483648, one more than a 32-bit int holds.
constexpr uint64_t least_discrete_vram_bytes = uint64_t{2} << 30;

// ROCm SMI, loaded and started; shut down when the last holder lets it go.
class RocmSmi {
public:
    // Null, with `why` saying so, when the library is missing, lacks a function or does not
    // start.
    static std::shared_ptr<RocmSmi> open(std::string& why);

    RocmSmi(const RocmSmi&) = delete;
    RocmSmi& operator=(const RocmSmi&) = delete;
    // The body runs before library_ is destroyed, so shut_down still points into loaded code.
    // started_ keeps a half-opened object, whose pointer may be null, from calling it.
    ~RocmSmi()
    {
        if (started_) {
            shut_down();
        }
    }

    // ROCm SMI's index of the device at `pci_bus_id` ("0000:03:00.0"); false when it has none.
    bool index_of(const std::string& pci_bus_id, uint32_t& index) const;

    rocm_smi::InitFunction init = nullptr;
    rocm_smi::ShutDownFunction shut_down = nullptr;
    rocm_smi::NumDevicesFunction device_count = nullptr;
    rocm_smi::PciIdFunction pci_id = nullptr;
    rocm_smi::EnergyCountFunction energy_count = nullptr;

private:
    RocmSmi() : library_(library_name) {}

    SharedLibrary library_;  // declared first: closed after the shutdown
    bool started_ = false;
};

std::shared_ptr<RocmSmi> RocmSmi::open(std::string& why)
{
    // Plain new, because std::make_shared cannot reach the private constructor. From here each
    // early return destroys the object and so releases the library.
    std::shared_ptr<RocmSmi> rocm(new RocmSmi());
    if (!rocm->library_.loaded()) {
        why = std::string(library_name) +
              ", Debian's librocm-smi64-1, would give its energy "
              "counter";
        return nullptr;
    }
    const SharedLibrary& library = rocm->library_;
    if (!library.find("rsmi_init", rocm->init) ||
        !library.find("rsmi_shut_down", rocm->shut_down) ||
        !library.find("rsmi_num_monitor_devices", rocm->device_count) ||
        !library.find("rsmi_dev_pci_id_get", rocm->pci_id) ||
        !library.find("rsmi_dev_energy_count_get", rocm->energy_count)) {
        why = std::string(library_name) + " lacks a function wattrun needs";
        return nullptr;
    }
    if (const rocm_smi::Status started = rocm->init(0); started != rocm_smi::success) {
        why = "ROCm SMI could not start (status " + std::to_string(started) + ")";
        return nullptr;
    }
    // Set only after init succeeded, so that a start that failed is never paired with a shutdown.
    rocm->started_ = true;
    return rocm;
}

bool RocmSmi::index_of(const std::string& pci_bus_id, uint32_t& index) const
{
    uint32_t count = 0;
    if (device_count(&count) != rocm_smi::success) {
        return false;
    }
    for (uint32_t device = 0; device < count; ++device) {
        uint64_t bdf = 0;
        // One device without a readable id does not end the search; a later one may still match.
        if (pci_id(device, &bdf) != rocm_smi::success) {
            continue;
        }
        // Rebuilds the text form from the packed number: domain from bit 32 up, bus in bits 8 to
        // 15, device in bits 3 to 7, function in bits 0 to 2. 0x300 gives "0000:03:00.0". The
        // comparison is on text, so the zero padding and lower-case hex must match the card's id
        // exactly.
        char text[32];
        std::snprintf(text, sizeof text, "%04x:%02x:%02x.%x", static_cast<unsigned>(bdf >> 32),
                      static_cast<unsigned>((bdf >> 8) & 0xff),
                      static_cast<unsigned>((bdf >> 3) & 0x1f), static_cast<unsigned>(bdf & 0x7));
        if (pci_bus_id == text) {
            index = device;
            return true;
        }
    }
    return false;
}

// One GPU: its hwmon power integrated, and its ROCm SMI counter once that has been checked.
class AmdGpu final : public Gpu {
public:
    AmdGpu(GpuInfo info, HwmonFile power, Warnings* warnings)
        : Gpu(std::move(info)), power_file_(std::move(power)), warnings_(warnings)
    {
        info_.measure = GpuMeasure::power_estimate;
    }

    // Its counter, to be checked over the first second of its readings; false, and the power
    // estimate alone, when the counter does not read.
    bool check_counter(std::shared_ptr<const RocmSmi> rocm, uint32_t index)
    {
        rocm_ = std::move(rocm);
        rocm_index_ = index;
        double energy_j = 0;
        // A trial read only: its value is dropped, and the check takes its own starting point at
        // the first measured read.
        if (!read_counter_j(energy_j)) {
            rocm_.reset();
            return false;
        }
        state_ = State::checking;
        return true;
    }

    bool read(const timeval& now, double& energy_j) override;

    // The power now in watts, or false; the first read of it tells whether the GPU can be read.
    bool read_power_w(double& power_w);
    // The counter's energy in joules, or false.
    bool read_counter_j(double& energy_j) const;

private:
    // check_counter() moves power to checking; the check ends in counter, or in power for good.
    // Nothing leaves counter.
    enum class State { power, checking, counter };

    bool read_checking(const timeval& now, double& energy_j);
    bool read_counted(double& energy_j);
    // The counter failed its check: the power estimate from now on, with a warning.
    void fall_back(const std::string& why);

    HwmonFile power_file_;
    // Not owned, and used as late as the fallback during a measurement, so it must outlive the
    // GPU.
    Warnings* warnings_;
    std::shared_ptr<const RocmSmi> rocm_;
    uint32_t rocm_index_ = 0;
    State state_ = State::power;
    PowerIntegral estimate_;
    // A flag of its own, since 0 is a valid first value of the counter.
    bool check_started_ = false;
    timeval check_start_{};
    double first_counter_j_ = 0;
    double last_counter_j_ = 0;
    double counter_offset_j_ = 0;  // the estimate's energy when the counter was taken
};

// Leaves the integral untouched, so the trial read at discovery adds no energy to a later
// measurement.
bool AmdGpu::read_power_w(double& power_w)
{
    uint64_t power_uw = 0;
    if (!power_file_.read(power_uw)) {
        return fail(power_file_.failure_text());
    }
    power_w = static_cast<double>(power_uw) / 1e6;
    return true;
}

bool AmdGpu::read_counter_j(double& energy_j) const
{
    uint64_t count = 0;
    float resolution_uj = 0;
    uint64_t timestamp_ns = 0;
    if (rocm_->energy_count(rocm_index_, &count, &resolution_uj, &timestamp_ns) !=
        rocm_smi::success) {
        return false;
    }
    energy_j = static_cast<double>(count) * static_cast<double>(resolution_uj) / 1e6;
    return true;
}

bool AmdGpu::read(const timeval& now, double& energy_j)
{
    // Once the counter has taken over, the power file is no longer read and the estimate stops
    // growing.
    if (state_ == State::counter) {
        return read_counted(energy_j);
    }
    double power_w = 0;
    if (!read_power_w(power_w)) {
        return false;
    }
    estimate_.add(now, power_w);
    if (state_ == State::checking) {
        return read_checking(now, energy_j);
    }
    energy_j = estimate_.energy_j();
    return true;
}

bool AmdGpu::read_checking(const timeval& now, double& energy_j)
{
    // Set before anything can go wrong, so each return below hands out a valid estimate, even on
    // the read where the counter is rejected.
    energy_j = estimate_.energy_j();
    double counter_j = 0;
    if (!read_counter_j(counter_j)) {
        fall_back("could not be read");
        return true;
    }
    if (!check_started_) {
        check_started_ = true;
        check_start_ = now;
        first_counter_j_ = last_counter_j_ = counter_j;
    }
    // The first read passes, as both values were just made equal.
    if (counter_j < last_counter_j_) {
        fall_back("went backwards");
        return true;
    }
    last_counter_j_ = counter_j;
    const double expected_j = estimate_.energy_j();
    // Both limits must be met. At a steady 0.3 W the estimate is 0.3 J after one second, so
    // checking goes on until it reaches 0.5 J, after about 1.7 s.
    if (seconds_between(check_start_, now) < amd_counter_check_s ||
        expected_j < amd_counter_check_least_j) {
        return true;
    }
    // The bounds themselves pass. A counter that rose 48 J against an estimate of 50 J gives 0.96
    // and is taken; one that rose 600 J gives 12 and is refused.
    const double ratio = (counter_j - first_counter_j_) / expected_j;
    if (ratio < amd_counter_ratio_low || ratio > amd_counter_ratio_high) {
        char why[128] = "did not move";
        if (ratio != 0) {
            std::snprintf(why, sizeof why, "counted %.3g times the energy of the power readings",
                          ratio);
        }
        fall_back(why);
        return true;
    }
    // Trusted: its differences from here on, continuing the estimate's energy.
    counter_offset_j_ = expected_j - (counter_j - first_counter_j_);
    // With an estimate of 50 J and a counter gone from 1000 to 1048 J, the offset is 2 J. This
    // read returns 50 J, and a later count of 1100 J gives 2 + 100 = 102 J.
    state_ = State::counter;
    info_.measure = GpuMeasure::counter;
    info_.interface = "ROCm SMI";
    return true;
}

bool AmdGpu::read_counted(double& energy_j)
{
    double counter_j = 0;
    // A failure here fails the read instead of falling back: the estimate has missed the time
    // since the handover.
    if (!read_counter_j(counter_j)) {
        return fail("its ROCm SMI energy counter could not be read");
    }
    // Compared with the previous read, not the first: a drop from 1100 to 1090 J would still lie
    // above a start of 1000 J, yet make the total fall.
    if (counter_j < last_counter_j_) {
        return fail("its ROCm SMI energy counter went backwards");
    }
    last_counter_j_ = counter_j;
    energy_j = counter_offset_j_ + (counter_j - first_counter_j_);
    return true;
}

// `why` is a verb phrase that completes the warning's sentence. The state must leave checking
// here, because rocm_ is null afterwards and read_counter_j() dereferences it.
void AmdGpu::fall_back(const std::string& why)
{
    state_ = State::power;
    rocm_.reset();
    char line[512];
    std::snprintf(line, sizeof line,
                  "wattrun: warning: GPU %u (%s): its ROCm SMI energy counter %s in its first "
                  "%g s: its energy is estimated from its power readings instead",
                  info_.index, info_.name.c_str(), why.c_str(), amd_counter_check_s);
    warn(line, warnings_);
}

// A sysfs attribute of the device, or empty.
std::string device_text(const DrmCard& card, const char* attribute)
{
    std::string text;
    return read_kernel_file(card.device_dir + "/" + attribute, text) == 0 ? text : std::string();
}

bool is_integrated(const DrmCard& card)
{
    // Unreadable text arrives as an empty string, which is not a number, and so counts as
    // integrated. Exactly 2 GiB counts as discrete.
    uint64_t vram_bytes = 0;
    return !parse_unsigned(device_text(card, "mem_info_vram_total"), vram_bytes) ||
           vram_bytes < least_discrete_vram_bytes;
}

GpuInfo info_of(const DrmCard& card)
{
    GpuInfo info;
    info.driver = card.driver;
    info.pci_bus_id = card.pci_bus_id;
    info.name = device_text(card, "product_name");
    if (info.name.empty()) {
        info.name = "AMD GPU " + card.pci_id;
    }
    if (const std::string unique_id = device_text(card, "unique_id"); !unique_id.empty()) {
        info.uuid = "GPU-" + unique_id;
    }
    info.in_package = is_integrated(card);
    info.measure = GpuMeasure::power_estimate;
    return info;
}

// Its hwmon power file, opened: power1_average, else power1_input.
bool open_power_file(const DrmCard& card, HwmonFile& file, std::string& name)
{
    // The order is the preference: the second file is tried only when the first does not open, and
    // `name` is set only on success.
    for (const char* candidate : {"power1_average", "power1_input"}) {
        if (file.open(card.hwmon_dir + "/" + candidate)) {
            name = candidate;
            return true;
        }
    }
    return false;
}

// The GPU on `card`, read once; `rocm` is started at the first card that can use it.
FoundGpu find_gpu(const DrmCard& card, Warnings* warnings, std::shared_ptr<RocmSmi>& rocm,
                  bool& rocm_tried, std::string& rocm_failure)
{
    // Without a `gpu` the entry still goes back to the caller, with `how` giving the reason.
    FoundGpu found;
    found.info = info_of(card);
    HwmonFile power;
    std::string power_name;
    if (card.hwmon_dir.empty()) {
        found.how = "cannot be read: it has no amdgpu hwmon directory";
        return found;
    }
    if (!open_power_file(card, power, power_name)) {
        found.how = "cannot be read: its hwmon " + card.hwmon_dir +
                    " has neither power1_average nor power1_input";
        return found;
    }
    // Must come before the GPU is made, which takes a copy of this info; later changes to either
    // copy do not reach the other.
    found.info.interface = "hwmon " + power_name;
    auto gpu = std::make_unique<AmdGpu>(found.info, std::move(power), warnings);
    double power_w = 0;
    if (!gpu->read_power_w(power_w)) {
        found.how = "cannot be read: " + gpu->failure();
        return found;
    }
    // Tried once for all cards, whether it worked or not; the kept failure text then serves each
    // later card.
    if (!rocm_tried) {
        rocm_tried = true;
        rocm = RocmSmi::open(rocm_failure);
    }
    uint32_t rocm_index = 0;
    // The order matters: the index is looked up only with a started library, and the counter is
    // tried only with a found index. Each failure still leaves a usable power estimate.
    if (!rocm) {
        found.how = "power estimate (hwmon " + power_name + "; " + rocm_failure + ")";
    } else if (!rocm->index_of(card.pci_bus_id, rocm_index)) {
        found.how = "power estimate (hwmon " + power_name + "; ROCm SMI does not know this GPU)";
    } else if (!gpu->check_counter(rocm, rocm_index)) {
        found.how =
            "power estimate (hwmon " + power_name + "; ROCm SMI has no energy counter for it)";
    } else {
        found.how = "energy counter of ROCm SMI once it agrees with the " + power_name +
                    " readings over the first second of a measurement, a power estimate "
                    "until then (and for good where it does not)";
    }
    found.gpu = std::move(gpu);
    return found;
}

}  // namespace

void find_amd_gpus(GpuDiscovery& discovery, Warnings* warnings)
{
    // Only this function's share. If no GPU kept one, the library is shut down and closed on
    // return.
    std::shared_ptr<RocmSmi> rocm;
    bool rocm_tried = false;
    std::string rocm_failure;
    for (const DrmCard& card : find_drm_cards()) {
        if (card.driver == "amdgpu") {
            discovery.gpus.push_back(find_gpu(card, warnings, rocm, rocm_tried, rocm_failure));
        }
    }
}

}  // namespace wattrun
