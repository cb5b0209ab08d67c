#include "privilege.h"

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

namespace wattrun {
namespace {

// The raw capget/capset calls take a header and two data words (capabilities 0-31 and 32-63);
// calling them directly keeps the binary free of a libcap dependency.
struct capability_sets {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3]{};
};

bool read_capabilities(capability_sets& caps)
{
    return syscall(SYS_capget, &caps.header, caps.data) == 0;
}

bool holds_any_capability()
{
    capability_sets caps;
    if (!read_capabilities(caps)) {
        return false;
    }
    for (const auto& word : caps.data) {
        if (word.permitted != 0 || word.effective != 0) {
            return true;
        }
    }
    return false;
}

bool clear_capabilities()
{
    capability_sets caps;  // all sets empty
    return syscall(SYS_capset, &caps.header, caps.data) == 0;
}

bool ids_are(uid_t uid, gid_t gid)
{
    uid_t ruid = 0;
    uid_t euid = 0;
    uid_t suid = 0;
    gid_t rgid = 0;
    gid_t egid = 0;
    gid_t sgid = 0;
    if (getresuid(&ruid, &euid, &suid) != 0 || getresgid(&rgid, &egid, &sgid) != 0) {
        return false;
    }
    return ruid == uid && euid == uid && suid == uid && rgid == gid && egid == gid && sgid == gid;
}

}  // namespace

bool runs_elevated()
{
    if (geteuid() != getuid() || getegid() != getgid()) {
        return true;
    }
    // Root that started us as root (sudo) is not elevated; a user holding capabilities is.
    return getuid() != 0 && holds_any_capability();
}

bool drop_privilege()
{
    const uid_t uid = getuid();
    const gid_t gid = getgid();
    // The group first: once the user ID is dropped, the right to change the group is gone too.
    if (setresgid(gid, gid, gid) != 0 || setresuid(uid, uid, uid) != 0) {
        return false;
    }
    // Leaving set-user-ID root clears the capabilities already; a binary with file capabilities
    // runs as the caller's own user ID, which setresuid does not change, so it keeps them until
    // they are cleared by hand.
    if (uid != 0 && !clear_capabilities()) {
        return false;
    }
    if (!ids_are(uid, gid) || (uid != 0 && holds_any_capability())) {
        errno = EPERM;
        return false;
    }
    return true;
}

}  // namespace wattrun
