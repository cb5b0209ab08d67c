// What every energy source gives the run, whichever kernel interface it reads: for each package,
// the energy of each domain since the source was set up, in joules, and which domains the
// processor has at all. A domain that is absent has no column of its own: its readings are 0 and
// the JSON result says null.
#pragma once

#include <array>
#include <cstddef>

#include "rapl_registers.h"

namespace wattrun {

// The four columns of the trace, in their order: the msr meter's domains (rapl_registers.h).
using rapl_registers::Domain;
using rapl_registers::domain_count;
using rapl_registers::index_of;

using PresentDomains = std::array<bool, domain_count>;

// One package's energies, joules, counted from the source's set-up without wraps.
struct PackageEnergy {
    std::array<double, domain_count> energy_j{};
};

// The name of a domain in messages and in --probe ("package", "cores", "uncore", "memory").
const char* domain_name(Domain domain);

}  // namespace wattrun
