#include "rapl.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "exit_status.h"
#include "processor.h"
#include "rapl_registers.h"
#include "warnings.h"

using namespace wattrun::rapl_registers;

namespace wattrun {

const char* msr_open_hint(int open_errno)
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
    default:
        return nullptr;
    }
}

}  // namespace wattrun

namespace {

const char* const empty_rapl_warning =
    "wattrun: warning: this processor or virtual machine reports no RAPL energy (its unit "
    "register reads 0): the readings will be zero or meaningless";

const char* const no_rapl_hint =
    "wattrun: this processor does not offer RAPL energy counters "
    "(not an Intel processor with RAPL, or a virtual machine): run wattrun on an Intel "
    "machine itself, not in a guest\n";

double half_to_the(uint64_t exponent)
{
    return std::pow(0.5, static_cast<double>(exponent));
}

// The unit of the field of MSR_RAPL_POWER_UNIT at `shift`, `mask` wide.
double unit_field(uint64_t unit_register, unsigned shift, uint64_t mask)
{
    return half_to_the((unit_register >> shift) & mask);
}

// A 15-bit field of MSR_PKG_POWER_INFO at `shift`, scaled by `unit`.
double power_info_field(uint64_t power_info, unsigned shift, double unit)
{
    return static_cast<double>((power_info >> shift) & power_info_field_mask) * unit;
}

struct timeval monotonic_now()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return {now.tv_sec, now.tv_nsec / 1000};
}

}  // namespace

namespace wattrun {

void print_sampling_mode(bool pp1_supported, const MeterReport& report)
{
    if (report.mode_line) {
        std::printf("PP1 Supported: %s\n", pp1_supported ? "true" : "false");
        std::fflush(stdout);
    }
}

int report_msr_open_failure(unsigned cpu, int open_errno)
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
        if (const char* hint = msr_open_hint(open_errno)) {
            std::fputs(hint, stderr);
        }
        return exit_msr_failed;
    }
}

void report_msr_read_failure(uint32_t msr)
{
    std::perror("read_msr():pread");
    if (msr == MSR_RAPL_POWER_UNIT) {
        // The unit register is the first one read: failing there means RAPL is absent.
        std::fputs(no_rapl_hint, stderr);
    }
}

}  // namespace wattrun

Rapl::Rapl(const MeterReport& report)
{
    core = 0;
    pp1_supported = true;
    open_msr();

    // Client parts count PP1 (the integrated graphics), server parts count DRAM, and a sample reads
    // only one of the two. Memory energy is what our users compare across runs, so the meter
    // always samples in DRAM mode.
    pp1_supported = false;
    wattrun::print_sampling_mode(pp1_supported, report);

    uint64_t raw_value = read_msr(MSR_RAPL_POWER_UNIT);
    if (raw_value == 0) {
        // Some hypervisors implement the RAPL registers as zeros. Nothing fails, so say that the
        // numbers to come mean nothing before anyone trusts them.
        wattrun::warn(empty_rapl_warning, report.warnings);
    }
    power_units = unit_field(raw_value, power_unit_shift, power_unit_mask);
    energy_units = unit_field(raw_value, energy_unit_shift, energy_unit_mask);
    time_units = unit_field(raw_value, time_unit_shift, time_unit_mask);
    dram_energy_units = wattrun::has_fixed_memory_energy_unit(wattrun::read_processor())
                            ? half_to_the(fixed_memory_energy_unit_exponent)
                            : energy_units;

    raw_value = read_msr(MSR_PKG_POWER_INFO);
    thermal_spec_power = power_info_field(raw_value, thermal_spec_power_shift, power_units);
    minimum_power = power_info_field(raw_value, minimum_power_shift, power_units);
    maximum_power = power_info_field(raw_value, maximum_power_shift, power_units);
    time_window = power_info_field(raw_value, time_window_shift, time_units);

    reset();
}

