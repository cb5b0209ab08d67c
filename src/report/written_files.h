// Every file a run or a comparison writes must be a file of its own: a result or an export that
// is one of the traces, or one of each other, would be renamed over the other at the end, and one
// of the two would be lost. The names are compared as files, however they are spelled (./a.json
// and a.json are one; so are a link and its target, and two hard links), before anything runs.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "exporters.h"

namespace wattrun {

// A result or an export, and the option that names it ("--json (-j)", "--export-bmf").
struct WrittenFile {
    std::string option;
    const char* path = nullptr;
};

// The result at `json_path` (-j; null for none) and each of `exports`, each with its option.
std::vector<WrittenFile> written_files(const char* json_path,
                                       std::span<const ExportRequest> exports);

// The traces of a run or a series, named after `path` (run_trace_path): the path itself for a
// single run, else a trace for each of `runs` counted runs and `warmups` warm-ups; and with
// `gpus`, the GPU trace beside each (gpu_trace_path), which is written only where GPUs are
// measured, known once they are opened: its name is kept free wherever a GPU may be.
struct TraceNames {
    std::string path;
    std::size_t runs = 1;
    std::size_t warmups = 0;
    bool single_run = true;
    bool gpus = true;
};

// The first of `files` that one of the `results` read takes (wattrun-compare's and wattrun-sum's,
// which a file written over would lose), or a trace of `traces`, or a file before it, as the line
// that says so without the program's name: "option --json (-j) needs a file other than the runs'
// traces, not 't-1.csv' (run 1's trace is t-1.csv)"; nullopt when they are all apart.
std::optional<std::string> file_taken(std::span<const WrittenFile> files,
                                      std::span<const TraceNames> traces,
                                      std::span<const std::string> results = {});

}  // namespace wattrun
