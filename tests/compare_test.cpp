// wattrun-compare end to end: the sentences it prints for results whose figures are known and for
// series the shipped wattrun measured on the simulated device, its warnings, and every error a
// user can meet, with its message and status.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "harness.h"

namespace {

using nlohmann::json;
using test::Launch;
using test::Result;
using test::Scratch;

// Runs wattrun-compare rather than wattrun through the same harness call, so its status, output
// and errors come back in one Result. Arguments such as a.json are bare names of files the test
// has written to the scratch directory, and the messages are expected to repeat them just as
// given.
Result run_compare(const Scratch& scratch, std::vector<std::string> args)
{
    Launch launch(std::move(args));
    launch.program = WATTRUN_COMPARE_BIN;
    // Launch is made for wattrun, so both its program and its device setting have to be changed
    // before the run; a comparison works from result files alone.
    launch.simulated_device = false;
    return test::run_wattrun(scratch, launch);
}

// Only the model varies between callers. The warning about different processors prints it in
// decimal after the family: 0x2A appears as 6/42 and 0x55 as 6/85.
json processor(int model)
{
    return {{"vendor", "GenuineIntel"},
            {"family", 6},
            {"model", model},
            {"model_name", "Simulated RAPL processor"}};
}

// A result of repeated runs as wattrun -r writes it (the fields wattrun-compare reads), with a
// warm-up run first whose figures are far off (it must not count), and the energy above idle of
// a 30 W idle machine.
json result_of(const std::vector<double>& energies_j, const std::vector<double>& times_s,
               int model = 0x2A)
{
    // The warm-up takes index 0, so the counted runs start at index 1. Error messages name a run
    // by its place in this array counted from 1, not by its number field: runs[3] has number 3 and
    // is reported as run 4.
    json runs = json::array();
    runs.push_back({{"number", 1},
                    {"warmup", true},
                    {"counted", false},
                    {"exit_code", 0},
                    {"time_s", 100.0},
                    {"total", {{"package", {{"energy_j", 1e6}, {"average_power_w", 1e4}}}}},
                    {"energy_above_idle_j", 1e6}});
    // times_s is indexed by the position in energies_j, so it must be at least as long, and no
    // time may be 0 because the power divides by it. The energy above idle takes off 30 J for each
    // second: 110 J in 0.995 s leaves 110 - 29.85 = 80.15 J.
    for (std::size_t i = 0; i < energies_j.size(); ++i) {
        runs.push_back(
            {{"number", i + 1},
             {"warmup", false},
             {"counted", true},
             {"exit_code", 0},
             {"time_s", times_s[i]},
             {"total",
              {{"package",
                {{"energy_j", energies_j[i]}, {"average_power_w", energies_j[i] / times_s[i]}}}}},
             {"energy_above_idle_j", energies_j[i] - 30 * times_s[i]}});
    }
    // The counts leave out the warm-up and so match the runs marked as counted. wattrun-compare
    // checks that they agree, so a test that changes the number of counted runs must change
    // runs_counted too, unless the mismatch is what it tests.
    return {{"schema_version", 2},
            {"wattrun_version", "0.1.0"},
            {"processor", processor(model)},
            {"runs", runs},
            {"statistics",
             {{"runs_planned", energies_j.size()},
              {"runs_counted", energies_j.size()},
              {"complete", true},
              {"stopped_by", nullptr},
              {"signal", nullptr}}}};
}

// The same series cut short: a last run, far off, that stopped it before the two more planned.
json stopped_result_of(const std::vector<double>& energies_j, const std::vector<double>& times_s,
                       const json& stopped_by, const json& signal)
{
    // Starts from the complete series, whose runs_counted stays right because the run added below
    // is not counted. With five energies the result says 5 of 7 runs counted.
    json result = result_of(energies_j, times_s);
    // This is a copy, so the edits below leave the last counted run as it was. Only its package
    // energy is moved far off; its time and its energy above idle stay those of the run it was
    // copied from.
    json last = result["runs"].back();
    last["counted"] = false;
    last["exit_code"] = 1;
    last["total"]["package"]["energy_j"] = 1e6;
    result["runs"].push_back(last);
    result["statistics"]["runs_planned"] = energies_j.size() + 2;
    result["statistics"]["complete"] = false;
    result["statistics"]["stopped_by"] = stopped_by;
    result["statistics"]["signal"] = signal;
    return result;
}

// B costs 10% more energy in the same time. SciPy's figures (tests/scripts/
// reference_statistics.py): energy ratio 1.1, 95% interval 1.07605 to 1.12454, p = 8.5e-06; above
// an idle 30 W, ratio 1.14378, 1.10902 to 1.17956, p = 1.1e-05; time ratio 0.998002, 0.987265 to
// 1.00886, p = 0.681.
const std::vector<double> energies_a = {100, 102, 98, 101, 99};
// Both energy lists deviate from their means by 0, 1, 1, 2 and 2 J, so they share the sample
// standard deviation sqrt(10 / 4) = 1.58114 while the means are 100 and 110 J.
const std::vector<double> energies_b = {110, 111, 109, 112, 108};
// The sum is 5.005 s, a mean of 1.001 s. The squared deviations add up to 0.00022, and
// sqrt(0.00022 / 4) gives the 0.0074162 s the test expects.
const std::vector<double> times_a = {1.0, 1.01, 0.99, 1.0, 1.005};
// The mean is 0.999 s with the same spread as times_a, so the time ratio is 0.999 / 1.001 =
// 0.998002, which prints as 1.00 and is not significant.
const std::vector<double> times_b = {0.995, 1.0, 1.01, 0.99, 1.0};

// Compares the whole output, so a change to any wording, rounding or order of sentences fails
// here. It covers a significant and a non-significant result, and both forms of p: 8.5e-06 prints
// as p < 0.001, while 0.681 prints as p = 0.68.
TEST(Compare, SaysHowBComparesWithA)
{
    const Scratch scratch;
    scratch.write("a.json", result_of(energies_a, times_a).dump());
    scratch.write("b.json", result_of(energies_b, times_b).dump());
    const Result result = run_compare(scratch, {"a.json", "b.json"});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, "");
    // The last sentence adds the coefficient of variation, the standard deviation over the mean:
    // 1.58114 / 100 gives 1.6% for A and 1.58114 / 110 gives 1.4% for B. The escapes are the
    // multiplication sign and the en dash of the intervals, so the output is expected in UTF-8.
    EXPECT_EQ(result.out,
              "A: 5 runs, energy 100 J (sd 1.58114), time 1.001 s (sd 0.0074162) in a.json\n"
              "B: 5 runs, energy 110 J (sd 1.58114), time 0.999 s (sd 0.0074162) in b.json\n"
              "B uses 1.10\u00d7 the energy of A (95% CI 1.08\u20131.12, p < 0.001): "
              "a significant difference at the 5% level.\n"
              "B uses 1.14\u00d7 the energy above idle of A (95% CI 1.11\u20131.18, p < 0.001): "
              "a significant difference at the 5% level.\n"
              "B takes 1.00\u00d7 the time of A (95% CI 0.99\u20131.01, p = 0.68): "
              "not a significant difference at the 5% level.\n"
              "B uses more energy than A: 1.10\u00d7 (95% CI 1.08\u20131.12, p < 0.001; CV A "
              "1.6%, B 1.4%); above idle 1.14\u00d7 (95% CI 1.11\u20131.18).\n");
}

