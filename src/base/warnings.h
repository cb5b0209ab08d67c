// Warnings: messages about a run that goes on. Each one is printed on standard error when it
// happens and kept, so that the JSON result can list every warning the user saw.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace wattrun {

// The warnings of one run, as printed, without their line ends.
struct Warnings {
    std::vector<std::string> lines;
};

// The one way wattrun warns: `line` (without its line end) goes to standard error at once, and
// into `record` when the caller keeps one.
void warn(std::string_view line, Warnings* record);

}  // namespace wattrun
