/*
 * Turns the descriptions of two series of energies into a verdict and writes that verdict as one
 * line of text. Judging comes first: Welch's test and the interval of the ratio are computed, the
 * interval is placed against 1 and the threshold band, and an undecided result also gets an
 * estimate of the runs that would settle it. Writing then reads only the finished Verdict, so
 * whatever the line is to show must be stored there while judging. The text helpers return
 * fragments without a final full stop, which the last step adds. Nothing is kept between calls.
 */
#include "verdict.h"

#include <cmath>
#include <cstdio>

#include "ratio_text.h"

namespace wattrun {
namespace {

// (z of a two-sided 5% level + z of 80% power)^2: runs per side = this (CV_A^2 + CV_B^2) / d^2.
constexpr double power_factor = (1.96 + 0.84) * (1.96 + 0.84);

Outcome outcome_of(const RatioOfMeans& ratio, double threshold)
{
    if (!ratio.bounded) {
        return Outcome::not_resolvable;
    }
    if (ratio.ci_low > 1 + threshold) {
        return Outcome::more;
    }
    if (ratio.ci_high < 1 - threshold) {
        return Outcome::less;
    }
    // Has to come before the test for excluding 1: an interval of 1.002 to 1.008 excludes 1 but
    // lies inside the band, and the band wins. An end exactly on a bound counts as inside,
    // matching the strict comparisons above.
    if (ratio.ci_low >= 1 - threshold && ratio.ci_high <= 1 + threshold) {
        return Outcome::no_difference;
    }
    if (ratio.ci_low > 1 || ratio.ci_high < 1) {
        return Outcome::difference_possibly_smaller;
    }
    return Outcome::not_resolvable;
}

double coefficient_of_variation(const Description& d)
{
    // A mean that is zero, negative or NaN gives NaN, as does the NaN deviation of a single run.
    // Callers test for that with isfinite and then leave out the CV figures and the estimate of
    // runs needed.
    return d.mean > 0 ? d.standard_deviation / d.mean : std::nan("");
}

std::string runs_text(std::size_t a, std::size_t b)
{
    // Equal counts are written once: 5 and 5 give "5 runs", 1 and 1 give "1 run", 5 and 7 give "5
    // and 7 runs".
    const std::string of_a = std::to_string(a);
    return a == b ? of_a + (a == 1 ? " run" : " runs")
                  : of_a + " and " + std::to_string(b) + " runs";
}

// A percentage with two significant digits ("1.6%", "0.25%"), whole from 10 on ("12%"), and
// "< 0.01%" below a hundredth.
std::string percent_figure(double fraction)
{
    char text[32];
    const double percent = 100 * fraction;
    // Large values need their own format because %.2g turns to exponents from 100 on: 120 would
    // print as 1.2e+02.
    if (std::fabs(percent) >= 10) {
        std::snprintf(text, sizeof text, "%.0f%%", percent);
    } else if (std::fabs(percent) < 0.01) {
        std::snprintf(text, sizeof text, "< 0.01%%");
    } else {
        std::snprintf(text, sizeof text, "%.2g%%", percent);
    }
    return text;
}

// "about 40 s", "about 12 min", "about 1.5 h".
std::string duration_text(double seconds)
{
    char text[32];
    // The unit changes at 90 s and at 90 min, so 100 s reads "about 2 min" and 5400 s reads "about
    // 1.5 h". The floor of one second keeps a very short time from printing as 0 s.
    if (seconds < 90) {
        std::snprintf(text, sizeof text, "about %.0f s", std::fmax(seconds, 1.0));
    } else if (seconds < 90 * 60) {
        std::snprintf(text, sizeof text, "about %.0f min", seconds / 60);
    } else {
        std::snprintf(text, sizeof text, "about %.2g h", seconds / 3600);
    }
    return text;
}

void add_unreliable_reasons(Verdict& verdict, const VerdictEvidence& evidence)
{
    // Each check adds its own reason and none of them touches the outcome: an unreliable verdict
    // keeps its heading and carries the reasons after it.
    if (verdict.runs_a < reliable_runs || verdict.runs_b < reliable_runs) {
        verdict.unreliable.push_back("only " + runs_text(verdict.runs_a, verdict.runs_b) +
                                     (verdict.runs_a == verdict.runs_b ? " of each" : "") +
                                     ", fewer than " + std::to_string(reliable_runs));
    }
    // The share is compared by multiplying, so no division by the count is needed. Exactly the
    // tolerated share passes: 1 warm start of 10 is accepted, 2 of 10 are reported.
    if (evidence.runs_cooled > 0 &&
        static_cast<double>(evidence.runs_started_warm) >
            warm_starts_tolerated * static_cast<double>(evidence.runs_cooled)) {
        verdict.unreliable.push_back(std::to_string(evidence.runs_started_warm) + " of " +
                                     std::to_string(evidence.runs_cooled) +
                                     " runs started warm, more than " +
                                     format_percent(warm_starts_tolerated));
    }
    for (const IdleShift& shift : evidence.idle_shifts) {
        // Written as a negation so that NaN is skipped along with zero and negative powers; the
        // change below divides by this value.
        if (!(shift.from_w > 0)) {
            continue;
        }
        // Relative to the earlier power: 20 W to 23 W is 0.15, printed as +15%, and a fall counts
        // as much as a rise.
        const double change = (shift.to_w - shift.from_w) / shift.from_w;
        if (std::fabs(change) > idle_change_tolerated) {
            char text[256];
            std::snprintf(text, sizeof text, "the idle power went from %g W to %g W (%+.0f%%) %s",
                          shift.from_w, shift.to_w, 100 * change, shift.where.c_str());
            verdict.unreliable.push_back(text);
        }
    }
}

// The decimals of the verdict's ratio: those of the sentences, and more while an end of the
// interval would print as 1 or as a bound of the threshold that it is not, so that the figures
// show why the verdict is what it is.
int verdict_decimals(const Verdict& verdict)
{
    constexpr int most = 6;
    int decimals = decimals_for(verdict.ratio);
    if (!verdict.ratio.bounded) {
        return decimals;
    }
    const double marks[] = {1, 1 - verdict.threshold, 1 + verdict.threshold};
    const auto misleads = [&](double end) {
        for (const double mark : marks) {
            // An end that equals a mark may print like it, because that is true, and no number of
            // decimals would separate them.
            if (end != mark && format_fixed(end, decimals) == format_fixed(mark, decimals)) {
                return true;
            }
        }
        return false;
    };
    // Both ends are printed with the same decimals, so the count grows until neither misleads. An
    // end of 1.0004 reads 1.00 at two decimals and 1.000 at three, and shows its difference from 1
    // at four. The cap ends the loop for ends that lie closer to a mark than six decimals can
    // show.
    while (decimals < most && (misleads(verdict.ratio.ci_low) || misleads(verdict.ratio.ci_high))) {
        ++decimals;
    }
    return decimals;
}

// "1.14× (95% CI 1.11–1.18)": a ratio beside the verdict's, at the decimals it needs itself.
std::string side_ratio_text(const RatioOfMeans& ratio)
{
    const int decimals = decimals_for(ratio);
    return format_fixed(ratio.ratio, decimals) + "\u00d7 (95% CI " +
           format_interval(ratio, decimals) + ")";
}

bool has_ratio(const std::optional<RatioOfMeans>& ratio)
{
    // Keeps a side ratio out of the line when it is absent, NaN, infinite, zero or negative.
    return ratio && std::isfinite(ratio->ratio) && ratio->ratio > 0;
}

// "1.10× (95% CI 1.08–1.12, p < 0.001; CV A 1.6%, B 1.4%)", or without a ratio when A's mean is
// not above 0; on the energy with GPUs, "with GPUs" before it and the package's ratio after it.
std::string figures_text(const Verdict& verdict)
{
    std::string cvs;
    // The two CVs appear together or not at all, since one alone would say little about the
    // comparison.
    if (std::isfinite(verdict.cv_a) && std::isfinite(verdict.cv_b)) {
        cvs = "; CV A " + percent_figure(verdict.cv_a) + ", B " + percent_figure(verdict.cv_b);
    }
    const std::string judged = verdict.with_gpus ? "with GPUs " : "";
    std::string text;
    if (!std::isfinite(verdict.ratio.ratio)) {
        text = judged + "no ratio (A's mean energy is not above 0, " +
               format_p_value(verdict.test.p_value) + cvs + ")";
    } else {
        const int decimals = verdict_decimals(verdict);
        text = judged + format_fixed(verdict.ratio.ratio, decimals) + "\u00d7 (95% CI " +
               format_interval(verdict.ratio, decimals) + ", " +
               format_p_value(verdict.test.p_value) + cvs + ")";
    }
    // Decides the wording of the part after it: the ratio above idle is the package's, so once
    // "package alone" has been written the word need not be repeated, but after a ratio with GPUs
    // alone it must be.
    const bool package_shown = verdict.with_gpus && has_ratio(verdict.package_alone);
    if (package_shown) {
        text += "; package alone " + side_ratio_text(*verdict.package_alone);
    }
    if (has_ratio(verdict.above_idle)) {
        text += (package_shown ? ", above idle "
                               : (verdict.with_gpus ? "; package above idle " : "; above idle ")) +
                side_ratio_text(*verdict.above_idle);
    }
    return text;
}

std::string heading_of(const Verdict& verdict)
{
    const std::string threshold = format_percent(verdict.threshold);
    // There is no default label, so a compiler that checks switches can point out an Outcome added
    // later without a heading.
    switch (verdict.outcome) {
    case Outcome::more:
        return "B uses more energy than A";
    case Outcome::less:
        return "B uses less energy than A";
    case Outcome::no_difference:
        return "No difference larger than " + threshold;
    case Outcome::difference_possibly_smaller:
        return "A difference, possibly smaller than " + threshold;
    case Outcome::not_resolvable:
        return "Not resolvable with " + runs_text(verdict.runs_a, verdict.runs_b);
    }
    return "";
}

// What a comparison that cannot tell would need: what these runs resolve, and a new comparison.
std::string resolution_text(const Verdict& verdict)
{
    // Each piece starts with its own "; " because it continues the figures, and the result is
    // empty when neither estimate exists.
    std::string text;
    if (verdict.resolvable) {
        text += "; these runs resolve differences of about " + percent_figure(*verdict.resolvable);
    }
    if (verdict.runs_needed) {
        text += "; to resolve " + format_percent(verdict.threshold) +
                " at 80% power, a new comparison needs about " +
                std::to_string(*verdict.runs_needed) + " runs of each";
        // Nested because the time is derived from the number of runs and means nothing without it.
        if (verdict.seconds_needed) {
            text += " (" + duration_text(*verdict.seconds_needed) + ")";
        }
        text += ", measured afresh, not added to these";
    }
    return text;
}

}  // namespace

// The words are string literals, so the returned pointer stays valid for the whole program.
const char* outcome_name(Outcome outcome)
{
    switch (outcome) {
    case Outcome::more:
        return "more";
    case Outcome::less:
        return "less";
    case Outcome::no_difference:
        return "no_difference";
    case Outcome::difference_possibly_smaller:
        return "difference_possibly_smaller";
    case Outcome::not_resolvable:
        return "not_resolvable";
    }
    return "";
}

// A comparison that is not resolvable passes under each setting, so too few runs do not by
// themselves give a failure.
bool verdict_fails(FailOn fail_on, Outcome outcome)
{
    switch (fail_on) {
    case FailOn::never:
        return false;
    case FailOn::more:
        return outcome == Outcome::more;
    case FailOn::difference:
        return outcome == Outcome::more || outcome == Outcome::less;
    }
    return false;
}

std::string format_percent(double fraction)
{
    char text[32];
    // %g drops trailing zeros and rounds to six significant digits, which hides binary rounding:
    // 0.07 times 100 is slightly above 7 but prints as 7%.
    std::snprintf(text, sizeof text, "%g%%", 100 * fraction);
    return text;
}

Verdict judge(const Description& energy_a, const Description& energy_b,
              const VerdictEvidence& evidence)
{
    Verdict verdict;
    verdict.runs_a = energy_a.count;
    verdict.runs_b = energy_b.count;
    verdict.threshold = evidence.threshold;
    verdict.test = welch_test(energy_a, energy_b);
    verdict.ratio = ratio_of_means(energy_a, energy_b);
    verdict.cv_a = coefficient_of_variation(energy_a);
    verdict.cv_b = coefficient_of_variation(energy_b);
    // A ratio needs a positive denominator, and energy above idle can be zero or less when a
    // command barely exceeds the idle power. The field then stays empty and the line leaves it
    // out.
    if (evidence.above_idle_a && evidence.above_idle_b && evidence.above_idle_a->mean > 0) {
        verdict.above_idle = ratio_of_means(*evidence.above_idle_a, *evidence.above_idle_b);
    }
    verdict.outcome = outcome_of(verdict.ratio, evidence.threshold);
    if (verdict.outcome == Outcome::not_resolvable) {
        if (verdict.ratio.bounded) {
            // Half the width of the interval: 0.99 to 1.05 gives 0.03, a resolution of about 3%.
            verdict.resolvable = (verdict.ratio.ci_high - verdict.ratio.ci_low) / 2;
        }
        // NaN in either CV makes the sum NaN, and no estimate of runs or time is then stored.
        const double spread = verdict.cv_a * verdict.cv_a + verdict.cv_b * verdict.cv_b;
        if (std::isfinite(spread)) {
            // With both CVs at 2% and a threshold of 1%, this is 7.84 * 0.0008 / 0.0001 = 62.72,
            // rounded up to 63.
            const double runs =
                std::ceil(power_factor * spread / (evidence.threshold * evidence.threshold));
            // Never fewer than reliable_runs: CVs of 0.5% would ask for 4 runs, a number that
            // would itself be called unreliable, so 5 is stored.
            verdict.runs_needed =
                static_cast<std::size_t>(std::fmax(runs, static_cast<double>(reliable_runs)));
            // One round already holds a run of each command, so the count is not doubled: 63
            // rounds of 20 s plus 60 s of fixed time make 1320 s. Without a known round length no
            // time is given.
            if (evidence.seconds_per_round > 0) {
                verdict.seconds_needed =
                    static_cast<double>(*verdict.runs_needed) * evidence.seconds_per_round +
                    evidence.fixed_seconds;
            }
        }
    }
    add_unreliable_reasons(verdict, evidence);
    verdict.incomplete = evidence.incomplete;
    return verdict;
}

Verdict judge_with_gpus(const Description& package_a, const Description& package_b,
                        const Description& with_gpus_a, const Description& with_gpus_b,
                        const VerdictEvidence& evidence)
{
    // Outcome, test, CVs and run counts all come from the energies with GPUs; the package series
    // serve only for the ratio stored beside them.
    Verdict verdict = judge(with_gpus_a, with_gpus_b, evidence);
    verdict.with_gpus = true;
    verdict.package_alone = ratio_of_means(package_a, package_b);
    return verdict;
}

const RatioOfMeans& package_ratio(const Verdict& verdict)
{
    // The reference points into `verdict`, which must outlive its use.
    return verdict.package_alone ? *verdict.package_alone : verdict.ratio;
}

std::string verdict_line(const Verdict& verdict)
{
    std::string line = heading_of(verdict) + ": " + figures_text(verdict);
    if (verdict.outcome == Outcome::not_resolvable) {
        line += resolution_text(verdict);
    }
    // Closes the verdict's own sentence before the optional ones, each of which brings its own
    // full stop.
    line += ".";
    if (!verdict.unreliable.empty()) {
        line += " Unreliable: ";
        for (std::size_t i = 0; i < verdict.unreliable.size(); ++i) {
            line += (i == 0 ? "" : "; ") + verdict.unreliable[i];
        }
        line += ".";
    }
    if (verdict.incomplete) {
        line += " Incomplete: " + *verdict.incomplete + ".";
    }
    return line;
}

}  // namespace wattrun
