// The starting state, the likelihood and prior, the five sampler steps and the
// sweep: their sums, their draws from the generator, the bait constraint and
// the log posterior they keep current; the progress report and trace line.
#include <cmath>
#include <functional>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include <gsl/gsl_randist.h>

#include "kernels_internal.h"
#include "checked_draws_internal.h"
#include "support.h"
#include "tracker_internal.h"

using namespace lgtest;

namespace {

// Four IPs of three baits: A (IPs 0, 1), B (2), C (3). P2 has no count.
const char* const kSmallTable =
    "PROT\tA\tA\tB\tC\n"
    "P1\t5\t3\t0\t1\n"
    "P2\t0\t0\t0\t0\n"
    "P3\t2\t0\t8\t4\n";

// A data set with a model started as the driver starts it.
struct Chain {
    DATA data;
    MODEL model;
    Rng rng;

    Chain(const std::string& table, const std::map<std::string, std::string>& params, unsigned long seed)
        : data(tableData(table)), model(modelFrom(params)), rng(makeRng(seed))
    {
        model.nladder = 1;
        initModel(model, data, rng.get());
        model.logPost = fresh();
        setEnergyTruncation(model);
    }
    // loglik + logPrior of the current state.
    double fresh() const
    {
        double ll = loglik(model, data);
        return ll + logPrior(model, data);
    }
    gsl_rng* r() { return rng.get(); }
};

// Stick-breaking weight of cluster k, through logarithms, as the steps form it.
double stickWeight(const std::vector<double>& V, int k)
{
    double s = 0.0;
    for (int l = 0; l < k; l++) s += std::log(1 - V[l]);
    s += std::log(V[k]);
    return std::exp(s);
}

// The stick fractions updateBeta draws for z, drawn from g.
std::vector<double> betaSticks(gsl_rng* g, const std::vector<int>& z, int nb, double alpha)
{
    std::vector<double> n(nb, 0), T(nb, 0), V(nb, 1);
    for (int k : z) n[k] += 1;
    T[nb - 1] = n[nb - 1];
    for (int k = nb - 2; k >= 0; k--) T[k] = n[k] + T[k + 1];
    for (int k = 0; k < nb - 1; k++) V[k] = gsl_ran_beta(g, 1 + n[k], alpha + T[k + 1]);
    return V;
}

std::vector<double> weightsOf(const std::vector<double>& V)
{
    std::vector<double> w;
    for (size_t k = 0; k < V.size(); k++) w.push_back(stickWeight(V, static_cast<int>(k)));
    return w;
}

// Set when some bait's cluster places a prey in cluster l.
std::vector<int> usedClusters(const MODEL& m, const DATA& d)
{
    std::vector<int> used(m.np, 0);
    for (int i = 0; i < d.nprey; i++)
        for (int j = 0; j < d.nbait; j++) used[m.hdp.y[m.dp.z[j]][i]] = 1;
    return used;
}

}  // namespace

// ---------------------------------------------------------------------------
// Likelihood and prior
// ---------------------------------------------------------------------------

TEST(LogGaussian, WorkedNumbers)
{
    const double standard[2] = {0, 1}, wide[2] = {1, 4};
    EXPECT_DOUBLE_EQ(logGaussian(0, standard), -0.9189385332046727);
    EXPECT_DOUBLE_EQ(logGaussian(3, wide), -2.112085713764618);
    // The second entry is the variance, not the standard deviation.
    const double narrow[2] = {1, 0.25};
    EXPECT_DOUBLE_EQ(logGaussian(1.5, narrow), -0.5 * std::log(0.5 * M_PI) - 0.5);
}

TEST(LogPrior, FlatWeightsGiveNbaitTimesNpreyTimesLogOneOverNp)
{
    Chain c("PROT\tA\tB\nP1\t1\t2\nP2\t3\t0\nP3\t0\t5\n", {{"np", "4"}, {"nb", "3"}}, 1);
    EXPECT_DOUBLE_EQ(logPrior(c.model, c.data), -8.317766166719343);
    Chain one("PROT\tA\tB\nP1\t1\t2\nP2\t3\t0\nP3\t0\t5\n", {{"np", "1"}}, 1);
    EXPECT_EQ(logPrior(one.model, one.data), 0.0);
}

TEST(LogPrior, CountsEachBaitOfAClusterAndNoBaitlessRow)
{
    Chain c(kSmallTable, {{"np", "3"}, {"nb", "3"}}, 1);
    MODEL& m = c.model;
    m.dp.z = {1, 1, 0};  // A and B share cluster 1, C sits in 0, cluster 2 holds none
    const double w[3][3] = {{0.5, 0.25, 0.25}, {0.1, 0.3, 0.6}, {0.2, 0.7, 0.1}};
    for (int i = 0; i < 3; i++)
        for (int l = 0; l < 3; l++) m.hdp.pi[i][l] = w[i][l];
    const int y[3][3] = {{0, 1, 2}, {2, 2, 1}, {1, 0, 0}};
    for (int k = 0; k < 3; k++)
        for (int i = 0; i < 3; i++) m.hdp.y[k][i] = y[k][i];
    double expected = 0.0;
    for (int k : {1, 1, 0})
        for (int i = 0; i < 3; i++) expected += std::log(w[i][y[k][i]]);
    EXPECT_EQ(logPrior(m, c.data), expected);
}

TEST(Loglik, EveryCountOnceUnderItsPreyCluster)
{
    Chain c(kSmallTable, {{"np", "3"}, {"nb", "2"}}, 1);
    MODEL& m = c.model;
    const DATA& d = c.data;
    m.dp.z = {0, 1, 0};
    const double omega[3][2] = {{0, 1}, {3, 2}, {6, 5}};
    for (int l = 0; l < 3; l++) {
        m.hdp.omega[l][0] = omega[l][0];
        m.hdp.omega[l][1] = omega[l][1];
    }
    const int y[2][3] = {{1, 0, 2}, {0, 1, 2}};
    for (int k = 0; k < 2; k++)
        for (int i = 0; i < 3; i++) m.hdp.y[k][i] = y[k][i];

    // Prey by prey, bait by bait, the bait's IPs in order; P2 (no count) too.
    const int ipBait[4] = {0, 0, 1, 2};
    double all = 0.0;
    for (int i = 0; i < 3; i++)
        for (int m_ = 0; m_ < 4; m_++) all += logGaussian(d.d[m_][i], omega[y[m.dp.z[ipBait[m_]]][i]]);
    EXPECT_EQ(loglik(m, d), all);

    // One bait over the preys with a count: A's two IPs under cluster 0's row.
    double a = 0.0;
    for (int i : {0, 2})
        for (int m_ : {0, 1}) a += logGaussian(d.d[m_][i], omega[y[0][i]]);
    EXPECT_EQ(loglikBait(m, d, 0), a);

    // In every flagged cluster; 0 where the flag is clear.
    double out[2] = {-1, -1};
    const int both[2] = {1, 1}, second[2] = {0, 1};
    EXPECT_EQ(loglikBaitSample(m, d, 0, out, both), 0);
    EXPECT_EQ(out[0], a);
    double inOne = 0.0;
    for (int i : {0, 2})
        for (int m_ : {0, 1}) inOne += logGaussian(d.d[m_][i], omega[y[1][i]]);
    EXPECT_EQ(out[1], inOne);
    EXPECT_EQ(loglikBaitSample(m, d, 0, out, second), 0);
    EXPECT_EQ(out[0], 0.0);
    EXPECT_EQ(out[1], inOne);
}

// ---------------------------------------------------------------------------
// Starting state
// ---------------------------------------------------------------------------

TEST(InitModel, DrawsOneUniformPerBaitThenPerClusterAndPrey)
{
    for (auto [np, nb] : {std::pair{4, 3}, std::pair{1, 1}, std::pair{3, 1}, std::pair{1, 4}}) {
        SCOPED_TRACE("np " + std::to_string(np) + " nb " + std::to_string(nb));
        DATA d = tableData(kSmallTable);
        MODEL m = modelFrom({{"np", std::to_string(np)}, {"nb", std::to_string(nb)}});
        m.nladder = 1;
        Rng r = makeRng(5);
        Rng c = cloneRng(r.get());
        initModel(m, d, r.get());

        std::vector<int> z;
        for (int b = 0; b < d.nbait; b++) z.push_back(static_cast<int>(gsl_ran_flat(c.get(), 0, nb)));
        EXPECT_EQ(m.dp.z, z);
        std::vector<double> w(np, 1.0 / np);
        for (int k = 0; k < nb; k++)
            for (int i = 0; i < d.nprey; i++) EXPECT_EQ(m.hdp.y[k][i], ranMultinom(c.get(), w.data(), np));
        EXPECT_TRUE(sameStream(r.get(), c.get()));

        EXPECT_EQ(m.dp.beta, std::vector<double>(nb, 1.0 / nb));
        EXPECT_EQ(m.hdp.eta, std::vector<double>(np, 1.0 / np));
        EXPECT_EQ(m.hdp.pi.v, std::vector<double>(d.nprey * np, 1.0 / np));
        EXPECT_EQ(m.logPost, -INFINITY);
        EXPECT_EQ(m.nopt, 0);
        for (const OPT& o : m.opt) {
            EXPECT_EQ(o.z, std::vector<int>(d.nbait, 0));
            EXPECT_EQ(o.y.v, std::vector<int>(nb * d.nprey, 0));
            EXPECT_EQ(o.phi.v, std::vector<double>(nb * d.nprey * 2, 0.0));
        }
    }
}

