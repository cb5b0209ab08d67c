#include "comparison.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>

#include "fd.h"
#include "statistics.h"

namespace wattrun {
namespace {

using Json = nlohmann::json;

// The result layouts this reader knows: 1 is a single run (no "runs"), 2 adds the runs.
constexpr int newest_schema_version = 2;

constexpr double significance_level = 1 - confidence_level;

std::optional<std::string> read_file(const std::string& path, std::string& error)
{
    const Fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    std::string text;
    char buffer[65536];
    while (fd.valid()) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n > 0) {
            text.append(buffer, static_cast<std::size_t>(n));
        } else if (n == 0) {
            return text;
        } else if (errno != EINTR) {
            break;
        }
    }
    error = "cannot read " + path + ": " + std::strerror(errno);
    return std::nullopt;
}

const Json* member(const Json& object, const char* name)
{
    if (!object.is_object()) {
        return nullptr;
    }
    const auto found = object.find(name);
    return found == object.end() ? nullptr : &*found;
}

std::optional<double> number_at(const Json& object, std::initializer_list<const char*> path)
{
    const Json* at = &object;
    for (const char* name : path) {
        at = member(*at, name);
        if (at == nullptr) {
            return std::nullopt;
        }
    }
    return at->is_number() ? std::optional(at->get<double>()) : std::nullopt;
}

std::string text_at(const Json& object, const char* name)
{
    const Json* at = member(object, name);
    return at == nullptr ? "" : at->is_string() ? at->get<std::string>() : at->dump();
}

// "GenuineIntel 6/94 Intel(R) Core(TM) i7-6700 CPU @ 3.40GHz": who made it, its family and model,
// and the name it gives itself. Empty when the result does not know its processor.
std::optional<std::string> processor_of(const Json& document)
{
    const Json* processor = member(document, "processor");
    const Json* vendor = processor != nullptr ? member(*processor, "vendor") : nullptr;
    if (vendor == nullptr || !vendor->is_string()) {
        return std::nullopt;
    }
    return vendor->get<std::string>() + " " + text_at(*processor, "family") + "/" +
           text_at(*processor, "model") + " " + text_at(*processor, "model_name");
}

// The counted runs into `series`; false with `error` set when a run lacks a figure.
bool read_runs(const Json& runs, MeasuredSeries& series, std::string& error)
{
    std::size_t with_idle = 0;
    std::size_t number = 0;
    for (const Json& run : runs) {
        ++number;
        const Json* warmup = member(run, "warmup");
        if (warmup != nullptr && warmup->is_boolean() && warmup->get<bool>()) {
            continue;
        }
        const auto energy_j = number_at(run, {"total", "package", "energy_j"});
        const auto time_s = number_at(run, {"time_s"});
        if (!energy_j || !time_s) {
            error = series.path + " is not a wattrun result: run " + std::to_string(number) +
                    " has no " + (energy_j ? "time_s" : "total.package.energy_j");
            return false;
        }
        series.energy_j.push_back(*energy_j);
        series.time_s.push_back(*time_s);
        if (const auto above_idle_j = number_at(run, {"energy_above_idle_j"})) {
            series.energy_above_idle_j.push_back(*above_idle_j);
            ++with_idle;
        }
    }
    if (with_idle != series.energy_j.size()) {
        series.energy_above_idle_j.clear();
    }
    return true;
}

std::string runs_needed(const std::string& path, std::size_t counted)
{
    return path + " holds " + std::to_string(counted) + (counted == 1 ? " run" : " runs") +
           ", and a comparison needs at least " + std::to_string(minimum_runs) +
           " (measure with wattrun -r N -j " + path + " COMMAND)";
}

// Decimals enough to tell the ends of an interval apart, and two at least (0.91x).
int decimals_for(const RatioOfMeans& ratio)
{
    const double width = ratio.ci_high - ratio.ci_low;
    if (!ratio.bounded || !(width > 0)) {
        return 2;
    }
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
    char text[32];
    std::snprintf(text, sizeof text, "p = %.2g", p);
    return text;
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
    const std::string interval =
        ratio.bounded ? format_fixed(ratio.ci_low, decimals) + "\u2013" +
                            format_fixed(ratio.ci_high, decimals)
                      : std::string("unbounded");
    return std::string("B ") + quantity.verb + " " + format_fixed(ratio.ratio, decimals) +
           "\u00d7 the " + quantity.name + " of A (95% CI " + interval + ", " +
           format_p_value(test.p_value) + "): " + verdict;
}

}  // namespace

std::optional<MeasuredSeries> read_series(const std::string& path, std::string& error)
{
    const std::optional<std::string> text = read_file(path, error);
    if (!text) {
        return std::nullopt;
    }
    const Json document = Json::parse(*text, nullptr, false);
    if (document.is_discarded()) {
        error = path + " is not a wattrun result: it is not JSON";
        return std::nullopt;
    }
    const Json* version = member(document, "schema_version");
    if (member(document, "wattrun_version") == nullptr || version == nullptr ||
        !version->is_number_integer()) {
        error = path + " is not a wattrun result: it has no wattrun_version and schema_version";
        return std::nullopt;
    }
    if (version->get<long long>() > newest_schema_version) {
        error = path + " is a result of schema version " + version->dump() +
                ", newer than this wattrun-compare reads (" +
                std::to_string(newest_schema_version) + ")";
        return std::nullopt;
    }
    MeasuredSeries series;
    series.path = path;
    series.processor = processor_of(document);
    const Json* runs = member(document, "runs");
    if (runs == nullptr) {
        // A result of a single run, as wattrun without -r writes it.
        error = runs_needed(path, 1);
        return std::nullopt;
    }
    if (!runs->is_array()) {
        error = path + " is not a wattrun result: its runs are not a list";
        return std::nullopt;
    }
    if (!read_runs(*runs, series, error)) {
        return std::nullopt;
    }
    if (series.energy_j.size() < minimum_runs) {
        error = runs_needed(path, series.energy_j.size());
        return std::nullopt;
    }
    return series;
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

}  // namespace wattrun
