// The figures of a series in the formats that CI services and benchmark trackers read
// (--export-FORMAT=FILE): github-action-benchmark's custom JSON, Bencher's metric format, a
// Markdown table for a job's summary or a merge request, and the OpenMetrics text that GitLab's
// metrics report reads. Every format is made from the same figures as the JSON result (the
// statistics of the counted runs), so that an export and `-j` never disagree; each is one entry
// of the table export_formats() returns, a name and a function from the figures to the text.
//
// The figures are a list of benchmarks, each a list of quantities, and each format only walks
// those lists: a figure of another kind (a GPU's energy, the ratio of an A/B comparison) is one
// more quantity or benchmark, with no change to any format. The layouts and their choices are in
// docs/exports.md.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "json_result.h"
#include "statistics.h"

namespace wattrun {

// One quantity of a benchmark, with the words each format names it by.
struct ExportedQuantity {
    std::string title;  // for people: "energy above idle" (github-benchmark's names, Markdown)
    std::string key;    // for trackers: "energy-above-idle" (Bencher's measure)
    std::string label;  // OpenMetrics' quantity label: "energy_above_idle"
    std::string unit_symbol;  // "J"
    std::string metric;       // the OpenMetrics family, ending in its unit: "wattrun_energy_joules"
    std::string metric_unit;  // "joules"
    std::string metric_help;  // its # HELP text
    Description figures;
};

// One benchmark: a command's series, what it was measured with, and its quantities.
struct ExportedBenchmark {
    std::string name;
    std::size_t runs_counted = 0;
    std::size_t runs_planned = 0;
    std::size_t warmups = 0;
    std::string incomplete;  // why the series stopped early ("a run failed"); empty if it did not
    std::string source;      // "msr", "perf", "powercap"
    std::string processor;   // its model name; empty when unknown
    std::optional<double> idle_power_w;  // with -b: the idle power before the runs
    std::vector<ExportedQuantity> quantities;
};

struct ExportedFigures {
    std::vector<ExportedBenchmark> benchmarks;
    // A comparison's verdict, which Markdown prints after the tables; empty for a series.
    std::string verdict_line;
};

// Why `series` gives nothing to export ("nothing was measured", "no run was counted"), or nullopt
// when it has figures. An export never holds a zero or an empty list in place of a measurement.
std::optional<std::string> nothing_to_export(const SeriesRecord& series);

// A benchmark named `name` of the statistics of a series: its runs, and as quantities its energy,
// average power and time, and its energy above idle where -b measured it (a quantity whose
// statistics have no mean, as when no run gave it, is left out by every format).
ExportedBenchmark exported_benchmark(const SeriesStatistics& statistics, const std::string& name);

// The series as one benchmark named `name`: exported_benchmark's, with its warm-ups, source,
// processor and idle power, and with GPUs each GPU's energy and the energy with GPUs. For a series
// nothing_to_export passes.
ExportedBenchmark exported_benchmark(const SeriesRecord& series, const std::string& name);
ExportedFigures exported_figures(const SeriesRecord& series, const std::string& name);

// A comparison of two benchmarks: A's and B's, and on B's one more quantity, the ratio of B's
// mean energy to A's with its 95% interval (energy-ratio, wattrun_energy_ratio), and the verdict
// line for Markdown.
ExportedFigures compared_figures(ExportedBenchmark a, ExportedBenchmark b,
                                 const RatioOfMeans& energy_ratio, std::string verdict_line);

// One format: its name in --export-NAME, a line for --help, and the document it makes.
struct ExportFormat {
    const char* name;
    const char* description;
    std::string (*format)(const ExportedFigures& figures);
};

std::span<const ExportFormat> export_formats();

// The format of that name; null when there is none.
const ExportFormat* find_export_format(std::string_view name);

// One --export-FORMAT=FILE.
struct ExportRequest {
    const ExportFormat* format = nullptr;
    const char* path = nullptr;
};

}  // namespace wattrun
