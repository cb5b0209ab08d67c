#!/usr/bin/env bash
# wattrun-plot end to end: the picture of a known trace, the PNG's format and size, agreement with
# wattrun's own summary, and every error a user can meet.
# usage: plot_test.sh WATTRUN_PLOT WATTRUN FAKE_MSR_LIB
set -uo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
plot=$1
wattrun=$2
fake_msr=$3

scratch=$(mktemp -d "${TMPDIR:-/tmp}/wattrun-plot-test.XXXXXX")
trap 'rm -rf "$scratch"' EXIT

expect_contains()  # what, haystack, needle
{
    [[ $2 == *"$3"* ]] || fail "$1: '$3' not found in: ${2:0:400}"
}

# A trace of three rows whose figures are easy to check by hand: the package draws 40 W for
# 0.1 s, 60 W for 0.2 s and 20 W for 0.1 s, so 4 + 12 + 2 = 18 J over 0.4 s, 45 W on average.
# An average of the rows' powers (40 W) or the last time times the mean would both be wrong.
known=$scratch/known.csv
printf '%s\n' 40,25,0,6,0.1 60,30,0,8,0.3 20,10,0,4,0.4 >"$known"

test_svg_has_the_four_series_and_the_title_figures()
{
    local out=$scratch/known.svg
    "$plot" "$known" -o "$out" || fail "svg: status $?"
    local svg
    svg=$(cat "$out" 2>/dev/null)
    expect_contains svg "$svg" '<svg'
    for series in 'package' 'cores (PP0)' 'uncore (PP1)' 'memory (DRAM)'; do
        expect_contains "svg legend" "$svg" "<text>$series</text>"
    done
    local drawn
    drawn=$(grep -c '<g id="gnuplot_plot_[0-9]' "$out")
    [[ $drawn == 4 ]] || fail "svg: $drawn series drawn, not 4"
    expect_contains "svg title" "$svg" '<text>known.csv: package 18 J, average 45 W, 0.4 s</text>'
    expect_contains "svg axes" "$svg" '<text>elapsed time (s)</text>'
    expect_contains "svg axes" "$svg" '<text>power (W)</text>'
}

