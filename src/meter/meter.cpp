/*
 * Takes snapshots of one energy source and of the GPUs beside it, and derives power, energy and
 * time from the differences between them. reset() primes the meter and sets the start mark,
 * sample() rotates a new snapshot in, and refresh() reads the counters without moving the
 * snapshots. The wrap times of the source and the GPUs decide how often such reads are due. A
 * failed source read rejects the whole sample, whereas a failed GPU is only marked and left out
 * from then on.
 */
#include "meter.h"

#include <algorithm>
#include <cstdio>
#include <utility>

#include "monotonic_clock.h"
#include "warnings.h"

namespace wattrun {

// source_ is declared before the snapshots and so is initialised first; they take their sizes from
// it because the parameter has already been moved from. The source must know its packages by now,
// since the snapshots are not resized later.
Meter::Meter(std::unique_ptr<EnergySource> source)
    : source_(std::move(source)),
      current_(source_->packages().size()),
      previous_(source_->packages().size()),
      next_(source_->packages().size()),
      start_(source_->packages().size())
{
    update_refresh_period();
}

void Meter::add_gpus(std::vector<std::unique_ptr<Gpu>> gpus, Warnings* warnings)
{
    gpu_warnings_ = warnings;
    for (std::unique_ptr<Gpu>& gpu : gpus) {
        gpus_.push_back({std::move(gpu)});
    }
    update_refresh_period();
}

bool Meter::reset()
{
    // Until the new start mark is set, note_read() must not count the gap since an earlier
    // measurement, and a GPU failure is timed at 0 s instead of against an old mark.
    priming_ = true;
    const bool primed = sample() && sample();
    priming_ = false;
    if (!primed) {
        return false;
    }
    start_ = current_;  // same size: copies, allocates nothing
    // A failed GPU stays failed across a reset; with start_j equal to current_j, its total is then
    // 0 J.
    for (GpuTrack& track : gpus_) {
        track.start_j = track.current_j;
    }
    // The start mark is the last priming snapshot's own time, so that time and energy are counted
    // over the same window: a sample that fails at once leaves 0 s and 0 J, never a negative time.
    start_tsc_ = current_tsc_;
    // Cleared only after the priming samples, whose first interval began before this measurement
    // and would otherwise count as its longest.
    longest_interval_s_ = 0;
    longest_unread_s_ = 0;
    highest_power_w_ = 0;
    update_refresh_period();
    return true;
}

bool Meter::sample()
{
    if (!source_->read(next_)) {
        source_->report_read_failure();
        return false;
    }
    // The source and the GPUs share this one mark, so their figures cover the same intervals.
    const timeval now = monotonic_mark();
    // Rotate: the slot just filled is the newest, the oldest is filled next time.
    std::swap(previous_, current_);
    std::swap(current_, next_);
    previous_tsc_ = current_tsc_;
    current_tsc_ = now;
    sample_gpus(now);
    note_read(now);
    longest_interval_s_ = std::max(longest_interval_s_, current_time());
    if (current_power(Domain::package) > highest_power_w_) {
        highest_power_w_ = current_power(Domain::package);
        update_refresh_period();
    }
    return true;
}

bool Meter::refresh()
{
    // Into the slot the next sample fills, which that sample overwrites: the snapshots stay.
    if (!source_->read(next_)) {
        source_->report_read_failure();
        return false;
    }
    const timeval now = monotonic_mark();
    for (GpuTrack& track : gpus_) {
        // The energy is dropped, but the read itself lets a wrap be counted. Nothing goes into the
        // track's joules, so the next sample still sees the whole interval's energy.
        double ignored_j = 0;
        if (!track.failed) {
            (void)read_gpu(track, now, ignored_j);
        }
    }
    note_read(now);
    return true;
}

void Meter::update_refresh_period()
{
    constexpr double gpu_bound_w = 1000;
    // The peak is summed over the packages, so the mean share is used: 400 W over two packages
    // gives 200 W. The lower limit of 1 avoids a division by zero without packages.
    const double package_w =
        highest_power_w_ / static_cast<double>(std::max<std::size_t>(package_count(), 1));
    std::optional<double> wrap_s = source_->shortest_wrap_s(std::max(package_w, 0.0));
    for (const GpuTrack& track : gpus_) {
        if (const std::optional<double> gpu_wrap_s = track.gpu->wrap_s(gpu_bound_w)) {
            // The shortest wrap sets the pace, and value_or() covers a source that has none. Where
            // a GPU's 264 s is the shortest, the period becomes 66 s.
            wrap_s = std::min(wrap_s.value_or(*gpu_wrap_s), *gpu_wrap_s);
        }
    }
    constexpr double reads_per_wrap = 4;
    refresh_period_s_ = wrap_s ? std::optional<double>(*wrap_s / reads_per_wrap) : std::nullopt;
}

void Meter::note_read(const timeval& now)
{
    if (!priming_) {
        longest_unread_s_ = std::max(longest_unread_s_, seconds_between(last_read_, now));
    }
    // Set during priming too, so that the first gap counted starts at the last priming read.
    last_read_ = now;
}

void Meter::sample_gpus(const timeval& now)
{
    for (GpuTrack& track : gpus_) {
        // Done for a failed GPU as well: previous and current become equal, and its power reads 0
        // W instead of repeating the last interval's.
        track.previous_j = track.current_j;
        double energy_j = 0;
        if (!track.failed && read_gpu(track, now, energy_j)) {
            track.current_j = energy_j;
            track.last_good = now;
        }
    }
}

bool Meter::read_gpu(GpuTrack& track, const timeval& now, double& energy_j)
{
    if (track.gpu->read(now, energy_j)) {
        return true;
    }
    // Not cleared again, which ends the reads of this GPU and keeps its failure to one line.
    track.failed = true;
    track.failed_after_s = priming_ ? 0.0 : seconds_between(start_tsc_, now);
    report_gpu_failure(track);
    return false;
}

void Meter::report_gpu_failure(const GpuTrack& track) const
{
    const GpuInfo& info = track.gpu->info();
    // snprintf() cuts a longer text to 511 characters, so a long name or failure cannot overrun
    // the line.
    char line[512];
    std::snprintf(line, sizeof line,
                  "wattrun: GPU %u (%s) could not be read after %.1f s: %s; its figures cover up "
                  "to then",
                  info.index, info.name.c_str(), track.failed_after_s,
                  track.gpu->failure().c_str());
    warn(line, gpu_warnings_);
}

double Meter::energy_between(const std::vector<PackageReading>& from,
                             const std::vector<PackageReading>& to, Domain domain) const
{
    // The amounts are summed in the source's units and scaled once: for the msr device they are
    // whole counts, so a total is exactly its count times the energy unit.
    double amount = 0;
    for (std::size_t package = 0; package < to.size(); ++package) {
        amount += to[package].amount[index_of(domain)] - from[package].amount[index_of(domain)];
    }
    return amount * source_->joules_per_unit(domain);
}

double Meter::current_power(Domain domain) const
{
    const double interval_s = current_time();
    if (interval_s == 0.0) {
        return 0.0;
    }
    return energy_between(previous_, current_, domain) / interval_s;
}

double Meter::total_energy(Domain domain) const
{
    return energy_between(start_, current_, domain);
}

double Meter::average_power(Domain domain) const
{
    return total_energy(domain) / total_time();
}

double Meter::total_time() const
{
    return seconds_between(start_tsc_, current_tsc_);
}

double Meter::current_time() const
{
    return seconds_between(previous_tsc_, current_tsc_);
}

unsigned Meter::package_id(std::size_t package) const
{
    return source_->packages().at(package);
}

double Meter::gpu_current_power_w(std::size_t gpu) const
{
    const double interval_s = current_time();
    if (interval_s == 0.0) {
        return 0.0;
    }
    return (gpus_[gpu].current_j - gpus_[gpu].previous_j) / interval_s;
}

double Meter::gpu_total_energy_j(std::size_t gpu) const
{
    return gpus_[gpu].current_j - gpus_[gpu].start_j;
}

double Meter::gpu_covered_s(std::size_t gpu) const
{
    const GpuTrack& track = gpus_[gpu];
    if (!track.failed) {
        return total_time();
    }
    // The last good reading precedes the start mark when the GPU failed before or during priming.
    // The negative time then becomes 0 s, for which gpu_average_power_w() gives 0 W.
    return std::max(seconds_between(start_tsc_, track.last_good), 0.0);
}

double Meter::gpu_average_power_w(std::size_t gpu) const
{
    const double covered_s = gpu_covered_s(gpu);
    return covered_s > 0 ? gpu_total_energy_j(gpu) / covered_s : 0.0;
}

double Meter::package_total_energy(std::size_t package, Domain domain) const
{
    // Neither index is checked here, so package must be below package_count().
    return (current_[package].amount[index_of(domain)] - start_[package].amount[index_of(domain)]) *
           source_->joules_per_unit(domain);
}

}  // namespace wattrun