TEST(InitModel, MeansSpreadFromZeroAndVariancesFromMinvar)
{
    struct Case {
        const char* table;
        const char* minvar;
        std::vector<double> means;
        double variance;
    };
    const Case cases[] = {
        {"PROT\tA\tB\nP1\t0\t100\nP2\t40\t60\n", "2.5", {0, 25, 50, 75}, 2.5},
        {"PROT\tA\tB\nP1\t10\t110\nP2\t40\t60\n", "1", {0, 25, 50, 75}, 1.0},
        {"PROT\tA\tB\nP1\t7\t7\nP2\t7\t7\n", "0.2", {0, 0, 0, 0}, 1.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.table);
        Chain ch(c.table, {{"np", "4"}, {"minvar", c.minvar}}, 1);
        for (int l = 0; l < 4; l++) {
            EXPECT_EQ(ch.model.hdp.omega[l][0], c.means[l]);
            EXPECT_EQ(ch.model.hdp.omega[l][1], c.variance);
        }
    }
}

// ---------------------------------------------------------------------------
// Bait cluster weights
// ---------------------------------------------------------------------------

TEST(UpdateBeta, StickBreakingFromTheBaitCounts)
{
    for (int nb : {1, 2, 5}) {
        SCOPED_TRACE(nb);
        Chain c(kSmallTable, {{"nb", std::to_string(nb)}, {"alpha", "0.7"}}, 3);
        std::vector<int> z = c.model.dp.z;
        if (nb == 5) c.model.dp.z = z = {3, 3, 0};  // clusters 1, 2 and 4 hold no bait
        Rng g = cloneRng(c.r());
        EXPECT_EQ(updateBeta(c.model, c.data, c.r()), 0);
        const std::vector<double> V = betaSticks(g.get(), z, nb, 0.7);
        EXPECT_EQ(c.model.dp.beta, weightsOf(V));
        EXPECT_TRUE(sameStream(c.r(), g.get())) << "nb - 1 beta variates";
        double s = 0;
        for (double b : c.model.dp.beta) s += b;
        EXPECT_NEAR(s, 1.0, 1e-12);
    }
}

TEST(UpdateBeta, NonFiniteLogWeightKeepsThePreviousWeights)
{
    // With alpha next to 0 the empty clusters' sticks are exactly 1, so the
    // log weight of cluster 1 is log(0).
    Chain c(kSmallTable, {{"nb", "3"}, {"alpha", "1e-300"}}, 3);
    c.model.dp.z = {0, 0, 0};
    c.model.dp.beta = {0.2, 0.3, 0.5};
    Rng g = cloneRng(c.r());
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(updateBeta(c.model, c.data, c.r()), 1);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Infinity occurred.\n");
    EXPECT_EQ(c.model.dp.beta, (std::vector<double>{0.2, 0.3, 0.5}));
    betaSticks(g.get(), {0, 0, 0}, 3, 1e-300);
    EXPECT_TRUE(sameStream(c.r(), g.get())) << "every variate is drawn before the check";
}

TEST(Sweep, FailedBaitWeightsAreReportedAndTheSweepGoesOn)
{
    Chain c(kSmallTable, {{"nb", "3"}, {"alpha", "1e-300"}}, 3);
    c.model.dp.z = {0, 0, 0};
    ::testing::internal::CaptureStderr();
    blockedGibbs(c.model, c.data, c.r());
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.rfind("Infinity occurred.\nbaitClusterDP -- beta\n", 0), 0u) << err;
    EXPECT_EQ(err.find("preyClusterHDP"), std::string::npos);
    EXPECT_EQ(c.model.logPost, c.fresh());
    double s = 0;
    for (double b : c.model.dp.beta) s += b;
    EXPECT_NEAR(s, 1.0, 1e-12);
}

// ---------------------------------------------------------------------------
// Bait assignment
// ---------------------------------------------------------------------------

TEST(UpdateZ2, BaitWithoutCountsMovesToAnEmptyCluster)
{
    // Neither bait detects anything: each may only go to a cluster without
    // bait, so the pass is forced: A to 2, then B to 0.
    Chain c("PROT\tA\tB\nP1\t0\t0\nP2\t0\t0\n", {{"nb", "3"}, {"alpha", "1.5"}}, 9);
    c.model.dp.z = {0, 1};
    Rng g = cloneRng(c.r());
    EXPECT_EQ(updateZ2(c.model, c.data, c.r()), 0);
    EXPECT_EQ(c.model.dp.z, (std::vector<int>{2, 0}));

    gsl_rng_uniform(g.get());
    betaSticks(g.get(), {2, 1}, 3, 1.5);
    gsl_rng_uniform(g.get());
    const std::vector<double> V = betaSticks(g.get(), {2, 0}, 3, 1.5);
    EXPECT_EQ(c.model.dp.beta, weightsOf(V));
    EXPECT_TRUE(sameStream(c.r(), g.get())) << "per bait one uniform, then nb - 1 beta variates";
    EXPECT_EQ(c.model.logPost, c.fresh());
}

TEST(UpdateZ2, NoAllowedClusterKeepsTheBaitAndStillDraws)
{
    // Every cluster holds a bait and no bait detects anything.
    Chain c("PROT\tA\tB\nP1\t0\t0\n", {{"nb", "2"}, {"alpha", "1.5"}}, 9);
    c.model.dp.z = {1, 0};
    Rng g = cloneRng(c.r());
    EXPECT_EQ(updateZ2(c.model, c.data, c.r()), 0);
    EXPECT_EQ(c.model.dp.z, (std::vector<int>{1, 0}));
    for (int b = 0; b < 2; b++) {
        gsl_rng_uniform(g.get());
        betaSticks(g.get(), {1, 0}, 2, 1.5);
    }
    EXPECT_TRUE(sameStream(c.r(), g.get()));
    EXPECT_EQ(c.model.logPost, c.fresh());
}

TEST(UpdateZ2, OneClusterCostsOneUniformPerBait)
{
    Chain c(kSmallTable, {{"nb", "1"}}, 9);
    Rng g = cloneRng(c.r());
    EXPECT_EQ(updateZ2(c.model, c.data, c.r()), 0);
    EXPECT_EQ(c.model.dp.z, (std::vector<int>{0, 0, 0}));
    for (int b = 0; b < c.data.nbait; b++) gsl_rng_uniform(g.get());
    EXPECT_TRUE(sameStream(c.r(), g.get()));
    EXPECT_EQ(c.model.dp.beta, std::vector<double>{1.0});
}

TEST(UpdateZ2, EachBaitOneUniformThenFreshWeightsAndOnlyAllowedClusters)
{
    // Two groups of baits that share preys only within the group, and Z that
    // detects nothing.
    const char* table =
        "PROT\tA\tB\tC\tD\tZ\n"
        "P1\t4\t3\t0\t0\t0\n"
        "P2\t2\t5\t0\t0\t0\n"
        "P3\t0\t0\t6\t2\t0\n"
        "P4\t0\t0\t1\t3\t0\n";
    Chain c(table, {{"np", "3"}, {"nb", "4"}, {"alpha", "0.8"}}, 6);
    const DATA& d = c.data;
    int moves = 0;
    for (int call = 0; call < 60; call++) {
        const std::vector<int> old = c.model.dp.z;
        Rng g = cloneRng(c.r());
        ASSERT_EQ(updateZ2(c.model, d, c.r()), 0);
        const std::vector<int>& now = c.model.dp.z;
        // Bait i moves once, seeing the baits before it moved already.
        std::vector<int> z = old;
        std::vector<double> V;
        for (int i = 0; i < d.nbait; i++) {
            SCOPED_TRACE("call " + std::to_string(call) + " bait " + std::to_string(i));
            std::vector<int> allowed(4, 1);
            for (int k : z) allowed[k] = 0;
            for (int j = 0; j < d.ninter[i]; j++) allowed[z[d.inter[i][j]]] = 1;
            EXPECT_TRUE(allowed[now[i]] || (now[i] == z[i] && std::count(allowed.begin(), allowed.end(), 1) == 0));
            moves += now[i] != z[i];
            z[i] = now[i];
            gsl_rng_uniform(g.get());
            V = betaSticks(g.get(), z, 4, 0.8);
        }
        EXPECT_EQ(c.model.dp.beta, weightsOf(V));
        EXPECT_TRUE(sameStream(c.r(), g.get()));
        blockedGibbs(c.model, d, c.r());
    }
    EXPECT_GT(moves, 10);
}

