/*
 * Runs the program under test in a child process and turns what it leaves behind into values that
 * tests can compare. run_wattrun builds the environment, forks, sends the child's output to files
 * in the Scratch directory, waits, and reads those files back into a Result. The parsers then work
 * on plain strings: parse_row serves both the trace and the completeness check, and parse_read_log
 * feeds package_counts, from which logged_package_joules takes its energy. The files in the
 * Scratch directory are the only channel between the two processes, so a second run in the same
 * Scratch overwrites the first one's output.
 */
#include "harness.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <thread>

extern char** environ;

namespace test {
namespace {

// Builds the child's environment in order: the inherited entries that pass the filter, then the
// preload list, the sanitizer options, and last the test's own variables.
std::vector<std::string> environment_for(const Launch& launch)
{
    std::vector<std::string> env;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string_view text(*entry);
        const std::string name(text.substr(0, text.find('=')));
        // The simulated GPUs' settings and the variables that choose GPUs come from the test
        // alone, as the device's own do.
        const bool gpu_setting = text.starts_with("FAKE_GPU") || text.starts_with("FAKE_NVML_") ||
                                 text.starts_with("FAKE_ROCM_SMI_") ||
                                 name.ends_with("_VISIBLE_DEVICES") || name == "CUDA_DEVICE_ORDER";
        // Names that are set again below are dropped here; two entries of one name would leave it
        // to the reader which of them counts.
        if (!text.starts_with("FAKE_MSR_") && !gpu_setting && name != "LD_PRELOAD" &&
            name != "ASAN_OPTIONS" && !launch.env.contains(name)) {
            env.emplace_back(text);
        }
    }
    std::string preload = launch.simulated_device ? FAKE_MSR_LIB : "";
    if (!launch.also_preload.empty()) {
        // The loader takes a colon-separated list and searches it in order, so the simulated
        // device comes before the test's extra library.
        preload += (preload.empty() ? "" : ":") + launch.also_preload;
    }
    if (!preload.empty()) {
        env.push_back("LD_PRELOAD=" + preload);
    }
    // A sanitized wattrun would refuse to start with the simulated device preloaded ahead of
    // the sanitizer runtime; the device does not allocate through it, so the order is harmless.
    if (!launch.env.contains("ASAN_OPTIONS")) {
        env.emplace_back("ASAN_OPTIONS=verify_asan_link_order=0");
    }
    for (const auto& [name, value] : launch.env) {
        env.push_back(name + "=" + value);
    }
    return env;
}

// The pointers lead into the caller's strings, which must outlive the result and stay unchanged.
// The closing null is the end mark that execve needs.
std::vector<char*> pointers_to(std::vector<std::string>& strings)
{
    std::vector<char*> pointers;
    for (auto& s : strings) {
        pointers.push_back(s.data());
    }
    pointers.push_back(nullptr);
    return pointers;
}

}  // namespace

Scratch::Scratch()
{
    std::string pattern = (std::filesystem::temp_directory_path() / "wattrun-test-XXXXXX").string();
    // mkdtemp replaces the X's in place, hence the writable string; dir_ takes the name only once
    // the directory exists.
    if (mkdtemp(pattern.data()) != nullptr) {
        dir_ = pattern;
    }
}

Scratch::~Scratch()
{
    // The error_code overload keeps a failed removal from throwing out of the destructor; what
    // can't be removed stays behind silently.
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
}

bool Scratch::exists(const std::string& name) const
{
    struct stat info {};
    // lstat looks at the link itself, so a dangling symbolic link counts as existing.
    return lstat(path(name).c_str(), &info) == 0;
}

// A file that can't be opened reads as an empty string, the same as an empty file; use exists() to
// tell them apart.
std::string Scratch::read(const std::string& name) const
{
    std::ifstream in(path(name));
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
}

void Scratch::write(const std::string& name, const std::string& content) const
{
    // The temporary stream closes at the end of the statement, so the content is flushed before a
    // program started next looks at it.
    std::ofstream(path(name)) << content;
}

