// The statistics of the pooled chains against hand-worked cases and against
// brute force over small groupings.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <map>

#include <gsl/gsl_cdf.h>
#include <gsl/gsl_randist.h>
#include <gsl/gsl_rng.h>

#include "stats.h"

namespace {

struct RngFree {
    void operator()(gsl_rng* r) const { gsl_rng_free(r); }
};
using Rng = std::unique_ptr<gsl_rng, RngFree>;
Rng rng(unsigned long seed)
{
    Rng r(gsl_rng_alloc(gsl_rng_mt19937));
    gsl_rng_set(r.get(), seed);
    return r;
}

Partition randomPartition(gsl_rng* r, int n, int k)
{
    Partition p(n);
    for (int& x : p) x = static_cast<int>(gsl_rng_uniform_int(r, k)) * 7 - 3;  // labels need not be 0, 1, ...
    return p;
}

// Every grouping of n items, as restricted growth strings.
void allPartitions(int n, const std::function<void(const Partition&)>& visit)
{
    Partition p(n, 0);
    std::function<void(int, int)> grow = [&](int i, int k) {
        if (i == n) return visit(p);
        for (int c = 0; c <= k; c++) {
            p[i] = c;
            grow(i + 1, std::max(k, c + 1));
        }
    };
    grow(1, 1);
}

// The adjusted Rand index from its pair-counting form: over all pairs, a
// together in both, b only in the first, c only in the second, d in neither.
double ariFromPairs(const Partition& x, const Partition& y)
{
    double a = 0, b = 0, c = 0, d = 0;
    for (size_t i = 0; i < x.size(); i++)
        for (size_t j = i + 1; j < x.size(); j++) {
            const bool u = x[i] == x[j], v = y[i] == y[j];
            (u && v ? a : u ? b : v ? c : d) += 1;
        }
    const double den = (a + b) * (b + d) + (a + c) * (c + d);
    return den == 0 ? std::nan("") : 2 * (a * d - b * c) / den;
}

// VI(x, y) in bits from the entropies of the two groupings and their meet.
double viDirect(const Partition& x, const Partition& y)
{
    const double n = static_cast<double>(x.size());
    std::map<int, double> px, py;
    std::map<std::pair<int, int>, double> pxy;
    for (size_t i = 0; i < x.size(); i++) px[x[i]] += 1 / n, py[y[i]] += 1 / n, pxy[{x[i], y[i]}] += 1 / n;
    auto h = [](const auto& m) {
        double s = 0;
        for (const auto& kv : m) s -= kv.second * std::log2(kv.second);
        return s;
    };
    return 2 * h(pxy) - h(px) - h(py);
}

}  // namespace

TEST(AdjustedRand, HandCases)
{
    struct Case {
        Partition a, b;
        double ari;
    };
    const Case cases[] = {
        {{0, 0, 1, 1}, {0, 0, 1, 1}, 1.0},
        {{0, 0, 1, 1}, {5, 5, 2, 2}, 1.0},                // labels do not matter
        {{0, 0, 0, 1, 1, 1}, {0, 0, 1, 1, 2, 2}, 0.8 / 3.3},  // pairs 2, rows 6, cols 3 of 15: (2-1.2)/(4.5-1.2)
        {{0, 0, 0}, {0, 0, 0}, 1.0},                      // undefined, equal
        {{0, 1, 2}, {0, 1, 2}, 1.0},                      // undefined, equal
        {{0, 0, 0}, {0, 1, 2}, 0.0},                      // undefined, different
        {{4}, {9}, 1.0},
    };
    for (const Case& c : cases) {
        EXPECT_NEAR(adjustedRand(c.a, c.b), c.ari, 1e-12);
        EXPECT_NEAR(adjustedRand(c.b, c.a), c.ari, 1e-12);
    }
}

