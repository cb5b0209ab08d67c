#include "perf_source.h"

#include <linux/perf_event.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kernel_files.h"

namespace wattrun {
namespace {

std::string pmu_directory(const std::string& pmu)
{
    return std::string(sysfs_root) + "/bus/event_source/devices/" + pmu;
}

// "event=0x02" as the config 0x02; only bits 0-7 are the rapl PMU's (format/event: config:0-7).
bool parse_event_code(const std::string& text, uint64_t& config)
{
    constexpr std::string_view prefix = "event=";
    if (!text.starts_with(prefix)) {
        return false;
    }
    std::string_view code = std::string_view(text).substr(prefix.size());
    code = code.substr(0, code.find(','));
    return parse_unsigned(code, config) && config <= 0xFF;
}

std::string paranoid_level()
{
    std::string text;
    if (read_kernel_file(std::string(procfs_root) + "/sys/kernel/perf_event_paranoid", text) != 0) {
        return "unreadable";
    }
    return text;
}

// glibc has no wrapper for perf_event_open. The call goes through the C library's syscall(),
// which the simulated machine interposes as it does open and pread.
int perf_event_open(perf_event_attr& attr, unsigned cpu)
{
    return static_cast<int>(
        syscall(SYS_perf_event_open, &attr, -1, static_cast<int>(cpu), -1, PERF_FLAG_FD_CLOEXEC));
}

bool read_count(int fd, uint64_t& count)
{
    const ssize_t got = ::read(fd, &count, sizeof count);
    if (got == static_cast<ssize_t>(sizeof count)) {
        return true;
    }
    if (got >= 0) {
        errno = EIO;  // a short read sets no errno; the count is unusable all the same
    }
    return false;
}

}  // namespace

void PerfSource::forget_counters()
{
    counters_.clear();
}

std::size_t PerfSource::package_index_of(unsigned cpu)
{
    unsigned package = cpu;  // a CPU without topology counts as its own package
    read_topology_number(cpu, "physical_package_id", package);
    const auto found = std::find(packages_.begin(), packages_.end(), package);
    if (found != packages_.end()) {
        return static_cast<std::size_t>(found - packages_.begin());
    }
    packages_.push_back(package);
    return packages_.size() - 1;
}

bool PerfSource::open_counter(uint32_t type, uint64_t config, unsigned cpu, const char* event,
                              Domain domain, double joules_per_count)
{
    perf_event_attr attr{};
    attr.type = type;
    attr.size = sizeof attr;
    attr.config = config;
    // A counting event: no sampling period, no exclude bits (the rapl PMU refuses them), enabled
    // from the open on.
    Fd fd(perf_event_open(attr, cpu));
    if (!fd.valid()) {
        return false;
    }
    uint64_t first_count = 0;
    if (!read_count(fd.get(), first_count)) {
        return false;
    }
    counters_.push_back(
        {std::move(fd), cpu, event, package_index_of(cpu), domain, joules_per_count, first_count});
    return true;
}

PerfSource::EventOpen PerfSource::open_event(const std::string& pmu, const char* event,
                                             Domain domain)
{
    const std::string directory = pmu_directory(pmu);
    const std::string event_path = directory + "/events/" + event;
    std::string text;
    if (read_kernel_file(event_path, text) != 0) {
        return EventOpen::absent;
    }
    uint64_t config = 0;
    if (!parse_event_code(text, config)) {
        fail(event_path + " reads \"" + text + "\", not event=0x..");
        return EventOpen::failed;
    }
    std::string unit;
    if (read_kernel_file(event_path + ".unit", unit) != 0 || unit != "Joules") {
        fail(event_path + ".unit is not Joules");
        return EventOpen::failed;
    }
    std::string scale_text;
    char* end = nullptr;
    double joules_per_count = 0;
    if (read_kernel_file(event_path + ".scale", scale_text) == 0) {
        joules_per_count = std::strtod(scale_text.c_str(), &end);
    }
    if (end == nullptr || *end != '\0' || !(joules_per_count > 0)) {
        fail(event_path + ".scale is not a positive number");
        return EventOpen::failed;
    }
    uint64_t type = 0;
    std::vector<unsigned> cpus;
    if (read_kernel_file(directory + "/type", text) != 0 || !parse_unsigned(text, type) ||
        read_kernel_file(directory + "/cpumask", text) != 0 || !parse_cpu_list(text, cpus)) {
        fail(directory + " has no readable type and cpumask");
        return EventOpen::failed;
    }
    for (const unsigned cpu : cpus) {
        if (open_counter(static_cast<uint32_t>(type), config, cpu, event, domain,
                         joules_per_count)) {
            continue;
        }
        const int open_errno = errno;
        if (open_errno == EACCES || open_errno == EPERM) {
            fail("power events need CAP_PERFMON or kernel.perf_event_paranoid <= 0 (it is " +
                 paranoid_level() + ")");
        } else {
            fail("cannot open " + pmu + "/" + event + "/ on CPU " + std::to_string(cpu) + ": " +
                 std::strerror(open_errno));
        }
        return EventOpen::failed;
    }
    domains_[index_of(domain)] = true;
    return EventOpen::opened;
}

bool PerfSource::open(const Processor& processor)
{
    std::string type;
    if (read_kernel_file(pmu_directory("power") + "/type", type) != 0) {
        return fail("no power PMU in " + pmu_directory("") +
                    " (the kernel's RAPL perf driver, CONFIG_PERF_EVENTS_INTEL_RAPL, is not "
                    "there, or the processor has no RAPL)");
    }
    // The package event first: without it there is nothing to measure, and its EACCES is the
    // one that tells the user what to change.
    const EventOpen package = open_event("power", "energy-pkg", Domain::package);
    if (package == EventOpen::failed) {
        return false;
    }
    if (package == EventOpen::absent) {
        return fail("the power PMU has no energy-pkg event");
    }
    // On AMD and Hygon the power PMU's energy-cores, if a kernel had it, would not be the cores'
    // sum; their per-core counters are power_core's.
    const bool per_core_pmu = is_amd_or_hygon(processor);
    const EventOpen cores = per_core_pmu ? open_event("power_core", "energy-core", Domain::cores)
                                         : open_event("power", "energy-cores", Domain::cores);
    if (cores == EventOpen::failed ||
        open_event("power", "energy-gpu", Domain::uncore) == EventOpen::failed ||
        open_event("power", "energy-ram", Domain::memory) == EventOpen::failed) {
        return false;
    }
    return true;
}

bool PerfSource::read(std::span<PackageReading> per_package)
{
    for (PackageReading& reading : per_package) {
        reading.amount.fill(0);
    }
    for (const Counter& counter : counters_) {
        uint64_t count = 0;
        if (!read_count(counter.fd.get(), count)) {
            note_read_failure("the " + std::string(counter.event) + " event of CPU " +
                                  std::to_string(counter.cpu),
                              errno);
            return false;
        }
        per_package[counter.package_index].amount[index_of(counter.domain)] +=
            static_cast<double>(count - counter.first_count) * counter.joules_per_count;
    }
    return true;
}

}  // namespace wattrun
