// A simulated machine with RAPL: answers the msr driver's interface (/dev/cpu/N/msr, 8-byte preads
// at the register address), the kernel's CPU topology in sysfs and /proc/cpuinfo, its perf power
// PMU and its powercap zones, on machines without RAPL, so that the unchanged wattrun binary can be
// tried and tested anywhere, on any processor and topology it supports.
//
// Loaded with LD_PRELOAD, it interposes open and pread (and read, syscall and the directory calls
// for perf and powercap). Opening /dev/cpu/N/msr yields a duplicate of one memfd named "fake-msr"
// (so a test can tell whether the descriptor leaked into a child), close-on-exec when the caller
// asked for O_CLOEXEC; reads on it are answered for CPU N from the model in model.h.
// /proc/cpuinfo (a memfd), /sys/devices/system/cpu/online and the files of
// /sys/devices/system/cpu/cpuN/topology/ (physical_package_id, die_id, core_id and the CPU lists
// package_cpus_list, die_cpus_list, core_cpus_list, core_siblings_list, thread_siblings_list; a
// pipe each) yield the simulated machine's text. Every other file goes to the C library
// untouched. An LD_PRELOAD interposer needs no root and no namespace, and it reaches the binary
// through the same open/pread calls it makes on real hardware. The process that opens a device
// removes it from LD_PRELOAD, so the measured command runs without it.
//
// The machine, from the environment (read when the first device is opened while none is open):
//   FAKE_MSR_CPU_VENDOR, FAKE_MSR_CPU_FAMILY, FAKE_MSR_CPU_MODEL
//       the processor (default GenuineIntel, 6, 0x3C: a Haswell client, which has all four
//       counters). GenuineIntel and other vendors answer the Intel registers; AuthenticAMD and
//       HygonGenuine the AMD ones (0xC0010299, 0xC001029A, 0xC001029B) and nothing else.
//   FAKE_MSR_CPU_FLAGS   the flags line of /proc/cpuinfo (default "fpu msr", and "fpu msr rapl"
//                        on AMD and Hygon from family 0x17 on)
//   FAKE_MSR_PACKAGES, FAKE_MSR_DIES, FAKE_MSR_CORES, FAKE_MSR_THREADS
//       packages, dies per package, cores per die, threads per core (default 1, 1, 4, 2; at most
//       1024 CPUs). CPUs are numbered first thread of every core first, as the kernel does.
//   FAKE_MSR_OFFLINE     CPUs taken offline, a CPU list such as "4-7,12" (default: none): left
//                        out of the online list, /proc/cpuinfo and their groups' lists, without a
//                        topology directory, and their devices fail to open with ENXIO
//   FAKE_MSR_PKG_W, FAKE_MSR_PP0_W, FAKE_MSR_PP1_W, FAKE_MSR_DRAM_W
//       watts of each package per domain (default 40, 25, 0, 6); on Intel each die's counters
//       count its share, the package's watts over its dies
//   FAKE_MSR_CORE_W      watts of each physical core, which AMD's cores counter counts (default
//                        FAKE_MSR_PP0_W over the cores of a package)
//   FAKE_MSR_PKG_START, ..._PP0_START, ..._PP1_START, ..._DRAM_START
//       every counter's value at the open, raw counts (default 0; 0x prefix for hex)
//   FAKE_MSR_COUNTER_BITS  32 (default) or 64: the width of the counters (64 on Zen 4 and later)
//   FAKE_MSR_UNIT        the unit register (default 0xA1003: 1/8 W, 2^-16 J, 2^-10 s)
//   FAKE_MSR_POWER_INFO  MSR_PKG_POWER_INFO (default 35 W TDP, 12 W min, 70 W max, 17.6 ms)
//   FAKE_MSR_OPEN_ERRNO  make the open fail: ENOENT, EACCES, EPERM, ENXIO, ENODEV, EIO or a number
//                        (default: the open succeeds)
//   FAKE_MSR_OPEN_ERRNO_CPU  ... only the open of this CPU's device (default: every CPU)
//   FAKE_MSR_FAULT       make reads fail: "eio" (errno EIO) or "short" (4 bytes, no error)
//                        (default: reads succeed); eio reaches powercap's energy_uj too
//       A value of either that the device does not know fails the open with EINVAL, after a line
//       on standard error that names the setting and the values it accepts.
//   FAKE_MSR_FAULT_REG   ... only reads of this register (default: every register)
//   FAKE_MSR_FAULT_CPU   ... only reads on this CPU's device (default: every CPU)
//   FAKE_MSR_FAULT_AFTER_MS  ... only from this many ms after the open on (default 0)
//   FAKE_MSR_ABSENT      domains the processor does not have, comma-separated: pkg, pp0, pp1,
//                        dram (their registers fail, their perf events and zones are missing;
//                        default: none beyond the processor's own)
//   FAKE_MSR_LOG         append "monotonic_ns,cpu,register,value" for every read answered
//                        (default: no log)
//   FAKE_MSR_WAVE_MS     make every domain's power a sine wave of this period around its set
//                        watts, for demo traces that look like a real run (default 0: constant)
//   FAKE_MSR_WAVE_DEPTH  ... its amplitude as a fraction of the set watts (default 0.5)
//   FAKE_MSR_JITTER      run-to-run variation: every domain's watts times 1 + JITTER * z, z a
//                        standard normal draw (default 0: none; 0.03 is a typical machine's 3%)
//   FAKE_MSR_JITTER_MS   ... drawn afresh every this many ms from the open (default 0: once per
//                        open), so that the runs of one wattrun -r differ too
//   FAKE_MSR_SEED        ... the draws' seed, for a series that repeats exactly (default: a new
//                        one at every open)
//   FAKE_MSR_STEP_MS     make every domain's power change once, this many ms after the open, as
//                        a machine's background changes (default 0: never)
//   FAKE_MSR_STEP_FACTOR ... to its watts times this factor (default 1)
// The kernel's other energy interfaces on the same machine (perf_pmu.h, powercap.h), set up at
// their first use:
//   FAKE_CALLER          the caller's privilege as the kernel's perf and powercap checks see it:
//                        user (default), root, or perfmon (a user holding CAP_PERFMON)
//   FAKE_PERF            "absent": no power PMU, as a kernel without the rapl perf driver (default:
//                        there)
//   FAKE_PERF_PARANOID   kernel.perf_event_paranoid (default 2, the kernel's): above 0, opening an
//                        event fails with EACCES unless the caller is root or perfmon
//   FAKE_PERF_POWER_CORE "1": the power_core PMU of Linux 6.14 on AMD and Hygon (default: none)
//   FAKE_POWERCAP        "absent": no /sys/class/powercap zones, as without the intel_rapl_msr
//                        driver (default: there)
//   FAKE_POWERCAP_ENERGY_MODE  the mode of energy_uj (default 0400, as since Linux 5.10): one
//                        without read for others fails the open of a caller not root with EACCES
//   FAKE_POWERCAP_RANGE_MODE   the same for max_energy_range_uj (default 0444)
//   FAKE_POWERCAP_PSYS   "1": a psys zone after the packages, as an Intel client's platform
//                        (default: none)
//   FAKE_POWERCAP_MMIO   "1": an intel-rapl-mmio:0 zone repeating package 0, as some laptops
//                        have (default: none)
// The machine's GPUs (FAKE_GPUS, FAKE_GPU_*, listed in HACKING.md) as sysfs shows them: the DRM
// cards and hwmon files of gpu_sysfs.h and the PCI devices, from the model of gpu_model.h that
// the stand-in NVML and ROCm SMI libraries share.
// The processor matters as on hardware (the tables of src/meter/rapl_registers.h): Sandy Bridge and Ivy
// Bridge clients and the Atom parts have no memory counter, Xeon Scalable parts no cores counter;
// the Intel server models with a fixed memory unit count memory energy in 2^-16 J whatever the
// unit register says; the Atom Silvermont and Airmont parts count 2^E microjoules. A device of a
// CPU the machine does not have fails to open with ENXIO, as the driver's does.
// Like the hardware, an energy counter advances in steps of 1 ms: at time t after the open it
// holds start + floor(watts * floor(t in ms) / 1000 / energy unit), modulo 2^32. Registers the
// processor does not have fail with EIO, as the driver does for an unimplemented MSR.
//
// This file is the glue: which calls are the device's, and the entry points (from interpose.h).
#include "fake_msr.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "gpu_sysfs.h"
#include "interpose.h"
#include "machine.h"
#include "model.h"
#include "perf_pmu.h"
#include "powercap.h"

