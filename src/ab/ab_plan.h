// What a comparison by running (wattrun-compare --run) is asked to do: two commands, how many
// runs of each and in what order, the idle machine around them and the cool-down before each run,
// and how the verdict is read and acted on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "energy_source.h"
#include "exporters.h"
#include "gpu_selection.h"
#include "idle_watch.h"
#include "order.h"
#include "verdict.h"

namespace wattrun {

// One of the two commands: as given, and the words it runs as.
struct AbCommand {
    std::string text;                // 'make -j8', as the command line gave it
    std::vector<std::string> words;  // split as a shell would, or sh -c TEXT with --shell
};

struct AbPlan {
    AbCommand a;
    AbCommand b;
    std::size_t runs = 10;    // -r: counted runs of each, one of each a round
    std::size_t warmups = 1;  // --warmup: rounds before those, measured and not counted
    double baseline_s = 5;    // -b: the idle machine before the first run and after the last
    int interval_ms = 100;    // -i
    std::string trace_prefix = "rapl";  // -o: PREFIX-a-1.csv, PREFIX-b-warmup-1.csv ...
    const char* json_path = nullptr;    // -j
    bool quiet = false;                 // -q: the verdict alone on standard output
    bool ignore_failure = false;        // --ignore-failure: a failed run is counted, not the end
    std::optional<SourceKind> source;   // --source; nullopt for auto
    // --gpu: the GPUs measured beside the package, opened once privilege is dropped, as wattrun
    // opens them; where both commands have them whole, the verdict is on the energy with GPUs.
    GpuRequest gpu;
    RunOrder order = RunOrder::random;
    std::optional<std::uint32_t> seed;  // --seed; drawn afresh when not given
    CooldownSettings cooldown;
    double threshold = default_threshold;  // --threshold, a fraction
    FailOn fail_on = FailOn::never;
    std::vector<ExportRequest> exports;  // --export-FORMAT=FILE, in the order given
    const char* name = nullptr;          // --name; null for the commands themselves
};

// What a side's traces are named after: PREFIX-a.csv (`letter` 'a' or 'b'), whose run 1 writes
// PREFIX-a-1.csv and warm-up 1 PREFIX-a-warmup-1.csv (run_trace_path).
std::string side_trace_base(const std::string& prefix, char letter);

// The comparison, from the meter's set-up to the verdict and the result: wattrun-compare's exit
// status (exit_status.h). A signal that should end it ends it, by that signal, after the verdict
// of the rounds completed.
int compare_by_running(const AbPlan& plan);

}  // namespace wattrun
