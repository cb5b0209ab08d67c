// The GPUs' figures in everything a run leaves, end to end on the simulated GPUs, against the
// device's ground truth (each GPU draws a set power, so its energy over a run is that power times
// the time its readings cover): the summary's GPU lines and the total with GPUs, the GPU trace's
// rows at the package trace's instants, the JSON result against its schema, a series' statistics,
// the idle GPU power of -b, a GPU lost mid-run, an APU left out of the total, wattrun-compare and
// the exports. The package's own lines and rapl.csv are gpu_test.cpp's and the other tests'.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "harness.h"

namespace {

using nlohmann::json;
using test::Launch;
using test::Result;
using test::Scratch;
using Settings = std::map<std::string, std::string>;

const std::string sim_dir =
    std::string(FAKE_MSR_LIB).substr(0, std::string(FAKE_MSR_LIB).rfind('/'));

// `settings` with the stand-in libraries on the library path. A NVIDIA counter steps every 10 ms
// unless the settings say otherwise, so that a run of a few tenths of a second is measured to a
// few percent.
Settings with_gpus(Settings settings)
{
    settings.emplace("FAKE_GPU_UPDATE_MS", "10");
    settings["LD_LIBRARY_PATH"] = sim_dir;
    return settings;
}

// How far a GPU's energy over `seconds` at `watts` may lie from watts times seconds: a step of
// its counter at each end of the window, and at each end the scheduling slack between the
// meter's mark and the GPU's read. A power estimate of a constant power has no step.
double gpu_tolerance_j(double watts, double step_s)
{
    return watts * 2 * (step_s + test::scheduling_slack_s);
}

// --- What the output says of the GPUs ---------------------------------------------------------

struct GpuLine {
    unsigned index = 0;
    std::string name;
    std::string energy;  // as printed
    std::string power;
    std::string notes;  // inside the brackets at its end, "" without
};

struct GpuOutput {
    std::vector<GpuLine> gpus;
    std::optional<std::string> total;  // the total with GPUs, as printed
    std::string total_notes;
};

// The GPU lines and the total that end the last summary of `out`.
GpuOutput gpu_output_of(const std::string& out)
{
    GpuOutput output;
    // From the last summary's time to the line that ends it, empty before the statistics.
    const std::size_t last_summary = out.find("\tTime:\t", out.rfind("PARENT: "));
    const std::size_t end = out.find("\n\n", last_summary);
    std::istringstream lines(last_summary == std::string::npos
                                 ? ""
                                 : out.substr(last_summary, end == std::string::npos
                                                                ? std::string::npos
                                                                : end - last_summary + 1));
    static const std::regex gpu_line(
        "\tGPU ([0-9]+) \\((.*)\\):\t([^ ]+) J, ([^ ]+) W( \\((.*)\\))?");
    static const std::regex total_line("\tTotal Energy with GPUs:\t([^ ]+) J( \\((.*)\\))?");
    std::string line;
    std::smatch match;
    while (std::getline(lines, line)) {
        if (std::regex_match(line, match, gpu_line)) {
            output.gpus.push_back({static_cast<unsigned>(std::stoul(match[1])), match[2], match[3],
                                   match[4], match[6]});
        } else if (std::regex_match(line, match, total_line)) {
            output.total = match[1];
            output.total_notes = match[3];
        }
    }
    return output;
}

double number(const std::string& printed)
{
    return std::strtod(printed.c_str(), nullptr);
}

// Equal to the six significant digits that %g prints.
::testing::AssertionResult same_to_six_digits(const std::string& printed, double value)
{
    if (std::fabs(number(printed) - value) <= 5e-6 * std::fabs(value) + 1e-12) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "'" << printed << "' is not " << value;
}

// The package's summary, which ends before the GPU lines.
test::Summary package_summary_of(Result result)
{
    result.out = std::regex_replace(
        result.out, std::regex("\t(GPU [0-9]+ \\(|Total Energy with GPUs:)[^\n]*\n"), "");
    return test::summary_of(result);
}

json json_in(const Scratch& scratch, const std::string& name)
{
    return json::parse(scratch.read(name), nullptr, false);
}

// --- The traces ---------------------------------------------------------------------------

std::vector<std::string> lines_of(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream stream(text);
    std::string line;
    while (std::getline(stream, line)) {
        lines.push_back(line);
    }
    return lines;
}

std::string last_line_of(const std::string& text)
{
    const std::vector<std::string> lines = lines_of(text);
    return lines.empty() ? "" : lines.back();
}

// The fields of a row, an empty one kept.
std::vector<std::string> fields_of(const std::string& row)
{
    std::vector<std::string> fields;
    std::size_t start = 0;
    for (;;) {
        const std::size_t comma = row.find(',', start);
        fields.push_back(row.substr(start, comma - start));
        if (comma == std::string::npos) {
            return fields;
        }
        start = comma + 1;
    }
}

// The GPU trace's rows below its header, each split into its fields.
std::vector<std::vector<std::string>> gpu_rows_of(const std::string& trace)
{
    std::vector<std::vector<std::string>> rows;
    const std::vector<std::string> lines = lines_of(trace);
    for (std::size_t i = 1; i < lines.size(); ++i) {
        rows.push_back(fields_of(lines[i]));
    }
    return rows;
}

// Each GPU's energy as the GPU trace's rows add it up: the power of each row times its interval.
std::vector<double> energies_of_gpu_trace(const std::vector<std::vector<std::string>>& rows)
{
    std::vector<double> energies_j;
    double last_s = 0;
    for (const std::vector<std::string>& row : rows) {
        const double elapsed_s = number(row.back());
        energies_j.resize(row.size() - 1);
        for (std::size_t gpu = 0; gpu + 1 < row.size(); ++gpu) {
            if (!row[gpu].empty()) {
                energies_j[gpu] += number(row[gpu]) * (elapsed_s - last_s);
            }
        }
        last_s = elapsed_s;
    }
    return energies_j;
}

// The GPU trace is the package trace's companion: the same instants, written as the same text,
// a power for each GPU its header names, and powers that add up to `energies_j` (the summary's).
void expect_gpu_trace_beside(const std::string& trace, const std::string& gpu_trace,
                             const std::string& header, const std::vector<double>& energies_j)
{
    const std::vector<std::string> package_rows = lines_of(trace);
    const std::vector<std::vector<std::string>> rows = gpu_rows_of(gpu_trace);
    ASSERT_FALSE(rows.empty()) << gpu_trace;
    EXPECT_EQ(lines_of(gpu_trace).front(), header);
    EXPECT_TRUE(gpu_trace.ends_with("\n"));
    ASSERT_EQ(rows.size(), package_rows.size()) << trace << "\n" << gpu_trace;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(rows[i].size(), energies_j.size() + 1) << i;
        EXPECT_EQ(rows[i].back(), fields_of(package_rows[i]).back()) << "row " << i;
    }
    // Six digits a row: the sum keeps them but for the rows' rounding.
    const std::vector<double> traced_j = energies_of_gpu_trace(rows);
    ASSERT_EQ(traced_j.size(), energies_j.size());
    for (std::size_t gpu = 0; gpu < energies_j.size(); ++gpu) {
        EXPECT_NEAR(traced_j[gpu], energies_j[gpu], 1e-4 * energies_j[gpu] + 1e-9) << gpu;
    }
}

