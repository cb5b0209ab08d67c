#include "comparison.h"

#include <signal.h>

#include <cmath>
#include <cstdio>
#include <cstring>

#include "ratio_text.h"
#include "statistics.h"
#include "verdict.h"

namespace wattrun {
namespace {

constexpr double significance_level = 1 - confidence_level;

std::string runs_needed(const std::string& path, std::size_t counted)
{
    return path + " holds " + std::to_string(counted) + (counted == 1 ? " run" : " runs") +
           ", and a comparison needs at least " + std::to_string(minimum_runs) +
           " (measure with wattrun -r N -j " + path + " COMMAND)";
}

struct Quantity {
    const char* verb;  // "B uses", "B takes"
    const char* name;  // "energy", "time"
    const char* unit;
    const std::vector<double> MeasuredSeries::*values;
};

constexpr Quantity quantities[] = {
    {"uses", "energy", "J", &MeasuredSeries::energy_j},
    {"uses", "energy above idle", "J", &MeasuredSeries::energy_above_idle_j},
    {"takes", "time", "s", &MeasuredSeries::time_s},
};

std::string sentence(const Quantity& quantity, const MeasuredSeries& a, const MeasuredSeries& b)
{
    const Description of_a = describe(a.*quantity.values);
    const Description of_b = describe(b.*quantity.values);
    const WelchTest test = welch_test(of_a, of_b);
    const std::string verdict = test.p_value < significance_level
                                    ? "a significant difference at the 5% level."
                                    : "not a significant difference at the 5% level.";
    if (!(of_a.mean > 0)) {
        // A ratio to nothing, or to a negative energy above idle, says nothing.
        char means[160];
        std::snprintf(means, sizeof means, "B's %s is %g %s against A's %g %s", quantity.name,
                      of_b.mean, quantity.unit, of_a.mean, quantity.unit);
        return means + std::string(" (no ratio: A's mean is not above 0, ") +
               format_p_value(test.p_value) + "): " + verdict;
    }
    const RatioOfMeans ratio = ratio_of_means(of_a, of_b);
    const int decimals = decimals_for(ratio);
    const std::string interval = format_interval(ratio, decimals);
    return std::string("B ") + quantity.verb + " " + format_fixed(ratio.ratio, decimals) +
           "\u00d7 the " + quantity.name + " of A (95% CI " + interval + ", " +
           format_p_value(test.p_value) + "): " + verdict;
}

}  // namespace

std::optional<MeasuredSeries> read_series(const std::string& path, std::string& error)
{
    std::optional<MeasuredSeries> series = read_result(path, "wattrun-compare", error);
    if (!series) {
        return std::nullopt;
    }
    if (series->schema_version == 1) {
        // Layout 1 holds a single run and no list of runs: nothing to compare.
        error = runs_needed(path, 1);
        return std::nullopt;
    }
    if (series->unmeasured_reason) {
        error = path + " holds no measurement: its command ran unmeasured, because wattrun could "
                       "not measure where it ran (" + *series->unmeasured_reason + ")";
        return std::nullopt;
    }
    if (series->energy_j.size() < minimum_runs) {
        error = runs_needed(path, series->energy_j.size());
        return std::nullopt;
    }
    return series;
}

std::optional<std::string> incomplete_series_warning(const MeasuredSeries& series)
{
    const std::size_t counted = series.energy_j.size();
    if (series.complete && !series.stopped_by && counted >= series.runs_planned) {
        return std::nullopt;
    }
    std::string how = "it stopped early";
    if (series.stopped_by == "failure") {
        how = "a failed run stopped it";
    } else if (series.stopped_by == "signal") {
        how = series.signal.value_or("a signal") + " stopped it";
    } else if (series.stopped_by == "register") {
        how = "a register that could not be read stopped it";
    }
    return series.path + " is an incomplete series (" + std::to_string(counted) + " of " +
           std::to_string(series.runs_planned) + " runs counted; " + how +
           "): only its counted runs are compared";
}

std::string describe_series(const char* label, const MeasuredSeries& series)
{
    const Description energy = describe(series.energy_j);
    const Description time = describe(series.time_s);
    char text[256];
    std::snprintf(text, sizeof text, "%s: %zu runs, energy %g J (sd %g), time %g s (sd %g)", label,
                  energy.count, energy.mean, energy.standard_deviation, time.mean,
                  time.standard_deviation);
    return text + std::string(" in ") + series.path;
}

std::vector<std::string> compare(const MeasuredSeries& a, const MeasuredSeries& b)
{
    std::vector<std::string> sentences;
    for (const Quantity& quantity : quantities) {
        if (!(a.*quantity.values).empty() && !(b.*quantity.values).empty()) {
            sentences.push_back(sentence(quantity, a, b));
        }
    }
    return sentences;
}

SeriesStatistics statistics_of(const MeasuredSeries& series)
{
    SeriesStatistics statistics;
    statistics.planned = series.runs_planned;
    const std::string stopped_by = series.stopped_by.value_or("");
    if (stopped_by == "failure") {
        statistics.end = SeriesEnd::failed;
    } else if (stopped_by == "register") {
        statistics.end = SeriesEnd::meter_failed;
    } else if (stopped_by == "signal") {
        statistics.end = SeriesEnd::interrupted;
        for (int number = 1; number < NSIG; ++number) {
            const char* const name = sigabbrev_np(number);
            if (name != nullptr && series.signal == std::string("SIG") + name) {
                statistics.ending_signal = number;
            }
        }
    }
    statistics.energy_j = describe(series.energy_j);
    statistics.average_power_w = describe(series.average_power_w);
    statistics.time_s = describe(series.time_s);
    if (!series.energy_above_idle_j.empty()) {
        statistics.energy_above_idle_j = describe(series.energy_above_idle_j);
    }
    return statistics;
}

Verdict verdict_of(const MeasuredSeries& a, const MeasuredSeries& b, double threshold)
{
    VerdictEvidence evidence;
    evidence.threshold = threshold;
    if (!a.energy_above_idle_j.empty() && !b.energy_above_idle_j.empty()) {
        evidence.above_idle_a = describe(a.energy_above_idle_j);
        evidence.above_idle_b = describe(b.energy_above_idle_j);
    }
    // A new comparison runs each command as long as these did.
    evidence.seconds_per_round = describe(a.time_s).mean + describe(b.time_s).mean;
    for (const MeasuredSeries* series : {&a, &b}) {
        if (series->idle_power_w && series->idle_power_after_w) {
            evidence.idle_shifts.push_back({"between the baselines of " + series->path,
                                            *series->idle_power_w, *series->idle_power_after_w});
        }
    }
    if (a.idle_power_w && b.idle_power_w) {
        evidence.idle_shifts.push_back({"from " + a.path + " to " + b.path, *a.idle_power_w,
                                        *b.idle_power_w});
    }
    return judge(describe(a.energy_j), describe(b.energy_j), evidence);
}

}  // namespace wattrun
