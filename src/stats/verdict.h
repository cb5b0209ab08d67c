// The verdict of a comparison: the one line that says whether B uses more energy than A, less, no
// more than a practical threshold apart, or that the runs cannot tell.
//
// It is read off the 95% interval of the ratio of B's mean package energy to A's (Fieller's, as
// the sentences above it use), or where both measured GPUs that add to it, of their energy with
// the package's (what the machine spent on each command: a command that moves work from the
// processor to a GPU lowers the package's energy and may still cost more), against 1 and the
// threshold T:
//   above 1 + T                           B uses more energy than A
//   below 1 - T                           B uses less energy than A
//   within 1 - T .. 1 + T                 No difference larger than T%
//   excludes 1, reaches inside the band   A difference, possibly smaller than T%
//   holds 1, reaches past the band        Not resolvable with N runs
// A difference that is not significant is not evidence that there is none: only an interval that
// fits inside the band says the two are the same to within T. When the runs cannot tell, the line
// says how small a difference they could resolve (about the interval's half-width, t times the
// root of CV_A^2 / n_A + CV_B^2 / n_B) and how many runs of each a comparison would need to resolve
// T at 80% power and a two-sided 5% level: n = (1.96 + 0.84)^2 (CV_A^2 + CV_B^2) / T^2, which is
// 15.7 (CV / T)^2 for equal spreads. Those runs are a new comparison: adding runs to these until a
// difference shows would make the 5% level a fiction.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "statistics.h"

namespace wattrun {

// Below this many runs of either command a verdict is unreliable: the spread itself is a guess.
constexpr std::size_t reliable_runs = 5;
// More runs than this started warm (their cool-down ran out), or an idle power that moved by more
// than this between baselines, make a verdict unreliable too.
constexpr double warm_starts_tolerated = 0.10;
constexpr double idle_change_tolerated = 0.10;

constexpr double default_threshold = 0.01;

enum class Outcome { more, less, no_difference, difference_possibly_smaller, not_resolvable };

// "more", "less", "no_difference", "difference_possibly_smaller", "not_resolvable": the JSON
// result's words.
const char* outcome_name(Outcome outcome);

// An idle power that moved: `where` completes "the idle power went from X W to Y W (+Z%) ..."
// ("between the baselines", "from a.json to b.json").
struct IdleShift {
    std::string where;
    double from_w = 0;
    double to_w = 0;
};

// What bears on the verdict besides the two series of package energies.
struct VerdictEvidence {
    double threshold = default_threshold;  // a fraction: 0.01 is 1%
    // The energies above idle, when both commands have them.
    std::optional<Description> above_idle_a;
    std::optional<Description> above_idle_b;
    // For the length of a new comparison: a run of each with its cool-down, and what a
    // comparison spends once (its baselines).
    double seconds_per_round = 0;
    double fixed_seconds = 0;
    // Runs that waited for the package to cool, and those of them whose wait ran out.
    std::size_t runs_cooled = 0;
    std::size_t runs_started_warm = 0;
    // Every idle power that moved, whether or not by more than idle_change_tolerated.
    std::vector<IdleShift> idle_shifts;
    // Why the comparison ended before its last round, when it did: completes "Incomplete: ...".
    std::optional<std::string> incomplete;
};

struct Verdict {
    Outcome outcome = Outcome::not_resolvable;
    std::size_t runs_a = 0;
    std::size_t runs_b = 0;
    RatioOfMeans ratio;
    WelchTest test;
    double cv_a = 0;  // standard deviation over mean, of the package energy
    double cv_b = 0;
    std::optional<RatioOfMeans> above_idle;  // the package's
    // Judged on the energy with GPUs: the ratio, the test and the CVs are of it, and the
    // package's own ratio is beside them.
    bool with_gpus = false;
    std::optional<RatioOfMeans> package_alone;
    double threshold = default_threshold;
    // When not resolvable: the difference these runs could resolve (a fraction), the runs of each
    // a new comparison needs for the threshold, and about how long it would take.
    std::optional<double> resolvable;
    std::optional<std::size_t> runs_needed;
    std::optional<double> seconds_needed;
    std::vector<std::string> unreliable;  // why, each completing "Unreliable: ..."
    std::optional<std::string> incomplete;
};

// The verdict on the package energies of A's and B's runs (each with at least two runs).
Verdict judge(const Description& energy_a, const Description& energy_b,
              const VerdictEvidence& evidence);

// The verdict on the energies with GPUs of A's and B's runs, with the ratio of their package
// energies beside it.
Verdict judge_with_gpus(const Description& package_a, const Description& package_b,
                        const Description& with_gpus_a, const Description& with_gpus_b,
                        const VerdictEvidence& evidence);

// The ratio of the package energies, whatever the verdict is judged on.
const RatioOfMeans& package_ratio(const Verdict& verdict);

// The verdict as one line, without its line end, e.g. "B uses more energy than A: 1.10× (95% CI
// 1.08–1.12, p < 0.001; CV A 1.6%, B 1.4%); above idle 1.14× (95% CI 1.11–1.18)."; with GPUs,
// "B uses more energy than A: with GPUs 1.10× (95% CI ...); package alone 0.93× (95% CI
// 0.91–0.95), above idle 0.90× (95% CI 0.87–0.93)."
std::string verdict_line(const Verdict& verdict);

// What --fail-on asks for: status 1 when B uses more energy than A (more), or when the two differ
// beyond the threshold either way (difference). A difference that may be smaller than the
// threshold fails neither.
enum class FailOn { never, more, difference };

bool verdict_fails(FailOn fail_on, Outcome outcome);

// "1%", "0.5%": a fraction as the verdict writes a threshold.
std::string format_percent(double fraction);

}  // namespace wattrun
