// The hardware facts the meter relies on, in one place: the RAPL register addresses, the layout of
// the unit register and the processor models whose counters break the general rule. The meter,
// the simulated device, the fuzz target and the tests all read them from here.
//
// Addresses and fields are from the Intel SDM vol. 4, "Model-Specific Registers", and vol. 3B,
// "Platform Specific Power Management Support". The model tables are kept as the kernel's RAPL
// drivers keep theirs: one row per model, with its name and the source that gives the quirk, so a
// new model is one line and a disputed one can be checked where it came from.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace wattrun::rapl_registers {

// Intel RAPL model-specific registers.
constexpr uint32_t MSR_RAPL_POWER_UNIT = 0x606;     // scales of every power, energy, time field
constexpr uint32_t MSR_PKG_ENERGY_STATUS = 0x611;   // package energy counter
constexpr uint32_t MSR_PKG_POWER_INFO = 0x614;      // package power limits, in power units
constexpr uint32_t MSR_DRAM_ENERGY_STATUS = 0x619;  // memory energy counter
constexpr uint32_t MSR_PP0_ENERGY_STATUS = 0x639;   // power plane 0: the cores
constexpr uint32_t MSR_PP1_ENERGY_STATUS = 0x641;   // power plane 1: the uncore (graphics)

// AMD and Hygon RAPL model-specific registers (kernel msr-index.h MSR_AMD_RAPL_POWER_UNIT,
// MSR_AMD_CORE_ENERGY_STATUS, MSR_AMD_PKG_ENERGY_STATUS; turbostat RAPL_AMD_F17H). The Intel
// addresses read as I/O errors there. The unit register has the Intel layout below, but its power
// field reads 0 on Zen 4 desktop parts (0x000A1000), so nothing may use it. The counters are 32
// bits on Zen 1-3 and 64 on Zen 4 and later; their low 32 bits are right on both.
constexpr uint32_t MSR_AMD_RAPL_POWER_UNIT = 0xC0010299;
constexpr uint32_t MSR_AMD_CORE_ENERGY_STATUS = 0xC001029A;  // one per physical core
constexpr uint32_t MSR_AMD_PKG_ENERGY_STATUS = 0xC001029B;   // one per package (socket)

// MSR_RAPL_POWER_UNIT: each field is an exponent e, and the unit is 0.5^e of watts, joules or
// seconds.
constexpr unsigned power_unit_shift = 0;
constexpr uint64_t power_unit_mask = 0xF;  // bits 3:0
constexpr unsigned energy_unit_shift = 8;
constexpr uint64_t energy_unit_mask = 0x1F;  // bits 12:8
constexpr unsigned time_unit_shift = 16;
constexpr uint64_t time_unit_mask = 0xF;  // bits 19:16

// MSR_PKG_POWER_INFO: four 15-bit fields.
constexpr uint64_t power_info_field_mask = 0x7FFF;
constexpr unsigned thermal_spec_power_shift = 0;
constexpr unsigned minimum_power_shift = 16;
constexpr unsigned maximum_power_shift = 32;
constexpr unsigned time_window_shift = 48;

// The energy status registers count in their low 32 bits; the upper half is reserved.
constexpr uint64_t energy_counter_mask = 0xFFFFFFFF;

// The vendors whose processors have RAPL counters, by their /proc/cpuinfo vendor_id.
enum class Vendor { other, intel, amd, hygon };

struct VendorRow {
    Vendor vendor;
    std::string_view vendor_id;
};

constexpr VendorRow vendors[] = {
    {Vendor::intel, "GenuineIntel"},
    {Vendor::amd, "AuthenticAMD"},
    {Vendor::hygon, "HygonGenuine"},
};

constexpr Vendor vendor_of(std::string_view vendor_id)
{
    for (const VendorRow& row : vendors) {
        if (row.vendor_id == vendor_id) {
            return row.vendor;
        }
    }
    return Vendor::other;
}

// The energy domains, in the order of the trace's columns.
enum class Domain : std::size_t { package, cores, uncore, memory };
constexpr std::size_t domain_count = 4;

constexpr std::size_t index_of(Domain domain)
{
    return static_cast<std::size_t>(domain);
}

// Which CPUs share one instance of a counter, and so which CPU of each group the meter reads.
enum class Scope {
    die,      // Intel: every die of a package has its own (Cascade Lake-AP has two per package)
    package,  // AMD, Hygon: one per socket, the same value on every CPU of it
    core,     // AMD, Hygon cores counter: one per physical core, shared by its SMT siblings
};

struct EnergyRegister {
    uint32_t msr;  // 0: the vendor has no such counter
    Scope scope;
};

// The registers of one vendor's RAPL interface.
struct RegisterSet {
    const char* name;
    uint32_t unit_msr;
    uint32_t power_info_msr;              // 0: none (AMD has no power-info register)
    EnergyRegister energy[domain_count];  // by Domain
};

