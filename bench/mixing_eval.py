#!/usr/bin/env python3
"""Sums up a layergroup-chains folder against the planted bait groups.

    python3 bench/mixing_eval.py RUN_DIR [TRUTH.tsv]

Prints one line of key=value pairs: the number of chains, the split R-hat of
the log posterior and of the number of bait clusters (from convergence.tsv),
the smallest and the median adjusted Rand index (ARI) between the best
groupings of every two chains (line 2 of each chain's Clusters), the bait
clusters of the best states, and with TRUTH (bait, tab, group) the fraction of
chains whose best grouping recovers the planted groups (ARI >= 0.95), their
median ARI and the ARI of the pooled consensus (consensus.tsv).
"""

import os
import statistics
import sys
from itertools import combinations
from math import comb


def ari(a, b):
    n = len(a)
    pairs, ra, rb = {}, {}, {}
    for x, y in zip(a, b):
        pairs[(x, y)] = pairs.get((x, y), 0) + 1
        ra[x] = ra.get(x, 0) + 1
        rb[y] = rb.get(y, 0) + 1
    sij = sum(comb(v, 2) for v in pairs.values())
    sa = sum(comb(v, 2) for v in ra.values())
    sb = sum(comb(v, 2) for v in rb.values())
    expected = sa * sb / comb(n, 2)
    top = (sa + sb) / 2
    return 1.0 if top == expected else (sij - expected) / (top - expected)


def table(path):
    with open(path) as f:
        return [line.rstrip("\n").split("\t") for line in f if line.strip()]


def main(argv):
    if len(argv) not in (1, 2):
        sys.exit(__doc__)
    run = argv[0]
    chains = sorted((d for d in os.listdir(run) if d.startswith("chain-")), key=lambda d: int(d[6:]))
    best, logpost, names = [], [], None
    for d in chains:
        rows = table(os.path.join(run, d, "Clusters"))
        names = rows[0][1:]
        best.append(rows[1][1:])
        logpost.append(float(rows[1][0]))
    rows = table(os.path.join(run, "convergence.tsv"))
    # One header row and one row of figures (key/value rows before issue 25).
    conv = dict(zip(rows[0], rows[1])) if "chains" in rows[0] else dict(rows[1:])
    pair = [ari(a, b) for a, b in combinations(best, 2)]
    out = {
        "chains": len(chains),
        "rhat_logpost": conv.get("rhat_log_posterior"),
        "rhat_clusters": conv.get("rhat_bait_clusters"),
        "pair_ari_min": "%.3f" % min(pair) if pair else "NA",
        "pair_ari_median": "%.3f" % statistics.median(pair) if pair else "NA",
        "best_clusters": ",".join(str(len(set(b))) for b in best),
        "best_logpost": "%.1f" % max(logpost),
    }
    if len(argv) == 2:
        truth = {r[0]: r[1] for r in table(argv[1])}
        planted = [truth[n] for n in names]
        scores = [ari(b, planted) for b in best]
        cons = {r[0]: r[1] for r in table(os.path.join(run, "consensus.tsv"))[1:]}
        out["recovered"] = "%d/%d" % (sum(s >= 0.95 for s in scores), len(scores))
        out["ari_median"] = "%.3f" % statistics.median(scores)
        out["consensus_ari"] = "%.3f" % ari([cons[n] for n in names], planted)
    print(" ".join("%s=%s" % kv for kv in out.items()))


if __name__ == "__main__":
    main(sys.argv[1:])
