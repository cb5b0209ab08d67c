// The meter over the kernel's own energy counters, for machines where the msr device cannot be
// used: the perf power events (perf_source.h) or the powercap zones (powercap_source.h). It keeps
// the snapshots and totals that Rapl keeps for the msr device and gives the same readings, so
// that the run, its trace rows and its summary are the same whatever the source. The sources'
// counts have no wraps left in them (perf's never wrap, powercap's are counted by its source), so
// the totals are differences of energies.
#pragma once

#include <sys/time.h>

#include <span>
#include <string>
#include <vector>

#include "energy_source.h"
#include "perf_source.h"
#include "powercap_source.h"
#include "processor.h"
#include "rapl.h"

namespace wattrun {

enum class SourceKind { msr, perf, powercap };

// "msr", "perf", "powercap".
const char* source_name(SourceKind kind);

class KernelMeter {
public:
    // Sets the source up (before privilege is dropped). False when it cannot be used, with
    // failure() saying why and how to fix it. `kind` is perf or powercap.
    bool open(SourceKind kind, const Processor& processor);
    [[nodiscard]] const std::string& failure() const;
    [[nodiscard]] const std::string& warning() const;
    [[nodiscard]] const PresentDomains& domains() const;
    [[nodiscard]] SourceKind kind() const { return kind_; }

    // Set up as the msr meter sets up, so that the output is the same whatever the source: its
    // sampling-mode line (unless quiet), the source's warning, the priming samples. False, after
    // the read-failure line, when the source could not be read.
    bool start(const MeterReport& report);

    // As Rapl's: two priming samples, totals cleared, start mark taken; and one snapshot. False,
    // after the read-failure line on standard error, when the source could not be read: the
    // readings then stay those of the last good sample.
    bool reset();
    bool sample();

    double pkg_current_power() const { return current_power(Domain::package); }
    double pp0_current_power() const { return current_power(Domain::cores); }
    double pp1_current_power() const { return current_power(Domain::uncore); }
    double dram_current_power() const { return current_power(Domain::memory); }

    double pkg_average_power() const { return total_energy(Domain::package) / total_time(); }
    double pkg_total_energy() const { return total_energy(Domain::package); }

    double total_time() const;
    double current_time() const;

    // As Rapl's: whether the source has the domain's counter; every package's energy of
    // `domain` since the start mark, and each package's alone (index 0 .. package_count() - 1).
    [[nodiscard]] bool has_domain(Domain domain) const { return domains()[index_of(domain)]; }
    double total_energy(Domain domain) const;
    [[nodiscard]] std::size_t package_count() const { return current_.size(); }
    [[nodiscard]] unsigned package_id(std::size_t package) const;
    double package_total_energy(std::size_t package, Domain domain) const;

private:
    bool read(std::span<PackageEnergy> into);
    double current_power(Domain domain) const;

    SourceKind kind_ = SourceKind::perf;
    PerfSource perf_;
    PowercapSource powercap_;
    // Per package: the newest snapshot, the one before it, the slot the next sample fills, and
    // the start mark's. Samples rotate the first three; nothing is allocated after open().
    std::vector<PackageEnergy> current_;
    std::vector<PackageEnergy> previous_;
    std::vector<PackageEnergy> next_;
    std::vector<PackageEnergy> start_;
    timeval current_tsc_{};
    timeval previous_tsc_{};
    timeval next_tsc_{};
    timeval start_tsc_{};
};

}  // namespace wattrun
