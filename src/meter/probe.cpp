#include "probe.h"

#include <cerrno>
#include <cstdio>
#include <memory>
#include <string>

#include "exit_status.h"
#include "msr_device.h"
#include "processor.h"
#include "source_choice.h"
#include "topology.h"

namespace wattrun {
namespace {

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

// The domains the msr meter would read on this processor: each of its register set's energy
// registers that reads on the first CPU, as the meter probes them at set-up. The uncore counter is
// never sampled (the meter reads memory instead), so it is not offered.
PresentDomains msr_domains(const Processor& processor, const Topology& topology)
{
    PresentDomains present{};
    int open_errno = 0;
    const std::optional<MsrDevice> device = MsrDevice::open(topology.first_cpu(), open_errno);
    if (!device) {
        return present;
    }
    const rapl_registers::RegisterSet& registers = register_set_of(processor);
    for (std::size_t i = 0; i < domain_count; ++i) {
        uint64_t value = 0;
        present[i] = static_cast<Domain>(i) != Domain::uncore && registers.energy[i].msr != 0 &&
                     device->read(registers.energy[i].msr, value);
    }
    return present;
}

bool probe_msr(const Processor& processor, const Topology& topology)
{
    const std::optional<MsrFailure> failure = check_msr_device(processor, topology);
    if (failure) {
        std::printf("%s\n", probe_line(*failure).c_str());
        if (const std::string hint = failure->at_open ? msr_open_hint(failure->error) : "";
            !hint.empty()) {
            std::printf("  %s", hint.c_str());
        }
        return false;
    }
    print_domains(source_name(SourceKind::msr), msr_domains(processor, topology));
    return true;
}

bool probe_kernel_source(SourceKind kind, const Processor& processor)
{
    std::string failure;
    const std::unique_ptr<EnergySource> source = open_kernel_source(kind, processor, failure);
    if (!source) {
        std::printf("%s\n", failure.c_str());
        return false;
    }
    print_domains(source_name(kind), source->domains());
    if (!source->setup_warning().empty()) {
        std::printf("  %.*s\n", static_cast<int>(source->setup_warning().size()),
                    source->setup_warning().data());
    }
    return true;
}

}  // namespace

int run_probe()
{
    const Processor processor = read_processor();
    std::printf("processor: %s family %u model %u (0x%x): %s\n", processor.vendor.c_str(),
                processor.family, processor.model, processor.model, processor.model_name.c_str());
    // Packages and dies of the online CPUs, as the meter groups them.
    const Topology topology = read_topology({.dies = true, .cores = false});
    std::printf("packages: %zu, dies: %zu\n", topology.packages.size(), topology.dies.size());
    const bool msr = probe_msr(processor, topology);
    const bool perf = probe_kernel_source(SourceKind::perf, processor);
    const bool powercap = probe_kernel_source(SourceKind::powercap, processor);
    return msr || perf || powercap ? exit_command_ran : exit_runner_failed;
}

}  // namespace wattrun
