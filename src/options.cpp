/*
 * Turns the argument vector into Options for a run or a probe, or into an exit status when there
 * is nothing to run. A getopt_long loop stores each option as it comes, with its value checked by
 * a small parser of its own; the first mistake prints one message and the usage line and ends the
 * parsing. Checks that depend on several options wait until the loop is done: the probe standing
 * alone, the shortest baseline, the default trace name, clashes between output files, and last the
 * presence of a command. The long-option table and parts of the help are built from
 * export_formats(), so a new format appears in both.
 */
#include "options.h"

#include <getopt.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "exit_status.h"
#include "series.h"
#include "write_target.h"
#include "written_files.h"

namespace wattrun {
namespace {

// Printed alone on standard error after a mistake, and by --help on standard output ahead of
// help_text, whose first two lines are indented to line up under it.
const char* const usage_line = "usage: wattrun [--] COMMAND [ARG]...\n";

// The ranges and defaults in this text are typed by hand, not taken from constants such as
// max_interval_ms, so a changed limit has to be changed here and in expected_value_of too.
const char* const help_text =
    "       wattrun [OPTION]... [--] COMMAND [ARG]...\n"
    "       wattrun --probe\n"
    "Runs COMMAND and measures the energy the processor uses while it runs.\n"
    "Every 100 ms a row of package, core, uncore and memory power (W) and the\n"
    "seconds elapsed is appended to rapl.csv in the working directory; at the\n"
    "end the command's exit code and the package's energy (J), average power (W)\n"
    "and time (s) are printed. Needs the msr driver (modprobe msr) and root or\n"
    "CAP_SYS_RAWIO to open /dev/cpu/0/msr; where that cannot be used, the kernel's\n"
    "perf power events (CAP_PERFMON or kernel.perf_event_paranoid <= 0) or its\n"
    "powercap zones (read access to energy_uj, root's alone since Linux 5.10).\n"
    "\n"
    "Options come before COMMAND; the first word that is not one is the command.\n"
    "  -o, --output=FILE    write the trace to FILE (default: rapl.csv)\n"
    "  -i, --interval=MS    sample every MS milliseconds, a whole number from 1 to\n"
    "                       3600000 (default: 100)\n"
    "  -x, --exit-code      end with the command's exit code (default: end with 0)\n"
    "  -q, --quiet          print nothing on standard output (default: the mode\n"
    "                       line, the exit-code line and the summary); warnings and\n"
    "                       errors still go to standard error\n"
    "  -j, --json=FILE      write the run's result to FILE as JSON (default: none)\n"
    "  -r, --repeat=N       run COMMAND N times (default: 1), each run's trace in a\n"
    "                       file of its own (rapl-1.csv ...), then print the\n"
    "                       statistics of the runs; a run that fails stops them\n"
    "      --warmup=K       first run COMMAND K more times, measured and not\n"
    "                       counted (default: 0)\n"
    "      --ignore-failure\n"
    "                       with -r or --warmup, go on after a run whose exit code\n"
    "                       is not 0, and count it (default: it stops the runs)\n"
    "  -b, --baseline=SECONDS\n"
    "                       measure the idle machine for SECONDS (0.01 to 86400,\n"
    "                       and at least one interval) before the first run and\n"
    "                       after the last, and print the idle power and the\n"
    "                       energy above it (default: none)\n"
    "      --source=SOURCE  read the energy from msr, perf or powercap (default:\n"
    "                       auto, msr where it works, else perf, else powercap)\n"
    "      --gpu=GPUS       the GPUs to measure beside the processor: auto (every GPU\n"
    "                       found, or those that CUDA_VISIBLE_DEVICES or\n"
    "                       ROCR_VISIBLE_DEVICES and HIP_VISIBLE_DEVICES name),\n"
    "                       none, or a comma-separated list of the indices and UUIDs\n"
    "                       that --probe shows (default: auto)\n"
    "      --probe          run no COMMAND: show the processor and which sources work\n"
    "                       here, and why not, and exit (0 if one works, else 1)\n"
    "      --per-node       in a Slurm job step (srun): the node's first task measures\n"
    "                       the node until the node's last task has ended, the others\n"
    "                       run COMMAND unmeasured; %N, %j and %s in the names of -o,\n"
    "                       -j and the exports are the node, job and step (default\n"
    "                       trace: rapl-%N.csv); add the nodes' results up with\n"
    "                       wattrun-sum\n"
    "      --unmeasurable=WHAT\n"
    "                       when no source works here: fail (default: say why, and\n"
    "                       end with 127, 2 or 3), skip (say so, end with 77 and run\n"
    "                       nothing) or run (run COMMAND once, unmeasured, and end\n"
    "                       with its exit code)\n"
    "      --export-FORMAT=FILE\n"
    "                       also write the figures of the runs to FILE in FORMAT,\n"
    "                       any number of them (default: none):\n";

// After the list of export formats.
const char* const help_tail =
    "      --name=NAME      the benchmark's name in the exports (default: COMMAND\n"
    "                       and its arguments, joined by spaces)\n"
    "  -h, --help           print this help and exit\n"
    "      --version        print the version and exit\n";

// The table of exit statuses that ends --help, as timeout's does.
void print_exit_statuses()
{
    std::fputs("\nExit status:\n", stdout);
    for (const ExitStatusRow& row : wattrun_exit_statuses) {
        // The status is left-aligned in six columns, so that the meanings line up whatever its
        // number of digits.
        std::printf("  %-6d%s\n", row.status, row.meaning);
    }
    std::fputs(
        "COMMAND's own exit code, printed in the exit-code line (with -x also the status):\n",
        stdout);
    for (const ExitStatusRow& row : command_exit_codes) {
        std::printf("  %-6d%s\n", row.status, row.meaning);
    }
    // No %-6d here: a base of three digits followed by "+N " fills the same six columns by itself.
    std::printf("  %d+N %s\n", exit_signal_base, "if signal N ended COMMAND");
}

// The lines of --help that list the export formats, one each.
std::string export_format_lines()
{
    std::string lines;
    for (const ExportFormat& format : export_formats()) {
        // snprintf cuts what does not fit, and the newline is the last character to go in: a
        // description of much more than 80 characters would lose its end and run into the next
        // format's line.
        char line[128];
        std::snprintf(line, sizeof line, "                         %-18s%s\n", format.name,
                      format.description);
        lines += line;
    }
    return lines;
}

// Options with a short form use its letter as their key, so that -i and --interval reach the same
// case of the switch. The others start at 256, above every character value, and key_export_first
// has to stay last because the keys after it are handed out at run time, one for each format.
enum OptionKey : int {
    key_output = 'o',
    key_interval = 'i',
    key_exit_code = 'x',
    key_quiet = 'q',
    key_json = 'j',
    key_help = 'h',
    key_repeat = 'r',
    key_baseline = 'b',
    key_version = 256,  // no short form
    key_warmup,
    key_ignore_failure,
    key_source,
    key_probe,
    key_per_node,
    key_name,
    key_unmeasurable,
    key_gpu,
    key_export_first,  // --export-FORMAT: this plus the format's index in export_formats()
};

// "+": options end at the first word that is not one. ":": getopt reports a missing value as
// ':' instead of printing a message of its own.
const char* const short_options = "+:o:i:xqj:r:b:h";

// The null third field makes getopt_long return the key in the fourth instead of storing it
// somewhere. getopt_long also takes an unambiguous beginning of a name, so a new name can make an
// abbreviation that worked before ambiguous.
const struct option fixed_long_options[] = {
    {"output", required_argument, nullptr, key_output},
    {"interval", required_argument, nullptr, key_interval},
    {"exit-code", no_argument, nullptr, key_exit_code},
    {"quiet", no_argument, nullptr, key_quiet},
    {"json", required_argument, nullptr, key_json},
    {"help", no_argument, nullptr, key_help},
    {"version", no_argument, nullptr, key_version},
    {"repeat", required_argument, nullptr, key_repeat},
    {"warmup", required_argument, nullptr, key_warmup},
    {"ignore-failure", no_argument, nullptr, key_ignore_failure},
    {"baseline", required_argument, nullptr, key_baseline},
    {"source", required_argument, nullptr, key_source},
    {"probe", no_argument, nullptr, key_probe},
    {"name", required_argument, nullptr, key_name},
    {"unmeasurable", required_argument, nullptr, key_unmeasurable},
    {"gpu", required_argument, nullptr, key_gpu},
    {"per-node", no_argument, nullptr, key_per_node},
};

// getopt_long's table: the fixed options, an --export-FORMAT for each format, and the end.
class LongOptions {
public:
    // Works in two passes: every export name is stored before the table takes a pointer to any of
    // them. With one loop, a push_back that makes export_names_ grow could move the strings and
    // leave earlier entries pointing at freed memory.
    LongOptions()
    {
        const std::span<const ExportFormat> formats = export_formats();
        for (const ExportFormat& format : formats) {
            export_names_.push_back(std::string("export-") + format.name);
        }
        table_.assign(std::begin(fixed_long_options), std::end(fixed_long_options));
        for (std::size_t i = 0; i < formats.size(); ++i) {
            // The format's index goes into the key, and parse_command_line subtracts
            // key_export_first to get it back: the third format has key_export_first + 2.
            table_.push_back({export_names_[i].c_str(), required_argument, nullptr,
                              key_export_first + static_cast<int>(i)});
        }
        // getopt_long finds the end of the table by this entry of zeros. The searches below walk
        // over it as well, which is why they test the name for null first.
        table_.push_back({nullptr, 0, nullptr, 0});
    }
    // A copy's table would still point to the names held by the object it was copied from.
    LongOptions(const LongOptions&) = delete;
    LongOptions& operator=(const LongOptions&) = delete;

