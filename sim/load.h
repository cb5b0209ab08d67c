// The measured command's own work, as the package's power shows it: a load the command writes into
// a file (FAKE_MSR_LOAD_FILE) that the simulated device, which runs inside wattrun and not in the
// command, reads at every register read. The package draws the watts the file holds on top of its
// set power, from the moment the file was written (its modification time) on; when the load falls,
// the extra power decays exponentially to the new load (FAKE_MSR_COOL_MS), as a hot package's
// leakage does while it cools, and when it rises it rises at once.
//
// The file holds a number of watts in decimal ("30", "12.5"), optionally followed by the seconds
// they last ("40 0.2": 40 W for 0.2 s from the write, then the fall, whether or not the file
// changes); a file that is empty, holds no positive number, or is missing draws nothing. A write
// ends the load before it at its own modification time, so `echo 30 > load; sleep 0.3; echo 0 >
// load` draws 30 W for as long as the command takes between its two writes, to within the file
// system's timestamps, and `echo 40 0.2 > load; sleep 0.25` draws 8 J whatever the command's own
// timing, which suits statistics. A file removed ends its load at its directory's modification
// time (the removal's, unless the directory changed again before the device looked). Two writes
// between two reads of the device are seen as the second alone: a load lasts at least a sampling
// interval.
//
// Each load above 0 is multiplied by 1 + FAKE_MSR_LOAD_JITTER * z, z standard normal, drawn by the
// load's number (the first written since the process began is 1) from FAKE_MSR_SEED, so that the
// runs of a comparison vary, and a seed repeats them exactly whatever the timing.
//
// The ground truth stays computable: with loads L1, L2 ... starting at t1, t2 ..., the extra
// energy is the integral of a power that steps up to a load at once and falls to a lower one as
// L + (x - L) e^(-t / tau).
#pragma once

#include <ctime>

#pragma GCC visibility push(hidden)

namespace wattrun::sim {

// Whether a load file is set at all: without one the package runs at its set power alone.
bool load_file_set();

// The extra joules of the whole package's load from the process's first look at the file up to
// the monotonic time `at`, after a look at the file. Never less than at an earlier call, so that
// a counter that adds it never goes back (`at` before the newest change counts as that change's
// time).
double load_joules_at(const timespec& at);

}  // namespace wattrun::sim

#pragma GCC visibility pop
