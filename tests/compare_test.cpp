// wattrun-compare end to end: the sentences it prints for results whose figures are known, its
// warning, and every error a user can meet, with its message and status.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "harness.h"

namespace {

using nlohmann::json;
using test::Launch;
using test::Result;
using test::Scratch;

Result run_compare(const Scratch& scratch, std::vector<std::string> args)
{
    Launch launch(std::move(args));
    launch.program = WATTRUN_COMPARE_BIN;
    launch.simulated_device = false;
    return test::run_wattrun(scratch, launch);
}

json processor(int model)
{
    return {{"vendor", "GenuineIntel"},
            {"family", 6},
            {"model", model},
            {"model_name", "Simulated RAPL processor"}};
}

// A result of repeated runs as wattrun -r writes it, with a warm-up run first whose figures are
// far off (it must not count), and the energy above idle of a 30 W idle machine.
json result_of(const std::vector<double>& energies_j, const std::vector<double>& times_s,
               int model = 0x2A)
{
    json runs = json::array();
    runs.push_back({{"number", 0},
                    {"warmup", true},
                    {"exit_code", 0},
                    {"time_s", 100.0},
                    {"total", {{"package", {{"energy_j", 1e6}, {"average_power_w", 1e4}}}}},
                    {"energy_above_idle_j", 1e6}});
    for (std::size_t i = 0; i < energies_j.size(); ++i) {
        runs.push_back({{"number", i + 1},
                        {"warmup", false},
                        {"exit_code", 0},
                        {"time_s", times_s[i]},
                        {"total",
                         {{"package",
                           {{"energy_j", energies_j[i]},
                            {"average_power_w", energies_j[i] / times_s[i]}}}}},
                        {"energy_above_idle_j", energies_j[i] - 30 * times_s[i]}});
    }
    return {{"schema_version", 2},
            {"wattrun_version", "0.1.0"},
            {"processor", processor(model)},
            {"runs", runs}};
}

// B costs 10% more energy in the same time. SciPy's figures (tests/scripts/
// reference_statistics.py): energy ratio 1.1, 95% interval 1.07605 to 1.12454, p = 8.5e-06; above
// an idle 30 W, ratio 1.14378, 1.10902 to 1.17956, p = 1.1e-05; time ratio 0.998002, 0.987265 to
// 1.00886, p = 0.681.
const std::vector<double> energies_a = {100, 102, 98, 101, 99};
const std::vector<double> energies_b = {110, 111, 109, 112, 108};
const std::vector<double> times_a = {1.0, 1.01, 0.99, 1.0, 1.005};
const std::vector<double> times_b = {0.995, 1.0, 1.01, 0.99, 1.0};

TEST(Compare, SaysHowBComparesWithA)
{
    const Scratch scratch;
    scratch.write("a.json", result_of(energies_a, times_a).dump());
    scratch.write("b.json", result_of(energies_b, times_b).dump());
    const Result result = run_compare(scratch, {"a.json", "b.json"});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.out,
              "A: 5 runs, energy 100 J (sd 1.58114), time 1.001 s (sd 0.0074162) in a.json\n"
              "B: 5 runs, energy 110 J (sd 1.58114), time 0.999 s (sd 0.0074162) in b.json\n"
              "B uses 1.10\u00d7 the energy of A (95% CI 1.08\u20131.12, p < 0.001): "
              "a significant difference at the 5% level.\n"
              "B uses 1.14\u00d7 the energy above idle of A (95% CI 1.11\u20131.18, p < 0.001): "
              "a significant difference at the 5% level.\n"
              "B takes 1.00\u00d7 the time of A (95% CI 0.99\u20131.01, p = 0.68): "
              "not a significant difference at the 5% level.\n");
}

TEST(Compare, LeavesOutEnergyAboveIdleUnlessBothHaveIt)
{
    const Scratch scratch;
    json b = result_of(energies_b, times_b);
    b["runs"][2]["energy_above_idle_j"] = nullptr;  // as without -b
    scratch.write("a.json", result_of(energies_a, times_a).dump());
    scratch.write("b.json", b.dump());
    const Result result = run_compare(scratch, {"a.json", "b.json"});
    EXPECT_EQ(result.status, 0);
    EXPECT_NE(result.out.find("the energy of A"), std::string::npos) << result.out;
    EXPECT_EQ(result.out.find("above idle"), std::string::npos) << result.out;
}

// On an idle machine the energy above idle is about 0, or below: a ratio to it says nothing.
TEST(Compare, GivesNoRatioToAMeanThatIsNotAboveZero)
{
    const Scratch scratch;
    json a = result_of(energies_a, times_a);
    for (json& run : a["runs"]) {
        run["energy_above_idle_j"] = -run["energy_above_idle_j"].get<double>();
    }
    scratch.write("a.json", a.dump());
    scratch.write("b.json", result_of(energies_b, times_b).dump());
    const Result result = run_compare(scratch, {"a.json", "b.json"});
    EXPECT_EQ(result.status, 0);
    EXPECT_NE(result.out.find("B's energy above idle is 80.03 J against A's -69.97 J (no ratio: "
                              "A's mean is not above 0, p < 0.001): a significant difference at "
                              "the 5% level.\n"),
              std::string::npos)
        << result.out;
}

