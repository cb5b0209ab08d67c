// wattrun-compare's command line, in its two forms: two results to compare (A.json B.json), or,
// with --run, two commands to measure and compare. The options of --run mean what wattrun's
// options of the same names mean, where they have one.
#pragma once

#include <optional>

#include "ab_plan.h"
#include "verdict.h"

namespace wattrun {

struct CompareCommandLine {
    bool run = false;  // --run: measure the commands of `plan`
    // Without --run: the two results, and how the verdict is read.
    const char* a_path = nullptr;
    const char* b_path = nullptr;
    double threshold = default_threshold;
    FailOn fail_on = FailOn::never;
    AbPlan plan;  // with --run; its exports and name serve both forms
    // Set when wattrun-compare ends right away: after --help or --version, or after a wrong
    // command line, whose message and usage line are already printed.
    std::optional<int> exit_status;
};

CompareCommandLine parse_compare_command_line(int argc, char* argv[]);

}  // namespace wattrun
