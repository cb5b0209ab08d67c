// wattrun-compare's exports (--export-FORMAT=FILE, --name) from both forms, end to end on the
// simulated device: both sides as benchmarks with the figures of the comparison's own result,
// the ratio of B's energy to A's and the verdict, the OpenMetrics file through prometheus_client's
// parser, an export that cannot be written, --fail-on, and a comparison that never came to be.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cmath>
#include <cstdio>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "harness.h"
#include "openmetrics.h"

namespace {

using nlohmann::json;
using test::Launch;
using test::Result;
using test::Scratch;

// A package that idles at 2 W, B's work a fifth above A's, so that B uses more energy.
const std::map<std::string, std::string> device = {{"FAKE_MSR_PKG_W", "2"},
                                                   {"FAKE_MSR_LOAD_FILE", "load"},
                                                   {"FAKE_MSR_LOAD_JITTER", "0.01"},
                                                   {"FAKE_MSR_SEED", "3"}};
const char* const command_a = "echo 40 0.05 > load; sleep 0.06";
const char* const command_b = "echo 48 0.05 > load; sleep 0.06";

Result run_compare(const Scratch& scratch, std::vector<std::string> args)
{
    Launch launch(std::move(args), device);
    launch.program = WATTRUN_COMPARE_BIN;
    return test::run_wattrun(scratch, launch);
}

std::vector<std::string> every_export()
{
    return {"--export-github-benchmark=gb.json", "--export-bmf=bmf.json",
            "--export-markdown=summary.md", "--export-openmetrics=metrics.txt"};
}

// A short comparison by running, with `more` options before the two commands.
std::vector<std::string> run_form(std::vector<std::string> more)
{
    std::vector<std::string> args = {"--run", "--shell", "-r", "5",  "--warmup=0",
                                     "-b",    "0.1",     "-i", "10", "--cooldown=0"};
    args.insert(args.end(), more.begin(), more.end());
    args.insert(args.end(), {command_a, command_b});
    return args;
}

using test::openmetrics_families;

// The sample of `family` for that benchmark, quantity and statistic; NaN when there is none.
double sample(const json& families, const std::string& family, const std::string& benchmark,
              const std::string& quantity, const std::string& statistic)
{
    for (const json& f : families) {
        if (f["name"] != family) {
            continue;
        }
        for (const json& s : f["samples"]) {
            if (s["labels"]["benchmark"] == benchmark && s["labels"]["quantity"] == quantity &&
                s["labels"]["statistic"] == statistic) {
                return s["value"].get<double>();
            }
        }
    }
    return NAN;
}

// Markdown's escapes undone, to compare its text with what was printed.
std::string unescaped(const std::string& markdown)
{
    std::string text;
    for (std::size_t i = 0; i < markdown.size(); ++i) {
        if (markdown[i] == '\\' && i + 1 < markdown.size()) {
            ++i;
        }
        text += markdown[i];
    }
    return text;
}

std::string last_line(const std::string& text)
{
    const std::size_t end = text.find_last_not_of('\n');
    const std::size_t start = text.rfind('\n', end);
    return text.substr(start == std::string::npos ? 0 : start + 1, end - start);
}

// Every format's file holds both sides' figures as `result` (the comparison's -j) has them, and
// the ratio and verdict of `verdict` (its -j's verdict) and `verdict_line` (the printed line).
void expect_exports(const Scratch& scratch, const json& side_a, const json& side_b,
                    const json& verdict, const std::string& verdict_line, const std::string& a_name,
                    const std::string& b_name)
{
    const json bmf = json::parse(scratch.read("bmf.json"));
    const json gb = json::parse(scratch.read("gb.json"));
    for (const auto& [name, side] : {std::pair{a_name, side_a}, std::pair{b_name, side_b}}) {
        const json& statistics = side["statistics"];
        for (const auto& [key, field] :
             {std::pair{"energy", "energy_j"}, std::pair{"power", "average_power_w"},
              std::pair{"time", "time_s"}, std::pair{"energy-above-idle", "energy_above_idle_j"}}) {
            SCOPED_TRACE(name + " " + key);
            ASSERT_TRUE(bmf[name].contains(key)) << bmf.dump(1);
            EXPECT_DOUBLE_EQ(bmf[name][key]["value"], statistics[field]["mean"]);
            EXPECT_DOUBLE_EQ(bmf[name][key]["lower_value"], statistics[field]["ci95_low"]);
            EXPECT_DOUBLE_EQ(bmf[name][key]["upper_value"], statistics[field]["ci95_high"]);
        }
    }
    EXPECT_FALSE(bmf[a_name].contains("energy-ratio"));
    EXPECT_DOUBLE_EQ(bmf[b_name]["energy-ratio"]["value"], verdict["ratio"]);
    EXPECT_DOUBLE_EQ(bmf[b_name]["energy-ratio"]["lower_value"], verdict["ci95_low"]);
    EXPECT_DOUBLE_EQ(bmf[b_name]["energy-ratio"]["upper_value"], verdict["ci95_high"]);

    bool ratio_entry = false;
    for (const json& entry : gb) {
        if (entry["name"] == b_name + " (energy B/A)") {
            ratio_entry = true;
            EXPECT_EQ(entry["unit"], "ratio");
            EXPECT_DOUBLE_EQ(entry["value"], verdict["ratio"]);
        }
        if (entry["name"] == a_name + " (energy)") {
            EXPECT_DOUBLE_EQ(entry["value"], side_a["statistics"]["energy_j"]["mean"]);
        }
    }
    EXPECT_TRUE(ratio_entry) << gb.dump(1);

    const std::string markdown = unescaped(scratch.read("summary.md"));
    EXPECT_NE(markdown.find("### Energy: " + a_name), std::string::npos) << markdown;
    EXPECT_LT(markdown.find("### Energy: " + a_name), markdown.find("### Energy: " + b_name));
    EXPECT_EQ(last_line(markdown), "**Verdict:** " + verdict_line) << markdown;

    const json families = openmetrics_families(scratch.path("metrics.txt"));
    if (families == "skip") {
        GTEST_SKIP() << "python3-prometheus-client is not installed";
    }
    EXPECT_DOUBLE_EQ(sample(families, "wattrun_energy_joules", a_name, "energy", "mean"),
                     side_a["statistics"]["energy_j"]["mean"]);
    EXPECT_DOUBLE_EQ(sample(families, "wattrun_power_watts", b_name, "average_power", "mean"),
                     side_b["statistics"]["average_power_w"]["mean"]);
    EXPECT_DOUBLE_EQ(sample(families, "wattrun_energy_ratio", b_name, "energy_ratio", "mean"),
                     verdict["ratio"]);
    EXPECT_DOUBLE_EQ(sample(families, "wattrun_energy_ratio", b_name, "energy_ratio", "ci95_high"),
                     verdict["ci95_high"]);
}

// Both forms from one comparison: --run with every export and -j, then its two sides read back
// by the two-file form with every export again; --fail-on=more holds (B uses more) and every
// file is written all the same.
TEST(CompareExports, BothFormsExportBothSidesTheRatioAndTheVerdictEvenWhenFailOnHolds)
{
    Scratch scratch;
    std::vector<std::string> options = every_export();
    options.insert(options.end(), {"-j", "r.json", "--fail-on=more"});
    const Result run = run_compare(scratch, run_form(options));
    ASSERT_EQ(run.status, 1) << run.out << run.err;
    ASSERT_NE(run.out.find("B uses more energy than A"), std::string::npos) << run.out;
    const json result = json::parse(scratch.read("r.json"));
    {
        SCOPED_TRACE("--run");
        expect_exports(scratch, result["a"], result["b"], result["verdict"], last_line(run.out),
                       std::string("A: ") + command_a, std::string("B: ") + command_b);
    }

    scratch.write("a.json", result["a"].dump());
    scratch.write("b.json", result["b"].dump());
    std::vector<std::string> args = every_export();
    args.insert(args.end(), {"--fail-on=more", "--name=gate", "a.json", "b.json"});
    const Result files = run_compare(scratch, args);
    ASSERT_EQ(files.status, 1) << files.out << files.err;
    EXPECT_EQ(files.err, "");
    SCOPED_TRACE("A.json B.json");
    expect_exports(scratch, result["a"], result["b"], result["verdict"], last_line(files.out),
                   "gate (A)", "gate (B)");
}

TEST(CompareExports, ThatCannotBeWrittenStopTheComparisonBeforeAnythingIsReadOrRun)
{
    for (const bool run : {false, true}) {
        SCOPED_TRACE(run ? "--run" : "A.json B.json");
        Scratch scratch;
        const std::vector<std::string> exports = {"--export-markdown=summary.md",
                                                  "--export-bmf=no/such/dir/bmf.json"};
        std::vector<std::string> args = run ? run_form(exports) : exports;
        if (!run) {
            args.insert(args.end(), {"missing-a.json", "missing-b.json"});
        }
        const Result result = run_compare(scratch, args);
        EXPECT_EQ(result.status, 1);
        EXPECT_NE(result.err.find("wattrun-compare: cannot write no/such/dir/bmf.json: "),
                  std::string::npos)
            << result.err;
        EXPECT_EQ(result.err.find("missing-a.json"), std::string::npos) << result.err;
        EXPECT_FALSE(scratch.exists("load")) << "a command ran";
        EXPECT_FALSE(scratch.exists("summary.md"));
    }
}

TEST(CompareExports, OfAComparisonThatNeverCameToBeAreNotWrittenAndEachSaysSo)
{
    Scratch scratch;
    const Result result = run_compare(scratch, {"--export-markdown=summary.md",
                                                "--export-openmetrics=m.txt", "a.json", "b.json"});
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.err.find("wattrun-compare: not writing summary.md: nothing was compared\n"
                              "wattrun-compare: not writing m.txt: nothing was compared\n"),
              std::string::npos)
        << result.err;
    EXPECT_FALSE(scratch.exists("summary.md"));
    EXPECT_FALSE(scratch.exists("m.txt"));
}

}  // namespace
