// Giving up privilege. Setting up an elevated process needs root, so these tests skip elsewhere;
// each case runs in a child process of its own, which it may spoil.
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fcntl.h>
#include <linux/xattr.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <ostream>

#include "harness.h"
#include "privilege.h"

namespace {

using test::nobody;
using test::nogroup;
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
    test::become_nobody(90);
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
                      Case{"PlainUser", [] { test::become_nobody(90); }, false, nobody, nogroup}),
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

// In a mount namespace of its own, /dev holds only cpu/0/msr, owned by root and the group nogroup
// with the given mode.
void mount_private_msr_device(const std::string& register_file, mode_t mode)
{
    test::enter_private_mount_namespace(92);
    if (mount("wattrun-test", "/dev", "tmpfs", 0, "mode=0755") != 0 ||
        mkdir("/dev/cpu", 0755) != 0 || mkdir("/dev/cpu/0", 0755) != 0) {
        _exit(92);
    }
    std::error_code error;
    std::filesystem::copy_file(register_file, "/dev/cpu/0/msr", error);
    if (error || chown("/dev/cpu/0/msr", 0, nogroup) != 0 || chmod("/dev/cpu/0/msr", mode) != 0) {
        _exit(93);
    }
}

// The file capability cap_sys_rawio, permitted and effective, as setcap cap_sys_rawio+ep writes
// it: the security.capability attribute in its version 2 layout. With `perfmon`, cap_perfmon too
// (capability 38, in the second word), as the Debian package grants both.
bool grant_rawio_capability(const std::string& path, bool perfmon = false)
{
    vfs_cap_data capability{};
    capability.magic_etc = VFS_CAP_REVISION_2 | VFS_CAP_FLAGS_EFFECTIVE;
    capability.data[0].permitted = 1U << CAP_SYS_RAWIO;
    if (perfmon) {
        capability.data[1].permitted = 1U << (CAP_PERFMON - 32);
    }
    return setxattr(path.c_str(), XATTR_NAME_CAPS, &capability, XATTR_CAPS_SZ_2, 0) == 0;
}

// How a copy of wattrun gets more privilege than the user who runs it, and the permissions that
// the stand-in device then needs: root's alone for set-user-ID root, and the group's for the file
// capability, as the packaged msr devices have, since the capability does not bypass them.
struct ElevatedCopy {
    const char* name;
    std::function<bool(const std::string& binary)> elevate;
    mode_t device_mode;
};

void PrintTo(const ElevatedCopy& c, std::ostream* out)
{
    *out << c.name;
}

class ElevatedBinary : public ::testing::TestWithParam<ElevatedCopy> {
protected:
    void SetUp() override
    {
        if (geteuid() != 0) {
            GTEST_SKIP() << "needs root to give a binary privilege";
        }
        struct statvfs filesystem {};
        if (statvfs(scratch_.dir().c_str(), &filesystem) != 0 ||
            (filesystem.f_flag & ST_NOSUID) != 0) {
            GTEST_SKIP() << scratch_.dir() << " is mounted nosuid";
        }
    }

    test::Scratch scratch_;
};

TEST_P(ElevatedBinary, RunsTheCommandWithNoPrivilegeAndWritesTheTraceAsTheCaller)
{
    const ElevatedCopy& copy = GetParam();
    chmod(scratch_.dir().c_str(), 0777);
    const std::string binary = scratch_.path("wattrun-elevated");
    std::filesystem::copy_file(WATTRUN_BIN, binary);
    ASSERT_TRUE(copy.elevate(binary)) << copy.name << ": " << std::strerror(errno);
    write_register_file(scratch_.path("registers"));

    // The command reports on itself and on its parent, wattrun, which is waiting for it: exec
    // alone would clear the capabilities of the command, so only wattrun's own show the drop.
    test::Launch launch{
        {"sh", "-c",
         "for who in self $PPID; do"
         "  grep -E '^(Uid|Gid|Cap[A-Za-z]+):' /proc/$who/status | sed \"s/^/$who /\"; "
         "done"}};
    launch.program = binary;
    launch.simulated_device = false;
    // Once the elevated binary has dropped its privilege it may no longer be traced, which the
    // leak checker of a sanitized build would need.
    launch.env["ASAN_OPTIONS"] = "detect_leaks=0";
    const std::string register_file = scratch_.path("registers");
    const mode_t device_mode = copy.device_mode;
    launch.before_exec = [register_file, device_mode] {
        mount_private_msr_device(register_file, device_mode);
        // The caller: nobody, in no group but its own, holding no capability.
        test::become_nobody(94);
    };
    pid_t wattrun = -1;
    launch.while_running = [&wattrun](pid_t pid) { wattrun = pid; };
    const test::Result result = run_wattrun(scratch_, launch);

    ASSERT_EQ(result.status, 0) << result.err << result.out;
    const std::string wattrun_pid = std::to_string(wattrun);
    for (const std::string& who : {std::string("self"), wattrun_pid}) {
        for (const char* line :
             {"Uid:\t65534\t65534\t65534\t65534\n", "Gid:\t65534\t65534\t65534\t65534\n",
              "CapInh:\t0000000000000000\n", "CapPrm:\t0000000000000000\n",
              "CapEff:\t0000000000000000\n", "CapAmb:\t0000000000000000\n"}) {
            EXPECT_NE(result.out.find(who + " " + line), std::string::npos)
                << who << " " << line << " not in:\n"
                << result.out;
        }
    }
    test::Summary summary;
    EXPECT_TRUE(test::parse_summary(result.out, summary)) << result.out;
    struct stat trace {};
    ASSERT_EQ(stat(scratch_.path("rapl.csv").c_str(), &trace), 0);
    EXPECT_EQ(trace.st_uid, nobody);
    EXPECT_EQ(trace.st_gid, nogroup);
}

INSTANTIATE_TEST_SUITE_P(
    Copies, ElevatedBinary,
    ::testing::Values(ElevatedCopy{"SetUserIdRoot",
                                   [](const std::string& binary) {
                                       return chmod(binary.c_str(), 04755) == 0;
                                   },
                                   0600},
                      // As the Debian package installs it: root:wattrun 0750, cap_sys_rawio+ep.
                      ElevatedCopy{"FileCapabilityRawio",
                                   [](const std::string& binary) {
                                       return chown(binary.c_str(), 0, nogroup) == 0 &&
                                              chmod(binary.c_str(), 0750) == 0 &&
                                              grant_rawio_capability(binary);
                                   },
                                   0640},
                      // As the Debian package installs it since perf became a source:
                      // cap_sys_rawio,cap_perfmon+ep. Neither may reach the command.
                      ElevatedCopy{"FileCapabilitiesRawioAndPerfmon",
                                   [](const std::string& binary) {
                                       return chown(binary.c_str(), 0, nogroup) == 0 &&
                                              chmod(binary.c_str(), 0750) == 0 &&
                                              grant_rawio_capability(binary, true);
                                   },
                                   0640}),
    [](const auto& test_info) { return std::string(test_info.param.name); });

}  // namespace
