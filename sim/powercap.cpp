#include "powercap.h"

#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "interpose.h"
#include "machine.h"

namespace wattrun::sim {
namespace {

constexpr const char* powercap_root = "/sys/class/powercap";
constexpr double psys_watts = 75;  // the whole platform: more than any package, never added

// One zone of the tree.
struct Zone {
    char directory[32];
    char name[32];
    Domain domain;
    bool psys;
};

struct Tree {
    Zone zones[64];
    int count = 0;
};

struct OpenEnergy {
    int fd = -1;
    Domain domain = Domain::package;
    bool psys = false;
};

OpenEnergy open_energies[64];
// How many of them are open: every pread of the process (the msr device's too, three a tick) asks
// whether its descriptor is one, and without one open the answer must cost nothing, not a walk of
// the table through the cache lines that 100 ms asleep have left cold.
int open_energy_count = 0;

// The listing: its position, behind a pointer that only the simulation hands out.
struct Listing {
    int next = 0;
    bool open = false;
    dirent entry{};
};
Listing listing;

// FAKE_POWERCAP=absent: no powercap driver at all, so no class directory and no zones.
bool powercap_absent()
{
    return env_is("FAKE_POWERCAP", "absent");
}

// A zone directory: "intel-rapl:N" for a top-level zone, "intel-rapl:N:M" for sub-zone M, with
// the prefix of `control_type`.
void add(Tree& tree, const char* name, Domain domain, bool psys, const char* control_type,
         int zone_number, int sub_zone = -1)
{
    if (tree.count >= static_cast<int>(sizeof tree.zones / sizeof tree.zones[0])) {
        return;
    }
    Zone& zone = tree.zones[tree.count++];
    if (sub_zone < 0) {
        std::snprintf(zone.directory, sizeof zone.directory, "%s:%x", control_type, zone_number);
    } else {
        std::snprintf(zone.directory, sizeof zone.directory, "%s:%x:%x", control_type, zone_number,
                      sub_zone);
    }
    std::snprintf(zone.name, sizeof zone.name, "%s", name);
    zone.domain = domain;
    zone.psys = psys;
}

const Tree& tree()
{
    static const Tree the_tree = [] {
        Tree t;
        if (powercap_absent()) {
            return t;
        }
        const SimMachine& m = machine();
        const unsigned units = rapl_unit_count(m);
        constexpr Domain sub_domains[] = {Domain::cores, Domain::uncore, Domain::memory};
        constexpr const char* sub_names[] = {"core", "uncore", "dram"};
        for (unsigned unit = 0; unit < units; ++unit) {
            char name[32];
            const unsigned cpu = first_cpu_of_rapl_unit(m, unit);
            if (m.amd || m.topology().dies == 1) {
                std::snprintf(name, sizeof name, "package-%u", package_of_cpu(m, cpu));
            } else {
                std::snprintf(name, sizeof name, "package-%u-die-%u", package_of_cpu(m, cpu),
                              die_of_cpu(m, cpu));
            }
            const int zone = static_cast<int>(unit);
            add(t, name, Domain::package, false, "intel-rapl", zone);
            int sub = 0;
            for (int i = 0; i < 3; ++i) {
                if (m.has(sub_domains[i])) {
                    add(t, sub_names[i], sub_domains[i], false, "intel-rapl", zone, sub++);
                }
            }
        }
        if (env_is("FAKE_POWERCAP_PSYS", "1")) {
            add(t, "psys", Domain::package, true, "intel-rapl", static_cast<int>(units));
        }
        if (env_is("FAKE_POWERCAP_MMIO", "1")) {
            add(t, "package-0", Domain::package, false, "intel-rapl-mmio", 0);
        }
        return t;
    }();
    return the_tree;
}

bool readable_by_caller(const char* mode_setting, unsigned fallback)
{
    const auto mode = static_cast<unsigned>(env_u64(mode_setting, fallback));
    return (mode & 04) != 0 || caller_has("root");
}

// The 32-bit register of a zone's domain, as the kernel reads it for energy_uj.
uint64_t register_value(const SimMachine& m, const OpenEnergy& energy)
{
    const int64_t elapsed = elapsed_ms(m);
    if (energy.psys) {
        return static_cast<uint64_t>(psys_watts * static_cast<double>(elapsed) / 1000.0 /
                                     m.energy.energy_unit_j) &
               0xFFFFFFFF;
    }
    return (domain_start(m, energy.domain) + domain_counts(m, energy.domain, elapsed)) & 0xFFFFFFFF;
}

uint64_t microjoules(uint64_t counts, double unit_j)
{
    return static_cast<uint64_t>(std::floor(static_cast<double>(counts) * unit_j * 1e6));
}

int open_energy(const Zone& zone, int flags)
{
    if (!readable_by_caller("FAKE_POWERCAP_ENERGY_MODE", 0400)) {
        errno = EACCES;
        return -1;
    }
    for (OpenEnergy& slot : open_energies) {
        if (slot.fd >= 0) {
            continue;
        }
        const int fd = open_text("fake-energy_uj", "", flags);
        if (fd >= 0) {
            // The process measuring has what it came for; what it runs goes without the
            // simulation.
            leave_preload("fake_msr");
            slot = {fd, zone.domain, zone.psys};
            ++open_energy_count;
        }
        return fd;
    }
    errno = EMFILE;
    return -1;
}

int open_attribute(const Zone& zone, const char* attribute, int flags)
{
    const SimMachine& m = machine();
    char text[64];
    if (std::strcmp(attribute, "name") == 0) {
        std::snprintf(text, sizeof text, "%s\n", zone.name);
    } else if (std::strcmp(attribute, "max_energy_range_uj") == 0) {
        if (!readable_by_caller("FAKE_POWERCAP_RANGE_MODE", 0444)) {
            errno = EACCES;
            return -1;
        }
        const double unit_j = zone.psys ? m.energy.energy_unit_j : domain_unit_j(m, zone.domain);
        std::snprintf(text, sizeof text, "%llu\n",
                      static_cast<unsigned long long>(microjoules(0xFFFFFFFF, unit_j)));
    } else if (std::strcmp(attribute, "energy_uj") == 0) {
        return open_energy(zone, flags);
    } else {
        errno = ENOENT;
        return -1;
    }
    return open_text("fake-powercap", text, flags);
}

}  // namespace

bool Powercap::open(const char* path, int flags, int& fd)
{
    const char* rest = after_prefix(path, powercap_root);
    if (rest == nullptr || *rest != '/') {
        return false;
    }
    ++rest;
    const Tree& t = tree();
    for (int i = 0; i < t.count; ++i) {
        const size_t length = std::strlen(t.zones[i].directory);
        if (std::strncmp(rest, t.zones[i].directory, length) == 0 && rest[length] == '/') {
            fd = open_attribute(t.zones[i], rest + length + 1, flags);
            return true;
        }
    }
    errno = ENOENT;
    fd = -1;
    return true;
}

namespace {

// Whether the msr device's fault (FAKE_MSR_FAULT=eio, with its register and time) reaches the
// register behind this zone's energy_uj: the same machine fails alike through every interface.
bool register_fails(const SimMachine& m, const OpenEnergy& energy)
{
    if (m.energy.fault != Fault::eio || energy.psys || elapsed_ms(m) < m.energy.fault_after_ms) {
        return false;
    }
    const uint32_t msr = m.energy.registers->energy[static_cast<std::size_t>(energy.domain)].msr;
    return m.energy.fault_reg < 0 || m.energy.fault_reg == static_cast<long>(msr);
}

}  // namespace

bool Powercap::pread(int fd, void* buffer, size_t size, off_t offset, ssize_t& result)
{
    if (fd < 0 || open_energy_count == 0) {
        return false;
    }
    for (const OpenEnergy& energy : open_energies) {
        if (energy.fd != fd) {
            continue;
        }
        // A real sysfs read at offset 0 is a system call that formats the attribute anew; make
        // one too, on the empty memfd.
        [[maybe_unused]] const ssize_t crossing =
            next_symbol<"pread", pread_function>()(fd, buffer, size, offset);
        const SimMachine& m = machine();
        if (register_fails(m, energy)) {
            // The kernel's rdmsr behind the attribute failed: sysfs returns its error.
            errno = EIO;
            result = -1;
            return true;
        }
        const double unit_j =
            energy.psys ? m.energy.energy_unit_j : domain_unit_j(m, energy.domain);
        char text[32];
        const int length = std::snprintf(
            text, sizeof text, "%llu\n",
            static_cast<unsigned long long>(microjoules(register_value(m, energy), unit_j)));
        const auto available = static_cast<size_t>(length);
        const size_t start =
            static_cast<size_t>(offset) < available ? static_cast<size_t>(offset) : available;
        const size_t answered = available - start < size ? available - start : size;
        std::memcpy(buffer, text + start, answered);
        result = static_cast<ssize_t>(answered);
        return true;
    }
    return false;
}

void Powercap::close(int fd)
{
    for (OpenEnergy& energy : open_energies) {
        if (fd >= 0 && open_energy_count > 0 && energy.fd == fd) {
            energy.fd = -1;
            --open_energy_count;
        }
    }
}

bool Powercap::opendir(const char* path, DIR*& directory)
{
    if (path == nullptr || std::strcmp(path, powercap_root) != 0) {
        return false;
    }
    const bool absent = powercap_absent();
    if (absent || listing.open) {
        // No powercap driver at all: the class directory is not there.
        errno = absent ? ENOENT : EMFILE;
        directory = nullptr;
        return true;
    }
    listing.next = 0;
    listing.open = true;
    directory = reinterpret_cast<DIR*>(&listing);
    return true;
}

bool Powercap::readdir(DIR* directory, dirent*& entry)
{
    if (directory != reinterpret_cast<DIR*>(&listing)) {
        return false;
    }
    // ".", "..", the control type "intel-rapl", then the zones.
    constexpr const char* fixed[] = {".", "..", "intel-rapl"};
    constexpr int fixed_count = 3;
    const Tree& t = tree();
    const int position = listing.next++;
    if (position >= fixed_count + t.count) {
        entry = nullptr;
        return true;
    }
    const char* name =
        position < fixed_count ? fixed[position] : t.zones[position - fixed_count].directory;
    listing.entry = {};
    listing.entry.d_type = DT_DIR;
    std::snprintf(listing.entry.d_name, sizeof listing.entry.d_name, "%s", name);
    entry = &listing.entry;
    return true;
}

bool Powercap::closedir(DIR* directory)
{
    if (directory != reinterpret_cast<DIR*>(&listing)) {
        return false;
    }
    listing.open = false;
    return true;
}

}  // namespace wattrun::sim
