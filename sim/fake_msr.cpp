// A simulated RAPL device: answers the msr driver's interface (/dev/cpu/0/msr, 8-byte preads at
// the register address) on machines without RAPL, so that the unchanged wattrun binary can be
// tried and tested anywhere.
//
// Loaded with LD_PRELOAD, it interposes open and pread. Opening /dev/cpu/0/msr yields a memfd
// named "fake-msr" (so a test can tell whether the descriptor leaked into a child), created
// close-on-exec when the caller asked for O_CLOEXEC; reads on it are answered from the model
// below. Every other file goes to the C library untouched. An LD_PRELOAD interposer needs no root
// and no namespace, and it reaches the binary through the same open/pread calls it makes on real
// hardware. The process that opens the device removes it from LD_PRELOAD, so the measured command
// runs without it.
//
// The model, configured from the environment at each open of the device:
//   FAKE_MSR_PKG_W, FAKE_MSR_PP0_W, FAKE_MSR_PP1_W, FAKE_MSR_DRAM_W
//       watts per domain (default 40, 25, 0, 6)
//   FAKE_MSR_PKG_START, ..._PP0_START, ..._PP1_START, ..._DRAM_START
//       counter values at the open, raw counts (default 0; 0x prefix for hex)
//   FAKE_MSR_UNIT        MSR_RAPL_POWER_UNIT (default 0xA1003: 1/8 W, 2^-16 J, 2^-10 s)
//   FAKE_MSR_POWER_INFO  MSR_PKG_POWER_INFO (default 35 W TDP, 12 W min, 70 W max, 17.6 ms)
//   FAKE_MSR_OPEN_ERRNO  make the open fail: ENOENT, EACCES, ENXIO, EIO or a number
//   FAKE_MSR_FAULT       make reads fail: "eio" (errno EIO) or "short" (4 bytes, no error)
//   FAKE_MSR_FAULT_REG   ... only reads of this register (default: every register)
//   FAKE_MSR_FAULT_AFTER_MS  ... only from this many ms after the open on (default 0)
//   FAKE_MSR_LOG         append "monotonic_ns,register,value" for every read answered
//   FAKE_MSR_WAVE_MS     make every domain's power a sine wave of this period around its set
//                        watts, for demo traces that look like a real run (default 0: constant)
//   FAKE_MSR_WAVE_DEPTH  ... its amplitude as a fraction of the set watts (default 0.5)
//   FAKE_MSR_CPU_VENDOR, FAKE_MSR_CPU_FAMILY, FAKE_MSR_CPU_MODEL
//       the processor that /proc/cpuinfo shows (default GenuineIntel, 6, 0x2A: Sandy Bridge,
//       whose unit register is the default above)
// The processor matters as on hardware: the Intel server models listed below count memory energy
// in 2^-16 J whatever the unit register says, and so does the simulated memory counter.
// Opening /proc/cpuinfo yields a memfd with one processor's entry in the kernel's format.
// Like the hardware, an energy counter advances in steps of 1 ms: at time t after the open it
// holds start + floor(watts * floor(t in ms) / 1000 / energy unit), modulo 2^32. Registers the
// model does not know fail with EIO, as the driver does for an unimplemented MSR.
#include "fake_msr.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

constexpr const char* device_path = "/dev/cpu/0/msr";
constexpr const char* cpuinfo_path = "/proc/cpuinfo";

constexpr uint32_t MSR_RAPL_POWER_UNIT = 0x606;
constexpr uint32_t MSR_PKG_POWER_INFO = 0x614;
constexpr uint32_t MSR_PKG_ENERGY_STATUS = 0x611;
constexpr uint32_t MSR_PP0_ENERGY_STATUS = 0x639;
constexpr uint32_t MSR_PP1_ENERGY_STATUS = 0x641;
constexpr uint32_t MSR_DRAM_ENERGY_STATUS = 0x619;

constexpr uint64_t default_unit = 0xA1003;  // time 10, energy 16, power 3
constexpr uint64_t default_power_info =
    (uint64_t{18} << 48) | (uint64_t{560} << 32) | (uint64_t{96} << 16) | uint64_t{280};

// Intel family 6 server models with a fixed 2^-16 J memory energy unit, from their datasheets.
constexpr unsigned long fixed_memory_unit_models[] = {0x3F, 0x4F, 0x56, 0x55,
                                                      0x6A, 0x6C, 0x57, 0x85};

