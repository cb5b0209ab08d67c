// The simulated perf "power" PMU: its sysfs description, perf_event_open of its events and the
// reads of their descriptors, answered from the simulated machine (machine.h) as the kernel's
// rapl PMU answers them (arch/x86/events/rapl.c).
//
// Settings:
//   FAKE_PERF            "absent": no power PMU (a kernel without the rapl perf driver)
//   FAKE_PERF_PARANOID   kernel.perf_event_paranoid (default 2, the kernel's default): above 0,
//                        opening an event fails with EACCES unless the caller is root or holds
//                        CAP_PERFMON, as on Linux
//   FAKE_PERF_POWER_CORE "1": the power_core PMU of Linux 6.14 on AMD and Hygon
// An event exists when its domain does (FAKE_MSR_ABSENT); on AMD and Hygon energy-pkg alone.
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
