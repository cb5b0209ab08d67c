// A comparison by running: the meter set up as wattrun sets it up, the idle machine before, rounds
// of one run of each command in the plan's order with a cool-down before every run, the idle
// machine after, then the sentences and the verdict, and the result.
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "ab_plan.h"
#include "ab_result.h"
#include "compare_exports.h"
#include "comparison.h"
#include "exit_status.h"
#include "gpu_selection.h"
#include "idle_watch.h"
#include "json_result.h"
#include "meter.h"
#include "output.h"
#include "privilege.h"
#include "processor.h"
#include "result_file.h"
#include "runner.h"
#include "signal_block.h"
#include "source_choice.h"
#include "standard_streams.h"
#include "warnings.h"

namespace wattrun {
namespace {

// Where a side is an int in this code, 0 stands for A and 1 for B: it indexes this array, sides_
// and record_.contexts, and conclude() passes it to counted_series(). The lower-case letters given
// to side_of() serve the trace file names alone.
const char side_names[2] = {'A', 'B'};

// A side's command as exec takes it, and where its runs' traces go.
struct Side {
    const AbCommand* command = nullptr;
    std::vector<char*> argv;  // into command->words, null-terminated
    std::string trace_base;   // PREFIX-a.csv: a run's trace is PREFIX-a-1.csv
};

// The argv pointers lead into the strings of `command`, which are not copied, so the plan must
// outlive the Side and its words must not change meanwhile. Returning the Side by value is fine,
// because the strings stay where they are in the plan.
Side side_of(const AbCommand& command, const std::string& prefix, char letter)
{
    Side side;
    side.command = &command;
    for (const std::string& word : command.words) {
        side.argv.push_back(const_cast<char*>(word.c_str()));
    }
    side.argv.push_back(nullptr);
    side.trace_base = side_trace_base(prefix, letter);
    return side;
}

// sigabbrev_np gives the name without its prefix, "INT" for SIGINT, so "SIG" is put back in front.
// For a number it does not know it returns null, and the text becomes "SIG?".
std::string signal_name(int signal_number)
{
    const char* const name = sigabbrev_np(signal_number);
    return std::string("SIG") + (name != nullptr ? name : "?");
}

// Runs the phases in order over one meter and gathers what they yield in record_. A phase that
// cannot go on stores the reason in record_.end, with the signal if there was one, and returns
// false up to run(). The baseline before comes first because the cool-down limit and each run's
// energy above idle are derived from it; the verdict is attempted however the phases ended. The
// constructor's arguments are kept by reference, so they must outlive the object.
class Comparison {
public:
    Comparison(Meter& meter, const SignalBlock& signals, const Processor& processor,
               const AbPlan& plan, Warnings& warnings)
        : meter_(meter),
          signals_(signals),
          processor_(processor),
          plan_(plan),
          warnings_(warnings),
          sides_{side_of(plan.a, plan.trace_prefix, 'a'), side_of(plan.b, plan.trace_prefix, 'b')}
    {
        // The record keeps a pointer to the plan, which write_exports() still follows after the
        // runs.
        record_.plan = &plan;
        // A random order arrives here with its seed already chosen by compare_by_running(). The 0
        // stands in for the other orders when no seed was given.
        record_.seed = plan.seed.value_or(0);
        // The order is drawn for warm-ups and counted rounds together, since rounds() indexes it
        // by the overall round: 1 warm-up and 10 runs ask for 11 entries.
        record_.b_first = b_first_by_round(plan.order, record_.seed, plan.warmups + plan.runs);
    }

    // Every phase, and the verdict; the status it ends with, before any signal.
    int run()
    {
        // The plan is printed after the baseline, not before, because its cool-down line quotes
        // the idle power and the limit that the baseline has just set.
        if (baseline_before()) {
            print_plan();
            rounds();
            // rounds() returns nothing; how it ended is read from record_.end. After a stop there
            // is no closing baseline, so record_.baseline.after stays empty.
            if (record_.end == SeriesEnd::complete) {
                baseline_after();
            }
        }
        // Called after an early stop as well: whole rounds finished before it may still be enough
        // for a verdict, and if not, conclude() says why there is none.
        conclude();
        return status();
    }

    // Zero when no signal ended the comparison. The caller ends the process by this signal only
    // after the result and the exports are dealt with.
    [[nodiscard]] int ending_signal() const { return record_.ending_signal; }
    // Not const, because the caller adds the collected warnings to the record before it formats
    // the result.
    [[nodiscard]] AbRecord& record() { return record_; }
    [[nodiscard]] int output_errno() const { return output_errno_; }

private:
    // --- Phases ---------------------------------------------------------------------------------

    // Every phase after the first starts the meter afresh; the first has it as set up. False,
    // after the meter's lines, when the reset could not sample.
    bool next_phase(const std::string& phase)
    {
        // The first phase skips the reset because the caller made one just before, either in
        // compare_by_running() or after adding the GPUs. Later phases need it so that the meter's
        // time and energy cover that phase alone.
        const bool ready = !phase_started_ || meter_.reset();
        phase_started_ = true;
        if (!ready) {
            stop_at_meter_failure("at the start of " + phase);
        }
        return ready;
    }

