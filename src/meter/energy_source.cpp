/*
 * Translates domains and sources to and from the words users see, and prints the line that tells
 * scripts whether uncore is read.
 */
#include "energy_source.h"

#include <cstdio>

namespace wattrun {

const char* domain_name(Domain domain)
{
    // Indexed by domain, so the order must follow index_of().
    constexpr const char* names[domain_count] = {"package", "cores", "uncore", "memory"};
    return names[index_of(domain)];
}

const char* source_name(SourceKind kind)
{
    switch (kind) {
    case SourceKind::msr:
        return "msr";
    case SourceKind::perf:
        return "perf";
    case SourceKind::powercap:
        return "powercap";
    }
    return "msr";
}

bool parse_source_request(std::string_view word, std::optional<SourceKind>& source)
{
    if (word == "auto") {
        source = std::nullopt;
        return true;
    }
    // Compares with source_name(), so both directions share one spelling. An unknown word leaves
    // `source` unchanged.
    for (const SourceKind kind : {SourceKind::msr, SourceKind::perf, SourceKind::powercap}) {
        if (word == source_name(kind)) {
            source = kind;
            return true;
        }
    }
    return false;
}

void print_sampling_mode(bool uncore_read, const MeterReport& report)
{
    if (report.mode_line) {
        std::printf("PP1 Supported: %s\n", uncore_read ? "true" : "false");
        // Into a pipe, standard output is buffered; flushing lets a reader see the line at once.
        std::fflush(stdout);
    }
}

}  // namespace wattrun
