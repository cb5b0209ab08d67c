// Exit statuses, the contract with whoever runs wattrun (a shell, a script, a CI job).
//
// wattrun's own exit status says whether the measurement happened, not how the command did:
// - 0 when the command was started and has ended, whatever its own exit code, and when it could
//   not be started at all (the fork succeeded, the exec failed): the measurement still ran and
//   its summary was printed. With -x (--exit-code), the command's exit code instead.
// - 77 with --unmeasurable=skip when no energy source can be used here: nothing was started.
//   With --unmeasurable=run the command runs unmeasured instead, and its exit code is the status.
// - 1, 2, 3, 64 and 127 when wattrun itself failed. A failure at set-up (2, 3, 127, 64) comes
//   before the command starts and prints no summary; a run of a series that failed (1) or a
//   meter that failed during a series (127) ends the series after the summaries of the runs
//   measured, with the statistics of the whole ones.
// - When wattrun itself received a signal that ends a process while the command ran (Ctrl-C, a
//   kill, a time limit), it ends by that same signal after the summary, with or without -x, so
//   that a shell loop stops and a job killed by its time limit is not reported as a success; a
//   reader of standard output that has gone away ends it by SIGPIPE.
//
// The command's own exit code is printed in the exit-code line instead of returned, in the form
// shells use, so that a script can read it there: 126 when it was found but could not be run, 127
// when it was not found, 128 + N when signal N ended it.
//
// The tables below are what `wattrun --help` prints at its end, as `timeout --help` does.
#pragma once

namespace wattrun {

// wattrun's own statuses.
constexpr int exit_command_ran = 0;
constexpr int exit_runner_failed = 1;  // fork failed, privilege kept, the summary or the JSON
                                       // result unwritten, a run of a series (-r) failed
constexpr int exit_no_cpu = 2;         // an msr device says there is no such CPU
constexpr int exit_no_msr = 3;         // a CPU to read has no model-specific registers
constexpr int exit_usage = 64;         // EX_USAGE of <sysexits.h>: no command, or a bad option
// --unmeasurable=skip on a machine where no energy source can be used: nothing was run. 77 is
// what automake's and Meson's test drivers (and CTest's SKIP_RETURN_CODE) take for "skipped",
// so that a CI job can tell a machine without counters from a failure.
constexpr int exit_skipped = 77;
// The energy source cannot be set up or read (an msr device that does not open, a register, perf
// event or powercap zone that does not read); after a failure during a run, the summary of what
// was measured until then has been printed.
constexpr int exit_meter_failed = 127;

// The command's exit codes as the exit-code line reports them, as shells do.
constexpr int exit_cannot_run = 126;
constexpr int exit_not_found = 127;
constexpr int exit_signal_base = 128;  // + the number of the signal that ended the command

struct ExitStatusRow {
    int status;
    const char* meaning;
};

constexpr ExitStatusRow wattrun_exit_statuses[] = {
    {exit_command_ran, "if the run was measured, whatever the exit code of COMMAND (unless -x)"},
    {exit_runner_failed, "if a run of -r, the fork, dropping privileges, the summary or -j failed"},
    {exit_no_cpu, "if /dev/cpu/N/msr reports no CPU N"},
    {exit_no_msr, "if a CPU to read does not support MSRs"},
    {exit_usage, "if no COMMAND was given, or an option or its value is wrong"},
    {exit_skipped, "if --unmeasurable=skip and no energy source works here (COMMAND not run)"},
    {exit_meter_failed, "if the energy source cannot be opened or read (a device, register or zone)"},
};

// The signal row, 128 + N, is printed from exit_signal_base.
constexpr ExitStatusRow command_exit_codes[] = {
    {exit_cannot_run, "if COMMAND was found but could not be run"},
    {exit_not_found, "if COMMAND was not found"},
};

// wattrun-compare's statuses: 0 when both results were read and compared (whatever the verdict),
// 1 when one cannot be (missing, not a result, fewer than two runs), 64 for a wrong command line.
constexpr int exit_compared = 0;
constexpr int exit_bad_result = 1;

constexpr ExitStatusRow compare_exit_statuses[] = {
    {exit_compared, "if both results were compared, whatever the verdict"},
    {exit_bad_result, "if a result is missing, unreadable, not a result, or has fewer than 2 runs"},
    {exit_usage, "if the command line is wrong"},
};

// wattrun-sum's statuses: 0 when the results of a job step's nodes were added up (every node's,
// or with --partial those there are), 1 when they cannot be, 64 for a wrong command line.
constexpr int exit_summed = 0;
constexpr int exit_not_summed = 1;

constexpr ExitStatusRow sum_exit_statuses[] = {
    {exit_summed, "if the results were added up: every node's of the step, or with --partial those given"},
    {exit_not_summed, "if a result is missing, unreadable, not of --per-node or of another job step, a node's result is given twice, a node of the step has none (without --partial), or -j failed"},
    {exit_usage, "if the command line is wrong"},
};

}  // namespace wattrun
