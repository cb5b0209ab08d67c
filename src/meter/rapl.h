// The energy meter: the RAPL energy counters of every package, read through the Linux msr driver.
//
// Hardware contract (Intel SDM vol. 3B, "Platform Specific Power Management Support"; AMD's
// registers as the kernel, turbostat and amd_energy use them):
// - The msr driver offers /dev/cpu/N/msr (msr_device.h).
// - The unit register gives the scale of every power, energy and time field as a power of one
//   half (on some Atom parts, of two microjoules). Intel's MSR_PKG_POWER_INFO gives the package's
//   power limits in those units; AMD has no such register.
// - The energy status registers (package, cores, uncore, memory) are free-running counters in
//   energy units, of which the low 32 bits are used, that the processor updates about once a
//   millisecond and that wrap silently. At the finest unit in use, 15.3 uJ, 32 bits hold about
//   65 kJ, so even a 500 W package takes over two minutes to wrap once: at a 100 ms tick a
//   difference between two snapshots spans at most one wrap.
// - The unit register's energy unit applies to every counter except memory on some server parts,
//   where the memory counter has a fixed unit.
// - Counters belong to a die or package (cores: to a physical core on AMD), so the meter reads
//   one CPU of each (topology.h) and sums: every reading below is the whole machine's.
// - Not every processor has every counter: each optional one is probed at start, and a domain
//   whose register does not read is absent, its readings 0.
// The addresses, the field layout and the model quirks are in rapl_registers.h.
#pragma once

#include <sys/time.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "msr_device.h"
#include "processor.h"
#include "rapl_registers.h"
#include "topology.h"

namespace wattrun {
struct Warnings;
}

// What the meter says while it sets up: the sampling-mode line on standard output (left out in
// quiet mode), and its warnings, which `warnings` keeps when given.
struct MeterReport {
    bool mode_line = true;
    wattrun::Warnings* warnings = nullptr;
};

namespace wattrun {
// The meter's sampling-mode line, "PP1 Supported: false", unless the report leaves it out: for
// the meter, and for the sources that stand in for it, so that their output is the same.
void print_sampling_mode(bool pp1_supported, const MeterReport& report);
}  // namespace wattrun

class Rapl {
public:
    using Domain = wattrun::rapl_registers::Domain;

    // Reads the processor and its topology, opens the msr device of every CPU it must read,
    // reports the sampling mode, decodes the units and limits, probes the domains and primes the
    // meter. Every failure ends the process with the meter's own exit status.
    explicit Rapl(const MeterReport& report = {});
    // The same on the processor and topology the caller has read once for every part of set-up:
    // the topology must hold the scopes of the processor's counters (topology.h's scopes_of).
    Rapl(const wattrun::Processor& processor, const wattrun::Topology& topology,
         const MeterReport& report = {});

    // Two priming samples, totals cleared, start mark taken. A failed read ends the process.
    void reset();
    // One snapshot of every counter; adds the energy since the previous one to the totals. False,
    // after the "read_msr():pread" line on standard error, when a register could not be read: the
    // snapshot is then dropped whole, and the readings stay those of the last good sample.
    bool sample();

    // The readings below are the sums over every package of the last two snapshots and the
    // totals: they change only at sample() or reset(), never by being read. An absent domain
    // reads 0.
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

    // Whether the meter reads the domain: the processor has its counter. The uncore never is
    // (the meter samples memory instead, see rapl.cpp).
    bool has_domain(Domain domain) const;

    // The sum over every package of `domain`'s energy since the start mark (0 when absent).
    double total_energy(Domain domain) const;

    // Each package by itself, in ascending order of package id: index 0 .. package_count() - 1.
    std::size_t package_count() const;
    unsigned package_id(std::size_t package) const;
    double package_total_energy(std::size_t package, Domain domain) const;

private:
    // One instance of an energy counter, read on one CPU.
    struct Counter {
        std::size_t device;   // index into devices
        uint32_t msr;
        Domain domain;
        std::size_t package;  // index into package_ids
        uint64_t newest = 0;  // the newest raw count, low 32 bits
        uint64_t total_counts = 0;     // since the start mark
    };

    void set_up(const wattrun::Processor& processor, const wattrun::Topology& topology,
                const MeterReport& report);
    void decode_units(const wattrun::Processor& processor, const MeterReport& report);
    void probe_domains();
    void plan_counters(const wattrun::Topology& topology);
    std::size_t device_for(unsigned cpu);
    uint64_t read_or_exit(uint32_t msr, bool is_unit_register);

    static uint64_t energy_delta(uint64_t before, uint64_t after);
    static double power(uint64_t counts, double time_delta, double units);
    double current_power(Domain domain) const;

    const wattrun::rapl_registers::RegisterSet* registers = nullptr;
    std::vector<wattrun::MsrDevice> devices;  // devices[0]: the first CPU, where units are read

    bool pp1_supported = true;
    double power_units = 0;
    double energy_units = 0;
    double dram_energy_units = 0;  // the memory counter's own scale: see rapl_registers.h
    double time_units = 0;
    double thermal_spec_power = 0;
    double minimum_power = 0;
    double maximum_power = 0;
    double time_window = 0;

    bool present[wattrun::rapl_registers::domain_count] = {};
    double units_of[wattrun::rapl_registers::domain_count] = {};
    std::vector<unsigned> package_ids;
    std::vector<Counter> counters;
    std::vector<uint64_t> reads;  // the raw reads of the sample in progress, one per counter
    uint64_t interval_counts[wattrun::rapl_registers::domain_count] = {};
    uint64_t total_counts[wattrun::rapl_registers::domain_count] = {};

    struct timeval prev_tsc {};     // the snapshot before the newest
    struct timeval current_tsc {};  // the newest snapshot
    struct timeval start_tsc {};    // the start mark, at the last reset
};
