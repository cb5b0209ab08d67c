#!/usr/bin/env bash
# A long run on the simulated device at a power that wraps the package counter many times: builds
# wattrun in Release mode (the release preset), runs `sleep SECONDS` under it and checks what a long
# job's user relies on:
#   - resident memory stays flat (VmRSS of wattrun, sampled once a second from /proc);
#   - the energy is exact: the simulator's truth, unwrapped read by read from the read log, equals
#     the count sum modulo 2^32 that the meter takes, to the count, and the summary prints it;
#   - every tick interval is at least 100 ms, from the read times in the log.
# Prints a markdown table on standard output; progress goes to standard error. Exits 1 when a
# check fails. Not part of CI: it takes SECONDS (default 600) plus the build.
#
#   bench/soak.sh       (SECONDS_TO_RUN=N: length of the run, default 600; PKG_W=W: simulated
#                        package power, default 100000, at which the 32-bit counter in 15.3 uJ
#                        units wraps every 0.66 s)
set -euo pipefail
export LC_ALL=C

seconds=${SECONDS_TO_RUN:-600}
pkg_watts=${PKG_W:-100000}

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
bin=$root/build/release
work=$bin/soak-run
wattrun=$bin/src/wattrun
fake=$bin/sim/libfake_msr.so

say() { echo "soak: $*" >&2; }

commit=$(git -C "$root" rev-parse --short HEAD)
say "building commit $commit (cmake --workflow --preset release)"
mkdir -p "$bin"
if ! (cd "$root" && cmake --workflow --preset release) >"$bin/soak-build.log" 2>&1; then
    cat "$bin/soak-build.log" >&2
    exit 1
fi

rm -rf "$work"
mkdir -p "$work"
cd "$work"

say "running wattrun sleep $seconds at $pkg_watts W"
started_at=$(date -u '+%Y-%m-%d %H:%M UTC')
LD_PRELOAD=$fake FAKE_MSR_PKG_W=$pkg_watts FAKE_MSR_PP0_W=25 FAKE_MSR_DRAM_W=6 \
    FAKE_MSR_LOG=$work/reads.log "$wattrun" sleep "$seconds" >out.txt 2>err.txt &
pid=$!

# One VmRSS sample (kB) a second while wattrun lives, with the seconds since its start.
: >rss.txt
t=0
while kill -0 "$pid" 2>/dev/null; do
    rss=$(awk '/^VmRSS:/ { print $2 }' "/proc/$pid/status" 2>/dev/null || true)
    [ -n "$rss" ] && echo "$t $rss" >>rss.txt
    sleep 1
    t=$((t + 1))
done
status=0
wait "$pid" || status=$?

verdict() { # verdict NAME CONDITION: yes, or **no** with the failed promise on standard error
    if awk "BEGIN { exit !($2) }"; then
        echo yes
    else
        say "FAILED: $1"
        echo "**no**"
    fi
}

[ "$status" -eq 0 ] || say "wattrun ended with status $status: $(cat err.txt)"
summary_j=$(awk -F'\t' '/Total Energy:/ { sub(/ J$/, "", $3); print $3 }' out.txt)
summary_s=$(awk -F'\t' '/Time:/ { sub(/ sec$/, "", $3); print $3 }' out.txt)

# The package reads from the meter's second priming read (its window opens there) to the closing
# read. Per interval: the meter's difference modulo 2^32, and the truth: the difference the model
# really advanced, the one count in the residue class nearest watts times the interval (the
# model's 1 ms steps put it within a few million counts of that, far from the 2^32 ambiguity).
read -r modular truth intervals min_ms max_ms mean_ms truth_j < <(
    awk -F, -v watts="$pkg_watts" '
        $2 == "0x611" {
            n++
            if (n >= 2) { t[n - 1] = $1; v[n - 1] = $3 }
        }
        END {
            unit = 1 / 65536; wrap = 4294967296
            for (i = 2; i < n; i++) {
                d = v[i] - v[i - 1]; if (d < 0) d += wrap
                expected = watts * (t[i] - t[i - 1]) / 1e9 / unit
                k = int((expected - d) / wrap + 0.5)
                modular += d; truth += d + k * wrap
            }
            # Tick intervals: the closing read at the end of the command is not a tick.
            min = 1e18; max = 0
            for (i = 2; i < n - 1; i++) {
                ms = (t[i] - t[i - 1]) / 1e6
                if (ms < min) min = ms
                if (ms > max) max = ms
                sum += ms; m++
            }
            printf "%.0f %.0f %d %.3f %.3f %.3f %g\n", modular, truth, m, min, max, sum / m, truth * unit
        }' reads.log)
wraps=$(awk -v c="$truth" 'BEGIN { printf "%d", c / 4294967296 }')
rows=$(wc -l <rapl.csv | tr -d ' ')

# Memory: from 2 s on, when start-up is long over.
read -r rss_first rss_last rss_min rss_max rss_n < <(
    awk '$1 >= 2 { if (!n++) { first = $2; min = $2; max = $2 }
                   if ($2 < min) min = $2; if ($2 > max) max = $2; last = $2 }
         END { print first, last, min, max, n }' rss.txt)

exact_ok=$(verdict "energy" "\"$summary_j\" == \"$truth_j\" && $modular == $truth")
interval_ok=$(verdict "intervals" "$min_ms >= 100")
rss_ok=$(verdict "memory" "$rss_n > 0 && $rss_max - $rss_min <= 8")
status_ok=$(verdict "status" "$status == 0")
failed=0
[[ "$exact_ok $interval_ok $rss_ok $status_ok" == *no* ]] && failed=1

cat <<EOF
Run on $started_at at commit $commit, $(nproc) CPUs, \
\`bench/soak.sh\` (SECONDS_TO_RUN=$seconds, PKG_W=$pkg_watts).

| Measure | This run | Target | Met |
| --- | --- | --- | --- |
| Exit status, summary | $status; Total Energy $summary_j J, Time $summary_s s | 0, complete | $status_ok |
| Package energy, counts | meter's modular sum $modular; simulator's truth $truth ($wraps wraps) | equal | $exact_ok |
| Package energy, J | summary $summary_j; truth $truth_j (same %g) | equal | $exact_ok |
| Tick intervals (ms), $intervals ticks, $rows rows | min $min_ms, mean $mean_ms, max $max_ms | every >= 100 | $interval_ok |
| Resident memory (VmRSS, kB), $rss_n samples from 2 s on | first $rss_first, last $rss_last, min $rss_min, max $rss_max | flat (spread <= 8 kB) | $rss_ok |
EOF
exit "$failed"
