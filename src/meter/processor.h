// Which processor the meter reads, as far as the energy counters care.
//
// Some facts about RAPL are not in its registers: which registers the vendor has at all (AMD's are
// at other addresses than Intel's, and only where the "rapl" flag says so), the Intel server
// families whose memory (DRAM) counter counts in a fixed unit, and the Atom parts whose unit
// register means microjoules. The only way to know them is the processor's vendor, flags, family
// and model, which are read here and looked up in the tables of rapl_registers.h.
#pragma once

#include <string>
#include <string_view>

#include "rapl_registers.h"

namespace wattrun {

struct Processor {
    rapl_registers::Vendor vendor_kind = rapl_registers::Vendor::other;
    unsigned family = 0;
    unsigned model = 0;
    bool rapl_flag = false;  // "rapl" among the flags: AMD and Hygon parts with RAPL counters
    std::string vendor;      // vendor_id, e.g. "GenuineIntel"; empty when unknown
    std::string model_name;  // the marketing name, e.g. "Intel(R) Core(TM) i7-2600 CPU @ 3.40GHz"
};

// The first processor's entry of /proc/cpuinfo text; fields that are missing stay at their
// defaults, so an unknown processor is treated as one with no quirks.
Processor parse_cpuinfo(std::string_view text);

// The first processor as the kernel describes it in /proc/cpuinfo (readable by everyone): its
// first entry alone is read, whatever the number of CPUs. A processor with no quirks when it
// cannot be read. Set-up reads it once and hands it to whatever needs it.
Processor read_processor();

// True on the Intel parts of rapl_registers.h's fixed_memory_energy_unit_models.
bool has_fixed_memory_energy_unit(const Processor& processor);

// True on the Intel Atom parts of atom_energy_unit_models, whose energy field means 2^E uJ.
bool has_atom_energy_unit(const Processor& processor);

// AuthenticAMD or HygonGenuine: RAPL of AMD's kind, whatever the source.
inline bool is_amd_or_hygon(const Processor& processor)
{
    return processor.vendor_kind == rapl_registers::Vendor::amd ||
           processor.vendor_kind == rapl_registers::Vendor::hygon;
}

// The RAPL registers of the processor's vendor.
const rapl_registers::RegisterSet& register_set_of(const Processor& processor);

}  // namespace wattrun
