// A series of runs (-r, --warmup, -b; a plain `wattrun COMMAND` is a series of one) and the two
// measurements it is made of: the command under the meter, and the idle machine with no command
// (the baseline of -b). Both tick at the same interval and wait for the next tick on the signal
// queue (sigtimedwait), so that a signal is taken as it comes: under a command it is passed on to
// the command (child.h), and wattrun ends by it after the summary; in the idle machine it ends
// the baseline, and the series, at once.
#pragma once

#include <cstddef>
#include <ctime>
#include <functional>
#include <optional>
#include <vector>

#include "meter.h"
#include "series.h"
#include "signal_block.h"
#include "warnings.h"

namespace wattrun {

// How one run of the command went.
struct CommandOutcome {
    bool started = false;  // false: fork failed, with errno in start_errno
    int start_errno = 0;
    int exit_code = 0;
    int received_signal = 0;  // a signal that should end wattrun once it has reported; 0 none
    std::size_t trace_rows = 0;
    std::size_t gpu_trace_rows = 0;  // with GPUs, in the GPU trace beside the trace
    bool stopped_early = false;      // a register could not be read: the sampling stopped there
};

// Processes that a run covers besides its command, which wattrun does not start: the other tasks
// of a Slurm node (node_rendezvous.h). Each run tells them when its command starts, and once its
// command has ended goes on measuring, a row every interval, until they have ended too (or a
// signal comes that ends wattrun).
class RunCompanions {
public:
    RunCompanions() = default;
    RunCompanions(const RunCompanions&) = delete;
    RunCompanions& operator=(const RunCompanions&) = delete;
    virtual ~RunCompanions() = default;

    // Right before the command of the next run (a warm-up's included) starts.
    virtual void run_starts() = 0;
    // Whether every companion has ended its part of the run; asked every `poll_ms` after the
    // command's end, so it must not block.
    [[nodiscard]] virtual bool all_ended() = 0;
    static constexpr int poll_ms = 5;
};

// Runs `command` once under `meter`, which has been reset (or just built) for it, with a row of
// the trace at `trace_path` every `interval_ms` and a closing row when the command ends (and,
// with `companions`, once they have ended too); with GPUs, a row of the GPU trace beside it
// (gpu_trace_path) at the same instants. A sample that fails stops the rows (stopped_early), not
// the wait for the command. The traces' warnings go to `warnings`.
CommandOutcome measure_command(Meter& meter, const SignalBlock& signals, char* const command[],
                               const char* trace_path, int interval_ms, Warnings* warnings,
                               RunCompanions* companions = nullptr);

// The idle machine over `seconds`, sampled every `interval_ms` and at least once, with each GPU's
// idle figures beside the package's; `meter` has been reset (or just built) for it.
// `received_signal` is the signal that cut it short, 0 when none did; `meter_failed` says that a
// sample failed, after its lines on standard error, and ended it.
struct IdleOutcome {
    IdleFigures figures;
    std::vector<GpuFigures> gpus;  // in the meter's order
    int received_signal = 0;
    bool meter_failed = false;
};

IdleOutcome measure_idle(Meter& meter, const SignalBlock& signals, double seconds, int interval_ms);

// A run whose samples were far apart: the longest gap, the interval asked for, and whether the
// package counter can have wrapped more than once unseen meanwhile (at `package_w` per package).
struct Stall {
    double gap_s = 0;
    double interval_s = 0;
    double package_w = 0;
    std::optional<double> wrap_s;  // none where no gap loses energy (perf)
    bool energy_may_be_lost = false;
};

// The stall of the run the meter has just measured; nullopt when its samples came on time.
std::optional<Stall> stall_of(const Meter& meter, int interval_ms);

// The GPUs, by their place in the meter's order, whose energy counter read 0 J over `run`. NVML's
// counter moves about every 100 ms (20 to 100 ms by GPU), so a run shorter than a step can read no
// energy at all; a power estimate or a partial figure is never taken for one.
std::vector<std::size_t> unmoved_gpu_counters(const RunFigures& run);

// A signal that should end wattrun and that came while no command ran (between two runs): taken
// from the queue without waiting; 0 when none is there.
int pending_ending_signal(const SignalBlock& signals);

// What every run of a series shares.
struct RunSettings {
    char* const* command = nullptr;
    const char* trace_path = "rapl.csv";
    int interval_ms = 100;
    bool quiet = false;                   // nothing on standard output
    Warnings* warnings = nullptr;         // where every warning printed is kept
    RunCompanions* companions = nullptr;  // what each run covers besides its command; none: nothing
};

// How a series went: its runs (the one that stopped it among them), its baseline, and why it
// ended.
struct SeriesOutcome {
    std::vector<RunFigures> runs;
    std::optional<Baseline> baseline;
    SeriesEnd end = SeriesEnd::complete;
    int ending_signal = 0;  // a signal to end wattrun by once it has reported; 0 none
    bool fork_failed = false;
    int fork_errno = 0;
    int output_errno = 0;  // the errno of the first write to standard output that failed
};

// Called at the end of each run, while the meter still holds that run's figures.
using RunObserver = std::function<void(const Meter&, const RunFigures&)>;

// The baseline before, the warm-ups, the counted runs, the baseline after, each run's summary and,
// with -r above 1, the statistics of the counted runs on standard output (unless quiet). A run
// whose command failed (in a series of more than one, without --ignore-failure), a signal or a
// sample the meter could not take, in any phase, ends the series there, after the summary of the
// run it came in, which is not counted, and without the baseline after; a fork that fails ends it
// at once, with no statistics (fork_failed). `meter` has just been reset.
SeriesOutcome run_series(Meter& meter, const SignalBlock& signals, const SeriesPlan& plan,
                         const RunSettings& settings, const RunObserver& observe_run);

}  // namespace wattrun
