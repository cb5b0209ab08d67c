// wattrun-sum: the energy of a Slurm job from the results of its nodes (srun wattrun --per-node
// -j job-%j-%N.json COMMAND): each node's figures and their total (job_sum.h). Its exit statuses
// are in exit_status.h.
#include <getopt.h>

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "exit_status.h"
#include "job_sum.h"
#include "result_file.h"
#include "written_files.h"

namespace {

// Printed by both --help (standard output) and a usage error (standard error). It ends in its own
// newline, so it goes out with fputs; puts would add a blank line.
const char* const usage_line = "usage: wattrun-sum [--partial] [-j FILE] RESULT...\n";

const char* const help_text =
    "Adds up the results of the nodes of one Slurm job step, each written by\n"
    "srun wattrun --per-node -j job-%j-%N.json COMMAND: prints each node's package\n"
    "energy, time and average power, and the job's total (the nodes' energies\n"
    "summed, the longest node's time, and the power of the one over the other).\n"
    "For a series (-r N) where every node counted as many runs, it also prints\n"
    "the statistics of each round's total; each node's figures are the means of\n"
    "its counted runs. Every result must be of the same job step; a node of the\n"
    "step without a result is an error unless --partial.\n"
    "\n"
    "      --partial    add up the nodes there are when some of the step's nodes\n"
    "                   have no result, with a warning (default: an error)\n"
    "  -j, --json=FILE  write the job's result to FILE as JSON (default: none)\n"
    "  -h, --help       print this help and exit\n"
    "      --version    print the version and exit\n";

// The status table is built from the rows of sum_exit_statuses, so a row added there shows up here
// without touching help_text. Each status is left-aligned in six columns: 64 prints as "64" and
// four spaces, then its meaning.
void print_help()
{
    std::fputs(usage_line, stdout);
    std::fputs(help_text, stdout);
    std::fputs("\nExit status:\n", stdout);
    for (const wattrun::ExitStatusRow& row : wattrun::sum_exit_statuses) {
        std::printf("  %-6d%s\n", row.status, row.meaning);
    }
}

// Returns the status as well as printing, so that a caller can store it in exit_status in one
// statement.
int usage_error(const std::string& message)
{
    std::fprintf(stderr, "wattrun-sum: %s\n", message.c_str());
    std::fputs(usage_line, stderr);
    return wattrun::exit_usage;
}

// json_path points into argv, which outlives it; null means that no JSON is written. An
// exit_status of -1 means carry on, so main ends on any value from 0 up, which covers --help and
// --version as well as errors.
struct CommandLine {
    bool partial = false;
    const char* json_path = nullptr;
    std::vector<std::string> results;
    int exit_status = -1;  // set: end right away with it
};

CommandLine parse_command_line(int argc, char* argv[])
{
    // The keys of options without a short form start at 256, above any character code, so that
    // none can be mistaken for a letter such as 'j' in the switch.
    enum : int { key_version = 256, key_partial };
    static const option long_options[] = {
        {"partial", no_argument, nullptr, key_partial},
        {"json", required_argument, nullptr, 'j'},
        {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, key_version},
        {nullptr, 0, nullptr, 0},
    };
    opterr = 0;  // our own messages, in our own words
    CommandLine line;
    int option_char = 0;
    // The leading ':' in the short options makes getopt_long return ':' for a missing argument
    // instead of '?'. Only --json takes an argument, which is why the ':' case can name it
    // outright.
    while ((option_char = getopt_long(argc, argv, ":hj:", long_options, nullptr)) != -1) {
        switch (option_char) {
        case 'h':
            print_help();
            line.exit_status = wattrun::exit_summed;
            return line;
        case key_version:
            std::puts("wattrun-sum " WATTRUN_VERSION);
            line.exit_status = wattrun::exit_summed;
            return line;
        case key_partial:
            line.partial = true;
            break;
        case 'j':
            if (*optarg == '\0') {
                line.exit_status = usage_error("option --json (-j) needs a file name, not ''");
                return line;
            }
            // When -j is given more than once, the last one wins.
            line.json_path = optarg;
            break;
        case ':':
            line.exit_status = usage_error("option --json (-j) needs a file name");
            return line;
        default:
            line.exit_status =
                usage_error(std::string("unknown option '") + argv[optind - 1] + "'");
            return line;
        }
    }
    // getopt_long has moved the operands behind the options by now, so that everything from optind
    // on is a result, even one typed before an option.
    if (optind >= argc) {
        line.exit_status = usage_error("expected the results of the step's nodes; got none");
        return line;
    }
    line.results.assign(argv + optind, argv + argc);
    // The check needs the whole list of results, so it comes after the loop: it compares the file
    // to be written with those to be read, before main opens any.
    if (const auto message =
            wattrun::file_taken(wattrun::written_files(line.json_path, {}), {}, line.results)) {
        line.exit_status = usage_error(*message);
    }
    return line;
}

// The job's result where -j says, as wattrun writes its own (result_file.h); its failure is said
// in wattrun's words, under this program's name.
int write_job_result(const char* path, const wattrun::JobSum& sum)
{
    if (path == nullptr) {
        return wattrun::exit_summed;
    }
    wattrun::ResultFile file(path);
    // commit is tried only on a file that is ready; whichever of the two fails, failure() has the
    // reason.
    if (file.ready() && file.commit(wattrun::format_job_json(sum))) {
        return wattrun::exit_summed;
    }
    const std::string& failure = file.failure();
    const std::string_view theirs = "wattrun: ";
    // A failure that reads "wattrun: cannot write x" is printed as "wattrun-sum: cannot write x";
    // one without that prefix is kept whole.
    std::fprintf(stderr, "wattrun-sum: %s\n",
                 (failure.starts_with(theirs) ? failure.substr(theirs.size()) : failure).c_str());
    return wattrun::exit_not_summed;
}

}  // namespace

