// The GPUs beside the package, end to end on the simulated GPUs: which GPUs a run measures
// (--gpu, CUDA_VISIBLE_DEVICES), the errors of a list that cannot be met, what --probe says, a GPU
// lost mid-run, and that the package's output does not change with GPUs beside it. The stand-in
// libraries are found through LD_LIBRARY_PATH, as wattrun runs unprivileged here; which GPU was
// read, and which library loaded, is in the simulation's log (FAKE_GPU_LOG). The GPUs' own figures
// are the meter's readings, tested in gpu_meter_test.cpp.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "harness.h"

namespace {

using test::Launch;
using test::Result;
using test::Scratch;

using Settings = std::map<std::string, std::string>;

const std::string sim_dir =
    std::string(FAKE_MSR_LIB).substr(0, std::string(FAKE_MSR_LIB).rfind('/'));
// Built from sim_dir, so it has to stay below it: globals of one source file are initialized in
// the order they are defined, and a sim_dir not yet built would be read here.
const std::string old_nvml_dir = sim_dir + "/old-nvml";

// Ends with a newline and carries the "wattrun: " prefix, as it closes the messages it is appended
// to.
const std::string list_hint =
    "wattrun: name the GPUs that 'wattrun --probe' lists, or give --gpu=none to measure none\n";
// This and the next two texts have neither the "wattrun: " prefix nor a newline, because they are
// expected in two places: after "wattrun: " in the errors of --gpu, and as a bare line in the
// output of --probe. Each test adds what its place needs.
const std::string no_nvml =
    "nvidia: libnvidia-ml.so.1: cannot open shared object file: No such file or directory: "
    "install the NVIDIA driver, whose NVML library it is";
const std::string driver_not_loaded =
    "nvidia: NVML could not start: Driver Not Loaded: the NVIDIA kernel driver is not loaded: "
    "try 'sudo modprobe nvidia'";
const std::string old_nvml =
    "nvidia: libnvidia-ml.so.1 has no nvmlDeviceGetPciInfo_v3 (an older driver): install a newer "
    "NVIDIA driver";
// A whole line with prefix and newline, as it is compared with all of stderr. It is expected when
// an index in CUDA_VISIBLE_DEVICES decides and CUDA_DEVICE_ORDER is not set to PCI_BUS_ID; a UUID,
// an empty list or an explicit --gpu does not bring it.
const std::string order_warning =
    "wattrun: warning: CUDA_VISIBLE_DEVICES names GPUs by index, which wattrun counts in PCI bus "
    "order (as nvidia-smi does) and CUDA fastest first unless CUDA_DEVICE_ORDER=PCI_BUS_ID: set "
    "it so that both mean the same GPUs\n";

// `settings` with the simulation's log in `scratch` and the stand-in libraries of `library_dir`
// (none when empty) on the library path.
Settings with_gpus(const Scratch& scratch, Settings settings,
                   const std::string& library_dir = sim_dir)
{
    // The log lies in the test's own scratch directory, so the events of one case cannot be
    // counted in another. Settings are taken by value, which leaves a case's table entry
    // unchanged.
    settings["FAKE_GPU_LOG"] = scratch.path("gpu.log");
    if (!library_dir.empty()) {
        settings["LD_LIBRARY_PATH"] = library_dir;
    }
    return settings;
}

// One line of the log: a time in nanoseconds, the library, what happened, and the GPU concerned.
// The position counts the entries of FAKE_GPUS from 0 across all vendors, so it can differ from
// the index wattrun gives the GPU: with position 0 closed to the process, wattrun's GPU 0 is
// position 1.
struct LogEvent {
    long long ns = 0;
    std::string library;
    std::string event;
    unsigned position = 0;
};

// Reads the log into events, in the order they were written. Fields are split at white space, and
// reading stops at the first line that does not give all four, so an event without a GPU needs a
// number in the last field too, or it and everything after it would be dropped.
std::vector<LogEvent> gpu_log(const Scratch& scratch)
{
    std::vector<LogEvent> events;
    std::istringstream lines(scratch.read("gpu.log"));
    LogEvent event;
    while (lines >> event.ns >> event.library >> event.event >> event.position) {
        events.push_back(event);
    }
    return events;
}

// Counts the events of one library and one kind over all GPUs; the position plays no part.
std::size_t count_of(const std::vector<LogEvent>& events, const std::string& library,
                     const std::string& event)
{
    std::size_t count = 0;
    for (const LogEvent& e : events) {
        count += e.library == library && e.event == event ? 1U : 0U;
    }
    return count;
}

// The GPUs read more than once: measured, not only looked at when they were found.
std::set<unsigned> measured(const std::vector<LogEvent>& events)
{
    // Energy and power reads go into one count per GPU, so a GPU counts as measured whichever of
    // the two it offers.
    std::map<unsigned, int> reads;
    for (const LogEvent& e : events) {
        if (e.event == "energy" || e.event == "power") {
            ++reads[e.position];
        }
    }
    std::set<unsigned> positions;
    for (const auto& [position, count] : reads) {
        // Three reads are the least that count: a GPU read twice while it was being found stays
        // out of the set. The runs checked with this must therefore last for several ticks, which
        // is why they sleep 0.2 s or more instead of running true.
        if (count > 2) {
            positions.insert(position);
        }
    }
    return positions;
}

// The output with every number as N: the same lines, whatever was measured.
std::string shape_of(const std::string& out)
{
    // A number is digits, an optional fraction and an optional exponent that must have a sign:
    // "40.02" and "1.5e-05" each become "N", while "-3" becomes "-N". Digits inside words are
    // replaced as well, so two outputs of one shape agree in their words, spacing and line count.
    return std::regex_replace(out, std::regex("[0-9]+(\\.[0-9]+)?(e[-+][0-9]+)?"), "N");
}

// The output without the GPUs' lines that follow the package's (gpu_output_test.cpp tests them).
std::string package_lines(const std::string& out)
{
    // A match runs from the tab up to and including the newline, so that no blank line stays
    // behind to upset a comparison with the output of a run without GPUs. The text in the pattern
    // must follow the wording of the GPU lines, or they would be left in.
    return std::regex_replace(out, std::regex("\t(GPU [0-9]+ \\(|Total Energy with GPUs:)[^\n]*\n"),
                              "");
}

// The package's summary of a run with GPUs.
test::Summary package_summary_of(Result result)
{
    // The result is a copy, so the caller still has the full output. The GPU lines go first, so
    // that the summary is read from the package's lines alone.
    result.out = package_lines(result.out);
    return test::summary_of(result);
}

TEST(GpusBeside, ThePackagesOutputAndTraceAreAsWithout)
{
    Scratch without;
    const Result plain = run_wattrun(without, {{"sleep", "0.3"}});
    // An ASSERT, as this run's output and trace are the reference for both rounds below; without
    // them the comparisons would mean nothing.
    ASSERT_EQ(plain.status, 0) << plain.err;
    for (const char* quiet : {"", "-q"}) {
        SCOPED_TRACE(quiet);
        Scratch scratch;
        std::vector<std::string> args = {"sleep", "0.3"};
        if (*quiet != '\0') {
            args.insert(args.begin(), quiet);
        }
        const Result result = run_wattrun(
            scratch, Launch{args, with_gpus(scratch, {{"FAKE_GPUS", "nvidia,amd,intel-xe"}})});
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.err, "");
        if (*quiet != '\0') {
            EXPECT_EQ(result.out, "");
        } else {
            // Two runs do not measure the same figures, so the shapes are compared here and the
            // power is checked by itself below.
            EXPECT_EQ(shape_of(package_lines(result.out)), shape_of(plain.out));
            // The simulated package draws about 40 W. GPU energy that slipped into the package's
            // figure would push it out of the 1 W allowed.
            EXPECT_NEAR(package_summary_of(result).power_w, 40, 1);
        }
        // The same rows: the package's four columns and the time, a row a tick.
        const std::string trace = scratch.read("rapl.csv");
        EXPECT_TRUE(test::only_complete_rows(trace));
        const auto rows = test::parse_trace(trace).size();
        const auto plain_rows = test::parse_trace(without.read("rapl.csv")).size();
        // Together the two checks allow the row counts to differ by one tick either way: 30
        // against 31 passes, 30 against 32 fails. They add instead of subtracting, because the
        // counts are unsigned and a difference below zero would wrap to a huge value.
        EXPECT_LE(rows, plain_rows + 1);
        EXPECT_GE(rows + 1, plain_rows);
        // The three GPUs were measured meanwhile.
        EXPECT_EQ(measured(gpu_log(scratch)), (std::set<unsigned>{0, 1, 2}));
    }
}

