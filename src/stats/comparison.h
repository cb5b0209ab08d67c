// wattrun-compare's work: two JSON results of repeated runs (wattrun -r N -j FILE) read back into
// series, and the sentences that say how B compares with A. The JSON layout is in
// docs/json-result.md; the statistics are statistics.h's.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace wattrun {

// The counted runs of one result (warm-ups left out), one value per run.
struct MeasuredSeries {
    std::string path;
    std::vector<double> energy_j;             // the package's
    std::vector<double> energy_above_idle_j;  // empty unless every counted run has it (-b)
    std::vector<double> time_s;
    std::optional<std::string> processor;     // vendor, family, model and name; unknown: empty
};

// Reads the result at `path`. On failure, empty, and `error` holds one line that names the file
// and says what is wrong with it, without the program's name.
std::optional<MeasuredSeries> read_series(const std::string& path, std::string& error);

// The fewest counted runs a comparison accepts: with one there is no spread to judge by.
constexpr std::size_t minimum_runs = 2;

// A line that names the file and its runs' means, for the top of the comparison.
std::string describe_series(const char* label, const MeasuredSeries& series);

// One sentence per quantity that both results have: energy, energy above idle, time. For
// example "B uses 0.91× the energy of A (95% CI 0.88–0.94, p < 0.001): a significant difference
// at the 5% level."
std::vector<std::string> compare(const MeasuredSeries& a, const MeasuredSeries& b);

}  // namespace wattrun
