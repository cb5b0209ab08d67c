/*
 * Turns wattrun-compare's arguments into one CompareCommandLine, for two forms: comparing two
 * result files, or measuring two commands with --run. A scan for --run picks the form first, since
 * the form decides which option table getopt_long reads and which usage line an error prints. Each
 * form then loops over getopt_long, passes option keys to a handler that both share, counts the
 * operands left and checks last that the files to write do not clash. A Parser carries the
 * half-filled line through these steps; help, version and a wrong command line end the parse early
 * with exit_status set in it. The position is kept in getopt's global variables, so two parses
 * cannot run at the same time.
 */
#include "compare_options.h"

#include <getopt.h>

#include <charconv>
#include <cstdio>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "command_words.h"
#include "exit_status.h"
#include "written_files.h"

namespace wattrun {
namespace {

// One usage line for each form; a Parser holds the one that its errors print. The help prints this
// one and takes the --run line from the start of help_text, so a change to run_usage_line has to
// be made there too.
const char* const usage_line = "usage: wattrun-compare A.json B.json\n";
const char* const run_usage_line =
    "usage: wattrun-compare --run [OPTION]... 'COMMAND A' 'COMMAND B'\n";

// Starts with the second usage line, indented to stand under the first, and ends with a colon
// because print_help puts the list of export formats straight after it.
const char* const help_text =
    "       wattrun-compare --run [OPTION]... 'COMMAND A' 'COMMAND B'\n"
    "Compares two results of repeated runs written by wattrun -r N -j FILE: for the\n"
    "package's energy, its energy above idle (when both were measured with -b) and\n"
    "the time, and where both measured GPUs each GPU's energy and the energy with\n"
    "GPUs, the ratio of B's mean to A's with its 95% confidence interval\n"
    "(Fieller's), and whether the two differ at the 5% level (Welch's t-test).\n"
    "Warm-up runs are left out; each result needs at least 2 counted runs.\n"
    "A run that stopped its series (a failure, a signal) is left out too, with a\n"
    "warning that the series is incomplete.\n"
    "The last line is the verdict on the package's energy (on the energy with GPUs\n"
    "where both measured GPUs): B uses more energy than A, or less; no difference\n"
    "larger than the threshold; a difference, possibly smaller than it; or not\n"
    "resolvable with these runs, and how many runs a new comparison needs. It says\n"
    "\"Unreliable\" and why with fewer than 5 runs of each, more than 10% of the runs\n"
    "started warm, or an idle power that moved by more than 10%.\n"
    "\n"
    "With --run, wattrun-compare measures the two commands itself, as wattrun does:\n"
    "the idle machine before and after, rounds of one run of each in an order drawn\n"
    "at random within each round, and before every run a cool-down until the\n"
    "package is back at idle. Each command is one argument, split into words as a\n"
    "shell splits them (quotes and backslashes, nothing expanded) and run without a\n"
    "shell. Each run's trace is PREFIX-a-1.csv ... PREFIX-b-warmup-1.csv.\n"
    "\n"
    "      --threshold=PERCENT  the verdict's practical threshold (default: 1)\n"
    "      --fail-on=WHAT   end with 1 when B uses more energy than A (more), or when\n"
    "                       the two differ beyond the threshold either way\n"
    "                       (difference) (default: 0 whatever the verdict)\n"
    "      --export-FORMAT=FILE\n"
    "                       also write both sides' figures and the ratio of B's\n"
    "                       energy to A's to FILE in FORMAT, any number of them\n"
    "                       (default: none):\n";

// After the list of export formats.
const char* const help_tail =
    "      --name=NAME      the comparison's name in the exports: its sides are\n"
    "                       NAME (A) and NAME (B) (default: A: and B: followed by\n"
    "                       each side's command, or its result's file name)\n"
    "      --run            run COMMAND A and COMMAND B and compare them; then:\n"
    "  -r, --repeat=N       runs of each command, from 2 to 1000000 (default: 10)\n"
    "      --warmup=K       rounds before those, measured and not counted (default: 1)\n"
    "  -b, --baseline=SECONDS\n"
    "                       measure the idle machine for SECONDS before the first\n"
    "                       run and after the last (default: 5)\n"
    "  -i, --interval=MS    sample every MS milliseconds (default: 100)\n"
    "  -o, --output=PREFIX  the traces' prefix (default: rapl)\n"
    "  -j, --json=FILE      write the comparison's result to FILE as JSON\n"
    "  -q, --quiet          print the verdict alone on standard output\n"
    "      --ignore-failure go on after a run whose exit code is not 0, and count it\n"
    "                       (default: it stops the comparison)\n"
    "      --shell          run each command under sh -c instead of splitting it\n"
    "      --source=SOURCE  read the energy from msr, perf or powercap (default:\n"
    "                       auto, msr where it works, else perf, else powercap)\n"
    "      --gpu=GPUS       the GPUs to measure beside the processor, as wattrun's\n"
    "                       --gpu: auto, none, or a list of indices and UUIDs\n"
    "                       (default: auto); the verdict is then on the energy\n"
    "                       with GPUs\n"
    "      --order=ORDER    random (default), alternate (AB AB ...) or abba\n"
    "                       (AB BA AB BA ...)\n"
    "      --seed=N         the seed of a random order, to repeat one (default: a new\n"
    "                       one, printed)\n"
    "      --cooldown=0     no cool-down before the runs (default: 1, one)\n"
    "      --cooldown-hold=SECONDS\n"
    "                       how long the power averaged over the last second must\n"
    "                       stay within reach of idle (default: 3)\n"
    "      --cooldown-min=SECONDS\n"
    "                       the shortest cool-down (default: 5; 0 for none)\n"
    "      --cooldown-max=SECONDS\n"
    "                       the longest, after which the run starts warm\n"
    "                       (default: 120)\n"
    "  -h, --help           print this help and exit\n"
    "      --version        print the version and exit\n";

// "--export-github-benchmark, --export-bmf, --export-markdown or --export-openmetrics".
std::string export_option_list()
{
    std::string list;
    const std::span<const ExportFormat> formats = export_formats();
    for (std::size_t i = 0; i < formats.size(); ++i) {
        // The separator goes before each name but the first: of four formats, the second and third
        // get ", " and the fourth " or ". Testing for the first before the last leaves a single
        // format without any separator.
        list += i == 0 ? "" : (i + 1 == formats.size() ? " or " : ", ");
        list += std::string("--export-") + formats[i].name;
    }
    return list;
}

// The lines of --help that list the export formats, one each.
std::string export_format_lines()
{
    std::string lines;
    for (const ExportFormat& format : export_formats()) {
        // snprintf cuts a line that does not fit, and the newline at its end goes first, so a long
        // description needs a larger buffer.
        char line[128];
        std::snprintf(line, sizeof line, "                         %-18s%s\n", format.name,
                      format.description);
        lines += line;
    }
    return lines;
}

// Everything goes to standard output, since the user asked for it; usage_error writes to standard
// error instead. The pieces form one text, so their order matters: the format list belongs between
// help_text and help_tail.
void print_help()
{
    std::fputs(usage_line, stdout);
    std::fputs(help_text, stdout);
    std::fputs(export_format_lines().c_str(), stdout);
    std::fputs(help_tail, stdout);
    std::fputs("\nExit status:\n", stdout);
    for (const ExitStatusRow& row : compare_exit_statuses) {
        // A meaning of several lines: the lines after the first are indented under it.
        std::printf("  %-6d", row.status);
        // The pieces between newlines are printed with a length (%.*s), as they do not end in a
        // NUL of their own.
        const std::string_view meaning(row.meaning);
        std::size_t start = 0;
        std::size_t end = meaning.find('\n');
        // Each turn prints one line and then the indent of the next: eight columns, as wide as the
        // two spaces and the padded status above. The text after the last newline, or the whole of
        // a one-line meaning, is left to the printf after the loop.
        while (end != std::string_view::npos) {
            std::printf("%.*s\n        ", static_cast<int>(end - start), meaning.data() + start);
            start = end + 1;
            end = meaning.find('\n', start);
        }
        std::printf("%.*s\n", static_cast<int>(meaning.size() - start), meaning.data() + start);
    }
    // Ending by a signal is a range of statuses and not one value, so it is printed here from
    // exit_signal_base and not from a row of the table.
    std::printf("  %d+N %s\n", exit_signal_base,
                "with --run, if signal N ended it (after the verdict)");
}

// What getopt_long returns for each option. An option with a short form uses its letter, so that
// -r and --repeat arrive as the same key; the others start at 256, above any character. The export
// keys run on from key_export_first without names of their own, so that enumerator has to stay
// last or they would collide with the ones after it.
enum OptionKey : int {
    key_repeat = 'r',
    key_baseline = 'b',
    key_interval = 'i',
    key_output = 'o',
    key_json = 'j',
    key_quiet = 'q',
    key_help = 'h',
    key_version = 256,  // no short form
    key_run,
    key_warmup,
    key_ignore_failure,
    key_shell,
    key_source,
    key_order,
    key_seed,
    key_cooldown,
    key_cooldown_hold,
    key_cooldown_min,
    key_cooldown_max,
    key_gpu,
    key_threshold,
    key_fail_on,
    key_name,
    key_export_first,  // --export-FORMAT: this plus the format's index in export_formats()
};

// The options of both forms; the form without --run knows the first five alone, and both know
// an --export-FORMAT for each format (ExportOptions).
const struct option results_options[] = {
    {"help", no_argument, nullptr, key_help},
    {"version", no_argument, nullptr, key_version},
    {"threshold", required_argument, nullptr, key_threshold},
    {"fail-on", required_argument, nullptr, key_fail_on},
    {"name", required_argument, nullptr, key_name},
    {nullptr, 0, nullptr, 0},
};

// Holds the options of results_options as well. name_of looks names up here for both forms, so an
// option added to the shorter table has to be added here too, or messages about it would lack its
// name.
const struct option run_options[] = {
    {"help", no_argument, nullptr, key_help},
    {"version", no_argument, nullptr, key_version},
    {"threshold", required_argument, nullptr, key_threshold},
    {"fail-on", required_argument, nullptr, key_fail_on},
    {"name", required_argument, nullptr, key_name},
    {"run", no_argument, nullptr, key_run},
    {"repeat", required_argument, nullptr, key_repeat},
    {"warmup", required_argument, nullptr, key_warmup},
    {"baseline", required_argument, nullptr, key_baseline},
    {"interval", required_argument, nullptr, key_interval},
    {"output", required_argument, nullptr, key_output},
    {"json", required_argument, nullptr, key_json},
    {"quiet", no_argument, nullptr, key_quiet},
    {"ignore-failure", no_argument, nullptr, key_ignore_failure},
    {"shell", no_argument, nullptr, key_shell},
    {"source", required_argument, nullptr, key_source},
    {"order", required_argument, nullptr, key_order},
    {"seed", required_argument, nullptr, key_seed},
    {"cooldown", required_argument, nullptr, key_cooldown},
    {"cooldown-hold", required_argument, nullptr, key_cooldown_hold},
    {"cooldown-min", required_argument, nullptr, key_cooldown_min},
    {"cooldown-max", required_argument, nullptr, key_cooldown_max},
    {"gpu", required_argument, nullptr, key_gpu},
    {nullptr, 0, nullptr, 0},
};

// getopt_long's table for one form: its fixed options, an --export-FORMAT for each format, and
// the end.
class OptionTable {
public:
    // Builds the names first and the table second: the table's entries point into the strings of
    // export_names_, and adding another string afterwards could move them and leave those pointers
    // dangling.
    explicit OptionTable(std::span<const struct option> fixed)
    {
        const std::span<const ExportFormat> formats = export_formats();
        for (const ExportFormat& format : formats) {
            export_names_.push_back(std::string("export-") + format.name);
        }
        for (const struct option& entry : fixed) {
            // The fixed table's closing entry is left out, as getopt_long would stop at it and not
            // see the export options that follow. A new closing entry is added at the very end.
            if (entry.name != nullptr) {
                table_.push_back(entry);
            }
        }
        // Both loops go through the formats in the same order, so export_names_[i] belongs to
        // formats[i] and the key gives back the index i.
        for (std::size_t i = 0; i < formats.size(); ++i) {
            table_.push_back({export_names_[i].c_str(), required_argument, nullptr,
                              key_export_first + static_cast<int>(i)});
        }
        table_.push_back({nullptr, 0, nullptr, 0});
    }

