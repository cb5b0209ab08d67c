#include "result_reader.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string_view>

#include "fd.h"
#include "series.h"

namespace wattrun {
namespace {

using Json = nlohmann::json;

// The result layouts this reader knows: 1 is a single run (no "runs"), 2 adds the runs and their
// statistics.
constexpr std::uint64_t oldest_schema_version = 1;
constexpr std::uint64_t newest_schema_version = 2;

std::optional<std::string> read_file(const std::string& path, std::string& error)
{
    const Fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    std::string text;
    char buffer[65536];
    while (fd.valid()) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n > 0) {
            text.append(buffer, static_cast<std::size_t>(n));
        } else if (n == 0) {
            return text;
        } else if (errno != EINTR) {
            break;
        }
    }
    error = "cannot read " + path + ": " + std::strerror(errno);
    return std::nullopt;
}

std::string not_a_result(const std::string& path, const std::string& why)
{
    return path + " is not a wattrun result: " + why;
}

// --- Fields, each checked for what it must hold -------------------------------------------------

// What a field of a result must hold.
enum class Expected {
    object,
    boolean,
    integer,
    integer_or_null,
    boolean_or_null,
    count,  // 0 or more
    count_or_null,
    positive_count,  // 1 or more
    number,          // finite
    number_or_null,
    string,
    string_or_null,
};

const char* expected_text(Expected expected)
{
    switch (expected) {
    case Expected::object:
        return "an object";
    case Expected::boolean:
        return "a boolean";
    case Expected::boolean_or_null:
        return "a boolean or null";
    case Expected::integer:
        return "an integer";
    case Expected::integer_or_null:
        return "an integer or null";
    case Expected::count:
        return "an integer of 0 or more";
    case Expected::count_or_null:
        return "an integer of 0 or more or null";
    case Expected::positive_count:
        return "an integer of 1 or more";
    case Expected::number:
        return "a finite number";
    case Expected::number_or_null:
        return "a finite number or null";
    case Expected::string:
        return "a string";
    case Expected::string_or_null:
        return "a string or null";
    }
    return "";
}

bool is_finite_number(const Json& value)
{
    return value.is_number() && std::isfinite(value.get<double>());
}

bool holds(const Json& value, Expected expected)
{
    switch (expected) {
    case Expected::object:
        return value.is_object();
    case Expected::boolean:
        return value.is_boolean();
    case Expected::boolean_or_null:
        return value.is_null() || value.is_boolean();
    case Expected::integer:
        return value.is_number_integer();
    case Expected::integer_or_null:
        return value.is_null() || value.is_number_integer();
    // The parser keeps integers of 0 and more as unsigned, the negative ones as signed.
    case Expected::count:
        return value.is_number_unsigned();
    case Expected::count_or_null:
        return value.is_null() || value.is_number_unsigned();
    case Expected::positive_count:
        return value.is_number_unsigned() && value.get<std::uint64_t>() >= 1;
    case Expected::number:
        return is_finite_number(value);
    case Expected::number_or_null:
        return value.is_null() || is_finite_number(value);
    case Expected::string:
        return value.is_string();
    case Expected::string_or_null:
        return value.is_null() || value.is_string();
    }
    return false;
}

// A value as a message shows it: a scalar as it is written, a string or a container by its kind.
std::string described(const Json& value)
{
    if (value.is_number()) {
        return is_finite_number(value) ? value.dump() : "infinite";
    }
    if (value.is_string()) {
        return "a string";
    }
    if (value.is_array()) {
        return "an array";
    }
    if (value.is_object()) {
        return "an object";
    }
    return value.dump();  // null, true, false
}

// Whose fields a message names: the document's ("it has no runs", "its statistics.complete") or a
// run's ("run 4 has no time_s", "run 4's counted").
struct Owner {
    std::string name;
    std::string possessive;
};

const Owner the_document{"it", "its"};

Owner run_owner(std::size_t number)
{
    const std::string name = "run " + std::to_string(number);
    return {name, name + "'s"};
}