TEST(UpdateZ2, BaitNeverJoinsAClusterOfBaitsItSharesNothingWith)
{
    // A and B share P1; C shares no prey with either. The counts are small,
    // so C would often fit A's cluster well enough: only the rule keeps them apart.
    const char* table =
        "PROT\tA\tB\tC\n"
        "P1\t2\t1\t0\n"
        "P2\t1\t0\t0\n"
        "P3\t0\t0\t2\n"
        "P4\t0\t0\t1\n";
    for (unsigned long seed : {1, 2, 3}) {
        SCOPED_TRACE(seed);
        Chain c(table, {{"np", "4"}, {"nb", "4"}}, seed);
        c.model.dp.z = {0, 1, 2};
        c.model.logPost = c.fresh();
        std::set<std::vector<int>> seen;
        for (int s = 0; s < 200; s++) {
            blockedGibbs(c.model, c.data, c.r());
            const std::vector<int>& z = c.model.dp.z;
            ASSERT_NE(z[2], z[0]) << "sweep " << s;
            ASSERT_NE(z[2], z[1]) << "sweep " << s;
            seen.insert(z);
        }
        EXPECT_GT(seen.size(), 1u) << "the baits did move";
    }
}

TEST(Sampler, SeparatedGroupsOfBaitsEndInDifferentClusters)
{
    // Baits 1-3 detect P1-P4 only, baits 4-6 detect P5-P8 only.
    std::string table = "PROT\tG1a\tG1b\tG1c\tG2a\tG2b\tG2c\n";
    const int counts[8][6] = {
        {22, 18, 25, 0, 0, 0}, {15, 20, 17, 0, 0, 0}, {30, 27, 24, 0, 0, 0}, {12, 14, 10, 0, 0, 0},
        {0, 0, 0, 21, 26, 19}, {0, 0, 0, 16, 13, 18}, {0, 0, 0, 29, 31, 25}, {0, 0, 0, 11, 9, 14},
    };
    for (int i = 0; i < 8; i++) {
        table += "P" + std::to_string(i + 1);
        for (int j = 0; j < 6; j++) table += "\t" + std::to_string(counts[i][j]);
        table += "\n";
    }
    for (unsigned long seed : {1, 2, 3}) {
        SCOPED_TRACE(seed);
        Chain c(table, {{"np", "5"}, {"nb", "4"}}, seed);
        for (int s = 0; s < 300; s++) blockedGibbs(c.model, c.data, c.r());
        const std::vector<int>& z = c.model.dp.z;
        const std::set<int> first{z[0], z[1], z[2]}, second{z[3], z[4], z[5]};
        for (int k : first) EXPECT_EQ(second.count(k), 0u) << "z = " << ::testing::PrintToString(z);
    }
}

// ---------------------------------------------------------------------------
// Prey cluster parameters
// ---------------------------------------------------------------------------

TEST(UpdateOmega, MetropolisForUsedClustersPriorDrawsForTheRest)
{
    Chain c(kSmallTable, {{"np", "4"}, {"nb", "2"}, {"lambda", "3"}, {"nu", "9"}, {"a", "2"}, {"b", "3"},
                          {"minvar", "0.8"}},
            21);
    MODEL& m = c.model;
    m.dp.z = {0, 0, 0};
    // Cluster 1 is used only by P2, which has no count; cluster 2 only in the
    // row of the cluster without bait; cluster 3 nowhere.
    const int y[2][3] = {{0, 1, 0}, {2, 2, 2}};
    for (int k = 0; k < 2; k++)
        for (int i = 0; i < 3; i++) m.hdp.y[k][i] = y[k][i];
    m.logPost = c.fresh();
    ASSERT_EQ(usedClusters(m, c.data), (std::vector<int>{1, 1, 0, 0}));

    int accepted = 0, rejected = 0;
    for (int call = 0; call < 40; call++) {
        const Mat<double> before = m.hdp.omega;
        Rng g = cloneRng(c.r());
        EXPECT_EQ(updateOmega(m, c.data, c.r()), 0);
        EXPECT_EQ(m.logPost, c.fresh());
        for (int l = 0; l < 4; l++) {
            SCOPED_TRACE("call " + std::to_string(call) + " cluster " + std::to_string(l));
            const double* now = m.hdp.omega[l];
            if (l < 2) {
                double prop[2] = {before[l][0], before[l][1]};
                if (gsl_ran_flat(g.get(), 0, 1) < 0.5) {
                    prop[0] += gsl_ran_gaussian(g.get(), 1.0);
                } else {
                    const double v = prop[1] + gsl_ran_gaussian(g.get(), 0.5);
                    prop[1] = v >= 0.8 ? v : 0.8;
                }
                gsl_ran_flat(g.get(), 0, 1);
                const bool moved = now[0] == prop[0] && now[1] == prop[1];
                const bool stayed = now[0] == before[l][0] && now[1] == before[l][1];
                EXPECT_TRUE(moved || stayed);
                if (moved && !stayed) accepted++;
                if (stayed && !moved) rejected++;
            } else {
                const double mean = 3 + gsl_ran_gaussian(g.get(), 3.0);
                const double v = 1 / gsl_ran_gamma(g.get(), 2, 1.0 / 3);
                EXPECT_EQ(now[0], mean);
                EXPECT_EQ(now[1], v >= 0.8 ? v : 0.8);
            }
            EXPECT_GE(now[1], 0.8);
        }
        EXPECT_TRUE(sameStream(c.r(), g.get()));
    }
    EXPECT_GT(accepted, 0);
    EXPECT_GT(rejected, 0);
}

TEST(UpdateOmega, LogBaseEvaluateIsNormalPlusInverseGamma)
{
    const double pair[2] = {1.5, 2.0};
    const double expected = (-0.5 * std::log(2 * M_PI * 4) - (1.5 - 0.5) * (1.5 - 0.5) / (2 * 4)) +
                            (3 * std::log(2.0) - std::log(2.0) - 4 * std::log(2.0) - 2.0 / 2.0);  // lnGamma(3) = log 2
    EXPECT_NEAR(logBaseEvaluate(pair, 0.5, 4, 3, 2), expected, 1e-12);
}

// ---------------------------------------------------------------------------
// Prey cluster weights
// ---------------------------------------------------------------------------

TEST(UpdateEtaPi, StickBreakingPerPreyOverBaitsThenPooled)
{
    Chain c(kSmallTable, {{"np", "3"}, {"nb", "3"}, {"gamma", "0.6"}, {"rho", "1.7"}}, 13);
    MODEL& m = c.model;
    const DATA& d = c.data;
    m.dp.z = {1, 1, 2};  // cluster 1 holds A and B, cluster 0 no bait
    const int y[3][3] = {{2, 2, 2}, {0, 2, 1}, {0, 1, 1}};
    for (int k = 0; k < 3; k++)
        for (int i = 0; i < 3; i++) m.hdp.y[k][i] = y[k][i];

    Rng g = cloneRng(c.r());
    EXPECT_EQ(updateEtaPi(m, d, c.r()), 0);

    const int np = 3;
    std::vector<double> N(np, 0), R(np, 0);
    for (int i = 0; i < d.nprey; i++) {
        SCOPED_TRACE(i);
        std::vector<double> n(np, 0), T(np, 0), V(np, 1);
        for (int j = 0; j < d.nbait; j++) n[y[m.dp.z[j]][i]] += 1;
        T[np - 1] = n[np - 1];
        for (int l = np - 2; l >= 0; l--) T[l] = n[l] + T[l + 1];
        for (int l = 0; l < np - 1; l++) V[l] = gsl_ran_beta(g.get(), 1 + n[l], 0.6 + T[l + 1]);
        EXPECT_EQ(std::vector<double>(m.hdp.pi[i], m.hdp.pi[i] + np), weightsOf(V));
        if (d.use[i])
            for (int l = 0; l < np; l++) {
                N[l] += n[l];
                R[l] += T[l];
            }
    }
    std::vector<double> U(np, 1);
    for (int l = 0; l < np - 1; l++) U[l] = gsl_ran_beta(g.get(), 1 + N[l], 1.7 + R[l + 1]);
    EXPECT_EQ(m.hdp.eta, weightsOf(U));
    EXPECT_TRUE(sameStream(c.r(), g.get())) << "(nprey + 1) (np - 1) beta variates";
}

