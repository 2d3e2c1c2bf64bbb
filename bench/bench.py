#!/usr/bin/env python3
"""Runs layergroup builds on the synthetic tables and prints what they cost.

Called by run.sh, read_bench.sh and mixing_cost.sh, which build the programs first; it can
also be run by hand on any two binaries:

    python3 bench/bench.py sweeps --current build/layergroup --reference /path/to/old/layergroup
    python3 bench/bench.py read --current build/layergroup

Timing. Every run is one process in a fresh working directory. Its standard
error is read through a pipe and the arrival of three lines is timed:
  "N IP's are mapped to M unique baits."  table read, damped, baits grouped,
                                          bait_lists written
  "N clusters\t<logpost>"                 starting state drawn (the sweeps begin)
  "Done"                                  last sweep finished
Seconds per sweep = (Done - start line) / sweeps: process start-up, reading
and the writing of the result files are not in it. The whole-process wall time
is reported beside it. Peak memory is the largest resident set of the process
(GNU time's %M, in KiB, shown as MiB).

Steady state. With --marks (the shim bench/marks.c, preloaded into both
programs unchanged) the time of every gsl_ran_gaussian call is known too. The
sampler makes G such calls in every sweep, so call I0 + k G (I0 the calls made
before the start line) marks the same point of sweep k; from one mark to the
next is exactly one sweep, whatever step the mark falls in. The sweeps after
the first S (--steady-after, default 20) cost (mark N-1 - mark S) / (N-1-S)
each; the first S cost the rest of the sampling time, shared out evenly.

Only the Python standard library is used.
"""

import argparse
import filecmp
import hashlib
import os
import platform
import re
import shutil
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.dont_write_bytecode = True
import make_table  # noqa: E402

DEFAULT_SWEEPS = {"small": 1000, "medium": 50, "large": 26, "24m": 16, "45m": 16, "bioplex": 16}
PARAMS = [
    ("np", "20"), ("nb", "15"), ("lambda", "0"), ("nu", "100"), ("a", "1"), ("b", "1"),
    ("alpha", "1"), ("rho", "1"), ("gamma", "1"), ("nburn", None), ("niter", None), ("minvar", "0.5"),
]
MAPPED = re.compile(rb"^\d+ IP's are mapped to \d+ unique baits\.$")
START = re.compile(rb"^\d+ clusters\t")
DONE = re.compile(rb"^Done$")


def find_time_bin():
    for p in ("/usr/bin/time",):
        if os.access(p, os.X_OK):
            return p
    return None


TIME_BIN = find_time_bin()


def usage_error(msg):
    print("bench: " + msg, file=sys.stderr)
    sys.exit(2)


def write_params(path, nburn, niter):
    with open(path, "w") as f:
        for k, v in PARAMS:
            if k == "nburn":
                v = str(nburn)
            elif k == "niter":
                v = str(niter)
            f.write("%s %s\n" % (k, v))


def now_s():
    """CLOCK_MONOTONIC in seconds: the clock the sweep marks are taken on."""
    return time.clock_gettime_ns(time.CLOCK_MONOTONIC) / 1e9


def peak_memory(mem_path, usage):
    """Peak resident memory in KiB of a run made under GNU time writing %M to
    mem_path (None when it wrote none); without GNU time, the kernel's figure
    for the child, which includes the forked interpreter: an upper bound."""
    if not TIME_BIN:
        return usage.ru_maxrss
    try:
        with open(mem_path) as f:
            return int(f.read().split()[-1])
    except (OSError, ValueError, IndexError):
        return None


