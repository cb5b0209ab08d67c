#!/usr/bin/env python3
"""Reads what bench/run.sh measured in its work directory and prints the table of results.

    bench/report.py WORK_DIR

run.sh passes the settings of the run in the environment (BENCH_PARTS, BENCH_REPS,
BENCH_SHORT_RUNS, BENCH_PKG_W, BENCH_MEMORY_RUNS, BENCH_FIDELITY_S, BENCH_OBSERVERS,
BENCH_CANDIDATE). Every figure comes from a file of the run: hyperfine's JSON export for
whole-command wall times, Google Benchmark's JSON for one tick's parts, bench_launch's name=value
lines for wall time, CPU time of a process alone and peak memory, strace -c's table for system
calls, the open counter's line for the files opened, and the simulated device's read log for when
the registers were read. BENCH_PARTS=startup reports the start-up rows alone. Only the standard
library: json and statistics.
"""
import json
import os
import sys
from pathlib import Path
from statistics import mean, median

work = Path(sys.argv[1])
parts = os.environ.get("BENCH_PARTS", "all")
reps = int(os.environ["BENCH_REPS"])
short_runs = int(os.environ["BENCH_SHORT_RUNS"])
pkg_watts = float(os.environ["BENCH_PKG_W"])
memory_runs = int(os.environ["BENCH_MEMORY_RUNS"])
fidelity_durations = os.environ["BENCH_FIDELITY_S"].split()
observers = os.environ["BENCH_OBSERVERS"].split()
candidate = os.environ.get("BENCH_CANDIDATE", "")

PACKAGE_ENERGY_STATUS = "0x611"
table = []


def row(*cells):
    table.append("| " + " | ".join(cells) + " |")


def verdict(met):
    return "yes" if met else "**no**"


def launcher_fields(line):
    """One report line of bench_launch: name=value fields, all integers."""
    return {name: int(value) for name, value in (pair.split("=") for pair in line.split())}


def launcher_lines(path):
    return [launcher_fields(line) for line in path.read_text().splitlines() if line.strip()]


def rows_of(path):
    return len(path.read_text().splitlines())


def package_reads(log):
    """(ns, value) of every package counter read in the simulated device's log, in order."""
    reads = []
    for line in log.read_text().splitlines():
        fields = line.split(",")
        # ns,cpu,register,value; the machine of these runs has one package, read on CPU 0.
        if len(fields) >= 4 and fields[2] == PACKAGE_ENERGY_STATUS:
            reads.append((int(fields[0]), int(fields[3])))
    return reads


def summary_value(path, key):
    for line in path.read_text().splitlines():
        fields = line.split("\t")
        if len(fields) >= 3 and fields[1] == key + ":":
            return float(fields[2].split()[0])
    raise SystemExit(f"bench: no {key} in {path}")


# ---- 1 observer cost ---------------------------------------------------------------------------


def observer_samples(tool, seconds, field, rounds=None):
    values = []
    for path in sorted((work / "obs").glob(f"{tool}.{seconds}.*.line")):
        round_number = int(path.name.split(".")[2])
        if rounds is None or round_number in rounds:
            values.append(launcher_fields(path.read_text())[field])
    return values


def per_second(tool, field="own_ns", units_per_ms=1e6, rounds=None):
    """How much the median CPU time grows per second from the 1 s runs to the 10 s runs, in ms/s:
    start-up, the same in both, cancels."""
    one = observer_samples(tool, 1, field, rounds)
    ten = observer_samples(tool, 10, field, rounds)
    return (median(ten) - median(one)) / 9 / units_per_ms


