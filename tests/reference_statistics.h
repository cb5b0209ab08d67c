// Reference statistics from SciPy (tests/scripts/reference_statistics.py, run by the system's
// python3), for the tests that check wattrun's own figures against ones computed independently.
#pragma once

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <utility>
#include <vector>

namespace test {

using Series = std::vector<double>;

// Whether the reference can be asked: python3 with scipy.
bool scipy_available();

// SciPy's figures for each series (count, mean, standard_deviation, min, max, ci_low, ci_high)
// and each pair A, B (t, degrees_of_freedom, p_value, ratio, ci_low, ci_high); a null document,
// after a test failure, when the script fails.
nlohmann::json scipy_reference(const std::vector<Series>& series,
                               const std::vector<std::pair<Series, Series>>& pairs = {});

// `value` equals `reference` to `relative` (both absent: NaN here, null there, also agree).
::testing::AssertionResult agrees(double value, const nlohmann::json& reference,
                                  double relative = 1e-9);

}  // namespace test
