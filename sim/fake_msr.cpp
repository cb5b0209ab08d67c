// A simulated RAPL device: answers the msr driver's interface (/dev/cpu/0/msr, 8-byte preads at
// the register address) on machines without RAPL, so that the unchanged wattrun binary can be
// tried and tested anywhere.
//
// Loaded with LD_PRELOAD, it interposes open and pread. Opening /dev/cpu/0/msr yields a memfd
// named "fake-msr" (so a test can tell whether the descriptor leaked into a child), created
// close-on-exec when the caller asked for O_CLOEXEC; reads on it are answered from the model in
// model.h. Every other file goes to the C library untouched. An LD_PRELOAD interposer needs no
// root and no namespace, and it reaches the binary through the same open/pread calls it makes on
// real hardware. The process that opens the device removes it from LD_PRELOAD, so the measured
// command runs without it.
//
// The model, configured from the environment at each open of the device:
//   FAKE_MSR_PKG_W, FAKE_MSR_PP0_W, FAKE_MSR_PP1_W, FAKE_MSR_DRAM_W
//       watts per domain (default 40, 25, 0, 6)
//   FAKE_MSR_PKG_START, ..._PP0_START, ..._PP1_START, ..._DRAM_START
//       counter values at the open, raw counts (default 0; 0x prefix for hex)
//   FAKE_MSR_UNIT        MSR_RAPL_POWER_UNIT (default 0xA1003: 1/8 W, 2^-16 J, 2^-10 s)
//   FAKE_MSR_POWER_INFO  MSR_PKG_POWER_INFO (default 35 W TDP, 12 W min, 70 W max, 17.6 ms)
//   FAKE_MSR_OPEN_ERRNO  make the open fail: ENOENT, EACCES, EPERM, ENXIO, ENODEV, EIO or a number
//   FAKE_MSR_FAULT       make reads fail: "eio" (errno EIO) or "short" (4 bytes, no error)
//       A value of either that the device does not know fails the open with EINVAL, after a line
//       on standard error that names the setting and the values it accepts.
//   FAKE_MSR_FAULT_REG   ... only reads of this register (default: every register)
//   FAKE_MSR_FAULT_AFTER_MS  ... only from this many ms after the open on (default 0)
//   FAKE_MSR_LOG         append "monotonic_ns,register,value" for every read answered
//   FAKE_MSR_WAVE_MS     make every domain's power a sine wave of this period around its set
//                        watts, for demo traces that look like a real run (default 0: constant)
//   FAKE_MSR_WAVE_DEPTH  ... its amplitude as a fraction of the set watts (default 0.5)
//   FAKE_MSR_CPU_VENDOR, FAKE_MSR_CPU_FAMILY, FAKE_MSR_CPU_MODEL
//       the processor that /proc/cpuinfo shows (default GenuineIntel, 6, 0x2A: Sandy Bridge,
//       whose unit register is the default above)
// The processor matters as on hardware: the Intel server models of src/rapl_registers.h count
// memory energy in 2^-16 J whatever the unit register says, and so does the simulated memory
// counter.
// Opening /proc/cpuinfo yields a memfd with one processor's entry in the kernel's format.
// Like the hardware, an energy counter advances in steps of 1 ms: at time t after the open it
// holds start + floor(watts * floor(t in ms) / 1000 / energy unit), modulo 2^32. Registers the
// model does not know fail with EIO, as the driver does for an unimplemented MSR.
//
// This file is the glue: which calls are the device's, and the entry points (from interpose.h).
#include "fake_msr.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "interpose.h"
#include "machine.h"
#include "model.h"
#include "perf_pmu.h"
#include "powercap.h"

namespace {

using wattrun::sim::next_symbol;

constexpr const char* device_path = "/dev/cpu/0/msr";
constexpr const char* cpuinfo_path = "/proc/cpuinfo";

struct Device {
    int fd = -1;
    wattrun::sim::Model model;
};

Device& device()
{
    static Device the_device;
    return the_device;
}

bool is_path(const char* path, const char* simulated)
{
    return path != nullptr && std::strcmp(path, simulated) == 0;
}

unsigned memfd_flags(int open_flags)
{
    return (open_flags & O_CLOEXEC) != 0 ? MFD_CLOEXEC : 0U;
}

int open_cpuinfo(int flags)
{
    char entry[512];
    if (wattrun::sim::write_cpuinfo(entry, sizeof entry) < 0) {
        return -1;
    }
    return wattrun::sim::open_text("fake-cpuinfo", entry, flags);
}

int open_device(int flags)
{
    Device& dev = device();
    const int failure = wattrun::sim::configure(dev.model);
    if (failure != 0) {
        errno = failure;
        return -1;
    }
    // The process that opens the device drops it from LD_PRELOAD, so that wrappers in between
    // (env, strace, sudo) pass it on and the command that process runs does not load it.
    wattrun::sim::leave_preload("fake_msr");
    const int fd = memfd_create("fake-msr", memfd_flags(flags));
    if (fd >= 0) {
        dev.fd = fd;
    }
    return fd;
}

// The msr device, and the machine's other kernel interfaces (machine.h, perf_pmu.h, powercap.h).
struct SimulatedDevice {
    static bool open(const char* path, int flags, int& fd)
    {
        using namespace wattrun::sim;
        if (PerfPmu::open(path, flags, fd) || Powercap::open(path, flags, fd) ||
            open_topology(path, flags, fd)) {
            return true;
        }
        if (is_path(path, device_path)) {
            fd = open_device(flags);
            return true;
        }
        if (is_path(path, cpuinfo_path)) {
            fd = open_cpuinfo(flags);
            return true;
        }
        return false;
    }

    static bool pread(int fd, void* buffer, size_t size, off_t offset, ssize_t& result)
    {
        Device& dev = device();
        if (wattrun::sim::Powercap::pread(fd, buffer, size, offset, result)) {
            return true;
        }
        if (fd < 0 || fd != dev.fd) {
            return false;
        }
        // On hardware every register read is a system call into the msr driver. Making one here
        // too (on the empty memfd, so it reads nothing) keeps the simulated run's cost and its
        // system call trace like the real one's.
        [[maybe_unused]] const ssize_t crossing =
            next_symbol<"pread", wattrun::sim::pread_function>()(dev.fd, buffer, size, offset);
        result = wattrun::sim::answer_read(dev.model, buffer, size, offset);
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
        if (fd >= 0 && fd == device().fd) {
            device().fd = -1;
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

// The powercap class directory's listing. Its own shapes: nothing else lists a directory.
extern "C" DIR* opendir(const char* path)
{
    DIR* directory = nullptr;
    if (wattrun::sim::Powercap::opendir(path, directory)) {
        return directory;
    }
    return next_symbol<"opendir", DIR* (*)(const char*)>()(path);
}

extern "C" dirent* readdir(DIR* directory)
{
    dirent* entry = nullptr;
    if (wattrun::sim::Powercap::readdir(directory, entry)) {
        return entry;
    }
    return next_symbol<"readdir", dirent* (*)(DIR*)>()(directory);
}

extern "C" dirent64* readdir64(DIR* directory)
{
    dirent* entry = nullptr;
    if (wattrun::sim::Powercap::readdir(directory, entry)) {
        return reinterpret_cast<dirent64*>(entry);
    }
    return next_symbol<"readdir64", dirent64* (*)(DIR*)>()(directory);
}

extern "C" int closedir(DIR* directory)
{
    if (wattrun::sim::Powercap::closedir(directory)) {
        return 0;
    }
    return next_symbol<"closedir", int (*)(DIR*)>()(directory);
}