Result run_wattrun(const Scratch& scratch, const Launch& launch)
{
    std::vector<std::string> argv_strings{launch.program};
    argv_strings.insert(argv_strings.end(), launch.args.begin(), launch.args.end());
    // argv and envp point into these two vectors, so both must be complete before the pointers are
    // taken and untouched until execve.
    std::vector<std::string> env_strings = environment_for(launch);
    std::vector<char*> argv = pointers_to(argv_strings);
    std::vector<char*> envp = pointers_to(env_strings);
    const std::string out_path = scratch.path(".stdout");
    const std::string err_path = scratch.path(".stderr");

    const auto started = std::chrono::steady_clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
        // Its own process group, as a shell gives a job, so that a test can play the terminal.
        setpgid(0, 0);
        const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int in = open("/dev/null", O_RDONLY);
        if (out < 0 || err < 0 || in < 0 || chdir(scratch.dir().c_str()) != 0) {
            // _exit skips the exit handlers and stdio buffers copied from the test process, which
            // would otherwise run or be flushed twice. The 250 reaches the test as result.status.
            _exit(250);
        }
        dup2(in, STDIN_FILENO);
        dup2(out, STDOUT_FILENO);
        dup2(err, STDERR_FILENO);
        // With the limit at zero, a run that ends by a signal leaves no core file among those the
        // test inspects.
        const rlimit no_core{0, 0};
        setrlimit(RLIMIT_CORE, &no_core);
        // The hook runs after the redirections, so even one that gives up privileges keeps the
        // output files already open.
        if (launch.before_exec) {
            launch.before_exec();
        }
        execve(argv[0], argv.data(), envp.data());
        _exit(exec_failed);
    }
    Result result;
    if (pid < 0) {
        return result;
    }
    // The hook runs before the wait, so the pid still belongs to this child even if it has ended.
    // Its duration is part of wall_s.
    if (launch.while_running) {
        launch.while_running(pid);
    }
    int wait_status = 0;
    while (waitpid(pid, &wait_status, 0) < 0 && errno == EINTR) {
    }
    const auto ended = std::chrono::steady_clock::now();
    result.wall_s = std::chrono::duration<double>(ended - started).count();
    // steady_clock is the monotonic clock, the one the device's log and the commands use.
    result.ended_ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(ended.time_since_epoch()).count();
    // An exit with 3 gives status 3 and signal 0; a death by SIGKILL gives status -1 and signal 9.
    result.status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1;
    result.signal = WIFSIGNALED(wait_status) ? WTERMSIG(wait_status) : 0;
    result.out = scratch.read(".stdout");
    result.err = scratch.read(".stderr");
    return result;
}

void become_nobody(int failed_status)
{
    // The groups go first, because after setresuid the process may no longer change them. Setting
    // the real, effective and saved ids leaves none to return to. A failure ends the calling
    // process, so this belongs in a child.
    if (setgroups(0, nullptr) != 0 || setresgid(nogroup, nogroup, nogroup) != 0 ||
        setresuid(nobody, nobody, nobody) != 0) {
        _exit(failed_status);
    }
}

void enter_private_mount_namespace(int failed_status)
{
    // A new namespace inherits the propagation of its mounts; without the recursive MS_PRIVATE, a
    // mount made here could spread back to the host.
    if (unshare(CLONE_NEWNS) != 0 ||
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        _exit(failed_status);
    }
}

std::optional<Row> parse_row(const std::string& line)
{
    // The inner groups don't capture, so each number adds exactly one field. An exponent needs its
    // sign: 1e-05 matches, 1e5 does not.
    static const std::string number = "(-?(?:inf|nan|[0-9]+(?:\\.[0-9]+)?(?:e[-+][0-9]+)?))";
    static const std::regex row(number + "," + number + "," + number + "," + number + "," + number);
    std::smatch fields;
    if (!std::regex_match(line, fields, row)) {
        return std::nullopt;
    }
    Row values{};
    for (std::size_t i = 0; i < values.size(); ++i) {
        // fields[0] is the whole match, so column i is at i + 1.
        values[i] = std::strtod(fields[i + 1].str().c_str(), nullptr);
    }
    return values;
}

std::vector<Row> parse_trace(const std::string& csv)
{
    std::vector<Row> rows;
    std::istringstream lines(csv);
    std::string line;
    while (std::getline(lines, line)) {
        // A line that doesn't parse becomes a row of NaN instead of vanishing: row numbers still
        // match the lines, and a comparison such as EXPECT_NEAR fails on it.
        Row not_a_row{};
        not_a_row.fill(std::nan(""));
        rows.push_back(parse_row(line).value_or(not_a_row));
    }
    return rows;
}

double interval_of_row(const std::vector<Row>& rows, std::size_t i)
{
    // Column 4 holds the running time, so times of 0.1 and 0.25 give intervals of 0.1 and 0.15.
    return rows[i][4] - (i == 0 ? 0.0 : rows[i - 1][4]);
}

