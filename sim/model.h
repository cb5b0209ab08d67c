// The simulated machine behind the fake msr devices: its processor (vendor, family, model, flags),
// its topology (packages, dies, cores, threads), and the RAPL registers its real counterpart has,
// each counter instance (per die, package or core) counting at a set power; with faults and a
// read log. Configured from the FAKE_MSR_* settings (listed in HACKING.md). It knows nothing of
// how its calls arrive; fake_msr.cpp holds the interposers that bring them.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <ctime>

#include "rapl_registers.h"

#pragma GCC visibility push(hidden)

namespace wattrun::sim {

enum class Fault { none, eio, short_read };

// The watts and start value of one domain's counters.
struct Counter {
    const char* watts_name;
    const char* start_name;
    double default_watts;
    double watts;  // of a whole package
    uint64_t start;
};

// A register that a test has fixed at a value, on every CPU.
struct Pin {
    uint32_t msr;
    uint64_t value;
};

// A power that swings as a sine around the set watts: w * (1 + depth * sin(2 pi t / period)).
struct Wave {
    double period_s = 0;  // 0: constant power
    double depth = 0.5;
};

// A power that changes once, as a machine's does when its background changes: from at_ms after the
// open on, every domain's watts times factor.
struct Step {
    int64_t at_ms = 0;  // 0: no step
    double factor = 1;
};

// Run-to-run variation, as a real machine has it from its temperature, its clocks and whatever else
// runs: every domain's watts times 1 + fraction * z, z drawn from the standard normal distribution
// afresh for each segment of segment_ms from the open on (0: one draw for the whole open). The
// draws are a function of the seed and the segment's number, so a seed repeats a run exactly.
struct Jitter {
    double fraction = 0;     // 0: none
    int64_t segment_ms = 0;  // 0: one factor from the open on
    uint64_t seed = 0;
};

// The largest machine the device simulates, in CPUs.
constexpr unsigned max_cpus = 1024;

// The processor and its topology, as /proc/cpuinfo and sysfs show them. CPUs are numbered as the
// kernel numbers them on most machines: the first thread of every core, package by package and
// die by die, then the second thread of every core, and so on. Some may be offline: the kernel's
// online list leaves them out, their topology directories are gone, their devices fail with ENXIO.
struct Machine {
    const char* vendor;
    unsigned family;
    unsigned model;
    const char* flags;
    unsigned packages;
    unsigned dies;                        // per package
    unsigned cores;                       // per die
    unsigned threads;                     // per core
    unsigned char offline[max_cpus / 8];  // one bit a CPU

