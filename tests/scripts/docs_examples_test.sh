#!/usr/bin/env bash
# The example commands of README.md and HACKING.md, run as written. Each example below holds the
# lines of one, which must appear word for word, as whole lines, in its document; the test then
# runs them and checks the status and the line a reader would look for. They run in order in one
# scratch directory whose build/release is the build under test, so `$PWD/build/release/...` and
# `build/release/...` name its programs, and whose PATH finds wattrun, wattrun-compare, wattrun-sum
# and wattrun-plot there; a leading "cmake --workflow --preset release && " is dropped, since the
# build is done. An example that begins by installing its packages ("tools/install-deps build &&
# ...") runs that step as "tools/install-deps --check build": a test never installs anything on the
# machine, so the step only checks that the packages it names are there (status 1 and their names
# if not).
# usage: docs_examples_test.sh SOURCE_DIR BUILD_DIR
set -uo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
source_dir=$(cd "$1" && pwd) || exit 1
build=$(cd "$2" && pwd) || exit 1

scratch=$(mktemp -d "${TMPDIR:-/tmp}/wattrun-docs-test.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
mkdir -p "$scratch/build" "$scratch/bin"
ln -s "$build" "$scratch/build/release"
ln -s "$source_dir/tools" "$scratch/tools"
ln -s "$build/src/wattrun" "$build/src/wattrun-compare" "$build/src/wattrun-sum" "$build/tools/wattrun-plot" "$scratch/bin/"
export PATH=$scratch/bin:$PATH
# A sanitized wattrun must not insist on its runtime coming first: the device is preloaded.
export ASAN_OPTIONS=verify_asan_link_order=0

# example DOCUMENT STATUS PATTERN [SED], the example's lines on standard input: checks that each
# line is in DOCUMENT, runs them with bash in the scratch directory (after the sed script SED, if
# given, such as one that takes the list marker off a YAML line), and expects STATUS and a line of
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
    [[ -z ${4-} ]] || text=$(sed -E "$4" <<<"$text")
    local run=${text//'cmake --workflow --preset release && '/}
    run=${run//'tools/install-deps '/'tools/install-deps --check '}
    output=$(cd "$scratch" && bash -c "$run" 2>&1)
    local got=$?
    [[ $got == "$status" ]] || fail "status $got, not $status: $output"
    grep -Eq -- "$pattern" <<<"$output" || fail "no line matches '$pattern' in: $output"
}

summary_figure()  # the figure of a summary line of $output, "Total Energy:" or "Time:"
{
    LC_ALL=C awk -F'\t' -v name="$1" '$2 == name { print $3 + 0 }' <<<"$output"
}

is_png()
{
    [[ $(od -An -tx1 -N8 "$1" 2>/dev/null | tr -d ' \n') == 89504e470d0a1a0a ]]
}

rows_of()
{
    wc -l 2>/dev/null <"$1" || echo 0
}

echo "== README.md and HACKING.md have the test command that .ci/run runs"
ci_command=$(grep -E '^[^#]*cmake --workflow --preset dev && ' "$source_dir/.ci/run")
[[ -n $ci_command ]] || fail ".ci/run has no test command"
for document in README.md HACKING.md; do
    grep -Fxq -- "$ci_command" "$source_dir/$document" || fail "$document lacks: $ci_command"
done

example README.md 0 $'^\tTime:\t1\\.0[0-9]* sec$' <<'EOF'
tools/install-deps build && cmake --workflow --preset release && LD_PRELOAD=$PWD/build/release/sim/libfake_msr.so build/release/src/wattrun sleep 1
EOF
grep -Fxq "PARENT: Child's exit code is: 0" <<<"$output" || fail "no exit-code line: $output"
# Ten ticks and the closing row on a quiet machine; on a loaded one each tick may wake up to 30 ms
# late (tests/timing.h), which leaves 7 in a second.
rows=$(rows_of "$scratch/rapl.csv")
((rows >= 7 && rows <= 11)) || fail "a 1 s run left $rows rows, not about 10"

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
# over a 4 s period adds 30.6 J to the 400 J of a steady 40 W in 10 s. A loaded machine may end
# the run a little later, at about 40 W more for each second: the energy is held to the wave's
# energy over the run's own time, within a counter step and a scheduling slack (tests/timing.h)
# at the wave's highest 64 W.
rm -f "$scratch/power.png"
example README.md 0 $'^\tTotal Energy:\t43[0-9.]* J$' <<'EOF'
tools/install-deps build plot && cmake --workflow --preset release && LD_PRELOAD=$PWD/build/release/sim/libfake_msr.so FAKE_MSR_WAVE_MS=4000 FAKE_MSR_WAVE_DEPTH=0.6 build/release/src/wattrun sleep 10 && build/release/tools/wattrun-plot
EOF
energy_j=$(summary_figure "Total Energy:")
time_s=$(summary_figure "Time:")
LC_ALL=C awk -v e="$energy_j" -v t="$time_s" 'BEGIN {
        omega = 2 * 3.14159265358979 / 4
        wave_j = 40 * (t + 0.6 / omega * (1 - cos(omega * t)))
        exit !(t >= 10 && e > wave_j - 64 * 0.006 && e < wave_j + 64 * 0.006)
    }' || fail "the picture's run used $energy_j J over $time_s s, not the wave's 430.6 J over 10 s"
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

# The simulated GPUs as --probe lists them, through the stand-in NVML and ROCm SMI.
example HACKING.md 0 '^gpu 2: Simulated AMD GPU 2 \(GPU-5e1c000000000002, 0000:03:00\.0, amdgpu\): energy counter of ROCm SMI' <<'EOF'
sim=$PWD/build/release/sim
FAKE_GPUS=nvidia,nvidia,amd FAKE_GPU_1_COUNTER=no LD_LIBRARY_PATH=$sim LD_PRELOAD=$sim/libfake_msr.so build/release/src/wattrun --probe
EOF
[[ $output == *"gpu 1: Simulated NVIDIA GPU 1 ("*"): power estimate"* ]] ||
    fail "no power estimate for the GPU without a counter: $output"

# Two commands compared in one go, B doing 10% more work than A: 40 W and 44 W for 0.2 s on a
# package that idles at 2 W, whose energies are 8.5 J and 9.3 J.
example README.md 0 '^B uses more energy than A: 1\.(09|10)[0-9]*× \(95% CI ' <<'EOF'
export FAKE_MSR_PKG_W=2 FAKE_MSR_LOAD_FILE=load LD_PRELOAD=$PWD/build/release/sim/libfake_msr.so
build/release/src/wattrun-compare --run -r 5 -b 0.5 -i 20 --cooldown-min=0 --cooldown-hold=0.2 --shell 'echo 40 0.2 > load; sleep 0.25' 'echo 44 0.2 > load; sleep 0.25'
EOF
[[ $output == *"Order: random, seed "* ]] || fail "no order line: $output"
[[ $(tail -n 1 <<<"$output") == "B uses more energy than A: "* ]] ||
    fail "the verdict is not the last line: $output"
for trace in rapl-a-warmup-1.csv rapl-a-5.csv rapl-b-5.csv; do
    [[ -s $scratch/$trace ]] || fail "the comparison left no trace $trace"
done

# The same beside a GPU of 150 W: A's package works for 0.2 s, B sleeps for 0.4 s, so B's package
# costs an eighth of A's and B's energy with the GPU about 1.65 times A's.
example README.md 0 '^B uses more energy than A: with GPUs 1\.[4-7][0-9]*× \(95% CI .*; package alone 0\.1' <<'EOF'
export FAKE_MSR_PKG_W=2 FAKE_MSR_LOAD_FILE=load FAKE_GPUS=nvidia FAKE_GPU_UPDATE_MS=1 LD_LIBRARY_PATH=$PWD/build/release/sim LD_PRELOAD=$PWD/build/release/sim/libfake_msr.so
build/release/src/wattrun-compare --run -r 5 -b 0.5 -i 20 --cooldown-min=0 --cooldown-hold=0.2 --shell 'echo 30 0.2 > load; sleep 0.2' 'sleep 0.4'
EOF
[[ $output == *$'\tGPU 0 (Simulated NVIDIA GPU 0):\t'*' W idle over '* ]] ||
    fail "no idle line of the GPU: $output"
[[ -s $scratch/rapl-b-5-gpu.csv ]] || fail "the comparison left no GPU trace: $output"

# A run on them: each GPU's line after the package's, their total, and the GPU trace's header. The
# AMD GPU's counter takes over from its power once checked over its first second, about when the
# run ends: its line may or may not say it is an estimate.
example HACKING.md 0 '^gpu0:GPU-5e1c0000-0000-4000-8000-000000000000,gpu1:GPU-5e1c000000000001,elapsed_s$' <<'EOF'
sim=$PWD/build/release/sim
FAKE_GPUS=nvidia,amd FAKE_GPU_1_W=90 LD_LIBRARY_PATH=$sim LD_PRELOAD=$sim/libfake_msr.so build/release/src/wattrun sleep 1
head -n 3 rapl-gpu.csv
EOF
grep -Eq $'^\tGPU 1 \\(Simulated AMD GPU 1\\):\t(89|90|91)(\\.[0-9]+)? J, (89|90)(\\.[0-9]+)? W( \\(estimated from power readings\\))?$' <<<"$output" ||
    fail "no line of the AMD GPU's 90 W over a second: $output"
grep -q $'^\tTotal Energy with GPUs:\t' <<<"$output" || fail "no total with GPUs: $output"

# Two series on a device that varies from run to run, 10% apart, and their comparison.
example HACKING.md 0 '^B uses 1\.(0[5-9]|1[0-5])× the energy of A \(95% CI .*\): a significant difference' <<'EOF'
export FAKE_MSR_JITTER=0.03 FAKE_MSR_JITTER_MS=100 LD_PRELOAD=$PWD/build/release/sim/libfake_msr.so
FAKE_MSR_SEED=1 build/release/src/wattrun -q -r 5 -j a.json sleep 0.3
FAKE_MSR_SEED=2 FAKE_MSR_PKG_W=44 build/release/src/wattrun -q -r 5 -j b.json sleep 0.3
build/release/src/wattrun-compare a.json b.json   # B uses 1.10x the energy of A (95% CI ...)
EOF

# series_traces RESULT STEM COUNT: the result lists its warm-up's trace and its COUNT runs',
# named after it (the first path in it is the top-level run's), and each of them is there.
series_traces()
{
    local result=$scratch/$1 stem=$2 count=$3 expected listed run
    expected=$(echo "$stem-warmup-1.csv"; for ((run = 1; run <= count; run++)); do echo "$stem-$run.csv"; done)
    listed=$(grep -Eo '"path": "[^"]*"' "$result" | sed -n '2,$p' | cut -d'"' -f4)
    [[ $listed == "$expected" ]] ||
        fail "$1 lists the traces '${listed//$'\n'/ }', not '${expected//$'\n'/ }'"
    for run in $expected; do
        [[ -s $scratch/$run ]] || fail "$1's trace $run is missing or empty"
    done
}

# README's A against B: two series, one after the other in one directory, each with its own
# traces; B sleeps a fifth longer than A.
printf '#!/bin/sh\nsleep 0.05\n' >"$scratch/bench-a"
printf '#!/bin/sh\nsleep 0.06\n' >"$scratch/bench-b"
chmod +x "$scratch/bench-a" "$scratch/bench-b"
rm -f "$scratch"/rapl-*.csv
export LD_PRELOAD=$build/sim/libfake_msr.so FAKE_MSR_JITTER=0.01 FAKE_MSR_JITTER_MS=100
example README.md 0 '^B uses 1\.[0-9]+× the energy of A \(95% CI ' <<'EOF'
wattrun -r 10 --warmup=1 -b 5 -q -j a.json ./bench-a
wattrun -r 10 --warmup=1 -b 5 -q -j b.json ./bench-b
wattrun-compare a.json b.json
EOF
unset LD_PRELOAD FAKE_MSR_JITTER FAKE_MSR_JITTER_MS
series_traces a.json a 10
series_traces b.json b 10
compgen -G "$scratch/rapl-*.csv" >/dev/null && fail "a series with -j wrote rapl-N.csv traces"

# The CI jobs of README.md's "In CI": their wattrun commands as the CI service runs them, with
# ./bench for the project's benchmark, on the simulated device and then on a machine where no
# source works (no msr driver; perf and powercap refused to the simulated caller).
sim=$build/sim/libfake_msr.so
printf '#!/bin/sh\nexit 0\n' >"$scratch/bench" && chmod +x "$scratch/bench"
export GITHUB_OUTPUT=$scratch/github-output GITHUB_STEP_SUMMARY=$scratch/step-summary
github_step=$(
    cat <<'EOF'
          status=0
          wattrun -r 10 --warmup=1 -b 5 -q --unmeasurable=skip --name=bench --export-github-benchmark=energy.json --export-markdown=energy.md ./bench || status=$?
          if [ "$status" -eq 77 ]; then
            echo "Energy not measured: this runner has no energy counters." >> "$GITHUB_STEP_SUMMARY"
            echo "measured=false" >> "$GITHUB_OUTPUT"
            exit 0
          fi
          [ "$status" -eq 0 ] || exit "$status"
          cat energy.md >> "$GITHUB_STEP_SUMMARY"
          echo "measured=true" >> "$GITHUB_OUTPUT"
EOF
)
LD_PRELOAD=$sim example README.md 0 '' <<<"$github_step"
grep -Fxq "measured=true" "$GITHUB_OUTPUT" || fail "the GitHub step did not say it measured"
grep -Fxq "### Energy: bench" "$GITHUB_STEP_SUMMARY" || fail "no table in the step summary"
grep -Fq '"name": "bench (energy)"' "$scratch/energy.json" 2>/dev/null ||
    fail "the GitHub step wrote no github-action-benchmark entry for the energy"
rm -f "$scratch/energy.json" "$scratch/energy.md" "$GITHUB_OUTPUT" "$GITHUB_STEP_SUMMARY"
FAKE_MSR_OPEN_ERRNO=ENOENT LD_PRELOAD=$sim example README.md 0 '^wattrun: cannot measure here: msr: ' <<<"$github_step"
grep -Fxq "measured=false" "$GITHUB_OUTPUT" || fail "the GitHub step did not say it skipped"
grep -Fq "Energy not measured" "$GITHUB_STEP_SUMMARY" || fail "the skip is not in the step summary"
[[ ! -e $scratch/energy.json ]] || fail "a skipped GitHub step left energy.json"

gitlab_job=$(
    cat <<'EOF'
    - wattrun -r 10 --warmup=1 -b 5 -q --unmeasurable=skip --name=bench --export-openmetrics=metrics.txt ./bench
EOF
)
LD_PRELOAD=$sim example README.md 0 '' 's/^ *- //' <<<"$gitlab_job"
[[ $(tail -n 1 "$scratch/metrics.txt" 2>/dev/null) == "# EOF" ]] ||
    fail "the GitLab job wrote no OpenMetrics metrics.txt"
grep -Eq '^wattrun_energy_joules\{benchmark="bench",quantity="energy",statistic="mean"\} [0-9.]+$' \
    "$scratch/metrics.txt" || fail "metrics.txt has no mean energy of bench"
rm -f "$scratch/metrics.txt"
FAKE_MSR_OPEN_ERRNO=ENOENT LD_PRELOAD=$sim example README.md 77 '^wattrun: not writing metrics\.txt: nothing was measured$' 's/^ *- //' <<<"$gitlab_job"
[[ ! -e $scratch/metrics.txt ]] || fail "a skipped GitLab job left metrics.txt"

# README's A/B gate, on the simulated device with short settings: B (./bench) draws a fifth more
# than A (./bench-main), so the gate fails, and its Markdown is written all the same.
printf '#!/bin/sh\necho 40 0.05 > load; sleep 0.06\n' >"$scratch/bench-main"
printf '#!/bin/sh\necho 48 0.05 > load; sleep 0.06\n' >"$scratch/bench"
chmod +x "$scratch/bench-main" "$scratch/bench"
FAKE_MSR_PKG_W=2 FAKE_MSR_LOAD_FILE=load LD_PRELOAD=$sim example README.md 1 '^B uses more energy than A: ' \
    's/-r 10 -b 5/-r 5 -b 0.2 -i 10 --cooldown=0/' <<'EOF'
wattrun-compare --run -r 10 -b 5 --fail-on=more --name=bench --export-markdown=energy.md './bench-main' './bench'
EOF
grep -Fxq "### Energy: bench (B)" "$scratch/energy.md" 2>/dev/null || fail "the gate's Markdown has no table of B"
[[ $(tail -n 1 "$scratch/energy.md") == "**Verdict:** B uses more energy than A: "* ]] ||
    fail "the gate's Markdown does not end with the verdict"

# The README's batch job of two nodes: submitted to a Slurm cluster of two nodes on this machine
# (tests/scripts/slurm_cluster.sh) where one can be started (root, and Debian's Slurm and munge),
# each node on the simulated device; elsewhere its last line, wattrun-sum, on two nodes' results
# made here in the environment of such a job.
job_script=$(cat <<'EOF'
#!/bin/sh
#SBATCH --nodes=2 --ntasks-per-node=2 --exclusive
srun wattrun --per-node -q -j job-%j-%N.json ./app
wattrun-sum -j job-$SLURM_JOB_ID.json job-$SLURM_JOB_ID-*.json
EOF
)
printf '%s\n' "$job_script" >"$scratch/job.sh"
printf '#!/bin/sh\nsleep 0.3\n' >"$scratch/app"
chmod +x "$scratch/app"
sim=$build/sim/libfake_msr.so
cluster=$scratch/readme-cluster
have_slurm()
{
    local program
    for program in munged slurmctld slurmd srun sbatch; do
        command -v "$program" >/dev/null || return 1
    done
}
if [[ $(id -u) == 0 ]] && have_slurm && chmod 0755 "$scratch" &&
    conf=$(bash "$source_dir/tests/scripts/slurm_cluster.sh" start "$cluster"); then
    trap 'bash "$source_dir/tests/scripts/slurm_cluster.sh" stop "$cluster" >/dev/null 2>&1; rm -rf "$scratch"' EXIT
    while IFS= read -r line; do
        grep -Fxq -- "$line" "$source_dir/README.md" || fail "README.md no longer has the line: $line"
    done <<<"$job_script"
    # The device goes into the job's tasks, not into sbatch; 4 CPUs, as the test nodes have, so
    # that the job has the whole node. The job is done once the queue no longer has it (sbatch
    # --wait would look only every ten seconds).
    export "${conf?}" SBATCH_EXPORT=ALL,LD_PRELOAD=$sim,FAKE_MSR_CORES=2
    example README.md 0 '^Submitted batch job [0-9]+$' <<'EOF'
sbatch job.sh
EOF
    job=$(grep -Eo '[0-9]+$' <<<"$output" | tail -n 1)
    for ((tries = 0; tries < 600; tries++)); do
        [[ -n $job && -n $(squeue -h -j "$job" 2>/dev/null) ]] || break
        sleep 0.05
    done
    unset SLURM_CONF SBATCH_EXPORT
    job_output=$(cat "$scratch/slurm-$job.out" 2>/dev/null)
    grep -Eq "^job $job step 0: 2 of 2 nodes, 4 tasks$" <<<"$job_output" || fail "the job's output: $job_output"
    grep -Eq '^total: [0-9.]+ J, 0\.[0-9]+ s, [0-9.]+ W$' <<<"$job_output" || fail "no total: $job_output"
    [[ -s $scratch/job-$job.json ]] || fail "the job left no job-$job.json"
    bash "$source_dir/tests/scripts/slurm_cluster.sh" stop "$cluster" || fail "the cluster did not stop"

    # HACKING.md's cluster of its own, with a step of two nodes at the simulated device's 40 W.
    ln -s "$source_dir/tests" "$scratch/tests"
    rm -f "$scratch"/job-*.json  # the README's job was job 1 of its cluster, as this one's will be
    trap 'bash "$source_dir/tests/scripts/slurm_cluster.sh" stop "$scratch/cluster" >/dev/null 2>&1; rm -rf "$scratch"' EXIT
    example HACKING.md 0 '^total: 8[0-9.]* J, 1\.0[0-9]* s, (79|80)[0-9.]* W$' <<'EOF'
tests/scripts/slurm_cluster.sh start $PWD/cluster && export SLURM_CONF=$PWD/cluster/slurm.conf
srun -N2 --ntasks-per-node=2 --exclusive --export=ALL,LD_PRELOAD=$PWD/build/release/sim/libfake_msr.so,FAKE_MSR_CORES=2 build/release/src/wattrun --per-node -q -j job-%j-%N.json sleep 1
build/release/src/wattrun-sum job-*-n1.json job-*-n2.json   # total: 81 J, 1.02 s, 80 W
tests/scripts/slurm_cluster.sh stop $PWD/cluster
EOF
else
    echo "== README.md: the batch job's wattrun-sum on results made here (no Slurm cluster: not root, or no slurmctld, slurmd, srun and munged)"
    for node in n1 n2; do
        (cd "$scratch" && env SLURM_JOB_ID=4242 SLURM_STEP_ID=0 SLURMD_NODENAME=$node SLURM_LOCALID=0 \
            SLURM_NODEID=$([[ $node == n1 ]] && echo 0 || echo 1) SLURM_STEP_NUM_NODES=2 SLURM_STEP_NUM_TASKS=2 \
            SLURM_GTIDS=0 SLURM_STEP_NODELIST='n[1-2]' LD_PRELOAD=$sim \
            wattrun --per-node -q -j job-%j-%N.json ./app) || fail "the result of $node"
    done
    export SLURM_JOB_ID=4242
    example README.md 0 '^total: [0-9.]+ J, 0\.[0-9]+ s, [0-9.]+ W$' <<'EOF'
wattrun-sum -j job-$SLURM_JOB_ID.json job-$SLURM_JOB_ID-*.json
EOF
    unset SLURM_JOB_ID
fi

finish "every example ran as documented"
