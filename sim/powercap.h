// The simulated powercap tree, /sys/class/powercap/intel-rapl:*, answered from the simulated
// machine (machine.h) as the kernel's intel_rapl driver lays it out: one top-level zone per RAPL
// unit (die on Intel, package on AMD), named package-P or package-P-die-D, sub-zones core, uncore
// and dram for the domains the processor has, energy_uj the 32-bit register times the unit in
// microjoules (so it wraps at max_energy_range_uj), and the directory listing with the control
// type's own "intel-rapl" entry beside the zones.
// Its settings (FAKE_POWERCAP and FAKE_POWERCAP_*) are listed in HACKING.md.
#pragma once

#include <dirent.h>
#include <sys/types.h>

#pragma GCC visibility push(hidden)

namespace wattrun::sim {

struct Powercap {
    static bool open(const char* path, int flags, int& fd);
    static bool pread(int fd, void* buffer, size_t size, off_t offset, ssize_t& result);
    static void close(int fd);
    // The listing of /sys/class/powercap: true when `path` is it, with `directory` set.
    static bool opendir(const char* path, DIR*& directory);
    // True when `directory` is the simulated listing, with `entry` the next one or nullptr.
    static bool readdir(DIR* directory, dirent*& entry);
    static bool closedir(DIR* directory);
};

}  // namespace wattrun::sim

#pragma GCC visibility pop