def run_once(binary, table, params, rundir, env, marks_lib=None):
    """One run of binary in the new directory rundir. Its stdout, stderr and
    peak memory land beside rundir, so rundir holds only the program's files.
    With marks_lib, the shim is preloaded and the times of its marks (seconds
    from the start, as the other times) are returned under "marks"."""
    if os.path.exists(rundir):
        shutil.rmtree(rundir)
    os.makedirs(rundir)
    base = rundir.rstrip("/")
    out_path, err_path, mem_path = base + ".stdout", base + ".stderr", base + ".mem"
    cmd = [binary, table, params]
    marks_path = base + ".marks"
    if marks_lib:
        env = dict(env)
        env["LD_PRELOAD"] = marks_lib
        env["LAYERGROUP_BENCH_MARKS"] = marks_path
        if os.path.exists(marks_path):
            os.remove(marks_path)
    if TIME_BIN:
        cmd = [TIME_BIN, "-f", "%M", "-o", mem_path] + cmd
    marks = {}
    with open(out_path, "wb") as out, open(err_path, "wb") as err:
        t0 = now_s()
        p = subprocess.Popen(cmd, cwd=rundir, env=env, stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.PIPE)
        for line in iter(p.stderr.readline, b""):
            now = now_s()
            err.write(line)
            bare = line.rstrip(b"\n")
            if "mapped" not in marks and MAPPED.match(bare):
                marks["mapped"] = now - t0
            elif "mapped" in marks and "start" not in marks and START.match(bare):
                marks["start"] = now - t0
            elif "start" in marks and "done" not in marks and DONE.match(bare):
                marks["done"] = now - t0
        p.stderr.close()
        _, status, usage = os.wait4(p.pid, 0)
        wall = now_s() - t0
        p.returncode = os.waitstatus_to_exitcode(status)
    peak_kb = peak_memory(mem_path, usage)
    stamps = None
    if marks_lib:
        stamps = read_marks(marks_path, t0)
    return {
        "rc": p.returncode, "wall": wall, "peak_kb": peak_kb, "dir": rundir,
        "stdout": out_path, "stderr": err_path,
        "mapped": marks.get("mapped"), "start": marks.get("start"), "done": marks.get("done"),
        "marks": stamps,
    }


def read_marks(path, t0):
    """The call times the shim wrote, in seconds from t0; None when it wrote
    none or kept fewer than it counted."""
    try:
        with open(path) as f:
            lines = f.read().split()
    except OSError:
        return None
    if not lines:
        return None
    count, stamps = int(lines[0]), [int(x) / 1e9 - t0 for x in lines[1:]]
    return stamps if len(stamps) == count else None


def sweep_marks(r, n):
    """The mark of each of the n sweeps of run r (the time of the same call in
    every sweep), or None when the calls do not fall G to a sweep."""
    stamps, start, done = r.get("marks"), r.get("start"), r.get("done")
    if stamps is None or start is None or done is None:
        return None
    before = sum(1 for x in stamps if x < start)
    during = sum(1 for x in stamps if start <= x <= done)
    if during == 0 or during % n or before + during != len(stamps):
        return None
    g = during // n
    return [stamps[before + k * g] for k in range(n)], g


def split_sweeps(r, n, skip):
    """Seconds per sweep of sweeps skip+1 .. n (steady) and of the first skip
    (start-up), from the marks of run r; (None, None) without marks or with
    fewer than skip + 2 sweeps."""
    m = sweep_marks(r, n)
    if m is None or n < skip + 2:
        return None, None
    t = m[0]
    steady = (t[n - 1] - t[skip]) / (n - 1 - skip)
    startup = ((r["done"] - r["start"]) - (n - skip) * steady) / skip
    return steady, startup


def tree_bytes(root):
    """Bytes of every file under root."""
    return sum(os.path.getsize(os.path.join(root, f)) for f in tree_files(root))


def digest_run(r):
    """Replaces run r's folder by the SHA-256 of each of its files (r["digest"])
    and its size (r["bytes"]): for outputs of many GB, compared without being kept."""
    digests = {}
    for f in tree_files(r["dir"]):
        h = hashlib.sha256()
        with open(os.path.join(r["dir"], f), "rb") as fh:
            for block in iter(lambda: fh.read(1 << 22), b""):
                h.update(block)
        digests[f] = h.hexdigest()
    r["bytes"] = tree_bytes(r["dir"])
    r["digest"] = digests
    shutil.rmtree(r["dir"], ignore_errors=True)


def tree_files(root):
    out = []
    for d, _, files in os.walk(root):
        for f in files:
            out.append(os.path.relpath(os.path.join(d, f), root))
    return sorted(out)


