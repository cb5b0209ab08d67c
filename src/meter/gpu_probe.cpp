// --probe's lines about the GPUs (probe.h).
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "gpu_selection.h"
#include "gpu_sysfs.h"
#include "probe.h"

namespace wattrun {
namespace {

// "gpu 0: NAME (UUID, 0000:01:00.0, nvidia): energy counter (NVML)"
void print_found(const FoundGpu& found)
{
    const GpuInfo& info = found.info;
    std::string about;
    // The parts are joined with a comma only between two that are present, so a GPU without a UUID
    // starts its bracket with the bus id.
    for (const std::string& part : {info.uuid, info.pci_bus_id, info.driver}) {
        if (!part.empty()) {
            about += (about.empty() ? "" : ", ") + part;
        }
    }
    if (info.in_package) {
        about +=
            ", integrated: its figure is the whole chip's, the processor's cores included, "
            "never added to the package's";
    }
    std::printf("gpu %u: %s (%s): %s\n", info.index, info.name.c_str(), about.c_str(),
                found.how.c_str());
}

// Gives the spelling that backends use in Problem::vendor, so that the two can be compared. Null
// stands for a vendor that no backend covers.
const char* vendor_word(uint64_t vendor)
{
    switch (vendor) {
    case pci_vendor_nvidia:
        return "nvidia";
    case pci_vendor_amd:
        return "amd";
    case pci_vendor_intel:
        return "intel";
    default:
        return nullptr;
    }
}

bool has_problem(const GpuDiscovery& discovery, const char* vendor)
{
    return std::any_of(discovery.problems.begin(), discovery.problems.end(),
                       [vendor](const GpuDiscovery::Problem& p) { return p.vendor == vendor; });
}

// Why a display controller of the PCI bus is not among the GPUs found, and the fix.
std::string why_unseen(const PciDisplay& display, const GpuDiscovery& discovery)
{
    const std::string at = " GPU at " + display.bus_id;
    // The default case can speak of Intel because probe_gpus() skips every display whose vendor
    // has no word before it calls this.
    switch (display.vendor) {
    case pci_vendor_nvidia:
        return has_problem(discovery, "nvidia")
                   ? "the NVIDIA" + at + " is not measured: see the nvidia line"
                   : "the NVIDIA" + at + " is not among the GPUs NVML lets this process open";
    case pci_vendor_amd:
        return "the AMD" + at + " has no amdgpu driver bound: try 'sudo modprobe amdgpu'";
    default:
        return "the Intel" + at +
               " has no i915 or xe driver bound: try 'sudo modprobe xe' (or "
               "i915 for cards before Lunar Lake)";
    }
}

}  // namespace

void probe_gpus()
{
    const GpuDiscovery discovery = discover_gpus(nullptr);
    // Bus ids already accounted for, measured or left in the package; the pass over the PCI
    // displays reports only those that are not here.
    std::vector<std::string> seen;
    for (const FoundGpu& found : discovery.gpus) {
        print_found(found);
        seen.push_back(found.info.pci_bus_id);
    }
    for (const GpuInfo& integrated : discovery.left_in_package) {
        std::printf(
            "gpu: the Intel GPU at %s (%s) is integrated: its energy is inside the "
            "package's, and not measured apart\n",
            integrated.pci_bus_id.c_str(), integrated.driver.c_str());
        seen.push_back(integrated.pci_bus_id);
    }
    // Filled by the display loop and needed by the problem loop after it, so the two cannot change
    // places. A vendor with several cards is entered several times, which does no harm to a
    // lookup.
    std::vector<std::string> vendors_in_machine;
    for (const PciDisplay& display : find_pci_displays()) {
        const char* const vendor = vendor_word(display.vendor);
        if (vendor == nullptr) {
            continue;
        }
        vendors_in_machine.emplace_back(vendor);
        // The match is by exact text. find_pci_displays() gives its ids in lower case, so an id in
        // `seen` has to be written the same way, or the GPU would be reported as unseen too.
        if (std::find(seen.begin(), seen.end(), display.bus_id) == seen.end()) {
            std::printf("gpu: %s\n", why_unseen(display, discovery).c_str());
        }
    }
    for (const GpuDiscovery::Problem& problem : discovery.problems) {
        const bool vendor_in_machine =
            std::find(vendors_in_machine.begin(), vendors_in_machine.end(), problem.vendor) !=
            vendors_in_machine.end();
        // With no NVIDIA display on the bus, a problem of vendor "nvidia" whose library is not
        // installed stays silent; one whose library is present is printed either way.
        if (problem.library_present || vendor_in_machine) {
            std::printf("%s\n", problem.line.c_str());
        }
    }
}

}  // namespace wattrun