// One counted run without the figure is enough to drop that comparison, even though A and B's
// other four counted runs have it.
TEST(Compare, LeavesOutEnergyAboveIdleUnlessBothHaveIt)
{
    const Scratch scratch;
    json b = result_of(energies_b, times_b);
    // Index 2 is the second counted run, since the warm-up is at 0. The field is set to null
    // rather than erased because null is accepted as "not measured", while a missing field is an
    // error.
    b["runs"][2]["energy_above_idle_j"] = nullptr;  // as without -b
    scratch.write("a.json", result_of(energies_a, times_a).dump());
    scratch.write("b.json", b.dump());
    const Result result = run_compare(scratch, {"a.json", "b.json"});
    EXPECT_EQ(result.status, 0);
    // The sentence on energy above idle reads "the energy above idle of A", so this text can only
    // come from the plain energy sentence.
    EXPECT_NE(result.out.find("the energy of A"), std::string::npos) << result.out;
    // Searches the whole output, so the "above idle" part of the closing summary must be gone as
    // well as the sentence of its own.
    EXPECT_EQ(result.out.find("above idle"), std::string::npos) << result.out;
}

// On an idle machine the energy above idle is about 0, or below: a ratio to it says nothing.
TEST(Compare, GivesNoRatioToAMeanThatIsNotAboveZero)
{
    const Scratch scratch;
    // A is the series to change because its mean is the divisor of every ratio.
    json a = result_of(energies_a, times_a);
    for (json& run : a["runs"]) {
        // Turning the sign of each run turns A's mean of 69.97 J into -69.97 J and keeps its
        // spread. The value has to be read as a double first, as a json value has no unary minus.
        run["energy_above_idle_j"] = -run["energy_above_idle_j"].get<double>();
    }
    scratch.write("a.json", a.dump());
    scratch.write("b.json", result_of(energies_b, times_b).dump());
    const Result result = run_compare(scratch, {"a.json", "b.json"});
    EXPECT_EQ(result.status, 0);
    // Only the ratio and its interval are dropped: both means, the p value and the verdict are
    // still expected, since a difference of means can be tested whatever their signs.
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
    // Same vendor, family and model name as A, so the model number alone must be enough to bring
    // up the warning.
    scratch.write("b.json", result_of(energies_b, times_b, 0x55).dump());
    const Result result = run_compare(scratch, {"a.json", "b.json"});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err,
              "wattrun-compare: warning: a.json and b.json were measured on different processors "
              "(GenuineIntel 6/42 Simulated RAPL processor; GenuineIntel 6/85 Simulated RAPL "
              "processor): their joules do not compare\n");
    // The warning goes to standard error and does not stop the comparison: the status is 0 and the
    // ratio is printed as usual.
    EXPECT_NE(result.out.find("B uses 1.10"), std::string::npos) << result.out;
}

