// End-to-end tests of the command line: where wattrun's options end and the command begins, the
// help and the version, and every wrong command line, which gets a message, the usage line,
// status 64 and nothing else.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "harness.h"

namespace {

using test::Launch;
using test::meter_line;
using test::Result;
using test::Scratch;
using test::summary_of;
using test::scratch_files::files_in;

// The usage line that ends a wrong command line's message. In a namespace of its own, brought in
// whole, so that a test may still name an alias of its own `usage`: -Wshadow warns of a local that
// hides a name declared in the namespace around it, not of one that a using-directive brings in.
namespace usage_line {
const std::string& usage = test::usage_line;
}  // namespace usage_line
using namespace usage_line;

// --- Where the options end, the help and the version ------------------------------------------

TEST(CommandLine, UsageErrorsAndTheVersionNeitherOpenTheDeviceNorTouchTheTrace)
{
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string out;
        std::string err;
    };
    const std::string& usage = test::usage_line;
    const Case cases[] = {
        {{}, 64, "", usage},
        {{"--"}, 64, "", usage},
        {{"--version"}, 0, "wattrun " WATTRUN_VERSION "\n", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.empty() ? "(none)" : c.args[0]);
        Scratch scratch;
        scratch.write("rapl.csv", "kept\n");
        Launch launch{c.args};
        // Were the device opened, the run would end with status 3 instead.
        launch.env["FAKE_MSR_OPEN_ERRNO"] = "EIO";
        const Result result = run_wattrun(scratch, launch);
        EXPECT_EQ(result.status, c.status);
        EXPECT_EQ(result.out, c.out);
        EXPECT_EQ(result.err, c.err);
        EXPECT_EQ(scratch.read("rapl.csv"), "kept\n");
    }
}

TEST(CommandLine, HelpGoesToStandardOutput)
{
    Scratch scratch;
    const Result result = run_wattrun(scratch, {{"--help"}});
    EXPECT_EQ(result.status, 0);
    EXPECT_TRUE(result.out.starts_with("usage: wattrun [--] COMMAND [ARG]...\n")) << result.out;
    EXPECT_NE(result.out.find("rapl.csv"), std::string::npos);
    EXPECT_EQ(result.err, "");
    EXPECT_FALSE(scratch.exists("rapl.csv"));
}

TEST(CommandLine, HelpEndsWithTheTableOfExitStatuses)
{
    Scratch scratch;
    const Result result = run_wattrun(scratch, {{"--help"}});
    ASSERT_EQ(result.status, 0);
    const auto table = result.out.find("\nExit status:\n");
    ASSERT_NE(table, std::string::npos) << result.out;
    // After the heading: wattrun's own statuses, then a line that introduces the command's exit
    // codes and those codes, each row indented and led by its status, up to the end of the text.
    std::vector<std::vector<std::string>> sections;
    std::istringstream lines(result.out.substr(table + 1));
    for (std::string line; std::getline(lines, line);) {
        if (!line.starts_with("  ")) {
            sections.emplace_back();
            continue;
        }
        std::istringstream words(line);
        std::string status;
        words >> status;
        sections.back().push_back(status);
    }
    const std::vector<std::vector<std::string>> expected = {
        {"0", "1", "2", "3", "64", "77", "127"},
        {"126", "127", "128+N"},
    };
    EXPECT_EQ(sections, expected) << result.out;
}

TEST(CommandLine, OnlyTheFirstWordCanBeAnOption)
{
    Scratch scratch;
    // A leading "--" is skipped; everything after the first word belongs to the command.
    for (const auto& args : {std::vector<std::string>{"--", "sh", "-c", "exit 5", "--help"},
                             std::vector<std::string>{"sh", "-c", "exit 5", "--", "--version"}}) {
        const Result result = run_wattrun(scratch, {args});
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(summary_of(result).exit_code, 5);
    }
    // A first word that looks like an option is one: an unknown one is a wrong command line.
    const Result result = run_wattrun(scratch, {{"--verbose"}});
    EXPECT_EQ(result.status, 64);
}

