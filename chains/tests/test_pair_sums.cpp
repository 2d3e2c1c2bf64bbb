// The per-pair sums of the chains: the rule of enrichment on states made by
// hand, the sums against every bait's own, added apart, over a chain's
// sweeps, pooling as the sum of the chains, the file and the checkpoint bytes
// to the last bit, damaged files refused; and pairs.tsv and complexes.tsv of a
// run of layergroup-chains against the sums of its chain folders.
#include <cstring>
#include <set>

#include <gsl/gsl_randist.h>

#include "mixing.h"
#include "pair_sums.h"
#include "pair_tables.h"
#include "support.h"

using namespace lgtest;
namespace fs = std::filesystem;

namespace {

// Eight baits in two groups of four, two IPs each; each group with ten preys
// of its own (missed in three IPs of ten), ten preys seen by all, ten by none
// but now and then.
std::string plantedTable(unsigned long seed)
{
    Rng g = makeRng(seed);
    std::string t = "PROT";
    for (int m = 0; m < 16; m++) t += "\tB" + std::to_string(m / 2);
    t += "\n";
    for (int i = 0; i < 40; i++) {
        t += "P" + std::to_string(i);
        for (int m = 0; m < 16; m++) {
            const int group = m / 8, kind = i / 10;  // 0, 1: a group's own; 2: everywhere; 3: background
            const double mean = kind == group ? 20.0 : kind == 2 ? 8.0 : 0.2;
            const bool missed = kind == group && gsl_rng_uniform(g.get()) < 0.3;
            t += "\t" + std::to_string(missed ? 0 : gsl_ran_poisson(g.get(), mean));
        }
        t += "\n";
    }
    return t;
}

// A state of nb bait clusters made by hand: z per bait, omega per Gaussian,
// y per cluster.
MODEL handState(const DATA& data, int nb, const std::vector<int>& z, const std::vector<std::pair<double, double>>& omega,
                const std::vector<std::vector<int>>& y)
{
    MODEL m = modelFrom({{"np", std::to_string(omega.size())}, {"nb", std::to_string(nb)}});
    m.dp.z = z;
    m.hdp.omega.resize(static_cast<int>(omega.size()), 2);
    for (size_t l = 0; l < omega.size(); l++) m.hdp.omega[static_cast<int>(l)][0] = omega[l].first, m.hdp.omega[static_cast<int>(l)][1] = omega[l].second;
    m.hdp.y.resize(nb, data.nprey);
    for (int k = 0; k < nb; k++)
        for (int i = 0; i < data.nprey; i++) m.hdp.y[k][i] = y[k][i];
    return m;
}

// Every array of two sums the same to the bit.
bool sameBits(const PairSums& a, const PairSums& b)
{
    if (a.nbait() != b.nbait() || a.nprey() != b.nprey() || a.sweeps() != b.sweeps() || a.groups().size() != b.groups().size())
        return false;
    for (size_t g = 0; g < a.groups().size(); g++) {
        const PairGroup &x = a.groups()[g], &y = b.groups()[g];
        const size_t n = x.level.size() * sizeof(double);
        if (x.baits != y.baits || x.enriched != y.enriched || y.level.size() * sizeof(double) != n ||
            std::memcmp(x.level.data(), y.level.data(), n) != 0 || std::memcmp(x.levelSquared.data(), y.levelSquared.data(), n) != 0)
            return false;
    }
    return true;
}

// A chain on the planted table, its sums added after every sampling sweep
// as a chain adds them, and beside them each bait's own sums, added apart in
// the same order.
struct SummedChain {
    TempDir dir;
    DATA data;
    MODEL model;
    PairSums sums;
    std::vector<std::vector<double>> level, square;      // per bait and prey
    std::vector<std::vector<int64_t>> enriched;

