/*
 * Reads two results of repeated runs back into series and says, in sentences and as a verdict, how
 * B compares with A. read_series loads and vets one side; the other functions take such series,
 * read them without changing them and keep no state between calls. compare pairs up value lists
 * and passes those with enough runs to sentence, which derives a Welch test and a ratio of means.
 * verdict_of gathers evidence on idle power and duration, then judge_series picks package energy
 * or energy with GPUs. describe_series and the package verdict take the number of runs as given,
 * so read_series has to come first.
 */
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

// A p-value below this counts as significant. The sentences spell out "5%" and "95% CI" as fixed
// text, so a change of confidence_level has to be carried into their wording too.
constexpr double significance_level = 1 - confidence_level;

std::string runs_needed(const std::string& path, std::size_t counted)
{
    return path + " holds " + std::to_string(counted) + (counted == 1 ? " run" : " runs") +
           ", and a comparison needs at least " + std::to_string(minimum_runs) +
           " (measure with wattrun -r N -j " + path + " COMMAND)";
}

// Holds a pointer to member and no values, so that one constant table serves both sides: compare
// applies the same entry to a and to b.
struct Quantity {
    const char* verb;  // "B uses", "B takes"
    const char* name;  // "energy", "time"
    const char* unit;
    const std::vector<double> MeasuredSeries::*values;
};

// A quantity's words, with the values of each side.
struct Compared {
    // Strings and not literals, because a GPU's name, such as "GPU 0 energy", is put together at
    // run time.
    std::string verb;
    std::string name;
    std::string unit;
    // References and not copies: the lists belong to the caller's series, which must outlive this
    // object. compare builds one for a single call.
    const std::vector<double>& a;
    const std::vector<double>& b;
};

// The order here is the order of the sentences.
constexpr Quantity quantities[] = {
    {"uses", "energy", "J", &MeasuredSeries::energy_j},
    {"uses", "energy above idle", "J", &MeasuredSeries::energy_above_idle_j},
    {"takes", "time", "s", &MeasuredSeries::time_s},
};

// Test and ratio both work from the two descriptions, not from single runs. The ratio is B's mean
// over A's: 91 J against 100 J reads as 0.91×. The caller makes sure that both lists have enough
// values for a spread.
std::string sentence(const Compared& quantity)
{
    const Description of_a = describe(quantity.a);
    const Description of_b = describe(quantity.b);
    const WelchTest test = welch_test(of_a, of_b);
    // The test is strict, so a p-value equal to the level is not significant; nor is a NaN, which
    // compares false.
    const std::string verdict = test.p_value < significance_level
                                    ? "a significant difference at the 5% level."
                                    : "not a significant difference at the 5% level.";
    // Written as a negation so that a NaN mean takes this branch as well; "mean <= 0" would let it
    // through to the ratio.
    if (!(of_a.mean > 0)) {
        // A ratio to nothing, or to a negative energy above idle, says nothing.
        char means[200];
        std::snprintf(means, sizeof means, "B's %s is %g %s against A's %g %s",
                      quantity.name.c_str(), of_b.mean, quantity.unit.c_str(), of_a.mean,
                      quantity.unit.c_str());
        return means + std::string(" (no ratio: A's mean is not above 0, ") +
               format_p_value(test.p_value) + "): " + verdict;
    }
    const RatioOfMeans ratio = ratio_of_means(of_a, of_b);
    // Chosen once, so that the ratio and the ends of its interval are printed with the same number
    // of decimals.
    const int decimals = decimals_for(ratio);
    const std::string interval = format_interval(ratio, decimals);
    return std::string("B ") + quantity.verb + " " + format_fixed(ratio.ratio, decimals) +
           "\u00d7 the " + quantity.name + " of A (95% CI " + interval + ", " +
           format_p_value(test.p_value) + "): " + verdict;
}

}  // namespace

// Each check that fails returns empty, so a series that comes out has at least minimum_runs
// energies, which the statistics need.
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
    // Comes before the count, so that a command that ran unmeasured is reported with its reason
    // and not as a file with too few runs.
    if (series->unmeasured_reason) {
        error = path +
                " holds no measurement: its command ran unmeasured, because wattrun could "
                "not measure where it ran (" +
                *series->unmeasured_reason + ")";
        return std::nullopt;
    }
    if (series->energy_j.size() < minimum_runs) {
        error = runs_needed(path, series->energy_j.size());
        return std::nullopt;
    }
    return series;
}