    // The pointer is good only while this OptionTable lives, so the parse keeps the table in a
    // local variable for the whole getopt_long loop.
    [[nodiscard]] const struct option* get() const { return table_.data(); }

private:
    std::vector<std::string> export_names_;  // what the table's --export entries point to
    std::vector<struct option> table_;
};

// The upper limits for counts, the sampling interval and durations. expected_value_of spells them
// out in its messages, and the help gives the one for --repeat, so a new limit has to be written
// there too.
constexpr std::size_t max_runs = 1000000;
constexpr int max_interval_ms = 3600000;
constexpr double max_seconds = 86400;

// How a message names an option: "--interval (-i)", or "--seed" alone.
std::string name_of(int key)
{
    std::string name;
    // The closing entry has a null name, which must not reach append. An export key matches
    // nothing here and gets its name from its index below.
    for (const struct option& entry : run_options) {
        if (entry.name != nullptr && entry.val == key) {
            name.append("--").append(entry.name);
        }
    }
    const std::span<const ExportFormat> formats = export_formats();
    if (key >= key_export_first && key < key_export_first + static_cast<int>(formats.size())) {
        name.append("--export-")
            .append(formats[static_cast<std::size_t>(key - key_export_first)].name);
    }
    // Keys under 256 are the option's own letter: for 'r' this adds " (-r)" and gives "--repeat
    // (-r)".
    if (key < 256) {
        const char short_form[] = {' ', '(', '-', static_cast<char>(key), ')', '\0'};
        name.append(short_form);
    }
    return name;
}

// What an option's value must be, for its message.
const char* expected_value_of(int key)
{
    // Each text completes a sentence of the form "option NAME needs ..., not 'VALUE'", so it has
    // no capital and no full stop. The ranges repeat what take_run_option and the parse functions
    // accept.
    switch (key) {
    case key_repeat:
        return "a whole number of runs from 2 to 1000000";
    case key_warmup:
        return "a whole number of rounds from 0 to 1000000";
    case key_baseline:
        return "a number of seconds above 0 and up to 86400, such as 5 or 0.5";
    case key_interval:
        return "a whole number of milliseconds from 1 to 3600000";
    case key_source:
        return "auto, msr, perf or powercap";
    case key_order:
        return "random, alternate or abba";
    case key_seed:
        return "a whole number from 0 to 4294967295";
    case key_cooldown:
        return "0 (no cool-down) or 1 (a cool-down before each run)";
    case key_cooldown_hold:
    case key_cooldown_min:
        return "a number of seconds from 0 to 86400, such as 3 or 0.5";
    case key_cooldown_max:
        return "a number of seconds above 0 and up to 86400, such as 120";
    case key_threshold:
        return "a percentage above 0 and below 100, such as 1 or 0.5";
    case key_fail_on:
        return "more or difference";
    case key_gpu:
        return gpu_request_expected;
    case key_name:
        return "a name";
    // --output, --json and the export options end up here.
    default:
        return "a file name";
    }
}

// The state of one parse: the usage line of its form and the result filled so far.
struct Parser {
    const char* usage;
    CompareCommandLine line;