def report_observer():
    w, f, p = per_second("wattrun"), per_second("floor"), per_second("perf")
    samples = len(observer_samples("wattrun", 1, "own_ns"))
    row("1 Observer CPU per s of an idle run, vs the floor",
        f"wattrun {w:.3f} ms/s ({w * 100:.0f} us a tick)",
        f"floor {f:.3f} ms/s ({f * 100:.0f} us a wake-up)",
        f"{w / f:.2f}x", "<= 2.5x", verdict(w / f <= 2.5))
    row("1 Observer CPU per s of an idle run, vs perf stat", f"wattrun {w:.3f} ms/s",
        f"perf stat -I 100 -e task-clock {p:.3f} ms/s ({p * 100:.0f} us a tick)",
        f"{w / p:.2f}x", "<= 0.75x", verdict(w / p <= 0.75))
    # The same ratios from the odd and from the even rounds alone: how far they move between two
    # halves of the same run.
    halves = []
    for parity in (1, 0):
        rounds = {r for r in range(1, reps + 1) if r % 2 == parity}
        hw, hf, hp = (per_second(tool, rounds=rounds) for tool in ("wattrun", "floor", "perf"))
        halves.append((hw / hf, hw / hp))
    wait4_w = per_second("wattrun", "cpu_us", 1000)
    row(f"1 (method) CPU of the process alone, (median of {samples} 10 s runs - median of "
        f"{samples} 1 s runs) / 9",
        f"wait4 user+sys, which adds the reaped sleep: wattrun {wait4_w:.3f} ms/s",
        f"the ratios from odd / even rounds alone: vs floor {halves[0][0]:.2f} / "
        f"{halves[1][0]:.2f}; vs perf {halves[0][1]:.2f} / {halves[1][1]:.2f}", "-", "-", "-")
    if "candidate" in observers:
        c = per_second("candidate")
        row(f"1 (candidate) {candidate}", f"{c:.3f} ms/s ({c * 100:.0f} us a tick)",
            f"vs this wattrun: {c / w:.2f}x", f"vs floor {c / f:.2f}x; vs perf {c / p:.2f}x",
            "<= 2.5x floor, <= 0.75x perf", verdict(c / f <= 2.5 and c / p <= 0.75))


# ---- 2 one tick --------------------------------------------------------------------------------


def benchmark_median_ns(name):
    """Median CPU time of one iteration of a Google Benchmark, in ns."""
    scale = {"ns": 1, "us": 1e3, "ms": 1e6, "s": 1e9}
    for benchmark in json.loads((work / "tick_bench.json").read_text())["benchmarks"]:
        if benchmark["name"] == f"{name}_median":
            return benchmark["cpu_time"] * scale[benchmark["time_unit"]]
    raise SystemExit(f"bench: no median for {name} in tick_bench.json")


def strace_calls(path):
    """Calls of each system call in strace -c's table."""
    calls = {}
    for line in path.read_text().splitlines():
        fields = line.split()
        if len(fields) >= 5 and fields[0].replace(".", "").isdigit() and fields[-1] != "total":
            calls[fields[-1]] = int(fields[3])
    return calls


