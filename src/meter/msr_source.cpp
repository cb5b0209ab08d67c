#include "msr_source.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "exit_status.h"
#include "warnings.h"

namespace wattrun {
using namespace rapl_registers;

namespace {

const char* const empty_rapl_warning =
    "wattrun: warning: this processor or virtual machine reports no RAPL energy (its unit "
    "register reads 0): the readings will be zero or meaningless";

constexpr double joules_per_microjoule = 1e-6;
constexpr double watts_per_milliwatt = 1e-3;

double half_to_the(uint64_t exponent)
{
    return std::pow(0.5, static_cast<double>(exponent));
}

uint64_t field_of(uint64_t unit_register, unsigned shift, uint64_t mask)
{
    return (unit_register >> shift) & mask;
}

// The unit of the field of the unit register at `shift`, `mask` wide.
double unit_field(uint64_t unit_register, unsigned shift, uint64_t mask)
{
    return half_to_the(field_of(unit_register, shift, mask));
}

// A 15-bit field of MSR_PKG_POWER_INFO at `shift`, scaled by `unit`.
double power_info_field(uint64_t power_info, unsigned shift, double unit)
{
    return static_cast<double>((power_info >> shift) & power_info_field_mask) * unit;
}

}  // namespace

std::unique_ptr<MsrSource> MsrSource::open(const Processor& processor, const Topology& topology,
                                           const MeterReport& report, int& failure_status)
{
    std::unique_ptr<MsrSource> source(new MsrSource());
    source->registers_ = &register_set_of(processor);
    // Every device is opened here, before the caller drops the privilege that opening needs.
    if (!source->plan_counters(topology, failure_status)) {
        return nullptr;
    }
    // Client parts count PP1 (the integrated graphics), server parts count DRAM, and a sample
    // reads only one of the two. Memory energy is what our users compare across runs, so the
    // source always samples in DRAM mode.
    print_sampling_mode(false, report);
    if (!source->decode_units(processor, report, failure_status) ||
        !source->decode_power_info(failure_status)) {
        return nullptr;
    }
    source->probe_domains();
    // Only now that the domains are known: the counters of absent domains are dropped.
    std::erase_if(source->counters_,
                  [&source](const Counter& c) { return !source->present_[index_of(c.domain)]; });
    source->reads_.assign(source->counters_.size(), 0);
    return source;
}

bool MsrSource::decode_units(const Processor& processor, const MeterReport& report,
                             int& failure_status)
{
    uint64_t raw_value = 0;
    if (!devices_.front().read_or_report(registers_->unit_msr, raw_value, true)) {
        failure_status = exit_meter_failed;
        return false;
    }
    if (raw_value == 0) {
        // Some hypervisors implement the RAPL registers as zeros. Nothing fails, so say that the
        // numbers to come mean nothing before anyone trusts them.
        warn(empty_rapl_warning, report.warnings);
    }
    double energy_units = unit_field(raw_value, energy_unit_shift, energy_unit_mask);
    power_units_ = unit_field(raw_value, power_unit_shift, power_unit_mask);
    time_units_ = unit_field(raw_value, time_unit_shift, time_unit_mask);
    if (has_atom_energy_unit(processor)) {
        // These Atom parts count in 2^E microjoules and 2^P milliwatts (kernel powercap
        // rapl_check_unit_atom).
        energy_units =
            std::ldexp(joules_per_microjoule,
                       static_cast<int>(field_of(raw_value, energy_unit_shift, energy_unit_mask)));
        power_units_ =
            std::ldexp(watts_per_milliwatt,
                       static_cast<int>(field_of(raw_value, power_unit_shift, power_unit_mask)));
    }
    const double dram_energy_units = has_fixed_memory_energy_unit(processor)
                                         ? half_to_the(fixed_memory_energy_unit_exponent)
                                         : energy_units;
    for (double& unit : units_of_) {
        unit = energy_units;
    }
    units_of_[index_of(Domain::memory)] = dram_energy_units;
    energy_unit_j_ = energy_units;
    return true;
}

bool MsrSource::decode_power_info(int& failure_status)
{
    if (registers_->power_info_msr == 0) {
        return true;
    }
    uint64_t raw_value = 0;
    if (!devices_.front().read_or_report(registers_->power_info_msr, raw_value, false)) {
        failure_status = exit_meter_failed;
        return false;
    }
    maximum_power_w_ = power_info_field(raw_value, maximum_power_shift, power_units_);
    return true;
}

void MsrSource::probe_domains()
{
    // A domain exists when its register reads, as the kernel's drivers decide. The package
    // counter is required: its first read, in the meter's first priming sample, ends the run as
    // any register failure at set-up does. The uncore is never sampled (DRAM mode).
    present_[index_of(Domain::package)] = true;
    for (const Domain domain : {Domain::cores, Domain::memory}) {
        const uint32_t msr = registers_->energy[index_of(domain)].msr;
        uint64_t ignored = 0;
        present_[index_of(domain)] = msr != 0 && devices_.front().read(msr, ignored);
    }
}

std::optional<std::size_t> MsrSource::device_for(unsigned cpu, int& failure_status)
{
    const auto found = std::find_if(devices_.begin(), devices_.end(),
                                    [cpu](const MsrDevice& d) { return d.cpu() == cpu; });
    if (found != devices_.end()) {
        return static_cast<std::size_t>(found - devices_.begin());
    }
    int open_errno = 0;
    std::optional<MsrDevice> device = MsrDevice::open(cpu, open_errno);
    if (!device) {
        failure_status = MsrDevice::report_open_failure(cpu, open_errno);
        return std::nullopt;
    }
    devices_.push_back(std::move(*device));
    return devices_.size() - 1;
}

bool MsrSource::plan_counters(const Topology& topology, int& failure_status)
{
    for (const CpuPlace& place : topology.packages) {
        package_ids_.push_back(place.package);
    }
    const auto package_index = [this](unsigned id) {
        return static_cast<std::size_t>(
            std::lower_bound(package_ids_.begin(), package_ids_.end(), id) - package_ids_.begin());
    };
    // By scope in the order of the domains that have it (package-wide counters first, so that
    // the first device is the first CPU of the first package), then CPU by CPU, then domain by
    // domain: on a one-package Intel machine a sample reads the package, cores and memory
    // registers of CPU 0 in turn, one device and one pass.
    std::vector<Scope> scopes;
    for (const EnergyRegister& reg : registers_->energy) {
        if (reg.msr != 0 && std::find(scopes.begin(), scopes.end(), reg.scope) == scopes.end()) {
            scopes.push_back(reg.scope);
        }
    }
    for (const Scope scope : scopes) {
        for (const CpuPlace& place : topology.first_cpus(scope)) {
            const std::optional<std::size_t> device = device_for(place.cpu, failure_status);
            if (!device) {
                return false;
            }
            for (std::size_t domain = 0; domain < domain_count; ++domain) {
                const EnergyRegister& reg = registers_->energy[domain];
                if (reg.msr != 0 && reg.scope == scope) {
                    counters_.push_back({*device, reg.msr, static_cast<Domain>(domain),
                                         package_index(place.package)});
                }
            }
        }
    }
    return true;
}

bool MsrSource::read(std::span<PackageReading> per_package)
{
    // Every register first, into reads_: a failure leaves the counts of the last good read
    // whole.
    for (std::size_t i = 0; i < counters_.size(); ++i) {
        const Counter& counter = counters_[i];
        if (!devices_[counter.device].read(counter.msr, reads_[i])) {
            failed_ = &counter;
            return false;
        }
    }
    for (PackageReading& reading : per_package) {
        reading.amount.fill(0);
    }
    for (std::size_t i = 0; i < counters_.size(); ++i) {
        Counter& counter = counters_[i];
        const uint64_t newest = reads_[i] & energy_counter_mask;
        counter.counts += energy_delta(counter.newest, newest);
        counter.newest = newest;
        // Whole counts, far below 2^53: exact in a double.
        per_package[counter.package].amount[index_of(counter.domain)] +=
            static_cast<double>(counter.counts);
    }
    return true;
}

void MsrSource::report_read_failure() const
{
    MsrDevice::report_read_failure(false);
    if (failed_ != nullptr) {
        std::fprintf(stderr, "wattrun: the %s energy register 0x%X of CPU %u could not be read\n",
                     domain_name(failed_->domain), failed_->msr, devices_[failed_->device].cpu());
    }
}

std::optional<double> MsrSource::shortest_wrap_s(double power_w) const
{
    // The counter holds 2^32 energy units. Without a maximum from the power-info register (AMD)
    // the highest power seen is the only bound there is, and at least a conservative one for a
    // large server package.
    constexpr double counter_range_counts = 4294967296.0;
    constexpr double conservative_package_w = 1000;
    double bound_w = std::max(power_w, maximum_power_w_);
    if (maximum_power_w_ == 0) {
        bound_w = std::max(bound_w, conservative_package_w);
    }
    return counter_range_counts * energy_unit_j_ / bound_w;
}

uint64_t MsrSource::energy_delta(uint64_t before, uint64_t after)
{
    // The counters are used 32 bits wide and wrap at most once between two snapshots (see
    // msr_source.h), so the difference modulo 2^32 is the energy used, wrapped or not.
    return static_cast<uint32_t>(after - before);
}

}  // namespace wattrun
