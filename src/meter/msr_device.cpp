#include "msr_device.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>

#include "exit_status.h"

namespace wattrun {
namespace {

const char* const no_rapl_hint =
    "wattrun: this processor does not offer RAPL energy counters "
    "(not a processor with RAPL, or a virtual machine): run wattrun on the machine itself, "
    "not in a guest\n";

// Every device the meter reads stays open for the whole run, one descriptor each: one a package
// (a die on Cascade Lake-AP), and one a physical core on AMD and Hygon for the cores counter, so
// a limit of open files of a few dozen (ulimit -n) is too low for a large AMD machine. How many
// devices this machine needs is not known here: the kernel's topology would have to be read, and
// at this point no descriptor is left to read it with. The line gives the limit and a limit that
// holds the devices of any machine made so far (AMD's largest have 384 physical cores).
std::string too_many_files_hint()
{
    struct rlimit files {};
    if (getrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_cur == RLIM_INFINITY) {
        return "wattrun: the meter keeps one msr device open for every package (every physical "
               "core on AMD and Hygon), more than the limit of open files allows: raise it "
               "(ulimit -n), and run again\n";
    }
    const auto limit = static_cast<unsigned long long>(files.rlim_cur);
    const unsigned long long suggested = std::max(1024ULL, 2 * limit);
    std::string hard_limit;
    if (files.rlim_max != RLIM_INFINITY && files.rlim_max < suggested) {
        hard_limit = " (past the hard limit, " +
                     std::to_string(static_cast<unsigned long long>(files.rlim_max)) +
                     ", only root can)";
    }
    return "wattrun: the meter keeps one msr device open for every package (every physical core "
           "on AMD and Hygon), more than the limit of " +
           std::to_string(limit) + " open files allows: raise it, e.g. 'ulimit -n " +
           std::to_string(suggested) + "'" + hard_limit + ", and run again\n";
}

}  // namespace

std::string msr_open_hint(int open_errno)
{
    switch (open_errno) {
    case ENOENT:
    case ENODEV:
        return "wattrun: the msr driver is not loaded: try 'sudo modprobe msr'\n";
    case EACCES:
        // The device node's own permissions (root's alone unless a udev rule says otherwise).
        return "wattrun: the msr device is not readable by you: run 'sudo wattrun ...', or join "
               "the group wattrun that the Debian package sets up: 'sudo usermod -aG wattrun "
               "$USER', then log in again\n";
    case EPERM:
        // The node let us through; the msr driver itself wants CAP_SYS_RAWIO at every open.
        return "wattrun: the msr driver wants CAP_SYS_RAWIO: run 'sudo wattrun ...', or give this "
               "binary the capability: 'sudo setcap cap_sys_rawio=ep \"$(command -v wattrun)\"'\n";
    case EMFILE:
        return too_many_files_hint();
    case ENFILE:
        // The whole system's table of open files, not this process's share of it.
        return "wattrun: the system has as many files open as it allows (fs.file-max; "
               "/proc/sys/fs/file-nr counts them): end programs that hold many, or raise the "
               "limit above the present one: 'sudo sysctl -w fs.file-max=N'\n";
    default:
        return {};
    }
}

std::optional<MsrDevice> MsrDevice::open(unsigned cpu, int& open_errno)
{
    char path[32];
    std::snprintf(path, sizeof path, "/dev/cpu/%u/msr", cpu);

    // Close-on-exec: the measured command must never inherit a descriptor that reads processor
    // registers.
    Fd fd(::open(path, O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) {
        open_errno = errno;
        return std::nullopt;
    }
    return MsrDevice(std::move(fd), cpu);
}

int MsrDevice::report_open_failure(unsigned cpu, int open_errno)
{
    switch (open_errno) {
    case ENXIO:
        std::fprintf(stderr, "rdmsr: No CPU %u\n", cpu);
        return exit_no_cpu;
    case EIO:
        std::fprintf(stderr, "rdmsr: CPU %u doesn't support MSRs\n", cpu);
        std::fputs(no_rapl_hint, stderr);
        return exit_no_msr;
    default:
        errno = open_errno;
        std::perror("rdmsr:open");
        std::fprintf(stderr, "Trying to open /dev/cpu/%u/msr\n", cpu);
        std::fputs(msr_open_hint(open_errno).c_str(), stderr);
        return exit_meter_failed;
    }
}

void MsrDevice::report_read_failure(bool is_unit_register)
{
    std::perror("read_msr():pread");
    if (is_unit_register) {
        // The unit register is the first one read: failing there means RAPL is absent.
        std::fputs(no_rapl_hint, stderr);
    }
}

bool MsrDevice::read(uint32_t msr, uint64_t& value) const
{
    const ssize_t got = pread(fd_.get(), &value, sizeof value, static_cast<off_t>(msr));
    if (got == static_cast<ssize_t>(sizeof value)) {
        return true;
    }
    if (got >= 0) {
        // A short read sets no errno; it still means the register could not be read.
        errno = EIO;
    }
    return false;
}

bool MsrDevice::read_or_report(uint32_t msr, uint64_t& value, bool is_unit_register) const
{
    if (read(msr, value)) {
        return true;
    }
    report_read_failure(is_unit_register);
    return false;
}

}  // namespace wattrun