def compare_runs(a, b):
    """Empty list when both runs exited alike and wrote the same bytes to
    stdout, stderr and every file; otherwise what differs."""
    diffs = []
    if a["rc"] != b["rc"]:
        diffs.append("exit status %s vs %s" % (a["rc"], b["rc"]))
    for key in ("stdout", "stderr"):
        if not filecmp.cmp(a[key], b[key], shallow=False):
            diffs.append(key)
    if "digest" in a or "digest" in b:
        da, db = a.get("digest", {}), b.get("digest", {})
        if sorted(da) != sorted(db):
            diffs.append("file lists")
        diffs += [f for f in sorted(set(da) & set(db)) if da[f] != db[f]]
        return diffs
    fa, fb = tree_files(a["dir"]), tree_files(b["dir"])
    if fa != fb:
        only_a = sorted(set(fa) - set(fb))
        only_b = sorted(set(fb) - set(fa))
        if only_a:
            diffs.append("only in reference: " + " ".join(only_a))
        if only_b:
            diffs.append("only in current: " + " ".join(only_b))
    for f in sorted(set(fa) & set(fb)):
        if not filecmp.cmp(os.path.join(a["dir"], f), os.path.join(b["dir"], f), shallow=False):
            diffs.append(f)
    return diffs


def make_tables(names, work, seed, given=None):
    """The table of each size: given[name] when that file exists (written by
    make_table.py with the same seed), else written into work/tables."""
    paths = {}
    os.makedirs(os.path.join(work, "tables"), exist_ok=True)
    for name in names:
        if given and os.path.exists(os.path.join(given, name + ".tsv")):
            paths[name] = os.path.join(given, name + ".tsv")
            continue
        path = os.path.join(work, "tables", name + ".tsv")
        nbait, nip, nprey = make_table.SIZES[name]
        with open(path, "w", newline="\n") as f:
            f.write(make_table.make_table(nbait, nip, nprey, seed)[0])
        paths[name] = path
    return paths


def fmt(x, digits=4):
    if x is None:
        return "-"
    if x == 0:
        return "0"
    if abs(x) >= 100:
        return "%.0f" % x
    if abs(x) >= 1:
        return "%.*f" % (max(0, digits - 1 - len(str(int(abs(x))))), x)
    return "%.*g" % (digits - 1, x)


def print_table(header, rows, left=(0,)):
    """Columns in `left` are aligned left, the others right."""
    widths = [max(len(str(r[i])) for r in [header] + rows) for i in range(len(header))]
    line = lambda r: "  ".join(str(c).ljust(w) if i in left else str(c).rjust(w)
                               for i, (c, w) in enumerate(zip(r, widths))).rstrip()
    print(line(header))
    print("  ".join("-" * w for w in widths))
    for r in rows:
        print(line(r))


def median(xs):
    xs = [x for x in xs if x is not None]
    return statistics.median(xs) if xs else None


def machine_line():
    cpu = platform.processor() or platform.machine()
    try:
        with open("/proc/cpuinfo") as f:
            for l in f:
                if l.startswith("model name"):
                    cpu = l.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    return "%s, %d cores, Python %s" % (cpu, os.cpu_count() or 0, platform.python_version())


def generator_env(args):
    env = dict(os.environ)
    env["GSL_RNG_TYPE"] = args.rng
    env["GSL_RNG_SEED"] = str(args.seed)
    return env


def parse_sweeps(text):
    sweeps = dict(DEFAULT_SWEEPS)
    if text:
        for part in text.split(","):
            name, _, n = part.partition("=")
            if name not in make_table.SIZES or not n.isdigit() or int(n) < 1:
                usage_error("--sweeps takes SIZE=N,... with SIZE one of %s and N >= 1, not '%s'"
                            % (", ".join(make_table.SIZES), part))
            sweeps[name] = int(n)
    return sweeps


