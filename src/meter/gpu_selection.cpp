/*
 * Turns --gpu's word into a request, and the request into opened GPUs. Discovery runs every
 * backend, sorts what they found by bus id and numbers it; from then on a GPU is handled as its
 * position in that list. Automatic mode narrows the positions by the visibility variables, while a
 * list resolves each entry against all of them and fails at the first it cannot meet. open_gpus()
 * then moves the chosen GPUs out of the discovery, which destroys the rest when it goes out of
 * scope.
 */
#include "gpu_selection.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <set>
#include <utility>

#include "amd_gpu.h"
#include "exit_status.h"
#include "intel_gpu.h"
#include "nvml_gpu.h"
#include "warnings.h"

namespace wattrun {
namespace {

// Every backend, in no order that matters: the GPUs are numbered by PCI bus id.
constexpr GpuFinder finders[] = {find_nvidia_gpus, find_amd_gpus, find_intel_gpus};

// Empty text is refused explicitly, since all_of() over no characters would be true.
bool is_whole_number(std::string_view text)
{
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
        return std::isdigit(static_cast<unsigned char>(c)) != 0;
    });
}

bool is_uuid(std::string_view text)
{
    // Both prefixes are four characters long, so the size test refuses a bare "GPU-" or "MIG-".
    return (text.starts_with("GPU-") || text.starts_with("MIG-")) && text.size() > 4;
}

// Cuts at each comma and strips spaces around the entry: "0, 2" gives "0" and "2". Empty entries
// are kept, so "0," gives "0" and "", and empty text gives one empty entry; the callers decide
// what those mean. The views point into `text`, which must outlive them.
std::vector<std::string_view> split(std::string_view text)
{
    std::vector<std::string_view> entries;
    for (;;) {
        const auto comma = text.find(',');
        std::string_view entry = text.substr(0, comma);
        while (!entry.empty() && entry.front() == ' ') {
            entry.remove_prefix(1);
        }
        while (!entry.empty() && entry.back() == ' ') {
            entry.remove_suffix(1);
        }
        entries.push_back(entry);
        if (comma == std::string_view::npos) {
            return entries;
        }
        text.remove_prefix(comma + 1);
    }
}

// A GPU chosen: its place in the discovery, and whether a MIG instance named it.
struct Choice {
    std::size_t position;
    bool shared;
};

// The GPU that `entry` names among `candidates` (places in the discovery): an index into them, or
// a UUID, a MIG instance's as its parent.
std::optional<Choice> named(std::string_view entry, const std::vector<std::size_t>& candidates,
                            const GpuDiscovery& discovery)
{
    if (is_whole_number(entry)) {
        const unsigned long index = std::strtoul(std::string(entry).c_str(), nullptr, 10);
        // Nine digits fit an unsigned long even where it has 32 bits; longer text is refused
        // whatever its value, leading zeros included. The index counts within `candidates`: with
        // places {2, 5}, "1" gives place 5 and "2" names nothing.
        if (entry.size() > 9 || index >= candidates.size()) {
            return std::nullopt;
        }
        return Choice{candidates[index], false};
    }
    const bool mig = entry.starts_with("MIG-");
    std::string uuid(entry);
    if (mig) {
        // Calling an empty std::function would throw, so a discovery without a parent lookup
        // resolves a MIG name to empty text.
        uuid = discovery.mig_parent ? discovery.mig_parent(uuid) : std::string();
    }
    for (const std::size_t position : candidates) {
        // An unresolved MIG name is empty here, and so is the UUID of a GPU whose driver gives
        // none; without the first test the two would match.
        if (!uuid.empty() && discovery.gpus[position].info.uuid == uuid) {
            return Choice{position, mig};
        }
    }
    return std::nullopt;
}

// The places of the GPUs of `driver`, in PCI bus order.
std::vector<std::size_t> gpus_of(const GpuDiscovery& discovery, std::string_view driver)
{
    std::vector<std::size_t> places;
    for (std::size_t position = 0; position < discovery.gpus.size(); ++position) {
        if (discovery.gpus[position].info.driver == driver) {
            places.push_back(position);
        }
    }
    return places;
}

