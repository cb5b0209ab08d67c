// Giving up privilege. Setting up an elevated process needs root, so these tests skip elsewhere;
// each case runs in a child process of its own, which it may spoil.
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <ostream>

#include "harness.h"
#include "privilege.h"

namespace {

constexpr uid_t nobody = 65534;
constexpr gid_t nogroup = 65534;
constexpr gid_t other_group = 42;

struct Capabilities {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3]{};
};

bool any_capability()
{
    Capabilities caps;
    syscall(SYS_capget, &caps.header, caps.data);
    for (const auto& word : caps.data) {
        if (word.permitted != 0 || word.effective != 0 || word.inheritable != 0) {
            return true;
        }
    }
    return false;
}

// Becomes nobody while keeping cap_sys_rawio, as a binary given that file capability runs.
void become_nobody_with_rawio()
{
    prctl(PR_SET_KEEPCAPS, 1);
    if (setresgid(nogroup, nogroup, nogroup) != 0 || setresuid(nobody, nobody, nobody) != 0) {
        _exit(90);
    }
    Capabilities caps;
    caps.data[0].permitted = 1U << CAP_SYS_RAWIO;
    caps.data[0].effective = 1U << CAP_SYS_RAWIO;
    if (syscall(SYS_capset, &caps.header, caps.data) != 0) {
        _exit(91);
    }
}

bool ids_all(uid_t uid, gid_t gid)
{
    uid_t r = 0, e = 0, s = 0;
    gid_t rg = 0, eg = 0, sg = 0;
    getresuid(&r, &e, &s);
    getresgid(&rg, &eg, &sg);
    return r == uid && e == uid && s == uid && rg == gid && eg == gid && sg == gid;
}

struct Case {
    const char* name;
    std::function<void()> become;
    bool elevated;
    uid_t uid_after;
    gid_t gid_after;
};

void PrintTo(const Case& c, std::ostream* out)
{
    *out << c.name;
}

class Privilege : public ::testing::TestWithParam<Case> {
protected:
    void SetUp() override
    {
        if (geteuid() != 0) {
            GTEST_SKIP() << "needs root to set up an elevated process";
        }
    }
};

TEST_P(Privilege, IsDroppedCompletelyOnlyWhenElevated)
{
    const Case& c = GetParam();
    EXPECT_EXIT(
        {
            c.become();
            if (wattrun::runs_elevated() != c.elevated) {
                _exit(10);
            }
            if (c.elevated && !wattrun::drop_privilege()) {
                _exit(11);
            }
            if (!ids_all(c.uid_after, c.gid_after)) {
                _exit(12);
            }
            if (c.uid_after != 0 && (any_capability() || setuid(0) == 0)) {
                _exit(13);
            }
            _exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Privilege,
    ::testing::Values(Case{"SetUserIdRoot",
                           [] {
                               if (setresgid(nogroup, nogroup, nogroup) != 0 ||
                                   setresuid(nobody, 0, 0) != 0) {
                                   _exit(90);
                               }
                           },
                           true, nobody, nogroup},
                      Case{"SetGroupId",
                           [] {
                               if (setresgid(nogroup, other_group, other_group) != 0 ||
                                   setresuid(nobody, nobody, nobody) != 0) {
                                   _exit(90);
                               }
                           },
                           true, nobody, nogroup},
                      Case{"FileCapability", become_nobody_with_rawio, true, nobody, nogroup},
                      Case{"RootItself", [] {}, false, 0, 0},
                      Case{"PlainUser",
                           [] {
                               if (setresgid(nogroup, nogroup, nogroup) != 0 ||
                                   setresuid(nobody, nobody, nobody) != 0) {
                                   _exit(90);
                               }
                           },
                           false, nobody, nogroup}),
    [](const auto& test_info) { return std::string(test_info.param.name); });

// A register file standing in for the msr device: a regular file that an 8-byte pread at a
// register's address answers from. The counters stand still, which is all this test needs.
void write_register_file(const std::string& path)
{
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const std::pair<off_t, uint64_t> registers[] = {
        {0x606, 0xA1003}, {0x614, 0}, {0x611, 1000}, {0x639, 1000}, {0x619, 1000}};
    for (const auto& [address, value] : registers) {
        [[maybe_unused]] const ssize_t written = pwrite(fd, &value, sizeof value, address);
    }
    close(fd);
}

// In a mount namespace of its own, /dev holds only cpu/0/msr, readable by root alone.
void mount_private_msr_device(const std::string& register_file)
{
    if (unshare(CLONE_NEWNS) != 0 ||
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("wattrun-test", "/dev", "tmpfs", 0, "mode=0755") != 0 ||
        mkdir("/dev/cpu", 0755) != 0 || mkdir("/dev/cpu/0", 0755) != 0) {
        _exit(92);
    }
    std::error_code error;
    std::filesystem::copy_file(register_file, "/dev/cpu/0/msr", error);
    if (error || chmod("/dev/cpu/0/msr", 0600) != 0) {
        _exit(93);
    }
}

TEST(SetUserIdBinary, RunsTheCommandAndWritesTheTraceAsTheCaller)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to install a set-user-ID binary";
    }
    test::Scratch scratch;
    struct statvfs filesystem {};
    if (statvfs(scratch.dir().c_str(), &filesystem) != 0 || (filesystem.f_flag & ST_NOSUID) != 0) {
        GTEST_SKIP() << scratch.dir() << " is mounted nosuid";
    }
    chmod(scratch.dir().c_str(), 0777);
    const std::string binary = scratch.path("wattrun-suid");
    std::filesystem::copy_file(WATTRUN_BIN, binary);
    chmod(binary.c_str(), 04755);
    write_register_file(scratch.path("registers"));

    test::Launch launch{{"sh", "-c", "grep -E '^(Uid|Gid|CapPrm|CapEff):' /proc/self/status"}};
    launch.program = binary;
    launch.simulated_device = false;
    // Once the set-user-ID binary has left root it may no longer be traced, which the leak
    // checker of a sanitized build would need.
    launch.env["ASAN_OPTIONS"] = "detect_leaks=0";
    const std::string register_file = scratch.path("registers");
    launch.before_exec = [register_file] {
        mount_private_msr_device(register_file);
        if (setresgid(nogroup, nogroup, nogroup) != 0 || setresuid(nobody, nobody, nobody) != 0) {
            _exit(94);
        }
    };
    const test::Result result = run_wattrun(scratch, launch);

    ASSERT_EQ(result.status, 0) << result.err << result.out;
    EXPECT_NE(result.out.find("Uid:\t65534\t65534\t65534\t65534\n"), std::string::npos)
        << result.out;
    EXPECT_NE(result.out.find("Gid:\t65534\t65534\t65534\t65534\n"), std::string::npos)
        << result.out;
    EXPECT_NE(result.out.find("CapPrm:\t0000000000000000\n"), std::string::npos) << result.out;
    EXPECT_NE(result.out.find("CapEff:\t0000000000000000\n"), std::string::npos) << result.out;
    test::Summary summary;
    EXPECT_TRUE(test::parse_summary(result.out, summary)) << result.out;
    struct stat trace {};
    ASSERT_EQ(stat(scratch.path("rapl.csv").c_str(), &trace), 0);
    EXPECT_EQ(trace.st_uid, nobody);
    EXPECT_EQ(trace.st_gid, nogroup);
}

}  // namespace