def cmd_sweeps(args):
    sizes = [s for s in args.sizes.split(",") if s]
    for s in sizes:
        if s not in make_table.SIZES:
            usage_error("unknown size '%s' (%s)" % (s, ", ".join(make_table.SIZES)))
    sweeps = parse_sweeps(args.sweeps)
    work = os.path.abspath(args.work)
    tables = make_tables(sizes, work, args.table_seed, args.tables)
    env = generator_env(args)
    progs = [("current", os.path.abspath(args.current))]
    if args.reference:
        progs.insert(0, ("reference", os.path.abspath(args.reference)))

    print("machine:   " + machine_line())
    for name, binary in progs:
        label = getattr(args, name + "_label") or binary
        print("%-10s %s" % (name + ":", label))
    print("generator: GSL_RNG_TYPE=%s GSL_RNG_SEED=%d; np 20, nb 15; tables seeded %d; %d run(s) each, median shown"
          % (args.rng, args.seed, args.table_seed, args.repeat))
    print()

    rows, failed = [], False
    skip = args.steady_after
    for size in sizes:
        n = sweeps[size]
        niter = n - n // 2 if args.sampling is None else min(n, args.sampling)
        nburn = n - niter
        params = os.path.join(work, "params-%s.txt" % size)
        write_params(params, nburn, niter)
        runs = {name: [] for name, _ in progs}
        for rep in range(args.repeat):  # alternate the programs, so a drift hits both
            for name, binary in progs:
                rundir = os.path.join(work, "runs", size, "%s-%d" % (name, rep))
                r = run_once(binary, tables[size], params, rundir, env, args.marks)
                if r["rc"] != 0 or r["start"] is None or r["done"] is None:
                    failed = True
                    print("bench: %s on %s: exit status %s; see %s" % (name, size, r["rc"], r["stderr"]), file=sys.stderr)
                elif args.marks and n >= skip + 2 and sweep_marks(r, n) is None:
                    print("bench: %s on %s: the gsl_ran_gaussian calls do not fall evenly on the sweeps;"
                          " no steady-state figure" % (name, size), file=sys.stderr)
                runs[name].append(r)
                m = sweep_marks(r, n)
                if args.digest:
                    digest_run(r)
                else:
                    r["bytes"] = tree_bytes(r["dir"])
                sys.stderr.write("  %s %-9s run %d: %.2f s%s\n" % (size, name, rep + 1, r["wall"],
                                 ", %d marks a sweep" % m[1] if m else ""))

        def ok(name):
            return [r for r in runs.get(name, []) if r["start"] is not None and r["done"] is not None]

        # Each figure a median over the runs of one build.
        def figures(name):
            rs = ok(name)
            split = [split_sweeps(r, n, skip) for r in rs]
            mb = [r["peak_kb"] for r in runs.get(name, []) if r["peak_kb"] is not None]
            return {
                "steady": median([x[0] for x in split]),
                "startup": median([x[1] for x in split]),
                "all": median([(r["done"] - r["start"]) / n for r in rs]),
                "read": median([r["start"] for r in rs]),
                "write": median([r["wall"] - r["done"] for r in rs]),
                "wall": median([r["wall"] for r in runs.get(name, [])]),
                "mb": max(mb) / 1024.0 if mb else None,
                "out": median([r["bytes"] / 2.0 ** 20 for r in rs]),
            }

        ref, cur = figures("reference"), figures("current")
        if args.reference:
            diffs = compare_runs(runs["reference"][0], runs["current"][0])
            same = "yes" if not diffs else "NO"
            if diffs:
                failed = True
                print("bench: %s: outputs differ: %s" % (size, "; ".join(diffs[:10])), file=sys.stderr)
        else:
            same = "-"
        # Repeated runs of one build must agree with each other, too.
        for name, _ in progs:
            for r in runs[name][1:]:
                d = compare_runs(runs[name][0], r)
                if d:
                    failed = True
                    same = "NO"
                    print("bench: %s: two runs of %s differ: %s" % (size, name, "; ".join(d[:10])), file=sys.stderr)
        nbait, nip, nprey = make_table.SIZES[size]
        parts = [
            ("steady", "sweeps %d-%d, s/sweep" % (skip + 1, n) if n >= skip + 2 else "sweeps after %d, s/sweep" % skip),
            ("startup", "sweeps 1-%d, s/sweep" % skip),
            ("all", "all %d sweeps, s/sweep" % n),
            ("read", "reading + start, s"),
            ("write", "writing, s"),
            ("wall", "whole run, s"),
            ("mb", "peak memory, MB"),
            ("out", "output, MB"),
        ]
        for i, (key, label) in enumerate(parts):
            a, c = ref[key], cur[key]
            ratio = a / c if a and c and key not in ("mb", "out") else None
            rows.append([
                size if i == 0 else "", "%dx%d" % (nprey, nip) if i == 0 else "",
                "%d+%d" % (nburn, niter) if i == 0 else "", label,
                fmt(a, 3 if key in ("mb", "out") else 4), fmt(c, 3 if key in ("mb", "out") else 4),
                fmt(ratio) + "x" if ratio else "-", same if i == 0 else "",
            ])
        if not args.keep:
            shutil.rmtree(os.path.join(work, "runs", size), ignore_errors=True)

    print_table(["size", "preys x IPs", "sweeps", "part", "reference", "current", "ratio", "identical"], rows,
                left=(0, 3))
    print()
    print("s/sweep: sampling time only. Sweeps after the first %d: from the mark in sweep %d to the one in the"
          % (skip, skip + 1))
    print("  last sweep (marks: the same gsl_ran_gaussian call of every sweep); the first %d: the rest of the" % skip)
    print("  time from the start line to \"Done\". reading + start: process start to the start line (reading,")
    print("  grouping, bait_lists, starting state). writing: \"Done\" to exit (archive order, result files).")
    print("ratio = reference / current. MB: peak resident memory of the process (MiB); output: every file written.")
    print("sweeps: burn-in + sampling. identical: exit status, stdout, stderr and every file written, byte for byte.")
    return 1 if failed else 0