// --- One run --------------------------------------------------------------------------------

// A NVIDIA GPU with its counter, one without (a power estimate), an Intel card and an AMD APU,
// each at its own power.
const Settings four_kinds = {
    {"FAKE_GPUS", "nvidia,nvidia,intel-xe,amd-apu"},
    {"FAKE_GPU_0_W", "120"},
    {"FAKE_GPU_1_W", "80"},
    {"FAKE_GPU_1_COUNTER", "no"},
    {"FAKE_GPU_2_W", "60"},
    {"FAKE_GPU_3_W", "30"},
};

struct Kind {
    const char* name;
    double watts;
    double step_s;
    const char* notes;
    const char* measure;
    const char* interface;
    const char* uuid;  // null where the driver gives none
    const char* pci_bus_id;
    const char* driver;
    bool in_package;
};

const Kind kinds[] = {
    {"Simulated NVIDIA GPU 0", 120, 0.010, "", "counter", "NVML",
     "GPU-5e1c0000-0000-4000-8000-000000000000", "0000:01:00.0", "nvidia", false},
    {"Simulated NVIDIA GPU 1", 80, 0, "estimated from power readings", "power_estimate", "NVML",
     "GPU-5e1c0000-0000-4000-8000-000000000001", "0000:02:00.0", "nvidia", false},
    {"Intel GPU 8086:56a0", 60, 0.001, "", "counter", "hwmon energy1_input", nullptr,
     "0000:03:00.0", "xe", false},
    // Within its first second the APU's counter is being checked: its power counts.
    {"Simulated AMD APU 3", 30, 0, "estimated from power readings; includes the CPU: not added",
     "power_estimate", "hwmon power1_average", "GPU-5e1c000000000003", "0000:04:00.0", "amdgpu",
     true},
};

TEST(GpuOutput, EachGpuHasALineAfterThePackagesAndTheTotalLeavesTheApuOut)
{
    Scratch scratch;
    const Result result =
        run_wattrun(scratch, Launch{{"-j", "result.json", "sleep", "0.4"}, with_gpus(four_kinds)});
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, "");
    const test::Summary summary = package_summary_of(result);
    EXPECT_NEAR(summary.power_w, 40, 1);
    // The package's three lines, then the GPUs' in the order of their index, then the total.
    const std::size_t time_line = result.out.find("\tTime:\t");
    const std::size_t first_gpu = result.out.find("\tGPU 0 (");
    ASSERT_NE(first_gpu, std::string::npos) << result.out;
    EXPECT_EQ(result.out.find('\n', time_line) + 1, first_gpu) << result.out;
    EXPECT_TRUE(result.out.ends_with("\n")) << result.out;

    const GpuOutput output = gpu_output_of(result.out);
    ASSERT_EQ(output.gpus.size(), std::size(kinds)) << result.out;
    double total_j = summary.energy_j;
    for (std::size_t gpu = 0; gpu < output.gpus.size(); ++gpu) {
        const GpuLine& line = output.gpus[gpu];
        const Kind& kind = kinds[gpu];
        SCOPED_TRACE(kind.name);
        EXPECT_EQ(line.index, gpu);
        EXPECT_EQ(line.name, kind.name);
        EXPECT_EQ(line.notes, kind.notes);
        EXPECT_NEAR(number(line.energy), kind.watts * summary.time_s,
                    gpu_tolerance_j(kind.watts, kind.step_s));
        EXPECT_NEAR(number(line.power), kind.watts,
                    gpu_tolerance_j(kind.watts, kind.step_s) / summary.time_s);
        if (!kind.in_package) {
            total_j += number(line.energy);
        }
    }
    // The package's and every GPU's but the APU's, each to the six digits printed.
    ASSERT_TRUE(output.total) << result.out;
    EXPECT_NEAR(number(*output.total), total_j, 1e-5 * total_j);
    EXPECT_EQ(output.total_notes, "");

    // The GPU trace beside rapl.csv, at its instants.
    std::vector<double> energies_j;
    for (const GpuLine& line : output.gpus) {
        energies_j.push_back(number(line.energy));
    }
    expect_gpu_trace_beside(scratch.read("rapl.csv"), scratch.read("rapl-gpu.csv"),
                            "gpu0:GPU-5e1c0000-0000-4000-8000-000000000000,"
                            "gpu1:GPU-5e1c0000-0000-4000-8000-000000000001,gpu2:0000:03:00.0,"
                            "gpu3:GPU-5e1c000000000003,elapsed_s",
                            energies_j);

    // The JSON result: each GPU once with what it is, the run's figures, the same numbers.
    EXPECT_TRUE(test::matches_the_schema(RESULT_SCHEMA, scratch.path("result.json")));
    const json doc = json_in(scratch, "result.json");
    ASSERT_TRUE(doc.is_object());
    EXPECT_EQ(doc["gpu_trace"],
              json({{"path", "rapl-gpu.csv"}, {"rows", doc["trace"]["rows"].get<std::size_t>()}}));
    ASSERT_EQ(doc["gpus"].size(), std::size(kinds));
    ASSERT_EQ(doc["runs"].size(), 1U);
    const json& run = doc["runs"][0];
    EXPECT_EQ(run["gpu_trace"], doc["gpu_trace"]);
    ASSERT_EQ(run["gpus"].size(), std::size(kinds));
    for (std::size_t gpu = 0; gpu < std::size(kinds); ++gpu) {
        const Kind& kind = kinds[gpu];
        SCOPED_TRACE(kind.name);
        const json& top = doc["gpus"][gpu];
        EXPECT_EQ(top["index"], gpu);
        EXPECT_EQ(top["name"], kind.name);
        EXPECT_EQ(top["uuid"], kind.uuid != nullptr ? json(kind.uuid) : json(nullptr));
        EXPECT_EQ(top["pci_bus_id"], kind.pci_bus_id);
        EXPECT_EQ(top["driver"], kind.driver);
        EXPECT_EQ(top["shared"], false);
        EXPECT_EQ(top["in_package"], kind.in_package);
        EXPECT_EQ(top["measure"], kind.measure);
        EXPECT_EQ(top["interface"], kind.interface);
        EXPECT_EQ(top["whole"], true);
        EXPECT_EQ(top["covered_s"], doc["time_s"]);
        EXPECT_TRUE(same_to_six_digits(output.gpus[gpu].energy, top["energy_j"].get<double>()));
        EXPECT_TRUE(
            same_to_six_digits(output.gpus[gpu].power, top["average_power_w"].get<double>()));
        // The run's own entry holds its figures, and the top only adds what the GPU is.
        json figures = top;
        for (const char* name :
             {"name", "uuid", "pci_bus_id", "driver", "interface", "shared", "in_package"}) {
            figures.erase(name);
        }
        EXPECT_EQ(run["gpus"][gpu], figures);
    }
    EXPECT_TRUE(same_to_six_digits(*output.total, doc["energy_with_gpus_j"].get<double>()));
    EXPECT_DOUBLE_EQ(doc["energy_with_gpus_j"].get<double>(),
                     doc["total"]["package"]["energy_j"].get<double>() +
                         doc["gpus"][0]["energy_j"].get<double>() +
                         doc["gpus"][1]["energy_j"].get<double>() +
                         doc["gpus"][2]["energy_j"].get<double>());
    EXPECT_EQ(run["energy_with_gpus_j"], doc["energy_with_gpus_j"]);
    ASSERT_EQ(doc["statistics"]["gpus"].size(), std::size(kinds));
    EXPECT_EQ(doc["statistics"]["gpus"][2]["index"], 2);
    EXPECT_EQ(doc["statistics"]["gpus"][2]["energy_j"]["mean"], doc["gpus"][2]["energy_j"]);
    EXPECT_EQ(doc["statistics"]["energy_with_gpus_j"]["mean"], doc["energy_with_gpus_j"]);
}

