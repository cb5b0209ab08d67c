#include "source_choice.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "exit_status.h"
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

std::optional<MsrFailure> check_msr_device()
{
    const Fd fd(open("/dev/cpu/0/msr", O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) {
        return MsrFailure{true, errno, 0};
    }
    // The register the meter reads first: where RAPL is not behind MSRs (a guest, a Xeon 6 whose
    // RAPL is in TPMI) this is the read that fails. Only this one is read, so that the meter's own
    // reads of the energy counters are the same as without the check.
    uint64_t unit = 0;
    const ssize_t got = pread(fd.get(), &unit, sizeof unit,
                              static_cast<off_t>(rapl_registers::MSR_RAPL_POWER_UNIT));
    if (got != static_cast<ssize_t>(sizeof unit)) {
        return MsrFailure{false, got < 0 ? errno : EIO, rapl_registers::MSR_RAPL_POWER_UNIT};
    }
    return std::nullopt;
}

std::string describe(const MsrFailure& failure)
{
    std::string line = std::string("msr: /dev/cpu/0/msr: ") + std::strerror(failure.error);
    if (!failure.at_open) {
        line += failure.msr == rapl_registers::MSR_RAPL_POWER_UNIT
                    ? " at the unit register (no RAPL behind MSRs: a virtual machine, or a "
                      "processor whose RAPL the kernel reaches through TPMI)"
                    : " at a RAPL register";
    }
    return line;
}

int report(const MsrFailure& failure, const MeterReport& meter_report)
{
    if (failure.at_open) {
        return report_msr_open_failure(0, failure.error);
    }
    print_sampling_mode(false, meter_report);
    errno = failure.error;
    report_msr_read_failure(failure.msr);
    return exit_msr_failed;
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

}  // namespace wattrun
