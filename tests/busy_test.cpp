// wattrun on a machine whose every core is busy: one spinning process per CPU, at the same
// priority as wattrun. Run alone (RUN_SERIAL), so that the load does not reach the timing checks of
// the other tests.
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "harness.h"

namespace {

using test::Launch;
using test::Result;
using test::Scratch;
using test::Summary;

constexpr double watts = 40;
constexpr long long ms = 1000000;

// One process per CPU this test may run on, each spinning until the load goes out of scope.
class Load {
public:
    Load()
    {
        cpu_set_t cpus;
        CPU_ZERO(&cpus);
        const int count = sched_getaffinity(0, sizeof cpus, &cpus) == 0 ? CPU_COUNT(&cpus) : 2;
        for (int i = 0; i < count; ++i) {
            const pid_t pid = fork();
            if (pid == 0) {
                for (;;) {
                    asm volatile("" ::: "memory");  // a loop the compiler must keep
                }
            }
            if (pid > 0) {
                spinners_.push_back(pid);
            }
        }
    }
    ~Load()
    {
        for (const pid_t pid : spinners_) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
    Load(const Load&) = delete;
    Load& operator=(const Load&) = delete;

    [[nodiscard]] std::size_t size() const { return spinners_.size(); }

private:
    std::vector<pid_t> spinners_;
};

TEST(BusyMachine, TicksSummaryAndEndHoldWithEveryCoreLoaded)
{
    Scratch scratch;
    Launch launch{{STOPWATCH_BIN, "10", scratch.path(".ran")}};
    launch.env["FAKE_MSR_PKG_W"] = "40";
    launch.env["FAKE_MSR_LOG"] = scratch.path(".reads");
    Result result;
    std::size_t load_size = 0;
    {
        const Load load;
        load_size = load.size();
        ASSERT_GE(load_size, 1U);
        result = run_wattrun(scratch, launch);
    }
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, "");
    Summary summary;
    ASSERT_TRUE(test::parse_summary(result.out, summary)) << result.out;

    long long ran_from_ns = 0;
    long long ran_to_ns = 0;
    std::istringstream(scratch.read(".ran")) >> ran_from_ns >> ran_to_ns;
    ASSERT_GT(ran_to_ns, ran_from_ns) << "the command did not note its run";
    const test::PackageCounts counts = test::package_counts(scratch.read(".reads"), watts);
    const std::vector<long long>& reads = counts.read_ns;
    ASSERT_GE(reads.size(), test::fewest_ticks(10, 0.1));

    // Ticks at least 100 ms apart (the closing read at the command's end is not a tick).
    long long shortest_ns = 1000 * ms;
    long long longest_ns = 0;
    for (std::size_t i = 1; i + 1 < reads.size(); ++i) {
        EXPECT_GE(reads[i] - reads[i - 1], 100 * ms) << "tick " << i;
        shortest_ns = std::min(shortest_ns, reads[i] - reads[i - 1]);
        longest_ns = std::max(longest_ns, reads[i] - reads[i - 1]);
    }
    // The summary against the simulated truth, watts times the window the meter saw (timing.h):
    // the energy within the counter's step of the window the device dates its reads by, the time
    // within the lag of the meter's clock behind those reads, the power within both.
    const double window_s = static_cast<double>(reads.back() - reads.front()) / 1e9;
    EXPECT_NEAR(summary.energy_j, watts * window_s,
                test::logged_power_tolerance_w(watts, window_s) * window_s);
    EXPECT_NEAR(summary.power_w, watts, test::power_tolerance_w(watts, summary.time_s));
    EXPECT_NEAR(summary.time_s, window_s,
                test::scheduling_slack_s + test::printed_rounding(summary.time_s));
    // And the run finished soon after the command: the closing sample as soon as wattrun woke to
    // the command's end, and wattrun's own end as soon as this test woke to it in turn.
    EXPECT_LT(static_cast<double>(reads.back() - ran_to_ns) / 1e9, test::wake_up_slack_s)
        << "the closing sample came late";
    EXPECT_LT(static_cast<double>(result.ended_ns - ran_to_ns) / 1e9, 2 * test::wake_up_slack_s)
        << "wattrun ended late";
    std::printf(
        "%zu spinners; ticks %.3f to %.3f ms apart; energy %+.4f%%; closing sample %.3f ms "
        "and wattrun's end %.3f ms after the command's\n",
        load_size, static_cast<double>(shortest_ns) / 1e6, static_cast<double>(longest_ns) / 1e6,
        100 * (summary.energy_j / (watts * window_s) - 1),
        static_cast<double>(reads.back() - ran_to_ns) / 1e6,
        static_cast<double>(result.ended_ns - ran_to_ns) / 1e6);
}

}  // namespace