bool parse_summary(const std::string& out, Summary& summary)
{
    static const std::regex shape(
        "PARENT: Child's exit code is: (-?[0-9]+)\n"
        "\n"
        "\tTotal Energy:\t([^ \n]+) J\n"
        "\tAverage Power:\t([^ \n]+) W\n"
        "\tTime:\t([^ \n]+) sec\n$");
    std::smatch match;
    // A search, not a full match, lets the command's own output precede the summary, while the
    // closing $ ties it to the end. Without a match, the caller's summary is left unchanged.
    if (!std::regex_search(out, match, shape)) {
        return false;
    }
    summary.exit_code = std::stoi(match[1]);
    summary.energy_j = std::strtod(match[2].str().c_str(), nullptr);
    summary.power_w = std::strtod(match[3].str().c_str(), nullptr);
    summary.time_s = std::strtod(match[4].str().c_str(), nullptr);
    return true;
}

std::vector<LoggedRead> parse_read_log(const std::string& log)
{
    std::vector<LoggedRead> reads;
    std::istringstream lines(log);
    std::string line;
    while (std::getline(lines, line)) {
        // A line holds time, cpu, register and value, with one separator character between them,
        // which rest + 1 steps over. The register is hexadecimal, the others decimal: "1000 0 611
        // 42" gives msr 0x611 and value 42.
        LoggedRead read{};
        char* rest = nullptr;
        read.ns = std::strtoll(line.c_str(), &rest, 10);
        read.cpu = static_cast<unsigned>(std::strtoul(rest + 1, &rest, 10));
        read.msr = static_cast<unsigned>(std::strtoul(rest + 1, &rest, 16));
        read.value = std::strtoull(rest + 1, nullptr, 10);
        reads.push_back(read);
    }
    return reads;
}

::testing::AssertionResult only_complete_rows(const std::string& csv)
{
    // getline returns an unfinished last line like any other, and a number cut short can still
    // parse, so the line end is checked first. An empty trace passes.
    if (!csv.empty() && csv.back() != '\n') {
        return ::testing::AssertionFailure() << "the last row has no line end: " << csv;
    }
    std::istringstream lines(csv);
    std::string line;
    for (int number_of_line = 1; std::getline(lines, line); ++number_of_line) {
        if (!parse_row(line)) {
            return ::testing::AssertionFailure()
                   << "line " << number_of_line << " is not a row: '" << line << "'";
        }
    }
    return ::testing::AssertionSuccess();
}

// Sums the counter's advance twice: modular, as seen through 32 bits, and truth, with the whole
// wraps between two reads added back. The watts serve only to estimate those wraps.
PackageCounts package_counts(const std::string& log, double watts, double unit_j)
{
    constexpr double counts_per_wrap = 4294967296.0;
    PackageCounts counts;
    int pkg_reads = 0;
    uint64_t previous = 0;
    long long previous_ns = 0;
    for (const auto& read : parse_read_log(log)) {
        if (read.msr != 0x611) {
            continue;
        }
        ++pkg_reads;
        if (pkg_reads >= 2) {
            counts.read_ns.push_back(read.ns);  // the window opens at the second priming read
        }
        if (pkg_reads >= 3) {
            // Unsigned subtraction cut to 32 bits carries over one wrap: from 0xFFFFFFF0 to 0x10
            // is 0x20, 32 counts.
            const auto modular = static_cast<uint32_t>(read.value - previous);
            // The model advances watts * t in 1 ms steps, so the true advance is the count of this
            // residue class nearest to watts times the interval: a few million counts at most from
            // it, far from the 2^32 between two candidates.
            const double expected =
                watts * static_cast<double>(read.ns - previous_ns) / 1e9 / unit_j;
            // For example, 9.0e9 expected counts and a modular advance of 4.1e8 differ by 8.59e9,
            // which rounds to 2 wraps.
            const double wraps = std::round((expected - modular) / counts_per_wrap);
            counts.modular += modular;
            counts.truth += modular + static_cast<uint64_t>(wraps) * (uint64_t{1} << 32);
        }
        // Updated on the first two reads as well, so the third has a base to subtract.
        previous = read.value;
        previous_ns = read.ns;
    }
    return counts;
}

::testing::AssertionResult matches_the_schema(const std::string& schema, const std::string& path)
{
    // A reference to another schema ("result.schema.json#/$defs/run") is to the file of that
    // name beside the schema (RefResolver: Debian's jsonschema predates its successor).
    const std::string command =
        "python3 -c 'import json, os, sys, warnings, jsonschema; "
        "warnings.simplefilter(\"ignore\"); "
        "path = os.path.abspath(sys.argv[1]); schema = json.load(open(path)); "
        "resolver = jsonschema.RefResolver(\"file://\" + path, schema); "
        "jsonschema.Draft202012Validator(schema, resolver=resolver).validate("
        "json.load(open(sys.argv[2])))' '" +
        schema + "' '" + path + "' 2>&1";
    FILE* const pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return ::testing::AssertionFailure() << "cannot run python3";
    }
    std::string complaint;
    char buffer[512];
    // Reads to the end before pclose, so the child can't stall on a full pipe. The command's 2>&1
    // puts Python's error text in here too.
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) {
        complaint += buffer;
    }
    if (pclose(pipe) != 0) {
        return ::testing::AssertionFailure() << complaint;
    }
    return ::testing::AssertionSuccess();
}

