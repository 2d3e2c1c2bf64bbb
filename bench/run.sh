#!/usr/bin/env bash
# Sampler benchmark: builds this tree and a reference revision, runs both on
# the synthetic tables with the same seed, prints seconds per sweep, peak
# memory and the ratio, and checks that both wrote the same bytes.
# See bench/README.md. Exit status: 0 all runs fine and identical,
# 1 a run failed or outputs differ, 2 bad options or a failed build.
set -euo pipefail

usage() {
  cat <<'EOF'
usage: bench/run.sh [options]
  --ref REV         reference revision to build (default: the plain build, the
                    commit named in bench/baseline-commit)
  --no-reference    time this tree only (no ratio, no comparison)
  --sizes LIST      comma-separated, of small,medium,large (default: all three)
  --sweeps LIST     SIZE=N,... sweeps per size, half burn-in and half sampling
                    (default: small=1000,medium=50,large=26)
  --seed N          GSL_RNG_SEED (default 11)
  --rng TYPE        GSL_RNG_TYPE (default mt19937)
  --repeat N        runs of each program per size; the median is shown (default 1)
  --steady-after N  time the first N sweeps apart from the rest (default 20)
  --work DIR        folder for tables and runs (default: a new temporary folder,
                    removed at the end)
  --keep            keep the work folder and every run's files
  --read            also time reading, damping and grouping (bench/read_bench.sh)
  -h, --help        this text
EOF
}

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
# shellcheck source=bench/lib.sh
. "$here/lib.sh"

# The plain build: the last commit before the speed work, named in the tree so
# that every clone finds it without a tag.
baseline_file=$here/baseline-commit
ref=
ref_given=0
use_ref=1
sizes=small,medium,large
sweeps=small=1000,medium=50,large=26
steady_after=20
seed=11
rng=mt19937
repeat=1
work=
keep=0
read_too=0
while [ $# -gt 0 ]; do
  bench_timing_option "$@"
  if [ "$bench_took" -gt 0 ]; then shift "$bench_took"; continue; fi
  case $1 in
    --ref) [ $# -ge 2 ] || bench_die "--ref needs a revision"; ref=$2; ref_given=1; shift 2 ;;
    --no-reference) use_ref=0; shift ;;
    --read) read_too=1; shift ;;
    -h|--help) usage; exit 0 ;;
    *) usage >&2; bench_die "unknown option '$1'" ;;
  esac
done
bench_check_timing_options
IFS=, read -r -a list <<<"$sizes"
[ ${#list[@]} -gt 0 ] || bench_die "--sizes needs at least one of small, medium, large"
for s in "${list[@]}"; do
  case $s in small|medium|large) ;; *) bench_die "unknown size '$s' (small, medium, large)" ;; esac
done
IFS=, read -r -a list <<<"$sweeps"
for s in "${list[@]}"; do
  [[ $s =~ ^(small|medium|large)=[1-9][0-9]*$ ]] || bench_die "--sweeps takes SIZE=N,... with N >= 1, not '$s'"
done

# The reference revision, resolved before anything is built.
if [ "$use_ref" -eq 1 ]; then
  if [ "$ref_given" -eq 0 ]; then
    [ -r "$baseline_file" ] || bench_die "no $baseline_file to name the plain build; give --ref REV"
    ref=$(tr -d ' \t\r\n' <"$baseline_file")
  fi
  sha=$(git -C "$root" rev-parse --verify -q "$ref^{commit}") ||
    bench_die "no such revision: $ref (a shallow clone lacks the plain build: fetch the whole history)"
  [ "$ref_given" -eq 1 ] || ref="plain build"
fi

bench_need_tools "$root"

tmp=$(mktemp -d "${TMPDIR:-/tmp}/layergroup-bench.XXXXXX")
ref_tree=
cleanup() {
  if [ -n "$ref_tree" ] && [ -d "$ref_tree" ]; then
    git -C "$root" worktree remove --force "$ref_tree" >/dev/null 2>&1 || true
  fi
  if [ "$keep" -eq 1 ]; then
    bench_say "kept $tmp"
  else
    rm -rf "$tmp"
  fi
}
trap cleanup EXIT
[ -n "$work" ] || work=$tmp/work
mkdir -p "$work"

# This tree, as it is (uncommitted changes included).
bench_say "building this tree"
bench_build "$root" "$here/build-current"
cur_label="$(bench_tree_label "$root")"

# The reference: a revision checked out in a temporary worktree and built
# there. Its binary is kept per commit in bench/build-ref/, so a second run
# does not build it again.
ref_args=()
if [ "$use_ref" -eq 1 ]; then
  ref_bin=$here/build-ref/$sha/layergroup
  if [ ! -x "$ref_bin" ]; then
    bench_say "building the reference $ref ($(git -C "$root" rev-parse --short "$sha"))"
    ref_tree=$tmp/reference-src
    git -C "$root" worktree add --detach "$ref_tree" "$sha" >/dev/null 2>&1 ||
      bench_die "git worktree add of $sha failed"
    bench_build "$ref_tree" "$tmp/reference-build"
    mkdir -p "$(dirname "$ref_bin")"
    cp "$tmp/reference-build/layergroup" "$ref_bin.tmp" && mv "$ref_bin.tmp" "$ref_bin"
    git -C "$root" worktree remove --force "$ref_tree" >/dev/null 2>&1 || true
    ref_tree=
  fi
  ref_label="$ref at $(git -C "$root" log -1 --format='%h %s' "$sha")"
  ref_args=(--reference "$ref_bin" --reference-label "$ref_label")
fi

# --- Steady state ---------------------------------------------------------
# Both programs run unchanged with the sweep-mark shim preloaded, which
# timestamps a call made the same number of times in every sweep (see
# bench/marks.c); bench.py splits the sampling time at sweep steady_after.
marks_args=()
marks_lib=$(bench_build_marks "$here/build-current")
[ -n "$marks_lib" ] && marks_args=(--marks "$marks_lib" --steady-after "$steady_after")
# ---------------------------------------------------------------------------

keep_args=()
[ "$keep" -eq 1 ] && keep_args=(--keep)
status=0
python3 "$here/bench.py" sweeps --current "$here/build-current/layergroup" --current-label "$cur_label" \
  "${ref_args[@]}" --sizes "$sizes" --sweeps "$sweeps" --seed "$seed" --rng "$rng" \
  --repeat "$repeat" --work "$work" "${keep_args[@]}" "${marks_args[@]}" || status=$?
[ "$status" -le 1 ] || exit "$status"

if [ "$read_too" -eq 1 ]; then
  echo
  python3 "$here/bench.py" read --current "$here/build-current/layergroup" --current-label "$cur_label" \
    --seed "$seed" --rng "$rng" --work "$work" "${keep_args[@]}" || status=$?
fi
exit "$status"
