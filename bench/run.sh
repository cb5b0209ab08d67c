#!/usr/bin/env bash
# Builds wattrun and the benchmark in Release mode (the bench preset), measures wattrun on the
# simulated RAPL device and prints one markdown table on standard output; progress goes to
# standard error. Every figure is measured in this run, and every comparison is a ratio of two of
# them, so that the ratios carry over to another machine while the absolute figures do not.
#
#   bench/run.sh        (REPS=N: rounds of the observer-cost runs, default 6; SHORT_RUNS=N: runs
#                        of each short command, default 30; CANDIDATE=PATH: another wattrun
#                        binary, say with a proposed change, whose observer cost is measured
#                        side by side with this one's and reported in a row of its own)
#
# Needs cmake, g++, Google Benchmark (libbenchmark-dev), perf (linux-perf), strace, taskset
# (util-linux) and awk. Takes about three minutes, most of it in the 10 s and 30 s runs that the
# figures need.
set -euo pipefail
export LC_ALL=C

reps=${REPS:-6}
short_runs=${SHORT_RUNS:-30}

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
bin=$root/build/bench
work=$bin/bench-run

wattrun=$bin/src/wattrun
fake=$bin/sim/libfake_msr.so
launch=$bin/bench/bench_launch
floor_program=$bin/bench/bench_floor
probe=$bin/bench/bench_probe
malloc_count=$bin/bench/libbench_malloc_count.so
tick_bench=$bin/bench/tick_bench

# Constant simulated power, so that the ground truth of every window is watts times its length.
pkg_watts=40
sim_env=(-e "LD_PRELOAD=$fake" -e "FAKE_MSR_PKG_W=$pkg_watts" -e FAKE_MSR_PP0_W=25
         -e FAKE_MSR_PP1_W=0 -e FAKE_MSR_DRAM_W=6)

say() { echo "bench: $*" >&2; }

build() {
    say "building (cmake --preset bench && cmake --build --preset bench)"
    mkdir -p "$bin"
    if ! (cd "$root" && cmake --preset bench && cmake --build --preset bench) >"$bin/build.log" 2>&1; then
        cat "$bin/build.log" >&2
        exit 1
    fi
}

# ---- small helpers -------------------------------------------------------------------------

# field NAME LINE: the value of NAME=VALUE in one of the launcher's report lines.
field() {
    local pair
    for pair in $2; do
        if [[ $pair == "$1="* ]]; then
            echo "${pair#*=}"
            return
        fi
    done
    echo "bench: no field $1 in '$2'" >&2
    exit 1
}

calc() { awk "BEGIN { printf \"%.9g\", $1 }"; }
fmt() { awk -v v="$2" "BEGIN { printf \"$1\", v }"; }
median() { printf '%s\n' "$@" | sort -g | awk '{ a[NR] = $1 } END { print (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2 }'; }
abs() { awk -v v="$1" 'BEGIN { print (v < 0) ? -v : v }'; }
maximum() { printf '%s\n' "$@" | sort -g | tail -n 1; }
minimum() { printf '%s\n' "$@" | sort -g | head -n 1; }
verdict() { if awk "BEGIN { exit !($1) }"; then echo yes; else echo "**no**"; fi; }
rows_of() { wc -l <"$1" | tr -d ' '; }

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

# launch_wattrun DIR [-e NAME=VALUE]... -- COMMAND...: wattrun on the simulated device in DIR,
# its summary in DIR/summary.txt.
launch_wattrun() {
    local dir=$1
    shift
    local extra=()
    while [[ $1 != -- ]]; do
        extra+=("$1")
        shift
    done
    shift
    in_dir "$dir" "$launch" "${sim_env[@]}" "${extra[@]}" -o "$dir/summary.txt" -- "$wattrun" "$@"
}

summary_value() { awk -F'\t' -v key="$2" '$2 == key ":" { split($3, f, " "); print f[1] }' "$1"; }

