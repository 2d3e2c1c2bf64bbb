// The archive of the ten best states, its output order, and the result files
// written from it.
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "support.h"

using namespace lgtest;

namespace {

const double NaN = std::numeric_limits<double>::quiet_NaN();
const double Inf = std::numeric_limits<double>::infinity();

std::vector<int> orderOf(int nopt, const std::vector<double>& scores)
{
    MODEL m;
    m.nopt = nopt;
    for (int s = 0; s < 10; s++) m.optLogPost[s] = scores[s];
    m.optOrder.fill(-1);
    shuffleOPTCL(m);
    return std::vector<int>(m.optOrder.begin(), m.optOrder.end());
}

// Baits A (IPs 0, 1) and B (IP 2), three preys.
const char* const kTable =
    "PROT\tA\tA\tB\n"
    "P1\t3\t0\t12\n"
    "P2\t10\t11\t0\n"
    "P3\t19\t21\t20\n";

struct Archive {
    DATA data;
    MODEL model;

    explicit Archive(const std::map<std::string, std::string>& params = {{"np", "3"}, {"nb", "2"}},
                     const std::string& table = kTable)
        : data(tableData(table)), model(modelFrom(params))
    {
        model.nladder = 1;
        Rng r = makeRng(1);
        initModel(model, data, r.get());
    }
    // Offers the current state with the given log posterior; z marks it.
    void offer(double logPost, std::vector<int> z)
    {
        model.logPost = logPost;
        model.dp.z = std::move(z);
        optimalCluster(model, data);
    }
    std::vector<double> scores() const { return std::vector<double>(model.optLogPost.begin(), model.optLogPost.end()); }
};

}  // namespace

// ---------------------------------------------------------------------------
// Output order
// ---------------------------------------------------------------------------

TEST(ShuffleOPTCL, DecreasingScoresEqualOnesBySlot)
{
    EXPECT_EQ(orderOf(10, {-5, -3, -3, -7, -1, -2, -9, -4, -6, -8}),
              (std::vector<int>{4, 5, 1, 2, 7, 0, 8, 3, 9, 6}));
}

TEST(ShuffleOPTCL, EverySlotOnceWhateverTheScores)
{
    struct Case {
        const char* what;
        int nopt;
        std::vector<double> scores;
        std::vector<int> order;
    };
    const Case cases[] = {
        {"all equal", 10, std::vector<double>(10, -2), {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}},
        {"zero and minus zero are equal", 10, {0, -0.0, 1, 0, -0.0, 0, 0, 0, 0, 0}, {2, 0, 1, 3, 4, 5, 6, 7, 8, 9}},
        {"infinite scores", 10, {-Inf, 1, Inf, -Inf, 0, 0, 0, 0, 0, 0}, {2, 1, 4, 5, 6, 7, 8, 9, 0, 3}},
        {"not-a-number after every finite score", 10, {-5, NaN, -3, -7, NaN, -2, -9, -4, -6, -8},
         {5, 2, 7, 0, 8, 3, 9, 6, 1, 4}},
        {"all not a number", 10, std::vector<double>(10, NaN), {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}},
        // Unfilled slots go last whatever they hold.
        {"nothing sampled", 0, {5, 4, 3, 2, 1, 0, -1, -2, -3, -4}, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}},
        {"three sampled", 3, {-5, -1, -3, 100, NaN, 7, 7, 7, 7, 7}, {1, 2, 0, 3, 4, 5, 6, 7, 8, 9}},
        {"a -inf state before the unfilled ones", 2, {-Inf, -1, 0, 0, 0, 0, 0, 0, 0, 0},
         {1, 0, 2, 3, 4, 5, 6, 7, 8, 9}},
        {"not a number before the unfilled ones", 4, {-1, NaN, -3, -2, 9, 9, 9, 9, 9, 9},
         {0, 3, 2, 1, 4, 5, 6, 7, 8, 9}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(orderOf(c.nopt, c.scores), c.order);
    }
}

// ---------------------------------------------------------------------------
// Offering states
// ---------------------------------------------------------------------------

