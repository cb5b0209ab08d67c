/*
 * Turns the powercap zones' wrapping microjoule counters into joules per package and domain,
 * counted from open(). open() lists the zone directories, groups the top-level ones by package and
 * opens each chosen counter with its first value; sub-zones follow once their parent has opened.
 * read() then needs only the kept descriptors: it adds each counter's step to a running total and
 * sums the totals by package and domain. The first counter that fails to open stops the set-up
 * through zone_errno_, from which open() builds its message.
 */
#include "powercap_source.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "kernel_files.h"
#include "rapl_registers.h"

namespace wattrun {
namespace {

// The colon matters: it keeps out intel-rapl-mmio:0 and a bare intel-rapl entry.
constexpr std::string_view zone_prefix = "intel-rapl:";

std::string powercap_directory()
{
    return std::string(sysfs_root) + "/class/powercap";
}

std::string zone_path(const std::string& zone, const char* attribute)
{
    return powercap_directory() + "/" + zone + "/" + attribute;
}

// The zones' directory names, sorted (the directory's order is the file system's).
int list_zones(std::vector<std::string>& names)
{
    DIR* const directory = opendir(powercap_directory().c_str());
    if (directory == nullptr) {
        return errno;
    }
    while (const dirent* entry = readdir(directory)) {
        const std::string_view name = entry->d_name;
        if (name.starts_with(zone_prefix)) {
            // The name is copied, as the entry's memory may be reused by the next readdir.
            names.emplace_back(name);
        }
    }
    closedir(directory);
    std::sort(names.begin(), names.end());
    return 0;
}

// The zone must start with zone_prefix. intel-rapl:0 leaves "0" and is top level; intel-rapl:0:1
// leaves "0:1", whose colon marks a sub-zone.
bool is_top_level(std::string_view zone)
{
    return zone.substr(zone_prefix.size()).find(':') == std::string_view::npos;
}

// "package-3" or "package-3-die-1" as package 3.
bool package_of_name(std::string_view name, unsigned& package)
{
    constexpr std::string_view prefix = "package-";
    if (!name.starts_with(prefix)) {
        return false;
    }
    name.remove_prefix(prefix.size());
    const auto die = name.find("-die-");
    uint64_t value = 0;
    uint64_t die_number = 0;
    // For "3-die-1", die is 1, so "3" is the package and the text from position 6, "1", the die.
    // The die number is checked and then dropped: dies of one package share its number. Without
    // "-die-" the whole rest must be a number.
    if (!parse_unsigned(name.substr(0, die), value) ||
        (die != std::string_view::npos && !parse_unsigned(name.substr(die + 5), die_number))) {
        return false;
    }
    package = static_cast<unsigned>(value);
    return true;
}

bool domain_of_sub_zone(std::string_view name, Domain& domain)
{
    if (name == "core") {
        domain = Domain::cores;
    } else if (name == "uncore") {
        domain = Domain::uncore;
    } else if (name == "dram") {
        domain = Domain::memory;
    } else {
        return false;
    }
    return true;
}

// The range of a zone whose max_energy_range_uj cannot be read: the 32-bit register's, in the
// unit the processor's counters usually have (rapl_registers.h).
uint64_t assumed_range_uj(const Processor& processor, unsigned& exponent)
{
    namespace regs = rapl_registers;
    exponent =
        is_amd_or_hygon(processor) ? regs::amd_energy_unit_exponent
        : regs::in_table(regs::early_intel_energy_unit_models, processor.family, processor.model)
            ? regs::early_intel_energy_unit_exponent
            : regs::usual_intel_energy_unit_exponent;
    // With an exponent of 16 this is 4294967295 / 65536 J, or 65535999984 microjoules after the
    // fraction is cut.
    return static_cast<uint64_t>(std::ldexp(4294967295.0, -static_cast<int>(exponent)) * 1e6);
}

bool read_uj(int fd, uint64_t& value_uj)
{
    char text[32];
    // Reading at offset 0 leaves the file position alone, so one descriptor serves every tick.
    const ssize_t got = pread(fd, text, sizeof text, 0);
    if (got < 0) {
        return false;
    }
    const char* const end = text + got;
    // Parsing stops at the newline and needs no terminating null. Empty text and a number too
    // large for 64 bits both end in the EIO branch, since from_chars sets no errno for the callers
    // to report.
    const auto [next, error] = std::from_chars(text, end, value_uj);
    if (error != std::errc() || next == text) {
        errno = EIO;  // not a number: a read of the attribute that went wrong
        return false;
    }
    return true;
}

}  // namespace

// With a maximum of 999, going from 990 to 5 gives 5 + 9 + 1 = 15; the 1 is the step from 999 to
// 0.
uint64_t PowercapSource::energy_delta_uj(uint64_t before_uj, uint64_t after_uj,
                                         uint64_t max_energy_range_uj)
{
    // The counter goes from 0 to max_energy_range_uj and then on from 0: one wrap, at our tick,
    // is the most there can be (the range is minutes of a package's full power).
    return after_uj >= before_uj ? after_uj - before_uj
                                 : after_uj + (max_energy_range_uj - before_uj) + 1;
}

void PowercapSource::forget_counters()
{
    zones_.clear();
}

bool PowercapSource::add_zone(const std::string& zone, std::size_t package_index, Domain domain,
                              const Processor& processor)
{
    const std::string energy_path = zone_path(zone, "energy_uj");
    Fd energy(::open(energy_path.c_str(), O_RDONLY | O_CLOEXEC));
    uint64_t first_uj = 0;
    if (!energy.valid() || !read_uj(energy.get(), first_uj)) {
        // Saved before later calls can change errno; it comes from the open or, if that worked,
        // from read_uj.
        zone_errno_ = errno;
        zone_error_path_ = energy_path;
        return false;
    }
    std::string text;
    uint64_t range_uj = 0;
    const std::string range_path = zone_path(zone, "max_energy_range_uj");
    const int range_errno = read_kernel_file(range_path, text);
    // A range of 0 is treated like an unreadable one. Neither rejects the zone: it gets the
    // assumed range, and only the first such case is kept as the warning.
    if (range_errno != 0 || !parse_unsigned(text, range_uj) || range_uj == 0) {
        unsigned exponent = 0;
        range_uj = assumed_range_uj(processor, exponent);
        if (warning_.empty()) {
            warning_ = "powercap: " + range_path + ": " +
                       (range_errno != 0 ? std::strerror(range_errno) : "not a number") +
                       ": taking the counters' wrap as 2^32 units of 2^-" +
                       std::to_string(exponent) + " J";
        }
    }
    // The first value becomes last_uj and the total starts at 0, so energy used before open() is
    // not counted.
    zones_.push_back(
        {std::move(energy), energy_path, package_index, domain, range_uj, first_uj, 0});
    domains_[index_of(domain)] = true;
    return true;
}

void PowercapSource::add_sub_zones(const std::vector<std::string>& names, const std::string& parent,
                                   std::size_t package_index, const Processor& processor)
{
    for (const std::string& zone : names) {
        // The added colon keeps intel-rapl:1 from claiming the sub-zones of intel-rapl:10.
        if (!zone.starts_with(parent + ":")) {
            continue;
        }
        std::string name;
        Domain domain = Domain::package;
        if (read_kernel_file(zone_path(zone, "name"), name) != 0 ||
            !domain_of_sub_zone(name, domain)) {
            continue;
        }
        // AMD's "core" zone is one core's counter, not the cores'.
        if (domain == Domain::cores && is_amd_or_hygon(processor)) {
            continue;
        }
        // The result can be ignored here because a failure stays in zone_errno_, which open()
        // checks after this call.
        add_zone(zone, package_index, domain, processor);
    }
}

bool PowercapSource::open(const Processor& processor)
{
    warning_.clear();
    std::vector<std::string> names;
    if (list_zones(names) != 0 || names.empty()) {
        return fail("no intel-rapl zones in " + powercap_directory() +
                    " (the intel_rapl_msr driver is not loaded: try 'sudo modprobe "
                    "intel_rapl_msr')");
    }
    for (const std::string& zone : names) {
        std::string name;
        unsigned package = 0;
        if (!is_top_level(zone) || read_kernel_file(zone_path(zone, "name"), name) != 0 ||
            !package_of_name(name, package)) {
            continue;  // psys, or not a zone we know
        }
        const auto known = std::find(packages_.begin(), packages_.end(), package);
        // On AMD every "die" zone an older kernel made of a package reads the package's one
        // counter: take the package once.
        if (known != packages_.end() && is_amd_or_hygon(processor)) {
            continue;
        }
        // Outside AMD and Hygon, a second die zone reuses its package's index, so read() adds both
        // dies into one reading.
        const std::size_t package_index = known != packages_.end()
                                              ? static_cast<std::size_t>(known - packages_.begin())
                                              : packages_.size();
        if (known == packages_.end()) {
            packages_.push_back(package);
        }
        if (add_zone(zone, package_index, Domain::package, processor)) {
            add_sub_zones(names, zone, package_index, processor);
        }
        // Catches a failure of the package zone and of its sub-zones alike.
        if (zone_errno_ != 0) {
            break;
        }
    }
    if (zone_errno_ == EACCES) {
        return fail(zone_error_path_ + ": " + std::strerror(zone_errno_) +
                    " (root only since Linux 5.10)");
    }
    if (zone_errno_ != 0) {
        return fail(zone_error_path_ + ": " + std::strerror(zone_errno_));
    }
    // Reached when zones exist but none has a package name, for example psys alone.
    if (packages_.empty()) {
        return fail("no intel-rapl package zones in " + powercap_directory());
    }
    return true;
}

bool PowercapSource::read(std::span<PackageReading> per_package)
{
    // Cleared first because several zones may add to the same amount. per_package needs an element
    // for each package index.
    for (PackageReading& reading : per_package) {
        reading.amount.fill(0);
    }
    for (Zone& zone : zones_) {
        uint64_t now_uj = 0;
        if (!read_uj(zone.energy_uj.get(), now_uj)) {
            note_read_failure(zone.energy_path, errno);
            return false;
        }
        // The step is taken before last_uj moves on. The total lives in the zone, so a later
        // failure in this loop does not lose it for the next read.
        zone.total_uj += energy_delta_uj(zone.last_uj, now_uj, zone.max_energy_range_uj);
        zone.last_uj = now_uj;
        per_package[zone.package_index].amount[index_of(zone.domain)] +=
            static_cast<double>(zone.total_uj) * 1e-6;
    }
    return true;
}

// Gives seconds. A range of 65536 J at 300 W is divided by 1000 W, giving about 65.5 s; at 2000 W
// it gives about 32.8 s.
std::optional<double> PowercapSource::shortest_wrap_s(double power_w) const
{
    // The smallest package range over the highest power seen, and no less than a large server
    // package's, since powercap does not say the package's maximum.
    constexpr double conservative_package_w = 1000;
    double range_j = 0;
    for (const Zone& zone : zones_) {
        if (zone.domain == Domain::package) {
            const double zone_range_j = static_cast<double>(zone.max_energy_range_uj) * 1e-6;
            // Here 0 means no package zone seen yet; if there is none, the result is 0.
            range_j = range_j == 0 ? zone_range_j : std::min(range_j, zone_range_j);
        }
    }
    return range_j / std::max(power_w, conservative_package_w);
}

}  // namespace wattrun