// What visibility variable `name` (set to `value`) leaves of `candidates`, and whether it used
// an integer index.
std::vector<Choice> visible(const char* name, std::string_view value,
                            const std::vector<std::size_t>& candidates,
                            const GpuDiscovery& discovery, bool& used_index, Warnings* warnings)
{
    std::vector<Choice> chosen;
    // Set but empty hides every GPU. split() would otherwise return one empty entry, and that
    // would set off the warning below.
    if (value.empty()) {
        return chosen;
    }
    for (const std::string_view entry : split(value)) {
        const std::optional<Choice> choice = named(entry, candidates, discovery);
        if (!choice) {
            warn("wattrun: warning: " + std::string(name) + " names '" + std::string(entry) +
                     "', which is no GPU here: it and the entries after it are left out, as "
                     "CUDA and ROCm leave them out",
                 warnings);
            // With two GPUs, "0,9,1" leaves only GPU 0: the valid "1" after the bad entry is
            // dropped as well. A "-1" ends the list in the same way, as it is neither a whole
            // number nor a UUID.
            break;
        }
        // Reached only by entries that named a GPU, so a rejected index does not count as used.
        used_index = used_index || is_whole_number(entry);
        chosen.push_back(*choice);
    }
    return chosen;
}

std::vector<Choice> all_of(const std::vector<std::size_t>& places)
{
    std::vector<Choice> chosen;
    for (const std::size_t position : places) {
        chosen.push_back({position, false});
    }
    return chosen;
}

std::vector<Choice> visible_nvidia(const GpuDiscovery& discovery, Warnings* warnings)
{
    const std::vector<std::size_t> nvidia = gpus_of(discovery, "nvidia");
    const char* const devices = std::getenv("CUDA_VISIBLE_DEVICES");
    // Unset and empty differ: unset leaves all NVIDIA GPUs visible, empty leaves none.
    if (devices == nullptr) {
        return all_of(nvidia);
    }
    bool used_index = false;
    std::vector<Choice> chosen =
        visible("CUDA_VISIBLE_DEVICES", devices, nvidia, discovery, used_index, warnings);
    const char* const order = std::getenv("CUDA_DEVICE_ORDER");
    // With a single GPU, or with UUIDs alone, every counting order means the same GPUs, so there
    // is nothing to warn about.
    if (used_index && nvidia.size() > 1 &&
        (order == nullptr || std::string_view(order) != "PCI_BUS_ID")) {
        warn(
            "wattrun: warning: CUDA_VISIBLE_DEVICES names GPUs by index, which wattrun counts "
            "in PCI bus order (as nvidia-smi does) and CUDA fastest first unless "
            "CUDA_DEVICE_ORDER=PCI_BUS_ID: set it so that both mean the same GPUs",
            warnings);
    }
    return chosen;
}

std::vector<Choice> visible_amd(const GpuDiscovery& discovery, Warnings* warnings)
{
    std::vector<std::size_t> amd = gpus_of(discovery, "amdgpu");
    bool used_index = false;
    // The order of the two names matters, as each pass replaces `amd` with what it left. With
    // places {0, 1, 2}, ROCR_VISIBLE_DEVICES=2,0 leaves {2, 0}, and HIP_VISIBLE_DEVICES=0 then
    // picks place 2. The order in which the entries were written must therefore survive until the
    // second pass.
    for (const char* name : {"ROCR_VISIBLE_DEVICES", "HIP_VISIBLE_DEVICES"}) {
        // HIP's indices count within what ROCR_VISIBLE_DEVICES has left.
        if (const char* const devices = std::getenv(name)) {
            std::vector<std::size_t> left;
            for (const Choice& choice :
                 visible(name, devices, amd, discovery, used_index, warnings)) {
                left.push_back(choice.position);
            }
            amd = std::move(left);
        }
    }
    return all_of(amd);
}

// --gpu=auto: the visible GPUs of each vendor, and every other GPU.
std::vector<Choice> automatic_choice(const GpuDiscovery& discovery, Warnings* warnings)
{
    std::vector<Choice> chosen = visible_nvidia(discovery, warnings);
    const std::vector<Choice> amd = visible_amd(discovery, warnings);
    chosen.insert(chosen.end(), amd.begin(), amd.end());
    for (std::size_t position = 0; position < discovery.gpus.size(); ++position) {
        const std::string& driver = discovery.gpus[position].info.driver;
        // The visibility variables cover two drivers only; GPUs of other drivers are taken as they
        // are. Places of GPUs that could not be opened are included too, and open_gpus() passes
        // over them without a word.
        if (driver != "nvidia" && driver != "amdgpu") {
            chosen.push_back({position, false});
        }
    }
    return chosen;
}

void report_unmet(const std::string& why, const GpuDiscovery& discovery)
{
    std::fprintf(stderr, "wattrun: --gpu: %s\n", why.c_str());
    for (const GpuDiscovery::Problem& problem : discovery.problems) {
        std::fprintf(stderr, "wattrun: %s\n", problem.line.c_str());
    }
    std::fputs(
        "wattrun: name the GPUs that 'wattrun --probe' lists, or give --gpu=none to "
        "measure none\n",
        stderr);
}

