#include "json_result.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <signal.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>

#include "fd.h"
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

Json domain_json(const DomainFigures& figures)
{
    return {{"energy_j", number_or_null(figures.energy_j)},
            {"average_power_w", number_or_null(figures.average_power_w)}};
}

Json domains_json(const DomainSet& domains, Json into)
{
    into["package"] = domain_json(domains.package);
    into["cores"] = domain_json(domains.cores);
    into["uncore"] = domain_json(domains.uncore);
    into["memory"] = domain_json(domains.memory);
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

std::string directory_of(const std::string& path)
{
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) {
        return ".";
    }
    return slash == 0 ? "/" : path.substr(0, slash);
}

bool write_all(int fd, const std::string& text)
{
    std::size_t written = 0;
    while (written < text.size()) {
        const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            if (n == 0) {
                errno = EIO;
            }
            return false;
        }
        written += static_cast<std::size_t>(n);
    }
    return true;
}

// The mode a plain new file gets: 0666 less the umask (mkstemp's own 0600 would hide the result
// from the user's other tools).
mode_t new_file_mode()
{
    const mode_t mask = umask(0);
    umask(mask);
    return 0666 & ~mask;
}

// What every result has, whatever the source: the command, its times and exit code, the
// processor, the run's settings and its warnings.
RunResult run_result(const ResultSettings& settings, const struct timespec& started_utc, int exit_code,
                     std::size_t trace_rows, const Warnings& warnings)
{
    RunResult result;
    for (char* const* word = settings.command; *word != nullptr; ++word) {
        result.command.emplace_back(*word);
    }
    result.started_utc = started_utc;
    result.exit_code = exit_code;
    result.processor = *settings.processor;
    result.interval_ms = settings.interval_ms;
    result.trace_rows = trace_rows;
    result.warnings = warnings.lines;
    return result;
}

}  // namespace

// The whole machine's sums, then each package alone; a domain the meter has no counter for (with
// the msr device, the uncore too, which it never reads) stays null.
RunResult measured_run(const Meter& meter, const ResultSettings& settings,
                       const struct timespec& started_utc, int exit_code, std::size_t trace_rows,
                       const Warnings& warnings)
{
    RunResult result = run_result(settings, started_utc, exit_code, trace_rows, warnings);
    result.source = source_name(meter.kind());
    result.time_s = meter.total_time();
    const auto figures = [&meter, &result](Domain domain, double energy_j) {
        return meter.has_domain(domain) ? DomainFigures{energy_j, energy_j / result.time_s}
                                        : DomainFigures{};
    };
    const auto set_of = [&figures](const auto& energy_of) {
        return DomainSet{figures(Domain::package, energy_of(Domain::package)),
                         figures(Domain::cores, energy_of(Domain::cores)),
                         figures(Domain::uncore, energy_of(Domain::uncore)),
                         figures(Domain::memory, energy_of(Domain::memory))};
    };
    result.total = set_of([&meter](Domain domain) { return meter.total_energy(domain); });
    for (std::size_t package = 0; package < meter.package_count(); ++package) {
        result.packages.push_back({meter.package_id(package), set_of([&meter, package](Domain d) {
                                       return meter.package_total_energy(package, d);
                                   })});
    }
    return result;
}

