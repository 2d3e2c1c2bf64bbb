#!/usr/bin/env bash
# What P(enriched) of pairs.tsv is worth, and what nb and np do, measured:
#   - on the synthetic tables with planted bait groups of make_table.py
#     (g30: 30 baits in 5 groups, 60 IPs, 800 preys; g150: 150 baits in 10
#     groups, 300 IPs, 5,000 preys), the area under the ROC curve of
#     P(enriched) for telling the planted pairs from the others, with the raw
#     count's beside it;
#   - on the shared TIP49 table, for the INO80 and SRCAP baits, how many known
#     subunits are among the 15 preys of highest P(enriched) and of highest raw
#     count, at several nb and np (the lists themselves with --lists);
#   - on TIP49 and CompPASS, at several nb, the wall time, peak memory, the
#     bait clusters of the consensus and of the best state, and the verdict;
#   - with --parts rules, both measures under other definitions of a prey's
#     background level (bench/background_rules.cpp).
# Each run is 8 chains of layergroup-chains. See bench/README.md.
# Exit status: 0 fine, 1 a run failed, 2 bad options or a failed build.
set -euo pipefail

usage() {
  cat <<'USAGE'
usage: bench/pairs_eval.sh [options]
  --parts LIST   some of planted, tip49, comppass, rules (default the first three)
  --burn N       burn-in sweeps of the TIP49 and CompPASS runs (default 1000)
  --iter N       their sampling sweeps (default 2000)
  --lists        print the top-15 lists of the INO80 and SRCAP baits for every TIP49 setting
  --data DIR     folder of tip49.tsv and comppass.tsv (default: $LAYERGROUP_DATA, else examples/)
  --work DIR     folder for tables and runs (default: a temporary folder, removed at the end)
  --keep         keep the work folder
  -h, --help     this text
USAGE
}

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
# shellcheck source=bench/lib.sh
. "$here/lib.sh"

parts=planted,tip49,comppass
burn=1000
iter=2000
lists=0
data=${LAYERGROUP_DATA:-}
work=
keep=0
while [ $# -gt 0 ]; do
  case $1 in
    --parts) [ $# -ge 2 ] || bench_die "--parts needs a list"; parts=$2; shift 2 ;;
    --burn) [ $# -ge 2 ] || bench_die "--burn needs a number"; burn=$2; shift 2 ;;
    --iter) [ $# -ge 2 ] || bench_die "--iter needs a number"; iter=$2; shift 2 ;;
    --lists) lists=1; shift ;;
    --data) [ $# -ge 2 ] || bench_die "--data needs a folder"; data=$2; shift 2 ;;
    --work) [ $# -ge 2 ] || bench_die "--work needs a folder"; work=$2; shift 2 ;;
    --keep) keep=1; shift ;;
    -h|--help) usage; exit 0 ;;
    *) usage >&2; bench_die "unknown option '$1'" ;;
  esac
done
for v in "$burn" "$iter"; do case $v in ''|*[!0-9]*) bench_die "--burn and --iter take whole numbers" ;; esac; done
[ -f "$data/tip49.tsv" ] || data=$root/examples
bench_need_tools "$root"
if [ -z "$work" ]; then
  work=$(mktemp -d "${TMPDIR:-/tmp}/layergroup-pairs-bench-XXXXXX")
  [ "$keep" -eq 1 ] || trap 'rm -rf "$work"' EXIT
fi
mkdir -p "$work"
build="$work/build"
bench_build "$root" "$build"
cmake --build "$build" -j"$(nproc)" --target layergroup-chains background_rules >"$build/build-chains.log" 2>&1 ||
  { tail -n 30 "$build/build-chains.log" >&2; bench_die "build of layergroup-chains failed"; }
chains=$build/layergroup-chains
eval_py="python3 $here/pairs_eval.py"