    // Prints the message and the usage, then returns a copy of the line so that a form can end
    // with "return parser.usage_error(...)". Helpers that return a bool drop the copy; the exit
    // status stays in `line`, which their caller returns.
    CompareCommandLine usage_error(const std::string& message)
    {
        std::fprintf(stderr, "wattrun-compare: %s\n", message.c_str());
        std::fputs(usage, stderr);
        line.exit_status = exit_usage;
        return line;
    }

    // For "-r 1" the message is: option --repeat (-r) needs a whole number of runs from 2 to
    // 1000000, not '1'.
    CompareCommandLine bad_value(int key, const char* value)
    {
        return usage_error("option " + name_of(key) + " needs " + expected_value_of(key) +
                           ", not '" + value + "'");
    }
};

// Accepts a value only when the whole text is the number and it lies from `least` to `most`, both
// included. On failure `number` keeps what it held, so a default survives.
template <typename Number>
bool parse_whole_number(const char* text, Number least, Number most, Number& number)
{
    const char* const end = text + std::strlen(text);
    Number value = 0;
    const auto [rest, error] = std::from_chars(text, end, value);
    // from_chars reports an empty text, a leading space or plus sign, and a value too large for
    // the type as errors. It stops without one at the first character that is no digit, so "10x"
    // is caught by the comparison of `rest` with the end.
    if (error != std::errc() || rest != end || value < least || value > most) {
        return false;
    }
    number = value;
    return true;
}

// A plain decimal number (no sign, no exponent) from `least` to `most`; `above_least` excludes
// `least` itself.
bool parse_decimal(std::string_view text, double least, bool above_least, double most,
                   double& number)
{
    // from_chars reads a minus sign itself, and "-0" would then pass a lower limit of 0, so signs
    // are refused before it.
    if (text.empty() || text.front() == '-' || text.front() == '+') {
        return false;
    }
    double value = 0;
    const auto [rest, error] =
        std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::fixed);
    // With the fixed format an exponent is not read: "1e3" stops at the e, `rest` is short of the
    // end and the text is refused.
    if (error != std::errc() || rest != text.data() + text.size() || value < least ||
        (above_least && value == least) || value > most) {
        return false;
    }
    number = value;
    return true;
}

// --threshold's percentage, a trailing % allowed, as a fraction.
bool parse_threshold(const char* text, double& fraction)
{
    std::string_view value(text);
    // One percent sign at most is taken off: "1%" and "1" both give 0.01, while "1%%" leaves a %
    // that parse_decimal refuses.
    if (value.ends_with('%')) {
        value.remove_suffix(1);
    }
    double percent = 0;
    // parse_decimal leaves out its lower limit here but includes the upper one, so 100 itself is
    // excluded separately.
    if (!parse_decimal(value, 0, true, 100, percent) || percent >= 100) {
        return false;
    }
    fraction = percent / 100;
    return true;
}

// The word must match exactly, in lower case and in full. Any other leaves `fail_on` as it was and
// returns false.
bool parse_fail_on(const char* text, FailOn& fail_on)
{
    if (std::strcmp(text, "more") == 0) {
        fail_on = FailOn::more;
    } else if (std::strcmp(text, "difference") == 0) {
        fail_on = FailOn::difference;
    } else {
        return false;
    }
    return true;
}

// The word a user typed for an option getopt does not know, without any "=value".
std::string unknown_option_text(int unknown_short, const char* word)
{
    // getopt sets optopt to the letter of an unknown short option and to 0 for an unknown long
    // one. The letter is used where there is one because in a group such as -qx the word does not
    // show which letter was wrong.
    if (unknown_short != 0) {
        return std::string("-") + static_cast<char>(unknown_short);
    }
    const std::string_view text(word);
    // For "--colour=red" this gives "--colour". Without an "=", find returns npos and substr keeps
    // the whole word.
    return std::string(text.substr(0, text.find('=')));
}

// Whether --run comes among the options: the form of the command line.
bool asks_to_run(int argc, char* argv[])
{
    for (int i = 1; i < argc; ++i) {
        // What follows "--" is an operand by convention, so a --run there does not choose the
        // form.
        if (std::strcmp(argv[i], "--") == 0) {
            return false;
        }
        if (std::strcmp(argv[i], "--run") == 0) {
            return true;
        }
    }
    return false;
}

// The option both forms share, or help or version: true when it was one of them, with `ended`
// set when the command line ends there.
bool shared_option(Parser& parser, int key, bool& ended)
{
    // `ended` is set here but never cleared, so the callers pass it in as false for every key.
    switch (key) {
    case key_help:
        print_help();
        parser.line.exit_status = exit_compared;
        ended = true;
        return true;
    case key_version:
        std::puts("wattrun-compare " WATTRUN_VERSION);
        parser.line.exit_status = exit_compared;
        ended = true;
        return true;
    case key_threshold:
        // A wrong value leaves line.threshold as it was and sets `ended`, at which the caller
        // returns the line with its usage status. The threshold is kept in both the line and the
        // plan, so the two are set together; --fail-on works the same way.
        if (!parse_threshold(optarg, parser.line.threshold)) {
            parser.bad_value(key, optarg);
            ended = true;
        }
        parser.line.plan.threshold = parser.line.threshold;
        return true;
    case key_fail_on:
        if (!parse_fail_on(optarg, parser.line.fail_on)) {
            parser.bad_value(key, optarg);
            ended = true;
        }
        parser.line.plan.fail_on = parser.line.fail_on;
        return true;
    case key_name:
        if (*optarg == '\0') {
            parser.bad_value(key, optarg);
            ended = true;
        }
        parser.line.plan.name = optarg;
        return true;
    default:
        break;
    }
    const std::span<const ExportFormat> formats = export_formats();
    // The export keys are a range whose length is known only at run time, so they cannot be cases
    // of the switch. The offset from key_export_first is the index of the format.
    if (key >= key_export_first && key < key_export_first + static_cast<int>(formats.size())) {
        if (*optarg == '\0') {
            parser.usage_error(
                "option --export-" +
                std::string(formats[static_cast<std::size_t>(key - key_export_first)].name) +
                " needs a file name, not ''");
            ended = true;
            return true;
        }
        // The plan keeps a pointer to the format, so the array behind export_formats() has to
        // outlive it. Each use of an option adds an entry, and the same format may be written to
        // several files.
        parser.line.plan.exports.push_back(
            {&formats[static_cast<std::size_t>(key - key_export_first)], optarg});
        return true;
    }
    // Not a shared key: an option of --run alone, or getopt's ':' or '?'. The caller handles it.
    return false;
}

CompareCommandLine parse_results_form(int argc, char* argv[])
{
    Parser parser{usage_line, {}};
    const OptionTable table(results_options);
    int key = 0;
    // The leading + stops at the first operand, so options must come before the two files. The
    // colon after it makes a missing value return ':' and not '?', so that the two mistakes get
    // different messages.
    while ((key = getopt_long(argc, argv, "+:h", table.get(), nullptr)) != -1) {
        bool ended = false;
        if (key == ':') {
            return parser.usage_error("option " + name_of(optopt) + " needs " +
                                      expected_value_of(optopt));
        }
        // The table of this form has no options of --run, so --repeat without --run arrives here
        // as '?' and is reported as unknown.
        if (!shared_option(parser, key, ended)) {
            const std::string unknown = unknown_option_text(optopt, argv[optind - 1]);
            // A misspelt format such as --export-foo=x.txt gets the list of the real ones, as the
            // general message would not help to find the right name.
            if (unknown.starts_with("--export")) {
                return parser.usage_error("unknown export format in '" + unknown +
                                          "' (the formats are " + export_option_list() + ")");
            }
            return parser.usage_error(std::string("unknown option '") + argv[optind - 1] + "'");
        }
        if (ended) {
            return parser.line;
        }
    }
    // getopt_long leaves optind at the first operand, so the difference is the number of operands.
    if (argc - optind != 2) {
        return parser.usage_error("expected two results, A.json and B.json; got " +
                                  std::to_string(argc - optind));
    }
    parser.line.a_path = argv[optind];
    parser.line.b_path = argv[optind + 1];
    // The results are read and not written, yet they take part in the check so that an export does
    // not land on a file being compared. This form has no --json and records no traces, hence the
    // null pointer and the empty list.
    const std::vector<std::string> results = {parser.line.a_path, parser.line.b_path};
    if (const std::optional<std::string> message =
            file_taken(written_files(nullptr, parser.line.plan.exports), {}, results)) {
        return parser.usage_error(*message);
    }
    return parser.line;
}

// The value of a --run option into the plan; false after its message when it is wrong.
bool take_run_option(Parser& parser, int key, const char* value)
{
    // The parse functions write straight into the plan. After a false return the plan may hold a
    // rejected value, such as an empty file name, so the caller has to end there and not use it.
    AbPlan& plan = parser.line.plan;
    CooldownSettings& cooldown = plan.cooldown;
    bool good = true;
    switch (key) {
    case key_repeat:
        good = parse_whole_number(value, std::size_t{2}, max_runs, plan.runs);
        break;
    case key_warmup:
        good = parse_whole_number(value, std::size_t{0}, max_runs, plan.warmups);
        break;
    case key_baseline:
        // The flag `true` excludes 0 itself: a baseline has to last some time. The hold and the
        // minimum of the cool-down pass false and may be 0.
        good = parse_decimal(value, 0, true, max_seconds, plan.baseline_s);
        break;
    case key_interval:
        good = parse_whole_number(value, 1, max_interval_ms, plan.interval_ms);
        break;
    case key_output:
        good = *value != '\0';
        plan.trace_prefix = value;
        break;
    case key_json:
        good = *value != '\0';
        plan.json_path = value;
        break;
    case key_source:
        good = parse_source_request(value, plan.source);
        break;
    case key_order: {
        const std::optional<RunOrder> order = parse_order(value);
        good = order.has_value();
        // The fallback only gives the assignment a value when the word is wrong; `good` is false
        // by then and the parse ends.
        plan.order = order.value_or(RunOrder::random);
        break;
    }
    case key_seed: {
        // A 32-bit variable makes from_chars refuse anything above the limit: 4294967296 does not
        // fit and is reported as out of range, not wrapped to 0.
        std::uint32_t seed = 0;
        good = parse_whole_number(value, std::uint32_t{0}, UINT32_MAX, seed);
        plan.seed = seed;
        break;
    }
    case key_cooldown:
        // The text is compared and not parsed, so "01" or "yes" is refused.
        good = std::strcmp(value, "0") == 0 || std::strcmp(value, "1") == 0;
        cooldown.enabled = std::strcmp(value, "1") == 0;
        break;
    case key_cooldown_hold:
        good = parse_decimal(value, 0, false, max_seconds, cooldown.hold_s);
        break;
    case key_cooldown_min:
        good = parse_decimal(value, 0, false, max_seconds, cooldown.min_s);
        break;
    case key_cooldown_max:
        good = parse_decimal(value, 0, true, max_seconds, cooldown.max_s);
        break;
    case key_gpu:
        good = parse_gpu_request(value, plan.gpu);
        break;
    // Each option with a value that belongs to --run alone has a case above. One added to
    // run_options without a case would come here and be accepted with its value ignored.
    default:
        break;
    }
    if (!good) {
        parser.bad_value(key, value);
    }
    return good;
}

// A command given as one argument, as it runs: its words, or sh -c with --shell.
bool take_command(Parser& parser, const char* name, const char* text, bool shell,
                  AbCommand& command)
{
    command.text = text;
    std::string error;
    // The text is split even with --shell, where the words are not used, so an empty command or
    // one that split_command refuses is an error with and without it.
    const std::optional<std::vector<std::string>> words = split_command(text, error);
    if (!words) {
        // split_command's error completes the sentence "command A ...". The text is quoted after
        // it unless it is empty, when there would be nothing to show.
        parser.usage_error(std::string("command ") + name + " " + error +
                           (error == "is empty" ? "" : std::string(": ") + text));
        return false;
    }
    // With --shell the text stays one word, the third: 'make && ./t' runs as sh, -c and the whole
    // text, and the shell splits it.
    command.words = shell ? std::vector<std::string>{"sh", "-c", text} : *words;
    return true;
}

// What the options say together, once all are read; false after the message when they clash.
bool check_together(Parser& parser, bool seed_given, const char* cooldown_max_text)
{
    // Runs after the whole command line is read, as the options may come in any order: --seed may
    // stand before the --order it clashes with.
    const AbPlan& plan = parser.line.plan;
    if (seed_given && plan.order != RunOrder::random) {
        parser.usage_error(std::string("option --seed repeats a random order, and --order is ") +
                           order_name(plan.order));
        return false;
    }
    const CooldownSettings& cooldown = plan.cooldown;
    // Defaults take part as well: --cooldown-min=200 alone clashes with the default maximum of
    // 120.
    if (cooldown.max_s < cooldown.min_s || cooldown.max_s < cooldown.hold_s) {
        char message[256];
        std::snprintf(message, sizeof message,
                      "option --cooldown-max needs at least the seconds of --cooldown-min and "
                      "--cooldown-hold (%g and %g), not '%s'",
                      cooldown.min_s, cooldown.hold_s,
                      cooldown_max_text != nullptr ? cooldown_max_text : "120");
        parser.usage_error(message);
        return false;
    }
    return true;
}

// The first of the result and the exports that a trace of either side, or a file before it,
// takes: its message; nullopt when every file is apart.
std::optional<std::string> file_taken_in(const AbPlan& plan)
{
    // Any mode but none counts, auto included: parsing does not look for GPUs, so it cannot tell
    // whether auto will find one.
    const bool gpus = plan.gpu.mode != GpuMode::none;
    // The names depend on the prefix, the runs and the warm-ups, so the plan must be complete by
    // now. With the default prefix, "-j rapl-a-1.csv" would take the name of side A's first trace.
    const std::vector<TraceNames> traces = {
        {side_trace_base(plan.trace_prefix, 'a'), plan.runs, plan.warmups, false, gpus},
        {side_trace_base(plan.trace_prefix, 'b'), plan.runs, plan.warmups, false, gpus}};
    return file_taken(written_files(plan.json_path, plan.exports), traces);
}

CompareCommandLine parse_run_form(int argc, char* argv[])
{
    Parser parser{run_usage_line, {}};
    parser.line.run = true;
    bool shell = false;
    bool seed_given = false;
    const char* cooldown_max_text = nullptr;
    const OptionTable table(run_options);
    int key = 0;
    // As in the other form, + ends the options at the first operand and the colon after it reports
    // a missing value as ':'. A letter followed by a colon takes a value; -q and -h take none.
    while ((key = getopt_long(argc, argv, "+:r:b:i:o:j:qh", table.get(), nullptr)) != -1) {
        bool ended = false;
        if (shared_option(parser, key, ended)) {
            if (ended) {
                return parser.line;
            }
            continue;
        }
        switch (key) {
        // Nothing to do: asks_to_run has seen it already, and line.run was set before the loop.
        case key_run:
            break;
        case key_quiet:
            parser.line.plan.quiet = true;
            break;
        case key_ignore_failure:
            parser.line.plan.ignore_failure = true;
            break;
        case key_shell:
            shell = true;
            break;
        case ':':
            return parser.usage_error("option " + name_of(optopt) + " needs " +
                                      expected_value_of(optopt));
        case '?':
            // '?' also stands for a value given to an option that takes none. getopt_long then
            // leaves that option's key in optopt: --quiet=1 is found here and reported as "option
            // --quiet (-q) takes no value".
            for (const struct option& entry : run_options) {
                // For an unknown long option optopt is 0, which equals the closing entry's val,
                // and that entry's has_arg equals no_argument. The test for a name keeps it from
                // matching.
                if (entry.name != nullptr && entry.val == optopt && entry.has_arg == no_argument) {
                    return parser.usage_error("option " + name_of(optopt) + " takes no value");
                }
            }
            if (unknown_option_text(optopt, argv[optind - 1]).starts_with("--export")) {
                return parser.usage_error("unknown export format in '" +
                                          unknown_option_text(optopt, argv[optind - 1]) +
                                          "' (the formats are " + export_option_list() + ")");
            }
            return parser.usage_error("unknown option '" +
                                      unknown_option_text(optopt, argv[optind - 1]) +
                                      "' (wattrun-compare --help lists them)");
        default:
            if (!take_run_option(parser, key, optarg)) {
                return parser.line;
            }
            seed_given = seed_given || key == key_seed;
            // Follows the last --cooldown-max, as the plan's value does, so that check_together
            // quotes the text that counted. optarg points into argv and stays valid after the
            // loop.
            cooldown_max_text = key == key_cooldown_max ? optarg : cooldown_max_text;
            break;
        }
    }
    if (argc - optind != 2) {
        return parser.usage_error("expected two commands, 'COMMAND A' and 'COMMAND B'; got " +
                                  std::to_string(argc - optind));
    }
    AbPlan& plan = parser.line.plan;
    // The chain stops at the first failure, so the user gets one message and one usage line even
    // when both commands are wrong. The message is already printed, and the line carries the exit
    // status.
    if (!take_command(parser, "A", argv[optind], shell, plan.a) ||
        !take_command(parser, "B", argv[optind + 1], shell, plan.b) ||
        !check_together(parser, seed_given, cooldown_max_text)) {
        return parser.line;
    }
    // Comes last because it needs the final prefix, counts, GPU mode and list of exports.
    if (const std::optional<std::string> message = file_taken_in(plan)) {
        return parser.usage_error(*message);
    }
    return parser.line;
}

}  // namespace

CompareCommandLine parse_compare_command_line(int argc, char* argv[])
{
    opterr = 0;  // every message is ours
    // optind keeps its value between calls, so it is set back for a parse that is not the first in
    // the process. asks_to_run reads argv by itself and leaves getopt's state alone.
    optind = 1;
    return asks_to_run(argc, argv) ? parse_run_form(argc, argv) : parse_results_form(argc, argv);
}

}  // namespace wattrun