void Rapl::open_msr()
{
    char path[32];
    std::snprintf(path, sizeof path, "/dev/cpu/%d/msr", core);

    // Close-on-exec: the measured command must never inherit a descriptor that reads processor
    // registers.
    fd = wattrun::Fd(open(path, O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) {
        std::exit(wattrun::report_msr_open_failure(static_cast<unsigned>(core), errno));
    }
}

uint64_t Rapl::read_msr(uint32_t msr_offset)
{
    uint64_t data = 0;
    const ssize_t got = pread(fd.get(), &data, sizeof data, static_cast<off_t>(msr_offset));
    if (got != static_cast<ssize_t>(sizeof data)) {
        if (got >= 0) {
            // A short read sets no errno; it still means the register could not be read.
            errno = EIO;
        }
        wattrun::report_msr_read_failure(msr_offset);
        std::exit(wattrun::exit_msr_failed);
    }
    return data;
}

void Rapl::reset()
{
    prev_state = &state1;
    current_state = &state2;
    next_state = &state3;

    sample();
    sample();

    running_total.pkg = 0;
    running_total.pp0 = 0;
    running_total.pp1 = 0;
    running_total.dram = 0;
    running_total.tsc = monotonic_now();
}

void Rapl::sample()
{
    next_state->pkg = read_msr(MSR_PKG_ENERGY_STATUS) & energy_counter_mask;
    next_state->pp0 = read_msr(MSR_PP0_ENERGY_STATUS) & energy_counter_mask;
    if (pp1_supported) {
        next_state->pp1 = read_msr(MSR_PP1_ENERGY_STATUS) & energy_counter_mask;
        next_state->dram = 0;
    } else {
        next_state->pp1 = 0;
        next_state->dram = read_msr(MSR_DRAM_ENERGY_STATUS) & energy_counter_mask;
    }
    next_state->tsc = monotonic_now();

    running_total.pkg += energy_delta(current_state->pkg, next_state->pkg);
    running_total.pp0 += energy_delta(current_state->pp0, next_state->pp0);
    running_total.pp1 += energy_delta(current_state->pp1, next_state->pp1);
    running_total.dram += energy_delta(current_state->dram, next_state->dram);

    rapl_state_t* const pprev_state = prev_state;
    prev_state = current_state;
    current_state = next_state;
    next_state = pprev_state;
}

uint64_t Rapl::energy_delta(uint64_t before, uint64_t after)
{
    // The counters are 32 bits wide and wrap at most once between two snapshots (see rapl.h), so
    // the difference modulo 2^32 is the energy used, wrapped or not.
    return static_cast<uint32_t>(after - before);
}

double Rapl::time_delta(const struct timeval* begin, const struct timeval* end)
{
    const auto seconds = static_cast<int64_t>(end->tv_sec) - static_cast<int64_t>(begin->tv_sec);
    const auto micros = static_cast<int64_t>(end->tv_usec) - static_cast<int64_t>(begin->tv_usec);
    return static_cast<double>(micros) / 1000000.0 + static_cast<double>(seconds);
}

double Rapl::power(uint64_t before, uint64_t after, double time_delta, double units)
{
    if (time_delta == 0.0) {
        return 0.0;
    }
    const double energy = static_cast<double>(energy_delta(before, after)) * units;
    return energy / time_delta;
}

double Rapl::pkg_current_power() const
{
    return power(prev_state->pkg, current_state->pkg, current_time(), energy_units);
}

double Rapl::pp0_current_power() const
{
    return power(prev_state->pp0, current_state->pp0, current_time(), energy_units);
}

double Rapl::pp1_current_power() const
{
    return power(prev_state->pp1, current_state->pp1, current_time(), energy_units);
}

double Rapl::dram_current_power() const
{
    return power(prev_state->dram, current_state->dram, current_time(), dram_energy_units);
}

double Rapl::pkg_total_energy() const
{
    return static_cast<double>(running_total.pkg) * energy_units;
}

double Rapl::pp0_total_energy() const
{
    return static_cast<double>(running_total.pp0) * energy_units;
}

double Rapl::pp1_total_energy() const
{
    return static_cast<double>(running_total.pp1) * energy_units;
}

double Rapl::dram_total_energy() const
{
    return static_cast<double>(running_total.dram) * dram_energy_units;
}

double Rapl::pkg_average_power() const
{
    return pkg_total_energy() / total_time();
}

double Rapl::pp0_average_power() const
{
    return pp0_total_energy() / total_time();
}

double Rapl::pp1_average_power() const
{
    return pp1_total_energy() / total_time();
}

double Rapl::dram_average_power() const
{
    return dram_total_energy() / total_time();
}

double Rapl::total_time() const
{
    return time_delta(&running_total.tsc, &current_state->tsc);
}

double Rapl::current_time() const
{
    return time_delta(&prev_state->tsc, &current_state->tsc);
}
