// The meter: snapshots of one energy source (energy_source.h) and what they add up to. Every
// reading is the sum over the packages of the last two snapshots (the newest interval) or of the
// newest one and the start mark (the totals); readings change only at sample() and reset(),
// never by being read, and an absent domain reads 0.
//
// Nothing is allocated after construction: a sample fills the slot that the oldest snapshot
// held, so that a tick costs the source's reads and a few additions.
#pragma once

#include <sys/time.h>

#include <cstddef>
#include <memory>
#include <vector>

#include "energy_source.h"

namespace wattrun {

class Meter {
public:
    // Over a source that has been set up; the meter is primed by the first reset().
    explicit Meter(std::unique_ptr<EnergySource> source);

    [[nodiscard]] SourceKind kind() const { return source_->kind(); }
    [[nodiscard]] const EnergySource& source() const { return *source_; }

    // Two priming samples, totals cleared, start mark taken: the start of a measurement. False,
    // after the source's failure lines on standard error, when the source could not be read.
    [[nodiscard]] bool reset();
    // One snapshot of every counter. False, after the source's failure lines, when a counter
    // could not be read: the snapshot is dropped whole, and the readings stay those of the last
    // good sample.
    [[nodiscard]] bool sample();

    // Watts over the newest interval; joules and watts since the start mark.
    [[nodiscard]] double current_power(Domain domain) const;
    [[nodiscard]] double total_energy(Domain domain) const;
    [[nodiscard]] double average_power(Domain domain) const;
    // Seconds since the start mark, and of the newest interval.
    [[nodiscard]] double total_time() const;
    [[nodiscard]] double current_time() const;
    // The longest interval between two snapshots since the start mark: a stalled machine (a
    // paused VM, a stopped wattrun) shows here.
    [[nodiscard]] double longest_interval_s() const { return longest_interval_s_; }
    // The highest package power over an interval since the start mark, every package summed.
    [[nodiscard]] double highest_power_w() const { return highest_power_w_; }

    [[nodiscard]] bool has_domain(Domain domain) const
    {
        return source_->domains()[index_of(domain)];
    }
    // Each package by itself, in ascending order of package id: index 0 .. package_count() - 1.
    [[nodiscard]] std::size_t package_count() const { return source_->packages().size(); }
    [[nodiscard]] unsigned package_id(std::size_t package) const;
    [[nodiscard]] double package_total_energy(std::size_t package, Domain domain) const;

private:
    // `domain`'s amount between snapshots `from` and `to`, over every package, in joules.
    [[nodiscard]] double energy_between(const std::vector<PackageReading>& from,
                                        const std::vector<PackageReading>& to,
                                        Domain domain) const;

    std::unique_ptr<EnergySource> source_;
    // Per package: the newest snapshot, the one before it, the slot the next sample fills, and
    // the start mark's. Samples rotate the first three.
    std::vector<PackageReading> current_;
    std::vector<PackageReading> previous_;
    std::vector<PackageReading> next_;
    std::vector<PackageReading> start_;
    timeval current_tsc_{};
    timeval previous_tsc_{};
    timeval start_tsc_{};
    double longest_interval_s_ = 0;
    double highest_power_w_ = 0;
};

}  // namespace wattrun
