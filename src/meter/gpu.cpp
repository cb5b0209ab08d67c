/*
 * Builds the parts that GPU backends share: the stored failure text and a running trapezoid sum.
 */
#include "gpu.h"

#include <utility>

#include "monotonic_clock.h"

namespace wattrun {

const char* gpu_measure_name(GpuMeasure measure)
{
    return measure == GpuMeasure::counter ? "counter" : "power_estimate";
}

Gpu::Gpu(GpuInfo info) : info_(std::move(info)) {}

bool Gpu::fail(std::string why)
{
    failure_ = std::move(why);
    return false;
}

void PowerIntegral::add(const timeval& at, double power_w)
{
    if (started_) {
        // 100 W, then 200 W two seconds later, adds 300 J; a first reading only sets the start.
        energy_j_ += (last_w_ + power_w) / 2 * seconds_between(last_, at);
    }
    started_ = true;
    last_ = at;
    last_w_ = power_w;
}

}  // namespace wattrun