TEST(GpuOutput, WithoutGpusNothingIsAddedAndTheResultsListsAreEmpty)
{
    for (const char* gpu : {"--gpu=auto", "--gpu=none"}) {
        SCOPED_TRACE(gpu);
        Scratch scratch;
        const Result result = run_wattrun(
            scratch, Launch{{gpu, "-r", "2", "-b", "0.1", "-j", "result.json", "sleep", "0.1"},
                            with_gpus({})});
        ASSERT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(result.out.find("GPU"), std::string::npos) << result.out;
        EXPECT_FALSE(scratch.exists("result-1-gpu.csv"));
        EXPECT_TRUE(test::matches_the_schema(RESULT_SCHEMA, scratch.path("result.json")));
        const json doc = json_in(scratch, "result.json");
        EXPECT_EQ(doc["gpus"], json::array());
        EXPECT_EQ(doc["gpu_trace"], nullptr);
        EXPECT_EQ(doc["energy_with_gpus_j"], nullptr);
        EXPECT_EQ(doc["runs"][1]["gpus"], json::array());
        EXPECT_EQ(doc["statistics"]["gpus"], json::array());
        EXPECT_EQ(doc["statistics"]["energy_with_gpus_j"], nullptr);
        EXPECT_EQ(doc["baseline"]["gpus"], json::array());
    }
}

TEST(GpuOutput, AMigInstanceIsMeasuredAsItsWholeGpuAndSaysSo)
{
    Scratch scratch;
    const Result result = run_wattrun(
        scratch,
        Launch{{"-j", "result.json", "sleep", "0.2"},
               with_gpus({{"FAKE_GPUS", "nvidia"},
                          {"FAKE_GPU_0_MIG", "2"},
                          {"CUDA_VISIBLE_DEVICES", "MIG-5e1c0000-0000-4000-9000-000000000001"}})});
    ASSERT_EQ(result.status, 0) << result.err;
    const GpuOutput output = gpu_output_of(result.out);
    ASSERT_EQ(output.gpus.size(), 1U) << result.out;
    EXPECT_EQ(output.gpus[0].notes, "shared: the whole GPU, every MIG instance on it");
    EXPECT_EQ(json_in(scratch, "result.json")["gpus"][0]["shared"], true);
}

// NVML's counter moves every 100 ms or so: a run within one step reads 0 J, and says so.
TEST(GpuOutput, ACounterThatDidNotMoveOverTheRunIsWarnedOf)
{
    Scratch scratch;
    const Result result = run_wattrun(scratch, Launch{{"-j", "result.json", "sleep", "0.1"},
                                                      with_gpus({{"FAKE_GPUS", "nvidia,nvidia"},
                                                                 {"FAKE_GPU_0_UPDATE_MS", "100000"},
                                                                 {"FAKE_GPU_1_COUNTER", "no"}})});
    ASSERT_EQ(result.status, 0);
    const std::regex warning(
        "wattrun: warning: GPU 0 \\(Simulated NVIDIA GPU 0\\) reads 0 J over 0\\.1[0-9]* s: its "
        "energy counter moves only every so often \\(NVIDIA's about every 100 ms\\), so a run "
        "this short can read nothing; measure a longer one, or repeat it with -r\n");
    EXPECT_TRUE(std::regex_match(result.err, warning)) << result.err;
    const GpuOutput output = gpu_output_of(result.out);
    ASSERT_EQ(output.gpus.size(), 2U) << result.out;
    EXPECT_EQ(output.gpus[0].energy, "0");
    // A power estimate has no counter to stand still: the other GPU is not warned of.
    EXPECT_GT(number(output.gpus[1].energy), 0);
    const json doc = json_in(scratch, "result.json");
    ASSERT_EQ(doc["warnings"].size(), 1U);
    EXPECT_EQ(doc["warnings"][0].get<std::string>() + "\n", result.err);
}

// --- A lost GPU -----------------------------------------------------------------------------

