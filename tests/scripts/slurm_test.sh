#!/usr/bin/env bash
# wattrun --per-node and wattrun-sum under a real Slurm (Debian's), on a cluster of two nodes on
# this machine (slurm_cluster.sh): `srun -N2 --ntasks-per-node=2` with the simulated device giving
# each node its own power, one task of each node running longer than the node's first. Each
# node's result must be its own node's, over its longest task, the device opened on each node by
# its first task alone, the sum equal to the nodes' results, and an incomplete set and the results
# of two jobs refused. Skipped (77) without root or the packages slurmctld, slurmd, slurm-client and
# munge. Prints how long the cluster and each step took.
# usage: slurm_test.sh SOURCE_DIR WATTRUN WATTRUN_SUM FAKE_MSR_LIB
set -uo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
source_dir=$1
wattrun=$2
wattrun_sum=$3
fake_msr=$4

if [[ $(id -u) != 0 ]]; then
    echo "SKIP: a Slurm cluster of its own needs root (slurmd starts the tasks as their users)"
    exit 77
fi
for program in munged slurmctld slurmd srun sinfo; do
    if ! command -v "$program" >/dev/null; then
        echo "SKIP: $program is missing (apt-get install slurmctld slurmd slurm-client munge)"
        exit 77
    fi
done

scratch=$(mktemp -d "${TMPDIR:-/tmp}/wattrun-slurm-test.XXXXXX")
# munged wants every directory above its socket open to all.
chmod 0755 "$scratch"
cluster=$scratch/cluster
cleanup()
{
    bash "$source_dir/tests/scripts/slurm_cluster.sh" stop "$cluster" >/dev/null 2>&1
    rm -rf "$scratch"
}
trap cleanup EXIT
now() { date +%s.%N; }
since() { LC_ALL=C awk -v a="$1" -v b="$(now)" 'BEGIN { printf "%.2f s", b - a }'; }

started=$(now)
conf=$(bash "$source_dir/tests/scripts/slurm_cluster.sh" start "$cluster") || { echo "FAIL: the cluster did not start" >&2; exit 1; }
export "${conf?}"
echo "== the cluster is up in $(since "$started")"

# Each node's own power, and a read log of the simulated device for each task; 4 CPUs, as the nodes
# are configured, so that a job of whole nodes has all of them.
cd "$scratch" || exit 1
cat >task.sh <<EOF
#!/bin/sh
case \$SLURMD_NODENAME in n1) export FAKE_MSR_PKG_W=30 ;; n2) export FAKE_MSR_PKG_W=60 ;; esac
export FAKE_MSR_LOG=$scratch/msr-\$SLURMD_NODENAME-\$SLURM_LOCALID.log FAKE_MSR_CORES=2 FAKE_MSR_THREADS=2
exec "\$@"
EOF
chmod +x task.sh
# The device is preloaded into the tasks alone, not into srun; a sanitized wattrun wants it so.
task_environment=ALL,LD_PRELOAD=$fake_msr,ASAN_OPTIONS=verify_asan_link_order=0

# One step: the node's first task runs 0.3 s, the other 0.8 s.
longest_s=0.8
step()
{
    srun -N2 --ntasks-per-node=2 --exclusive --export="$task_environment" ./task.sh \
        "$wattrun" --per-node -q -j r-%j-%N.json \
        sh -c 'if [ "$SLURM_LOCALID" = 1 ]; then sleep 0.8; else sleep 0.3; fi'
}