def cmd_read(args):
    work = os.path.abspath(args.work)
    os.makedirs(work, exist_ok=True)
    table = os.path.join(work, "read-%dx%d.tsv" % (args.preys, args.ips))
    with open(table, "w", newline="\n") as f:
        f.write(make_table.make_table(args.baits, args.ips, args.preys, args.table_seed)[0])
    params = os.path.join(work, "params-read.txt")
    write_params(params, 0, 0)
    env = generator_env(args)
    binary = os.path.abspath(args.current)
    print("machine: " + machine_line())
    print("program: " + (args.current_label or binary))
    print("table:   %d preys x %d IPs (%d baits), %d bytes; nburn 0, niter 0; %d runs"
          % (args.preys, args.ips, args.baits, os.path.getsize(table), args.repeat))
    print()
    runs, failed = [], False
    for rep in range(args.repeat):
        r = run_once(binary, table, params, os.path.join(work, "read-runs", "run-%d" % rep), env)
        if r["rc"] != 0 or r["mapped"] is None:
            failed = True
            print("bench: run %d: exit status %s; see %s" % (rep + 1, r["rc"], r["stderr"]), file=sys.stderr)
        runs.append(r)
        if not args.keep:
            shutil.rmtree(r["dir"], ignore_errors=True)
    rows = []
    for i, r in enumerate(runs):
        rows.append([str(i + 1), fmt(r["mapped"]), fmt(r["start"]), fmt(r["wall"]),
                     fmt(r["peak_kb"] / 1024.0 if r["peak_kb"] else None, 3)])
    med = lambda k: median([r[k] for r in runs])
    rows.append(["median", fmt(med("mapped")), fmt(med("start")), fmt(med("wall")),
                 fmt(max(r["peak_kb"] for r in runs if r["peak_kb"]) / 1024.0 if any(r["peak_kb"] for r in runs) else None, 3)])
    print_table(["run", "read+group s", "+init s", "whole run s", "peak MB"], rows)
    print()
    print("read+group: from the start of the process to the line \"... IP's are mapped to ... unique baits.\":")
    print("  start-up, parameter file, reading the table, damping self counts, quantiles, grouping IPs")
    print("  by bait and the shared-prey lists, writing bait_lists.")
    print("+init: to the start line, after the starting state is drawn. whole run: to exit, with the")
    print("  result files written (ten empty states for a run without sweeps).")
    if med("mapped") is not None:
        print()
        print("read, damp and group of %dx%d: %.3f s (median of %d)" % (args.preys, args.ips, med("mapped"), args.repeat))
    return 1 if failed else 0


# The tables of the --mixing measurement: the synthetic sizes, and the tables
# with planted bait groups of bench/mixing_chains.sh (name: baits, IPs, preys, groups).
MIXING_TABLES = {
    "medium": make_table.SIZES["medium"] + (0,),
    "large": make_table.SIZES["large"] + (0,),
    "g30": (30, 60, 800, 5),
    "g150": (150, 300, 5000, 10),
}
MIXING_SWEEPS = {"medium": 100, "large": 50, "g30": 100, "g150": 50}
MIXING_LINE = re.compile(r"^mixing: (\d+) warm-start sweeps; splits accepted (\d+) of (\d+) .*merges accepted (\d+) of (\d+)"
                         r" .*reallocations accepted (\d+) of (\d+) .*exchanges accepted (\d+) of (\d+) ", re.M)


