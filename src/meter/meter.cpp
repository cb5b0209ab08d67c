#include "meter.h"

#include <algorithm>
#include <utility>

#include "monotonic_clock.h"

namespace wattrun {

Meter::Meter(std::unique_ptr<EnergySource> source)
    : source_(std::move(source)),
      current_(source_->packages().size()),
      previous_(source_->packages().size()),
      next_(source_->packages().size()),
      start_(source_->packages().size())
{
}

bool Meter::reset()
{
    if (!sample() || !sample()) {
        return false;
    }
    start_ = current_;  // same size: copies, allocates nothing
    start_tsc_ = monotonic_mark();
    longest_interval_s_ = 0;
    highest_power_w_ = 0;
    return true;
}

bool Meter::sample()
{
    if (!source_->read(next_)) {
        source_->report_read_failure();
        return false;
    }
    const timeval now = monotonic_mark();
    // Rotate: the slot just filled is the newest, the oldest is filled next time.
    std::swap(previous_, current_);
    std::swap(current_, next_);
    previous_tsc_ = current_tsc_;
    current_tsc_ = now;
    longest_interval_s_ = std::max(longest_interval_s_, current_time());
    highest_power_w_ = std::max(highest_power_w_, current_power(Domain::package));
    return true;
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

double Meter::package_total_energy(std::size_t package, Domain domain) const
{
    return (current_[package].amount[index_of(domain)] - start_[package].amount[index_of(domain)]) *
           source_->joules_per_unit(domain);
}

}  // namespace wattrun
