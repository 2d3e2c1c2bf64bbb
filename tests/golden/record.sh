#!/usr/bin/env bash
# record.sh PROGRAM: records the digests of every case with PROGRAM. The recorded
# digests come from the plain sampler, which recomputes every sum from scratch;
# rerecord only when an output is meant to change.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
grep -v '^#' "$here/cases.tsv" | cut -f1 | while read -r name; do
  bash "$here/run_case.sh" "$name" "$1" "$tmp/$name" >"$here/expected/$name.sha256"
  echo "recorded $name" >&2
done