def run_chain(binary, table, params, rundir, env, marks_lib, seed, mixing, only=False):
    """One run of layergroup-chains, one chain in one thread, into rundir/out,
    with the sweep-mark shim preloaded. Returns the wall time, peak memory, the
    times of the marks (None when the process made no gsl_ran_gaussian call)
    and the chain's log."""
    if os.path.exists(rundir):
        shutil.rmtree(rundir)
    os.makedirs(rundir)
    out = os.path.join(rundir, "out")
    cmd = [binary] + (["--only", "1"] if only else ["--chains", "1", "--jobs", "1"])
    cmd += ["--seed", str(seed), "--checkpoint", "0", "--out", out] + (["--mixing"] if mixing else []) + [table, params]
    env = dict(env)
    env["LD_PRELOAD"] = marks_lib
    env["LAYERGROUP_BENCH_MARKS"] = os.path.join(rundir, "marks")
    mem_path = os.path.join(rundir, "mem")
    if TIME_BIN:
        cmd = [TIME_BIN, "-f", "%M", "-o", mem_path] + cmd
    with open(os.path.join(rundir, "stdout"), "wb") as so, open(os.path.join(rundir, "stderr"), "wb") as se:
        t0 = now_s()
        p = subprocess.Popen(cmd, cwd=rundir, env=env, stdin=subprocess.DEVNULL, stdout=so, stderr=se)
        _, status, usage = os.wait4(p.pid, 0)
        wall = now_s() - t0
    peak_kb = peak_memory(mem_path, usage)
    try:
        with open(os.path.join(out, "chain-1", "log")) as f:
            log = f.read()
    except OSError:
        log = ""
    stamps = read_marks(os.path.join(rundir, "marks"), t0)
    if stamps is None and not os.path.exists(os.path.join(rundir, "marks")):
        stamps = []  # no call at all
    return {"rc": os.waitstatus_to_exitcode(status), "wall": wall, "peak_kb": peak_kb, "marks": stamps,
            "log": log, "dir": rundir, "out": out}


def same_tree(a, b):
    """What differs between two folders: file lists and bytes."""
    fa, fb = tree_files(a), tree_files(b)
    if fa != fb:
        return ["file lists"]
    return [f for f in fa if not filecmp.cmp(os.path.join(a, f), os.path.join(b, f), shallow=False)]