// The field at the dotted `path` below `object` when it is there and holds what `expected` says;
// otherwise null, and `error` names the file and the field.
const Json* field(const Json& object, std::string_view path, Expected expected, const Owner& owner,
                  const std::string& file, std::string& error)
{
    const Json* at = &object;
    std::size_t name_start = 0;
    for (;;) {
        const std::size_t dot = path.find('.', name_start);
        const auto found = at->find(std::string(path.substr(name_start, dot - name_start)));
        if (found == at->end()) {
            error = not_a_result(file, owner.name + " has no " + std::string(path));
            return nullptr;
        }
        at = &*found;
        if (dot == std::string_view::npos) {
            break;
        }
        if (!at->is_object()) {
            error = not_a_result(file, owner.possessive + " " + std::string(path.substr(0, dot)) +
                                           " is " + described(*at) + ", not an object");
            return nullptr;
        }
        name_start = dot + 1;
    }
    if (!holds(*at, expected)) {
        error = not_a_result(file, owner.possessive + " " + std::string(path) + " is " +
                                       described(*at) + ", not " + expected_text(expected));
        return nullptr;
    }
    return at;
}

// --- A document that does not parse ------------------------------------------------------------

// Follows the parse to where it failed, to name the field whose number does not fit a double
// (1e400): the parser refuses it, though it is valid JSON. Every other failure is text that is
// not JSON (a result cut short, another kind of file).
class OverflowFinder final : public nlohmann::json_sax<Json> {
public:
    // "its statistics.energy_j.mean", "run 2's time_s"; empty when the failure was another.
    [[nodiscard]] const std::string& field() const { return field_; }
    [[nodiscard]] const std::string& number() const { return number_; }

    bool null() override { return value(); }
    bool boolean(bool /*value*/) override { return value(); }
    bool number_integer(number_integer_t /*value*/) override { return value(); }
    bool number_unsigned(number_unsigned_t /*value*/) override { return value(); }
    bool number_float(number_float_t /*value*/, const string_t& /*text*/) override
    {
        return value();
    }
    bool string(string_t& /*value*/) override { return value(); }
    bool binary(binary_t& /*value*/) override { return value(); }
    bool start_object(std::size_t /*elements*/) override { return open(false); }
    bool end_object() override { return close(); }
    bool start_array(std::size_t /*elements*/) override { return open(true); }
    bool end_array() override { return close(); }
    bool key(string_t& name) override
    {
        open_.back().key = name;
        return true;
    }

    bool parse_error(std::size_t /*position*/, const std::string& last_token,
                     const nlohmann::detail::exception& failure) override
    {
        constexpr int number_overflow = 406;  // out_of_range.406 of the JSON library
        if (failure.id == number_overflow) {
            field_ = field_name();
            number_ = last_token;
        }
        return false;
    }

private:
    // An object (the key being read) or an array (the elements begun) the parse is inside.
    struct Open {
        bool array = false;
        std::size_t elements = 0;
        std::string key;
    };

    // A value begins in what is open: in an array, the next element.
    bool value()
    {
        if (!open_.empty() && open_.back().array) {
            ++open_.back().elements;
        }
        return true;
    }
    bool open(bool array)
    {
        value();
        open_.push_back({array, 0, {}});
        return true;
    }
    bool close()
    {
        open_.pop_back();
        return true;
    }

    // The field that failed, as the other messages name it: "run 2's time_s" for a run's,
    // "its statistics.energy_j.mean" for the document's own. Each array's element is the one
    // begun last, except the innermost's, whose failed element never began. Empty for a document
    // that is a number alone.
    [[nodiscard]] std::string field_name() const
    {
        std::string path;
        std::string run;  // "run 2", for a field below an element of the runs
        for (std::size_t depth = 0; depth < open_.size(); ++depth) {
            const Open& at = open_[depth];
            if (!at.array) {
                path += (path.empty() ? "" : ".") + at.key;
                continue;
            }
            const std::size_t index = depth + 1 == open_.size() ? at.elements : at.elements - 1;
            // Appended piece by piece below: g++ 12 at -O3 misreads "[" + std::to_string(...) as
            // an overlapping copy (-Wrestrict).
            if (depth == 1 && path == "runs") {
                run = "run " + std::to_string(index + 1);
                path.clear();
            } else {
                path.append("[").append(std::to_string(index)).append("]");
            }
        }
        if (run.empty()) {
            return path.empty() ? "" : "its " + path;
        }
        // An element of a run that is not an object, as run 2[1], is the run's own.
        return path.empty() || path.starts_with('[') ? run + path : run + "'s " + path;
    }