TEST(UpdateEtaPi, OneClusterDrawsNothing)
{
    Chain c(kSmallTable, {{"np", "1"}}, 13);
    Rng g = cloneRng(c.r());
    EXPECT_EQ(updateEtaPi(c.model, c.data, c.r()), 0);
    EXPECT_EQ(c.model.hdp.pi.v, std::vector<double>(3, 1.0));
    EXPECT_EQ(c.model.hdp.eta, std::vector<double>{1.0});
    EXPECT_TRUE(sameStream(c.r(), g.get()));
}

TEST(UpdateEtaPi, StickOfExactlyOneLeavesLaterClustersZero)
{
    Chain c(kSmallTable, {{"np", "4"}, {"nb", "1"}, {"gamma", "1e-300"}}, 13);
    for (int i = 0; i < 3; i++) c.model.hdp.y[0][i] = 0;
    EXPECT_EQ(updateEtaPi(c.model, c.data, c.r()), 0);
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(std::vector<double>(c.model.hdp.pi[i], c.model.hdp.pi[i] + 4), (std::vector<double>{1, 0, 0, 0}));
}

// ---------------------------------------------------------------------------
// Prey assignment
// ---------------------------------------------------------------------------

TEST(UpdateY, BaitlessClustersTakeOneMetropolisStepPerPrey)
{
    Chain c(kSmallTable, {{"np", "3"}, {"nb", "3"}}, 17);
    MODEL& m = c.model;
    m.dp.z = {1, 1, 1};  // clusters 0 and 2 hold no bait
    int moves = 0;
    for (int call = 0; call < 30; call++) {
        updateEtaPi(m, c.data, c.r());  // uneven weights
        const Mat<double> pi = m.hdp.pi;
        const Mat<int> before = m.hdp.y;
        Rng g = cloneRng(c.r());
        EXPECT_EQ(updateY(m, c.data, c.r()), 0);
        for (int k = 0; k < 3; k++)
            for (int i = 0; i < 3; i++) {
                if (k == 1) {
                    gsl_rng_uniform(g.get());
                    continue;
                }
                std::vector<double> w(pi[i], pi[i] + 3);
                const int proposal = ranMultinom(g.get(), w.data(), 3);
                const double ratio = std::exp(std::log(pi[i][proposal]) - std::log(pi[i][before[k][i]]));
                const double p = ratio > 1 ? 1 : ratio;
                const int expected = gsl_ran_flat(g.get(), 0, 1) < p ? proposal : before[k][i];
                EXPECT_EQ(m.hdp.y[k][i], expected) << "call " << call << " cluster " << k << " prey " << i;
                moves += expected != before[k][i];
            }
        EXPECT_TRUE(sameStream(c.r(), g.get()));
        EXPECT_EQ(m.hdp.pi.v, pi.v) << "the draws normalise copies only";
        EXPECT_EQ(m.logPost, c.fresh());
    }
    EXPECT_GT(moves, 0);
}

TEST(UpdateY, LogWeightEntersOncePerBaitOfTheCluster)
{
    // All Gaussians alike, so only the weights (0.6, 0.4) decide: with three
    // baits cluster 0 has probability 0.6^3 / (0.6^3 + 0.4^3) = 0.771, with
    // one bait of three IPs 0.6. A uniform of 0.7 tells the two apart.
    struct Case {
        const char* table;
        int expected;
    };
    const Case cases[] = {
        {"PROT\tA\tB\tC\nP1\t1\t2\t3\nP2\t0\t0\t4\n", 0},
        {"PROT\tA\tA\tA\nP1\t1\t2\t3\nP2\t0\t0\t4\n", 1},
    };
    for (const Case& cs : cases) {
        SCOPED_TRACE(cs.table);
        Chain c(cs.table, {{"np", "2"}, {"nb", "1"}}, 1);
        MODEL& m = c.model;
        for (int l = 0; l < 2; l++) {
            m.hdp.omega[l][0] = 2;
            m.hdp.omega[l][1] = 3;
        }
        for (int i = 0; i < 2; i++) {
            m.hdp.pi[i][0] = 0.6;
            m.hdp.pi[i][1] = 0.4;
        }
        m.logPost = c.fresh();
        Rng s = scriptedRng({0.7, 0.7});
        EXPECT_EQ(updateY(m, c.data, s.get()), 0);
        EXPECT_EQ(m.hdp.y[0][0], cs.expected);
        EXPECT_EQ(m.hdp.y[0][1], cs.expected);
        EXPECT_TRUE(script().empty());
        EXPECT_EQ(scriptedMisses(), 0);
    }
}

TEST(UpdateY, CountsOfTheClustersBaitsDecide)
{
    Chain c("PROT\tA\tB\tC\nP1\t50\t52\t0\nP2\t0\t1\t49\n", {{"np", "2"}, {"nb", "2"}}, 4);
    MODEL& m = c.model;
    m.dp.z = {0, 0, 1};
    m.hdp.omega[0][0] = 0;
    m.hdp.omega[0][1] = 1;
    m.hdp.omega[1][0] = 50;
    m.hdp.omega[1][1] = 1;
    m.logPost = c.fresh();
    for (int call = 0; call < 5; call++) {
        updateY(m, c.data, c.r());
        EXPECT_EQ(m.hdp.y[0][0], 1);
        EXPECT_EQ(m.hdp.y[0][1], 0);
        EXPECT_EQ(m.hdp.y[1][0], 0);
        EXPECT_EQ(m.hdp.y[1][1], 1);
    }
}

TEST(UpdateY, OneClusterPutsEveryPreyInIt)
{
    Chain c(kSmallTable, {{"np", "1"}, {"nb", "2"}}, 4);
    updateY(c.model, c.data, c.r());
    EXPECT_EQ(c.model.hdp.y.v, std::vector<int>(6, 0));
}

// ---------------------------------------------------------------------------
// The sweep
// ---------------------------------------------------------------------------

TEST(Sweep, LogPostIsCurrentAfterEveryStepThatKeepsIt)
{
    // The bundled example: accepted and rejected moves, baits that move.
    Chain c(slurp(LAYERGROUP_SOURCE_DIR "/examples/tip49_small.tsv"), {{"np", "6"}, {"nb", "4"}}, 8);
    MODEL& m = c.model;
    gsl_rng* r = c.r();
    for (int s = 0; s < 25; s++) {
        SCOPED_TRACE(s);
        updateBeta(m, c.data, r);
        EXPECT_EQ(m.logPost, c.fresh()) << "updateBeta";
        updateZ2(m, c.data, r);
        EXPECT_EQ(m.logPost, c.fresh()) << "updateZ2";
        for (int run = 0; run < 2; run++) {
            updateOmega(m, c.data, r);
            EXPECT_EQ(m.logPost, c.fresh()) << "updateOmega";
            const double before = m.logPost;
            updateEtaPi(m, c.data, r);
            EXPECT_EQ(m.logPost, before) << "updateEtaPi leaves it alone";
            updateY(m, c.data, r);
            EXPECT_EQ(m.logPost, c.fresh()) << "updateY";
        }
        blockedGibbs(m, c.data, r);
        EXPECT_EQ(m.logPost, c.fresh()) << "blockedGibbs";
    }
}

namespace {

// Every term bait b has in bait cluster k, summed plainly: its densities over
// every prey, then its block of the log-prior.
double baitShare(const MODEL& m, const DATA& d, int b, int k)
{
    double s = 0;
    const int* y = m.hdp.y[k];
    for (int i = 0; i < d.nprey; i++)
        for (int ip : d.b2ip[b]) s += logGaussian(d.d[ip][i], m.hdp.omega[y[i]]);
    for (int i = 0; i < d.nprey; i++) s += std::log(m.hdp.pi[i][y[i]]);
    return s;
}

// Every density under prey cluster l, summed plainly.
double clusterShare(const MODEL& m, const DATA& d, int l)
{
    double s = 0;
    for (int i = 0; i < d.nprey; i++)
        for (int b = 0; b < d.nbait; b++)
            if (m.hdp.y[m.dp.z[b]][i] == l)
                for (int ip : d.b2ip[b]) s += logGaussian(d.d[ip][i], m.hdp.omega[l]);
    return s;
}

}  // namespace