TEST(OptimalCluster, FirstTenFillTheSlotsInOrder)
{
    Archive a;
    const double offered[10] = {-3, -8, -1, -9, -2, -7, -4, -6, -5, -10};
    for (int k = 0; k < 10; k++) {
        a.offer(offered[k], {k % 2, (k / 2) % 2});
        EXPECT_EQ(a.model.nopt, k + 1);
    }
    EXPECT_EQ(a.scores(), std::vector<double>(offered, offered + 10));
    for (int k = 0; k < 10; k++) EXPECT_EQ(a.model.opt[k].z, (std::vector<int>{k % 2, (k / 2) % 2})) << k;
}

TEST(OptimalCluster, ATieWithTheWorstDoesNotEnterABetterStateReplacesIt)
{
    Archive a;
    const double offered[10] = {-3, -8, -1, -9, -2, -7, -9, -6, -5, -4};
    for (int k = 0; k < 10; k++) a.offer(offered[k], {0, 0});

    a.offer(-9, {1, 1});
    EXPECT_EQ(a.scores(), std::vector<double>(offered, offered + 10));
    EXPECT_EQ(a.model.opt[3].z, (std::vector<int>{0, 0}));
    EXPECT_EQ(a.model.nopt, 10);

    // Slots 3 and 6 hold the worst score: the lower one goes first.
    a.offer(std::nextafter(-9.0, 0.0), {1, 0});
    EXPECT_EQ(a.model.optLogPost[3], std::nextafter(-9.0, 0.0));
    EXPECT_EQ(a.model.opt[3].z, (std::vector<int>{1, 0}));
    EXPECT_EQ(a.model.optLogPost[6], -9);
    a.offer(-8.5, {0, 1});
    EXPECT_EQ(a.model.optLogPost[6], -8.5);
    EXPECT_EQ(a.model.opt[6].z, (std::vector<int>{0, 1}));
    EXPECT_EQ(a.model.nopt, 10);
}

TEST(OptimalCluster, AStateOfferedTwiceFillsTwoSlots)
{
    Archive a;
    for (int k = 0; k < 10; k++) a.offer(-10 - k, {0, 0});
    a.offer(-1, {1, 0});
    a.offer(-1, {1, 0});
    EXPECT_EQ(a.model.optLogPost[9], -1);
    EXPECT_EQ(a.model.optLogPost[8], -1);
    EXPECT_EQ(a.model.opt[9].z, a.model.opt[8].z);
    EXPECT_EQ(a.model.opt[9].y.v, a.model.opt[8].y.v);
    EXPECT_EQ(a.model.opt[9].phi.v, a.model.opt[8].phi.v);
}

TEST(OptimalCluster, MostLikelyPreyClustersWhereBaitsSitSampledRowElsewhere)
{
    Archive a;
    MODEL& m = a.model;
    const double omega[3][2] = {{0, 1}, {10, 2}, {20, 3}};
    for (int l = 0; l < 3; l++) {
        m.hdp.omega[l][0] = omega[l][0];
        m.hdp.omega[l][1] = omega[l][1];
    }
    // The sampled rows disagree with the counts; pi favours cluster 2.
    const int y[2][3] = {{2, 2, 0}, {1, 0, 0}};
    for (int k = 0; k < 2; k++)
        for (int i = 0; i < 3; i++) m.hdp.y[k][i] = y[k][i];
    for (int i = 0; i < 3; i++) {
        m.hdp.pi[i][0] = 0.01;
        m.hdp.pi[i][1] = 0.01;
        m.hdp.pi[i][2] = 0.98;
    }
    // A and B in cluster 0: P1 (3, 0, 12) and P2 (10, 11, 0) fit cluster 1
    // best, P3 (19, 21, 20) cluster 2. Cluster 1 holds no bait.
    a.offer(-42.5, {0, 0});
    const OPT& o = m.opt[0];
    EXPECT_EQ(o.z, (std::vector<int>{0, 0}));
    EXPECT_EQ(std::vector<int>(o.y[0], o.y[0] + 3), (std::vector<int>{1, 1, 2}));
    EXPECT_EQ(std::vector<int>(o.y[1], o.y[1] + 3), (std::vector<int>{1, 0, 0}));
    for (int k = 0; k < 2; k++)
        for (int i = 0; i < 3; i++) {
            EXPECT_EQ(o.phi[k][2 * i], omega[y[k][i]][0]) << "the sampled cluster's mean";
            EXPECT_EQ(o.phi[k][2 * i + 1], omega[y[k][i]][1]);
        }
    EXPECT_EQ(m.optLogPost[0], -42.5);
    EXPECT_EQ(std::vector<int>(m.hdp.y[0], m.hdp.y[0] + 3), (std::vector<int>{2, 2, 0})) << "live state untouched";

    // With B alone in cluster 1 each cluster is judged on its own baits' counts:
    // A's P1 (3, 0) now fits cluster 0, B's P1 (12) cluster 1.
    a.offer(-40, {0, 1});
    EXPECT_EQ(std::vector<int>(m.opt[1].y[0], m.opt[1].y[0] + 3), (std::vector<int>{0, 1, 2}));
    EXPECT_EQ(std::vector<int>(m.opt[1].y[1], m.opt[1].y[1] + 3), (std::vector<int>{1, 0, 2}));
}

