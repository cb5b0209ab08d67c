#include "topology.h"

#include <algorithm>
#include <cstdint>
#include <initializer_list>

#include "kernel_files.h"

namespace wattrun {
namespace {

// A set of CPU numbers, one bit a CPU.
class CpuSet {
public:
    void add(unsigned cpu)
    {
        if (cpu >= bits_.size()) {
            bits_.resize(cpu + 1);
        }
        bits_[cpu] = true;
    }
    [[nodiscard]] bool has(unsigned cpu) const { return cpu < bits_.size() && bits_[cpu]; }

private:
    std::vector<bool> bits_;
};

std::string topology_file(unsigned cpu, const char* name)
{
    return "cpu" + std::to_string(cpu) + "/topology/" + name;
}

// The CPUs listed by the first of `names` in `cpu`'s topology directory that can be read (the
// kernel's name since 5.3 first, then the older one it keeps); false when none can.
bool read_group(const CpuFileReader& read, unsigned cpu, std::initializer_list<const char*> names,
                std::vector<unsigned>& group)
{
    std::string text;
    for (const char* name : names) {
        if (read(topology_file(cpu, name), text) == 0) {
            return parse_cpu_list(text, group);
        }
    }
    return false;
}

bool read_package_id(const CpuFileReader& read, unsigned cpu, unsigned& package)
{
    std::string text;
    uint64_t number = 0;
    if (read(topology_file(cpu, "physical_package_id"), text) != 0 ||
        !parse_unsigned(text, number) || number > UINT32_MAX) {
        return false;
    }
    package = static_cast<unsigned>(number);
    return true;
}

// The online CPUs of one package, ascending.
struct Package {
    unsigned id;
    std::vector<unsigned> cpus;
};

// The packages of the online CPUs: the first CPU not yet covered reads its package's id and list
// of CPUs, which covers them all. A CPU whose id cannot be read has gone offline since the online
// list was read and is left out; one whose list cannot be read joins the package of its id alone.
std::vector<Package> find_packages(const CpuFileReader& read, const std::vector<unsigned>& online)
{
    CpuSet online_set;
    for (const unsigned cpu : online) {
        online_set.add(cpu);
    }
    CpuSet covered;
    std::vector<Package> packages;
    std::vector<unsigned> listed;
    for (const unsigned cpu : online) {
        if (covered.has(cpu)) {
            continue;
        }
        covered.add(cpu);
        unsigned id = 0;
        if (!read_package_id(read, cpu, id)) {
            continue;
        }
        if (!read_group(read, cpu, {"package_cpus_list", "core_siblings_list"}, listed)) {
            listed.clear();
        }
        auto package = std::find_if(packages.begin(), packages.end(),
                                    [id](const Package& p) { return p.id == id; });
        if (package == packages.end()) {
            package = packages.insert(packages.end(), Package{id, {}});
        }
        package->cpus.push_back(cpu);
        for (const unsigned mate : listed) {
            if (online_set.has(mate) && !covered.has(mate)) {
                covered.add(mate);
                package->cpus.push_back(mate);
            }
        }
    }
    for (Package& package : packages) {
        std::sort(package.cpus.begin(), package.cpus.end());
    }
    std::sort(packages.begin(), packages.end(),
              [](const Package& a, const Package& b) { return a.id < b.id; });
    return packages;
}

// What a group's first CPU stands for when its list cannot be read.
enum class Unlisted {
    rest_of_package,  // a kernel before 5.2 has no dies: the package is one die
    gone_offline,     // a core's list is there on every kernel: the CPU has gone offline
};

// The first CPU of each group of `package`'s CPUs that the list files `names` tell, in ascending
// order: the first CPU not yet covered reads its group's list, which covers the group.
void add_groups(const CpuFileReader& read, const Package& package,
                std::initializer_list<const char*> names, Unlisted unlisted,
                std::vector<CpuPlace>& firsts)
{
    CpuSet covered;
    std::vector<unsigned> group;
    for (const unsigned cpu : package.cpus) {
        if (covered.has(cpu)) {
            continue;
        }
        covered.add(cpu);
        if (read_group(read, cpu, names, group)) {
            for (const unsigned mate : group) {
                covered.add(mate);
            }
        } else if (unlisted == Unlisted::gone_offline) {
            continue;
        } else {
            for (const unsigned mate : package.cpus) {
                covered.add(mate);
            }
        }
        firsts.push_back({cpu, package.id});
    }
}

}  // namespace

TopologyScopes scopes_of(const rapl_registers::RegisterSet& registers)
{
    TopologyScopes scopes;
    for (const rapl_registers::EnergyRegister& reg : registers.energy) {
        if (reg.msr != 0) {
            scopes.dies = scopes.dies || reg.scope == rapl_registers::Scope::die;
            scopes.cores = scopes.cores || reg.scope == rapl_registers::Scope::core;
        }
    }
    return scopes;
}

const std::vector<CpuPlace>& Topology::first_cpus(rapl_registers::Scope scope) const
{
    switch (scope) {
    case rapl_registers::Scope::die:
        return dies;
    case rapl_registers::Scope::core:
        return cores;
    case rapl_registers::Scope::package:
        break;
    }
    return packages;
}

unsigned Topology::first_cpu() const
{
    unsigned first = packages.empty() ? 0 : packages.front().cpu;
    for (const CpuPlace& place : packages) {
        first = std::min(first, place.cpu);
    }
    return first;
}

Topology walk_topology(const CpuFileReader& read, TopologyScopes scopes)
{
    std::string online_text;
    std::vector<unsigned> online;
    if (read("online", online_text) != 0 || !parse_cpu_list(online_text, online)) {
        online.clear();
    }
    std::sort(online.begin(), online.end());
    online.erase(std::unique(online.begin(), online.end()), online.end());

    Topology topology;
    for (const Package& package : find_packages(read, online)) {
        topology.packages.push_back({package.cpus.front(), package.id});
        if (scopes.dies) {
            add_groups(read, package, {"die_cpus_list"}, Unlisted::rest_of_package, topology.dies);
        }
        if (scopes.cores) {
            add_groups(read, package, {"core_cpus_list", "thread_siblings_list"},
                       Unlisted::gone_offline, topology.cores);
        }
    }
    if (topology.packages.empty()) {
        const CpuPlace cpu_0{0, 0};
        topology.packages.push_back(cpu_0);
        if (scopes.dies) {
            topology.dies.push_back(cpu_0);
        }
        if (scopes.cores) {
            topology.cores.push_back(cpu_0);
        }
    }
    return topology;
}

Topology read_topology(TopologyScopes scopes)
{
    const std::string directory = std::string(sysfs_root) + "/devices/system/cpu/";
    return walk_topology(
        [&directory](const std::string& relative_path, std::string& text) {
            return read_kernel_file(directory + relative_path, text);
        },
        scopes);
}

}  // namespace wattrun
