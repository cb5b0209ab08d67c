#include "perf_pmu.h"

#include <linux/perf_event.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "interpose.h"
#include "machine.h"

namespace wattrun::sim {
namespace {

constexpr const char* pmu_root = "/sys/bus/event_source/devices/";
constexpr const char* paranoid_path = "/proc/sys/kernel/perf_event_paranoid";
constexpr uint32_t power_type = 23;  // dynamic PMU numbers, as a kernel might give them
constexpr uint32_t power_core_type = 24;
constexpr const char* joules_per_count = "2.3283064365386962890625e-10";  // 2^-32

struct Event {
    const char* pmu;
    const char* name;
    uint64_t config;
    Domain domain;
};

// arch/x86/events/rapl.c's event codes.
constexpr Event events[] = {
    {"power", "energy-cores", 0x01, Domain::cores},
    {"power", "energy-pkg", 0x02, Domain::package},
    {"power", "energy-ram", 0x03, Domain::memory},
    {"power", "energy-gpu", 0x04, Domain::uncore},
    {"power_core", "energy-core", 0x01, Domain::cores},
};

struct OpenEvent {
    int fd = -1;
    Domain domain = Domain::package;
    uint64_t counts_at_open = 0;
};

OpenEvent open_events[1024];
// How many of them are open: every read and close of the process asks whether its descriptor is
// an event's, and without one open the answer costs nothing.
int open_event_count = 0;

bool pmu_present(const SimMachine& m, const char* pmu)
{
    if (env_is("FAKE_PERF", "absent")) {
        return false;
    }
    if (std::strcmp(pmu, "power_core") == 0) {
        return m.amd && env_is("FAKE_PERF_POWER_CORE", "1");
    }
    return true;
}

bool event_present(const SimMachine& m, const Event& event)
{
    if (!pmu_present(m, event.pmu) || !m.has(event.domain)) {
        return false;
    }
    // AMD's power PMU has the package event alone; its cores are power_core's.
    const bool power_core = std::strcmp(event.pmu, "power_core") == 0;
    return !m.amd || event.domain == Domain::package || power_core;
}

// The PMU's cpumask: one CPU per RAPL unit, or per core for power_core.
void write_cpumask(const SimMachine& m, bool per_core, char* text, size_t size)
{
    const unsigned count =
        per_core ? m.topology().packages * cores_per_package(m) : rapl_unit_count(m);
    size_t length = 0;
    text[0] = '\0';
    for (unsigned i = 0; i < count && length + 12 < size; ++i) {
        const unsigned cpu = per_core ? first_cpu_of_core(m, i) : first_cpu_of_rapl_unit(m, i);
        length += static_cast<size_t>(
            std::snprintf(text + length, size - length, "%s%u", i == 0 ? "" : ",", cpu));
    }
    std::snprintf(text + length, size - length, "\n");
}

// The file of `path` under a PMU's directory, into `text`: false when there is none.
bool pmu_file(const SimMachine& m, const char* pmu, const char* file, char* text, size_t size)
{
    if (!pmu_present(m, pmu)) {
        return false;
    }
    const bool per_core = std::strcmp(pmu, "power_core") == 0;
    if (std::strcmp(file, "type") == 0) {
        std::snprintf(text, size, "%u\n", per_core ? power_core_type : power_type);
        return true;
    }
    if (std::strcmp(file, "cpumask") == 0) {
        write_cpumask(m, per_core, text, size);
        return true;
    }
    if (std::strcmp(file, "format/event") == 0) {
        std::snprintf(text, size, "config:0-7\n");
        return true;
    }
    for (const Event& event : events) {
        char name[64];
        std::snprintf(name, sizeof name, "events/%s", event.name);
        const size_t length = std::strlen(name);
        if (std::strcmp(event.pmu, pmu) != 0 || std::strncmp(file, name, length) != 0 ||
            !event_present(m, event)) {
            continue;
        }
        const char* rest = file + length;
        if (*rest == '\0') {
            std::snprintf(text, size, "event=0x%02llx\n",
                          static_cast<unsigned long long>(event.config));
            return true;
        }
        if (std::strcmp(rest, ".scale") == 0) {
            std::snprintf(text, size, "%s\n", joules_per_count);
            return true;
        }
        if (std::strcmp(rest, ".unit") == 0) {
            std::snprintf(text, size, "Joules\n");
            return true;
        }
    }
    return false;
}

int paranoid_level()
{
    return static_cast<int>(static_cast<int64_t>(env_u64("FAKE_PERF_PARANOID", 2)));
}

// The count a perf read gives: 2^-32 J since the open, as the kernel scales every domain.
uint64_t perf_count(const SimMachine& m, Domain domain)
{
    const uint64_t counts = domain_counts(m, domain, elapsed_ms(m));
    return static_cast<uint64_t>(static_cast<double>(counts) * domain_unit_j(m, domain) *
                                 4294967296.0);
}

long open_event(const perf_event_attr& attr, long cpu, long flags)
{
    const SimMachine& m = machine();
    const Event* match = nullptr;
    for (const Event& event : events) {
        const uint32_t type = std::strcmp(event.pmu, "power") == 0 ? power_type : power_core_type;
        if (type == attr.type && event.config == attr.config && event_present(m, event)) {
            match = &event;
        }
    }
    // rapl_pmu_event_init: an unknown config, sampling, exclude bits or a task event are EINVAL.
    if (match == nullptr || attr.sample_period != 0 || attr.exclude_user != 0 ||
        attr.exclude_kernel != 0 || attr.exclude_hv != 0 || attr.exclude_idle != 0 || cpu < 0 ||
        cpu >= static_cast<long>(cpu_count(m))) {
        errno = match == nullptr ? ENOENT : EINVAL;
        return -1;
    }
    // find_get_context: an event of an offline CPU cannot be installed.
    if (!m.topology().online(static_cast<unsigned>(cpu))) {
        errno = ENODEV;
        return -1;
    }
    if (paranoid_level() > 0 && !caller_has("root") && !caller_has("perfmon")) {
        errno = EACCES;
        return -1;
    }
    for (OpenEvent& slot : open_events) {
        if (slot.fd >= 0) {
            continue;
        }
        const int fd = open_text(
            "fake-perf-event", "",
            (static_cast<unsigned long>(flags) & PERF_FLAG_FD_CLOEXEC) != 0 ? O_CLOEXEC : 0);
        if (fd < 0) {
            return -1;
        }
        // The process measuring has what it came for; what it runs goes without the simulation.
        leave_preload("fake_msr");
        slot = {fd, match->domain, perf_count(m, match->domain)};
        ++open_event_count;
        return fd;
    }
    errno = EMFILE;
    return -1;
}

}  // namespace

bool PerfPmu::open(const char* path, int flags, int& fd)
{
    if (path == nullptr) {
        return false;
    }
    if (std::strcmp(path, paranoid_path) == 0) {
        char text[16];
        std::snprintf(text, sizeof text, "%d\n", paranoid_level());
        fd = open_text("fake-paranoid", text, flags);
        return true;
    }
    const char* rest = after_prefix(path, pmu_root);
    if (rest == nullptr) {
        return false;
    }
    const char* slash = std::strchr(rest, '/');
    char pmu[32] = "";
    const size_t pmu_length =
        slash == nullptr ? std::strlen(rest) : static_cast<size_t>(slash - rest);
    if (pmu_length >= sizeof pmu) {
        return false;
    }
    std::memcpy(pmu, rest, pmu_length);
    if (std::strncmp(pmu, "power", 5) != 0) {
        return false;  // another PMU: the machine's own
    }
    char text[4096];
    if (slash == nullptr || !pmu_file(machine(), pmu, slash + 1, text, sizeof text)) {
        errno = ENOENT;
        fd = -1;
        return true;
    }
    fd = open_text("fake-perf-sysfs", text, flags);
    return true;
}

bool PerfPmu::read(int fd, void* buffer, size_t size, ssize_t& result)
{
    if (fd < 0 || open_event_count == 0) {
        return false;
    }
    for (const OpenEvent& event : open_events) {
        if (event.fd != fd) {
            continue;
        }
        if (size < sizeof(uint64_t)) {
            errno = ENOSPC;  // perf_read: a buffer smaller than the read format
            result = -1;
            return true;
        }
        const uint64_t count = perf_count(machine(), event.domain) - event.counts_at_open;
        std::memcpy(buffer, &count, sizeof count);
        result = sizeof count;
        return true;
    }
    return false;
}

bool PerfPmu::syscall(long number, const long (&arguments)[6], long& result)
{
    if (number != SYS_perf_event_open) {
        return false;
    }
    // perf_event_open(attr, pid, cpu, group_fd, flags)
    const auto* attr = reinterpret_cast<const perf_event_attr*>(arguments[0]);
    // pid, cpu and group_fd are ints: the upper half of their registers is whatever it was.
    const int pid = static_cast<int>(arguments[1]);
    const int cpu = static_cast<int>(arguments[2]);
    const int group_fd = static_cast<int>(arguments[3]);
    if (attr == nullptr || pid != -1 || group_fd != -1) {
        errno = EINVAL;
        result = -1;
        return true;
    }
    result = open_event(*attr, cpu, arguments[4]);
    return true;
}

void PerfPmu::close(int fd)
{
    for (int i = 0; fd >= 0 && open_event_count > 0 && i < 1024; ++i) {
        if (open_events[i].fd == fd) {
            open_events[i].fd = -1;
            --open_event_count;
        }
    }
}

}  // namespace wattrun::sim
