/*
 * Builds a Processor from the first entry of /proc/cpuinfo and looks it up in a table of models.
 * read_processor fills a fixed buffer and hands it to parse_cpuinfo, which works on any text and
 * opens nothing. The parser walks views into that text, so the buffer has to outlive the call.
 */
#include "processor.h"

#include <fcntl.h>
#include <unistd.h>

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

// Reads leading decimal digits and ignores what follows. Text with no leading digit, or a number
// too large for unsigned, leaves the initial 0.
unsigned parse_number(std::string_view text)
{
    unsigned value = 0;
    std::from_chars(text.data(), text.data() + text.size(), value);
    return value;
}

}  // namespace

Processor parse_cpuinfo(std::string_view text)
{
    Processor processor;
    while (!text.empty()) {
        const auto end = text.find('\n');
        const std::string_view line = text.substr(0, end);
        // A last line without a newline is still parsed; emptying the text then ends the loop.
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
        if (trim(line).empty()) {
            break;  // a blank line ends the first processor's entry
        }
        // Splitting at the first colon keeps later ones in the value.
        const auto colon = line.find(':');
        if (colon == std::string_view::npos) {
            continue;
        }
        const std::string_view key = trim(line.substr(0, colon));
        const std::string_view value = trim(line.substr(colon + 1));
        // Keys are compared whole after trimming, so "model" does not also match "model name". A
        // missing key leaves its field as constructed.
        if (key == "vendor_id") {
            processor.vendor = value;
            processor.intel = value == "GenuineIntel";
            processor.amd_or_hygon = value == "AuthenticAMD" || value == "HygonGenuine";
        } else if (key == "cpu family") {
            processor.family = parse_number(value);
        } else if (key == "model") {
            processor.model = parse_number(value);
        } else if (key == "model name") {
            processor.model_name = value;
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
    // The first entry's identity lines come before its long flags line; 4 KiB holds all of it on
    // every processor we know of.
    char text[4096];
    std::size_t length = 0;
    // A read may return less than asked, so reading goes on until the buffer is full, the file
    // ends or an error occurs; what arrived before an error is still parsed.
    while (length < sizeof text) {
        const ssize_t got = read(cpuinfo.get(), text + length, sizeof text - length);
        if (got <= 0) {
            break;
        }
        length += static_cast<std::size_t>(got);
    }
    return parse_cpuinfo({text, length});
}

// The && consults the table only for an Intel processor.
bool has_fixed_memory_energy_unit(const Processor& processor)
{
    // The table is of Intel models; another vendor's family and model numbers mean other parts.
    return processor.intel &&
           rapl_registers::in_table(rapl_registers::fixed_memory_energy_unit_models,
                                    processor.family, processor.model);
}

}  // namespace wattrun