TEST(GpuOutput, ALostGpuIsPartialInTheSummaryTheTraceAndTheResult)
{
    constexpr double watts = 150;
    Scratch scratch;
    // Lost 500 ms after NVML started, a moment before the run did: about 0.5 s into it.
    const Result result = run_wattrun(
        scratch,
        Launch{{"-j", "result.json", "sleep", "1"},
               with_gpus({{"FAKE_GPUS", "nvidia,nvidia"}, {"FAKE_GPU_1_LOST_MS", "500"}})});
    ASSERT_EQ(result.status, 0);
    EXPECT_NE(result.err.find("could not be read after"), std::string::npos) << result.err;
    const test::Summary summary = package_summary_of(result);
    const json doc = json_in(scratch, "result.json");
    EXPECT_TRUE(test::matches_the_schema(RESULT_SCHEMA, scratch.path("result.json")));
    const json& lost = doc["gpus"][1];
    EXPECT_EQ(doc["gpus"][0]["whole"], true);
    EXPECT_EQ(lost["whole"], false);
    const double covered_s = lost["covered_s"].get<double>();
    EXPECT_GT(covered_s, 0.2);
    EXPECT_LT(covered_s, summary.time_s - 0.2);
    // Its energy is what it drew up to its last reading, and its power the average over that.
    EXPECT_NEAR(lost["energy_j"].get<double>(), watts * covered_s, gpu_tolerance_j(watts, 0.010));
    EXPECT_DOUBLE_EQ(lost["average_power_w"].get<double>(),
                     lost["energy_j"].get<double>() / covered_s);
    EXPECT_EQ(doc["runs"][0]["gpus"][1]["whole"], false);

    const GpuOutput output = gpu_output_of(result.out);
    ASSERT_EQ(output.gpus.size(), 2U) << result.out;
    EXPECT_EQ(output.gpus[0].notes, "");
    char partial[64];
    std::snprintf(partial, sizeof partial, "partial: up to %.1f s", covered_s);
    EXPECT_EQ(output.gpus[1].notes, partial);
    EXPECT_EQ(output.total_notes, "partial, as GPU 1's figure is");

    // Its column is empty from the row of its failure on; before, it has its power.
    const std::vector<std::vector<std::string>> rows = gpu_rows_of(scratch.read("rapl-gpu.csv"));
    std::size_t read_rows = 0;
    while (read_rows < rows.size() && !rows[read_rows][1].empty()) {
        ++read_rows;
    }
    EXPECT_GT(read_rows, 0U);
    ASSERT_LT(read_rows, rows.size());
    for (std::size_t i = read_rows; i < rows.size(); ++i) {
        EXPECT_EQ(rows[i][1], "") << i;
        EXPECT_FALSE(rows[i][0].empty()) << i;
    }
    expect_gpu_trace_beside(
        scratch.read("rapl.csv"), scratch.read("rapl-gpu.csv"),
        "gpu0:GPU-5e1c0000-0000-4000-8000-000000000000,"
        "gpu1:GPU-5e1c0000-0000-4000-8000-000000000001,elapsed_s",
        {doc["gpus"][0]["energy_j"].get<double>(), lost["energy_j"].get<double>()});
}

// --- A series ------------------------------------------------------------------------------

// The printed statistics line of `name` ("GPU 0 (...) Energy"): its mean as printed.
std::optional<std::string> statistics_mean(const std::string& out, const std::string& name)
{
    const std::size_t at = out.find("\t" + name + ":\tmean ");
    if (at == std::string::npos) {
        return std::nullopt;
    }
    const std::size_t start = at + name.size() + 8;
    return out.substr(start, out.find(' ', start) - start);
}

TEST(GpuOutput, ASeriesHasEachGpusIdlePowerAndTheStatisticsOfItsEnergy)
{
    constexpr double gpu_watts = 120;
    constexpr double baseline_s = 0.3;
    Scratch scratch;
    const Result result =
        run_wattrun(scratch, Launch{{"-r", "3", "-b", "0.3", "-j", "s.json", "sleep", "0.2"},
                                    with_gpus({{"FAKE_GPUS", "nvidia,amd-apu"},
                                               {"FAKE_GPU_0_W", "120"},
                                               {"FAKE_GPU_1_W", "30"}})});
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, "");
    EXPECT_TRUE(test::matches_the_schema(RESULT_SCHEMA, scratch.path("s.json")));
    const json doc = json_in(scratch, "s.json");

    // The idle GPUs: a line each after the package's baseline, the same in the result.
    const std::regex idle_line(
        "Baseline (before|after):\t[^\n]*\n"
        "\tGPU 0 \\(Simulated NVIDIA GPU 0\\):\t([^ ]+) W idle over "
        "([^ ]+) sec\n"
        "\tGPU 1 \\(Simulated AMD APU 1\\):\t[^ ]+ W idle over [^ ]+ sec "
        "\\([^)]*includes the CPU: not added\\)\n");
    std::vector<std::string> idle_w;
    for (auto it = std::sregex_iterator(result.out.begin(), result.out.end(), idle_line);
         it != std::sregex_iterator(); ++it) {
        idle_w.push_back((*it)[2]);
    }
    ASSERT_EQ(idle_w.size(), 2U) << result.out;
    const json& idle = doc["baseline"]["gpus"];
    ASSERT_EQ(idle.size(), 2U);
    EXPECT_EQ(idle[0]["index"], 0);
    EXPECT_EQ(idle[0]["whole"], true);
    EXPECT_EQ(idle[0]["idle_power_w"], idle[0]["before"]["average_power_w"]);
    EXPECT_TRUE(same_to_six_digits(idle_w[0], idle[0]["before"]["average_power_w"].get<double>()));
    EXPECT_TRUE(same_to_six_digits(idle_w[1], idle[0]["after"]["average_power_w"].get<double>()));
    for (const char* when : {"before", "after"}) {
        const double time_s = idle[0][when]["time_s"].get<double>();
        EXPECT_NEAR(time_s, baseline_s, test::wake_up_slack_s);
        EXPECT_NEAR(idle[0][when]["average_power_w"].get<double>(), gpu_watts,
                    gpu_tolerance_j(gpu_watts, 0.010) / time_s)
            << when;
    }

    // Each run's GPU trace beside its own trace; each run's total without the APU.
    ASSERT_EQ(doc["runs"].size(), 3U);
    for (const json& run : doc["runs"]) {
        const int number = run["number"].get<int>();
        SCOPED_TRACE(number);
        const std::string name = "s-" + std::to_string(number);
        EXPECT_EQ(run["gpu_trace"]["path"], name + "-gpu.csv");
        EXPECT_EQ(run["gpu_trace"]["rows"], run["trace"]["rows"]);
        expect_gpu_trace_beside(
            scratch.read(name + ".csv"), scratch.read(name + "-gpu.csv"),
            "gpu0:GPU-5e1c0000-0000-4000-8000-000000000000,"
            "gpu1:GPU-5e1c000000000001,elapsed_s",
            {run["gpus"][0]["energy_j"].get<double>(), run["gpus"][1]["energy_j"].get<double>()});
        EXPECT_DOUBLE_EQ(run["energy_with_gpus_j"].get<double>(),
                         run["total"]["package"]["energy_j"].get<double>() +
                             run["gpus"][0]["energy_j"].get<double>());
        EXPECT_NEAR(run["gpus"][0]["energy_j"].get<double>(),
                    gpu_watts * run["time_s"].get<double>(), gpu_tolerance_j(gpu_watts, 0.010));
    }

    // The statistics: a line for each GPU's energy and one for the total, after the package's.
    const std::size_t idle_statistics = result.out.find("\tIdle Power:\tbefore ");
    const std::size_t gpu_statistics = result.out.find("\tGPU 0 (Simulated NVIDIA GPU 0) Energy:");
    ASSERT_NE(gpu_statistics, std::string::npos) << result.out;
    EXPECT_EQ(result.out.find('\n', idle_statistics) + 1, gpu_statistics) << result.out;
    const json& statistics = doc["statistics"];
    const struct {
        std::string name;
        const json& figures;
    } lines[] = {
        {"GPU 0 (Simulated NVIDIA GPU 0) Energy", statistics["gpus"][0]["energy_j"]},
        {"GPU 1 (Simulated AMD APU 1) Energy", statistics["gpus"][1]["energy_j"]},
        {"Energy with GPUs", statistics["energy_with_gpus_j"]},
    };
    for (const auto& line : lines) {
        SCOPED_TRACE(line.name);
        EXPECT_EQ(line.figures["count"], 3);
        const std::optional<std::string> mean = statistics_mean(result.out, line.name);
        ASSERT_TRUE(mean) << result.out;
        EXPECT_TRUE(same_to_six_digits(*mean, line.figures["mean"].get<double>()));
    }
    EXPECT_TRUE(result.out.ends_with(" J\n")) << result.out;
}

