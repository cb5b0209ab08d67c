// Energy in CI, end to end through the shipped binary and the simulated device: each export
// (--export-FORMAT=FILE) read back as its consumer reads it, with the figures of the JSON result
// written beside it; --name; the three answers of --unmeasurable on a machine where no energy
// source works; and the wrong command lines.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "harness.h"
#include "openmetrics.h"

namespace {

using nlohmann::json;
using test::Launch;
using test::Result;
using test::Scratch;
using Settings = std::map<std::string, std::string>;

// The counters vary from run to run, so that a series has a spread and an interval.
const Settings varying = {
    {"FAKE_MSR_JITTER", "0.03"}, {"FAKE_MSR_JITTER_MS", "100"}, {"FAKE_MSR_SEED", "1"}};

using test::scratch_files::files_in;

json json_in(const Scratch& scratch, const std::string& name)
{
    // With exceptions turned off, text that is not JSON gives a discarded value instead of a parse
    // error thrown from the middle of a test.
    return json::parse(scratch.read(name), nullptr, false);
}

// Equal to the six significant digits that %g prints.
::testing::AssertionResult same_to_six_digits(const std::string& printed, double value)
{
    const double read = std::stod(printed);
    // Rounding to six significant digits moves a value by at most half a unit of the sixth digit,
    // which is relatively largest when the first digit is 1: 0.5 in 100000, or 5e-6. So 1.234565
    // printed as 1.23457 is off by 5e-6, within the 6.2e-6 allowed. The tiny constant keeps the
    // limit above zero for a value of 0.
    if (std::fabs(read - value) <= 5e-6 * std::fabs(value) + 1e-300) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure()
           << "'" << printed << "' is not " << value << " to six digits";
}

// A quantity of the exports and the JSON result's statistic it comes from.
struct Quantity {
    const char* statistic;  // in the JSON result's statistics
    const char* title;      // github-benchmark's name and the Markdown row
    const char* unit;
    const char* measure;  // Bencher's
    const char* metric;   // OpenMetrics' family
    const char* label;    // its quantity label
};

// These are positional initialisers, so their order must follow the fields of Quantity. The two
// titles and the measure names are what the consumers key on, and they differ in spelling: "energy
// above idle" against "energy-above-idle".
const Quantity energy = {"energy_j", "energy", "J", "energy", "wattrun_energy_joules", "energy"};
const Quantity power = {"average_power_w", "average power",       "W",
                        "power",           "wattrun_power_watts", "average_power"};
const Quantity time_taken = {"time_s", "time", "s", "time", "wattrun_time_seconds", "time"};
// Shares its OpenMetrics family with energy, since both are in joules; the quantity label alone
// tells their samples apart.
const Quantity above_idle = {"energy_above_idle_j", "energy above idle",     "J",
                             "energy-above-idle",   "wattrun_energy_joules", "energy_above_idle"};

// --- Each format against its consumer, and against the JSON result --------------------------

struct Series {
    // Becomes the last part of the test's name, so it must be unique and hold nothing but letters,
    // digits and underscores.
    const char* name;
    std::vector<std::string> options;
    // The counted runs, without the warm-up.
    std::size_t runs;
    // In the order in which the github-benchmark entries and the Markdown rows are expected, since
    // both are compared by index.
    std::vector<Quantity> quantities;
};

// GoogleTest finds this overload by the argument's namespace and prints the name; without it a
// failure would show the raw bytes of the struct.
void PrintTo(const Series& series, std::ostream* out)
{
    *out << series.name;
}

// The baseline is what adds the fourth quantity, the energy above idle. The array must stand above
// the instantiation of the suite, which reads it.
const Series series_cases[] = {
    {"SeriesWithBaseline",
     {"-r", "3", "--warmup=1", "-b", "0.2"},
     3,
     {energy, power, time_taken, above_idle}},
    // One run has no spread: no interval and no standard deviation anywhere.
    {"SingleRun", {}, 1, {energy, power, time_taken}},
};

// Must stay equal to the last two arguments that SetUp passes, joined by a space.
const char* const benchmark = "sleep 0.15";  // the command line, the default name

// One run of wattrun with -j and every export at once; the tests compare each with the result.
class EveryFormat : public ::testing::TestWithParam<Series> {
protected:
    // Runs again for each test and series, so the four tests over two series make eight runs of
    // wattrun. A test must therefore compare an export only with the result_ of its own run, never
    // with figures from another test.
    void SetUp() override
    {
        std::vector<std::string> args = GetParam().options;
        // The series' options come first and the command last, because what follows the command's
        // name belongs to the command.
        for (const char* option : {"-q", "-j", "r.json", "--export-github-benchmark=github.json",
                                   "--export-bmf=bmf.json", "--export-markdown=summary.md",
                                   "--export-openmetrics=metrics.txt", "sleep", "0.15"}) {
            args.emplace_back(option);
        }
        const Result result = run_wattrun(scratch_, Launch{args, varying});
        ASSERT_EQ(result.status, 0) << result.err;
        ASSERT_EQ(result.err, "");
        // Each written as -j is: renamed into place, no temporary file left.
        for (const std::string& name : files_in(scratch_)) {
            EXPECT_FALSE(name.starts_with('.')) << name;
        }
        for (const char* name : {"bmf.json", "github.json", "metrics.txt", "summary.md"}) {
            EXPECT_TRUE(scratch_.exists(name)) << name;
        }
        result_ = json_in(scratch_, "r.json");
        // Checked here so that a series of the wrong length stops the test before its figures are
        // compared: with -r 3 and one warm-up the count must be 3, not 4.
        ASSERT_EQ(result_["statistics"]["runs_counted"], GetParam().runs);
    }

