#!/usr/bin/env bash
# check_package.sh BUILD COMMAND...: cpack -G DEB of the build folder (into a
# temporary folder) gives one package that holds every command and its man
# page under /usr and depends on GSL's runtime library. Skipped (status 77)
# without dpkg-shlibdeps, which works out the dependencies.
set -eu
build=$1
shift
command -v dpkg-shlibdeps >/dev/null 2>&1 || { echo "package: dpkg-shlibdeps missing (package dpkg-dev); skipped"; exit 77; }
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail() { echo "package: $*" >&2; exit 1; }
(cd "$build" && cpack -G DEB -B "$tmp" >"$tmp/cpack.log" 2>&1) || { cat "$tmp/cpack.log" >&2; fail "cpack failed"; }
debs=("$tmp"/*.deb)
[ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || fail "expected one package, found: ${debs[*]}"
deb=${debs[0]}
depends=$(dpkg-deb -f "$deb" Depends)
grep -Eq '(^|, )libgsl[0-9a-z]*( |,|$)' <<<"$depends" || fail "the package does not depend on GSL's library: $depends"
contents=$(dpkg-deb -c "$deb" | awk '{ print $NF }')
for command in "$@"; do
  grep -qx "./usr/bin/$command" <<<"$contents" || fail "the package lacks /usr/bin/$command"
  grep -qx "./usr/share/man/man1/$command.1" <<<"$contents" || fail "the package lacks the man page of $command"
done
grep -qx "./usr/share/doc/layergroup/examples/tip49_small.tsv" <<<"$contents" || fail "the package lacks the example"
