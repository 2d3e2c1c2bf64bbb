#!/usr/bin/env bash
# layergroup-chains benchmark: wall time and peak memory of 1 chain and of N
# chains side by side (N threads) on the large synthetic table, beside a plain
# layergroup run of the same settings. See bench/README.md.
# Exit status: 0 fine, 1 a run failed, 2 bad options or a failed build.
set -euo pipefail

usage() {
  cat <<'USAGE'
usage: bench/chains.sh [options]
  --chains N    chains of the side-by-side run (default: 8, at most the processors)
  --sweeps N    sweeps per chain, half burn-in and half sampling (default 20)
  --size SIZE   small, medium or large (default large)
  --repeat N    runs of each; the median time and memory are shown (default 3)
  --work DIR    folder for the table and the runs (default: a new temporary folder, removed at the end)
  --keep        keep the work folder
  -h, --help    this text
USAGE
}

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
# shellcheck source=bench/lib.sh
. "$here/lib.sh"

cores=$(nproc)
n=$(( cores < 8 ? cores : 8 ))
sweeps=20
size=large
repeat=3
work=
keep=0
while [ $# -gt 0 ]; do
  case $1 in
    --chains) [ $# -ge 2 ] || bench_die "--chains needs a number"; n=$2; shift 2 ;;
    --sweeps) [ $# -ge 2 ] || bench_die "--sweeps needs a number"; sweeps=$2; shift 2 ;;
    --size) [ $# -ge 2 ] || bench_die "--size needs small, medium or large"; size=$2; shift 2 ;;
    --repeat) [ $# -ge 2 ] || bench_die "--repeat needs a number"; repeat=$2; shift 2 ;;
    --work) [ $# -ge 2 ] || bench_die "--work needs a folder"; work=$2; shift 2 ;;
    --keep) keep=1; shift ;;
    -h|--help) usage; exit 0 ;;
    *) usage >&2; bench_die "unknown option '$1'" ;;
  esac
done
case $n in ''|*[!0-9]*|0) bench_die "--chains takes a positive integer" ;; esac
case $sweeps in ''|*[!0-9]*|0|1) bench_die "--sweeps takes an integer of at least 2" ;; esac
case $size in small|medium|large) ;; *) bench_die "unknown size '$size'" ;; esac
case $repeat in ''|*[!0-9]*|0) bench_die "--repeat takes a positive integer" ;; esac
[ "$n" -le "$cores" ] || bench_say "warning: $n chains on $cores processors cannot all run at once"

bench_need_tools "$root"
[ -x /usr/bin/time ] || bench_die "GNU time (/usr/bin/time) is needed for the peak memory"
if [ -z "$work" ]; then
  work=$(mktemp -d "${TMPDIR:-/tmp}/layergroup-chains-bench-XXXXXX")
  [ "$keep" -eq 1 ] || trap 'rm -rf "$work"' EXIT
fi
mkdir -p "$work"

build="$work/build"
bench_build "$root" "$build"
cmake --build "$build" -j"$cores" --target layergroup-chains >"$build/build-chains.log" 2>&1 ||
  { tail -n 30 "$build/build-chains.log" >&2; bench_die "build of layergroup-chains failed"; }

table="$work/$size.tsv"
python3 "$here/make_table.py" "$size" -o "$table"
params="$work/params.txt"
nburn=$(( sweeps / 2 ))
niter=$(( sweeps - nburn ))
bench_params "$params" "$nburn" "$niter"

# timed LABEL DIR COMMAND...: runs COMMAND in DIR under GNU time; prints "seconds MiB".
timed() {
  local label=$1 dir=$2
  shift 2
  mkdir -p "$dir"
  if ! (cd "$dir" && /usr/bin/time -v -o "$dir/time.txt" "$@" >"$dir/stdout" 2>"$dir/stderr"); then
    tail -n 20 "$dir/stderr" >&2
    bench_die "$label failed (files in $dir)"
  fi
  local wall kb
  wall=$(sed -n 's/.*Elapsed (wall clock) time (h:mm:ss or m:ss): //p' "$dir/time.txt" |
         awk -F: '{ s = 0; for (i = 1; i <= NF; i++) s = s * 60 + $i; printf "%.2f", s }')
  kb=$(sed -n 's/.*Maximum resident set size (kbytes): //p' "$dir/time.txt")
  echo "$wall $(awk -v k="$kb" 'BEGIN { printf "%.0f", k / 1024 }')"
}

# median LABEL DIR COMMAND...: `repeat` timed runs; prints the median seconds and MiB.
median() {
  local label=$1 dir=$2 r runs
  shift 2
  runs=$(for r in $(seq "$repeat"); do timed "$label" "$dir/run-$r" "$@"; done) || exit 1
  echo "$(cut -d' ' -f1 <<<"$runs" | sort -n | sed -n "$(( (repeat + 1) / 2 ))p")" \
       "$(cut -d' ' -f2 <<<"$runs" | sort -n | sed -n "$(( (repeat + 1) / 2 ))p")"
}

bench_say "table $size, np 20, nb 15, $nburn + $niter sweeps per chain, $cores processors, $repeat run(s) each"
bench_say "load average before: $(cut -d' ' -f1-3 /proc/loadavg) (other work on the machine slows the runs)"
read -r t0 m0 < <(median "layergroup" "$work/single" env GSL_RNG_SEED=1 "$build/layergroup" "$table" "$params")
read -r t1 m1 < <(median "1 chain" "$work/one" "$build/layergroup-chains" --chains 1 --jobs 1 "$table" "$params")
read -r tn mn < <(median "$n chains" "$work/many" "$build/layergroup-chains" --chains "$n" --jobs "$n" "$table" "$params")

# The chain of the one-chain run is chain 1 of the other: the same bytes.
if ! diff -r -q "$work/one/run-1/chains/chain-1" "$work/many/run-1/chains/chain-1" >/dev/null; then
  bench_die "chain 1 differs between the runs"
fi

printf '%-22s %9s %9s\n' run "wall s" "peak MiB"
printf '%-22s %9s %9s\n' "layergroup" "$t0" "$m0"
printf '%-22s %9s %9s\n' "1 chain" "$t1" "$m1"
printf '%-22s %9s %9s\n' "$n chains, $n threads" "$tn" "$mn"
awk -v t1="$t1" -v tn="$tn" -v m0="$m0" -v m1="$m1" -v mn="$mn" -v n="$n" 'BEGIN {
  printf "time of %d chains / time of 1: %.2f (goal: at most 1.3)\n", n, tn / t1
  if (n > 1) printf "memory per further chain: %.0f MiB (1 chain %.0f MiB, layergroup %.0f MiB)\n", (mn - m1) / (n - 1), m1, m0
}'
