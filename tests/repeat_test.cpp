// Repeated runs end to end, on the simulated device told to vary from run to run as a real machine
// does: the jitter itself, and the statistics wattrun and wattrun-compare draw from it.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <numeric>
#include <string>
#include <vector>

#include "harness.h"

namespace {

using test::Launch;
using test::Result;
using test::Scratch;
using test::summary_of;

double average_power_w(const Scratch& scratch, std::map<std::string, std::string> env)
{
    const Result result = test::run_wattrun(scratch, Launch({"sleep", "0.1"}, std::move(env)));
    EXPECT_EQ(result.status, 0) << result.err;
    return summary_of(result).power_w;
}

// One draw per open: a seed repeats its run, and eight seeds spread around the set watts by about
// the jitter asked for (8 fixed draws from a 10% normal: their spread is 10% give or take a third).
TEST(Jitter, ScalesEachOpenByASeededDraw)
{
    const Scratch scratch;
    std::vector<double> powers_w;
    for (int seed = 1; seed <= 8; ++seed) {
        powers_w.push_back(average_power_w(
            scratch, {{"FAKE_MSR_JITTER", "0.1"}, {"FAKE_MSR_SEED", std::to_string(seed)}}));
    }
    const double again_w =
        average_power_w(scratch, {{"FAKE_MSR_JITTER", "0.1"}, {"FAKE_MSR_SEED", "1"}});
    // The same draw; the ends of the run move by up to a millisecond's energy.
    EXPECT_NEAR(again_w, powers_w[0], 0.02 * powers_w[0]);

    const double mean_w = std::accumulate(powers_w.begin(), powers_w.end(), 0.0) / 8;
    double squares = 0;
    for (const double w : powers_w) {
        squares += (w - mean_w) * (w - mean_w);
    }
    const double relative_spread = std::sqrt(squares / 7) / 40;
    EXPECT_GT(relative_spread, 0.06);
    EXPECT_LT(relative_spread, 0.14);
    EXPECT_NEAR(mean_w, 40, 4 * 0.1 * 40 / std::sqrt(8.0));
    // Without jitter, the set watts.
    EXPECT_NEAR(average_power_w(scratch, {{"FAKE_MSR_SEED", "1"}}), 40, 0.4);
}

}  // namespace
