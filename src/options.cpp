#include "options.h"

#include <getopt.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "exit_status.h"

namespace wattrun {
namespace {

const char* const usage_line = "usage: wattrun [--] COMMAND [ARG]...\n";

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
    "                       measure the idle machine for SECONDS (fractions\n"
    "                       allowed) before the first run and after the last, and\n"
    "                       print the idle power and the energy above it\n"
    "                       (default: none)\n"
    "      --source=SOURCE  read the energy from msr, perf or powercap (default:\n"
    "                       auto, msr where it works, else perf, else powercap)\n"
    "      --probe          run no COMMAND: show the processor and which sources work\n"
    "                       here, and why not, and exit (0 if one works, else 1)\n"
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
        std::printf("  %-6d%s\n", row.status, row.meaning);
    }
    std::fputs(
        "COMMAND's own exit code, printed in the exit-code line (with -x also the status):\n",
        stdout);
    for (const ExitStatusRow& row : command_exit_codes) {
        std::printf("  %-6d%s\n", row.status, row.meaning);
    }
    std::printf("  %d+N %s\n", exit_signal_base, "if signal N ended COMMAND");
}

// The lines of --help that list the export formats, one each.
std::string export_format_lines()
{
    std::string lines;
    for (const ExportFormat& format : export_formats()) {
        char line[128];
        std::snprintf(line, sizeof line, "                         %-18s%s\n", format.name,
                      format.description);
        lines += line;
    }
    return lines;
}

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
    key_name,
    key_unmeasurable,
    key_export_first,  // --export-FORMAT: this plus the format's index in export_formats()
};

// "+": options end at the first word that is not one. ":": getopt reports a missing value as
// ':' instead of printing a message of its own.
const char* const short_options = "+:o:i:xqj:r:b:h";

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
};

// getopt_long's table: the fixed options, an --export-FORMAT for each format, and the end.
class LongOptions {
public:
    LongOptions()
    {
        const std::span<const ExportFormat> formats = export_formats();
        for (const ExportFormat& format : formats) {
            export_names_.push_back(std::string("export-") + format.name);
        }
        table_.assign(std::begin(fixed_long_options), std::end(fixed_long_options));
        for (std::size_t i = 0; i < formats.size(); ++i) {
            table_.push_back({export_names_[i].c_str(), required_argument, nullptr,
                              key_export_first + static_cast<int>(i)});
        }
        table_.push_back({nullptr, 0, nullptr, 0});
    }
    LongOptions(const LongOptions&) = delete;
    LongOptions& operator=(const LongOptions&) = delete;

    [[nodiscard]] const struct option* table() const { return table_.data(); }

    // How a message names an option: "--interval (-i)", or "--version" alone.
    [[nodiscard]] std::string name_of(int key) const
    {
        std::string name;
        for (const struct option& entry : table_) {
            if (entry.name != nullptr && entry.val == key) {
                name.append("--").append(entry.name);
            }
        }
        if (key < 256) {
            const char short_form[] = {' ', '(', '-', static_cast<char>(key), ')', '\0'};
            name.append(short_form);
        }
        return name;
    }

    [[nodiscard]] bool takes_no_value(int key) const
    {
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
    switch (key) {
    case key_interval:
        return "a whole number of milliseconds from 1 to 3600000";
    case key_repeat:
        return "a whole number of runs from 1 to 1000000";
    case key_warmup:
        return "a whole number of runs from 0 to 1000000";
    case key_baseline:
        return "a number of seconds above 0 and up to 86400, such as 2 or 0.5";
    case key_source:
        return "auto, msr, perf or powercap";
    case key_name:
        return "a name";
    case key_unmeasurable:
        return "fail, skip or run";
    default:
        return "a file name";
    }
}

CommandLine usage_error(const std::string& message)
{
    std::fprintf(stderr, "wattrun: %s\n", message.c_str());
    std::fputs(usage_line, stderr);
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
        list += i == 0 ? "" : (i + 1 == formats.size() ? " or " : ", ");
        list += std::string("--export-") + formats[i].name;
    }
    return list;
}

bool parse_unmeasurable(const char* word, Unmeasurable& unmeasurable)
{
    const std::string_view text(word);
    if (text == "fail" || text == "skip" || text == "run") {
        unmeasurable = text == "fail"   ? Unmeasurable::fail
                       : text == "skip" ? Unmeasurable::skip
                                        : Unmeasurable::run;
        return true;
    }
    return false;
}

// A file that the run writes, and the option that names it ("the trace" for the trace).
struct WrittenFile {
    std::string option;
    const char* path;
};