TEST(OptimizeY, EqualLikelihoodsGoToTheLowestCluster)
{
    Archive a;
    MODEL& m = a.model;
    for (int l = 0; l < 3; l++) {
        m.hdp.omega[l][0] = l == 0 ? 100 : 10;
        m.hdp.omega[l][1] = 1;
    }
    m.dp.z = {0, 0};
    int row[3] = {-1, -1, -1};
    optimizeY(m, a.data, 0, row);
    EXPECT_EQ(std::vector<int>(row, row + 3), (std::vector<int>{1, 1, 1}));
}

// ---------------------------------------------------------------------------
// Result files
// ---------------------------------------------------------------------------

namespace {

// Ten distinct hand-made states; slot s has log posterior score[s].
void fillArchive(MODEL& m, const DATA& d, const std::vector<double>& score)
{
    for (int s = 0; s < 10; s++) {
        OPT& o = m.opt[s];
        for (int b = 0; b < d.nbait; b++) o.z[b] = (s + b) % m.nb;
        for (int k = 0; k < m.nb; k++)
            for (int i = 0; i < d.nprey; i++) {
                o.y[k][i] = (s + k + i) % m.np;
                o.phi[k][2 * i] = s + 0.1 * k + 0.01 * i + 0.004;
                o.phi[k][2 * i + 1] = 1 + s + k + i + 0.25;
            }
        m.optLogPost[s] = score[s];
    }
    m.nopt = 10;
    shuffleOPTCL(m);
}

}  // namespace

TEST(OutputClustering, BestStateInSlotFourHeadsEveryFile)
{
    TempDir dir;
    Archive a;
    MODEL& m = a.model;
    const DATA& d = a.data;
    fillArchive(m, d, {-20, -15, -30, -12, -3.456, -18, -25, -11, -40, -14});
    ASSERT_EQ(m.optOrder[0], 4);
    ASSERT_EQ(m.optOrder[1], 7);
    outputClustering(m, d, dir.path().string());

    const std::vector<std::string> clusters = lines(slurp(dir / "Clusters"));
    ASSERT_EQ(clusters.size(), 11u);
    EXPECT_EQ(clusters[0], "logLik\tA\tB");
    // slot 4: z = (0, 1); slot 7: z = (1, 0)
    EXPECT_EQ(clusters[1], "-3.46\t1\t2");
    EXPECT_EQ(clusters[2], "-11.00\t2\t1");

    const std::vector<std::string> groups = lines(slurp(dir / "LayerGroups"));
    const std::vector<std::string> mu = lines(slurp(dir / "LayerMu"));
    const std::vector<std::string> sigma = lines(slurp(dir / "LayerSigma2"));
    ASSERT_EQ(groups.size(), 30u);
    ASSERT_EQ(mu.size(), 30u);
    ASSERT_EQ(sigma.size(), 30u);
    // First block: slot 4, prey i, one column per bait cluster.
    EXPECT_EQ(groups[0], "2\t3");
    EXPECT_EQ(groups[2], "1\t2");
    EXPECT_EQ(mu[1], "4.014\t4.114");
    EXPECT_EQ(sigma[1], "6.250\t7.250");
    // Second block: slot 7, prey 0.
    EXPECT_EQ(groups[3], "2\t3");
    EXPECT_EQ(mu[3], "7.004\t7.104");

    // optcl files by slot, optcl-mu files by output order.
    const std::string slot4 = "UNIQID\tA\tB\nP1\t4.00\t4.10\nP2\t4.01\t4.11\nP3\t4.02\t4.12\n";
    EXPECT_EQ(slurp(dir / "OPTclusters/optcl5"), slot4);
    EXPECT_EQ(slurp(dir / "OPTclusters/optcl-mu1"),
              "UNIQID\tA\tB\n"
              "P1\t3.00,0.00|4.00\t12.00|4.10\n"
              "P2\t10.00,11.00|4.01\t0.00|4.11\n"
              "P3\t19.00,21.00|4.02\t20.00|4.12\n");
    EXPECT_EQ(slurp(dir / "OPTclusters/optcl1"), "UNIQID\tA\tB\nP1\t0.00\t0.10\nP2\t0.01\t0.11\nP3\t0.02\t0.12\n");
    for (int k = 1; k <= 10; k++) {
        EXPECT_EQ(lines(slurp(dir / ("OPTclusters/optcl" + std::to_string(k)))).size(), 4u);
        EXPECT_EQ(lines(slurp(dir / ("OPTclusters/optcl-mu" + std::to_string(k)))).size(), 4u);
    }
    EXPECT_EQ(entries(dir.path()).size(), 4u + 1 + 20) << "no temporary file left";
}

