#!/usr/bin/env bash
# Times reading, damping and grouping of a 5,000-prey by 300-IP table: builds
# this tree, runs it with nburn 0 and niter 0 a few times and prints the
# seconds to each stage. See bench/README.md.
set -euo pipefail

usage() {
  cat <<'USAGE'
usage: bench/read_bench.sh [--repeat N] [--preys N] [--ips N] [--baits N] [--keep]
  --repeat N   runs (default 5); the median is shown
  --preys N, --ips N, --baits N   table size (default 5000, 300, 150)
  --keep       keep the work folder
USAGE
}

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
# shellcheck source=bench/lib.sh
. "$here/lib.sh"

extra=()
keep=0
while [ $# -gt 0 ]; do
  case $1 in
    --repeat|--preys|--ips|--baits)
      [ $# -ge 2 ] || bench_die "$1 needs a number"
      case $2 in ''|*[!0-9]*) bench_die "$1 takes a positive integer" ;; esac
      extra+=("$1" "$2"); shift 2 ;;
    --keep) keep=1; extra+=(--keep); shift ;;
    -h|--help) usage; exit 0 ;;
    *) usage >&2; bench_die "unknown option '$1'" ;;
  esac
done

bench_need_tools "$root"
tmp=$(mktemp -d "${TMPDIR:-/tmp}/layergroup-read.XXXXXX")
if [ "$keep" -eq 1 ]; then trap 'bench_say "kept $tmp"' EXIT; else trap 'rm -rf "$tmp"' EXIT; fi

bench_say "building this tree"
bench_build "$root" "$here/build-current"
python3 "$here/bench.py" read --current "$here/build-current/layergroup" \
  --current-label "$(bench_tree_label "$root")" --work "$tmp" "${extra[@]}"
