// One CPU's msr device: /dev/cpu/N/msr, where an 8-byte pread at offset A returns model-specific
// register A of CPU N (Intel SDM vol. 3B; the kernel's arch/x86/kernel/msr.c). Opening it needs
// CAP_SYS_RAWIO; reads on an open descriptor do not, so every device the meter needs is opened
// before privilege is dropped.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "fd.h"

namespace wattrun {

// The line that tells the user how to mend a failed open of an msr device (errno `open_errno`),
// "wattrun: ...\n", or an empty string when there is none to give.
std::string msr_open_hint(int open_errno);

class MsrDevice {
public:
    // Opens the device of `cpu` read-only and close-on-exec, without a word: nullopt, with
    // `open_errno` set, when the device does not open.
    static std::optional<MsrDevice> open(unsigned cpu, int& open_errno);

    // The lines for a device of `cpu` that failed to open with `open_errno`, each with a hint:
    // "rdmsr: No CPU N" when the CPU does not exist, "rdmsr: CPU N doesn't support MSRs", or
    // perror's "rdmsr:open" line and the path tried. Returns wattrun's status for it (2, 3 or
    // 127).
    static int report_open_failure(unsigned cpu, int open_errno);

    // What read_or_report prints for a register that failed with errno.
    static void report_read_failure(bool is_unit_register);

    // One register, with one pread. False, errno set, when it cannot be read: the register does
    // not exist on this processor (EIO) or the read was short.
    bool read(uint32_t msr, uint64_t& value) const;

    // The same, reporting a failure: perror's "read_msr():pread" line, which scripts match, and a
    // hint when the register is the unit register, whose failure means RAPL is absent.
    bool read_or_report(uint32_t msr, uint64_t& value, bool is_unit_register) const;

    [[nodiscard]] unsigned cpu() const { return cpu_; }

private:
    MsrDevice(Fd fd, unsigned cpu) : fd_(std::move(fd)), cpu_(cpu) {}

    Fd fd_;
    unsigned cpu_;
};

}  // namespace wattrun