    std::vector<Open> open_;
    std::string field_;
    std::string number_;
};

std::optional<Json> parse_result(const std::string& text, const std::string& path,
                                 std::string& error)
{
    Json document = Json::parse(text, nullptr, false);
    if (!document.is_discarded()) {
        return document;
    }
    OverflowFinder finder;
    Json::sax_parse(text, &finder);
    if (finder.field().empty()) {
        error = not_a_result(path, "it is not JSON");
    } else {
        error =
            not_a_result(path, finder.field() + " is " + finder.number() + ", not a finite number");
    }
    return std::nullopt;
}

// --- The parts of a result ---------------------------------------------------------------------

// The layout's version, when the document is a result of one this reader knows.
std::optional<std::uint64_t> schema_version_of(const Json& document, const std::string& path,
                                               const char* reader, std::string& error)
{
    if (document.is_object() && document.contains("comparison_version")) {
        error = path +
                " is the result of a comparison (wattrun-compare --run -j), not of a "
                "series: its two series are its a and b";
        return std::nullopt;
    }
    if (!document.is_object() || !document.contains("wattrun_version") ||
        !document.contains("schema_version")) {
        error = not_a_result(path, "it has no wattrun_version and schema_version");
        return std::nullopt;
    }
    const Json* version =
        field(document, "schema_version", Expected::integer, the_document, path, error);
    if (version == nullptr || field(document, "wattrun_version", Expected::string, the_document,
                                    path, error) == nullptr) {
        return std::nullopt;
    }
    const bool positive = version->is_number_unsigned();
    if (positive && version->get<std::uint64_t>() > newest_schema_version) {
        error = path + " is a result of schema version " + version->dump() + ", newer than this " +
                reader + " reads (" + std::to_string(newest_schema_version) + ")";
        return std::nullopt;
    }
    if (!positive || version->get<std::uint64_t>() < oldest_schema_version) {
        error = path + " is a result of schema version " + version->dump() +
                ", which no wattrun writes (this " + reader + " reads versions " +
                std::to_string(oldest_schema_version) + " to " +
                std::to_string(newest_schema_version) + ")";
        return std::nullopt;
    }
    return version->get<std::uint64_t>();
}

// "GenuineIntel 6/94 Intel(R) Core(TM) i7-6700 CPU @ 3.40GHz": who made it, its family and model,
// and the name it gives itself; empty when the result does not know its processor. False with
// `error` set when a field is not what it must be.
bool read_processor(const Json& document, MeasuredSeries& series, std::string& error)
{
    const auto at = [&](const char* name, Expected expected) {
        return field(document, name, expected, the_document, series.path, error);
    };
    const Json* vendor = at("processor.vendor", Expected::string_or_null);
    const Json* family = vendor ? at("processor.family", Expected::integer_or_null) : nullptr;
    const Json* model = family ? at("processor.model", Expected::integer_or_null) : nullptr;
    const Json* name = model ? at("processor.model_name", Expected::string_or_null) : nullptr;
    if (name == nullptr) {
        return false;
    }
    if (vendor->is_string()) {
        const std::string model_name = name->is_string() ? name->get<std::string>() : "";
        series.processor = vendor->get<std::string>() + " " + family->dump() + "/" + model->dump() +
                           " " + model_name;
    }
    return true;
}

