// wattrun-compare: says whether the command measured in B costs less energy and time than the one
// measured in A, from two JSON results of repeated runs (wattrun -r N -j FILE). Its exit statuses
// are in exit_status.h.
#include <getopt.h>

#include <cstdio>
#include <string>

#include "comparison.h"
#include "exit_status.h"

namespace {

const char* const usage_line = "usage: wattrun-compare A.json B.json\n";

const char* const help_text =
    "Compares two results of repeated runs written by wattrun -r N -j FILE: for the\n"
    "package's energy, its energy above idle (when both were measured with -b) and\n"
    "the time, and where both measured GPUs each GPU's energy and the energy with\n"
    "GPUs, the ratio of B's mean to A's with its 95% confidence interval\n"
    "(Fieller's), and whether the two differ at the 5% level (Welch's t-test).\n"
    "Warm-up runs are left out; each result needs at least 2 counted runs.\n"
    "A run that stopped its series (a failure, a signal) is left out too, with a\n"
    "warning that the series is incomplete.\n"
    "\n"
    "  -h, --help     print this help and exit\n"
    "      --version  print the version and exit\n";

void print_help()
{
    std::fputs(usage_line, stdout);
    std::fputs(help_text, stdout);
    std::fputs("\nExit status:\n", stdout);
    for (const wattrun::ExitStatusRow& row : wattrun::compare_exit_statuses) {
        std::printf("  %-6d%s\n", row.status, row.meaning);
    }
}

int usage_error(const std::string& message)
{
    std::fprintf(stderr, "wattrun-compare: %s\n", message.c_str());
    std::fputs(usage_line, stderr);
    return wattrun::exit_usage;
}

// The two paths, or a status to end with right away.
struct CommandLine {
    const char* a = nullptr;
    const char* b = nullptr;
    int exit_status = -1;
};

CommandLine parse_command_line(int argc, char* argv[])
{
    static const option long_options[] = {
        {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, 'V'},
        {nullptr, 0, nullptr, 0},
    };
    opterr = 0;  // our own messages, in our own words
    CommandLine line;
    int option_char = 0;
    while ((option_char = getopt_long(argc, argv, "+h", long_options, nullptr)) != -1) {
        switch (option_char) {
        case 'h':
            print_help();
            line.exit_status = wattrun::exit_compared;
            return line;
        case 'V':
            std::puts("wattrun-compare " WATTRUN_VERSION);
            line.exit_status = wattrun::exit_compared;
            return line;
        default:
            line.exit_status = usage_error(std::string("unknown option '") + argv[optind - 1] + "'");
            return line;
        }
    }
    if (argc - optind != 2) {
        line.exit_status =
            usage_error("expected two results, A.json and B.json; got " +
                        std::to_string(argc - optind));
        return line;
    }
    line.a = argv[optind];
    line.b = argv[optind + 1];
    return line;
}

}  // namespace

int main(int argc, char* argv[])
{
    const CommandLine line = parse_command_line(argc, argv);
    if (line.exit_status >= 0) {
        return line.exit_status;
    }
    std::string error;
    const auto a = wattrun::read_series(line.a, error);
    const auto b = a ? wattrun::read_series(line.b, error) : std::nullopt;
    if (!a || !b) {
        std::fprintf(stderr, "wattrun-compare: %s\n", error.c_str());
        return wattrun::exit_bad_result;
    }
    for (const auto* series : {&*a, &*b}) {
        if (const auto warning = wattrun::incomplete_series_warning(*series)) {
            std::fprintf(stderr, "wattrun-compare: warning: %s\n", warning->c_str());
        }
    }
    if (a->processor && b->processor && *a->processor != *b->processor) {
        std::fprintf(stderr,
                     "wattrun-compare: warning: %s and %s were measured on different processors "
                     "(%s; %s): their joules do not compare\n",
                     line.a, line.b, a->processor->c_str(), b->processor->c_str());
    }
    for (const std::string& warning : wattrun::gpu_warnings(*a, *b)) {
        std::fprintf(stderr, "wattrun-compare: warning: %s\n", warning.c_str());
    }
    std::puts(wattrun::describe_series("A", *a).c_str());
    std::puts(wattrun::describe_series("B", *b).c_str());
    for (const std::string& sentence : wattrun::compare(*a, *b)) {
        std::puts(sentence.c_str());
    }
    return wattrun::exit_compared;
}
