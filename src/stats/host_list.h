// Slurm's compressed lists of node names, as SLURM_STEP_NODELIST holds them: "n[1-3],gpu[01-02]"
// for n1, n2, n3, gpu01, gpu02. A range keeps the width of its lower end ("[08-10]": 08, 09, 10).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wattrun {

// Every name of `list`, in its order; empty when it is not such a list (or names more than a
// million nodes).
std::optional<std::vector<std::string>> expand_host_list(std::string_view list);

}  // namespace wattrun