// The stand-in both assignment steps rely on: after any mix of bait moves
// and Gaussian moves it stays within its drift of the exact sum, and an
// exact sum (from scratch, or from the first changed block of the log-prior
// on) gives the bits of the plain sum, whether or not the log-prior was
// summed before the first change.
TEST(PostTracker, StandInWithinItsDriftAndExactSumsWithThePlainBits)
{
    Chain c(slurp(LAYERGROUP_SOURCE_DIR "/examples/tip49_small.tsv"), {{"np", "6"}, {"nb", "4"}, {"minvar", "0.5"}}, 5);
    MODEL& m = c.model;
    // Weights of their own for every prey, so that a moved bait changes its
    // block of the log-prior.
    ASSERT_EQ(updateEtaPi(m, c.data, c.r()), 0);
    m.logPost = c.fresh();
    Rng pick = makeRng(77);
    GAUSS g;
    cacheGauss(m, c.data, g);
    PostTracker post(m, c.data, g);
    ASSERT_TRUE(post.standIn());
    for (int step = 0; step < 120; step++) {
        SCOPED_TRACE(step);
        if (gsl_rng_uniform(pick.get()) < 0.5) {
            const int b = static_cast<int>(gsl_rng_uniform_int(pick.get(), c.data.nbait));
            const int k = static_cast<int>(gsl_rng_uniform_int(pick.get(), m.nb));
            const double before = baitShare(m, c.data, b, m.dp.z[b]);
            m.dp.z[b] = k;
            post.blockChanged(b);
            post.swap(before, baitShare(m, c.data, b, k));
        } else {
            const int l = static_cast<int>(gsl_rng_uniform_int(pick.get(), m.np));
            const double before = clusterShare(m, c.data, l);
            m.hdp.omega[l][0] += gsl_ran_gaussian(pick.get(), 1.0);
            m.hdp.omega[l][1] = 0.5 + 3 * gsl_rng_uniform(pick.get());
            setGauss(g, c.data, l, m.hdp.omega[l][0], m.hdp.omega[l][1]);
            post.swap(before, clusterShare(m, c.data, l));
        }
        ASSERT_TRUE(post.due());
        EXPECT_GT(post.drift(), 0.0);
        EXPECT_LE(std::fabs(m.logPost - c.fresh()), post.drift());
        if (step % 9 == 8) {
            post.exact();
            EXPECT_FALSE(post.due());
            EXPECT_EQ(post.drift(), 0.0);
            EXPECT_EQ(m.logPost, c.fresh());
            EXPECT_EQ(post.prior(), logPrior(m, c.data));
        }
    }
    post.settle();
    EXPECT_EQ(m.logPost, c.fresh());
}

TEST(PostTracker, NoStandInBelowTheVarianceFloorOfNegativeTerms)
{
    for (const char* minvar : {"0.1", "0.199", "0.2", "1"}) {
        SCOPED_TRACE(minvar);
        Chain c(kSmallTable, {{"minvar", minvar}}, 3);
        GAUSS g;
        cacheGauss(c.model, c.data, g);
        PostTracker post(c.model, c.data, g);
        EXPECT_EQ(post.standIn(), std::stod(minvar) >= 0.2);
        EXPECT_FALSE(post.due());
        // A move of bait 0: without stand-ins the swap sums afresh.
        c.model.dp.z[0] = (c.model.dp.z[0] + 1) % c.model.nb;
        post.blockChanged(0);
        c.model.logPost = 0;
        post.swap(0.0, 0.0);
        EXPECT_EQ(post.due(), post.standIn());
        post.settle();
        EXPECT_EQ(c.model.logPost, c.fresh());
    }
}

// ---------------------------------------------------------------------------
// Draws from a stand-in
// ---------------------------------------------------------------------------

namespace {

constexpr double kUnit = 0x1p-53;
constexpr double kInf = std::numeric_limits<double>::infinity();

// ranMultinomAt's pick for u, and the weights as it leaves them (normalised).
int pickAt(std::vector<double>& w, double u) { return ranMultinomAt(w.data(), static_cast<int>(w.size()), u); }

// Each running sum c of ranMultinomAt's walk over these normalised weights,
// a few units in the last place either side, and points `offsets` apart from
// it in units of min(c, 1 - c): the uniforms where a draw is decided.
std::vector<double> nearEdges(const std::vector<double>& w, const std::vector<double>& offsets)
{
    std::vector<double> u;
    double c = 0;
    for (size_t j = 0; j + 1 < w.size(); j++) {
        c = j == 0 ? w[0] : c + w[j];
        u.insert(u.end(), {c, std::nextafter(c, 0.0), std::nextafter(c, 1.0),
                           std::nextafter(std::nextafter(c, 0.0), 0.0), std::nextafter(std::nextafter(c, 1.0), 1.0)});
        for (double m : offsets)
            for (double side : {-1.0, 1.0}) u.push_back(c + side * m * std::min(c, 1 - c));
    }
    std::vector<double> in;
    for (double x : u)
        if (x >= 0 && x < 1) in.push_back(x);
    return in;
}

// Whether u lies clear of every running sum c of the walk over w by at least
// `rel` times min(c, 1 - c) and 1e-13 besides.
bool clearOfEdges(const std::vector<double>& w, double u, double rel)
{
    double c = 0;
    for (size_t j = 0; j + 1 < w.size(); j++) {
        c = j == 0 ? w[0] : c + w[j];
        const double gap = std::fabs(u - c);
        if (gap < 1e-13 || gap < rel * std::min(c, 1 - c)) return false;
    }
    return true;
}

}  // namespace

// drawHolds: two computations whose exponents lie within dx of the same real
// log weights, pushed apart as far as that allows (those before a split up
// by dx in one and down in the other), drawn with uniforms on and about the
// edges of both walks. Wherever the check holds both pick the same (a bound
// too loose lets a pair through that does not: every shape and dx has such
// pairs); wherever u lies well clear of every edge, it holds (a bound too
// tight turns such a draw away: the shape of one cluster far ahead with zero
// weight after it, as in the first sweeps of a large table, holds for
// uniforms up to 1 whatever dx). The same exponents drawn by ranMultinomLog,
// checked by preyDrawHolds (its undivided first bounds, then drawHolds), must
// pick the same wherever that holds.
TEST(CheckedDraws, DrawHoldsWhereComputationsWithinTheBoundAgreeAndWhereverUIsClear)
{
    struct Shape {
        const char* name;
        std::vector<double> x;              // real log weights; -inf: weight 0
    };
    const Shape shapes[] = {
        {"one far ahead, nothing after", {-kInf, -900, 0, -kInf, -2000}},
        {"one ahead, a small tail", {-60, 0, -9, -14}},
        {"two close", {0, -0.3, -5}},
        {"spread", {-1, -2, -0.5, -3, -2.5}},
        {"the last ahead", {-30, -7, 0}},
        {"a head before", {-3, -4, 0, -20, -kInf}},
    };
    Rng pick = makeRng(3);
    int disagreed = 0, held = 0;
    for (const Shape& sh : shapes)
        for (double dx : {1e-13, 1e-7, 1e-3, 0.02}) {
            SCOPED_TRACE(std::string(sh.name) + ", dx " + std::to_string(dx));
            const int n = static_cast<int>(sh.x.size());
            int shapeDisagreed = 0;
            for (int split = 0; split <= n; split++)
                for (double sign : {-1.0, 1.0}) {
                    std::vector<double> a(n), b(n);
                    for (int j = 0; j < n; j++) {
                        const double d = (j < split ? sign : -sign) * dx;
                        a[j] = std::isinf(sh.x[j]) ? 0.0 : expOrZero(sh.x[j] + d);
                        b[j] = std::isinf(sh.x[j]) ? 0.0 : expOrZero(sh.x[j] - d);
                    }
                    const double sum = vec_sum(a.data(), n);
                    std::vector<double> an = a, bn = b;
                    pickAt(an, 0.5);
                    pickAt(bn, 0.5);
                    const std::vector<double> offsets = {0.5 * dx, dx, 2 * dx, 3 * dx, 5 * dx, 12 * dx};
                    std::vector<double> us = nearEdges(an, offsets), more = nearEdges(bn, offsets);
                    us.insert(us.end(), more.begin(), more.end());
                    for (int t = 0; t < 200; t++) us.push_back(gsl_rng_uniform_pos(pick.get()));
                    us.insert(us.end(), {0.9, 0.99, 0.999999});
                    // The same exponents as log weights of ranMultinomLog, for preyDrawHolds.
                    std::vector<double> la(n), lb(n), lwa(n), lwb(n), scratch(n);
                    for (int j = 0; j < n; j++) {
                        const double d = (j < split ? sign : -sign) * dx;
                        la[j] = sh.x[j] + d;
                        lb[j] = sh.x[j] - d;
                    }
                    for (double u : us) {
                        std::vector<double> wa = a, wb = b;
                        const int pa = pickAt(wa, u), pb = pickAt(wb, u);
                        const bool holds = drawHolds(wa.data(), n, u, pa, dx, sum, 0.0);
                        shapeDisagreed += pa != pb;
                        if (holds) {
                            held++;
                            ASSERT_EQ(pa, pb) << "u " << u << " split " << split << " sign " << sign;
                        }
                        if (clearOfEdges(wa, u, 64 * (dx + n * kUnit))) {
                            ASSERT_TRUE(holds) << "u " << u << " split " << split << " sign " << sign;
                        }
                        double s = 0;
                        const int qa = ranMultinomLogAt(u, la.data(), n, lwa.data(), &s);
                        const int qb = ranMultinomLogAt(u, lb.data(), n, lwb.data());
                        if (preyDrawHolds(lwa.data(), n, s, u, qa, dx, scratch.data())) {
                            ASSERT_EQ(qa, qb) << "prey draw, u " << u << " split " << split << " sign " << sign;
                        }
                    }
                }
            if (dx >= 1e-7 && std::string(sh.name) != "one far ahead, nothing after") {
                EXPECT_GT(shapeDisagreed, 0);
            }
            disagreed += shapeDisagreed;
        }
    EXPECT_GT(held, 10000);
    EXPECT_GT(disagreed, 100);
    // The case of the start-up storm: every weight after the pick 0, an
    // exponent error of 0.02 (a log posterior of 3e13), a uniform of 0.99.
    std::vector<double> w = {0, 0, 1, 0, 0};
    EXPECT_TRUE(drawHolds(w.data(), 5, 0.99, 2, 0.02, 0.07, 0.0));
    EXPECT_FALSE(drawHolds(w.data(), 5, 0.99, 2, kInf, 0.07, 0.0));
}