test_png_is_a_png_of_the_stated_size()
{
    (cd "$scratch" && cp known.csv rapl.csv && "$plot") || fail "png: status $?"
    local png=$scratch/power.png
    [[ -s $png ]] || { fail "png: no power.png written by default"; return; }
    # The signature, then the IHDR chunk: length, type, then width and height, 4 bytes each.
    local head
    head=$(od -An -tx1 -N24 "$png" | tr -d ' \n')
    [[ ${head:0:16} == 89504e470d0a1a0a ]] || fail "png: signature ${head:0:16}"
    [[ ${head:24:8} == 49484452 ]] || fail "png: first chunk is not IHDR"
    local width=$((16#${head:32:8})) height=$((16#${head:40:8}))
    [[ $width == 960 && $height == 540 ]] || fail "png: ${width}x${height}, not 960x540"
}

# The title's figures are those of wattrun's summary for the same run, on a trace whose power
# changes from row to row. The trace holds six significant digits, so the last digit may differ.
test_title_agrees_with_the_summary_of_wattrun()
{
    local run=$scratch/run
    mkdir -p "$run"
    local summary
    # A sanitized wattrun must not insist on its runtime coming first: the device is preloaded.
    summary=$(cd "$run" && ASAN_OPTIONS=verify_asan_link_order=0 FAKE_MSR_WAVE_MS=700 \
        LD_PRELOAD=$fake_msr "$wattrun" sleep 1.3) ||
        { fail "wattrun run: status $?"; return; }
    "$plot" "$run/rapl.csv" -o "$run/run.svg" || { fail "run svg: status $?"; return; }
    local title
    title=$(grep -o '<text>rapl.csv: package [^<]*</text>' "$run/run.svg")
    LC_ALL=C awk -v summary="$summary" -v title="$title" '
        function near(a, b) { return a > 0 && (a - b) / a < 1e-4 && (b - a) / a < 1e-4 }
        BEGIN {
            n = split(summary, lines, "\n")
            for (i = 1; i <= n; ++i) {
                split(lines[i], f, "\t")
                if (f[2] == "Total Energy:") energy = f[3] + 0
                if (f[2] == "Average Power:") power = f[3] + 0
                if (f[2] == "Time:") time = f[3] + 0
            }
            if (match(title, /package [^ ]+ J, average [^ ]+ W, [^ ]+ s/) == 0) exit 1
            split(substr(title, RSTART, RLENGTH), t, " ")
            exit !(near(energy, t[2] + 0) && near(power, t[5] + 0) && near(time, t[7] + 0))
        }' || fail "title '$title' does not agree with the summary: $summary"
}

# The traces of a series (wattrun -r 3 writes rapl-1.csv to rapl-3.csv): each run's package power,
# named after its trace, and the runs' figures in the title. The known trace's 18 J over 0.4 s,
# one of 0.8 J over 0.02 s (a run of a single row) and one of 30 J over 0.5 s: a mean of
# 16.2667 J, a mean power of (45 + 40 + 60) / 3 = 48.3333 W and a mean time of 0.306667 s.
test_several_traces_draw_each_runs_package_power()
{
    local dir=$scratch/series
    mkdir -p "$dir"
    cp "$known" "$dir/rapl-1.csv"
    printf '%s\n' 40,25,0,6,0.02 >"$dir/rapl-2.csv"
    printf '%s\n' 60,30,0,8,0.25 60,30,0,8,0.5 >"$dir/rapl-3.csv"
    (cd "$dir" && "$plot" rapl-1.csv -o runs.svg rapl-2.csv -- rapl-3.csv) ||
        { fail "several traces: status $?"; return; }
    local svg
    svg=$(cat "$dir/runs.svg" 2>/dev/null)
    local drawn
    drawn=$(grep -c '<g id="gnuplot_plot_[0-9]' "$dir/runs.svg")
    [[ $drawn == 3 ]] || fail "several traces: $drawn series drawn, not 3"
    for run in 1 2 3; do
        expect_contains "several traces legend" "$svg" "<text>rapl-$run.csv</text>"
    done
    expect_contains "several traces title" "$svg" \
        '<text>3 runs: package 16.2667 J on average (0.8 to 30), average 48.3333 W, 0.306667 s</text>'
}

# The traces of a real series, as wattrun -r writes them, drawn together.
test_a_series_of_wattrun_is_drawn_run_by_run()
{
    local run=$scratch/series-run
    mkdir -p "$run"
    (cd "$run" && ASAN_OPTIONS=verify_asan_link_order=0 LD_PRELOAD=$fake_msr \
        "$wattrun" -q -r 3 -i 50 sleep 0.2) || { fail "wattrun -r 3: status $?"; return; }
    (cd "$run" && "$plot" rapl-*.csv -o runs.svg) || { fail "series svg: status $?"; return; }
    local drawn
    drawn=$(grep -c '<g id="gnuplot_plot_[0-9]' "$run/runs.svg")
    [[ $drawn == 3 ]] || fail "series svg: $drawn series drawn, not 3"
    grep -q '<text>3 runs: package [0-9.]* J on average' "$run/runs.svg" ||
        fail "series svg: no title with the runs' energy"
}

# A trace's name goes into the gnuplot script: a quote or a line end in it must stay text, never
# end the title and run a gnuplot command of the name's own.
test_a_hostile_file_name_stays_a_title()
{
    local dir=$scratch/hostile
    mkdir -p "$dir"
    local name=$'it\'s\nsystem "touch pwned"\n.csv'
    cp "$known" "$dir/$name"
    (cd "$dir" && "$plot" "$name" -o out.svg) || fail "hostile name: status $?"
    [[ ! -e $dir/pwned ]] || fail "hostile name: the file name ran a gnuplot command"
    expect_contains "hostile name title" "$(cat "$dir/out.svg" 2>/dev/null)" \
        "it's?system \"touch pwned\"?.csv: package 18 J"
}

# Names that awk would take for standard input ("-") or for an assignment ("threads=8.csv") are
# traces like any other, in the working directory or elsewhere.
test_any_file_name_is_a_trace()
{
    local dir=$scratch/names
    mkdir -p "$dir/sub"
    local name
    for name in - threads=8.csv sub/threads=8.csv; do
        rm -f "$dir/out.svg"
        cp "$known" "$dir/$name"
        (cd "$dir" && "$plot" "$name" -o out.svg </dev/null) || { fail "trace '$name': status $?"; continue; }
        expect_contains "trace '$name' title" "$(cat "$dir/out.svg" 2>/dev/null)" \
            "<text>${name##*/}: package 18 J, average 45 W, 0.4 s</text>"
    done
    cp "$known" "$dir/n=1.csv"
    (cd "$dir" && "$plot" -o out.svg -- - threads=8.csv "n=1.csv" </dev/null) ||
        fail "traces '-' 'threads=8.csv' 'n=1.csv': status $?"
    expect_contains "three such traces" "$(cat "$dir/out.svg" 2>/dev/null)" \
        '<text>3 runs: package 18 J on average (18 to 18), average 45 W, 0.4 s</text>'
}

# A directory with every tool the script uses except gnuplot.
path_without_gnuplot()
{
    local dir=$scratch/bin-without-gnuplot
    mkdir -p "$dir"
    for tool in awk mktemp rm mv chmod head tr cat; do
        ln -sf "$(command -v "$tool")" "$dir/$tool"
    done
    echo "$dir"
}

# name | setup | arguments | status | the one line of stderr must contain
error_cases=(
    "missing trace|:|nothere.csv|1|cannot read nothere.csv: no such file"
    "missing default trace|:||1|cannot read rapl.csv: no such file (run 'wattrun COMMAND' first"
    "empty trace|: >empty.csv|empty.csv|1|empty.csv is empty"
    "directory|mkdir adir|adir|1|cannot read adir: it is a directory"
    "unreadable trace|cp known.csv secret.csv; chmod 000 secret.csv|secret.csv|1|cannot read secret.csv: permission denied"
    "too few columns|printf '1,2,3\n' >short.csv|short.csv|1|short.csv:1: not a wattrun trace row (expected 5 comma-separated numbers, found 3 fields)"
    "a header row|printf 'pkg,pp0,pp1,dram,s\n1,2,0,3,0.1\n' >header.csv|header.csv|1|header.csv:1: not a wattrun trace row (field 1 is not a number)"
    "not a number later|printf '1,2,0,3,0.1\n1,2,0,x,0.2\n' >bad.csv|bad.csv|1|bad.csv:2: not a wattrun trace row (field 4 is not a number)"
    "time runs backwards|printf '1,2,0,3,0.2\n1,2,0,3,0.1\n' >back.csv|back.csv|1|back.csv:2: not a wattrun trace row (the time runs backwards)"
    "no time covered|printf '1,2,0,3,0\n' >zero.csv|zero.csv|1|zero.csv: the trace covers no time"
    "no gnuplot|PATH=\$(path_without_gnuplot)|known.csv|1|gnuplot is not installed: install it (Debian: apt-get install gnuplot-nox)"
    "output directory missing|:|known.csv -o nodir/p.svg|1|cannot write nodir/p.svg: no directory nodir"
    "unknown format|:|known.csv -o power.jpg|64|cannot tell the format of 'power.jpg': name it .png or .svg"
    "-o without a name|:|known.csv -o|64|-o needs a file name"
    "unknown option|:|-x known.csv|64|unknown option '-x'"
    "a bad row in a later trace|printf '1,2,0,3,0.1\n1,2,0\n' >run-2.csv|known.csv run-2.csv|1|run-2.csv:2: not a wattrun trace row (expected 5 comma-separated numbers, found 3 fields)"
    "a later trace covers no time|printf '1,2,0,3,0\n' >run-2.csv|known.csv run-2.csv|1|run-2.csv: the trace covers no time"
    "a later trace missing|:|known.csv run-9.csv|1|cannot read run-9.csv: no such file"
    "output is a directory|mkdir shots.png|known.csv -o shots.png|1|cannot write shots.png: it is a directory"
    "not a number|printf '1,2,0,3,0.1\nnan,2,0,3,0.2\n' >nan.csv|nan.csv|1|nan.csv:2: a row that cannot be drawn (field 1 is nan, not a finite number): nan,2,0,3,0.2"
    "infinite time|printf '1,2,0,3,0.1\n1,2,0,3,-inf\n' >inf.csv|inf.csv|1|inf.csv:2: a row that cannot be drawn (field 5 is -inf, not a finite number): 1,2,0,3,-inf"
    "huge power|printf '1,2,0,1e300,0.1\n' >huge.csv|huge.csv|1|huge.csv:1: a row that cannot be drawn (field 4 is 1e300, too large to be a power or a time): 1,2,0,1e300,0.1"
    "power beyond a double|printf '1,2,0,3,0.1\n1e400,2,0,3,0.2\n' >over.csv|over.csv|1|over.csv:2: a row that cannot be drawn (field 1 is 1e400, too large to be a power or a time)"
    "a bad row in a trace named -|printf '1,2,0\n' >-|-|1|-:1: not a wattrun trace row (expected 5 comma-separated numbers, found 3 fields)"
    "a bad row in a trace named like an assignment|printf '1,2,0\n' >n=8.csv|n=8.csv|1|n=8.csv:1: not a wattrun trace row (expected 5 comma-separated numbers, found 3 fields)"
)

test_errors_say_what_happened_and_leave_no_picture()
{
    local entry
    for entry in "${error_cases[@]}"; do
        IFS='|' read -r name setup arguments status message <<<"$entry"
        local dir=$scratch/case
        rm -rf "$dir"
        mkdir -p "$dir"
        cp "$known" "$dir/known.csv"
        # An earlier picture must survive a failed run untouched.
        echo earlier >"$dir/power.png"
        local err got
        # shellcheck disable=SC2086 # the arguments are split on purpose
        err=$(cd "$dir" && eval "$setup" && "$plot" $arguments 2>&1 >/dev/null)
        got=$?
        [[ $got == "$status" ]] || fail "$name: status $got, not $status"
        [[ $err == *"$message"* ]] || fail "$name: stderr '$err' lacks '$message'"
        [[ $err == wattrun-plot:* ]] || fail "$name: stderr does not start with 'wattrun-plot:': $err"
        if [[ $status == 1 ]]; then
            [[ $(wc -l <<<"$err") == 1 ]] || fail "$name: more than one line: $err"
        fi
        [[ $(cat "$dir/power.png") == earlier ]] || fail "$name: the earlier picture was changed"
        local leftovers
        leftovers=$(find "$dir" -name '*.wattrun-plot.*' -o -name '*.svg' -o -name '*.jpg')
        [[ -z $leftovers ]] || fail "$name: left behind: $leftovers"
    done
}

test_help_and_version()
{
    local out
    out=$("$plot" --help) || fail "--help: status $?"
    expect_contains --help "$out" 'usage: wattrun-plot [TRACE]... [-o OUTPUT.png|OUTPUT.svg]'
    out=$("$plot" --version) || fail "--version: status $?"
    [[ $out =~ ^wattrun-plot\ [0-9]+\.[0-9]+\.[0-9]+$ ]] || fail "--version: '$out'"
}

# The error table runs unprivileged cases as root too; permission denied only shows as a user.
if [[ $(id -u) == 0 ]]; then
    error_cases=("${error_cases[@]/unreadable trace|*/}")
    mapfile -t error_cases < <(printf '%s\n' "${error_cases[@]}" | grep -v '^$')
    echo "note: running as root, so the unreadable-trace case is left out"
fi

for test in $(declare -F | awk '$3 ~ /^test_/ {print $3}'); do
    echo "== $test"
    before=$failures
    "$test"
    [[ $failures == "$before" ]] && echo "   ok"
done
finish