constexpr RegisterSet intel_register_set = {
    "Intel",
    MSR_RAPL_POWER_UNIT,
    MSR_PKG_POWER_INFO,
    {{MSR_PKG_ENERGY_STATUS, Scope::die},
     {MSR_PP0_ENERGY_STATUS, Scope::die},
     {MSR_PP1_ENERGY_STATUS, Scope::die},
     {MSR_DRAM_ENERGY_STATUS, Scope::die}},
};

// Sources: kernel arch/x86/events/rapl.c ("AMD/HYGON platforms have a per-PKG package energy
// counter"), turbostat (core counter on the first thread of every core), amd_energy README. AMD
// parts have neither an uncore nor a memory counter.
constexpr RegisterSet amd_register_set = {
    "AMD",
    MSR_AMD_RAPL_POWER_UNIT,
    0,
    {{MSR_AMD_PKG_ENERGY_STATUS, Scope::package},
     {MSR_AMD_CORE_ENERGY_STATUS, Scope::core},
     {0, Scope::package},
     {0, Scope::package}},
};

// How each vendor's processors are read. AMD (Zen, family 0x17, 0x19, 0x1A) and Hygon (family
// 0x18) have RAPL where CPUID 0x80000007 EDX bit 14 is set, which the kernel shows as the "rapl"
// flag of /proc/cpuinfo (perf's rapl PMU matches on that flag alone). Without it, and on any other
// vendor, the meter tries the Intel registers: a processor that implements them is measured
// whatever its vendor_id, and one that does not fails at the unit register, the first read,
// which then says that the processor has no RAPL.
struct VendorRegisterRow {
    Vendor vendor;
    bool needs_rapl_flag;
    const RegisterSet* registers;
};

constexpr VendorRegisterRow register_sets_by_vendor[] = {
    {Vendor::intel, false, &intel_register_set},
    {Vendor::amd, true, &amd_register_set},
    {Vendor::hygon, true, &amd_register_set},
};

constexpr const RegisterSet& register_set_for(Vendor vendor, bool rapl_flag)
{
    for (const VendorRegisterRow& row : register_sets_by_vendor) {
        if (row.vendor == vendor && (rapl_flag || !row.needs_rapl_flag)) {
            return *row.registers;
        }
    }
    return intel_register_set;
}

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

// Intel Atom parts whose unit register's energy field E means 2^E microjoules, not 2^-E joules
// (and its power field 2^P milliwatts), as the kernel's powercap driver decodes it.
constexpr ModelRow atom_energy_unit_models[] = {
    {6, 0x37, "Silvermont (Bay Trail)", "kernel powercap rapl_defaults_byt, rapl_check_unit_atom"},
    {6, 0x4A, "Silvermont-MID (Merrifield)", "kernel powercap rapl_defaults_tng"},
    {6, 0x4C, "Airmont (Cherry Trail, Braswell)", "kernel powercap rapl_defaults_cht"},
    {6, 0x5A, "Airmont-MID (Moorefield)", "kernel powercap rapl_defaults_ann"},
};

// Intel parts without some energy counters. The meter does not use these tables: it probes each
// counter at start, as the kernel's drivers do, since a register is the only sure witness of
// itself. The simulated device answers by them, so that its processors have the registers that
// their real counterparts have.
// No memory counter (0x619) on client parts of these generations (perf model_snb, turbostat snb
// and ivb features, which give no DRAM), nor on the Atom parts above.
constexpr ModelRow models_without_memory_counter[] = {
    {6, 0x2A, "Sandy Bridge", "perf model_snb; turbostat snb_features"},
    {6, 0x3A, "Ivy Bridge", "perf model_snb; turbostat snb_features"},
    {6, 0x37, "Silvermont (Bay Trail)", "turbostat slv_features"},
    {6, 0x4A, "Silvermont-MID (Merrifield)", "kernel powercap rapl_defaults_tng"},
    {6, 0x4C, "Airmont (Cherry Trail, Braswell)", "kernel powercap rapl_defaults_cht"},
    {6, 0x5A, "Airmont-MID (Moorefield)", "kernel powercap rapl_defaults_ann"},
};

// No cores counter (0x639) on Xeon Scalable parts (turbostat skx, icx and spr features; perf and
// powercap list only package and memory there).
constexpr ModelRow models_without_cores_counter[] = {
    {6, 0x55, "Skylake-SP, Cascade Lake, Cooper Lake", "turbostat skx_features"},
    {6, 0x6A, "Ice Lake-SP", "turbostat icx_features"},
    {6, 0x6C, "Ice Lake-D", "turbostat icx_features"},
    {6, 0x8F, "Sapphire Rapids", "turbostat spr_features"},
    {6, 0xCF, "Emerald Rapids", "turbostat spr_features"},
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
