// The kernel's own files that wattrun reads besides the msr device: where they are, and the small
// reads of them that set-up needs (a number, a word, a CPU list). Every path starts at one of the
// two roots below, so that the simulated machine can answer for them as it does for the msr
// device.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace wattrun {

constexpr std::string_view sysfs_root = "/sys";
constexpr std::string_view procfs_root = "/proc";

// The whole of a small kernel file (a sysfs attribute, a page or a long CPU list), its last line
// end dropped. Returns 0, or the errno of the failed open or read (EFBIG past 1 MiB).
int read_kernel_file(const std::string& path, std::string& text);

// "123" (decimal, or hex with 0x) as a number; false when the text is not one number.
bool parse_unsigned(std::string_view text, uint64_t& value);

// A CPU list as the kernel writes it ("0,8-11,16"); false when the text is not one.
bool parse_cpu_list(std::string_view text, std::vector<unsigned>& cpus);

// One number of CPU `cpu`'s topology directory ("physical_package_id", "die_id", "core_id");
// false when unreadable (an offline CPU has none; kernels before 5.2 have no die_id).
bool read_topology_number(unsigned cpu, const char* name, unsigned& value);

}  // namespace wattrun
