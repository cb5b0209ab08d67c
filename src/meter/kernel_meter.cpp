/*
 * Meters package energy through either the perf or the powercap source, chosen in open() and
 * remembered in kind_. Each sample reads the joules of the packages into a spare slot and rotates
 * it in as the newest, so power comes from the last two snapshots and totals from the newest less
 * the start mark. open() must succeed before start() or reset(), which take the snapshots that the
 * readings need.
 */
#include "kernel_meter.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

#include "monotonic_clock.h"
#include "warnings.h"

namespace wattrun {

const char* source_name(SourceKind kind)
{
    switch (kind) {
    case SourceKind::msr:
        return "msr";
    case SourceKind::perf:
        return "perf";
    case SourceKind::powercap:
        return "powercap";
    }
    // Reached only by a value outside the enumerators; without a default case, a compiler can warn
    // when a new kind is not handled.
    return "msr";
}

bool KernelMeter::open(SourceKind kind, const Processor& processor)
{
    kind_ = kind;
    const bool opened =
        kind == SourceKind::perf ? perf_.open(processor) : powercap_.open(processor);
    if (!opened) {
        return false;
    }
    const std::size_t packages =
        kind == SourceKind::perf ? perf_.packages().size() : powercap_.packages().size();
    // All four get one element per package, so that the swaps in sample() and the copy in reset()
    // work on equal sizes and one index fits them all.
    current_.assign(packages, {});
    previous_.assign(packages, {});
    next_.assign(packages, {});
    start_.assign(packages, {});
    return true;
}

const std::string& KernelMeter::failure() const
{
    return kind_ == SourceKind::perf ? perf_.failure() : powercap_.failure();
}

const std::string& KernelMeter::warning() const
{
    // Static because a reference to it is returned and must outlive the call.
    static const std::string none;
    return kind_ == SourceKind::perf ? none : powercap_.warning();
}

const PresentDomains& KernelMeter::domains() const
{
    return kind_ == SourceKind::perf ? perf_.domains() : powercap_.domains();
}

bool KernelMeter::read(std::span<PackageEnergy> into)
{
    return kind_ == SourceKind::perf ? perf_.read(into) : powercap_.read(into);
}

bool KernelMeter::start(const MeterReport& report)
{
    // The msr meter samples memory, not the uncore, and says so in its first line; scripts read
    // that line whatever the source.
    print_sampling_mode(false, report);
    if (!warning().empty()) {
        warn(warning(), report.warnings);
    }
    return reset();
}

bool KernelMeter::reset()
{
    // One sample would leave previous_ with the zeros from open() or a snapshot from before the
    // reset. The second pushes the first into previous_, so the newest interval lies between two
    // fresh reads.
    if (!sample() || !sample()) {
        return false;
    }
    start_ = current_;  // same size: copies, allocates nothing
    start_tsc_ = monotonic_mark();
    return true;
}

bool KernelMeter::sample()
{
    // A failed read can have touched only next_, which no reading uses, so the other snapshots
    // stay whole.
    if (!read(next_)) {
        std::fprintf(stderr, "wattrun: %s: reading the energy counters failed: %s\n",
                     source_name(kind_), std::strerror(errno));
        return false;
    }
    next_tsc_ = monotonic_mark();
    // Rotate: the slot just filled is the newest, the oldest is filled next time.
    std::swap(previous_, current_);
    // With A as previous, B as current and C as next, the two swaps leave B, C and A. The times
    // rotate the same way, so that each stays with its snapshot.
    std::swap(current_, next_);
    std::swap(previous_tsc_, current_tsc_);
    std::swap(current_tsc_, next_tsc_);
    return true;
}

double KernelMeter::total_energy(Domain domain) const
{
    double energy_j = 0;
    for (std::size_t package = 0; package < current_.size(); ++package) {
        energy_j += package_total_energy(package, domain);
    }
    return energy_j;
}

double KernelMeter::package_total_energy(std::size_t package, Domain domain) const
{
    return current_[package].energy_j[index_of(domain)] - start_[package].energy_j[index_of(domain)];
}

unsigned KernelMeter::package_id(std::size_t package) const
{
    // Unlike the energy lookups, at() checks the index and throws std::out_of_range past the last
    // package.
    return (kind_ == SourceKind::perf ? perf_.packages() : powercap_.packages()).at(package);
}

double KernelMeter::current_power(Domain domain) const
{
    const double interval_s = current_time();
    // Two marks can be equal, as they are before the first sample, and must not be divided by.
    if (interval_s == 0.0) {
        return 0.0;
    }
    double energy_j = 0;
    for (std::size_t package = 0; package < current_.size(); ++package) {
        // Summed over the packages before the division: gains of 30 J and 20 J over 0.5 s give 100
        // W.
        energy_j += current_[package].energy_j[index_of(domain)] -
                    previous_[package].energy_j[index_of(domain)];
    }
    return energy_j / interval_s;
}

double KernelMeter::total_time() const
{
    return seconds_between(start_tsc_, current_tsc_);
}

double KernelMeter::current_time() const
{
    return seconds_between(previous_tsc_, current_tsc_);
}

}  // namespace wattrun
