#include "machine.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace wattrun::sim {
namespace {

constexpr const char* domain_names[] = {"pkg", "pp0", "pp1", "dram"};

unsigned setting(const char* name, unsigned fallback)
{
    const uint64_t value = env_u64(name, fallback);
    return value >= 1 && value <= 4096 ? static_cast<unsigned>(value) : fallback;
}

void configure_absent(Machine& m)
{
    if (m.amd) {
        m.present[static_cast<int>(SimDomain::pp1)] = false;
        m.present[static_cast<int>(SimDomain::dram)] = false;
    }
    const char* absent = env_text("FAKE_MSR_ABSENT");
    for (int i = 0; absent != nullptr && i < 4; ++i) {
        const size_t length = std::strlen(domain_names[i]);
        for (const char* at = absent; (at = std::strstr(at, domain_names[i])) != nullptr;
             at += length) {
            const bool starts = at == absent || at[-1] == ',';
            const bool ends = at[length] == '\0' || at[length] == ',';
            if (starts && ends) {
                m.present[i] = false;
            }
        }
    }
}

Machine configured_machine()
{
    Machine m;
    configure_energy(m.energy);
    m.packages = setting("FAKE_MSR_PACKAGES", 1);
    m.dies = setting("FAKE_MSR_DIES", 1);
    m.cores = setting("FAKE_MSR_CORES", 4);
    m.threads = setting("FAKE_MSR_THREADS", 2);
    const Processor cpu = simulated_processor();
    m.amd = std::strcmp(cpu.vendor, "AuthenticAMD") == 0 ||
            std::strcmp(cpu.vendor, "HygonGenuine") == 0;
    configure_absent(m);
    return m;
}

unsigned cpus_per_die(const Machine& m)
{
    return m.cores * m.threads;
}

}  // namespace

const Machine& machine()
{
    static const Machine the_machine = configured_machine();
    return the_machine;
}

unsigned cpu_count(const Machine& m)
{
    return m.packages * m.dies * cpus_per_die(m);
}

unsigned cores_per_package(const Machine& m)
{
    return m.dies * m.cores;
}

unsigned rapl_unit_count(const Machine& m)
{
    return m.amd ? m.packages : m.packages * m.dies;
}

unsigned first_cpu_of_rapl_unit(const Machine& m, unsigned unit)
{
    return unit * (m.amd ? m.dies : 1) * cpus_per_die(m);
}

unsigned package_of_cpu(const Machine& m, unsigned cpu)
{
    return cpu / (m.dies * cpus_per_die(m));
}

unsigned die_of_cpu(const Machine& m, unsigned cpu)
{
    return cpu / cpus_per_die(m) % m.dies;
}

unsigned core_of_cpu(const Machine& m, unsigned cpu)
{
    return cpu / m.threads;
}

unsigned first_cpu_of_core(const Machine& m, unsigned core)
{
    return core * m.threads;
}

int64_t elapsed_ms(const Machine& m)
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (static_cast<int64_t>(now.tv_sec) - m.energy.opened.tv_sec) * 1000 +
           (static_cast<int64_t>(now.tv_nsec) - m.energy.opened.tv_nsec) / 1000000;
}

uint64_t domain_counts(const Machine& m, SimDomain domain, int64_t elapsed)
{
    const uint64_t counts =
        counts_after(m.energy, m.energy.counters[static_cast<int>(domain)], elapsed);
    return m.amd && domain == SimDomain::pp0 ? counts / cores_per_package(m) : counts;
}

double domain_unit_j(const Machine& m, SimDomain domain)
{
    return domain == SimDomain::dram ? m.energy.memory_unit_j : m.energy.energy_unit_j;
}

uint64_t domain_start(const Machine& m, SimDomain domain)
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

bool open_topology(const char* path, int flags, int& fd)
{
    unsigned cpu = 0;
    char file[32] = "";
    if (std::sscanf(path, "/sys/devices/system/cpu/cpu%u/topology/%31s", &cpu, file) != 2) {
        return false;
    }
    const Machine& m = machine();
    unsigned value = 0;
    if (std::strcmp(file, "physical_package_id") == 0) {
        value = package_of_cpu(m, cpu);
    } else if (std::strcmp(file, "die_id") == 0) {
        value = die_of_cpu(m, cpu);
    } else if (std::strcmp(file, "core_id") == 0) {
        value = core_of_cpu(m, cpu) % m.cores;
    } else {
        return false;
    }
    if (cpu >= cpu_count(m)) {
        errno = ENOENT;
        fd = -1;
        return true;
    }
    char text[16];
    std::snprintf(text, sizeof text, "%u\n", value);
    fd = open_text("fake-topology", text, flags);
    return true;
}

bool caller_has(const char* privilege)
{
    const char* caller = env_text("FAKE_CALLER");
    return caller != nullptr && std::strcmp(caller, privilege) == 0;
}

}  // namespace wattrun::sim