TEST(OutputClustering, OneBaitAndOneBaitCluster)
{
    TempDir dir;
    Archive a({{"np", "2"}, {"nb", "1"}}, "PROT\tX\tX\nP1\t12\t0\nP2\t1\t2\n");
    fillArchive(a.model, a.data, {-1, -2, -3, -4, -5, -6, -7, -8, -9, -10});
    outputClustering(a.model, a.data, dir.path().string());
    const std::string clusters = slurp(dir / "Clusters");
    EXPECT_EQ(clusters.substr(0, clusters.find('\n', clusters.find('\n') + 1) + 1), "logLik\tX\n-1.00\t1\n");
    for (const char* name : {"LayerGroups", "LayerMu", "LayerSigma2"})
        for (const std::string& line : lines(slurp(dir / name))) EXPECT_EQ(line.find('\t'), std::string::npos) << name;
    EXPECT_EQ(lines(slurp(dir / "OPTclusters/optcl-mu1"))[1], "P1\t12.00,0.00|0.00");
}

TEST(OutputClustering, UnfilledSlotsAreWrittenLastWithMinusInfinity)
{
    TempDir dir;
    Archive a;
    MODEL& m = a.model;
    m.logPost = -7;
    m.dp.z = {1, 0};
    optimalCluster(m, a.data);
    m.logPost = -5;
    optimalCluster(m, a.data);
    shuffleOPTCL(m);
    ::testing::internal::CaptureStderr();
    outputClustering(m, a.data, dir.path().string());
    const std::vector<std::string> warning = lines(::testing::internal::GetCapturedStderr());
    ASSERT_EQ(warning.size(), 1u);
    EXPECT_THAT(warning[0], ::testing::StartsWith("layergroup: only 2 state(s) were sampled"));

    const std::vector<std::string> clusters = lines(slurp(dir / "Clusters"));
    ASSERT_EQ(clusters.size(), 11u);
    EXPECT_EQ(clusters[1], "-5.00\t2\t1");
    EXPECT_EQ(clusters[2], "-7.00\t2\t1");
    for (int j = 3; j <= 10; j++) EXPECT_EQ(clusters[j], "-inf\t1\t1") << j;
    const std::vector<std::string> groups = lines(slurp(dir / "LayerGroups"));
    ASSERT_EQ(groups.size(), 30u);
    EXPECT_EQ(groups[29], "1\t1");
    EXPECT_EQ(lines(slurp(dir / "LayerMu"))[29], "0.000\t0.000");
    EXPECT_EQ(slurp(dir / "OPTclusters/optcl10"), "UNIQID\tA\tB\nP1\t0.00\t0.00\nP2\t0.00\t0.00\nP3\t0.00\t0.00\n");
}

