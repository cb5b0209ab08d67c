// OpenMetrics text as a real parser reads it: prometheus_client's (Debian's
// python3-prometheus-client), run by tests/scripts/openmetrics_families.py, for the tests of the
// exports. A test that includes this is given OPENMETRICS_PYTHON and OPENMETRICS_PARSER by CMake.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>

namespace test {

// The families of the OpenMetrics file at `path`, as the parser reads them; "skip" when the parser
// is not installed (its status 77), a test failure when it refuses the file.
inline nlohmann::json openmetrics_families(const std::string& path)
{
    const std::string command = std::string("'") + OPENMETRICS_PYTHON + "' '" + OPENMETRICS_PARSER +
                                "' '" + path + "' 2>&1";
    FILE* const pipe = popen(command.c_str(), "r");
    std::string output;
    char buffer[4096];
    while (pipe != nullptr && std::fgets(buffer, sizeof buffer, pipe) != nullptr) {
        output += buffer;
    }
    const int status = pipe != nullptr ? pclose(pipe) : -1;
    if (WIFEXITED(status) && WEXITSTATUS(status) == 77) {
        return "skip";
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
    return nlohmann::json::parse(output, nullptr, false);
}

}  // namespace test