    // After the meter's own lines: where the comparison stopped. `where` completes "a register
    // could not be read ...".
    void stop_at_meter_failure(const std::string& where)
    {
        std::fprintf(stderr,
                     "wattrun-compare: a register could not be read %s: the comparison stops "
                     "there, and the verdict covers the whole rounds before it\n",
                     where.c_str());
        // Callers return false straight after this. status() then gives exit_meter_failed even
        // when the earlier rounds were enough for a verdict.
        record_.end = SeriesEnd::meter_failed;
    }

    // "in run 3 of 10 of B, after 0.05 s".
    [[nodiscard]] std::string in_phase(const std::string& phase) const
    {
        char after[64];
        // The time is the meter's total since the phase began, with a negative value shown as 0.
        // It has to be read before another reset starts the total again.
        std::snprintf(after, sizeof after, ", after %g s", std::max(meter_.total_time(), 0.0));
        return "in " + phase + after;
    }

    // False when the comparison must not go on to its runs. An unsteady machine is no such case:
    // it brings a warning, and the runs follow.
    bool baseline_before()
    {
        const std::string phase = "the idle baseline before the runs";
        if (!next_phase(phase)) {
            return false;
        }
        const IdleWatch watch = watch_idle(meter_, signals_, plan_.baseline_s, plan_.interval_ms);
        // A meter failure is tested before anything is stored, so the figures of a baseline that
        // could not be read to its end never reach the record.
        if (watch.meter_failed) {
            stop_at_meter_failure(in_phase(phase));
            return false;
        }
        record_.baseline.before = watch.figures;
        record_.baseline.gpus_before = watch.gpus;
        record_.idle_before = profile_of(watch);
        // Derived from the profile stored one line above, so the two must stay in this order. Each
        // later cool-down, the one before the closing baseline included, uses this same limit.
        record_.cooled_within_w = cooled_within_w(record_.idle_before);
        print([&] { print_baselines("before", watch); });
        // Tested after the figures are stored and printed, so a baseline cut short by a signal
        // still shows what it measured up to then.
        if (watch.received_signal != 0) {
            record_.end = SeriesEnd::interrupted;
            record_.ending_signal = watch.received_signal;
            return false;
        }
        if (!is_steady(record_.idle_before)) {
            warn_unsteady_idle();
        }
        return true;
    }

    // Makes one warning from two separate tests. Each fills its own text or leaves it empty, and
    // the "and" joins them only when both are filled.
    void warn_unsteady_idle()
    {
        const IdleProfile& idle = record_.idle_before;
        char spread[128] = "";
        char outlier[128] = "";
        // The deviation as a share of the idle power: 0.5 W on an idle of 10 W gives 0.05, printed
        // as 5%. An idle power of zero or less would make the division meaningless, so the share
        // is then 0 and this test stays silent.
        const double relative_sd = idle.power_w > 0 ? unexplained_sd_w(idle) / idle.power_w : 0;
        if (relative_sd > steady_relative_sd) {
            std::snprintf(spread, sizeof spread,
                          "its power varied by %.2g%% from tick to tick (steady: %g%% or less)",
                          100 * relative_sd, 100 * steady_relative_sd);
        }
        if (idle.largest_z > steady_largest_z) {
            std::snprintf(outlier, sizeof outlier,
                          "a tick lay %.2g standard deviations from the mean (steady: %g or less)",
                          idle.largest_z, steady_largest_z);
        }
        char line[512];
        std::snprintf(line, sizeof line,
                      "wattrun-compare: warning: the idle machine is not steady: over the baseline "
                      "%s%s%s; the cool-downs and the energies above idle are uncertain: quiet "
                      "the machine, or sample less often (-i)",
                      spread, *spread != '\0' && *outlier != '\0' ? ", and " : "", outlier);
        warn(line, &warnings_);
    }

    // The idle machine after the runs, once the last run's heat is gone: without the wait it
    // would measure that run's tail, not the machine's background.
    void baseline_after()
    {
        const std::string phase = "the idle baseline after the runs";
        if (plan_.cooldown.enabled) {
            // A throwaway run to receive the cool-down's figures. It is not added to record_.runs,
            // so this wait does not enter the tally of cool-downs or the mean seconds per round.
            AbRun none;
            if (!cool_down_before(none, phase)) {
                // The flag is for signals alone. When the meter failed in the wait, record_.end
                // already says so and the flag stays false.
                after_baseline_interrupted_ = record_.end == SeriesEnd::interrupted;
                return;
            }
        }
        if (!next_phase(phase)) {
            return;
        }
        const IdleWatch watch = watch_idle(meter_, signals_, plan_.baseline_s, plan_.interval_ms);
        if (watch.meter_failed) {
            stop_at_meter_failure(in_phase(phase));
            return;
        }
        // Unlike the baseline before, one cut short here is dropped: `after` stays empty, so the
        // verdict gets no idle shift from a partial measurement.
        if (watch.received_signal != 0) {
            record_.end = SeriesEnd::interrupted;
            record_.ending_signal = watch.received_signal;
            after_baseline_interrupted_ = true;
            return;
        }
        record_.baseline.after = watch.figures;
        record_.baseline.gpus_after = watch.gpus;
        record_.idle_after = profile_of(watch);
        print([&] { print_baselines("after", watch); });
        // Empty when no change can be given, and then nothing is warned. The sign is ignored for
        // the limit but kept in the text: 0.25 prints as +25%, -0.25 as -25%.
        const std::optional<double> change = idle_change(record_.baseline);
        if (change && std::fabs(*change) > idle_change_warned) {
            char line[256];
            std::snprintf(line, sizeof line,
                          "wattrun-compare: warning: the idle power went from %g W before the "
                          "runs to %g W after them (%+.0f%%): the machine's background changed "
                          "during the comparison",
                          record_.baseline.before.average_power_w,
                          record_.baseline.after->average_power_w, 100 * *change);
            warn(line, &warnings_);
        }
    }

