// The split-merge move of bait clusters and the warm start: the acceptance
// ratios of a split and of its reverse merge, the densities inside them
// against sums written out here, the distribution of bait groupings a chain
// of the moves reaches against exact enumeration, the log posterior kept
// current, and the allowed-cluster rule.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gsl/gsl_cdf.h>
#include <gsl/gsl_randist.h>

#include "bait_level.h"
#include "mixing.h"
#include "numerics.h"
#include "prey_level.h"
#include "exact_support.h"

using namespace lgtest;

namespace {

// The tilt of an exchange's pair picks in the tests of exchanges on five
// baits: the chains' kPairTilt makes some exchanges there so rare that a few
// thousand draws would not reach every grouping often, nor accept many.
constexpr double kTestTilt = 4.0;


TEST(SplitMerge, SplitAndReverseMergeHaveOppositeRatiosAndTheDensitiesOfTheModel)
{
    // Random states on two tables; in each, every pair of baits that share a
    // prey is split (when they share a cluster) and merged back with the same
    // launch, or merged and split back.
    struct Case {
        const char* table;
        int nb, np;
        unsigned long seed;
    };
    const Case cases[] = {{kLinked, 4, 2, 1}, {kLinked, 5, 3, 2}, {kTwoGroups, 4, 2, 3}, {kLinked, 3, 4, 4},
                          {kTwoGroups, 6, 3, 5}};
    int checkedAgainstPlain = 0, compared = 0, impossible = 0, reallocations = 0;
    for (const Case& c : cases) {
        for (int rep = 0; rep < 12; rep++) {
            Chain ch(c.table, {{"nb", std::to_string(c.nb)}, {"np", std::to_string(c.np)}, {"alpha", "1.5"}},
                     c.seed * 100 + rep);
            MODEL& m = ch.model;
            const DATA& d = ch.data;
            mixing::Context cx(m, d);
            for (int i = 0; i < d.nbait; i++)
                for (int j : cx.partners[i]) {
                    const bool together = m.dp.z[i] == m.dp.z[j];
                    std::vector<int> empty;
                    for (int k = 0; k < m.nb; k++)
                        if (members(m.dp.z, k).empty()) empty.push_back(k);
                    if (together && empty.empty()) continue;
                    const int a = m.dp.z[i], b = together ? empty[rep % empty.size()] : m.dp.z[j];
                    std::vector<int> S = members(m.dp.z, a);
                    if (!together) {
                        std::vector<int> B = members(m.dp.z, b);
                        S.insert(S.end(), B.begin(), B.end());
                        std::sort(S.begin(), S.end());
                    }
                    // Launches of 0, 1 and 2 restricted scans.
                    std::vector<int> launch =
                        mixing::makeLaunch(cx, m, d, mixing::baitSimilarity(cx, d), S, i, j, a, b, ch.r(), rep % 3);
                    mixing::Proposal fwd, back;
                    MODEL there = m;
                    if (together)
                        mixing::proposeSplit(cx, m, d, i, j, b, launch, ch.r(), fwd);
                    else
                        mixing::proposeMerge(cx, m, d, i, j, launch, ch.r(), fwd);
                    mixing::apply(there, fwd);
                    there.logPost = fwd.logPost;
                    ASSERT_EQ(fwd.logPost, logPostFresh(there, d));
                    // The reverse move, made back to the state we started from.
                    if (together)
                        mixing::proposeMerge(cx, there, d, i, j, launch, ch.r(), back, &m);
                    else
                        mixing::proposeSplit(cx, there, d, i, j, b, launch, ch.r(), back, &m);
                    // A split that no scan can make (a bait that no other bait of the
                    // cluster shares a prey with, on j's side) is refused both ways.
                    if (std::isinf(fwd.logRatio) || std::isinf(back.logRatio)) {
                        EXPECT_EQ(fwd.logRatio, -back.logRatio);
                        EXPECT_FALSE(together);
                        impossible++;
                        continue;
                    }
                    EXPECT_EQ(back.z, m.dp.z);
                    EXPECT_EQ(fwd.logRatio, -back.logRatio) << c.table << " rep " << rep;
                    compared++;
                    if (!together) {
                        // A reallocation of the two clusters and its reverse.
                        mixing::Proposal re, reBack;
                        mixing::proposeReallocation(cx, m, d, i, j, launch, ch.r(), re);
                        MODEL moved = m;
                        mixing::apply(moved, re);
                        moved.logPost = re.logPost;
                        mixing::proposeReallocation(cx, moved, d, i, j, launch, ch.r(), reBack, &m);
                        if (std::isinf(re.logRatio) || std::isinf(reBack.logRatio)) {
                            EXPECT_EQ(re.logRatio, -reBack.logRatio);
                        } else {
                            EXPECT_EQ(reBack.z, m.dp.z);
                            EXPECT_EQ(re.logRatio, -reBack.logRatio) << c.table << " rep " << rep;
                            reallocations++;
                        }
                    }

                    // With no bait to scan, the ratio is the ratio of the model's
                    // marginals and of the choice of the empty cluster.
                    const MODEL& split = together ? there : m;
                    const MODEL& merged = together ? m : there;
                    if (S.size() != 2) continue;
                    const double want = plainLogPz(split.dp.z, m.nb, 1.5) - plainLogPz(merged.dp.z, m.nb, 1.5) +
                                        plainLogM(m, d, {i}) + plainLogM(m, d, {j}) - plainLogM(m, d, S) +
                                        std::log(emptyCount(merged.dp.z, m.nb)) + std::log(kMergeShare);
                    const double got = together ? fwd.logRatio : back.logRatio;
                    EXPECT_NEAR(got, want, 1e-9 * (1 + std::fabs(merged.logPost)));
                    checkedAgainstPlain++;
                }
        }
    }
    EXPECT_GT(compared, 100);
    EXPECT_GT(checkedAgainstPlain, 20);
    EXPECT_GT(impossible, 0);
    EXPECT_GT(reallocations, 50);
}


TEST(SplitMerge, ExchangeAndItsReverseHaveOppositeRatiosAndTheDensitiesOfTheModel)
{
    // Every state with every cluster taken (nb 3; 4, 5 and 6 baits; on the
    // last, baits that share no prey with the rest of their set cannot be
    // scanned, and the exchange is impossible both ways), rows and
    // weights random: every exchange of a split pair (i, j) and a merge pair
    // (k, l) in two other clusters, and its reverse with the pairs' roles
    // swapped, back to the state it started from.
    struct Case {
        const char* table;
        int np;
        unsigned long seed;
    };
    int compared = 0, checkedAgainstPlain = 0, impossible = 0;
    for (const Case& c : {Case{kLinked, 2, 71}, Case{kLinkedFive, 3, 72}, Case{kTwoGroupsSix, 2, 73}}) {
        Chain ch(c.table, {{"nb", "3"}, {"np", std::to_string(c.np)}, {"alpha", "1.5"}}, c.seed);
        MODEL& m = ch.model;
        const DATA& d = ch.data;
        const int n = d.nbait;
        std::vector<int> z(n, 0);
        for (int rep = 0;; rep++) {
            int t = 0;
            while (t < n && ++z[t] == m.nb) z[t++] = 0;
            if (t == n) break;
            if (emptyCount(z, m.nb) > 0) continue;
            m.dp.z = z;
            for (int k = 0; k < m.nb; k++)
                for (int p = 0; p < d.nprey; p++)
                    m.hdp.y[k][p] = static_cast<int>(gsl_rng_uniform_int(ch.r(), m.np));
            m.logPost = logPostFresh(m, d);
            mixing::Context cx(m, d);
            const Mat<double> sim = mixing::baitSimilarity(cx, d);
            for (int i = 0; i < n; i++)
                for (int j : cx.partners[i])
                    for (int k = 0; k < n; k++)
                        for (int l : cx.partners[k]) {
                            const int e = z[i], a = z[k], b = z[l];
                            if (z[j] != e || a == b || a == e || b == e) continue;
                            const std::vector<int> E = members(z, e);
                            std::vector<int> S = members(z, a), B = members(z, b);
                            S.insert(S.end(), B.begin(), B.end());
                            std::sort(S.begin(), S.end());
                            const int scans = (i + k + rep) % 3;
                            const std::vector<int> launchE =
                                mixing::makeLaunch(cx, m, d, sim, E, i, j, e, b, ch.r(), scans);
                            const std::vector<int> launchS =
                                mixing::makeLaunch(cx, m, d, sim, S, k, l, a, b, ch.r(), scans);
                            mixing::Proposal fwd, back;
                            mixing::proposeExchange(cx, m, d, i, j, k, l, launchE, launchS, ch.r(), fwd);
                            MODEL there = m;
                            mixing::apply(there, fwd);
                            there.logPost = fwd.logPost;
                            ASSERT_EQ(fwd.logPost, logPostFresh(there, d));
                            ASSERT_EQ(emptyCount(there.dp.z, m.nb), 0);
                            // Back: S is split at a and b, the two parts of E merged at e.
                            mixing::proposeExchange(cx, there, d, k, l, i, j, launchS, launchE, ch.r(), back, &m);
                            if (std::isinf(fwd.logRatio) || std::isinf(back.logRatio)) {
                                EXPECT_EQ(fwd.logRatio, -back.logRatio);
                                impossible++;
                                continue;
                            }
                            EXPECT_EQ(back.z, m.dp.z);
                            EXPECT_EQ(back.logPost, m.logPost);
                            EXPECT_EQ(fwd.logRatio, -back.logRatio) << c.table << " state " << rep;
                            compared++;
                            // With no bait to scan, the ratio is that of the model's marginals.
                            if (E.size() != 2 || S.size() != 2) continue;
                            double want = plainLogPz(there.dp.z, m.nb, 1.5) - plainLogPz(z, m.nb, 1.5) +
                                          plainLogM(m, d, S) - plainLogM(m, d, E) - plainLogM(m, d, members(z, a)) -
                                          plainLogM(m, d, members(z, b));
                            for (int k2 : {e, b}) want += plainLogM(m, d, members(there.dp.z, k2));
                            EXPECT_NEAR(fwd.logRatio, want, 1e-9 * (1 + std::fabs(m.logPost)));
                            checkedAgainstPlain++;
                        }
        }
    }
    EXPECT_GT(compared, 200);
    EXPECT_GT(checkedAgainstPlain, 50);
    EXPECT_GT(impossible, 0);
}

TEST(SplitMerge, ALaunchSendsEachBaitToTheAnchorItIsMoreLikeAndTheSplitKeepsItThere)
{
    // Two planted groups in one cluster (A, B, C count P1 and P2; D, E, F
    // count P3 and P4; all count P5, so every two share a prey). Whichever
    // bait of each group anchors the split, the launch is the two groups,
    // and the split drawn from it (no scans before) keeps them apart.
    const char* const table =
        "PROT\tA\tB\tC\tD\tE\tF\n"
        "P1\t9\t8\t10\t0\t0\t1\n"
        "P2\t7\t9\t8\t0\t1\t0\n"
        "P3\t0\t1\t0\t9\t8\t10\n"
        "P4\t1\t0\t0\t8\t9\t7\n"
        "P5\t2\t1\t2\t1\t2\t2\n";
    int splits = 0, apart = 0;
    for (int i = 0; i < 3; i++)
        for (int j = 3; j < 6; j++) {
            Chain ch(table, {{"nb", "3"}, {"np", "3"}}, 10 * i + j);
            MODEL& m = ch.model;
            const DATA& d = ch.data;
            for (int b = 0; b < d.nbait; b++) m.dp.z[b] = 0;
            m.logPost = logPostFresh(m, d);
            mixing::Context cx(m, d);
            const std::vector<int> S = members(m.dp.z, 0);
            const std::vector<int> launch =
                mixing::makeLaunch(cx, m, d, mixing::baitSimilarity(cx, d), S, i, j, 0, 1, ch.r(), 0);
            EXPECT_EQ(launch, (std::vector<int>{0, 0, 0, 1, 1, 1})) << "anchors " << i << ", " << j;
            for (int rep = 0; rep < 10; rep++) {
                mixing::Proposal p;
                mixing::proposeSplit(cx, m, d, i, j, 1, launch, ch.r(), p);
                splits++;
                apart += grouping(p.z) == "aaabbb";
            }
        }
    EXPECT_GE(apart, splits * 9 / 10) << apart << " of " << splits << " splits keep the groups apart";
}

TEST(SplitMerge, BaitMoveAndItsReverseHaveOppositeRatiosNearZero)
{
    // A bait move draws its cluster from the distribution of the bait given
    // the others with every row summed out, so its ratio is 0 but for the
    // rounding of the summed rows; forth and back are exact opposites.
    struct Case {
        const char* table;
        int nb, np;
        unsigned long seed;
    };
    int compared = 0, refused = 0;
    for (const Case& c : {Case{kLinked, 4, 2, 91}, Case{kTwoGroups, 5, 3, 92}, Case{kLinkedFive, 3, 3, 93},
                          Case{kTwoGroupsSix, 4, 2, 94}}) {
        for (int rep = 0; rep < 8; rep++) {
            Chain ch(c.table, {{"nb", std::to_string(c.nb)}, {"np", std::to_string(c.np)}, {"alpha", "1.5"}},
                     c.seed * 100 + rep);
            MODEL& m = ch.model;
            const DATA& d = ch.data;
            for (int b = 0; b < d.nbait; b++) m.dp.z[b] = static_cast<int>(gsl_rng_uniform_int(ch.r(), m.nb));
            m.logPost = logPostFresh(m, d);
            mixing::Context cx(m, d);
            const mixing::BaitTermCache cache(cx, m, d);
            for (int b = 0; b < d.nbait; b++)
                for (int t = 0; t < 4; t++) {
                    mixing::Proposal fwd, back;
                    mixing::BaitMoveSums sums;
                    if (!mixing::proposeBaitMove(cx, cache, m, d, b, ch.r(), fwd, nullptr, &sums)) {
                        refused++;
                        continue;
                    }
                    MODEL there = m;
                    mixing::apply(there, fwd);
                    there.logPost = fwd.logPost;
                    ASSERT_EQ(fwd.logPost, logPostFresh(there, d));
                    const mixing::BaitTermCache thereCache(cx, there, d);
                    // The cache brought up to date from the move's own sums, or
                    // cluster by cluster, is the one formed afresh, bit for bit.
                    mixing::BaitTermCache moved = cache, again = cache;
                    moved.baitMoved(cx, there, d, m.dp.z[b], there.dp.z[b], sums);
                    for (int k = 0; k < m.nb; k++) again.clusterChanged(cx, there, d, k);
                    for (const mixing::BaitTermCache* c : {&moved, &again})
                        for (int k = 0; k < m.nb; k++) {
                            ASSERT_EQ(c->E[k].size(), thereCache.E[k].size());
                            EXPECT_EQ(std::memcmp(c->E[k].data(), thereCache.E[k].data(), c->E[k].size() * sizeof(double)),
                                      0)
                                << "cluster " << k;
                            EXPECT_EQ(std::memcmp(&c->logM[k], &thereCache.logM[k], sizeof(double)), 0) << "cluster " << k;
                        }
                    ASSERT_TRUE(mixing::proposeBaitMove(cx, thereCache, there, d, b, ch.r(), back, &m));
                    EXPECT_EQ(back.z, m.dp.z);
                    EXPECT_EQ(back.logPost, m.logPost);
                    EXPECT_EQ(fwd.logRatio, -back.logRatio) << c.table << " rep " << rep << " bait " << b;
                    EXPECT_NEAR(fwd.logRatio, 0.0, 1e-8 * (1 + std::fabs(m.logPost)));
                    compared++;
                }
        }
    }
    EXPECT_GT(compared, 200);
    EXPECT_GT(refused, 0);
}

TEST(SplitMerge, ScanExponentialsOfARowAreThoseOfOneAtATimeBitForBit)
{
    // Rows of every length around the four lanes, values from 0 down past
    // the clamp at -700, and a row whose top is -inf (every term NaN).
    Rng rng = makeRng(7);
    for (int np : {1, 3, 4, 5, 8, 19, 20}) {
        std::vector<double> v(np), w(np);
        for (int t = 0; t < 50; t++) {
            for (double& x : v) x = -gsl_ran_exponential(rng.get(), t % 2 ? 3.0 : 400.0);
            const double top = t % 7 == 0 ? 2.5 : 0.0;
            mixing::scanExpRow(v.data(), top, np, w.data());
            for (int l = 0; l < np; l++) {
                const double want = mixing::scanExpOne(v[l] - top);
                ASSERT_EQ(std::memcmp(&w[l], &want, sizeof want), 0) << v[l] << " lane " << l << " of " << np;
                ASSERT_NEAR(w[l], std::exp(std::max(v[l] - top, -700.0)), 1e-12 * std::exp(std::max(v[l] - top, -700.0)));
            }
        }
    }
    std::vector<double> v(6, -INFINITY), w(6);
    mixing::scanExpRow(v.data(), -INFINITY, 6, w.data());
    for (double x : w) EXPECT_EQ(x, mixing::scanExpOne(-INFINITY - -INFINITY));
}

TEST(SplitMerge, LogSumExpsOfManyPreysAreThoseOfOnePreyAtATimeBitForBit)
{
    // Preys in lanes: every count of preys around the four and eight lanes,
    // rows of every length around them, the three ways of forming the terms,
    // and rows that test the top as std::max takes it: terms of log pi = -inf
    // (with n = 0, NaN), a top of -0 before +0 and the other way round, and
    // ties.
    Rng rng = makeRng(8);
    auto plain = [](const double* X, const double* lp, double n, int np) {
        double top = -INFINITY, s = 0;
        for (int l = 0; l < np; l++) top = std::max(top, n * lp[l] + X[l]);
        for (int l = 0; l < np; l++) s += mixing::scanExpOne(n * lp[l] + X[l] - top);
        return top + std::log(s);
    };
    for (int np : {1, 3, 4, 5, 8, 9, 20}) {
        for (int nprey : {1, 3, 4, 7, 8, 9, 17}) {
            for (int t = 0; t < 6; t++) {
                const size_t size = static_cast<size_t>(nprey) * np;
                std::vector<double> A(size), B(size), lp(size), X(size), out(nprey);
                for (size_t e = 0; e < size; e++) {
                    A[e] = -gsl_ran_exponential(rng.get(), t % 2 ? 3.0 : 400.0);
                    B[e] = gsl_ran_gaussian(rng.get(), 5.0);
                    lp[e] = std::log(gsl_rng_uniform_pos(rng.get()));
                }
                const double n = t == 5 ? 0.0 : static_cast<double>(t);
                if (t >= 3) {
                    lp[0] = -INFINITY;
                    A[size - 1] = 0.0;
                    lp[size - 1] = 0.0;
                    if (np > 1) A[size - 2] = -0.0, lp[size - 2] = 0.0;
                }
                for (int sign : {0, -1, 1})
                    for (int lanes : {1, 4, 8}) {
                        if (lanes > mixing::lseLanesSupported()) continue;
                        for (size_t e = 0; e < size; e++) X[e] = sign ? A[e] + sign * B[e] : A[e];
                        mixing::lseRows(A.data(), sign ? B.data() : nullptr, sign ? sign : 1, lp.data(), n, nprey,
                                        np, out.data(), lanes);
                        for (int i = 0; i < nprey; i++) {
                            const size_t row = static_cast<size_t>(i) * np;
                            const double want = plain(X.data() + row, lp.data() + row, n, np);
                            ASSERT_EQ(std::memcmp(&out[i], &want, sizeof want), 0)
                                << out[i] << " against " << want << ": prey " << i << " of " << nprey << ", np "
                                << np << ", case " << t << ", sign " << sign << ", lanes " << lanes;
                        }
                    }
            }
        }
    }
}

TEST(SplitMerge, MarginalAndBaitPriorMatchThePlainSums)
{
    Chain ch(kTwoGroups, {{"nb", "5"}, {"np", "3"}, {"alpha", "0.7"}}, 9);
    mixing::Context cx(ch.model, ch.data);
    for (const std::vector<int>& C : std::vector<std::vector<int>>{{0}, {1}, {0, 1}, {1, 2, 3}, {0, 1, 2, 3}})
        EXPECT_NEAR(mixing::logMarginal(cx, ch.model, ch.data, C), plainLogM(ch.model, ch.data, C), 1e-9) << C.size();
    ch.model.dp.alpha = 0.7;
    for (const std::vector<int>& z : std::vector<std::vector<int>>{{0, 0, 0, 0}, {4, 4, 0, 1}, {1, 2, 3, 4}})
        EXPECT_NEAR(mixing::logPz(ch.model, z, 4), plainLogPz(z, 5, 0.7), 1e-12);
}


TEST(SplitMerge, ExchangePairsAreDrawnWithTheProbabilitiesTheRatioCounts)
{
    // Over every split pair and merge pair the probabilities sum to 1, pairs
    // that cannot be picked have none, and draws follow them.
    Chain ch(kTwoGroupsSix, {{"nb", "3"}, {"np", "2"}}, 81);
    MODEL& m = ch.model;
    m.dp.z = {0, 0, 1, 1, 2, 0};
    mixing::Context cx(m, ch.data);
    const Mat<double> sim = mixing::baitSimilarity(cx, ch.data);
    EXPECT_GT(sim[0][1], 0.9);                   // A and B: nearly proportional counts
    EXPECT_EQ(sim[0][3], 0.0);                   // A and D share no prey
    const int n = ch.data.nbait;
    std::map<std::string, double> prob, seen;
    double total = 0;
    for (int i = 0; i < n; i++)
        for (int j = 0; j < n; j++)
            for (int k = 0; k < n; k++)
                for (int l = 0; l < n; l++) {
                    const double lp = mixing::logExchangePairs(cx, sim, m.dp.z, i, j, k, l);
                    const bool possible = i != j && m.dp.z[i] == m.dp.z[j] && k != l && m.dp.z[k] != m.dp.z[l] &&
                                          m.dp.z[k] != m.dp.z[i] && m.dp.z[l] != m.dp.z[i] &&
                                          std::count(cx.partners[i].begin(), cx.partners[i].end(), j) &&
                                          std::count(cx.partners[k].begin(), cx.partners[k].end(), l);
                    EXPECT_EQ(std::isfinite(lp), possible) << i << j << k << l;
                    if (!possible) continue;
                    total += std::exp(lp);
                    prob[std::to_string(i) + std::to_string(j) + std::to_string(k) + std::to_string(l)] = std::exp(lp);
                }
    EXPECT_NEAR(total, 1.0, 1e-12);
    EXPECT_GE(prob.size(), 4u);
    const int draws = 20000;
    for (int t = 0; t < draws; t++) {
        int i, j, k, l;
        ASSERT_TRUE(mixing::drawExchangePairs(cx, sim, m.dp.z, ch.r(), i, j, k, l));
        seen[std::to_string(i) + std::to_string(j) + std::to_string(k) + std::to_string(l)] += 1;
    }
    EXPECT_GT(chiSquareTail(seen, prob, draws), kTailFloor);
    // Splitting A and B leaves no merge pair (C shares no prey with D, E, F):
    // such draws give no exchange; the others split D, E, F's cluster.
    m.dp.z = {0, 0, 1, 2, 2, 2};
    int none = 0, some = 0;
    for (int t = 0; t < 200; t++) {
        int i, j, k, l;
        if (!mixing::drawExchangePairs(cx, sim, m.dp.z, ch.r(), i, j, k, l)) {
            none++;
            continue;
        }
        some++;
        EXPECT_EQ(m.dp.z[i], 2);
        EXPECT_TRUE(std::isfinite(mixing::logExchangePairs(cx, sim, m.dp.z, i, j, k, l)));
    }
    EXPECT_GT(none, 0);
    EXPECT_GT(some, 0);
    EXPECT_EQ(mixing::logExchangePairs(cx, sim, m.dp.z, 0, 1, 2, 0), -INFINITY);
}


TEST(SplitMerge, GroupingsOfAChainOfMovesMatchExactEnumeration)
{
    // pi and omega held fixed: split-merge moves and the prey assignment
    // alone must give p(z) prod_k M(C_k), summed over the labels.
    struct Case {
        const char* table;
        int nb, np;
        unsigned long seed;
    };
    for (const Case& c : {Case{kLinked, 4, 2, 21}, Case{kLinked, 5, 3, 22}, Case{kLinked, 3, 2, 23},
                          Case{kLinkedFive, 3, 2, 24}}) {
        Chain ch(c.table, {{"nb", std::to_string(c.nb)}, {"np", std::to_string(c.np)}, {"alpha", "2"}}, c.seed);
        MODEL& m = ch.model;
        // Wide Gaussians, so that no grouping dominates.
        for (int l = 0; l < m.np; l++) m.hdp.omega[l][1] = 20 + 10 * l;
        m.logPost = logPostFresh(m, ch.data);
        mixing::Context cx(m, ch.data);
        auto prob = modelGroupings(m, ch.data, 2);
        std::map<std::string, double> seen;
        MixingStats st;
        const int n = 6000, thin = 10;
        for (int t = 0; t < n * thin; t++) {
            splitMergeMove(m, ch.data, ch.r(), st);
            updateY(m, ch.data, ch.r());
            if (t % thin == thin - 1) seen[grouping(m.dp.z)] += 1;
        }
        EXPECT_GT(st.splitAccepted, 500);
        EXPECT_GT(st.mergeAccepted, 500);
        EXPECT_GT(chiSquareTail(seen, prob, n), kTailFloor) << "nb " << c.nb << " np " << c.np;
    }
}

TEST(SplitMerge, ExchangesAloneMatchExactEnumerationOverFullGroupings)
{
    // Exchanges keep every cluster taken; with the prey assignment they must
    // give p(z) prod_k M(C_k) over those groupings. Five baits in three
    // clusters: most sets to split hold a bait that the scan places, whose
    // probability the ratio must carry. The pairs are tilted by kTestTilt.
    struct Case {
        int np;
        unsigned long seed;
    };
    for (const Case& c : {Case{2, 41}, Case{3, 42}}) {
        Chain ch(kLinkedFive, {{"nb", "3"}, {"np", std::to_string(c.np)}, {"alpha", "2"}}, c.seed);
        MODEL& m = ch.model;
        for (int l = 0; l < m.np; l++) m.hdp.omega[l][1] = 20 + 10 * l;
        m.dp.z = {0, 0, 0, 1, 2};
        m.logPost = logPostFresh(m, ch.data);
        auto prob = exactGroupings(ch.data.nbait, m.nb, [&](const std::vector<int>& z) {
            if (emptyCount(z, m.nb) > 0) return -HUGE_VAL;
            double s = plainLogPz(z, m.nb, 2);
            for (int k = 0; k < m.nb; k++) s += plainLogM(m, ch.data, members(z, k));
            return s;
        });
        for (auto it = prob.begin(); it != prob.end();) it = it->second > 0 ? std::next(it) : prob.erase(it);
        std::map<std::string, double> seen;
        MixingStats st;
        const int n = 8000, thin = 10;
        for (int t = 0; t < n * thin; t++) {
            exchangeMove(m, ch.data, ch.r(), st, kLaunchScans, nullptr, kTestTilt);
            exchangeMove(m, ch.data, ch.r(), st, kLaunchScans, nullptr, kTestTilt);
            updateY(m, ch.data, ch.r());
            if (t % thin == thin - 1) seen[grouping(m.dp.z)] += 1;
        }
        EXPECT_GT(st.exchangeAccepted, 20000) << st.exchangeTried;
        EXPECT_EQ(m.logPost, logPostFresh(m, ch.data));
        EXPECT_GT(chiSquareTail(seen, prob, n), kTailFloor) << "np " << c.np;
    }
}

TEST(SplitMerge, ExchangesWithTheChainsKeptSimilaritiesMakeTheSameMoves)
{
    // The similarities kept from the first exchange of a chain are those each
    // exchange would form: two chains alike, one keeping them, move alike.
    Chain plain(kLinkedFive, {{"nb", "3"}, {"np", "2"}, {"alpha", "2"}}, 43);
    Chain kept(kLinkedFive, {{"nb", "3"}, {"np", "2"}, {"alpha", "2"}}, 43);
    MixingStats stPlain, stKept;
    MixingCache keep;
    for (Chain* ch : {&plain, &kept}) {
        ch->model.dp.z = {0, 0, 0, 1, 2};
        ch->model.logPost = logPostFresh(ch->model, ch->data);
    }
    for (int t = 0; t < 300; t++) {
        exchangeMove(plain.model, plain.data, plain.r(), stPlain, kLaunchScans, nullptr, kTestTilt);
        exchangeMove(kept.model, kept.data, kept.r(), stKept, kLaunchScans, &keep, kTestTilt);
        ASSERT_EQ(kept.model.dp.z, plain.model.dp.z) << t;
        ASSERT_EQ(kept.model.logPost, plain.model.logPost) << t;
        updateY(plain.model, plain.data, plain.r());
        updateY(kept.model, kept.data, kept.r());
    }
    EXPECT_TRUE(keep.haveSim);
    EXPECT_GT(stKept.exchangeAccepted, 30) << stKept.exchangeTried;
    EXPECT_EQ(stKept.exchangeAccepted, stPlain.exchangeAccepted);
}

TEST(SplitMerge, BaitMovesMatchExactEnumeration)
{
    // pi and omega held: bait moves and the prey assignment alone must give
    // p(z) prod_k M(C_k); on the second table baits of the two groups may
    // share a cluster only while it holds no other bait.
    struct Case {
        const char* table;
        int nb, np;
        unsigned long seed;
    };
    for (const Case& c : {Case{kLinked, 4, 2, 51}, Case{kLinkedFive, 3, 3, 52}}) {
        Chain ch(c.table, {{"nb", std::to_string(c.nb)}, {"np", std::to_string(c.np)}, {"alpha", "2"}}, c.seed);
        MODEL& m = ch.model;
        for (int l = 0; l < m.np; l++) m.hdp.omega[l][1] = 20 + 10 * l;
        m.logPost = logPostFresh(m, ch.data);
        auto prob = modelGroupings(m, ch.data, 2);
        std::map<std::string, double> seen;
        MixingStats st;
        const int n = 6000, thin = 4;
        for (int t = 0; t < n * thin; t++) {
            baitMoves(m, ch.data, ch.r(), st, 2);
            updateY(m, ch.data, ch.r());
            if (t % thin == thin - 1) seen[grouping(m.dp.z)] += 1;
        }
        EXPECT_GT(st.baitAccepted, 0.99 * static_cast<double>(st.baitTried));
        EXPECT_GT(st.baitAccepted, 5000);
        EXPECT_EQ(m.logPost, logPostFresh(m, ch.data));
        EXPECT_GT(chiSquareTail(seen, prob, n), kTailFloor) << c.table;
    }
}

TEST(SplitMerge, WithOnePreyClusterTheSweepAndTheSweepWithMovesBothGiveThePriorGroupings)
{
    // With one prey cluster the counts say nothing about the bait groupings:
    // the ordinary sweep samples p(z) exactly, with or without the moves.
    for (bool moves : {false, true}) {
        Chain ch(kLinked, {{"nb", "4"}, {"np", "1"}, {"alpha", "1"}}, moves ? 31 : 32);
        MODEL& m = ch.model;
        auto prob = exactGroupings(ch.data.nbait, m.nb,
                                   [&](const std::vector<int>& z) { return plainLogPz(z, m.nb, 1); });
        std::map<std::string, double> seen;
        MixingStats st;
        const int n = 5000, thin = 4;
        for (int t = 0; t < n * thin; t++) {
            if (moves) splitMergeMove(m, ch.data, ch.r(), st);
            blockedGibbs(m, ch.data, ch.r());
            if (t % thin == thin - 1) seen[grouping(m.dp.z)] += 1;
        }
        if (moves) {
            EXPECT_GT(st.splitAccepted + st.mergeAccepted, 1000);
        }
        EXPECT_GT(chiSquareTail(seen, prob, n), kTailFloor) << (moves ? "with moves" : "without moves");
    }
}


TEST(SplitMerge, WithThePreyLevelMovingTheMovesSampleWhatAPlainExactStepSamples)
{
    // The whole posterior, pi and omega included: the prey step with the
    // split-merge moves as the only bait move, against the prey step with the
    // plain step above. Variances well above their floor, which the Gaussian
    // moves do not treat exactly. The two frequency tables are compared by the
    // two-sample chi-square statistic.
    std::map<std::string, double> seen[2];
    const int n = 2500, thin = 40;
    for (int way = 0; way < 2; way++) {
        Chain ch(kLinked, {{"nb", "4"}, {"np", "2"}, {"minvar", "0.01"}}, 51 + way);
        MixingStats st;
        for (int t = 0; t < n * thin; t++) {
            if (way == 0)
                splitMergeMove(ch.model, ch.data, ch.r(), st);
            else
                plainBaitStep(ch.model, ch.data, ch.r());
            preyClusteringHDP(ch.model, ch.data, ch.r());
            preyClusteringHDP(ch.model, ch.data, ch.r());
            if (t % thin == thin - 1) seen[way][grouping(ch.model.dp.z)] += 1;
        }
    }
    int df;
    const double tail = twoSampleTail(seen, df);
    ASSERT_GT(df, 5);
    EXPECT_GT(tail, kTailFloor) << "on " << df;
}

TEST(SplitMerge, LogPostStaysCurrentAndClustersNeverJoinBaitsThatShareNoPrey)
{
    // Split-merge proposals and bait moves with clusters to spare, exchanges
    // with every cluster taken; baits of the two groups share no prey.
    struct Case {
        const char* table;
        int nb;
        std::vector<int> z, group;
        int kind;                           // 0 split-merge, 1 exchanges, 2 bait moves
    };
    const Case cases[] = {{kTwoGroups, 5, {0, 0, 3, 3}, {0, 0, 1, 1}, 0},
                          {kTwoGroupsSix, 3, {0, 0, 1, 2, 2, 2}, {0, 0, 0, 1, 1, 1}, 1},
                          {kTwoGroupsSix, 5, {0, 0, 1, 2, 2, 2}, {0, 0, 0, 1, 1, 1}, 2}};
    for (const Case& c : cases) {
        Chain ch(c.table, {{"nb", std::to_string(c.nb)}, {"np", "3"}, {"minvar", "0.1"}}, 41);
        MODEL& m = ch.model;
        m.dp.z = c.z;
        m.logPost = logPostFresh(m, ch.data);
        const int n = ch.data.nbait;
        std::vector<int> z0 = m.dp.z;
        warmSweep(m, ch.data, ch.r());
        EXPECT_EQ(m.dp.z, z0);
        EXPECT_EQ(m.logPost, logPostFresh(m, ch.data));
        MixingStats st;
        for (int t = 0; t < 400; t++) {
            if (c.kind == 1)
                exchangeMove(m, ch.data, ch.r(), st);
            else if (c.kind == 2)
                baitMoves(m, ch.data, ch.r(), st, 1);
            else
                splitMergeMove(m, ch.data, ch.r(), st);
            ASSERT_EQ(m.logPost, logPostFresh(m, ch.data)) << "after move " << t;
            for (int x = 0; x < n; x++)
                for (int y = 0; y < n; y++)
                    if (m.dp.z[x] == m.dp.z[y]) {
                        ASSERT_EQ(c.group[x], c.group[y]) << grouping(m.dp.z);
                    }
            if (t % 4 == 0) blockedGibbs(m, ch.data, ch.r());
        }
        if (c.kind == 1) {
            EXPECT_GT(st.exchangeAccepted, 10);
        } else if (c.kind == 2) {
            EXPECT_GT(st.baitAccepted, 10);
        } else {
            EXPECT_GT(st.splitAccepted, 10);
            EXPECT_GT(st.mergeAccepted, 10);
        }
    }
}

// ---------------------------------------------------------------------------
// Prey relabels and label swaps: the prey level with pi summed out
// ---------------------------------------------------------------------------

// log W(n) of one prey, the plain way: the truncated stick-breaking weights
// integrated out, by lgamma.
double plainLogW(const std::vector<int>& n, double gamma)
{
    double s = 0;
    for (size_t l = 0; l + 1 < n.size(); l++) {
        int T1 = 0;
        for (size_t m = l + 1; m < n.size(); m++) T1 += n[m];
        s += std::lgamma(1.0 + n[l]) + std::lgamma(gamma + T1) - std::lgamma(1.0 + gamma + T1 + n[l]);
    }
    return s;
}

// The log density, with pi summed out, of the occupied rows of y and omega
// as they stand (up to a constant): every count's Gaussian term plus log W of
// every prey.
double plainPreyLevel(const MODEL& m, const DATA& d)
{
    double s = 0;
    for (int i = 0; i < d.nprey; i++) {
        std::vector<int> n(m.np, 0);
        for (int b = 0; b < d.nbait; b++) {
            const int l = m.hdp.y[m.dp.z[b]][i];
            n[l]++;
            for (int ip : d.b2ip[b]) s += logGaussian(d.d[ip][i], m.hdp.omega[l]);
        }
        s += plainLogW(n, m.hdp.gamma);
    }
    return s;
}

void swapPreyLabels(MODEL& m, const std::vector<int>& occupied, int i, int l, int k)
{
    for (int c : occupied) {
        int& y = m.hdp.y[c][i];
        y = y == l ? k : y == k ? l : y;
    }
}

void swapLabels(MODEL& m, const DATA& d, int l, int k)
{
    std::swap(m.hdp.omega[l][0], m.hdp.omega[k][0]);
    std::swap(m.hdp.omega[l][1], m.hdp.omega[k][1]);
    for (int c = 0; c < m.nb; c++)
        for (int i = 0; i < d.nprey; i++) {
            int& y = m.hdp.y[c][i];
            y = y == l ? k : y == k ? l : y;
        }
}

// labelSwapRatio from the state of m.
double labelRatioOf(const MODEL& m, const DATA& d, int l)
{
    const mixing::PreyRelabelTables tab(m, d);
    const mixing::PreyRelabelTables::Occupied oc(m, d);
    std::vector<int> n(static_cast<size_t>(d.nprey) * m.np), T(static_cast<size_t>(d.nprey) * (m.np + 1), 0);
    for (int i = 0; i < d.nprey; i++) {
        tab.counts(oc, m, i, &n[static_cast<size_t>(i) * m.np]);
        for (int t = m.np - 1; t >= 0; t--)
            T[static_cast<size_t>(i) * (m.np + 1) + t] =
                n[static_cast<size_t>(i) * m.np + t] + T[static_cast<size_t>(i) * (m.np + 1) + t + 1];
    }
    return mixing::labelSwapRatio(tab, n.data(), T.data(), d.nprey, m.np, l);
}

TEST(PreyLevel, RelabelLabelSwapAndSplitRatiosAreExactOppositesOfTheirReverses)
{
    // Random states of two tables (with a bait of two IPs, a prey without
    // counts, a cluster without baits): the ratio of a relabel and of a
    // label swap is the change of the density with pi summed out, and the
    // reverse move's is its negative bit for bit; so is a split's and that
    // of the merge back.
    struct Case {
        const char* table;
        int nb, np;
        double gamma;
        unsigned long seed;
    };
    for (const Case& c : {Case{kTwoGroups, 3, 4, 1.0, 91}, Case{kLinkedFive, 4, 5, 0.5, 92}}) {
        Chain ch(c.table, {{"nb", std::to_string(c.nb)}, {"np", std::to_string(c.np)},
                           {"gamma", std::to_string(c.gamma)}}, c.seed);
        MODEL& m = ch.model;
        const DATA& d = ch.data;
        for (int b = 0; b < d.nbait; b++) m.dp.z[b] = b % (c.nb - 1);
        int checked = 0, splits = 0;
        for (int t = 0; t < 40; t++) {
            for (int k = 0; k < m.nb; k++)
                for (int i = 0; i < d.nprey; i++) m.hdp.y[k][i] = static_cast<int>(gsl_rng_uniform_int(ch.r(), c.np));
            const mixing::PreyRelabelTables tab(m, d);
            const mixing::PreyRelabelTables::Occupied oc(m, d);
            const int i = static_cast<int>(gsl_rng_uniform_int(ch.r(), d.nprey));
            const int l = m.hdp.y[oc.label[t % oc.label.size()]][i];
            const int k = (l + 1 + static_cast<int>(gsl_rng_uniform_int(ch.r(), c.np - 1))) % c.np;
            const double before = plainPreyLevel(m, d);
            const double forth = mixing::preyRelabelRatio(mixing::Context(m, d).g, tab, oc, m, d, i, l, k);
            swapPreyLabels(m, oc.label, i, l, k);
            const double back = mixing::preyRelabelRatio(mixing::Context(m, d).g, tab, oc, m, d, i, l, k);
            EXPECT_EQ(forth, -back);
            EXPECT_NEAR(forth, plainPreyLevel(m, d) - before, 1e-9);

            const int a = static_cast<int>(gsl_rng_uniform_int(ch.r(), c.np - 1));
            const double lbefore = plainPreyLevel(m, d);
            const double lforth = labelRatioOf(m, d, a);
            swapLabels(m, d, a, a + 1);
            EXPECT_EQ(lforth, -labelRatioOf(m, d, a));
            EXPECT_NEAR(lforth, plainPreyLevel(m, d) - lbefore, 1e-9);
            checked += forth != 0 && lforth != 0;

            // A split of the cluster of prey i's first entry into an unused
            // label, drawn, and the reverse merge's ratio from the split
            // state, replayed: exact opposites.
            const mixing::PreyRelabelTables::Occupied oc2(m, d);
            std::vector<char> inUse(c.np, 0);
            for (int k2 : oc2.label)
                for (int p = 0; p < d.nprey; p++) inUse[m.hdp.y[k2][p]] = 1;
            const int sa = m.hdp.y[oc2.label[0]][i];
            const int sb = static_cast<int>(std::find(inUse.begin(), inUse.end(), 0) - inUse.begin());
            if (sb == c.np) continue;
            const int used = static_cast<int>(std::count(inUse.begin(), inUse.end(), 1)) + 1;
            mixing::Context cs(m, d);
            setGauss(cs.g, d, sb, m.hdp.omega[sa][0] + 1.5, m.hdp.omega[sa][1] * 1.7);
            const std::vector<mixing::PreyEntry> entries = mixing::entriesOf(oc2, m, d, sa, sb);
            std::vector<char> side;
            const double split = mixing::preySplitRatio(cs.g, tab, oc2, m, d, sa, sb, entries, ch.r(), side, used);
            ASSERT_EQ(side.size(), entries.size());
            MODEL x = m;
            x.hdp.omega[sb][0] = cs.g.mu[sb], x.hdp.omega[sb][1] = cs.g.v[sb];
            for (size_t e = 0; e < entries.size(); e++)
                if (side[e]) x.hdp.y[oc2.label[entries[e].c]][entries[e].i] = sb;
            std::vector<char> replay = side;
            EXPECT_EQ(mixing::preySplitRatio(mixing::Context(x, d).g, tab, oc2, x, d, sa, sb, entries, ch.r(), replay,
                                             used),
                      split);
            splits++;
        }
        EXPECT_GT(checked, 20);
        EXPECT_GE(splits, 5);
    }
}

TEST(PreyLevel, RelabelsWithThePreyStepMatchExactEnumerationOfAssignmentsAndLabels)
{
    // z and the set of Gaussians held: the prey step (pi, then y) samples the
    // occupied rows of y given omega; with the relabel pass the chain must
    // sample rows and the Gaussians' labels together, with weight
    // exp(Gaussian terms) W(n_i) per prey, over every row and every order of
    // the Gaussians. Two baits in two clusters (one of two IPs), two preys,
    // three prey clusters: 3^4 rows times 6 orders.
    const char* const table =
        "PROT\tA\tB\tB\n"
        "P1\t0\t1\t0\n"
        "P2\t6\t5\t7\n";
    for (unsigned long seed : {101UL, 102UL}) {
        Chain ch(table, {{"nb", "2"}, {"np", "3"}, {"gamma", "0.3"}}, seed);
        MODEL& m = ch.model;
        const DATA& d = ch.data;
        m.dp.z = {0, 1};
        const double mu[3] = {0.5, 5.5, 3}, v[3] = {1.5, 2.5, 6};
        for (int l = 0; l < 3; l++) m.hdp.omega[l][0] = mu[l], m.hdp.omega[l][1] = v[l];
        updateEtaPi(m, d, ch.r());
        m.logPost = logPostFresh(m, d);
        // A state: which Gaussian each label holds, then the four entries.
        auto key = [&](const MODEL& s) {
            std::string out;
            for (int l = 0; l < 3; l++) out += static_cast<char>('0' + std::find(mu, mu + 3, s.hdp.omega[l][0]) - mu);
            for (int k = 0; k < 2; k++)
                for (int i = 0; i < 2; i++) out += static_cast<char>('0' + s.hdp.y[k][i]);
            return out;
        };
        std::map<std::string, double> prob;
        {
            MODEL e = m;
            std::vector<std::pair<std::string, double>> logw;
            int order[3] = {0, 1, 2};
            do {
                for (int l = 0; l < 3; l++) e.hdp.omega[l][0] = mu[order[l]], e.hdp.omega[l][1] = v[order[l]];
                for (int code = 0; code < 81; code++) {
                    for (int t = 0, c = code; t < 4; t++, c /= 3) e.hdp.y[t / 2][t % 2] = c % 3;
                    logw.push_back({key(e), plainPreyLevel(e, d)});
                }
            } while (std::next_permutation(order, order + 3));
            prob = fromLogWeights(logw);
        }
        std::map<std::string, double> seen;
        MixingStats st;
        const int n = 20000, thin = 3;
        for (int t = 0; t < n * thin; t++) {
            // pi must be drawn again after an accepted relabel: updateY reads it.
            preyRelabels(m, d, ch.r(), st, 0, 0, 0);
            ASSERT_EQ(m.logPost, logPostFresh(m, d));
            updateY(m, d, ch.r());
            updateEtaPi(m, d, ch.r());
            m.logPost = logPostFresh(m, d);
            if (t % thin == thin - 1) seen[key(m)] += 1;
        }
        EXPECT_GT(st.swapAccepted, 5000);
        EXPECT_GT(st.preyAccepted, 5000);
        EXPECT_GT(chiSquareTail(seen, prob, n), kTailFloor) << "seed " << seed;
    }
}

TEST(PreyLevel, EntryDrawsAloneSampleTheRowsWithPiSummedOut)
{
    // omega and z held (a cluster of two baits, one of them of two IPs, and
    // a cluster of one): entry draws alone must sample the occupied rows of y
    // with weight exp(Gaussian terms) W(n_i) per prey. P3 has counts in the
    // second cluster's IP only: its entry in the first is never drawn and
    // stays, and the distribution is the one given that entry (3^5 rows).
    // A gamma well below 1 makes W favour low labels and shared labels.
    const char* const table =
        "PROT\tA\tB\tB\tC\n"
        "P1\t0\t1\t0\t4\n"
        "P2\t6\t5\t7\t2\n"
        "P3\t0\t0\t0\t3\n";
    for (unsigned long seed : {121UL, 122UL}) {
        Chain ch(table, {{"nb", "3"}, {"np", "3"}, {"gamma", "0.3"}}, seed);
        MODEL& m = ch.model;
        const DATA& d = ch.data;
        m.dp.z = {0, 0, 1};
        const double mu[3] = {0.5, 5.5, 3}, v[3] = {1.5, 2.5, 6};
        for (int l = 0; l < 3; l++) m.hdp.omega[l][0] = mu[l], m.hdp.omega[l][1] = v[l];
        const int held = m.hdp.y[0][2];
        auto key = [&](const MODEL& s) {
            std::string out;
            for (int k = 0; k < 2; k++)
                for (int i = 0; i < 3; i++) out += static_cast<char>('0' + s.hdp.y[k][i]);
            return out;
        };
        std::map<std::string, double> prob;
        {
            MODEL e = m;
            std::vector<std::pair<std::string, double>> logw;
            for (int code = 0; code < 729; code++) {
                for (int t = 0, c = code; t < 6; t++, c /= 3) e.hdp.y[t / 3][t % 3] = c % 3;
                if (e.hdp.y[0][2] != held) continue;
                logw.push_back({key(e), plainPreyLevel(e, d)});
            }
            prob = fromLogWeights(logw);
        }
        const mixing::PreyRelabelTables tab(m, d);
        const mixing::PreyRelabelTables::Occupied oc(m, d);
        const mixing::Context cx(m, d);
        const std::vector<std::vector<int>> countBaits = mixing::baitsWithCounts(d);
        std::map<std::string, double> seen;
        MixingStats st;
        const int n = 30000;
        for (int t = 0; t < n; t++) {
            mixing::entryDraws(cx.g, tab, oc, m, d, countBaits, ch.r(), st);
            ASSERT_EQ(m.hdp.y[0][2], held);
            seen[key(m)] += 1;
        }
        EXPECT_EQ(st.entryTried, 5L * n);
        EXPECT_GT(st.entryMoved, n);
        EXPECT_GT(chiSquareTail(seen, prob, n), kTailFloor) << "seed " << seed;
    }
}

TEST(PreyLevel, SplitsAndMergesOfPreyClustersWithTheOrdinaryPreyStepSampleWhatItSamplesAlone)
{
    // The whole prey level, omega included, with z held: the ordinary prey
    // step alone against it with the relabel pass (splits and merges of prey
    // clusters among its moves). Variances well above their floor. Compared:
    // which entries of y share a prey cluster, and how many clusters are in
    // use. Three preys in two clusters of baits, three prey clusters.
    const char* const table =
        "PROT\tA\tB\tB\n"
        "P1\t0\t1\t0\n"
        "P2\t6\t5\t7\n"
        "P3\t2\t3\t9\n";
    std::map<std::string, double> seen[2];
    long splits = 0, merges = 0;
    const int n = 12000, thin = 20;
    for (int way = 0; way < 2; way++) {
        Chain ch(table, {{"nb", "2"}, {"np", "3"}, {"minvar", "0.01"}, {"lambda", "4"}, {"nu", "10"}, {"a", "2"},
                         {"b", "3"}, {"gamma", "0.7"}}, 111 + way);
        MODEL& m = ch.model;
        const DATA& d = ch.data;
        m.dp.z = {0, 1};
        m.logPost = logPostFresh(m, d);
        MixingStats st;
        for (int t = 0; t < n * thin; t++) {
            if (way == 1) preyRelabels(m, d, ch.r(), st);
            preyClusteringHDP(m, d, ch.r());
            if (t % thin == thin - 1) {
                std::vector<int> entries;
                for (int k = 0; k < 2; k++)
                    for (int i = 0; i < d.nprey; i++) entries.push_back(m.hdp.y[k][i]);
                seen[way][grouping(entries)] += 1;
            }
        }
        splits = st.preySplitAccepted, merges = st.preyMergeAccepted;
    }
    EXPECT_GT(splits, 4000);
    EXPECT_GT(merges, 4000);
    int df;
    const double tail = twoSampleTail(seen, df);
    ASSERT_GT(df, 10);
    EXPECT_GT(tail, kTailFloor) << "on " << df;
}

TEST(PreyLevel, GaussianDrawsSampleEachUsedGaussianFromItsConditionalAboveTheFloor)
{
    // y and z held: two prey clusters in use, each Gaussian's law given its
    // counts is its prior (cut at minvar) times their likelihood. A prior
    // that pulls the means well away from the counts and a floor that cuts
    // into label 0's variance; label 2 is in no row and stays as it is. The
    // chain of draws against that law integrated on a grid, by bins of
    // label 0's mean and variance and label 1's mean.
    const char* const table =
        "PROT\tA\tB\tB\n"
        "P1\t3\t4\t2\n"
        "P2\t5\t9\t7\n"
        "P3\t8\t6\t11\n";
    Chain ch(table, {{"nb", "2"}, {"np", "3"}, {"lambda", "0"}, {"nu", "4"}, {"a", "2"}, {"b", "1"}, {"minvar", "0.8"}},
             121);
    MODEL& m = ch.model;
    const DATA& d = ch.data;
    m.dp.z = {0, 1};
    const int rows[2][3] = {{0, 0, 1}, {0, 1, 1}};
    for (int k = 0; k < 2; k++)
        for (int i = 0; i < 3; i++) m.hdp.y[k][i] = rows[k][i];
    m.hdp.omega[2][0] = 1.25, m.hdp.omega[2][1] = 3.5;
    const double muEdges[2][4] = {{2.5, 3, 3.5, 4}, {7, 8, 9, 1e300}}, vEdges[4] = {1, 1.5, 2.5, 4};
    auto bin = [](const double* edges, int n, double x) {
        return static_cast<char>('0' + (std::upper_bound(edges, edges + n, x) - edges));
    };
    // The law of label l's Gaussian on a grid of mu and log v (its counts'
    // log density summed the plain way), binned.
    auto binnedLaw = [&](int l) {
        const int G = 500;
        const double mu0 = -4, mu1 = 16, lv0 = std::log(m.minvar), lv1 = std::log(80.0);
        std::vector<double> logw;
        std::vector<std::string> keys;
        for (int a = 0; a < G; a++)
            for (int c = 0; c < G; c++) {
                const double pair[2] = {mu0 + (mu1 - mu0) * (a + 0.5) / G, std::exp(lv0 + (lv1 - lv0) * (c + 0.5) / G)};
                double w = logBaseEvaluate(pair, m.lambda, m.nu, m.a, m.b) + std::log(pair[1]);
                for (int b = 0; b < d.nbait; b++)
                    for (int ip : d.b2ip[b])
                        for (int i = 0; i < d.nprey; i++)
                            if (m.hdp.y[m.dp.z[b]][i] == l) w += logGaussian(d.d[ip][i], pair);
                logw.push_back(w);
                std::string key(1, bin(muEdges[l], 4, pair[0]));
                if (l == 0) key += bin(vEdges, 4, pair[1]);
                keys.push_back(key);
            }
        const double top = *std::max_element(logw.begin(), logw.end());
        std::map<std::string, double> law;
        double total = 0;
        for (size_t x = 0; x < logw.size(); x++) total += std::exp(logw[x] - top);
        for (size_t x = 0; x < logw.size(); x++) law[keys[x]] += std::exp(logw[x] - top) / total;
        return law;
    };
    // Given y the two Gaussians are independent.
    std::map<std::string, double> prob;
    for (const auto& x : binnedLaw(0))
        for (const auto& y : binnedLaw(1)) prob[x.first + y.first] = x.second * y.second;
    std::map<std::string, double> seen;
    const int n = 20000, thin = 2;
    for (int t = 0; t < n * thin; t++) {
        ASSERT_TRUE(mixing::drawGaussians(m, d, ch.r()));
        ASSERT_GE(m.hdp.omega[0][1], m.minvar);
        if (t % thin == thin - 1)
            seen[std::string{bin(muEdges[0], 4, m.hdp.omega[0][0]), bin(vEdges, 4, m.hdp.omega[0][1]),
                             bin(muEdges[1], 4, m.hdp.omega[1][0])}] += 1;
    }
    EXPECT_EQ(m.hdp.omega[2][0], 1.25);
    EXPECT_EQ(m.hdp.omega[2][1], 3.5);
    EXPECT_GT(chiSquareTail(seen, prob, n), kTailFloor);
}

TEST(MixingSweep, WarmsUpWithinTheBurnInThenMovesAndSaysWhatTheMovesDid)
{
    // Warm-start sweeps move no bait and take at most the burn-in.
    for (int nburn : {1, kWarmSweeps + 2}) {
        Chain ch(kLinked, {{"nb", "4"}, {"np", "2"}, {"nburn", std::to_string(nburn)}, {"niter", "6"}}, 61);
        TempDir dir;
        std::string said;
        Log log(&said);
        ch.model.log = &log;
        RunOutput out;
        out.dir = dir.path().string();
        startOutputs(out, ch.data, log);
        MixingStats st;
        const std::vector<int> z0 = ch.model.dp.z;
        const int warm = std::min(nburn, kWarmSweeps);
        for (int s = 0; s < nburn + 6; s++) {
            mixingSweep(ch.model, ch.data, ch.r(), out, s, st);
            if (s < warm) {
                EXPECT_EQ(ch.model.dp.z, z0);
            }
            ASSERT_EQ(ch.model.logPost, logPostFresh(ch.model, ch.data));
        }
        EXPECT_EQ(st.warmSweeps, warm);
        // One proposal a sweep (a series of bait moves counts each), unless
        // there is nothing to propose.
        const long tried = st.splitTried + st.mergeTried + st.reallocTried + st.exchangeTried;
        EXPECT_LE(tried + st.baitTried, (nburn + 6 - warm) * kBaitMoves);
        EXPECT_GT(tried + st.baitTried, 0);
        // Passes of the prey-level moves in some sweeps after the warm start,
        // never before: one relabel a prey and np - 1 label swaps a pass.
        const long passes = st.swapTried / (ch.model.np - 1);
        EXPECT_EQ(st.swapTried, passes * (ch.model.np - 1));
        EXPECT_EQ(st.preyTried, passes * ch.data.nprey);
        EXPECT_GT(passes, 0);
        EXPECT_LE(passes, nburn + 6 - warm);
        finishChain(ch.model, ch.data, out);
        EXPECT_EQ(lines(slurp(dir / "MCMCparameters")).size(), 6u);
    }
    MixingStats st;
    st.warmSweeps = 3;
    st.splitTried = 8;
    st.splitAccepted = 2;
    st.mergeTried = 0;
    st.reallocTried = 4;
    st.reallocAccepted = 1;
    st.exchangeTried = 3;
    st.exchangeAccepted = 2;
    st.baitTried = 10;
    st.baitAccepted = 9;
    st.swapTried = 19;
    st.swapAccepted = 19;
    st.preyTried = 800;
    st.preyAccepted = 2;
    st.preySplitTried = 50;
    st.preySplitAccepted = 1;
    st.preyMergeTried = 0;
    st.entryTried = 400;
    st.entryMoved = 3;
    EXPECT_EQ(mixingSummary(st), "mixing: 3 warm-start sweeps; splits accepted 2 of 8 (25.0%), merges accepted 0 of 0 "
                                 "(0.0%), reallocations accepted 1 of 4 (25.0%), exchanges accepted 2 of 3 (66.7%), "
                                 "bait moves accepted 9 of 10 (90.0%), label swaps accepted 19 of 19 (100.0%), "
                                 "prey relabels accepted 2 of 800 (0.2%), prey cluster splits accepted 1 of 50 (2.0%), "
                                 "prey cluster merges accepted 0 of 0 (0.0%), entry draws changed 3 of 400 (0.8%)\n");
}

}  // namespace
