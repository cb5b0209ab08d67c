// Which processor the meter reads, as far as the energy counters care.
//
// One fact about RAPL is not in its registers: on several Intel server families the memory (DRAM)
// energy counter counts in a fixed unit, whatever MSR_RAPL_POWER_UNIT says. The only way to know
// it applies is the processor's family and model, which are read here and looked up in the model
// table of rapl_registers.h.
#pragma once

#include <string>
#include <string_view>

namespace wattrun {

struct Processor {
    bool intel = false;
    bool amd_or_hygon = false;  // AuthenticAMD or HygonGenuine: RAPL of AMD's kind
    unsigned family = 0;
    unsigned model = 0;
    std::string vendor;      // vendor_id, e.g. "GenuineIntel"; empty when unknown
    std::string model_name;  // the marketing name, e.g. "Intel(R) Core(TM) i7-2600 CPU @ 3.40GHz"
};

// The first processor's entry of /proc/cpuinfo text; fields that are missing stay at their
// defaults, so an unknown processor is treated as one with no quirks.
Processor parse_cpuinfo(std::string_view text);

// CPU 0 as the kernel describes it in /proc/cpuinfo (readable by everyone, and cheap: the first
// entry is a few hundred bytes). A processor with no quirks when it cannot be read.
Processor read_processor();

// True on the Intel parts of rapl_registers.h's fixed_memory_energy_unit_models.
bool has_fixed_memory_energy_unit(const Processor& processor);

}  // namespace wattrun
