#!/usr/bin/env python3
"""What P(enriched) of pairs.tsv says, measured (bench/pairs_eval.sh runs it).

    pairs_eval.py auc PAIRS.tsv TRUTH.tsv LEVELS.tsv COUNTS.tsv
        The area under the ROC curve of P(enriched), and beside it of the raw
        count, for telling the pairs planted by bench/make_table.py --groups
        (a prey of the bait's group's complex, --levels) from the others; and
        how many pairs of P(enriched) 0.9 or more are planted ones. Every bait
        and prey pair of the table counts: a pair missing from pairs.tsv (no
        count, P(enriched) below 0.05) scores 0 in both. A bait's own prey is
        left out: its planted level is its self count, not its group's.

    pairs_eval.py top COUNTS.tsv PAIRS.tsv [N]
        For the INO80 and SRCAP baits of the TIP49 table, the N (default 15)
        preys of highest P(enriched) and of highest raw count side by side,
        the known subunits of the complex marked with *, and how many of them
        each list holds. The bait's own protein and RUVBL1/2, which every
        bait of this screen pulls down, are left out of both lists.

    pairs_eval.py folder DIR
        One line of what a folder of layergroup-chains found: the consensus
        bait clusters, the bait clusters of the best state, the verdict.

The known subunits (human complexes; RUVBL1 and RUVBL2 belong to both):
  INO80: INO80, ACTL6A (BAF53a), ACTR5 (Arp5), ACTR8 (Arp8), INO80B (Ies2),
    INO80C (Ies6), INO80D, INO80E, TFPT (Amida), NFRKB, MCRS1, UCHL5 (UCH37),
    YY1 -- Jin et al. 2005, J Biol Chem 280:41207 (the INO80 purification that
    named most of them), the recombinant core of Willhoft et al. 2016, Nucleic
    Acids Res 44:8179 (Ino80, actin, Arp4, Arp5, Arp8, Ies2, Ies6) and the
    INO80D/INO80E subunits of Sardiu et al. 2008, PNAS 105:1454 (the screen
    itself). Actin (ACTB) is a subunit too but is left unmarked: it is seen
    with every bait.
  SRCAP: SRCAP, ZNHIT1, VPS72 (YL1), H2AFZ, DMAP1, ACTL6A (BAF53a), YEATS4
    (GAS41), ACTR6 (Arp6) -- Ruhl et al. 2006, Biochemistry 45:5671 and Cai et
    al. 2005, J Biol Chem 280:13665; ZNHIT1 and the ARP module also in the
    structure of Yu et al. 2024, Cell Discov 10:15.
"""

import csv
import sys

INO80 = {"INO80", "ACTL6A", "ACTR5", "ACTR8", "INO80B", "INO80C", "INO80D", "INO80E", "TFPT", "NFRKB", "MCRS1",
         "UCHL5", "YY1"}
SRCAP = {"SRCAP", "ZNHIT1", "VPS72", "H2AFZ", "DMAP1", "ACTL6A", "YEATS4", "ACTR6"}
COMPLEXES = [("INO80", ["ACTR5", "ACTR8", "INO80B", "INO80C", "INO80D", "INO80E", "TFPT"], INO80),
             ("SRCAP", ["SRCAP", "ZNHIT1", "ACTR6", "VPS72", "H2AFZ"], SRCAP)]
LEFT_OUT = {"RUVBL1", "RUVBL2"}


def read_table(path):
    """Bait of each IP column and the counts of each prey, as layergroup reads them."""
    with open(path, newline="") as f:
        rows = [l.rstrip("\r\n").split("\t") for l in f if l.strip()]
    ips = rows[0][1:]
    baits = list(dict.fromkeys(ips))
    counts = {}
    for r in rows[1:]:
        by = dict.fromkeys(baits, 0.0)
        for b, c in zip(ips, r[1:]):
            by[b] += float(c or 0)
        counts[r[0]] = by
    return baits, counts


def read_pairs(path):
    """The rows of pairs.tsv by bait and prey, in the file's order."""
    with open(path, newline="") as f:
        return {(r["bait"], r["prey"]): r for r in csv.DictReader(f, delimiter="\t")}


