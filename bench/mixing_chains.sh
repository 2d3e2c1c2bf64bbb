#!/usr/bin/env bash
# What --mixing (warm start and split-merge moves of bait clusters) changes in
# layergroup-chains, on tables with planted bait groups: agreement of the
# chains (split R-hat, ARI between their best groupings), recovery of the
# planted groups, the planted grouping's own log posterior beside the pooled
# best, and the cost of a sweep. See bench/README.md.
# Exit status: 0 fine, 1 a run failed, 2 bad options or a failed build.
set -euo pipefail

usage() {
  cat <<'USAGE'
usage: bench/mixing_chains.sh [options]
  --tables LIST  some of g30 (30 baits in 5 groups, 800 preys) and g150 (150 baits
                 in 10 groups, 5,000 preys); default g30,g150
  --burn N       burn-in sweeps (default 200)
  --iter N       sampling sweeps (default 300)
  --chains N     chains per run (default 8, at most the processors)
  --nb N         bait clusters of the model (default 15)
  --work DIR     folder for tables and runs (default: a temporary folder, removed at the end)
  --keep         keep the work folder
  -h, --help     this text
USAGE
}

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
# shellcheck source=bench/lib.sh
. "$here/lib.sh"

cores=$(nproc)
tables=g30,g150
burn=200
iter=300
n=$(( cores < 8 ? cores : 8 ))
nb=15
work=
keep=0
while [ $# -gt 0 ]; do
  case $1 in
    --tables) [ $# -ge 2 ] || bench_die "--tables needs a list"; tables=$2; shift 2 ;;
    --burn) [ $# -ge 2 ] || bench_die "--burn needs a number"; burn=$2; shift 2 ;;
    --iter) [ $# -ge 2 ] || bench_die "--iter needs a number"; iter=$2; shift 2 ;;
    --chains) [ $# -ge 2 ] || bench_die "--chains needs a number"; n=$2; shift 2 ;;
    --nb) [ $# -ge 2 ] || bench_die "--nb needs a number"; nb=$2; shift 2 ;;
    --work) [ $# -ge 2 ] || bench_die "--work needs a folder"; work=$2; shift 2 ;;
    --keep) keep=1; shift ;;
    -h|--help) usage; exit 0 ;;
    *) usage >&2; bench_die "unknown option '$1'" ;;
  esac
done
for v in "$burn" "$iter" "$n" "$nb"; do
  case $v in ''|*[!0-9]*) bench_die "--burn, --iter, --chains and --nb take whole numbers" ;; esac