    SummedChain(unsigned long seed, const std::string& sampler, int nburn, int niter)
    {
        Settings s;
        readInputs(plantedTable(3), "t.tsv", paramText({{"np", "6"}, {"nb", "5"}, {"nburn", std::to_string(nburn)},
                                                       {"niter", std::to_string(niter)}}),
                   "p.txt", data, s);
        model = MODEL(s);
        std::string said;
        Log log(&said);
        model.log = &log;
        RunOutput out;
        out.dir = dir.path().string();
        startOutputs(out, data, log);
        Rng r = makeRng(seed);
        startChain(model, data, r.get());
        SamplerSetup setup;
        setup.generator = gsl_rng_mt19937;
        setup.seed = seed;
        std::unique_ptr<Sampler> sweeper = makeSampler(sampler, setup);
        sweeper->start(model, data);
        sums = PairSums(data.nbait, data.nprey);
        level.assign(data.nbait, std::vector<double>(data.nprey, 0.0));
        square = level;
        enriched.assign(data.nbait, std::vector<int64_t>(data.nprey, 0));
        for (int i = 0; i < nburn + niter; i++) {
            sweeper->sweep(model, data, r.get(), out, i);
            if (i < nburn) continue;
            sums.add(model, data);
            const std::vector<char> flags = enrichedFlags(model, data);
            for (int b = 0; b < data.nbait; b++)
                for (int p = 0; p < data.nprey; p++) {
                    const int k = model.dp.z[b];
                    const double mu = model.hdp.omega[model.hdp.y[k][p]][0];
                    level[b][p] += mu;
                    square[b][p] += mu * mu;
                    enriched[b][p] += flags[static_cast<size_t>(k) * data.nprey + p];
                }
        }
        model.log = nullptr;
    }
};

}  // namespace

TEST(PairSums, EnrichedMeansAboveTheLowestGaussianOfTheBaitClustersByMoreThanItsSpread)
{
    // Four baits in clusters 0, 0, 1, 2; cluster 3 holds none.
    const DATA data = tableData("PROT\tA\tB\tC\tD\nP0\t1\t1\t1\t1\nP1\t1\t1\t1\t1\nP2\t1\t1\t1\t1\nP3\t1\t1\t1\t1\n"
                                "P4\t1\t1\t1\t1\n");
    const std::vector<std::pair<double, double>> omega{{0, 1}, {5, 2}, {0.5, 1}, {0.3, 0.5}, {-10, 1}, {-6, 10000}, {40, 9}};
    // y[k][i]: each prey's Gaussian in each cluster (cluster 3's never counts).
    const std::vector<std::vector<int>> y{
        {0, 2, 4, 5, 6},   // cluster 0
        {0, 3, 4, 6, 6},   // cluster 1
        {1, 2, 1, 6, 6},   // cluster 2
        {4, 4, 4, 4, 4},   // cluster 3, empty: its -10 is no prey's background
    };
    const MODEL m = handState(data, 4, {0, 0, 1, 2}, omega, y);
    const std::vector<char> f = enrichedFlags(m, data);
    auto at = [&](int k, int i) { return static_cast<int>(f[static_cast<size_t>(k) * data.nprey + i]); };
    struct Case {
        const char* what;
        int prey;
        int want[4];                        // per cluster
    };
    const Case cases[] = {
        {"0 in two clusters, 5 in the third: the third is enriched", 0, {0, 0, 1, 0}},
        {"0.5 and 0.3, both within the spread of the lower: one level, nothing enriched", 1, {0, 0, 0, 0}},
        {"the background of the clusters with baits is -10, 5 is enriched", 2, {0, 0, 1, 0}},
        {"a wide Gaussian as the background (-6 give or take 100): 40 is not far enough above", 3, {0, 0, 0, 0}},
        {"the same Gaussian everywhere: nothing above it", 4, {0, 0, 0, 0}},
    };
    for (const Case& c : cases)
        for (int k = 0; k < 4; k++) EXPECT_EQ(at(k, c.prey), c.want[k]) << c.what << ", cluster " << k;
    // All baits in one cluster: no prey is enriched anywhere.
    const MODEL one = handState(data, 4, {2, 2, 2, 2}, omega, y);
    const std::vector<char> none = enrichedFlags(one, data);
    EXPECT_EQ(std::count(none.begin(), none.end(), 1), 0);
}