table=()
row() {
    local out="|" cell
    for cell in "$@"; do
        out+=" $cell |"
    done
    table+=("$out")
}

# ---- 2 (part) and 5: counts and memory, not timing, so they may share the machine ------------

memory_runs=5

measure_memory() {
    say "memory: a 30 s run beside $memory_runs runs of 1 s"
    launch_wattrun "$work/mem30" -- sleep 30 >"$work/mem30.line" &
    local i
    for ((i = 1; i <= memory_runs; ++i)); do
        launch_wattrun "$work/mem1" -- sleep 1 >>"$work/mem1.lines"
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

# calls_by_name FILE: "syscall calls" for each line of strace -c's table.
calls_by_name() { awk '$1 ~ /^[0-9.]+$/ && NF >= 5 && $NF != "total" { print $NF, $4 }' "$1"; }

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
    (cd "$work" && BENCH_TRACE_PATH="$work/tick_bench_trace.csv" "$tick_bench" --benchmark_format=csv --benchmark_repetitions=5 \
        --benchmark_report_aggregates_only=true --benchmark_min_time=0.2) \
        >"$work/tick_bench.csv" 2>"$work/tick_bench.err"
}

# gb_ns NAME: median CPU time of one iteration of a Google Benchmark, in ns.
gb_ns() {
    awk -F, -v name="\"$1_median\"" '$1 == name { print ($5 == "us") ? $4 * 1000 : $4 }' "$work/tick_bench.csv"
}

# observe TOOL SECONDS DIR: one run of an observer over an idle stretch of SECONDS, its launcher
# report in DIR/line.
observe() {
    local tool=$1 seconds=$2 dir=$3
    case $tool in
    floor) in_dir "$dir" "$launch" -- "$floor_program" "$seconds" ;;
    wattrun) launch_wattrun "$dir" -- sleep "$seconds" ;;
    candidate) (wattrun=$candidate && launch_wattrun "$dir" -- sleep "$seconds") ;;
    perf) in_dir "$dir" "$launch" -- perf stat -I 100 -e task-clock -o "$dir/perf.txt" -- sleep "$seconds" ;;
    esac >"$dir.line"
}

# The three observers run side by side, each copy pinned to a CPU of its own, so that every
# figure sees the same moment of the machine: on a virtual machine the cost of a wake-up drifts
# by tens of percent from one minute to the next, which sequential runs would read as a
# difference between the tools. An idle observer wakes 10 times a second and shares nothing with
# the others. With fewer than 4 CPUs they run one at a time instead.
candidate=${CANDIDATE:-}
observer_tools=(floor wattrun perf ${candidate:+candidate})

