// The statistics of repeated runs: what one series of measurements says (mean, spread, the 95%
// confidence interval of its mean) and what two series say about each other (Welch's t-test and
// the ratio of their means with its 95% confidence interval).
//
// Runs are few (often 5 to 30) and their spread unknown, so every interval uses Student's t
// rather than the normal distribution; the t distribution comes from Boost.Math. Two series need
// not have the same spread or length (a faster command often varies less), hence Welch's test,
// not Student's pooled one.
//
// The ratio's interval is Fieller's: the set of ratios r for which B - r A is not significantly
// different from 0, with Welch's degrees of freedom. At r = 1 that is exactly Welch's test of
// B - A, so the interval contains 1 exactly when the test finds no difference at 5%, and a
// sentence made of the two never contradicts itself. (The delta method on the log of the ratio
// would give a symmetric-in-log interval that can disagree with the test near the boundary.) The
// interval is unbounded when A's own mean is not significantly above 0; energies and times are
// far from that.
#pragma once

#include <cstddef>
#include <span>

namespace wattrun {

constexpr double confidence_level = 0.95;

// One series. Fewer than two values give no spread: standard deviation and interval are NaN.
struct Description {
    std::size_t count = 0;
    double mean = 0;
    double standard_deviation = 0;  // the sample's (n - 1 in the denominator)
    double min = 0;
    double max = 0;
    double ci_low = 0;  // the confidence interval of the mean, Student's t with n - 1 df
    double ci_high = 0;
};

// NaN everywhere but `count` for an empty series.
Description describe(std::span<const double> values);

// Welch's two-sample t-test of the means of `a` and `b` (t is positive when b's mean is larger).
// NaN everywhere when either series has fewer than two values. Two series without any spread
// are certainly different when their means differ (p = 0) and certainly not when they are equal
// (p = 1).
struct WelchTest {
    double t = 0;
    double degrees_of_freedom = 0;  // Welch-Satterthwaite
    double p_value = 0;             // two-sided
};

WelchTest welch_test(const Description& a, const Description& b);

// b's mean over a's, with Fieller's confidence interval (see the top of this file). `bounded` is
// false, and the interval NaN, when the interval does not exist as a finite range: a's mean is
// not significantly above 0, or a series has fewer than two values.
struct RatioOfMeans {
    double ratio = 0;
    double ci_low = 0;
    double ci_high = 0;
    bool bounded = false;
};

RatioOfMeans ratio_of_means(const Description& a, const Description& b);

}  // namespace wattrun