def report_tick():
    sample_ns = benchmark_median_ns("sample")
    row_ns = benchmark_median_ns("write_row")
    both_ns = benchmark_median_ns("sample_and_write_row")
    row("2 One sample() on the simulated device (Google Benchmark, median CPU)",
        f"{sample_ns / 1000:.3f} us",
        f"format + write one row: {row_ns / 1000:.2f} us; both: {both_ns / 1000:.2f} us",
        "-", "-", "-")

    # The same tick (sample and row) on bigger machines, in the same run: the cost beyond one
    # package's is the register reads it must make, one pread each, and nothing else.
    one_ns = benchmark_median_ns("tick/intel_1_package")
    for name, reads, label in (("intel_2_packages", 6, "two Intel packages"),
                               ("amd_2_packages_128_cores", 130, "two AMD packages, 128 cores")):
        ns = benchmark_median_ns(f"tick/{name}")
        per_read = (ns - one_ns) / (reads - 3)
        row(f"2 One tick on {label} ({reads} reads), against one package's (3 reads)",
            f"{ns / one_ns:.2f} x",
            f"{ns / 1000:.2f} us against {one_ns / 1000:.2f} us: {per_read / 1000:.3f} us a read "
            f"beyond the first three, one package's tick {one_ns / 3 / 1000:.3f} us a read",
            "-", "-", "-")

    # Eight GPUs beside the one package: a read each a tick (four calls into the stand-in NVML,
    # four preads of hwmon files), and the meter's arithmetic for each.
    gpus_ns = benchmark_median_ns("tick/intel_1_package_8_gpus")
    row("2 One tick with 8 simulated GPUs beside the package (3 register reads + 8 GPU reads), "
        "against the package's alone",
        f"{gpus_ns / one_ns:.2f} x",
        f"{gpus_ns / 1000:.2f} us against {one_ns / 1000:.2f} us: "
        f"{(gpus_ns - one_ns) / 8 / 1000:.3f} us a GPU",
        "-", "-", "-")

    # On hardware a register read is a pread of the msr device, and the simulator makes it one
    # too; strace counts them with the rest, and the simulator's read log counts them again.
    ticks = rows_of(work / "strace10/rapl.csv") - rows_of(work / "strace1/rapl.csv")
    calls1 = strace_calls(work / "strace1/strace.txt")
    calls10 = strace_calls(work / "strace10/strace.txt")
    extra = {name: calls - calls1.get(name, 0) for name, calls in calls10.items()}
    reads = extra.pop("pread64", 0)
    others = {name: count for name, count in extra.items() if count != 0}
    total = sum(others.values())
    detail = ", ".join(f"{name} {count / ticks:.2f}" for name, count in others.items())
    logged_rows = rows_of(work / "tick10/rapl.csv") - rows_of(work / "fid1/rapl.csv")
    logged_reads = rows_of(work / "tick10/msr.log") - rows_of(work / "fid1/msr.log")
    reads_per_tick, logged_per_tick = reads / ticks, logged_reads / logged_rows
    row("2 Register reads per tick (pread64 in strace -c -f, 10 s - 1 s run)",
        f"{reads_per_tick:.2f}",
        f"{reads} over {ticks} ticks; the simulator's read log: {logged_per_tick:.2f} a tick",
        "-", "3", verdict(reads_per_tick <= 3 and logged_per_tick <= 3))
    row("2 Other system calls per tick (strace -c -f, 10 s - 1 s run)", f"{total / ticks:.2f}",
        detail, "-", "<= 3", verdict(total / ticks <= 3))

    def allocations(run):
        fields = (work / run / "malloc.txt").read_text().split()
        return int(dict(pair.split("=") for pair in fields)["allocs"])

    allocs1, allocs10 = allocations("malloc1"), allocations("malloc10")
    mrows1, mrows10 = rows_of(work / "malloc1/rapl.csv"), rows_of(work / "malloc10/rapl.csv")
    row("2 Heap allocations, 1 s run / 10 s run (counting malloc preloaded)",
        f"{allocs1} / {allocs10}", f"{mrows1} / {mrows10} rows",
        f"{(allocs10 - allocs1) / (mrows10 - mrows1):.2f} per tick", "0 per tick",
        verdict(allocs1 == allocs10))


# ---- 3 short commands --------------------------------------------------------------------------


def hyperfine_times_ms():
    """Each command's wall times from hyperfine's export, by the name run.sh gave it."""
    results = json.loads((work / "short.json").read_text())["results"]
    return {result["command"]: [t * 1e3 for t in result["times"]] for result in results}


def report_short():
    times = hyperfine_times_ms()

    def added(name, baseline, label):
        over = median(times[name]) - median(times[baseline])
        slowest = max(times[name]) - median(times[baseline])
        row(f"3 Added wall time, {label} (hyperfine, {len(times[name])} runs each)",
            f"median {over:.2f} ms, slowest run {slowest:.2f} ms",
            f"{baseline}: median {median(times[baseline]):.2f} ms", "-", "median <= 3 ms",
            verdict(over <= 3))

    added("wattrun true", "true", "wattrun true over true")
    added("wattrun sleep 0.05", "sleep 0.05", "wattrun sleep 0.05 over sleep 0.05")

    # Start-up: from the spawn (the launcher's clock) to the stopwatch's main (its own clock).
    direct = launcher_lines(work / "startup-direct.lines")
    under = launcher_lines(work / "startup-wattrun.lines")
    direct_entry = [run["entry_ns"] - run["start_ns"] for run in direct]
    under_entry = [run["entry_ns"] - run["start_ns"] for run in under]
    startup = [(u - d) / 1e6 for u, d in zip(under_entry, direct_entry)]
    device_open = [(run["device_open_ns"] - run["start_ns"]) / 1e6 for run in under]
    sim_load = median(times["true with the simulated device"]) - median(times["true"])
    row("3 Start-up alone: spawn to the command's main, under wattrun minus direct",
        f"median {median(startup):.2f} ms, max {max(startup):.2f} ms",
        f"spawn to device open {median(device_open):.2f} ms, of which loading the simulated "
        f"device {sim_load:.2f} ms (preloaded into true); a direct spawn to main "
        f"{median(direct_entry) / 1e6:.2f} ms", "-", "-", "-")