    // The package's idle line, and each GPU's below it.
    void print_baselines(const char* when, const IdleWatch& watch) const
    {
        print_baseline(when, watch.figures);
        print_gpu_baseline(gpu_summaries_of(meter_), watch.gpus);
    }

    // Needs the baseline before to have finished, since it prints the limit and the idle power
    // taken from it.
    void print_plan()
    {
        print([&] {
            if (plan_.order == RunOrder::random) {
                std::printf("Order: random, seed %u (--seed=%u repeats it)\n", record_.seed,
                            record_.seed);
            } else {
                std::printf("Order: %s\n", order_name(plan_.order));
            }
            if (plan_.cooldown.enabled) {
                std::printf(
                    "Cool-down before each run: until the package is within %g W of its "
                    "idle %g W for %g s (at least %g s, at most %g s)\n",
                    record_.cooled_within_w, record_.idle_before.power_w, plan_.cooldown.hold_s,
                    plan_.cooldown.min_s, plan_.cooldown.max_s);
            }
            std::fflush(stdout);
        });
    }

    // The rounds, warm-ups first, each in its order; false when one ended the comparison.
    void rounds()
    {
        const std::size_t total = plan_.warmups + plan_.runs;
        for (std::size_t round = 0; round < total; ++round) {
            const bool warmup = round < plan_.warmups;
            // Warm-ups and counted runs are numbered apart, both from 1. With 2 warm-ups and 3
            // runs, rounds 0 and 1 are warm-ups 1 and 2, and rounds 2, 3 and 4 are runs 1, 2 and
            // 3.
            const int number = static_cast<int>(warmup ? round + 1 : round - plan_.warmups + 1);
            const bool b_first = record_.b_first[round];
            // Where this round's runs begin in the record, so that a cut-short round can be marked
            // from its first run on, including a partner that ended well.
            const std::size_t first_of_round = record_.runs.size();
            bool whole = true;
            // Gives {1, 0} when B goes first and {0, 1} otherwise, so each side runs once in a
            // round.
            for (const int side : {b_first ? 1 : 0, b_first ? 0 : 1}) {
                if (!run_one(side, round + 1, warmup, number)) {
                    whole = false;
                    break;
                }
            }
            if (!whole) {
                // A round cut short counts for neither: the comparison pairs whole rounds.
                for (std::size_t i = first_of_round; i < record_.runs.size(); ++i) {
                    // If A succeeds in round 3 and B then fails, both are marked, and
                    // counted_series() leaves both out. That keeps the two series equally long.
                    record_.runs[i].figures.stopped = true;
                }
                return;
            }
            if (!warmup) {
                // Compared with plan_.runs in the texts about an early stop, so warm-up rounds are
                // left out of it.
                ++record_.rounds_completed;
            }
        }
    }