// Each case runs on the same four GPUs and compares two things: the positions read according to
// the log, and the whole of stderr. Position 3 is the AMD GPU, so it is in each expected set
// except that of the explicit --gpu list, which leaves it out.
TEST(GpuSelection, CudaVisibleDevicesNamesTheJobsGpus)
{
    struct Case {
        const char* name;
        // Environment variables for the run, except the key "--gpu", which stands for the command
        // line option and is moved to the arguments in the loop.
        Settings settings;
        // Positions in FAKE_GPUS, in no order: "2,0" is expected as {0, 2, 3}, the order of the
        // list making no difference to what is measured.
        std::set<unsigned> measured;
        std::string err;
    };
    // Three NVIDIA GPUs and an AMD one, which CUDA_VISIBLE_DEVICES does not concern.
    const Case cases[] = {
        {"unset: every GPU", {}, {0, 1, 2, 3}, ""},
        {"an index", {{"CUDA_VISIBLE_DEVICES", "1"}}, {1, 3}, order_warning},
        {"an index in PCI bus order",
         {{"CUDA_VISIBLE_DEVICES", "1"}, {"CUDA_DEVICE_ORDER", "PCI_BUS_ID"}},
         {1, 3},
         ""},
        {"a UUID",
         {{"CUDA_VISIBLE_DEVICES", "GPU-5e1c0000-0000-4000-8000-000000000002"}},
         {2, 3},
         ""},
        {"two indices", {{"CUDA_VISIBLE_DEVICES", "2,0"}}, {0, 2, 3}, order_warning},
        {"empty: none", {{"CUDA_VISIBLE_DEVICES", ""}}, {3}, ""},
        // A UUID prefix is not a UUID: names must be exact.
        {"an invalid entry ends the list",
         {{"CUDA_VISIBLE_DEVICES", "GPU-5e1c,1"}},
         {3},
         "wattrun: warning: CUDA_VISIBLE_DEVICES names 'GPU-5e1c', which is no GPU here: it and "
         "the entries after it are left out, as CUDA and ROCm leave them out\n"},
        {"an index beyond the GPUs",
         {{"CUDA_VISIBLE_DEVICES", "1,7,0"}, {"CUDA_DEVICE_ORDER", "PCI_BUS_ID"}},
         {1, 3},
         "wattrun: warning: CUDA_VISIBLE_DEVICES names '7', which is no GPU here: it and the "
         "entries after it are left out, as CUDA and ROCm leave them out\n"},
        // A job's cgroup hides GPU 0: CUDA's index 0 is the first GPU the job may open.
        {"indices count the GPUs the job may open",
         {{"CUDA_VISIBLE_DEVICES", "0"}, {"FAKE_GPU_0_PERMITTED", "0"}},
         {1, 3},
         order_warning},
        // An explicit list is the user's word over the job's.
        {"--gpu=LIST wins", {{"CUDA_VISIBLE_DEVICES", "1"}, {"--gpu", "0,2"}}, {0, 2}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Scratch scratch;
        Settings settings = c.settings;
        std::vector<std::string> args = {"sleep", "0.2"};
        // Turns the pseudo setting into a real option ahead of the command: {"--gpu", "0,2"}
        // becomes "--gpu=0,2". It is erased only after its value has been used, since erasing ends
        // the iterator, and it must go so that it does not reach the environment.
        if (const auto gpu = settings.find("--gpu"); gpu != settings.end()) {
            args.insert(args.begin(), "--gpu=" + gpu->second);
            settings.erase(gpu);
        }
        settings["FAKE_GPUS"] = "nvidia,nvidia,nvidia,amd";
        const Result result = run_wattrun(scratch, Launch{args, with_gpus(scratch, settings)});
        EXPECT_EQ(result.status, 0);
        // Equality with the whole of stderr, so a case with an empty text also proves that no
        // warning was given.
        EXPECT_EQ(result.err, c.err);
        EXPECT_EQ(measured(gpu_log(scratch)), c.measured);
        package_summary_of(result);
    }
}

// Two kinds of failure share the table: a value that is no list, which is a usage error with
// status 64, and a well-formed list that this machine cannot meet, with status 127. One bad entry
// fails the whole list: "1,2" with two GPUs ends the run although GPU 1 exists.
TEST(GpuOption, AListThatCannotBeMetEndsWattrunBeforeTheCommand)
{
    struct Case {
        const char* name;
        std::vector<std::string> args;
        Settings settings;
        std::string library_dir;
        int status;
        std::string err;
    };
    // Ends inside an open quote; each case appends the refused value and the closing quote, so
    // "--gpu=0,,1" gives "not '0,,1'".
    const std::string needs =
        "wattrun: option --gpu needs auto, none, or a comma-separated list of GPU indices and "
        "UUIDs, such as 0,2 or GPU-8932f937-d72c-4106-c12f-20bd9faed9f6, not '";
    const Case cases[] = {
        {"empty", {"--gpu="}, {}, sim_dir, 64, needs + "'\n" + test::usage_line},
        {"a word", {"--gpu=all"}, {}, sim_dir, 64, needs + "all'\n" + test::usage_line},
        {"an empty entry", {"--gpu=0,,1"}, {}, sim_dir, 64, needs + "0,,1'\n" + test::usage_line},
        {"a trailing comma", {"--gpu=0,"}, {}, sim_dir, 64, needs + "0,'\n" + test::usage_line},
        {"a sign", {"--gpu=-1"}, {}, sim_dir, 64, needs + "-1'\n" + test::usage_line},
        {"a bare prefix", {"--gpu=GPU-"}, {}, sim_dir, 64, needs + "GPU-'\n" + test::usage_line},
        // The next word is the value, as for every option that takes one.
        {"no value", {"--gpu"}, {}, sim_dir, 64, needs + "sh'\n" + test::usage_line},
        {"an index beyond the GPUs",
         {"--gpu=1,2"},
         {{"FAKE_GPUS", "nvidia,amd"}},
         sim_dir,
         127,
         "wattrun: --gpu: there is no GPU 2 here (2 are found)\n" + list_hint},
        {"a UUID of no GPU",
         {"--gpu=GPU-8932f937-d72c-4106-c12f-20bd9faed9f6"},
         {{"FAKE_GPUS", "nvidia"}},
         sim_dir,
         127,
         "wattrun: --gpu: there is no GPU GPU-8932f937-d72c-4106-c12f-20bd9faed9f6 here (1 is "
         "found)\n" +
             list_hint},
        {"no NVML",
         {"--gpu=0"},
         {{"FAKE_GPUS", "nvidia"}},
         "",
         127,
         "wattrun: --gpu: there is no GPU 0 here (none is found)\nwattrun: " + no_nvml + "\n" +
             list_hint},
        {"NVML that does not start",
         {"--gpu=0"},
         {{"FAKE_GPUS", "nvidia"}, {"FAKE_NVML_INIT", "driver_not_loaded"}},
         sim_dir,
         127,
         "wattrun: --gpu: there is no GPU 0 here (none is found)\nwattrun: " + driver_not_loaded +
             "\n" + list_hint},
        {"NVML that lacks a function",
         {"--gpu=0"},
         {{"FAKE_GPUS", "nvidia"}},
         old_nvml_dir,
         127,
         "wattrun: --gpu: there is no GPU 0 here (none is found)\nwattrun: " + old_nvml + "\n" +
             list_hint},
        {"a GPU that cannot be read",
         {"--gpu=0,1"},
         {{"FAKE_GPUS", "nvidia,nvidia"}, {"FAKE_GPU_1_LOST_MS", "0"}},
         sim_dir,
         127,
         "wattrun: --gpu: GPU 1 (Simulated NVIDIA GPU 1) cannot be read: its energy counter "
         "answers NVML: GPU is lost\n" +
             list_hint},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Scratch scratch;
        std::vector<std::string> args = c.args;
        // The command would leave a file named "started" in the scratch directory, which is how
        // the checks below tell whether it ran. In the case of a bare --gpu, its first word, "sh",
        // is taken as the option's value.
        args.insert(args.end(), {"sh", "-c", "touch started"});
        const Result result =
            run_wattrun(scratch, Launch{args, with_gpus(scratch, c.settings, c.library_dir)});
        EXPECT_EQ(result.status, c.status);
        EXPECT_EQ(result.err, c.err);
        // A wrong command line prints nothing; a list that cannot be met comes after the mode
        // line, as every failure of a meter that has been set up.
        EXPECT_EQ(result.out, c.status == 64 ? "" : test::meter_line);
        // The list has to be checked before the command is launched and before the trace is
        // created: neither file may exist.
        EXPECT_FALSE(scratch.exists("started"));
        EXPECT_FALSE(scratch.exists("rapl.csv"));
    }
}

// The first block shows that --gpu=none leaves the log uncreated; the second counts the events of
// a run in which --gpu is not given, once with a single repetition and once with three.
TEST(GpuOption, NoneLoadsNoLibraryAndAutoStartsEachOnce)
{
    const Settings gpus = {{"FAKE_GPUS", "nvidia,amd,intel-xe"}};
    {
        Scratch scratch;
        const Result result =
            run_wattrun(scratch, Launch{{"--gpu=none", "true"}, with_gpus(scratch, gpus)});
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.err, "");
        package_summary_of(result);
        // Not a library loaded, not a GPU file read.
        EXPECT_FALSE(scratch.exists("gpu.log"));
    }
    // The counts expected below are the same for one repetition and for three, so a library
    // started anew for each repetition would fail the second round.
    for (const char* repeat : {"1", "3"}) {
        SCOPED_TRACE(repeat);
        Scratch scratch;
        const Result result = run_wattrun(
            scratch, Launch{{"-r", repeat, "-b", "0.2", "sleep", "0.2"}, with_gpus(scratch, gpus)});
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.err, "");
        const std::vector<LogEvent> events = gpu_log(scratch);
        // The Intel GPU has no entry here: its counter is read from hwmon files, with no library
        // to load or shut down.
        for (const char* library : {"nvml", "rocm_smi"}) {
            for (const char* event : {"load", "init", "shutdown"}) {
                EXPECT_EQ(count_of(events, library, event), 1U) << library << " " << event;
            }
        }
        // Started after the GPUs were found, shut down after their last read.
        ASSERT_FALSE(events.empty());
        // The log is in time order, so a shutdown as the last event means that no GPU was read
        // afterwards. Either library may be the last, which is why its name is not checked.
        EXPECT_EQ(events.back().event, "shutdown");
        // Read where the counter works, never its power as well: one read a GPU a tick.
        EXPECT_EQ(count_of(events, "nvml", "power"), 0U);
        // Position 2 is the Intel GPU, whose file reads are in the log as well.
        EXPECT_EQ(measured(events), (std::set<unsigned>{0, 1, 2}));
    }
}