def cmd_mixing(args):
    names = [s for s in args.sizes.split(",") if s]
    for s in names:
        if s not in MIXING_TABLES:
            usage_error("unknown table '%s' (%s)" % (s, ", ".join(MIXING_TABLES)))
    sweeps = dict(MIXING_SWEEPS)
    for part in [x for x in args.sweeps.split(",") if x]:
        name, _, n = part.partition("=")
        if name not in MIXING_TABLES or not n.isdigit():
            usage_error("--sweeps takes TABLE=N,..., not '%s'" % part)
        sweeps[name] = int(n)
    skip = args.steady_after
    work = os.path.abspath(args.work)
    os.makedirs(os.path.join(work, "tables"), exist_ok=True)
    env = generator_env(args)
    binary = os.path.abspath(args.current)
    print("machine:   " + machine_line())
    print("program:   %s (%s)" % (binary, args.current_label or "layergroup-chains"))
    print("runs:      --chains 1 --jobs 1 --seed %d, GSL_RNG_TYPE=%s; np 20, nb 15; tables seeded %d;"
          " %d run(s) of each sampler, in turn, median shown" % (args.seed, args.rng, args.table_seed, args.repeat))
    print()
    rows, notes, failed = [], [], False

    def bad(msg):
        nonlocal failed
        failed = True
        print("bench: " + msg, file=sys.stderr)

    for name in names:
        n = sweeps[name]
        if n < skip + 2:
            usage_error("%s: %d sweeps leave no steady sweep after the first %d (at least %d)" % (name, n, skip, skip + 2))
        nbait, nip, nprey, groups = MIXING_TABLES[name]
        table = os.path.join(work, "tables", name + ".tsv")
        with open(table, "w", newline="\n") as f:
            f.write(make_table.make_table(nbait, nip, nprey, args.table_seed, groups)[0])
        nburn, niter = n // 2, n - n // 2
        params = os.path.join(work, "params-%s.txt" % name)
        write_params(params, nburn, niter)
        base = os.path.join(work, "runs", name)
        runs = {False: [], True: []}
        for rep in range(args.repeat):
            for mixing in (False, True):
                label = "mixing" if mixing else "ordinary"
                r = run_chain(binary, table, params, os.path.join(base, "%s-%d" % (label, rep)), env, args.marks,
                              args.seed, mixing)
                if r["rc"] != 0 or r["marks"] is None:
                    bad("%s %s run %d: exit status %s; see %s" % (name, label, rep + 1, r["rc"], r["dir"]))
                runs[mixing].append(r)
                sys.stderr.write("  %s %-8s run %d: %.2f s, %s calls of gsl_ran_gaussian\n"
                                 % (name, label, rep + 1, r["wall"], len(r["marks"]) if r["marks"] is not None else "?"))
        if failed:
            break
        # The calls before the first sweep: a run of no sweeps. The calls of
        # the warm-start sweeps: a run of those alone. Every kind of sweep must
        # make the same G calls for mark I0 + k G to fall at one point of each.
        m = MIXING_LINE.search(runs[True][0]["log"])
        if not m:
            bad("%s: the --mixing chain's log has no line of the moves" % name)
            break
        warm = int(m.group(1))
        calib = os.path.join(work, "params-%s-calib.txt" % name)
        write_params(calib, 0, 0)
        i0 = len(run_chain(binary, table, calib, os.path.join(base, "start"), env, args.marks, args.seed, False,
                           only=True)["marks"] or [])
        write_params(calib, warm, 0)
        wr = run_chain(binary, table, calib, os.path.join(base, "warm"), env, args.marks, args.seed, True, only=True)
        total = len(runs[False][0]["marks"])
        g = (total - i0) // n
        checks = [("ordinary sweeps", total - i0, n), ("warm-start sweeps", len(wr["marks"] or []) - i0, warm),
                  ("sweeps with a move", len(runs[True][0]["marks"]) - len(wr["marks"] or []), n - warm)]
        for what, calls, count in checks:
            if count and calls != count * g:
                bad("%s: %d %s made %d calls of gsl_ran_gaussian, not %d a sweep" % (name, count, what, calls, g))
        for mixing in (False, True):
            for r in runs[mixing][1:]:
                d = same_tree(runs[mixing][0]["out"], r["out"])
                if d:
                    bad("%s: two runs of one sampler differ: %s" % (name, " ".join(d[:10])))
        if failed:
            break

        def figures(rs):
            out = {"steady": [], "startup": [], "wall": [], "mb": []}
            for r in rs:
                t = [r["marks"][i0 + k * g] for k in range(n)]
                out["steady"].append((t[n - 1] - t[skip]) / (n - 1 - skip))
                out["startup"].append((t[skip] - t[0]) / skip)
                out["wall"].append(r["wall"])
                if r["peak_kb"]:
                    out["mb"].append(r["peak_kb"] / 1024.0)
            return {k: (max(v) if k == "mb" else median(v)) if v else None for k, v in out.items()}

        o, x = figures(runs[False]), figures(runs[True])
        parts = [("steady", "sweeps %d-%d, s/sweep" % (skip + 1, n)), ("startup", "sweeps 1-%d, s/sweep" % skip),
                 ("wall", "whole run, s"), ("mb", "peak memory, MB")]
        for i, (key, label) in enumerate(parts):
            ratio = x[key] / o[key] if o[key] and x[key] and key != "mb" else None
            rows.append([name if i == 0 else "", "%dx%d" % (nprey, nip) if i == 0 else "",
                         "%d+%d" % (nburn, niter) if i == 0 else "", label, fmt(o[key]), fmt(x[key]),
                         fmt(ratio) + "x" if ratio else "-", "%d" % g if i == 0 else ""])
        split, st, merge, mt, realloc, rt, exch, et = (int(v) for v in m.groups()[1:])
        notes.append("%s: %d warm-start sweeps; moves accepted: splits %d of %d, merges %d of %d, reallocations %d of %d,"
                     " exchanges %d of %d" % (name, warm, split, st, merge, mt, realloc, rt, exch, et))
        if not args.keep:
            shutil.rmtree(base, ignore_errors=True)

    if rows:
        print_table(["table", "preys x IPs", "sweeps", "part", "ordinary", "--mixing", "ratio", "G"], rows, left=(0, 3))
        print()
        for line in notes:
            print(line)
        print()
        print("s/sweep: from the mark in sweep %d to the one in the last sweep (steady), or from sweep 1's to sweep"
              % (skip + 1))
        print("  %d's (start-up, with the warm-start sweeps of --mixing); a mark is call I0 + k G of gsl_ran_gaussian,"
              % (skip + 1))
        print("  G the calls each sweep makes (checked for the ordinary sweeps, the warm-start sweeps and the sweeps")
        print("  with a move apart), I0 those before the first. whole run: start to exit, pooling included.")
        print("ratio = --mixing / ordinary: what a sweep with --mixing costs in ordinary sweeps.")
    return 1 if failed else 0