TEST(AdjustedRand, EqualsThePairCountingFormOnRandomGroupings)
{
    Rng r = rng(11);
    for (int t = 0; t < 300; t++) {
        const int n = 2 + static_cast<int>(gsl_rng_uniform_int(r.get(), 12));
        const Partition a = randomPartition(r.get(), n, 1 + t % 5), b = randomPartition(r.get(), n, 1 + t % 4);
        const double want = ariFromPairs(a, b);
        if (std::isnan(want)) continue;
        EXPECT_NEAR(adjustedRand(a, b), want, 1e-12) << "case " << t;
    }
}

TEST(Rhat, SplitHalvesHandCase)
{
    // Halves {1,2,3} and {2,3,4}: means 2 and 3, variances 1, so W = 1,
    // B = 3 * 0.5 and R = sqrt((1.5 / 1 + 2) / 3).
    const double want = std::sqrt(3.5 / 3);
    EXPECT_NEAR(splitRhatRaw({{1, 2, 3, 2, 3, 4}}), want, 1e-15);
    EXPECT_NEAR(splitRhatRaw({{1, 2, 3, 99, 2, 3, 4}}), want, 1e-15);  // the middle of an odd count is dropped
    // Two such chains: halves with means 2, 3, 2, 3, so B = 3 * (1/3) and R = sqrt((1 + 2) / 3).
    EXPECT_NEAR(splitRhatRaw({{1, 2, 3, 2, 3, 4}, {1, 2, 3, 2, 3, 4}}), 1.0, 1e-15);
    EXPECT_EQ(splitRhatRaw({{5, 5, 5, 5}, {5, 5, 5, 5}}), 1.0);                                 // all equal
    EXPECT_EQ(splitRhatRaw({{1, 1, 2, 2}}), std::numeric_limits<double>::infinity());           // constant halves that differ
    // ... also where a half's rounded mean is not its value: no spread from rounding.
    EXPECT_EQ(splitRhatRaw({{0.1, 0.1, 0.1, 0.7, 0.7, 0.7}}), std::numeric_limits<double>::infinity());
    EXPECT_EQ(rankSplitRhat({{0.1, 0.1, 0.1, 0.1, 0.1, 0.1}, {0.7, 0.7, 0.7, 0.7, 0.7, 0.7}, {0.3, 0.3, 0.3, 0.3, 0.3, 0.3}}),
              std::numeric_limits<double>::infinity());
    EXPECT_TRUE(std::isnan(splitRhatRaw({{1, 2, 3}})));                                        // one draw per half
    EXPECT_TRUE(std::isnan(rankSplitRhat({})));
}

TEST(Rhat, NormalScoresOfPooledRanksWithTies)
{
    const auto z = normalScores({{3, 1}, {2, 2}});
    const double r[] = {4, 1, 2.5, 2.5};
    for (int i = 0; i < 4; i++)
        EXPECT_DOUBLE_EQ(z[i / 2][i % 2], gsl_cdf_ugaussian_Pinv((r[i] - 0.375) / 4.25));
}

TEST(Rhat, FlagsChainsThatDifferInLocationOrScale)
{
    Rng r = rng(5);
    auto chain = [&](double mu, double sd) {
        std::vector<double> v(1000);
        for (double& x : v) x = mu + gsl_ran_gaussian(r.get(), sd);
        return v;
    };
    const std::vector<std::vector<double>> same{chain(0, 1), chain(0, 1), chain(0, 1), chain(0, 1)};
    const std::vector<std::vector<double>> shifted{chain(0, 1), chain(0, 1), chain(0, 1), chain(1, 1)};
    const std::vector<std::vector<double>> wider{chain(0, 1), chain(0, 1), chain(0, 1), chain(0, 4)};
    EXPECT_LT(rankSplitRhat(same), 1.01);
    EXPECT_GT(rankSplitRhat(shifted), 1.1);
    // Same centre, other spread: the ranks alone miss it, the folded draws catch it.
    EXPECT_LT(splitRhatRaw(normalScores(wider)), 1.01);
    EXPECT_GT(rankSplitRhat(wider), 1.05);

    // Ranks do not see an increasing transformation of the draws.
    auto mapped = [&](const std::vector<std::vector<double>>& c, double (*f)(double)) {
        auto out = c;
        for (auto& v : out)
            for (double& x : v) x = f(x);
        return out;
    };
    EXPECT_EQ(splitRhatRaw(normalScores(mapped(shifted, [](double x) { return std::exp(x); }))),
              splitRhatRaw(normalScores(shifted)));
    EXPECT_EQ(rankSplitRhat(mapped(wider, [](double x) { return 4 * x; })), rankSplitRhat(wider));
    // Other affine maps round |x - median| differently and may swap near ties.
    EXPECT_NEAR(rankSplitRhat(mapped(wider, [](double x) { return 3 * x - 7; })), rankSplitRhat(wider), 1e-3);
}

