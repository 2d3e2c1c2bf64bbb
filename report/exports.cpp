// The tables of the report: best_clustering.tsv, the best state one row per
// bait and prey seen together, and the network tables that Cytoscape imports
// (edges as a network from a file, nodes as a table of node attributes): of
// the posterior (pairs.tsv, the consensus) in a chains folder, of the best
// state elsewhere. All are tab-separated with one header row, every column of
// one kind, and load as they are in R's read.delim and pandas'
// read_csv(sep="\t").
#include <algorithm>
#include <cstdio>
#include <map>

#include "report.h"
#include "tsv.h"

namespace {

std::string fixed(double x, int digits)
{
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*f", digits, x);
    return buf;
}

// Sums of a prey's counts in a bait's IPs, in IP order.
struct PairCounts {
    double total = 0;     // as the sampler used them, after damping
    double raw = 0;       // as the table gives them
    bool damped = false;  // some count of the pair was damped
    int seen = 0;         // IPs with a count above 0 in the table
};

PairCounts pairCounts(const DATA& data, const Run& run, int b, int i)
{
    PairCounts c;
    for (int m : data.b2ip[b]) {
        c.total += data.d[m][i];
        c.raw += run.raw[m][i];
        c.damped = c.damped || data.d[m][i] != run.raw[m][i];
        c.seen += run.raw[m][i] > 0;
    }
    return c;
}

bool selfPair(const DATA& data, int b, int i) { return data.baitName[b] == data.preyName[i]; }

}  // namespace

std::string ipName(const DATA& data, int m)
{
    // A name ends in "_<number>", so two IPs of different baits never share one.
    for (int b = 0; b < data.nbait; b++)
        for (size_t r = 0; r < data.b2ip[b].size(); r++)
            if (data.b2ip[b][r] == m) return data.baitName[b] + "_" + std::to_string(r + 1);
    return "IP_" + std::to_string(m + 1);
}

Gaussians bestGaussians(const DATA& data, const Run& run)
{
    Gaussians g;
    const std::vector<int>& z = run.states[0].z;
    std::vector<char> used(run.nb, 0);
    for (int b = 0; b < data.nbait; b++) used[z[b] - 1] = 1;
    // The Gaussians are those of the whole state, so one (mean, variance)
    // pair is one Gaussian in every bait cluster.
    std::map<std::pair<double, double>, int> of;
    for (int i = 0; i < data.nprey; i++)
        for (int k = 0; k < run.nb; k++)
            if (used[k]) of[{run.mu[i][k], run.var[i][k]}] = 0;
    int r = 0;
    for (auto& e : of) {
        e.second = ++r;
        g.mean.push_back(e.first.first);
        g.var.push_back(e.first.second);
    }
    g.rank.resize(data.nprey, run.nb);
    for (int i = 0; i < data.nprey; i++)
        for (int k = 0; k < run.nb; k++)
            if (used[k]) g.rank[i][k] = of[{run.mu[i][k], run.var[i][k]}];
    return g;
}

std::string bestClusteringTsv(const DATA& data, const Run& run)
{
    const Gaussians g = bestGaussians(data, run);
    std::string out = "bait\tbait_cluster\tprey\tgaussian\tgaussian_mean\tgaussian_variance\ttotal\traw_total\tdamped\t"
                      "ips_seen\tbait_ips\n";
    const std::vector<int>& z = run.states[0].z;
    for (int b = 0; b < data.nbait; b++) {
        const int k = z[b] - 1;
        const std::vector<int> self{b};
        for (int i = 0; i < data.nprey; i++) {
            if (!detected(run, data, self, i)) continue;
            const PairCounts c = pairCounts(data, run, b, i);
            out += tsvField(data.baitName[b]) + "\t" + std::to_string(z[b]) + "\t" + tsvField(data.preyName[i]) + "\t" +
                   std::to_string(g.rank[i][k]) + "\t" + fixed(run.mu[i][k], 3) + "\t" + fixed(run.var[i][k], 3) +
                   "\t" + countText(c.total) + "\t" + countText(c.raw) + "\t" + (c.damped ? "TRUE" : "FALSE") + "\t" +
                   std::to_string(c.seen) + "\t" + std::to_string(data.n_b2ip[b]) + "\n";
        }
    }
    return out;
}