// Several of the failures that end a run with an explicit --gpu list are repeated here without the
// option. The run must then succeed with nothing on stderr, since the user has asked for no GPU in
// particular; --probe is where the reasons are told.
TEST(GpuAuto, WhatCannotBeReadIsLeftOutWithoutAWord)
{
    struct Case {
        const char* name;
        Settings settings;
        std::string library_dir;
    };
    // A loss time of 0 ms makes the GPU fail from the start, so it is found but cannot be read;
    // the test of a loss during a run uses 400 ms instead.
    const Case cases[] = {
        {"no library", {{"FAKE_GPUS", "nvidia"}}, ""},
        {"NVML that does not start",
         {{"FAKE_GPUS", "nvidia"}, {"FAKE_NVML_INIT", "driver_not_loaded"}},
         sim_dir},
        {"NVML that fails otherwise",
         {{"FAKE_GPUS", "nvidia"}, {"FAKE_NVML_INIT", "unknown"}},
         sim_dir},
        {"NVML that lacks a function", {{"FAKE_GPUS", "nvidia"}}, old_nvml_dir},
        {"a GPU the job may not open",
         {{"FAKE_GPUS", "nvidia"}, {"FAKE_GPU_0_PERMITTED", "0"}},
         sim_dir},
        {"a GPU lost before the start",
         {{"FAKE_GPUS", "nvidia"}, {"FAKE_GPU_0_LOST_MS", "0"}},
         sim_dir},
        {"no amdgpu driver", {{"FAKE_GPUS", "amd"}, {"FAKE_GPU_0_DRIVER", "none"}}, sim_dir},
        {"ROCm SMI that does not start",
         {{"FAKE_GPUS", "amd"}, {"FAKE_ROCM_SMI_INIT", "fail"}},
         sim_dir},
        {"an integrated Intel GPU", {{"FAKE_GPUS", "intel-integrated"}}, sim_dir},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Scratch scratch;
        const Result result =
            run_wattrun(scratch, Launch{{"true"}, with_gpus(scratch, c.settings, c.library_dir)});
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.err, "");
        package_summary_of(result);
    }
}

