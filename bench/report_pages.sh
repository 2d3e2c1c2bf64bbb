#!/usr/bin/env bash
# The report of the shared real tables (TIP49, CompPASS) as a reader gets it,
# before and after a change: 8 chains of layergroup-chains on each table with
# the example settings (examples/params.txt), made and reported by this tree
# and by another commit (default: the one before the report led with the
# answer), and for each report its size and its height at 1,000 and 1,400 px in
# headless Chromium, with screenshots of its top at both widths. See
# bench/README.md.
# Exit status: 0 fine, 1 a run failed, 2 bad options or a missing tool.
set -euo pipefail

usage() {
  cat <<'USAGE'
usage: bench/report_pages.sh [options]
  --base COMMIT  the commit to compare with (default 98d8f85)
  --data DIR     folder of tip49.tsv and comppass.tsv (default: $LAYERGROUP_DATA)
  --work DIR     folder for builds, runs, reports and screenshots (default: a temporary folder, removed at the end)
  --keep         keep the work folder (and its screenshots)
  -h, --help     this text
USAGE
}

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
# shellcheck source=bench/lib.sh
. "$here/lib.sh"

base=98d8f85 data=${LAYERGROUP_DATA:-} work= keep=0
while [ $# -gt 0 ]; do
  case $1 in
    --base) [ $# -ge 2 ] || bench_die "--base needs a commit"; base=$2; shift 2 ;;
    --data) [ $# -ge 2 ] || bench_die "--data needs a folder"; data=$2; shift 2 ;;
    --work) [ $# -ge 2 ] || bench_die "--work needs a folder"; work=$2; shift 2 ;;
    --keep) keep=1; shift ;;
    -h|--help) usage; exit 0 ;;
    *) usage >&2; bench_die "unknown option '$1'" ;;
  esac
done
chromium=${LAYERGROUP_CHROMIUM:-$(command -v chromium || true)}
[ -n "$chromium" ] || bench_die "no chromium (bash scripts/deps.sh --browser installs it)"
[ -f "$data/tip49.tsv" ] && [ -f "$data/comppass.tsv" ] || bench_die "no tip49.tsv and comppass.tsv in ${data:-(no folder given)}: give --data DIR or set LAYERGROUP_DATA"
bench_need_tools "$root"
if [ -z "$work" ]; then
  work=$(mktemp -d "${TMPDIR:-/tmp}/layergroup-report-pages-XXXXXX")
  [ "$keep" -eq 1 ] || trap 'git -C "$root" worktree remove --force "$work/base-src" >/dev/null 2>&1; rm -rf "$work"' EXIT
fi
mkdir -p "$work"
git -C "$root" worktree add --detach "$work/base-src" "$base" >/dev/null 2>&1 || bench_die "cannot check out $base"
for side in after base; do
  src=$root
  [ "$side" = base ] && src=$work/base-src
  bench_build "$src" "$work/build-$side"
  cmake --build "$work/build-$side" -j"$(nproc)" --target layergroup-chains layergroup-report >"$work/build-$side/more.log" 2>&1 ||
    { tail -n 30 "$work/build-$side/more.log" >&2; bench_die "build of $src failed"; }
done

# The page's height at a width: a script added to a copy writes it into the page.
height() {
  local page=$1 width=$2 probe="$work/probe-$RANDOM.html" flags=()
  [ "$(id -u)" -eq 0 ] && flags+=(--no-sandbox)
  sed 's|</body>|<script>addEventListener("load",function(){var p=document.createElement("pre");p.id="height";p.textContent=document.documentElement.scrollHeight;document.body.appendChild(p);});</script></body>|' \
    "$page" >"$probe"
  timeout 300 "$chromium" --headless --disable-gpu --no-first-run --disable-background-networking --disable-sync \
    --disable-dev-shm-usage "${flags[@]}" --user-data-dir="$work/profile" --window-size="$width,900" --dump-dom \
    "file://$probe" 2>/dev/null | sed -n 's|.*<pre id="height">\([0-9]*\)</pre>.*|\1|p'
  rm -f "$probe"
}
shot() {
  local page=$1 width=$2 out=$3 flags=()
  [ "$(id -u)" -eq 0 ] && flags+=(--no-sandbox)
  timeout 300 "$chromium" --headless --disable-gpu --no-first-run --disable-background-networking --disable-sync \
    --disable-dev-shm-usage "${flags[@]}" --user-data-dir="$work/profile" --window-size="$width,1800" \
    --screenshot="$out" "file://$page" >/dev/null 2>&1
}

printf '%-9s %-6s %10s %14s %14s\n' table side bytes "height@1000" "height@1400"
for table in tip49 comppass; do
  for side in base after; do
    b="$work/build-$side" dir="$work/$table-$side"
    rm -rf "$dir"
    "$b/layergroup-chains" --chains 8 --out "$dir" "$data/$table.tsv" "$root/examples/params.txt" >/dev/null 2>"$dir.err" ||
      { cat "$dir.err" >&2; exit 1; }
    "$b/layergroup-report" --run "$dir" --params "$root/examples/params.txt" --out "$dir/report" "$data/$table.tsv" >/dev/null ||
      exit 1
    page="$dir/report/report.html"
    printf '%-9s %-6s %10s %14s %14s\n' "$table" "$side" "$(stat -c %s "$page")" "$(height "$page" 1000)" "$(height "$page" 1400)"
    for w in 1000 1400; do shot "$page" "$w" "$work/$table-$side-$w.png"; done
  done
done
echo "screenshots (the top 1,800 px of each page): $work/*-{base,after}-{1000,1400}.png"
