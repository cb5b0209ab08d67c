#!/usr/bin/env bash
# The example commands of README.md and HACKING.md, run as written. Each example below holds the
# lines of one, which must appear word for word, as whole lines, in its document; the test then
# runs them and checks the status and the line a reader would look for. They run in order in one
# scratch directory whose build/release is the build under test, so `$PWD/build/release/...` and
# `build/release/...` name its programs, and whose PATH finds wattrun and wattrun-plot there; a
# leading "cmake --workflow --preset release && " is dropped, since the build is done.
# usage: docs_examples_test.sh SOURCE_DIR BUILD_DIR
set -uo pipefail
source_dir=$1
build=$(cd "$2" && pwd) || exit 1

scratch=$(mktemp -d "${TMPDIR:-/tmp}/wattrun-docs-test.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
mkdir -p "$scratch/build" "$scratch/bin"
ln -s "$build" "$scratch/build/release"
ln -s "$build/src/wattrun" "$build/tools/wattrun-plot" "$scratch/bin/"
export PATH=$scratch/bin:$PATH
# A sanitized wattrun must not insist on its runtime coming first: the device is preloaded.
export ASAN_OPTIONS=verify_asan_link_order=0
failures=0

fail()
{
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}

# example DOCUMENT STATUS PATTERN, the example's lines on standard input: checks that each line is
# in DOCUMENT, runs them with bash in the scratch directory, and expects STATUS and a line of
# standard output or error that matches the extended regular expression PATTERN. Leaves the output
# in $output for further checks.
output=
example()
{
    local document=$source_dir/$1 status=$2 pattern=$3 text line
    text=$(cat)
    echo "== $1: ${text//$'\n'/ ; }"
    while IFS= read -r line; do
        grep -Fxq -- "$line" "$document" || fail "$1 no longer has the line: $line"
    done <<<"$text"
    output=$(cd "$scratch" && bash -c "${text//cmake --workflow --preset release && /}" 2>&1)
    local got=$?
    [[ $got == "$status" ]] || fail "status $got, not $status: $output"
    grep -Eq -- "$pattern" <<<"$output" || fail "no line matches '$pattern' in: $output"
}

summary_energy_j()
{
    awk -F'\t' '$2 == "Total Energy:" { print $3 + 0 }' <<<"$output"
}

is_png()
{
    [[ $(od -An -tx1 -N8 "$1" 2>/dev/null | tr -d ' \n') == 89504e470d0a1a0a ]]
}

rows_of()
{
    wc -l 2>/dev/null <"$1" || echo 0
}

echo "== README.md has the test command that .ci/run runs"
ci_command=$(grep -E '^cmake --workflow --preset dev && ' "$source_dir/.ci/run")
[[ -n $ci_command ]] || fail ".ci/run has no test command"
grep -Fxq -- "$ci_command" "$source_dir/README.md" || fail "README.md lacks: $ci_command"

example README.md 0 $'^\tTime:\t1\\.0[0-9]* sec$' <<'EOF'
cmake --workflow --preset release && LD_PRELOAD=$PWD/build/release/sim/libfake_msr.so build/release/src/wattrun sleep 1
EOF
grep -Fxq "PARENT: Child's exit code is: 0" <<<"$output" || fail "no exit-code line: $output"
rows=$(rows_of "$scratch/rapl.csv")
((rows >= 9 && rows <= 11)) || fail "a 1 s run left $rows rows, not about 10"

example README.md 0 '' <<'EOF'
wattrun-plot                        # rapl.csv -> power.png
EOF
is_png "$scratch/power.png" || fail "wattrun-plot wrote no PNG power.png"

cp "$scratch/rapl.csv" "$scratch/run.csv"
example README.md 0 '' <<'EOF'
wattrun-plot run.csv -o run.svg     # the extension chooses PNG or SVG
EOF
grep -q '<text>run.csv: package [0-9.]* J' "$scratch/run.svg" 2>/dev/null ||
    fail "run.svg has no title with the package's energy"

# The picture in the README, docs/power.png, says 430.599 J over 10.0015 s: 40 W swinging 60%
# over a 4 s period adds 30.6 J to the 400 J of a steady 40 W in 10 s.
rm -f "$scratch/power.png"
example README.md 0 $'^\tTotal Energy:\t43[0-9.]* J$' <<'EOF'
cmake --workflow --preset release && LD_PRELOAD=$PWD/build/release/sim/libfake_msr.so FAKE_MSR_WAVE_MS=4000 FAKE_MSR_WAVE_DEPTH=0.6 build/release/src/wattrun sleep 10 && build/release/tools/wattrun-plot
EOF
energy_j=$(summary_energy_j)
awk -v e="$energy_j" 'BEGIN { exit !(e >= 430 && e < 434) }' ||
    fail "the picture's run used $energy_j J, not the 430.6 J of docs/power.png"
is_png "$scratch/power.png" || fail "the picture's command wrote no PNG power.png"

example HACKING.md 0 $'^\tAverage Power:\t9[45][0-9.]* W$' <<'EOF'
sim=$PWD/build/release/sim/libfake_msr.so
FAKE_MSR_PKG_W=95 LD_PRELOAD=$sim build/release/src/wattrun sleep 2
EOF

example HACKING.md 127 '^rdmsr:open: Permission denied$' <<'EOF'
sim=$PWD/build/release/sim/libfake_msr.so
FAKE_MSR_OPEN_ERRNO=EACCES LD_PRELOAD=$sim build/release/src/wattrun true   # status 127
EOF

# A register that fails mid-run: the rows before it stay, the command is still waited for, and the
# summary of what was measured follows, with a line that says the measurement stopped early.
example HACKING.md 127 '^read_msr\(\):pread: Input/output error$' <<'EOF'
sim=$PWD/build/release/sim/libfake_msr.so
FAKE_MSR_FAULT=eio FAKE_MSR_FAULT_REG=0x611 FAKE_MSR_FAULT_AFTER_MS=350 LD_PRELOAD=$sim build/release/src/wattrun sleep 1   # a few rows, the summary of 0.3 s, status 127
EOF
[[ $output == *"PARENT: Child's exit code is: 0"* ]] || fail "no summary after a failed register: $output"
[[ $output == *"wattrun: the measurement stopped early, after "* ]] ||
    fail "no word of the early stop: $output"
rows=$(rows_of "$scratch/rapl.csv")
((rows >= 1 && rows <= 3)) || fail "the failed run left $rows rows, not 1 to 3"

# Two commands compared in one go, B doing 10% more work than A: 40 W and 44 W for 0.2 s on a
# package that idles at 2 W, whose energies are 8.5 J and 9.3 J.
example README.md 0 '^B uses more energy than A: 1\.(09|10)[0-9]*. \(95% CI ' <<'EOF'
export FAKE_MSR_PKG_W=2 FAKE_MSR_LOAD_FILE=load LD_PRELOAD=$PWD/build/release/sim/libfake_msr.so
build/release/src/wattrun-compare --run -r 5 -b 0.5 -i 20 --cooldown-min=0 --cooldown-hold=0.2 --shell 'echo 40 0.2 > load; sleep 0.25' 'echo 44 0.2 > load; sleep 0.25'
EOF
[[ $output == *"Order: random, seed "* ]] || fail "no order line: $output"
[[ $(tail -n 1 <<<"$output") == "B uses more energy than A: "* ]] ||
    fail "the verdict is not the last line: $output"
for trace in rapl-a-warmup-1.csv rapl-a-5.csv rapl-b-5.csv; do
    [[ -s $scratch/$trace ]] || fail "the comparison left no trace $trace"
done

# Two series on a device that varies from run to run, 10% apart, and their comparison.
example HACKING.md 0 '^B uses 1\.(0[5-9]|1[0-5]). the energy of A \(95% CI .*\): a significant difference' <<'EOF'
export FAKE_MSR_JITTER=0.03 FAKE_MSR_JITTER_MS=100 LD_PRELOAD=$PWD/build/release/sim/libfake_msr.so
FAKE_MSR_SEED=1 build/release/src/wattrun -q -r 5 -j a.json sleep 0.3
FAKE_MSR_SEED=2 FAKE_MSR_PKG_W=44 build/release/src/wattrun -q -r 5 -j b.json sleep 0.3
build/release/src/wattrun-compare a.json b.json   # B uses 1.10x the energy of A (95% CI ...)
EOF

if [[ $failures != 0 ]]; then
    echo "$failures failure(s)" >&2
    exit 1
fi
echo "every example ran as documented"
