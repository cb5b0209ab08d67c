#include "rapl.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "exit_status.h"
#include "monotonic_clock.h"
#include "warnings.h"

using namespace wattrun::rapl_registers;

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

namespace wattrun {

void print_sampling_mode(bool pp1_supported, const MeterReport& report)
{
    if (report.mode_line) {
        std::printf("PP1 Supported: %s\n", pp1_supported ? "true" : "false");
        std::fflush(stdout);
    }
}

}  // namespace wattrun

Rapl::Rapl(const MeterReport& report)
{
    const wattrun::Processor processor = wattrun::read_processor();
    set_up(processor,
           wattrun::read_topology(wattrun::scopes_of(wattrun::register_set_of(processor))),
           report);
}

Rapl::Rapl(const wattrun::Processor& processor, const wattrun::Topology& topology,
           const MeterReport& report)
{
    set_up(processor, topology, report);
}

void Rapl::set_up(const wattrun::Processor& processor, const wattrun::Topology& topology,
                  const MeterReport& report)
{
    pp1_supported = true;
    registers = &wattrun::register_set_of(processor);
    // Every device is opened here, before the caller drops the privilege that opening needs.
    plan_counters(topology);

    // Client parts count PP1 (the integrated graphics), server parts count DRAM, and a sample reads
    // only one of the two. Memory energy is what our users compare across runs, so the meter
    // always samples in DRAM mode.
    pp1_supported = false;
    wattrun::print_sampling_mode(pp1_supported, report);

    decode_units(processor, report);
    if (registers->power_info_msr != 0) {
        const uint64_t raw_value = read_or_exit(registers->power_info_msr, false);
        thermal_spec_power = power_info_field(raw_value, thermal_spec_power_shift, power_units);
        minimum_power = power_info_field(raw_value, minimum_power_shift, power_units);
        maximum_power = power_info_field(raw_value, maximum_power_shift, power_units);
        time_window = power_info_field(raw_value, time_window_shift, time_units);
    }
    probe_domains();
    // Only now that the domains are known: the counters of absent domains are dropped.
    std::erase_if(counters, [this](const Counter& c) { return !present[index_of(c.domain)]; });
    reads.assign(counters.size(), 0);

    reset();
}

void Rapl::decode_units(const wattrun::Processor& processor, const MeterReport& report)
{
    const uint64_t raw_value = read_or_exit(registers->unit_msr, true);
    if (raw_value == 0) {
        // Some hypervisors implement the RAPL registers as zeros. Nothing fails, so say that the
        // numbers to come mean nothing before anyone trusts them.
        wattrun::warn(empty_rapl_warning, report.warnings);
    }
    power_units = unit_field(raw_value, power_unit_shift, power_unit_mask);
    energy_units = unit_field(raw_value, energy_unit_shift, energy_unit_mask);
    time_units = unit_field(raw_value, time_unit_shift, time_unit_mask);
    if (wattrun::has_atom_energy_unit(processor)) {
        // These Atom parts count in 2^E microjoules and 2^P milliwatts (kernel powercap
        // rapl_check_unit_atom).
        energy_units = std::ldexp(joules_per_microjoule, static_cast<int>(field_of(
                                                             raw_value, energy_unit_shift,
                                                             energy_unit_mask)));
        power_units = std::ldexp(watts_per_milliwatt,
                                 static_cast<int>(field_of(raw_value, power_unit_shift,
                                                           power_unit_mask)));
    }
    dram_energy_units = wattrun::has_fixed_memory_energy_unit(processor)
                            ? half_to_the(fixed_memory_energy_unit_exponent)
                            : energy_units;
    for (std::size_t domain = 0; domain < domain_count; ++domain) {
        units_of[domain] = energy_units;
    }
    units_of[index_of(Domain::memory)] = dram_energy_units;
}

void Rapl::probe_domains()
{
    // A domain exists when its register reads, as the kernel's drivers decide. The package
    // counter is required: its first read, in the first priming sample, ends the run as any
    // register failure at set-up does. The uncore is never sampled (DRAM mode).
    present[index_of(Domain::package)] = true;
    for (const Domain domain : {Domain::cores, Domain::memory}) {
        const uint32_t msr = registers->energy[index_of(domain)].msr;
        uint64_t ignored = 0;
        present[index_of(domain)] = msr != 0 && devices.front().read(msr, ignored);
    }
}

std::size_t Rapl::device_for(unsigned cpu)
{
    const auto found = std::find_if(devices.begin(), devices.end(),
                                    [cpu](const wattrun::MsrDevice& d) { return d.cpu() == cpu; });
    if (found != devices.end()) {
        return static_cast<std::size_t>(found - devices.begin());
    }
    devices.push_back(wattrun::MsrDevice::open_or_exit(cpu));
    return devices.size() - 1;
}

