// End-to-end tests of the signals: one sent to wattrun is passed on to the command and then ends
// wattrun after the summary; one sent to the whole job, or to the command alone; the mask and
// descriptors the command starts with; a command stopped and continued; and the shells,
// terminals, alarms and time limits that send them.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "harness.h"

namespace {

using test::kill_job_if_running_after;
using test::Launch;
using test::Result;
using test::Row;
using test::Scratch;
using test::Summary;
using test::summary_of;

pid_t pid_in(const Scratch& scratch)
{
    const std::string text = scratch.read("pid");
    return text.empty() ? -1 : static_cast<pid_t>(std::stol(text));
}

bool alive(pid_t pid)
{
    return pid > 0 && (kill(pid, 0) == 0 || errno != ESRCH);
}

// Whether wattrun has written the first tick's row to the trace in `scratch`.
bool first_tick_written(const Scratch& scratch)
{
    return !test::parse_trace(scratch.read("rapl.csv")).empty();
}

// The command writes its pid and sleeps; the test signals once the command runs.
Launch sleeper(std::function<void(pid_t wattrun, pid_t command)> signal_them, const Scratch& s)
{
    Launch launch{{"sh", "-c", "echo $$ > pid.tmp && mv pid.tmp pid && exec sleep 30"}};
    launch.while_running = [signal_them, &s](pid_t wattrun) {
        ASSERT_TRUE(test::eventually([&] { return pid_in(s) > 0; }, 10));
        // Past the first tick, so that the signal meets the running loop.
        ASSERT_TRUE(test::eventually([&] { return first_tick_written(s); }, 10));
        signal_them(wattrun, pid_in(s));
    };
    return launch;
}

// --- A signal to wattrun, to its whole job or to the command alone -----------------------------

// A signal that would end wattrun, sent to it alone (kill, a closed terminal, a CI time limit,
// timeout -s INT), is passed on to the command; once the command has ended of it, wattrun prints
// the summary and then ends by the same signal, so that its caller knows the run was stopped.
TEST(Signals, ASignalSentToWattrunIsPassedOnAndEndsItAfterTheSummary)
{
    for (const int signal_number :
         {SIGTERM, SIGHUP, SIGINT, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM, SIGRTMIN + 3}) {
        SCOPED_TRACE(strsignal(signal_number));
        Scratch scratch;
        const Launch launch = sleeper(
            [signal_number](pid_t wattrun, pid_t) {
                kill(wattrun, signal_number);
                kill_job_if_running_after(wattrun, 5);
            },
            scratch);
        const Result result = run_wattrun(scratch, launch);
        EXPECT_EQ(result.signal, signal_number) << result.err;
        EXPECT_EQ(result.err, "");
        const Summary summary = summary_of(result);
        EXPECT_EQ(summary.exit_code, 128 + signal_number);
        EXPECT_GT(summary.time_s, 0.1);
        EXPECT_LT(result.wall_s, 5.0);
        EXPECT_FALSE(alive(pid_in(scratch))) << "the command was left running";
        // The first tick's row and the closing sample's, or one row of both where the signal
        // came within a sliver of the tick: the trace ends at the summary's time.
        const std::vector<Row> rows = test::parse_trace(scratch.read("rapl.csv"));
        ASSERT_GE(rows.size(), 1U);
        EXPECT_DOUBLE_EQ(rows.back()[4], summary.time_s);
    }
}

TEST(Signals, AnInterruptOfTheWholeJobEndsTheCommandAndWattrunAfterTheSummary)
{
    for (const int signal_number : {SIGINT, SIGQUIT, SIGTERM}) {
        SCOPED_TRACE(strsignal(signal_number));
        Scratch scratch;
        const Launch launch = sleeper(
            [signal_number](pid_t wattrun, pid_t) { kill(-wattrun, signal_number); }, scratch);
        const Result result = run_wattrun(scratch, launch);
        EXPECT_EQ(result.signal, signal_number) << result.err;
        EXPECT_EQ(summary_of(result).exit_code, 128 + signal_number);
        EXPECT_LT(result.wall_s, 5.0);
    }
}

// A signal that reaches the command alone (a kill aimed at it, its own crash) is the command's
// business: wattrun reports its exit code and ends with 0, so that a script tells wattrun's own
// end (a signal, 1, 127) from the command's, which is in the exit-code line.
TEST(Signals, ACommandKilledAloneLeavesWattrunsStatusAtZero)
{
    for (const int signal_number : {SIGINT, SIGTERM, SIGKILL}) {
        SCOPED_TRACE(strsignal(signal_number));
        Scratch scratch;
        const Launch launch = sleeper(
            [signal_number](pid_t, pid_t command) { kill(command, signal_number); }, scratch);
        const Result result = run_wattrun(scratch, launch);
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(summary_of(result).exit_code, 128 + signal_number);
    }
}

TEST(Signals, TheCommandStartsWithTheCallersMaskAndNoMeterDescriptor)
{
    Scratch scratch;
    // The caller blocks SIGUSR1; the command gets that mask, and not the runner's.
    Launch status{{"grep", "-E", "^Sig(Blk|Ign)", "/proc/self/status"}};
    status.before_exec = [] {
        sigset_t usr1;
        sigemptyset(&usr1);
        sigaddset(&usr1, SIGUSR1);
        sigprocmask(SIG_SETMASK, &usr1, nullptr);
    };
    const Result masks = run_wattrun(scratch, status);
    ASSERT_EQ(masks.status, 0) << masks.err;
    EXPECT_NE(masks.out.find("SigBlk:\t0000000000000200\nSigIgn:\t0000000000000000\n"),
              std::string::npos)
        << masks.out;

    const Result fds = run_wattrun(scratch, {{"ls", "-l", "/proc/self/fd"}});
    ASSERT_EQ(fds.status, 0) << fds.err;
    EXPECT_EQ(fds.out.find("fake-msr"), std::string::npos) << fds.out;
    EXPECT_EQ(fds.out.find("rapl.csv"), std::string::npos) << fds.out;
}

TEST(Signals, ACommandThatStopsAndContinuesIsStillWatched)
{
    Scratch scratch;
    Launch launch{{"sh", "-c", "echo $$ > pid.tmp && mv pid.tmp pid && sleep 0.6"}};
    launch.while_running = [&scratch](pid_t) {
        ASSERT_TRUE(test::eventually([&] { return pid_in(scratch) > 0; }, 10));
        kill(pid_in(scratch), SIGSTOP);
        usleep(200000);
        kill(pid_in(scratch), SIGCONT);
    };
    const Result result = run_wattrun(scratch, launch);
    EXPECT_EQ(result.status, 0) << result.err;
    const Summary summary = summary_of(result);
    EXPECT_EQ(summary.exit_code, 0);
    EXPECT_GT(summary.time_s, 0.6);
}

// --- Shells, terminals, alarms and time limits -------------------------------------------------

// `for f in *.bin; do wattrun ./decode "$f"; done` interrupted with Ctrl-C: bash goes on with the
// loop when the job it waited for ended normally, and stops when it ended by the interrupt.
TEST(Signals, AShellLoopStopsAtCtrlC)
{
    Scratch scratch;
    Launch launch{
        {"-c", R"(for i in 1 2 3; do "$0" sleep 3; echo "$i" >> ran; done)", WATTRUN_BIN}};
    launch.program = "/bin/bash";
    launch.while_running = [&scratch](pid_t shell) {
        ASSERT_TRUE(test::eventually([&] { return !scratch.read("rapl.csv").empty(); }, 10));
        kill(-shell, SIGINT);  // the terminal's Ctrl-C, to the whole job
        kill_job_if_running_after(shell, 10);
    };
    const Result result = run_wattrun(scratch, launch);
    EXPECT_EQ(result.signal, SIGINT);
    EXPECT_FALSE(scratch.exists("ran")) << "the loop went on after Ctrl-C";
    EXPECT_EQ(summary_of(result).exit_code, 130);
    EXPECT_LT(result.wall_s, 3.0);
}

// Ctrl-C typed on wattrun's terminal: the kernel sends it to the whole foreground job (si_code
// SI_KERNEL), so wattrun leaves it to the command and does not send it a second time. A command
// that has left the job (setsid) shows it: it runs on to its end, and then wattrun ends by the
// interrupt it received.
TEST(Signals, CtrlCOnTheTerminalIsLeftToTheCommand)
{
    const int terminal = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(terminal, 0);
    ASSERT_EQ(grantpt(terminal), 0);
    ASSERT_EQ(unlockpt(terminal), 0);
    const std::string terminal_name = ptsname(terminal);
    Scratch scratch;
    // setsid -c makes wattrun a session leader whose controlling terminal is its standard input.
    Launch launch{{"-w", "-c", WATTRUN_BIN, "setsid", "sh", "-c",
                   "echo $$ > pid.tmp && mv pid.tmp pid && sleep 0.6"}};
    launch.program = "/usr/bin/setsid";
    launch.before_exec = [&terminal_name] {
        const int in = open(terminal_name.c_str(), O_RDWR | O_NOCTTY);
        if (in < 0 || dup2(in, STDIN_FILENO) < 0) {
            _exit(252);
        }
    };
    launch.while_running = [&scratch, terminal](pid_t) {
        ASSERT_TRUE(test::eventually([&] { return pid_in(scratch) > 0; }, 10));
        ASSERT_TRUE(test::eventually([&] { return first_tick_written(scratch); }, 10));
        ASSERT_EQ(write(terminal, "\x03", 1), 1);  // Ctrl-C
    };
    const Result result = run_wattrun(scratch, launch);
    close(terminal);
    EXPECT_NE(result.status, 0) << "setsid -w passes on how wattrun ended";
    const Summary summary = summary_of(result);
    EXPECT_EQ(summary.exit_code, 0) << "the terminal's interrupt was sent to the command again";
    EXPECT_GT(summary.time_s, 0.6);
}

// A parent that sets a time limit with alarm() and execs wattrun: the alarm comes to wattrun.
TEST(Signals, AnAlarmInheritedAcrossExecEndsTheCommandAndThenWattrun)
{
    Scratch scratch;
    Launch launch = sleeper([](pid_t, pid_t) {}, scratch);
    launch.before_exec = [] { alarm(1); };
    const Result result = run_wattrun(scratch, launch);
    const bool left_running = alive(pid_in(scratch));
    if (left_running) {
        kill(pid_in(scratch), SIGKILL);
    }
    EXPECT_FALSE(left_running) << "the command was left running";
    EXPECT_EQ(result.signal, SIGALRM);
    EXPECT_EQ(summary_of(result).exit_code, 128 + SIGALRM);
    EXPECT_LT(result.wall_s, 5.0);
}

// timeout --foreground signals its command alone: a kill's SIGINT, not the terminal's.
TEST(Signals, TimeoutsInterruptReachesTheCommand)
{
    Scratch scratch;
    Launch launch{{"--foreground", "-s", "INT", "0.3", WATTRUN_BIN, "sleep", "30"}};
    launch.program = "/usr/bin/timeout";
    launch.while_running = [](pid_t timeout) { kill_job_if_running_after(timeout, 5); };
    const Result result = run_wattrun(scratch, launch);
    EXPECT_EQ(result.status, 124) << "timeout's status for a command it timed out";
    EXPECT_EQ(summary_of(result).exit_code, 130);
    EXPECT_LT(result.wall_s, 5.0);
}

}  // namespace