echo "== srun -N2 --ntasks-per-node=2: one result per node"
started=$(now)
out=$(step 2>&1) || fail "srun: status $?: $out"
echo "   the step took $(since "$started")"
[[ -z $out ]] || fail "the step printed: $out"
results=(r-*-n1.json)
job=${results[0]#r-}
job=${job%-n1.json}
[[ $job =~ ^[0-9]+$ ]] || fail "no result of n1: $(ls)"
for node in n1 n2; do
    [[ -s r-$job-$node.json ]] || fail "no result of $node"
    [[ -s msr-$node-0.log ]] || fail "the first task of $node read no register"
    [[ ! -e msr-$node-1.log ]] || fail "the second task of $node opened the device"
done
# Each result is its own node's: its power, over the longest task of the node.
python3 - "$job" "$longest_s" <<'PY' || fail "the nodes' results are not what their devices ran"
import json, sys
job, longest_s = sys.argv[1], float(sys.argv[2])
ok = True
for node, watts in (("n1", 30), ("n2", 60)):
    result = json.load(open(f"r-{job}-{node}.json"))
    slurm, time_s = result["slurm"], result["time_s"]
    energy_j = result["total"]["package"]["energy_j"]
    def check(what, good):
        global ok
        if not good:
            print(f"{node}: {what}: {json.dumps(result['slurm'])} {time_s} s {energy_j} J", file=sys.stderr)
            ok = False
    check("node", slurm["node"] == node and slurm["job_id"] == int(job) and slurm["step_id"] == 0)
    check("tasks", slurm["node_tasks"] == 2 and slurm["node_tasks_measured"] == 2 and slurm["step_tasks"] == 4)
    check("nodes", slurm["step_nodes"] == 2 and slurm["step_node_list"] == "n[1-2]")
    check("whole node", slurm["node_cpus_of_job"] == 4 and slurm["whole_node"] is True)
    # The measurement spans the longer task whole (it starts once the first task's measurement
    # has), and ends within a few milliseconds of it, plus the slack of a busy machine.
    check("time", longest_s <= time_s < longest_s + 1.0)
    # The device's counters advance in 1 ms steps at exactly its power: one step at each end.
    check("energy", abs(energy_j - watts * time_s) <= watts * 0.002 + 0.01)
    check("warnings", result["warnings"] == [])
sys.exit(0 if ok else 1)
PY
leftover=$(ls -d /tmp/wattrun-0-"$job".* 2>/dev/null)
[[ -z $leftover ]] || fail "the nodes' meeting places are left: $leftover"

echo "== wattrun-sum: the job's total is the nodes' sum"
out=$("$wattrun_sum" -j job.json "r-$job-n1.json" "r-$job-n2.json" 2>&1) || fail "wattrun-sum: status $?: $out"
echo "$out" | sed 's/^/   /'
python3 - "$job" <<'PY' || fail "the sum is not the nodes' results added up"
import json, sys
job = sys.argv[1]
nodes = [json.load(open(f"r-{job}-{node}.json")) for node in ("n1", "n2")]
total = json.load(open("job.json"))
energy = sum(n["total"]["package"]["energy_j"] for n in nodes)
time = max(n["time_s"] for n in nodes)
good = (total["total"]["energy_j"] == energy and total["total"]["time_s"] == time
        and total["complete"] is True and total["nodes_summed"] == 2 and total["job_id"] == int(job))
sys.exit(0 if good else 1)
PY
[[ $out == *"total: "* ]] || fail "no total line: $out"

echo "== an incomplete set, and the results of two jobs, are refused"
out=$("$wattrun_sum" "r-$job-n1.json" 2>&1)
status=$?
[[ $status == 1 ]] || fail "one node of two: status $status"
[[ $out == *"1 of 2 nodes of job $job step 0 have a result (none for n2)"* ]] || fail "one node of two: $out"
started=$(now)
step >/dev/null 2>&1 || fail "the second step failed"
echo "   the second job's step took $(since "$started")"
second=$(ls r-*-n2.json | grep -v "^r-$job-" | head -n 1)
second_job=${second#r-}
second_job=${second_job%-n2.json}
out=$("$wattrun_sum" "r-$job-n1.json" "$second" 2>&1)
status=$?
[[ $status == 1 ]] || fail "two jobs: status $status"
[[ $out == *"$second is of job $second_job step 0, not of job $job step 0"* ]] || fail "two jobs: $out"

started=$(now)
bash "$source_dir/tests/scripts/slurm_cluster.sh" stop "$cluster" || fail "the cluster did not stop"
echo "== the cluster is down in $(since "$started")"
finish "every check passed"