namespace {

using wattrun::sim::after_prefix;
using wattrun::sim::memfd_with;
using wattrun::sim::next_symbol;

constexpr const char* device_prefix = "/dev/cpu/";
constexpr const char* cpuinfo_path = "/proc/cpuinfo";
constexpr const char* sysfs_cpu_prefix = "/sys/devices/system/cpu/";

// Descriptors of open devices, by descriptor number: the CPU + 1, or 0 for a descriptor that is
// not a device's.
constexpr int max_fd = 4096;

struct Device {
    unsigned cpu_plus_one_of_fd[max_fd] = {};
    int open_devices = 0;
    // The memfd named "fake-msr" that every open device is a duplicate of, while one is open.
    int shared_fd = -1;
    wattrun::sim::Model model;
};

Device& device()
{
    static Device the_device;
    return the_device;
}

// The CPU of a device path "/dev/cpu/N/msr", or -1.
long device_cpu(const char* path)
{
    const char* number = after_prefix(path, device_prefix);
    if (number == nullptr || *number < '0' || *number > '9') {
        return -1;
    }
    char* rest = nullptr;
    const unsigned long cpu = std::strtoul(number, &rest, 10);
    return std::strcmp(rest, "/msr") == 0 && cpu < wattrun::sim::max_cpus ? static_cast<long>(cpu)
                                                                          : -1;
}

// Writes the `length` bytes that a writer of the model gave (-1: it could not): false on failure.
bool write_all(int fd, const char* text, int length)
{
    return length > 0 && wattrun::sim::write_text(fd, text, static_cast<size_t>(length));
}

int open_cpuinfo(int flags)
{
    const wattrun::sim::Machine machine = wattrun::sim::simulated_machine();
    return memfd_with("fake-cpuinfo", flags, [&machine](int fd) {
        // The entries of the online CPUs, a buffer full at a time: one write each would make the
        // open of a big machine's file cost hundreds of system calls that the kernel's does not.
        constexpr size_t entry_size = 1024;
        char text[16 * entry_size];
        size_t length = 0;
        off_t written = 0;
        for (unsigned cpu = 0; cpu < machine.cpu_count(); ++cpu) {
            if (!machine.online(cpu)) {
                continue;
            }
            if (length + entry_size > sizeof text) {
                if (!wattrun::sim::write_text(fd, text, length, written)) {
                    return false;
                }
                written += static_cast<off_t>(length);
                length = 0;
            }
            const int entry = wattrun::sim::write_cpuinfo_entry(machine, cpu, text + length,
                                                                entry_size);
            if (entry < 0) {
                return false;
            }
            length += static_cast<size_t>(entry);
        }
        return wattrun::sim::write_text(fd, text, length, written);
    });
}

// A file of the CPU topology. A short one is the read end of a pipe that holds it, whose making
// costs this machine what the kernel's open of a sysfs file costs (a memfd costs half as much
// again, which a machine of many CPUs, with two or three files per package and one per core,
// would add to its start-up); a long CPU list, more than a pipe is sure to hold, is a memfd.
int open_sysfs_cpu_file(const char* relative_path, int flags)
{
    const wattrun::sim::Machine machine = wattrun::sim::simulated_machine();
    char text[8192];  // a CPU list of 1024 CPUs with holes
    const int length =
        wattrun::sim::write_sysfs_cpu_file(machine, relative_path, text, sizeof text);
    if (length < 0) {
        errno = ENOENT;
        return -1;
    }
    constexpr int pipe_surely_holds = 4096;  // one page, the least a pipe is given
    if (length <= pipe_surely_holds) {
        return wattrun::sim::pipe_with_text(text, static_cast<size_t>(length), flags);
    }
    return memfd_with("fake-sysfs", flags, [&](int fd) { return write_all(fd, text, length); });
}

// A descriptor for a device: a duplicate of the shared memfd, made when the first device opens,
// whose name lets a test tell a device's descriptor that leaked into a child. The open of a
// character device is a path walk and the driver's open, which cost what the open of /dev/null
// costs: that open is made, and its descriptor becomes the duplicate. A memfd of each device's
// own would cost twice a driver's open, which the 129 devices of a 256-CPU AMD machine would add
// to its start-up; a bare duplicate, a fifth of one.
int device_descriptor(Device& dev, int flags)
{
    if (dev.shared_fd < 0) {
        dev.shared_fd = memfd_with("fake-msr", O_CLOEXEC, [](int) { return true; });
        if (dev.shared_fd < 0) {
            return -1;
        }
    }
    const int close_on_exec = flags & O_CLOEXEC;
    const int fd = next_symbol<"open", wattrun::sim::open_function>()("/dev/null",
                                                                      O_RDONLY | close_on_exec);
    if (fd < 0) {
        // A /dev of a test's own without the node: the duplicate alone.
        return fcntl(dev.shared_fd, close_on_exec != 0 ? F_DUPFD_CLOEXEC : F_DUPFD, 0);
    }
    if (dup3(dev.shared_fd, fd, close_on_exec) != fd) {
        const int error = errno;
        next_symbol<"close", wattrun::sim::close_function>()(fd);
        errno = error;
        return -1;
    }
    return fd;
}

// Closes the shared memfd once no device is open.
void release_shared_descriptor(Device& dev)
{
    if (dev.open_devices == 0 && dev.shared_fd >= 0) {
        const int shared = dev.shared_fd;
        dev.shared_fd = -1;
        next_symbol<"close", wattrun::sim::close_function>()(shared);
    }
}

int open_device(unsigned cpu, int flags)
{
    Device& dev = device();
    // While a device is open, the machine is the one it set up.
    const int failure = dev.open_devices > 0
                            ? wattrun::sim::open_errno_for(cpu, dev.model.machine)
                            : wattrun::sim::open_errno_for(cpu);
    if (failure != 0) {
        errno = failure;
        return -1;
    }
    // The machine is set up by the first device opened while none is: a meter opens all of its
    // devices at once, and one built after it has closed them sees the settings anew.
    if (dev.open_devices == 0) {
        if (const int refused = wattrun::sim::configure(dev.model); refused != 0) {
            errno = refused;
            return -1;
        }
    }
    // The process that opens the device drops it from LD_PRELOAD, so that wrappers in between
    // (env, strace, sudo) pass it on and the command that process runs does not load it.
    wattrun::sim::leave_preload("fake_msr");
    const int fd = device_descriptor(dev, flags);
    if (fd >= max_fd) {
        close(fd);
        errno = EMFILE;
    }
    if (fd < 0 || fd >= max_fd) {
        release_shared_descriptor(dev);
        return -1;
    }
    dev.cpu_plus_one_of_fd[fd] = cpu + 1;
    ++dev.open_devices;
    return fd;
}

// The CPU whose device `fd` is, or -1.
long cpu_of(int fd)
{
    return fd >= 0 && fd < max_fd ? static_cast<long>(device().cpu_plus_one_of_fd[fd]) - 1 : -1;
}

// The msr devices, the CPU files, and the machine's other kernel interfaces (perf_pmu.h,
// powercap.h).
struct SimulatedDevice {
    static bool open(const char* path, int flags, int& fd)
    {
        using namespace wattrun::sim;
        if (PerfPmu::open(path, flags, fd) || Powercap::open(path, flags, fd) ||
            GpuSysfs::open(path, flags, fd)) {
            return true;
        }
        if (const long cpu = device_cpu(path); cpu >= 0) {
            fd = open_device(static_cast<unsigned>(cpu), flags);
            return true;
        }
        if (path != nullptr && std::strcmp(path, cpuinfo_path) == 0) {
            fd = open_cpuinfo(flags);
            return true;
        }
        if (const char* relative = after_prefix(path, sysfs_cpu_prefix)) {
            fd = open_sysfs_cpu_file(relative, flags);
            return true;
        }
        return false;
    }