    [[nodiscard]] unsigned cpu_count() const { return packages * dies * cores * threads; }
    // A CPU the machine has and that is online.
    [[nodiscard]] bool online(unsigned cpu) const
    {
        return cpu < cpu_count() && (offline[cpu / 8] & (1U << (cpu % 8))) == 0;
    }
};

struct Place {
    unsigned package;
    unsigned die;
    unsigned core;  // within the die
    unsigned thread;
};

// The machine the settings describe (read again at every call: the settings are the truth).
Machine simulated_machine();
// AuthenticAMD or HygonGenuine: AMD's registers, RAPL units that are packages.
bool is_amd_or_hygon(const Machine& machine);
Place place_of(const Machine& machine, unsigned cpu);
// The CPU of the first thread of core `core` of die `die` of package `package`: place_of's inverse.
unsigned first_cpu_of(const Machine& machine, unsigned package, unsigned die, unsigned core);
// core_id as the kernel gives it: unique within the package.
unsigned core_id_of(const Machine& machine, const Place& place);

// `text` after `prefix`, or nullptr (also for a null `text`).
const char* after_prefix(const char* text, const char* prefix);

struct Model {
    timespec opened{};
    Machine machine{};
    const rapl_registers::RegisterSet* registers = nullptr;  // the vendor's
    bool has_domain[rapl_registers::domain_count] = {};
    uint64_t unit = 0;         // the unit register
    uint64_t power_info = 0;   // MSR_PKG_POWER_INFO (Intel only)
    double energy_unit_j = 0;  // from `unit`, kept so that a read costs no pow()
    double memory_unit_j = 0;  // the same, or the fixed unit of some server parts
    uint64_t counter_mask = rapl_registers::energy_counter_mask;  // 32 or 64 bits
    double core_watts = 0;  // each physical core's, for AMD's cores counter
    Counter counters[rapl_registers::domain_count] = {
        {"FAKE_MSR_PKG_W", "FAKE_MSR_PKG_START", 40, 0, 0},
        {"FAKE_MSR_PP0_W", "FAKE_MSR_PP0_START", 25, 0, 0},
        {"FAKE_MSR_PP1_W", "FAKE_MSR_PP1_START", 0, 0, 0},
        {"FAKE_MSR_DRAM_W", "FAKE_MSR_DRAM_START", 6, 0, 0},
    };
    Fault fault = Fault::none;
    long fault_reg = -1;
    long fault_cpu = -1;
    long fault_after_ms = 0;
    int log_fd = -1;
    Pin pins[8]{};
    int pin_count = 0;
    Wave wave;
    Jitter jitter;
    Step step;
    double load_j_at_open = 0;  // the command's load energy (load.h) when the model was set up
};

// A standard normal draw, the `index`-th of the stream `seed`: a function of the two alone, so that
// a seed repeats every draw whatever the order they are asked for in.
double standard_normal_draw(uint64_t seed, uint64_t index);

// A setting's text (nullptr when unset or empty), whether it is `word`, and the same as a number.
const char* env_text(const char* name);
bool env_is(const char* name, const char* word);
double env_double(const char* name, double fallback);
uint64_t env_u64(const char* name, uint64_t fallback);

// The unit of a domain's counter in joules, and the counts one instance of it (one die's, one
// package's or, for AMD's cores, one core's) has advanced after `elapsed_ms`, from its start value
// and without the register's wrap: what the msr device, the perf PMU and powercap all count from.
double unit_j_of(const Model& model, std::size_t domain);
uint64_t instance_counts(const Model& model, std::size_t domain, int64_t elapsed_ms);

// Sets the model up from the settings: the msr device's when a device is opened while none is
// (fake_msr.cpp), the perf and powercap views' at their first use (machine.cpp). Returns the errno
// that the open fails with instead: EINVAL (after a line on standard error, once a process) where
// a setting names a value the device does not know, or 0.
int configure(Model& model);

// The errno that opening the device of `cpu` fails with: the one FAKE_MSR_OPEN_ERRNO asks for
// (for the CPU of FAKE_MSR_OPEN_ERRNO_CPU alone, if set), ENXIO for a CPU the machine does not
// have, EINVAL for a setting the device does not know, or 0.
int open_errno_for(unsigned cpu);
// The same on `machine`, the one a device already open has set up.
int open_errno_for(unsigned cpu, const Machine& machine);

// Answers an 8-byte read of register `offset` on `cpu`, as the msr driver does: the number of
// bytes read, or -1 with errno set.
ssize_t answer_read(const Model& model, unsigned cpu, void* buffer, size_t size, off_t offset);

// Until unpinned, reads of register `msr` return `value` instead of the simulated one.
void pin(Model& model, uint32_t msr, uint64_t value);
void unpin_all(Model& model);

// The entry of `cpu` in /proc/cpuinfo, in the kernel's format, into `text`: its length, or -1.
int write_cpuinfo_entry(const Machine& machine, unsigned cpu, char* text, size_t size);

// The content of a file of /sys/devices/system/cpu the kernel's topology offers into `text`: its
// length, or -1 when the machine has no such file. The files are `online` and, of each online
// CPU N, `cpuN/topology/` `physical_package_id`, `die_id` and `core_id`, and the lists of its
// group mates that are online, as "0-63,128-191": `package_cpus_list` (and its older name
// `core_siblings_list`), `die_cpus_list`, `core_cpus_list` (and `thread_siblings_list`).
int write_sysfs_cpu_file(const Machine& machine, const char* relative_path, char* text,
                         size_t size);

}  // namespace wattrun::sim

#pragma GCC visibility pop
