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

// Everything a series measured: each run (warm-ups and the run that stopped it among them), the
// statistics of the counted runs, and the idle machine around them.
struct SeriesRecord {
    std::vector<RecordedRun> runs;
    SeriesStatistics statistics;
    std::optional<Baseline> baseline;
    double baseline_s = 0;
    std::vector<std::string> warnings;  // every warning of the series, as printed
};

// The document, ending with a line end. Its top-level run figures are those of the series' last
// counted run (of its only run without -r), so that a reader of one run finds one there.
std::string format_json_result(const SeriesRecord& series);

// Whether `path` can take the result: its directory exists and is writable, and it is not a
// directory itself. Checked before the command starts so that a long run does not end in a
// result that cannot be written. False with errno set.
bool can_write_result_at(const char* path);

// Writes the document to a new file beside `path` and renames it over `path`, so that a reader
// sees either the whole result or none. False with errno set; no temporary file is left.
bool write_json_result(const char* path, const SeriesRecord& series);

// The same for any document already formatted (a comparison's result, say).
bool write_json_document(const char* path, const std::string& document);

}  // namespace wattrun
