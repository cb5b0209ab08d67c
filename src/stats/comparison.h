// wattrun-compare's work: two JSON results of repeated runs (wattrun -r N -j FILE) read back into
// series, and the sentences that say how B compares with A. The JSON layout is in
// docs/json-result.md; the statistics are statistics.h's.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "result_reader.h"
#include "series.h"
#include "verdict.h"

namespace wattrun {

// Reads the result at `path` for a comparison (result_reader.h), which needs at least
// minimum_runs counted runs. On failure, empty, and `error` holds one line that names the file
// and says what is wrong with it (the field, for a field that is missing or of the wrong type),
// without the program's name.
std::optional<MeasuredSeries> read_series(const std::string& path, std::string& error);

// One line, without the program's name, that names the file and says its series was cut short
// and how, when it was (fewer counted runs than planned, or stopped early); empty otherwise.
std::optional<std::string> incomplete_series_warning(const MeasuredSeries& series);

// The statistics of the counted runs, as wattrun's own of the series (series.h): what the
// exports of a comparison give for each side.
SeriesStatistics statistics_of(const MeasuredSeries& series);

// The fewest counted runs a comparison accepts: with one there is no spread to judge by.
constexpr std::size_t minimum_runs = 2;

// A line that names the file and its runs' means, for the top of the comparison.
std::string describe_series(const char* label, const MeasuredSeries& series);

// Lines, without the program's name, that say what of the GPUs cannot be compared: GPUs in one
// result only ("a.json measured GPUs beside the package (GPU 0 ...) and b.json none: ..."), a GPU
// of one index that is another GPU in the other, one that was not read to the end of every
// counted run. Empty when both measured the same GPUs, or neither did.
std::vector<std::string> gpu_warnings(const MeasuredSeries& a, const MeasuredSeries& b);

// One sentence per quantity that both results have: energy, energy above idle, time, then each
// GPU's energy (by its index, where both have it whole) and the package's and the GPUs' energy
// together. For example "B uses 0.91× the energy of A (95% CI 0.88–0.94, p < 0.001): a
// significant difference at the 5% level.", "B uses 1.02× the GPU 0 energy of A (...)".
std::vector<std::string> compare(const MeasuredSeries& a, const MeasuredSeries& b);

// Whether a verdict on the two series is judged on their energies with GPUs: both have them for
// every counted run (and at least minimum_runs of those).
bool judged_with_gpus(const MeasuredSeries& a, const MeasuredSeries& b);

// The verdict on the two series' counted runs with `evidence`: on their energies with GPUs where
// judged_with_gpus, else on their package energies (verdict.h).
Verdict judge_series(const MeasuredSeries& a, const MeasuredSeries& b,
                     const VerdictEvidence& evidence);

// The verdict on the two results' counted runs, against `threshold` (a fraction), with what the
// results say of their idle machines.
Verdict verdict_of(const MeasuredSeries& a, const MeasuredSeries& b, double threshold);

}  // namespace wattrun