void Rapl::plan_counters(const wattrun::Topology& topology)
{
    for (const wattrun::CpuPlace& place : topology.packages) {
        package_ids.push_back(place.package);
    }
    const auto package_index = [this](unsigned id) {
        return static_cast<std::size_t>(
            std::lower_bound(package_ids.begin(), package_ids.end(), id) - package_ids.begin());
    };
    // By scope in the order of the domains that have it (package-wide counters first, so that
    // the first device is the first CPU of the first package), then CPU by CPU, then domain by
    // domain: on a one-package Intel machine a sample reads the package, cores and memory
    // registers of CPU 0 in turn, as the meter always has.
    std::vector<Scope> scopes;
    for (const EnergyRegister& reg : registers->energy) {
        if (reg.msr != 0 && std::find(scopes.begin(), scopes.end(), reg.scope) == scopes.end()) {
            scopes.push_back(reg.scope);
        }
    }
    for (const Scope scope : scopes) {
        for (const wattrun::CpuPlace& place : topology.first_cpus(scope)) {
            const std::size_t device = device_for(place.cpu);
            for (std::size_t domain = 0; domain < domain_count; ++domain) {
                const EnergyRegister& reg = registers->energy[domain];
                if (reg.msr != 0 && reg.scope == scope) {
                    counters.push_back({device, reg.msr, static_cast<Domain>(domain),
                                        package_index(place.package)});
                }
            }
        }
    }
}

uint64_t Rapl::read_or_exit(uint32_t msr, bool is_unit_register)
{
    uint64_t value = 0;
    if (!devices.front().read_or_report(msr, value, is_unit_register)) {
        std::exit(wattrun::exit_msr_failed);
    }
    return value;
}

void Rapl::reset()
{
    if (!sample() || !sample()) {
        std::exit(wattrun::exit_msr_failed);
    }
    std::fill(std::begin(total_counts), std::end(total_counts), 0);
    for (Counter& counter : counters) {
        counter.total_counts = 0;
    }
    start_tsc = wattrun::monotonic_mark();
}

bool Rapl::sample()
{
    // Every register first, into `reads`: a failure leaves the snapshot of the last good sample
    // whole.
    for (std::size_t i = 0; i < counters.size(); ++i) {
        const Counter& counter = counters[i];
        if (!devices[counter.device].read_or_report(counter.msr, reads[i], false)) {
            return false;
        }
    }
    const struct timeval now = wattrun::monotonic_mark();

    std::fill(std::begin(interval_counts), std::end(interval_counts), 0);
    for (std::size_t i = 0; i < counters.size(); ++i) {
        Counter& counter = counters[i];
        const uint64_t newest = reads[i] & energy_counter_mask;
        const uint64_t counts = energy_delta(counter.newest, newest);
        counter.newest = newest;
        counter.total_counts += counts;
        interval_counts[index_of(counter.domain)] += counts;
        total_counts[index_of(counter.domain)] += counts;
    }
    prev_tsc = current_tsc;
    current_tsc = now;
    return true;
}

uint64_t Rapl::energy_delta(uint64_t before, uint64_t after)
{
    // The counters are used 32 bits wide and wrap at most once between two snapshots (see
    // rapl.h), so the difference modulo 2^32 is the energy used, wrapped or not.
    return static_cast<uint32_t>(after - before);
}

double Rapl::power(uint64_t counts, double time_delta, double units)
{
    if (time_delta == 0.0) {
        return 0.0;
    }
    const double energy = static_cast<double>(counts) * units;
    return energy / time_delta;
}

double Rapl::total_energy(Domain domain) const
{
    return static_cast<double>(total_counts[index_of(domain)]) * units_of[index_of(domain)];
}

double Rapl::current_power(Domain domain) const
{
    return power(interval_counts[index_of(domain)], current_time(), units_of[index_of(domain)]);
}

double Rapl::pkg_current_power() const
{
    return current_power(Domain::package);
}

double Rapl::pp0_current_power() const
{
    return current_power(Domain::cores);
}

double Rapl::pp1_current_power() const
{
    return current_power(Domain::uncore);
}

double Rapl::dram_current_power() const
{
    return current_power(Domain::memory);
}

double Rapl::pkg_total_energy() const
{
    return total_energy(Domain::package);
}

double Rapl::pp0_total_energy() const
{
    return total_energy(Domain::cores);
}

double Rapl::pp1_total_energy() const
{
    return total_energy(Domain::uncore);
}

double Rapl::dram_total_energy() const
{
    return total_energy(Domain::memory);
}

double Rapl::pkg_average_power() const
{
    return pkg_total_energy() / total_time();
}

double Rapl::pp0_average_power() const
{
    return pp0_total_energy() / total_time();
}

double Rapl::pp1_average_power() const
{
    return pp1_total_energy() / total_time();
}

double Rapl::dram_average_power() const
{
    return dram_total_energy() / total_time();
}

double Rapl::total_time() const
{
    return wattrun::seconds_between(start_tsc, current_tsc);
}

double Rapl::current_time() const
{
    return wattrun::seconds_between(prev_tsc, current_tsc);
}

bool Rapl::has_domain(Domain domain) const
{
    return present[index_of(domain)];
}

std::size_t Rapl::package_count() const
{
    return package_ids.size();
}

unsigned Rapl::package_id(std::size_t package) const
{
    return package_ids.at(package);
}

double Rapl::package_total_energy(std::size_t package, Domain domain) const
{
    uint64_t counts = 0;
    for (const Counter& counter : counters) {
        if (counter.package == package && counter.domain == domain) {
            counts += counter.total_counts;
        }
    }
    return static_cast<double>(counts) * units_of[index_of(domain)];
}