    static bool pread(int fd, void* buffer, size_t size, off_t offset, ssize_t& result)
    {
        if (wattrun::sim::Powercap::pread(fd, buffer, size, offset, result) ||
            wattrun::sim::GpuSysfs::pread(fd, buffer, size, offset, result)) {
            return true;
        }
        const long cpu = cpu_of(fd);
        if (cpu < 0) {
            return false;
        }
        // On hardware every register read is a system call into the msr driver. Making one here
        // too (on the empty memfd, so it reads nothing) keeps the simulated run's cost and its
        // system call trace like the real one's.
        [[maybe_unused]] const ssize_t crossing =
            next_symbol<"pread", wattrun::sim::pread_function>()(fd, buffer, size, offset);
        result = wattrun::sim::answer_read(device().model, static_cast<unsigned>(cpu), buffer,
                                           size, offset);
        return true;
    }

    static bool read(int fd, void* buffer, size_t size, ssize_t& result)
    {
        return wattrun::sim::PerfPmu::read(fd, buffer, size, result);
    }

    static bool syscall(long number, const long (&arguments)[6], long& result)
    {
        return wattrun::sim::PerfPmu::syscall(number, arguments, result);
    }

    static void close(int fd)
    {
        wattrun::sim::PerfPmu::close(fd);
        wattrun::sim::Powercap::close(fd);
        wattrun::sim::GpuSysfs::close(fd);
        Device& dev = device();
        if (cpu_of(fd) >= 0) {
            dev.cpu_plus_one_of_fd[fd] = 0;
            --dev.open_devices;
            release_shared_descriptor(dev);
        }
    }
};

}  // namespace

