#include "json_result.h"

#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>
#include <utility>

#include "meter.h"
#include "warnings.h"

namespace wattrun {
namespace {

// Raised when a field changes or goes; new fields keep the version (readers ignore what they do
// not know). 2: a result is a series of runs, whose last counted run the top-level figures are.
constexpr int schema_version = 2;

using Json = nlohmann::ordered_json;

Json number_or_null(const std::optional<double>& value)
{
    // nlohmann writes a double in the shortest form that reads back to the same double, and a
    // NaN or an infinity (an average over no time) as null.
    return value ? Json(*value) : Json(nullptr);
}

Json string_or_null(const std::string& value)
{
    return value.empty() ? Json(nullptr) : Json(value);
}

// A domain's energy and its average power over `time_s`, or nulls where the meter has no counter.
Json domain_json(bool measured, double energy_j, double time_s)
{
    if (!measured) {
        return {{"energy_j", nullptr}, {"average_power_w", nullptr}};
    }
    return {{"energy_j", energy_j}, {"average_power_w", energy_j / time_s}};
}

Json domains_json(const SeriesContext& context, const DomainEnergies& energies_j, double time_s,
                  Json into)
{
    const char* const names[] = {"package", "cores", "uncore", "memory"};  // by Domain
    for (std::size_t domain = 0; domain < energies_j.size(); ++domain) {
        into[names[domain]] = domain_json(context.domains[domain], energies_j[domain], time_s);
    }
    return into;
}

Json processor_json(const Processor& processor)
{
    // A /proc/cpuinfo that could not be read tells nothing: family 0 is no family.
    const bool known = !processor.vendor.empty();
    return {{"vendor", string_or_null(processor.vendor)},
            {"family", known ? Json(processor.family) : Json(nullptr)},
            {"model", known ? Json(processor.model) : Json(nullptr)},
            {"model_name", string_or_null(processor.model_name)}};
}

// ISO 8601 in UTC with milliseconds: "2026-03-01T12:34:56.789Z".
std::string iso8601_utc(const struct timespec& time)
{
    struct tm parts {};
    gmtime_r(&time.tv_sec, &parts);
    char text[40];
    const std::size_t length = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &parts);
    std::snprintf(text + length, sizeof text - length, ".%03ldZ", time.tv_nsec / 1000000L);
    return text;
}

}  // namespace

void update_gpus(SeriesContext& context, const Meter& meter)
{
    for (std::size_t gpu = 0; gpu < context.gpus.size() && gpu < meter.gpu_count(); ++gpu) {
        context.gpus[gpu].interface = meter.gpu_info(gpu).interface;
        context.gpus[gpu].measure = meter.gpu_info(gpu).measure;
    }
}

SeriesContext series_context(const Meter& meter, const ResultSettings& settings)
{
    SeriesContext context;
    for (char* const* word = settings.command; *word != nullptr; ++word) {
        context.command.emplace_back(*word);
    }
    context.interval_ms = settings.interval_ms;
    context.trace_path = settings.trace_path;
    context.single_run = settings.single_run;
    context.processor = *settings.processor;
    context.source = source_name(meter.kind());
    for (const Domain domain : {Domain::package, Domain::cores, Domain::uncore, Domain::memory}) {
        context.domains[index_of(domain)] = meter.has_domain(domain);
    }
    for (std::size_t package = 0; package < meter.package_count(); ++package) {
        context.package_ids.push_back(meter.package_id(package));
    }
    for (std::size_t gpu = 0; gpu < meter.gpu_count(); ++gpu) {
        context.gpus.push_back(meter.gpu_info(gpu));
    }
    return context;
}

// The whole machine's sums, then each package alone.
UnmeasuredRun unmeasured_run(const ResultSettings& settings, std::string reason,
                             const struct timespec& started_utc, int exit_code, double time_s)
{
    UnmeasuredRun run;
    run.reason = std::move(reason);
    for (char* const* word = settings.command; *word != nullptr; ++word) {
        run.command.emplace_back(*word);
    }
    run.interval_ms = settings.interval_ms;
    run.processor = *settings.processor;
    run.started_utc = started_utc;
    run.exit_code = exit_code;
    run.time_s = time_s;
    return run;
}

RunEnergies run_energies(const Meter& meter)
{
    const auto set_of = [](const auto& energy_of) {
        DomainEnergies energies_j{};
        for (const Domain domain :
             {Domain::package, Domain::cores, Domain::uncore, Domain::memory}) {
            energies_j[index_of(domain)] = energy_of(domain);
        }
        return energies_j;
    };
    RunEnergies energies;
    energies.total_j = set_of([&meter](Domain domain) { return meter.total_energy(domain); });
    energies.packages_j.reserve(meter.package_count());
    for (std::size_t package = 0; package < meter.package_count(); ++package) {
        energies.packages_j.push_back(set_of([&meter, package](Domain domain) {
            return meter.package_total_energy(package, domain);
        }));
    }
    return energies;
}

