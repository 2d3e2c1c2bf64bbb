#!/usr/bin/env bash
# What the runs write and the memory they peak at, on the tables of
# bench/make_table.py sizes 24m and bioplex (24 M and 150 M counts), this
# tree against the build before the work on writing results once:
#   1. layergroup itself (one run, the measure of "one run's bytes");
#   2. layergroup-chains --chains 1, ordinary and with --lean;
#   3. layergroup-chains --chains 8 --jobs 8 --lean, and ordinary (both
#      builds) where the disk holds their nine copies of the result files
#      (24m, or every size with --eight-ordinary).
# Every run is 2 burn-in and 2 sampling sweeps (np 20, nb 15); each output is
# hashed and removed before the next run starts. Identical outputs are said
# as such: layergroup against the build before, and every pooled file of a
# --lean pooling against the ordinary pooling of the same chains (pair_sums,
# which a --lean pooling leaves to the chains, and pool-record, which names
# the chains' records, aside). See bench/README.md. Exit status: 0 fine and
# identical, 1 a run failed or outputs differ, 2 bad options or a failed build.
set -euo pipefail

usage() {
  cat <<'EOF'
usage: bench/lean.sh [options]
  --ref REV          the build before (default: the commit before --lean)
  --sizes LIST       some of 24m,bioplex (default: both)
  --eight-ordinary   also run eight ordinary chains on every size (bioplex:
                     about 140 GB of output; by default only on 24m)
  --work DIR         folder for the tables and runs (default: a new temporary
                     folder, removed at the end; tables in DIR are taken again)
  -h, --help         this text
EOF
}

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
# shellcheck source=bench/lib.sh
. "$here/lib.sh"

ref=6213cb3
sizes=24m,bioplex
eight_ordinary=0
work=
while [ $# -gt 0 ]; do
  case $1 in
    --ref) [ $# -ge 2 ] || bench_die "--ref needs a revision"; ref=$2; shift 2 ;;
    --sizes) [ $# -ge 2 ] || bench_die "--sizes needs a list"; sizes=$2; shift 2 ;;
    --eight-ordinary) eight_ordinary=1; shift ;;
    --work) [ $# -ge 2 ] || bench_die "--work needs a folder"; work=$2; shift 2 ;;
    -h|--help) usage; exit 0 ;;
    *) usage >&2; bench_die "unknown option '$1'" ;;
  esac
done
IFS=, read -r -a list <<<"$sizes"
[ ${#list[@]} -gt 0 ] || bench_die "--sizes needs at least one of 24m, bioplex"
for s in "${list[@]}"; do
  case $s in 24m|bioplex) ;; *) bench_die "unknown size '$s' (24m, bioplex)" ;; esac
done
sha=$(git -C "$root" rev-parse --verify -q "$ref^{commit}") || bench_die "no such revision: $ref"

bench_need_tools "$root"
tmp=$(mktemp -d "${TMPDIR:-/tmp}/layergroup-lean.XXXXXX")
ref_tree=
cleanup() {
  if [ -n "$ref_tree" ] && [ -d "$ref_tree" ]; then
    git -C "$root" worktree remove --force "$ref_tree" >/dev/null 2>&1 || true
  fi
  rm -rf "$tmp"
}
trap cleanup EXIT
[ -n "$work" ] || work=$tmp/work
mkdir -p "$work/tables" "$work/runs"

bench_say "building this tree"
bench_build "$root" "$here/build-current"
bench_build "$root" "$here/build-current" layergroup-chains
cur=$here/build-current
ref_dir=$here/build-ref/$sha-chains
if [ ! -x "$ref_dir/layergroup" ] || [ ! -x "$ref_dir/layergroup-chains" ]; then
  bench_say "building the build before, $ref"
  ref_tree=$tmp/reference-src
  git -C "$root" worktree add --detach "$ref_tree" "$sha" >/dev/null 2>&1 || bench_die "git worktree add of $sha failed"
  bench_build "$ref_tree" "$tmp/reference-build"
  bench_build "$ref_tree" "$tmp/reference-build" layergroup-chains
  mkdir -p "$ref_dir"
  cp "$tmp/reference-build/layergroup" "$tmp/reference-build/layergroup-chains" "$ref_dir/"
  git -C "$root" worktree remove --force "$ref_tree" >/dev/null 2>&1 || true
  ref_tree=
fi
bench_params "$work/params.txt" 2 2

# The SHA-256 of every file below DIR but the ones named (find -name patterns
# of paths below DIR), one line each, sorted by path.
digests() {
  local dir=$1
  shift
  (cd "$dir" && find . -type f ! -name run-command.txt "$@" -print0 | sort -z | xargs -0 -r sha256sum)
}