// One of three signs is enough: not marked complete, a recorded stop, or fewer runs counted than
// planned. With 3 of 5 runs counted the warning is given even if nothing else marks the series as
// cut short.
std::optional<std::string> incomplete_series_warning(const MeasuredSeries& series)
{
    const std::size_t counted = series.energy_j.size();
    if (series.complete && !series.stopped_by && counted >= series.runs_planned) {
        return std::nullopt;
    }
    // Stays when stopped_by is empty or holds some other word: an empty optional compares unequal
    // to the strings below.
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
    // The path is added outside the buffer because its length has no bound here, and snprintf
    // would cut it off.
    return text + std::string(" in ") + series.path;
}

namespace {

// The GPU of `index` in `series`; null when it has none.
const MeasuredGpu* gpu_of(const MeasuredSeries& series, unsigned index)
{
    // Looked up by index and not by position, since the two results may list different GPUs. The
    // pointer leads into the series' own list and holds as long as that list is unchanged.
    for (const MeasuredGpu& gpu : series.gpus) {
        if (gpu.index == index) {
            return &gpu;
        }
    }
    return nullptr;
}

// "GPU 0 (NAME), GPU 1 (NAME)".
std::string gpu_names(const MeasuredSeries& series)
{
    std::string names;
    for (const MeasuredGpu& gpu : series.gpus) {
        names +=
            (names.empty() ? "GPU " : ", GPU ") + std::to_string(gpu.index) + " (" + gpu.name + ")";
    }
    return names;
}

}  // namespace

std::vector<std::string> gpu_warnings(const MeasuredSeries& a, const MeasuredSeries& b)
{
    std::vector<std::string> lines;
    // One line covers this case. Without the early return, each GPU of the one side would get a
    // line of its own as well.
    if (a.gpus.empty() != b.gpus.empty()) {
        const MeasuredSeries& with = a.gpus.empty() ? b : a;
        const MeasuredSeries& without = a.gpus.empty() ? a : b;
        lines.push_back(with.path + " measured GPUs beside the package (" + gpu_names(with) +
                        ") and " + without.path +
                        " none: only the package's energy and the time are compared");
        return lines;
    }
    // Both sides are walked, because a GPU that one result lacks can be found only from the result
    // that has it.
    for (const MeasuredSeries* series : {&a, &b}) {
        const MeasuredSeries& other = series == &a ? b : a;
        for (const MeasuredGpu& gpu : series->gpus) {
            const std::string name = "GPU " + std::to_string(gpu.index);
            const MeasuredGpu* counterpart = gpu_of(other, gpu.index);
            if (counterpart == nullptr) {
                lines.push_back(name + " (" + gpu.name + ") was measured in " + series->path +
                                " and not in " + other.path + ": its energy is not compared");
            } else if (series == &a && counterpart->name != gpu.name) {
                // Told in A's pass alone; B's pass would meet the same pair and repeat it.
                lines.push_back(name + " is " + gpu.name + " in " + a.path + " and " +
                                counterpart->name + " in " + b.path +
                                ": their joules do not compare");
            }
            // Separate from the checks above, so one GPU can get a line about its counterpart and
            // another about its partial reading.
            if (gpu.partial) {
                lines.push_back(name + " (" + gpu.name +
                                ") could not be read to the end of every "
                                "counted run of " +
                                series->path +
                                ": only the runs it was read "
                                "through are compared (when there are " +
                                std::to_string(minimum_runs) + " or more)" +
                                (gpu.in_package ? "" : ", and the energy with GPUs is not"));
            }
        }
    }
    return lines;
}

