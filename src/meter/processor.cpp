#include "processor.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstddef>

#include "fd.h"
#include "rapl_registers.h"

namespace wattrun {
namespace {

std::string_view trim(std::string_view text)
{
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) {
        return {};
    }
    const auto last = text.find_last_not_of(" \t");
    return text.substr(first, last - first + 1);
}

unsigned parse_number(std::string_view text)
{
    unsigned value = 0;
    std::from_chars(text.data(), text.data() + text.size(), value);
    return value;
}

bool has_word(std::string_view words, std::string_view word)
{
    while (!words.empty()) {
        const auto end = words.find_first_of(" \t");
        if (words.substr(0, end) == word) {
            return true;
        }
        words = end == std::string_view::npos ? std::string_view{} : words.substr(end + 1);
    }
    return false;
}

bool is_intel_model_in(const Processor& processor, const auto& table)
{
    // The tables are of Intel models; another vendor's family and model numbers mean other parts.
    return processor.vendor_kind == rapl_registers::Vendor::intel &&
           rapl_registers::in_table(table, processor.family, processor.model);
}

}  // namespace

Processor parse_cpuinfo(std::string_view text)
{
    Processor processor;
    while (!text.empty()) {
        const auto end = text.find('\n');
        const std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
        if (trim(line).empty()) {
            break;  // a blank line ends the first processor's entry
        }
        const auto colon = line.find(':');
        if (colon == std::string_view::npos) {
            continue;
        }
        const std::string_view key = trim(line.substr(0, colon));
        const std::string_view value = trim(line.substr(colon + 1));
        if (key == "vendor_id") {
            processor.vendor = value;
            processor.vendor_kind = rapl_registers::vendor_of(value);
        } else if (key == "cpu family") {
            processor.family = parse_number(value);
        } else if (key == "model") {
            processor.model = parse_number(value);
        } else if (key == "model name") {
            processor.model_name = value;
        } else if (key == "flags") {
            processor.rapl_flag = has_word(value, "rapl");
        }
    }
    return processor;
}

Processor read_processor()
{
    const Fd cpuinfo(open("/proc/cpuinfo", O_RDONLY | O_CLOEXEC));
    if (!cpuinfo.valid()) {
        return {};
    }
    // The kernel makes the text as it is read, an entry at a time, and each entry costs it a look
    // at its CPU: read a page at a time and stop at the blank line that ends the first entry, so
    // that a machine of 256 CPUs costs no more than one of two. Its identity lines come before its
    // flags line, which is under 2 KiB on every processor we know of; 16 KiB holds the entry.
    constexpr std::size_t page = 4096;
    char text[4 * page];
    std::size_t length = 0;
    while (length < sizeof text) {
        const ssize_t got =
            read(cpuinfo.get(), text + length, std::min(page, sizeof text - length));
        if (got <= 0) {
            break;
        }
        const std::size_t searched_from = length == 0 ? 0 : length - 1;
        length += static_cast<std::size_t>(got);
        // A short read is the end of the text: procfs fills every read while there is more.
        if (static_cast<std::size_t>(got) < page ||
            std::string_view(text + searched_from, length - searched_from).find("\n\n") !=
                std::string_view::npos) {
            break;
        }
    }
    return parse_cpuinfo({text, length});
}

bool has_fixed_memory_energy_unit(const Processor& processor)
{
    return is_intel_model_in(processor, rapl_registers::fixed_memory_energy_unit_models);
}

bool has_atom_energy_unit(const Processor& processor)
{
    return is_intel_model_in(processor, rapl_registers::atom_energy_unit_models);
}

const rapl_registers::RegisterSet& register_set_of(const Processor& processor)
{
    return rapl_registers::register_set_for(processor.vendor_kind, processor.rapl_flag);
}

}  // namespace wattrun
