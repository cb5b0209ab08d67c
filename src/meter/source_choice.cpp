#include "source_choice.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "exit_status.h"
#include "msr_device.h"
#include "msr_source.h"
#include "perf_source.h"
#include "powercap_source.h"
#include "warnings.h"

namespace wattrun {
namespace {

// What the msr source would have printed failing so, on the outputs it uses (the sampling-mode
// line first when the device had opened); returns the status it would have ended with.
int report(const MsrFailure& failure, const MeterReport& meter_report)
{
    if (failure.at_open) {
        return MsrDevice::report_open_failure(failure.cpu, failure.error);
    }
    print_sampling_mode(false, meter_report);
    errno = failure.error;
    MsrDevice::report_read_failure(true);
    return exit_meter_failed;
}

// What every source says at set-up: the sampling-mode line (whether the uncore column holds a
// reading), and its warning.
void report_opened(const EnergySource& source, const MeterReport& report)
{
    print_sampling_mode(source.domains()[index_of(Domain::uncore)], report);
    if (!source.setup_warning().empty()) {
        warn(source.setup_warning(), report.warnings);
    }
}

std::unique_ptr<EnergySource> open_named_kernel_source(SourceKind kind, const Processor& processor,
                                                       const MeterReport& report,
                                                       std::string& failure)
{
    std::unique_ptr<EnergySource> source = open_kernel_source(kind, processor, failure);
    if (source) {
        report_opened(*source, report);
    }
    return source;
}

// The CPUs the msr source reads on `processor`, read once for the check of its device and for
// the source itself; the kernel's sources find their CPUs themselves.
Topology topology_read_by_msr(const Processor& processor)
{
    return read_topology(scopes_of(register_set_of(processor)));
}

// --source=auto: msr where its device can be used, else the first kernel source that can. When
// none can, the msr source's own lines and status, then the others' lines.
std::unique_ptr<EnergySource> open_first_working(const Processor& processor,
                                                 const MeterReport& report, int& failure_status)
{
    const Topology topology = topology_read_by_msr(processor);
    const std::optional<MsrFailure> msr_failure = check_msr_device(processor, topology);
    if (!msr_failure) {
        return MsrSource::open(processor, topology, report, failure_status);
    }
    std::string failures;
    for (const SourceKind kind : {SourceKind::perf, SourceKind::powercap}) {
        std::string failure;
        if (auto source = open_named_kernel_source(kind, processor, report, failure)) {
            return source;
        }
        failures += failure + "\n";
    }
    failure_status = wattrun::report(*msr_failure, MeterReport{report.mode_line, nullptr});
    std::fputs(failures.c_str(), stderr);
    std::fputs(probe_pointer, stderr);
    return nullptr;
}

}  // namespace

std::optional<MsrFailure> check_msr_device(const Processor& processor, const Topology& topology)
{
    // The device the source reads its units on: the first CPU's, with the vendor's unit register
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

std::string probe_line(const MsrFailure& failure)
{
    std::string line =
        "msr: /dev/cpu/" + std::to_string(failure.cpu) + "/msr: " + std::strerror(failure.error);
    if (!failure.at_open) {
        line +=
            " at the unit register (no RAPL behind MSRs: a virtual machine, or a processor "
            "whose RAPL the kernel reaches through TPMI)";
    }
    return line;
}

std::unique_ptr<EnergySource> open_kernel_source(SourceKind kind, const Processor& processor,
                                                 std::string& failure)
{
    std::unique_ptr<KernelSource> source;
    if (kind == SourceKind::perf) {
        source = std::make_unique<PerfSource>();
    } else {
        source = std::make_unique<PowercapSource>();
    }
    if (!source->open(processor)) {
        failure = source->failure();
        return nullptr;
    }
    return source;
}

std::vector<std::string> unusable_sources(const std::optional<SourceKind>& request,
                                          const Processor& processor)
{
    std::vector<std::string> reasons;
    for (const SourceKind kind : {SourceKind::msr, SourceKind::perf, SourceKind::powercap}) {
        if (request && *request != kind) {
            continue;
        }
        if (kind == SourceKind::msr) {
            const std::optional<MsrFailure> failure =
                check_msr_device(processor, topology_read_by_msr(processor));
            if (!failure) {
                return {};
            }
            reasons.push_back(probe_line(*failure));
            continue;
        }
        std::string failure;
        if (open_kernel_source(kind, processor, failure)) {
            return {};
        }
        reasons.push_back(failure);
    }
    return reasons;
}

std::unique_ptr<EnergySource> open_source(const std::optional<SourceKind>& request,
                                          const Processor& processor, const MeterReport& report,
                                          int& failure_status)
{
    if (!request) {
        return open_first_working(processor, report, failure_status);
    }
    if (*request == SourceKind::msr) {
        return MsrSource::open(processor, topology_read_by_msr(processor), report, failure_status);
    }
    std::string failure;
    std::unique_ptr<EnergySource> source =
        open_named_kernel_source(*request, processor, report, failure);
    if (!source) {
        std::fprintf(stderr, "%s\n", failure.c_str());
        failure_status = exit_meter_failed;
    }
    return source;
}

}  // namespace wattrun