bool eventually(const std::function<bool()>& predicate, double seconds)
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < until) {
        if (predicate()) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // One last look after the deadline catches a condition that came true during the final sleep,
    // and gives a zero timeout its single check.
    return predicate();
}

Summary summary_of(const Result& result)
{
    Summary summary;
    // A failed parse marks the test as failed but doesn't stop it; the caller then gets a default
    // Summary.
    EXPECT_TRUE(parse_summary(result.out, summary)) << "stdout:\n" << result.out;
    return summary;
}

std::map<std::string, std::string> device_at(const Watts& w)
{
    return {{"FAKE_MSR_PKG_W", std::to_string(w.pkg)},
            {"FAKE_MSR_PP0_W", std::to_string(w.pp0)},
            {"FAKE_MSR_DRAM_W", std::to_string(w.dram)}};
}

void expect_rows_at(const std::vector<Row>& rows, const Watts& w, double pkg_joules_per_count)
{
    // The last row is not checked. Adding to i, rather than taking 1 from the unsigned size, keeps
    // an empty trace from wrapping to a huge bound.
    for (std::size_t i = 0; i + 1 < rows.size(); ++i) {
        const double interval_s = interval_of_row(rows, i);
        EXPECT_NEAR(rows[i][0], w.pkg, power_tolerance_w(w.pkg, interval_s, pkg_joules_per_count))
            << "row " << i;
        EXPECT_NEAR(rows[i][1], w.pp0, power_tolerance_w(w.pp0, interval_s, pkg_joules_per_count))
            << "row " << i;
        EXPECT_EQ(rows[i][2], 0.0) << "row " << i;
        EXPECT_NEAR(rows[i][3], w.dram, power_tolerance_w(w.dram, interval_s)) << "row " << i;
    }
}

double logged_package_joules(const std::string& log)
{
    // The 40 W affects only truth, not the modular sum used here, so it needn't match the
    // simulated power.
    return static_cast<double>(package_counts(log, 40).modular) * joules_per_count;
}

void kill_job_if_running_after(pid_t wattrun, double seconds)
{
    const bool ended = eventually(
        [wattrun] {
            // WNOWAIT leaves the ended child to be reaped by run_wattrun, which still needs its
            // status. With WNOHANG, a child that is still running also returns 0, but leaves
            // si_pid at 0, hence the second test.
            siginfo_t info{};
            return waitid(P_PID, static_cast<id_t>(wattrun), &info, WEXITED | WNOHANG | WNOWAIT) ==
                       0 &&
                   info.si_pid == wattrun;
        },
        seconds);
    if (!ended) {
        // The negative pid addresses the whole process group that run_wattrun's child made for
        // itself, so the measured command is killed too unless it left the group.
        kill(-wattrun, SIGKILL);
    }
}

pid_t spawn(const std::vector<const char*>& argv, int in)
{
    const pid_t pid = fork();
    if (pid == 0) {
        const int null = open("/dev/null", O_RDWR);
        // A negative in means no input. Standard error stays the test's own, so complaints remain
        // visible.
        dup2(in >= 0 ? in : null, STDIN_FILENO);
        dup2(null, STDOUT_FILENO);
        std::vector<char*> args;
        for (const char* arg : argv) {
            args.push_back(const_cast<char*>(arg));  // NOLINT: execv's old signature
        }
        args.push_back(nullptr);
        // execv does no PATH search, so the first argument must be a path; the environment is
        // passed on unfiltered.
        execv(args[0], args.data());
        _exit(127);
    }
    return pid;
}

void reap(pid_t pid)
{
    int ignored = 0;
    // The check on pid matters after a failed spawn: waitpid with -1 would reap some other child.
    while (pid > 0 && waitpid(pid, &ignored, 0) < 0 && errno == EINTR) {
    }
}

std::vector<std::string> scratch_files::files_in(const Scratch& scratch)
{
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(scratch.dir())) {
        const std::string name = entry.path().filename().string();
        if (name != ".stdout" && name != ".stderr" && name != ".reads") {
            names.push_back(name);
        }
    }
    // Directory order is unspecified; sorting lets a test compare with a fixed list.
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace test
