// The simulated machine as the kernel's energy interfaces other than the msr device see it (the
// perf power PMU and the powercap zones, perf_pmu.h and powercap.h): the same machine and energy
// model as the msr device's (model.h), read through the kernel's view of it: RAPL units (dies on
// Intel, packages on AMD and Hygon), cores, and each domain's energy, so that every source
// measures the same ground truth.
// Its settings are listed with the msr device's, in HACKING.md's table.
#pragma once

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>

#include "model.h"

#pragma GCC visibility push(hidden)

namespace wattrun::sim {

// The domains in the model's order, the meter's own (rapl_registers.h).
using rapl_registers::Domain;

// The model with what the kernel's views ask of it again and again. Its topology, domains and
// watts are the model's: one description of the machine for every interface.
struct SimMachine {
    Model energy;      // its machine, registers, domains, units and watts, from the settings
    bool amd = false;  // AuthenticAMD or HygonGenuine: RAPL units are packages, not dies

    [[nodiscard]] const Machine& topology() const { return energy.machine; }
    [[nodiscard]] bool has(Domain domain) const
    {
        return energy.has_domain[static_cast<std::size_t>(domain)];
    }
};

// The machine, set up from the settings at the first call (and its clock started then).
const SimMachine& machine();

unsigned cpu_count(const SimMachine& m);
unsigned cores_per_package(const SimMachine& m);
// RAPL's units: dies on Intel, packages on AMD.
unsigned rapl_unit_count(const SimMachine& m);
// The first online CPU of a RAPL unit or of a core (the first of all when every one is offline).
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
uint64_t domain_counts(const SimMachine& m, Domain domain, int64_t elapsed_ms);
double domain_unit_j(const SimMachine& m, Domain domain);
// The domain's register value at the start, raw counts.
uint64_t domain_start(const SimMachine& m, Domain domain);

// A memfd named `name` (close-on-exec when `open_flags` ask for it) holding what `fill(fd)`
// writes with write_text, read from its start: its descriptor, or -1 with errno set. The text is
// written at its offsets and the descriptor's own offset stays at 0, so that opening a file costs
// one system call and writing it one more, as near the kernel's one open as a memfd comes.
template <typename Fill>
int memfd_with(const char* name, int open_flags, Fill fill)
{
    const int fd = memfd_create(name, (open_flags & O_CLOEXEC) != 0 ? MFD_CLOEXEC : 0U);
    if (fd < 0) {
        return -1;
    }
    if (fill(fd)) {
        return fd;
    }
    close(fd);
    errno = ENOENT;
    return -1;
}

// Writes all `length` bytes of `text` to `fd` at `offset` (nothing for 0), leaving the
// descriptor's offset where it was: false when it cannot.
bool write_text(int fd, const char* text, size_t length, off_t offset = 0);

// A read-only file holding `text`, as a memfd named `name`: its descriptor or -1.
int open_text(const char* name, const char* text, int flags);

// The read end of a pipe holding `text` and then its end, for a short text (at most a page, which
// every pipe holds): its descriptor (close-on-exec when `open_flags` ask for it), or -1.
int pipe_with_text(const char* text, size_t length, int open_flags);

// The privilege the simulated kernel sees in its caller, from FAKE_CALLER: "user" (the default),
// "root" or "perfmon" (a user holding CAP_PERFMON). A setting and not the real IDs, so that tests
// that run as root can play a user, as most callers are.
bool caller_has(const char* privilege);

}  // namespace wattrun::sim

#pragma GCC visibility pop
