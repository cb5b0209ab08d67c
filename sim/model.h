// The simulated RAPL processor behind the fake msr device: its registers, energy counters, units,
// faults and read log, configured from the FAKE_MSR_* settings (listed in fake_msr.cpp). It knows
// nothing of how its calls arrive; fake_msr.cpp holds the interposers that bring them.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <ctime>

#include "rapl_registers.h"

#pragma GCC visibility push(hidden)

namespace wattrun::sim {

enum class Fault { none, eio, short_read };

// One energy status register, counting at a set power from a start value.
struct Counter {
    uint32_t msr;
    const char* watts_name;
    const char* start_name;
    double default_watts;
    double watts;
    uint64_t start;
};

// A register that a test has fixed at a value.
struct Pin {
    uint32_t msr;
    uint64_t value;
};

// A power that swings as a sine around the set watts: w * (1 + depth * sin(2 pi t / period)).
struct Wave {
    double period_s = 0;  // 0: constant power
    double depth = 0.5;
};

// The processor that /proc/cpuinfo shows, which decides the memory counter's unit.
struct Processor {
    const char* vendor;
    unsigned family;
    unsigned model;
};

struct Model {
    timespec opened{};
    uint64_t unit = 0;        // MSR_RAPL_POWER_UNIT
    uint64_t power_info = 0;  // MSR_PKG_POWER_INFO
    double energy_unit_j = 0;  // from `unit`, kept so that a read costs no pow()
    double memory_unit_j = 0;  // the same, or the fixed unit of some server parts
    Counter counters[4] = {
        {rapl_registers::MSR_PKG_ENERGY_STATUS, "FAKE_MSR_PKG_W", "FAKE_MSR_PKG_START", 40, 0, 0},
        {rapl_registers::MSR_PP0_ENERGY_STATUS, "FAKE_MSR_PP0_W", "FAKE_MSR_PP0_START", 25, 0, 0},
        {rapl_registers::MSR_PP1_ENERGY_STATUS, "FAKE_MSR_PP1_W", "FAKE_MSR_PP1_START", 0, 0, 0},
        {rapl_registers::MSR_DRAM_ENERGY_STATUS, "FAKE_MSR_DRAM_W", "FAKE_MSR_DRAM_START", 6, 0,
         0},
    };
    Fault fault = Fault::none;
    long fault_reg = -1;
    long fault_after_ms = 0;
    int log_fd = -1;
    Pin pins[8]{};
    int pin_count = 0;
    Wave wave;

    const Counter& memory() const { return counters[3]; }
};

// Sets the model up from the settings, at an open of the device. Returns the errno that the open
// fails with instead: the one FAKE_MSR_OPEN_ERRNO asks for, EINVAL (after a line on standard error)
// where a setting names a value the device does not know, or 0.
int configure(Model& model);

// The units, watts, start values and wave of the settings, and the start of the clock: the part
// of configure() that the kernel's other energy interfaces share with the msr device.
void configure_energy(Model& model);

// The counts `counter` has advanced after `elapsed_ms` (from its start value, without the wrap of
// the 32-bit register).
uint64_t counts_after(const Model& model, const Counter& counter, int64_t elapsed_ms);

// A setting's text (nullptr when unset or empty), and the same as a number.
const char* env_text(const char* name);
double env_double(const char* name, double fallback);
uint64_t env_u64(const char* name, uint64_t fallback);

// Answers an 8-byte read of register `offset`, as the msr driver does: the number of bytes read,
// or -1 with errno set.
ssize_t answer_read(const Model& model, void* buffer, size_t size, off_t offset);

// Until unpinned, reads of register `msr` return `value` instead of the simulated one.
void pin(Model& model, uint32_t msr, uint64_t value);
void unpin_all(Model& model);

Processor simulated_processor();

// One processor's entry of /proc/cpuinfo, in the kernel's format, into `text`: its length, or -1.
int write_cpuinfo(char* text, size_t size);

}  // namespace wattrun::sim

#pragma GCC visibility pop