TEST(CommandLine, OptionsEndAtTheCommand)
{
    Scratch scratch;
    // -j8 and -q after the command's name are the command's; -qx before it are wattrun's, and
    // a value may follow its option as the next word, in the same word, or after "=".
    struct Case {
        std::vector<std::string> args;
        int status;
        bool quiet;
        std::string out;  // what the command printed, after the meter's line unless quiet
        std::string trace;
    };
    const Case cases[] = {
        {{"printf", "%s|", "-j8", "-q"}, 0, false, "-j8|-q|", "rapl.csv"},
        {{"-qx", "sh", "-c", "exit 4"}, 4, true, "", "rapl.csv"},
        {{"-otrace.csv", "-x", "--", "sh", "-c", "exit 5"}, 5, false, "", "trace.csv"},
        {{"--output=t.csv", "-i", "50", "--", "-x"}, 0, false, "", "t.csv"},
        {{"--output", "u.csv", "--interval=50", "--exit-c", "-q", "sh", "-c", "exit 6"},
         6,
         true,
         "",
         "u.csv"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.front());
        std::filesystem::remove(scratch.path(c.trace));
        const Result result = run_wattrun(scratch, {c.args});
        EXPECT_EQ(result.status, c.status) << result.err;
        if (c.quiet) {
            EXPECT_EQ(result.out, c.out);
        } else {
            EXPECT_TRUE(result.out.starts_with(meter_line + c.out + "PARENT:")) << result.out;
        }
        EXPECT_EQ(test::parse_trace(scratch.read(c.trace)).size(), 1U);
    }
}

TEST(CommandLine, HelpListsEveryOptionWithItsDefaultAndTheStatuses)
{
    for (const char* help : {"--help", "-h"}) {
        SCOPED_TRACE(help);
        Scratch scratch;
        const Result result = run_wattrun(scratch, {{help, "-z"}});
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.err, "");
        ASSERT_TRUE(result.out.starts_with(usage)) << result.out;
        for (const char* text : {"wattrun [OPTION]... [--] COMMAND [ARG]...",
                                 "-o, --output=FILE",
                                 "(default: rapl.csv)",
                                 "-i, --interval=MS",
                                 "(default: 100)",
                                 "-x, --exit-code",
                                 "(default: end with 0)",
                                 "-q, --quiet",
                                 "-j, --json=FILE",
                                 "(default: none)",
                                 "-r, --repeat=N",
                                 "(default: 1)",
                                 "--warmup=K",
                                 "(default: 0)",
                                 "--ignore-failure",
                                 "-b, --baseline=SECONDS",
                                 "-h, --help",
                                 "--version",
                                 "Exit status:",
                                 "  64   ",
                                 "  127  ",
                                 "  1    "}) {
            EXPECT_NE(result.out.find(text), std::string::npos) << text;
        }
        EXPECT_EQ(files_in(scratch), std::vector<std::string>{});
    }
}

// --- Wrong command lines: a message, the usage line, status 64 and nothing else ---------------