TEST(PairSums, EveryBaitsSumsAreThoseOfItsOwnSweepsWhateverItsGroup)
{
    // The mixing sampler moves baits between clusters often; the ordinary one seldom after burn-in.
    for (const char* sampler : {"mixing", kOrdinarySampler}) {
        SCOPED_TRACE(sampler);
        const SummedChain c(11, sampler, 0, 40);
        EXPECT_EQ(c.sums.sweeps(), 40);
        EXPECT_GT(c.sums.groups().size(), 1u);
        EXPECT_LE(c.sums.groups().size(), static_cast<size_t>(c.data.nbait));
        for (int b = 0; b < c.data.nbait; b++) {
            const PairGroup& g = c.sums.groupOf(b);
            EXPECT_TRUE(std::count(g.baits.begin(), g.baits.end(), b)) << b;
            for (int p = 0; p < c.data.nprey; p++) {
                ASSERT_EQ(g.level[p], c.level[b][p]) << "bait " << b << ", prey " << p;
                ASSERT_EQ(g.levelSquared[p], c.square[b][p]) << "bait " << b << ", prey " << p;
                ASSERT_EQ(g.enriched[p], c.enriched[b][p]) << "bait " << b << ", prey " << p;
            }
        }
    }
}

TEST(PairSums, PooledSumsAreTheChainsSumsAddedInChainOrder)
{
    const SummedChain a(1, "mixing", 5, 30), b(2, "mixing", 5, 30), c(3, kOrdinarySampler, 5, 30);
    PairSums pooled = a.sums;
    pooled.addChain(b.sums);
    pooled.addChain(c.sums);
    EXPECT_EQ(pooled.sweeps(), 90);
    for (int bait = 0; bait < a.data.nbait; bait++) {
        const PairGroup &p = pooled.groupOf(bait), &x = a.sums.groupOf(bait), &y = b.sums.groupOf(bait),
                        &z = c.sums.groupOf(bait);
        // Two baits share a pooled group only when they share one in every chain.
        for (int other : p.baits) {
            EXPECT_TRUE(std::count(x.baits.begin(), x.baits.end(), other));
            EXPECT_TRUE(std::count(z.baits.begin(), z.baits.end(), other));
        }
        for (int i = 0; i < a.data.nprey; i++) {
            ASSERT_EQ(p.level[i], (x.level[i] + y.level[i]) + z.level[i]) << bait << " " << i;
            ASSERT_EQ(p.levelSquared[i], (x.levelSquared[i] + y.levelSquared[i]) + z.levelSquared[i]) << bait << " " << i;
            ASSERT_EQ(p.enriched[i], x.enriched[i] + y.enriched[i] + z.enriched[i]) << bait << " " << i;
        }
    }
}

TEST(PairSums, TheFileAndTheCheckpointBytesGiveBackEveryBit)
{
    const SummedChain c(5, "mixing", 0, 25);
    const std::string text = c.sums.text();
    const PairSums read = PairSums::parse(text, "pair_sums", c.data.nbait, c.data.nprey);
    EXPECT_TRUE(sameBits(read, c.sums));
    EXPECT_EQ(read.text(), text);
    std::string bytes;
    c.sums.saveState(bytes);
    PairSums back;
    EXPECT_EQ(back.restore(bytes, c.data.nbait, c.data.nprey), "");
    EXPECT_TRUE(sameBits(back, c.sums));
    // A chain taken up from them goes on as one that kept them.
    PairSums more = back, kept = c.sums;
    more.add(c.model, c.data);
    kept.add(c.model, c.data);
    EXPECT_TRUE(sameBits(more, kept));
}