    [[nodiscard]] const json& statistic(const Quantity& quantity) const
    {
        // A const lookup in nlohmann::json adds nothing for a missing key and requires the key to
        // exist, so the statistic's name must be one the result holds. A value that could not be
        // computed is there as null. The reference points into result_ and lives as long as the
        // fixture.
        return result_["statistics"][quantity.statistic];
    }

    [[nodiscard]] bool one_run() const { return GetParam().runs == 1; }

    Scratch scratch_;
    json result_;
};

TEST_P(EveryFormat, GithubBenchmarkHasAnEntryPerQuantityWithTheMeanAndTheIntervalsHalfWidth)
{
    ASSERT_TRUE(test::matches_the_schema(GITHUB_BENCHMARK_SCHEMA, scratch_.path("github.json")));
    const json entries = json_in(scratch_, "github.json");
    // Fatal, because the loop uses the entry's index to pick the quantity.
    ASSERT_EQ(entries.size(), GetParam().quantities.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const Quantity& quantity = GetParam().quantities[i];
        SCOPED_TRACE(quantity.title);
        const json& entry = entries[i];
        const json& figures = statistic(quantity);
        EXPECT_EQ(entry["name"], std::string(benchmark) + " (" + quantity.title + ")");
        EXPECT_EQ(entry["unit"], quantity.unit);
        // Compared exactly, not to six digits: both files are JSON and must carry the same double.
        EXPECT_EQ(entry["value"].get<double>(), figures["mean"].get<double>());
        const std::string extra = entry["extra"];
        if (one_run()) {
            EXPECT_FALSE(entry.contains("range"));
            EXPECT_EQ(extra, "1 run, no interval, source msr");
            continue;
        }
        // The range is a single number, half the width of the interval: bounds of 5.8 and 6.2 J
        // would give "± 0.2". The prefix is measured as a string because the sign takes two bytes
        // in UTF-8.
        const std::string range = entry["range"];
        ASSERT_TRUE(range.starts_with("\u00b1 ")) << range;
        EXPECT_TRUE(same_to_six_digits(
            range.substr(std::string("\u00b1 ").size()),
            (figures["ci95_high"].get<double>() - figures["ci95_low"].get<double>()) / 2));
        std::smatch parts;
        // The match holds iterators into the searched string, so extra has to be a named string
        // that outlives parts.
        ASSERT_TRUE(std::regex_match(
            extra, parts,
            std::regex("3 runs, sd (\\S+) " + std::string(quantity.unit) + ", source msr")))
            << extra;
        EXPECT_TRUE(
            same_to_six_digits(parts[1].str(), figures["standard_deviation"].get<double>()));
    }
}

TEST_P(EveryFormat, BencherMetricFormatHasAMeasurePerQuantityWithTheIntervalsBounds)
{
    ASSERT_TRUE(test::matches_the_schema(BMF_SCHEMA, scratch_.path("bmf.json")));
    const json document = json_in(scratch_, "bmf.json");
    ASSERT_EQ(document.size(), 1U);
    const json& measures = document[benchmark];
    // With the count fixed, finding each expected measure by name below also rules out an
    // unexpected one. The order of the measures does not matter here.
    ASSERT_EQ(measures.size(), GetParam().quantities.size()) << document;
    for (const Quantity& quantity : GetParam().quantities) {
        SCOPED_TRACE(quantity.measure);
        const json& measure = measures[quantity.measure];
        const json& figures = statistic(quantity);
        EXPECT_EQ(measure["value"].get<double>(), figures["mean"].get<double>());
        if (one_run()) {
            // The value stands alone: the bounds are left out, not written as null or as copies of
            // the mean.
            EXPECT_EQ(measure.size(), 1U) << measure;
        } else {
            EXPECT_EQ(measure["lower_value"].get<double>(), figures["ci95_low"].get<double>());
            EXPECT_EQ(measure["upper_value"].get<double>(), figures["ci95_high"].get<double>());
        }
    }
}

using test::openmetrics_families;

// Used twice: as keys of the JSON result's statistics and as values of the OpenMetrics statistic
// label.
const char* const statistic_names[] = {"mean", "standard_deviation", "min",
                                       "max",  "ci95_low",           "ci95_high"};

// Compares in both directions. The samples are first gathered by family and labels, then each
// statistic of the result that is not null is looked up among them, and at last the counts per
// family show that nothing else was exported.
TEST_P(EveryFormat, OpenMetricsReadsBackWithAGaugePerUnitAndASamplePerStatistic)
{
    const json families = openmetrics_families(scratch_.path("metrics.txt"));
    if (families == "skip") {
        GTEST_SKIP() << "python3-prometheus-client is not installed";
    }
    // Whatever else the reader returned in place of the families is printed with the failure.
    ASSERT_TRUE(families.is_array()) << families;
    // Every sample of a family, by "quantity statistic".
    std::map<std::string, std::map<std::string, double>> samples;
    std::vector<std::string> names;
    for (const json& family : families) {
        names.push_back(family["name"]);
        EXPECT_EQ(family["type"], "gauge");
        for (const json& sample : family["samples"]) {
            EXPECT_EQ(sample["name"], family["name"]);
            EXPECT_EQ(sample["labels"]["benchmark"], benchmark);
            // The number of runs belongs to no quantity and has no statistic, so it is stored
            // under a key of its own before the code below reads those two labels.
            if (family["name"] == "wattrun_runs") {
                samples["wattrun_runs"]["runs"] = sample["value"].get<double>();
                continue;
            }
            const std::string key = sample["labels"]["quantity"].get<std::string>() + " " +
                                    sample["labels"]["statistic"].get<std::string>();
            // The three are benchmark, quantity and statistic.
            EXPECT_EQ(sample["labels"].size(), 3U) << sample;
            // emplace refuses a key that is already there, so two samples with the same labels
            // fail here instead of one hiding the other.
            EXPECT_TRUE(samples[family["name"].get<std::string>()]
                            .emplace(key, sample["value"].get<double>())
                            .second)
                << key;
        }
    }
    // The order is part of the expectation, and the unit checks below rely on it for their
    // indices.
    EXPECT_EQ(names, (std::vector<std::string>{"wattrun_energy_joules", "wattrun_power_watts",
                                               "wattrun_time_seconds", "wattrun_runs"}));
    EXPECT_EQ(families[0]["unit"], "joules");
    EXPECT_EQ(families[1]["unit"], "watts");
    EXPECT_EQ(families[2]["unit"], "seconds");
    std::map<std::string, std::size_t> expected_samples;
    for (const Quantity& quantity : GetParam().quantities) {
        for (const char* name : statistic_names) {
            const json& value = statistic(quantity)[name];
            if (value.is_null()) {
                continue;  // a single run's spread: no sample, never a NaN
            }
            // Counted by family, not by quantity. With a baseline the joules family gets two
            // quantities of six statistics, 12 samples, and the watts and seconds families 6 each.
            // A single run leaves mean, min and max, so 3 in each of the three.
            ++expected_samples[quantity.metric];
            const std::string key = std::string(quantity.label) + " " + name;
            // Must come before the lookup on the next line: operator[] would insert a missing key
            // with the value 0 and so spoil the count compared at the end.
            ASSERT_EQ(samples[quantity.metric].count(key), 1U) << key;
            EXPECT_EQ(samples[quantity.metric][key], value.get<double>()) << key;
        }
    }
    for (const auto& [metric, count] : expected_samples) {
        // A sample written for a null statistic, such as a NaN, would make the family larger than
        // expected and fail here.
        EXPECT_EQ(samples[metric].size(), count) << metric;
    }
    EXPECT_EQ(samples["wattrun_runs"]["runs"], static_cast<double>(GetParam().runs));
    // OpenMetrics requires this marker at the very end; a reader takes a text without it as
    // truncated. The leading line end shows that it has a line to itself.
    EXPECT_TRUE(scratch_.read("metrics.txt").ends_with("\n# EOF\n"));
}

std::vector<std::string> lines_of(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    // A line end at the close of the text adds no empty line, while one in the middle is kept:
    // "a\n\nb\n" gives "a", "" and "b".
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

// The cells of a table row "| a | b |".
std::vector<std::string> cells_of(const std::string& row)
{
    std::vector<std::string> cells;
    // A line that is not a table row gives no cells, which the caller's check for six cells turns
    // into a failure.
    if (!row.starts_with("| ") || !row.ends_with(" |")) {
        return cells;
    }
    // Takes two characters off each end. "| a | b |" has 9 characters, so 5 are kept, "a | b"; the
    // separator is found at 1, the first cell is "a", and the next one starts at 4.
    const std::string inner = row.substr(2, row.size() - 4);
    std::size_t start = 0;
    for (std::size_t bar = inner.find(" | "); bar != std::string::npos;
         bar = inner.find(" | ", start)) {
        cells.push_back(inner.substr(start, bar - start));
        start = bar + 3;
    }
    // No separator follows the last cell, so the loop leaves it over. A row with a single cell
    // gets here directly.
    cells.push_back(inner.substr(start));
    return cells;
}

TEST_P(EveryFormat, MarkdownHasAHeadingATableRowPerQuantityAndHowItWasMeasured)
{
    const std::vector<std::string> lines = lines_of(scratch_.read("summary.md"));
    const std::size_t quantities = GetParam().quantities.size();
    // Four lines of heading, blank, column names and alignment, then the rows, then a blank and
    // the closing sentence: 10 lines with a baseline and 9 for the single run. Fatal, because the
    // lines are indexed from here on.
    ASSERT_EQ(lines.size(), 4 + quantities + 2) << scratch_.read("summary.md");
    EXPECT_EQ(lines[0], "### Energy: sleep 0.15");
    EXPECT_EQ(lines[1], "");
    EXPECT_EQ(lines[2], "| quantity | mean | 95% CI of the mean | sd | min | max |");
    EXPECT_EQ(lines[3], "|:--|--:|--:|--:|--:|--:|");
    for (std::size_t i = 0; i < quantities; ++i) {
        const Quantity& quantity = GetParam().quantities[i];
        SCOPED_TRACE(quantity.title);
        const std::vector<std::string> cells = cells_of(lines[4 + i]);
        ASSERT_EQ(cells.size(), 6U) << lines[4 + i];
        const json& figures = statistic(quantity);
        EXPECT_EQ(cells[0], std::string(quantity.title) + " (" + quantity.unit + ")");
        EXPECT_TRUE(same_to_six_digits(cells[1], figures["mean"].get<double>()));
        EXPECT_TRUE(same_to_six_digits(cells[4], figures["min"].get<double>()));
        EXPECT_TRUE(same_to_six_digits(cells[5], figures["max"].get<double>()));
        if (one_run()) {
            // An en dash fills the interval and sd cells, so the row keeps its six columns. The
            // min and max of a single run are still numbers and were checked above.
            EXPECT_EQ(cells[2], "\u2013");
            EXPECT_EQ(cells[3], "\u2013");
            continue;
        }
        // The interval is written as "low to high" in one cell; the separator's four characters
        // are skipped to reach the upper bound.
        const std::size_t to = cells[2].find(" to ");
        ASSERT_NE(to, std::string::npos) << cells[2];
        EXPECT_TRUE(same_to_six_digits(cells[2].substr(0, to), figures["ci95_low"].get<double>()));
        EXPECT_TRUE(
            same_to_six_digits(cells[2].substr(to + 4), figures["ci95_high"].get<double>()));
        EXPECT_TRUE(same_to_six_digits(cells[3], figures["standard_deviation"].get<double>()));
    }
    EXPECT_EQ(lines[4 + quantities], "");
    const std::string& how = lines.back();
    if (one_run()) {
        EXPECT_EQ(how,
                  "1 run (one run has no spread: no interval and no sd), read from msr on "
                  "Simulated RAPL processor.");
    } else {
        std::smatch parts;
        ASSERT_TRUE(
            std::regex_match(how, parts,
                             std::regex("3 runs after 1 warm-up, read from msr on Simulated "
                                        "RAPL processor; idle power before the runs (\\S+) "
                                        "W\\.")))
            << how;
        // The idle power is part of the sentence only when a baseline was taken, so it is compared
        // with the result's baseline and not with a statistic.
        EXPECT_TRUE(
            same_to_six_digits(parts[1].str(), result_["baseline"]["idle_power_w"].get<double>()));
    }
}

INSTANTIATE_TEST_SUITE_P(Series, EveryFormat, ::testing::ValuesIn(series_cases),
                         [](const auto& test_info) { return std::string(test_info.param.name); });

// --- The benchmark's name -------------------------------------------------------------------

TEST(Name, NamesTheBenchmarkInEveryFormatAsWrittenWhateverItHolds)
{
    // Quotes and a backslash for OpenMetrics' label, Markdown's markup, a line end for both.
    const std::string name = "say \"hi\" | \\ $x *y* #\nnext";
    // Unlike the suite above, this needs a single run and no -j: the expected text is the name
    // itself, not a measured figure.
    Scratch scratch;
    const Result result = run_wattrun(
        scratch, Launch{{"-q", "--name=" + name, "--export-github-benchmark=github.json",
                         "--export-bmf=bmf.json", "--export-markdown=summary.md",
                         "--export-openmetrics=metrics.txt", "true"}});
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(json_in(scratch, "github.json")[0]["name"], name + " (energy)");
    // Reading the JSON undoes its escapes, so the key must equal the raw name, line end included.
    EXPECT_TRUE(json_in(scratch, "bmf.json").contains(name));
    // A heading is one line, so the line end in the name becomes a space. The bar, backslash,
    // dollar, asterisks and hash each get a backslash, and the quotes stay as they are.
    EXPECT_EQ(lines_of(scratch.read("summary.md"))[0],
              "### Energy: say \"hi\" \\| \\\\ \\$x \\*y\\* \\# next");
    const json families = openmetrics_families(scratch.path("metrics.txt"));
    // Placed last, so that the other three formats are checked even where the Python client is
    // missing.
    if (families == "skip") {
        GTEST_SKIP() << "python3-prometheus-client is not installed";
    }
    for (const json& family : families) {
        for (const json& sample : family["samples"]) {
            EXPECT_EQ(sample["labels"]["benchmark"], name);
        }
    }
}

// --- What is not written, and what cannot be -------------------------------------------------

TEST(Exports, OfASeriesWithNoCountedRunAreNotWrittenAndEachOneSaysSo)
{
    // The first run fails and stops the series: the JSON result holds it, the exports nothing.
    Scratch scratch;
    const Result result =
        run_wattrun(scratch, Launch{{"-q", "-r", "2", "-j", "r.json", "--export-bmf=bmf.json",
                                     "--export-openmetrics=metrics.txt", "sh", "-c", "exit 1"}});
    EXPECT_EQ(result.status, 1);
    // Only the end is compared, since the failed run is reported first. The lines follow the order
    // of the options.
    EXPECT_TRUE(
        result.err.ends_with("wattrun: not writing bmf.json: no run was counted\n"
                             "wattrun: not writing metrics.txt: no run was counted\n"))
        << result.err;
    // The trace of the first run and the result are left. With no r-2.csv, the second run of the
    // series never began.
    EXPECT_EQ(files_in(scratch), (std::vector<std::string>{"r-1.csv", "r.json"}));
}

TEST(Exports, ToAFileThatCannotBeWrittenStopBeforeTheCommandStarts)
{
    struct Case {
        std::string path;
        std::string reason;
    };
    // A parent directory that does not exist, and a target that exists but is a directory.
    const Case cases[] = {{"missing/summary.md", "No such file or directory"},
                          {".", "Is a directory"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        Scratch scratch;
        const Result result =
            run_wattrun(scratch, Launch{{"--export-bmf=bmf.json", "--export-markdown=" + c.path,
                                         "sh", "-c", "touch started"}});
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.err, "wattrun: cannot write " + c.path + ": " + c.reason + "\n");
        EXPECT_FALSE(scratch.exists("started"));
        // This destination could be written and comes first on the command line, yet it must not
        // appear: one bad destination stops the run before another export is created.
        EXPECT_FALSE(scratch.exists("bmf.json"));
    }
}

// --- --unmeasurable, on a machine where no source works ---------------------------------------

// No msr driver; perf and powercap refused to the simulated caller.
const Settings no_source = {{"FAKE_MSR_OPEN_ERRNO", "ENOENT"}};
const std::string msr_reason = "msr: /dev/cpu/0/msr: No such file or directory";
const std::string perf_reason =
    "perf: power events need CAP_PERFMON or kernel.perf_event_paranoid <= 0 (it is 2)";
const std::string powercap_reason =
    "powercap: /sys/class/powercap/intel-rapl:0/energy_uj: Permission denied (root only since "
    "Linux 5.10)";
// Joined in the order msr, perf, powercap. It is built while the program starts, from strings that
// are initialised in the order they are declared, so it has to stay below the three.
const std::string every_reason = msr_reason + "; " + perf_reason + "; " + powercap_reason;

std::vector<std::string> with(std::vector<std::string> options,
                              const std::vector<std::string>& command)
{
    // options is a copy, so shared lists such as every_file stay unchanged. The first list comes
    // first in the result, which keeps wattrun's options ahead of the command; nested calls join
    // several lists of options in the same way.
    options.insert(options.end(), command.begin(), command.end());
    return options;
}

const std::vector<std::string> every_file = {"-j", "r.json", "--export-bmf=bmf.json",
                                             "--export-markdown=summary.md"};

TEST(Unmeasurable, FailIsTheDefaultAndKeepsTheSourcesLinesAndStatus)
{
    const std::string lines =
        "rdmsr:open: No such file or directory\nTrying to open /dev/cpu/0/msr\n"
        "wattrun: the msr driver is not loaded: try 'sudo modprobe msr'\n" +
        perf_reason + "\n" + powercap_reason + "\n" +
        "wattrun: 'wattrun --probe' shows what each source needs on this machine\n";
    // The default and the spelled-out answer must give the same text, byte for byte.
    for (const std::vector<std::string>& options :
         {every_file, with({"--unmeasurable=fail"}, every_file)}) {
        Scratch scratch;
        const Result result =
            run_wattrun(scratch, Launch{with(options, {"sh", "-c", "touch started"}), no_source});
        EXPECT_EQ(result.status, 127);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, lines);
        // No trace either, and no "started": the command did not run.
        EXPECT_EQ(files_in(scratch), std::vector<std::string>{});
    }
}

TEST(Unmeasurable, SkipSaysWhyInOneLineAndEndsWith77WithoutRunningTheCommand)
{
    struct Case {
        const char* name;
        std::vector<std::string> options;
        Settings settings;
        std::string err;
    };
    // The cases vary what is asked for and what is broken. With --source=powercap the simulated
    // msr device works, and the run is still skipped: a source that was named is not replaced by
    // another. Where files were asked for, each gets a line after the reason, in the order of the
    // options.
    const Case cases[] = {
        {"every source",
         {"--unmeasurable=skip"},
         no_source,
         "wattrun: cannot measure here: " + every_reason + "\n"},
        {"each file asked for", with({"--unmeasurable=skip"}, every_file), no_source,
         "wattrun: cannot measure here: " + every_reason + "\n" +
             "wattrun: not writing r.json: nothing was measured\n"
             "wattrun: not writing bmf.json: nothing was measured\n"
             "wattrun: not writing summary.md: nothing was measured\n"},
        // A source named: only its reason.
        {"--source=powercap",
         {"--unmeasurable=skip", "--source=powercap"},
         {},
         "wattrun: cannot measure here: " + powercap_reason + "\n"},
        // A guest, or a server whose RAPL is behind TPMI: the msr device opens, its unit register
        // does not read.
        {"no RAPL behind the msr device",
         {"--unmeasurable=skip"},
         {{"FAKE_MSR_FAULT", "eio"}, {"FAKE_MSR_FAULT_REG", "0x606"}},
         "wattrun: cannot measure here: msr: /dev/cpu/0/msr: Input/output error at the unit "
         "register (no RAPL behind MSRs: a virtual machine, or a processor whose RAPL the kernel "
         "reaches through TPMI); " +
             perf_reason + "; " + powercap_reason + "\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Scratch scratch;
        const Result result = run_wattrun(
            scratch, Launch{with(c.options, {"sh", "-c", "touch started"}), c.settings});
        // 77 is the status that Automake's test driver, among others, counts as a skipped test.
        EXPECT_EQ(result.status, 77);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, c.err);
        EXPECT_EQ(files_in(scratch), std::vector<std::string>{});
    }
}

TEST(Unmeasurable, RunRunsTheCommandOnceUnmeasuredAndEndsWithItsExitCode)
{
    struct Case {
        const char* name;
        std::vector<std::string> command;
        // As a shell reports it: the command killed by SIGTERM, signal 15, gives 128 + 15 = 143.
        int status;
        std::string command_lines;  // what the command itself says on standard error
    };
    const Case cases[] = {
        {"exit code", {"sh", "-c", "echo ran >> started; exit 3"}, 3, ""},
        {"killed by a signal", {"sh", "-c", "echo ran >> started; kill -TERM $$"}, 128 + 15, ""},
        {"not found",
         {"no-such-command"},
         127,
         "execv failed with error 2 No such file or directory\n"
         "wattrun: cannot run 'no-such-command': no directory of PATH holds such a command\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Scratch scratch;
        // A series with a baseline asked for: with nothing to measure, the command runs once
        // and nothing waits for an idle machine (the baseline alone would take 10 s).
        const Result result = run_wattrun(
            scratch, Launch{with(with({"--unmeasurable=run", "-r", "3", "--warmup=1", "-b", "5"},
                                      every_file),
                                 c.command),
                            no_source});
        EXPECT_EQ(result.status, c.status);
        EXPECT_LT(result.wall_s, 5);
        EXPECT_EQ(result.out, "");
        // The command's own lines stand between the reason, given before it starts, and the
        // refusals, given after it ends. r.json is not among the refusals: the JSON result can say
        // that nothing was measured, and is written.
        EXPECT_EQ(result.err, "wattrun: cannot measure here: " + every_reason + "\n" +
                                  c.command_lines +
                                  "wattrun: not writing bmf.json: nothing was measured\n"
                                  "wattrun: not writing summary.md: nothing was measured\n");
        // The command appends, so a second run would leave "ran\nran\n". The command that was not
        // found leaves no file, which is read as an empty string here.
        EXPECT_EQ(scratch.exists("started") ? scratch.read("started") : "",
                  c.status == 127 ? "" : "ran\n");
        EXPECT_FALSE(scratch.exists("rapl.csv"));
        EXPECT_FALSE(scratch.exists("rapl-1.csv"));
        EXPECT_FALSE(scratch.exists("bmf.json"));
        EXPECT_FALSE(scratch.exists("summary.md"));

        ASSERT_TRUE(test::matches_the_schema(RESULT_SCHEMA, scratch.path("r.json")));
        const json document = json_in(scratch, "r.json");
        EXPECT_EQ(document["measured"], false);
        EXPECT_EQ(document["unmeasured_reason"], every_reason);
        EXPECT_EQ(document["exit_code"], c.status);
        EXPECT_EQ(document["command"], c.command);
        // The time needs no energy source and is still taken. It must be shorter than wall_s,
        // which the harness measured around the whole of wattrun.
        EXPECT_GT(document["time_s"].get<double>(), 0);
        EXPECT_LT(document["time_s"].get<double>(), result.wall_s);
        // Null and not 0, which would read as a measured energy of nothing.
        EXPECT_TRUE(document["total"]["package"]["energy_j"].is_null());
        EXPECT_TRUE(document["source"].is_null());
        EXPECT_TRUE(document["trace"].is_null());
        // An empty list in spite of -r 3, because no measured run took place.
        EXPECT_EQ(document["runs"], json::array());
        EXPECT_TRUE(document["statistics"].is_null());
        EXPECT_TRUE(document["baseline"].is_null());
    }
}

TEST(Unmeasurable, AnUnmeasuredResultIsRefusedByWattrunCompare)
{
    Scratch scratch;
    const Result run =
        run_wattrun(scratch, Launch{{"--unmeasurable=run", "-j", "u.json", "true"}, no_source});
    ASSERT_EQ(run.status, 0) << run.err;
    // The harness can start another program, so run_wattrun runs wattrun-compare here, without the
    // simulated device. The same file is given for both sides, and the complaint about it is
    // expected once.
    Launch compare{{"u.json", "u.json"}};
    compare.program = WATTRUN_COMPARE_BIN;
    compare.simulated_device = false;
    const Result result = run_wattrun(scratch, compare);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err,
              "wattrun-compare: u.json holds no measurement: its command ran "
              "unmeasured, because wattrun could not measure where it ran (" +
                  every_reason + ")\n");
}

TEST(Unmeasurable, ChangesNothingWhereASourceWorks)
{
    // The answers apply where nothing can be measured, so with a working device both must give an
    // ordinary run: the meter line, a summary, a trace and the files asked for.
    for (const char* answer : {"--unmeasurable=skip", "--unmeasurable=run"}) {
        SCOPED_TRACE(answer);
        Scratch scratch;
        const Result result = run_wattrun(
            scratch, Launch{{answer, "-j", "r.json", "--export-bmf=bmf.json", "sleep", "0.15"}});
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.err, "");
        EXPECT_TRUE(result.out.starts_with(test::meter_line));
        // The simulated package's 40 W, within the counters' 1 ms step over the run.
        EXPECT_NEAR(test::summary_of(result).power_w, 40, 0.03 * 40);
        EXPECT_EQ(json_in(scratch, "r.json")["measured"], true);
        EXPECT_EQ(files_in(scratch), (std::vector<std::string>{"bmf.json", "r.json", "rapl.csv"}));
    }
}