// An AMD GPU's counter takes over from its power once it has agreed with it over the GPU's first
// second: each run says how it was measured, and the result's GPU what is read at the end.
TEST(GpuOutput, EachRunSaysHowItsGpuWasMeasured)
{
    Scratch scratch;
    const Result result = run_wattrun(scratch, Launch{{"-r", "3", "-j", "s.json", "sleep", "0.5"},
                                                      with_gpus({{"FAKE_GPUS", "amd"}})});
    ASSERT_EQ(result.status, 0) << result.err;
    const json doc = json_in(scratch, "s.json");
    EXPECT_TRUE(test::matches_the_schema(RESULT_SCHEMA, scratch.path("s.json")));
    ASSERT_EQ(doc["runs"].size(), 3U);
    EXPECT_EQ(doc["runs"][0]["gpus"][0]["measure"], "power_estimate");
    EXPECT_EQ(doc["runs"][2]["gpus"][0]["measure"], "counter");
    EXPECT_EQ(doc["gpus"][0]["measure"], "counter");
    EXPECT_EQ(doc["gpus"][0]["interface"], "ROCm SMI");
    // The first summary says it is an estimate, the last does not.
    EXPECT_NE(result.out.find("W (estimated from power readings)\n"), std::string::npos);
    EXPECT_EQ(gpu_output_of(result.out).gpus.at(0).notes, "");
}

// A GPU lost within a series: the runs before keep its figures, its statistics count only the
// runs it was read through, and the total's only those in which it was.
TEST(GpuOutput, AGpuLostInASeriesIsCountedOnlyWhereItWasWhole)
{
    Scratch scratch;
    const Result result = run_wattrun(
        scratch,
        Launch{{"-r", "3", "-j", "s.json", "sleep", "0.4"},
               with_gpus({{"FAKE_GPUS", "nvidia,nvidia"}, {"FAKE_GPU_1_LOST_MS", "700"}})});
    ASSERT_EQ(result.status, 0);
    const json doc = json_in(scratch, "s.json");
    EXPECT_TRUE(test::matches_the_schema(RESULT_SCHEMA, scratch.path("s.json")));
    std::size_t whole = 0;
    for (const json& run : doc["runs"]) {
        whole += run["gpus"][1]["whole"].get<bool>() ? 1U : 0U;
        EXPECT_EQ(run["gpus"][0]["whole"], true);
    }
    ASSERT_LT(whole, 3U) << "the GPU was not lost within the series";
    const json& statistics = doc["statistics"];
    EXPECT_EQ(statistics["gpus"][0]["energy_j"]["count"], 3);
    EXPECT_EQ(statistics["gpus"][1]["energy_j"]["count"], whole);
    EXPECT_EQ(statistics["energy_with_gpus_j"]["count"], whole);
    const std::string counted =
        " (" + std::to_string(whole) + " of the 3 runs: partial in the others)";
    EXPECT_NE(result.out.find("\tGPU 1 (Simulated NVIDIA GPU 1) Energy" + counted + ":\tmean "),
              std::string::npos)
        << result.out;
    EXPECT_NE(result.out.find("\tEnergy with GPUs" + counted + ":\tmean "), std::string::npos)
        << result.out;
    EXPECT_NE(result.out.find("\tGPU 0 (Simulated NVIDIA GPU 0) Energy:\tmean "),
              std::string::npos);
}

// --- The GPU trace's own paths --------------------------------------------------------------

