#!/usr/bin/env bash
# A small Slurm cluster on this machine, for the tests: one slurmctld and two slurmd (nodes n1 and
# n2, both on this host, as Debian's slurmd can run several: `slurmd -N NAME`), talking over
# loopback only, with munge on a key and socket of its own. Every file (configuration, key,
# sockets, spool, state, logs, pid files) is in DIR; nothing of the machine's own munge or Slurm
# set-up is read or changed, and the daemons are found again by their pid files alone.
#
# usage: slurm_cluster.sh start DIR    (DIR must not exist yet, in directories that all may enter,
#                                       as munged wants; prints the SLURM_CONF to export)
#        slurm_cluster.sh stop DIR     (ends the daemons that DIR's pid files name, then waits)
#
# Clients need SLURM_CONF=DIR/slurm.conf (without it srun looks the controller up in DNS). The
# nodes have 4 CPUs each (as configured: slurmd takes the configuration over the hardware) in the
# partition `test`. Needs root (slurmd starts tasks as their users) and the packages slurmctld,
# slurmd, slurm-client and munge.
set -uo pipefail

nodes=(n1 n2)
cpus_per_node=4

die()
{
    echo "slurm_cluster.sh: $*" >&2
    exit 1
}

# Free TCP ports on 127.0.0.1, one per argument's worth: asked of the kernel (port 0) and released
# at once, so that two clusters started side by side (two builds testing at the same time) do not
# collide.
free_ports()
{
    python3 - "$1" <<'PY'
import socket, sys
held = []
for _ in range(int(sys.argv[1])):
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    held.append(s)
print(" ".join(str(s.getsockname()[1]) for s in held))
PY
}

# A free range of `count` ports for srun's own listening sockets: one whose ports the kernel has
# none bound in, among a few random tries.
free_port_range()
{
    local count=$1 tries base port taken
    for ((tries = 0; tries < 20; tries++)); do
        base=$((20000 + RANDOM % 30000))
        taken=$(ss -Htan "( sport >= :$base and sport < :$((base + count)) )" 2>/dev/null | wc -l)
        if [[ $taken == 0 ]]; then
            echo "$base-$((base + count - 1))"
            return 0
        fi
    done
    return 1
}

# Waits up to `seconds` for `predicate` (a command) to succeed.
wait_for()
{
    local seconds=$1
    shift
    local deadline=$((SECONDS + seconds))
    until "$@"; do
        ((SECONDS < deadline)) || return 1
        sleep 0.02
    done
}

nodes_idle()
{
    local state
    state=$(SLURM_CONF=$dir/slurm.conf sinfo -h -N -o '%N %t' 2>/dev/null)
    [[ $(grep -c ' idle$' <<<"$state") == "${#nodes[@]}" ]]
}

