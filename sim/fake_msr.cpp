// A simulated machine with RAPL: answers the msr driver's interface (/dev/cpu/N/msr, 8-byte preads
// at the register address), the kernel's CPU topology in sysfs and /proc/cpuinfo, its perf power
// PMU and its powercap zones, on machines without RAPL, so that the wattrun binary as shipped can
// be tried and tested anywhere, on any processor and topology it supports.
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
// The machine comes from FAKE_MSR_*, FAKE_PERF*, FAKE_POWERCAP*, FAKE_GPU* and FAKE_CALLER
// environment settings. Their one list, with their defaults and when each is read, is the table of
// "The simulated device" in HACKING.md; a setting added here goes there.
//
// The machine's GPUs as sysfs shows them: the DRM cards and hwmon files of gpu_sysfs.h and the
// PCI devices, from the model of gpu_model.h that the stand-in NVML and ROCm SMI libraries share.
//
// The processor matters as on hardware (the tables of src/meter/rapl_registers.h): Sandy Bridge
// and Ivy Bridge clients and the Atom parts have no memory counter, Xeon Scalable parts no cores
// counter; the Intel server models with a fixed memory unit count memory energy in 2^-16 J
// whatever the unit register says; the Atom Silvermont and Airmont parts count 2^E microjoules. A
// device of a CPU the machine does not have fails to open with ENXIO, as the driver's does.
// Like the hardware, an energy counter advances in steps of 1 ms: at time t after the set-up it
// holds start + floor(energy up to floor(t in ms) / energy unit), modulo 2^32 (2^64 with 64-bit
// counters), the energy being watts * ms / 1000 at a constant power. Registers the processor does
// not have fail with EIO, as the driver does for an unimplemented MSR.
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
            const int entry =
                wattrun::sim::write_cpuinfo_entry(machine, cpu, text + length, entry_size);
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
    const int fd =
        next_symbol<"open", wattrun::sim::open_function>()("/dev/null", O_RDONLY | close_on_exec);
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
    const int failure = dev.open_devices > 0 ? wattrun::sim::open_errno_for(cpu, dev.model.machine)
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
        result = wattrun::sim::answer_read(device().model, static_cast<unsigned>(cpu), buffer, size,
                                           offset);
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