// The GPUs measured beside the package, as the result's gpus list names them (none in a result
// of a wattrun without GPUs).
bool read_gpus(const Json& document, MeasuredSeries& series, std::string& error)
{
    const auto gpus = document.find("gpus");
    if (gpus == document.end()) {
        return true;
    }
    if (!gpus->is_array()) {
        error = not_a_result(series.path, "its gpus are not a list");
        return false;
    }
    for (std::size_t i = 0; i < gpus->size(); ++i) {
        const Owner owner{"its gpus[" + std::to_string(i) + "]",
                          "its gpus[" + std::to_string(i) + "]'s"};
        const Json& gpu = (*gpus)[i];
        if (!gpu.is_object()) {
            error =
                not_a_result(series.path, owner.name + " is " + described(gpu) + ", not an object");
            return false;
        }
        const auto at = [&](const char* name, Expected expected) {
            return field(gpu, name, expected, owner, series.path, error);
        };
        const Json* index = at("index", Expected::count);
        const Json* name = index ? at("name", Expected::string) : nullptr;
        const Json* in_package = name ? at("in_package", Expected::boolean) : nullptr;
        if (in_package == nullptr) {
            return false;
        }
        MeasuredGpu measured;
        measured.index = index->get<unsigned>();
        measured.name = name->get<std::string>();
        measured.in_package = in_package->get<bool>();
        series.gpus.push_back(std::move(measured));
    }
    return true;
}

// The GPUs' figures of one counted run into `series`: each GPU's energy where it was read
// whole, and the energy with GPUs where the run has it and every GPU added to it is whole.
bool read_counted_gpus(const Json& run, const Owner& owner, MeasuredSeries& series,
                       std::string& error)
{
    const auto gpus = run.find("gpus");
    if (gpus == run.end() || series.gpus.empty()) {
        return true;
    }
    if (!gpus->is_array() || gpus->size() != series.gpus.size()) {
        error = not_a_result(series.path, owner.possessive + " gpus are not a list of its " +
                                              std::to_string(series.gpus.size()) + " GPUs");
        return false;
    }
    std::vector<GpuFigures> figures(gpus->size());
    for (std::size_t i = 0; i < gpus->size(); ++i) {
        const Owner gpu_owner{owner.possessive + " gpus[" + std::to_string(i) + "]",
                              owner.possessive + " gpus[" + std::to_string(i) + "]'s"};
        const Json& gpu = (*gpus)[i];
        if (!gpu.is_object()) {
            error = not_a_result(series.path,
                                 gpu_owner.name + " is " + described(gpu) + ", not an object");
            return false;
        }
        const auto at = [&](const char* name, Expected expected) {
            return field(gpu, name, expected, gpu_owner, series.path, error);
        };
        const Json* energy_j = at("energy_j", Expected::number);
        const Json* gpu_whole = energy_j ? at("whole", Expected::boolean) : nullptr;
        if (gpu_whole == nullptr) {
            return false;
        }
        figures[i].energy_j = energy_j->get<double>();
        figures[i].partial = !gpu_whole->get<bool>();
        figures[i].in_package = series.gpus[i].in_package;
    }
    const Json* with_gpus_j =
        field(run, "energy_with_gpus_j", Expected::number_or_null, owner, series.path, error);
    if (with_gpus_j == nullptr) {
        return false;
    }
    add_counted_gpus(series, figures,
                     with_gpus_j->is_number() ? std::optional<double>(with_gpus_j->get<double>())
                                              : std::nullopt);
    return true;
}

