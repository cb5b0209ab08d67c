// The shipped binary under faults and bad input: counters that wrap every second, SIGKILL and
// interrupts at random points of a run, and command lines that cannot run as given. Judged, as a
// user would, by the summary, standard error, the exit status and rapl.csv.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "harness.h"

extern char** environ;

namespace {

using test::joules_per_count;
using test::Launch;
using test::meter_line;
using test::Result;
using test::Row;
using test::Scratch;
using test::Summary;
using test::summary_of;

// What the summary prints for `joules`: %g, six significant digits.
double as_printed(double joules)
{
    char text[32];
    std::snprintf(text, sizeof text, "%g", joules);
    return std::strtod(text, nullptr);
}

// Random points of a run, `count` delays of up to `longest_us` from its start, and how to replay
// them: drawn from WATTRUN_TEST_SEED when set, to replay a failure, else from a fresh seed.
struct RandomPoints {
    std::string replay;
    std::vector<useconds_t> delays_us;
};

RandomPoints random_points(int count, useconds_t longest_us)
{
    const char* text = std::getenv("WATTRUN_TEST_SEED");
    const unsigned seed = text != nullptr ? static_cast<unsigned>(std::strtoul(text, nullptr, 0))
                                          : std::random_device{}();
    RandomPoints points{"WATTRUN_TEST_SEED=" + std::to_string(seed), {}};
    std::mt19937 random(seed);
    std::uniform_int_distribution<useconds_t> delay_us(0, longest_us);
    for (int i = 0; i < count; ++i) {
        points.delays_us.push_back(delay_us(random));
    }
    return points;
}

// Sends `signal_number` to the process group that `pid` leads, once it leads one: the harness's
// child makes its group first thing, but a signal sent at once may come before that.
void signal_group(pid_t pid, int signal_number)
{
    for (int attempt = 0; attempt < 10000 && kill(-pid, signal_number) != 0 && errno == ESRCH;
         ++attempt) {
        usleep(100);
    }
}

// --- Many wraps -------------------------------------------------------------------------------

// At 100 kW a 32-bit counter of 15.3 uJ units wraps every 0.66 s: 15 times in a 10 s run, and
// every 100 ms tick covers 15% of a wrap. The truth comes from the simulated device's reads:
// between every two of them the count the model really advanced, from their times and values (see
// test::package_counts), independently of the meter's modular arithmetic.
TEST(ManyWraps, TenSecondsAt100kWAreCountedToTheCount)
{
    constexpr double watts = 100000;
    Scratch scratch;
    Launch launch{{"sleep", "10"}, {{"FAKE_MSR_PKG_W", "100000"}}};
    launch.env["FAKE_MSR_LOG"] = scratch.path(".reads");
    const Result result = run_wattrun(scratch, launch);
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, "");
    const Summary summary = summary_of(result);

    const test::PackageCounts counts = test::package_counts(scratch.read(".reads"), watts);
    EXPECT_GE(counts.truth >> 32, 14U) << "fewer wraps than the run should have made";
    // To the count: the differences the meter sums (each modulo 2^32) add up to the truth, so no
    // interval spanned a wrap more, and the summary prints that count's energy.
    EXPECT_EQ(counts.modular, counts.truth);
    EXPECT_EQ(summary.energy_j, as_printed(static_cast<double>(counts.truth) * joules_per_count));
    EXPECT_NEAR(summary.power_w, watts, test::power_tolerance_w(watts, summary.time_s));

    // Every row but the closing one shows the simulated power: a lost or doubled wrap would put
    // it 655 kW off. Each row within what its interval allows (timing.h): a counter step and a
    // preemption between a sample's reads and its clock read move a few milliseconds' energy from
    // one row to the next.
    const std::vector<Row> rows = test::parse_trace(scratch.read("rapl.csv"));
    ASSERT_GE(rows.size(), test::fewest_ticks(10, 0.1));
    for (std::size_t i = 0; i + 1 < rows.size(); ++i) {
        EXPECT_NEAR(rows[i][0], watts,
                    test::power_tolerance_w(watts, test::interval_of_row(rows, i)))
            << "row " << i;
    }
}

