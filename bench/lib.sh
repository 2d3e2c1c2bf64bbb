# Shared by the benchmark scripts: tools, building a source tree, settings
# and the options of the timing scripts. Sourced, not run.

bench_die() { echo "bench: $*" >&2; exit 2; }
bench_say() { echo "bench: $*" >&2; }

# bench_params FILE NBURN NITER [NB]: the benchmark's settings (np 20, nb 15
# or NB, the priors of bench/README.md) with those sweeps.
bench_params() {
  printf 'np 20\nnb %s\nlambda 0\nnu 100\na 1\nb 1\nalpha 1\nrho 1\ngamma 1\nnburn %s\nniter %s\nminvar 0.5\n' \
    "${4:-15}" "$2" "$3" >"$1"
}

# bench_timing_option ARGS...: the options run.sh and mixing_cost.sh share
# (--sizes, --sweeps, --seed, --rng, --repeat, --steady-after, --work,
# --keep), taken from the front of ARGS into the variables sizes, sweeps,
# seed, rng, repeat, steady_after, work and keep; sets bench_took to the
# number of arguments taken (0 when ARGS does not start with one of them).
bench_timing_option() {
  bench_took=2
  case $1 in
    --sizes) [ $# -ge 2 ] || bench_die "--sizes needs a list"; sizes=$2 ;;
    --sweeps) [ $# -ge 2 ] || bench_die "--sweeps needs a list"; sweeps=$2 ;;
    --seed) [ $# -ge 2 ] || bench_die "--seed needs a number"; seed=$2 ;;
    --rng) [ $# -ge 2 ] || bench_die "--rng needs a generator type"; rng=$2 ;;
    --repeat) [ $# -ge 2 ] || bench_die "--repeat needs a number"; repeat=$2 ;;
    --steady-after) [ $# -ge 2 ] || bench_die "--steady-after needs a number"; steady_after=$2 ;;
    --work) [ $# -ge 2 ] || bench_die "--work needs a folder"; work=$2 ;;
    --keep) keep=1; bench_took=1 ;;
    *) bench_took=0 ;;
  esac
}

# bench_check_timing_options: --seed, --repeat and --steady-after are numbers.
bench_check_timing_options() {
  case $seed in ''|*[!0-9]*) bench_die "--seed takes a non-negative integer" ;; esac
  case $repeat in ''|*[!0-9]*|0) bench_die "--repeat takes a positive integer" ;; esac
  case $steady_after in ''|*[!0-9]*|0) bench_die "--steady-after takes a positive integer" ;; esac
}

# g++, CMake and GSL (through the project's own set-up script when the tree
# has one) and GNU time for the peak memory.
bench_need_tools() {
  local root=$1
  command -v python3 >/dev/null 2>&1 || bench_die "python3 is needed"
  if [ -f "$root/scripts/deps.sh" ]; then
    bash "$root/scripts/deps.sh" >&2 || bench_die "could not install the build tools"
  fi
  command -v cmake >/dev/null 2>&1 || bench_die "cmake is needed"
  if [ ! -x /usr/bin/time ]; then
    if [ "$(id -u)" -eq 0 ] && command -v apt-get >/dev/null 2>&1; then
      bench_say "installing GNU time for the peak memory"
      DEBIAN_FRONTEND=noninteractive apt-get install -y -qq time >/dev/null 2>&1 ||
        { DEBIAN_FRONTEND=noninteractive apt-get update -qq >/dev/null 2>&1 &&
          DEBIAN_FRONTEND=noninteractive apt-get install -y -qq time >/dev/null 2>&1; } ||
        bench_say "could not install GNU time; peak memory will be an upper bound"
    else
      bench_say "/usr/bin/time is missing; peak memory will be an upper bound"
    fi
  fi
}

# bench_build SOURCE_DIR BUILD_DIR [TARGET]: a Release build of the program
# alone (or of TARGET, a path relative to BUILD_DIR, e.g. bench/layergroup-floor).
bench_build() {
  local src=$1 dir=$2 target=${3:-layergroup} log
  mkdir -p "$dir"
  log="$dir/build.log"
  if ! { cmake -S "$src" -B "$dir" -DCMAKE_BUILD_TYPE=Release -DLAYERGROUP_TESTS=OFF -DLAYERGROUP_SANITIZE=OFF &&
         cmake --build "$dir" -j"$(nproc)" --target "$(basename "$target")"; } >"$log" 2>&1; then
    tail -n 30 "$log" >&2
    bench_die "build of $src failed (log: $log)"
  fi
  [ -x "$dir/$target" ] || bench_die "no $target binary in $dir"
}

# A label for the working tree: its commit, and whether it has changes.
bench_tree_label() {
  local root=$1 sha
  sha=$(git -C "$root" rev-parse --short HEAD 2>/dev/null) || { echo "$root (not a git tree)"; return; }
  if [ -n "$(git -C "$root" status --porcelain --untracked-files=no 2>/dev/null)" ]; then
    echo "working tree at $sha, with uncommitted changes"
  else
    echo "working tree at $sha"
  fi
}

# bench_build_marks DIR: the sweep-mark shim (bench/marks.c) as DIR/marks.so,
# preloaded into both programs to time the sweeps one by one. Prints its path,
# or nothing when no C compiler could build it (the steady-state split is
# then left out).
bench_build_marks() {
  local dir=$1 here cc
  here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
  for cc in cc gcc clang; do
    command -v "$cc" >/dev/null 2>&1 || continue
    mkdir -p "$dir"
    if "$cc" -O2 -shared -fPIC -o "$dir/marks.so.tmp" "$here/marks.c" -ldl >"$dir/marks.log" 2>&1; then
      mv "$dir/marks.so.tmp" "$dir/marks.so"
      echo "$dir/marks.so"
      return 0
    fi
  done
  bench_say "could not build bench/marks.c (see $dir/marks.log); no steady-state figures"
}
