// Energy from the kernel's perf "power" PMU, the counters `perf stat -e power/energy-pkg/` reads.
//
// Kernel contract (arch/x86/events/rapl.c, kernel/events/core.c):
// - /sys/bus/event_source/devices/power/type is the PMU's dynamic type number; its cpumask lists
//   one CPU per package (per die on multi-die Intel parts), the only CPUs its events open on.
// - events/energy-pkg, energy-cores, energy-gpu, energy-ram, energy-psys hold "event=0x..", the
//   config; each has a .scale (2^-32) and a .unit ("Joules"). An event file exists only when its
//   register read nonzero at boot: a missing one is a domain the processor does not have.
// - A counting event (pid -1, one CPU, no sampling, no exclude bits) reads as a 64-bit count of
//   2^-32 J since it was opened. The kernel folds the 32-bit register's wraps into it (a timer
//   sized for 200 W updates it well inside a wrap), so the count never wraps for us.
// - A CPU-wide event needs perf_event_paranoid <= 0 or CAP_PERFMON; otherwise EACCES.
// - AMD and Hygon have energy-pkg only; since Linux 6.14 a second PMU, power_core, has
//   energy-core with one CPU per core in its cpumask: the cores column is then their sum.
// energy-psys is the whole platform, the package included, and is never added to anything.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "fd.h"
#include "kernel_source.h"
#include "processor.h"

namespace wattrun {

class PerfSource final : public KernelSource {
public:
    // Reads the PMUs' descriptions and opens every event on every CPU of its mask; this must
    // happen before privilege is dropped. False when the source cannot be used: failure() then
    // says why and how to fix it, in one line that starts with "perf: ".
    bool open(const Processor& processor) override;

    [[nodiscard]] SourceKind kind() const override { return SourceKind::perf; }
    // One read per descriptor: each package's energies since open(). Allocates nothing.
    bool read(std::span<PackageReading> per_package) override;
    // The kernel reads the 32-bit counter often enough to count every wrap, and a perf count
    // is 64 bits wide: no stall of ours loses energy.
    [[nodiscard]] std::optional<double> shortest_wrap_s(double) const override
    {
        return std::nullopt;
    }

private:
    void forget_counters() override;
    struct Counter {
        Fd fd;
        unsigned cpu;
        const char* event;  // "energy-pkg", ...
        std::size_t package_index;
        Domain domain;
        double joules_per_count;
        uint64_t first_count;
    };

    enum class EventOpen { opened, absent, failed };
    EventOpen open_event(const std::string& pmu, const char* event, Domain domain);
    bool open_counter(uint32_t type, uint64_t config, unsigned cpu, const char* event,
                      Domain domain, double joules_per_count);
    std::size_t package_index_of(unsigned cpu);

    std::vector<Counter> counters_;
};

}  // namespace wattrun
