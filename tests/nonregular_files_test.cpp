// A result (-j) or a series' trace (-o) that is not a regular file: a device, a FIFO, wattrun's own
// standard output or another descriptor of its, which are written where they are and never
// replaced nor multiplied into names beside them; and a sticky directory, where another user's
// result, or another user's link, is refused before the command runs. Needs root, for a private
// mount namespace whose /dev is a tmpfs of the test's own (null, full, a FIFO and the links to
// /proc/self/fd) and for another user; skipped elsewhere. The machine's own /dev is never touched.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "harness.h"

namespace {

using nlohmann::json;
using test::Launch;
using test::Result;
using test::Scratch;

// What /dev holds in the namespace, as `ls -A /dev` lists it.
const std::string private_dev_listing = "fd\nfifo\nfull\nnull\nstdout\n";

// In the harness's child, before wattrun (or the shell) is exec'd: a mount namespace of its own
// whose /dev is a fresh tmpfs holding null (1:3), full (1:7), a FIFO and the usual links.
void enter_private_dev()
{
    test::enter_private_mount_namespace(240);
    if (mount("wattrun-test", "/dev", "tmpfs", 0, "mode=0755") != 0 ||
        mknod("/dev/null", S_IFCHR | 0666, makedev(1, 3)) != 0 ||
        mknod("/dev/full", S_IFCHR | 0666, makedev(1, 7)) != 0 || mkfifo("/dev/fifo", 0666) != 0 ||
        chmod("/dev/null", 0666) != 0 || chmod("/dev/full", 0666) != 0 ||
        chmod("/dev/fifo", 0666) != 0 || symlink("/proc/self/fd/1", "/dev/stdout") != 0 ||
        symlink("/proc/self/fd", "/dev/fd") != 0) {
        _exit(241);
    }
}

// A reader of /dev/fifo, there before wattrun starts and outside its family of processes: it
// copies what it reads into `copy` until the first end of file (no writer left; a writer that
// never comes is given up after 10 s), then writes what /dev/fifo is then into `done`.
void start_fifo_reader(const std::string& copy, const std::string& done)
{
    // Non-blocking, so the open needs no writer; a FIFO polled before any writer came reports no
    // hang-up, so the reader waits for the first one.
    const int fifo = open("/dev/fifo", O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fifo < 0) {
        _exit(242);
    }
    const pid_t middle = fork();
    if (middle == 0) {
        if (fork() != 0) {
            _exit(0);
        }
        std::string text;
        char buffer[4096];
        for (;;) {
            pollfd ready{fifo, POLLIN, 0};
            if (poll(&ready, 1, 10000) <= 0) {
                break;
            }
            const ssize_t n = read(fifo, buffer, sizeof buffer);
            if (n > 0) {
                text.append(buffer, static_cast<std::size_t>(n));
            } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
                break;
            }
        }
        std::ofstream(copy) << text;
        struct stat info {};
        const bool still_fifo = lstat("/dev/fifo", &info) == 0 && S_ISFIFO(info.st_mode);
        std::ofstream(done) << (still_fifo ? "fifo" : "replaced") << "\n";
        _exit(0);
    }
    waitpid(middle, nullptr, 0);
    close(fifo);
}

bool is_root()
{
    return geteuid() == 0;
}

// A shell script run in the private /dev, which runs wattrun as `$W ...` with the simulated
// device preloaded into wattrun alone.
Launch script_in_private_dev(const std::string& script)
{
    Launch launch{{"-c", "W() { LD_PRELOAD=$SIM \"$WATTRUN\" \"$@\"; }\n" + script},
                  {{"WATTRUN", WATTRUN_BIN}, {"SIM", FAKE_MSR_LIB}}};
    launch.program = "/bin/sh";
    launch.simulated_device = false;
    launch.before_exec = enter_private_dev;
    return launch;
}

json result_in(const std::string& text)
{
    return json::parse(text, nullptr, false);
}

