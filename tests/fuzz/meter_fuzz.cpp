// A libFuzzer target for the meter: arbitrary unit registers, energy counters that jump, wrap and
// carry garbage in their reserved upper half, and a monotonic clock that stands still or steps.
//
// The meter is wattrun's own Meter over the msr source, not a copy built for the fuzzer. This
// executable defines its own open, pread and clock_gettime (symbols of the executable come before
// the C library's), and while a meter is being driven on this thread they answer /dev/cpu/0/msr,
// /proc/cpuinfo, the CPU topology (CPU 0 alone) and CLOCK_MONOTONIC from the fuzz input; every
// other call, and every call on another thread, goes to the C library, so libFuzzer's own files
// and clocks are undisturbed. A read is never
// failed: a failed read leaves no meter at set-up and drops the sample later, which the meter and
// fault tests cover, and is not what is being explored here.
//
// Checked for every input, besides the sanitizers' findings:
// - each total is the sum of its counter's differences modulo 2^32 from the second priming sample
//   on, times the energy unit (exact in double: the unit is a power of two and the sums are far
//   below 2^53);
// - a current power over an interval the meter can see (a different microsecond) is finite and
//   not negative;
// - a current power over an interval of zero is exactly 0 W.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iterator>
#include <memory>
#include <vector>

#include "interpose.h"
#include "msr_meter.h"
#include "rapl_registers.h"

namespace {

namespace regs = wattrun::rapl_registers;

constexpr off_t unit_msr = regs::MSR_RAPL_POWER_UNIT;
constexpr off_t energy_msrs[] = {regs::MSR_PKG_ENERGY_STATUS, regs::MSR_PP0_ENERGY_STATUS,
                                 regs::MSR_PP1_ENERGY_STATUS, regs::MSR_DRAM_ENERGY_STATUS};
constexpr std::size_t max_samples = 64;

// An Intel client part (family 6, model 140), whose memory counter counts in the unit register's
// energy unit, so that one unit holds for every counter.
constexpr char cpuinfo_text[] =
    "processor\t: 0\n"
    "vendor_id\t: GenuineIntel\n"
    "cpu family\t: 6\n"
    "model\t\t: 140\n"
    "model name\t: 11th Gen Intel(R) Core(TM) i7-1165G7 @ 2.80GHz\n"
    "\n";

// The input, taken from the front; past its end every value is 0 (counters stand, time stands).
class Bytes {
public:
    Bytes(const uint8_t* data, std::size_t size) : data_(data), size_(size) {}

    template <typename T>
    T take()
    {
        T value = 0;
        for (std::size_t i = 0; i < sizeof(T) && next_ < size_; ++i) {
            value =
                static_cast<T>(value | static_cast<T>(static_cast<T>(data_[next_++]) << (8 * i)));
        }
        return value;
    }

private:
    const uint8_t* data_;
    std::size_t size_;
    std::size_t next_ = 0;
};

// What the interposed calls answered, for the checks.
struct Script {
    explicit Script(Bytes input) : bytes(input) {}

    Bytes bytes;
    int msr_fd = -1;
    uint64_t now_ns = 0;
    uint64_t unit_register = 0;
    bool read_since_clock = false;
    std::vector<uint64_t> reads[4];   // per energy register, as answered
    std::vector<uint64_t> sample_ns;  // the clock as each sample read it

    uint64_t next_counter(std::size_t counter)
    {
        const uint64_t previous = reads[counter].empty() ? 0 : reads[counter].back();
        switch (bytes.take<uint8_t>() % 4) {
        case 0:
            return previous + bytes.take<uint8_t>();  // a millisecond or so of an idle part
        case 1:
            return previous + bytes.take<uint32_t>();  // any advance, wrapping or not
        case 2:
            return bytes.take<uint64_t>();  // anything, reserved upper bits included
        default:
            return previous;
        }
    }

