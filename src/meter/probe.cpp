#include "probe.h"

#include <cerrno>
#include <cstdio>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "exit_status.h"
#include "processor.h"
#include "msr_device.h"
#include "source_choice.h"
#include "topology.h"

namespace wattrun {
namespace {

// Packages and dies of the online CPUs, as the meter groups them.
std::pair<std::size_t, std::size_t> count_packages_and_dies(const std::vector<CpuPlace>& cpus)
{
    std::set<unsigned> packages;
    std::set<std::pair<unsigned, unsigned>> dies;
    for (const CpuPlace& place : cpus) {
        packages.insert(place.package);
        dies.insert({place.package, place.die});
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

// The domains the msr meter would read on this processor: each of its register set's energy
// registers that reads on the first CPU, as the meter probes them at set-up. The uncore counter is
// never sampled (the meter reads memory instead), so it is not offered.
PresentDomains msr_domains(const Processor& processor, const std::vector<CpuPlace>& cpus)
{
    PresentDomains present{};
    int open_errno = 0;
    const std::optional<MsrDevice> device =
        MsrDevice::open(cpus.empty() ? 0 : cpus.front().cpu, open_errno);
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

bool probe_msr(const Processor& processor, const std::vector<CpuPlace>& cpus)
{
    const std::optional<MsrFailure> failure = check_msr_device(processor, cpus);
    if (failure) {
        std::printf("%s\n", probe_line(*failure).c_str());
        if (const std::string hint = failure->at_open ? msr_open_hint(failure->error) : "";
            !hint.empty()) {
            std::printf("  %s", hint.c_str());
        }
        return false;
    }
    print_domains(source_name(SourceKind::msr), msr_domains(processor, cpus));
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
    const std::vector<CpuPlace> cpus = read_topology();
    const auto [packages, dies] = count_packages_and_dies(cpus);
    std::printf("packages: %zu, dies: %zu\n", packages, dies);
    const bool msr = probe_msr(processor, cpus);
    const bool perf = probe_kernel_source(SourceKind::perf, processor);
    const bool powercap = probe_kernel_source(SourceKind::powercap, processor);
    return msr || perf || powercap ? exit_command_ran : exit_runner_failed;
}

}  // namespace wattrun
