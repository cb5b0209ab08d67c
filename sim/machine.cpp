#include "machine.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <cstdio>
#include <cstring>
#include <ctime>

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
        m.energy.registers = &rapl_registers::intel_register_set;
        std::fill(std::begin(m.energy.has_domain), std::end(m.energy.has_domain), false);
    }
    m.packages = m.energy.machine.packages;
    m.dies = m.energy.machine.dies;
    m.cores = m.energy.machine.cores;
    m.threads = m.energy.machine.threads;
    const rapl_registers::Vendor vendor = rapl_registers::vendor_of(m.energy.machine.vendor);
    m.amd = vendor == rapl_registers::Vendor::amd || vendor == rapl_registers::Vendor::hygon;
    for (std::size_t domain = 0; domain < rapl_registers::domain_count; ++domain) {
        m.present[domain] = m.energy.has_domain[domain];
    }
    return m;
}

// The machine's CPU numbering (model.h): thread t of core c of die d of package p is CPU
// ((t * packages + p) * dies + d) * cores + c, so the first threads come first.
unsigned cpu_at(const SimMachine& m, unsigned package, unsigned die, unsigned core)
{
    return (package * m.dies + die) * m.cores + core;
}

}  // namespace

const SimMachine& machine()
{
    static const SimMachine the_machine = configured_machine();
    return the_machine;
}

unsigned cpu_count(const SimMachine& m)
{
    return m.energy.machine.cpu_count();
}

unsigned cores_per_package(const SimMachine& m)
{
    return m.dies * m.cores;
}

unsigned rapl_unit_count(const SimMachine& m)
{
    return m.amd ? m.packages : m.packages * m.dies;
}

unsigned first_cpu_of_rapl_unit(const SimMachine& m, unsigned unit)
{
    return m.amd ? cpu_at(m, unit, 0, 0) : cpu_at(m, unit / m.dies, unit % m.dies, 0);
}

unsigned package_of_cpu(const SimMachine& m, unsigned cpu)
{
    return place_of(m.energy.machine, cpu).package;
}

unsigned die_of_cpu(const SimMachine& m, unsigned cpu)
{
    return place_of(m.energy.machine, cpu).die;
}

unsigned core_of_cpu(const SimMachine& m, unsigned cpu)
{
    const Place place = place_of(m.energy.machine, cpu);
    return cpu_at(m, place.package, place.die, place.core);
}

unsigned first_cpu_of_core(const SimMachine& /*m*/, unsigned core)
{
    return core;  // the first threads are numbered first, in the order of the cores
}

int64_t elapsed_ms(const SimMachine& m)
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (static_cast<int64_t>(now.tv_sec) - m.energy.opened.tv_sec) * 1000 +
           (static_cast<int64_t>(now.tv_nsec) - m.energy.opened.tv_nsec) / 1000000;
}

uint64_t domain_counts(const SimMachine& m, SimDomain domain, int64_t elapsed)
{
    return instance_counts(m.energy, static_cast<std::size_t>(domain), elapsed);
}

double domain_unit_j(const SimMachine& m, SimDomain domain)
{
    return unit_j_of(m.energy, static_cast<std::size_t>(domain));
}

uint64_t domain_start(const SimMachine& m, SimDomain domain)
{
    return m.energy.counters[static_cast<int>(domain)].start;
}

int open_text(const char* name, const char* text, int flags)
{
    const int fd = memfd_create(name, (flags & O_CLOEXEC) != 0 ? MFD_CLOEXEC : 0U);
    if (fd < 0) {
        return -1;
    }
    const size_t length = std::strlen(text);
    if (write(fd, text, length) == static_cast<ssize_t>(length) && lseek(fd, 0, SEEK_SET) == 0) {
        return fd;
    }
    close(fd);
    return -1;
}

bool caller_has(const char* privilege)
{
    const char* caller = env_text("FAKE_CALLER");
    return caller != nullptr && std::strcmp(caller, privilege) == 0;
}

}  // namespace wattrun::sim