done
[ "$iter" -ge 4 ] || bench_die "--iter must be at least 4 (split R-hat needs sampling sweeps)"
[ "$n" -ge 2 ] || bench_die "--chains must be at least 2"
for t in ${tables//,/ }; do case $t in g30|g150) ;; *) bench_die "unknown table '$t'" ;; esac; done

bench_need_tools "$root"
[ -x /usr/bin/time ] || bench_die "GNU time (/usr/bin/time) is needed"
if [ -z "$work" ]; then
  work=$(mktemp -d "${TMPDIR:-/tmp}/layergroup-mixing-bench-XXXXXX")
  [ "$keep" -eq 1 ] || trap 'rm -rf "$work"' EXIT
fi
mkdir -p "$work"

build="$work/build"
bench_build "$root" "$build"
cmake --build "$build" -j"$cores" --target layergroup-chains planted_score >"$build/build-chains.log" 2>&1 ||
  { tail -n 30 "$build/build-chains.log" >&2; bench_die "build of layergroup-chains failed"; }

params="$work/params.txt"
bench_params "$params" "$burn" "$iter" "$nb"

# run NAME TABLE CHAINS [--mixing]: layergroup-chains into $work/NAME under
# GNU time; prints "wall_s cpu_s".
run() {
  local name=$1 table=$2 chains=$3 dir="$work/$1"
  shift 3
  rm -rf "$dir"
  mkdir -p "$dir"
  if ! /usr/bin/time -f '%e %U %S' -o "$dir/time.txt" "$build/layergroup-chains" --chains "$chains" --jobs "$n" \
       --seed 1 --out "$dir/chains" "$@" "$table" "$params" >"$dir/stdout" 2>"$dir/stderr"; then
    tail -n 20 "$dir/stderr" >&2
    echo "bench: layergroup-chains failed (files in $dir)" >&2
    exit 1
  fi
  awk '{ printf "%.1f %.1f\n", $1, $2 + $3 }' "$dir/time.txt"
}

sweeps=$(( burn + iter ))
bench_say "$n chains of $burn + $iter sweeps each, np 20, nb $nb, on $cores processors"
for t in ${tables//,/ }; do
  case $t in
    g30) dims="--baits 30 --ips 60 --preys 800 --groups 5" ;;
    g150) dims="--baits 150 --ips 300 --preys 5000 --groups 10" ;;
  esac
  # shellcheck disable=SC2086
  python3 "$here/make_table.py" $dims --truth "$work/$t.truth" -o "$work/$t.tsv"
  read -r w0 c0 < <(run "$t-ordinary" "$work/$t.tsv" "$n")
  read -r w1 c1 < <(run "$t-mixing" "$work/$t.tsv" "$n" --mixing)
  # The ordinary sampler given the same CPU time as more chains.
  more=$(awk -v a="$c1" -v b="$c0" -v n="$n" 'BEGIN { k = int(n * a / b + 0.5); print (k > n ? k : n) }')
  read -r w2 c2 < <(run "$t-ordinary-more" "$work/$t.tsv" "$more")
  echo "== $t: $n chains, $burn + $iter sweeps"
  printf '%-34s %8s %8s %12s\n' run "wall s" "CPU s" "CPU s/sweep"
  printf '%-34s %8s %8s %12.4f\n' "ordinary, $n chains" "$w0" "$c0" "$(awk -v c="$c0" -v k="$n" -v s="$sweeps" 'BEGIN { print c / (k * s) }')"
  printf '%-34s %8s %8s %12.4f\n' "--mixing, $n chains" "$w1" "$c1" "$(awk -v c="$c1" -v k="$n" -v s="$sweeps" 'BEGIN { print c / (k * s) }')"
  printf '%-34s %8s %8s %12.4f\n' "ordinary, $more chains (same CPU)" "$w2" "$c2" "$(awk -v c="$c2" -v k="$more" -v s="$sweeps" 'BEGIN { print c / (k * s) }')"
  # A refinement of the planted groups into the nb clusters: group g split
  # round-robin into nb // G parts, one more for the first nb % G groups.
  python3 - "$work/$t.truth" "$work/$t.refined" "$nb" <<'PY'
import sys
rows = [l.split() for l in open(sys.argv[1]) if l.strip()]
nb = int(sys.argv[3])
groups = sorted({g for _, g in rows}, key=int)
parts = [nb // len(groups) + (k < nb % len(groups)) for k in range(len(groups))]
first = [sum(parts[:k]) for k in range(len(groups))]
seen = {}
label = []
for b, g in rows:
    k = groups.index(g)
    seen[g] = seen.get(g, 0) + 1
    label.append(first[k] + seen[g] % parts[k] + 1)
with open(sys.argv[2], "w") as f:
    f.write("logLik\t" + "\t".join(b for b, _ in rows) + "\n0\t" + "\t".join(map(str, label)) + "\n")
PY
  echo "  planted groups against their refinement into $nb clusters, both held by $burn sweeps of the prey level:"
  echo "  $("$build/bench/planted_score" "$work/$t.tsv" "$params" "$work/$t.truth" "$burn" 1 "$work/$t.refined")"
  for r in ordinary mixing ordinary-more; do
    dir="$work/$t-$r/chains"
    echo "$r: $(python3 "$here/mixing_eval.py" "$dir" "$work/$t.truth")"
    grep -h '^mixing' "$dir"/chain-*/log | sort | uniq -c | sed 's/^/  /' | head -n 4 || true
    echo "  planted grouping and the pooled best, each held by $burn sweeps of the prey level, and both scored at" \
         "either's last pi, omega (rows summed out; model: pi once per bait, once: pi once per cluster):"
    echo "  $("$build/bench/planted_score" "$work/$t.tsv" "$params" "$work/$t.truth" "$burn" 1 "$dir/Clusters")"
  done
done
