// libbench_open_count.so: counts the files the process it is preloaded into opens, by kind.
//
//   LD_PRELOAD=.../libbench_open_count.so:.../libfake_msr.so BENCH_OPEN_COUNT_OUT=FILE COMMAND...
//
// At exit it writes one line to FILE:
//   opens=N sysfs_cpu=N cpuinfo=N msr=N other=N
// every call of open, open64, openat, openat64 and their fortified forms, and among them those of
// /sys/devices/system/cpu/..., /proc/cpuinfo and /dev/cpu/N/msr. Preloaded before the simulated
// device, it sees each open first and passes it on, so it counts the opens that the device answers
// in-process, which strace cannot see, exactly as it counts those that reach the kernel. Like the
// device it removes itself from LD_PRELOAD when loaded, so that the command the process starts is
// not counted as well. Nothing here uses libstdc++ beyond what interpose.h does.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "fd.h"
#include "interpose.h"

namespace {

enum Kind { sysfs_cpu, cpuinfo, msr, other, kind_count };

std::atomic<unsigned long> opens_of[kind_count];

Kind kind_of(const char* path)
{
    if (path == nullptr) {
        return other;
    }
    if (std::strncmp(path, "/sys/devices/system/cpu/", 24) == 0) {
        return sysfs_cpu;
    }
    if (std::strcmp(path, "/proc/cpuinfo") == 0) {
        return cpuinfo;
    }
    if (std::strncmp(path, "/dev/cpu/", 9) == 0) {
        return msr;
    }
    return other;
}

// Counts the open and declines it, so that it goes on to the next definition (the device's or the
// C library's) untouched.
struct OpenCount {
    static bool open(const char* path, int /*flags*/, int& /*fd*/)
    {
        opens_of[kind_of(path)].fetch_add(1, std::memory_order_relaxed);
        return false;
    }
};

__attribute__((constructor)) void start_counting()
{
    wattrun::sim::leave_preload("bench_open_count");
}

// Runs after the program's own exit handlers.
__attribute__((destructor)) void report_count()
{
    const char* path = std::getenv("BENCH_OPEN_COUNT_OUT");
    if (path == nullptr || *path == '\0') {
        return;
    }
    unsigned long total = 0;
    for (const auto& count : opens_of) {
        total += count.load();
    }
    char line[160];
    const int length =
        std::snprintf(line, sizeof line, "opens=%lu sysfs_cpu=%lu cpuinfo=%lu msr=%lu other=%lu\n",
                      total, opens_of[sysfs_cpu].load(), opens_of[cpuinfo].load(),
                      opens_of[msr].load(), opens_of[other].load());
    // The C library's open, not ours: this one is not to be counted.
    const wattrun::Fd fd(wattrun::sim::next_symbol<"open", wattrun::sim::open_function>()(
        path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (fd.valid() && length > 0) {
        [[maybe_unused]] const ssize_t ignored = write(fd.get(), line, static_cast<size_t>(length));
    }
}

}  // namespace

WATTRUN_INTERPOSE_OPEN(OpenCount, open)
WATTRUN_INTERPOSE_OPEN(OpenCount, open64)
WATTRUN_INTERPOSE_OPENAT(OpenCount, openat)
WATTRUN_INTERPOSE_OPENAT(OpenCount, openat64)
WATTRUN_INTERPOSE_FORTIFIED_OPEN(OpenCount, __open_2)
WATTRUN_INTERPOSE_FORTIFIED_OPEN(OpenCount, __open64_2)
