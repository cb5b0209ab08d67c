// How a ratio of means, its interval and a p-value are written in wattrun-compare's sentences and
// verdicts: "1.10× (95% CI 1.08–1.12, p < 0.001)", with as many decimals as tell the interval's
// ends apart.
#pragma once

#include <string>

#include "statistics.h"

namespace wattrun {

// Decimals enough to tell the ends of an interval apart, and two at least (0.91x).
int decimals_for(const RatioOfMeans& ratio);

std::string format_fixed(double value, int decimals);

// "p < 0.001" or "p = 0.68".
std::string format_p_value(double p);

// "1.08–1.12", or "unbounded" for an interval that is no finite range, in `decimals`.
std::string format_interval(const RatioOfMeans& ratio, int decimals);

}  // namespace wattrun