// Every way a series can have been cut short, and the sentences of its counted runs alone: those
// of the series without the run that stopped it.
TEST(Compare, WarnsOfASeriesCutShortAndComparesItsCountedRuns)
{
    const Scratch scratch;
    scratch.write("a.json", result_of(energies_a, times_a).dump());
    scratch.write("b.json", result_of(energies_b, times_b).dump());
    // The output for the complete series is the yardstick for every case below. The two ASSERTs
    // end the test if this run fails or warns, as the cases would then be compared with a useless
    // text.
    const Result complete = run_compare(scratch, {"a.json", "b.json"});
    ASSERT_EQ(complete.status, 0);
    ASSERT_EQ(complete.err, "");

    // stopped_by and signal go into the result as they are, and may be null; how is the part of
    // the warning that must follow from the two together.
    struct Case {
        const char* name;
        json stopped_by;
        json signal;
        std::string how;
    };
    // The signal's name replaces the general wording when it is known, and a missing name or
    // reason has wording of its own, so a null in either field is no error.
    const Case cases[] = {
        {"a failed run", "failure", nullptr, "a failed run stopped it"},
        {"a signal", "signal", "SIGINT", "SIGINT stopped it"},
        {"a signal without its name", "signal", nullptr, "a signal stopped it"},
        {"a register", "register", nullptr, "a register that could not be read stopped it"},
        {"no reason given", nullptr, nullptr, "it stopped early"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Writes over the same b.json instead of using a new name, because the sentences contain
        // the file name and the output must equal that of the complete series to the letter.
        scratch.write("b.json",
                      stopped_result_of(energies_b, times_b, c.stopped_by, c.signal).dump());
        const Result result = run_compare(scratch, {"a.json", "b.json"});
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.err,
                  "wattrun-compare: warning: b.json is an incomplete series (5 of 7 "
                  "runs counted; " +
                      c.how + "): only its counted runs are compared\n");
        // The stopping run has an energy of 1e6 J, so counting it would change the number of runs,
        // the mean and the ratio for B.
        EXPECT_EQ(result.out, complete.out);
    }
}

// --- Series the shipped wattrun measured -------------------------------------------------------

double package_energy_j(const json& run)
{
    // Expects both nested keys to be there: operator[] on a const json does not add a missing key,
    // and looking one up is a precondition failure, not an exception.
    return run["total"]["package"]["energy_j"];
}
// Has the same signature as package_energy_j, so that mean_of can take either one as its figure.
double time_s(const json& run)
{
    return run["time_s"];
}

