#include "warnings.h"

#include <cstdio>

namespace wattrun {

void warn(std::string_view line, Warnings* record)
{
    // glibc writes a whole formatted call to the unbuffered standard error at once, so a warning
    // is not split by the command's own output there.
    std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
    if (record != nullptr) {
        record->lines.emplace_back(line);
    }
}

}  // namespace wattrun
