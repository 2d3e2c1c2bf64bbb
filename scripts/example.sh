#!/usr/bin/env bash
# Builds layergroup and runs it on the bundled example in the folder out/example,
# then makes the run's report there (report.html and best_clustering.tsv).
set -eu
cd "$(dirname "$0")/.."
bash scripts/deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DLAYERGROUP_TESTS=OFF >/dev/null
cmake --build build -j"$(nproc)" --target layergroup layergroup-report
mkdir -p out/example
cd out/example
GSL_RNG_SEED=${GSL_RNG_SEED:-1} ../../build/layergroup ../../examples/tip49_small.tsv ../../examples/params.txt
../../build/layergroup-report --params ../../examples/params.txt ../../examples/tip49_small.tsv
echo "results in $(pwd):"
ls