enum class Fault { none, eio, short_read };

struct Counter {
    uint32_t msr;
    const char* watts_name;
    const char* start_name;
    double default_watts;
    double watts;
    uint64_t start;
};

struct Pin {
    uint32_t msr;
    uint64_t value;
};

// A power that swings as a sine around the set watts: w * (1 + depth * sin(2 pi t / period)).
struct Wave {
    double period_s = 0;  // 0: constant power
    double depth = 0.5;
};

struct Device {
    int fd = -1;
    timespec opened{};
    uint64_t unit = default_unit;
    uint64_t power_info = default_power_info;
    double energy_unit_j = 0;  // from `unit`, kept so that a read costs no pow()
    double memory_unit_j = 0;  // the same, or the fixed unit of some server parts
    Counter counters[4] = {
        {MSR_PKG_ENERGY_STATUS, "FAKE_MSR_PKG_W", "FAKE_MSR_PKG_START", 40, 0, 0},
        {MSR_PP0_ENERGY_STATUS, "FAKE_MSR_PP0_W", "FAKE_MSR_PP0_START", 25, 0, 0},
        {MSR_PP1_ENERGY_STATUS, "FAKE_MSR_PP1_W", "FAKE_MSR_PP1_START", 0, 0, 0},
        {MSR_DRAM_ENERGY_STATUS, "FAKE_MSR_DRAM_W", "FAKE_MSR_DRAM_START", 6, 0, 0},
    };
    const Counter& memory() const { return counters[3]; }
    Fault fault = Fault::none;
    long fault_reg = -1;
    long fault_after_ms = 0;
    int log_fd = -1;
    Pin pins[8]{};
    int pin_count = 0;
    Wave wave;
};

Device& device()
{
    static Device the_device;
    return the_device;
}

