#!/usr/bin/env bash
# check.sh NAME PROGRAM: runs case NAME and compares every output byte with the
# digests recorded in expected/NAME.sha256.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
bash "$here/run_case.sh" "$1" "$2" "$tmp/run" >"$tmp/got"
if ! diff -u "$here/expected/$1.sha256" "$tmp/got"; then
  echo "case $1: the files marked above differ from the recorded run" >&2
  exit 1
fi
