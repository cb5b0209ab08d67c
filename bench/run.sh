#!/usr/bin/env bash
# Builds wattrun and the benchmark in Release mode (the bench preset), measures wattrun on the
# simulated RAPL device and prints one markdown table on standard output; progress goes to
# standard error. Every figure is measured in this run, and every comparison is a ratio of two of
# them, so that the ratios carry over to another machine while the absolute figures do not.
#
#   bench/run.sh        (REPS=N: rounds of the observer-cost runs, default 6; SHORT_RUNS=N: runs
#                        of each short command, default 30; CANDIDATE=PATH: another wattrun
#                        binary, say with a proposed change, whose observer cost and start-up
#                        are measured side by side with this one's and reported in rows of their
#                        own; CANDIDATE_DEVICE=PATH: the simulated device the candidate runs
#                        on, say the one of its own tree, default this build's)
#   bench/run.sh startup   the start-up rows alone (2 against 256 CPUs, the files opened, the
#                        added wall time of wattrun true), in about a minute
#
# Who measures what:
#   hyperfine          whole-command wall time of the short commands (its JSON export)
#   bench_launch       what no tool gives: the CPU time of an observer's own process alone (read
#                      from the zombie's schedstat before the reap), the time from the spawn to
#                      the command's main, and wait4's peak memory
#   stopwatch          the command's own account of when its main ran
#   tick_bench         one tick's parts in a warm loop (Google Benchmark, its JSON output)
#   libbench_malloc_count.so  heap allocations (preloaded)
#   libbench_open_count.so    the files opened, those the simulated device answers among them
#                      (preloaded before it: strace does not see them)
#   strace -c          system calls; the simulated device's read log: when each register was read
#   bench/report.py    reads all of these and prints the table (python3, standard library only)
#
# Needs cmake, ninja-build, g++, Google Benchmark (libbenchmark-dev), hyperfine, python3, perf
# (linux-perf), strace and taskset (util-linux). Not part of CI. Takes about three minutes, most
# of it in the 10 s and 30 s runs that the figures need.
set -euo pipefail
export LC_ALL=C

reps=${REPS:-6}
short_runs=${SHORT_RUNS:-30}
candidate=${CANDIDATE:-}
candidate_device=${CANDIDATE_DEVICE:-}

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
bin=$root/build/bench
work=$bin/bench-run

wattrun=$bin/src/wattrun
fake=$bin/sim/libfake_msr.so
launch=$bin/bench/bench_launch
floor_program=$bin/bench/bench_floor
stopwatch=$bin/stopwatch
malloc_count=$bin/bench/libbench_malloc_count.so
open_count=$bin/bench/libbench_open_count.so
tick_bench=$bin/bench/tick_bench

# Constant simulated power, so that the ground truth of every window is watts times its length.
pkg_watts=40
sim_vars=("LD_PRELOAD=$fake" "FAKE_MSR_PKG_W=$pkg_watts" FAKE_MSR_PP0_W=25 FAKE_MSR_PP1_W=0
          FAKE_MSR_DRAM_W=6)
memory_runs=5
# Two machines of one kind for the start-up's growth with the CPUs: AMD Genoa (family 0x19, model
# 0x11), whose cores counter is per core, as one package of one core of two threads (2 CPUs), and
# as a two-socket EPYC of 2 x 8 core complexes of 8 cores of two threads (256 CPUs).
amd_genoa=(FAKE_MSR_CPU_VENDOR=AuthenticAMD FAKE_MSR_CPU_FAMILY=0x19 FAKE_MSR_CPU_MODEL=0x11)
machine_2_cpus=("${amd_genoa[@]}" FAKE_MSR_PACKAGES=1 FAKE_MSR_DIES=1 FAKE_MSR_CORES=1
                FAKE_MSR_THREADS=2)
machine_256_cpus=("${amd_genoa[@]}" FAKE_MSR_PACKAGES=2 FAKE_MSR_DIES=8 FAKE_MSR_CORES=8
                  FAKE_MSR_THREADS=2)
fidelity_durations=(0.05 0.25 1 5)

say() { echo "bench: $*" >&2; }

build() {
    say "building (cmake --preset bench && cmake --build --preset bench)"
    mkdir -p "$bin"
    if ! (cd "$root" && cmake --preset bench && cmake --build --preset bench) >"$bin/build.log" 2>&1; then
        cat "$bin/build.log" >&2
        exit 1
    fi
}

