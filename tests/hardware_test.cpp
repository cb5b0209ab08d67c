// On a machine with RAPL and a readable msr device, the binary measures the real processor.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>

#include "harness.h"

namespace {

TEST(Hardware, MeasuresTheRealPackage)
{
    if (access("/dev/cpu/0/msr", R_OK) != 0) {
        GTEST_SKIP() << "/dev/cpu/0/msr is not readable here (no msr driver, no permission, or no "
                        "such device)";
    }
    test::Scratch scratch;
    test::Launch launch{{"sleep", "0.5"}};
    launch.simulated_device = false;
    const test::Result result = run_wattrun(scratch, launch);
    if (result.status == 127 && result.err.find("read_msr") != std::string::npos) {
        GTEST_SKIP() << "the processor offers no RAPL registers: " << result.err;
    }
    ASSERT_EQ(result.status, 0) << result.err;
    test::Summary summary;
    ASSERT_TRUE(test::parse_summary(result.out, summary)) << result.out;
    EXPECT_GT(summary.energy_j, 0.0);
    EXPECT_GT(summary.power_w, 0.0);
    EXPECT_LT(summary.power_w, 1000.0);
    EXPECT_NEAR(summary.time_s, 0.5, 0.02);
    const auto rows = test::parse_trace(scratch.read("rapl.csv"));
    ASSERT_GE(rows.size(), 4U);
    for (const auto& row : rows) {
        EXPECT_FALSE(std::isnan(row[0]));
    }
}

}  // namespace
