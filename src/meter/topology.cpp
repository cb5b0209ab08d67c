#include "topology.h"

#include <algorithm>
#include <string>
#include <tuple>

#include "kernel_files.h"

namespace wattrun {
namespace {

// The key of the group of `place` for `scope`. AMD's package scope ignores the die on purpose.
std::tuple<unsigned, unsigned, unsigned> group_of(const CpuPlace& place,
                                                  rapl_registers::Scope scope)
{
    switch (scope) {
    case rapl_registers::Scope::package:
        return {place.package, 0, 0};
    case rapl_registers::Scope::die:
        return {place.package, place.die, 0};
    case rapl_registers::Scope::core:
        break;
    }
    return {place.package, place.die, place.core};
}

}  // namespace

std::vector<CpuPlace> read_topology()
{
    std::string online;
    std::vector<unsigned> cpus;
    if (read_kernel_file(std::string(sysfs_root) + "/devices/system/cpu/online", online) != 0 ||
        !parse_cpu_list(online, cpus)) {
        cpus.clear();
    }
    std::vector<CpuPlace> places;
    for (const unsigned cpu : cpus) {
        unsigned package = 0;
        unsigned core = 0;
        unsigned die = 0;
        if (!read_topology_number(cpu, "physical_package_id", package) ||
            !read_topology_number(cpu, "core_id", core)) {
            continue;  // gone offline since the list was read
        }
        if (!read_topology_number(cpu, "die_id", die)) {
            die = 0;
        }
        places.push_back({cpu, package, die, core});
    }
    if (places.empty()) {
        places.push_back({0, 0, 0, 0});
    }
    return places;
}

std::vector<CpuPlace> first_cpus(const std::vector<CpuPlace>& cpus, rapl_registers::Scope scope)
{
    std::vector<CpuPlace> firsts;
    for (const CpuPlace& place : cpus) {
        const auto group = group_of(place, scope);
        const auto same_group = [&](const CpuPlace& first) {
            return group_of(first, scope) == group;
        };
        const auto found = std::find_if(firsts.begin(), firsts.end(), same_group);
        if (found == firsts.end()) {
            firsts.push_back(place);
        } else if (place.cpu < found->cpu) {
            *found = place;
        }
    }
    std::sort(firsts.begin(), firsts.end(), [scope](const CpuPlace& a, const CpuPlace& b) {
        return group_of(a, scope) < group_of(b, scope);
    });
    return firsts;
}

}  // namespace wattrun
