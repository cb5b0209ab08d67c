// Where the result (-j FILE) lands in an ordinary directory: a name as long as the file system
// allows, a symbolic link that stands for its target, a temporary made at the start that a killed
// run leaves for the next run to remove, and one kept and named when the rename at the end fails.
// The special files (devices, FIFOs, /dev/stdout) are nonregular_files_test's.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <vector>

#include "harness.h"

namespace {

using nlohmann::json;
using test::Launch;
using test::Result;
using test::Scratch;

// Every name in `directory` of the scratch, hidden ones (temporaries) included, less the harness's.
std::vector<std::string> files_in(const Scratch& scratch, const std::string& directory = "")
{
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(scratch.path(directory))) {
        const std::string name = entry.path().filename().string();
        if (name != ".stdout" && name != ".stderr") {
            names.push_back(name);
        }
    }
    std::sort(names.begin(), names.end());
    return names;
}

bool is_result(const std::string& text)
{
    const json document = json::parse(text, nullptr, false);
    return document.is_object() && document.contains("schema_version");
}

// A process id that no process has: a child's, once it has been reaped.
pid_t gone_process()
{
    const pid_t child = fork();
    if (child == 0) {
        _exit(0);
    }
    waitpid(child, nullptr, 0);
    return child;
}

// Names up to the file system's 255 bytes, where ".NAME" and a suffix no longer fit: the
// temporary is cut to fit, and never split inside a UTF-8 character.
TEST(ResultFile, ANameUpToTheFileSystemsLimitTakesTheResult)
{
    std::vector<std::string> names;
    for (const std::size_t length : {200U, 231U, 232U, 248U, 250U, 255U}) {
        names.push_back(std::string(length - 5, 'r') + ".json");
    }
    std::string accented;
    while (accented.size() + 2 <= 250) {
        accented += "\xc3\xa9";  // é
    }
    names.push_back(accented + ".json");
    for (const std::string& name : names) {
        SCOPED_TRACE(name.size());
        const Scratch scratch;
        const Result result = test::run_wattrun(scratch, Launch({"-q", "-j", name, "true"}));
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.err, "");
        EXPECT_TRUE(is_result(scratch.read(name)));
        std::vector<std::string> expected{name, "rapl.csv"};
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(files_in(scratch), expected);
    }
}

// A link stands for its target: the target gets the result, beside it the temporary, and the
// link stays a link. One that leads nowhere is refused before the command runs.
TEST(ResultFile, ALinkIsFollowedToItsTarget)
{
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> links;  // name, target
        const char* result;  // the file that gets the result, or null when refused
        const char* reason;
    };
    const Case cases[] = {
        {"to a file", {{"link.json", "sub/real.json"}}, "sub/real.json", nullptr},
        {"through a link to a link",
         {{"link.json", "other.json"}, {"other.json", "sub/real.json"}},
         "sub/real.json",
         nullptr},
        {"to a name still to be made", {{"link.json", "sub/new.json"}}, "sub/new.json", nullptr},
        {"to itself", {{"link.json", "link.json"}}, nullptr, "Too many levels of symbolic links"},
        {"into a directory that is not there",
         {{"link.json", "none/real.json"}},
         nullptr,
         "No such file or directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Scratch scratch;
        std::filesystem::create_directory(scratch.path("sub"));
        scratch.write("sub/real.json", "old\n");
        for (const auto& [name, target] : c.links) {
            ASSERT_EQ(symlink(target.c_str(), scratch.path(name).c_str()), 0);
        }
        const Result result = test::run_wattrun(
            scratch, Launch({"-q", "-j", "link.json", "sh", "-c", "touch started"}));
        for (const auto& [name, target] : c.links) {
            EXPECT_EQ(std::filesystem::read_symlink(scratch.path(name)), target);
        }
        if (c.result == nullptr) {
            EXPECT_EQ(result.status, 1);
            EXPECT_EQ(result.err,
                      std::string("wattrun: cannot write link.json: ") + c.reason + "\n");
            EXPECT_FALSE(scratch.exists("started"));
            EXPECT_EQ(scratch.read("sub/real.json"), "old\n");
            continue;
        }
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_TRUE(is_result(scratch.read(c.result)));
        EXPECT_TRUE(is_result(scratch.read("link.json")));
        // No temporary left, beside the link or beside the target.
        for (const std::string& name : files_in(scratch, "sub")) {
            EXPECT_FALSE(name.starts_with(".")) << name;
        }
        for (const std::string& name : files_in(scratch)) {
            EXPECT_FALSE(name.starts_with(".")) << name;
        }
    }
}