std::vector<std::string> compare(const MeasuredSeries& a, const MeasuredSeries& b)
{
    std::vector<std::string> sentences;
    // A GPU read whole through fewer runs than the package has fewer values: too few leave it out.
    const auto add = [&sentences](const Compared& quantity) {
        if (quantity.a.size() >= minimum_runs && quantity.b.size() >= minimum_runs) {
            sentences.push_back(sentence(quantity));
        }
    };
    for (const Quantity& quantity : quantities) {
        add({quantity.verb, quantity.name, quantity.unit, a.*quantity.values, b.*quantity.values});
    }
    // Follows A's order. A GPU that only B has gets no sentence here; gpu_warnings names it.
    for (const MeasuredGpu& gpu : a.gpus) {
        if (const MeasuredGpu* counterpart = gpu_of(b, gpu.index)) {
            add({"uses", "GPU " + std::to_string(gpu.index) + " energy", "J", gpu.energy_j,
                 counterpart->energy_j});
        }
    }
    // Needs no check of its own: where a side has no such totals, or too few, add drops the
    // quantity by its count.
    add({"uses", "energy with GPUs", "J", a.energy_with_gpus_j, b.energy_with_gpus_j});
    return sentences;
}

// Turns the words of the JSON result back into the enum and signal number that the statistics use.
// Without a known stop word, the end keeps its default.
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
        // The result holds the signal's name, so its number is found by trying them all:
        // sigabbrev_np gives "INT" for SIGINT, which matches once "SIG" is put before it. It gives
        // null for a number without a name. If nothing matches, ending_signal keeps its default.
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

// One missing total is enough to say no: with 5 counted runs and 4 totals on either side, the
// verdict falls back to package energies. verdict_of and judge_series both ask here, so that the
// idle power and the energies they use cover the same hardware.
bool judged_with_gpus(const MeasuredSeries& a, const MeasuredSeries& b)
{
    // A total that some counted run lacks would be of other runs than the package's figures.
    return a.energy_with_gpus_j.size() == a.energy_j.size() &&
           b.energy_with_gpus_j.size() == b.energy_j.size() && a.energy_j.size() >= minimum_runs &&
           b.energy_j.size() >= minimum_runs;
}

Verdict judge_series(const MeasuredSeries& a, const MeasuredSeries& b,
                     const VerdictEvidence& evidence)
{
    const Description package_a = describe(a.energy_j);
    const Description package_b = describe(b.energy_j);
    if (judged_with_gpus(a, b)) {
        return judge_with_gpus(package_a, package_b, describe(a.energy_with_gpus_j),
                               describe(b.energy_with_gpus_j), evidence);
    }
    return judge(package_a, package_b, evidence);
}

Verdict verdict_of(const MeasuredSeries& a, const MeasuredSeries& b, double threshold)
{
    VerdictEvidence evidence;
    evidence.threshold = threshold;
    // Set as a pair, since one side's energy above idle has nothing to be held against without the
    // other's.
    if (!a.energy_above_idle_j.empty() && !b.energy_above_idle_j.empty()) {
        evidence.above_idle_a = describe(a.energy_above_idle_j);
        evidence.above_idle_b = describe(b.energy_above_idle_j);
    }
    // A new comparison runs each command as long as these did.
    evidence.seconds_per_round = describe(a.time_s).mean + describe(b.time_s).mean;
    // The idle power of what is judged: with GPUs, the package's and theirs together.
    const bool with_gpus = judged_with_gpus(a, b);
    const auto idle_before = [with_gpus](const MeasuredSeries& series) {
        return with_gpus ? series.idle_power_with_gpus_w : series.idle_power_w;
    };
    const auto idle_after = [with_gpus](const MeasuredSeries& series) {
        return with_gpus ? series.idle_power_with_gpus_after_w : series.idle_power_after_w;
    };
    const std::string of_what = with_gpus ? " (with GPUs)" : "";
    // Up to three shifts are gathered: within each series, and below from A's first baseline to
    // B's. Baselines of 20 W and 23 W in A give a shift from 20 to 23. A shift with an end missing
    // is left out, because both optionals are dereferenced.
    for (const MeasuredSeries* series : {&a, &b}) {
        if (idle_before(*series) && idle_after(*series)) {
            evidence.idle_shifts.push_back({"between the baselines of " + series->path + of_what,
                                            *idle_before(*series), *idle_after(*series)});
        }
    }
    if (idle_before(a) && idle_before(b)) {
        evidence.idle_shifts.push_back(
            {"from " + a.path + " to " + b.path + of_what, *idle_before(a), *idle_before(b)});
    }
    return judge_series(a, b, evidence);
}

}  // namespace wattrun