# run NAME TABLE PARAMS [OPTION]: 8 chains into $work/NAME; prints "wall_s peak_MiB".
run() {
  local dir="$work/$1" more=()
  [ $# -ge 4 ] && more+=("$4")
  rm -rf "$dir"
  if [ -x /usr/bin/time ]; then
    /usr/bin/time -f '%e %M' -o "$dir.time" "$chains" --chains 8 "${more[@]}" --out "$dir" "$2" "$3" >/dev/null 2>"$dir.err" ||
      { cat "$dir.err" >&2; exit 1; }
    awk '{ printf "%.1f s, %.0f MiB", $1, $2 / 1024 }' "$dir.time"
  else
    "$chains" --chains 8 "${more[@]}" --out "$dir" "$2" "$3" >/dev/null 2>"$dir.err" || { cat "$dir.err" >&2; exit 1; }
    echo "(no /usr/bin/time)"
  fi
}

params() {  # params FILE NP NB NBURN NITER
  printf 'np %s\nnb %s\nlambda 0\nnu 100\na 1\nb 1\nalpha 1\nrho 1\ngamma 1\nnburn %s\nniter %s\nminvar 0.5\n' \
    "$2" "$3" "$4" "$5" >"$1"
}

case ",$parts," in *,planted,*)
  echo "== planted groups (np 20, nb 15)"
  for t in g30 g150; do
    case $t in
      g30) shape="--baits 30 --ips 60 --preys 800 --groups 5"; b=200; i=300 ;;
      g150) shape="--baits 150 --ips 300 --preys 5000 --groups 10"; b=100; i=200 ;;
    esac
    # shellcheck disable=SC2086
    python3 "$here/make_table.py" $shape --truth "$work/$t.truth" --levels "$work/$t.levels" -o "$work/$t.tsv"
    params "$work/$t.txt" 20 15 "$b" "$i"
    took=$(run "$t" "$work/$t.tsv" "$work/$t.txt")
    echo "$t ($b + $i sweeps, $took): $($eval_py auc "$work/$t/pairs.tsv" "$work/$t.truth" "$work/$t.levels" "$work/$t.tsv")"
  done
esac

case ",$parts," in *,tip49,*)
  echo "== TIP49 ($burn + $iter sweeps)"
  for s in "10 5" "10 10" "10 20" "10 27" "5 27" "20 27" "10 27 --mixing"; do
    set -- $s
    name="tip49-np$1-nb$2${3:-}"
    params "$work/$name.txt" "$1" "$2" "$burn" "$iter"
    took=$(run "$name" "$data/tip49.tsv" "$work/$name.txt" ${3:-})
    echo "np $1, nb $2${3:+ $3} ($took): $($eval_py folder "$work/$name")"
    if [ "$lists" -eq 1 ]; then
      $eval_py top "$data/tip49.tsv" "$work/$name/pairs.tsv"
    else
      $eval_py top "$data/tip49.tsv" "$work/$name/pairs.tsv" | grep -E "^  (INO80|SRCAP), all" | sed 's/^ */    /'
    fi
  done
esac

case ",$parts," in *,rules,*)
  echo "== other backgrounds (8 chains each, as layergroup-chains runs them)"
  for t in g30 g150; do
    [ -f "$work/$t.tsv" ] || case $t in
      g30) python3 "$here/make_table.py" --baits 30 --ips 60 --preys 800 --groups 5 --truth "$work/$t.truth" \
             --levels "$work/$t.levels" -o "$work/$t.tsv"; params "$work/$t.txt" 20 15 200 300 ;;
      g150) python3 "$here/make_table.py" --baits 150 --ips 300 --preys 5000 --groups 10 --truth "$work/$t.truth" \
              --levels "$work/$t.levels" -o "$work/$t.tsv"; params "$work/$t.txt" 20 15 100 200 ;;
    esac
    rm -rf "$work/rules-$t"
    "$build/bench/background_rules" "$work/$t.tsv" "$work/$t.txt" 8 "$work/rules-$t"
    for f in "$work/rules-$t"/*.tsv; do
      echo "$t $(basename "$f" .tsv): $($eval_py auc "$f" "$work/$t.truth" "$work/$t.levels" "$work/$t.tsv")"
    done
  done
  for nb in 10 27; do
    params "$work/rules-tip49-$nb.txt" 10 "$nb" "$burn" "$iter"
    rm -rf "$work/rules-tip49-$nb"
    "$build/bench/background_rules" "$data/tip49.tsv" "$work/rules-tip49-$nb.txt" 8 "$work/rules-tip49-$nb"
    for f in "$work/rules-tip49-$nb"/*.tsv; do
      echo "TIP49 np 10, nb $nb, $(basename "$f" .tsv): $($eval_py top "$data/tip49.tsv" "$f" | grep -E "^  (INO80|SRCAP), all" |
        sed 's/.*: \([0-9]*\) known.*by P(enriched), \([0-9]*\) by.*/\1 (raw \2)/' | paste -sd' ' | sed 's/ (raw/ (raw/; s/^/INO80 /; s/) /) SRCAP /')"
    done
  done
esac

case ",$parts," in *,comppass,*)
  if [ -f "$data/comppass.tsv" ]; then
    echo "== CompPASS ($burn + $iter sweeps)"
    for s in "10 10" "10 26"; do
      set -- $s
      name="comppass-np$1-nb$2"
      params "$work/$name.txt" "$1" "$2" "$burn" "$iter"
      took=$(run "$name" "$data/comppass.tsv" "$work/$name.txt")
      echo "np $1, nb $2 ($took): $($eval_py folder "$work/$name")"
    done
  else
    echo "== CompPASS: $data/comppass.tsv is not there; skipped"
  fi
esac