// An interval longer than a counter takes to wrap: the counters are read in between, and no wrap
// is lost. A unit of 2^-23 J (the unit register 0xA1703) gives the 32-bit counter a range of
// 512 J, which a package of 900 W wraps in 0.57 s, and no power-info maximum leaves the meter
// its bound of 1 kW: it reads at least every 0.128 s while the rows come every 2 s. The baseline's
// idle machine is read the same way.
TEST(ManyWraps, AnIntervalLongerThanAWrapIsReadInBetween)
{
    constexpr double watts = 900;
    constexpr double unit_j = 1.0 / 8388608;  // 2^-23 J
    constexpr double wrap_s = 4294967296.0 * unit_j / watts;
    const struct {
        const char* what;
        std::vector<std::string> args;
    } cases[] = {
        {"a run", {"-i", "2000", "sleep", "1.5"}},
        {"a series with its baseline", {"-i", "2000", "-b", "2", "-r", "2", "sleep", "0.6"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Scratch scratch;
        Launch launch{c.args,
                      {{"FAKE_MSR_PKG_W", "900"},
                       {"FAKE_MSR_UNIT", "0xA1703"},
                       {"FAKE_MSR_POWER_INFO", "0"},
                       {"FAKE_MSR_LOG", scratch.path(".reads")}}};
        const Result result = run_wattrun(scratch, launch);
        ASSERT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(result.err, "");
        const test::PackageCounts counts =
            test::package_counts(scratch.read(".reads"), watts, unit_j);
        EXPECT_GE(counts.truth >> 32, 2U) << "fewer wraps than the run should have made";
        EXPECT_EQ(counts.modular, counts.truth);
        for (std::size_t i = 1; i < counts.read_ns.size(); ++i) {
            EXPECT_LT(static_cast<double>(counts.read_ns[i] - counts.read_ns[i - 1]) / 1e9,
                      wrap_s / 2)
                << "read " << i;
        }
        // Every run's power and the idle power are the package's, however few rows a trace has.
        const std::regex power_line("\t(Average|Idle) Power:\t([0-9.]+) W");
        std::istringstream out(result.out);
        std::string line;
        int powers = 0;
        while (std::getline(out, line)) {
            std::smatch match;
            if (std::regex_match(line, match, power_line)) {
                EXPECT_NEAR(std::stod(match[2]), watts, 0.02 * watts) << line;
                ++powers;
            }
        }
        EXPECT_GE(powers, 1) << result.out;
    }
}

// --- SIGKILL and interrupts at random points --------------------------------------------------

TEST(Kill, ASigkilledRunLeavesOnlyCompleteRows)
{
    // From the very start (before wattrun has even been exec'd) to seven ticks in.
    const RandomPoints points = random_points(12, 700000);
    SCOPED_TRACE(points.replay);
    for (const useconds_t delay : points.delays_us) {
        SCOPED_TRACE("killed after " + std::to_string(delay) + " us");
        Scratch scratch;
        Launch launch{{"sleep", "30"}};
        launch.while_running = [delay](pid_t wattrun) {
            usleep(delay);
            kill(wattrun, SIGKILL);
            kill(-wattrun, SIGKILL);  // and the whole job, the command's own children too
        };
        const Result result = run_wattrun(scratch, launch);
        EXPECT_EQ(result.status, -1);
        EXPECT_TRUE(test::only_complete_rows(scratch.read("rapl.csv")));
        EXPECT_LE(test::parse_trace(scratch.read("rapl.csv")).size(), delay / 100000 + 1);
    }
}

// The reason no SIGKILL can cut a row: each reaches the file in one write, seen by strace.
TEST(Kill, EachRowReachesTheTraceInOneWrite)
{
    Scratch scratch;
    const std::string calls = scratch.path(".writes");
    Launch launch{{"-f", "-qq", "-y", "-s", "256", "-e", "trace=write", "-o", calls, WATTRUN_BIN,
                   "sleep", "0.45"}};
    launch.program = "/usr/bin/strace";
    // A sanitized wattrun's leak check cannot run under a tracer; nothing else of it needs one.
    launch.env["ASAN_OPTIONS"] = "verify_asan_link_order=0:detect_leaks=0";
    if (access(launch.program.c_str(), X_OK) != 0) {
        GTEST_SKIP() << "needs strace";
    }
    const Result result = run_wattrun(scratch, launch);
    if (result.status != 0 && result.err.find("ptrace") != std::string::npos) {
        GTEST_SKIP() << "strace cannot trace here: " << result.err;
    }
    ASSERT_EQ(result.status, 0) << result.err;

    // 1234 write(3</tmp/wattrun-test-x/rapl.csv>, "40.0,25,0,6,0.100217\n", 21) = 21
    static const std::regex trace_write(
        R"re(write\(\d+<[^>]*/rapl\.csv>, "([^"]*)", (\d+)\) = (-?\d+))re");
    std::istringstream lines(scratch.read(".writes"));
    std::string line;
    std::size_t writes = 0;
    while (std::getline(lines, line)) {
        std::smatch call;
        if (!std::regex_search(line, call, trace_write)) {
            continue;
        }
        ++writes;
        std::string text = call[1];
        ASSERT_TRUE(text.ends_with("\\n")) << line;
        text.replace(text.size() - 2, 2, "\n");
        EXPECT_TRUE(test::only_complete_rows(text)) << line;
        EXPECT_EQ(call[2], call[3]) << "a short write: " << line;
    }
    const std::size_t rows = test::parse_trace(scratch.read("rapl.csv")).size();
    EXPECT_GE(rows, test::fewest_ticks(0.45, 0.1));
    EXPECT_EQ(writes, rows);
}

// SIGTERM sent to wattrun and Ctrl-C on its terminal, at random points from its start on. Once
// the command has been started the summary always follows, and then wattrun ends by the signal; a
// signal that comes before (while the meter is set up) ends wattrun as it ends any program, and
// then no command has been started.
TEST(Interrupt, ASignalAtAnyPointLeavesASummaryOrNothingStarted)
{
    const RandomPoints points = random_points(16, 300000);
    SCOPED_TRACE(points.replay);
    for (std::size_t run = 0; run < points.delays_us.size(); ++run) {
        const int signal_number = run % 2 == 0 ? SIGTERM : SIGINT;
        const useconds_t delay = points.delays_us[run];
        SCOPED_TRACE(std::string(strsignal(signal_number)) + " after " + std::to_string(delay) +
                     " us");
        Scratch scratch;
        Launch launch{
            {"sh", "-c", "echo $$ > started.tmp && mv started.tmp started; exec sleep 30"}};
        pid_t group = 0;  // wattrun's, which the command shares
        launch.while_running = [signal_number, delay, &group](pid_t wattrun) {
            group = wattrun;
            usleep(delay);
            if (signal_number == SIGTERM) {
                kill(wattrun, SIGTERM);
            } else {
                signal_group(wattrun, SIGINT);  // the terminal signals the whole foreground job
            }
        };
        const Result result = run_wattrun(scratch, launch);
        // Either way wattrun ends by the signal: at once, or after the summary.
        EXPECT_EQ(result.signal, signal_number) << result.err;
        if (result.out.find("PARENT:") == std::string::npos) {
            // A command started all the same would be in wattrun's process group, and would have
            // noted its start before it ended: wait for the group to empty, then look.
            const bool group_ended =
                test::eventually([&] { return kill(-group, 0) != 0 && errno == ESRCH; }, 5);
            if (!group_ended) {
                kill(-group, SIGKILL);
            }
            EXPECT_TRUE(group_ended) << "wattrun ended and left its command";
            EXPECT_FALSE(scratch.exists("started")) << "wattrun ended and left its command";
        } else {
            EXPECT_EQ(summary_of(result).exit_code, 128 + signal_number);
        }
        EXPECT_TRUE(test::only_complete_rows(scratch.read("rapl.csv")));
        const std::string pid_text = scratch.read("started");
        if (!pid_text.empty()) {
            kill(static_cast<pid_t>(std::stol(pid_text)), SIGKILL);
        }
    }
}

// --- A file-size limit ------------------------------------------------------------------------

// With `ulimit -f` below what the run writes, the kernel fails the write that would pass it and
// sends SIGXFSZ, whose default ends a process: the summary would be lost and the command left
// running. Standard output and error are files here too, under the same limit, and stay below it.
TEST(FileSizeLimit, CostsOnlyTheTrace)
{
    constexpr rlim_t limit_bytes = 200;
    Scratch scratch;
    Launch launch{{"sleep", "1"}};
    launch.before_exec = [] {
        const rlimit small{limit_bytes, limit_bytes};
        setrlimit(RLIMIT_FSIZE, &small);
    };
    const Result result = run_wattrun(scratch, launch);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, "wattrun: cannot write rapl.csv: File too large\n");
    const Summary summary = summary_of(result);
    EXPECT_EQ(summary.exit_code, 0);
    EXPECT_GT(summary.time_s, 1.0);
    const std::string trace = scratch.read("rapl.csv");
    EXPECT_TRUE(test::only_complete_rows(trace));
    EXPECT_GE(test::parse_trace(trace).size(), 4U);
    EXPECT_LE(trace.size(), limit_bytes);
}

// --- Command lines that cannot run as given ---------------------------------------------------

// Arguments filling the system's limit on exec but for `slack_bytes`, counting the environment
// the harness passes: one argument of the largest size one can have, the rest of 4 KiB.
std::vector<std::string> arguments_near_the_limit(std::size_t slack_bytes)
{
    std::size_t used = 0;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        used += std::strlen(*entry) + 1 + sizeof(char*);
    }
    used += 4096;  // the few variables the harness adds, and the program's own name
    const auto limit = static_cast<std::size_t>(sysconf(_SC_ARG_MAX));
    std::vector<std::string> arguments{std::string(128 * 1024 - 1, 'x')};
    used += arguments.back().size() + 1 + sizeof(char*);
    while (used + 4096 + sizeof(char*) + slack_bytes < limit) {
        arguments.emplace_back(4095, 'y');
        used += 4096 + sizeof(char*);
    }
    return arguments;
}

// A command whose argument list fits the system's limit just, as wattrun is started with it: the
// kernel's exec of the script `script` (whose interpreter path is long) then exceeds it. Found by
// lengthening one argument for as long as wattrun itself can still be started.
std::vector<std::string> just_too_long_for(const Scratch& scratch, const std::string& script,
                                           const std::string& path)
{
    std::vector<std::string> command{script};
    for (std::string& argument : arguments_near_the_limit(64 * 1024)) {
        command.push_back(std::move(argument));
    }
    command.emplace_back();
    std::size_t fits = 0;
    std::size_t too_long = 128 * 1024;  // an argument may have 128 KiB with its end
    while (too_long - fits > 1) {
        const std::size_t length = (fits + too_long) / 2;
        command.back().assign(length, 'z');
        const Result probe = run_wattrun(scratch, {command, {{"PATH", path}}});
        (probe.status == test::exec_failed ? too_long : fits) = length;
    }
    command.back().assign(fits, 'z');
    return command;
}

TEST(BadInput, CommandsThatCannotRunAsGivenGetAClearMessageAndAShellsStatus)
{
    Scratch scratch;
    std::filesystem::create_directory(scratch.path("a-directory"));
    std::filesystem::create_directory(scratch.path("bin"));
    std::filesystem::create_directory(scratch.path("bin/a-directory-in-path"));
    scratch.write("not-executable", "#!/bin/sh\n");
    for (const char* script : {"bad-interpreter", "bin/bad-interpreter-in-path"}) {
        scratch.write(script, "#!/no/such/interpreter -x\necho never\n");
        chmod(scratch.path(script).c_str(), 0755);
    }
    std::vector<std::string> many{"sh", "-c", "echo $# ${#1}", "sh"};
    for (std::string& argument : arguments_near_the_limit(64 * 1024)) {
        many.push_back(std::move(argument));
    }
    const std::string many_count = std::to_string(many.size() - 4);
    // "#!" and an interpreter path of 240 bytes: as long as the kernel reads.
    const std::string long_interpreter =
        scratch.path(std::string(240 - scratch.dir().size() - 1, 'i'));
    std::filesystem::create_symlink("/bin/sh", long_interpreter);
    scratch.write("long-interpreter", "#!" + long_interpreter + "\nexit 0\n");
    chmod(scratch.path("long-interpreter").c_str(), 0755);
    // A binary whose loader (its ELF program interpreter) is not there.
    std::ostringstream original;
    original << std::ifstream("/bin/true", std::ios::binary).rdbuf();
    std::string binary = original.str();
    const std::string loader = "/lib64/ld-linux-x86-64.so.2";
    ASSERT_NE(binary.find(loader), std::string::npos) << "an x86-64 binary names its loader";
    binary.replace(binary.find(loader), loader.size(), "/lib64/no-such-loader.so.99");  // as long
    scratch.write("no-loader", binary);
    chmod(scratch.path("no-loader").c_str(), 0755);
    const std::string path = scratch.path("bin") + ":/usr/bin:/bin";
    const std::vector<std::string> too_long =
        just_too_long_for(scratch, "./long-interpreter", path);

    const std::string not_found = "execv failed with error 2 No such file or directory\n";
    struct Case {
        const char* name;
        std::vector<std::string> command;
        int exit_code;
        std::string err;
        std::string out;  // what the command itself writes, between the meter's lines
    };
    const std::string too_long_name(256, 'n');  // NAME_MAX + 1
    const Case cases[] = {
        {"an empty command",
         {""},
         127,
         not_found + "wattrun: cannot run '': no directory of PATH holds such a command\n",
         ""},
        {"a path to nothing",
         {"./no-such-file"},
         127,
         not_found + "wattrun: cannot run './no-such-file': there is no such file\n",
         ""},
        {"a directory", {"./a-directory"}, 126, "execv failed with error 21 Is a directory\n", ""},
        {"a file without execute permission",
         {"./not-executable"},
         126,
         "execv failed with error 13 Permission denied\n",
         ""},
        {"a script whose interpreter is missing",
         {"./bad-interpreter"},
         127,
         not_found + "wattrun: cannot run './bad-interpreter': its interpreter "
                     "'/no/such/interpreter' is not found\n",
         ""},
        {"such a script found in PATH",
         {"bad-interpreter-in-path"},
         127,
         not_found + "wattrun: cannot run 'bad-interpreter-in-path': its interpreter "
                     "'/no/such/interpreter' is not found\n",
         ""},
        {"a binary whose loader is missing",
         {"./no-loader"},
         127,
         not_found + "wattrun: cannot run './no-loader': its program interpreter is not found\n",
         ""},
        {"a name with a line end and bytes that are not UTF-8",
         {"no\nsuch\xff"},
         127,
         not_found +
             "wattrun: cannot run 'no\nsuch\xff': no directory of PATH holds such a command\n",
         ""},
        {"arguments with line ends and bytes that are not UTF-8",
         {"printf", "%s|", "one\ntwo", "\xff\xfe\x80", ""},
         0,
         "",
         "one\ntwo|\xff\xfe\x80||"},
        {"an argument list near the system's limit", many, 0, "",
         many_count + " " + std::to_string(128 * 1024 - 1) + "\n"},
        {"an argument list that a script's interpreter takes over the limit", too_long, 126,
         "execv failed with error 7 Argument list too long\n", ""},
        // Shell parity: bash and dash call these "not found" too.
        {"a directory of that name in PATH",
         {"a-directory-in-path"},
         127,
         not_found + "wattrun: cannot run 'a-directory-in-path': no directory of PATH holds such a "
                     "command\n",
         ""},
        {"a name longer than NAME_MAX",
         {too_long_name},
         127,
         not_found + "wattrun: cannot run '" + too_long_name +
             "': no directory of PATH holds such a command\n",
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Launch launch{c.command};
        launch.env["PATH"] = path;
        const Result result = run_wattrun(scratch, launch);
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.err, c.err);
        ASSERT_TRUE(result.out.starts_with(meter_line + c.out + "PARENT:"))
            << result.out.substr(0, 200);
        EXPECT_EQ(summary_of(result).exit_code, c.exit_code);
        const std::string trace = scratch.read("rapl.csv");
        EXPECT_TRUE(test::only_complete_rows(trace));
        EXPECT_EQ(test::parse_trace(trace).size(), 1U);
    }
}

// execvp skips a PATH entry too long to join with the name, and leaves errno as it found it when
// it skips them all: that is "not found" too, not "error 0 Success".
TEST(BadInput, APathWhoseEveryEntryIsTooLongFindsNothing)
{
    Scratch scratch;
    const std::string too_long_entry = "/" + std::string(4100, 'd');  // over PATH_MAX
    const Result result = run_wattrun(scratch, {{"true"}, {{"PATH", too_long_entry}}});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err,
              "execv failed with error 2 No such file or directory\n"
              "wattrun: cannot run 'true': no directory of PATH holds such a command\n");
    EXPECT_EQ(summary_of(result).exit_code, 127);
}

}  // namespace
