// End-to-end tests of the exit statuses: the command's exit code reported as a shell would, and
// made wattrun's own with -x; wattrun's own failures, which keep their statuses; and a command
// that cannot be started.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "harness.h"

namespace {

using nlohmann::json;
using test::Launch;
using test::meter_line;
using test::Result;
using test::Scratch;
using test::summary_of;
using test::scratch_files::files_in;

// --- The command's exit code ------------------------------------------------------------------

TEST(ExitCode, IsReportedAsAShellWould)
{
    Scratch scratch;
    struct Case {
        std::vector<std::string> command;
        int exit_code;
        std::string err;
    };
    const Case cases[] = {
        {{"true"}, 0, ""},
        {{"sh", "-c", "exit 3"}, 3, ""},
        {{"sh", "-c", "exit 255"}, 255, ""},
        {{"sh", "-c", "kill -KILL $$"}, 137, ""},
        {{"sh", "-c", "kill -TERM $$"}, 143, ""},
        {{"no-such-command-here"},
         127,
         "execv failed with error 2 No such file or directory\n"
         "wattrun: cannot run 'no-such-command-here': no directory of PATH holds such a command\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command.front() + " " + (c.command.size() > 2 ? c.command[2] : ""));
        const Result result = run_wattrun(scratch, {c.command});
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.err, c.err);
        EXPECT_TRUE(result.out.starts_with(meter_line)) << result.out;
        EXPECT_EQ(summary_of(result).exit_code, c.exit_code);
        // Even a command that never started leaves its closing row.
        EXPECT_EQ(test::parse_trace(scratch.read("rapl.csv")).size(), 1U);
    }
}

TEST(ExitCode, ACommandInNoDirectoryOfPathIsNotFoundEvenIfOneIsClosed)
{
    Scratch scratch;
    std::filesystem::create_directory(scratch.path("closed"));
    chmod(scratch.path("closed").c_str(), 0);
    Launch launch{{"no-such-command-here"}};
    launch.env["PATH"] = scratch.path("closed") + ":/usr/bin:/bin";
    launch.before_exec = [] {
        // Root searches any directory; the closed one must refuse somebody.
        if (geteuid() == 0) {
            test::become_nobody(252);
        }
    };
    chmod(scratch.dir().c_str(), 0777);
    const Result result = run_wattrun(scratch, launch);
    if (result.status == test::exec_failed) {
        GTEST_SKIP() << "wattrun cannot be run as nobody from " << WATTRUN_BIN;
    }
    EXPECT_EQ(result.err,
              "execv failed with error 2 No such file or directory\n"
              "wattrun: cannot run 'no-such-command-here': no directory of PATH holds such a "
              "command\n");
    EXPECT_EQ(summary_of(result).exit_code, 127);
}

// --- The command's exit code as wattrun's status (-x), and wattrun's own statuses --------------

TEST(ExitCode, IsWattrunsStatusWithX)
{
    Scratch scratch;
    scratch.write("not-executable", "#!/bin/sh\n");
    struct Case {
        std::vector<std::string> command;
        int status;
    };
    const Case cases[] = {
        {{"true"}, 0},
        {{"sh", "-c", "exit 3"}, 3},
        {{"sh", "-c", "exit 255"}, 255},
        {{"sh", "-c", "kill -TERM $$"}, 143},  // a signal that wattrun did not receive
        {{"no-such-command-here"}, 127},
        {{"./not-executable"}, 126},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command.back());
        std::vector<std::string> args{"-x"};
        args.insert(args.end(), c.command.begin(), c.command.end());
        const Result result = run_wattrun(scratch, {args});
        EXPECT_EQ(result.status, c.status) << result.err;
        // The output is a run's without -x.
        EXPECT_TRUE(result.out.starts_with(meter_line)) << result.out;
        EXPECT_EQ(summary_of(result).exit_code, c.status);
    }
}

// A signal that wattrun itself received still ends it by that signal with -x, after the summary
// and the result: the caller learns that the run was stopped, not the command's code.
TEST(ExitCode, ASignalWattrunReceivedStillEndsItWithX)
{
    Scratch scratch;
    Launch launch{{"-x", "-j", "result.json", "sh", "-c", "sleep 5; exit 3"}};
    launch.while_running = [&](pid_t wattrun) {
        ASSERT_TRUE(test::eventually(
            [&] { return test::parse_trace(scratch.read("rapl.csv")).size() >= 2; }, 10));
        kill(wattrun, SIGTERM);
    };
    const Result result = run_wattrun(scratch, launch);
    EXPECT_EQ(result.signal, SIGTERM) << result.err;
    EXPECT_EQ(summary_of(result).exit_code, 128 + SIGTERM);
    const json document = json::parse(scratch.read("result.json"));
    EXPECT_EQ(document["exit_code"], 128 + SIGTERM);
}

TEST(ExitCode, WattrunsOwnFailuresKeepTheirStatuses)
{
    struct Case {
        const char* name;
        std::map<std::string, std::string> env;
        int status;
    };
    const Case cases[] = {
        {"no CPU", {{"FAKE_MSR_OPEN_ERRNO", "ENXIO"}}, 2},
        {"no MSRs", {{"FAKE_MSR_OPEN_ERRNO", "EIO"}}, 3},
        {"a register fails mid-run",
         {{"FAKE_MSR_FAULT", "eio"},
          {"FAKE_MSR_FAULT_REG", "0x611"},
          {"FAKE_MSR_FAULT_AFTER_MS", "150"}},
         127},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Scratch scratch;
        const Result result = run_wattrun(
            scratch, {{"-x", "-j", "result.json", "sh", "-c", "sleep 0.4; exit 5"}, c.env});
        EXPECT_EQ(result.status, c.status);
        // No temporary file of a result is left; the run a register stopped keeps its result
        // (beside its trace), the failures at set-up have neither.
        EXPECT_EQ(files_in(scratch).size(), c.status == 127 ? 2U : 0U) << result.err;
    }
}

// --- A command that cannot be started ---------------------------------------------------------

TEST(Launch, AFailedForkIsReported)
{
    Scratch scratch;
    chmod(scratch.dir().c_str(), 0777);
    Launch launch{{"true"}};
    // The leak checker of a sanitized build needs a thread at exit, which the limit forbids too.
    launch.env["ASAN_OPTIONS"] = "verify_asan_link_order=0:detect_leaks=0";
    launch.before_exec = [] {
        // Leave root first: root may always fork. The process limit then stops wattrun's fork,
        // and only that, since exec is not counted against it.
        if (geteuid() == 0) {
            test::become_nobody(252);
        }
        const rlimit none{0, 0};
        setrlimit(RLIMIT_NPROC, &none);
    };
    const Result result = run_wattrun(scratch, launch);
    if (result.status == test::exec_failed) {
        GTEST_SKIP() << "wattrun cannot be run as nobody from " << WATTRUN_BIN;
    }
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, meter_line);
    EXPECT_EQ(result.err,
              "fork failed\nwattrun: cannot start 'true': Resource temporarily unavailable\n");
}

}  // namespace