    // One run of `side`, after its cool-down. False when the comparison ends with it.
    bool run_one(int side, std::size_t round, bool warmup, int number)
    {
        // The signals are blocked, so one that came between two runs is waiting rather than
        // acting. Asking here ends the comparison before another cool-down and command are
        // started. The value is 0 when none waits.
        record_.ending_signal = pending_ending_signal(signals_);
        if (record_.ending_signal != 0) {
            record_.end = SeriesEnd::interrupted;
            return false;
        }
        AbRun run;
        run.side = side;
        run.round = round;
        // The place among the recorded runs of both sides, warm-ups included, counted from 1.
        run.position = record_.runs.size() + 1;
        run.figures.warmup = warmup;
        run.figures.number = number;
        // Comes before the reset below, because the cool-down samples with the same meter and
        // would otherwise leave its time and energy in the run's totals.
        if (plan_.cooldown.enabled && !cool_down_before(run, run_name(run))) {
            return false;
        }
        if (!next_phase(run_name(run))) {
            return false;
        }
        const Side& of = sides_[side];
        const std::string trace_path = run_trace_path(of.trace_base, run.figures, false);
        // Taken after the cool-down and right before the command, so the start recorded is the
        // command's and not that of the wait.
        clock_gettime(CLOCK_REALTIME, &run.figures.started_utc);
        const CommandOutcome outcome = measure_command(
            meter_, signals_, of.argv.data(), trace_path.c_str(), plan_.interval_ms, &warnings_);
        if (!outcome.started) {
            std::fputs("fork failed\n", stderr);
            std::fprintf(stderr, "wattrun-compare: cannot start '%s': %s\n", of.argv[0],
                         std::strerror(outcome.start_errno));
            // Changes only the wording in incomplete_text(): a command that could not start and
            // one that failed both end as SeriesEnd::failed with the same exit status. No run is
            // recorded here, as there is nothing to measure.
            fork_failed_ = true;
            record_.end = SeriesEnd::failed;
            return false;
        }
        // Reads the totals from the meter, so it must come before the next phase resets them.
        take_figures(run, outcome);
        record_.runs.push_back(run);
        // push_back stored a copy, so the marks below must be set on the stored run; setting them
        // on `run` would be lost. The reference holds until the next push_back.
        AbRun& kept = record_.runs.back();
        // Printed before the outcome is judged, so a run that ends the comparison still gets its
        // line.
        print([&] { print_run_line(kept); });
        // The three tests go from the meter to the signal to the exit code, and the first that
        // holds names the reason. A command that exits non-zero because of a signal we also
        // received is thus reported as an interruption, not as a failed run.
        if (outcome.stopped_early) {
            kept.figures.stopped = true;
            stop_at_meter_failure(in_phase(run_name(kept)));
            return false;
        }
        if (outcome.received_signal != 0) {
            kept.figures.stopped = true;
            record_.end = SeriesEnd::interrupted;
            record_.ending_signal = outcome.received_signal;
            return false;
        }
        // With ignore_failure set, a run with a non-zero exit code goes on to count like any
        // other; its line still shows the code.
        if (outcome.exit_code != 0 && !plan_.ignore_failure) {
            kept.figures.stopped = true;
            report_failed_run(kept);
            record_.end = SeriesEnd::failed;
            return false;
        }
        return true;
    }

    // The cool-down before `run` (before `what`); false when a signal or the meter ended the
    // comparison in it.
    bool cool_down_before(AbRun& run, const std::string& what)
    {
        const std::string phase = "the cool-down before " + what;
        if (!next_phase(phase)) {
            return false;
        }
        const CooldownOutcome cooled =
            cool_down(meter_, signals_, plan_.cooldown, record_.idle_before.power_w,
                      record_.cooled_within_w, plan_.interval_ms);
        if (cooled.meter_failed) {
            stop_at_meter_failure(in_phase(phase));
            return false;
        }
        if (cooled.received_signal != 0) {
            record_.end = SeriesEnd::interrupted;
            record_.ending_signal = cooled.received_signal;
            return false;
        }
        // Set only when the wait ran to its end. A run without a value here had no cool-down, and
        // evidence() and print_run_line() pass it over.
        run.cooldown_s = cooled.seconds;
        run.started_warm = cooled.started_warm;
        return true;
    }

    // Copies the meter's totals for the phase into the run and adds what follows from them. The
    // two reports come after the figures, because they read the GPUs' energies and the time, and
    // the stall report sets one more figure.
    void take_figures(AbRun& run, const CommandOutcome& outcome)
    {
        RunFigures& figures = run.figures;
        figures.exit_code = outcome.exit_code;
        figures.energy_j = meter_.total_energy(Domain::package);
        figures.average_power_w = meter_.average_power(Domain::package);
        figures.time_s = meter_.total_time();
        figures.longest_interval_s = meter_.longest_interval_s();
        // Takes off what the idle machine would have used in the same time: 30 J in 2 s with an
        // idle of 10 W leaves 10 J. It is negative when the run drew less than the idle power. The
        // baseline before is used because the one after does not exist yet.
        figures.energy_above_idle_j =
            figures.energy_j - record_.baseline.before.average_power_w * figures.time_s;
        figures.trace_rows = outcome.trace_rows;
        figures.gpu_trace_rows = outcome.gpu_trace_rows;
        for (GpuSummary& gpu : gpu_summaries_of(meter_)) {
            figures.gpus.push_back(std::move(gpu.figures));
        }
        report_stall(run);
        report_unmoved_gpu_counters(run);
        SeriesContext& context = record_.contexts[run.side];
        // An empty command marks a context that has not been filled. It is filled at the side's
        // first run, which may be a warm-up; later runs go to the other branch and refresh the
        // GPUs' part.
        if (context.command.empty()) {
            // What every run of this side shares, kept once, as wattrun's series keeps it.
            context = series_context(
                meter_, ResultSettings{sides_[run.side].argv.data(), plan_.interval_ms,
                                       sides_[run.side].trace_base.c_str(), false, &processor_});
        } else {
            update_gpus(context, meter_);
        }
        // Read from the meter like the figures above, so it too belongs before the next reset.
        run.energies = run_energies(meter_);
    }

