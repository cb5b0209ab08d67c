/*
 * Turns the finished AbRecord of a comparison into the JSON document text. format_ab_result builds
 * the whole document from small helpers, each of which returns one section, and reads record.plan
 * throughout, so the plan must be set and still alive. Each side goes through side_series, is
 * formatted as a wattrun result, then parsed back so that the figures of the comparison can be
 * added to its runs. Values that do not exist or are not finite become null, so their keys stay in
 * place. The objects are ordered, so keys appear in the order they are inserted here.
 */
#include "ab_result.h"

#include <signal.h>

#include <cmath>
#include <cstring>
#include <nlohmann/json.hpp>

namespace wattrun {
namespace {

// Raised when a field changes or goes; new fields keep the version (readers ignore what they do
// not know).
constexpr int comparison_version = 1;

using Json = nlohmann::ordered_json;

// JSON has no NaN or infinity, so a figure that could not be computed is held as null rather than
// as a number.
Json number_or_null(double value)
{
    return std::isfinite(value) ? Json(value) : Json(nullptr);
}

// Null covers both an absent value and one that is present but not finite.
Json optional_number(const std::optional<double>& value)
{
    return value ? number_or_null(*value) : Json(nullptr);
}

// One side as the wattrun result of its runs (json_result.h), each run with its place in the
// order and its cool-down: null when the side never ran.
Json side_json(const AbRecord& record, int side)
{
    const std::optional<SeriesRecord> series = side_series(record, side);
    if (!series) {
        return nullptr;
    }
    // Filtered exactly as side_series filters them, so index i here and in the document's "runs"
    // is the same run. With the order A B B A, side A's two entries get positions 1 and 4. A
    // change to one filter must be made in the other too.
    std::vector<const AbRun*> runs;
    for (const AbRun& run : record.runs) {
        if (run.side == side) {
            runs.push_back(&run);
        }
    }
    // The text is parsed back rather than built a second time, so a side keeps the layout
    // format_json_result gives it, and the keys below are added after those of each run.
    Json document = Json::parse(format_json_result(*series));
    for (std::size_t i = 0; i < runs.size(); ++i) {
        Json& run = document["runs"][i];
        run["round"] = runs[i]->round;
        run["position"] = runs[i]->position;
        run["cooldown_s"] = optional_number(runs[i]->cooldown_s);
        // Null without a cool-down: a run that never waited for idle was neither warm nor cool,
        // and false would claim that it had cooled.
        run["started_warm"] = runs[i]->cooldown_s ? Json(runs[i]->started_warm) : Json(nullptr);
    }
    return document;
}

Json idle_json(const IdleProfile& profile)
{
    return {{"power_w", number_or_null(profile.power_w)},
            {"tick_sd_w", number_or_null(profile.tick_sd_w)},
            {"step_sd_w", number_or_null(profile.step_sd_w)},
            {"largest_z", number_or_null(profile.largest_z)},
            {"ticks", profile.ticks},
            {"steady", is_steady(profile)}};
}

Json settings_json(const AbPlan& plan)
{
    const CooldownSettings& cooldown = plan.cooldown;
    // The cool-down limits are nested and replaced by null as a whole when the cool-down is off,
    // so unused limits are not reported as if they had applied.
    return {{"runs", plan.runs},
            {"warmups", plan.warmups},
            {"baseline_s", plan.baseline_s},
            {"interval_ms", plan.interval_ms},
            {"trace_prefix", plan.trace_prefix},
            {"ignore_failure", plan.ignore_failure},
            {"threshold", plan.threshold},
            {"cooldown", cooldown.enabled ? Json{{"hold_s", cooldown.hold_s},
                                                 {"min_s", cooldown.min_s},
                                                 {"max_s", cooldown.max_s}}
                                          : Json(nullptr)}};
}

Json order_json(const AbRecord& record)
{
    Json rounds = Json::array();
    for (const bool b_first : record.b_first) {
        rounds.push_back(round_text(b_first));
    }
    const RunOrder order = record.plan->order;
    // The seed is given for a random order alone, since it has no part in the others. The rounds
    // are those planned, so there can be more of them than were run.
    return {{"kind", order_name(order)},
            {"seed", order == RunOrder::random ? Json(record.seed) : Json(nullptr)},
            {"rounds", rounds}};
}

Json cooldowns_json(const AbRecord& record)
{
    if (!record.plan->cooldown.enabled) {
        return nullptr;
    }
    // The tally takes in every recorded run that had a cool-down, warm-up rounds included.
    const CooldownTally tally = cooldown_tally(record);
    // The mean and the longest wait are null when no run cooled down, which also avoids dividing
    // zero by zero. Waits of 10, 20 and 30 s give a mean of 20 and a maximum of 30.
    return {{"within_w", record.cooled_within_w},
            {"runs", tally.cooled},
            {"started_warm", tally.warm},
            {"mean_s", tally.cooled > 0 ? Json(tally.total_s / static_cast<double>(tally.cooled))
                                        : Json(nullptr)},
            {"max_s", tally.cooled > 0 ? Json(tally.longest_s) : Json(nullptr)}};
}

Json ratio_json(const RatioOfMeans& ratio)
{
    // The bounds count only when ratio.bounded is set; without it the ratio stands alone and both
    // ends are null.
    return {{"ratio", number_or_null(ratio.ratio)},
            {"ci95_low", ratio.bounded ? number_or_null(ratio.ci_low) : Json(nullptr)},
            {"ci95_high", ratio.bounded ? number_or_null(ratio.ci_high) : Json(nullptr)}};
}

Json verdict_json(const std::optional<Verdict>& verdict)
{
    if (!verdict) {
        return nullptr;
    }
    // "quantity" names the energy that the ratio and the p-value below refer to, so a reader need
    // not infer it from whether GPUs were measured.
    Json document = {{"outcome", outcome_name(verdict->outcome)},
                     {"quantity", verdict->with_gpus ? "energy_with_gpus_j" : "energy_j"},
                     {"threshold", verdict->threshold},
                     {"runs_a", verdict->runs_a},
                     {"runs_b", verdict->runs_b}};
    const Json ratio = ratio_json(verdict->ratio);
    // The main ratio and its bounds are copied in flat, beside the outcome, while "package" and
    // "above_idle" below hold the same three keys as nested objects.
    for (const auto& [name, value] : ratio.items()) {
        document[name] = value;
    }
    document["p_value"] = number_or_null(verdict->test.p_value);
    document["cv_a"] = number_or_null(verdict->cv_a);
    document["cv_b"] = number_or_null(verdict->cv_b);
    document["package"] =
        verdict->package_alone ? ratio_json(*verdict->package_alone) : Json(nullptr);
    document["above_idle"] = verdict->above_idle ? ratio_json(*verdict->above_idle) : Json(nullptr);
    document["resolvable_difference"] = optional_number(verdict->resolvable);
    document["runs_needed"] = verdict->runs_needed ? Json(*verdict->runs_needed) : Json(nullptr);
    document["seconds_needed"] = optional_number(verdict->seconds_needed);
    document["unreliable"] = verdict->unreliable;
    document["incomplete"] = verdict->incomplete ? Json(*verdict->incomplete) : Json(nullptr);
    return document;
}

}  // namespace

// Picks runs by side alone, so warm-ups and runs cut short are passed on too, marked by their own
// figures. The side indexes contexts and must be 0 or 1.
std::optional<SeriesRecord> side_series(const AbRecord& record, int side)
{
    SeriesRecord series;
    series.context = record.contexts[side];
    std::vector<RunFigures> figures;
    for (const AbRun& run : record.runs) {
        if (run.side == side) {
            series.runs.push_back({run.figures, run.energies});
            figures.push_back(run.figures);
        }
    }
    if (series.runs.empty()) {
        return std::nullopt;
    }
    // The statistics get the planned number of runs as well as the figures, and how the comparison
    // ended, because a side may have fewer runs than were asked for.
    series.statistics = statistics_of(figures, record.plan->runs, record.end, record.ending_signal);
    // The baseline and the warnings belong to the whole comparison, so both sides carry the same
    // ones.
    series.baseline = record.baseline;
    series.baseline_s = record.plan->baseline_s;
    series.warnings = record.warnings;
    return series;
}

// Runs without a cool-down are passed over, so `cooled` can be less than the number of runs and is
// the right divisor for the mean.
CooldownTally cooldown_tally(const AbRecord& record)
{
    CooldownTally tally;
    for (const AbRun& run : record.runs) {
        if (run.cooldown_s) {
            ++tally.cooled;
            tally.warm += run.started_warm ? 1 : 0;
            tally.total_s += *run.cooldown_s;
            tally.longest_s = std::fmax(tally.longest_s, *run.cooldown_s);
        }
    }
    return tally;
}

std::string format_ab_result(const AbRecord& record)
{
    // Indexed by the numeric value of SeriesEnd, so the entries must follow the order of its
    // enumerators; a new one needs an entry here. The null entry becomes a null "stopped_by".
    static const char* const ends[] = {nullptr, "failure", "signal", "register"};
    const char* const stopped_by = ends[static_cast<int>(record.end)];
    // sigabbrev_np gives the name without its prefix, "INT" for SIGINT, hence the "SIG" added
    // below. It returns null for a number it does not know, and "signal" is then null although
    // "stopped_by" still says "signal".
    const char* const signal_name =
        record.end == SeriesEnd::interrupted ? sigabbrev_np(record.ending_signal) : nullptr;
    const Json document = {
        {"comparison_version", comparison_version},
        {"wattrun_version", WATTRUN_VERSION},
        {"commands", {{"a", record.plan->a.text}, {"b", record.plan->b.text}}},
        {"settings", settings_json(*record.plan)},
        {"order", order_json(record)},
        {"idle",
         {{"before", idle_json(record.idle_before)},
          {"after", record.idle_after ? idle_json(*record.idle_after) : Json(nullptr)},
          {"change", optional_number(idle_change(record.baseline))}}},
        {"cooldowns", cooldowns_json(record)},
        {"rounds_planned", record.plan->runs},
        {"rounds_completed", record.rounds_completed},
        {"complete", record.end == SeriesEnd::complete},
        {"stopped_by", stopped_by != nullptr ? Json(stopped_by) : Json(nullptr)},
        {"signal", signal_name != nullptr ? Json(std::string("SIG") + signal_name) : Json(nullptr)},
        {"verdict_line", record.verdict_text},
        {"verdict", verdict_json(record.verdict)},
        {"warnings", record.warnings},
        {"a", side_json(record, 0)},
        {"b", side_json(record, 1)},
    };
    // Command texts can hold bytes that are not UTF-8. The replace handler writes U+FFFD for them,
    // where the default handler would throw and lose the whole result.
    return document.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
}

}  // namespace wattrun