measure_observer() {
    local cpus copies
    cpus=$(nproc)
    copies=$(((cpus - 1) / ${#observer_tools[@]}))
    ((copies > 4)) && copies=4
    say "observer cost: $reps rounds of $((copies > 0 ? copies : 1)) x (${observer_tools[*]}) at 1 s and 10 s"
    local round t copy tool slot slots=$((copies * ${#observer_tools[@]}))
    mkdir -p "$work/obs"
    # One unrecorded run of each first: the first start of perf after a while reads its many
    # libraries from disk.
    for tool in "${observer_tools[@]}"; do
        observe "$tool" 0.3 "$work/obs/warm-up"
    done
    for ((round = 1; round <= reps; ++round)); do
        for t in 1 10; do
            # CPU 0 is left to the rest of the machine; the others turn from round to round, so
            # that no tool keeps a CPU that might be busier than the rest.
            slot=$round
            for ((copy = 1; copy <= (copies > 0 ? copies : 1); ++copy)); do
                for tool in "${observer_tools[@]}"; do
                    local dir=$work/obs/$tool.$copy
                    if ((copies > 0)); then
                        (pin=(taskset -c $((1 + slot % slots))) && observe "$tool" "$t" "$dir") &
                        slot=$((slot + 1))
                    else
                        observe "$tool" "$t" "$dir"
                    fi
                done
            done
            wait
            for ((copy = 1; copy <= (copies > 0 ? copies : 1); ++copy)); do
                for tool in "${observer_tools[@]}"; do
                    local line
                    line=$(cat "$work/obs/$tool.$copy.line")
                    obs_own[$tool.$t]+=" $(field own_ns "$line")"
                    obs_round[$tool.$t.$round]+=" $(field own_ns "$line")"
                    obs_wait4[$tool.$t]+=" $(field cpu_us "$line")"
                done
            done
        done
    done
}

measure_short_commands() {
    say "short commands: $short_runs runs of each, interleaved"
    local i line probe_start probe_end
    for ((i = 0; i < short_runs; ++i)); do
        short_true[i]=$(field wall_ns "$(in_dir "$work/short" "$launch" -- true)")
        short_wattrun_true[i]=$(field wall_ns "$(launch_wattrun "$work/short" -- true)")
        short_sleep[i]=$(field wall_ns "$(in_dir "$work/short" "$launch" -- sleep 0.05)")
        short_wattrun_sleep[i]=$(field wall_ns "$(launch_wattrun "$work/short" -- sleep 0.05)")
        short_sim_true[i]=$(field wall_ns "$(in_dir "$work/short" "$launch" -e "LD_PRELOAD=$fake" -- true)")

        # Start-up: from the spawn to the command's main, under wattrun and without it.
        line=$(in_dir "$work/short" "$launch" -- "$probe" 0 "$work/probe.txt")
        read -r probe_start probe_end <"$work/probe.txt"
        short_probe_entry[i]=$((probe_start - $(field start_ns "$line")))
        short_probe_outside[i]=$(($(field wall_ns "$line") - (probe_end - probe_start)))
        # The simulator's read log shows when the device was opened: the first read follows it.
        line=$(launch_wattrun "$work/short" -e "FAKE_MSR_LOG=$work/short/msr.log" -- "$probe" 0 "$work/probe.txt")
        read -r probe_start probe_end <"$work/probe.txt"
        short_wattrun_probe_entry[i]=$((probe_start - $(field start_ns "$line")))
        short_device_open[i]=$(($(head -n 1 "$work/short/msr.log" | cut -d, -f1) - $(field start_ns "$line")))
    done
}

# fidelity_run NAME SECONDS: wattrun over the probe, with the simulator logging every read.
fidelity_run() {
    local dir=$work/$1
    launch_wattrun "$dir" -e "FAKE_MSR_LOG=$dir/msr.log" -- "$probe" "$2" "$dir/probe.txt" >/dev/null
}

fidelity_durations=(0.05 0.25 1 5)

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

# pkg_reads LOG: the times (ns) and values of every package counter read, in order.
pkg_reads() { awk -F, '$2 == "0x611" { print $1, $3 }' "$1"; }

# ---- the table -----------------------------------------------------------------------------

# per_second LIST_1S LIST_10S UNITS_PER_MS: how much the median grows per second from a 1 s run
# to a 10 s run, in ms per second.
per_second() { calc "($(median $2) - $(median $1)) / 9 / $3"; }

report_observer() {
    local w f p own_unit=1e6
    w=$(per_second "${obs_own[wattrun.1]}" "${obs_own[wattrun.10]}" $own_unit)
    f=$(per_second "${obs_own[floor.1]}" "${obs_own[floor.10]}" $own_unit)
    p=$(per_second "${obs_own[perf.1]}" "${obs_own[perf.10]}" $own_unit)
    local vs_floor vs_perf samples
    vs_floor=$(calc "$w / $f")
    vs_perf=$(calc "$w / $p")
    samples=$(echo ${obs_own[wattrun.1]} | wc -w)
    row "1 Observer CPU per s of an idle run, vs the floor" \
        "wattrun $(fmt %.3f "$w") ms/s ($(fmt %.0f "$(calc "$w * 100")") us a tick)" \
        "floor $(fmt %.3f "$f") ms/s ($(fmt %.0f "$(calc "$f * 100")") us a wake-up)" \
        "$(fmt %.2f "$vs_floor")x" "<= 2.5x" "$(verdict "$vs_floor <= 2.5")"
    row "1 Observer CPU per s of an idle run, vs perf stat" \
        "wattrun $(fmt %.3f "$w") ms/s" \
        "perf stat -I 100 -e task-clock $(fmt %.3f "$p") ms/s ($(fmt %.0f "$(calc "$p * 100")") us a tick)" \
        "$(fmt %.2f "$vs_perf")x" "<= 0.75x" "$(verdict "$vs_perf <= 0.75")"

    # The same ratios from the odd and from the even rounds alone: how far they move between two
    # halves of the same run.
    local half halves_floor=() halves_perf=()
    for half in 1 0; do
        local w1="" w10="" f1="" f10="" p1="" p10="" round
        for ((round = 1; round <= reps; ++round)); do
            if ((round % 2 == half)); then
                w1+=" ${obs_round[wattrun.1.$round]}" w10+=" ${obs_round[wattrun.10.$round]}"
                f1+=" ${obs_round[floor.1.$round]}" f10+=" ${obs_round[floor.10.$round]}"
                p1+=" ${obs_round[perf.1.$round]}" p10+=" ${obs_round[perf.10.$round]}"
            fi
        done
        local hw hf hp
        hw=$(per_second "$w1" "$w10" $own_unit)
        hf=$(per_second "$f1" "$f10" $own_unit)
        hp=$(per_second "$p1" "$p10" $own_unit)
        halves_floor+=("$(fmt %.2f "$(calc "$hw / $hf")")")
        halves_perf+=("$(fmt %.2f "$(calc "$hw / $hp")")")
    done
    local wait4_w
    wait4_w=$(per_second "${obs_wait4[wattrun.1]}" "${obs_wait4[wattrun.10]}" 1000)
    row "1 (method) CPU of the process alone, (median of $samples 10 s runs - median of $samples 1 s runs) / 9" \
        "wait4 user+sys, which adds the reaped sleep: wattrun $(fmt %.3f "$wait4_w") ms/s" \
        "the ratios from odd / even rounds alone: vs floor ${halves_floor[0]} / ${halves_floor[1]}; vs perf ${halves_perf[0]} / ${halves_perf[1]}" "-" "-" "-"
    if [[ -n $candidate ]]; then
        local c
        c=$(per_second "${obs_own[candidate.1]}" "${obs_own[candidate.10]}" $own_unit)
        row "1 (candidate) $candidate" \
            "$(fmt %.3f "$c") ms/s ($(fmt %.0f "$(calc "$c * 100")") us a tick)" \
            "vs this wattrun: $(fmt %.2f "$(calc "$c / $w")")x" \
            "vs floor $(fmt %.2f "$(calc "$c / $f")")x; vs perf $(fmt %.2f "$(calc "$c / $p")")x" \
            "<= 2.5x floor, <= 0.75x perf" "$(verdict "$c / $f <= 2.5 && $c / $p <= 0.75")"
    fi
}

report_tick() {
    local sample_ns row_ns both_ns
    sample_ns=$(gb_ns sample)
    row_ns=$(gb_ns write_row)
    both_ns=$(gb_ns sample_and_write_row)
    row "2 One sample() on the simulated device (Google Benchmark, median CPU)" \
        "$(fmt %.3f "$(calc "$sample_ns / 1000")") us" \
        "format + write one row: $(fmt %.2f "$(calc "$row_ns / 1000")") us; both: $(fmt %.2f "$(calc "$both_ns / 1000")") us" \
        "-" "-" "-"

    # On hardware a register read is a pread of the msr device, and the simulator makes it one
    # too; strace counts them with the rest, and the simulator's read log counts them again.
    local srows1 srows10 ticks total=0 detail="" reads=0
    srows1=$(rows_of "$work/strace1/rapl.csv")
    srows10=$(rows_of "$work/strace10/rapl.csv")
    ticks=$((srows10 - srows1))
    local -A calls1=()
    local name calls
    while read -r name calls; do calls1[$name]=$calls; done < <(calls_by_name "$work/strace1/strace.txt")
    while read -r name calls; do
        local extra=$((calls - ${calls1[$name]:-0}))
        if [[ $name == pread64 ]]; then
            reads=$extra
        elif ((extra != 0)); then
            detail+="${detail:+, }$name $(fmt %.2f "$(calc "$extra / $ticks")")"
            total=$((total + extra))
        fi
    done < <(calls_by_name "$work/strace10/strace.txt")

    local rows1 rows10 lines1 lines10 reads_per_tick logged_per_tick
    rows1=$(rows_of "$work/fid1/rapl.csv")
    rows10=$(rows_of "$work/tick10/rapl.csv")
    lines1=$(rows_of "$work/fid1/msr.log")
    lines10=$(rows_of "$work/tick10/msr.log")
    reads_per_tick=$(calc "$reads / $ticks")
    logged_per_tick=$(calc "($lines10 - $lines1) / ($rows10 - $rows1)")
    row "2 Register reads per tick (pread64 in strace -c -f, 10 s - 1 s run)" \
        "$(fmt %.2f "$reads_per_tick")" \
        "$reads over $ticks ticks; the simulator's read log: $(fmt %.2f "$logged_per_tick") a tick" "-" "3" \
        "$(verdict "$reads_per_tick <= 3 && $logged_per_tick <= 3")"
    row "2 Other system calls per tick (strace -c -f, 10 s - 1 s run)" \
        "$(fmt %.2f "$(calc "$total / $ticks")")" "$detail" "-" "<= 3" \
        "$(verdict "$total / $ticks <= 3")"

    local allocs1 allocs10
    allocs1=$(field allocs "$(cat "$work/malloc1/malloc.txt")")
    allocs10=$(field allocs "$(cat "$work/malloc10/malloc.txt")")
    local mrows1 mrows10
    mrows1=$(rows_of "$work/malloc1/rapl.csv")
    mrows10=$(rows_of "$work/malloc10/rapl.csv")
    row "2 Heap allocations, 1 s run / 10 s run (counting malloc preloaded)" \
        "$allocs1 / $allocs10" "$mrows1 / $mrows10 rows" \
        "$(fmt %.2f "$(calc "($allocs10 - $allocs1) / ($mrows10 - $mrows1)")") per tick" "0 per tick" \
        "$(verdict "$allocs1 == $allocs10")"
}

report_short() {
    local added_true=() added_sleep=() startup=() sim_load=() i
    for ((i = 0; i < short_runs; ++i)); do
        added_true+=($(calc "(${short_wattrun_true[i]} - ${short_true[i]}) / 1e6"))
        added_sleep+=($(calc "(${short_wattrun_sleep[i]} - ${short_sleep[i]}) / 1e6"))
        startup+=($(calc "(${short_wattrun_probe_entry[i]} - ${short_probe_entry[i]}) / 1e6"))
        sim_load+=($(calc "(${short_sim_true[i]} - ${short_true[i]}) / 1e6"))
    done
    local m
    m=$(median "${added_true[@]}")
    row "3 Added wall time, wattrun true over true ($short_runs pairs)" \
        "median $(fmt %.2f "$m") ms, max $(fmt %.2f "$(maximum "${added_true[@]}")") ms" \
        "true: median $(fmt %.2f "$(calc "$(median "${short_true[@]}") / 1e6")") ms" "-" "median <= 3 ms" \
        "$(verdict "$m <= 3")"
    m=$(median "${added_sleep[@]}")
    row "3 Added wall time, wattrun sleep 0.05 over sleep 0.05 ($short_runs pairs)" \
        "median $(fmt %.2f "$m") ms, max $(fmt %.2f "$(maximum "${added_sleep[@]}")") ms" \
        "sleep 0.05: median $(fmt %.2f "$(calc "$(median "${short_sleep[@]}") / 1e6")") ms" "-" "median <= 3 ms" \
        "$(verdict "$m <= 3")"
    row "3 Start-up alone: spawn to the command's main, under wattrun minus direct" \
        "median $(fmt %.2f "$(median "${startup[@]}")") ms, max $(fmt %.2f "$(maximum "${startup[@]}")") ms" \
        "spawn to device open $(fmt %.2f "$(calc "$(median "${short_device_open[@]}") / 1e6")") ms, of which loading the simulated device $(fmt %.2f "$(median "${sim_load[@]}")") ms (preloaded into true); a direct spawn to main $(fmt %.2f "$(calc "$(median "${short_probe_entry[@]}") / 1e6")") ms" \
        "-" "-" "-"
}

# fidelity_figures NAME SECONDS: "time_error_ms energy_error_percent bound_percent" of one run.
fidelity_figures() {
    local dir=$work/$1 start end
    read -r start end <"$dir/probe.txt"
    local time energy
    time=$(summary_value "$dir/summary.txt" Time)
    energy=$(summary_value "$dir/summary.txt" "Total Energy")
    # The summary's energy spans the second priming read of the package counter to the closing
    # one; the simulator's truth over that window is watts times its length.
    pkg_reads "$dir/msr.log" | awk -v time="$time" -v energy="$energy" -v watts="$pkg_watts" \
        -v run_ns=$((end - start)) '
        { t[NR] = $1 }
        END {
            window_s = (t[NR] - t[2]) / 1e9
            truth = watts * window_s
            printf "%.3f %.4f %.4f\n", (time - run_ns / 1e9) * 1e3, (energy / truth - 1) * 100,
                0.001 / window_s * 100
        }'
}

report_fidelity() {
    local t figures time_errors=() energy_errors=() bounds=() worst_time=0 ok_energy=1
    for t in "${fidelity_durations[@]}"; do
        read -r -a figures <<<"$(fidelity_figures "fid$t" "$t")"
        time_errors+=("${t}s: ${figures[0]}")
        energy_errors+=("${t}s: ${figures[1]}%")
        bounds+=("${t}s: +-${figures[2]}%")
        worst_time=$(maximum "$worst_time" "$(abs "${figures[0]}")")
        if [[ $t == 1 ]] && [[ $(verdict "${figures[1]} <= 0.3 && ${figures[1]} >= -0.3") != yes ]]; then ok_energy=0; fi
        if [[ $t == 5 ]] && [[ $(verdict "${figures[1]} <= 0.1 && ${figures[1]} >= -0.1") != yes ]]; then ok_energy=0; fi
    done
    local outside
    outside=$(median "${short_probe_outside[@]}")
    row "4 Summary Time minus the command's own run time (ms)" \
        "$(IFS=';'; echo "${time_errors[*]}" | sed 's/;/; /g')" \
        "command timed by itself, main to exit; its life outside main: $(fmt %.2f "$(calc "$outside / 1e6")") ms" \
        "-" "<= 3 ms" "$(verdict "$worst_time <= 3")"
    row "4 Summary energy vs simulator's truth over the same read window" \
        "$(IFS=';'; echo "${energy_errors[*]}" | sed 's/;/; /g')" \
        "bound of the 1 ms counter steps at both ends: $(IFS=';'; echo "${bounds[*]}" | sed 's/;/; /g')" \
        "-" "<= 0.3% at 1 s, <= 0.1% at 5 s" "$( ((ok_energy)) && echo yes || echo "**no**")"
}

report_memory() {
    local rss1=() line rss30 launcher_rss sleep_rss sim_rss rows bytes
    while read -r line; do rss1+=("$(field maxrss_kb "$line")"); done <"$work/mem1.lines"
    rss30=$(field maxrss_kb "$(cat "$work/mem30.line")")
    launcher_rss=$(field maxrss_kb "$(cat "$work/mem-launcher.line")")
    sleep_rss=$(field maxrss_kb "$(cat "$work/mem-sleep.line")")
    sim_rss=$(field maxrss_kb "$(cat "$work/mem-sleep-sim.line")")
    local low high
    low=$(minimum "${rss1[@]}")
    high=$(maximum "${rss1[@]}")
    # "The same" is judged against how far 1 s runs already differ among themselves: the 30 s run
    # may not exceed the largest of them by more than a page.
    row "5 Peak resident memory, 1 s runs / 30 s run (wait4 ru_maxrss)" \
        "$(fmt %.2f "$(calc "$low / 1024")")..$(fmt %.2f "$(calc "$high / 1024")") ($memory_runs runs) / $(fmt %.2f "$(calc "$rss30 / 1024")") MiB" \
        "simulated device's share (sleep with it preloaded minus without): $(fmt %.2f "$(calc "($sim_rss - $sleep_rss) / 1024")") MiB; launcher $(fmt %.2f "$(calc "$launcher_rss / 1024")"), sleep $(fmt %.2f "$(calc "$sleep_rss / 1024")") MiB" \
        "30 s / 1 s median: $(fmt %.3f "$(calc "$rss30 / $(median "${rss1[@]}")")")" "<= 4 MiB, same for both" \
        "$(verdict "$rss30 <= 4096 && $high <= 4096 && $rss30 <= $high + 4")"
    rows=$(rows_of "$work/mem30/rapl.csv")
    bytes=$(wc -c <"$work/mem30/rapl.csv" | tr -d ' ')
    row "5 Trace bytes per row (30 s run)" "$(fmt %.1f "$(calc "$bytes / $rows")") B" \
        "$bytes B in $rows rows" "-" "-" "-"
}

report_schedule() {
    local figures
    read -r -a figures <<<"$(pkg_reads "$work/tick10/msr.log" | awk '
        { t[NR] = $1 }
        END {
            # Read 1 and 2 prime the meter, the last one is the closing sample at the command'\''s
            # end: the intervals between rows run from read 2 to the last tick before it.
            min = 1e18; max = 0; n = 0; sum = 0
            for (i = 3; i < NR; ++i) {
                d = (t[i] - t[i - 1]) / 1e6
                sum += d; ++n
                if (d < min) min = d
                if (d > max) max = d
            }
            printf "%.3f %.3f %.3f %d\n", sum / n, min, max, n
        }')"
    row "6 Intervals between rows over a 10 s run: mean / min / max (ms)" \
        "$(fmt %.3f "${figures[0]}") / $(fmt %.3f "${figures[1]}") / $(fmt %.3f "${figures[2]}")" \
        "${figures[3]} intervals, from the simulator's read times" "-" \
        "every >= 100, mean <= 100.5" "$(verdict "${figures[1]} >= 100 && ${figures[0]} <= 100.5")"
}

main() {
    build
    rm -rf "$work"
    mkdir -p "$work"
    declare -gA obs_own obs_round obs_wait4

    # Counts and memory do not depend on timing: the 30 s run goes on beside them.
    measure_memory &
    local memory_job=$!
    measure_syscalls
    measure_allocations
    wait "$memory_job"

    measure_tick_parts
    measure_observer
    measure_short_commands
    measure_fidelity
    measure_schedule

    row "Measure" "This run" "Beside it, same run" "Ratio" "Target" "Met"
    table+=("| --- | --- | --- | --- | --- | --- |")
    report_observer
    report_tick
    report_short
    report_fidelity
    report_memory
    report_schedule
    printf '%s\n' "${table[@]}"
}

main "$@"