    // After a run whose samples were far apart: one warning that says how far, and whether the
    // package counter can have wrapped more than once unseen meanwhile.
    void report_stall(AbRun& run)
    {
        const std::optional<Stall> stall = stall_of(meter_, plan_.interval_ms);
        if (!stall) {
            return;
        }
        // Kept with the run as well as warned about, so the doubt stays attached to its figures.
        run.figures.energy_may_be_lost = stall->energy_may_be_lost;
        char line[400];
        std::snprintf(line, sizeof line,
                      "wattrun-compare: warning: the counters were not read for %.3g s in %s (the "
                      "interval is %g s): the machine or wattrun-compare was stalled%s",
                      stall->gap_s, run_name(run).c_str(), stall->interval_s,
                      stall->energy_may_be_lost ? ", and energy may have been lost" : "");
        warn(line, &warnings_);
    }

    // After a run in which a GPU's counter read 0 J: one warning for that GPU, since the energy
    // with GPUs of such runs is the package's alone.
    void report_unmoved_gpu_counters(const AbRun& run)
    {
        for (const std::size_t gpu : unmoved_gpu_counters(run.figures)) {
            const GpuInfo& info = meter_.gpu_info(gpu);
            char line[512];
            std::snprintf(line, sizeof line,
                          "wattrun-compare: warning: GPU %u (%s) reads 0 J in %s (%g s): its "
                          "energy counter moves only every so often (NVIDIA's about every 100 ms), "
                          "so a run this short can read nothing; compare longer runs",
                          info.index, info.name.c_str(), run_name(run).c_str(), run.figures.time_s);
            warn(line, &warnings_);
        }
    }

    // "run 3 of 10 of B", "warm-up 1 of 1 of A".
    [[nodiscard]] std::string run_name(const AbRun& run) const
    {
        const RunFigures& figures = run.figures;
        return std::string(figures.warmup ? "warm-up " : "run ") + std::to_string(figures.number) +
               " of " + std::to_string(figures.warmup ? plan_.warmups : plan_.runs) + " of " +
               side_names[run.side];
    }

    void report_failed_run(const AbRun& run)
    {
        char line[256];
        std::snprintf(line, sizeof line,
                      "wattrun-compare: %s failed: the command ended with exit code %d; the "
                      "comparison stops here (--ignore-failure goes on)",
                      run_name(run).c_str(), run.figures.exit_code);
        warn(line, &warnings_);
    }

    // "Run 3 of 10, B: 8.52 J, 0.251 s, 8.01 J above idle; cooled 0.32 s", with ", 120.3 J with
    // GPUs" after the energy above idle where GPUs add to the package's (" (partial)" when one of
    // them could not be read to the run's end).
    void print_run_line(const AbRun& run) const
    {
        // Dereferences the energy above idle without a test, which holds because take_figures()
        // has set it by the time a run is printed.
        const RunFigures& figures = run.figures;
        std::printf("%s %d of %zu, %c: %g J, %g s, %g J above idle",
                    figures.warmup ? "Warm-up" : "Run", figures.number,
                    figures.warmup ? plan_.warmups : plan_.runs, side_names[run.side],
                    figures.energy_j, figures.time_s, *figures.energy_above_idle_j);
        if (const std::optional<double> with_gpus_j = energy_with_gpus_j(figures)) {
            // A GPU marked in_package is passed over here, so a partial reading of it does not
            // mark the sum as partial.
            const bool partial =
                std::any_of(figures.gpus.begin(), figures.gpus.end(),
                            [](const GpuFigures& gpu) { return gpu.partial && !gpu.in_package; });
            std::printf(", %g J with GPUs%s", *with_gpus_j, partial ? " (partial)" : "");
        }
        if (figures.exit_code != 0) {
            std::printf(", exit code %d", figures.exit_code);
        }
        if (run.cooldown_s) {
            if (run.started_warm) {
                std::printf("; started warm after %g s of cool-down", *run.cooldown_s);
            } else {
                std::printf("; cooled %g s", *run.cooldown_s);
            }
        }
        std::putchar('\n');
        std::fflush(stdout);
    }

    // --- The verdict ----------------------------------------------------------------------------

    // A side's counted runs as the two-file form reads a result's: each GPU's energy of the runs
    // it was read through, and the energy with GPUs only where every run has it whole.
    [[nodiscard]] MeasuredSeries counted_series(int side) const
    {
        // Once the rounds have ended, both sides give series of the same length, equal to
        // rounds_completed: a round either counts for both or is marked as stopped for both.
        MeasuredSeries series;
        series.path = sides_[side].command->text;
        // The GPUs are entered before any run is looked at, so they are listed even when no run
        // counts.
        for (std::size_t gpu = 0; gpu < meter_.gpu_count(); ++gpu) {
            const GpuInfo& info = meter_.gpu_info(gpu);
            series.gpus.push_back({info.index, info.name, {}, false, info.in_package});
        }
        for (const AbRun& run : record_.runs) {
            if (run.side != side || run.figures.warmup || run.figures.stopped) {
                continue;
            }
            series.energy_j.push_back(run.figures.energy_j);
            series.energy_above_idle_j.push_back(*run.figures.energy_above_idle_j);
            series.time_s.push_back(run.figures.time_s);
            add_counted_gpus(series, run.figures.gpus, energy_with_gpus_j(run.figures));
        }
        // Has to wait for the whole loop, since whether a figure exists for every counted run is
        // known only then.
        keep_figures_of_every_run(series);
        return series;
    }

