#include "series.h"

#include <cmath>

namespace wattrun {

bool has_idle_power(const IdleFigures& idle)
{
    return idle.time_s > 0 && std::isfinite(idle.average_power_w);
}

std::optional<double> idle_change(const Baseline& baseline)
{
    if (!baseline.after || !has_idle_power(*baseline.after) ||
        !(baseline.before.average_power_w > 0)) {
        return std::nullopt;
    }
    return (baseline.after->average_power_w - baseline.before.average_power_w) /
           baseline.before.average_power_w;
}

SeriesStatistics statistics_of(const std::vector<RunFigures>& runs, std::size_t planned,
                               SeriesEnd end, int ending_signal)
{
    std::vector<double> energies_j;
    std::vector<double> powers_w;
    std::vector<double> times_s;
    std::vector<double> above_idle_j;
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
    return statistics;
}

std::string run_trace_path(const std::string& path, const RunFigures& run, bool single_run)
{
    if (single_run) {
        return path;
    }
    // The extension is the last dot of the file's own name, not of a directory's, and not a
    // leading dot (.trace is a hidden file with no extension).
    const std::size_t name_start = path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1;
    std::size_t dot = path.rfind('.');
    if (dot == std::string::npos || dot <= name_start) {
        dot = path.size();
    }
    // Appended piece by piece: g++ 12 at -O3 misreads "-" + std::to_string(...) as an
    // overlapping copy (-Wrestrict).
    std::string trace = path.substr(0, dot);
    trace.append(run.warmup ? "-warmup-" : "-").append(std::to_string(run.number));
    trace.append(path, dot, std::string::npos);
    return trace;
}

}  // namespace wattrun