    void advance_clock()
    {
        switch (bytes.take<uint8_t>() % 4) {
        case 0:
            break;  // stands still
        case 1:
            now_ns += bytes.take<uint16_t>();  // under a microsecond, often: invisible in a timeval
            break;
        case 2:
            now_ns += bytes.take<uint32_t>();  // up to 4.3 s
            break;
        default:
            now_ns += uint64_t{bytes.take<uint16_t>()} * 1000000000;  // a suspend of up to 18 hours
            break;
        }
    }
};

Script*& active_script()
{
    // Per thread: libFuzzer's own threads must never see the scripted clock.
    thread_local Script* script = nullptr;
    return script;
}

int saved_stderr()
{
    // Taken before libFuzzer closes standard error (-close_fd_mask), so a broken invariant is still
    // reported.
    static const int fd = dup(STDERR_FILENO);
    return fd;
}

void require(bool holds, const char* what)
{
    if (!holds) {
        dprintf(saved_stderr(), "meter_fuzz: broken invariant: %s\n", what);
        std::abort();
    }
}

int memfd_holding(const char* name, const char* text)
{
    const int fd = memfd_create(name, MFD_CLOEXEC);
    const auto length = std::strlen(text);
    require(fd >= 0 && write(fd, text, length) == static_cast<ssize_t>(length) &&
                lseek(fd, 0, SEEK_SET) == 0,
            "a memfd for the scripted file");
    return fd;
}

// The descriptor for a scripted path, or -1 to let the C library open it.
int scripted_open(const char* path)
{
    Script* const script = active_script();
    if (script == nullptr || path == nullptr) {
        return -1;
    }
    if (std::strcmp(path, "/dev/cpu/0/msr") == 0) {
        script->msr_fd = memfd_holding("fuzz-msr", "");
        return script->msr_fd;
    }
    if (std::strcmp(path, "/proc/cpuinfo") == 0) {
        return memfd_holding("fuzz-cpuinfo", cpuinfo_text);
    }
    // The topology: CPU 0 alone ("online" is "0", and package, die and core are 0).
    if (std::strncmp(path, "/sys/devices/system/cpu/", 24) == 0) {
        return memfd_holding("fuzz-topology", "0\n");
    }
    return -1;
}

// The scripted register value, or false to let the C library read.
bool scripted_read(int fd, void* buffer, size_t size, off_t offset, ssize_t& result)
{
    Script* const script = active_script();
    if (script == nullptr || fd != script->msr_fd || fd < 0) {
        return false;
    }
    const auto* const counter = std::find(std::begin(energy_msrs), std::end(energy_msrs), offset);
    uint64_t value = 0;
    const bool sampling = !script->reads[0].empty() || offset == energy_msrs[0];
    if (counter != std::end(energy_msrs) && !sampling) {
        // The meter probes its optional counters once before its first sample, whose first read
        // is the package counter's; the value of a probe is never used.
        value = 0;
    } else if (counter != std::end(energy_msrs)) {
        const auto index = static_cast<std::size_t>(counter - std::begin(energy_msrs));
        value = script->next_counter(index);
        script->reads[index].push_back(value);
        script->read_since_clock = true;
    } else {
        value = script->bytes.take<uint64_t>();  // the unit, power-info or any other register
    }
    if (offset == unit_msr && value == 0) {
        // A unit register of all zeros is a fault the meter reports on its own, with its own tests;
        // here the energy field 0 (1 J a count) is reached with another bit set.
        value = 1;
    }
    if (offset == unit_msr) {
        script->unit_register = value;
    }
    std::memcpy(buffer, &value, size < sizeof value ? size : sizeof value);
    result = static_cast<ssize_t>(size < sizeof value ? size : sizeof value);
    return true;
}

double energy_unit_of(uint64_t unit_register)
{
    return std::ldexp(1.0, -static_cast<int>((unit_register >> regs::energy_unit_shift) &
                                             regs::energy_unit_mask));
}

uint64_t modular_sum_from_second(const std::vector<uint64_t>& reads)
{
    uint64_t sum = 0;
    for (std::size_t i = 2; i < reads.size(); ++i) {
        sum += (reads[i] - reads[i - 1]) & regs::energy_counter_mask;
    }
    return sum;
}

void check_totals(wattrun::Meter& rapl, const Script& script, double energy_unit_j)
{
    const double totals_j[] = {
        rapl.total_energy(wattrun::Domain::package), rapl.total_energy(wattrun::Domain::cores),
        rapl.total_energy(wattrun::Domain::uncore), rapl.total_energy(wattrun::Domain::memory)};
    for (std::size_t counter = 0; counter < 4; ++counter) {
        const double expected_j =
            static_cast<double>(modular_sum_from_second(script.reads[counter])) * energy_unit_j;
        require(totals_j[counter] == expected_j,
                "a total is the sum of its differences modulo 2^32 times the energy unit");
    }
}

void check_current_powers(wattrun::Meter& rapl, const Script& script)
{
    const std::size_t n = script.sample_ns.size();
    if (n < 2) {
        return;
    }
    // The meter keeps time in microseconds: two samples in the same microsecond are 0 s apart.
    const bool zero_interval = script.sample_ns[n - 1] / 1000 == script.sample_ns[n - 2] / 1000;
    const double powers_w[] = {
        rapl.current_power(wattrun::Domain::package), rapl.current_power(wattrun::Domain::cores),
        rapl.current_power(wattrun::Domain::uncore), rapl.current_power(wattrun::Domain::memory)};
    for (const double power_w : powers_w) {
        if (zero_interval) {
            require(power_w == 0.0 && !std::signbit(power_w), "a zero interval gives 0 W");
        } else {
            require(std::isfinite(power_w) && power_w >= 0.0,
                    "a power over a non-zero interval is finite and not negative");
        }
    }
}

// The interposed calls' answers while a meter is driven on this thread.
struct Scripted {
    static bool open(const char* path, int /*flags*/, int& fd)
    {
        fd = scripted_open(path);
        return fd >= 0;
    }