// The temporary is there from the start, a killed run leaves it, and the next run of the same
// result removes it: an empty file of ours, whose process is gone and which nobody locks.
TEST(ResultFile, TheNextRunRemovesTheTemporaryAKilledRunLeft)
{
    for (const std::string& name : {std::string("a.json"), std::string(250, 'k') + ".json"}) {
        SCOPED_TRACE(name.size());
        const Scratch scratch;
        std::string leftover;
        pid_t killed_pid = 0;
        Launch killed({"-q", "-j", name, "sleep", "2"});
        killed.while_running = [&](pid_t wattrun) {
            killed_pid = wattrun;
            ASSERT_TRUE(test::eventually(
                [&] {
                    for (const std::string& file : files_in(scratch)) {
                        if (file.starts_with(".") && file.ends_with(".tmp")) {
                            leftover = file;
                        }
                    }
                    return !leftover.empty();
                },
                10));
            kill(wattrun, SIGKILL);
        };
        EXPECT_EQ(test::run_wattrun(scratch, killed).signal, SIGKILL);
        ASSERT_FALSE(leftover.empty());
        EXPECT_LE(leftover.size(), 255U);
        const std::string process_part = ".wattrun-" + std::to_string(killed_pid) + ".tmp";
        EXPECT_TRUE(leftover.ends_with(process_part)) << leftover;
        if (name.size() < 200) {
            EXPECT_EQ(leftover, "." + name + process_part);
        }
        EXPECT_EQ(scratch.read(leftover), "");
        EXPECT_FALSE(scratch.exists(name));

        const Result next = test::run_wattrun(scratch, Launch({"-q", "-j", name, "true"}));
        EXPECT_EQ(next.status, 0) << next.err;
        EXPECT_TRUE(is_result(scratch.read(name)));
        std::vector<std::string> expected{name, "rapl.csv"};
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(files_in(scratch), expected);
    }
}

// What is not a leftover of this result stays: another result's, a live process's, one that
// holds something (a kept result), one a live process locks, and anything else of the name.
TEST(ResultFile, OnlyItsOwnLeftoversAreRemoved)
{
    const Scratch scratch;
    const std::string gone = std::to_string(gone_process());
    const std::string removed[] = {
        ".a.json.wattrun-" + gone + ".tmp",
        ".a.json.wattrun-" + gone + "-2.tmp",
    };
    const std::string kept[] = {
        ".b.json.wattrun-" + gone + ".tmp",                            // another result's
        ".a.json.wattrun-" + std::to_string(getpid()) + ".tmp",        // a live process's
        ".a.json.wattrun-" + std::to_string(gone_process()) + ".tmp",  // holds a result
        ".a.json.wattrun-" + std::to_string(gone_process()) + ".tmp",  // locked by us
        ".a.json.wattrun-0" + gone + ".tmp",                           // not a name we make
        ".a.json.wattrun-" + gone + ".tmp.old",
        ".a.json.wattrun-" + gone + "x.tmp",
    };
    for (const std::string& name : removed) {
        scratch.write(name, "");
    }
    for (const std::string& name : kept) {
        scratch.write(name, "");
    }
    scratch.write(kept[2], "{\"schema_version\": 2}\n");
    const int locked = open(scratch.path(kept[3]).c_str(), O_RDWR | O_CLOEXEC);
    struct flock whole_file {};
    whole_file.l_type = F_WRLCK;
    whole_file.l_whence = SEEK_SET;
    ASSERT_EQ(fcntl(locked, F_SETLK, &whole_file), 0);
    const std::string directory_named_so =
        ".a.json.wattrun-" + std::to_string(gone_process()) + ".tmp";
    std::filesystem::create_directory(scratch.path(directory_named_so));

    const Result result = test::run_wattrun(scratch, Launch({"-q", "-j", "a.json", "true"}));
    close(locked);
    EXPECT_EQ(result.status, 0) << result.err;
    std::vector<std::string> expected(std::begin(kept), std::end(kept));
    expected.insert(expected.end(), {directory_named_so, "a.json", "rapl.csv"});
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(files_in(scratch), expected);
}

// The result cannot be put in place at the end (the command made its name a directory): the
// temporary, which holds the whole result, is kept and named, status 1, and no later run of the
// result removes it. A result that cannot be written whole (a file size limit) leaves nothing.
TEST(ResultFile, ARenameThatFailsKeepsTheTemporaryAndNamesIt)
{
    const Scratch scratch;
    scratch.write("a.json", "old\n");
    pid_t wattrun_pid = 0;
    Launch launch({"-q", "-j", "a.json", "sh", "-c", "rm a.json && mkdir a.json"});
    launch.while_running = [&](pid_t wattrun) { wattrun_pid = wattrun; };
    const Result result = test::run_wattrun(scratch, launch);
    const std::string temporary = ".a.json.wattrun-" + std::to_string(wattrun_pid) + ".tmp";
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err,
              "wattrun: cannot put the result in place at a.json: Is a directory; "
              "it is in " +
                  temporary + "\n");
    EXPECT_TRUE(is_result(scratch.read(temporary)));

    std::filesystem::remove(scratch.path("a.json"));
    const Result next = test::run_wattrun(scratch, Launch({"-q", "-j", "a.json", "true"}));
    EXPECT_EQ(next.status, 0) << next.err;
    EXPECT_TRUE(is_result(scratch.read("a.json")));
    EXPECT_TRUE(is_result(scratch.read(temporary)));

    const Scratch limited;
    Launch too_big({"-q", "-j", "a.json", "true"});
    too_big.before_exec = [] {
        const rlimit file_size{2000, 2000};  // a trace row fits, a result does not
        setrlimit(RLIMIT_FSIZE, &file_size);
    };
    const Result failed = test::run_wattrun(limited, too_big);
    EXPECT_EQ(failed.status, 1);
    EXPECT_EQ(failed.err, "wattrun: cannot write a.json: File too large\n");
    EXPECT_EQ(files_in(limited), std::vector<std::string>{"rapl.csv"});
}

}  // namespace