namespace {

Json packages_json(const SeriesContext& context, const RecordedRun& run)
{
    Json list = Json::array();
    for (std::size_t package = 0; package < run.energies.packages_j.size(); ++package) {
        list.push_back(domains_json(context, run.energies.packages_j[package], run.figures.time_s,
                                    {{"id", context.package_ids[package]}}));
    }
    return list;
}

Json trace_json(const SeriesContext& context, const RunFigures& figures)
{
    return {{"path", run_trace_path(context.trace_path, figures, context.single_run)},
            {"rows", figures.trace_rows}};
}

// The GPU trace beside the run's trace; null without GPUs, or beside a trace written in place.
Json gpu_trace_json(const SeriesContext& context, const RunFigures& figures)
{
    if (context.gpus.empty()) {
        return nullptr;
    }
    const std::optional<std::string> path =
        gpu_trace_path(run_trace_path(context.trace_path, figures, context.single_run));
    if (!path) {
        return nullptr;
    }
    return {{"path", *path}, {"rows", figures.gpu_trace_rows}};
}

// A GPU's figures over a run, after what `into` holds already: how it was read, its energy, its
// average power over the time its readings cover (null over none), and whether they cover it all.
Json gpu_figures_json(const GpuFigures& figures, Json into)
{
    into["measure"] =
        gpu_measure_name(figures.estimate ? GpuMeasure::power_estimate : GpuMeasure::counter);
    into["energy_j"] = figures.energy_j;
    into["average_power_w"] = figures.covered_s > 0 ? Json(figures.average_power_w) : Json(nullptr);
    into["whole"] = !figures.partial;
    into["covered_s"] = figures.covered_s;
    return into;
}

// Each GPU's figures over the run, by its index.
Json run_gpus_json(const SeriesContext& context, const RunFigures& figures)
{
    Json list = Json::array();
    for (std::size_t gpu = 0; gpu < figures.gpus.size() && gpu < context.gpus.size(); ++gpu) {
        list.push_back(gpu_figures_json(figures.gpus[gpu], {{"index", context.gpus[gpu].index}}));
    }
    return list;
}

// Each GPU as the series' context has it, with the figures of the run at the top.
Json top_gpus_json(const SeriesContext& context, const RunFigures& figures)
{
    Json list = Json::array();
    for (std::size_t gpu = 0; gpu < context.gpus.size(); ++gpu) {
        const GpuInfo& info = context.gpus[gpu];
        Json entry = {{"index", info.index},
                      {"name", info.name},
                      {"uuid", string_or_null(info.uuid)},
                      {"pci_bus_id", info.pci_bus_id},
                      {"driver", info.driver},
                      {"interface", info.interface},
                      {"shared", info.shared},
                      {"in_package", info.in_package}};
        if (gpu < figures.gpus.size()) {
            entry = gpu_figures_json(figures.gpus[gpu], std::move(entry));
        }
        list.push_back(std::move(entry));
    }
    return list;
}

Json run_json(const SeriesContext& context, const RecordedRun& run)
{
    const RunFigures& figures = run.figures;
    return {
        {"number", figures.number},
        {"warmup", figures.warmup},
        {"counted", !figures.warmup && !figures.stopped},
        {"start_time", iso8601_utc(figures.started_utc)},
        {"exit_code", figures.exit_code},
        {"time_s", figures.time_s},
        {"trace", trace_json(context, figures)},
        {"gpu_trace", gpu_trace_json(context, figures)},
        {"total", domains_json(context, run.energies.total_j, figures.time_s, Json::object())},
        {"packages", packages_json(context, run)},
        {"gpus", run_gpus_json(context, figures)},
        {"energy_with_gpus_j", number_or_null(energy_with_gpus_j(figures))},
        {"energy_above_idle_j", number_or_null(figures.energy_above_idle_j)},
        {"longest_interval_s", figures.longest_interval_s},
        {"energy_may_be_lost", figures.energy_may_be_lost},
    };
}

Json description_json(const Description& d)
{
    // A series of one run has no spread: NaN, which is written as null.
    return {{"count", d.count},      {"mean", d.mean}, {"standard_deviation", d.standard_deviation},
            {"min", d.min},          {"max", d.max},   {"ci95_low", d.ci_low},
            {"ci95_high", d.ci_high}};
}

Json statistics_json(const SeriesStatistics& statistics, const SeriesContext& context)
{
    Json gpus = Json::array();
    for (std::size_t gpu = 0; gpu < statistics.gpu_energy_j.size() && gpu < context.gpus.size();
         ++gpu) {
        gpus.push_back({{"index", context.gpus[gpu].index},
                        {"energy_j", description_json(statistics.gpu_energy_j[gpu])}});
    }
    static const char* const ends[] = {nullptr, "failure", "signal", "register"};
    const char* const stopped_by = ends[static_cast<int>(statistics.end)];
    const char* const signal_name =
        statistics.end == SeriesEnd::interrupted ? sigabbrev_np(statistics.ending_signal) : nullptr;
    return {
        {"runs_planned", statistics.planned},
        {"runs_counted", statistics.energy_j.count},
        {"complete", statistics.end == SeriesEnd::complete},
        {"stopped_by", stopped_by != nullptr ? Json(stopped_by) : Json(nullptr)},
        {"signal", signal_name != nullptr ? Json(std::string("SIG") + signal_name) : Json(nullptr)},
        {"energy_j", description_json(statistics.energy_j)},
        {"average_power_w", description_json(statistics.average_power_w)},
        {"time_s", description_json(statistics.time_s)},
        {"energy_above_idle_j", statistics.energy_above_idle_j
                                    ? description_json(*statistics.energy_above_idle_j)
                                    : Json(nullptr)},
        {"gpus", std::move(gpus)},
        {"energy_with_gpus_j", statistics.energy_with_gpus_j
                                   ? description_json(*statistics.energy_with_gpus_j)
                                   : Json(nullptr)},
    };
}

Json idle_json(const IdleFigures& idle)
{
    return {{"energy_j", idle.energy_j},
            {"average_power_w", idle.average_power_w},
            {"time_s", idle.time_s}};
}

// A GPU's idle figures as the package's are written: the time its readings cover.
Json gpu_idle_json(const GpuFigures& idle)
{
    return {{"energy_j", idle.energy_j},
            {"average_power_w", idle.covered_s > 0 ? Json(idle.average_power_w) : Json(nullptr)},
            {"time_s", idle.covered_s}};
}

Json baseline_gpus_json(const Baseline& baseline, const SeriesContext& context)
{
    Json list = Json::array();
    for (std::size_t gpu = 0; gpu < baseline.gpus_before.size() && gpu < context.gpus.size();
         ++gpu) {
        const GpuFigures& before = baseline.gpus_before[gpu];
        list.push_back(
            {{"index", context.gpus[gpu].index},
             {"idle_power_w", before.covered_s > 0 ? Json(before.average_power_w) : Json(nullptr)},
             {"whole", !before.partial},
             {"before", gpu_idle_json(before)},
             {"after", gpu < baseline.gpus_after.size() ? gpu_idle_json(baseline.gpus_after[gpu])
                                                        : Json(nullptr)}});
    }
    return list;
}

Json baseline_json(const std::optional<Baseline>& baseline, double seconds,
                   const SeriesContext& context)
{
    if (!baseline) {
        return nullptr;
    }
    return {{"seconds", seconds},
            {"idle_power_w", baseline->before.average_power_w},
            {"before", idle_json(baseline->before)},
            {"after", baseline->after ? idle_json(*baseline->after) : Json(nullptr)},
            {"change", number_or_null(idle_change(*baseline))},
            {"gpus", baseline_gpus_json(*baseline, context)}};
}

Json slurm_json(const std::optional<SlurmRecord>& slurm)
{
    if (!slurm) {
        return nullptr;
    }
    const Json cpus_of_job =
        slurm->node_cpus_of_job ? Json(*slurm->node_cpus_of_job) : Json(nullptr);
    const Json whole_node = slurm->node_cpus_of_job
                                ? Json(*slurm->node_cpus_of_job >= slurm->node_cpus_online)
                                : Json(nullptr);
    return {{"node", slurm->node},
            {"job_id", slurm->job_id},
            {"step_id", slurm->step_id},
            {"step_node_list", string_or_null(slurm->step_node_list)},
            {"step_nodes", slurm->step_nodes},
            {"step_tasks", slurm->step_tasks},
            {"node_tasks", slurm->node_tasks},
            {"node_tasks_measured", slurm->node_tasks_measured},
            {"node_cpus_of_job", cpus_of_job},
            {"node_cpus_online", slurm->node_cpus_online},
            {"whole_node", whole_node}};
}

// The run whose figures stand at the top: the last counted one, or the last of all when none
// counts (a single run that was interrupted, a series that failed at once).
const RecordedRun& top_run(const SeriesRecord& series)
{
    for (auto run = series.runs.rbegin(); run != series.runs.rend(); ++run) {
        if (!run->figures.warmup && !run->figures.stopped) {
            return *run;
        }
    }
    return series.runs.back();
}

// A command that ran with nothing to measure it: the run's own fields, every energy null, no
// trace, no runs and no statistics.
Json unmeasured_json(const SeriesRecord& series)
{
    const UnmeasuredRun& run = *series.unmeasured;
    SeriesContext nothing_measured;  // every domain absent: every energy null
    return {
        {"schema_version", schema_version},
        {"wattrun_version", WATTRUN_VERSION},
        {"measured", false},
        {"unmeasured_reason", run.reason},
        {"command", run.command},
        {"start_time", iso8601_utc(run.started_utc)},
        {"exit_code", run.exit_code},
        {"time_s", run.time_s},
        {"interval_ms", run.interval_ms},
        {"trace", nullptr},
        {"gpu_trace", nullptr},
        {"processor", processor_json(run.processor)},
        {"source", nullptr},
        {"total", domains_json(nothing_measured, {}, run.time_s, Json::object())},
        {"packages", Json::array()},
        {"gpus", Json::array()},
        {"energy_with_gpus_j", nullptr},
        {"warnings", series.warnings},
        {"runs", Json::array()},
        {"statistics", nullptr},
        {"baseline", nullptr},
        {"slurm", slurm_json(series.slurm)},
    };
}

constexpr int json_indent = 2;

// The document's text as nlohmann writes it; arguments need not be UTF-8: what is not is
// replaced, rather than failing the whole result.
std::string json_text(const Json& value)
{
    return value.dump(json_indent, ' ', false, Json::error_handler_t::replace);
}

// Appends the text of the runs array as it stands at the top level of the document, one run
// formatted at a time (a series of a million runs would otherwise hold a tree of a few kilobytes
// for each run at once, where its text is one), and room for `after` more characters.
void append_runs(const SeriesRecord& series, std::size_t after, std::string& text)
{
    if (series.runs.empty()) {
        text.append("[]");
        return;
    }
    const std::string element_indent(2 * json_indent, ' ');  // an element of a top-level array
    text.append("[");
    for (const RecordedRun& run : series.runs) {
        text.append(&run == &series.runs.front() ? "\n" : ",\n").append(element_indent);
        const std::string element = json_text(run_json(series.context, run));
        if (&run == &series.runs.front()) {
            // Every run's text is about as long as the first's: one allocation for all.
            const auto lines =
                static_cast<std::size_t>(std::count(element.begin(), element.end(), '\n'));
            const std::size_t each = element.size() + (lines + 1) * element_indent.size() + 2;
            text.reserve(text.size() + (each + each / 8) * series.runs.size() + after);
        }
        // A line end in the text of a run is between its members (a string's is written \n).
        for (const char c : element) {
            text.push_back(c);
            if (c == '\n') {
                text.append(element_indent);
            }
        }
    }
    text.append("\n").append(json_indent, ' ').append("]");
}

}  // namespace

