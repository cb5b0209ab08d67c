/*
 * Keeps the two failure texts of an energy source, one for giving it up and one for a failed read.
 */
#include "kernel_source.h"

#include <cstdio>
#include <cstring>
#include <utility>

namespace wattrun {

void KernelSource::report_read_failure() const
{
    std::fprintf(stderr, "wattrun: %s: reading %s failed: %s\n", source_name(kind()),
                 read_failure_.c_str(), std::strerror(read_errno_));
}

bool KernelSource::fail(std::string why)
{
    failure_ = std::string(source_name(kind())) + ": " + std::move(why);
    forget_counters();
    packages_.clear();
    domains_ = {};
    return false;
}

void KernelSource::note_read_failure(std::string what, int error)
{
    read_failure_ = std::move(what);
    // Kept because later calls can overwrite errno before the report is printed.
    read_errno_ = error;
}

}  // namespace wattrun