    // Why the comparison is incomplete, completing "Incomplete: ..."; empty when it is not.
    [[nodiscard]] std::optional<std::string> incomplete_text() const
    {
        if (record_.end == SeriesEnd::complete) {
            return std::nullopt;
        }
        // Must come before the switch: the end is `interrupted` in this case too, and the general
        // text would say that a signal stopped the comparison after 10 of 10 rounds.
        if (after_baseline_interrupted_) {
            return signal_name(record_.ending_signal) +
                   " stopped the comparison before its idle baseline after the runs, so the idle "
                   "power after is unknown";
        }
        std::string what;
        switch (record_.end) {
        case SeriesEnd::interrupted:
            what = signal_name(record_.ending_signal);
            break;
        case SeriesEnd::failed:
            what = fork_failed_ ? "a run that could not start" : "a failed run";
            break;
        case SeriesEnd::meter_failed:
            what = "a register that could not be read";
            break;
        // Already answered at the top of the function; listed so that the switch names each value
        // it can meet.
        case SeriesEnd::complete:
            break;
        }
        // With SIGINT in the fourth of ten rounds this gives "SIGINT stopped the comparison after
        // 3 of 10 rounds".
        return what + " stopped the comparison after " + std::to_string(record_.rounds_completed) +
               " of " + std::to_string(plan_.runs) + " rounds";
    }

    // How the idle power moved between the baselines: the package's, or judged with GPUs the
    // package's and theirs together where every one has it.
    [[nodiscard]] IdleShift idle_shift(bool with_gpus) const
    {
        // Needs the baseline after, which is dereferenced without a test; evidence() calls this
        // only when there is one.
        const Baseline& baseline = record_.baseline;
        const IdleShift package{"between the baselines", baseline.before.average_power_w,
                                baseline.after->average_power_w};
        if (!with_gpus) {
            return package;
        }
        const std::optional<double> before_w =
            idle_power_with_gpus_w(package.from_w, baseline.gpus_before);
        const std::optional<double> after_w =
            idle_power_with_gpus_w(package.to_w, baseline.gpus_after);
        // Both ends must include the GPUs or neither: a sum with GPUs set against the package
        // alone would look like a shift that never happened.
        if (!before_w || !after_w) {
            return package;
        }
        return {"between the baselines (with GPUs)", *before_w, *after_w};
    }

    // Expects series with counted runs in them, which conclude() makes sure of before it calls.
    // What it gathers from the cool-downs covers the recorded runs of both sides, warm-ups and
    // stopped ones included.
    VerdictEvidence evidence(const MeasuredSeries& a, const MeasuredSeries& b) const
    {
        VerdictEvidence evidence;
        evidence.threshold = plan_.threshold;
        evidence.above_idle_a = describe(a.energy_above_idle_j);
        evidence.above_idle_b = describe(b.energy_above_idle_j);
        double cooldown_s = 0;
        for (const AbRun& run : record_.runs) {
            if (run.cooldown_s) {
                ++evidence.runs_cooled;
                evidence.runs_started_warm += run.started_warm ? 1 : 0;
                cooldown_s += *run.cooldown_s;
            }
        }
        // With the cool-down off no run has one, and the mean is 0 instead of a division by zero.
        const double mean_cooldown_s =
            evidence.runs_cooled > 0 ? cooldown_s / static_cast<double>(evidence.runs_cooled) : 0;
        // A round is one run of each side and a cool-down before each: means of 0.3 s and 0.2 s
        // with a mean cool-down of 1.5 s make 3.5 s.
        evidence.seconds_per_round =
            describe(a.time_s).mean + describe(b.time_s).mean + 2 * mean_cooldown_s;
        // The two idle baselines, whose length does not depend on the number of rounds.
        evidence.fixed_seconds = 2 * plan_.baseline_s;
        if (record_.baseline.after) {
            evidence.idle_shifts.push_back(idle_shift(judged_with_gpus(a, b)));
        }
        evidence.incomplete = incomplete_text();
        return evidence;
    }

    void print_series_line(char name, const MeasuredSeries& series) const
    {
        const Description energy = describe(series.energy_j);
        const Description time = describe(series.time_s);
        std::printf("%c (%s): %zu runs, energy %g J (sd %g), ", name, series.path.c_str(),
                    energy.count, energy.mean, energy.standard_deviation);
        if (!series.energy_with_gpus_j.empty()) {
            const Description with_gpus = describe(series.energy_with_gpus_j);
            std::printf("with GPUs %g J (sd %g), ", with_gpus.mean, with_gpus.standard_deviation);
        }
        std::printf("time %g s (sd %g)\n", time.mean, time.standard_deviation);
    }

