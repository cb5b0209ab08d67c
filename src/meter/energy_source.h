// The contract every energy source fits, whichever interface it reads: the msr device
// (msr_source.h), the kernel's perf power events (perf_source.h) or its powercap zones
// (powercap_source.h). A source is set up before privilege is dropped and then only read; the
// meter (meter.h) keeps the snapshots and totals over it, so that the run, its trace rows, its
// summary and its result are the same whatever the source.
//
// A source gives, for each package, a running amount of each domain since it was set up, with
// every wrap of the hardware counter already counted, and the joules one unit of that amount is
// worth. The msr device counts in the processor's energy units, so that its totals stay exact
// integers until they are scaled once; the kernel's sources give joules (a unit of 1).
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "rapl_registers.h"

namespace wattrun {

struct Warnings;

// The four columns of the trace, in their order: the msr meter's domains (rapl_registers.h).
using rapl_registers::Domain;
using rapl_registers::domain_count;
using rapl_registers::index_of;

using PresentDomains = std::array<bool, domain_count>;

// The name of a domain in messages and in --probe ("package", "cores", "uncore", "memory").
const char* domain_name(Domain domain);

enum class SourceKind { msr, perf, powercap };

// "msr", "perf", "powercap": --source's words, the JSON result's `source`.
const char* source_name(SourceKind kind);

// --source's word: "auto" as nullopt (the first source that works) or a source's name as that
// source; false for another word.
bool parse_source_request(std::string_view word, std::optional<SourceKind>& source);

// What a source says while it sets up: the sampling-mode line on standard output (left out in
// quiet mode), and its warnings, which `warnings` keeps when given.
struct MeterReport {
    bool mode_line = true;
    Warnings* warnings = nullptr;
};

// The first line of every run, "PP1 Supported: false" or "... true": whether the uncore (PP1)
// column holds a reading. Scripts read it whatever the source.
void print_sampling_mode(bool uncore_read, const MeterReport& report);

// One package's running amounts, one per domain, in the source's units.
struct PackageReading {
    std::array<double, domain_count> amount{};
};

class EnergySource {
public:
    EnergySource() = default;
    EnergySource(const EnergySource&) = delete;
    EnergySource& operator=(const EnergySource&) = delete;
    virtual ~EnergySource() = default;

    [[nodiscard]] virtual SourceKind kind() const = 0;
    // The domains the source reads; an absent one reads 0 and the JSON result says null.
    [[nodiscard]] virtual const PresentDomains& domains() const = 0;
    // The packages' numbers, ascending, in the order of read()'s entries.
    [[nodiscard]] virtual const std::vector<unsigned>& packages() const = 0;
    // Joules per unit of `domain`'s amounts.
    [[nodiscard]] virtual double joules_per_unit(Domain domain) const = 0;

    // One snapshot of every counter into `per_package` (one entry per package), allocating
    // nothing. False when a counter could not be read: `per_package` is then unusable, and
    // report_read_failure() prints what failed.
    virtual bool read(std::span<PackageReading> per_package) = 0;
    // The lines on standard error for the last failed read, naming the counter and its CPU or zone.
    virtual void report_read_failure() const = 0;

    // A line to warn of although the source can be used (powercap's unreadable range), or empty.
    [[nodiscard]] virtual std::string_view setup_warning() const { return {}; }

    // The shortest time in which the package counter can wrap more than once unseen at
    // `power_w` per package: a gap between two reads longer than this may have lost energy.
    // Empty when no gap can (the kernel keeps the count, as perf's events do).
    [[nodiscard]] virtual std::optional<double> shortest_wrap_s(double power_w) const = 0;
};

}  // namespace wattrun