namespace {

Json packages_json(const std::vector<PackageResult>& packages)
{
    Json list = Json::array();
    for (const PackageResult& package : packages) {
        list.push_back(domains_json(package.domains, {{"id", package.id}}));
    }
    return list;
}

Json run_json(const RecordedRun& run)
{
    const RunFigures& figures = run.figures;
    return {
        {"number", figures.number},
        {"warmup", figures.warmup},
        {"counted", !figures.warmup && !figures.stopped},
        {"start_time", iso8601_utc(run.result.started_utc)},
        {"exit_code", run.result.exit_code},
        {"time_s", run.result.time_s},
        {"trace", {{"path", run.result.trace_path}, {"rows", run.result.trace_rows}}},
        {"total", domains_json(run.result.total, Json::object())},
        {"packages", packages_json(run.result.packages)},
        {"energy_above_idle_j", number_or_null(figures.energy_above_idle_j)},
        {"longest_interval_s", figures.longest_interval_s},
        {"energy_may_be_lost", figures.energy_may_be_lost},
    };
}

Json description_json(const Description& d)
{
    // A series of one run has no spread: NaN, which is written as null.
    return {{"count", d.count},
            {"mean", d.mean},
            {"standard_deviation", d.standard_deviation},
            {"min", d.min},
            {"max", d.max},
            {"ci95_low", d.ci_low},
            {"ci95_high", d.ci_high}};
}

Json statistics_json(const SeriesStatistics& statistics)
{
    static const char* const ends[] = {nullptr, "failure", "signal", "register"};
    const char* const stopped_by = ends[static_cast<int>(statistics.end)];
    const char* const signal_name = statistics.end == SeriesEnd::interrupted
                                        ? sigabbrev_np(statistics.ending_signal)
                                        : nullptr;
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
    };
}

Json idle_json(const IdleFigures& idle)
{
    return {{"energy_j", idle.energy_j},
            {"average_power_w", idle.average_power_w},
            {"time_s", idle.time_s}};
}

Json baseline_json(const std::optional<Baseline>& baseline, double seconds)
{
    if (!baseline) {
        return nullptr;
    }
    return {{"seconds", seconds},
            {"idle_power_w", baseline->before.average_power_w},
            {"before", idle_json(baseline->before)},
            {"after", baseline->after ? idle_json(*baseline->after) : Json(nullptr)},
            {"change", number_or_null(idle_change(*baseline))}};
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

}  // namespace

std::string format_json_result(const SeriesRecord& series)
{
    const RunResult& result = top_run(series).result;
    Json runs = Json::array();
    for (const RecordedRun& run : series.runs) {
        runs.push_back(run_json(run));
    }
    const Json document = {
        {"schema_version", schema_version},
        {"wattrun_version", WATTRUN_VERSION},
        {"command", result.command},
        {"start_time", iso8601_utc(result.started_utc)},
        {"exit_code", result.exit_code},
        {"time_s", result.time_s},
        {"interval_ms", result.interval_ms},
        {"trace", {{"path", result.trace_path}, {"rows", result.trace_rows}}},
        {"processor", processor_json(result.processor)},
        {"source", result.source},
        {"total", domains_json(result.total, Json::object())},
        {"packages", packages_json(result.packages)},
        {"warnings", series.warnings},
        {"runs", runs},
        {"statistics", statistics_json(series.statistics)},
        {"baseline", baseline_json(series.baseline, series.baseline_s)},
    };
    // Arguments need not be UTF-8: replace what is not, rather than fail the whole result.
    return document.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
}

bool can_write_result_at(const char* path)
{
    struct stat info {};
    if (stat(path, &info) == 0 && S_ISDIR(info.st_mode)) {
        errno = EISDIR;
        return false;
    }
    return access(directory_of(path).c_str(), W_OK | X_OK) == 0;
}

bool write_json_result(const char* path, const SeriesRecord& series)
{
    return write_json_document(path, format_json_result(series));
}

bool write_json_document(const char* path, const std::string& document)
{
    const std::string target(path);
    const auto slash = target.rfind('/');
    const std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
    std::string temporary = directory_of(target) + "/." + base + ".XXXXXX";
    const Fd file(mkostemp(temporary.data(), O_CLOEXEC));
    if (!file.valid()) {
        return false;
    }
    const bool written = fchmod(file.get(), new_file_mode()) == 0 &&
                         write_all(file.get(), document) &&
                         fsync(file.get()) == 0 && rename(temporary.c_str(), path) == 0;
    if (!written) {
        const int write_errno = errno;
        unlink(temporary.c_str());
        errno = write_errno;
    }
    return written;
}

}  // namespace wattrun