// The mean of a figure over a result's counted runs, or over all its runs that are not warm-ups.
double mean_of(const json& result, double (*figure)(const json&), bool counted_only)
{
    // At least one run has to match, because the sum is divided by their number; with none the
    // result is 0 / 0, which is not a number.
    double sum = 0;
    int runs = 0;
    for (const json& run : result["runs"]) {
        // The two choices differ just in runs that are neither warm-ups nor counted, such as the
        // one that stopped a series. That difference is what the caller uses to see whether such a
        // run was left out.
        if (counted_only ? run["counted"].get<bool>() : !run["warmup"].get<bool>()) {
            sum += figure(run);
            ++runs;
        }
    }
    return sum / runs;
}

// The ratio a sentence prints for a quantity ("energy", "time"), and its number of decimals.
struct PrintedRatio {
    // The value as printed, so already rounded; decimals tells the caller how coarse that rounding
    // was.
    double ratio = 0;
    int decimals = 0;
};

// Returns nothing when no sentence matches, so that the caller can fail with the full output
// instead of working with a ratio of 0.
std::optional<PrintedRatio> printed_ratio(const std::string& out, const std::string& quantity)
{
    // The quantity must be followed directly by " of A ", which keeps "energy" from matching the
    // sentence on energy above idle. Group 2 is the whole number and group 3 its digits after the
    // point: "B uses 1.10× the energy of A " gives a ratio of 1.1 with 2 decimals. The quantity
    // goes into the pattern unescaped, so it must be plain text.
    const std::regex sentence("B (uses|takes) ([0-9]+\\.([0-9]+))\u00d7 the " + quantity +
                              " of A ");
    std::smatch match;
    if (!std::regex_search(out, match, sentence)) {
        return std::nullopt;
    }
    return PrintedRatio{std::stod(match[2]), static_cast<int>(match[3].length())};
}

// A series that a failed run stopped: its two counted runs are compared, not the run that stopped
// it, which took five times as long and so would move the ratio far from theirs.
TEST(Compare, ComparesTheRunsASeriesOfTheShippedWattrunCounted)
{
    const Scratch scratch;
    // Series A runs to its end, so its three runs all count and give the base of both ratios.
    const Result a = test::run_wattrun(scratch, Launch({"-q", "-r", "3", "-i", "20", "-o", "a.csv",
                                                        "-j", "a.json", "sleep", "0.1"}));
    ASSERT_EQ(a.status, 0) << a.err;
    // B's third run takes 0.5 s and fails, which stops the series (and wattrun ends with 1).
    const Result b = test::run_wattrun(
        scratch, Launch({"-q", "-r", "3", "-i", "20", "-o", "b.csv", "-j", "b.json", "sh", "-c",
                         "echo >> runs; if [ $(wc -l < runs) -ge 3 ]; then sleep 0.5; exit 1; fi; "
                         "sleep 0.1"}));
    ASSERT_EQ(b.status, 1) << b.err;
    const json result_a = json::parse(scratch.read("a.json"));
    const json result_b = json::parse(scratch.read("b.json"));
    // The failed run must be recorded as well: without it the means with and without the stopping
    // run would be the same and the check below would prove nothing.
    ASSERT_EQ(result_b["runs"].size(), 3U);
    ASSERT_EQ(result_b["statistics"]["stopped_by"], "failure");

    const Result compared = run_compare(scratch, {"a.json", "b.json"});
    EXPECT_EQ(compared.status, 0);
    EXPECT_EQ(compared.err,
              "wattrun-compare: warning: b.json is an incomplete series (2 of 3 runs counted; a "
              "failed run stopped it): only its counted runs are compared\n");
    EXPECT_TRUE(compared.out.starts_with("A: 3 runs, ")) << compared.out;
    EXPECT_NE(compared.out.find("\nB: 2 runs, "), std::string::npos) << compared.out;
    // Takes the printed energy and time ratios in turn, each with the function that reads the same
    // figure from the JSON. Both functions have the same type, which lets the two pairs form one
    // list.
    for (const auto& [quantity, figure] :
         {std::pair{"energy", &package_energy_j}, std::pair{"time", &time_s}}) {
        SCOPED_TRACE(quantity);
        const double counted_ratio =
            mean_of(result_b, figure, true) / mean_of(result_a, figure, true);
        // The ratio wattrun-compare would print if it also took in B's failed run; A has no such
        // run, so its mean is the same in both.
        const double with_stopped_ratio =
            mean_of(result_b, figure, false) / mean_of(result_a, figure, true);
        // Makes sure the two ratios are far enough apart to tell which was printed. For times of
        // about 0.1, 0.1 and 0.5 s, B's mean goes from 0.1 to about 0.23 s, over twice the counted
        // ratio and well past the factor of 1.5.
        ASSERT_GT(with_stopped_ratio, 1.5 * counted_ratio);
        const std::optional<PrintedRatio> printed = printed_ratio(compared.out, quantity);
        ASSERT_TRUE(printed) << compared.out;
        // Allows half a unit of the last printed digit, the most that rounding can move the value:
        // 0.005 for two decimals. The 1e-9 covers floating-point error when the exact ratio lies
        // right at that limit.
        EXPECT_NEAR(printed->ratio, counted_ratio, 0.5 * std::pow(10.0, -printed->decimals) + 1e-9)
            << compared.out;
    }
}