# in_dir DIR COMMAND...: runs COMMAND in a fresh DIR, so that each run's rapl.csv is its own,
# pinned to a CPU when the caller has set pin=(taskset -c N).
pin=()
in_dir() {
    local dir=$1
    shift
    rm -rf "$dir"
    mkdir -p "$dir"
    (cd "$dir" && "${pin[@]}" "$@")
}

# simulated [NAME=VALUE]... -- COMMAND...: COMMAND with the simulated device preloaded.
simulated() {
    local extra=()
    while [[ $1 != -- ]]; do
        extra+=("$1")
        shift
    done
    shift
    env "${sim_vars[@]}" "${extra[@]}" "$@"
}

# launch_meter WATTRUN DIR [-e NAME=VALUE]... -- COMMAND...: a wattrun binary on the simulated
# device in DIR under the launcher, its summary in DIR/summary.txt.
launch_meter() {
    local meter=$1 dir=$2
    shift 2
    local extra=() var
    for var in "${sim_vars[@]}"; do
        extra+=(-e "$var")
    done
    while [[ $1 != -- ]]; do
        extra+=("$1")
        shift
    done
    shift
    in_dir "$dir" "$launch" "${extra[@]}" -o "$dir/summary.txt" -- "$meter" "$@"
}

launch_wattrun() { launch_meter "$wattrun" "$@"; }

# ---- 2 (part) and 5: counts and memory, not timing, so they may share the machine ------------

measure_memory() {
    say "memory: a 30 s run beside $memory_runs runs of 1 s"
    launch_wattrun "$work/mem30" -- sleep 30 >"$work/mem30.line" &
    local i
    for ((i = 1; i <= memory_runs; ++i)); do
        launch_wattrun "$work/mem1" -- sleep 1 >>"$work/mem1.lines"
        if [[ -n $candidate ]]; then
            launch_meter "$candidate" "$work/mem1-candidate" -e "LD_PRELOAD=$(meter_device candidate)" \
                -- sleep 1 >>"$work/mem1-candidate.lines"
        fi
    done
    # ru_maxrss is the largest of the process and the children it reaped, so these bound what the
    # figure can be made of besides wattrun: the launcher (its memory until the exec), the command,
    # and the simulated device, which wattrun loads and the real device does not need.
    in_dir "$work/mem-launcher" "$launch" -- true >"$work/mem-launcher.line"
    in_dir "$work/mem-sleep" "$launch" -- sleep 1 >"$work/mem-sleep.line"
    in_dir "$work/mem-sleep-sim" "$launch" -e "LD_PRELOAD=$fake" -- sleep 1 >"$work/mem-sleep-sim.line"
    wait
}

# strace counts every system call of wattrun and of the command; the difference between a 10 s
# and a 1 s run leaves only what the extra ticks made, whatever start-up and the command did.
strace_run() {
    in_dir "$1" strace -f -c -o "$1/strace.txt" -E "LD_PRELOAD=$fake" -- "$wattrun" sleep "$2" >/dev/null
}

measure_syscalls() {
    say "system calls per tick: strace -c -f over 1 s and 10 s runs"
    strace_run "$work/strace1" 1
    strace_run "$work/strace10" 10
}

malloc_run() {
    launch_wattrun "$1" -e "LD_PRELOAD=$fake:$malloc_count" -e "BENCH_MALLOC_COUNT_OUT=$1/malloc.txt" -- sleep "$2" >/dev/null
}

measure_allocations() {
    say "heap allocations: 1 s and 10 s runs under a counting malloc"
    malloc_run "$work/malloc1" 1
    malloc_run "$work/malloc10" 10
}

# ---- timing: one thing at a time -----------------------------------------------------------

measure_tick_parts() {
    say "one tick: Google Benchmark of sample() and the row"
    (cd "$work" && BENCH_TRACE_PATH="$work/tick_bench_trace.csv" "$tick_bench" --benchmark_format=json \
        --benchmark_repetitions=5 --benchmark_report_aggregates_only=true --benchmark_min_time=0.2) \
        >"$work/tick_bench.out" 2>"$work/tick_bench.err"
    # The report is the JSON document from its first line on; anything a meter announced before
    # it (a sampling-mode line) is not part of it.
    sed -n '/^{/,$p' "$work/tick_bench.out" >"$work/tick_bench.json"
}

# observe TOOL SECONDS LINE: one run of an observer over an idle stretch of SECONDS, the launcher's
# report in the file LINE, the run's files in the directory beside it.
observe() {
    local tool=$1 seconds=$2 line=$3
    local dir=${line%.line}
    case $tool in
    floor) in_dir "$dir" "$launch" -- "$floor_program" "$seconds" ;;
    wattrun) launch_wattrun "$dir" -- sleep "$seconds" ;;
    candidate) launch_meter "$candidate" "$dir" -e "LD_PRELOAD=$(meter_device candidate)" -- sleep "$seconds" ;;
    perf) in_dir "$dir" "$launch" -- perf stat -I 100 -e task-clock -o "$dir/perf.txt" -- sleep "$seconds" ;;
    esac >"$line"
}

