/*
 * Picks the decimals from the interval's width, for the caller to pass to the formatters so that a
 * ratio and its interval round alike.
 */
#include "ratio_text.h"

#include <cmath>
#include <cstdio>

namespace wattrun {

int decimals_for(const RatioOfMeans& ratio)
{
    const double width = ratio.ci_high - ratio.ci_low;
    if (!ratio.bounded || !(width > 0)) {
        return 2;
    }
    // A width of 0.004 gives ceil(2.4) = 3 decimals; 0.01 or wider stays at 2.
    return static_cast<int>(std::fmin(6, std::fmax(2, std::ceil(-std::log10(width)))));
}

std::string format_fixed(double value, int decimals)
{
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

std::string format_p_value(double p)
{
    if (p < 0.001) {
        return "p < 0.001";
    }
    // Two significant digits, trailing zeros dropped: 0.0123 gives 0.012, 0.5 stays 0.5.
    char text[32];
    std::snprintf(text, sizeof text, "p = %.2g", p);
    return text;
}

std::string format_interval(const RatioOfMeans& ratio, int decimals)
{
    if (!ratio.bounded) {
        return "unbounded";
    }
    return format_fixed(ratio.ci_low, decimals) + "\u2013" + format_fixed(ratio.ci_high, decimals);
}

}  // namespace wattrun