// Measured without -r, the result is accepted as a valid document and then refused for holding too
// few runs, not for its layout. The good series is given as A, so the message can only be about
// single.json.
TEST(Compare, ASingleRunOfTheShippedWattrunIsOneRun)
{
    const Scratch scratch;
    const Result single =
        test::run_wattrun(scratch, Launch({"-q", "-j", "single.json", "sleep", "0.05"}));
    ASSERT_EQ(single.status, 0) << single.err;
    scratch.write("a.json", result_of(energies_a, times_a).dump());
    const Result result = run_compare(scratch, {"a.json", "single.json"});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err,
              "wattrun-compare: single.json holds 1 run, and a comparison needs at least 2 "
              "(measure with wattrun -r N -j single.json COMMAND)\n");
    EXPECT_EQ(result.out, "");
}

// One command line and all that must come of it. Status 1 goes with files that cannot be used and
// 64 with a wrong command line, whose message is followed by the usage line.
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
    // Valid JSON, but not an object, so it gets past the parser and must be refused for lacking
    // the two version fields.
    scratch.write("array.json", "[1, 2, 3]");
    // Builds the older layout of a single run: schema version 1, no runs list, and the time at the
    // top level. Its statistics still hold counts of 0, yet the expected message speaks only of
    // the 1 run.
    json single = result_of({}, {});
    single.erase("runs");
    single["schema_version"] = 1;
    single["time_s"] = 1.0;
    scratch.write("single.json", single.dump());
    // Holds two runs in all, a warm-up and a counted one; the expected "holds 1 run" shows that
    // the warm-up does not help to reach the minimum of 2.
    scratch.write("one.json", result_of({100}, {1.0}).dump());
    json newer = result_of(energies_a, times_a);
    newer["schema_version"] = 3;
    scratch.write("newer.json", newer.dump());
    json no_time = result_of(energies_a, times_a);
    // The fourth entry, counting the warm-up, which is why the message says run 4.
    no_time["runs"][3].erase("time_s");
    scratch.write("no-time.json", no_time.dump());
    json not_a_list = result_of(energies_a, times_a);
    not_a_list["runs"] = "many";
    scratch.write("not-a-list.json", not_a_list.dump());
    // A directory exists under the given name, so the error must be "Is a directory" and not the
    // one for a missing file.
    std::filesystem::create_directory(scratch.path("adir"));

    // The bad file stands as A in some cases and as B in others, always beside a good a.json, so
    // each message has one possible cause. The cases with an unknown option also name two files,
    // so that the number of results is not a second error.
    const ErrorCase cases[] = {
        {"missing A",
         {"missing.json", "a.json"},
         1,
         "wattrun-compare: cannot read missing.json: No such file or directory\n"},
        {"missing B",
         {"a.json", "missing.json"},
         1,
         "wattrun-compare: cannot read missing.json: No such file or directory\n"},
        {"a directory",
         {"adir", "a.json"},
         1,
         "wattrun-compare: cannot read adir: Is a directory\n"},
        {"not JSON",
         {"a.json", "garbage.json"},
         1,
         "wattrun-compare: garbage.json is not a wattrun result: it is not JSON\n"},
        {"JSON, not a result",
         {"array.json", "a.json"},
         1,
         "wattrun-compare: array.json is not a wattrun result: it has no wattrun_version and "
         "schema_version\n"},
        {"a newer layout",
         {"a.json", "newer.json"},
         1,
         "wattrun-compare: newer.json is a result of schema version 3, newer than this "
         "wattrun-compare reads (2)\n"},
        {"a single run, without -r",
         {"single.json", "a.json"},
         1,
         "wattrun-compare: single.json holds 1 run, and a comparison needs at least 2 (measure "
         "with wattrun -r N -j single.json COMMAND)\n"},
        {"one counted run after a warm-up",
         {"a.json", "one.json"},
         1,
         "wattrun-compare: one.json holds 1 run, and a comparison needs at least 2 (measure with "
         "wattrun -r N -j one.json COMMAND)\n"},
        {"a run without its time",
         {"no-time.json", "a.json"},
         1,
         "wattrun-compare: no-time.json is not a wattrun result: run 4 has no time_s\n"},
        {"runs that are not a list",
         {"not-a-list.json", "a.json"},
         1,
         "wattrun-compare: not-a-list.json is not a wattrun result: its runs are not a list\n"},
        {"nothing to compare",
         {},
         64,
         "wattrun-compare: expected two results, A.json and B.json; got 0\n" + usage},
        {"one result",
         {"a.json"},
         64,
         "wattrun-compare: expected two results, A.json and B.json; got 1\n" + usage},
        {"three results",
         {"a.json", "a.json", "a.json"},
         64,
         "wattrun-compare: expected two results, A.json and B.json; got 3\n" + usage},
        {"an unknown option",
         {"-r", "a.json", "a.json"},
         64,
         "wattrun-compare: unknown option '-r'\n" + usage},
        {"an unknown long option",
         {"--baseline=2", "a.json", "a.json"},
         64,
         "wattrun-compare: unknown option '--baseline=2'\n" + usage},
    };
    for (const ErrorCase& c : cases) {
        SCOPED_TRACE(c.name);
        const Result result = run_compare(scratch, c.args);
        EXPECT_EQ(result.status, c.status);
        // Compares all of standard error, so an extra warning or a second message also fails the
        // case.
        EXPECT_EQ(result.err, c.err);
        EXPECT_EQ(result.out, "");
    }
}

