#!/usr/bin/env bash
# Builds the fuzz targets with clang's libFuzzer (address and undefined-behaviour
# sanitizers on) and runs each for a bounded time.
#
#   bash fuzz/run.sh SECONDS [table|params|import_saint|import_long|import_wide ...]
#
# SECONDS is the time given to each target; with no target named all run, one
# after the other. table and params are the core's two readers; the import_*
# targets are layergroup-import's three modes, each input run through the whole
# chain that makes the count table (fuzz/import_fuzz.h). Everything is built and kept under build-fuzz/: the targets,
# the growing corpus of each (seeded from fuzz/seeds/ and examples/) and, when a
# target fails, the input that made it fail (build-fuzz/artifacts/). A rejected
# input is a normal outcome; a crash, a leak, a sanitizer report, a timeout or
# an input that needs more than 2 GiB fails the run, and the script exits 1.
#
# A failing input of table or params, once the fault is mended, belongs in
# tests/fuzz_regressions/, where the test suite feeds it to both readers; one of
# an import_* target, in a case of import/tests/test_import.cpp.
#
# The targets are never part of the CMake build. CXX chooses the compiler
# (default clang++, which must be clang: libFuzzer comes with it); MAX_LEN the
# longest input tried (default 8192 bytes).
set -eu
cd "$(dirname "$0")/.."

if [ $# -lt 1 ] || ! [[ $1 =~ ^[0-9]+$ ]]; then
  echo "usage: bash fuzz/run.sh SECONDS [table|params|import_saint|import_long|import_wide ...]" >&2
  exit 2
fi
seconds=$1
shift
targets=("$@")
[ ${#targets[@]} -eq 0 ] && targets=(table params import_saint import_long import_wide)

cxx=${CXX:-clang++}
out=build-fuzz
mkdir -p "$out"
gsl_flags=$(pkg-config --cflags --libs gsl 2>/dev/null || echo "-lgsl -lgslcblas -lm")
# version.h is written by CMake from project(VERSION); the targets get the same.
version=$(sed -n 's/^project(layergroup VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
mkdir -p "$out/generated"
sed "s/@PROJECT_VERSION@/$version/" src/version.h.in >"$out/generated/version.h"
core=()
for f in src/*.cpp; do
  [ "$f" = src/main.cpp ] || core+=("$f")
done
# layergroup-import's library: all of import/ but its main, and the shared code.
import=()
for f in import/*.cpp common/*.cpp; do
  [ "$f" = import/main.cpp ] || import+=("$f")
done

status=0
for t in "${targets[@]}"; do
  extra=()
  dict=fuzz/$t.dict
  case $t in
    table) examples=(examples/tip49_small.tsv) ;;
    params) examples=(examples/params.txt) ;;
    import_saint) examples=() ;;
    import_long) examples=() ;;
    import_wide) examples=(examples/tip49_small.tsv) ;;
    *) echo "fuzz/run.sh: unknown target '$t' (expected table, params, import_saint, import_long or import_wide)" >&2; exit 2 ;;
  esac
  if [[ $t == import_* ]]; then
    dict=fuzz/import.dict
    extra=(-Iimport -Icommon "${import[@]}" -lz -lcrypto)
  fi
  bin=$out/fuzz_$t
  echo "== building $bin" >&2
  # Same floating-point rules as the program: no contraction, no fast-math.
  "$cxx" -std=c++17 -g -O1 -ffp-contract=off -fno-omit-frame-pointer \
    -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all \
    -Isrc -I"$out/generated" "fuzz/fuzz_$t.cpp" "${core[@]}" "${extra[@]}" $gsl_flags -o "$bin"

  corpus=$out/corpus/$t
  artifacts=$out/artifacts/$t/
  mkdir -p "$corpus" "$artifacts"
  cp -f fuzz/seeds/"$t"/* "${examples[@]}" "$corpus"/
  log=$out/fuzz_$t.log
  echo "== fuzzing $t for ${seconds}s (log $log)" >&2
  # stderr of the target (its warning lines) is closed; libFuzzer and the
  # sanitizers still report on their own copy of it.
  if ASAN_OPTIONS=detect_leaks=1:allocator_may_return_null=0 \
     UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
     "$bin" "$corpus" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
       -malloc_limit_mb=2048 -max_len="${MAX_LEN:-8192}" -close_fd_mask=2 -print_final_stats=1 \
       -dict="$dict" -artifact_prefix="$artifacts" >"$log" 2>&1; then
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
    echo "== $t: ${runs:-?} executions in ${seconds}s, no failure; corpus $(ls "$corpus" | wc -l) inputs" >&2
  else
    status=1
    echo "== $t: FAILED, see $log; failing input(s), to keep in tests/fuzz_regressions/:" >&2
    ls -1 "$artifacts" >&2 || true
    tail -n 40 "$log" >&2
  fi
done
exit $status