int main(int argc, char* argv[])
{
    const CommandLine line = parse_command_line(argc, argv);
    if (line.exit_status >= 0) {
        return line.exit_status;
    }
    std::vector<wattrun::MeasuredSeries> results;
    std::string error;
    // All results are read before anything is added up or printed, and the first unreadable one
    // ends the program, even with --partial: that option excuses absent nodes, not bad files.
    for (const std::string& path : line.results) {
        std::optional<wattrun::MeasuredSeries> result =
            wattrun::read_result(path, "wattrun-sum", error);
        if (!result) {
            std::fprintf(stderr, "wattrun-sum: %s\n", error.c_str());
            return wattrun::exit_not_summed;
        }
        results.push_back(std::move(*result));
    }
    std::optional<wattrun::JobSum> sum = wattrun::sum_job(results, error);
    if (!sum) {
        std::fprintf(stderr, "wattrun-sum: %s\n", error.c_str());
        return wattrun::exit_not_summed;
    }
    if (!sum->complete()) {
        const std::string missing = wattrun::missing_nodes_text(*sum);
        // Refused before any figure is printed, so that standard output never holds a short total
        // that was not asked for.
        if (!line.partial) {
            std::fprintf(stderr,
                         "wattrun-sum: %s: the job's total would be short (--partial adds up "
                         "the nodes there are)\n",
                         missing.c_str());
            return wattrun::exit_not_summed;
        }
        // Added to the sum's own warnings, it is printed by the loop below and is part of what
        // write_job_result receives.
        sum->warnings.push_back(missing + ": the total is of those alone");
    }
    for (const std::string& warning : sum->warnings) {
        std::fprintf(stderr, "wattrun-sum: warning: %s\n", warning.c_str());
    }
    for (const std::string& text : wattrun::describe_job(*sum)) {
        std::puts(text.c_str());
    }
    // The JSON comes last: if it cannot be written, the figures are already printed, but the exit
    // status still reports the failure.
    return write_job_result(line.json_path, *sum);
}