// GPU 1 stops answering in the middle of a one-second run, while GPU 0 goes on. The run must still
// end with status 0, a full trace and the package's usual power.
TEST(GpuFault, ALostGpuIsNamedOnceAndTheRunGoesOnWithoutIt)
{
    Scratch scratch;
    const Result result =
        run_wattrun(scratch, Launch{{"-j", "result.json", "sleep", "1"},
                                    with_gpus(scratch, {{"FAKE_GPUS", "nvidia,nvidia"},
                                                        {"FAKE_GPU_1_LOST_MS", "400"}})});
    EXPECT_EQ(result.status, 0);
    // Found 400 ms after NVML started, a moment before the run did, at the first tick after.
    const std::string line_pattern =
        "wattrun: GPU 1 \\(Simulated NVIDIA GPU 1\\) could not be read after 0\\.[3-6] s: NVML: "
        "GPU is lost; its figures cover up to then\n";
    // regex_match has to cover all of stderr, so a second warning, or the same one repeated at a
    // later tick, fails the test. The loss at 400 ms may be reported as 0.3 to 0.6 s, which leaves
    // room for the start and for the wait until the next tick.
    EXPECT_TRUE(std::regex_match(result.err, std::regex(line_pattern))) << result.err;
    const test::Summary summary = package_summary_of(result);
    EXPECT_NEAR(summary.power_w, 40, 1);
    // The loss at about 0.4 s must not cut the run short: the summary covers the whole sleep.
    EXPECT_GE(summary.time_s, 1.0);
    EXPECT_TRUE(test::only_complete_rows(scratch.read("rapl.csv")));
    // GPU 0 is read to the end, GPU 1 no more after its loss.
    long long last_read_ns[2] = {0, 0};
    for (const LogEvent& e : gpu_log(scratch)) {
        if (e.event == "energy") {
            // Each read overwrites the one before, so the time of the last one remains for each
            // GPU. Two GPUs are simulated, so the position is 0 or 1 and stays within the array.
            last_read_ns[e.position] = e.ns;
        }
    }
    // GPU 0 is read until about 1.0 s and GPU 1 until about 0.4 s, a gap of some 0.6 s. Asking for
    // more than 0.4 s leaves about 0.2 s for a loaded machine.
    EXPECT_GT(last_read_ns[0] - last_read_ns[1], 400000000LL);
    // The line is among the result's warnings, as every warning the user saw.
    EXPECT_NE(scratch.read("result.json").find("could not be read after"), std::string::npos);
}

