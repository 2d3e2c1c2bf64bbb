#!/usr/bin/env bash
# How layergroup-chains shares the cores of --jobs, against a build before:
# the same runs of both builds side by side, alternating (before, now,
# before, now, ...), each with its wall and processor time and the machine's
# load before it, and whether both builds wrote the same bytes. See
# bench/README.md ("Cores for a run").
# Exit status: 0 fine, 1 a run failed or the builds' chains differ, 2 bad
# options or a failed build.
set -euo pipefail

usage() {
  cat <<'USAGE'
usage: bench/jobs.sh [options]
  --base COMMIT  the build before (default: the one in bench/jobs-base-commit)
  --programs BEFORE NOW
                 time these two layergroup-chains binaries instead of building both
  --cases LIST   some of comppass comppass-tempered t6m t6m-tempered (default all), each
                 4 chains: CompPASS with examples/params.txt (100 + 200 sweeps); the same
                 tempered with 4 rungs; make_table.py's 6,000 preys x 1,000 IPs (6 M
                 counts) at np 20, nb 15, 20 + 40 sweeps; the same tempered with 2 rungs,
                 10 + 20 sweeps (the chain folders of a 6 M run take about 1.6 GB)
  --jobs J       --jobs of every run (default 15)
  --repeat N     runs of each build (default 3)
  --data DIR     folder of comppass.tsv (default: $LAYERGROUP_DATA)
  --work DIR     folder for the builds, tables and runs (default: a temporary folder, removed at the end)
  --keep         keep the work folder
  -h, --help     this text
USAGE
}

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
# shellcheck source=bench/lib.sh
. "$here/lib.sh"

base=$(cat "$here/jobs-base-commit")
cases="comppass comppass-tempered t6m t6m-tempered"
jobs=15
repeat=3
data=${LAYERGROUP_DATA:-}
work=
keep=0
before_bin=
now_bin=
while [ $# -gt 0 ]; do
  case $1 in
    --base) [ $# -ge 2 ] || bench_die "--base needs a commit"; base=$2; shift 2 ;;
    --programs) [ $# -ge 3 ] || bench_die "--programs needs two binaries"; before_bin=$2; now_bin=$3; shift 3 ;;
    --cases) [ $# -ge 2 ] || bench_die "--cases needs a list"; cases=${2//,/ }; shift 2 ;;
    --jobs) [ $# -ge 2 ] || bench_die "--jobs needs a number"; jobs=$2; shift 2 ;;
    --repeat) [ $# -ge 2 ] || bench_die "--repeat needs a number"; repeat=$2; shift 2 ;;
    --data) [ $# -ge 2 ] || bench_die "--data needs a folder"; data=$2; shift 2 ;;
    --work) [ $# -ge 2 ] || bench_die "--work needs a folder"; work=$2; shift 2 ;;
    --keep) keep=1; shift ;;
    -h|--help) usage; exit 0 ;;
    *) usage >&2; bench_die "unknown option '$1'" ;;
  esac
done
case $jobs in ''|*[!0-9]*|0) bench_die "--jobs takes a positive integer" ;; esac
case $repeat in ''|*[!0-9]*|0) bench_die "--repeat takes a positive integer" ;; esac
for c in $cases; do
  case $c in comppass|comppass-tempered|t6m|t6m-tempered) ;; *) bench_die "unknown case '$c'" ;; esac
  case $c in comppass*) [ -f "$data/comppass.tsv" ] || bench_die "no comppass.tsv in ${data:-(no folder given)}: give --data DIR or set LAYERGROUP_DATA" ;; esac
done

bench_need_tools "$root"
[ -x /usr/bin/time ] || bench_die "GNU time (/usr/bin/time) is needed"
if [ -z "$work" ]; then
  work=$(mktemp -d "${TMPDIR:-/tmp}/layergroup-jobs-bench-XXXXXX")
  [ "$keep" -eq 1 ] || trap 'git -C "$root" worktree remove --force "$work/base-src" >/dev/null 2>&1 || true; rm -rf "$work"' EXIT
fi
mkdir -p "$work"

if [ -z "$now_bin" ]; then
  bench_say "building $(bench_tree_label "$root") and $base"
  bench_build "$root" "$work/now" layergroup-chains
  git -C "$root" worktree add --detach "$work/base-src" "$base" >/dev/null 2>&1 || bench_die "cannot check out $base"
  bench_build "$work/base-src" "$work/before" layergroup-chains
  before_bin=$work/before/layergroup-chains
  now_bin=$work/now/layergroup-chains
fi

case " $cases " in *" t6m"*)
  python3 "$here/make_table.py" --baits 500 --ips 1000 --preys 6000 -o "$work/t6m.tsv"
  bench_params "$work/t6m.txt" 20 40
  bench_params "$work/t6m-short.txt" 10 20 ;;
esac

# case_args CASE: the table, settings and options of a case.
case_args() {
  case $1 in
    comppass) echo "$data/comppass.tsv $root/examples/params.txt" ;;
    comppass-tempered) echo "--tempering --rungs 4 $data/comppass.tsv $root/examples/params.txt" ;;
    t6m) echo "$work/t6m.tsv $work/t6m.txt" ;;
    t6m-tempered) echo "--tempering --rungs 2 $work/t6m.tsv $work/t6m-short.txt" ;;
  esac
}

status=0
printf '%-18s %-7s %5s %8s %8s %6s\n' case build run wall_s cpu_s load
for c in $cases; do
  for r in $(seq 1 "$repeat"); do
    for b in before now; do
      out="$work/run-$c-$b"
      rm -rf "$out"
      load=$(cut -d' ' -f1 /proc/loadavg)
      # shellcheck disable=SC2046
      bin=$before_bin
      [ "$b" = now ] && bin=$now_bin
      if ! /usr/bin/time -f '%e %U %S' -o "$work/time" "$bin" --chains 4 --jobs "$jobs" \
           --checkpoint 0 --out "$out" $(case_args "$c") >/dev/null 2>"$work/err"; then
        tail -n 5 "$work/err" >&2
        bench_say "$c ($b) failed"
        status=1
        continue
      fi
      read -r wall user sys <"$work/time"
      printf '%-18s %-7s %5s %8s %8.2f %6s\n' "$c" "$b" "$r" "$wall" "$(awk -v u="$user" -v s="$sys" 'BEGIN { print u + s }')" "$load"
    done
    # Every file but run-command.txt (when and by which command) is the same.
    if ! diff -r -q -x run-command.txt "$work/run-$c-before" "$work/run-$c-now" >/dev/null; then
      bench_say "$c: the two builds' chains differ"
      status=1
    fi
    rm -rf "$work/run-$c-before" "$work/run-$c-now"
  done
done
exit $status