// --- Wrong command lines ----------------------------------------------------------------------

TEST(WrongCommandLine, OfTheExportsAndUnmeasurableNamesTheOptionAndEndsWith64)
{
    const std::string formats =
        "(the formats are --export-github-benchmark, --export-bmf, --export-markdown or "
        "--export-openmetrics)";
    struct Case {
        std::vector<std::string> options;
        std::string message;
    };
    // The first five are values or names that are wrong in themselves. The last three are clashes
    // between files: the message names the later option and the one it collides with. "rapl.csv"
    // is refused though no trace was named, since it is the default trace.
    const Case cases[] = {
        {{"--export-csv=a.csv"}, "unknown export format in '--export-csv' " + formats},
        {{"--export=a.json"}, "unknown export format in '--export' " + formats},
        {{"--export-bmf="}, "option --export-bmf needs a file name, not ''"},
        {{"--unmeasurable=maybe"}, "option --unmeasurable needs fail, skip or run, not 'maybe'"},
        {{"--name="}, "option --name needs a name, not ''"},
        {{"--export-bmf=rapl.csv"},
         "option --export-bmf needs a file other than the trace, not 'rapl.csv'"},
        {{"-j", "a.json", "--export-markdown=a.json"},
         "option --export-markdown needs a file other than that of --json (-j), not 'a.json'"},
        {{"--export-bmf=a", "--export-openmetrics=a"},
         "option --export-openmetrics needs a file other than that of --export-bmf, not 'a'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        Scratch scratch;
        const Result result =
            run_wattrun(scratch, Launch{with(c.options, {"sh", "-c", "touch started"})});
        // 64 is EX_USAGE in sysexits.h, which keeps a wrong command line apart from a failed
        // measurement.
        EXPECT_EQ(result.status, 64);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, "wattrun: " + c.message + "\n" + test::usage_line);
        // The options are refused before anything is created, so neither the command's file nor an
        // export with a valid name, such as 'a', is there.
        EXPECT_EQ(files_in(scratch), std::vector<std::string>{});
    }
}

}  // namespace