TEST(OutputClustering, ExistingDirectoryIsWrittenInto)
{
    TempDir dir;
    std::filesystem::create_directory(dir / "OPTclusters");
    spit(dir / "OPTclusters/optcl3", "stale\n");
    spit(dir / "OPTclusters/notes", "kept\n");
    Archive a;
    fillArchive(a.model, a.data, {-1, -2, -3, -4, -5, -6, -7, -8, -9, -10});
    outputClustering(a.model, a.data, dir.path().string());
    EXPECT_EQ(slurp(dir / "OPTclusters/optcl3").substr(0, 7), "UNIQID\t");
    EXPECT_EQ(slurp(dir / "OPTclusters/notes"), "kept\n");
}

TEST(JoinPath, OneSlashBetweenAndTheWorkingFolderBare)
{
    const std::pair<std::pair<const char*, const char*>, const char*> cases[] = {
        {{".", "Clusters"}, "Clusters"},
        {{"", "Clusters"}, "Clusters"},
        {{"run", "Clusters"}, "run/Clusters"},
        {{"run/", "Clusters"}, "run/Clusters"},
        {{"/", "Clusters"}, "/Clusters"},
        {{"a/b", "OPTclusters/optcl1"}, "a/b/OPTclusters/optcl1"},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(joinPath(in.first, in.second), want) << in.first;
    // A folder given with a slash at its end: the files land in it, and a
    // message names them with one slash.
    TempDir dir;
    std::filesystem::create_directories(dir / "OPTclusters/optcl2");
    EXPECT_EQ(failureOf([&] { checkResultPaths(dir.path().string() + "/"); }),
              "cannot replace " + (dir / "OPTclusters/optcl2").string() + ": Is a directory");
}

// The optcl-mu files are written side by side a block of preys at a time: on
// a table of more prey and bait pairs than a block holds (here 330 baits with
// one or two IPs, 900 preys: 297,000 pairs, two blocks) every line is still
// the prey's counts in each bait's IPs and its mean in the bait's cluster, in
// the state of the file's rank.
TEST(OutputClustering, OptclMuLinesAcrossBlocksOfPreys)
{
    const int nbait = 330, nprey = 900;
    Rng r = makeRng(4);
    std::string table = "PROT";
    std::vector<int> ipsOf;
    for (int b = 0; b < nbait; b++)
        for (int m = 0; m < 1 + b % 2; m++) table += "\tB" + std::to_string(b), ipsOf.push_back(b);
    table += "\n";
    for (int i = 0; i < nprey; i++) {
        table += "P" + std::to_string(i);
        for (size_t m = 0; m < ipsOf.size(); m++) table += "\t" + std::to_string(gsl_rng_uniform_int(r.get(), 4));
        table += "\n";
    }
    Archive a({{"np", "3"}, {"nb", "4"}}, table);
    fillArchive(a.model, a.data, {-20, -15, -30, -12, -3.456, -18, -25, -11, -40, -14});
    TempDir dir;
    outputClustering(a.model, a.data, dir.path().string());
    const DATA& d = a.data;
    auto f2 = [](double x) {
        char buf[64];
        std::snprintf(buf, sizeof buf, "%.2f", x);
        return std::string(buf);
    };
    for (int k = 1; k <= 10; k++) {
        const OPT& o = a.model.opt[a.model.optOrder[k - 1]];
        const std::vector<std::string> got = lines(slurp(dir / ("OPTclusters/optcl-mu" + std::to_string(k))));
        ASSERT_EQ(got.size(), static_cast<size_t>(nprey) + 1) << k;
        for (int i = 0; i < nprey; i += 7) {
            std::string want = d.preyName[i];
            for (int b = 0; b < d.nbait; b++) {
                want += "\t";
                for (size_t m = 0; m < d.b2ip[b].size(); m++) want += (m ? "," : "") + f2(d.d[d.b2ip[b][m]][i]);
                want += "|" + f2(o.phi[o.z[b]][2 * i]);
            }
            ASSERT_EQ(got[i + 1], want) << "optcl-mu" << k << ", prey " << i;
        }
    }
}
