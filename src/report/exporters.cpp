/*
 * Turns the statistics of one measured series, or of two compared ones, into text for other tools:
 * two JSON forms, a Markdown summary and OpenMetrics. The data passes through two stages. First
 * exported_benchmark and its callers flatten a series into ExportedFigures, a list of benchmarks
 * that each hold named quantities; then a writer from the formats table renders that list without
 * looking at the series again. A figure that does not exist is carried as a non-finite double, and
 * the writers test for that before they print. Callers pick a writer by name with
 * find_export_format.
 */
#include "exporters.h"

#include <signal.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>

namespace wattrun {
namespace {

using Json = nlohmann::ordered_json;

// --- The figures ---------------------------------------------------------------------------

struct QuantityNames {
    // Heading for people: the GitHub entry name and the first column of the Markdown table.
    const char* title;
    // Name of the measure in Bencher's JSON. It is an object key there, so two quantities of one
    // benchmark must not share it.
    const char* key;
    // Value of the `quantity` label in OpenMetrics. It tells apart quantities that share a metric
    // family.
    const char* label;
    const char* unit_symbol;
    // OpenMetrics family name. Quantities may share it when they have the same unit; they are then
    // written under one header.
    const char* metric;
    // OpenMetrics wants a family's name to end in its unit, so this has to match the last part of
    // `metric`: wattrun_energy_joules and joules.
    const char* metric_unit;
    const char* metric_help;
};

// Shared by energy_names and above_idle_names because both feed the family wattrun_energy_joules.
// Its header is written once, from whichever quantity comes first, so the text has to describe
// both.
constexpr const char* energy_help =
    "The package's energy over one run (RAPL, every package summed), and with quantity "
    "energy_above_idle that less the idle power times the run's time; statistics of the counted "
    "runs.";

constexpr QuantityNames energy_names = {
    "energy", "energy", "energy", "J", "wattrun_energy_joules", "joules", energy_help};
constexpr QuantityNames power_names = {
    "average power",
    "power",
    "average_power",
    "W",
    "wattrun_power_watts",
    "watts",
    "The package's average power over one run (RAPL, every package summed); statistics of the "
    "counted runs."};
constexpr QuantityNames time_names = {
    "time",
    "time",
    "time",
    "s",
    "wattrun_time_seconds",
    "seconds",
    "The time of one run, from the start of its measurement to the command's end; statistics of "
    "the counted runs."};
// The only quantity that comes from a comparison and not from a series; compared_figures adds it
// to B.
constexpr QuantityNames energy_ratio_names = {
    "energy B/A",
    "energy-ratio",
    "energy_ratio",
    "ratio",
    "wattrun_energy_ratio",
    "ratio",
    "The ratio of B's mean package energy to A's in a comparison, with as ci95_low and ci95_high "
    "its 95% interval (Fieller's)."};
// Same family, unit and help as energy_names; only the label value energy_above_idle keeps its
// samples distinct from those of the whole energy.
constexpr QuantityNames above_idle_names = {"energy above idle",
                                            "energy-above-idle",
                                            "energy_above_idle",
                                            "J",
                                            "wattrun_energy_joules",
                                            "joules",
                                            energy_help};

constexpr const char* gpu_energy_help =
    "A GPU's energy over one run (quantity gpuN_energy, N its index as wattrun --probe lists it), "
    "and with quantity energy_with_gpus the package's and the GPUs' together, an APU's left out; "
    "statistics of the counted runs through which each GPU was read to the end.";

// In the family of the single GPUs' energies and not in the package's, so unit and help must stay
// equal to those gpu_quantity gives.
constexpr QuantityNames with_gpus_names = {
    "energy with GPUs",          "energy-with-gpus", "energy_with_gpus", "J",
    "wattrun_gpu_energy_joules", "joules",           gpu_energy_help};

// GPU `index`'s energy: "GPU 0 energy", "gpu0-energy", "gpu0_energy".
ExportedQuantity gpu_quantity(unsigned index, const Description& figures)
{
    const std::string number = std::to_string(index);
    return {"GPU " + number + " energy",
            "gpu" + number + "-energy",
            "gpu" + number + "_energy",
            "J",
            "wattrun_gpu_energy_joules",
            "joules",
            gpu_energy_help,
            figures};
}

// The result is filled by position, here and in gpu_quantity, so the order must follow the fields
// of ExportedQuantity; several neighbours are texts, and a swap among them would still compile.
ExportedQuantity quantity(const QuantityNames& names, const Description& figures)
{
    return {names.title,  names.key,         names.label,       names.unit_symbol,
            names.metric, names.metric_unit, names.metric_help, figures};
}

// Why the series stopped before its N runs, as its statistics' heading says it; empty when it
// did not.
std::string incomplete_reason(const SeriesStatistics& statistics)
{
    // Only an interrupted series leaves the switch; the other ends return at once, so
    // ending_signal is read just when a signal ended the series.
    switch (statistics.end) {
    case SeriesEnd::complete:
        return {};
    case SeriesEnd::failed:
        return "a run failed";
    case SeriesEnd::meter_failed:
        return "a register could not be read";
    case SeriesEnd::interrupted:
        break;
    }
    // sigabbrev_np gives the name without its prefix, "INT" for SIGINT, and null for a number it
    // does not know, which then reads "interrupted by SIG?".
    const char* const name = sigabbrev_np(statistics.ending_signal);
    return std::string("interrupted by SIG") + (name != nullptr ? name : "?");
}

// --- Numbers and text ----------------------------------------------------------------------

// The shortest form that reads back to the same double, as the JSON result writes it.
std::string shortest(double value)
{
    // The shortest form of a double takes at most 24 characters, as in -2.2250738585072014e-308,
    // so 32 are enough. to_chars writes no terminating zero, hence the string is built from the
    // two pointers.
    char text[32];
    const auto [end, error] = std::to_chars(text, text + sizeof text, value);
    return error == std::errc() ? std::string(text, end) : std::string();
}

// Six significant digits, as the summary prints its figures.
std::string six_digits(double value)
{
    char text[32];
    // %g drops trailing zeros and changes to an exponent for large values: 12.5 stays 12.5, and
    // 1234567 becomes 1.23457e+06.
    std::snprintf(text, sizeof text, "%g", value);
    return text;
}

// Arguments need not be UTF-8, and every format here wants it: what is not becomes U+FFFD, as in
// the JSON result.
std::string valid_utf8(const std::string& text)
{
    // A round trip through JSON: dump with the replace handler mends the bad bytes, where the
    // default handler would throw, and parse undoes the quoting and escapes, so valid text comes
    // back unchanged.
    return Json::parse(Json(text).dump(-1, ' ', false, Json::error_handler_t::replace))
        .get<std::string>();
}

std::string json_document(const Json& document)
{
    // Names are put into the documents as they came, so the replace handler is needed here too:
    // without it one invalid byte in a name would make dump throw.
    return document.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
}

bool has_interval(const Description& figures)
{
    // Both bounds must be finite. A single run and an unbounded ratio have none, and NaN in the
    // JSON would be written as null.
    return std::isfinite(figures.ci_low) && std::isfinite(figures.ci_high);
}

// "10 runs", "1 run", "3 of 10 runs (a run failed)".
std::string runs_text(const ExportedBenchmark& benchmark)
{
    std::string text = std::to_string(benchmark.runs_counted);
    if (!benchmark.incomplete.empty()) {
        text += " of " + std::to_string(benchmark.runs_planned);
    }
    // The singular is for a complete series of one run only; a series cut short after its first
    // run reads "1 of 10 runs (...)".
    text += benchmark.runs_counted == 1 && benchmark.incomplete.empty() ? " run" : " runs";
    if (!benchmark.incomplete.empty()) {
        text += " (" + benchmark.incomplete + ")";
    }
    return text;
}

// --- github-action-benchmark: customSmallerIsBetter ----------------------------------------

// One entry per benchmark and quantity: the mean, and as `range` the half-width of its 95%
// interval; a single run has no interval, so its entry has no range and its `extra` says so.
std::string github_benchmark(const ExportedFigures& figures)
{
    Json entries = Json::array();
    for (const ExportedBenchmark& benchmark : figures.benchmarks) {
        for (const ExportedQuantity& q : benchmark.quantities) {
            const Description& d = q.figures;
            // A quantity without a mean has nothing to report, and the JSON library would write
            // null where a number is expected, so the entry is left out.
            if (!std::isfinite(d.mean)) {
                continue;
            }
            Json entry = {{"name", benchmark.name + " (" + q.title + ")"},
                          {"unit", q.unit_symbol},
                          {"value", d.mean}};
            std::string extra = runs_text(benchmark);
            if (has_interval(d)) {
                // Half of the interval's whole width: bounds 9.5 and 10.5 give "± 0.5". For the
                // energy ratio, whose interval need not be centred on the ratio, this is still
                // half the width and not the distance to either bound.
                entry["range"] = "\u00b1 " + six_digits((d.ci_high - d.ci_low) / 2);
                // The energy ratio has an interval but no standard deviation, so the two are
                // tested separately.
                if (std::isfinite(d.standard_deviation)) {
                    extra += ", sd " + six_digits(d.standard_deviation) + " " + q.unit_symbol;
                }
            } else {
                extra += ", no interval";
            }
            if (!benchmark.source.empty()) {
                extra += ", source " + benchmark.source;
            }
            entry["extra"] = extra;
            entries.push_back(std::move(entry));
        }
    }
    return json_document(entries);
}

// --- Bencher Metric Format ------------------------------------------------------------------

// {BENCHMARK: {MEASURE: {value, lower_value, upper_value}}}: the mean and the bounds of its 95%
// interval, which a single run does not have.
std::string bencher_metric_format(const ExportedFigures& figures)
{
    Json document = Json::object();
    for (const ExportedBenchmark& benchmark : figures.benchmarks) {
        Json measures = Json::object();
        for (const ExportedQuantity& q : benchmark.quantities) {
            const Description& d = q.figures;
            if (!std::isfinite(d.mean)) {
                continue;
            }
            Json measure = {{"value", d.mean}};
            if (has_interval(d)) {
                measure["lower_value"] = d.ci_low;
                measure["upper_value"] = d.ci_high;
            }
            measures[q.key] = std::move(measure);
        }
        // The benchmark's name is the object key, so the names in one export have to differ. A
        // benchmark whose quantities were all skipped still appears, with an empty object.
        document[benchmark.name] = std::move(measures);
    }
    return json_document(document);
}

// --- Markdown -------------------------------------------------------------------------------

// Text that renders as itself: the characters Markdown (GitHub's and GitLab's, $ for their math
// included) would take for markup get a backslash, and a line end would end the table row.
std::string markdown_text(const std::string& text)
{
    std::string escaped;
    for (const char c : valid_utf8(text)) {
        if (c == '\n' || c == '\r' || c == '\t') {
            escaped += ' ';
            continue;
        }
        // The backslash is in the set itself, so that one already in the text is not taken for an
        // escape. The pipe matters most in tables, where it would end the cell. Bytes of
        // multi-byte UTF-8 characters are all above 0x7F and so never match.
        if (std::strchr("\\`*_[]<>|~&#$", c) != nullptr) {
            escaped += '\\';
        }
        escaped += c;
    }
    return escaped;
}

// A figure, or an en dash where there is none (the spread of a single run).
std::string cell(double value)
{
    return std::isfinite(value) ? six_digits(value) : "\u2013";
}

std::string markdown_section(const ExportedBenchmark& benchmark)
{
    std::string text = "### Energy: " + markdown_text(benchmark.name) + "\n\n";
    text += "| quantity | mean | 95% CI of the mean | sd | min | max |\n";
    text += "|:--|--:|--:|--:|--:|--:|\n";
    for (const ExportedQuantity& q : benchmark.quantities) {
        const Description& d = q.figures;
        if (!std::isfinite(d.mean)) {
            continue;
        }
        // NAN is passed to cell only to get its dash, so a missing interval looks like any other
        // missing figure.
        const std::string interval =
            has_interval(d) ? six_digits(d.ci_low) + " to " + six_digits(d.ci_high) : cell(NAN);
        text += "| " + q.title + " (" + q.unit_symbol + ") | " + cell(d.mean) + " | " + interval +
                " | " + cell(d.standard_deviation) + " | " + cell(d.min) + " | " + cell(d.max) +
                " |\n";
    }
    // The blank line ends the table; without it the sentence would be taken as another row.
    text += "\n" + runs_text(benchmark);
    if (benchmark.warmups > 0) {
        text += " after " + std::to_string(benchmark.warmups) +
                (benchmark.warmups == 1 ? " warm-up" : " warm-ups");
    }
    if (benchmark.runs_counted == 1) {
        text += " (one run has no spread: no interval and no sd)";
    }
    if (!benchmark.source.empty()) {
        text += ", read from " + benchmark.source;
    }
    if (!benchmark.processor.empty()) {
        text += " on " + markdown_text(benchmark.processor);
    }
    if (benchmark.idle_power_w) {
        text += "; idle power before the runs " + six_digits(*benchmark.idle_power_w) + " W";
    }
    return text + ".\n";
}

// A section per benchmark: a heading, a table of its quantities and a line of how it was
// measured, for $GITHUB_STEP_SUMMARY or a merge request's comment.
std::string markdown(const ExportedFigures& figures)
{
    std::string text;
    for (const ExportedBenchmark& benchmark : figures.benchmarks) {
        // Each section ends with its own line end, so one more between two sections makes the
        // blank line that the next heading needs.
        text += (text.empty() ? "" : "\n") + markdown_section(benchmark);
    }
    // Only a comparison has a verdict; exported_figures leaves it empty.
    if (!figures.verdict_line.empty()) {
        text += "\n**Verdict:** " + markdown_text(figures.verdict_line) + "\n";
    }
    return text;
}

// --- OpenMetrics text -----------------------------------------------------------------------

std::string label_value(const std::string& text)
{
    std::string escaped;
    for (const char c : valid_utf8(text)) {
        // Backslash, double quote and line end are the characters a label value must escape; a raw
        // quote would close the value early, and a raw line end would split the sample.
        if (c == '\\' || c == '"') {
            escaped += '\\';
            escaped += c;
        } else if (c == '\n') {
            escaped += "\\n";
        } else {
            escaped += c;
        }
    }
    return escaped;
}

// Pairs a label value with a pointer to the member it stands for, so one loop in family_samples
// can read each statistic from any Description.
struct Statistic {
    const char* name;  // as in the JSON result's statistics
    double Description::*value;
};

constexpr Statistic metric_statistics[] = {
    {"mean", &Description::mean},       {"standard_deviation", &Description::standard_deviation},
    {"min", &Description::min},         {"max", &Description::max},
    {"ci95_low", &Description::ci_low}, {"ci95_high", &Description::ci_high},
};

// The samples of one family: a gauge per benchmark, quantity and statistic that has a value.
std::string family_samples(const ExportedFigures& figures, const std::string& metric)
{
    std::string samples;
    for (const ExportedBenchmark& benchmark : figures.benchmarks) {
        for (const ExportedQuantity& q : benchmark.quantities) {
            // `metric` is a std::string, so this compares the text and not pointers.
            if (q.metric != metric) {
                continue;
            }
            for (const Statistic& statistic : metric_statistics) {
                const double value = q.figures.*statistic.value;
                // Missing statistics get no sample at all: a ratio yields mean and perhaps its two
                // bounds, but no min, max or standard deviation.
                if (std::isfinite(value)) {
                    samples += metric + "{benchmark=\"" + label_value(benchmark.name) +
                               "\",quantity=\"" + q.label + "\",statistic=\"" + statistic.name +
                               "\"} " + shortest(value) + "\n";
                }
            }
        }
    }
    return samples;
}

// A gauge family per unit (energy and energy above idle are both joules), each sample labelled
// with its benchmark, quantity and statistic, then the runs counted, and `# EOF`. A family's
// samples stand together, as the format requires, whatever the number of benchmarks.
std::string openmetrics(const ExportedFigures& figures)
{
    std::string text;
    // Families already dealt with. The first quantity of a family writes the samples of all
    // benchmarks, so in a comparison B's energy is written when A's is met, and is skipped when
    // the loop reaches B.
    std::vector<std::string> done;
    for (const ExportedBenchmark& benchmark : figures.benchmarks) {
        for (const ExportedQuantity& q : benchmark.quantities) {
            if (std::find(done.begin(), done.end(), q.metric) != done.end()) {
                continue;
            }
            // Marked before the samples are known, so a family that turns out empty is not
            // searched again; it gets no header either.
            done.push_back(q.metric);
            const std::string samples = family_samples(figures, q.metric);
            if (samples.empty()) {
                continue;
            }
            text += "# TYPE " + q.metric + " gauge\n# UNIT " + q.metric + " " + q.metric_unit +
                    "\n# HELP " + q.metric + " " + q.metric_help + "\n" + samples;
        }
    }
    text +=
        "# TYPE wattrun_runs gauge\n"
        "# HELP wattrun_runs The runs counted in the statistics.\n";
    for (const ExportedBenchmark& benchmark : figures.benchmarks) {
        text += "wattrun_runs{benchmark=\"" + label_value(benchmark.name) + "\"} " +
                std::to_string(benchmark.runs_counted) + "\n";
    }
    return text + "# EOF\n";
}

// The first text is the name find_export_format matches. The table has static storage, so the span
// and the pointers handed out stay valid for the whole program.
constexpr ExportFormat formats[] = {
    {"github-benchmark", "github-action-benchmark's JSON", github_benchmark},
    {"bmf", "Bencher's metric format (JSON)", bencher_metric_format},
    {"markdown", "a table for a CI job's summary", markdown},
    {"openmetrics", "OpenMetrics, GitLab's metrics", openmetrics},
};

}  // namespace

// Gives the reason why a series cannot be exported, or nullopt when it can.
std::optional<std::string> nothing_to_export(const SeriesRecord& series)
{
    if (series.unmeasured) {
        return "nothing was measured";
    }
    // Having recorded runs is not enough: warm-ups are recorded among them too, so the count
    // behind the statistics is checked as well.
    if (series.runs.empty() || series.statistics.energy_j.count == 0) {
        return "no run was counted";
    }
    return std::nullopt;
}

// The part that needs only statistics. The overload for a whole SeriesRecord starts from this and
// adds warm-ups, source, processor, idle power and GPUs.
ExportedBenchmark exported_benchmark(const SeriesStatistics& statistics, const std::string& name)
{
    ExportedBenchmark benchmark;
    benchmark.name = name;
    benchmark.runs_counted = statistics.energy_j.count;
    benchmark.runs_planned = statistics.planned;
    benchmark.incomplete = incomplete_reason(statistics);
    // This order is the order of the rows and entries in the output; optional quantities are
    // appended after these three.
    benchmark.quantities = {quantity(energy_names, statistics.energy_j),
                            quantity(power_names, statistics.average_power_w),
                            quantity(time_names, statistics.time_s)};
    if (statistics.energy_above_idle_j) {
        benchmark.quantities.push_back(quantity(above_idle_names, *statistics.energy_above_idle_j));
    }
    return benchmark;
}

ExportedBenchmark exported_benchmark(const SeriesRecord& series, const std::string& name)
{
    ExportedBenchmark benchmark = exported_benchmark(series.statistics, name);
    for (const RecordedRun& run : series.runs) {
        benchmark.warmups += run.figures.warmup ? 1 : 0;
    }
    if (!series.runs.empty()) {
        benchmark.source = series.context.source;
        benchmark.processor = series.context.processor.model_name;
    }
    if (series.baseline) {
        benchmark.idle_power_w = series.baseline->before.average_power_w;
    }
    // With GPUs, each GPU's energy and the energy with GPUs.
    const SeriesStatistics& statistics = series.statistics;
    const std::vector<GpuInfo>& gpus = series.context.gpus;
    // Statistics and GPUs are matched by position, and the shorter list ends the loop. The name
    // uses the GPU's own index, which may differ from its position: GPUs with indexes 0 and 2 give
    // gpu0 and gpu2.
    for (std::size_t gpu = 0; gpu < statistics.gpu_energy_j.size() && gpu < gpus.size(); ++gpu) {
        benchmark.quantities.push_back(gpu_quantity(gpus[gpu].index, statistics.gpu_energy_j[gpu]));
    }
    if (statistics.energy_with_gpus_j) {
        benchmark.quantities.push_back(quantity(with_gpus_names, *statistics.energy_with_gpus_j));
    }
    return benchmark;
}

ExportedFigures exported_figures(const SeriesRecord& series, const std::string& name)
{
    return {{exported_benchmark(series, name)}, {}};
}

// Takes both benchmarks by value because B gains a quantity; the caller's copies are untouched
// unless it moves them in.
ExportedFigures compared_figures(ExportedBenchmark a, ExportedBenchmark b,
                                 const RatioOfMeans& energy_ratio, std::string verdict_line)
{
    // A ratio is one figure with an interval: no spread and no extremes of its own.
    Description ratio;
    // The ratio rests on both series, so it is given the smaller count: 10 runs of A and 8 of B
    // give 8.
    ratio.count = std::min(a.runs_counted, b.runs_counted);
    ratio.mean = energy_ratio.ratio;
    ratio.standard_deviation = NAN;
    ratio.min = NAN;
    ratio.max = NAN;
    // An unbounded interval has no usable limits, so both become NaN; has_interval then fails, and
    // the writers give the ratio without an interval.
    ratio.ci_low = energy_ratio.bounded ? energy_ratio.ci_low : NAN;
    ratio.ci_high = energy_ratio.bounded ? energy_ratio.ci_high : NAN;
    // Goes to B because the ratio describes B relative to A; A's quantities stay as they were
    // measured.
    b.quantities.push_back(quantity(energy_ratio_names, ratio));
    return {{std::move(a), std::move(b)}, std::move(verdict_line)};
}

std::span<const ExportFormat> export_formats()
{
    return formats;
}

// The name must match exactly, case included; an unknown one gives nullptr, which the caller has
// to check.
const ExportFormat* find_export_format(std::string_view name)
{
    for (const ExportFormat& format : formats) {
        if (name == format.name) {
            return &format;
        }
    }
    return nullptr;
}

}  // namespace wattrun
