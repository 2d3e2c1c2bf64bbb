#!/usr/bin/env bash
# What --tempering changes in layergroup-chains, side by side in one run on
# this machine: on each table, untempered --mixing chains, tempered chains,
# untempered --mixing chains given the tempered run's CPU time as more
# chains (and so about its wall time, every core busy), and tempered chains
# of one rung (the cold rung's moves alone, no swaps), and a wider field
# of untempered --mixing chains (--many, default 16). Per run: wall and
# CPU time, the machine's load before it, split R-hat of the log posterior,
# how many chains' best states group the baits as the pooled best, the least
# and median ARI between two chains' best groupings, the best log posterior;
# for tempered runs the communication barrier and the round trips of the
# chains (from their logs). See bench/README.md.
# Exit status: 0 fine, 1 a run failed, 2 bad options or a failed build.
set -euo pipefail

usage() {
  cat <<'USAGE'
usage: bench/tempering.sh [options]
  --tables LIST  some of tip49-10 tip49-15 comppass-10 comppass-15 (the real tables at nb 10
                 and 15) g30-15 g150-15 (bench/make_table.py's planted tables at nb 15);
                 default all of them, in that order
  --data DIR     folder of tip49.tsv and comppass.tsv (default: $LAYERGROUP_DATA)
  --rungs R      rungs of each tempered chain (default 16)
  --chains N     chains of the first two runs and of the one-rung run (default 4)
  --many N       chains of the last run, untempered --mixing chains to compare the best log
                 posterior with (default 16)
  --burn N       burn-in sweeps (default 500)
  --iter N       sampling sweeps (default 1000)
  --work DIR     folder for tables and runs (default: a temporary folder, removed at the end)
  --keep         keep the work folder
  -h, --help     this text
The settings are examples/params.txt with nb, nburn and niter replaced.
USAGE
}

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
# shellcheck source=bench/lib.sh
. "$here/lib.sh"

tables=tip49-10,comppass-10,tip49-15,comppass-15,g30-15,g150-15
data=${LAYERGROUP_DATA:-}
rungs=16
n=4
many=16
burn=500
iter=1000
work=
keep=0
while [ $# -gt 0 ]; do
  case $1 in
    --tables) [ $# -ge 2 ] || bench_die "--tables needs a list"; tables=$2; shift 2 ;;
    --data) [ $# -ge 2 ] || bench_die "--data needs a folder"; data=$2; shift 2 ;;
    --rungs) [ $# -ge 2 ] || bench_die "--rungs needs a number"; rungs=$2; shift 2 ;;
    --chains) [ $# -ge 2 ] || bench_die "--chains needs a number"; n=$2; shift 2 ;;
    --many) [ $# -ge 2 ] || bench_die "--many needs a number"; many=$2; shift 2 ;;
    --burn) [ $# -ge 2 ] || bench_die "--burn needs a number"; burn=$2; shift 2 ;;
    --iter) [ $# -ge 2 ] || bench_die "--iter needs a number"; iter=$2; shift 2 ;;
    --work) [ $# -ge 2 ] || bench_die "--work needs a folder"; work=$2; shift 2 ;;
    --keep) keep=1; shift ;;
    -h|--help) usage; exit 0 ;;
    *) usage >&2; bench_die "unknown option '$1'" ;;
  esac
done
for v in "$rungs" "$n" "$many" "$burn" "$iter"; do
  case $v in ''|*[!0-9]*) bench_die "--rungs, --chains, --many, --burn and --iter take whole numbers" ;; esac
done
[ "$iter" -ge 4 ] || bench_die "--iter must be at least 4 (split R-hat needs sampling sweeps)"
[ "$n" -ge 2 ] || bench_die "--chains must be at least 2"
[ "$many" -ge 2 ] || bench_die "--many must be at least 2"
for t in ${tables//,/ }; do
  case $t in
    tip49-10|tip49-15|comppass-10|comppass-15)
      [ -n "$data" ] && [ -f "$data/${t%-*}.tsv" ] || bench_die "$t needs --data DIR with ${t%-*}.tsv" ;;
    g30-15|g150-15) ;;
    *) bench_die "unknown table '$t'" ;;
  esac
done

bench_need_tools "$root"
[ -x /usr/bin/time ] || bench_die "GNU time (/usr/bin/time) is needed"
if [ -z "$work" ]; then
  work=$(mktemp -d "${TMPDIR:-/tmp}/layergroup-tempering-bench-XXXXXX")
  [ "$keep" -eq 1 ] || trap 'rm -rf "$work"' EXIT
fi
mkdir -p "$work"
build="$work/build"
bench_build "$root" "$build" layergroup-chains
cores=$(nproc)