// preyDrawHolds with preyDrawError: the prey draw of ranMultinomLog from
// lw[l] = cond[l] + rest for two rests of about the same size (a stand-in
// and the running sum it stands for, far apart as a drift allows), uniforms
// on and about the edges of both walks and at random. Where the check holds
// both pick the same (the roundings of cond + rest at sizes up to 2e13 move
// the edges apart, so that uniforms between them pick differently); where
// u lies clear of the edges by 128 roundings of the sum, it holds; a lane far
// below the largest, which ranMultinomLog leaves out of its sum, counts in
// neither. Sums too large to bound, or not finite, never hold.
TEST(CheckedDraws, PreyDrawFromAStandInHoldsWhereTheRunningSumPicksTheSame)
{
    // Sums as the kernels give them: every bit of the fraction in use, so
    // that cond + rest rounds.
    Rng pick = makeRng(5);
    std::vector<std::vector<double>> conds = {
        {-5000, -10, -3000, -8000, -10.5, -900},
        {-10, -10.2, -40, -11},
        {-10, -48, -60.5, -12, -47.9, -10.01, -300},
        {-1, -2, -0.5, -3, -2.5, -1.5, -0.7, -4, -1.1, -2.2, -0.9, -3.3},
    };
    for (std::vector<double>& cond : conds)
        for (double& c : cond) c -= 1e-3 * gsl_rng_uniform(pick.get());
    // Pairs of rests at sizes from 1e5 to 2e13: within one binade the sums
    // cond + rest round alike (rest lies on the grid of the sum), so the
    // pairs straddle a power of 2, where the grid doubles, and a few do not.
    std::vector<std::pair<double, double>> rests;
    for (int e : {17, 27, 38, 44})
        for (int t = 0; t < 6; t++) {
            const double p2 = std::ldexp(1.0, e), apart = 1e-3 * std::sqrt(p2) * gsl_rng_uniform(pick.get());
            const double a = -p2 + apart * gsl_rng_uniform(pick.get());
            rests.push_back({a, t < 4 ? a - apart : a + 0.5 * (p2 + a)});
        }
    int disagreed = 0, held = 0;
    for (const std::vector<double>& cond : conds)
        for (const auto& rr : rests) {
            const int n = static_cast<int>(cond.size());
            SCOPED_TRACE("np " + std::to_string(n) + ", rest " + std::to_string(rr.first));
            double condBound = 0;
            for (double c : cond) condBound = std::max(condBound, std::fabs(c));
            const double restBound = std::max(std::fabs(rr.first), std::fabs(rr.second));
            const double dx = preyDrawError(condBound, restBound);
            ASSERT_TRUE(std::isfinite(dx));
            std::vector<double> la(n), lb(n), w(n), scratch(n);
            for (int l = 0; l < n; l++) {
                la[l] = cond[l] + rr.first;
                lb[l] = cond[l] + rr.second;
            }
            // Every weight of each walk, as ranMultinomAt would leave them.
            auto walk = [&](const std::vector<double>& lw) {
                const double top = *std::max_element(lw.begin(), lw.end());
                std::vector<double> v(n);
                for (int l = 0; l < n; l++) v[l] = expOrZero(lw[l] - top);
                pickAt(v, 0.5);
                return v;
            };
            const std::vector<double> wa = walk(la), wb = walk(lb);
            const double scale = kUnit * (condBound + restBound);
            const std::vector<double> offsets = {scale, 4 * scale, 16 * scale, 64 * scale, 256 * scale};
            std::vector<double> us = nearEdges(wa, offsets), more = nearEdges(wb, offsets);
            us.insert(us.end(), more.begin(), more.end());
            for (int t = 0; t < 200; t++) us.push_back(gsl_rng_uniform_pos(pick.get()));
            for (double u : us) {
                double s = 0;
                const int pa = ranMultinomLogAt(u, la.data(), n, w.data(), &s);
                const int pb = ranMultinomLogAt(u, lb.data(), n, scratch.data());
                const bool holds = preyDrawHolds(w.data(), n, s, u, pa, dx, scratch.data());
                disagreed += pa != pb;
                if (holds) {
                    held++;
                    ASSERT_EQ(pa, pb) << "u " << u;
                }
                if (clearOfEdges(wa, u, 128 * scale)) {
                    ASSERT_TRUE(holds) << "u " << u;
                }
            }
        }
    EXPECT_GT(held, 20000);
    EXPECT_GT(disagreed, 20);
    // The error itself, each exponent lw[l] - max lw against cond[l] - max
    // cond in extended precision (exact for these sums), with rest just above
    // a power of 2, where cond + rest rounds by up to half a unit: within dx
    // as preyDrawError gives it less its padding of 2, and no more than two
    // and a half times what the roundings reach (a dx too small by a factor
    // of 2.5 fails the first, one too large by as much the second).
    double worst = 0;
    for (int e : {17, 27, 38, 44})
        for (int t = 0; t < 400; t++) {
            const int n = 20;
            std::vector<double> cond(n), lw(n);
            for (double& c : cond) c = -50 * gsl_rng_uniform(pick.get());
            const double rest = -std::ldexp(1.0, e) * (1 + 1e-9 * gsl_rng_uniform(pick.get()));
            double condBound = 0;
            for (int l = 0; l < n; l++) {
                condBound = std::max(condBound, std::fabs(cond[l]));
                lw[l] = cond[l] + rest;
            }
            const double top = *std::max_element(lw.begin(), lw.end());
            const long double realTop = *std::max_element(cond.begin(), cond.end());
            const double bound = preyDrawError(condBound, std::fabs(rest)) / 2;
            for (int l = 0; l < n; l++) {
                const long double err = std::fabs(static_cast<long double>(lw[l] - top) - (cond[l] - realTop));
                ASSERT_LE(err, bound) << "2^" << e << " lane " << l;
                worst = std::max(worst, static_cast<double>(err / bound));
            }
        }
    EXPECT_GT(worst, 0.4);
    EXPECT_EQ(preyDrawError(10, 1e300), kInf);
    EXPECT_EQ(preyDrawError(10, std::nan("")), kInf);
    EXPECT_EQ(preyDrawError(kInf, 1), kInf);
}

// baitDrawError against the error itself: the bait draw's exponents as
// updateZ2 forms them, ((t_k + S) - max) + log beta_k, against t_k - max t +
// log beta_k in extended precision, S just above a power of 2 (where t + S
// rounds by up to half a unit), the bait's sums t and the log weights with
// every bit of their fractions in use. Every error lies within the bound, and
// the largest reaches more than a quarter of it (the roundings it counts
// reach a third: the subtraction of the largest is exact at these sizes).
TEST(CheckedDraws, BaitDrawErrorBoundsEveryExponentAndNotFarAbove)
{
    Rng pick = makeRng(9);
    double worst = 0;
    for (int e : {20, 27, 40, 44})
        for (int t = 0; t < 300; t++) {
            const int nb = 15;
            std::vector<double> tk(nb), lbeta(nb), w(nb);
            double tmax = 0, lb = 0;
            for (int k = 0; k < nb; k++) {
                tk[k] = -1e5 * (1 + gsl_rng_uniform(pick.get()));
                lbeta[k] = std::log(gsl_rng_uniform_pos(pick.get()));
                tmax = std::max(tmax, std::fabs(tk[k]));
                lb = std::max(lb, std::fabs(lbeta[k]));
            }
            const double S = -std::ldexp(1.0, e) * (1 + 1e-9 * gsl_rng_uniform(pick.get()));
            for (int k = 0; k < nb; k++) w[k] = tk[k] + S;
            const double M = *std::max_element(w.begin(), w.end());
            const long double realTop = *std::max_element(tk.begin(), tk.end());
            const double bound = baitDrawError(tmax, S, std::fabs(S), lb);
            for (int k = 0; k < nb; k++) {
                const double x = (w[k] - M) + lbeta[k];
                const long double err = std::fabs(x - ((tk[k] - realTop) + static_cast<long double>(lbeta[k])));
                ASSERT_LE(err, bound) << "2^" << e << " cluster " << k;
                worst = std::max(worst, static_cast<double>(err / bound));
            }
        }
    EXPECT_GT(worst, 0.25);
}

