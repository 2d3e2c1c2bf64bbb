#!/usr/bin/env bash
# Builds layergroup and layergroup-report with the tests and runs the whole suite
# (the set-up, scripts/deps.sh --tests, installs the suite's tools beside the
# build's: GoogleTest, groff and man, dpkg-dev and lintian; and, where they can
# be had, headless Chromium, R and pandas, for the tests of the report and its
# tables, and Slurm with munge, for the test of chains run as a job array).
# With --sanitize the build uses the address and undefined-behaviour sanitizers.
set -eu
cd "$(dirname "$0")/.."
bash scripts/deps.sh --tests
dir=build
flags=(-DCMAKE_BUILD_TYPE=Release -DLAYERGROUP_TESTS=ON)
if [ "${1:-}" = "--sanitize" ]; then
  dir=build-sanitize
  flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DLAYERGROUP_SANITIZE=ON)
fi
cmake -S . -B "$dir" "${flags[@]}" >/dev/null
cmake --build "$dir" -j"$(nproc)"
# The benchmarks' programs are outside the default build; built here so that
# they keep compiling against the core.
cmake --build "$dir" -j"$(nproc)" --target layergroup-floor planted_score checkpoint_cost layergroup-sweeps background_rules
ctest --test-dir "$dir" --output-on-failure -j"$(nproc)"