// Every file the run writes must be one of its own, or one would replace another: the first
// option whose file another one writes already, with a message that names both; nullopt when
// they are all apart.
std::optional<std::string> shared_file(const LongOptions& long_options, const Options& options)
{
    std::vector<WrittenFile> files;
    if (options.json_path != nullptr) {
        files.push_back({long_options.name_of(key_json), options.json_path});
    }
    for (const ExportRequest& request : options.exports) {
        files.push_back({"--export-" + std::string(request.format->name), request.path});
    }
    for (std::size_t i = 0; i < files.size(); ++i) {
        if (std::strcmp(files[i].path, options.trace_path) == 0) {
            return "option " + files[i].option + " needs a file other than the trace, not '" +
                   files[i].path + "'";
        }
        for (std::size_t j = 0; j < i; ++j) {
            if (std::strcmp(files[i].path, files[j].path) == 0) {
                return "option " + files[i].option + " needs a file other than that of " +
                       files[j].option + ", not '" + files[i].path + "'";
            }
        }
    }
    return std::nullopt;
}

// The word a user typed for an option getopt does not know, without any "=value".
std::string unknown_option_text(int unknown_short, const char* word)
{
    if (unknown_short != 0) {
        return std::string("-") + static_cast<char>(unknown_short);
    }
    const std::string_view text(word);
    return std::string(text.substr(0, text.find('=')));
}

// A whole number from `least` to `most`, all of `text` and nothing else (no sign, no spaces).
template <typename Number>
bool parse_whole_number(const char* text, Number least, Number most, Number& number)
{
    const char* const end = text + std::strlen(text);
    Number value = 0;
    const auto [rest, error] = std::from_chars(text, end, value);
    if (error != std::errc() || rest != end || value < least || value > most) {
        return false;
    }
    number = value;
    return true;
}

bool parse_seconds(const char* text, double& seconds)
{
    const char* const end = text + std::strlen(text);
    double value = 0;
    const auto [rest, error] = std::from_chars(text, end, value, std::chars_format::fixed);
    if (error != std::errc() || rest != end || !(value > 0) || value > max_baseline_s) {
        return false;
    }
    seconds = value;
    return true;
}

}  // namespace

CommandLine parse_command_line(int argc, char* argv[])
{
    Options options;
    const LongOptions long_options;
    const std::span<const ExportFormat> formats = export_formats();
    opterr = 0;  // every message is ours
    optind = 1;
    for (;;) {
        const int key = getopt_long(argc, argv, short_options, long_options.table(), nullptr);
        if (key == -1) {
            break;
        }
        if (key >= key_export_first && key < key_export_first + static_cast<int>(formats.size())) {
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
            (key == key_output ? options.trace_path : options.json_path) = optarg;
            break;
        case key_interval:
            if (!parse_whole_number(optarg, min_interval_ms, max_interval_ms,
                                    options.interval_ms)) {
                return bad_value(long_options, key, optarg);
            }
            break;
        case key_repeat:
        case key_warmup:
            if (!parse_whole_number(optarg, std::size_t{key == key_repeat ? 1U : 0U}, max_runs,
                                    key == key_repeat ? options.runs : options.warmups)) {
                return bad_value(long_options, key, optarg);
            }
            break;
        case key_baseline:
            if (!parse_seconds(optarg, options.baseline_s)) {
                return bad_value(long_options, key, optarg);
            }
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
        case key_probe:
            // No command follows: what comes after is not looked at, as after --help.
            options.probe = true;
            return {options, std::nullopt};
        case key_exit_code:
            options.exit_with_command_code = true;
            break;
        case key_quiet:
            options.quiet = true;
            break;
        case key_help:
            std::fputs(usage_line, stdout);
            std::fputs(help_text, stdout);
            std::fputs(export_format_lines().c_str(), stdout);
            std::fputs(help_tail, stdout);
            print_exit_statuses();
            return {{}, exit_command_ran};
        case key_version:
            std::puts("wattrun " WATTRUN_VERSION);
            return {{}, exit_command_ran};
        case ':':
            return usage_error("option " + long_options.name_of(optopt) + " needs " +
                               expected_value_of(optopt));
        default: {
            // '?': an option we do not have, or a value given to one that takes none, which
            // getopt_long reports with that option's key in optopt.
            if (optopt != 0 && long_options.takes_no_value(optopt)) {
                return usage_error("option " + long_options.name_of(optopt) + " takes no value");
            }
            const std::string unknown = unknown_option_text(optopt, argv[optind - 1]);
            if (unknown.starts_with("--export")) {
                return usage_error("unknown export format in '" + unknown + "' (the formats are " +
                                   export_option_list() + ")");
            }
            return usage_error("unknown option '" + unknown + "' (wattrun --help lists them)");
        }
        }
    }
    if (const std::optional<std::string> message = shared_file(long_options, options)) {
        return usage_error(*message);
    }
    if (optind >= argc) {
        std::fputs(usage_line, stderr);
        return {{}, exit_usage};
    }
    options.command = &argv[optind];
    return {options, std::nullopt};
}

}  // namespace wattrun
