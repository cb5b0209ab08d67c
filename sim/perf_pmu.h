// The simulated perf "power" PMU: its sysfs description, perf_event_open of its events and the
// reads of their descriptors, answered from the simulated machine (machine.h) as the kernel's
// rapl PMU answers them (arch/x86/events/rapl.c).
//
// An event exists when its domain does (FAKE_MSR_ABSENT); on AMD and Hygon energy-pkg alone.
// Its settings (FAKE_PERF, FAKE_PERF_PARANOID, FAKE_PERF_POWER_CORE) are listed in HACKING.md.
#pragma once

#include <sys/types.h>

#pragma GCC visibility push(hidden)

namespace wattrun::sim {

struct PerfPmu {
    static bool open(const char* path, int flags, int& fd);
    static bool read(int fd, void* buffer, size_t size, ssize_t& result);
    static bool syscall(long number, const long (&arguments)[6], long& result);
    static void close(int fd);
};

}  // namespace wattrun::sim

#pragma GCC visibility pop