// breakSticks draws the fractions one after the other, V[k] ~ Beta(1 + n[k],
// conc + tail[k + 1]), and a run of Beta(1, 1) in one go: for runs at the
// end, none, a zero count before a cluster in use (no run: its tail is
// not 0), concentrations beside 1 (no run), and the shortest sticks, the
// fractions and log weights are those of gsl_ran_beta called fraction by
// fraction, from the same draws.
TEST(BreakSticks, SameFractionsAndDrawsAsOneBetaAtATime)
{
    struct Case {
        std::vector<double> n;
        double conc;
    };
    const Case cases[] = {
        {{3, 1, 0, 0, 0, 0, 0, 0}, 1.0},
        {{0, 0, 0, 0, 0, 0}, 1.0},
        {{2, 0, 0, 4, 0, 0, 0}, 1.0},
        {{1, 2, 3, 4}, 1.0},
        {{5, 0, 0, 0, 0}, 0.5},
        {{5, 0, 0, 0, 0}, 2.0},
        {{5, 0, 0, 0, 0}, std::nextafter(1.0, 2.0)},
        {{0}, 1.0},
        {{0, 0}, 1.0},
        {{7, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 1.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.n) + " conc " + std::to_string(c.conc));
        const int K = static_cast<int>(c.n.size());
        std::vector<double> tail(K), V(K), lw(K), wantV(K), wantLw(K);
        tailCounts(c.n.data(), K, tail.data());
        Rng r = makeRng(77), twin = makeRng(77);
        for (int rep = 0; rep < 50; rep++) {
            ASSERT_TRUE(breakSticks(r.get(), c.n.data(), tail.data(), c.conc, K, V.data(), lw.data(), nullptr));
            for (int k = 0; k < K - 1; k++) wantV[k] = gsl_ran_beta(twin.get(), 1 + c.n[k], c.conc + tail[k + 1]);
            wantV[K - 1] = 1;
            stickLogWeights(wantV.data(), K, wantLw.data());
            ASSERT_EQ(V, wantV) << "draw " << rep;
            ASSERT_EQ(lw, wantLw) << "draw " << rep;
        }
        EXPECT_TRUE(sameStream(r.get(), twin.get()));
    }
}

// log pi kept in the model: after any change of pi, however small (one
// entry one step of its last bit, a new draw, another shape), it is the log
// of the weights now, entry by entry, as cacheLogPi forms it.
TEST(LogPiOf, FollowsEveryChangeOfPiToTheLastBit)
{
    Chain c(kSmallTable, {{"np", "4"}, {"nb", "3"}}, 4);
    MODEL& m = c.model;
    ASSERT_EQ(updateEtaPi(m, c.data, c.r()), 0);
    const std::vector<std::pair<const char*, std::function<void()>>> changes = {
        {"none", [] {}},
        {"one ulp", [&] { m.hdp.pi[1][2] = std::nextafter(m.hdp.pi[1][2], 1.0); }},
        {"new draw", [&] { ASSERT_EQ(updateEtaPi(m, c.data, c.r()), 0); }},
        {"none again", [] {}},
        {"np", [&] {
             m.np = 3;
             m.hdp.pi.resize(c.data.nprey, 3);
             m.hdp.pi.v.assign(m.hdp.pi.v.size(), 1.0 / 3);
         }},
    };
    for (const auto& ch : changes) {
        SCOPED_TRACE(ch.first);
        ch.second();
        const Mat<double>& got = logPiOf(m, c.data);
        Mat<double> want;
        cacheLogPi(m, c.data, want);
        EXPECT_EQ(got.rows, want.rows);
        EXPECT_EQ(got.cols, want.cols);
        EXPECT_EQ(got.v, want.v);
    }
}

// The candidate sums of a prey under every cluster, for row widths that take
// the one-pass paths (8, 16, 24 lanes) and the eight-at-a-time path (wider),
// each with the lanes past np: every lane is the plain sum in its order, bait
// by bait, IP by IP, each bait followed by its lp lane (or none without lp).
// rowTermSums gives the same lanes from a block gathered with a table of log
// pi (each bait followed by the prey's row of it) or without one, for the
// blocks of 24 lanes and the 8 or 16 after them, and for a last block of
// fewer than kSize preys.
TEST(TermSums, EveryLaneIsThePlainSumInOrderForEveryRowWidth)
{
    for (int np : {1, 7, 8, 9, 16, 20, 24, 25, 33, 41, 49}) {
        SCOPED_TRACE(np);
        Chain c(slurp(LAYERGROUP_SOURCE_DIR "/examples/tip49_small.tsv"),
                {{"np", std::to_string(np)}, {"nb", "3"}, {"minvar", "0.5"}}, 9);
        GAUSS g;
        cacheGauss(c.model, c.data, g);
        const int lanes = g.T.cols;
        ASSERT_EQ(lanes, gaussLanes(np));
        Rng pick = makeRng(5);
        std::vector<int> baits;
        for (int j = 0; j < c.data.nbait; j += 2) baits.push_back(j);
        // The plain sum of lane k of prey i, each bait followed by l[k] when l is given.
        auto plain = [&](int i, int k, const double* l) {
            double s = 0.0;
            for (int j : baits) {
                for (int m : c.data.b2ip[j]) s += k < np ? countTerm(g, c.data, m, i, k) : 0.0;
                if (l) s += l[k];
            }
            return s;
        };
        TermBlock tb;
        const int n = std::min(TermBlock::kSize, c.data.nprey);
        gatherTerms(tb, c.data, g, baits, 0, n);
        std::vector<double> lp(lanes), cond(lanes);
        for (int q = 0; q < n; q++) {
            for (double& x : lp) x = -10 * gsl_rng_uniform(pick.get());
            for (const double* l : std::vector<const double*>{lp.data(), nullptr}) {
                termSums(tb, q, c.data, baits, l, lanes, cond.data());
                for (int k = 0; k < lanes; k++) ASSERT_EQ(cond[k], plain(q, k, l)) << "prey " << q << " lane " << k;
            }
            rowTermSums(tb, q, lanes, cond.data());
            for (int k = 0; k < lanes; k++) ASSERT_EQ(cond[k], plain(q, k, nullptr)) << "prey " << q << " lane " << k;
        }
        Mat<double> logpi;
        logpi.resize(c.data.nprey, np);
        for (double& x : logpi.v) x = -10 * gsl_rng_uniform(pick.get());
        for (int i0 = 0; i0 < c.data.nprey; i0 += TermBlock::kSize) {
            const int nb = std::min(TermBlock::kSize, c.data.nprey - i0);
            gatherTerms(tb, c.data, g, baits, i0, nb, &logpi);
            for (int q = 0; q < nb; q++) {
                std::vector<double> row(logpi[i0 + q], logpi[i0 + q] + np);
                row.resize(lanes, 0.0);
                rowTermSums(tb, q, lanes, cond.data());
                for (int k = 0; k < lanes; k++)
                    ASSERT_EQ(cond[k], plain(i0 + q, k, row.data())) << "prey " << i0 + q << " lane " << k;
            }
        }
        // The same lanes and the running sum less the prey's terms at one
        // lane, from a gathered block and read from the codes.
        ASSERT_TRUE(allCoded(c.data));
        CodeTable ct;
        fillCodeTable(ct, c.data, g, logpi);
        std::vector<const int*> src;
        codeSources(ct, c.data, baits, src);
        const double start = -1234.5678;
        std::vector<double> coded(lanes);
        for (int i0 = 0; i0 < c.data.nprey; i0 += TermBlock::kSize) {
            const int nb = std::min(TermBlock::kSize, c.data.nprey - i0);
            gatherTerms(tb, c.data, g, baits, i0, nb, &logpi);
            for (int q = 0; q < nb; q++) {
                const int i = i0 + q, old = i % np;
                std::vector<double> row(logpi[i], logpi[i] + np);
                row.resize(lanes, 0.0);
                double rest = start;
                for (int j : baits) {
                    for (int m : c.data.b2ip[j]) rest -= countTerm(g, c.data, m, i, old);
                    rest -= row[old];
                }
                EXPECT_EQ(rowTermSumsLess(tb, q, lanes, old, start, cond.data()), rest) << "prey " << i;
                EXPECT_EQ(codeTermSumsLess(ct, src, i, old, start, coded.data()), rest) << "prey " << i;
                for (int k = 0; k < lanes; k++) {
                    ASSERT_EQ(cond[k], plain(i, k, row.data())) << "prey " << i << " lane " << k;
                    ASSERT_EQ(coded[k], cond[k]) << "prey " << i << " lane " << k;
                }
            }
        }
    }
}