TEST(WrongCommandLine, NamesTheOptionAndWhatItExpectsAndTouchesNothing)
{
    const std::string interval_wants = "needs a whole number of milliseconds from 1 to 3600000";
    const std::string baseline_wants =
        "needs a number of seconds from 0.01 to 86400, such as 2, 0.5, .5 or 1e-2";
    struct Case {
        std::vector<std::string> args;  // before the command, which would touch "started"
        std::string message;
    };
    const Case cases[] = {
        {{"-z"}, "unknown option '-z' (wattrun --help lists them)"},
        {{"-qz"}, "unknown option '-z' (wattrun --help lists them)"},
        {{"--frobnicate=3"}, "unknown option '--frobnicate' (wattrun --help lists them)"},
        {{"--verbose"}, "unknown option '--verbose' (wattrun --help lists them)"},
        {{"--quiet=yes"}, "option --quiet (-q) takes no value"},
        {{"--exit-code=3"}, "option --exit-code (-x) takes no value"},
        {{"-i", "abc"}, "option --interval (-i) " + interval_wants + ", not 'abc'"},
        {{"-i", "2.5"}, "option --interval (-i) " + interval_wants + ", not '2.5'"},
        {{"-i", " 5"}, "option --interval (-i) " + interval_wants + ", not ' 5'"},
        {{"-i", ""}, "option --interval (-i) " + interval_wants + ", not ''"},
        {{"--interval=0"}, "option --interval (-i) " + interval_wants + ", not '0'"},
        {{"-i", "-5"}, "option --interval (-i) " + interval_wants + ", not '-5'"},
        {{"-i3600001"}, "option --interval (-i) " + interval_wants + ", not '3600001'"},
        {{"-i", "99999999999999999999"},
         "option --interval (-i) " + interval_wants + ", not '99999999999999999999'"},
        {{"-o", ""}, "option --output (-o) needs a file name, not ''"},
        {{"--json="}, "option --json (-j) needs a file name, not ''"},
        {{"-o", "same", "-j", "same"},
         "option --json (-j) needs a file other than the trace, not 'same'"},
        {{"-r", "0"},
         "option --repeat (-r) needs a whole number of runs from 1 to 1000000, not '0'"},
        {{"--repeat=many"},
         "option --repeat (-r) needs a whole number of runs from 1 to 1000000, not 'many'"},
        {{"-r", "1000001"},
         "option --repeat (-r) needs a whole number of runs from 1 to 1000000, not '1000001'"},
        {{"--warmup=-1"},
         "option --warmup needs a whole number of runs from 0 to 1000000, not '-1'"},
        {{"--ignore-failure=yes"}, "option --ignore-failure takes no value"},
        {{"-b", "0"},
         "option --baseline (-b) needs at least 0.1 s, one sampling interval (100 ms), not '0'"},
        {{"--baseline=2s"}, "option --baseline (-b) " + baseline_wants + ", not '2s'"},
        {{"-b", "inf"}, "option --baseline (-b) " + baseline_wants + ", not 'inf'"},
        {{"-b", "1e5"}, "option --baseline (-b) " + baseline_wants + ", not '1e5'"},
        {{"-b", "86400.5"}, "option --baseline (-b) " + baseline_wants + ", not '86400.5'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.front() + (c.args.size() > 1 ? " " + c.args[1] : ""));
        Scratch scratch;
        // The options that create files come first, so that nothing created shows they were
        // not acted on.
        std::vector<std::string> args{"-o", "trace.csv", "-j", "result.json"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        args.insert(args.end(), {"sh", "-c", "touch started"});
        Launch launch{args};
        launch.env["FAKE_MSR_LOG"] = scratch.path(".reads");
        const Result result = run_wattrun(scratch, launch);
        EXPECT_EQ(result.status, 64);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, "wattrun: " + c.message + "\n" + usage);
        EXPECT_EQ(files_in(scratch), std::vector<std::string>{});
        EXPECT_FALSE(scratch.exists(".reads")) << "the device was opened";
    }
}

TEST(WrongCommandLine, AMissingValueOrCommand)
{
    struct Case {
        std::vector<std::string> args;
        std::string err;
    };
    const Case cases[] = {
        {{"-o"}, "wattrun: option --output (-o) needs a file name\n" + usage},
        {{"-j", "result.json", "--interval"},
         "wattrun: option --interval (-i) needs a whole number of milliseconds from 1 to "
         "3600000\n" +
             usage},
        {{"--json"}, "wattrun: option --json (-j) needs a file name\n" + usage},
        {{"-q", "-x", "-j", "result.json"}, usage},
        {{"-j", "result.json", "--"}, usage},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.front());
        Scratch scratch;
        Launch launch{c.args};
        launch.env["FAKE_MSR_LOG"] = scratch.path(".reads");
        const Result result = run_wattrun(scratch, launch);
        EXPECT_EQ(result.status, 64);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, c.err);
        EXPECT_EQ(files_in(scratch), std::vector<std::string>{});
        EXPECT_FALSE(scratch.exists(".reads")) << "the device was opened";
    }
}

}  // namespace
