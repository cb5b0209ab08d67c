// What a comparison by running measured, and its JSON result (-j FILE). The document holds each
// side as a wattrun result of its own (docs/json-result.md), so that `wattrun-compare` can read a
// side back as it reads any series, and beside them the order, the baselines, the cool-downs and
// the verdict. Its layout is documented in docs/json-result.md and checked against
// docs/comparison.schema.json by the tests; a change that is not an addition raises
// comparison_version.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ab_plan.h"
#include "idle_watch.h"
#include "json_result.h"
#include "processor.h"
#include "series.h"
#include "verdict.h"

namespace wattrun {

// One run of either command, where it stood in the order, and the cool-down before it.
struct AbRun {
    int side = 0;              // 0: A, 1: B
    std::size_t round = 0;     // 1-based over every round, the warm-up rounds first
    std::size_t position = 0;  // 1-based among every run, in the order they ran
    RunFigures figures;        // figures.stopped: not counted (the run or its round cut short)
    RunEnergies energies;
    std::optional<double> cooldown_s;  // none when the cool-down is off
    bool started_warm = false;
};

struct AbRecord {
    const AbPlan* plan = nullptr;
    SeriesContext contexts[2];  // what A's runs share, and B's: each side's command and traces
    std::uint32_t seed = 0;     // for a random order
    std::vector<bool> b_first;  // each round planned: whether B went first
    std::vector<AbRun> runs;
    IdleProfile idle_before;
    std::optional<IdleProfile> idle_after;
    Baseline baseline;
    double cooled_within_w = 0;
    std::size_t rounds_completed = 0;  // counted rounds with both runs measured
    SeriesEnd end = SeriesEnd::complete;
    int ending_signal = 0;
    std::optional<Verdict> verdict;  // none with fewer than 2 runs of each
    std::string verdict_text;
    std::vector<std::string> warnings;
};

// One side (0: A, 1: B) as the series of its runs, as wattrun would have recorded them: what its
// result in the comparison's JSON holds, and its exports; nullopt when the side never ran.
std::optional<SeriesRecord> side_series(const AbRecord& record, int side);

// The cool-downs of a comparison: how many runs waited for idle, how many of those started warm,
// and the mean and longest wait; the printed line and the result both take them from here.
struct CooldownTally {
    std::size_t cooled = 0;
    std::size_t warm = 0;
    double total_s = 0;
    double longest_s = 0;
};
CooldownTally cooldown_tally(const AbRecord& record);

std::string format_ab_result(const AbRecord& record);

}  // namespace wattrun