TEST(PairSums, DamagedFilesAndBytesAreRefusedNamingWhatIsWrong)
{
    const SummedChain c(7, kOrdinarySampler, 0, 10);
    const std::string text = c.sums.text();
    auto edited = [&](const std::string& from, const std::string& to) {
        std::string t = text;
        const size_t at = t.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        if (at != std::string::npos) t.replace(at, from.size(), to);
        return t;
    };
    const std::string firstGroup = text.substr(text.find("\ngroup\t") + 1, text.find('\n', text.find("\ngroup\t") + 1) - text.find("\ngroup\t"));
    struct Case {
        std::string what, text, message;
    };
    const std::vector<Case> cases{
        {"another kind of file", "layergroup-chains record 1\n", "pair_sums:1: expected 'layergroup-chains pair sums 1'"},
        {"another table", edited("\nbaits\t8\n", "\nbaits\t9\n"), "pair_sums:2: the sums are of another table: expected 8 baits"},
        {"a count beyond the sweeps", edited("\nsweeps\t10\n", "\nsweeps\t-1\n"), "pair_sums:4: '-1' is not a whole number"},
        {"cut short", text.substr(0, text.size() - 4), "the file ends before 'end': it is cut short"},
        {"a line after the end", text + "more\n", "a line after 'end'"},
        {"a level that is not a number", edited("\nlevel\t", "\nlevel\tnan"), "is not a finite number"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        EXPECT_THAT(failureOf([&] { PairSums::parse(k.text, "pair_sums", c.data.nbait, c.data.nprey); }),
                    testing::HasSubstr(k.message));
    }
    EXPECT_GT(c.sums.groups().size(), 1u);
    EXPECT_THAT(failureOf([&] { PairSums::parse(edited(firstGroup, "group\t0\t0\n"), "pair_sums", c.data.nbait, c.data.nprey); }),
                testing::HasSubstr("bait 0 is in two groups"));

    std::string bytes;
    c.sums.saveState(bytes);
    PairSums s;
    EXPECT_EQ(s.restore(bytes.substr(0, bytes.size() - 1), c.data.nbait, c.data.nprey), "pair sums that end early");
    EXPECT_EQ(s.restore(bytes + "x", c.data.nbait, c.data.nprey), "bytes after the pair sums");
    EXPECT_EQ(s.restore(bytes, c.data.nbait + 1, c.data.nprey), "pair sums of another table (8 baits and 40 preys)");
    EXPECT_EQ(s.nbait(), 0) << "a refused restore changes nothing";
}

// ---------------------------------------------------------------------------
// pairs.tsv and complexes.tsv of a run
// ---------------------------------------------------------------------------

TEST(PairTables, PairsAndComplexesAreTheSumsOfTheChainFolders)
{
    TempDir dir;
    spit(dir / "t.tsv", plantedTable(9));
    spit(dir / "p.txt", paramText({{"np", "6"}, {"nb", "5"}, {"nburn", "40"}, {"niter", "60"}}));
    const RunResult r = runProgram({"--chains", "3", "--mixing", "--out", "c", "t.tsv", "p.txt"}, dir.path(), {},
                                   LAYERGROUP_CHAINS_BIN);
    ASSERT_EQ(r.status, 0) << r.err;
    const DATA data = tableData(slurp(dir / "t.tsv"));
    // The pooled sums are those of the chains, added in chain order.
    PairSums sum = PairSums::parse(slurp(dir / "c/chain-1/pair_sums"), "1", data.nbait, data.nprey);
    for (const char* k : {"2", "3"})
        sum.addChain(PairSums::parse(slurp(dir / ("c/chain-" + std::string(k) + "/pair_sums")), k, data.nbait, data.nprey));
    const PairSums pooled = PairSums::parse(slurp(dir / "c/pair_sums"), "pooled", data.nbait, data.nprey);
    EXPECT_TRUE(sameBits(pooled, sum));
    EXPECT_EQ(pooled.sweeps(), 180);

    // pairs.tsv: a row per pair with a count or P(enriched) of 0.05 or more, its numbers those of the sums.
    std::map<std::string, int> cluster;
    for (const std::string& l : lines(slurp(dir / "c/consensus.tsv")))
        if (l.rfind("bait\t", 0) != 0) cluster[fields(l)[0]] = std::stoi(fields(l)[1]);
    const std::vector<std::string> rows = lines(slurp(dir / "c/pairs.tsv"));
    EXPECT_EQ(rows.at(0), "bait\tprey\tbait_cluster\tp_enriched\tlevel_mean\tlevel_sd\ttotal\traw_total\tips_seen\tbait_ips");
    size_t at = 1, zeroButListed = 0;
    auto num = [](const char* f, double x) {
        char buf[64];
        std::snprintf(buf, sizeof buf, f, x);
        return std::string(buf);
    };
    for (int b = 0; b < data.nbait; b++) {
        const PairGroup& g = pooled.groupOf(b);
        std::vector<std::pair<double, int>> want;     // P(enriched) and prey, the rows of this bait
        for (int i = 0; i < data.nprey; i++) {
            double total = 0;
            for (int m : data.b2ip[b]) total += data.d[m][i];
            const double p = static_cast<double>(g.enriched[i]) / 180;
            if (total > 0 || p >= kPairFloor) want.push_back({p, i});
            zeroButListed += total == 0 && p >= kPairFloor;
        }
        for (size_t j = 0; j < want.size(); j++, at++) {
            ASSERT_LT(at, rows.size());
            const std::vector<std::string> f = fields(rows[at]);
            SCOPED_TRACE(rows[at]);
            EXPECT_EQ(f[0], data.baitName[b]);
            EXPECT_EQ(std::stoi(f[2]), cluster[f[0]]);
            const int i = std::stoi(f[1].substr(1));
            const double mean = g.level[i] / 180, p = static_cast<double>(g.enriched[i]) / 180;
            EXPECT_EQ(f[3], num("%.4f", p));
            EXPECT_EQ(f[4], num("%.3f", mean));
            EXPECT_EQ(f[5], num("%.3f", std::sqrt(std::max(0.0, g.levelSquared[i] / 180 - mean * mean))));
            EXPECT_EQ(f[9], "2");
            // Most certain first: P(enriched) to two decimals, then the level.
            if (j) {
                const std::vector<std::string> before = fields(rows[at - 1]);
                const long p0 = std::lround(std::stod(before[3]) * 100), p1 = std::lround(std::stod(f[3]) * 100);
                EXPECT_LE(p1, p0);
                if (p1 == p0) {
                    EXPECT_LE(std::stod(f[4]), std::stod(before[4]));
                }
            }
        }
    }
    EXPECT_EQ(at, rows.size());
    EXPECT_GT(zeroButListed, 0u) << "some bait's cluster mates lend it a prey it saw none of";

    // complexes.tsv: per consensus cluster, the mean P(enriched) of its baits;
    // on this table, in a cluster of two or more baits of one group, the
    // preys of P(enriched) 0.9 or more are the group's own.
    const std::vector<std::string> cx = lines(slurp(dir / "c/complexes.tsv"));
    EXPECT_EQ(cx.at(0), "bait_cluster\tbaits\tprey\tp_enriched\tbaits_seeing\tcluster_baits\ttotal");
    std::map<int, std::set<int>> groupsOf;    // the planted groups of each cluster's baits
    for (int b = 0; b < data.nbait; b++) groupsOf[cluster[data.baitName[b]]].insert(b / 4);
    std::map<int, int> certain;                // per cluster of one group: its preys of 0.9 or more
    for (size_t l = 1; l < cx.size(); l++) {
        const std::vector<std::string> f = fields(cx[l]);
        const int k = std::stoi(f[0]), i = std::stoi(f[2].substr(1));
        double sumP = 0;
        int n = 0;
        for (int b = 0; b < data.nbait; b++)
            if (cluster[data.baitName[b]] == k) sumP += static_cast<double>(pooled.groupOf(b).enriched[i]) / 180, n++;
        EXPECT_EQ(f[3], num("%.4f", sumP / n)) << cx[l];
        EXPECT_EQ(f[5], std::to_string(n));
        if (n < 2 || groupsOf[k].size() != 1 || std::stod(f[3]) < 0.9) continue;
        EXPECT_EQ(i / 10, *groupsOf[k].begin()) << cx[l];
        certain[k]++;
    }
    EXPECT_FALSE(certain.empty());
    for (const auto& [k, n] : certain) EXPECT_GE(n, 8) << "cluster " << k;
}
