// Exit statuses, the contract with whoever runs wattrun (a shell, a script, a CI job).
//
// wattrun's own exit status says whether the measurement happened, not how the command did:
// - 0 when the command was started and has ended, whatever its own exit code, and when it could
//   not be started at all (the fork succeeded, the exec failed): the measurement still ran and
//   its summary was printed. With -x (--exit-code), the command's exit code instead (the last
//   counted run's). 0 too after --help and --version, and from --probe when a source works.
// - 77 with --unmeasurable=skip when no energy source can be used here: nothing was started.
//   With --unmeasurable=run the command runs unmeasured instead, and its exit code is the status.
// - 1, 2, 3, 64 and 127 when wattrun itself failed:
//   - 64: the command line; nothing is opened or started.
//   - 2, 3 or 127: the energy source cannot be set up (2 and 3 come from the msr device alone),
//     before the command starts and with no summary; 127 also when a counter fails during a run,
//     after the summary of what was measured until then.
//   - 1: before the command starts, privilege that cannot be dropped, a -j file that cannot take
//     the result, or a fork that fails; after the summaries, a run of a series (-r, --warmup)
//     whose command failed (without --ignore-failure), a summary that could not be written or a
//     result that could not be put in place. And from --probe when no source works.
//   A series of -r N that a failed run or counter ends prints the statistics of the runs it
//   counted.
// - When wattrun itself received a signal that ends a process while the command ran (Ctrl-C, a
//   kill, a time limit), it ends by that same signal after the summary, with or without -x, so
//   that a shell loop stops and a job killed by its time limit is not reported as a success; a
//   reader of standard output that has gone away ends it by SIGPIPE.
//
// The command's own exit code is printed in the exit-code line instead of returned, in the form
// shells use, so that a script can read it there: 126 when it was found but could not be run, 127
// when it was not found, 128 + N when signal N ended it.
//
// The tables below are what `wattrun --help` and `wattrun-compare --help` print at their end, as
// `timeout --help` does.
#pragma once

namespace wattrun {

// wattrun's own statuses.
constexpr int exit_command_ran = 0;
constexpr int exit_runner_failed = 1;  // fork failed, privilege kept, the summary or the JSON
                                       // result unwritten, a run of a series (-r) failed; with
                                       // --probe, no source works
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
    {exit_meter_failed,
     "if the energy source cannot be opened or read (a device, register or zone)"},
};

// The signal row, 128 + N, is printed from exit_signal_base.
constexpr ExitStatusRow command_exit_codes[] = {
    {exit_cannot_run, "if COMMAND was found but could not be run"},
    {exit_not_found, "if COMMAND was not found"},
};

// wattrun-compare's statuses: 0 when both results (or, with --run, both commands' runs) were
// compared, whatever the verdict, unless --fail-on asks for 1 when the verdict holds; 1 when a
// result cannot be read (missing, not a result, fewer than two runs), or with --run when a run
// failed as a series' does (its command's exit code, the fork, privilege, standard output or -j);
// with --run, wattrun's own statuses for the energy source (2, 3, 127); 64 for a wrong command
// line. With --run, a signal that ends it (Ctrl-C) does so after the verdict of the rounds
// completed, as wattrun does after its summary.
constexpr int exit_compared = 0;
constexpr int exit_bad_result = 1;
constexpr int exit_verdict_holds = 1;  // --fail-on: the verdict it names holds

// A meaning of several lines holds line ends; --help indents the lines after the first.
constexpr ExitStatusRow compare_exit_statuses[] = {
    {exit_compared, "if the two were compared, whatever the verdict (unless --fail-on)"},
    {exit_bad_result,
     "if a result is missing, unreadable, not a result, or has fewer than 2 runs;\n"
     "with --run, if a run failed (unless --ignore-failure), or the fork, dropping\n"
     "privileges, standard output or -j failed; with --fail-on, if its verdict holds"},
    {exit_no_cpu, "with --run, if /dev/cpu/N/msr reports no CPU N"},
    {exit_no_msr, "with --run, if a CPU to read does not support MSRs"},
    {exit_usage, "if the command line is wrong"},
    {exit_meter_failed,
     "with --run, if the energy source cannot be opened or read, or a GPU that --gpu\n"
     "names cannot"},
};

// wattrun-sum's statuses: 0 when the results of a job step's nodes were added up (every node's,
// or with --partial those there are), 1 when they cannot be, 64 for a wrong command line.
constexpr int exit_summed = 0;
constexpr int exit_not_summed = 1;

constexpr ExitStatusRow sum_exit_statuses[] = {
    {exit_summed,
     "if the results were added up: every node's of the step, or with --partial those given"},
    {exit_not_summed,
     "if a result is missing, unreadable, not of --per-node or of another job step, a node's "
     "result is given twice, a node of the step has none (without --partial), or -j failed"},
    {exit_usage, "if the command line is wrong"},
};

}  // namespace wattrun
