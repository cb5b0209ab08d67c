// End-to-end tests of wattrun's standard streams: descriptors closed at its start, a standard
// output that is full, and one whose reader goes away.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "harness.h"

namespace {

using test::Launch;
using test::reap;
using test::Result;
using test::Scratch;
using test::spawn;
using test::summary_of;

// `wattrun no-such-cmd >&- 2>&-`: the device and the trace must not take the free standard numbers,
// or the child's message on "standard error" lands in rapl.csv.
TEST(Descriptors, ClosedStandardDescriptorsKeepTheTraceClean)
{
    for (const std::vector<int>& closed : {std::vector<int>{1, 2}, std::vector<int>{0, 2}}) {
        SCOPED_TRACE("closed: " + std::to_string(closed[0]) + " " + std::to_string(closed[1]));
        Scratch scratch;
        Launch launch{{"no-such-command-here"}};
        launch.before_exec = [closed] {
            for (const int fd : closed) {
                close(fd);
            }
        };
        const Result result = run_wattrun(scratch, launch);
        EXPECT_EQ(result.status, 0);
        const std::string trace = scratch.read("rapl.csv");
        EXPECT_TRUE(test::only_complete_rows(trace));
        EXPECT_EQ(test::parse_trace(trace).size(), 1U);
        if (closed[0] == 0) {
            EXPECT_EQ(summary_of(result).exit_code, 127);
        }
    }
}

TEST(Summary, ThatCannotBeWrittenIsReported)
{
    Scratch scratch;
    Launch launch{{"true"}};
    launch.before_exec = [] {
        const int full = open("/dev/full", O_WRONLY);
        if (full < 0 || dup2(full, STDOUT_FILENO) < 0) {
            _exit(252);
        }
    };
    const Result result = run_wattrun(scratch, launch);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err,
              "wattrun: cannot write the summary to standard output: No space left on device\n");
}

// `wattrun cmd | head -n 1`: the reader has what it wanted, and nobody wants a word about it.
TEST(Summary, AReaderThatGoesAwayEndsWattrunSilently)
{
    Scratch scratch;
    int pipe_ends[2];
    ASSERT_EQ(pipe(pipe_ends), 0);
    const pid_t reader = spawn({"/usr/bin/head", "-n", "1"}, pipe_ends[0]);
    close(pipe_ends[0]);
    Launch launch{{"sleep", "0.3"}};
    launch.before_exec = [&pipe_ends] {
        dup2(pipe_ends[1], STDOUT_FILENO);
        close(pipe_ends[1]);
    };
    const Result result = run_wattrun(scratch, launch);
    close(pipe_ends[1]);
    kill(reader, SIGKILL);
    reap(reader);
    EXPECT_EQ(result.signal, SIGPIPE);
    EXPECT_EQ(result.err, "");
    EXPECT_GT(result.wall_s, 0.3);
}

}  // namespace
