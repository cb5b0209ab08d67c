#include "source_choice.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "fd.h"
#include "rapl_registers.h"

namespace wattrun {

std::optional<SourceRequest> parse_source_request(std::string_view word)
{
    if (word == "auto") {
        return SourceRequest::automatic;
    }
    if (word == "msr") {
        return SourceRequest::msr;
    }
    if (word == "perf") {
        return SourceRequest::perf;
    }
    if (word == "powercap") {
        return SourceRequest::powercap;
    }
    return std::nullopt;
}

bool msr_is_usable(std::string& why)
{
    constexpr const char* device = "/dev/cpu/0/msr";
    const Fd fd(open(device, O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) {
        why = std::string("msr: ") + device + ": " + std::strerror(errno);
        return false;
    }
    uint64_t unit = 0;
    if (pread(fd.get(), &unit, sizeof unit, rapl_registers::MSR_RAPL_POWER_UNIT) !=
        static_cast<ssize_t>(sizeof unit)) {
        why = std::string("msr: ") + device +
              ": the unit register cannot be read (no RAPL behind MSRs: a virtual machine, or a "
              "processor whose RAPL the kernel reaches through TPMI)";
        return false;
    }
    return true;
}

std::unique_ptr<KernelMeter> open_kernel_source(const Processor& processor,
                                                std::string& failures)
{
    for (const SourceKind kind : {SourceKind::perf, SourceKind::powercap}) {
        auto meter = std::make_unique<KernelMeter>();
        if (meter->open(kind, processor)) {
            return meter;
        }
        failures += meter->failure() + "\n";
    }
    return nullptr;
}

namespace {

std::string& lines_at_exit()
{
    static std::string lines;
    return lines;
}

void print_lines_at_exit()
{
    std::fputs(lines_at_exit().c_str(), stderr);
}

}  // namespace

void print_at_exit(std::string lines)
{
    lines_at_exit() = std::move(lines);
    std::atexit(print_lines_at_exit);
}

}  // namespace wattrun
