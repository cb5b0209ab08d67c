// The run's result as one JSON document (-j FILE), for scripts that would otherwise scrape the
// summary. Its fields and their meaning are documented in docs/json-result.md and checked against
// docs/result.schema.json by the tests; a change that is not an addition raises schema_version.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "gpu.h"
#include "processor.h"
#include "rapl_registers.h"
#include "series.h"

namespace wattrun {

class Meter;

// What the run was asked to do, as the result records it.
struct ResultSettings {
    char* const* command = nullptr;  // null-terminated, as given to exec
    int interval_ms = 0;
    const char* trace_path = "rapl.csv";   // as given: a run of a series has its own beside it
    bool single_run = true;                // one run, no warm-up: the trace is trace_path itself
    const Processor* processor = nullptr;  // as /proc/cpuinfo told it at the start
};

// What every run of a series shares, kept once however many runs there are: what the run was
// asked to do, the processor as /proc/cpuinfo tells it, and the meter that read it (its source,
// the domains it has counters for, its packages, and the GPUs it measured beside them).
struct SeriesContext {
    std::vector<std::string> command;
    int interval_ms = 0;
    std::string trace_path;
    bool single_run = true;
    Processor processor;
    std::string source;                                        // "msr", "perf" or "powercap"
    std::array<bool, rapl_registers::domain_count> domains{};  // by Domain: read, else null
    std::vector<unsigned> package_ids;                         // in the meter's order of packages
    std::vector<GpuInfo> gpus;                                 // in the meter's order of GPUs
};

SeriesContext series_context(const Meter& meter, const ResultSettings& settings);

// How each GPU of the context is read now: an AMD GPU's counter, once checked, takes over from
// its power readings during the series (gpu.h), and the result says what was read last.
void update_gpus(SeriesContext& context, const Meter& meter);

// The energy of each domain (by rapl_registers::Domain) over one run, in joules: the whole
// machine's, then each package's in the order of SeriesContext::package_ids. A domain the meter has
// no counter for holds 0 and is null in the result.
using DomainEnergies = std::array<double, rapl_registers::domain_count>;
struct RunEnergies {
    DomainEnergies total_j{};
    std::vector<DomainEnergies> packages_j;
};

// The energies of the run the meter has just measured.
RunEnergies run_energies(const Meter& meter);

// One run of a series as the result holds it: only its own numbers, its series figures (exit
// code, time, trace rows, start) and its energies. Its average powers are its energies over its
// time, and its trace's path follows from its number (run_trace_path).
struct RecordedRun {
    RunFigures figures;
    RunEnergies energies;
};

// The Slurm job step a node's result belongs to (wattrun --per-node): which node, job and step,
// how large the step is, and how much of the node the job had. wattrun-sum adds such results up.
struct SlurmRecord {
    std::string node;                     // SLURMD_NODENAME
    std::uint64_t job_id = 0;             // SLURM_JOB_ID
    std::uint64_t step_id = 0;            // SLURM_STEP_ID
    std::string step_node_list;           // SLURM_STEP_NODELIST, as Slurm writes it ("n[1-2]")
    std::size_t step_nodes = 0;           // SLURM_STEP_NUM_NODES
    std::size_t step_tasks = 0;           // SLURM_STEP_NUM_TASKS
    std::size_t node_tasks = 0;           // the step's tasks on this node
    std::size_t node_tasks_measured = 0;  // of those, the ones the measurement waited for
    std::optional<std::size_t> node_cpus_of_job;  // SLURM_CPUS_ON_NODE; unknown: none
    std::size_t node_cpus_online = 0;             // the node's online CPUs
};

// A command run with no energy source to measure it (--unmeasurable=run): why nothing could
// measure it, and how it went; no source, trace or energy.
struct UnmeasuredRun {
    std::string reason;  // as the "cannot measure here" line gives it
    std::vector<std::string> command;
    int interval_ms = 0;
    Processor processor;
    struct timespec started_utc {};
    int exit_code = 0;
    double time_s = 0;
};

UnmeasuredRun unmeasured_run(const ResultSettings& settings, std::string reason,
                             const struct timespec& started_utc, int exit_code, double time_s);

// Everything a series measured: each run (warm-ups and the run that stopped it among them), the
// statistics of the counted runs, and the idle machine around them. A command run unmeasured has
// `unmeasured` instead, and no runs.
struct SeriesRecord {
    SeriesContext context;
    std::vector<RecordedRun> runs;
    SeriesStatistics statistics;
    std::optional<Baseline> baseline;
    double baseline_s = 0;
    std::vector<std::string> warnings;  // every warning of the series, as printed
    std::optional<SlurmRecord> slurm;   // with --per-node
    std::optional<UnmeasuredRun> unmeasured;
};

// The document, ending with a line end. Its top-level run figures are those of the series' last
// counted run (of its only run without -r), so that a reader of one run finds one there. An
// unmeasured command's says "measured": false and why, with null energies, no runs and no
// statistics, so that no reader takes it for a measurement.
std::string format_json_result(const SeriesRecord& series);

}  // namespace wattrun