// The bait sums of the bait assignment, every cluster side by side (one and
// two groups of lanes), and the log-likelihood summed beside the log-prior
// from each first block: each sum has the bits of its plain chain.
TEST(TermSums, BaitLanesAndTheLogPriorBesideTheLogLikelihoodAreThePlainChains)
{
    for (int nb : {3, 16, 21}) {
        SCOPED_TRACE(nb);
        Chain c(slurp(LAYERGROUP_SOURCE_DIR "/examples/tip49_small.tsv"),
                {{"np", "6"}, {"nb", std::to_string(nb)}, {"minvar", "0.5"}}, 4);
        GAUSS g;
        cacheGauss(c.model, c.data, g);
        const Mat<double>& logpi = logPiOf(c.model, c.data);
        BaitLanes bl;
        fillBaitLanes(bl, c.model, c.data, g, logpi);
        ASSERT_EQ(bl.groups, (nb + BaitLanes::kLanes - 1) / BaitLanes::kLanes);
        std::vector<double> gauss(BaitLanes::kLanes), total(BaitLanes::kLanes);
        for (int b = 0; b < c.data.nbait; b++)
            for (int grp = 0; grp < bl.groups; grp++) {
                baitLaneSums(bl, c.data, g, b, grp, gauss.data(), total.data());
                for (int e = 0; e < BaitLanes::kLanes && grp * BaitLanes::kLanes + e < nb; e++) {
                    const int* y = c.model.hdp.y[grp * BaitLanes::kLanes + e];
                    double s = 0.0;
                    for (int p = 0; p < c.data.nprey; p++)
                        if (c.data.use[p])
                            for (int m : c.data.b2ip[b]) s += countTerm(g, c.data, m, p, y[p]);
                    ASSERT_EQ(gauss[e], s) << "bait " << b << " cluster " << grp * BaitLanes::kLanes + e;
                    for (int p = 0; p < c.data.nprey; p++) s += logpi[p][y[p]];
                    ASSERT_EQ(total[e], s) << "bait " << b << " cluster " << grp * BaitLanes::kLanes + e;
                }
            }
        const int nbait = c.data.nbait;
        std::vector<double> want(nbait), got(nbait, 0.0);
        const double whole = logPriorBlocks(c.model, c.data, logpi, 0, 0.0, want.data());
        for (int from : {0, nbait / 2, nbait - 1, nbait}) {
            const double at = from < nbait ? want[from] : whole;
            double prior = 0;
            EXPECT_EQ(loglikWithPrior(c.model, c.data, g, logpi, from, at, got.data(), &prior),
                      loglikCached(c.model, c.data, g)) << "from " << from;
            EXPECT_EQ(prior, whole) << "from " << from;
            for (int b = from; b < nbait; b++) EXPECT_EQ(got[b], want[b]) << "from " << from << " block " << b;
        }
        EXPECT_EQ(logPostCached(c.model, c.data, g, logpi), c.fresh());
    }
}

TEST(Sweep, RunsTheStepsInOrderAndNothingElseDraws)
{
    Chain c(kSmallTable, {{"np", "4"}, {"nb", "3"}}, 8);
    for (int s = 0; s < 10; s++) {
        MODEL copy = c.model;
        Rng g = cloneRng(c.r());
        blockedGibbs(c.model, c.data, c.r());
        updateBeta(copy, c.data, g.get());
        updateZ2(copy, c.data, g.get());
        for (int run = 0; run < 2; run++) {
            updateOmega(copy, c.data, g.get());
            updateEtaPi(copy, c.data, g.get());
            updateY(copy, c.data, g.get());
        }
        EXPECT_EQ(c.model.dp.z, copy.dp.z);
        EXPECT_EQ(c.model.dp.beta, copy.dp.beta);
        EXPECT_EQ(c.model.hdp.y.v, copy.hdp.y.v);
        EXPECT_EQ(c.model.hdp.omega.v, copy.hdp.omega.v);
        EXPECT_EQ(c.model.hdp.pi.v, copy.hdp.pi.v);
        EXPECT_EQ(c.model.hdp.eta, copy.hdp.eta);
        EXPECT_TRUE(sameStream(c.r(), g.get()));
    }
}

TEST(Sweep, SameSeedSameChainToTheLastBit)
{
    auto run = [](unsigned long seed) {
        Chain c(kSmallTable, {{"np", "4"}, {"nb", "3"}}, seed);
        std::vector<double> trace;
        for (int s = 0; s < 40; s++) {
            blockedGibbs(c.model, c.data, c.r());
            trace.push_back(c.model.logPost);
        }
        return std::make_pair(trace, c.model.hdp.omega.v);
    };
    EXPECT_EQ(run(31), run(31));
    EXPECT_NE(run(31).first, run(32).first);
}

// ---------------------------------------------------------------------------
// Progress report and trace line
// ---------------------------------------------------------------------------

TEST(PrintSampler, ReportEveryHundredthSweepLaidOutByLine)
{
    Chain c("PROT\tA\tB\nP1\t1\t2\n", {{"np", "10"}, {"nb", "3"}}, 1);
    MODEL& m = c.model;
    m.dp.z = {0, 2};
    m.logPost = -12.3456;
    for (int l = 0; l < 10; l++) {
        m.hdp.omega[l][0] = l + 0.5;
        m.hdp.omega[l][1] = 1.25;
    }
    for (int i : {0, 98, 100, 101, 198}) {
        ::testing::internal::CaptureStderr();
        printSampler(m, c.data, i);
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << i;
    }
    std::string gaussians;
    for (int l = 0; l < 10; l++) gaussians += "(" + std::to_string(l) + ".50 1.25)   ";
    const std::string body = "\t2 clusters\t-12.35\nBait\tCluster\nA\t1\t\nB\t3\t\n\n" + gaussians + "\n\n\n\n";
    for (int i : {99, 199}) {
        ::testing::internal::CaptureStderr();
        printSampler(m, c.data, i);
        EXPECT_EQ(::testing::internal::GetCapturedStderr(),
                  "Ladder\tEnergy\tTemperature\n0\t0.00\t1.00\n\n" + std::to_string(i + 1) + body);
    }
}

TEST(PrintSampler, GaussiansTenToALine)
{
    Chain c("PROT\tA\tB\nP1\t1\t2\n", {{"np", "25"}}, 1);
    for (int l = 0; l < 25; l++) {
        c.model.hdp.omega[l][0] = 0;
        c.model.hdp.omega[l][1] = 1;
    }
    ::testing::internal::CaptureStderr();
    printHDP(c.model);
    std::string ten;
    for (int l = 0; l < 10; l++) ten += "(0.00 1.00)   ";
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), ten + "\n" + ten + "\n" + ten.substr(0, 5 * 14) + "\n");
}

TEST(WriteOut, TraceLineFields)
{
    TempDir dir;
    Chain c(kSmallTable, {{"np", "4"}, {"nb", "3"}}, 1);
    MODEL& m = c.model;
    m.dp.z = {2, 0, 2};
    const int y[3][3] = {{1, 1, 1}, {0, 1, 2}, {3, 0, 3}};
    for (int k = 0; k < 3; k++)
        for (int i = 0; i < 3; i++) m.hdp.y[k][i] = y[k][i];
    m.logPost = -7.12345;
    Chain one("PROT\tA\tA\nP1\t1\t2\nP2\t1\t2\n", {{"np", "4"}, {"nb", "3"}}, 1);
    one.model.logPost = 3.5;
    for (int i = 0; i < 2; i++) one.model.hdp.y[one.model.dp.z[0]][i] = i;

    std::FILE* fp = std::fopen((dir / "trace").c_str(), "w");
    ASSERT_NE(fp, nullptr);
    writeOut(fp, m, c.data, 1, "G");
    writeOut(fp, one.model, one.data, 250, "G");
    std::fclose(fp);
    EXPECT_EQ(slurp(dir / "trace"), "1\t-7.123\t2\tG\t2\t1\t2\n250\t3.500\t1\tG\t2\n");
}