std::string format_json_result(const SeriesRecord& series)
{
    if (series.unmeasured) {
        return json_text(unmeasured_json(series)) + "\n";
    }
    const SeriesContext& context = series.context;
    const RecordedRun& top = top_run(series);
    const RunFigures& figures = top.figures;
    const Json document = {
        {"schema_version", schema_version},
        {"wattrun_version", WATTRUN_VERSION},
        {"measured", true},
        {"unmeasured_reason", nullptr},
        {"command", context.command},
        {"start_time", iso8601_utc(figures.started_utc)},
        {"exit_code", figures.exit_code},
        {"time_s", figures.time_s},
        {"interval_ms", context.interval_ms},
        {"trace", trace_json(context, figures)},
        {"gpu_trace", gpu_trace_json(context, figures)},
        {"processor", processor_json(context.processor)},
        {"source", context.source},
        {"total", domains_json(context, top.energies.total_j, figures.time_s, Json::object())},
        {"packages", packages_json(context, top)},
        {"gpus", top_gpus_json(context, figures)},
        {"energy_with_gpus_j", number_or_null(energy_with_gpus_j(figures))},
        {"warnings", series.warnings},
        {"runs", Json::array()},
        {"statistics", statistics_json(series.statistics, context)},
        {"baseline", baseline_json(series.baseline, series.baseline_s, context)},
        {"slurm", slurm_json(series.slurm)},
    };
    // The runs go where their empty array stands, in the line of the top-level member "runs",
    // which no string can hold (a string's line ends are written \n).
    const std::string outline = json_text(document);
    const std::string empty_runs = "\n" + std::string(json_indent, ' ') + "\"runs\": []";
    const std::size_t runs_at = outline.find(empty_runs) + empty_runs.size() - 2;
    std::string text(outline, 0, runs_at);
    append_runs(series, outline.size() - runs_at, text);
    text.append(outline, runs_at + 2);
    text.push_back('\n');
    return text;
}

}  // namespace wattrun