// A good result made bad in one place, and all that wattrun-compare then says: the file and the
// field, with status 1, whether it is A or B.
struct BadDocument {
    const char* name;
    // A function rather than a finished text, so the document is built only when its case comes
    // up, inside the trace that names the case.
    std::function<std::string()> text;
    std::string message;  // after "wattrun-compare: bad.json "
};

// The good result with one change.
std::function<std::string()> changed(const std::function<void(json&)>& change)
{
    // Captures the change by value because the returned function is called long after the
    // argument, often a temporary lambda, is gone. Each call starts from a newly built result, so
    // no change carries over to another case.
    return [change] {
        json document = result_of(energies_b, times_b);
        change(document);
        return document.dump();
    };
}

// The good result with a number too large for a double where `sentinel` is.
std::function<std::string()> overflowing(const std::function<void(json&)>& put_sentinel,
                                         const std::string& number)
{
    // A json value cannot hold such a number, as a double would become infinite and be written as
    // null. So put_sentinel stores 123456.75 where the number belongs, and the written text is
    // edited: "time_s":123456.75 becomes "time_s":1e400.
    return [put_sentinel, number] {
        json document = result_of(energies_b, times_b);
        put_sentinel(document);
        std::string text = document.dump();
        // Must be the exact text that dump() gives for the value put_sentinel stores. 123456.75
        // has an exact binary form and occurs nowhere else in the result, so the first match is
        // the right place.
        const std::string sentinel = "123456.75";
        // If put_sentinel stored another value, find() would return npos and replace() would throw
        // std::out_of_range, so the test cannot go on with an unchanged document.
        return text.replace(text.find(sentinel), sentinel.size(), number);
    };
}