// Devices stay devices: /dev/null takes the result and the traces of every run of a series, and
// /dev/full's "no space" is the result's failure (status 1) and each run's trace warning.
TEST(SpecialFiles, ADeviceIsWrittenWhereItIsAndStaysADevice)
{
    if (!is_root()) {
        GTEST_SKIP() << "needs root, for a /dev of its own in a private mount namespace";
    }
    const Scratch scratch;
    const Result result = test::run_wattrun(scratch, script_in_private_dev(R"(
W -q -j /dev/null true; echo "status $?"
W -q -j /dev/full true; echo "status $?"
W -q -r 3 --warmup=1 -o /dev/null -j null-traces.json true; echo "status $?"
W -q -r 2 -o /dev/full true; echo "status $?"
stat -c '%n %F %t:%T' /dev/null /dev/full
ls -A /dev
)"));
    ASSERT_LT(result.status, 240) << "the private /dev could not be set up";
    EXPECT_EQ(result.out,
              "status 0\nstatus 1\nstatus 0\nstatus 0\n"
              "/dev/null character special file 1:3\n"
              "/dev/full character special file 1:7\n" +
                  private_dev_listing);
    const std::string no_space = "wattrun: cannot write /dev/full: No space left on device\n";
    EXPECT_EQ(result.err, no_space + no_space + no_space);
    const json document = result_in(scratch.read("null-traces.json"));
    ASSERT_EQ(document["runs"].size(), 4U);
    for (const json& run : document["runs"]) {
        EXPECT_EQ(run["trace"]["path"], "/dev/null");
    }
}

// `-j /dev/stdout` (or /dev/fd/N) is wattrun's own descriptor: a pipe gets the document, so that
// `wattrun -q -j /dev/stdout make | jq .` works; a file the shell opened gets it at its end.
// A series' traces on standard output are one stream of every run's rows.
TEST(SpecialFiles, StandardOutputAndOtherDescriptorsTakeTheResultAndTheRows)
{
    if (!is_root()) {
        GTEST_SKIP() << "needs root, for a /dev of its own in a private mount namespace";
    }
    const Scratch scratch;
    const Result result = test::run_wattrun(scratch, script_in_private_dev(R"(
{ W -q -j /dev/stdout true; echo "status $?" >&2; } | cat > piped.json
W -q -j /dev/stdout true > redirected.json; echo "status $?" >&2
echo "a line before" > appended.log
W -q -j /dev/stdout true >> appended.log; echo "status $?" >&2
W -q -j /dev/fd/7 true 7> descriptor.json; echo "status $?" >&2
echo "a line before" > rows.csv
W -q -r 2 -i 20 -o /dev/stdout -j rows.json sleep 0.1 >> rows.csv; echo "status $?" >&2
stat -c '%n %F' /dev/stdout /dev/fd >&2
ls -A /dev >&2
)"));
    ASSERT_LT(result.status, 240) << "the private /dev could not be set up";
    EXPECT_EQ(result.err,
              "status 0\nstatus 0\nstatus 0\nstatus 0\nstatus 0\n"
              "/dev/stdout symbolic link\n/dev/fd symbolic link\n" +
                  private_dev_listing);
    for (const char* name : {"piped.json", "redirected.json", "descriptor.json"}) {
        SCOPED_TRACE(name);
        const json document = result_in(scratch.read(name));
        ASSERT_TRUE(document.is_object());
        EXPECT_EQ(document["command"], json::array({"true"}));
    }
    const std::string appended = scratch.read("appended.log");
    ASSERT_TRUE(appended.starts_with("a line before\n")) << appended;
    EXPECT_TRUE(result_in(appended.substr(14)).is_object()) << appended;

    // Both runs' rows, after what was there, each run's from its own start.
    const std::string rows_text = scratch.read("rows.csv");
    ASSERT_TRUE(rows_text.starts_with("a line before\n")) << rows_text;
    const std::vector<test::Row> rows = test::parse_trace(rows_text.substr(14));
    EXPECT_TRUE(test::only_complete_rows(rows_text.substr(14)));
    const json document = result_in(scratch.read("rows.json"));
    ASSERT_EQ(document["runs"].size(), 2U);
    std::size_t rows_of_runs = 0;
    for (const json& run : document["runs"]) {
        EXPECT_EQ(run["trace"]["path"], "/dev/stdout");
        rows_of_runs += run["trace"]["rows"].get<std::size_t>();
    }
    EXPECT_EQ(rows.size(), rows_of_runs);
    std::size_t restarts = 0;
    for (std::size_t i = 1; i < rows.size(); ++i) {
        restarts += rows[i][4] < rows[i - 1][4] ? 1U : 0U;
    }
    EXPECT_EQ(restarts, 1U);
}

// A FIFO: its reader gets the result, and every run's rows of a series as one stream (the FIFO is
// held open between the runs, where a reader would otherwise see its end); one that nobody reads
// is refused before the command runs, rather than waited on for good.
TEST(SpecialFiles, AFifosReaderGetsTheResultOrEveryRunsRows)
{
    if (!is_root()) {
        GTEST_SKIP() << "needs root, for a /dev of its own in a private mount namespace";
    }
    struct Case {
        const char* name;
        std::vector<std::string> args;
        bool reader;
    };
    const Case cases[] = {
        {"the result", {"-q", "-j", "/dev/fifo", "sh", "-c", "touch started"}, true},
        {"a series' traces",
         {"-q", "-r", "3", "-i", "20", "-o", "/dev/fifo", "-j", "rows.json", "sh", "-c",
          "sleep 0.1; touch started"},
         true},
        {"a result that nobody reads",
         {"-q", "-j", "/dev/fifo", "sh", "-c", "touch started"},
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Scratch scratch;
        Launch launch{c.args};
        const std::string copy = scratch.path("copy");
        const std::string done = scratch.path("done");
        launch.before_exec = [&] {
            enter_private_dev();
            if (c.reader) {
                start_fifo_reader(copy, done);
            }
        };
        const Result result = test::run_wattrun(scratch, launch);
        ASSERT_LT(result.status, 240) << "the private /dev could not be set up";
        if (!c.reader) {
            EXPECT_EQ(result.status, 1);
            EXPECT_EQ(result.err,
                      "wattrun: cannot write /dev/fifo: it is a FIFO that no process reads\n");
            EXPECT_FALSE(scratch.exists("started"));
            continue;
        }
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(result.err, "");
        EXPECT_TRUE(scratch.exists("started"));
        ASSERT_TRUE(test::eventually([&] { return scratch.exists("done"); }, 20));
        EXPECT_EQ(scratch.read("done"), "fifo\n");
        const std::string read = scratch.read("copy");
        if (!scratch.exists("rows.json")) {
            EXPECT_TRUE(result_in(read).is_object()) << read;
            continue;
        }
        const json document = result_in(scratch.read("rows.json"));
        ASSERT_EQ(document["runs"].size(), 3U);
        std::size_t rows_of_runs = 0;
        for (const json& run : document["runs"]) {
            EXPECT_EQ(run["trace"]["path"], "/dev/fifo");
            rows_of_runs += run["trace"]["rows"].get<std::size_t>();
        }
        EXPECT_TRUE(test::only_complete_rows(read));
        EXPECT_EQ(test::parse_trace(read).size(), rows_of_runs);
        EXPECT_GE(rows_of_runs, 3U * 3U) << "three runs of 0.1 s at 20 ms";
    }
}

// In a sticky directory (/tmp) only a file's owner may replace it, and a link there is followed
// only for its owner or the directory's: another user's result, or another user's link, is
// refused before the command runs, where the rename at the end would fail, or the link would aim
// the result at a file of ours. Our own file there is replaced as anywhere.
TEST(SpecialFiles, AStickyDirectoryRefusesAnotherUsersResultOrLinkAtTheStart)
{
    if (!is_root()) {
        GTEST_SKIP() << "needs root, for files of other users";
    }
    const uid_t third_user = 12345;
    struct Case {
        const char* result;
        bool as_nobody;
        std::string reason;  // empty: replaced
    };
    const Case cases[] = {
        {"sticky/roots.json", true,
         "it is another user's file in a sticky directory, where only its owner may replace it "
         "(choose another FILE for -j)"},
        {"sticky/their-link.json", true, "Permission denied"},
        {"sticky/nobodys.json", true, ""},
        {"sticky/nobodys.json", false, ""},  // root may replace anyone's (CAP_FOWNER)
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.result) + (c.as_nobody ? " as nobody" : " as root"));
        const Scratch scratch;
        ASSERT_EQ(chmod(scratch.dir().c_str(), 0755), 0);
        ASSERT_EQ(mkdir(scratch.path("sticky").c_str(), 0), 0);
        ASSERT_EQ(chmod(scratch.path("sticky").c_str(), 01777), 0);
        ASSERT_EQ(mkdir(scratch.path("victim").c_str(), 0755), 0);
        ASSERT_EQ(chown(scratch.path("victim").c_str(), test::nobody, test::nogroup), 0);
        scratch.write("sticky/roots.json", "old\n");
        scratch.write("sticky/nobodys.json", "old\n");
        scratch.write("victim/result.json", "mine\n");
        ASSERT_EQ(chown(scratch.path("sticky/nobodys.json").c_str(), test::nobody, test::nogroup),
                  0);
        ASSERT_EQ(chown(scratch.path("victim/result.json").c_str(), test::nobody, test::nogroup),
                  0);
        ASSERT_EQ(symlink("../victim/result.json", scratch.path("sticky/their-link.json").c_str()),
                  0);
        ASSERT_EQ(lchown(scratch.path("sticky/their-link.json").c_str(), third_user, third_user),
                  0);

        Launch launch{
            {"-q", "-o", "sticky/t.csv", "-j", c.result, "sh", "-c", "touch sticky/started"}};
        if (c.as_nobody) {
            launch.before_exec = [] { test::become_nobody(243); };
        }
        const Result result = test::run_wattrun(scratch, launch);
        ASSERT_NE(result.status, 243) << "could not become nobody";
        EXPECT_EQ(scratch.read("victim/result.json"), "mine\n");
        for (const auto& entry : std::filesystem::directory_iterator(scratch.path("sticky"))) {
            EXPECT_FALSE(entry.path().filename().string().starts_with(".")) << entry.path();
        }
        if (c.reason.empty()) {
            EXPECT_EQ(result.status, 0) << result.err;
            EXPECT_TRUE(result_in(scratch.read(c.result)).is_object());
            continue;
        }
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.err,
                  std::string("wattrun: cannot write ") + c.result + ": " + c.reason + "\n");
        EXPECT_FALSE(scratch.exists("sticky/started"));
        EXPECT_EQ(scratch.read("sticky/roots.json"), "old\n");
    }
}

}  // namespace
