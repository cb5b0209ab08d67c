/*
 * Reports on standard output which processor this is, how many packages and dies it has, and
 * whether msr, perf and powercap can be used, then turns the answers into an exit status.
 * run_probe reads the processor once and passes it to both kernel source checks. Each check prints
 * its own result or failure and returns a bool, so a source that fails does not stop the report.
 */
#include "probe.h"

#include <cerrno>
#include <cstdio>
#include <set>
#include <string>
#include <utility>

#include "exit_status.h"
#include "kernel_files.h"
#include "kernel_meter.h"
#include "processor.h"
#include "msr_device.h"
#include "rapl.h"
#include "source_choice.h"

namespace wattrun {
namespace {

// Packages and dies from the topology of every CPU the kernel lists.
std::pair<std::size_t, std::size_t> count_packages_and_dies()
{
    // Sets, because many CPUs share a package or die. Dies are keyed with their package since die
    // numbers can repeat between packages: (0,0) and (1,0) give 2 packages and 2 dies.
    std::set<unsigned> packages;
    std::set<std::pair<unsigned, unsigned>> dies;
    for (unsigned cpu = 0;; ++cpu) {
        unsigned package = 0;
        // The first CPU without a readable package ends the count, so a failure at CPU 0 gives 0
        // and 0.
        if (!read_package_of_cpu(cpu, package)) {
            break;
        }
        std::string text;
        uint64_t die = 0;
        const std::string die_path = std::string(sysfs_root) + "/devices/system/cpu/cpu" +
                                     std::to_string(cpu) + "/topology/die_id";
        if (read_kernel_file(die_path, text) != 0 || !parse_unsigned(text, die)) {
            die = 0;  // kernels before 5.2 have no die_id: one die per package
        }
        packages.insert(package);
        dies.insert({package, static_cast<unsigned>(die)});
    }
    return {packages.size(), dies.size()};
}

void print_domains(const char* source, const PresentDomains& domains)
{
    std::printf("%s: works:", source);
    for (std::size_t i = 0; i < domain_count; ++i) {
        if (domains[i]) {
            std::printf(" %s", domain_name(static_cast<Domain>(i)));
        }
    }
    std::printf("\n");
}

bool probe_msr()
{
    const std::optional<MsrFailure> failure = check_msr_device();
    if (failure) {
        std::printf("%s\n", describe(*failure).c_str());
        // The hint is asked for only when opening failed; after any other failure the pointer is
        // null and the description stands alone.
        if (const char* hint = failure->at_open ? msr_open_hint(failure->error) : nullptr) {
            std::printf("  %s", hint);
        }
        return false;
    }
    // The msr meter reads the package, cores and memory counters (uncore is not sampled).
    std::printf("msr: works: package cores memory\n");
    return true;
}

bool probe_kernel_source(SourceKind kind, const Processor& processor)
{
    // The meter is local to the call, so perf and powercap are each tried with a fresh one.
    KernelMeter meter;
    if (!meter.open(kind, processor)) {
        std::printf("%s\n", meter.failure().c_str());
        return false;
    }
    print_domains(source_name(kind), meter.domains());
    if (!meter.warning().empty()) {
        std::printf("  %s\n", meter.warning().c_str());
    }
    return true;
}

}  // namespace

int run_probe()
{
    const Processor processor = read_processor();
    std::printf("processor: %s family %u model %u (0x%x): %s\n", processor.vendor.c_str(),
                processor.family, processor.model, processor.model, processor.model_name.c_str());
    const auto [packages, dies] = count_packages_and_dies();
    std::printf("packages: %zu, dies: %zu\n", packages, dies);
    // Each result is stored before they are combined: calling the checks inside the || below would
    // skip the remaining reports after the first success.
    const bool msr = probe_msr();
    const bool perf = probe_kernel_source(SourceKind::perf, processor);
    const bool powercap = probe_kernel_source(SourceKind::powercap, processor);
    return msr || perf || powercap ? exit_command_ran : exit_runner_failed;
}

}  // namespace wattrun