    void print_cooldowns() const
    {
        const CooldownTally tally = cooldown_tally(record_);
        // Hides the line when no run was cooled, which also keeps the average from dividing by
        // zero.
        if (tally.cooled > 0) {
            std::printf("Cool-downs: %g s on average, %g s at most; %zu of %zu runs started warm\n",
                        tally.total_s / static_cast<double>(tally.cooled), tally.longest_s,
                        tally.warm, tally.cooled);
        }
    }

    // Ends in one of two states: a verdict with its text, or the text alone. status() and
    // write_exports() both test whether record_.verdict is set to tell them apart.
    void conclude()
    {
        const MeasuredSeries a = counted_series(0);
        const MeasuredSeries b = counted_series(1);
        if (a.energy_j.size() < minimum_runs || b.energy_j.size() < minimum_runs) {
            // With every round done but too few of them planned, there is no reason to give and
            // the brackets are left out.
            const std::optional<std::string> why = incomplete_text();
            record_.verdict_text = "No verdict: it needs at least " + std::to_string(minimum_runs) +
                                   " whole rounds, and " +
                                   std::to_string(record_.rounds_completed) +
                                   (record_.rounds_completed == 1 ? " was" : " were") +
                                   " measured" + (why ? " (" + *why + ")" : "") + ".";
            // The verdict line, or the line that says there is none, is printed even when quiet.
            // The series, the sentences and the cool-downs further down are not.
            print_always([&] { std::printf("%s\n", record_.verdict_text.c_str()); });
            return;
        }
        // Given before the judgement and kept in warnings_, whose lines the caller copies into the
        // result.
        for (const std::string& warning : gpu_warnings(a, b)) {
            warn("wattrun-compare: warning: " + warning, &warnings_);
        }
        record_.verdict = judge_series(a, b, evidence(a, b));
        record_.verdict_text = verdict_line(*record_.verdict);
        print([&] {
            print_series_line('A', a);
            print_series_line('B', b);
            for (const std::string& sentence : compare(a, b)) {
                std::printf("%s\n", sentence.c_str());
            }
            print_cooldowns();
            std::fflush(stdout);
        });
        print_always([&] { std::printf("%s\n", record_.verdict_text.c_str()); });
    }

    // The order matters: a meter failure or a failed run decides the status even if a verdict was
    // reached. An interrupted comparison falls through to the verdict's status, but the caller
    // then ends by the signal instead of returning it.
    [[nodiscard]] int status() const
    {
        if (record_.end == SeriesEnd::meter_failed) {
            return exit_meter_failed;
        }
        if (record_.end == SeriesEnd::failed) {
            return exit_runner_failed;
        }
        if (record_.verdict && verdict_fails(plan_.fail_on, record_.verdict->outcome)) {
            return exit_verdict_holds;
        }
        return exit_compared;
    }

    // --- Standard output
    // --------------------------------------------------------------------------

    // Prints what `print_lines` prints unless quiet, and keeps the errno of the first write to
    // standard output that failed.
    template <typename Print>
    void print(const Print& print_lines)
    {
        if (!plan_.quiet) {
            print_always(print_lines);
        }
    }

    template <typename Print>
    void print_always(const Print& print_lines)
    {
        // Cleared so that an error left by earlier, unrelated calls is not taken for the one that
        // made this write fail.
        errno = 0;
        print_lines();
        // Flushed here so that a write error shows now and not at exit, and so that these lines
        // are out before a command started later writes to the same output.
        std::fflush(stdout);
        // The stream's error flag stays set once a write has failed, so without the first test
        // later calls would replace the errno that belongs to the first failure.
        if (output_errno_ == 0 && std::ferror(stdout) != 0) {
            // When the flag is set but errno says nothing, EIO stands in, because 0 would mean
            // that nothing failed.
            output_errno_ = errno != 0 ? errno : EIO;
        }
    }

