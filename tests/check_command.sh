#!/usr/bin/env bash
# check_command.sh PROGRAM MANPAGE VERSION: PROGRAM --version prints the
# program's name and VERSION; --help exits 0 with a text; the man page formats
# without a single groff warning, carries VERSION, and names exactly the
# options that --help names.
set -eu
prog=$1 man=$2 version=$3
name=$(basename "$prog")
fail() { echo "$name: $*" >&2; exit 1; }

got=$("$prog" --version) || fail "--version exits with status $?"
[ "$got" = "$name $version" ] || fail "--version prints '$got', expected '$name $version'"
help=$("$prog" --help) || fail "--help exits with status $?"
[ -n "$help" ] || fail "--help prints nothing"

[ -f "$man" ] || fail "no man page $man"
warnings=$(groff -man -ww -z -Tutf8 "$man" 2>&1) || fail "groff fails on $man: $warnings"
[ -z "$warnings" ] || fail "groff warns about $man: $warnings"
grep -q "^\.TH .* \"layergroup $version\"" "$man" || fail "the .TH line of $man does not carry 'layergroup $version'"

# Options as words: a dash and a letter, or two dashes and a name, after the
# start of a line, a blank, a bracket or a comma. Unhyphenated long lines, so
# that no option is broken in two.
options() { grep -oE '(^|[[:space:]([,])--?[a-zA-Z][a-zA-Z-]*' | sed 's/^[^-]*//' | LC_ALL=C sort -u; }
text=$(groff -man -rHY=0 -rLL=250n -Tascii -P-cbou "$man" 2>/dev/null)
from_help=$(options <<<"$help")
from_man=$(options <<<"$text")
[ -n "$from_help" ] || fail "--help names no option"
if [ "$from_help" != "$from_man" ]; then
  diff <(echo "$from_help") <(echo "$from_man") | sed 's/^</  only in --help:/; s/^>/  only in the man page:/' >&2 || true
  fail "the options of $man differ from those of --help"
fi