# run NAME TABLE PARAMS CHAINS OPTIONS...: layergroup-chains into $work/NAME
# on every core, under GNU time; prints "wall_s cpu_s load", load the
# one-minute load average before it.
run() {
  local name=$1 table=$2 params=$3 chains=$4 dir="$work/$1" load
  shift 4
  rm -rf "$dir"
  mkdir -p "$dir"
  load=$(cut -d' ' -f1 /proc/loadavg)
  if ! /usr/bin/time -f '%e %U %S' -o "$dir/time.txt" "$build/layergroup-chains" --chains "$chains" \
       --jobs "$cores" --seed 1 --checkpoint 0 --out "$dir/chains" "$@" "$table" "$params" \
       >"$dir/stdout" 2>"$dir/stderr"; then
    tail -n 20 "$dir/stderr" >&2
    echo "bench: layergroup-chains failed (files in $dir)" >&2
    exit 1
  fi
  awk -v l="$load" '{ printf "%.1f %.1f %s\n", $1, $2 + $3, l }' "$dir/time.txt"
}

# column_of NAME FILE: the field NAME of a table of one header row and one row.
column_of() {
  awk -F'\t' -v k="$1" 'NR == 1 { for (i = 1; i <= NF; i++) if ($i == k) c = i } NR == 2 && c { print $c }' "$2"
}

# measure NAME: the figures of a finished run, as "key=value ..." (mixing_eval.py
# without the chains' cluster counts, convergence.tsv; for tempered chains the
# barriers, round trips and arrivals at the cold rung of their logs).
measure() {
  local dir="$work/$1/chains" agree groupings
  agree=$(column_of chains_agreeing_with_pooled_best "$dir/convergence.tsv")
  groupings=$(column_of distinct_best_groupings "$dir/convergence.tsv")
  echo "$(python3 "$here/mixing_eval.py" "$dir" | sed 's/ best_clusters=[^ ]*//') agreeing=$agree groupings=$groupings $(
    grep -ho 'round trips [0-9]*, arrivals at the cold rung from the hottest [0-9]*\|communication barrier [0-9.]*' \
      "$dir"/chain-*/log 2>/dev/null |
      awk '/round trips/ { t += $3; a += $NF } /barrier/ { b = b (b ? "," : "") $3 }
           END { if (b) printf "barriers=%s round_trips=%d arrivals=%d", b, t, a }')"
}

summary="$work/summary.tsv"
printf 'table\trun\tchains\twall_s\tcpu_s\tload\tfigures\n' >"$summary"
bench_say "$n chains of $burn + $iter sweeps, $rungs rungs a tempered chain, on $cores processors; $(bench_tree_label "$root")"
for t in ${tables//,/ }; do
  nb=${t##*-}
  case $t in
    g30-15) python3 "$here/make_table.py" --baits 30 --ips 60 --preys 800 --groups 5 -o "$work/$t.tsv"
            table="$work/$t.tsv" ;;
    g150-15) python3 "$here/make_table.py" --baits 150 --ips 300 --preys 5000 --groups 10 -o "$work/$t.tsv"
             table="$work/$t.tsv" ;;
    *) table="$data/${t%-*}.tsv" ;;
  esac
  params="$work/$t.params"
  sed -e "s/^nb .*/nb $nb/" -e "s/^nburn .*/nburn $burn/" -e "s/^niter .*/niter $iter/" \
    "$root/examples/params.txt" >"$params"
  read -r wm cm lm < <(run "$t-mixing" "$table" "$params" "$n" --mixing)
  read -r wt ct lt < <(run "$t-tempered" "$table" "$params" "$n" --tempering --rungs "$rungs")
  # The untempered chains given the tempered run's CPU time as more chains.
  more=$(awk -v a="$ct" -v b="$cm" -v n="$n" 'BEGIN { k = int(n * a / b + 0.5); print (k > n ? k : n) }')
  read -r wx cx lx < <(run "$t-mixing-more" "$table" "$params" "$more" --mixing)
  read -r w1 c1 l1 < <(run "$t-one-rung" "$table" "$params" "$n" --tempering --rungs 1)
  read -r wy cy ly < <(run "$t-mixing-many" "$table" "$params" "$many" --mixing)
  echo "== $t: $burn + $iter sweeps, nb $nb"
  printf '%-30s %8s %8s %6s  %s\n' run "wall s" "CPU s" load figures
  for r in "mixing $n $wm $cm $lm" "tempered $n $wt $ct $lt" "mixing-more $more $wx $cx $lx" "one-rung $n $w1 $c1 $l1" \
           "mixing-many $many $wy $cy $ly"; do
    set -- $r
    figures=$(measure "$t-$1")
    printf '%-30s %8s %8s %6s  %s\n' "$1, $2 chains" "$3" "$4" "$5" "$figures"
    printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$t" "$1" "$2" "$3" "$4" "$5" "$figures" >>"$summary"
  done
done
bench_say "summary in $summary"
