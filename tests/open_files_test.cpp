// Too many open files: the meter keeps the msr device of every package it reads open (of every
// physical core on AMD and Hygon), so a low limit of open files (ulimit -n) on a large machine
// fails at start; the message says so and how to raise the limit.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <map>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "harness.h"

namespace {

using test::Launch;
using test::Result;
using test::Scratch;

// A large AMD server: 128 physical cores of two threads, one msr device for each core.
const std::map<std::string, std::string> amd_128_cores = {
    {"FAKE_MSR_CPU_VENDOR", "AuthenticAMD"},
    {"FAKE_MSR_CPU_FAMILY", "0x19"},
    {"FAKE_MSR_CORES", "128"},
};

// Runs wattrun with `arguments` on that machine (or `settings`) under the limits of open files
// `soft` and `hard`.
Result run_with_file_limit(const Scratch& scratch, std::vector<std::string> arguments, rlim_t soft,
                           rlim_t hard, std::map<std::string, std::string> settings = amd_128_cores)
{
    Launch launch{std::move(arguments), std::move(settings)};
    // The leak checker of a sanitized build reads /proc at exit, which no descriptor is left for.
    launch.env["ASAN_OPTIONS"] = "verify_asan_link_order=0:detect_leaks=0";
    launch.before_exec = [soft, hard] {
        const rlimit files{soft, hard};
        if (setrlimit(RLIMIT_NOFILE, &files) != 0) {
            _exit(252);
        }
    };
    return run_wattrun(scratch, launch);
}

const std::string too_many_files_line_start =
    "wattrun: the meter keeps one msr device open for every package (every physical core on AMD "
    "and Hygon), more than the limit of ";

TEST(OpenFiles, ALimitTooLowForTheDevicesIsNamedWithTheWayToRaiseIt)
{
    struct Case {
        const char* name;
        rlim_t soft;
        rlim_t hard;
        std::string hint;
    };
    const Case cases[] = {
        {"hard limit as low (ulimit -n 32)", 32, 32,
         too_many_files_line_start +
             "32 open files allows: raise it, e.g. 'ulimit -n 1024' (past the hard limit, 32, "
             "only root can), and run again\n"},
        {"soft limit alone (ulimit -Sn 40)", 40, 4096,
         too_many_files_line_start +
             "40 open files allows: raise it, e.g. 'ulimit -n 1024', and run again\n"},
        {"a high limit that is still too low", 100, 100,
         too_many_files_line_start +
             "100 open files allows: raise it, e.g. 'ulimit -n 1024' (past the hard limit, 100, "
             "only root can), and run again\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Scratch scratch;
        const Result result =
            run_with_file_limit(scratch, {"sh", "-c", "touch started"}, c.soft, c.hard);
        EXPECT_EQ(result.status, 127);
        EXPECT_EQ(result.out, "");
        // The device that found no descriptor left is one of the cores' past the first few.
        static const std::regex failed_open(
            "rdmsr:open: Too many open files\nTrying to open /dev/cpu/([0-9]+)/msr\n");
        std::smatch opened;
        ASSERT_TRUE(std::regex_search(result.err, opened, failed_open)) << result.err;
        EXPECT_EQ(opened.position(0), 0) << result.err;
        EXPECT_LT(std::stoul(opened[1]), 128U);
        EXPECT_EQ(result.err.substr(static_cast<std::size_t>(opened.length(0))), c.hint);
        EXPECT_FALSE(scratch.exists("started"));
        EXPECT_FALSE(scratch.exists("rapl.csv"));
    }
}

// The limit the line suggests holds every device of the machine, and the run goes through.
TEST(OpenFiles, TheSuggestedLimitIsEnough)
{
    Scratch scratch;
    const Result result = run_with_file_limit(scratch, {"true"}, 1024, 1024);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(test::summary_of(result).exit_code, 0);
}

// The whole system's table of open files full (ENFILE) is no matter of ulimit; and the probe
// gives the same line under the source's failure.
TEST(OpenFiles, TheSystemsTableFullAndTheProbe)
{
    const std::string system_full_hint =
        "wattrun: the system has as many files open as it allows (fs.file-max; "
        "/proc/sys/fs/file-nr counts them): end programs that hold many, or raise the limit "
        "above the present one: 'sudo sysctl -w fs.file-max=N'\n";
    {
        SCOPED_TRACE("ENFILE");
        Scratch scratch;
        const Result result = run_wattrun(scratch, {{"--source=msr", "sh", "-c", "touch started"},
                                                    {{"FAKE_MSR_OPEN_ERRNO", "23"}}});
        EXPECT_EQ(result.status, 127);
        EXPECT_EQ(result.err,
                  "rdmsr:open: Too many open files in system\n"
                  "Trying to open /dev/cpu/0/msr\n" +
                      system_full_hint);
        EXPECT_FALSE(scratch.exists("started"));
    }
    const struct {
        const char* open_errno;
        std::string lines;
    } probes[] = {
        {"23", "msr: /dev/cpu/0/msr: Too many open files in system\n  " + system_full_hint},
        {"24", "msr: /dev/cpu/0/msr: Too many open files\n  " + too_many_files_line_start +
                   "64 open files allows: raise it, e.g. 'ulimit -n 1024', and run again\n"},
    };
    for (const auto& probe : probes) {
        SCOPED_TRACE(std::string("--probe, errno ") + probe.open_errno);
        Scratch scratch;
        const Result result = run_with_file_limit(scratch, {"--probe"}, 64, 4096,
                                                  {{"FAKE_MSR_OPEN_ERRNO", probe.open_errno}});
        EXPECT_NE(result.out.find(probe.lines), std::string::npos) << result.out;
    }
}

}  // namespace