// The figures of one counted run into `series`; false with `error` set when one is missing or
// not a number.
bool read_counted_run(const Json& run, const Owner& owner, MeasuredSeries& series,
                      std::string& error)
{
    const auto at = [&](const char* name, Expected expected) {
        return field(run, name, expected, owner, series.path, error);
    };
    const Json* energy_j = at("total.package.energy_j", Expected::number);
    const Json* time_s = energy_j ? at("time_s", Expected::number) : nullptr;
    const Json* above_idle_j =
        time_s ? at("energy_above_idle_j", Expected::number_or_null) : nullptr;
    if (above_idle_j == nullptr) {
        return false;
    }
    series.energy_j.push_back(energy_j->get<double>());
    series.time_s.push_back(time_s->get<double>());
    // An average power is figured from the energy and time above; a result without it is read
    // all the same, and its exports have no power.
    const auto total = run.find("total");
    const auto package = total->find("package");
    const auto power_w = package->find("average_power_w");
    if (power_w != package->end() && power_w->is_number()) {
        series.average_power_w.push_back(power_w->get<double>());
    }
    if (!above_idle_j->is_null()) {
        series.energy_above_idle_j.push_back(above_idle_j->get<double>());
    }
    return read_counted_gpus(run, owner, series, error);
}

// The counted runs into `series`; false with `error` set when a run is not what it must be.
bool read_runs(const Json& document, MeasuredSeries& series, std::string& error)
{
    const auto runs = document.find("runs");
    if (runs == document.end()) {
        error = not_a_result(series.path, "it has no runs");
        return false;
    }
    if (!runs->is_array()) {
        error = not_a_result(series.path, "its runs are not a list");
        return false;
    }
    std::size_t number = 0;
    for (const Json& run : *runs) {
        const Owner owner = run_owner(++number);
        if (!run.is_object()) {
            error =
                not_a_result(series.path, owner.name + " is " + described(run) + ", not an object");
            return false;
        }
        const Json* counted = field(run, "counted", Expected::boolean, owner, series.path, error);
        if (counted == nullptr) {
            return false;
        }
        if (counted->get<bool>() && !read_counted_run(run, owner, series, error)) {
            return false;
        }
    }
    keep_figures_of_every_run(series);
    return true;
}

// How the series ended into `series`; false with `error` set when a field is not what it must be,
// or the statistics count other runs than those marked counted.
bool read_ending(const Json& document, MeasuredSeries& series, std::string& error)
{
    const auto at = [&](const char* name, Expected expected) {
        return field(document, name, expected, the_document, series.path, error);
    };
    const Json* planned = at("statistics.runs_planned", Expected::positive_count);
    const Json* counted = planned ? at("statistics.runs_counted", Expected::count) : nullptr;
    const Json* complete = counted ? at("statistics.complete", Expected::boolean) : nullptr;
    const Json* stopped_by =
        complete ? at("statistics.stopped_by", Expected::string_or_null) : nullptr;
    const Json* signal = stopped_by ? at("statistics.signal", Expected::string_or_null) : nullptr;
    if (signal == nullptr) {
        return false;
    }
    if (counted->get<std::uint64_t>() != series.energy_j.size()) {
        error = not_a_result(series.path, "its statistics.runs_counted is " + counted->dump() +
                                              ", but " + std::to_string(series.energy_j.size()) +
                                              " of its runs are counted");
        return false;
    }
    series.runs_planned = planned->get<std::size_t>();
    series.complete = complete->get<bool>();
    if (stopped_by->is_string()) {
        series.stopped_by = stopped_by->get<std::string>();
    }
    if (signal->is_string()) {
        series.signal = signal->get<std::string>();
    }
    return true;
}

// Each GPU's idle power over the baseline, before the runs or `after` them, as the GPU figures
// that idle_power_with_gpus_w takes; false with `error` set when one is not what wattrun writes.
bool read_idle_gpus(const Json& gpus, bool after, const MeasuredSeries& series,
                    std::vector<GpuFigures>& idle, std::string& error)
{
    for (std::size_t i = 0; i < gpus.size(); ++i) {
        const std::string name = "baseline.gpus[" + std::to_string(i) + "]";
        const Owner owner{"its " + name, "its " + name + "'s"};
        if (!gpus[i].is_object()) {
            error = not_a_result(series.path,
                                 owner.name + " is " + described(gpus[i]) + ", not an object");
            return false;
        }
        GpuFigures figures;
        figures.in_package = series.gpus[i].in_package;
        const auto phase = gpus[i].find(after ? "after" : "before");
        if (phase != gpus[i].end() && !phase->is_null()) {
            const std::string phase_name = after ? "after" : "before";
            const Json* power_w = field(gpus[i], phase_name + ".average_power_w",
                                        Expected::number_or_null, owner, series.path, error);
            const Json* time_s = power_w ? field(gpus[i], phase_name + ".time_s", Expected::number,
                                                 owner, series.path, error)
                                         : nullptr;
            if (time_s == nullptr) {
                return false;
            }
            figures.average_power_w = power_w->is_number() ? power_w->get<double>() : NAN;
            figures.covered_s = time_s->get<double>();
        }
        idle.push_back(figures);
    }
    return true;
}

