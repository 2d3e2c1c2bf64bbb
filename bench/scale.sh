#!/usr/bin/env bash
# Screens of thousands of baits: this tree against the build before on the
# tables of bench/make_table.py sizes 24m, 45m and bioplex (24 M, 45 M and
# 150 M counts). For each table, side by side with the build before:
#   1. whole runs of layergroup (bench.py sweeps): the first sweeps against the
#      steady ones, writing time, peak memory, output size, identical bytes;
#   2. layergroup-sweeps with each thread count: steady and first sweeps.
# See bench/README.md. Exit status: 0 fine and identical, 1 a run failed or
# outputs differ, 2 bad options or a failed build.
set -euo pipefail

usage() {
  cat <<'EOF'
usage: bench/scale.sh [options]
  --ref REV        the build before (default: the commit before the work on
                   large screens, named in this script)
  --sizes LIST     some of 24m,45m,bioplex (default: all three)
  --threads LIST   thread counts for layergroup-sweeps (default 1,2,4,8)
  --first N        the first sweeps, timed apart (default 10)
  --steady N       steady sweeps after them in the whole runs (default 6)
  --repeat N       runs of each build, in turn (default 1 for the whole runs of
                   bioplex, whose outputs take 15 GB each; --repeat for the rest
                   and for every thread count; default 3)
  --no-runs        leave out the whole runs (no output written)
  --no-threads     leave out the thread counts
  --work DIR       folder for the tables and runs (default: a new temporary
                   folder, removed at the end; tables in DIR are taken again)
  --keep           keep the work folder
  -h, --help       this text
EOF
}

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
# shellcheck source=bench/lib.sh
. "$here/lib.sh"

# The commit before the within-chain threads and the checked stand-ins of
# large screens: what "before" means in bench/README.md's figures.
ref=ea04497
sizes=24m,45m,bioplex
threads=1,2,4,8
first=10
steady=6
repeat=3
runs=1
thread_runs=1
work=
keep=0
while [ $# -gt 0 ]; do
  case $1 in
    --ref) [ $# -ge 2 ] || bench_die "--ref needs a revision"; ref=$2; shift 2 ;;
    --sizes) [ $# -ge 2 ] || bench_die "--sizes needs a list"; sizes=$2; shift 2 ;;
    --threads) [ $# -ge 2 ] || bench_die "--threads needs a list"; threads=$2; shift 2 ;;
    --first|--steady|--repeat)
      [ $# -ge 2 ] || bench_die "$1 needs a number"
      case $2 in ''|*[!0-9]*|0) bench_die "$1 takes a positive integer" ;; esac
      case $1 in --first) first=$2 ;; --steady) steady=$2 ;; --repeat) repeat=$2 ;; esac
      shift 2 ;;
    --no-runs) runs=0; shift ;;
    --no-threads) thread_runs=0; shift ;;
    --work) [ $# -ge 2 ] || bench_die "--work needs a folder"; work=$2; shift 2 ;;
    --keep) keep=1; shift ;;
    -h|--help) usage; exit 0 ;;
    *) usage >&2; bench_die "unknown option '$1'" ;;
  esac
done
IFS=, read -r -a list <<<"$sizes"
[ ${#list[@]} -gt 0 ] || bench_die "--sizes needs at least one of 24m, 45m, bioplex"
for s in "${list[@]}"; do
  case $s in 24m|45m|bioplex) ;; *) bench_die "unknown size '$s' (24m, 45m, bioplex)" ;; esac
done
[[ $threads =~ ^[1-9][0-9]*(,[1-9][0-9]*)*$ ]] || bench_die "--threads takes counts like 1,2,4,8"
sha=$(git -C "$root" rev-parse --verify -q "$ref^{commit}") || bench_die "no such revision: $ref"

bench_need_tools "$root"
tmp=$(mktemp -d "${TMPDIR:-/tmp}/layergroup-scale.XXXXXX")
ref_tree=
cleanup() {
  if [ -n "$ref_tree" ] && [ -d "$ref_tree" ]; then
    git -C "$root" worktree remove --force "$ref_tree" >/dev/null 2>&1 || true
  fi
  if [ "$keep" -eq 1 ]; then bench_say "kept $tmp"; else rm -rf "$tmp"; fi
}
trap cleanup EXIT
[ -n "$work" ] || work=$tmp/work
mkdir -p "$work/tables"

