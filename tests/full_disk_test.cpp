// rapl.csv on a disk that fills up or turns read-only while the command runs. Needs root, for a
// private mount namespace in which wattrun and its command see a small file system of their own;
// skipped elsewhere.
//
// The kernel refuses to remount a file system read-only while a file on it is open for writing
// (EBUSY), so "read-only mid-run" is what ext4 does by itself on an error when mounted with
// errors=remount-ro: a loop-mounted image is made to report one through sysfs.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>

#include "harness.h"

namespace {

using test::Launch;
using test::Result;
using test::Scratch;
using test::Summary;

// Runs in the harness's child, before wattrun is exec'd: a private mount namespace, `mount_disk`
// on scratch/disk, and wattrun's working directory there.
std::function<void()> on_own_disk(const std::string& disk, std::function<bool()> mount_disk)
{
    return [disk, mount_disk] {
        test::enter_private_mount_namespace(253);
        if (!mount_disk() || chdir(disk.c_str()) != 0) {
            _exit(254);
        }
    };
}

bool have(const char* program)
{
    return std::system((std::string("command -v ") + program + " >/dev/null").c_str()) == 0;
}

TEST(FullDisk, AFullOrReadOnlyDiskCostsOnlyTheTrace)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root, for a file system of its own in a private mount namespace";
    }
    if (!have("mkfs.ext4") || !have("mount") || !std::filesystem::exists("/dev/loop-control")) {
        GTEST_SKIP() << "needs mkfs.ext4 (e2fsprogs), mount and loop devices";
    }
    struct Case {
        const char* name;
        std::function<bool(const Scratch&)> mount_disk;
        double fault_after_s;  // when the command makes the disk fail, or 0 for at once
        std::string fault;     // run by the command in the disk's root, then 0.35 s of ticks
        std::string reason;
        std::size_t rows_at_least;
    };
    const Case cases[] = {
        // The trace gets the disk's last free page: the row that crosses into the next one is
        // the first to fail, and a full page is written short first (the part that still fits),
        // the way a torn row would come about. The page holds over 100 rows, about 12 s of them
        // on a quiet machine: the command waits until wattrun says the disk is full (on the
        // standard error it shares, outside the disk), for at most 30 s.
        {"a tmpfs that fills up",
         [](const Scratch& s) {
             return mount("tmpfs", s.path("disk").c_str(), "tmpfs", 0, "size=64k") == 0 &&
                    std::system(("head -c 61440 /dev/zero > " + s.path("disk/filler")).c_str()) ==
                        0;
         },
         0,
         "i=0; until grep -q 'cannot write rapl.csv' ../.stderr || [ $i -ge 600 ]; do "
         "sleep 0.05; i=$((i + 1)); done",
         "No space left on device", 100},
        {"an ext4 that turns read-only on an error",
         [](const Scratch& s) {
             const std::string command =
                 "mount -o loop,errors=remount-ro " + s.path("image") + " " + s.path("disk");
             return std::system(command.c_str()) == 0;
         },
         0.35, "echo 1 > /sys/fs/ext4/$(basename $(findmnt -no SOURCE -T .))/trigger_fs_error",
         "Read-only file system", test::fewest_ticks(0.35, 0.1)},
        {"a file system read-only from the start",
         [](const Scratch& s) {
             return mount("tmpfs", s.path("disk").c_str(), "tmpfs", MS_RDONLY, "size=64k") == 0;
         },
         0, "true", "Read-only file system", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Scratch scratch;
        std::filesystem::create_directory(scratch.path("disk"));
        ASSERT_EQ(std::system(("truncate -s 8M " + scratch.path("image") + " && mkfs.ext4 -q -F " +
                               scratch.path("image"))
                                  .c_str()),
                  0);
        // The command copies the trace out of the namespace before it ends, for the checks.
        Launch launch{{"sh", "-c",
                       "sleep " + std::to_string(c.fault_after_s) + "; " + c.fault +
                           "; sleep 0.35; cp rapl.csv ../seen.csv 2>/dev/null; true"}};
        launch.before_exec =
            on_own_disk(scratch.path("disk"), [&] { return c.mount_disk(scratch); });
        const Result result = run_wattrun(scratch, launch);

        ASSERT_LT(result.status, 250) << "the disk could not be set up";
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.err, "wattrun: cannot write rapl.csv: " + c.reason + "\n");
        Summary summary;
        ASSERT_TRUE(test::parse_summary(result.out, summary)) << result.out;
        EXPECT_EQ(summary.exit_code, 0);
        EXPECT_NEAR(summary.power_w, 40.0, test::power_tolerance_w(40, summary.time_s));
        EXPECT_GT(summary.time_s, c.fault_after_s + 0.35);
        // The rows taken before the fault, and nothing cut short.
        const std::string seen = scratch.read("seen.csv");
        EXPECT_TRUE(test::only_complete_rows(seen));
        EXPECT_GE(test::parse_trace(seen).size(), c.rows_at_least);
    }
}

}  // namespace
