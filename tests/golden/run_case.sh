#!/usr/bin/env bash
# run_case.sh NAME PROGRAM DIR: runs the case NAME of cases.tsv with PROGRAM in the
# empty directory DIR and prints the sha256 digest of its standard error stream and
# of every file it wrote, one line per file, in name order.
set -eu
name=$1 prog=$(realpath "$2") dir=$3
root=$(cd "$(dirname "$0")/../.." && pwd)
line=$(awk -F'\t' -v n="$name" '$1 == n' "$root/tests/golden/cases.tsv")
[ -n "$line" ] || { echo "no case $name" >&2; exit 2; }
IFS=$'\t' read -r _ table params type seed <<<"$line"
mkdir -p "$dir"
cd "$dir"
GSL_RNG_TYPE=$type GSL_RNG_SEED=$seed "$prog" "$root/$table" "$root/$params" 2>stderr.txt </dev/null
find . -type f | LC_ALL=C sort | xargs sha256sum