// --gpu=LIST: every GPU it names, or why one cannot be measured.
std::optional<std::vector<Choice>> listed_choice(const GpuRequest& request,
                                                 const GpuDiscovery& discovery)
{
    // The identity list: candidate n is place n, so an index in the list is the number that
    // discover_gpus() gave the GPU.
    std::vector<std::size_t> every(discovery.gpus.size());
    for (std::size_t position = 0; position < every.size(); ++position) {
        every[position] = position;
    }
    std::vector<Choice> chosen;
    for (const std::string& entry : request.entries) {
        const std::optional<Choice> choice = named(entry, every, discovery);
        if (!choice) {
            const std::size_t found = discovery.gpus.size();
            report_unmet("there is no GPU " + entry + " here (" +
                             (found == 0 ? std::string("none is found")
                                         : std::to_string(found) + (found == 1 ? " is" : " are") +
                                               " found") +
                             ")",
                         discovery);
            return std::nullopt;
        }
        const FoundGpu& gpu = discovery.gpus[choice->position];
        // A GPU asked for by name must be readable, so a null one fails the whole request here,
        // whereas automatic mode leaves it out.
        if (!gpu.gpu) {
            report_unmet(
                "GPU " + std::to_string(gpu.info.index) + " (" + gpu.info.name + ") " + gpu.how,
                discovery);
            return std::nullopt;
        }
        chosen.push_back(*choice);
    }
    return chosen;
}

}  // namespace

bool parse_gpu_request(std::string_view word, GpuRequest& request)
{
    if (word == "auto" || word == "none") {
        request = {word == "auto" ? GpuMode::automatic : GpuMode::none, {}};
        return true;
    }
    // The list is built aside and moved in at the end, so a refused word leaves `request` as it
    // was.
    GpuRequest list{GpuMode::list, {}};
    for (const std::string_view entry : split(word)) {
        if (!is_whole_number(entry) && !is_uuid(entry)) {
            return false;
        }
        list.entries.emplace_back(entry);
    }
    request = std::move(list);
    return true;
}

GpuDiscovery discover_gpus(Warnings* warnings)
{
    GpuDiscovery discovery;
    for (const GpuFinder find : finders) {
        find(discovery, warnings);
    }
    // Bus ids compare as text, which is their numeric order as long as they share one width and
    // letter case. Numbering has to follow the sort, and the list must keep this order afterwards,
    // since every choice refers to it by position.
    std::stable_sort(
        discovery.gpus.begin(), discovery.gpus.end(),
        [](const FoundGpu& a, const FoundGpu& b) { return a.info.pci_bus_id < b.info.pci_bus_id; });
    for (std::size_t position = 0; position < discovery.gpus.size(); ++position) {
        FoundGpu& found = discovery.gpus[position];
        found.info.index = static_cast<unsigned>(position);
        // The opened GPU holds its own copy of the info, which needs the same number as the entry
        // that found it.
        if (found.gpu) {
            found.gpu->set_index(found.info.index);
        }
    }
    return discovery;
}

std::vector<std::unique_ptr<Gpu>> open_gpus(const GpuRequest& request, Warnings* warnings,
                                            int& failure_status)
{
    std::vector<std::unique_ptr<Gpu>> gpus;
    // Returning before discovery is what keeps "none" from running any backend.
    if (request.mode == GpuMode::none) {
        return gpus;
    }
    GpuDiscovery discovery = discover_gpus(warnings);
    std::vector<Choice> chosen;
    if (request.mode == GpuMode::automatic) {
        chosen = automatic_choice(discovery, warnings);
    } else if (std::optional<std::vector<Choice>> listed = listed_choice(request, discovery)) {
        chosen = std::move(*listed);
    } else {
        // An empty result alone is no failure, since automatic mode may find nothing; the caller
        // tells the two apart by this status, which is written only here.
        failure_status = exit_meter_failed;
        return gpus;
    }
    // Choices come in the order of the variables or the list; sorting by position puts the result
    // in index order.
    std::sort(chosen.begin(), chosen.end(),
              [](const Choice& a, const Choice& b) { return a.position < b.position; });
    // Marking is a pass of its own, before any move. When a GPU is chosen both plainly and through
    // a MIG instance, the plain choice may come first and take the pointer, and the mark would
    // then be lost.
    for (const Choice& choice : chosen) {
        if (std::unique_ptr<Gpu>& gpu = discovery.gpus[choice.position].gpu; choice.shared && gpu) {
            gpu->set_shared();
        }
    }
    for (const Choice& choice : chosen) {
        if (std::unique_ptr<Gpu>& gpu = discovery.gpus[choice.position].gpu) {
            // A GPU named twice (by index and by UUID, or by two of its MIG instances) is
            // measured once: the first move leaves null behind.
            gpus.push_back(std::move(gpu));
        }
    }
    return gpus;
}

}  // namespace wattrun