start()
{
    [[ $(id -u) == 0 ]] || die "needs root: slurmd runs the tasks as their users"
    local program
    for program in munged slurmctld slurmd srun sinfo python3 ss; do
        command -v "$program" >/dev/null || die "$program is missing (apt-get install munge slurmctld slurmd slurm-client)"
    done
    [[ ! -e $dir ]] || die "$dir exists already: give a new directory"
    mkdir -p "$dir" || die "cannot make $dir"
    dir=$(cd "$dir" && pwd)
    # munged refuses a socket directory that others can write, or a key others can read.
    chmod 0755 "$dir"
    mkdir -m 0755 "$dir/munge" "$dir/state" "$dir/spool" "$dir/log" "$dir/run"
    head -c 1024 /dev/urandom >"$dir/munge/munge.key" && chmod 0400 "$dir/munge/munge.key"
    munged --key-file="$dir/munge/munge.key" --socket="$dir/munge/munge.socket" \
        --pid-file="$dir/run/munged.pid" --log-file="$dir/log/munged.log" \
        --seed-file="$dir/munge/munged.seed" || die "munged did not start: $(cat "$dir/log/munged.log" 2>/dev/null)"

    local ports srun_ports
    read -r -a ports <<<"$(free_ports $((1 + ${#nodes[@]})))"
    srun_ports=$(free_port_range 100) || die "no free range of ports for srun"
    {
        echo "# A test cluster of $(basename "$0"): every file is in $dir."
        echo "ClusterName=wattrun-test"
        echo "SlurmctldHost=localhost(127.0.0.1)"
        echo "SlurmctldPort=${ports[0]}"
        echo "AuthType=auth/munge"
        echo "AuthInfo=socket=$dir/munge/munge.socket"
        echo "CredType=cred/munge"
        echo "SlurmUser=root"
        echo "SlurmdUser=root"
        echo "StateSaveLocation=$dir/state"
        echo "SlurmdSpoolDir=$dir/spool/%n"
        echo "SlurmctldPidFile=$dir/run/slurmctld.pid"
        echo "SlurmdPidFile=$dir/run/slurmd-%n.pid"
        echo "SlurmctldLogFile=$dir/log/slurmctld.log"
        echo "SlurmdLogFile=$dir/log/slurmd-%n.log"
        echo "SlurmctldParameters=enable_configless"
        echo "ProctrackType=proctrack/linuxproc"
        echo "TaskPlugin=task/none"
        echo "JobAcctGatherType=jobacct_gather/none"
        echo "AccountingStorageType=accounting_storage/none"
        echo "JobCompType=jobcomp/none"
        echo "SelectType=select/cons_tres"
        echo "SelectTypeParameters=CR_CPU"
        echo "MpiDefault=none"
        echo "ReturnToService=2"
        echo "SlurmdParameters=config_overrides"
        echo "SrunPortRange=$srun_ports"
        echo "SchedulerParameters=batch_sched_delay=0"
        echo "MessageTimeout=10"
        echo "InactiveLimit=0"
        echo "KillWait=2"
        local index
        for index in "${!nodes[@]}"; do
            echo "NodeName=${nodes[index]} NodeHostname=localhost NodeAddr=127.0.0.1 Port=${ports[index + 1]} CPUs=$cpus_per_node State=UNKNOWN"
        done
        echo "PartitionName=test Nodes=ALL Default=YES MaxTime=INFINITE State=UP"
    } >"$dir/slurm.conf"

    # -i: a fresh controller state, nothing of an earlier cluster's jobs.
    SLURM_CONF=$dir/slurm.conf slurmctld -i || die "slurmctld did not start: $(tail -n 5 "$dir/log/slurmctld.log")"
    local node
    for node in "${nodes[@]}"; do
        mkdir -m 0755 "$dir/spool/$node"
        SLURM_CONF=$dir/slurm.conf slurmd -N "$node" ||
            die "slurmd -N $node did not start: $(tail -n 5 "$dir/log/slurmd-$node.log")"
    done
    wait_for 20 nodes_idle || die "the nodes did not come up: $(SLURM_CONF=$dir/slurm.conf sinfo -N 2>&1)"
    echo "SLURM_CONF=$dir/slurm.conf"
}

# The pids that DIR's pid files name, of daemons still running: a pid that now names another
# program (reused after the daemon ended) or a zombie (an ended daemon that init has not yet
# collected) is not one.
running_pids()
{
    local file pid name state
    for file in "$dir"/run/*.pid; do
        [[ -r $file ]] || continue
        pid=$(<"$file")
        name=$(basename "$file" .pid)
        [[ $pid =~ ^[0-9]+$ ]] || continue
        [[ $(cat "/proc/$pid/comm" 2>/dev/null) == "${name%%-*}" ]] || continue
        state=$(awk '{ print $3 }' "/proc/$pid/stat" 2>/dev/null)
        [[ -n $state && $state != Z ]] && echo "$pid"
    done
}

# Every daemon is asked to end at once (each takes a second or two over its threads), and killed
# when it has not ended after ten seconds.
stop()
{
    [[ -d $dir/run ]] || die "$dir is no cluster's directory"
    local pids
    mapfile -t pids < <(running_pids)
    ((${#pids[@]} > 0)) || return 0
    kill -TERM "${pids[@]}" 2>/dev/null
    wait_for 10 eval '[[ -z $(running_pids) ]]' && return 0
    mapfile -t pids < <(running_pids)
    ((${#pids[@]} == 0)) || kill -KILL "${pids[@]}" 2>/dev/null
}

[[ $# == 2 ]] || die "usage: slurm_cluster.sh start|stop DIR"
dir=$2
case $1 in
    start) start ;;
    stop) stop ;;
    *) die "usage: slurm_cluster.sh start|stop DIR" ;;
esac
