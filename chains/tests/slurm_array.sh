#!/usr/bin/env bash
# Runs 4 chains as a Slurm job array on a private one-node cluster, pools
# them, and checks that every file equals that of the same chains run in one
# process. Exit status 77 (skipped) with the reason when no cluster can start.
# usage: slurm_array.sh SOURCE_DIR LAYERGROUP_CHAINS
set -u
src=$1
bin=$2
work=$(mktemp -d "${TMPDIR:-/tmp}/layergroup-slurm-XXXXXX")
cleanup() { bash "$src/scripts/slurm-up.sh" --down "$work/cluster" >/dev/null 2>&1; rm -rf "$work"; }
trap cleanup EXIT

up=$(bash "$src/scripts/slurm-up.sh" "$work/cluster" 2>"$work/up.err")
case $? in
  0) eval "$up" ;;
  3) echo "SKIPPED: $(cat "$work/up.err")"; exit 77 ;;
  *) cat "$work/up.err" >&2; exit 1 ;;
esac

cp "$src/examples/tip49_small.tsv" "$work/counts.tsv"
printf 'np 5\nnb 4\nlambda 0\nnu 100\na 1\nb 1\nalpha 1\nrho 1\ngamma 1\nnburn 30\nniter 40\nminvar 0.5\n' >"$work/params.txt"
cd "$work" || exit 1
if ! timeout 90 sbatch --quiet --wait --array=1-4 -o "job-%a.out" \
     --wrap "'$bin' --only \$SLURM_ARRAY_TASK_ID --seed 3 --out array counts.tsv params.txt"; then
  echo "the job array failed:" >&2
  cat job-*.out >&2
  exit 1
fi
"$bin" --pool --out array counts.tsv params.txt 2>pool.err || { cat pool.err >&2; exit 1; }
"$bin" --chains 4 --seed 3 --out local counts.tsv params.txt 2>local.err || { cat local.err >&2; exit 1; }
# Every file but run-command.txt, which says when and by which command each folder was made.
if ! diff -r -x run-command.txt array local; then
  echo "the chains of the job array differ from those of one process" >&2
  exit 1
fi
# ... which names each task's own command line, and the pooling's.
grep -q "^started	.*	layergroup-chains --only 2 --seed 3 --out array counts.tsv params.txt$" array/chain-2/run-command.txt &&
  grep -q "^finished	" array/chain-2/run-command.txt &&
  grep -q "^pooled	.*	layergroup-chains --pool --out array counts.tsv params.txt$" array/run-command.txt ||
  { echo "run-command.txt does not name the commands:" >&2; cat array/chain-2/run-command.txt array/run-command.txt >&2; exit 1; }
[ "$(find array -type f | wc -l)" -ge 40 ] || { echo "too few files in the pooled folder" >&2; exit 1; }
echo "4 chains of a Slurm job array, pooled, equal the same chains of one process"