def auc(scores):
    """Rank AUC (ties count half) of (score, positive) pairs."""
    scores = sorted(scores, key=lambda s: s[0])
    pos = sum(1 for s in scores if s[1])
    neg = len(scores) - pos
    rank_sum, i = 0.0, 0
    while i < len(scores):
        j = i
        while j < len(scores) and scores[j][0] == scores[i][0]:
            j += 1
        rank_sum += (i + j + 1) / 2.0 * sum(1 for s in scores[i:j] if s[1])
        i = j
    return (rank_sum - pos * (pos + 1) / 2.0) / (pos * neg), pos, neg


def cmd_auc(pairs_path, truth_path, levels_path, table_path):
    group = dict(l.split() for l in open(truth_path))
    planted = {(int(g), p) for g, p, _ in (l.split() for l in open(levels_path))}
    pairs = read_pairs(pairs_path)
    baits, counts = read_table(table_path)
    by_p, by_raw, strong, strong_true = [], [], 0, 0
    for b in baits:
        for prey, by in counts.items():
            if prey == b:
                continue
            truth = (int(group[b]), prey) in planted
            r = pairs.get((b, prey))
            p = float(r["p_enriched"]) if r else 0.0
            by_p.append((p, truth))
            by_raw.append((float(r["raw_total"]) if r else by[b], truth))
            if p >= 0.9:
                strong += 1
                strong_true += truth
    a_p, pos, neg = auc(by_p)
    a_raw, _, _ = auc(by_raw)
    print("AUC of P(enriched) %.4f, of the raw count %.4f (%d planted pairs, %d others); "
          "%d pairs of P(enriched) 0.9 or more, %d of them planted" % (a_p, a_raw, pos, neg, strong, strong_true))


def cmd_top(table_path, pairs_path, n):
    _, counts = read_table(table_path)
    pairs = read_pairs(pairs_path)
    for name, baits, known in COMPLEXES:
        by_p_all = by_raw_all = 0
        print("%s complex (known subunits marked *; %s and each bait's own protein left out)" % (name, "/".join(sorted(LEFT_OUT))))
        for b in baits:
            # In the order of pairs.tsv: P(enriched) to two decimals, then the level.
            by_p = [r for (bait, prey), r in pairs.items() if bait == b and prey not in LEFT_OUT and prey != b][:n]
            seen = [(prey, c[b]) for prey, c in counts.items() if prey not in LEFT_OUT and prey != b and c[b] > 0]
            by_raw = sorted(seen, key=lambda x: -x[1])[:n]
            kp = sum(r["prey"] in known for r in by_p)
            kr = sum(prey in known for prey, _ in by_raw)
            by_p_all += kp
            by_raw_all += kr
            print("  %s: %d known by P(enriched), %d by raw count" % (b, kp, kr))
            for j in range(max(len(by_p), len(by_raw))):
                left = "%-10s%s %.2f" % (by_p[j]["prey"], "*" if by_p[j]["prey"] in known else " ",
                                         float(by_p[j]["p_enriched"])) if j < len(by_p) else ""
                right = "%-10s%s %5.0f" % (by_raw[j][0], "*" if by_raw[j][0] in known else " ", by_raw[j][1]) if j < len(by_raw) else ""
                print("    %2d  %-20s | %s" % (j + 1, left, right))
        print("  %s, all %d baits: %d known subunits in the top %d by P(enriched), %d by raw count"
              % (name, len(baits), by_p_all, n, by_raw_all))


def cmd_folder(d):
    with open(d + "/consensus.tsv") as f:
        cons = {r["cluster"] for r in csv.DictReader(f, delimiter="\t")}
    with open(d + "/Clusters") as f:
        f.readline()
        best = len(set(f.readline().split()[1:]))
    with open(d + "/convergence.tsv") as f:
        conv = next(csv.DictReader(f, delimiter="\t"))
    print("consensus %d bait clusters, best state %d; R-hat %s / %s, %s of %s chains agree: %s"
          % (len(cons), best, conv["rhat_log_posterior"], conv["rhat_bait_clusters"],
             conv["chains_agreeing_with_pooled_best"], conv["chains"], conv["verdict"]))


def main(argv):
    if len(argv) >= 5 and argv[0] == "auc":
        cmd_auc(*argv[1:5])
    elif len(argv) >= 3 and argv[0] == "top":
        cmd_top(argv[1], argv[2], int(argv[3]) if len(argv) > 3 else 15)
    elif len(argv) == 2 and argv[0] == "folder":
        cmd_folder(argv[1])
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main(sys.argv[1:])