# This tree, and the build before: its layergroup, and layergroup-sweeps of
# this tree built against its core library (the program's interface to the
# sampler has not changed), kept per commit in bench/build-ref/.
bench_say "building this tree"
bench_build "$root" "$here/build-current"
bench_build "$root" "$here/build-current" bench/layergroup-sweeps
cur_label="$(bench_tree_label "$root")"
ref_dir=$here/build-ref/$sha
if [ ! -x "$ref_dir/layergroup" ] || [ ! -x "$ref_dir/layergroup-sweeps" ]; then
  bench_say "building the build before, $ref ($(git -C "$root" rev-parse --short "$sha"))"
  ref_tree=$tmp/reference-src
  git -C "$root" worktree add --detach "$ref_tree" "$sha" >/dev/null 2>&1 || bench_die "git worktree add of $sha failed"
  bench_build "$ref_tree" "$tmp/reference-build"
  mkdir -p "$ref_dir"
  # shellcheck disable=SC2046
  c++ -O2 -std=c++17 -Wall -ffp-contract=off -I"$ref_tree/src" -I"$tmp/reference-build/generated" \
    -o "$ref_dir/layergroup-sweeps" "$here/sweeps.cpp" "$tmp/reference-build/liblayergroup_core.a" \
    $(pkg-config --libs gsl) -pthread >"$tmp/sweeps-ref.log" 2>&1 ||
    { cat "$tmp/sweeps-ref.log" >&2; bench_die "layergroup-sweeps against the build before failed to build"; }
  cp "$tmp/reference-build/layergroup" "$ref_dir/layergroup"
  git -C "$root" worktree remove --force "$ref_tree" >/dev/null 2>&1 || true
  ref_tree=
fi
ref_label="$(git -C "$root" log -1 --format="%h %s" "$sha" | cut -c1-80)"
marks_lib=$(bench_build_marks "$here/build-current")
[ -n "$marks_lib" ] || bench_die "the sweep marks (bench/marks.c) are needed to split the first sweeps from the rest"

echo "machine: $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ //'), $(nproc) cores, $(free -g | awk '/^Mem/ {print $2}') GiB"
echo "current: $cur_label"
echo "before:  $ref_label"
status=0
for s in "${list[@]}"; do
  table=$work/tables/$s.tsv
  if [ ! -s "$table" ]; then
    bench_say "writing the $s table"
    python3 "$here/make_table.py" "$s" -o "$table.tmp" && mv "$table.tmp" "$table"
  fi
  echo
  echo "=== $s: $(head -1 "$table" | tr '\t' '\n' | tail -n +2 | wc -l) IPs, $(($(wc -l <"$table") - 1)) preys; load: $(cut -d' ' -f1-3 /proc/loadavg)"
  if [ "$runs" -eq 1 ]; then
    n=$repeat
    [ "$s" = bioplex ] && n=1
    avail=$(df -Pk "$work" | awk 'NR == 2 {print int($4 / 1048576)}')
    [ "$s" != bioplex ] || [ "$avail" -ge 20 ] || bench_die "the bioplex runs need 20 GB free in $work ($avail GB)"
    python3 "$here/bench.py" sweeps --current "$here/build-current/layergroup" --current-label "$cur_label" \
      --reference "$ref_dir/layergroup" --reference-label "$ref_label" --sizes "$s" \
      --sweeps "$s=$((first + steady))" --steady-after "$first" --sampling 0 --repeat "$n" \
      --tables "$work/tables" --work "$work/runs" --digest --marks "$marks_lib" || status=1
    echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
  fi
  if [ "$thread_runs" -eq 1 ]; then
    for build in before current; do
      bin=$ref_dir/layergroup-sweeps
      [ "$build" = current ] && bin=$here/build-current/bench/layergroup-sweeps
      echo
      echo "$build, threads $threads (layergroup-sweeps --first $first --warm 20 --sweeps 4 --repeat $repeat):"
      /usr/bin/time -f "peak memory %M KiB" -o "$tmp/time.txt" \
        "$bin" "$table" --threads "$threads" --first "$first" --warm 20 --sweeps 4 --repeat "$repeat" || status=1
      cat "$tmp/time.txt"
      echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
    done
  fi
done
exit "$status"
