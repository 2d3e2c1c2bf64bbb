#!/usr/bin/env bash
# What a sweep of layergroup-chains --mixing costs against an ordinary sweep:
# one chain in one thread with each sampler on the synthetic tables, the
# steady sweeps timed one by one with the sweep-mark shim (bench/marks.c), as
# run.sh times layergroup. See bench/README.md.
# Exit status: 0 fine, 1 a run failed or the marks do not fall evenly on the
# sweeps, 2 bad options or a failed build.
set -euo pipefail

usage() {
  cat <<'EOF'
usage: bench/mixing_cost.sh [options]
  --sizes LIST      comma-separated, of medium,large,g30,g150 (default medium,large;
                    g30 and g150 are the planted-group tables of mixing_chains.sh)
  --sweeps LIST     TABLE=N,... sweeps per chain, half burn-in and half sampling
                    (default medium=100,large=50,g30=100,g150=50)
  --seed N          --seed of the chain (default 11)
  --rng TYPE        GSL_RNG_TYPE (default mt19937)
  --repeat N        runs of each sampler per table, in turn; the median is shown (default 3)
  --steady-after N  time the first N sweeps apart from the rest (default 20)
  --work DIR        folder for tables and runs (default: a new temporary folder,
                    removed at the end)
  --keep            keep the work folder and every run's files
  -h, --help        this text
EOF
}

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
# shellcheck source=bench/lib.sh
. "$here/lib.sh"

sizes=medium,large
sweeps=
seed=11
rng=mt19937
repeat=3
steady_after=20
work=
keep=0
while [ $# -gt 0 ]; do
  bench_timing_option "$@"
  if [ "$bench_took" -gt 0 ]; then shift "$bench_took"; continue; fi
  case $1 in
    -h|--help) usage; exit 0 ;;
    *) usage >&2; bench_die "unknown option '$1'" ;;
  esac
done
bench_check_timing_options
IFS=, read -r -a list <<<"$sizes"
[ ${#list[@]} -gt 0 ] || bench_die "--sizes needs at least one table"
for s in "${list[@]}"; do
  case $s in medium|large|g30|g150) ;; *) bench_die "unknown table '$s' (medium, large, g30, g150)" ;; esac
done
declare -A count=([medium]=100 [large]=50 [g30]=100 [g150]=50)
IFS=, read -r -a list <<<"$sweeps"
for s in "${list[@]}"; do
  [[ $s =~ ^(medium|large|g30|g150)=[1-9][0-9]*$ ]] || bench_die "--sweeps takes TABLE=N,... with N >= 1, not '$s'"
  count[${s%%=*}]=${s#*=}
done
IFS=, read -r -a list <<<"$sizes"
sweeps=
for s in "${list[@]}"; do
  sweeps+="${sweeps:+,}$s=${count[$s]}"
  [ "${count[$s]}" -ge $(( steady_after + 2 )) ] ||
    bench_die "$s: ${count[$s]} sweeps leave no steady sweep after the first $steady_after (at least $(( steady_after + 2 )))"
done

bench_need_tools "$root"
tmp=$(mktemp -d "${TMPDIR:-/tmp}/layergroup-mixing-cost.XXXXXX")
if [ "$keep" -eq 1 ]; then
  trap 'bench_say "kept $tmp"' EXIT
else
  trap 'rm -rf "$tmp"' EXIT
fi
[ -n "$work" ] || work=$tmp/work
mkdir -p "$work"

bench_say "building layergroup-chains from this tree"
bench_build "$root" "$here/build-current" layergroup-chains
marks_lib=$(bench_build_marks "$here/build-current")
[ -n "$marks_lib" ] || bench_die "the sweep marks are the measurement: a C compiler is needed for bench/marks.c"

keep_args=()
[ "$keep" -eq 1 ] && keep_args=(--keep)
python3 "$here/bench.py" mixing --current "$here/build-current/layergroup-chains" \
  --current-label "$(bench_tree_label "$root")" --sizes "$sizes" --sweeps "$sweeps" --seed "$seed" --rng "$rng" \
  --repeat "$repeat" --steady-after "$steady_after" --work "$work" --marks "$marks_lib" "${keep_args[@]}"
