// A command run with nothing to measure it (--unmeasurable=run, on a machine where no energy
// source can be used): started, waited for and handed its signals exactly as under the meter
// (child.h), and timed by the monotonic clock; no meter, no trace, no summary.
#pragma once

#include <ctime>

#include "signal_block.h"

namespace wattrun {

struct UnmeasuredOutcome {
    bool started = false;  // false: fork failed, with errno in start_errno
    int start_errno = 0;
    int exit_code = 0;        // as in the exit-code line: 126, 127, 128 + N included
    int received_signal = 0;  // a signal that should end wattrun once it has reported; 0 none
    double time_s = 0;        // from just before the fork to the command's end
    struct timespec started_utc {};
};

// Runs `command` once and waits for it; `signals` must be blocking already.
UnmeasuredOutcome run_unmeasured(const SignalBlock& signals, char* const command[]);

}  // namespace wattrun
