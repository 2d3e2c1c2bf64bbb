#!/usr/bin/env python3
"""Writes a deterministic synthetic spectral-count table for the benchmark.

The table looks like a real AP-MS screen: most counts are zero; baits come
with one to three replicate IPs; groups of baits pull down complexes whose
preys they share; a few sticky preys turn up in many IPs; counts are skewed
(log-normal within a complex, geometric in the background); and some baits
are also preys, with a large self count in their own IPs.

The same size and seed always give the same bytes (only random.Random with an
integer seed is used).

    python3 bench/make_table.py large -o large.tsv
    python3 bench/make_table.py --baits 10 --ips 20 --preys 300 -o t.tsv
    python3 bench/make_table.py --baits 30 --ips 60 --preys 800 --groups 5 \
        --truth groups.tsv -o planted.tsv

With --groups G the baits fall into G planted groups instead: every bait in
exactly one group, each group with its own complex of preys, and the rest as
above (replicates, depth, sticky preys, single hits, self counts); --truth
writes each bait's group (bait, tab, group from 1), and --levels each group's
complex: one line per group and prey of its complex (group, prey, level: the
mean log count of the prey in the group's IPs, before each IP's depth). A prey
has no planted level in the other groups, which is its lowest level; its counts
there come from the sticky background and single hits alone. Without --groups
the output is the same as it always was, and --truth and --levels change no
byte of the table.
"""

import argparse
import math
import random
import sys

SIZES = {
    # name: (baits, IPs, preys)
    "small": (4, 6, 25),
    "medium": (30, 60, 800),
    "large": (150, 300, 5000),
    # Screens of thousands of baits (bench/scale.sh): 24 M and 45 M counts,
    # and one the size of a whole-proteome screen, 150 M counts.
    "24m": (1000, 2000, 12000),
    "45m": (1500, 3000, 15000),
    "bioplex": (5000, 10000, 15000),
}


def replicate_counts(rng, nbait, nip):
    """IPs per bait: mostly 2, some 1 or 3, adding up to nip."""
    if nip < nbait:
        raise SystemExit("make_table: need at least one IP per bait")
    reps = [1] * nbait
    extra = nip - nbait
    order = list(range(nbait))
    rng.shuffle(order)
    # Trade a few pairs 2+2 -> 3+1 so that every size has some of each.
    n3 = nbait // 8
    for b in order[:n3]:
        if extra >= 2:
            reps[b] += 2
            extra -= 2
    for b in order[n3:] + order[:n3]:
        if extra == 0:
            break
        add = min(extra, 1 if reps[b] == 1 else 0)
        reps[b] += add
        extra -= add
    b = 0
    while extra > 0:  # more IPs than 2 per bait on average
        reps[order[b % nbait]] += 1
        extra -= 1
        b += 1
    return reps


def lognormal_count(rng, mu, sigma):
    return max(1, int(round(math.exp(rng.gauss(mu, sigma)))))


def geometric_count(rng, p):
    """1, 2, 3, ... with P(k) = (1-p)^(k-1) p."""
    u = 1.0 - rng.random()  # in (0, 1]
    return 1 + int(math.log(u) / math.log(1.0 - p))