extern "C" {

void fake_msr_pin(uint32_t msr, uint64_t value)
{
    wattrun::sim::pin(device().model, msr, value);
}

void fake_msr_unpin_all()
{
    wattrun::sim::unpin_all(device().model);
}

}  // extern "C"

WATTRUN_INTERPOSE_OPEN(SimulatedDevice, open)
WATTRUN_INTERPOSE_OPEN(SimulatedDevice, open64)
WATTRUN_INTERPOSE_OPENAT(SimulatedDevice, openat)
WATTRUN_INTERPOSE_OPENAT(SimulatedDevice, openat64)
WATTRUN_INTERPOSE_FORTIFIED_OPEN(SimulatedDevice, __open_2)
WATTRUN_INTERPOSE_FORTIFIED_OPEN(SimulatedDevice, __open64_2)
WATTRUN_INTERPOSE_PREAD(SimulatedDevice, pread)
WATTRUN_INTERPOSE_PREAD(SimulatedDevice, pread64)
WATTRUN_INTERPOSE_FORTIFIED_PREAD(SimulatedDevice, __pread_chk)
WATTRUN_INTERPOSE_FORTIFIED_PREAD(SimulatedDevice, __pread64_chk)
WATTRUN_INTERPOSE_READ(SimulatedDevice, read)
WATTRUN_INTERPOSE_SYSCALL(SimulatedDevice, syscall)
WATTRUN_INTERPOSE_CLOSE(SimulatedDevice, close)