template <typename F>
F next_symbol(const char* name)
{
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

double env_double(const char* name, double fallback)
{
    const char* text = std::getenv(name);
    return text != nullptr && *text != '\0' ? std::strtod(text, nullptr) : fallback;
}

void configure_wave(Wave& wave)
{
    wave.period_s = env_double("FAKE_MSR_WAVE_MS", 0) / 1000.0;
    wave.depth = std::fmin(std::fmax(env_double("FAKE_MSR_WAVE_DEPTH", 0.5), 0.0), 1.0);
}

// The energy a domain has used after `elapsed_ms`: the integral of its power, which for the wave
// has a closed form, so the counter stays exact however rarely it is read.
double joules_after(const Wave& wave, double watts, int64_t elapsed_ms)
{
    if (wave.period_s <= 0) {
        return watts * static_cast<double>(elapsed_ms) / 1000.0;
    }
    const double t = static_cast<double>(elapsed_ms) / 1000.0;
    const double omega = 2 * M_PI / wave.period_s;
    return watts * (t + wave.depth / omega * (1 - std::cos(omega * t)));
}

uint64_t env_u64(const char* name, uint64_t fallback)
{
    const char* text = std::getenv(name);
    return text != nullptr && *text != '\0' ? std::strtoull(text, nullptr, 0) : fallback;
}

int open_errno_from_env()
{
    const char* text = std::getenv("FAKE_MSR_OPEN_ERRNO");
    if (text == nullptr || *text == '\0') {
        return 0;
    }
    static const struct {
        const char* name;
        int value;
    } names[] = {{"ENOENT", ENOENT}, {"EACCES", EACCES}, {"ENXIO", ENXIO},
                 {"EIO", EIO},       {"EPERM", EPERM},   {"ENODEV", ENODEV}};
    for (const auto& entry : names) {
        if (std::strcmp(text, entry.name) == 0) {
            return entry.value;
        }
    }
    return std::atoi(text);
}

struct SimulatedProcessor {
    const char* vendor;
    unsigned long family;
    unsigned long model;
};

SimulatedProcessor simulated_processor()
{
    const char* vendor = std::getenv("FAKE_MSR_CPU_VENDOR");
    return {vendor != nullptr && *vendor != '\0' ? vendor : "GenuineIntel",
            static_cast<unsigned long>(env_u64("FAKE_MSR_CPU_FAMILY", 6)),
            static_cast<unsigned long>(env_u64("FAKE_MSR_CPU_MODEL", 0x2A))};
}

bool counts_memory_in_fixed_units(const SimulatedProcessor& cpu)
{
    if (std::strcmp(cpu.vendor, "GenuineIntel") != 0 || cpu.family != 6) {
        return false;
    }
    for (const unsigned long model : fixed_memory_unit_models) {
        if (cpu.model == model) {
            return true;
        }
    }
    return false;
}

void configure(Device& dev)
{
    dev.unit = env_u64("FAKE_MSR_UNIT", default_unit);
    dev.energy_unit_j = std::pow(0.5, static_cast<double>((dev.unit >> 8) & 0x1F));
    dev.memory_unit_j =
        counts_memory_in_fixed_units(simulated_processor()) ? std::pow(0.5, 16) : dev.energy_unit_j;
    dev.power_info = env_u64("FAKE_MSR_POWER_INFO", default_power_info);
    for (auto& counter : dev.counters) {
        counter.watts = env_double(counter.watts_name, counter.default_watts);
        counter.start = env_u64(counter.start_name, 0) & 0xFFFFFFFF;
    }
    const char* fault = std::getenv("FAKE_MSR_FAULT");
    dev.fault = Fault::none;
    if (fault != nullptr && std::strcmp(fault, "eio") == 0) {
        dev.fault = Fault::eio;
    } else if (fault != nullptr && std::strcmp(fault, "short") == 0) {
        dev.fault = Fault::short_read;
    }
    const char* fault_reg = std::getenv("FAKE_MSR_FAULT_REG");
    dev.fault_reg =
        fault_reg != nullptr && *fault_reg != '\0' ? std::strtol(fault_reg, nullptr, 0) : -1;
    dev.fault_after_ms = static_cast<long>(env_u64("FAKE_MSR_FAULT_AFTER_MS", 0));

    if (dev.log_fd >= 0) {
        close(dev.log_fd);
        dev.log_fd = -1;
    }
    const char* log_path = std::getenv("FAKE_MSR_LOG");
    if (log_path != nullptr && *log_path != '\0') {
        static const auto real_open = next_symbol<int (*)(const char*, int, ...)>("open");
        dev.log_fd = real_open(log_path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    }
    configure_wave(dev.wave);
    clock_gettime(CLOCK_MONOTONIC, &dev.opened);
}

int64_t ns_since(const struct timespec& since, const struct timespec& now)
{
    return (static_cast<int64_t>(now.tv_sec) - since.tv_sec) * 1000000000 +
           (static_cast<int64_t>(now.tv_nsec) - since.tv_nsec);
}

bool register_value(const Device& dev, uint32_t msr, int64_t elapsed_ns, uint64_t& value)
{
    for (int i = 0; i < dev.pin_count; ++i) {
        if (dev.pins[i].msr == msr) {
            value = dev.pins[i].value;
            return true;
        }
    }
    if (msr == MSR_RAPL_POWER_UNIT) {
        value = dev.unit;
        return true;
    }
    if (msr == MSR_PKG_POWER_INFO) {
        value = dev.power_info;
        return true;
    }
    const int64_t elapsed_ms = elapsed_ns / 1000000;
    for (const auto& counter : dev.counters) {
        if (counter.msr == msr) {
            const double unit_j = &counter == &dev.memory() ? dev.memory_unit_j : dev.energy_unit_j;
            const double joules = joules_after(dev.wave, counter.watts, elapsed_ms);
            const auto counts = static_cast<uint64_t>(std::floor(joules / unit_j));
            value = (counter.start + counts) & 0xFFFFFFFF;
            return true;
        }
    }
    return false;
}

void log_read(const Device& dev, const struct timespec& now, uint32_t msr, uint64_t value)
{
    if (dev.log_fd < 0) {
        return;
    }
    char line[96];
    const int length =
        std::snprintf(line, sizeof line, "%lld,0x%x,%llu\n",
                      static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec, msr,
                      static_cast<unsigned long long>(value));
    if (length > 0) {
        [[maybe_unused]] const ssize_t ignored =
            write(dev.log_fd, line, static_cast<size_t>(length));
    }
}

ssize_t answer_read(void* buffer, size_t size, off_t offset)
{
    Device& dev = device();
    // On hardware every register read is a system call into the msr driver. Making one here too
    // (on the empty memfd, so it reads nothing) keeps the simulated run's cost and its system
    // call trace like the real one's.
    static const auto real_pread = next_symbol<ssize_t (*)(int, void*, size_t, off_t)>("pread");
    [[maybe_unused]] const ssize_t crossing = real_pread(dev.fd, buffer, size, offset);
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    const int64_t elapsed_ns = ns_since(dev.opened, now);
    const auto msr = static_cast<uint32_t>(offset);

    const bool faulty = dev.fault != Fault::none &&
                        (dev.fault_reg < 0 || dev.fault_reg == static_cast<long>(msr)) &&
                        elapsed_ns >= dev.fault_after_ms * 1000000;
    if (faulty && dev.fault == Fault::eio) {
        errno = EIO;
        return -1;
    }
    uint64_t value = 0;
    if (size != sizeof value || !register_value(dev, msr, elapsed_ns, value)) {
        errno = EIO;
        return -1;
    }
    log_read(dev, now, msr, value);
    const size_t answered = faulty ? sizeof value / 2 : sizeof value;
    std::memcpy(buffer, &value, answered);
    return static_cast<ssize_t>(answered);
}

// Drops this library from LD_PRELOAD. Done by the process that opens the device, so that wrappers
// in between (env, strace, sudo) pass it on and the command that process runs does not load it.
void leave_preload()
{
    const char* preload = std::getenv("LD_PRELOAD");
    if (preload == nullptr) {
        return;
    }
    // Plain C strings: the library stays free of libstdc++, which would add a millisecond to the
    // start of every process it is loaded into.
    char kept[4096] = "";
    std::size_t kept_length = 0;
    const char* entry = preload;
    while (*entry != '\0') {
        const std::size_t length = std::strcspn(entry, ": ");
        const bool ours = memmem(entry, length, "fake_msr", 8) != nullptr;
        if (length > 0 && !ours && kept_length + length + 2 < sizeof kept) {
            if (kept_length > 0) {
                kept[kept_length++] = ':';
            }
            std::memcpy(kept + kept_length, entry, length);
            kept_length += length;
            kept[kept_length] = '\0';
        }
        entry += length;
        entry += std::strspn(entry, ": ");
    }
    if (kept_length == 0) {
        unsetenv("LD_PRELOAD");
    } else {
        setenv("LD_PRELOAD", kept, 1);
    }
}

bool is_path(const char* path, const char* simulated)
{
    return path != nullptr && std::strcmp(path, simulated) == 0;
}

bool is_simulated(const char* path)
{
    return is_path(path, device_path) || is_path(path, cpuinfo_path);
}

// One processor's entry, as the kernel writes it; the meter needs only the identity lines.
int open_cpuinfo(int flags)
{
    const int fd = memfd_create("fake-cpuinfo", (flags & O_CLOEXEC) != 0 ? MFD_CLOEXEC : 0U);
    if (fd < 0) {
        return -1;
    }
    const SimulatedProcessor cpu = simulated_processor();
    char entry[512];
    const int length = std::snprintf(entry, sizeof entry,
                                     "processor\t: 0\n"
                                     "vendor_id\t: %s\n"
                                     "cpu family\t: %lu\n"
                                     "model\t\t: %lu\n"
                                     "model name\t: Simulated RAPL processor\n"
                                     "stepping\t: 0\n"
                                     "flags\t\t: fpu msr\n"
                                     "\n",
                                     cpu.vendor, cpu.family, cpu.model);
    if (length > 0 && write(fd, entry, static_cast<size_t>(length)) == length &&
        lseek(fd, 0, SEEK_SET) == 0) {
        return fd;
    }
    close(fd);
    return -1;
}

int open_device(int flags)
{
    Device& dev = device();
    const int failure = open_errno_from_env();
    if (failure != 0) {
        errno = failure;
        return -1;
    }
    configure(dev);
    leave_preload();
    const int fd = memfd_create("fake-msr", (flags & O_CLOEXEC) != 0 ? MFD_CLOEXEC : 0U);
    if (fd >= 0) {
        dev.fd = fd;
    }
    return fd;
}

int open_simulated(const char* path, int flags)
{
    return is_path(path, device_path) ? open_device(flags) : open_cpuinfo(flags);
}

mode_t mode_argument(int flags, va_list args)
{
    return (flags & (O_CREAT | O_TMPFILE)) != 0 ? static_cast<mode_t>(va_arg(args, int)) : 0;
}

}  // namespace

extern "C" {

void fake_msr_pin(uint32_t msr, uint64_t value)
{
    Device& dev = device();
    for (int i = 0; i < dev.pin_count; ++i) {
        if (dev.pins[i].msr == msr) {
            dev.pins[i].value = value;
            return;
        }
    }
    if (dev.pin_count < static_cast<int>(sizeof dev.pins / sizeof dev.pins[0])) {
        dev.pins[dev.pin_count++] = {msr, value};
    }
}

void fake_msr_unpin_all()
{
    device().pin_count = 0;
}

int open(const char* path, int flags, ...)
{
    va_list args;
    va_start(args, flags);
    const mode_t mode = mode_argument(flags, args);
    va_end(args);
    if (is_simulated(path)) {
        return open_simulated(path, flags);
    }
    static const auto real = next_symbol<int (*)(const char*, int, ...)>("open");
    return real(path, flags, mode);
}

int open64(const char* path, int flags, ...)
{
    va_list args;
    va_start(args, flags);
    const mode_t mode = mode_argument(flags, args);
    va_end(args);
    if (is_simulated(path)) {
        return open_simulated(path, flags);
    }
    static const auto real = next_symbol<int (*)(const char*, int, ...)>("open64");
    return real(path, flags, mode);
}

int openat(int dir_fd, const char* path, int flags, ...)
{
    va_list args;
    va_start(args, flags);
    const mode_t mode = mode_argument(flags, args);
    va_end(args);
    if (is_simulated(path)) {
        return open_simulated(path, flags);
    }
    static const auto real = next_symbol<int (*)(int, const char*, int, ...)>("openat");
    return real(dir_fd, path, flags, mode);
}

int openat64(int dir_fd, const char* path, int flags, ...)
{
    va_list args;
    va_start(args, flags);
    const mode_t mode = mode_argument(flags, args);
    va_end(args);
    if (is_simulated(path)) {
        return open_simulated(path, flags);
    }
    static const auto real = next_symbol<int (*)(int, const char*, int, ...)>("openat64");
    return real(dir_fd, path, flags, mode);
}

// The fortified variants that _FORTIFY_SOURCE builds call when the flags are not constant.
int __open_2(const char* path, int flags)
{
    static const auto real = next_symbol<int (*)(const char*, int)>("__open_2");
    return is_simulated(path) ? open_simulated(path, flags) : real(path, flags);
}

int __open64_2(const char* path, int flags)
{
    static const auto real = next_symbol<int (*)(const char*, int)>("__open64_2");
    return is_simulated(path) ? open_simulated(path, flags) : real(path, flags);
}

ssize_t pread(int fd, void* buffer, size_t size, off_t offset)
{
    if (fd >= 0 && fd == device().fd) {
        return answer_read(buffer, size, offset);
    }
    static const auto real = next_symbol<ssize_t (*)(int, void*, size_t, off_t)>("pread");
    return real(fd, buffer, size, offset);
}

ssize_t pread64(int fd, void* buffer, size_t size, off_t offset)
{
    if (fd >= 0 && fd == device().fd) {
        return answer_read(buffer, size, offset);
    }
    static const auto real = next_symbol<ssize_t (*)(int, void*, size_t, off_t)>("pread64");
    return real(fd, buffer, size, offset);
}

ssize_t __pread_chk(int fd, void* buffer, size_t size, off_t offset, size_t buffer_size)
{
    if (fd >= 0 && fd == device().fd) {
        return answer_read(buffer, size, offset);
    }
    static const auto real =
        next_symbol<ssize_t (*)(int, void*, size_t, off_t, size_t)>("__pread_chk");
    return real(fd, buffer, size, offset, buffer_size);
}

ssize_t __pread64_chk(int fd, void* buffer, size_t size, off_t offset, size_t buffer_size)
{
    if (fd >= 0 && fd == device().fd) {
        return answer_read(buffer, size, offset);
    }
    static const auto real =
        next_symbol<ssize_t (*)(int, void*, size_t, off_t, size_t)>("__pread64_chk");
    return real(fd, buffer, size, offset, buffer_size);
}

int close(int fd)
{
    if (fd >= 0 && fd == device().fd) {
        device().fd = -1;
    }
    static const auto real = next_symbol<int (*)(int)>("close");
    return real(fd);
}

}  // extern "C"