# The observers run side by side, each copy pinned to a CPU of its own, so that every figure sees
# the same moment of the machine: on a virtual machine the cost of a wake-up drifts by tens of
# percent from one minute to the next, which sequential runs would read as a difference between
# the tools. An idle observer wakes 10 times a second and shares nothing with the others. With
# fewer than 4 CPUs they run one at a time instead.
observer_tools=(floor wattrun perf ${candidate:+candidate})

measure_observer() {
    local copies
    copies=$((($(nproc) - 1) / ${#observer_tools[@]}))
    ((copies > 4)) && copies=4
    local side_by_side=$((copies > 0))
    ((copies > 0)) || copies=1
    say "observer cost: $reps rounds of $copies x (${observer_tools[*]}) at 1 s and 10 s"
    local round t copy tool slot slots=$((copies * ${#observer_tools[@]}))
    mkdir -p "$work/obs"
    # One unrecorded run of each first: the first start of perf after a while reads its many
    # libraries from disk.
    for tool in "${observer_tools[@]}"; do
        observe "$tool" 0.3 "$work/obs/warm-up.line"
    done
    for ((round = 1; round <= reps; ++round)); do
        for t in 1 10; do
            # CPU 0 is left to the rest of the machine; the others turn from round to round, so
            # that no tool keeps a CPU that might be busier than the rest.
            slot=$round
            for ((copy = 1; copy <= copies; ++copy)); do
                for tool in "${observer_tools[@]}"; do
                    local line=$work/obs/$tool.$t.$round.$copy.line
                    if ((side_by_side)); then
                        (pin=(taskset -c $((1 + slot % slots))) && observe "$tool" "$t" "$line") &
                        slot=$((slot + 1))
                    else
                        observe "$tool" "$t" "$line"
                    fi
                done
            done
            wait
        done
    done
}

measure_short_commands() {
    say "short commands: hyperfine, $short_runs runs of each"
    local sim_env="env ${sim_vars[*]}"
    rm -rf "$work/short"
    mkdir -p "$work/short"
    # Every command goes through env, the baselines too, so that env's own start cancels. Each run
    # of wattrun writes a new rapl.csv, as a user's run does: ext4 flushes a file that is
    # truncated and written again at its close, which would add milliseconds to the figure.
    (cd "$work/short" && hyperfine --shell=none --style=none --warmup 3 --runs "$short_runs" \
        --prepare "rm -f rapl.csv" --export-json "$work/short.json" \
        --command-name "true" "env true" \
        --command-name "wattrun true" "$sim_env $wattrun true" \
        --command-name "sleep 0.05" "env sleep 0.05" \
        --command-name "wattrun sleep 0.05" "$sim_env $wattrun sleep 0.05" \
        --command-name "true with the simulated device" "$sim_env true") >"$work/short.out"

    say "start-up: $short_runs runs of the stopwatch, direct and under wattrun"
    local i line entry_ns exit_ns opened_ns
    for ((i = 0; i < short_runs; ++i)); do
        # From the spawn (the launcher's clock) to the command's main (the stopwatch's clock).
        line=$(in_dir "$work/startup" "$launch" -- "$stopwatch" 0 "$work/startup/times.txt")
        read -r entry_ns exit_ns <"$work/startup/times.txt"
        echo "$line entry_ns=$entry_ns exit_ns=$exit_ns" >>"$work/startup-direct.lines"
        # The simulator's read log shows when the device was opened: the first read follows it.
        line=$(launch_wattrun "$work/startup" -e "FAKE_MSR_LOG=$work/startup/msr.log" -- \
            "$stopwatch" 0 "$work/startup/times.txt")
        read -r entry_ns exit_ns <"$work/startup/times.txt"
        opened_ns=$(head -n 1 "$work/startup/msr.log")
        echo "$line entry_ns=$entry_ns exit_ns=$exit_ns device_open_ns=${opened_ns%%,*}" \
            >>"$work/startup-wattrun.lines"
    done
}

# machine_options CPUS: the launcher's -e options of the simulated machine of CPUS (2 or 256).
machine_options() {
    local -n vars=machine_$1_cpus
    local var
    for var in "${vars[@]}"; do
        printf '%s\n' -e "$var"
    done
}

# meter_binary NAME: the wattrun binary of this build (wattrun) or the candidate's.
meter_binary() {
    if [[ $1 == candidate ]]; then echo "$candidate"; else echo "$wattrun"; fi
}

# meter_device NAME: the simulated device that meter's start-up runs on.
meter_device() {
    if [[ $1 == candidate && -n $candidate_device ]]; then echo "$candidate_device"; else echo "$fake"; fi
}

start_up_meters=(wattrun ${candidate:+candidate})

# Start-up against the number of CPUs: the same stopwatch as above under wattrun on 2 and on 256
# simulated CPUs, the two machines in turn, run by run, so that both see the same moments of the
# machine. Then one run of `wattrun true` on each under the open counter.
measure_startup_by_cpus() {
    say "start-up by CPUs: $short_runs rounds of 2 and 256 simulated CPUs"
    local i meter cpus line entry_ns exit_ns options
    for ((i = 0; i < short_runs; ++i)); do
        for meter in "${start_up_meters[@]}"; do
            for cpus in 2 256; do
                mapfile -t options < <(machine_options "$cpus")
                line=$(launch_meter "$(meter_binary "$meter")" "$work/cpus" "${options[@]}" \
                    -e "LD_PRELOAD=$(meter_device "$meter")" -- \
                    "$stopwatch" 0 "$work/cpus/times.txt")
                read -r entry_ns exit_ns <"$work/cpus/times.txt"
                echo "$line entry_ns=$entry_ns" >>"$work/cpus-$meter-$cpus.lines"
            done
        done
    done
    for meter in "${start_up_meters[@]}"; do
        for cpus in 2 256; do
            mapfile -t options < <(machine_options "$cpus")
            launch_meter "$(meter_binary "$meter")" "$work/opens" "${options[@]}" \
                -e "LD_PRELOAD=$open_count:$(meter_device "$meter")" \
                -e "BENCH_OPEN_COUNT_OUT=$work/opens-$meter-$cpus.txt" -- true >/dev/null
        done
    done
}

# The added wall time of `wattrun true` on the default machine (one package), against `true`
# spawned the same way, the two in turn run by run: a change of load between two blocks of runs
# cannot land in their difference.
measure_launch_pairs() {
    say "added wall time: $short_runs pairs of true and wattrun true"
    local i
    for ((i = 0; i < short_runs; ++i)); do
        in_dir "$work/pairs" "$launch" -- true >>"$work/pairs-true.lines"
        launch_wattrun "$work/pairs" -- true >>"$work/pairs-wattrun.lines"
        if [[ -n $candidate ]]; then
            launch_meter "$candidate" "$work/pairs" -e "LD_PRELOAD=$(meter_device candidate)" \
                -- true >>"$work/pairs-candidate.lines"
        fi
    done
}

# fidelity_run NAME SECONDS: wattrun over the stopwatch, with the simulator logging every read.
fidelity_run() {
    local dir=$work/$1
    in_dir "$dir" simulated "FAKE_MSR_LOG=$dir/msr.log" -- \
        "$wattrun" "$stopwatch" "$2" "$dir/stopwatch.txt" >"$dir.summary"
    mv "$dir.summary" "$dir/summary.txt"
}

measure_fidelity() {
    say "fidelity: commands of ${fidelity_durations[*]} s"
    local t
    for t in "${fidelity_durations[@]}"; do
        fidelity_run "fid$t" "$t"
    done
}

measure_schedule() {
    say "tick schedule: a 10 s run"
    fidelity_run tick10 10
}

report() {
    BENCH_PARTS=$1 BENCH_REPS=$reps BENCH_SHORT_RUNS=$short_runs BENCH_PKG_W=$pkg_watts \
        BENCH_MEMORY_RUNS=$memory_runs BENCH_FIDELITY_S="${fidelity_durations[*]}" \
        BENCH_OBSERVERS="${observer_tools[*]}" BENCH_CANDIDATE=$candidate \
        python3 "$root/bench/report.py" "$work"
}

main() {
    build
    rm -rf "$work"
    mkdir -p "$work"
    if [[ ${1:-} == startup ]]; then
        measure_startup_by_cpus
        measure_launch_pairs
        report startup
        return
    fi

    # Counts and memory do not depend on timing: the 30 s run goes on beside them.
    measure_memory &
    local memory_job=$!
    measure_syscalls
    measure_allocations
    wait "$memory_job"

    measure_tick_parts
    measure_observer
    measure_short_commands
    measure_startup_by_cpus
    measure_launch_pairs
    measure_fidelity
    measure_schedule

    report all
}

main "$@"
