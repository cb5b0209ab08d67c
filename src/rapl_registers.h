// The hardware facts the meter relies on, in one place: the RAPL register addresses, the layout of
// the unit register and the processor models whose counters break the general rule. The meter,
// the simulated device, the fuzz target and the tests all read them from here.
//
// Addresses and fields are from the Intel SDM vol. 4, "Model-Specific Registers", and vol. 3B,
// "Platform Specific Power Management Support". The model tables are kept as the kernel's RAPL
// drivers keep theirs: one row per model, with its name and the source that gives the quirk, so a
// new model is one line and a disputed one can be checked where it came from.
#pragma once

#include <cstdint>

namespace wattrun::rapl_registers {

// Intel RAPL model-specific registers.
constexpr uint32_t MSR_RAPL_POWER_UNIT = 0x606;     // scales of every power, energy, time field
constexpr uint32_t MSR_PKG_ENERGY_STATUS = 0x611;   // package energy counter
constexpr uint32_t MSR_PKG_POWER_INFO = 0x614;      // package power limits, in power units
constexpr uint32_t MSR_DRAM_ENERGY_STATUS = 0x619;  // memory energy counter
constexpr uint32_t MSR_PP0_ENERGY_STATUS = 0x639;   // power plane 0: the cores
constexpr uint32_t MSR_PP1_ENERGY_STATUS = 0x641;   // power plane 1: the uncore (graphics)

// MSR_RAPL_POWER_UNIT: each field is an exponent e, and the unit is 0.5^e of watts, joules or
// seconds.
constexpr unsigned power_unit_shift = 0;
constexpr uint64_t power_unit_mask = 0xF;    // bits 3:0
constexpr unsigned energy_unit_shift = 8;
constexpr uint64_t energy_unit_mask = 0x1F;  // bits 12:8
constexpr unsigned time_unit_shift = 16;
constexpr uint64_t time_unit_mask = 0xF;     // bits 19:16

// MSR_PKG_POWER_INFO: four 15-bit fields.
constexpr uint64_t power_info_field_mask = 0x7FFF;
constexpr unsigned thermal_spec_power_shift = 0;
constexpr unsigned minimum_power_shift = 16;
constexpr unsigned maximum_power_shift = 32;
constexpr unsigned time_window_shift = 48;

// The energy status registers count in their low 32 bits; the upper half is reserved.
constexpr uint64_t energy_counter_mask = 0xFFFFFFFF;

// A processor model that a quirk applies to.
struct ModelRow {
    unsigned family;
    unsigned model;
    const char* name;
    const char* source;
};

// Intel server parts whose memory counter counts in a fixed 2^-16 J (15.3 uJ), whatever
// MSR_RAPL_POWER_UNIT says (usually 2^-14 J, which would read memory four times too high).
// Sapphire Rapids (0x8F) and later, and every client part, use the unit register's unit for memory
// too (the kernel dropped its Sapphire Rapids quirk in 6.1).
constexpr unsigned fixed_memory_energy_unit_exponent = 16;
constexpr ModelRow fixed_memory_energy_unit_models[] = {
    {6, 0x3F, "Haswell-EP/EX", "kernel powercap rapl_defaults_hsw_server; perf INTEL_HSW quirk"},
    {6, 0x4F, "Broadwell-EP/EX", "kernel powercap rapl_defaults_hsw_server; perf INTEL_HSW quirk"},
    {6, 0x56, "Broadwell-DE", "perf INTEL_HSW quirk; turbostat bdx_features (powercap differs)"},
    {6, 0x55, "Skylake-SP, Cascade Lake, Cooper Lake", "kernel powercap rapl_defaults_hsw_server"},
    {6, 0x6A, "Ice Lake-SP", "kernel powercap rapl_defaults_hsw_server; turbostat icx_features"},
    {6, 0x6C, "Ice Lake-D", "kernel powercap rapl_defaults_hsw_server; turbostat icx_features"},
    {6, 0x57, "Knights Landing", "kernel powercap rapl_defaults_hsw_server; perf INTEL_HSW quirk"},
    {6, 0x85, "Knights Mill", "kernel powercap rapl_defaults_hsw_server; perf INTEL_HSW quirk"},
};

// The energy unit a counter is taken to count in where the unit register cannot be read (powercap
// zones on a kernel that hides max_energy_range_uj): 2^-16 J on AMD and Hygon (0xC0010299 reads
// 0xA1003 or 0xA1000 on every part we know of), 2^-14 J on Intel parts since Haswell, and 2^-16 J
// on the Intel models below, whose MSR_RAPL_POWER_UNIT reads 0xA1003.
constexpr unsigned amd_energy_unit_exponent = 16;
constexpr unsigned usual_intel_energy_unit_exponent = 14;
constexpr unsigned early_intel_energy_unit_exponent = 16;
constexpr ModelRow early_intel_energy_unit_models[] = {
    {6, 0x2A, "Sandy Bridge", "turbostat MSR_RAPL_POWER_UNIT dumps"},
    {6, 0x2D, "Sandy Bridge-EP", "turbostat MSR_RAPL_POWER_UNIT dumps"},
    {6, 0x3A, "Ivy Bridge", "turbostat MSR_RAPL_POWER_UNIT dumps"},
    {6, 0x3E, "Ivy Bridge-EP", "turbostat MSR_RAPL_POWER_UNIT dumps"},
};

// Whether `family`/`model` has a row in `table`.
template <unsigned long N>
constexpr bool in_table(const ModelRow (&table)[N], unsigned family, unsigned model)
{
    for (const ModelRow& row : table) {
        if (row.family == family && row.model == model) {
            return true;
        }
    }
    return false;
}

}  // namespace wattrun::rapl_registers