    static bool pread(int fd, void* buffer, size_t size, off_t offset, ssize_t& result)
    {
        return scripted_read(fd, buffer, size, offset, result);
    }
};

}  // namespace

WATTRUN_INTERPOSE_OPEN(Scripted, open)
WATTRUN_INTERPOSE_OPEN(Scripted, open64)
WATTRUN_INTERPOSE_OPENAT(Scripted, openat)
WATTRUN_INTERPOSE_PREAD(Scripted, pread)
WATTRUN_INTERPOSE_PREAD(Scripted, pread64)

extern "C" {

int clock_gettime(clockid_t clock, struct timespec* now)
{
    Script* const script = active_script();
    if (script == nullptr || clock != CLOCK_MONOTONIC) {
        return wattrun::sim::next_symbol<"clock_gettime", int (*)(clockid_t, struct timespec*)>()(
            clock, now);
    }
    script->advance_clock();
    now->tv_sec = static_cast<time_t>(script->now_ns / 1000000000);
    now->tv_nsec = static_cast<long>(script->now_ns % 1000000000);
    // A clock read that follows register reads is a sample's time stamp; one without (the start
    // mark) is not.
    if (script->read_since_clock) {
        script->sample_ns.push_back(script->now_ns);
        script->read_since_clock = false;
    }
    return 0;
}

int LLVMFuzzerInitialize(int*, char***)
{
    saved_stderr();
    // The meter's mode line, once per input, is of no interest here.
    const int null_fd = ::open("/dev/null", O_WRONLY);
    dup2(null_fd, STDOUT_FILENO);
    close(null_fd);
    return 0;
}

int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Bytes bytes(data, size);
    const std::size_t samples = bytes.take<uint8_t>() % (max_samples + 1);
    Script script(bytes);
    // Any start up to 49 days of uptime. With the steps below the clock stays far from 2^64 ns.
    script.now_ns = uint64_t{script.bytes.take<uint32_t>()} * 1000000;

    active_script() = &script;
    {
        const auto rapl = open_msr_meter();
        if (!rapl) {
            std::abort();  // a read is never failed here: see the top of this file
        }
        const double energy_unit_j = energy_unit_of(script.unit_register);
        check_totals(*rapl, script, energy_unit_j);
        check_current_powers(*rapl, script);
        for (std::size_t i = 0; i < samples; ++i) {
            (void)rapl->sample();
            check_totals(*rapl, script, energy_unit_j);
            check_current_powers(*rapl, script);
        }
    }
    active_script() = nullptr;
    return 0;
}

}  // extern "C"
