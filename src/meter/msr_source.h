// The msr device as an energy source: the RAPL energy counters of every package, read through
// the Linux msr driver.
//
// Hardware contract (Intel SDM vol. 3B, "Platform Specific Power Management Support"; AMD's
// registers as the kernel, turbostat and amd_energy use them):
// - The msr driver offers /dev/cpu/N/msr (msr_device.h).
// - The unit register gives the scale of every power, energy and time field as a power of one
//   half (on some Atom parts, of two microjoules). Intel's MSR_PKG_POWER_INFO gives the package's
//   power limits in those units; AMD has no such register.
// - The energy status registers (package, cores, uncore, memory) are free-running counters in
//   energy units, of which the low 32 bits are used, that the processor updates about once a
//   millisecond and that wrap silently. At the finest unit in use, 15.3 uJ, 32 bits hold about
//   65 kJ, so even a 500 W package takes over two minutes to wrap once: at a 100 ms tick a
//   difference between two reads spans at most one wrap, and a longer interval is read in
//   between (Meter::refresh). A reader that stalls longer than that (a paused virtual machine)
//   can lose whole wraps: shortest_wrap_s() says when.
// - The unit register's energy unit applies to every counter except memory on some server parts,
//   where the memory counter has a fixed unit.
// - Counters belong to a die or package (cores: to a physical core on AMD), so the source reads
//   one CPU of each (topology.h) and sums: every amount is a package's.
// - Not every processor has every counter: each optional one is probed at start, and a domain
//   whose register does not read is absent, its readings 0.
// The addresses, the field layout and the model quirks are in rapl_registers.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "energy_source.h"
#include "msr_device.h"
#include "processor.h"
#include "rapl_registers.h"
#include "topology.h"

namespace wattrun {

class MsrSource final : public EnergySource {
public:
    // Opens the msr device of every CPU it must read (before privilege is dropped), prints the
    // sampling-mode line, decodes the units and limits and probes the domains. Null when a device
    // does not open or a register does not read, after the lines that say so on standard error;
    // `failure_status` is then wattrun's status for it (exit_status.h: 2, 3 or 127).
    static std::unique_ptr<MsrSource> open(const Processor& processor, const Topology& topology,
                                           const MeterReport& report, int& failure_status);

    [[nodiscard]] SourceKind kind() const override { return SourceKind::msr; }
    [[nodiscard]] const PresentDomains& domains() const override { return present_; }
    [[nodiscard]] const std::vector<unsigned>& packages() const override { return package_ids_; }
    [[nodiscard]] double joules_per_unit(Domain domain) const override
    {
        return units_of_[index_of(domain)];
    }
    bool read(std::span<PackageReading> per_package) override;
    void report_read_failure() const override;
    [[nodiscard]] std::optional<double> shortest_wrap_s(double power_w) const override;

    // The package's maximum power from MSR_PKG_POWER_INFO; 0 where the processor has no such
    // register (AMD) or leaves the field empty.
    [[nodiscard]] double maximum_power_w() const { return maximum_power_w_; }

private:
    // One instance of an energy counter, read on one CPU.
    struct Counter {
        std::size_t device;  // index into devices_
        uint32_t msr;
        Domain domain;
        std::size_t package;  // index into package_ids_
        uint64_t newest = 0;  // the newest raw count, low 32 bits
        uint64_t counts = 0;  // since the set-up, every wrap counted
    };

    MsrSource() = default;
    [[nodiscard]] bool decode_units(const Processor& processor, const MeterReport& report,
                                    int& failure_status);
    [[nodiscard]] bool decode_power_info(int& failure_status);
    void probe_domains();
    [[nodiscard]] bool plan_counters(const Topology& topology, int& failure_status);
    [[nodiscard]] std::optional<std::size_t> device_for(unsigned cpu, int& failure_status);

    static uint64_t energy_delta(uint64_t before, uint64_t after);

    const rapl_registers::RegisterSet* registers_ = nullptr;
    std::vector<MsrDevice> devices_;  // devices_[0]: the first CPU, where units are read
    double power_units_ = 0;          // watts per unit of the power fields
    double time_units_ = 0;
    double energy_unit_j_ = 0;  // the package counter's
    double maximum_power_w_ = 0;
    PresentDomains present_{};
    double units_of_[domain_count] = {};
    std::vector<unsigned> package_ids_;
    std::vector<Counter> counters_;
    std::vector<uint64_t> reads_;      // the raw reads of the sample in progress, one per counter
    const Counter* failed_ = nullptr;  // the counter of the last failed read
};

}  // namespace wattrun
