// Which CPUs the meter reads, from the kernel's CPU topology in sysfs.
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
//
// The kernel lists each CPU's group mates (topology/package_cpus_list, die_cpus_list,
// core_cpus_list, as "0-63,128-191"), so the groups are found without visiting every CPU: the
// first online CPU's package list covers its whole package, the next online CPU not covered
// starts the next package, and so on; dies and cores the same within a package. Set-up reads one
// or two files a group, and only for the scopes the meter's counters have: on a two-package
// EPYC of 256 CPUs, 133 small files rather than three of every CPU.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "rapl_registers.h"

namespace wattrun {

// A CPU the meter reads, and the package (physical_package_id) whose counters it reads there.
struct CpuPlace {
    unsigned cpu;
    unsigned package;
};

// Which groups beyond packages (always found) a reading of the topology finds.
struct TopologyScopes {
    bool dies = false;
    bool cores = false;
};

// The scopes of the counters of `registers`: what the meter reading them needs to know.
TopologyScopes scopes_of(const rapl_registers::RegisterSet& registers);

// The first online CPU of every package, and of every die and core when asked for: each in
// ascending order of package id, then of CPU. When the kernel does not tell (no sysfs), CPU 0
// alone as package 0 in each: every machine has a CPU 0, and its device reads the counters of
// the package it is in, so one package is still measured.
struct Topology {
    std::vector<CpuPlace> packages;
    std::vector<CpuPlace> dies;   // empty unless asked for
    std::vector<CpuPlace> cores;  // empty unless asked for

    // The CPUs that read the counters of `scope`.
    [[nodiscard]] const std::vector<CpuPlace>& first_cpus(rapl_registers::Scope scope) const;
    // The lowest-numbered online CPU: where the meter reads the unit register.
    [[nodiscard]] unsigned first_cpu() const;
};

// One file of /sys/devices/system/cpu, by its path below that directory ("online",
// "cpu3/topology/core_cpus_list"): its text into `text`, and 0 or the errno of the failed read.
using CpuFileReader = std::function<int(const std::string& relative_path, std::string& text)>;

// The topology the files that `read` gives tell, walked as above. Every file is read at most once.
Topology walk_topology(const CpuFileReader& read, TopologyScopes scopes);

// walk_topology over the kernel's own files.
Topology read_topology(TopologyScopes scopes);

}  // namespace wattrun
