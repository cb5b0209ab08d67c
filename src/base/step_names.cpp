/*
 * Expands the % letters of a file name in one pass from left to right. Inserted names are not
 * scanned again, so a % inside one stays as it is.
 */
#include "step_names.h"

namespace wattrun {

std::optional<std::string> expand_step_names(std::string_view pattern, const StepNames& names,
                                             std::string& error)
{
    std::string name;
    for (std::size_t at = 0; at < pattern.size(); ++at) {
        if (pattern[at] != '%') {
            name.push_back(pattern[at]);
            continue;
        }
        // Taking the letter here moves past it, so in "%%N" the second % is used up and the result
        // is "%N", not the node. A % at the end yields '\0', which falls to the error case.
        const char letter = at + 1 < pattern.size() ? pattern[++at] : '\0';
        switch (letter) {
        case 'N':
            name += names.node;
            break;
        case 'j':
            name += names.job_id;
            break;
        case 's':
            name += names.step_id;
            break;
        case '%':
            name.push_back('%');
            break;
        default:
            error = (letter == '\0' ? std::string("a '%' at its end")
                                    : "'%" + std::string(1, letter) + "'") +
                    ", which names nothing (%N is the node, %j the job, %s the step, %% a percent "
                    "sign)";
            return std::nullopt;
        }
    }
    return name;
}

}  // namespace wattrun
