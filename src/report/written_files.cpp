#include "written_files.h"

#include <dirent.h>

#include "series.h"
#include "write_target.h"

namespace wattrun {
namespace {

const char* const no_gpu_hint = "; --gpu=none measures none)";

bool in_series(const TraceNames& traces, const std::optional<TraceOwner>& owner)
{
    return owner && owner->number <= (owner->warmup ? traces.warmups : traces.runs);
}

std::string trace_of(const TraceNames& traces, const TraceOwner& owner)
{
    RunFigures run;
    run.warmup = owner.warmup;
    run.number = static_cast<int>(owner.number);
    return run_trace_path(traces.path, run, false);
}

// "run 2's", "warm-up 1's".
std::string owner_text(const TraceOwner& owner)
{
    return std::string(owner.warmup ? "warm-up " : "run ") + std::to_string(owner.number) + "'s";
}

// Which run of the series writes its trace at `target`: by its name where the two share a
// directory, else by a trace of that name that is already there and is the same file (a link, a
// hard link).
std::optional<TraceOwner> run_writing(const TraceNames& traces, const WriteTarget& target)
{
    const std::string name = absolute_path_of(target.path);
    if (directory_of(name) == directory_of(absolute_path_of(traces.path))) {
        const std::optional<TraceOwner> owner = run_of_trace_name(file_name_of(name), traces.path);
        if (in_series(traces, owner)) {
            return owner;
        }
    }
    const std::string directory = directory_of(traces.path);
    const OpenDirectory entries(opendir(directory.c_str()));
    if (!entries) {
        return std::nullopt;
    }
    while (const struct dirent* entry = readdir(entries.get())) {
        const std::optional<TraceOwner> owner = run_of_trace_name(entry->d_name, traces.path);
        if (in_series(traces, owner) &&
            same_file(target, write_target_of(directory + "/" + entry->d_name))) {
            return owner;
        }
    }
    return std::nullopt;
}

// Which run of the series writes its GPU trace at `target`, by its name.
std::optional<TraceOwner> run_writing_gpus(const TraceNames& traces, const WriteTarget& target)
{
    const std::string name = absolute_path_of(target.path);
    if (directory_of(name) != directory_of(absolute_path_of(traces.path))) {
        return std::nullopt;
    }
    const std::optional<std::string> trace = trace_of_gpu_trace_name(file_name_of(name));
    const std::optional<TraceOwner> owner =
        trace ? run_of_trace_name(*trace, traces.path) : std::nullopt;
    return in_series(traces, owner) ? owner : std::nullopt;
}

// What of `traces` the file at `path` is, completing "needs a file other than ...": "the trace,
// not 'rapl.csv'", "the runs' traces, not 't-1.csv' (run 1's trace is t-1.csv)", the same of the
// GPU traces; nullopt when it is none of them.
std::optional<std::string> trace_at(const TraceNames& traces, const char* path)
{
    const WriteTarget target = write_target_of(path);
    const std::string given = std::string("'") + path + "'";
    if (runs_share_trace(traces.path, traces.single_run)) {
        if (same_file(target, write_target_of(traces.path))) {
            return "the trace, not " + given;
        }
        const std::optional<std::string> gpu_trace =
            traces.gpus ? gpu_trace_path(traces.path) : std::nullopt;
        if (gpu_trace && same_file(target, write_target_of(*gpu_trace))) {
            return "the GPU trace, not " + given + " (the GPUs' powers go there" + no_gpu_hint;
        }
        return std::nullopt;
    }
    if (const std::optional<TraceOwner> owner = run_writing(traces, target)) {
        return "the runs' traces, not " + given + " (" + owner_text(*owner) + " trace is " +
               trace_of(traces, *owner) + ")";
    }
    if (traces.gpus) {
        if (const std::optional<TraceOwner> owner = run_writing_gpus(traces, target)) {
            return "the runs' GPU traces, not " + given + " (" + owner_text(*owner) +
                   " GPU trace is " + *gpu_trace_path(trace_of(traces, *owner)) + no_gpu_hint;
        }
    }
    return std::nullopt;
}

}  // namespace

std::vector<WrittenFile> written_files(const char* json_path,
                                       std::span<const ExportRequest> exports)
{
    std::vector<WrittenFile> files;
    if (json_path != nullptr) {
        files.push_back({"--json (-j)", json_path});
    }
    for (const ExportRequest& request : exports) {
        files.push_back({"--export-" + std::string(request.format->name), request.path});
    }
    return files;
}

std::optional<std::string> file_taken(std::span<const WrittenFile> files,
                                      std::span<const TraceNames> traces,
                                      std::span<const std::string> results)
{
    for (std::size_t i = 0; i < files.size(); ++i) {
        const std::string needs = "option " + files[i].option + " needs a file other than ";
        const WriteTarget target = write_target_of(files[i].path);
        for (const std::string& result : results) {
            if (same_file(target, write_target_of(result))) {
                return needs + "the results, not '" + files[i].path + "'";
            }
        }
        for (const TraceNames& names : traces) {
            if (const std::optional<std::string> trace = trace_at(names, files[i].path)) {
                return needs + *trace;
            }
        }
        for (std::size_t j = 0; j < i; ++j) {
            if (same_file(target, write_target_of(files[j].path))) {
                return needs + "that of " + files[j].option + ", not '" + files[i].path + "'";
            }
        }
    }
    return std::nullopt;
}

}  // namespace wattrun
