// pairs.tsv and complexes.tsv; see pair_tables.h.
#include "pair_tables.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <unordered_map>

#include "count_text.h"
#include "tsv.h"

namespace {

std::string fixed(double x, int digits)
{
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*f", digits, x);
    return buf;
}

// P(enriched) as the tables rank by it: to two decimals. Closer values are
// not told apart by the chains (their sampling error, and the spread between
// chains that did not mix, are larger), and ranking by their last digits put
// a bait's strongest preys below a hundred others of P 1.00 on TIP49.
long rankOf(double p) { return std::lround(p * 100); }

}  // namespace

std::vector<PairFacts> pairFacts(const PairSums& sums, const Inputs& in, int b)
{
    const DATA& data = in.data;
    const PairGroup& g = sums.groupOf(b);
    const double n = static_cast<double>(sums.sweeps());
    std::unordered_map<size_t, double> raw;
    for (const DampedCell& c : in.damped) raw[static_cast<size_t>(c.ip) * data.nprey + c.prey] = c.raw;
    std::vector<PairFacts> out(data.nprey);
    for (int i = 0; i < data.nprey; i++) {
        PairFacts& f = out[i];
        if (n > 0) {
            f.enriched = static_cast<double>(g.enriched[i]) / n;
            f.level = g.level[i] / n;
            f.levelSd = std::sqrt(std::max(0.0, g.levelSquared[i] / n - f.level * f.level));
        }
        for (int m : data.b2ip[b]) {
            const auto it = raw.find(static_cast<size_t>(m) * data.nprey + i);
            const double r = it == raw.end() ? data.d[m][i] : it->second;
            f.total += data.d[m][i];
            f.rawTotal += r;
            f.ipsSeen += r > 0;
        }
        f.listed = f.rawTotal > 0 || f.enriched >= kPairFloor;
    }
    return out;
}

void writePairTables(const PairSums& sums, const Inputs& in, const Partition& consensus, AtomicFile& pairs,
                     AtomicFile& complexes)
{
    const DATA& data = in.data;
    const int nprey = data.nprey;
    const int k = consensus.empty() ? 0 : *std::max_element(consensus.begin(), consensus.end()) + 1;
    std::vector<std::vector<int>> members(k);
    for (int b = 0; b < data.nbait; b++) members[consensus[b]].push_back(b);
    // Per consensus cluster and prey: P(enriched) summed over its baits, the
    // baits that see the prey, its counts there, and whether a bait lists it.
    struct Sum {
        double enriched = 0, total = 0;
        int seeing = 0;
        bool listed = false;
    };
    std::vector<std::vector<Sum>> byCluster(k, std::vector<Sum>(nprey));

    pairs.write("bait\tprey\tbait_cluster\tp_enriched\tlevel_mean\tlevel_sd\ttotal\traw_total\tips_seen\tbait_ips\n");
    for (int b = 0; b < data.nbait; b++) {
        const std::vector<PairFacts> facts = pairFacts(sums, in, b);
        std::vector<int> rows;
        for (int i = 0; i < nprey; i++) {
            const PairFacts& f = facts[i];
            Sum& s = byCluster[consensus[b]][i];
            s.enriched += f.enriched;
            s.total += f.total;
            s.seeing += f.rawTotal > 0;
            s.listed = s.listed || f.listed;
            if (f.listed) rows.push_back(i);
        }
        std::stable_sort(rows.begin(), rows.end(), [&](int x, int y) {
            if (rankOf(facts[x].enriched) != rankOf(facts[y].enriched)) return rankOf(facts[x].enriched) > rankOf(facts[y].enriched);
            return facts[x].level > facts[y].level;
        });
        const std::string bait = tsvField(data.baitName[b]) + "\t";
        const std::string cluster = std::to_string(consensus[b] + 1) + "\t";
        for (int i : rows) {
            const PairFacts& f = facts[i];
            pairs.write(bait + tsvField(data.preyName[i]) + "\t" + cluster + fixed(f.enriched, 4) + "\t" +
                        fixed(f.level, 3) + "\t" + fixed(f.levelSd, 3) + "\t" + countText(f.total) + "\t" +
                        countText(f.rawTotal) + "\t" + std::to_string(f.ipsSeen) + "\t" +
                        std::to_string(data.n_b2ip[b]) + "\n");
        }
    }

    complexes.write("bait_cluster\tbaits\tprey\tp_enriched\tbaits_seeing\tcluster_baits\ttotal\n");
    for (int c = 0; c < k; c++) {
        std::string names;
        for (int b : members[c]) names += (names.empty() ? "" : ",") + data.baitName[b];
        const std::string head = std::to_string(c + 1) + "\t" + tsvField(names) + "\t";
        const double size = static_cast<double>(members[c].size());
        const std::vector<Sum>& s = byCluster[c];
        std::vector<int> rows;
        for (int i = 0; i < nprey; i++)
            if (s[i].listed) rows.push_back(i);
        std::stable_sort(rows.begin(), rows.end(), [&](int x, int y) {
            const long px = rankOf(s[x].enriched / size), py = rankOf(s[y].enriched / size);
            if (px != py) return px > py;
            if (s[x].seeing != s[y].seeing) return s[x].seeing > s[y].seeing;
            return s[x].total > s[y].total;
        });
        for (int i : rows)
            complexes.write(head + tsvField(data.preyName[i]) + "\t" + fixed(s[i].enriched / size, 4) + "\t" +
                            std::to_string(s[i].seeing) + "\t" + std::to_string(members[c].size()) + "\t" +
                            countText(s[i].total) + "\n");
    }
}
