// The meter: snapshots of one energy source (energy_source.h) and what they add up to, and of the
// GPUs measured beside it (gpu.h). Every reading is the sum over the packages of the last two
// snapshots (the newest interval) or of the newest one and the start mark (the totals); readings
// change only at sample() and reset(), never by being read, and an absent domain reads 0. A GPU's
// readings are its own, never added to the package's.
//
// Nothing is allocated after construction and add_gpus(): a sample fills the slot that the oldest
// snapshot held, so that a tick costs the source's reads, one read per GPU and a few additions.
#pragma once

#include <sys/time.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "energy_source.h"
#include "gpu.h"

namespace wattrun {

class Meter {
public:
    // Over a source that has been set up; the meter is primed by the first reset().
    explicit Meter(std::unique_ptr<EnergySource> source);

    [[nodiscard]] SourceKind kind() const { return source_->kind(); }
    [[nodiscard]] const EnergySource& source() const { return *source_; }

    // The GPUs to measure beside the package (gpu_selection.h), read at every sample from now on;
    // their readings mean something once the meter has been reset.
    void add_gpus(std::vector<std::unique_ptr<Gpu>> gpus, Warnings* warnings);

    // Two priming samples, totals cleared, start mark taken: the start of a measurement. False,
    // after the source's failure lines on standard error, when the source could not be read.
    [[nodiscard]] bool reset();
    // One snapshot of every counter, and one reading of every GPU. False, after the source's
    // failure lines, when a counter could not be read: the snapshot is dropped whole, no GPU is
    // read, and the readings stay those of the last good sample. A GPU that cannot be read never
    // makes it false: it is read no more, and one line on standard error (kept in the warnings
    // add_gpus() was given) names it and when.
    [[nodiscard]] bool sample();
    // A read of every counter and GPU between two samples, which leaves the snapshots as they
    // are: the next sample() still spans the whole interval. A 32-bit counter read less often than
    // it wraps loses whole wraps, and an interval (-i) may be longer than that; the source counts
    // each wrap between two of its reads, so one read in every refresh_period_s() keeps them all.
    // False, after the source's failure lines, when a counter could not be read.
    [[nodiscard]] bool refresh();
    // How often the counters must be read for none to wrap twice between two reads: a quarter of
    // the shortest time in which one of them wraps (at the highest power seen, and no less than
    // the source's bound for the package; a GPU's at 1 kW), which leaves a factor of two for a
    // busy machine's lateness beside the kernel's own factor of two (its perf driver reads the
    // RAPL counters at half their wrap at 200 W). None where every wrap is counted whatever the
    // time between reads (perf, NVML, ROCm SMI).
    [[nodiscard]] std::optional<double> refresh_period_s() const { return refresh_period_s_; }
    // The longest time between two reads of the counters (samples or refreshes) since the start
    // mark: where it exceeds the time they take to wrap, energy may have been lost.
    [[nodiscard]] double longest_unread_s() const { return longest_unread_s_; }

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

    // Each GPU by itself, in the order of its index: 0 .. gpu_count() - 1 (not GpuInfo::index,
    // which numbers every GPU found).
    [[nodiscard]] std::size_t gpu_count() const { return gpus_.size(); }
    [[nodiscard]] const GpuInfo& gpu_info(std::size_t gpu) const { return gpus_[gpu].gpu->info(); }
    // Watts over the newest interval; 0 once the GPU has failed.
    [[nodiscard]] double gpu_current_power_w(std::size_t gpu) const;
    // Joules from the start mark to the GPU's last good reading, and watts over the time they
    // cover (0 W when they cover none).
    [[nodiscard]] double gpu_total_energy_j(std::size_t gpu) const;
    [[nodiscard]] double gpu_average_power_w(std::size_t gpu) const;
    // Whether the GPU has failed: its figures then cover only gpu_covered_s() of total_time(), up
    // to its last good reading (0 s when that came before the start mark), and gpu_failure() says
    // why ("NVML: GPU is lost"); the failure's time is gpu_failed_after_s() after the start mark
    // it came under.
    [[nodiscard]] bool gpu_partial(std::size_t gpu) const { return gpus_[gpu].failed; }
    [[nodiscard]] double gpu_covered_s(std::size_t gpu) const;
    [[nodiscard]] const std::string& gpu_failure(std::size_t gpu) const
    {
        return gpus_[gpu].gpu->failure();
    }
    [[nodiscard]] double gpu_failed_after_s(std::size_t gpu) const
    {
        return gpus_[gpu].failed_after_s;
    }

private:
    // A GPU and its energy at the newest sample, the one before and the start mark.
    struct GpuTrack {
        std::unique_ptr<Gpu> gpu;
        double current_j = 0;
        double previous_j = 0;
        double start_j = 0;
        bool failed = false;
        timeval last_good{};
        double failed_after_s = 0;
    };

    // One reading of every GPU that has not failed, at `now`.
    void sample_gpus(const timeval& now);
    // One reading of `track`'s GPU, at `now`, into `energy_j`; false, after the failure's line
    // (once), when it could not be read.
    bool read_gpu(GpuTrack& track, const timeval& now, double& energy_j);
    // After a read of the counters at `now`, by a sample or a refresh.
    void note_read(const timeval& now);
    // refresh_period_s() anew, after the highest power or the GPUs changed: not at every tick.
    void update_refresh_period();
    void report_gpu_failure(const GpuTrack& track) const;

    // `domain`'s amount between snapshots `from` and `to`, over every package, in joules.
    [[nodiscard]] double energy_between(const std::vector<PackageReading>& from,
                                        const std::vector<PackageReading>& to, Domain domain) const;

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
    double longest_unread_s_ = 0;
    timeval last_read_{};  // the newest read's time, a sample's or a refresh's
    double highest_power_w_ = 0;
    std::optional<double> refresh_period_s_;
    std::vector<GpuTrack> gpus_;
    Warnings* gpu_warnings_ = nullptr;
    bool priming_ = false;  // in reset(), whose start mark is not yet taken
};

}  // namespace wattrun