    [[nodiscard]] const struct option* table() const { return table_.data(); }

    // How a message names an option: "--interval (-i)", or "--version" alone.
    [[nodiscard]] std::string name_of(int key) const
    {
        std::string name;
        // The loop does not stop at the first match, so each key must belong to one long name: two
        // names for a key would come out joined together.
        for (const struct option& entry : table_) {
            if (entry.name != nullptr && entry.val == key) {
                name.append("--").append(entry.name);
            }
        }
        if (key < 256) {
            // The letter is put between fixed characters, giving " (-i)" for key_interval; append
            // reads up to the '\0', so it must stay at the end.
            const char short_form[] = {' ', '(', '-', static_cast<char>(key), ')', '\0'};
            name.append(short_form);
        }
        return name;
    }

    [[nodiscard]] bool takes_no_value(int key) const
    {
        // False also for a key that is not in the table, such as the letter of an unknown short
        // option. That is how the parser tells --quiet=1 from -z when getopt_long answers '?' to
        // both.
        return std::any_of(table_.begin(), table_.end(), [key](const struct option& entry) {
            return entry.name != nullptr && entry.val == key && entry.has_arg == no_argument;
        });
    }

private:
    std::vector<std::string> export_names_;  // the names the table's --export entries point to
    std::vector<struct option> table_;
};

// What an option's value must be, for its message.
const char* expected_value_of(int key)
{
    // Each text completes a sentence after "needs", both in bad_value, where ", not '...'" follows
    // it, and in the message for a missing value, where nothing does.
    switch (key) {
    case key_interval:
        return "a whole number of milliseconds from 1 to 3600000";
    case key_repeat:
        return "a whole number of runs from 1 to 1000000";
    case key_warmup:
        return "a whole number of runs from 0 to 1000000";
    case key_baseline:
        return "a number of seconds from 0.01 to 86400, such as 2, 0.5, .5 or 1e-2";
    case key_source:
        return "auto, msr, perf or powercap";
    case key_name:
        return "a name";
    case key_unmeasurable:
        return "fail, skip or run";
    case key_gpu:
        return gpu_request_expected;
    // Covers -o, -j and every --export-FORMAT, whose keys are only known at run time and so cannot
    // be case labels.
    default:
        return "a file name";
    }
}

CommandLine usage_error(const std::string& message)
{
    std::fprintf(stderr, "wattrun: %s\n", message.c_str());
    std::fputs(usage_line, stderr);
    // The status in the second field tells the caller to end; where there is a run or a probe to
    // do, parse_command_line returns nullopt there. The Options beside a status are left at their
    // defaults.
    return {{}, exit_usage};
}

CommandLine bad_value(const LongOptions& long_options, int key, const char* value)
{
    return usage_error("option " + long_options.name_of(key) + " needs " + expected_value_of(key) +
                       ", not '" + value + "'");
}

// "--export-github-benchmark, --export-bmf, --export-markdown or --export-openmetrics".
std::string export_option_list()
{
    std::string list;
    const std::span<const ExportFormat> formats = export_formats();
    for (std::size_t i = 0; i < formats.size(); ++i) {
        // The first name gets no separator and the last gets " or ", so four formats are joined by
        // ", ", ", " and " or ".
        list += i == 0 ? "" : (i + 1 == formats.size() ? " or " : ", ");
        list += std::string("--export-") + formats[i].name;
    }
    return list;
}

bool parse_unmeasurable(const char* word, Unmeasurable& unmeasurable)
{
    // As a string_view the word is compared by its characters; == on the bare pointers would
    // compare addresses.
    const std::string_view text(word);
    if (text == "fail" || text == "skip" || text == "run") {
        unmeasurable = text == "fail"   ? Unmeasurable::fail
                       : text == "skip" ? Unmeasurable::skip
                                        : Unmeasurable::run;
        return true;
    }
    return false;
}

bool single_run(const Options& options)
{
    // Since -r refuses 0, the sum is 1 only for one counted run without a warm-up; --warmup=1
    // alone already makes it 2.
    return options.runs + options.warmups == 1;
}

std::vector<TraceNames> trace_names_of(const Options& options)
{
    // The last field goes by what was asked for, as no GPU has been looked for yet: with auto it
    // is true even on a machine that turns out to have none.
    return {{options.trace_path, options.runs, options.warmups, single_run(options),
             options.gpu.mode != GpuMode::none}};
}

// The word a user typed for an option getopt does not know, without any "=value".
std::string unknown_option_text(int unknown_short, const char* word)
{
    // getopt_long leaves optopt at 0 for a long name it does not know. For a short option it holds
    // the letter, which is used because the word may bundle several: in -qz only z is unknown.
    if (unknown_short != 0) {
        return std::string("-") + static_cast<char>(unknown_short);
    }
    const std::string_view text(word);
    // "--foo=bar" is cut to "--foo"; without an '=' find gives npos and the whole word is kept.
    return std::string(text.substr(0, text.find('=')));
}

// A whole number from `least` to `most`, all of `text` and nothing else (no sign, no spaces).
template <typename Number>
bool parse_whole_number(const char* text, Number least, Number most, Number& number)
{
    const char* const end = text + std::strlen(text);
    Number value = 0;
    const auto [rest, error] = std::from_chars(text, end, value);
    // The test of rest refuses "250ms", where from_chars stops at the 'm' having read 250. An
    // empty text and a number too large for the type come back as errors. For an int, "-5" does
    // parse, and is refused by `least`.
    if (error != std::errc() || rest != end || value < least || value > most) {
        return false;
    }
    number = value;
    return true;
}

// Whether `text` is a number as people type one for seconds: digits with at most one decimal
// point among or around them (2, 0.5, .5, 5.), then perhaps an exponent (1e-3, 2.5E+1). No sign,
// no spaces, and none of the other forms strtod reads: inf, nan, hexadecimal.
bool is_decimal_number(std::string_view text)
{
    const std::size_t exponent = text.find_first_of("eE");
    // Without an exponent find_first_of gives npos, and the mantissa is the whole text.
    const std::string_view mantissa = text.substr(0, exponent);
    const auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
    const std::size_t digits =
        static_cast<std::size_t>(std::count_if(mantissa.begin(), mantissa.end(), is_digit));
    // Either every character is a digit, or all but one are and a '.' is among them. "1.5" has 2
    // digits in 3 characters and passes; "1.2.3" has 3 in 5 and fails, "1x" has no point, and "."
    // has no digit.
    const bool mantissa_ok =
        digits > 0 && (digits == mantissa.size() || (digits + 1 == mantissa.size() &&
                                                     mantissa.find('.') != std::string_view::npos));
    if (!mantissa_ok || exponent == std::string_view::npos) {
        return mantissa_ok;
    }
    // One sign is dropped, then at least one digit must follow and nothing else: "1e-3" leaves
    // "3", while "1e" and "1e+" leave nothing and are refused.
    std::string_view power = text.substr(exponent + 1);
    if (!power.empty() && (power.front() == '-' || power.front() == '+')) {
        power.remove_prefix(1);
    }
    return !power.empty() && std::all_of(power.begin(), power.end(), is_digit);
}

// A number of seconds up to the longest baseline, in one of the forms above; how short a baseline
// may be depends on the interval too, and is checked once every option is known.
bool parse_seconds(const char* text, double& seconds)
{
    // This has to come before from_chars, which would also read "inf", "nan" and a leading minus.
    if (!is_decimal_number(text)) {
        return false;
    }
    const char* const end = text + std::strlen(text);
    double value = 0;
    const auto [rest, error] = std::from_chars(text, end, value, std::chars_format::general);
    // An exponent can still take a well-formed number out of a double's range, as in 1e999, which
    // from_chars reports as an error.
    if (error != std::errc() || rest != end || value > max_baseline_s) {
        return false;
    }
    seconds = value;
    return true;
}

// A baseline must span a few updates of the counters (about one a millisecond), else its idle
// power is 0 W or whatever one update over its span makes, and at least one tick of the
// sampling, whose reading ends it; the line that says so when it is shorter, or nothing.
std::optional<std::string> too_short_baseline(double baseline_s, int interval_ms)
{
    const double interval_s = interval_ms / 1000.0;
    // Both limits must hold, and a baseline exactly as long as a limit passes.
    if (baseline_s >= min_baseline_s && baseline_s >= interval_s) {
        return std::nullopt;
    }
    char reason[128];
    // Names the larger of the two limits, so that a user who follows the message meets both. With
    // -i 100 and -b 0.05 it asks for at least 0.1 s, one sampling interval.
    if (interval_s > min_baseline_s) {
        std::snprintf(reason, sizeof reason, "at least %g s, one sampling interval (%d ms)",
                      interval_s, interval_ms);
    } else {
        std::snprintf(reason, sizeof reason, "at least %g s, ten updates of the energy counters",
                      min_baseline_s);
    }
    return std::string(reason);
}

}  // namespace

// Returns the options with no status for a run or a probe, or a status alone after --help,
// --version or a mistake. The command and the JSON path point into argv, so argv has to outlive
// the result. The state of getopt is global, so two calls must not overlap.
CommandLine parse_command_line(int argc, char* argv[])
{
    Options options;
    const char* baseline_text = nullptr;  // -b as typed, for its message
    bool other_than_probe = false;        // an option besides --probe was given
    bool trace_given = false;
    const LongOptions long_options;
    const std::span<const ExportFormat> formats = export_formats();
    opterr = 0;  // every message is ours
    // getopt keeps its place in this global; setting it makes the scan start at the first argument
    // even if something in the process has used getopt before.
    optind = 1;
    for (;;) {
        const int key = getopt_long(argc, argv, short_options, long_options.table(), nullptr);
        // -1 comes at the first word that is not an option, after "--", or at the end of the
        // arguments. In each case optind is then the index where the command would start.
        if (key == -1) {
            break;
        }
        other_than_probe = other_than_probe || key != key_probe;
        // Export keys are handled before the switch, since how many there are is known only at run
        // time.
        if (key >= key_export_first && key < key_export_first + static_cast<int>(formats.size())) {
            // getopt_long reports only a value that is absent; "--export-bmf=" or -o '' gives it
            // an empty one, which has to be refused here.
            if (*optarg == '\0') {
                return bad_value(long_options, key, optarg);
            }
            options.exports.push_back(
                {&formats[static_cast<std::size_t>(key - key_export_first)], optarg});
            continue;
        }
        switch (key) {
        case key_output:
        case key_json:
            if (*optarg == '\0') {
                return bad_value(long_options, key, optarg);
            }
            if (key == key_output) {
                options.trace_path = optarg;
                // Remembered apart from the path, so that an explicit -o rapl.csv is kept where
                // the default name would be replaced below.
                trace_given = true;
            } else {
                options.json_path = optarg;
            }
            break;
        case key_interval:
            if (!parse_whole_number(optarg, min_interval_ms, max_interval_ms,
                                    options.interval_ms)) {
                return bad_value(long_options, key, optarg);
            }
            break;
        case key_repeat:
        case key_warmup:
            // Both counts share this case: the key picks the least value, 1 for -r and 0 for
            // --warmup, and which of the two fields is written. The braces give `least` the type
            // size_t, as the template needs one Number for all its arguments.
            if (!parse_whole_number(optarg, std::size_t{key == key_repeat ? 1U : 0U}, max_runs,
                                    key == key_repeat ? options.runs : options.warmups)) {
                return bad_value(long_options, key, optarg);
            }
            break;
        case key_baseline:
            if (!parse_seconds(optarg, options.baseline_s)) {
                return bad_value(long_options, key, optarg);
            }
            // Also records that -b was given at all. A test of baseline_s could not tell "-b 0",
            // which parses and must be refused as too short, from no -b.
            baseline_text = optarg;
            break;
        case key_ignore_failure:
            options.ignore_failure = true;
            break;
        case key_source:
            if (!parse_source_request(optarg, options.source)) {
                return bad_value(long_options, key, optarg);
            }
            break;
        case key_name:
            if (*optarg == '\0') {
                return bad_value(long_options, key, optarg);
            }
            options.name = optarg;
            break;
        case key_unmeasurable:
            if (!parse_unmeasurable(optarg, options.unmeasurable)) {
                return bad_value(long_options, key, optarg);
            }
            break;
        case key_gpu:
            if (!parse_gpu_request(optarg, options.gpu)) {
                return bad_value(long_options, key, optarg);
            }
            break;
        case key_probe:
            options.probe = true;
            break;
        case key_per_node:
            options.per_node = true;
            break;
        case key_exit_code:
            options.exit_with_command_code = true;
            break;
        case key_quiet:
            options.quiet = true;
            break;
        case key_help:
            // The list of formats has to come straight after help_text, whose last entry,
            // --export-FORMAT, ends in a colon and introduces it.
            std::fputs(usage_line, stdout);
            std::fputs(help_text, stdout);
            std::fputs(export_format_lines().c_str(), stdout);
            std::fputs(help_tail, stdout);
            print_exit_statuses();
            // Returns at once, so options after --help are not looked at, while a mistake before
            // it has already ended the parsing.
            return {{}, exit_command_ran};
        case key_version:
            // The two literals are joined when compiling, so WATTRUN_VERSION has to be defined as
            // a quoted string.
            std::puts("wattrun " WATTRUN_VERSION);
            return {{}, exit_command_ran};
        case ':':
            // getopt_long puts the key of the option without a value in optopt, for the long form
            // as well as the short one. There is no value to quote, so bad_value does not fit.
            return usage_error("option " + long_options.name_of(optopt) + " needs " +
                               expected_value_of(optopt));
        default: {
            // '?': an option we do not have, or a value given to one that takes none, which
            // getopt_long reports with that option's key in optopt.
            if (optopt != 0 && long_options.takes_no_value(optopt)) {
                return usage_error("option " + long_options.name_of(optopt) + " takes no value");
            }
            // For a long option optind has already moved past the word, so the word at fault is
            // the one before it.
            const std::string unknown = unknown_option_text(optopt, argv[optind - 1]);
            // Checked before the general message so that a misspelt format gets the list of those
            // that exist. A bare "--export" comes here too, being an ambiguous beginning of
            // several names.
            if (unknown.starts_with("--export")) {
                return usage_error("unknown export format in '" + unknown + "' (the formats are " +
                                   export_option_list() + ")");
            }
            return usage_error("unknown option '" + unknown + "' (wattrun --help lists them)");
        }
        }
    }
    if (options.probe) {
        // The probe runs nothing and writes nothing: an option or a command beside it would be
        // silently dropped, so it stands alone (--help and --version still win where they come).
        if (other_than_probe || optind < argc) {
            return usage_error("option " + long_options.name_of(key_probe) +
                               " takes no command and no other option");
        }
        // Leaves before the checks below, the last of which would refuse the missing command.
        return {options, std::nullopt};
    }
    // Only now is the interval final: -i may come after -b, and both orders must get the same
    // answer.
    if (baseline_text != nullptr) {
        if (const auto too_short = too_short_baseline(options.baseline_s, options.interval_ms)) {
            return usage_error("option " + long_options.name_of(key_baseline) + " needs " +
                               *too_short + ", not '" + baseline_text + "'");
        }
    }
    // Without -o, a series that writes its JSON to a file names its traces after that file. This
    // goes before the --per-node default, which still applies to a single run, or when the JSON is
    // written in place.
    if (options.json_path != nullptr && !trace_given && !single_run(options) &&
        !write_target_of(options.json_path).in_place) {
        options.trace_path = trace_path_of_result(options.json_path);
    } else if (options.per_node && !trace_given) {
        options.trace_path = per_node_trace_path;
    }
    // Has to follow the choice of the trace name above, as it compares the names the run will
    // really use. A clash is refused here, before any command has been started.
    if (const std::optional<std::string> message = file_taken(
            written_files(options.json_path, options.exports), trace_names_of(options))) {
        return usage_error(*message);
    }
    // Reached by a bare "wattrun" and by "wattrun --" alike. The usage line says what is missing,
    // so no message goes before it.
    if (optind >= argc) {
        std::fputs(usage_line, stderr);
        return {{}, exit_usage};
    }
    // The rest of argv serves as the command's own argument vector without a copy, since
    // argv[argc] is a null pointer and ends it.
    options.command = &argv[optind];
    return {options, std::nullopt};
}

}  // namespace wattrun