std::string networkNodesTsv(const DATA& data, const Run& run, const ChainsFolder* chains, const Posterior* post)
{
    const std::vector<int>& z = run.states[0].z;
    const bool pooled = chains && post;
    std::string out = pooled ? "name\tkind\tbait_cluster\tp_enriched\ttotal\n" : "name\tkind\tbait_cluster\tgaussian\ttotal\n";
    std::vector<char> isBait(data.nprey, 0);
    for (int b = 0; b < data.nbait; b++) {
        double total = 0;
        for (int m : data.b2ip[b])
            for (int i = 0; i < data.nprey; i++) {
                total += data.d[m][i];
                if (data.preyName[i] == data.baitName[b]) isBait[i] = 1;
            }
        out += tsvField(data.baitName[b]) + "\tbait\t" + std::to_string(pooled ? chains->cluster[b] : z[b]) + "\t\t" +
               countText(total) + "\n";
    }
    std::vector<double> all(data.nprey, 0.0);
    for (int m = 0; m < data.nIP; m++)
        for (int i = 0; i < data.nprey; i++) all[i] += data.d[m][i];
    if (pooled) {
        // A prey's cluster is the consensus cluster where its mean P(enriched)
        // is highest (the first such one on a tie).
        std::vector<int> best(data.nprey, 0);
        std::vector<double> top(data.nprey, -1);
        for (size_t k = 0; k < post->complexes.size(); k++)
            for (const ComplexRow& r : post->complexes[k])
                if (r.p > top[r.prey]) top[r.prey] = r.p, best[r.prey] = static_cast<int>(k) + 1;
        for (int i = 0; i < data.nprey; i++) {
            if (isBait[i] || !best[i]) continue;
            out += tsvField(data.preyName[i]) + "\tprey\t" + std::to_string(best[i]) + "\t" + fixed(top[i], 4) + "\t" +
                   countText(all[i]) + "\n";
        }
        return out;
    }
    // A prey's attributes are those of the bait cluster in whose IPs it has
    // the highest total count (the first such cluster on a tie).
    const Gaussians g = bestGaussians(data, run);
    std::vector<int> clusterOf(data.nIP);
    for (int b = 0; b < data.nbait; b++)
        for (int m : data.b2ip[b]) clusterOf[m] = z[b];
    for (int i = 0; i < data.nprey; i++) {
        if (isBait[i] || !data.use[i]) continue;
        std::vector<double> byCluster(run.nb + 1, 0.0);
        for (int m = 0; m < data.nIP; m++) byCluster[clusterOf[m]] += data.d[m][i];
        int k = *std::min_element(z.begin(), z.end());
        for (int c = 1; c <= run.nb; c++)
            if (byCluster[c] > byCluster[k]) k = c;
        out += tsvField(data.preyName[i]) + "\tprey\t" + std::to_string(k) + "\t" + std::to_string(g.rank[i][k - 1]) +
               "\t" + countText(all[i]) + "\n";
    }
    return out;
}

std::string networkEdgesTsv(const DATA& data, const Run& run, const Options& opt, const ChainsFolder* chains,
                            const Posterior* post)
{
    if (chains && post) {
        std::string out = "bait\tprey\tp_enriched\tlevel_mean\tlevel_sd\ttotal\tbait_cluster\n";
        for (const PairRow& r : post->pairs) {
            if (r.p < opt.minP || (!opt.selfLoops && selfPair(data, r.bait, r.prey))) continue;
            out += tsvField(data.baitName[r.bait]) + "\t" + tsvField(data.preyName[r.prey]) + "\t" + fixed(r.p, 4) +
                   "\t" + fixed(r.level, 3) + "\t" + fixed(r.levelSd, 3) + "\t" + countText(r.total) + "\t" +
                   std::to_string(chains->cluster[r.bait]) + "\n";
        }
        return out;
    }
    const Gaussians g = bestGaussians(data, run);
    const std::vector<int>& z = run.states[0].z;
    std::string out = "bait\tprey\ttotal\tbait_cluster\tgaussian\tgaussian_mean\n";
    for (int b = 0; b < data.nbait; b++) {
        const int k = z[b] - 1;
        const std::vector<int> self{b};
        for (int i = 0; i < data.nprey; i++) {
            if (!detected(run, data, self, i) || (!opt.selfLoops && selfPair(data, b, i))) continue;
            out += tsvField(data.baitName[b]) + "\t" + tsvField(data.preyName[i]) + "\t" +
                   countText(pairCounts(data, run, b, i).total) + "\t" + std::to_string(z[b]) + "\t" +
                   std::to_string(g.rank[i][k]) + "\t" + fixed(run.mu[i][k], 3) + "\n";
        }
    }
    return out;
}
