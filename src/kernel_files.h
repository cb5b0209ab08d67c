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

// The whole of a small kernel file (sysfs attributes are at most a page), its last line end
// dropped. Returns 0, or the errno of the failed open or read.
int read_kernel_file(const std::string& path, std::string& text);

// "123" (decimal, or hex with 0x) as a number; false when the text is not one number.
bool parse_unsigned(std::string_view text, uint64_t& value);

// A CPU list as the kernel writes it ("0,8-11,16"); false when the text is not one.
bool parse_cpu_list(std::string_view text, std::vector<unsigned>& cpus);

// The physical package of CPU `cpu` from its topology directory; false when unreadable (an
// offline CPU has none).
bool read_package_of_cpu(unsigned cpu, unsigned& package);

}  // namespace wattrun
