// The run's result as one JSON document (-j FILE), for scripts that would otherwise scrape the
// summary. Its fields and their meaning are documented in docs/json-result.md and checked against
// docs/result.schema.json by the tests; a change that is not an addition raises schema_version.
#pragma once

#include <cstddef>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "processor.h"
#include "series.h"

namespace wattrun {

class Meter;
struct Warnings;

// What the run was asked to do, as the result records it.
struct ResultSettings {
    char* const* command = nullptr;  // null-terminated, as given to exec
    int interval_ms = 0;
    const Processor* processor = nullptr;  // as /proc/cpuinfo told it at the start
};

// Energy and average power of one RAPL domain over the run; empty where it was not measured (the
// processor has no such counter, or the meter does not read it).
struct DomainFigures {
    std::optional<double> energy_j;
    std::optional<double> average_power_w;
};

// The four domains of one package, or of all packages together.
struct DomainSet {
    DomainFigures package;
    DomainFigures cores;   // PP0
    DomainFigures uncore;  // PP1
    DomainFigures memory;  // DRAM
};

struct PackageResult {
    unsigned id = 0;
    DomainSet domains;
};

struct RunResult {
    std::vector<std::string> command;
    struct timespec started_utc {};  // the wall clock when the measurement began
    int exit_code = 0;               // as in the exit-code line
    double time_s = 0;
    DomainSet total;
    std::vector<PackageResult> packages;
    Processor processor;
    std::string source;  // the energy source read: "msr", "perf" or "powercap"
    int interval_ms = 0;
    std::string trace_path;
    std::size_t trace_rows = 0;
    std::vector<std::string> warnings;
};

// The result of a run that has ended: the meter's totals, the processor, and what the run was
// asked to do.
RunResult measured_run(const Meter& meter, const ResultSettings& settings,
                       const struct timespec& started_utc, int exit_code, std::size_t trace_rows,
                       const Warnings& warnings);

// One run of a series as the result holds it: its series figures and its full result.
struct RecordedRun {
    RunFigures figures;
    RunResult result;
};

// The result of a command that ran with no energy source to measure it (--unmeasurable=run): its
// command, start, exit code and time, and no source, trace or energy.
RunResult unmeasured_run(const ResultSettings& settings, const struct timespec& started_utc,
                         int exit_code, double time_s, const Warnings& warnings);

// A command run unmeasured: why nothing could measure it, and how it went.
struct UnmeasuredRun {
    std::string reason;  // as the "cannot measure here" line gives it
    RunResult run;
};

// Everything a series measured: each run (warm-ups and the run that stopped it among them), the
// statistics of the counted runs, and the idle machine around them. A command run unmeasured has
// `unmeasured` instead, and no runs.
struct SeriesRecord {
    std::vector<RecordedRun> runs;
    SeriesStatistics statistics;
    std::optional<Baseline> baseline;
    double baseline_s = 0;
    std::vector<std::string> warnings;  // every warning of the series, as printed
    std::optional<UnmeasuredRun> unmeasured;
};

// The document, ending with a line end. Its top-level run figures are those of the series' last
// counted run (of its only run without -r), so that a reader of one run finds one there. An
// unmeasured command's says "measured": false and why, with null energies, no runs and no
// statistics, so that no reader takes it for a measurement.
std::string format_json_result(const SeriesRecord& series);

// Whether `path` can take the result: its directory exists and is writable, and it is not a
// directory itself. Checked before the command starts so that a long run does not end in a
// result that cannot be written. False with errno set.
bool can_write_result_at(const char* path);

// Writes `text` to a new file beside `path` and renames it over `path`, so that a reader sees
// either the whole document or none: every file wattrun writes at the end of a run (the JSON
// result, each export) goes through here. False with errno set; no temporary file is left.
bool write_document(const char* path, const std::string& text);

// The result's document written to `path` as write_document writes. False with errno set.
bool write_json_result(const char* path, const SeriesRecord& series);

}  // namespace wattrun
