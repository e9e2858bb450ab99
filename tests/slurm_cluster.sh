# SPDX-FileCopyrightText: 2026 morvane maintainers
#
# SPDX-License-Identifier: MIT

# slurm_cluster.sh: sourced by the Slurm test and the benchmark. A one-node
# Slurm cluster from Debian's slurm-wlm and munge, everything in one
# directory, listening on 127.0.0.1 only. Call it in a private mount and
# network namespace (slurm_namespace): what the daemons would read or write
# by default under /etc, /run and /var is hidden behind a tmpfs there, and
# the namespace's own loopback is all the network they reach.
#
# slurm_namespace COMMAND...: runs COMMAND in a new mount and network
# namespace with its loopback up; prints why and returns 77 where it cannot.
# slurm_start DIR CPUS: writes the configuration into DIR (made here, mode
# 0755 as munged wants), starts munged, slurmctld and slurmd, keeps their
# pids in $slurm_pids, exports SLURM_CONF, and waits until the node is idle.
# Returns 1 with the daemons' logs on stderr when it is not within 30 s.
# slurm_stop: cancels the cluster's jobs left running, then SIGTERM to each
# daemon started, by its pid, and waits for it (SIGKILL after 20 s).

slurm_namespace() {
    if ! unshare --mount --net --uts --propagation private true 2>/dev/null; then
        echo "needs root for a private mount and network namespace"
        return 77
    fi
    unshare --mount --net --uts --propagation private sh -c '
        # getaddrinfo with AI_ADDRCONFIG, as Slurm calls it, finds no IPv4
        # name where 127.0.0.1 is the only address: a second one on lo.
        ip link set dev lo up && ip address add 127.0.0.2/8 dev lo && hostname localhost || exit 1
        # What the packages read or write when nothing says otherwise.
        for d in /etc/slurm /etc/munge /run/munge /run/slurm /var/lib/munge /var/log/munge /var/log/slurm \
                 /var/spool/slurmd /var/spool/slurmctld /var/lib/slurm; do
            [ ! -d "$d" ] || mount -t tmpfs -o mode=0755 tmpfs "$d" || exit 1
        done
        exec "$@"' slurm-namespace "$@"
}

slurm_pids=
slurm_start() {
    slurm_dir=$1
    mkdir -p -- "$slurm_dir" "$slurm_dir/ctld" "$slurm_dir/slurmd" || return 1
    chmod 0755 -- "$slurm_dir" || return 1
    : > "$slurm_dir/plugstack.conf"
    cat > "$slurm_dir/slurm.conf" <<EOF
ClusterName=morvane
SlurmctldHost=localhost(127.0.0.1)
CommunicationParameters=NoCtldInAddrAny,NoInAddrAny
AuthType=auth/munge
CredType=cred/munge
AuthInfo=socket=$slurm_dir/munge.socket,cred_expire=5
SlurmUser=root
SlurmdUser=root
StateSaveLocation=$slurm_dir/ctld
SlurmdSpoolDir=$slurm_dir/slurmd
SlurmctldPidFile=$slurm_dir/slurmctld.pid
SlurmdPidFile=$slurm_dir/slurmd.pid
SlurmctldLogFile=$slurm_dir/slurmctld.log
SlurmdLogFile=$slurm_dir/slurmd.log
PlugStackConfig=$slurm_dir/plugstack.conf
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
SelectType=select/cons_tres
SelectTypeParameters=CR_CPU
SchedulerParameters=bf_interval=1,sched_interval=1
AccountingStorageType=accounting_storage/none
JobCompType=jobcomp/none
JobAcctGatherType=jobacct_gather/none
MpiDefault=none
MailProg=/bin/true
KillWait=2
ReturnToService=2
SlurmdParameters=config_overrides
NodeName=localhost NodeAddr=127.0.0.1 CPUs=$2 State=UNKNOWN
PartitionName=test Nodes=localhost Default=YES MaxTime=INFINITE State=UP
EOF
    export SLURM_CONF="$slurm_dir/slurm.conf"
    mungekey -c -k "$slurm_dir/munge.key" || return 1
    munged -F --key-file="$slurm_dir/munge.key" --socket="$slurm_dir/munge.socket" \
        --pid-file="$slurm_dir/munged.pid" --log-file="$slurm_dir/munged.log" \
        --seed-file="$slurm_dir/munged.seed" 2>> "$slurm_dir/munged.log" &
    slurm_pids="$slurm_pids $!"
    i=0
    until [ -S "$slurm_dir/munge.socket" ]; do
        i=$((i + 1))
        [ "$i" -le 100 ] || { cat -- "$slurm_dir/munged.log" >&2; return 1; }
        sleep 0.1
    done
    slurmctld -D -i > "$slurm_dir/slurmctld.out" 2>&1 &
    slurm_pids="$slurm_pids $!"
    slurmd -D -N localhost > "$slurm_dir/slurmd.out" 2>&1 &
    slurm_pids="$slurm_pids $!"
    i=0
    until [ "$(sinfo -h -N -o %t 2>/dev/null)" = idle ]; do
        i=$((i + 1))
        if [ "$i" -gt 300 ]; then
            for f in slurmctld.out slurmctld.log slurmd.out slurmd.log; do
                echo "== $f" >&2
                tail -n 20 -- "$slurm_dir/$f" >&2 2>/dev/null
            done
            return 1
        fi
        sleep 0.1
    done
}

slurm_stop() {
    [ -n "$slurm_pids" ] || return 0
    # A job still running (a test that failed half-way) would outlive
    # slurmd in its slurmstepd: cancelled first, on this cluster alone.
    if [ -n "$(squeue -h -o %i 2>/dev/null)" ]; then
        scancel --user=root 2>/dev/null
        i=0
        while [ -n "$(squeue -h -t RUNNING,COMPLETING -o %i 2>/dev/null)" ] && [ "$i" -lt 100 ]; do
            i=$((i + 1))
            sleep 0.1
        done
    fi
    for pid in $slurm_pids; do kill -TERM "$pid" 2>/dev/null; done
    # A daemon that outlives 20 s of SIGTERM gets SIGKILL.
    (
        trap 'kill -TERM "$nap" 2>/dev/null; exit 0' TERM
        sleep 20 &
        nap=$!
        wait "$nap"
        for pid in $slurm_pids; do kill -KILL "$pid" 2>/dev/null; done
    ) > /dev/null 2>&1 &
    watchdog=$!
    for pid in $slurm_pids; do wait "$pid" 2>/dev/null; done
    kill -TERM "$watchdog" 2>/dev/null
    wait "$watchdog" 2>/dev/null
    slurm_pids=
    return 0
}
