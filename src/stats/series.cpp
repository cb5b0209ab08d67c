/*
 * Reduces the figures of a series' runs to statistics and works out the names of the traces those
 * runs write. Optional results carry the difference between "no such figure" and a number, so a
 * sum with GPUs is either whole or absent. On the naming side, extension_start decides for every
 * function where a suffix goes. The names that run_trace_path and gpu_trace_path build are thereby
 * split at the same place by run_of_trace_name and trace_of_gpu_trace_name, so a change to one of
 * a pair needs the same change in the other.
 */
#include "series.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <string_view>
#include <system_error>

#include "write_target.h"

namespace wattrun {

bool has_idle_power(const IdleFigures& idle)
{
    return idle.time_s > 0 && std::isfinite(idle.average_power_w);
}

std::optional<double> idle_change(const Baseline& baseline)
{
    // The negated comparison turns away a NaN as well as zero, so the division below has a
    // positive divisor. With 10 W before and 11.5 W after, the change is 0.15.
    if (!baseline.after || !has_idle_power(*baseline.after) ||
        !(baseline.before.average_power_w > 0)) {
        return std::nullopt;
    }
    return (baseline.after->average_power_w - baseline.before.average_power_w) /
           baseline.before.average_power_w;
}

std::optional<double> energy_with_gpus_j(const RunFigures& run)
{
    // Stays empty until a GPU outside the package is met; that first one starts the sum from the
    // package's energy. A package of 100 J with GPUs of 30 J and 20 J gives 150 J, while an
    // in-package GPU alone leaves it empty.
    std::optional<double> total_j;
    for (const GpuFigures& gpu : run.gpus) {
        if (!gpu.in_package) {
            total_j = total_j.value_or(run.energy_j) + gpu.energy_j;
        }
    }
    return total_j;
}

std::optional<double> idle_power_with_gpus_w(double package_w, const std::vector<GpuFigures>& gpus)
{
    if (!std::isfinite(package_w)) {
        return std::nullopt;
    }
    std::optional<double> total_w;
    for (const GpuFigures& gpu : gpus) {
        if (gpu.in_package) {
            continue;
        }
        // One GPU without a power voids the whole sum, since a total lacking it would pass for a
        // lower idle power.
        if (!(gpu.covered_s > 0) || !std::isfinite(gpu.average_power_w)) {
            return std::nullopt;
        }
        total_w = total_w.value_or(package_w) + gpu.average_power_w;
    }
    return total_w;
}

SeriesStatistics statistics_of(const std::vector<RunFigures>& runs, std::size_t planned,
                               SeriesEnd end, int ending_signal)
{
    std::vector<double> energies_j;
    std::vector<double> powers_w;
    std::vector<double> times_s;
    // These lists can end up shorter than energies_j, so equal positions in two of them need not
    // mean the same run.
    std::vector<double> above_idle_j;
    // Every run of a series measures the same GPUs: the meter's.
    const std::size_t gpu_count = runs.empty() ? 0 : runs.front().gpus.size();
    std::vector<std::vector<double>> gpu_energies_j(gpu_count);
    std::vector<double> with_gpus_j;
    for (const RunFigures& run : runs) {
        if (run.warmup || run.stopped) {
            continue;
        }
        energies_j.push_back(run.energy_j);
        powers_w.push_back(run.average_power_w);
        times_s.push_back(run.time_s);
        if (run.energy_above_idle_j) {
            above_idle_j.push_back(*run.energy_above_idle_j);
        }
        // A GPU that could not be read to the end of a run has no figure of that run.
        bool whole = true;
        for (std::size_t gpu = 0; gpu < gpu_count && gpu < run.gpus.size(); ++gpu) {
            const GpuFigures& figures = run.gpus[gpu];
            if (!figures.partial) {
                gpu_energies_j[gpu].push_back(figures.energy_j);
            }
            // A partial in-package GPU does not spoil the run's total, because energy_with_gpus_j
            // never adds it.
            whole = whole && (!figures.partial || figures.in_package);
        }
        const std::optional<double> total_j = energy_with_gpus_j(run);
        if (total_j && whole) {
            with_gpus_j.push_back(*total_j);
        }
    }
    SeriesStatistics statistics;
    statistics.planned = planned;
    statistics.end = end;
    statistics.ending_signal = ending_signal;
    statistics.energy_j = describe(energies_j);
    statistics.average_power_w = describe(powers_w);
    statistics.time_s = describe(times_s);
    if (!above_idle_j.empty()) {
        statistics.energy_above_idle_j = describe(above_idle_j);
    }
    // A GPU with no whole reading still gets an entry, with count 0 and NaN figures, so that
    // positions keep matching the GPUs' order.
    for (const std::vector<double>& gpu_j : gpu_energies_j) {
        statistics.gpu_energy_j.push_back(describe(gpu_j));
    }
    // Asks all runs, warm-ups and the stopped one included, whether GPUs add to the package. The
    // figure is then present with count 0 even when no counted run had a whole total.
    if (std::any_of(runs.begin(), runs.end(),
                    [](const RunFigures& run) { return energy_with_gpus_j(run).has_value(); })) {
        statistics.energy_with_gpus_j = describe(with_gpus_j);
    }
    return statistics;
}

namespace {

// Where the extension of the file's own name starts: its last dot, not a directory's, and not a
// leading dot (.trace is a hidden file with no extension); the end of `path` when it has none.
std::size_t extension_start(const std::string& path)
{
    const std::size_t slash = path.rfind('/');
    const std::size_t name_start = slash == std::string::npos ? 0 : slash + 1;
    const std::size_t dot = path.rfind('.');
    // A last dot at or before the name's start belongs to a directory or leads a hidden name. For
    // "out.d/trace" the dot is at 3 and the name starts at 6, so the result is 11, the path's
    // length.
    return dot == std::string::npos || dot <= name_start ? path.size() : dot;
}

// A run's number as run_trace_path writes it: digits with no leading zero.
std::optional<std::size_t> run_number_of(std::string_view digits)
{
    // Also refuses "0" and "02", which leaves each run number a single spelling.
    if (digits.empty() || digits.front() == '0') {
        return std::nullopt;
    }
    std::size_t number = 0;
    const auto [rest, error] =
        std::from_chars(digits.data(), digits.data() + digits.size(), number);
    // Parsing stops at the first character that is no digit, so "2-gpu" is refused rather than
    // read as run 2; a number too large for size_t sets the error.
    if (error != std::errc() || rest != digits.data() + digits.size()) {
        return std::nullopt;
    }
    return number;
}

}  // namespace

bool runs_share_trace(const std::string& path, bool single_run)
{
    return single_run || write_target_of(path).in_place;
}

std::string run_trace_path(const std::string& path, const RunFigures& run, bool single_run)
{
    if (runs_share_trace(path, single_run)) {
        return path;
    }
    const std::size_t dot = extension_start(path);
    // Appended piece by piece: g++ 12 at -O3 misreads "-" + std::to_string(...) as an
    // overlapping copy (-Wrestrict).
    std::string trace = path.substr(0, dot);
    trace.append(run.warmup ? "-warmup-" : "-").append(std::to_string(run.number));
    // Without an extension `dot` equals the path's size, which append accepts, adding nothing.
    trace.append(path, dot, std::string::npos);
    return trace;
}

std::optional<std::string> gpu_trace_path(const std::string& path)
{
    if (write_target_of(path).in_place) {
        return std::nullopt;
    }
    const std::size_t dot = extension_start(path);
    std::string trace = path.substr(0, dot);
    trace.append("-gpu").append(path, dot, std::string::npos);
    return trace;
}

std::optional<std::string> trace_of_gpu_trace_name(const std::string& file_name)
{
    constexpr std::string_view mark = "-gpu";
    const std::size_t dot = extension_start(file_name);
    const std::string_view stem = std::string_view(file_name).substr(0, dot);
    if (!stem.ends_with(mark)) {
        return std::nullopt;
    }
    return std::string(stem.substr(0, stem.size() - mark.size())) + file_name.substr(dot);
}

std::optional<TraceOwner> run_of_trace_name(const std::string& file_name, const std::string& path)
{
    const std::string own_name = file_name_of(path);
    const std::size_t dot = extension_start(own_name);
    const std::string_view stem = std::string_view(own_name).substr(0, dot);
    const std::string_view extension = std::string_view(own_name).substr(dot);
    std::string_view name = file_name;
    // The name must be strictly longer than stem and extension together. This rules out `path`'s
    // own name, keeps the two from overlapping in a short name, and keeps the subtraction below
    // from wrapping.
    if (name.size() <= stem.size() + extension.size() || !name.starts_with(stem) ||
        !name.ends_with(extension)) {
        return std::nullopt;
    }
    // For rapl.csv, "rapl-warmup-1.csv" has 17 characters, less 4 and 4, which leaves "-warmup-1".
    name = name.substr(stem.size(), name.size() - stem.size() - extension.size());
    constexpr std::string_view warmup_mark = "-warmup-";
    TraceOwner owner;
    // Tested before the plain dash, which the warm-up mark also starts with; the other order would
    // leave "warmup-1", which is no number.
    if (name.starts_with(warmup_mark)) {
        owner.warmup = true;
        name.remove_prefix(warmup_mark.size());
    } else if (name.starts_with('-')) {
        name.remove_prefix(1);
    } else {
        return std::nullopt;
    }
    const std::optional<std::size_t> number = run_number_of(name);
    if (!number) {
        return std::nullopt;
    }
    owner.number = *number;
    return owner;
}

std::string trace_path_of_result(const std::string& result_path)
{
    // Only the last extension is replaced, so "a.b.json" gives "a.b.csv"; a name without one
    // simply gains ".csv".
    return result_path.substr(0, extension_start(result_path)) + ".csv";
}

}  // namespace wattrun