def make_table(nbait, nip, nprey, seed, groups=0):
    rng = random.Random(seed)
    baits = ["BAIT%03d" % (b + 1) for b in range(nbait)]
    reps = replicate_counts(rng, nbait, nip)

    # Columns: each bait's replicates side by side, except that for a few
    # baits the last replicate was run later and sits at the end of the table.
    columns = []
    late = []
    for b in range(nbait):
        ips = [b] * reps[b]
        if reps[b] > 1 and rng.random() < 0.1:
            late.append(ips.pop())
        columns.extend(ips)
    columns.extend(late)
    ip_of_bait = [[] for _ in range(nbait)]
    for c, b in enumerate(columns):
        ip_of_bait[b].append(c)
    # Each IP has its own depth: a multiplicative effect on all its counts.
    depth = [rng.gauss(0.0, 0.3) for _ in range(nip)]

    # Preys: about one bait in three is also a prey (its self count); the
    # rest are plain prey names. Rows are shuffled so the self rows spread.
    nself = min(nprey, max(1, nbait // 3))
    self_baits = sorted(rng.sample(range(nbait), nself))
    names = [baits[b] for b in self_baits]
    names += ["PREY%05d" % (i + 1) for i in range(nprey - nself)]
    rows = list(range(nprey))
    rng.shuffle(rows)
    prey_names = [names[r] for r in rows]
    self_row = {self_baits[k]: rows.index(k) for k in range(nself)}

    counts = [[0] * nip for _ in range(nprey)]

    # Complexes: a group of baits and the preys they co-purify. A bait sits in
    # one or two complexes; preys may belong to more than one complex.
    # Planted groups: the same, but every bait in exactly one complex and the
    # complexes' preys disjoint.
    ncomplex = groups if groups else max(1, min(nbait // 2, max(2, nbait // 5)))
    bait_order = list(range(nbait))
    rng.shuffle(bait_order)
    members = [[] for _ in range(ncomplex)]
    for k, b in enumerate(bait_order):
        members[k % ncomplex].append(b)
        if not groups and rng.random() < 0.25 and ncomplex > 1:
            other = rng.randrange(ncomplex)
            if b not in members[other]:
                members[other].append(b)
    per_complex = max(3, min(nprey // (2 * ncomplex), 120))
    free = list(range(nprey))
    levels = []  # (group from 1, prey row, level) of each planted complex prey
    if groups:
        rng.shuffle(free)
    for k in range(ncomplex):
        size = rng.randint(max(2, per_complex // 3), per_complex)
        if groups:
            preys, free = free[:size], free[size:]
        else:
            preys = rng.sample(range(nprey), min(size, nprey))
        for i in preys:
            level = rng.gauss(2.0, 0.9)  # this prey's abundance in the complex
            levels.append((k + 1, i, level))
            for b in members[k]:
                detect = 0.9 if rng.random() < 0.8 else 0.4  # how well b pulls it
                for m in ip_of_bait[b]:
                    if rng.random() < detect:
                        c = lognormal_count(rng, level + depth[m], 0.5)
                        counts[i][m] = max(counts[i][m], c)

    # Sticky background preys (chaperones, ribosomes, cytoskeleton): seen in
    # many IPs at low to moderate counts.
    nsticky = max(1, nprey // 40)
    for i in rng.sample(range(nprey), nsticky):
        p_seen = rng.uniform(0.3, 0.8)
        for m in range(nip):
            if rng.random() < p_seen:
                counts[i][m] += geometric_count(rng, 0.15)

    # Sporadic single hits anywhere.
    for i in range(nprey):
        row = counts[i]
        for m in range(nip):
            if rng.random() < 0.008:
                row[m] += geometric_count(rng, 0.6)

    # Self counts: the bait itself, far above anything else in its IPs.
    for b, i in self_row.items():
        for m in ip_of_bait[b]:
            counts[i][m] = lognormal_count(rng, 5.5 + depth[m], 0.4)

    # A listed prey was seen at least once.
    for i in range(nprey):
        if not any(counts[i]):
            counts[i][rng.randrange(nip)] = geometric_count(rng, 0.6)

    out = ["\t".join(["PROT"] + [baits[b] for b in columns])]
    for i in range(nprey):
        out.append(prey_names[i] + "\t" + "\t".join(str(c) for c in counts[i]))
    truth = {b: k + 1 for k in range(ncomplex) for b in members[k]}
    truth_text = "".join("%s\t%d\n" % (baits[b], truth[b]) for b in range(nbait)) if groups else ""
    levels_text = "".join("%d\t%s\t%.6f\n" % (k, prey_names[i], v) for k, i, v in levels) if groups else ""
    return "\n".join(out) + "\n", truth_text, levels_text


def main(argv):
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("size", nargs="?", choices=sorted(SIZES), help="small, medium, large, 24m, 45m or bioplex")
    ap.add_argument("--baits", type=int, help="number of baits (instead of a size)")
    ap.add_argument("--ips", type=int, help="number of IP columns")
    ap.add_argument("--preys", type=int, help="number of prey rows")
    ap.add_argument("--seed", type=int, default=20240, help="seed of the generator (default 20240)")
    ap.add_argument("--groups", type=int, default=0, help="plant this many disjoint bait groups")
    ap.add_argument("--truth", help="with --groups: file to write each bait's group to")
    ap.add_argument("--levels", help="with --groups: file to write each group's planted prey levels to")
    ap.add_argument("-o", "--output", help="file to write (default: standard output)")
    args = ap.parse_args(argv)
    if args.size:
        nbait, nip, nprey = SIZES[args.size]
    elif args.baits and args.ips and args.preys:
        nbait, nip, nprey = args.baits, args.ips, args.preys
    else:
        ap.error("give a size or all of --baits, --ips and --preys")
    if args.groups < 0 or args.groups > nbait or ((args.truth or args.levels) and not args.groups):
        ap.error("--groups must lie in 1 .. baits, and --truth and --levels need --groups")
    text, truth, levels = make_table(nbait, nip, nprey, args.seed, args.groups)
    for path, body in ((args.truth, truth), (args.levels, levels)):
        if path:
            with open(path, "w", newline="\n") as f:
                f.write(body)
    if args.output:
        with open(args.output, "w", newline="\n") as f:
            f.write(text)
    else:
        sys.stdout.write(text)


if __name__ == "__main__":
    main(sys.argv[1:])
