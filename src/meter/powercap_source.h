// Energy from the kernel's powercap zones, /sys/class/powercap/intel-rapl:*.
//
// Kernel contract (drivers/powercap/powercap_sys.c, intel_rapl_common.c, intel_rapl_msr.c):
// - A top-level zone intel-rapl:N is named "package-P" or, on multi-die Intel parts,
//   "package-P-die-D"; N is the order the zones were registered in, not the package, so the
//   package comes from the name. "psys" is a top-level zone of its own, the whole platform with
//   the package in it: never added. intel-rapl-mmio:* zones repeat a package on some laptops and
//   are not read.
// - Sub-zones intel-rapl:N:M are named "core", "uncore" (power plane 1) and "dram". On AMD and
//   Hygon "core" is the core counter of the package's first CPU, one core only, not the cores'
//   sum: the cores column is absent there.
// - energy_uj is the 32-bit register times the energy unit, in microjoules, and wraps at
//   max_energy_range_uj: a difference is taken modulo max_energy_range_uj + 1. Since Linux 5.10
//   (and in the stable kernels it went back to) energy_uj is readable by root alone; some kernels
//   restrict max_energy_range_uj too.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "fd.h"
#include "kernel_source.h"
#include "processor.h"

namespace wattrun {

class PowercapSource final : public KernelSource {
public:
    // Finds the zones and opens every energy_uj, before privilege is dropped. False when the
    // source cannot be used: failure() then says why and how to fix it, in one line that starts
    // with "powercap: ". setup_warning() is a line to print even when it can be used (an unreadable
    // max_energy_range_uj), or empty.
    bool open(const Processor& processor) override;

    [[nodiscard]] std::string_view setup_warning() const override { return warning_; }

    [[nodiscard]] SourceKind kind() const override { return SourceKind::powercap; }
    // One pread at offset 0 per zone: each package's energies since open(), wraps counted.
    // Allocates nothing and opens nothing.
    bool read(std::span<PackageReading> per_package) override;
    // energy_uj is the register itself, read by the kernel on our read: a wrap between two of
    // our reads is counted, two are not.
    [[nodiscard]] std::optional<double> shortest_wrap_s(double power_w) const override;

    // The difference of two energy_uj readings of a counter that wraps to 0 after
    // `max_energy_range_uj`.
    static uint64_t energy_delta_uj(uint64_t before_uj, uint64_t after_uj,
                                    uint64_t max_energy_range_uj);

private:
    void forget_counters() override;
    struct Zone {
        Fd energy_uj;
        std::string energy_path;
        std::size_t package_index;
        Domain domain;
        uint64_t max_energy_range_uj;
        uint64_t last_uj;
        uint64_t total_uj;
    };

    bool add_zone(const std::string& zone, std::size_t package_index, Domain domain,
                  const Processor& processor);
    void add_sub_zones(const std::vector<std::string>& names, const std::string& parent,
                       std::size_t package_index, const Processor& processor);

    std::vector<Zone> zones_;
    std::string warning_;
    int zone_errno_ = 0;
    std::string zone_error_path_;
};

}  // namespace wattrun
