#!/usr/bin/env bash
# Starts a private one-node Slurm cluster for tests: its own munge daemon and
# key, slurmctld and slurmd, all on the loopback interface, with every file
# (configuration, sockets, state, logs) in one folder and no systemd.
#
#   bash scripts/slurm-up.sh DIR        start; prints "export SLURM_CONF=DIR/slurm.conf"
#   bash scripts/slurm-up.sh --down DIR stop the daemons started in DIR
#
# Exit status 0 when the node answers and takes jobs; 3 when the daemons are
# missing or cannot start here (the reason on the standard error stream, the
# daemons' logs in DIR); 2 for bad arguments.
set -u

die() { echo "slurm-up: $*" >&2; exit 2; }
cannot() { echo "slurm-up: cannot start a cluster here: $*" >&2; stop_all; exit 3; }

# Stops, by the process ids in their pid files, the daemons started in dir.
stop_all() {
  local f pid
  for f in slurmd slurmctld munged; do
    pid=$(cat "$dir/$f.pid" 2>/dev/null) || continue
    [ -n "$pid" ] || continue
    kill "$pid" 2>/dev/null
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    # A daemon stuck retrying an address does not stop on a plain kill.
    kill -9 "$pid" 2>/dev/null
    rm -f "$dir/$f.pid"
  done
}

down=0
if [ "${1:-}" = "--down" ]; then down=1; shift; fi
[ $# -eq 1 ] || die "usage: slurm-up.sh [--down] DIR"
mkdir -p "$1" || die "cannot create $1"
dir=$(cd "$1" && pwd)
if [ "$down" -eq 1 ]; then stop_all; exit 0; fi

for tool in munged mungekey slurmctld slurmd sbatch sinfo; do
  command -v "$tool" >/dev/null 2>&1 || [ -x "/usr/sbin/$tool" ] ||
    cannot "$tool is not installed (bash scripts/deps.sh --slurm installs slurm-wlm and munge)"
done
PATH=$PATH:/usr/sbin

# Free ports on the loopback interface, picked from the process id so that
# clusters of parallel tests do not meet.
base=$(( 20000 + ($$ % 2000) * 4 ))
ctld_port=$base
node_port=$(( base + 1 ))
user=$(id -un)
cpus=$(nproc)
mkdir -p "$dir/state" "$dir/spool" "$dir/munge" || cannot "cannot create folders in $dir"
chmod 700 "$dir/munge"

# munge: a key and a socket of its own.
if [ ! -s "$dir/munge/munge.key" ]; then
  mungekey -c -k "$dir/munge/munge.key" -b 1024 >/dev/null 2>&1 || cannot "mungekey could not make a key"
fi
chmod 600 "$dir/munge/munge.key"
munged --force --key-file="$dir/munge/munge.key" --socket="$dir/munge/munge.socket" \
  --pid-file="$dir/munged.pid" --log-file="$dir/munged.log" --seed-file="$dir/munge/munge.seed" \
  >/dev/null 2>&1 || cannot "munged did not start (see $dir/munged.log)"

cat >"$dir/slurm.conf" <<CONF
ClusterName=layergroup-test
SlurmctldHost=localhost(127.0.0.1)
SlurmctldPort=$ctld_port
SlurmdPort=$node_port
SlurmUser=$user
SlurmdUser=$user
AuthType=auth/munge
AuthInfo=socket=$dir/munge/munge.socket
CredType=cred/munge
StateSaveLocation=$dir/state
SlurmdSpoolDir=$dir/spool/slurmd-%n
SlurmctldPidFile=$dir/slurmctld.pid
SlurmdPidFile=$dir/slurmd.pid
SlurmctldLogFile=$dir/slurmctld.log
SlurmdLogFile=$dir/slurmd.log
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
JobAcctGatherType=jobacct_gather/none
AccountingStorageType=accounting_storage/none
JobCompType=jobcomp/none
SelectType=select/cons_tres
SelectTypeParameters=CR_Core
SchedulerType=sched/builtin
MpiDefault=none
SwitchType=switch/none
ReturnToService=2
SlurmdTimeout=30
InactiveLimit=0
KillWait=5
NodeName=localhost NodeAddr=127.0.0.1 NodeHostname=$(hostname) CPUs=$cpus State=UNKNOWN
PartitionName=test Nodes=localhost Default=YES MaxTime=INFINITE State=UP OverSubscribe=YES
CONF
# Without a cgroup file system (a chroot, some containers) the default
# plugin stops slurmd at start; the v1 plugin is only loaded, never used, by
# the plugins above (proctrack/linuxproc, task/none).
cat >"$dir/cgroup.conf" <<CONF
CgroupPlugin=cgroup/v1
CgroupAutomount=no
CONF
export SLURM_CONF="$dir/slurm.conf"

# started NAME: the daemon NAME wrote its pid file and still runs a moment later.
started() {
  local pid
  for _ in $(seq 50); do
    pid=$(cat "$dir/$1.pid" 2>/dev/null) && [ -n "$pid" ] && break
    sleep 0.1
  done
  sleep 0.5
  [ -n "${pid:-}" ] && kill -0 "$pid" 2>/dev/null && return 0
  # Its last error says why.
  cannot "$1 stopped: $(grep -E 'fatal|error' "$dir/$1.log" 2>/dev/null | tail -n 1) (see $dir/$1.log)"
}

slurmctld -i -f "$SLURM_CONF" >>"$dir/slurmctld.log" 2>&1 || cannot "slurmctld did not start (see $dir/slurmctld.log)"
started slurmctld
slurmd -f "$SLURM_CONF" -N localhost >>"$dir/slurmd.log" 2>&1 || cannot "slurmd did not start (see $dir/slurmd.log)"
started slurmd

# Ready when the node is idle; a client that cannot reach the controller
# waits long, so each look is cut short, and all of them after 30 seconds.
for _ in $(seq 30); do
  state=$(timeout 5 sinfo -h -n localhost -o %t 2>/dev/null)
  case $state in idle*|mix*|alloc*) echo "export SLURM_CONF=$SLURM_CONF"; exit 0 ;; esac
  sleep 1
done
cannot "the node did not come up (state '${state:-none}'; see $dir/slurmctld.log and $dir/slurmd.log)"