    Meter& meter_;
    const SignalBlock& signals_;
    const Processor& processor_;
    const AbPlan& plan_;
    Warnings& warnings_;
    Side sides_[2];
    AbRecord record_;
    // Tells the first phase, which may use the meter as it was handed over, from those that must
    // reset it.
    bool phase_started_ = false;
    bool fork_failed_ = false;
    // Set when a signal came during the closing baseline or the cool-down before it, at which
    // point the rounds were complete.
    bool after_baseline_interrupted_ = false;
    int output_errno_ = 0;
};

// Each export from both sides' runs and the verdict; none without a verdict. False when one
// could not be written.
bool write_exports(const AbRecord& record, CompareExports& exports)
{
    // Leaving the exports out counts as success, so the status stays the one the comparison ended
    // with. A verdict also means that both sides have counted runs, which the dereferenced series
    // below depend on.
    if (!record.verdict) {
        exports.skip("nothing was compared");
        return true;
    }
    const AbPlan& plan = *record.plan;
    return exports.write(
        compared_figures(exported_benchmark(*side_series(record, 0),
                                            side_benchmark_name(plan.name, 'A', plan.a.text)),
                         exported_benchmark(*side_series(record, 1),
                                            side_benchmark_name(plan.name, 'B', plan.b.text)),
                         package_ratio(*record.verdict), record.verdict_text));
}

// The comparison once the meter is set up: privilege dropped, the runs, the verdict, the result.
int compare_with_meter(Meter& meter, const Processor& processor, const AbPlan& plan,
                       Warnings& warnings)
{
    // Done after the energy source is open, which may need the privilege, and before the output
    // files are made ready and the commands run, so that both happen with the caller's own rights.
    if (runs_elevated() && !drop_privilege()) {
        std::fprintf(stderr, "wattrun-compare: cannot drop privileges: %s\n", std::strerror(errno));
        return exit_runner_failed;
    }
    // The result's place is made ready before anything runs, as wattrun's is.
    std::unique_ptr<ResultFile> result_file;
    if (plan.json_path != nullptr) {
        result_file = std::make_unique<ResultFile>(plan.json_path, "wattrun-compare");
        if (!result_file->ready()) {
            std::fprintf(stderr, "%s\n", result_file->failure().c_str());
            return exit_runner_failed;
        }
    }
    CompareExports exports(plan.exports);
    if (!exports.prepare()) {
        return exit_runner_failed;
    }
    // From here to the end the signals of the plan (child.cpp) queue up instead of ending us.
    const SignalBlock signals;
    // The GPUs, as wattrun opens them: with no privilege left for their vendors' libraries, and
    // the signals blocked that the threads those libraries start inherit. The meter is reset
    // again to prime them.
    int gpu_status = 0;
    std::vector<std::unique_ptr<Gpu>> gpus = open_gpus(plan.gpu, &warnings, gpu_status);
    // Tested apart from the list, because an empty list with status 0 is no failure: the
    // comparison goes on with the package alone.
    if (gpu_status != 0) {
        return gpu_status;
    }
    if (!gpus.empty()) {
        meter.add_gpus(std::move(gpus), &warnings);
        if (!meter.reset()) {
            return exit_meter_failed;
        }
    }
    Comparison comparison(meter, signals, processor, plan, warnings);
    // Later steps may replace this status with exit_runner_failed when an output could not be
    // written, so such a failure outweighs the verdict's status.
    int status = comparison.run();
    const int output_errno = standard_output_error(comparison.output_errno());
    // EPIPE is left out here because it is not reported as an error: further down it becomes an
    // end by SIGPIPE.
    if (output_errno != 0 && output_errno != EPIPE) {
        std::fprintf(stderr, "wattrun-compare: cannot write to standard output: %s\n",
                     std::strerror(output_errno));
        status = exit_runner_failed;
    }
    AbRecord& record = comparison.record();
    // One recorded run is enough for a result, so an interrupted comparison or one without a
    // verdict writes its runs too. When json_path is set, result_file is not null, as it was made
    // above under the same condition.
    if (plan.json_path != nullptr && !record.runs.empty()) {
        // Copied as late as this so that the warnings given during the runs and with the verdict
        // are in it.
        record.warnings = warnings.lines;
        if (!result_file->commit(format_ab_result(record))) {
            std::fprintf(stderr, "%s\n", result_file->failure().c_str());
            status = exit_runner_failed;
        }
    }
    if (!write_exports(record, exports)) {
        status = exit_runner_failed;
    }
    result_file.reset();  // no destructor runs once a signal ends us
    // A reader of standard output that went away (a pager quit) ends us as any writer to it.
    const int ending_signal = comparison.ending_signal() != 0
                                  ? comparison.ending_signal()
                                  : (output_errno == EPIPE ? SIGPIPE : 0);
    // Comes after the result and the exports, which would be lost if the process ended sooner. A
    // signal received during the comparison takes precedence over the SIGPIPE made from a closed
    // output.
    if (ending_signal != 0) {
        end_by_signal(ending_signal);
    }
    return status;
}

}  // namespace

// For "out" and 'b' this gives "out-b.csv", the base from which each run's own trace path is made.
std::string side_trace_base(const std::string& prefix, char letter)
{
    return prefix + "-" + letter + ".csv";
}

int compare_by_running(const AbPlan& given)
{
    // A copy, so that a chosen seed can be filled in. The comparison and its record refer to this
    // copy, which lives until the function returns.
    AbPlan plan = given;
    // Chosen once, before anything runs, so that the seed printed with the plan is the one that
    // gave the order. A seed already in the plan is left alone, which is how an order is repeated.
    if (plan.order == RunOrder::random && !plan.seed) {
        plan.seed = fresh_seed();
    }
    Warnings warnings;
    const Processor processor = read_processor();
    const MeterReport report{!plan.quiet, &warnings};
    int failure_status = exit_meter_failed;
    std::unique_ptr<EnergySource> source =
        open_source(plan.source, processor, report, failure_status);
    if (!source) {
        return failure_status;
    }
    Meter meter(std::move(source));
    // This is the reset the first phase relies on when no GPU is added. With GPUs,
    // compare_with_meter() makes another one after it.
    if (!meter.reset()) {
        return exit_meter_failed;
    }
    return compare_with_meter(meter, processor, plan, warnings);
}

}  // namespace wattrun
