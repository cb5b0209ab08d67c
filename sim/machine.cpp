/*
 * Builds one simulated machine from the settings and answers questions about its layout and
 * energy, and separately wraps text in descriptors that can be read like files. The layout
 * functions turn CPU, core and RAPL unit numbers into one another by arithmetic on the topology.
 * The energy functions hand over to the model: a caller takes elapsed_ms first and passes it to
 * domain_counts, so several domains can be read at one instant.
 */
#include "machine.h"

#include <algorithm>
#include <cstring>
#include <ctime>
#include <iterator>

namespace wattrun::sim {
namespace {

SimMachine configured_machine()
{
    SimMachine m;
    // The msr device's own model: the same settings, so the same watts, units and domains. Its
    // clock starts here, at the first look of perf or powercap.
    if (configure(m.energy) != 0) {
        // A setting the device refused (said once, by the msr device): a machine without RAPL,
        // so that every interface fails rather than answer from half a model.
        m.energy.machine = simulated_machine();
        // A refused configure returns before it chooses registers, so the pointer is set here;
        // instance_watts follows it without a check.
        m.energy.registers = &rapl_registers::intel_register_set;
        std::fill(std::begin(m.energy.has_domain), std::end(m.energy.has_domain), false);
    }
    m.amd = is_amd_or_hygon(m.energy.machine);
    return m;
}

}  // namespace

const SimMachine& machine()
{
    // Built once, even if threads race to the first call; settings changed later do not alter it.
    static const SimMachine the_machine = configured_machine();
    return the_machine;
}

unsigned cpu_count(const SimMachine& m)
{
    return m.topology().cpu_count();
}

unsigned cores_per_package(const SimMachine& m)
{
    return m.topology().dies * m.topology().cores;
}

unsigned rapl_unit_count(const SimMachine& m)
{
    return m.amd ? m.topology().packages : m.topology().packages * m.topology().dies;
}

unsigned first_cpu_of_rapl_unit(const SimMachine& m, unsigned unit)
{
    const Machine& topology = m.topology();
    // Units are numbered package by package: with two dies each, unit 3 is die 1 of package 1.
    const unsigned package = m.amd ? unit : unit / topology.dies;
    for (unsigned cpu = 0; cpu < topology.cpu_count(); ++cpu) {
        const Place place = place_of(topology, cpu);
        if (topology.online(cpu) && place.package == package &&
            (m.amd || place.die == unit % topology.dies)) {
            return cpu;
        }
    }
    return m.amd ? first_cpu_of(topology, unit, 0, 0)
                 : first_cpu_of(topology, package, unit % topology.dies, 0);
}

unsigned package_of_cpu(const SimMachine& m, unsigned cpu)
{
    return place_of(m.topology(), cpu).package;
}

unsigned die_of_cpu(const SimMachine& m, unsigned cpu)
{
    return place_of(m.topology(), cpu).die;
}

unsigned core_of_cpu(const SimMachine& m, unsigned cpu)
{
    const Place place = place_of(m.topology(), cpu);
    // The core's first thread has the core's own number: with 4 cores of 2 threads, CPU 6 gives
    // core 2.
    return first_cpu_of(m.topology(), place.package, place.die, place.core);
}

unsigned first_cpu_of_core(const SimMachine& m, unsigned core)
{
    // The first threads are numbered first, in the order of the cores, then the second ones.
    const Machine& topology = m.topology();
    const unsigned cores_in_machine = topology.packages * topology.dies * topology.cores;
    for (unsigned thread = 0; thread < topology.threads; ++thread) {
        // With that layout, core 2 is tried as CPU 2, then as CPU 6.
        if (topology.online(core + thread * cores_in_machine)) {
            return core + thread * cores_in_machine;
        }
    }
    return core;
}

int64_t elapsed_ms(const SimMachine& m)
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    // The nanosecond part may be negative: from 1.9 s to 3.1 s is 2000 - 800 = 1200 ms.
    return (static_cast<int64_t>(now.tv_sec) - m.energy.opened.tv_sec) * 1000 +
           (static_cast<int64_t>(now.tv_nsec) - m.energy.opened.tv_nsec) / 1000000;
}

uint64_t domain_counts(const SimMachine& m, Domain domain, int64_t elapsed)
{
    return instance_counts(m.energy, static_cast<std::size_t>(domain), elapsed);
}

double domain_unit_j(const SimMachine& m, Domain domain)
{
    return unit_j_of(m.energy, static_cast<std::size_t>(domain));
}

uint64_t domain_start(const SimMachine& m, Domain domain)
{
    return m.energy.counters[static_cast<std::size_t>(domain)].start;
}

bool write_text(int fd, const char* text, size_t length, off_t offset)
{
    // A partial write counts as failure.
    return length == 0 || pwrite(fd, text, length, offset) == static_cast<ssize_t>(length);
}

int open_text(const char* name, const char* text, int flags)
{
    return memfd_with(name, flags,
                      [text](int fd) { return write_text(fd, text, std::strlen(text)); });
}

int pipe_with_text(const char* text, size_t length, int open_flags)
{
    int ends[2] = {-1, -1};
    if (pipe2(ends, (open_flags & O_CLOEXEC) != 0 ? O_CLOEXEC : 0) != 0) {
        return -1;
    }
    // Nobody reads yet, so a text larger than the pipe's capacity would block here forever.
    const bool written = write(ends[1], text, length) == static_cast<ssize_t>(length);
    // Without this close the reader would never see the end of the text.
    close(ends[1]);
    if (!written) {
        close(ends[0]);
        // Set after close, which may change errno itself.
        errno = ENOENT;
        return -1;
    }
    return ends[0];
}

bool caller_has(const char* privilege)
{
    // False for every word while FAKE_CALLER is unset or empty.
    return env_is("FAKE_CALLER", privilege);
}

}  // namespace wattrun::sim
