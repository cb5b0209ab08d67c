// What a failed exec of the command means, in a shell's terms: the reason (as errno), the status
// a shell gives it, and the message wattrun's child writes before it leaves.
//
// These run in the forked child between fork and exec, where only async-signal-safe work is sound
// (the runner may have been anywhere in malloc when it forked): they allocate nothing, keep every
// path in a fixed buffer and touch the file system only with stat, access, open and read.
#pragma once

#include <climits>
#include <cstddef>

#include "exit_status.h"

namespace wattrun {

struct ExecFailure {
    int reason = 0;       // the errno a shell would report
    int exit_status = 0;  // exit_not_found or exit_cannot_run
    // "execv failed with error E <text>\n", then for a command that is not found a line that
    // says why in the user's terms.
    char message[2 * PATH_MAX + 256] = {};
    std::size_t length = 0;
};

// Diagnoses execvp's failure with `exec_errno` to run `command` (looked up in `path`, the value
// of PATH: nullptr for execvp's default, when PATH is unset) into `failure`.
void diagnose_exec_failure(int exec_errno, const char* command, const char* path,
                           ExecFailure& failure);

}  // namespace wattrun
