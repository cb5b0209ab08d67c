#include "kernel_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

#include "fd.h"

namespace wattrun {

int read_kernel_file(const std::string& path, std::string& text)
{
    const Fd file(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file.valid()) {
        return errno;
    }
    // Most attributes are at most a page, but a CPU list is not bound to one since Linux 5.14:
    // read to the end, so that a long list is never cut into a shorter one that still parses.
    // sysfs and procfs fill every read while there is text (sysfs a page at most), so a read
    // shorter than a page is the end, and a one-page file takes one read, not two. The text grows
    // only by what was read: a short one ("0-63,128-191") costs no allocation.
    constexpr std::size_t most = 1 << 20;
    char chunk[4096];
    text.clear();
    while (true) {
        if (text.size() >= most) {
            return EFBIG;
        }
        const ssize_t got = read(file.get(), chunk, sizeof chunk);
        if (got < 0) {
            const int error = errno;
            text.clear();
            return error;
        }
        text.append(chunk, static_cast<std::size_t>(got));
        if (static_cast<std::size_t>(got) < sizeof chunk) {
            break;
        }
    }
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) {
        text.pop_back();
    }
    return 0;
}

bool parse_unsigned(std::string_view text, uint64_t& value)
{
    int base = 10;
    if (text.starts_with("0x") || text.starts_with("0X")) {
        text.remove_prefix(2);
        base = 16;
    }
    const char* const end = text.data() + text.size();
    const auto [next, error] = std::from_chars(text.data(), end, value, base);
    return !text.empty() && error == std::errc() && next == end;
}

bool parse_cpu_list(std::string_view text, std::vector<unsigned>& cpus)
{
    cpus.clear();
    while (!text.empty()) {
        const auto comma = text.find(',');
        const std::string_view range = text.substr(0, comma);
        text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
        const auto dash = range.find('-');
        uint64_t first = 0;
        uint64_t last = 0;
        if (!parse_unsigned(range.substr(0, dash), first) ||
            !parse_unsigned(
                dash == std::string_view::npos ? range.substr(0, dash) : range.substr(dash + 1),
                last) ||
            last < first || last >= 65536) {
            return false;
        }
        for (uint64_t cpu = first; cpu <= last; ++cpu) {
            cpus.push_back(static_cast<unsigned>(cpu));
        }
    }
    return !cpus.empty();
}

bool read_topology_number(unsigned cpu, const char* name, unsigned& value)
{
    std::string text;
    uint64_t number = 0;
    const std::string path = std::string(sysfs_root) + "/devices/system/cpu/cpu" +
                             std::to_string(cpu) + "/topology/" + name;
    if (read_kernel_file(path, text) != 0 || !parse_unsigned(text, number) || number > UINT32_MAX) {
        return false;
    }
    value = static_cast<unsigned>(number);
    return true;
}

}  // namespace wattrun