// The idle powers with GPUs into `series`, where it measured GPUs and its baseline has them.
bool read_baseline_gpus(const Json& baseline, MeasuredSeries& series, std::string& error)
{
    const auto gpus = baseline.find("gpus");
    if (gpus == baseline.end() || series.gpus.empty()) {
        return true;
    }
    if (!gpus->is_array() || gpus->size() != series.gpus.size()) {
        error = not_a_result(series.path, "its baseline.gpus are not a list of its " +
                                              std::to_string(series.gpus.size()) + " GPUs");
        return false;
    }
    std::vector<GpuFigures> before;
    std::vector<GpuFigures> after;
    if (!read_idle_gpus(*gpus, false, series, before, error) ||
        !read_idle_gpus(*gpus, true, series, after, error)) {
        return false;
    }
    series.idle_power_with_gpus_w =
        idle_power_with_gpus_w(series.idle_power_w.value_or(NAN), before);
    series.idle_power_with_gpus_after_w =
        idle_power_with_gpus_w(series.idle_power_after_w.value_or(NAN), after);
    return true;
}

// The idle powers of the baseline into `series`, when the result has one (an object: -b); false
// with `error` set when they are not numbers.
bool read_baseline(const Json& document, MeasuredSeries& series, std::string& error)
{
    const auto baseline = document.find("baseline");
    if (baseline == document.end() || baseline->is_null()) {
        return true;
    }
    const auto at = [&](const char* name, Expected expected) {
        return field(document, name, expected, the_document, series.path, error);
    };
    if (!baseline->is_object()) {
        error = not_a_result(series.path,
                             "its baseline is " + described(*baseline) + ", not an object or null");
        return false;
    }
    const Json* before = at("baseline.before", Expected::object);
    const Json* idle_w =
        before ? at("baseline.before.average_power_w", Expected::number_or_null) : nullptr;
    if (idle_w == nullptr) {
        return false;
    }
    if (idle_w->is_number()) {
        series.idle_power_w = idle_w->get<double>();
    }
    const auto after = baseline->find("after");
    if (after != baseline->end() && !after->is_null()) {
        const Json* after_w = at("baseline.after.average_power_w", Expected::number_or_null);
        if (after_w == nullptr) {
            return false;
        }
        if (after_w->is_number()) {
            series.idle_power_after_w = after_w->get<double>();
        }
    }
    return read_baseline_gpus(*baseline, series, error);
}

