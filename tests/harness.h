// Runs the shipped wattrun binary in a scratch directory and collects what a user would see.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "timing.h"

namespace test {

// The first line of every run that got its meter, and the simulated unit register's default scale.
inline const std::string meter_line = "PP1 Supported: false\n";
// What a wrong command line ends with on standard error, and the warning of an empty unit register.
inline const std::string usage_line = "usage: wattrun [--] COMMAND [ARG]...\n";
inline const std::string empty_rapl_warning =
    "wattrun: warning: this processor or virtual machine reports no RAPL energy (its unit "
    "register reads 0): the readings will be zero or meaningless\n";
constexpr double joules_per_count = 1.0 / 65536.0;

using Row = std::array<double, 5>;  // pkg, pp0, pp1, dram watts; seconds since the start mark

struct Summary {
    int exit_code = -1;
    double energy_j = 0;
    double power_w = 0;
    double time_s = 0;
};

struct Result {
    int status = -1;  // wattrun's exit status, or -1 when a signal ended it
    int signal = 0;   // the signal that ended wattrun, when one did
    std::string out;
    std::string err;
    double wall_s = 0;       // from the launch of wattrun to its end
    long long ended_ns = 0;  // when wattrun was reaped, on the monotonic clock
};

// A scratch working directory for one run, removed with everything in it at the end.
class Scratch {
public:
    Scratch();
    ~Scratch();
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;

    [[nodiscard]] const std::string& dir() const { return dir_; }
    [[nodiscard]] std::string path(const std::string& name) const { return dir_ + "/" + name; }
    [[nodiscard]] bool exists(const std::string& name) const;
    [[nodiscard]] std::string read(const std::string& name) const;
    void write(const std::string& name, const std::string& content) const;

private:
    std::string dir_;
};

struct Launch {
    // NOLINTNEXTLINE(google-explicit-constructor): a launch reads best as {args, env}
    Launch(std::vector<std::string> arguments, std::map<std::string, std::string> environment = {})
        : args(std::move(arguments)), env(std::move(environment))
    {
    }

    std::string program = WATTRUN_BIN;
    std::vector<std::string> args;           // after the program name
    std::map<std::string, std::string> env;  // FAKE_MSR_* settings and the like
    bool simulated_device = true;            // preload the simulated msr device
    std::string also_preload;                // another library to preload after it
    // Runs in the forked child just before exec (as the test's own process, not wattrun's).
    std::function<void()> before_exec;
    // Called with wattrun's pid while it runs, e.g. to send it signals.
    std::function<void(pid_t)> while_running;
};

// Runs wattrun in `scratch` and waits for it.
Result run_wattrun(const Scratch& scratch, const Launch& launch);
// The status of a run whose child could not exec the program (run as nobody, one that may not
// reach it, or an argument list over the system's limit).
constexpr int exec_failed = 251;

// The user and group without privilege that every Debian system has.
constexpr uid_t nobody = 65534;
constexpr gid_t nogroup = 65534;
// Makes the calling process nobody in the group nogroup and no other, its real, effective and
// saved IDs all, as a plain user runs: for a launch's before_exec or another child of a test run
// as root. A process that cannot (one that is not root) ends with `failed_status`.
void become_nobody(int failed_status);
// Gives the calling process (a launch's before_exec, as root) a mount namespace of its own, whose
// mounts do not reach the rest of the machine; it ends with `failed_status` when it cannot.
void enter_private_mount_namespace(int failed_status);

// A line of rapl.csv as wattrun writes it, the one definition of a row the tests hold it to: five
// numbers in %g form (nan and inf among them) separated by commas, nothing else. Empty otherwise.
std::optional<Row> parse_row(const std::string& line);
// Every line of a trace, a line that is not a row (see parse_row) as a row of NaNs.
std::vector<Row> parse_trace(const std::string& csv);
// The interval that row `i` of a trace covers: from the row before (or the start) to its own time.
double interval_of_row(const std::vector<Row>& rows, std::size_t i);
// Parses the exit-code line and the summary; false when they are not exactly as printed by wattrun.
bool parse_summary(const std::string& out, Summary& summary);
// The same for a run that must have printed them: a test failure when it did not.
Summary summary_of(const Result& result);

// A raw read of the simulated device's log: (monotonic ns, CPU, register, value).
struct LoggedRead {
    long long ns;
    unsigned cpu;
    unsigned msr;
    unsigned long long value;
};
std::vector<LoggedRead> parse_read_log(const std::string& log);

// Whether every line of a trace is a row (see parse_row), the last one ended too: what a reader of
// rapl.csv may rely on however the run ended.
::testing::AssertionResult only_complete_rows(const std::string& csv);

// The package counter over the meter's window (its second priming read to its closing read), from
// the simulated device's read log, which runs at `watts`. Only `truth` needs the watts, and the
// energy unit `unit_j` (the default unit register's unless given).
struct PackageCounts {
    uint64_t modular = 0;  // the sum of the differences modulo 2^32, as the meter takes it
    uint64_t truth = 0;    // what the counter really advanced, wraps and all
    std::vector<long long> read_ns;  // the times of the package reads in the window
};
PackageCounts package_counts(const std::string& log, double watts,
                             double unit_j = joules_per_count);

// Whether the JSON document in `path` satisfies the JSON Schema in `schema`, by python3-jsonschema;
// a reference to another schema file is to the one beside `schema`.
::testing::AssertionResult matches_the_schema(const std::string& schema, const std::string& path);

// Polls until `predicate` holds or `seconds` pass.
bool eventually(const std::function<bool()>& predicate, double seconds);

// The simulated device's package, cores and memory watts, and its settings for them.
struct Watts {
    double pkg;
    double pp0;
    double dram;
};
std::map<std::string, std::string> device_at(const Watts& w);

// Every row but the closing one (which may cover only a few milliseconds) shows the simulated
// watts in its columns, each within what its own interval allows (timing.h): a row divides counts
// by the meter's own interval, whose ends are clock reads that follow each sample's register
// reads, so a counter step and a preemption between the two move energy from one row to the next.
// A 100 ms row is held to 6%, which still tells every column from the others.
void expect_rows_at(const std::vector<Row>& rows, const Watts& w,
                    double pkg_joules_per_count = joules_per_count);

// Package energy the meter should report at the simulated default unit: the differences modulo
// 2^32 of the package reads the device logged over the meter's window.
double logged_package_joules(const std::string& log);

// Ends wattrun's whole job with SIGKILL should wattrun still run after `seconds`, so that a hang
// fails the test instead of stalling it.
void kill_job_if_running_after(pid_t wattrun, double seconds);

// Starts `argv` with standard input from `in` (-1: /dev/null) and output to /dev/null; `reap`
// waits for it.
pid_t spawn(const std::vector<const char*>& argv, int in = -1);
void reap(pid_t pid);

// In a namespace of its own, out of the reach of argument-dependent lookup on a Scratch, so that a
// test file that keeps a helper of the same name still calls its own.
namespace scratch_files {
// The files a run may leave in its scratch directory, hidden ones (a result's temporary file)
// included, less the harness's own.
std::vector<std::string> files_in(const Scratch& scratch);
}  // namespace scratch_files

}  // namespace test
