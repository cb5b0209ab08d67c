// The kernel's sysfs and procfs files that the topology and the perf and powercap sources read
// (the msr device and /proc/cpuinfo have readers of their own: msr_device.h, processor.h), and the
// small reads of them that set-up needs (a number, a word, a CPU list). Each of those paths starts
// at one of the two roots below. The simulated machine answers for the same paths by interposing
// open (sim/), as it does for the msr device, so they must stay the kernel's own.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace wattrun {

constexpr std::string_view sysfs_root = "/sys";
constexpr std::string_view procfs_root = "/proc";

// A small kernel file whole (a sysfs attribute, a page or a long CPU list), without the newlines
// and spaces at its end. Returns 0, or the errno of the failed open or read (EFBIG past 1 MiB).
int read_kernel_file(const std::string& path, std::string& text);

// "123" (decimal, or hex with 0x) as a number; false when the text is not one number.
bool parse_unsigned(std::string_view text, uint64_t& value);

// A CPU list as the kernel writes it ("0,8-11,16"); false when the text is not one.
bool parse_cpu_list(std::string_view text, std::vector<unsigned>& cpus);

// One number of CPU `cpu`'s topology directory ("physical_package_id", "die_id", "core_id");
// false when unreadable (an offline CPU has none; kernels before 5.2 have no die_id).
bool read_topology_number(unsigned cpu, const char* name, unsigned& value);

}  // namespace wattrun