// The Slurm job step into `series`, when the result has one; false with `error` set when a field
// is not what it must be.
bool read_slurm(const Json& document, MeasuredSeries& series, std::string& error)
{
    const auto slurm = document.find("slurm");
    if (slurm == document.end() || slurm->is_null()) {
        return true;
    }
    const auto at = [&](const char* name, Expected expected) {
        return field(document, name, expected, the_document, series.path, error);
    };
    const Json* node = at("slurm.node", Expected::string);
    const Json* job = node ? at("slurm.job_id", Expected::count) : nullptr;
    const Json* step = job ? at("slurm.step_id", Expected::count) : nullptr;
    const Json* list = step ? at("slurm.step_node_list", Expected::string_or_null) : nullptr;
    const Json* nodes = list ? at("slurm.step_nodes", Expected::positive_count) : nullptr;
    const Json* tasks = nodes ? at("slurm.step_tasks", Expected::positive_count) : nullptr;
    const Json* node_tasks = tasks ? at("slurm.node_tasks", Expected::positive_count) : nullptr;
    const Json* measured = node_tasks ? at("slurm.node_tasks_measured", Expected::count) : nullptr;
    const Json* cpus_of_job =
        measured ? at("slurm.node_cpus_of_job", Expected::count_or_null) : nullptr;
    const Json* online = cpus_of_job ? at("slurm.node_cpus_online", Expected::count) : nullptr;
    const Json* whole = online ? at("slurm.whole_node", Expected::boolean_or_null) : nullptr;
    if (whole == nullptr) {
        return false;
    }
    NodeOfStep of_step;
    of_step.node = node->get<std::string>();
    of_step.job_id = job->get<std::uint64_t>();
    of_step.step_id = step->get<std::uint64_t>();
    of_step.step_node_list = list->is_string() ? list->get<std::string>() : "";
    of_step.step_nodes = nodes->get<std::size_t>();
    of_step.step_tasks = tasks->get<std::size_t>();
    of_step.node_tasks = node_tasks->get<std::size_t>();
    of_step.node_tasks_measured = measured->get<std::size_t>();
    if (!cpus_of_job->is_null()) {
        of_step.node_cpus_of_job = cpus_of_job->get<std::size_t>();
    }
    of_step.node_cpus_online = online->get<std::size_t>();
    if (!whole->is_null()) {
        of_step.whole_node = whole->get<bool>();
    }
    series.slurm = of_step;
    return true;
}

// A result of a command run unmeasured (--unmeasurable=run) says "measured": false, and why; a
// result without the field is a measurement.
std::optional<std::string> unmeasured_reason(const Json& document)
{
    const auto measured = document.find("measured");
    if (measured == document.end() || *measured != false) {
        return std::nullopt;
    }
    const auto reason = document.find("unmeasured_reason");
    return reason != document.end() && reason->is_string() ? reason->get<std::string>()
                                                           : std::string("no reason given");
}

}  // namespace

void add_counted_gpus(MeasuredSeries& series, const std::vector<GpuFigures>& gpus,
                      std::optional<double> with_gpus_j)
{
    bool whole = true;
    for (std::size_t i = 0; i < gpus.size() && i < series.gpus.size(); ++i) {
        MeasuredGpu& measured = series.gpus[i];
        if (gpus[i].partial) {
            measured.partial = true;
            whole = whole && measured.in_package;
        } else {
            measured.energy_j.push_back(gpus[i].energy_j);
        }
    }
    if (with_gpus_j && whole) {
        series.energy_with_gpus_j.push_back(*with_gpus_j);
    }
}

void keep_figures_of_every_run(MeasuredSeries& series)
{
    for (std::vector<double>* figures :
         {&series.energy_above_idle_j, &series.average_power_w, &series.energy_with_gpus_j}) {
        if (figures->size() != series.energy_j.size()) {
            figures->clear();
        }
    }
}

std::optional<MeasuredSeries> read_result(const std::string& path, const char* reader,
                                          std::string& error)
{
    const std::optional<std::string> text = read_file(path, error);
    const std::optional<Json> document = text ? parse_result(*text, path, error) : std::nullopt;
    const std::optional<std::uint64_t> version =
        document ? schema_version_of(*document, path, reader, error) : std::nullopt;
    if (!version) {
        return std::nullopt;
    }
    MeasuredSeries series;
    series.path = path;
    series.schema_version = *version;
    series.unmeasured_reason = unmeasured_reason(*document);
    if (*version == 1 || series.unmeasured_reason) {
        return series;
    }
    if (!read_processor(*document, series, error) || !read_gpus(*document, series, error) ||
        !read_runs(*document, series, error) || !read_ending(*document, series, error) ||
        !read_baseline(*document, series, error) || !read_slurm(*document, series, error)) {
        return std::nullopt;
    }
    return series;
}

}  // namespace wattrun