def startup_ms(meter, cpus):
    """Spawn to the stopwatch's main under `meter` on the simulated machine of `cpus` CPUs, ms."""
    return [(run["entry_ns"] - run["start_ns"]) / 1e6
            for run in launcher_lines(work / f"cpus-{meter}-{cpus}.lines")]


def opens(meter, cpus):
    fields = (work / f"opens-{meter}-{cpus}.txt").read_text().split()
    return {name: int(value) for name, value in (pair.split("=") for pair in fields)}


def report_startup_by_cpus():
    for meter in ("wattrun", "candidate") if candidate else ("wattrun",):
        small, big = startup_ms(meter, 2), startup_ms(meter, 256)
        # Each 256-CPU run beside the 2-CPU run just before it: the pairs saw the same moment.
        paired = [b - s for s, b in zip(small, big)]
        over = median(big) - median(small)
        few, many = opens(meter, 2), opens(meter, 256)
        label = "" if meter == "wattrun" else f" (candidate {candidate})"
        row(f"3 Start-up on 256 simulated CPUs beside 2{label}: spawn to the command's main, "
            f"{len(big)} runs each in turn (AMD Genoa, 2 packages of 64 cores against 1 core, "
            "SMT)",
            f"median {median(big):.2f} ms against {median(small):.2f} ms: {over:+.2f} ms "
            f"(paired runs {median(paired):+.2f} ms)",
            f"files opened, 256 / 2 CPUs: /sys/devices/system/cpu {many['sysfs_cpu']} / "
            f"{few['sysfs_cpu']}, /proc/cpuinfo {many['cpuinfo']} / {few['cpuinfo']}, msr devices "
            f"{many['msr']} / {few['msr']}, other {many['other']} / {few['other']}",
            f"{median(big) / median(small):.2f}x", "<= 2 ms more", verdict(over <= 2))


def report_launch_pairs():
    true_ms = [run["wall_ns"] / 1e6 for run in launcher_lines(work / "pairs-true.lines")]
    for meter in ("wattrun", "candidate") if candidate else ("wattrun",):
        meter_ms = [run["wall_ns"] / 1e6 for run in launcher_lines(work / f"pairs-{meter}.lines")]
        over = median(meter_ms) - median(true_ms)
        paired = [w - t for t, w in zip(true_ms, meter_ms)]
        label = "wattrun true" if meter == "wattrun" else f"(candidate {candidate}) true"
        row(f"3 Added wall time, {label} over true, {len(paired)} pairs in turn (bench_launch, "
            "one package)",
            f"median {over:.2f} ms, slowest pair {max(paired):.2f} ms",
            f"true: median {median(true_ms):.2f} ms; the pairs' own differences: median "
            f"{median(paired):.2f} ms", "-", "median <= 3 ms", verdict(over <= 3))


# ---- 4 fidelity --------------------------------------------------------------------------------


def fidelity_figures(run):
    """(summary Time minus the command's own run time in ms, energy error %, bound of the
    counters' 1 ms steps %) of one run."""
    start_ns, end_ns = (int(v) for v in (work / run / "stopwatch.txt").read_text().split())
    time_s = summary_value(work / run / "summary.txt", "Time")
    energy_j = summary_value(work / run / "summary.txt", "Total Energy")
    # The summary's energy spans the second priming read of the package counter to the closing
    # one; the simulator's truth over that window is watts times its length.
    reads = package_reads(work / run / "msr.log")
    window_s = (reads[-1][0] - reads[1][0]) / 1e9
    truth_j = pkg_watts * window_s
    return ((time_s - (end_ns - start_ns) / 1e9) * 1e3, (energy_j / truth_j - 1) * 100,
            0.001 / window_s * 100)


