// Giving up privilege. Setting up an elevated process needs root, so these tests skip elsewhere;
// each case runs in a child process of its own, which it may spoil.
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <functional>
#include <ostream>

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
    ::testing::Values(
        Case{"SetUserIdRoot",
             [] {
                 if (setresgid(nogroup, nogroup, nogroup) != 0 || setresuid(nobody, 0, 0) != 0) {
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

}  // namespace
