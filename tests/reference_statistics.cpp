/*
 * Hands samples to a Python script as JSON and reads its figures back as JSON. The request goes
 * through a temporary file on the script's standard input, the answer through a pipe. The
 * tolerance check then compares one figure of that answer with a computed value.
 */
#include "reference_statistics.h"

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace test {

bool scipy_available()
{
    const std::string command = std::string(REFERENCE_PYTHON) + " -c 'import scipy' 2>/dev/null";
    // A missing interpreter also gives a nonzero status, so it counts as unavailable.
    return std::system(command.c_str()) == 0;
}

nlohmann::json scipy_reference(const std::vector<Series>& series,
                               const std::vector<std::pair<Series, Series>>& pairs)
{
    nlohmann::json request = {{"series", series}, {"pairs", nlohmann::json::array()}};
    for (const auto& [a, b] : pairs) {
        request["pairs"].push_back({a, b});
    }
    std::string request_path = "/tmp/wattrun-statistics-XXXXXX";
    // Replaces the X's in place, so request_path then names the real file.
    const int fd = mkstemp(request_path.data());
    const std::string text = request.dump();
    if (fd < 0 || write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
        ADD_FAILURE() << "cannot write " << request_path;
        return nullptr;
    }
    close(fd);
    const std::string command =
        std::string(REFERENCE_PYTHON) + " " + REFERENCE_SCRIPT + " < " + request_path + " 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    std::string answer;
    char buffer[4096];
    while (pipe != nullptr && std::fgets(buffer, sizeof buffer, pipe) != nullptr) {
        answer += buffer;
    }
    // pclose waits for the script, so its input file is unlinked only afterwards.
    const bool answered = pipe != nullptr && pclose(pipe) == 0;
    unlink(request_path.c_str());
    if (!answered) {
        ADD_FAILURE() << command << ":\n" << answer;
        return nullptr;
    }
    return nlohmann::json::parse(answer);
}

::testing::AssertionResult agrees(double value, const nlohmann::json& reference, double relative)
{
    if (reference.is_null()) {
        return std::isnan(value)
                   ? ::testing::AssertionSuccess()
                   : ::testing::AssertionFailure() << value << " where SciPy has none";
    }
    const double expected = reference.get<double>();
    // An expected 40 at 1e-9 allows 4e-8; the floor keeps the tolerance above zero when 0 is
    // expected. NaN fails the comparison.
    if (std::fabs(value - expected) <= relative * std::fmax(std::fabs(expected), 1e-300)) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << value << " where SciPy has " << expected;
}

}  // namespace test