def report_fidelity():
    figures = {t: fidelity_figures(f"fid{t}") for t in fidelity_durations}
    worst_time = max(abs(f[0]) for f in figures.values())
    energy_ok = abs(figures["1"][1]) <= 0.3 and abs(figures["5"][1]) <= 0.1
    outside = median(run["wall_ns"] - (run["exit_ns"] - run["entry_ns"])
                     for run in launcher_lines(work / "startup-direct.lines"))
    row("4 Summary Time minus the command's own run time (ms)",
        "; ".join(f"{t}s: {f[0]:.3f}" for t, f in figures.items()),
        f"command timed by itself, main to exit; its life outside main: {outside / 1e6:.2f} ms",
        "-", "<= 3 ms", verdict(worst_time <= 3))
    row("4 Summary energy vs simulator's truth over the same read window",
        "; ".join(f"{t}s: {f[1]:.4f}%" for t, f in figures.items()),
        "bound of the 1 ms counter steps at both ends: "
        + "; ".join(f"{t}s: +-{f[2]:.4f}%" for t, f in figures.items()),
        "-", "<= 0.3% at 1 s, <= 0.1% at 5 s", verdict(energy_ok))


# ---- 5 memory, 6 tick schedule -----------------------------------------------------------------


def report_memory():
    rss1 = [run["maxrss_kb"] for run in launcher_lines(work / "mem1.lines")]
    rss30 = launcher_lines(work / "mem30.line")[0]["maxrss_kb"]
    launcher_rss, sleep_rss, sim_rss = (launcher_lines(work / f"mem-{name}.line")[0]["maxrss_kb"]
                                        for name in ("launcher", "sleep", "sleep-sim"))
    # "The same" is judged against how far 1 s runs already differ among themselves: the 30 s run
    # may not exceed the largest of them by more than a page.
    row("5 Peak resident memory, 1 s runs / 30 s run (wait4 ru_maxrss)",
        f"{min(rss1) / 1024:.2f}..{max(rss1) / 1024:.2f} ({memory_runs} runs) / "
        f"{rss30 / 1024:.2f} MiB",
        f"simulated device's share (sleep with it preloaded minus without): "
        f"{(sim_rss - sleep_rss) / 1024:.2f} MiB; launcher {launcher_rss / 1024:.2f}, sleep "
        f"{sleep_rss / 1024:.2f} MiB",
        f"30 s / 1 s median: {rss30 / median(rss1):.3f}", "<= 4 MiB, same for both",
        verdict(rss30 <= 4096 and max(rss1) <= 4096 and rss30 <= max(rss1) + 4))
    if candidate:
        rss_candidate = [run["maxrss_kb"] for run in launcher_lines(work / "mem1-candidate.lines")]
        row(f"5 (candidate) Peak resident memory, 1 s runs (wait4 ru_maxrss): {candidate}",
            f"{min(rss_candidate) / 1024:.2f}..{max(rss_candidate) / 1024:.2f} MiB "
            f"({memory_runs} runs)",
            f"this wattrun: {min(rss1) / 1024:.2f}..{max(rss1) / 1024:.2f} MiB, in turn with it",
            f"{median(rss_candidate) / median(rss1):.2f}x", "-", "-")
    trace = work / "mem30/rapl.csv"
    rows, size = rows_of(trace), trace.stat().st_size
    row("5 Trace bytes per row (30 s run)", f"{size / rows:.1f} B", f"{size} B in {rows} rows",
        "-", "-", "-")


def report_schedule():
    # Reads 1 and 2 prime the meter, the last one is the closing sample at the command's end:
    # the intervals between rows run from read 2 to the last tick before it.
    times = [ns for ns, _ in package_reads(work / "tick10/msr.log")]
    intervals = [(b - a) / 1e6 for a, b in zip(times[1:-1], times[2:-1])]
    row("6 Intervals between rows over a 10 s run: mean / min / max (ms)",
        f"{mean(intervals):.3f} / {min(intervals):.3f} / {max(intervals):.3f}",
        f"{len(intervals)} intervals, from the simulator's read times", "-",
        "every >= 100, mean <= 100.5", verdict(min(intervals) >= 100 and mean(intervals) <= 100.5))


row("Measure", "This run", "Beside it, same run", "Ratio", "Target", "Met")
table.append("| --- | --- | --- | --- | --- | --- |")
if parts == "startup":
    report_startup_by_cpus()
    report_launch_pairs()
else:
    report_observer()
    report_tick()
    report_short()
    report_startup_by_cpus()
    report_launch_pairs()
    report_fidelity()
    report_memory()
    report_schedule()
print("\n".join(table))