// The listings of the powercap class directory and of the GPUs' sysfs. Their own shapes: nothing
// else lists a directory.
extern "C" DIR* opendir(const char* path)
{
    DIR* directory = nullptr;
    if (wattrun::sim::Powercap::opendir(path, directory) ||
        wattrun::sim::GpuSysfs::opendir(path, directory)) {
        return directory;
    }
    return next_symbol<"opendir", DIR* (*)(const char*)>()(path);
}

extern "C" dirent* readdir(DIR* directory)
{
    dirent* entry = nullptr;
    if (wattrun::sim::Powercap::readdir(directory, entry) ||
        wattrun::sim::GpuSysfs::readdir(directory, entry)) {
        return entry;
    }
    return next_symbol<"readdir", dirent* (*)(DIR*)>()(directory);
}

extern "C" dirent64* readdir64(DIR* directory)
{
    dirent* entry = nullptr;
    if (wattrun::sim::Powercap::readdir(directory, entry) ||
        wattrun::sim::GpuSysfs::readdir(directory, entry)) {
        return reinterpret_cast<dirent64*>(entry);
    }
    return next_symbol<"readdir64", dirent64* (*)(DIR*)>()(directory);
}

extern "C" int closedir(DIR* directory)
{
    if (wattrun::sim::Powercap::closedir(directory) ||
        wattrun::sim::GpuSysfs::closedir(directory)) {
        return 0;
    }
    return next_symbol<"closedir", int (*)(DIR*)>()(directory);
}
