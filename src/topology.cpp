/*
 * Finds out from sysfs which package, die and core each online CPU belongs to, and picks one CPU
 * to stand for each group that shares a register scope. The online list is parsed first, then the
 * numbers of each listed CPU are read, and the resulting places are reduced to one per group by a
 * key built for the scope. Failures are not reported: a CPU that cannot be placed is dropped, and
 * when none is left a single CPU 0 takes their place.
 */
#include "topology.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <optional>
#include <tuple>

#include "fd.h"

namespace wattrun {
namespace {

constexpr const char* cpu_directory = "/sys/devices/system/cpu";

// The content of a small sysfs file, or nullopt when it cannot be read.
std::optional<std::string_view> read_small_file(const char* path, char* buffer, std::size_t size)
{
    const Fd file(open(path, O_RDONLY | O_CLOEXEC));
    if (!file.valid()) {
        return std::nullopt;
    }
    std::size_t length = 0;
    // One read may return less than was asked for, so reading goes on until the end of the file or
    // a full buffer; content beyond `size` is cut off.
    while (length < size) {
        const ssize_t got = read(file.get(), buffer + length, size - length);
        if (got < 0) {
            return std::nullopt;
        }
        if (got == 0) {
            break;
        }
        length += static_cast<std::size_t>(got);
    }
    // The view points into the caller's buffer and is valid only as long as that is.
    return std::string_view(buffer, length);
}

// One number of cpuN/topology, or nullopt.
std::optional<unsigned> topology_number(unsigned cpu, const char* name)
{
    char path[96];
    std::snprintf(path, sizeof path, "%s/cpu%u/topology/%s", cpu_directory, cpu, name);
    char text[32];
    const auto content = read_small_file(path, text, sizeof text);
    unsigned value = 0;
    // Parsing stops at the first character that is not a digit, so the trailing newline does no
    // harm. A negative number such as -1 fails for an unsigned value and gives nullopt.
    if (!content ||
        std::from_chars(content->data(), content->data() + content->size(), value).ec !=
            std::errc()) {
        return std::nullopt;
    }
    return value;
}

// The key of the group of `place` for `scope`. AMD's package scope ignores the die on purpose.
std::tuple<unsigned, unsigned, unsigned> group_of(const CpuPlace& place,
                                                  rapl_registers::Scope scope)
{
    // Levels the scope does not distinguish are set to 0 so that their CPUs compare equal. Package
    // 1, die 1, core 3 becomes (1, 0, 0), (1, 1, 0) or (1, 1, 3); the core's key keeps the outer
    // levels because core numbers can repeat in another package.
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

// Turns "0-3,8" into 0, 1, 2, 3, 8. Malformed text gives an empty list rather than the part read
// so far, so callers cannot tell it from empty text.
std::vector<unsigned> parse_cpu_list(std::string_view text)
{
    // Only a comma may follow a number or range below, so the file's final newline would otherwise
    // reject the whole list.
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) {
        text.remove_suffix(1);
    }
    std::vector<unsigned> cpus;
    const char* next = text.data();
    const char* const end = text.data() + text.size();
    while (next < end) {
        unsigned first = 0;
        auto parsed = std::from_chars(next, end, first);
        if (parsed.ec != std::errc()) {
            return {};
        }
        // A lone number is treated as a range of one.
        unsigned last = first;
        if (parsed.ptr < end && *parsed.ptr == '-') {
            parsed = std::from_chars(parsed.ptr + 1, end, last);
            if (parsed.ec != std::errc() || last < first) {
                return {};
            }
        }
        for (unsigned cpu = first; cpu <= last; ++cpu) {
            cpus.push_back(cpu);
        }
        next = parsed.ptr;
        if (next < end && *next != ',') {
            return {};
        }
        if (next < end) {
            ++next;
        }
    }
    // unique removes only neighbouring duplicates, hence the sort before it: "2,0-2" ends as 0, 1,
    // 2.
    std::sort(cpus.begin(), cpus.end());
    cpus.erase(std::unique(cpus.begin(), cpus.end()), cpus.end());
    return cpus;
}

std::vector<CpuPlace> read_topology()
{
    char path[64];
    std::snprintf(path, sizeof path, "%s/online", cpu_directory);
    // A list of single CPUs takes about four characters each; 16 KiB holds thousands of them.
    std::vector<char> online_text(16384);
    const auto online = read_small_file(path, online_text.data(), online_text.size());
    std::vector<CpuPlace> places;
    for (const unsigned cpu : online ? parse_cpu_list(*online) : std::vector<unsigned>{}) {
        const auto package = topology_number(cpu, "physical_package_id");
        const auto core = topology_number(cpu, "core_id");
        if (!package || !core) {
            continue;  // gone offline since the list was read
        }
        // A missing die number counts as die 0 and keeps the CPU, unlike a missing package or
        // core.
        places.push_back({cpu, *package, topology_number(cpu, "die_id").value_or(0), *core});
    }
    // Callers thus get at least one place, even where sysfs cannot be read.
    if (places.empty()) {
        places.push_back({0, 0, 0, 0});
    }
    return places;
}

// Keeps the lowest-numbered CPU of each group, whatever the order of the input: if CPUs 8 and 0
// share a core, 0 stands for it.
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
    // Orders by group rather than by CPU number. No two entries share a key, so the order is fully
    // determined.
    std::sort(firsts.begin(), firsts.end(), [scope](const CpuPlace& a, const CpuPlace& b) {
        return group_of(a, scope) < group_of(b, scope);
    });
    return firsts;
}

}  // namespace wattrun