TEST(GpuProbe, WithoutGpusItSaysWhatItSaidBefore)
{
    // The complete output of --probe, five lines, on a machine without GPUs. The test below that
    // lists the GPUs counts on these same five lines.
    const std::string before =
        "processor: GenuineIntel family 6 model 60 (0x3c): Simulated RAPL processor\n"
        "packages: 1, dies: 1\n"
        "msr: works: package cores memory\n"
        "perf: power events need CAP_PERFMON or kernel.perf_event_paranoid <= 0 (it is 2)\n"
        "powercap: /sys/class/powercap/intel-rapl:0/energy_uj: Permission denied (root only since "
        "Linux 5.10)\n";
    // First no GPU library can be found, then both are there but have no GPU to show. Neither may
    // add a line: a missing NVML is not worth a word where there is no NVIDIA GPU.
    for (const std::string& library_dir : {std::string(), sim_dir}) {
        SCOPED_TRACE(library_dir);
        Scratch scratch;
        const Result result =
            run_wattrun(scratch, Launch{{"--probe"}, with_gpus(scratch, {}, library_dir)});
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.out, before);
        EXPECT_EQ(result.err, "");
    }
    // --probe stands alone, --gpu beside it included: a usage error, no library loaded.
    Scratch scratch;
    const Result result = run_wattrun(
        scratch,
        Launch{{"--gpu=none", "--probe"}, with_gpus(scratch, {{"FAKE_GPUS", "nvidia,amd"}})});
    EXPECT_EQ(result.status, 64);
    EXPECT_EQ(result.out, "");
    EXPECT_FALSE(scratch.exists("gpu.log"));
}