TEST(Compare, WarnsWhenTheProcessorsDiffer)
{
    const Scratch scratch;
    scratch.write("a.json", result_of(energies_a, times_a).dump());
    scratch.write("b.json", result_of(energies_b, times_b, 0x55).dump());
    const Result result = run_compare(scratch, {"a.json", "b.json"});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err,
              "wattrun-compare: warning: a.json and b.json were measured on different processors "
              "(GenuineIntel 6/42 Simulated RAPL processor; GenuineIntel 6/85 Simulated RAPL "
              "processor): their joules do not compare\n");
    EXPECT_NE(result.out.find("B uses 1.10"), std::string::npos) << result.out;
}

struct ErrorCase {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::string err;  // all of standard error
};

TEST(Compare, EveryErrorHasItsMessageAndStatus)
{
    const Scratch scratch;
    const std::string usage = "usage: wattrun-compare A.json B.json\n";
    scratch.write("a.json", result_of(energies_a, times_a).dump());
    scratch.write("garbage.json", "PP1 Supported: false\n");
    scratch.write("array.json", "[1, 2, 3]");
    json single = result_of({}, {});
    single.erase("runs");
    single["schema_version"] = 1;
    single["time_s"] = 1.0;
    scratch.write("single.json", single.dump());
    scratch.write("one.json", result_of({100}, {1.0}).dump());
    json newer = result_of(energies_a, times_a);
    newer["schema_version"] = 3;
    scratch.write("newer.json", newer.dump());
    json no_time = result_of(energies_a, times_a);
    no_time["runs"][3].erase("time_s");
    scratch.write("no-time.json", no_time.dump());
    json not_a_list = result_of(energies_a, times_a);
    not_a_list["runs"] = "many";
    scratch.write("not-a-list.json", not_a_list.dump());
    std::filesystem::create_directory(scratch.path("adir"));

    const ErrorCase cases[] = {
        {"missing A", {"missing.json", "a.json"}, 1,
         "wattrun-compare: cannot read missing.json: No such file or directory\n"},
        {"missing B", {"a.json", "missing.json"}, 1,
         "wattrun-compare: cannot read missing.json: No such file or directory\n"},
        {"a directory", {"adir", "a.json"}, 1, "wattrun-compare: cannot read adir: Is a directory\n"},
        {"not JSON", {"a.json", "garbage.json"}, 1,
         "wattrun-compare: garbage.json is not a wattrun result: it is not JSON\n"},
        {"JSON, not a result", {"array.json", "a.json"}, 1,
         "wattrun-compare: array.json is not a wattrun result: it has no wattrun_version and "
         "schema_version\n"},
        {"a newer layout", {"a.json", "newer.json"}, 1,
         "wattrun-compare: newer.json is a result of schema version 3, newer than this "
         "wattrun-compare reads (2)\n"},
        {"a single run, without -r", {"single.json", "a.json"}, 1,
         "wattrun-compare: single.json holds 1 run, and a comparison needs at least 2 (measure "
         "with wattrun -r N -j single.json COMMAND)\n"},
        {"one counted run after a warm-up", {"a.json", "one.json"}, 1,
         "wattrun-compare: one.json holds 1 run, and a comparison needs at least 2 (measure with "
         "wattrun -r N -j one.json COMMAND)\n"},
        {"a run without its time", {"no-time.json", "a.json"}, 1,
         "wattrun-compare: no-time.json is not a wattrun result: run 4 has no time_s\n"},
        {"runs that are not a list", {"not-a-list.json", "a.json"}, 1,
         "wattrun-compare: not-a-list.json is not a wattrun result: its runs are not a list\n"},
        {"nothing to compare", {}, 64,
         "wattrun-compare: expected two results, A.json and B.json; got 0\n" + usage},
        {"one result", {"a.json"}, 64,
         "wattrun-compare: expected two results, A.json and B.json; got 1\n" + usage},
        {"three results", {"a.json", "a.json", "a.json"}, 64,
         "wattrun-compare: expected two results, A.json and B.json; got 3\n" + usage},
        {"an unknown option", {"-r", "a.json", "a.json"}, 64,
         "wattrun-compare: unknown option '-r'\n" + usage},
        {"an unknown long option", {"--baseline=2", "a.json", "a.json"}, 64,
         "wattrun-compare: unknown option '--baseline=2'\n" + usage},
    };
    for (const ErrorCase& c : cases) {
        SCOPED_TRACE(c.name);
        const Result result = run_compare(scratch, c.args);
        EXPECT_EQ(result.status, c.status);
        EXPECT_EQ(result.err, c.err);
        EXPECT_EQ(result.out, "");
    }
}

TEST(Compare, HelpAndVersion)
{
    const Scratch scratch;
    const Result help = run_compare(scratch, {"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_TRUE(help.out.starts_with("usage: wattrun-compare A.json B.json\n")) << help.out;
    EXPECT_NE(help.out.find("\nExit status:\n  0     "), std::string::npos) << help.out;
    EXPECT_NE(help.out.find("\n  64    "), std::string::npos) << help.out;
    const Result version = run_compare(scratch, {"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, "wattrun-compare " WATTRUN_VERSION "\n");
}

}  // namespace