TEST(Compare, NamesTheFieldOfABadDocument)
{
    const std::string not_a_result = "is not a wattrun result: ";
    // Each case breaks one thing in a result that is otherwise good. A number, null or boolean of
    // the wrong kind is quoted in the message, while a string or an array is named only by its
    // type. The warm-up is checked like any other run: a fault in runs[0] is reported as run 1.
    const BadDocument documents[] = {
        // A field of the wrong type.
        {"a version that is a string", changed([](json& d) { d["schema_version"] = "2"; }),
         not_a_result + "its schema_version is a string, not an integer"},
        {"a version with a fraction", changed([](json& d) { d["schema_version"] = 2.5; }),
         not_a_result + "its schema_version is 2.5, not an integer"},
        {"wattrun's version a number", changed([](json& d) { d["wattrun_version"] = 1; }),
         not_a_result + "its wattrun_version is 1, not a string"},
        {"a processor that is a string", changed([](json& d) { d["processor"] = "x86"; }),
         not_a_result + "its processor is a string, not an object"},
        {"a vendor that is a number", changed([](json& d) { d["processor"]["vendor"] = 5; }),
         not_a_result + "its processor.vendor is 5, not a string or null"},
        {"a family that is a string", changed([](json& d) { d["processor"]["family"] = "6"; }),
         not_a_result + "its processor.family is a string, not an integer or null"},
        {"a model with a fraction", changed([](json& d) { d["processor"]["model"] = 42.5; }),
         not_a_result + "its processor.model is 42.5, not an integer or null"},
        {"a model name that is true", changed([](json& d) { d["processor"]["model_name"] = true; }),
         not_a_result + "its processor.model_name is true, not a string or null"},
        {"a run that is a number", changed([](json& d) { d["runs"][2] = 7; }),
         not_a_result + "run 3 is 7, not an object"},
        {"counted that is a string", changed([](json& d) { d["runs"][2]["counted"] = "true"; }),
         not_a_result + "run 3's counted is a string, not a boolean"},
        {"counted that is a number", changed([](json& d) { d["runs"][0]["counted"] = 0; }),
         not_a_result + "run 1's counted is 0, not a boolean"},
        {"a time that is a string", changed([](json& d) { d["runs"][2]["time_s"] = "1.0"; }),
         not_a_result + "run 3's time_s is a string, not a finite number"},
        {"a total that is an array",
         changed([](json& d) { d["runs"][2]["total"] = json::array(); }),
         not_a_result + "run 3's total is an array, not an object"},
        {"an energy that is null",
         changed([](json& d) { d["runs"][2]["total"]["package"]["energy_j"] = nullptr; }),
         not_a_result + "run 3's total.package.energy_j is null, not a finite number"},
        {"an energy above idle that is a string",
         changed([](json& d) { d["runs"][2]["energy_above_idle_j"] = "80"; }),
         not_a_result + "run 3's energy_above_idle_j is a string, not a finite number or null"},
        {"statistics that are a string", changed([](json& d) { d["statistics"] = "none"; }),
         not_a_result + "its statistics is a string, not an object"},
        {"no runs planned", changed([](json& d) { d["statistics"]["runs_planned"] = 0; }),
         not_a_result + "its statistics.runs_planned is 0, not an integer of 1 or more"},
        {"a negative count", changed([](json& d) { d["statistics"]["runs_counted"] = -5; }),
         not_a_result + "its statistics.runs_counted is -5, not an integer of 0 or more"},
        {"complete that is a string", changed([](json& d) { d["statistics"]["complete"] = "yes"; }),
         not_a_result + "its statistics.complete is a string, not a boolean"},
        {"stopped by false", changed([](json& d) { d["statistics"]["stopped_by"] = false; }),
         not_a_result + "its statistics.stopped_by is false, not a string or null"},
        {"a signal that is a number", changed([](json& d) { d["statistics"]["signal"] = 2; }),
         not_a_result + "its statistics.signal is 2, not a string or null"},
        // A number that is not finite: the JSON is valid, the number does not fit a double.
        {"a run's time of 1e400",
         overflowing([](json& d) { d["runs"][2]["time_s"] = 123456.75; }, "1e400"),
         not_a_result + "run 3's time_s is 1e400, not a finite number"},
        {"a field not read of -1e400",
         overflowing(
             [](json& d) { d["runs"][4]["total"]["package"]["average_power_w"] = 123456.75; },
             "-1e400"),
         not_a_result + "run 5's total.package.average_power_w is -1e400, not a finite number"},
        {"an overflow in another list",
         overflowing(
             [](json& d) {
                 // result_of writes no packages field, so this shows that numbers are checked
                 // throughout the document, not just in the fields a comparison uses. The index in
                 // this message counts from 0, unlike the run numbers. 2e308 is just past the
                 // largest double, about 1.8e308.
                 d["packages"] = {{{"id", 0}}, {{"id", 1}, {"energy_j", 123456.75}}};
             },
             "2e308"),
         not_a_result + "its packages[1].energy_j is 2e308, not a finite number"},
        // A version this reader does not know.
        {"version 0", changed([](json& d) { d["schema_version"] = 0; }),
         "is a result of schema version 0, which no wattrun writes (this wattrun-compare reads "
         "versions 1 to 2)"},
        {"version -1", changed([](json& d) { d["schema_version"] = -1; }),
         "is a result of schema version -1, which no wattrun writes (this wattrun-compare reads "
         "versions 1 to 2)"},
        {"the largest version",
         changed([](json& d) { d["schema_version"] = std::numeric_limits<std::uint64_t>::max(); }),
         "is a result of schema version 18446744073709551615, newer than this wattrun-compare "
         "reads (2)"},
        // A field that is missing.
        {"no wattrun version", changed([](json& d) { d.erase("wattrun_version"); }),
         not_a_result + "it has no wattrun_version and schema_version"},
        {"no runs in a series", changed([](json& d) { d.erase("runs"); }),
         not_a_result + "it has no runs"},
        {"no processor", changed([](json& d) { d.erase("processor"); }),
         not_a_result + "it has no processor.vendor"},
        {"a run without counted", changed([](json& d) { d["runs"][2].erase("counted"); }),
         not_a_result + "run 3 has no counted"},
        {"a run without its package",
         changed([](json& d) { d["runs"][2]["total"].erase("package"); }),
         not_a_result + "run 3 has no total.package.energy_j"},
        {"a run without its energy above idle",
         changed([](json& d) { d["runs"][2].erase("energy_above_idle_j"); }),
         not_a_result + "run 3 has no energy_above_idle_j"},
        {"no statistics", changed([](json& d) { d.erase("statistics"); }),
         not_a_result + "it has no statistics.runs_planned"},
        {"statistics without complete", changed([](json& d) { d["statistics"].erase("complete"); }),
         not_a_result + "it has no statistics.complete"},
        // Statistics of other runs than those counted.
        {"a count that is not the runs'",
         changed([](json& d) { d["statistics"]["runs_counted"] = 4; }),
         not_a_result + "its statistics.runs_counted is 4, but 5 of its runs are counted"},
        // Cut short.
        {"a result cut in half",
         [] {
             // Half of the text leaves the outer object unclosed, so the parser must refuse it
             // wherever the cut falls.
             const std::string text = result_of(energies_b, times_b).dump();
             return text.substr(0, text.size() / 2);
         },
         not_a_result + "it is not JSON"},
        {"an empty file", [] { return std::string(); }, not_a_result + "it is not JSON"},
    };
    const Scratch scratch;
    // The good file is written once, and bad.json is written again for each case, so the file
    // named in the message is the same throughout.
    scratch.write("good.json", result_of(energies_a, times_a).dump());
    for (const BadDocument& document : documents) {
        SCOPED_TRACE(document.name);
        scratch.write("bad.json", document.text());
        // Tries each bad document as B and then as A, expecting the same message both times. The
        // first element spells out its type so that the compiler can deduce the type of the list.
        for (const std::vector<std::string>& args :
             {std::vector<std::string>{"good.json", "bad.json"}, {"bad.json", "good.json"}}) {
            const Result result = run_compare(scratch, args);
            EXPECT_EQ(result.status, 1);
            // Exact equality means one line and no more: the first fault ends the run, with no
            // warning or usage text beside it.
            EXPECT_EQ(result.err, "wattrun-compare: bad.json " + document.message + "\n");
            EXPECT_EQ(result.out, "");
        }
    }
}

TEST(Compare, HelpAndVersion)
{
    const Scratch scratch;
    const Result help = run_compare(scratch, {"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_TRUE(help.out.starts_with("usage: wattrun-compare A.json B.json\n")) << help.out;
    // The spaces after 0 and 64 are part of the check, so the two statuses must line up in one
    // column of the help text.
    EXPECT_NE(help.out.find("\nExit status:\n  0     "), std::string::npos) << help.out;
    EXPECT_NE(help.out.find("\n  64    "), std::string::npos) << help.out;
    const Result version = run_compare(scratch, {"--version"});
    EXPECT_EQ(version.status, 0);
    // WATTRUN_VERSION is joined to its neighbours at compile time, so it has to be a string
    // literal. It has no tie to the wattrun_version that result_of writes.
    EXPECT_EQ(version.out, "wattrun-compare " WATTRUN_VERSION "\n");
}

}  // namespace