def main(argv):
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = ap.add_subparsers(dest="cmd", required=True)

    def common(p):
        p.add_argument("--current", required=True, help="the layergroup binary under test")
        p.add_argument("--current-label", help="how to name it in the report")
        p.add_argument("--work", required=True, help="folder for tables and runs")
        p.add_argument("--seed", type=int, default=11, help="GSL_RNG_SEED (default 11)")
        p.add_argument("--rng", default="mt19937", help="GSL_RNG_TYPE (default mt19937)")
        p.add_argument("--table-seed", type=int, default=20240, help="seed of the synthetic tables (default 20240)")
        p.add_argument("--keep", action="store_true", help="keep the run folders")

    s = sub.add_parser("sweeps", help="seconds per sweep, peak memory and identical outputs")
    common(s)
    s.add_argument("--reference", help="the straightforward binary to compare with")
    s.add_argument("--reference-label")
    s.add_argument("--sizes", default="small,medium,large")
    s.add_argument("--sweeps", default="", help="SIZE=N,... (default small=%(small)d,medium=%(medium)d,large=%(large)d)" % DEFAULT_SWEEPS)
    s.add_argument("--repeat", type=int, default=1, help="runs of each program per size (median shown)")
    s.add_argument("--marks", help="the sweep-mark shim (bench/marks.c built as a shared library) to preload")
    s.add_argument("--steady-after", type=int, default=20, help="start-up sweeps, timed apart (default 20)")
    s.add_argument("--sampling", type=int, help="sampling sweeps of each run (default: half its sweeps)")
    s.add_argument("--tables", help="folder of tables written before (SIZE.tsv), taken instead of writing them")
    s.add_argument("--digest", action="store_true",
                   help="compare outputs by SHA-256, each run's files removed as soon as digested")

    r = sub.add_parser("read", help="time to read, damp and group a large table")
    common(r)
    r.add_argument("--preys", type=int, default=5000)
    r.add_argument("--ips", type=int, default=300)
    r.add_argument("--baits", type=int, default=150)
    r.add_argument("--repeat", type=int, default=5)

    x = sub.add_parser("mixing", help="steady sweeps of layergroup-chains, ordinary and with --mixing")
    common(x)
    x.add_argument("--sizes", default="medium,large", help="tables, of %s (default medium,large)" % ",".join(MIXING_TABLES))
    x.add_argument("--sweeps", default="", help="TABLE=N,... sweeps per chain, half burn-in (default %s)"
                   % ",".join("%s=%d" % kv for kv in MIXING_SWEEPS.items()))
    x.add_argument("--repeat", type=int, default=3, help="runs of each sampler per table (median shown)")
    x.add_argument("--marks", required=True, help="the sweep-mark shim (bench/marks.c built as a shared library)")
    x.add_argument("--steady-after", type=int, default=20, help="start-up sweeps, timed apart (default 20)")

    args = ap.parse_args(argv)
    if args.repeat < 1:
        ap.error("--repeat must be at least 1")
    if args.cmd in ("sweeps", "mixing") and args.steady_after < 1:
        ap.error("--steady-after must be at least 1")
    if not TIME_BIN:
        print("bench: /usr/bin/time not found: peak memory is the kernel's figure for the child, which"
              " counts the forked interpreter too (an upper bound)", file=sys.stderr)
    sys.stdout.reconfigure(line_buffering=True)
    return {"sweeps": cmd_sweeps, "read": cmd_read, "mixing": cmd_mixing}[args.cmd](args)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
