#include "statistics.h"

#include <algorithm>
#include <boost/math/distributions/students_t.hpp>
#include <cmath>
#include <limits>
#include <numeric>

namespace wattrun {
namespace {

constexpr double not_a_number = std::numeric_limits<double>::quiet_NaN();

// Boost.Math reports a bad argument (a NaN, degrees of freedom <= 0) by throwing; here it gives a
// NaN back instead, which the callers pass on as "no figure".
using NoThrow = boost::math::policies::policy<
    boost::math::policies::domain_error<boost::math::policies::errno_on_error>,
    boost::math::policies::pole_error<boost::math::policies::errno_on_error>,
    boost::math::policies::overflow_error<boost::math::policies::errno_on_error>,
    boost::math::policies::evaluation_error<boost::math::policies::errno_on_error>,
    boost::math::policies::rounding_error<boost::math::policies::errno_on_error>>;
using StudentsT = boost::math::students_t_distribution<double, NoThrow>;

// The t with `degrees_of_freedom` that leaves (1 - confidence_level) / 2 in the upper tail.
double critical_t(double degrees_of_freedom)
{
    if (!(degrees_of_freedom > 0)) {
        return not_a_number;
    }
    const double upper_tail = (1 - confidence_level) / 2;
    return boost::math::quantile(
        boost::math::complement(StudentsT(degrees_of_freedom), upper_tail));
}

// The variance of a series' mean, s^2 / n.
double variance_of_mean(const Description& d)
{
    return d.standard_deviation * d.standard_deviation / static_cast<double>(d.count);
}

double welch_degrees_of_freedom(const Description& a, const Description& b)
{
    const double va = variance_of_mean(a);
    const double vb = variance_of_mean(b);
    const double denominator =
        va * va / static_cast<double>(a.count - 1) + vb * vb / static_cast<double>(b.count - 1);
    return (va + vb) * (va + vb) / denominator;
}

bool has_spread_figures(const Description& d)
{
    return d.count >= 2;
}

}  // namespace

Description describe(std::span<const double> values)
{
    Description d;
    d.count = values.size();
    if (values.empty()) {
        d.mean = d.standard_deviation = d.min = d.max = d.ci_low = d.ci_high = not_a_number;
        return d;
    }
    const double n = static_cast<double>(values.size());
    d.mean = std::accumulate(values.begin(), values.end(), 0.0) / n;
    const auto [min, max] = std::minmax_element(values.begin(), values.end());
    d.min = *min;
    d.max = *max;
    if (values.size() < 2) {
        d.standard_deviation = d.ci_low = d.ci_high = not_a_number;
        return d;
    }
    // Two passes: the squares of the deviations, not of the values, so that a series of large
    // joules that differ in the sixth digit keeps its spread.
    double squares = 0;
    for (const double value : values) {
        squares += (value - d.mean) * (value - d.mean);
    }
    d.standard_deviation = std::sqrt(squares / (n - 1));
    const double half_width = critical_t(n - 1) * d.standard_deviation / std::sqrt(n);
    d.ci_low = d.mean - half_width;
    d.ci_high = d.mean + half_width;
    return d;
}

WelchTest welch_test(const Description& a, const Description& b)
{
    if (!has_spread_figures(a) || !has_spread_figures(b)) {
        return {not_a_number, not_a_number, not_a_number};
    }
    const double difference = b.mean - a.mean;
    const double variance = variance_of_mean(a) + variance_of_mean(b);
    if (variance == 0) {
        const bool equal = difference == 0;
        return {equal ? 0 : std::copysign(std::numeric_limits<double>::infinity(), difference),
                static_cast<double>(a.count + b.count - 2), equal ? 1.0 : 0.0};
    }
    WelchTest test;
    test.t = difference / std::sqrt(variance);
    test.degrees_of_freedom = welch_degrees_of_freedom(a, b);
    test.p_value = 2 * boost::math::cdf(boost::math::complement(StudentsT(test.degrees_of_freedom),
                                                                std::fabs(test.t)));
    return test;
}

RatioOfMeans ratio_of_means(const Description& a, const Description& b)
{
    RatioOfMeans ratio{b.mean / a.mean, not_a_number, not_a_number, false};
    if (!has_spread_figures(a) || !has_spread_figures(b) || !(a.mean > 0)) {
        return ratio;
    }
    const double va = variance_of_mean(a);
    const double vb = variance_of_mean(b);
    if (va + vb == 0) {
        ratio.ci_low = ratio.ci_high = ratio.ratio;
        ratio.bounded = true;
        return ratio;
    }
    // Fieller: the r with (B - r A)^2 <= t^2 (vb + r^2 va), a quadratic in r whose leading
    // coefficient is positive exactly when A's mean is significantly above 0.
    const double t = critical_t(welch_degrees_of_freedom(a, b));
    const double leading = a.mean * a.mean - t * t * va;
    if (!(leading > 0)) {
        return ratio;
    }
    const double root = std::sqrt(t * t * (va * b.mean * b.mean + vb * leading));
    ratio.ci_low = (a.mean * b.mean - root) / leading;
    ratio.ci_high = (a.mean * b.mean + root) / leading;
    ratio.bounded = true;
    return ratio;
}

}  // namespace wattrun
