#!/usr/bin/env bash
# The floor of a sweep on the medium and large synthetic tables: builds this
# tree's bench/layergroup-floor and runs it on each. See bench/README.md.
set -euo pipefail

usage() {
  cat <<'USAGE'
usage: bench/floor.sh [--sizes LIST] [--repeat N] [--warm N] [--threads LIST]
  --sizes LIST    some of small,medium,large (default: medium,large)
  --repeat N      timings of each kernel; the median is shown (default 7)
  --warm N        sweeps before the state is taken (default 20)
  --threads LIST  thread counts whole sweeps are timed with (default 1,2,4,8)
USAGE
}

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
# shellcheck source=bench/lib.sh
. "$here/lib.sh"

sizes=medium,large
extra=()
while [ $# -gt 0 ]; do
  case $1 in
    --sizes) [ $# -ge 2 ] || bench_die "--sizes needs a list"; sizes=$2; shift 2 ;;
    --repeat|--warm)
      [ $# -ge 2 ] || bench_die "$1 needs a number"
      case $2 in ''|*[!0-9]*) bench_die "$1 takes a non-negative integer" ;; esac
      extra+=("$1" "$2"); shift 2 ;;
    --threads)
      [[ $# -ge 2 && $2 =~ ^[1-9][0-9]*(,[1-9][0-9]*)*$ ]] || bench_die "--threads takes counts like 1,2,4,8"
      extra+=("$1" "$2"); shift 2 ;;
    -h|--help) usage; exit 0 ;;
    *) usage >&2; bench_die "unknown option '$1'" ;;
  esac
done
IFS=, read -r -a list <<<"$sizes"
for s in "${list[@]}"; do
  case $s in small|medium|large) ;; *) bench_die "unknown size '$s' (small, medium, large)" ;; esac
done

bench_need_tools "$root"
tmp=$(mktemp -d "${TMPDIR:-/tmp}/layergroup-floor.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
bench_say "building this tree's layergroup-floor"
bench_build "$root" "$here/build-current" bench/layergroup-floor
echo "machine: $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ //'), $(nproc) cores"
echo "program: $(bench_tree_label "$root")"
for s in "${list[@]}"; do
  python3 "$here/make_table.py" "$s" -o "$tmp/$s.tsv"
  echo
  "$here/build-current/bench/layergroup-floor" "$tmp/$s.tsv" "${extra[@]}"
done