TEST(GpuProbe, ListsEachGpuAndHowItIsReadOrWhyNot)
{
    struct Case {
        const char* name;
        Settings settings;
        std::string library_dir;
        // The lines expected after the powercap line, in this order, each ending in one newline,
        // because the test counts newlines.
        std::vector<std::string> lines;
    };
    // Shared by the AMD GPU and the APU, whose lines differ only in what comes before it.
    const std::string rocm_checked =
        "energy counter of ROCm SMI once it agrees with the power1_average readings over the "
        "first second of a measurement, a power estimate until then (and for good where it does "
        "not)\n";
    // The numbers after "gpu" are given to the GPUs found, not to the entries of FAKE_GPUS. In the
    // first case entry 5 is integrated and entry 6 has no driver, so neither takes a number and
    // entry 7 becomes gpu 5. The PCI addresses still follow the entries: entry 7 is at
    // 0000:08:00.0. The unnumbered GPUs are explained after the numbered ones.
    const Case cases[] = {
        {"every kind",
         {{"FAKE_GPUS", "nvidia,nvidia,amd,amd-apu,intel-xe,intel-integrated,amd,intel-xe-pkg"},
          {"FAKE_GPU_1_COUNTER", "no"},
          {"FAKE_GPU_6_DRIVER", "none"}},
         sim_dir,
         {"gpu 0: Simulated NVIDIA GPU 0 (GPU-5e1c0000-0000-4000-8000-000000000000, "
          "0000:01:00.0, nvidia): energy counter (NVML)\n",
          "gpu 1: Simulated NVIDIA GPU 1 (GPU-5e1c0000-0000-4000-8000-000000000001, "
          "0000:02:00.0, nvidia): power estimate (NVML's power readings: it has no energy "
          "counter, which NVIDIA's GPUs have from Volta on)\n",
          "gpu 2: Simulated AMD GPU 2 (GPU-5e1c000000000002, 0000:03:00.0, amdgpu): " +
              rocm_checked,
          "gpu 3: Simulated AMD APU 3 (GPU-5e1c000000000003, 0000:04:00.0, amdgpu, integrated: "
          "its figure is the whole chip's, the processor's cores included, never added to the "
          "package's): " +
              rocm_checked,
          "gpu 4: Intel GPU 8086:56a0 (0000:05:00.0, xe): energy counter (hwmon energy1_input, "
          "the card channel)\n",
          "gpu 5: Intel GPU 8086:56a0 (0000:08:00.0, xe): energy counter (hwmon energy2_input, "
          "the pkg channel)\n",
          "gpu: the Intel GPU at 0000:00:02.0 (i915) is integrated: its energy is inside the "
          "package's, and not measured apart\n",
          "gpu: the AMD GPU at 0000:07:00.0 has no amdgpu driver bound: try 'sudo modprobe "
          "amdgpu'\n"}},
        {"no NVML",
         {{"FAKE_GPUS", "nvidia"}},
         "",
         {"gpu: the NVIDIA GPU at 0000:01:00.0 is not measured: see the nvidia line\n",
          no_nvml + "\n"}},
        {"NVML that does not start",
         {{"FAKE_GPUS", "nvidia"}, {"FAKE_NVML_INIT", "driver_not_loaded"}},
         sim_dir,
         {"gpu: the NVIDIA GPU at 0000:01:00.0 is not measured: see the nvidia line\n",
          driver_not_loaded + "\n"}},
        {"a GPU the job may not open",
         {{"FAKE_GPUS", "nvidia,nvidia"}, {"FAKE_GPU_0_PERMITTED", "0"}},
         sim_dir,
         {"gpu 0: Simulated NVIDIA GPU 1 (GPU-5e1c0000-0000-4000-8000-000000000001, "
          "0000:02:00.0, nvidia): energy counter (NVML)\n",
          "gpu: the NVIDIA GPU at 0000:01:00.0 is not measured: see the nvidia line\n",
          "nvidia: 1 of the 2 GPUs NVML counts may not be opened by this process (Insufficient "
          "Permissions): they belong to other jobs, or their device nodes are closed to it\n"}},
        {"a GPU that cannot be read",
         {{"FAKE_GPUS", "nvidia"}, {"FAKE_GPU_0_LOST_MS", "0"}},
         sim_dir,
         {"gpu 0: Simulated NVIDIA GPU 0 (GPU-5e1c0000-0000-4000-8000-000000000000, "
          "0000:01:00.0, nvidia): cannot be read: its energy counter answers NVML: GPU is "
          "lost\n"}},
        // Without ROCm SMI (the older NVML's directory has none): the power alone; the NVML
        // there lacks a function, and says so though no NVIDIA GPU is in the machine.
        {"no ROCm SMI, and NVML that lacks a function",
         {{"FAKE_GPUS", "amd"}},
         old_nvml_dir,
         {"gpu 0: Simulated AMD GPU 0 (GPU-5e1c000000000000, 0000:01:00.0, amdgpu): power "
          "estimate (hwmon power1_average; librocm_smi64.so.1, Debian's librocm-smi64-1, would "
          "give its energy counter)\n",
          old_nvml + "\n"}},
        {"ROCm SMI that does not start",
         {{"FAKE_GPUS", "amd"}, {"FAKE_ROCM_SMI_INIT", "fail"}, {"FAKE_GPU_0_POWER_FILE", "input"}},
         sim_dir,
         {"gpu 0: Simulated AMD GPU 0 (GPU-5e1c000000000000, 0000:01:00.0, amdgpu): power "
          "estimate (hwmon power1_input; ROCm SMI could not start (status 8))\n"}},
        {"an AMD GPU without ROCm SMI's counter",
         {{"FAKE_GPUS", "amd"}, {"FAKE_GPU_0_COUNTER", "no"}},
         sim_dir,
         {"gpu 0: Simulated AMD GPU 0 (GPU-5e1c000000000000, 0000:01:00.0, amdgpu): power "
          "estimate (hwmon power1_average; ROCm SMI has no energy counter for it)\n"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Scratch scratch;
        const Result result = run_wattrun(
            scratch, Launch{{"--probe"}, with_gpus(scratch, c.settings, c.library_dir)});
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.err, "");
        // The sources' lines first, then the GPUs': every line of the case, in its order.
        std::size_t at = result.out.find("powercap: ");
        for (const std::string& line : c.lines) {
            // The search begins where the line before was found, which enforces the order. Without
            // a "powercap: " line it would begin at npos, and every line would count as missing.
            const std::size_t found = result.out.find(line, at);
            EXPECT_NE(found, std::string::npos) << line << "in\n" << result.out;
            // A line that is not found leaves the position where it was, so the lines after it are
            // still checked and a single fault is reported once.
            at = found == std::string::npos ? at : found;
        }
        // Five lines for the processor's sources plus those of the case, so a line too many fails
        // even when all expected ones are present: the first case has 8 lines and needs 13
        // newlines.
        EXPECT_EQ(std::count(result.out.begin(), result.out.end(), '\n'), 5 + c.lines.size())
            << result.out;
    }
}

TEST(GpuOption, HelpShowsIt)
{
    Scratch scratch;
    const Result result = run_wattrun(scratch, {{"--help"}});
    EXPECT_EQ(result.status, 0);
    // The spaces and the line break are part of the text searched for, so realigning or rewrapping
    // the help means changing this test too.
    EXPECT_NE(result.out.find("      --gpu=GPUS       the GPUs to measure beside the processor: "
                              "auto (every GPU\n"),
              std::string::npos);
    // The end of the same option's description, searched for apart from its beginning; the lines
    // between the two are not compared.
    EXPECT_NE(result.out.find("that --probe shows (default: auto)\n"), std::string::npos);
}

}  // namespace