TEST(Coclustering, FractionOfDrawsTogether)
{
    const std::vector<double> p = coclustering({{0, 0, 1}, {2, 1, 1}, {0, 0, 0}, {1, 0, 1}}, 3);
    const double want[9] = {1, 0.5, 0.5, 0.5, 1, 0.5, 0.5, 0.5, 1};
    for (int e = 0; e < 9; e++) EXPECT_DOUBLE_EQ(p[e], want[e]) << e;
    EXPECT_EQ(coclustering({}, 2), (std::vector<double>{1, 0, 0, 1}));
}

TEST(ExpectedVI, LossIsTheMeanVariationOfInformation)
{
    Rng r = rng(3);
    for (int t = 0; t < 50; t++) {
        const int n = 3 + t % 8;
        std::vector<Partition> draws;
        for (int d = 0; d < 1 + t % 6; d++) draws.push_back(randomPartition(r.get(), n, 1 + d % 4));
        draws.push_back(draws[0]);  // a repeated draw counts twice
        const ExpectedVI e(draws, n);
        const Partition c = randomPartition(r.get(), n, 3);
        double want = 0;
        for (const Partition& z : draws) want += viDirect(c, z) / static_cast<double>(draws.size());
        EXPECT_NEAR(e.loss(c), want, 1e-12) << "case " << t;
        EXPECT_EQ(e.loss(draws[0]), e.loss(canonical(draws[0])));  // labels do not matter
    }
}

TEST(ExpectedVI, SearchFindsTheLeastLossOfAllGroupings)
{
    Rng r = rng(8);
    for (int t = 0; t < 40; t++) {
        const int n = 3 + t % 5;  // up to 7 items: 877 groupings
        // Draws scattered around a hidden grouping, so the minimum is not trivial.
        const Partition hidden = randomPartition(r.get(), n, 3);
        std::vector<Partition> draws;
        for (int d = 0; d < 12; d++) {
            Partition z = hidden;
            for (int& x : z)
                if (gsl_rng_uniform(r.get()) < 0.35) x = static_cast<int>(gsl_rng_uniform_int(r.get(), 4));
            draws.push_back(z);
        }
        const ExpectedVI e(draws, n);
        double least = std::numeric_limits<double>::infinity();
        allPartitions(n, [&](const Partition& p) { least = std::min(least, e.loss(p)); });
        const Partition found = e.search(8, 1 + t);
        EXPECT_NEAR(e.loss(found), least, 1e-12) << "case " << t;
        EXPECT_EQ(found, canonical(found));
        EXPECT_EQ(e.search(8, 1 + t), found);  // the same seed repeats the search
    }
}

TEST(ExpectedVI, AgreeingDrawsGiveTheirGroupingAtNoLoss)
{
    const Partition z{3, 3, 1, 1, 1, 7};
    const ExpectedVI e({z, z, z}, 6);
    EXPECT_EQ(e.distinct(), 1);
    EXPECT_EQ(e.search(4, 9), canonical(z));
    EXPECT_NEAR(e.loss(z), 0.0, 1e-15);
}
