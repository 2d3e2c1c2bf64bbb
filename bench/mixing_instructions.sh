#!/usr/bin/env bash
# What a sweep of layergroup-chains --mixing costs against an ordinary sweep,
# counted in instructions (valgrind's callgrind) instead of seconds: on a
# shared machine whose speed moves by half from one run to the next, the
# count is the same every time for the same code and draws. One chain in one
# thread on the large synthetic table (or another of make_table.py's sizes),
# run for S + S and 3S + 3S sweeps with each sampler; the difference of the
# two counts over 4S is the steady cost of a sweep, start-up and output left
# out. See bench/README.md.
# Exit status: 0 fine, 1 a run failed, 2 bad options or a missing tool.
set -euo pipefail

usage() {
  cat <<'EOF'
usage: bench/mixing_instructions.sh [options]
  --size NAME   the table: small, medium or large (default large, 150 baits, 5,000 preys)
  --sweeps S    burn-in and sampling sweeps of the shorter run (default 10; the longer
                runs 3S + 3S)
  --nb N        bait clusters (default 15, as mixing_cost.sh)
  --seed N      --seed of the chain (default 11)
  --work DIR    folder for the table and runs (default: a temporary folder, removed at the end)
  -h, --help    this text
EOF
}

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
# shellcheck source=bench/lib.sh
. "$here/lib.sh"

size=large
sweeps=10
nb=15
seed=11
work=
while [ $# -gt 0 ]; do
  case $1 in
    --size) [ $# -ge 2 ] || bench_die "--size needs a name"; size=$2; shift 2 ;;
    --sweeps) [ $# -ge 2 ] || bench_die "--sweeps needs a number"; sweeps=$2; shift 2 ;;
    --nb) [ $# -ge 2 ] || bench_die "--nb needs a number"; nb=$2; shift 2 ;;
    --seed) [ $# -ge 2 ] || bench_die "--seed needs a number"; seed=$2; shift 2 ;;
    --work) [ $# -ge 2 ] || bench_die "--work needs a folder"; work=$2; shift 2 ;;
    -h|--help) usage; exit 0 ;;
    *) usage >&2; bench_die "unknown option '$1'" ;;
  esac
done
case $size in small|medium|large) ;; *) bench_die "unknown size '$size' (small, medium, large)" ;; esac
for v in "$sweeps" "$nb" "$seed"; do
  case $v in ''|*[!0-9]*) bench_die "--sweeps, --nb and --seed take whole numbers" ;; esac
done
[ "$sweeps" -ge 4 ] || bench_die "--sweeps must be at least 4 (past the warm-start sweeps)"

bench_need_tools "$root"
if ! command -v valgrind >/dev/null 2>&1; then
  if [ "$(id -u)" -eq 0 ] && command -v apt-get >/dev/null 2>&1; then
    bench_say "installing valgrind"
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq valgrind >/dev/null 2>&1 ||
      bench_die "could not install valgrind"
  else
    bench_die "valgrind is needed"
  fi
fi
if [ -z "$work" ]; then
  work=$(mktemp -d "${TMPDIR:-/tmp}/layergroup-instructions-XXXXXX")
  trap 'rm -rf "$work"' EXIT
fi
mkdir -p "$work"

bench_say "building layergroup-chains from this tree ($(bench_tree_label "$root"))"
bench_build "$root" "$work/build" layergroup-chains
python3 "$here/make_table.py" "$size" -o "$work/table.tsv"
short=$sweeps
long=$(( 3 * sweeps ))
bench_params "$work/short.txt" "$short" "$short" "$nb"
bench_params "$work/long.txt" "$long" "$long" "$nb"

# The four runs side by side (callgrind's counts do not depend on the load).
pids=()
for sampler in ordinary mixing; do
  flag=()
  [ "$sampler" = mixing ] && flag=(--mixing)
  for run in short long; do
    (valgrind --tool=callgrind --callgrind-out-file="$work/$sampler-$run.cg" \
       "$work/build/layergroup-chains" --chains 1 --jobs 1 --checkpoint 0 --seed "$seed" \
       --out "$work/$sampler-$run" "${flag[@]}" "$work/table.tsv" "$work/$run.txt" \
       >"$work/$sampler-$run.log" 2>&1) &
    pids+=($!)
  done
done
failed=0
for p in "${pids[@]}"; do wait "$p" || failed=1; done
[ "$failed" -eq 0 ] || { bench_say "a run failed (logs in $work)"; trap - EXIT; exit 1; }

count() { awk '/^(summary|totals):/ { print $2; exit }' "$work/$1.cg"; }
per() { awk -v a="$(count "$1-long")" -v b="$(count "$1-short")" -v n="$(( 4 * sweeps ))" 'BEGIN { printf "%.4g", (a - b) / n }'; }
o=$(per ordinary)
m=$(per mixing)
echo "table $size ($(head -n 1 "$work/table.tsv" | awk -F'\t' '{ print NF - 1 }') IPs), nb $nb, seed $seed: instructions a sweep over sweeps $(( 2 * short + 1 ))-$(( 2 * long ))"
printf '%-10s %14s\n' ordinary "$o" --mixing "$m"
awk -v o="$o" -v m="$m" 'BEGIN { printf "ratio      %13.2fx\n", m / o }'
