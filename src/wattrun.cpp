// wattrun: runs a command and measures the energy the processor uses meanwhile. Its exit statuses
// and the command's exit codes are in exit_status.h, its command line in options.h; a series of
// runs (-r, --warmup, -b) is runner.h's, and the choice of energy source source_choice.h's; a task
// of a Slurm job step (--per-node) is slurm_step.h's and node_rendezvous.h's.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <unistd.h>

#include "exit_status.h"
#include "exporters.h"
#include "gpu_selection.h"
#include "json_result.h"
#include "meter.h"
#include "node_rendezvous.h"
#include "options.h"
#include "privilege.h"
#include "probe.h"
#include "processor.h"
#include "result_file.h"
#include "runner.h"
#include "signal_block.h"
#include "slurm_step.h"
#include "source_choice.h"
#include "standard_streams.h"
#include "step_names.h"
#include "trace.h"
#include "unmeasured_run.h"
#include "warnings.h"

namespace {

// What --per-node adds to the measurement of the node's first task: the step, the node's online
// CPUs, and the other tasks it waits for (registered once privilege is the user's own).
struct NodeMeasurement {
    const wattrun::SlurmStep* step = nullptr;  // null without --per-node
    std::size_t online_cpus = 0;
    std::unique_ptr<wattrun::NodeLeader> leader;
};

// The files a run ends with (the JSON result, each export), each made ready before the command
// starts (a temporary beside it, or the special file itself opened), so that a long run does not
// end in a file that cannot be written. A ResultFile neither moves nor copies: each is held by
// its own pointer.
struct ResultFiles {
    std::unique_ptr<wattrun::ResultFile> json;
    std::vector<std::unique_ptr<wattrun::ResultFile>> exports;  // in the order of options.exports
};

// Prepares the result (-j) and, with `with_exports`, each export; false, after the line that
// says which cannot be written and why, when one cannot.
bool prepare_result_files(const wattrun::Options& options, bool with_exports, ResultFiles& files)
{
    const auto prepared = [](const char* path) {
        auto file = std::make_unique<wattrun::ResultFile>(path);
        if (!file->ready()) {
            std::fprintf(stderr, "%s\n", file->failure().c_str());
            return std::unique_ptr<wattrun::ResultFile>();
        }
        return file;
    };
    if (options.json_path != nullptr && !(files.json = prepared(options.json_path))) {
        return false;
    }
    if (with_exports) {
        for (const wattrun::ExportRequest& request : options.exports) {
            files.exports.push_back(prepared(request.path));
            if (!files.exports.back()) {
                return false;
            }
        }
    }
    return true;
}

// Writes `document` into a prepared file; false after the line that says why not.
bool commit(wattrun::ResultFile& file, const std::string& document)
{
    if (!file.commit(document)) {
        std::fprintf(stderr, "%s\n", file.failure().c_str());
        return false;
    }
    return true;
}

// The benchmark's name in the exports: --name, else the command line.
std::string benchmark_name(const wattrun::Options& options)
{
    if (options.name != nullptr) {
        return options.name;
    }
    std::string name;
    for (char* const* word = options.command; *word != nullptr; ++word) {
        name += (name.empty() ? "" : " ") + std::string(*word);
    }
    return name;
}

void report_not_written(const char* path, const std::string& reason)
{
    std::fprintf(stderr, "wattrun: not writing %s: %s\n", path, reason.c_str());
}

// Each export the command line asks for, from the series' figures; a series with none to give
// leaves no file and says so for each. False when one could not be written.
bool write_exports(const wattrun::Options& options, const wattrun::SeriesRecord& record,
                   ResultFiles& files)
{
    const std::optional<std::string> nothing = wattrun::nothing_to_export(record);
    const wattrun::ExportedFigures figures =
        nothing ? wattrun::ExportedFigures{}
                : wattrun::exported_figures(record, benchmark_name(options));
    bool written = true;
    for (std::size_t i = 0; i < options.exports.size(); ++i) {
        const wattrun::ExportRequest& request = options.exports[i];
        if (nothing) {
            report_not_written(request.path, *nothing);
        } else if (!commit(*files.exports.at(i), request.format->format(figures))) {
            written = false;
        }
    }
    return written;
}

wattrun::SeriesPlan plan_of(const wattrun::Options& options)
{
    wattrun::SeriesPlan plan;
    plan.runs = options.runs;
    plan.warmups = options.warmups;
    plan.ignore_failure = options.ignore_failure;
    plan.baseline_s = options.baseline_s;
    return plan;
}

wattrun::RunSettings settings_of(const wattrun::Options& options, wattrun::Warnings& warnings)
{
    wattrun::RunSettings settings;
    settings.command = options.command;
    settings.trace_path = options.trace_path.c_str();
    settings.interval_ms = options.interval_ms;
    settings.quiet = options.quiet;
    settings.warnings = &warnings;
    return settings;
}

// Registers as the node's first task, and warns when the job does not have the whole node. False,
// after the message, when the node's directory cannot be used.
bool open_node_leader(NodeMeasurement& node, wattrun::Warnings& warnings)
{
    if (node.step == nullptr || node.leader) {
        return true;
    }
    std::string error;
    node.leader = wattrun::NodeLeader::open(*node.step, &warnings, error);
    if (!node.leader) {
        std::fprintf(stderr, "wattrun: %s\n", error.c_str());
        return false;
    }
    const std::optional<std::size_t> job_cpus = node.step->cpus_on_node;
    if (job_cpus && *job_cpus < node.online_cpus) {
        char line[400];
        std::snprintf(line, sizeof line,
                      "wattrun: warning: the job has %zu of the %zu online CPUs of node %s: the "
                      "package's energy includes what else runs on the other %zu (other jobs); "
                      "ask for whole nodes (srun --exclusive, #SBATCH --exclusive)",
                      *job_cpus, node.online_cpus, node.step->names.node.c_str(),
                      node.online_cpus - *job_cpus);
        wattrun::warn(line, &warnings);
    }
    return true;
}

wattrun::SlurmRecord slurm_record_of(const NodeMeasurement& node)
{
    const wattrun::SlurmStep& step = *node.step;
    wattrun::SlurmRecord record;
    record.node = step.names.node;
    record.job_id = step.job_id;
    record.step_id = step.step_id;
    record.step_node_list = step.step_node_list;
    record.step_nodes = step.step_nodes;
    record.step_tasks = step.step_tasks;
    record.node_tasks = step.node_tasks;
    record.node_tasks_measured = node.leader ? node.leader->tasks_measured() : step.node_tasks;
    record.node_cpus_of_job = step.cpus_on_node;
    record.node_cpus_online = node.online_cpus;
    return record;
}

// What wattrun ends with when the series has ended as it should: 0, or with -x the command's
// exit code (of the last counted run); 1 when a run of a series failed.
int status_of(const wattrun::Options& options, const wattrun::SeriesOutcome& series)
{
    if (series.end == wattrun::SeriesEnd::failed) {
        return wattrun::exit_runner_failed;
    }
    if (!options.exit_with_command_code || series.runs.empty()) {
        return wattrun::exit_command_ran;
    }
    return series.runs.back().exit_code;
}

// The run, once the meter is set up: privilege dropped, the series of runs (one without -r), its
// statistics and the result.
int measure(wattrun::Meter& meter, const wattrun::Processor& processor,
            const wattrun::Options& options, wattrun::Warnings& warnings, NodeMeasurement& node)
{
    // The meter's descriptors are open; nothing else needs the privilege that opened them. The
    // trace, the result and the command belong to the caller.
    if (wattrun::runs_elevated() && !wattrun::drop_privilege()) {
        std::fprintf(stderr, "wattrun: cannot drop privileges: %s\n", std::strerror(errno));
        return wattrun::exit_runner_failed;
    }
    if (!open_node_leader(node, warnings)) {
        return wattrun::exit_runner_failed;
    }
    ResultFiles files;
    if (!prepare_result_files(options, true, files)) {
        return wattrun::exit_runner_failed;
    }
    const wattrun::SharedTraceHold trace_hold(options.trace_path, plan_of(options).single_run());

    // From here to the end the signals of the plan (child.cpp) queue up instead of ending us.
    const wattrun::SignalBlock signals;
    // The GPUs, now that no privilege is left for their vendors' libraries to run with, and with
    // the signals blocked that the threads those libraries start inherit. Beside the package
    // from the first phase on: the meter is reset again to prime them.
    int gpu_status = 0;
    std::vector<std::unique_ptr<wattrun::Gpu>> gpus =
        wattrun::open_gpus(options.gpu, &warnings, gpu_status);
    if (gpu_status != 0) {
        return gpu_status;
    }
    if (!gpus.empty()) {
        meter.add_gpus(std::move(gpus), &warnings);
        if (!meter.reset()) {
            return wattrun::exit_meter_failed;
        }
    }
    wattrun::SeriesRecord record;
    wattrun::RunSettings settings = settings_of(options, warnings);
    settings.companions = node.leader.get();
    const wattrun::SeriesOutcome series = wattrun::run_series(
        meter, signals, plan_of(options), settings,
        [&](const wattrun::Meter& measured, const wattrun::RunFigures& run) {
            if (options.json_path != nullptr || !options.exports.empty()) {
                // What every run shares is kept once; each run keeps only its numbers.
                if (record.runs.empty()) {
                    record.context = wattrun::series_context(
                        measured, {options.command, options.interval_ms, options.trace_path.c_str(),
                                   plan_of(options).single_run(), &processor});
                } else {
                    wattrun::update_gpus(record.context, measured);
                }
                record.runs.push_back({run, wattrun::run_energies(measured)});
            }
        });
    if (node.leader) {
        node.leader->finish();
    }
    if (series.fork_failed) {
        std::fputs("fork failed\n", stderr);
        std::fprintf(stderr, "wattrun: cannot start '%s': %s\n", options.command[0],
                     std::strerror(series.fork_errno));
        return wattrun::exit_runner_failed;
    }

    int status = status_of(options, series);
    int ending_signal = series.ending_signal;
    const int summary_errno = wattrun::standard_output_error(series.output_errno);
    if (summary_errno == EPIPE) {
        // The reader has gone away, as a pager that was quit: end as any writer to it would.
        ending_signal = ending_signal != 0 ? ending_signal : SIGPIPE;
    } else if (summary_errno != 0) {
        std::fprintf(stderr, "wattrun: cannot write the summary to standard output: %s\n",
                     std::strerror(summary_errno));
        status = wattrun::exit_runner_failed;
    }
    if (series.end == wattrun::SeriesEnd::meter_failed) {
        status = wattrun::exit_meter_failed;
    }
    // What was measured is kept, a series cut short by a failure or a signal included: the
    // result says how it ended, and its statistics are of the whole runs.
    if (!record.runs.empty()) {
        record.statistics =
            wattrun::statistics_of(series.runs, options.runs, series.end, series.ending_signal);
        record.baseline = series.baseline;
        record.baseline_s = options.baseline_s;
        record.warnings = warnings.lines;
        if (node.step != nullptr) {
            record.slurm = slurm_record_of(node);
        }
        if (files.json && !commit(*files.json, wattrun::format_json_result(record))) {
            status = wattrun::exit_runner_failed;
        }
    }
    if (!write_exports(options, record, files)) {
        status = wattrun::exit_runner_failed;
    }
    files = {};  // no destructor runs once a signal ends us: the temporaries go now
    if (ending_signal != 0) {
        wattrun::end_by_signal(ending_signal);
    }
    return status;
}

// --unmeasurable=run: the command once, with nothing to measure it, privilege dropped as for a
// measured run; its result says so, and wattrun ends with the command's exit code (or by the
// signal that came meanwhile).
int run_without_measuring(const wattrun::Options& options, const wattrun::Processor& processor,
                          const std::string& reason, NodeMeasurement& node)
{
    if (wattrun::runs_elevated() && !wattrun::drop_privilege()) {
        std::fprintf(stderr, "wattrun: cannot drop privileges: %s\n", std::strerror(errno));
        return wattrun::exit_runner_failed;
    }
    ResultFiles files;
    if (!prepare_result_files(options, false, files)) {
        return wattrun::exit_runner_failed;
    }
    const wattrun::SignalBlock signals;
    if (node.leader) {
        // With --per-node the node's other tasks run theirs too, just as unmeasured.
        node.leader->run_starts();
    }
    const wattrun::UnmeasuredOutcome outcome = wattrun::run_unmeasured(signals, options.command);
    if (!outcome.started) {
        std::fputs("fork failed\n", stderr);
        std::fprintf(stderr, "wattrun: cannot start '%s': %s\n", options.command[0],
                     std::strerror(outcome.start_errno));
        return wattrun::exit_runner_failed;
    }
    int status = outcome.exit_code;
    wattrun::SeriesRecord record;
    record.unmeasured = wattrun::unmeasured_run(
        {options.command, options.interval_ms, options.trace_path.c_str(), true, &processor},
        reason, outcome.started_utc, outcome.exit_code, outcome.time_s);
    if (node.step != nullptr) {
        record.slurm = slurm_record_of(node);
    }
    if (files.json && !commit(*files.json, wattrun::format_json_result(record))) {
        status = wattrun::exit_runner_failed;
    }
    write_exports(options, record, files);
    files = {};  // no destructor runs once a signal ends us
    if (outcome.received_signal != 0) {
        wattrun::end_by_signal(outcome.received_signal);
    }
    return status;
}

// No source can be used here, and --unmeasurable says what to do instead of failing: one line
// with the reason, then either nothing more (skip: no command, no file) or the command run
// unmeasured.
int cannot_measure(const wattrun::Options& options, const wattrun::Processor& processor,
                   const std::vector<std::string>& reasons, NodeMeasurement& node)
{
    std::string reason;
    for (const std::string& line : reasons) {
        reason += (reason.empty() ? "" : "; ") + line;
    }
    std::fprintf(stderr, "wattrun: cannot measure here: %s\n", reason.c_str());
    if (options.unmeasurable == wattrun::Unmeasurable::run) {
        return run_without_measuring(options, processor, reason, node);
    }
    if (options.json_path != nullptr) {
        report_not_written(options.json_path, "nothing was measured");
    }
    for (const wattrun::ExportRequest& request : options.exports) {
        report_not_written(request.path, "nothing was measured");
    }
    if (node.leader) {
        // With --per-node the node's other tasks skip too, rather than fail for want of a run.
        node.leader->skip();
    }
    return wattrun::exit_skipped;
}

// Sets up the source that --source asks for (the first that works without it), then measures
// with a meter over it. Every failure returns here with its status, before the command starts.
int measure_with_source(const wattrun::Options& options, const wattrun::SlurmStep* step)
{
    wattrun::Warnings warnings;
    const wattrun::Processor processor = wattrun::read_processor();
    NodeMeasurement node{step, step != nullptr ? wattrun::online_cpu_count() : 0, nullptr};
    // The node's other tasks wait for the first to register; one whose meter cannot be set up
    // then tells them at once. A set-user-ID copy registers once it is the user again instead, so
    // that every task's files are the user's.
    if (geteuid() == getuid() && !open_node_leader(node, warnings)) {
        return wattrun::exit_runner_failed;
    }
    if (options.unmeasurable != wattrun::Unmeasurable::fail) {
        const std::vector<std::string> reasons =
            wattrun::unusable_sources(options.source, processor);
        if (!reasons.empty()) {
            return cannot_measure(options, processor, reasons, node);
        }
    }
    const wattrun::MeterReport report{!options.quiet, &warnings};
    int failure_status = wattrun::exit_meter_failed;
    std::unique_ptr<wattrun::EnergySource> source =
        wattrun::open_source(options.source, processor, report, failure_status);
    if (!source) {
        return failure_status;
    }
    wattrun::Meter meter(std::move(source));
    if (!meter.reset()) {
        return wattrun::exit_meter_failed;
    }
    return measure(meter, processor, options, warnings, node);
}

// A file name of -o, -j or an export with the step's names filled in (step_names.h); false, after
// the message, when it has a letter that names nothing. Every file name wattrun writes goes
// through here under --per-node.
bool fill_in_step_names(std::string& path, const std::string& option,
                        const wattrun::StepNames& names)
{
    std::string error;
    const std::optional<std::string> name = wattrun::expand_step_names(path, names, error);
    if (!name) {
        std::fprintf(stderr, "wattrun: option %s has %s\n", option.c_str(), error.c_str());
        return false;
    }
    path = *name;
    return true;
}

// The names of a task's files, filled in from its step: the trace, the result and each export.
// `filled` holds them for as long as `options` points into it.
struct StepFileNames {
    std::string json;
    std::vector<std::string> exports;
};

bool fill_in_file_names(wattrun::Options& options, const wattrun::StepNames& names,
                        StepFileNames& filled)
{
    if (!fill_in_step_names(options.trace_path, "--output (-o)", names)) {
        return false;
    }
    if (options.json_path != nullptr) {
        filled.json = options.json_path;
        if (!fill_in_step_names(filled.json, "--json (-j)", names)) {
            return false;
        }
        options.json_path = filled.json.c_str();
    }
    filled.exports.reserve(options.exports.size());
    for (wattrun::ExportRequest& request : options.exports) {
        filled.exports.emplace_back(request.path);
        if (!fill_in_step_names(filled.exports.back(),
                                std::string("--export-") + request.format->name, names)) {
            return false;
        }
        request.path = filled.exports.back().c_str();
    }
    return true;
}

// A task of a Slurm job step: the node's first measures it, the others run the command alone.
int measure_node(wattrun::Options options)
{
    std::string error;
    const std::optional<wattrun::SlurmStep> step = wattrun::read_slurm_step(error);
    if (!step) {
        std::fprintf(stderr, "wattrun: %s\n", error.c_str());
        return wattrun::exit_usage;
    }
    StepFileNames filled;
    if (!fill_in_file_names(options, step->names, filled)) {
        return wattrun::exit_usage;
    }
    if (step->first_on_node()) {
        return measure_with_source(options, &*step);
    }
    // The other tasks read no counter and need no privilege at all.
    if (wattrun::runs_elevated() && !wattrun::drop_privilege()) {
        std::fprintf(stderr, "wattrun: cannot drop privileges: %s\n", std::strerror(errno));
        return wattrun::exit_runner_failed;
    }
    const wattrun::CompanionOutcome outcome =
        wattrun::run_as_companion(*step, options.command, options.warmups + options.runs);
    if (outcome.ending_signal != 0) {
        wattrun::end_by_signal(outcome.ending_signal);
    }
    return outcome.exit_status;
}

}  // namespace

int main(int argc, char* argv[])
{
    wattrun::open_closed_standard_descriptors();

    const wattrun::CommandLine command_line = wattrun::parse_command_line(argc, argv);
    if (command_line.exit_status) {
        return *command_line.exit_status;
    }
    const wattrun::Options& options = command_line.options;
    if (options.probe) {
        const int status = wattrun::run_probe();
        // The GPUs' libraries run without the privilege that reading the sources may have needed.
        if (wattrun::runs_elevated() && !wattrun::drop_privilege()) {
            std::fprintf(stderr, "wattrun: cannot drop privileges: %s\n", std::strerror(errno));
            return wattrun::exit_runner_failed;
        }
        if (options.gpu.mode != wattrun::GpuMode::none) {
            wattrun::probe_gpus();
        }
        return status;
    }
    if (options.per_node) {
        return measure_node(options);
    }
    return measure_with_source(options, nullptr);
}
