// The energy meter: Intel RAPL energy counters read through the Linux msr driver.
//
// Hardware contract (Intel SDM vol. 3B, "Platform Specific Power Management Support"):
// - The msr driver offers /dev/cpu/N/msr; an 8-byte pread at offset A returns model-specific
//   register A of CPU N. Opening it needs CAP_SYS_RAWIO; reads on an open descriptor do not.
// - MSR_RAPL_POWER_UNIT gives the scale of every power, energy and time field as a power of one
//   half. MSR_PKG_POWER_INFO gives the package's power limits in those units.
// - The energy status registers (package, cores, uncore, memory) are free-running 32-bit
//   counters in energy units that the processor updates about once a millisecond and that wrap
//   silently. At the finest unit in use, 15.3 uJ, a 32-bit counter holds about 65 kJ, so even a
//   500 W package takes over two minutes to wrap once: at a 100 ms tick a difference between two
//   snapshots spans at most one wrap.
// - The unit register's energy unit applies to every counter except memory on some server parts,
//   where the memory counter has a fixed unit.
// The addresses, the field layout and the models with a fixed memory unit are in rapl_registers.h.
#pragma once

#include <sys/time.h>

#include <cstdint>

#include "fd.h"

namespace wattrun {
struct Warnings;

// The line that tells the user how to mend a failed open of the msr device (errno `open_errno`),
// "wattrun: ...\n", or nullptr when there is none to give.
const char* msr_open_hint(int open_errno);
}  // namespace wattrun

// What the meter says while it sets up: the sampling-mode line on standard output (left out in
// quiet mode), and its warnings, which `warnings` keeps when given.
struct MeterReport {
    bool mode_line = true;
    wattrun::Warnings* warnings = nullptr;
};

namespace wattrun {

// The meter's messages, for the meter and for the choice of source, which finds an msr device
// that cannot be used before any meter is built and must then say so in the meter's own words.
//
// The sampling-mode line, "PP1 Supported: false", unless the report leaves it out.
void print_sampling_mode(bool pp1_supported, const MeterReport& report);
// The lines of a failed open of CPU `cpu`'s device, with its hint; returns the meter's status.
int report_msr_open_failure(unsigned cpu, int open_errno);
// perror's "read_msr():pread" line for errno, and the no-RAPL hint when `msr` is the unit register.
void report_msr_read_failure(uint32_t msr);

}  // namespace wattrun

// One snapshot of the four energy counters, raw counts, and the time it was taken. The time comes
// from the monotonic clock (kept in timeval form), so a step of the wall clock cannot bend an
// interval.
struct rapl_state_t {
    uint64_t pkg;
    uint64_t pp0;
    uint64_t pp1;
    uint64_t dram;
    struct timeval tsc;
};

class Rapl {
public:
    // Opens the msr device of CPU 0, reports the sampling mode, decodes the units and limits and
    // primes the meter. Every failure ends the process with the meter's own exit status.
    explicit Rapl(const MeterReport& report = {});

    // Two priming samples, totals cleared, start mark taken.
    void reset();
    // One snapshot; adds the energy since the previous one to the totals.
    void sample();

    // The readings below are values of the last two snapshots and the totals: they change only
    // at sample() or reset(), never by being read.
    double pkg_current_power() const;
    double pp0_current_power() const;
    double pp1_current_power() const;
    double dram_current_power() const;

    double pkg_average_power() const;
    double pp0_average_power() const;
    double pp1_average_power() const;
    double dram_average_power() const;

    double pkg_total_energy() const;
    double pp0_total_energy() const;
    double pp1_total_energy() const;
    double dram_total_energy() const;

    double total_time() const;
    double current_time() const;

private:
    void open_msr();
    uint64_t read_msr(uint32_t msr_offset);

    static uint64_t energy_delta(uint64_t before, uint64_t after);
    static double time_delta(const struct timeval* begin, const struct timeval* end);
    static double power(uint64_t before, uint64_t after, double time_delta, double units);

    wattrun::Fd fd;
    int core = 0;

    bool pp1_supported = true;
    double power_units = 0;
    double energy_units = 0;
    double dram_energy_units = 0;  // the memory counter's own scale: see rapl_registers.h
    double time_units = 0;
    double thermal_spec_power = 0;
    double minimum_power = 0;
    double maximum_power = 0;
    double time_window = 0;

    rapl_state_t* current_state = nullptr;
    rapl_state_t* prev_state = nullptr;
    rapl_state_t* next_state = nullptr;
    rapl_state_t state1{};
    rapl_state_t state2{};
    rapl_state_t state3{};
    rapl_state_t running_total{};
};
