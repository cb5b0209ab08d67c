// The simulated machine behind the kernel's energy interfaces other than the msr device (the perf
// power PMU and the powercap zones, perf_pmu.h and powercap.h): its topology, which RAPL domains
// it has, and the energy of each at a time, from the same model and settings as the msr device's
// counters (model.h), so that every source measures the same ground truth.
//
// Settings, besides the msr device's (FAKE_MSR_*_W, _START, _UNIT, FAKE_MSR_CPU_*):
//   FAKE_MSR_PACKAGES, FAKE_MSR_DIES, FAKE_MSR_CORES, FAKE_MSR_THREADS
//       packages, dies per package, cores per die, threads per core (default 1, 1, 4, 2).
//       CPUs are numbered package by package, die by die, core by core, thread by thread.
//   FAKE_MSR_ABSENT  domains the processor does not have, comma-separated: pkg, pp0, pp1, dram.
//   FAKE_CALLER      the caller's privilege as the kernel's perf and powercap checks see it: user
//                    (default), root, or perfmon (CAP_PERFMON).
// RAPL counts per die on Intel and per package on AMD and Hygon, and every such unit draws the
// domains' watts. AMD's cores domain is one counter per core, each drawing FAKE_MSR_PP0_W divided
// by the package's cores; AMD has no uncore or memory domain.
#pragma once

#include <sys/types.h>

#include <cstdint>

#include "model.h"

#pragma GCC visibility push(hidden)

namespace wattrun::sim {

// The model's counters in their order.
enum class SimDomain { pkg = 0, pp0 = 1, pp1 = 2, dram = 3 };

struct Machine {
    Model energy;
    unsigned packages = 1;
    unsigned dies = 1;     // per package
    unsigned cores = 4;    // per die
    unsigned threads = 2;  // per core
    bool amd = false;      // AuthenticAMD or HygonGenuine
    bool present[4] = {true, true, true, true};
};

// The machine, set up from the settings at the first call (and its clock started then).
const Machine& machine();

unsigned cpu_count(const Machine& m);
unsigned cores_per_package(const Machine& m);
// RAPL's units: dies on Intel, packages on AMD.
unsigned rapl_unit_count(const Machine& m);
unsigned first_cpu_of_rapl_unit(const Machine& m, unsigned unit);
unsigned package_of_cpu(const Machine& m, unsigned cpu);
unsigned die_of_cpu(const Machine& m, unsigned cpu);
// The number of the physical core that `cpu` is a thread of, counted over the whole machine.
unsigned core_of_cpu(const Machine& m, unsigned cpu);
unsigned first_cpu_of_core(const Machine& m, unsigned core);

// Milliseconds since the machine was set up.
int64_t elapsed_ms(const Machine& m);
// The counts one RAPL unit's `domain` (one core's, for AMD's cores) has advanced since set-up,
// in its register's unit, without wraps; and that unit in joules.
uint64_t domain_counts(const Machine& m, SimDomain domain, int64_t elapsed_ms);
double domain_unit_j(const Machine& m, SimDomain domain);
// The domain's register value at the start, raw counts.
uint64_t domain_start(const Machine& m, SimDomain domain);

// A read-only file holding `text`, as a memfd named `name`: its descriptor or -1.
int open_text(const char* name, const char* text, int flags);

// Answers /sys/devices/system/cpu/cpuN/topology/{physical_package_id,die_id,core_id}: true when
// `path` is one of them, with `fd` set.
bool open_topology(const char* path, int flags, int& fd);

// The privilege the simulated kernel sees in its caller, from FAKE_CALLER: "user" (the default),
// "root" or "perfmon" (a user holding CAP_PERFMON). A setting and not the real IDs, so that tests
// that run as root can play a user, as most callers are.
bool caller_has(const char* privilege);

}  // namespace wattrun::sim

#pragma GCC visibility pop
