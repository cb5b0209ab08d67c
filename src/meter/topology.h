// Where each online CPU sits, from the kernel's topology in sysfs, and which CPUs the meter reads.
//
// RAPL counters belong to a package, a die or a core, not to a CPU: every CPU of a package reads
// the same package counter. So the meter reads one CPU of each group and sums the groups:
// - Intel counters are per die (kernel rapl.c: Cascade Lake-AP has two dies per package with
//   counters of their own; every other Intel part has one die, so per die is per package).
// - AMD and Hygon counters are per package, and never per die: on Zen 4 and later die_id names a
//   core complex, and every complex of a package reads the same package counter (the kernel's
//   fix 8d72eba1cf8c; summing per die multiplies the energy by the number of complexes).
// - AMD's cores counter is per physical core, shared by the core's SMT siblings.
// The CPU read for a group is its lowest-numbered online CPU, as turbostat reads its first one.
#pragma once

#include <vector>

#include "rapl_registers.h"

namespace wattrun {

struct CpuPlace {
    unsigned cpu;
    unsigned package;  // physical_package_id
    unsigned die;      // die_id; 0 on kernels before 5.2, which have no such file
    unsigned core;     // core_id, unique within the package
};

// The online CPUs (/sys/devices/system/cpu/online) and their places. When the kernel does not
// tell (no sysfs), CPU 0 alone as package 0: every machine has a CPU 0, and its device reads the
// counters of the package it is in, so one package is still measured.
std::vector<CpuPlace> read_topology();

// The first CPU of every group of CPUs that share a counter of `scope`, in ascending order of
// (package, die, core).
std::vector<CpuPlace> first_cpus(const std::vector<CpuPlace>& cpus, rapl_registers::Scope scope);

}  // namespace wattrun