# measure LABEL OUT COMMAND...: runs the command (its output folder OUT),
# prints the peak memory, the time and the bytes written, and leaves the
# digests of OUT's pooled files (chain folders aside) in $tmp/LABEL.sha;
# then removes OUT.
status=0
measure() {
  local label=$1 out=$2
  shift 2
  rm -rf "$out"
  if ! /usr/bin/time -f "%M %e %U" -o "$tmp/time.txt" "$@" >"$tmp/run.out" 2>"$tmp/run.err"; then
    tail -n 5 "$tmp/run.err" >&2
    echo "$label: FAILED"
    status=1
    return
  fi
  read -r kib secs user <"$tmp/time.txt"
  local bytes chains
  bytes=$(du -sb "$out" | cut -f1)
  chains=0
  for c in "$out"/chain-*; do [ -d "$c" ] && chains=$((chains + $(du -sb "$c" | cut -f1))); done
  digests "$out" ! -path './chain-*' ! -name pool-record ! -name pair_sums ! -name log >"$tmp/$label.sha"
  printf '%-34s %9.2f GiB %8.1f s %8.1f s user %15s bytes (chain folders %s)\n' "$label" \
    "$(awk -v k="$kib" 'BEGIN {print k / 1048576}')" "$secs" "$user" "$bytes" "$chains"
  echo "$bytes" >"$tmp/$label.bytes"
  rm -rf "$out"
}

same() {
  if cmp -s "$tmp/$1.sha" "$tmp/$2.sha"; then echo "  $1 and $2: identical"; else echo "  $1 and $2: DIFFER"; status=1; fi
}

echo "machine: $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ //'), $(nproc) cores, $(free -g | awk '/^Mem/ {print $2}') GiB"
echo "current: $(bench_tree_label "$root")"
echo "before:  $(git -C "$root" log -1 --format="%h %s" "$sha" | cut -c1-80)"
for s in "${list[@]}"; do
  table=$work/tables/$s.tsv
  if [ ! -s "$table" ]; then
    bench_say "writing the $s table"
    python3 "$here/make_table.py" "$s" -o "$table.tmp" && mv "$table.tmp" "$table"
  fi
  echo
  echo "=== $s: $(head -1 "$table" | tr '\t' '\n' | tail -n +2 | wc -l) IPs, $(($(wc -l <"$table") - 1)) preys; load: $(cut -d' ' -f1-3 /proc/loadavg)"
  printf '%-34s %13s %10s %15s %15s\n' run "peak memory" "wall" "processor" "written"
  run=$work/runs/out
  for build in before current; do
    dir=$cur
    [ "$build" = before ] && dir=$ref_dir
    measure "layergroup-$build" "$run" env GSL_RNG_SEED=1 sh -c 'mkdir -p "$1" && cd "$1" && exec "$2" "$3" "$4"' sh "$run" \
      "$dir/layergroup" "$table" "$work/params.txt"
    measure "chains-1-$build" "$run" "$dir/layergroup-chains" --chains 1 --checkpoint 0 --out "$run" \
      "$table" "$work/params.txt"
  done
  same layergroup-before layergroup-current
  same chains-1-before chains-1-current
  measure chains-1-lean "$run" "$cur/layergroup-chains" --chains 1 --checkpoint 0 --lean --out "$run" \
    "$table" "$work/params.txt"
  same chains-1-current chains-1-lean
  measure chains-8-lean "$run" "$cur/layergroup-chains" --chains 8 --jobs 8 --checkpoint 0 --lean --out "$run" \
    "$table" "$work/params.txt"
  if [ "$s" = 24m ] || [ "$eight_ordinary" -eq 1 ]; then
    for build in before current; do
      dir=$cur
      [ "$build" = before ] && dir=$ref_dir
      measure "chains-8-$build" "$run" "$dir/layergroup-chains" --chains 8 --jobs 8 --checkpoint 0 --out "$run" \
        "$table" "$work/params.txt"
    done
    same chains-8-before chains-8-current
    same chains-8-current chains-8-lean
  fi
  one=$(cat "$tmp/layergroup-current.bytes")
  for label in chains-1-current chains-8-before chains-8-current chains-8-lean; do
    [ -f "$tmp/$label.bytes" ] || continue
    echo "  $label writes $(awk -v b="$(cat "$tmp/$label.bytes")" -v o="$one" 'BEGIN {printf "%.3f", b / o}') times one run of layergroup"
  done
  rm -f "$tmp"/*.bytes
done
exit "$status"
