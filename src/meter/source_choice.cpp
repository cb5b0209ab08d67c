#include "source_choice.h"

#include <cerrno>
#include <cstring>

#include "exit_status.h"
#include "msr_device.h"

namespace wattrun {

bool parse_source_request(std::string_view word, std::optional<SourceKind>& source)
{
    if (word == "auto") {
        source = std::nullopt;
        return true;
    }
    for (const SourceKind kind : {SourceKind::msr, SourceKind::perf, SourceKind::powercap}) {
        if (word == source_name(kind)) {
            source = kind;
            return true;
        }
    }
    return false;
}

std::optional<MsrFailure> check_msr_device(const Processor& processor, const Topology& topology)
{
    // The device the meter reads its units on: the first CPU's, with the vendor's unit register
    // (Intel's MSR_RAPL_POWER_UNIT, AMD's 0xC0010299).
    const unsigned cpu = topology.first_cpu();
    int open_errno = 0;
    const std::optional<MsrDevice> device = MsrDevice::open(cpu, open_errno);
    if (!device) {
        return MsrFailure{true, open_errno, cpu, 0};
    }
    // Where RAPL is not behind MSRs (a guest, a Xeon 6 whose RAPL is in TPMI) this is the read
    // that fails. Only this one is read, so that the meter's own reads of the energy counters are
    // the same as without the check.
    const uint32_t unit_msr = register_set_of(processor).unit_msr;
    uint64_t unit = 0;
    if (!device->read(unit_msr, unit)) {
        return MsrFailure{false, errno, cpu, unit_msr};
    }
    return std::nullopt;
}

std::string describe(const MsrFailure& failure)
{
    std::string line = "msr: /dev/cpu/" + std::to_string(failure.cpu) +
                       "/msr: " + std::strerror(failure.error);
    if (!failure.at_open) {
        line += " at the unit register (no RAPL behind MSRs: a virtual machine, or a processor "
                "whose RAPL the kernel reaches through TPMI)";
    }
    return line;
}

int report(const MsrFailure& failure, const MeterReport& meter_report)
{
    if (failure.at_open) {
        return MsrDevice::report_open_failure(failure.cpu, failure.error);
    }
    print_sampling_mode(false, meter_report);
    errno = failure.error;
    MsrDevice::report_read_failure(true);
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