// A trace that is no regular file has no names beside it: no GPU trace, and nothing said.
TEST(GpuTrace, BesideAFifoThereIsNone)
{
    Scratch scratch;
    ASSERT_EQ(mkfifo(scratch.path("fifo").c_str(), 0600), 0);
    const int reader = open(scratch.path("fifo").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    const Result result =
        run_wattrun(scratch, Launch{{"-o", "fifo", "-j", "result.json", "sleep", "0.2"},
                                    with_gpus({{"FAKE_GPUS", "nvidia"}})});
    std::string rows(65536, '\0');
    const ssize_t got = read(reader, rows.data(), rows.size());
    close(reader);
    ASSERT_EQ(result.status, 0);
    EXPECT_EQ(result.err, "");
    ASSERT_GT(got, 0);
    rows.resize(static_cast<std::size_t>(got));
    EXPECT_TRUE(test::only_complete_rows(rows));
    EXPECT_FALSE(scratch.exists("fifo-gpu"));
    const json doc = json_in(scratch, "result.json");
    EXPECT_EQ(doc["gpu_trace"], nullptr);
    EXPECT_EQ(doc["gpus"].size(), 1U);
}

// Another run writing the same GPU trace keeps it: this run says so and writes none, as for the
// package's trace.
TEST(GpuTrace, OneThatAnotherRunHoldsIsLeftAsItIs)
{
    Scratch scratch;
    scratch.write("rapl-gpu.csv", "another run's\n");
    const int holder = open(scratch.path("rapl-gpu.csv").c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(holder, 0);
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    ASSERT_EQ(fcntl(holder, F_SETLK, &lock), 0);
    const Result result = run_wattrun(scratch, Launch{{"-j", "result.json", "sleep", "0.2"},
                                                      with_gpus({{"FAKE_GPUS", "nvidia"}})});
    close(holder);
    ASSERT_EQ(result.status, 0);
    EXPECT_EQ(result.err, "wattrun: rapl-gpu.csv is being written by another run (process " +
                              std::to_string(getpid()) +
                              "): this run writes no GPU trace (give it a trace of its own with "
                              "-o FILE)\n");
    EXPECT_EQ(scratch.read("rapl-gpu.csv"), "another run's\n");
    EXPECT_TRUE(test::only_complete_rows(scratch.read("rapl.csv")));
    EXPECT_EQ(json_in(scratch, "result.json")["gpu_trace"]["rows"], 0);
}

// --- wattrun-compare and the exports ------------------------------------------------------------

Result run_compare(const Scratch& scratch, const std::string& a, const std::string& b)
{
    Launch launch{{a, b}};
    launch.program = WATTRUN_COMPARE_BIN;
    launch.simulated_device = false;
    return run_wattrun(scratch, launch);
}

// A series of 3 runs of `sleep 0.2` into `name`, with the GPUs of `settings`.
void measure_series(const Scratch& scratch, const std::string& name, const Settings& settings,
                    std::vector<std::string> options = {})
{
    options.insert(options.end(), {"-q", "-r", "3", "-j", name, "sleep", "0.2"});
    const Result result = run_wattrun(scratch, Launch{options, with_gpus(settings)});
    ASSERT_EQ(result.status, 0) << result.err;
}

TEST(GpuCompare, ComparesEachGpuAndTheTotalWhereBothHaveThem)
{
    Scratch scratch;
    // Counters of 1 ms steps: each run's energy within 2 (1 ms + the slack) of its 0.2 s, 6%.
    measure_series(scratch, "a.json",
                   {{"FAKE_GPUS", "nvidia"}, {"FAKE_GPU_W", "150"}, {"FAKE_GPU_UPDATE_MS", "1"}});
    measure_series(scratch, "b.json",
                   {{"FAKE_GPUS", "nvidia"}, {"FAKE_GPU_W", "100"}, {"FAKE_GPU_UPDATE_MS", "1"}});
    measure_series(scratch, "none.json", {}, {"--gpu=none"});
    measure_series(scratch, "lost.json", {{"FAKE_GPUS", "nvidia"}, {"FAKE_GPU_0_LOST_MS", "300"}});

    const Result both = run_compare(scratch, "a.json", "b.json");
    EXPECT_EQ(both.status, 0);
    EXPECT_EQ(both.err, "");
    const std::vector<std::string> lines = lines_of(both.out);
    // The two sides, the package's energy and time, GPU 0, the total with GPUs, the verdict.
    ASSERT_EQ(lines.size(), 7U) << both.out;
    // 100 W against 150 W, 0.667, each side off by up to 6%: 0.59 to 0.75.
    EXPECT_TRUE(std::regex_match(lines[4],
                                 std::regex("B uses 0\\.(59|6[0-9]|7[0-5])[0-9]*\xC3\x97 the GPU 0 "
                                            "energy of A \\(95% CI .*\\): a significant "
                                            "difference at the 5% level\\.")))
        << lines[4];
    EXPECT_TRUE(lines[5].starts_with("B uses ")) << lines[5];
    EXPECT_NE(lines[5].find("\xC3\x97 the energy with GPUs of A (95% CI "), std::string::npos)
        << lines[5];
    // The verdict is on what the machine spent: the package and the GPU together.
    EXPECT_TRUE(lines[6].starts_with("B uses less energy than A: with GPUs 0.")) << lines[6];
    EXPECT_NE(lines[6].find("; package alone "), std::string::npos) << lines[6];

    // Only one side with GPUs: the package alone, and a warning.
    const Result one = run_compare(scratch, "a.json", "none.json");
    EXPECT_EQ(one.status, 0);
    EXPECT_EQ(one.err,
              "wattrun-compare: warning: a.json measured GPUs beside the package (GPU 0 "
              "(Simulated NVIDIA GPU 0)) and none.json none: only the package's energy "
              "and the time are compared\n");
    EXPECT_EQ(lines_of(one.out).size(), 5U) << one.out;  // the sides, energy, time, verdict
    EXPECT_EQ(one.out.find("GPU"), std::string::npos) << one.out;

    // A GPU lost in a series: only the runs it was read through count, too few here.
    const Result lost = run_compare(scratch, "a.json", "lost.json");
    EXPECT_EQ(lost.status, 0);
    EXPECT_EQ(lost.err,
              "wattrun-compare: warning: GPU 0 (Simulated NVIDIA GPU 0) could not be "
              "read to the end of every counted run of lost.json: only the runs it was "
              "read through are compared (when there are 2 or more), and the energy "
              "with GPUs is not\n");
    EXPECT_EQ(lost.out.find("GPU"), std::string::npos) << lost.out;
}

// wattrun-compare --run with the `gpu` option, on commands of known energies: A holds the package
// 30 W above its 2 W idle for 0.2 s, B sleeps for 0.4 s, beside a GPU that draws 150 W
// throughout. B's package costs an eighth of A's; with the GPU, B costs about 1.65 times A's.
Result run_ab(const Scratch& scratch, const std::string& gpu, std::vector<std::string> options,
              Settings device = {{"FAKE_GPU_UPDATE_MS", "1"}})
{
    std::vector<std::string> args = {
        "--run",   "-b",       "0.3",         "-i", "20", "--cooldown-min=0", "--cooldown-hold=0.2",
        "--shell", "--seed=7", "--gpu=" + gpu};
    args.insert(args.end(), options.begin(), options.end());
    args.insert(args.end(), {"echo 30 0.2 > load; sleep 0.2", "sleep 0.4"});
    device.insert(
        {{"FAKE_GPUS", "nvidia"}, {"FAKE_MSR_PKG_W", "2"}, {"FAKE_MSR_LOAD_FILE", "load"}});
    Launch launch{args, with_gpus(device)};
    launch.program = WATTRUN_COMPARE_BIN;
    return run_wattrun(scratch, launch);
}

TEST(GpuCompare, TheOneCommandFormJudgesTheEnergyWithGpus)
{
    Scratch scratch;
    const Result result = run_ab(scratch, "auto", {"-r", "5", "-j", "ab.json"});
    ASSERT_EQ(result.status, 0) << result.out << result.err;
    EXPECT_EQ(result.err, "");
    const std::vector<std::string> lines = lines_of(result.out);
    // Each baseline has the GPU's idle line under the package's; each run its energy with GPUs.
    for (const char* when : {"before", "after"}) {
        const auto baseline = std::find_if(lines.begin(), lines.end(), [&](const std::string& l) {
            return l.starts_with(std::string("Baseline ") + when + ":\t");
        });
        ASSERT_NE(baseline, lines.end()) << result.out;
        ASSERT_NE(baseline + 1, lines.end());
        EXPECT_TRUE(std::regex_match(
            *(baseline + 1),
            std::regex("\tGPU 0 \\(Simulated NVIDIA GPU 0\\):\t1[45][0-9.]* W idle over .* sec")))
            << *(baseline + 1);
    }
    std::size_t run_lines = 0;
    for (const std::string& line : lines) {
        if (line.starts_with("Run ") || line.starts_with("Warm-up ")) {
            ++run_lines;
            EXPECT_NE(line.find(" J with GPUs; cooled "), std::string::npos) << line;
        }
    }
    EXPECT_EQ(run_lines, 12U);
    const std::string verdict = lines.back();
    EXPECT_TRUE(verdict.starts_with("B uses more energy than A: with GPUs 1.")) << verdict;
    EXPECT_NE(verdict.find("; package alone 0.1"), std::string::npos) << verdict;
    EXPECT_EQ(verdict.find("Unreliable"), std::string::npos) << verdict;

    ASSERT_TRUE(test::matches_the_schema(COMPARISON_SCHEMA, scratch.path("ab.json")));
    const json document = json_in(scratch, "ab.json");
    const json& judged = document["verdict"];
    EXPECT_EQ(judged["quantity"], "energy_with_gpus_j");
    EXPECT_EQ(judged["outcome"], "more");
    // (0.4 s x 152 W) / (0.2 s x 182 W) = 1.67, less as a busy machine stretches the sleeps.
    EXPECT_GT(judged["ratio"].get<double>(), 1.3);
    EXPECT_LT(judged["ratio"].get<double>(), 1.8);
    EXPECT_LT(judged["package"]["ratio"].get<double>(), 0.2);
    for (const char* side : {"a", "b"}) {
        SCOPED_TRACE(side);
        const json& series = document[side];
        ASSERT_EQ(series["gpus"].size(), 1U);
        EXPECT_TRUE(scratch.exists(std::string("rapl-") + side + "-warmup-1-gpu.csv"));
        EXPECT_EQ(series["baseline"]["gpus"].size(), 1U);
        EXPECT_EQ(series["statistics"]["energy_with_gpus_j"]["count"], 5);
        for (const json& run : series["runs"]) {
            EXPECT_TRUE(run["gpus"][0]["whole"].get<bool>());
            EXPECT_GT(run["energy_with_gpus_j"].get<double>(),
                      run["total"]["package"]["energy_j"].get<double>());
            EXPECT_TRUE(scratch.exists(run["gpu_trace"]["path"]));
            EXPECT_GT(run["gpu_trace"]["rows"].get<int>(), 0);
        }
        // Each side read back judges as the whole comparison did.
        scratch.write(std::string(side) + ".json", series.dump());
    }
    const Result read_back = run_compare(scratch, "a.json", "b.json");
    EXPECT_EQ(read_back.status, 0) << read_back.err;
    EXPECT_EQ(last_line_of(read_back.out), verdict);
}

// With no GPU measured the verdict is the package's, with the GPU there all the same; one that is
// not there ends the comparison before anything runs, as it ends wattrun.
TEST(GpuCompare, TheOneCommandFormMeasuresOnlyTheGpusAsked)
{
    Scratch scratch;
    const Result none = run_ab(scratch, "none", {"-r", "2", "-j", "none.json"});
    ASSERT_EQ(none.status, 0) << none.err;
    EXPECT_EQ(none.out.find("GPU"), std::string::npos) << none.out;
    EXPECT_TRUE(last_line_of(none.out).starts_with("B uses less energy than A: 0.1")) << none.out;
    const json judged = json_in(scratch, "none.json")["verdict"];
    EXPECT_EQ(judged["quantity"], "energy_j");
    EXPECT_EQ(judged["package"], nullptr);
    EXPECT_FALSE(scratch.exists("rapl-a-1-gpu.csv"));

    Scratch missing;
    const Result absent = run_ab(missing, "3", {"-j", "r.json"});
    EXPECT_EQ(absent.status, 127);
    EXPECT_EQ(absent.out, test::meter_line);
    EXPECT_EQ(absent.err,
              "wattrun: --gpu: there is no GPU 3 here (1 is found)\n"
              "wattrun: name the GPUs that 'wattrun --probe' lists, or give --gpu=none to measure "
              "none\n");
    EXPECT_EQ(test::scratch_files::files_in(missing), std::vector<std::string>{});
}

// A GPU counter that never moved in a run gives that run the package's energy alone as its energy
// with GPUs: each such run is warned of, by its name in the comparison.
TEST(GpuCompare, TheOneCommandFormWarnsOfACounterThatDidNotMove)
{
    Scratch scratch;
    const Result result =
        run_ab(scratch, "auto", {"-r", "2", "--warmup=0"}, {{"FAKE_GPU_UPDATE_MS", "100000"}});
    ASSERT_EQ(result.status, 0) << result.err;
    std::size_t warned = 0;
    const std::regex warning(
        "wattrun-compare: warning: GPU 0 \\(Simulated NVIDIA GPU 0\\) reads 0 J in run [12] of 2 "
        "of [AB] \\(0\\.[0-9]+ s\\): its energy counter moves only every so often \\(NVIDIA's "
        "about every 100 ms\\), so a run this short can read nothing; compare longer runs");
    for (const std::string& line : lines_of(result.err)) {
        EXPECT_TRUE(std::regex_match(line, warning)) << line;
        ++warned;
    }
    EXPECT_EQ(warned, 4U) << result.err;
}

// A GPU lost midway leaves the runs after it without a whole energy with GPUs: their lines say
// so, each side is warned of, and the verdict is the package's.
TEST(GpuCompare, TheOneCommandFormJudgesThePackageOnceAGpuIsLost)
{
    Scratch scratch;
    const Result result = run_ab(scratch, "auto", {"-r", "3", "-j", "ab.json"},
                                 {{"FAKE_GPU_UPDATE_MS", "1"}, {"FAKE_GPU_0_LOST_MS", "1500"}});
    ASSERT_EQ(result.status, 0) << result.err;
    std::size_t partial_runs = 0;
    for (const std::string& line : lines_of(result.out)) {
        partial_runs += line.find(" J with GPUs (partial); cooled ") != std::string::npos ? 1U : 0U;
    }
    EXPECT_GT(partial_runs, 0U) << result.out;
    EXPECT_TRUE(last_line_of(result.out).starts_with("B uses less energy than A: 0.1"))
        << result.out;
    // The GPU's lines (a busy machine may add one about the idle machine's steadiness).
    std::vector<std::string> warnings;
    for (const std::string& line : lines_of(result.err)) {
        if (line.find("GPU 0") != std::string::npos) {
            warnings.push_back(line);
        }
    }
    ASSERT_EQ(warnings.size(), 3U) << result.err;
    EXPECT_TRUE(
        warnings[0].starts_with("wattrun: GPU 0 (Simulated NVIDIA GPU 0) could not be read "
                                "after "))
        << warnings[0];
    for (const char* command : {"echo 30 0.2 > load; sleep 0.2", "sleep 0.4"}) {
        EXPECT_NE(std::find(warnings.begin(), warnings.end(),
                            std::string("wattrun-compare: warning: GPU 0 (Simulated NVIDIA GPU 0) "
                                        "could not be read to the end of every counted run of ") +
                                command +
                                ": only the runs it was read through are compared (when there "
                                "are 2 or more), and the energy with GPUs is not"),
                  warnings.end())
            << result.err;
    }
    EXPECT_EQ(json_in(scratch, "ab.json")["verdict"]["quantity"], "energy_j");
}

// Judged with GPUs, the idle power that must hold between the baselines is the package's and the
// GPUs' together: a GPU whose idle power rose by half makes the verdict unreliable though the
// package's held, in both forms.
TEST(GpuCompare, AnIdlePowerWithGpusThatMovedMakesTheVerdictUnreliable)
{
    Scratch scratch;
    // The GPU draws 225 W instead of 150 W from 4 s after its interface started: during the runs,
    // which take 6 s and more, and so before the closing baseline.
    const Result result = run_ab(scratch, "auto", {"-r", "5", "-j", "ab.json"},
                                 {{"FAKE_GPU_UPDATE_MS", "1"},
                                  {"FAKE_GPU_STEP_MS", "4000"},
                                  {"FAKE_GPU_STEP_FACTOR", "1.5"}});
    ASSERT_EQ(result.status, 0) << result.err;
    const std::regex unreliable(
        ".* Unreliable: the idle power went from 15[0-9.]* W to 22[0-9.]* W \\(\\+4[0-9]%\\) "
        "between the baselines( of [ab]\\.json)? \\(with GPUs\\)(; .*)?\\.");
    const std::string verdict = last_line_of(result.out);
    EXPECT_TRUE(verdict.starts_with("B uses more energy than A: with GPUs ")) << verdict;
    EXPECT_TRUE(std::regex_match(verdict, unreliable)) << verdict;
    const json document = json_in(scratch, "ab.json");
    scratch.write("a.json", document["a"].dump());
    scratch.write("b.json", document["b"].dump());
    const Result read_back = run_compare(scratch, "a.json", "b.json");
    EXPECT_EQ(read_back.status, 0) << read_back.err;
    EXPECT_TRUE(std::regex_match(last_line_of(read_back.out), unreliable)) << read_back.out;
}

// A result whose GPU fields are not what wattrun writes is no wattrun result: the line names the
// field, as for the package's.
TEST(GpuCompare, AResultWithBrokenGpuFieldsIsRefusedNamingTheField)
{
    Scratch scratch;
    measure_series(scratch, "a.json", {{"FAKE_GPUS", "nvidia"}});
    const json good = json_in(scratch, "a.json");
    struct Case {
        const char* name;
        json::json_pointer field;
        json value;
        std::string line;
    };
    const std::string prefix = "wattrun-compare: b.json is not a wattrun result: ";
    const Case cases[] = {
        {"the list", json::json_pointer("/gpus"), "GPU 0", prefix + "its gpus are not a list\n"},
        {"a name", json::json_pointer("/gpus/0/name"), 7,
         prefix + "its gpus[0]'s name is 7, not a string\n"},
        {"an index", json::json_pointer("/gpus/0/index"), -1,
         prefix + "its gpus[0]'s index is -1, not an integer of 0 or more\n"},
        {"a run's list", json::json_pointer("/runs/1/gpus"), json::array(),
         prefix + "run 2's gpus are not a list of its 1 GPUs\n"},
        {"a run's energy", json::json_pointer("/runs/0/gpus/0/energy_j"), "12 J",
         prefix + "run 1's gpus[0]'s energy_j is a string, not a finite number\n"},
        {"a run's whole", json::json_pointer("/runs/0/gpus/0/whole"), nullptr,
         prefix + "run 1's gpus[0]'s whole is null, not a boolean\n"},
        {"a run's total", json::json_pointer("/runs/2/energy_with_gpus_j"), "x",
         prefix + "run 3's energy_with_gpus_j is a string, not a finite number or null\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        json broken = good;
        broken[c.field] = c.value;
        scratch.write("b.json", broken.dump());
        const Result result = run_compare(scratch, "a.json", "b.json");
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.err, c.line);
        EXPECT_EQ(result.out, "");
    }
    // One that lacks a run's figures measured no GPU in that run: its energies are not compared.
    json without = good;
    without["runs"][0].erase("gpus");
    scratch.write("b.json", without.dump());
    const Result result = run_compare(scratch, "a.json", "b.json");
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out.find("energy with GPUs"), std::string::npos) << result.out;
}

// The same figures as the result's statistics, in Bencher's format and in OpenMetrics.
TEST(GpuExports, EachGpusEnergyAndTheTotalAreQuantities)
{
    Scratch scratch;
    measure_series(scratch, "a.json", {{"FAKE_GPUS", "nvidia,amd-apu"}},
                   {"--name=train", "--export-bmf=a.bmf.json", "--export-openmetrics=a.txt",
                    "--export-github-benchmark=a.gh.json"});
    const json statistics = json_in(scratch, "a.json")["statistics"];
    const json bmf = json_in(scratch, "a.bmf.json")["train"];
    const struct {
        const char* key;
        const char* label;
        const char* title;
        const json& figures;
    } quantities[] = {
        {"gpu0-energy", "gpu0_energy", "GPU 0 energy", statistics["gpus"][0]["energy_j"]},
        {"gpu1-energy", "gpu1_energy", "GPU 1 energy", statistics["gpus"][1]["energy_j"]},
        {"energy-with-gpus", "energy_with_gpus", "energy with GPUs",
         statistics["energy_with_gpus_j"]},
    };
    const std::string metrics = scratch.read("a.txt");
    const json github = json_in(scratch, "a.gh.json");
    for (const auto& q : quantities) {
        SCOPED_TRACE(q.key);
        EXPECT_EQ(bmf[q.key]["value"], q.figures["mean"]);
        EXPECT_EQ(bmf[q.key]["lower_value"], q.figures["ci95_low"]);
        EXPECT_EQ(bmf[q.key]["upper_value"], q.figures["ci95_high"]);
        const std::string sample = "wattrun_gpu_energy_joules{benchmark=\"train\",quantity=\"" +
                                   std::string(q.label) + "\",statistic=\"mean\"} ";
        const std::size_t at = metrics.find(sample);
        ASSERT_NE(at, std::string::npos) << metrics;
        EXPECT_EQ(std::stod(metrics.substr(at + sample.size())), q.figures["mean"].get<double>());
        bool found = false;
        for (const json& entry : github) {
            if (entry["name"] == "train (" + std::string(q.title) + ")") {
                found = true;
                EXPECT_EQ(entry["value"], q.figures["mean"]);
                EXPECT_EQ(entry["unit"], "J");
            }
        }
        EXPECT_TRUE(found);
    }
    // A family of their own, with its unit, before the runs counted.
    EXPECT_NE(metrics.find("# TYPE wattrun_gpu_energy_joules gauge\n"
                           "# UNIT wattrun_gpu_energy_joules joules\n# HELP "),
              std::string::npos);
    EXPECT_LT(metrics.find("wattrun_gpu_energy_joules"), metrics.find("# TYPE wattrun_runs"));
}

}  // namespace
