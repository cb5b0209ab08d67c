// The simulated machine as the kernel's energy interfaces other than the msr device see it (the
// perf power PMU and the powercap zones, perf_pmu.h and powercap.h): the same machine and energy
// model as the msr device's (model.h), read through the kernel's view of it: RAPL units (dies on
// Intel, packages on AMD and Hygon), cores, and each domain's energy, so that every source
// measures the same ground truth.
//
// Settings, besides the msr device's (fake_msr.cpp):
//   FAKE_CALLER      the caller's privilege as the kernel's perf and powercap checks see it: user
//                    (default), root, or perfmon (CAP_PERFMON).
#pragma once

#include <sys/types.h>

#include <cstdint>

#include "model.h"

#pragma GCC visibility push(hidden)

namespace wattrun::sim {

// The model's counters in their order.
enum class SimDomain { pkg = 0, pp0 = 1, pp1 = 2, dram = 3 };

struct SimMachine {
    Model energy;  // its machine, registers, domains, units and watts, from the settings
    unsigned packages = 1;
    unsigned dies = 1;     // per package
    unsigned cores = 4;    // per die
    unsigned threads = 2;  // per core
    bool amd = false;      // AuthenticAMD or HygonGenuine
    bool present[4] = {true, true, true, true};
};

// The machine, set up from the settings at the first call (and its clock started then).
const SimMachine& machine();

unsigned cpu_count(const SimMachine& m);
unsigned cores_per_package(const SimMachine& m);
// RAPL's units: dies on Intel, packages on AMD.
unsigned rapl_unit_count(const SimMachine& m);
unsigned first_cpu_of_rapl_unit(const SimMachine& m, unsigned unit);
unsigned package_of_cpu(const SimMachine& m, unsigned cpu);
unsigned die_of_cpu(const SimMachine& m, unsigned cpu);
// The number of the physical core that `cpu` is a thread of, counted over the whole machine.
unsigned core_of_cpu(const SimMachine& m, unsigned cpu);
unsigned first_cpu_of_core(const SimMachine& m, unsigned core);

// Milliseconds since the machine was set up.
int64_t elapsed_ms(const SimMachine& m);
// The counts one RAPL unit's `domain` (one core's, for AMD's cores) has advanced since set-up,
// in its register's unit, without wraps; and that unit in joules.
uint64_t domain_counts(const SimMachine& m, SimDomain domain, int64_t elapsed_ms);
double domain_unit_j(const SimMachine& m, SimDomain domain);
// The domain's register value at the start, raw counts.
uint64_t domain_start(const SimMachine& m, SimDomain domain);

// A read-only file holding `text`, as a memfd named `name`: its descriptor or -1.
int open_text(const char* name, const char* text, int flags);

// The privilege the simulated kernel sees in its caller, from FAKE_CALLER: "user" (the default),
// "root" or "perfmon" (a user holding CAP_PERFMON). A setting and not the real IDs, so that tests
// that run as root can play a user, as most callers are.
bool caller_has(const char* privilege);

}  // namespace wattrun::sim

#pragma GCC visibility pop
