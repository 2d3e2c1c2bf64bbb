// The vector, draw and check helpers: extremes and their ties, the
// categorical draw and its one uniform, distinct values, the finite check.
#include <cmath>
#include <limits>
#include <vector>

#include <gsl/gsl_randist.h>

#include "support.h"

using namespace lgtest;

namespace {

const double NaN = std::numeric_limits<double>::quiet_NaN();
const double Inf = std::numeric_limits<double>::infinity();

// Compares doubles so that a NaN equals a NaN.
bool sameValue(double a, double b) { return (std::isnan(a) && std::isnan(b)) || a == b; }

// The weights expOrZero(lw[l] - max lw), worked out one by one.
std::vector<double> weightsOfLogs(const std::vector<double>& lw)
{
    const int n = static_cast<int>(lw.size());
    const double top = vec_max(lw.data(), n);
    std::vector<double> w(n);
    for (int l = 0; l < n; l++) w[l] = expOrZero(lw[l] - top);
    return w;
}

}  // namespace

TEST(Extremes, ValuesAndFirstOfTies)
{
    struct Case {
        std::vector<double> v;
        double max, min;
        int maxIndex, minIndex;
    };
    const Case cases[] = {
        {{3, 7, 7, 1}, 7, 1, 1, 3},
        {{3, 7, 1, 1}, 7, 1, 1, 2},
        {{5, 2, 4}, 5, 2, 0, 1},
        {{1, 5, 3}, 5, 1, 1, 0},
        {{4}, 4, 4, 0, 0},
        {{-2, -2, -2}, -2, -2, 0, 0},
        {{-Inf, -1, Inf}, Inf, -Inf, 2, 0},
        // A NaN never wins the running comparison ...
        {{2, NaN, 5}, 5, 2, 2, 0},
        {{2, NaN, 1}, 2, 1, 0, 2},
        // ... and one in front is never replaced.
        {{NaN, 5}, NaN, NaN, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.v));
        const int n = static_cast<int>(c.v.size());
        EXPECT_PRED2(sameValue, vec_max(c.v.data(), n), c.max);
        EXPECT_PRED2(sameValue, vec_min(c.v.data(), n), c.min);
        EXPECT_EQ(vec_max_index(c.v.data(), n), c.maxIndex);
        EXPECT_EQ(vec_min_index(c.v.data(), n), c.minIndex);
    }
}

TEST(Extremes, ReadNothingBeyondLength)
{
    // Only the first n entries count, however large the ones after them are.
    const std::vector<double> v{1, 3, 2, 100, -100};
    EXPECT_EQ(vec_max(v.data(), 3), 3);
    EXPECT_EQ(vec_min(v.data(), 3), 1);
    EXPECT_EQ(vec_max_index(v.data(), 3), 1);
    EXPECT_EQ(vec_min_index(v.data(), 3), 0);
    EXPECT_EQ(vec_sum(v.data(), 3), 6);
    EXPECT_EQ(vec_max_index(v.data(), 0), 0);
    EXPECT_EQ(vec_min_index(v.data(), 0), 0);
}

TEST(VecMaxCond, OnlyFlaggedEntriesCompete)
{
    struct Case {
        std::vector<double> v;
        std::vector<int> flag;
        double expected;
    };
    const Case cases[] = {
        {{9, 1, 4, 3}, {0, 1, 0, 1}, 3},
        {{9, 1, 4, 3}, {0, 0, 1, 0}, 4},
        {{9, 1, 4, 3}, {1, 1, 1, 1}, 9},
        {{9, 1, 4, 3}, {0, 0, 0, 2}, 3},     // any nonzero flag counts
        {{-5, -7, -6}, {0, 1, 1}, -6},
        {{1, 1, 1}, {0, 1, 0}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.flag));
        EXPECT_EQ(vec_max_cond(c.v.data(), static_cast<int>(c.v.size()), c.flag.data()), c.expected);
    }
}

TEST(VecSum, AddsLeftToRight)
{
    // 1e16 + 1 rounds back to 1e16, so the order of the additions shows.
    const std::vector<double> a{1e16, 1, -1e16}, b{1e16, -1e16, 1};
    EXPECT_EQ(vec_sum(a.data(), 3), 0.0);
    EXPECT_EQ(vec_sum(b.data(), 3), 1.0);
    const std::vector<double> c{0.1, 0.2, 0.3};
    EXPECT_EQ(vec_sum(c.data(), 3), (0.1 + 0.2) + 0.3);
    EXPECT_NE(vec_sum(c.data(), 3), 0.1 + (0.2 + 0.3));
}

// ranMultinom with uniforms chosen by the test.
TEST(RanMultinom, WalksTheRunningSum)
{
    struct Case {
        std::vector<double> w;
        double u;
        int expected;
    };
    const double below1 = std::nextafter(1.0, 0.0);
    const Case cases[] = {
        {{0, 0, 1}, 1e-300, 2},
        {{0, 0, 1}, below1, 2},
        {{0.25, 0.25, 0.5}, 0.25, 0},      // u equal to a running sum stays there
        {{0.25, 0.25, 0.5}, 0.2500000001, 1},
        {{0.25, 0.25, 0.5}, 0.5, 1},
        {{0.25, 0.25, 0.5}, 0.75, 2},
        {{0.5, 0, 0.5}, 0.5, 0},           // a zero weight is skipped over
        {{0.5, 0, 0.5}, 0.6, 2},
        {{1}, 0.9, 0},
        {{2, 2}, 0.5, 0},                  // normalised to (0.5, 0.5) first
        {{2, 2}, 0.51, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.w) + " u=" + ::testing::PrintToString(c.u));
        Rng r = scriptedRng({c.u});
        std::vector<double> w = c.w;
        EXPECT_EQ(ranMultinom(r.get(), w.data(), static_cast<int>(w.size())), c.expected);
        EXPECT_TRUE(script().empty());
        EXPECT_EQ(scriptedMisses(), 0);
    }
}

TEST(RanMultinom, NormalisesCallersVectorUnlessSumIsExactlyOne)
{
    Rng r = scriptedRng({0.1, 0.1, 0.1, 0.1});
    std::vector<double> w{2, 2};
    ranMultinom(r.get(), w.data(), 2);
    EXPECT_EQ(w, (std::vector<double>{0.5, 0.5}));

    // Sums to exactly 1: left as it is, negative weight and all.
    std::vector<double> neg{1.5, -0.5};
    EXPECT_EQ(ranMultinom(r.get(), neg.data(), 2), 0);
    EXPECT_EQ(neg, (std::vector<double>{1.5, -0.5}));
    std::vector<double> neg2{-0.5, 1.5};
    EXPECT_EQ(ranMultinom(r.get(), neg2.data(), 2), 1);
    EXPECT_EQ(neg2, (std::vector<double>{-0.5, 1.5}));

    // 0.7 + 0.2 + 0.1, added in this order, falls just short of 1: divided.
    // 0.1 + 0.7 + 0.2 comes to exactly 1: untouched.
    std::vector<double> shortOf{0.7, 0.2, 0.1}, exact{0.1, 0.7, 0.2};
    const double s = (0.7 + 0.2) + 0.1;
    ASSERT_NE(s, 1.0);
    ranMultinom(r.get(), shortOf.data(), 3);
    EXPECT_EQ(shortOf, (std::vector<double>{0.7 / s, 0.2 / s, 0.1 / s}));
    r = scriptedRng({0.5});
    ranMultinom(r.get(), exact.data(), 3);
    EXPECT_EQ(exact, (std::vector<double>{0.1, 0.7, 0.2}));
}

TEST(RanMultinom, DegenerateWeightsGiveZeroAndStillDraw)
{
    for (std::vector<double> w : {std::vector<double>{0, 0, 0}, std::vector<double>{1, NaN, 2}}) {
        Rng r = scriptedRng({0.7});
        EXPECT_EQ(ranMultinom(r.get(), w.data(), 3), 0);
        EXPECT_TRUE(std::isnan(w[0]) && std::isnan(w[1]) && std::isnan(w[2]));
        EXPECT_TRUE(script().empty()) << "the one uniform is still drawn";
    }
}

TEST(RanMultinom, NeverReturnsNOrMore)
{
    // Normalised, 0.1, 0.2 and 0.01 sum to just below 1; a uniform above that
    // walks on to the last index, even though its weight is 0.
    std::vector<double> w{0.1, 0.2, 0.01, 0};
    Rng r = scriptedRng({std::nextafter(1.0, 0.0)});
    EXPECT_EQ(ranMultinom(r.get(), w.data(), 4), 3);
}

TEST(RanMultinom, TakesExactlyOneUniformOfTheGenerator)
{
    Rng r = makeRng(7);
    for (int n : {1, 2, 5, 40}) {
        SCOPED_TRACE(n);
        std::vector<double> w(n);
        for (int i = 0; i < n; i++) w[i] = 1.0 + i;
        Rng c = cloneRng(r.get());
        const double u = gsl_rng_uniform(c.get());
        // The index that u picks out of the normalised weights.
        double s = 0;
        for (double x : w) s += x;
        int expected = 0;
        double t = w[0] / s;
        while (u > t && expected < n - 1) t += w[++expected] / s;

        EXPECT_EQ(ranMultinom(r.get(), w.data(), n), expected);
        EXPECT_TRUE(sameStream(r.get(), c.get()));
    }
}

TEST(RanMultinom, FrequenciesFollowTheWeights)
{
    Rng r = makeRng(11);
    const std::vector<double> weights{1, 0, 3, 6};
    std::vector<int> hits(4, 0);
    const int draws = 20000;
    for (int k = 0; k < draws; k++) {
        std::vector<double> w = weights;
        hits[ranMultinom(r.get(), w.data(), 4)]++;
    }
    EXPECT_EQ(hits[1], 0);
    EXPECT_NEAR(hits[0] / double(draws), 0.1, 0.01);
    EXPECT_NEAR(hits[2] / double(draws), 0.3, 0.015);
    EXPECT_NEAR(hits[3] / double(draws), 0.6, 0.015);
}

// ranMultinomOf picks what ranMultinomAt picks after normalising, for every
// uniform on or beside a running sum of the normalised weights, takes one
// uniform (w is left as it was, const): weights that sum to exactly 1 (negative
// ones too, which must not be divided), sums just short of 1, zeros, a
// single weight, NaNs, and rows drawn like a prey's weights.
TEST(RanMultinomOf, SamePickAsTheNormalisedWalkWithWeightsUntouched)
{
    std::vector<std::vector<double>> cases = {
        {0.1, 0.7, 0.2},                    // sums to exactly 1
        {0.7, 0.2, 0.1},                    // just short of 1: divided
        {1.5, -0.5},
        {-0.5, 1.5},
        {2, 2},
        {0, 0, 1},
        {0.5, 0, 0.5},
        {0.1, 0.2, 0.01, 0},
        {3},
        {0, 0, 0},
        {1, NaN, 2},
    };
    Rng gen = makeRng(8);
    for (int v = 0; v < 40; v++) {
        std::vector<double> w(20);
        for (double& x : w) x = gsl_rng_uniform(gen.get()) < 0.3 ? gsl_rng_uniform(gen.get()) : 1e-9 * gsl_rng_uniform(gen.get());
        cases.push_back(w);
    }
    const double below1 = std::nextafter(1.0, 0.0);
    for (const std::vector<double>& w : cases) {
        SCOPED_TRACE(::testing::PrintToString(w));
        const int n = static_cast<int>(w.size());
        std::vector<double> normal = w;
        ranMultinomAt(normal.data(), n, 0.5);
        std::vector<double> us{1e-300, 0.5, below1};
        double t = 0;
        for (int l = 0; l < n; l++) {
            t = l == 0 ? normal[0] : t + normal[l];
            for (double u : {t, std::nextafter(t, 0.0), std::nextafter(t, 2.0)})
                if (u > 0 && u < 1) us.push_back(u);
        }
        for (double u : us) {
            SCOPED_TRACE(u);
            std::vector<double> ref = w;
            const int expected = ranMultinomAt(ref.data(), n, u);
            Rng r = scriptedRng({u});
            EXPECT_EQ(ranMultinomOf(r.get(), w.data(), n, vec_sum(w.data(), n)), expected);
            EXPECT_TRUE(script().empty());
            EXPECT_EQ(scriptedMisses(), 0);
        }
    }
}

// ranMultinomLog picks what ranMultinom picks from the weights expOrZero(lw
// - max), for every uniform on or beside a running sum of those weights (where
// a weight it left out would show) and with exactly one uniform taken: weights
// too small to move the sum after the largest, just above and below that
// bound, before the largest, ties for the largest, infinities and NaNs.
TEST(RanMultinomLog, SamePickAsTheWeightsWorkedOut)
{
    std::vector<std::vector<double>> cases = {
        {0, -36.9, -37, -37.1, -40, -800},
        {-50, -40, -37.5, 0},               // small weights before the largest count in full
        {0, -100, 0, -38},                  // a tie: the first largest starts the sum
        {0, -40, -40, -0.5},                // the walk passes weights left out of the sum
        {-40, 0, -1e-300, -38, -38, -38, -2},
        {-Inf, 0, -Inf},
        {-Inf, -Inf},
        {0, NaN, -40},
        {NaN, 0},
        {0, Inf},
        {5},
        {1e300, -1e300, 1e300},
        // The largest found four lanes at a time: behind a NaN in each of the
        // first lanes, in each of the four places, in the lanes after the
        // last four, and zeros of both signs tying for it.
        {0, NaN, -5, -5, -5, -5, 800, -5, -5},
        {0, -5, NaN, -5, -5, -5, -5, 800, -5},
        {0, -5, -5, NaN, -5, -5, -5, -5, 800},
        {-1, -2, -3, -4, -5, -6, -7, -8, 3},
        {-9, -2, -3, -4, -5, -6, -7, -8, -9, 3, -1},
        {-0.0, 0.0, -40, -0.0},
        {-1, -0.0, -50, 0.0, -38, -0.0},
        {-2, 0.0, -0.0, -1, -1e-310},
    };
    Rng gen = makeRng(3);
    for (int v = 0; v < 60; v++) {
        // Twenty lanes spread like a prey's log weights: a few near the top,
        // most far below it, some just either side of the bound.
        std::vector<double> lw(20);
        for (double& x : lw) {
            const double k = gsl_rng_uniform(gen.get());
            x = k < 0.2 ? -5 * gsl_rng_uniform(gen.get())
                : k < 0.4 ? -37 + gsl_rng_uniform(gen.get()) - 0.5
                : -37 - 800 * gsl_rng_uniform(gen.get());
        }
        cases.push_back(lw);
    }
    const double below1 = std::nextafter(1.0, 0.0);
    for (const std::vector<double>& lw : cases) {
        SCOPED_TRACE(::testing::PrintToString(lw));
        const int n = static_cast<int>(lw.size());
        const std::vector<double> w = weightsOfLogs(lw);
        // The running sums the reference walks past.
        std::vector<double> us{1e-300, 0.5, below1};
        double s = vec_sum(w.data(), n), t = 0;
        for (int l = 0; l < n; l++) {
            t = l == 0 ? w[0] / s : t + w[l] / s;
            for (double u : {t, std::nextafter(t, 0.0), std::nextafter(t, 2.0)})
                if (u > 0 && u < 1) us.push_back(u);
        }
        for (double u : us) {
            SCOPED_TRACE(u);
            std::vector<double> ref = w, scratch(n);
            const int expected = ranMultinomAt(ref.data(), n, u);
            Rng r = scriptedRng({u});
            EXPECT_EQ(ranMultinomLog(r.get(), lw.data(), n, scratch.data()), expected);
            EXPECT_TRUE(script().empty());
            EXPECT_EQ(scriptedMisses(), 0);
        }
    }
}

// maxWeightIndex is vec_max_index of the weights expOrZero(lw - max): log
// weights so close to the largest that their weights round to 1 tie with it,
// and the first wins; NaNs and infinities as the plain route has them.
TEST(MaxWeightIndex, SameIndexAsTheWeightsWorkedOut)
{
    const double tiny = 0x1p-54, ulp = 0x1p-52;
    const std::vector<std::vector<double>> cases = {
        {-3, 0, -1},
        {-tiny, 0, -1},                     // exp(-2^-54) is 1: ties with the largest, comes first
        {-ulp, 0, -1},                      // exp(-2^-52) is below 1
        {-1e-17, -1e-20, 0},
        {5, 5 - 4e-16, 5},
        {1e300, 1e300 * (1 - 0x1p-52)},
        {-800, -900, -1000},
        {-1, -Inf, -Inf},
        {-Inf, -Inf},
        {NaN, 0, 1},
        {0, NaN, 1},
        {0, Inf, 1},
        {Inf, Inf},
        {7},
    };
    for (const std::vector<double>& lw : cases) {
        SCOPED_TRACE(::testing::PrintToString(lw));
        const int n = static_cast<int>(lw.size());
        const std::vector<double> w = weightsOfLogs(lw);
        EXPECT_EQ(maxWeightIndex(lw.data(), n), vec_max_index(w.data(), n));
    }
}

// ranBeta stands in for gsl_ran_beta everywhere: the same value to the bit
// and the same uniforms taken, for the shortcut's parameters (1, 1), for
// parameters beside them that must not take it, and for other generators.
TEST(RanBeta, SameBitsAndDrawsAsGsl)
{
    struct Case {
        double a, b;
        const gsl_rng_type* type;
    };
    const Case cases[] = {
        {1, 1, gsl_rng_mt19937},
        {1, 1, gsl_rng_ranlxd1},
        {1, 1, gsl_rng_taus2},
        {1, 2, gsl_rng_mt19937},
        {2, 1, gsl_rng_mt19937},
        {1, std::nextafter(1.0, 2.0), gsl_rng_mt19937},
        {std::nextafter(1.0, 0.0), 1, gsl_rng_mt19937},
        {0.5, 0.5, gsl_rng_mt19937},
        {1, 0.5, gsl_rng_mt19937},
        {3, 141, gsl_rng_mt19937},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.a << ", " << c.b << ", " << c.type->name);
        Rng r = makeRng(29, c.type), twin = makeRng(29, c.type);
        int differ = 0;
        for (int i = 0; i < 20000; i++) differ += ranBeta(r.get(), c.a, c.b) != gsl_ran_beta(twin.get(), c.a, c.b);
        EXPECT_EQ(differ, 0);
        EXPECT_TRUE(sameStream(r.get(), twin.get()));
    }
}

// ranBeta11Run is that many gsl_ran_beta(r, 1, 1) in a row: the same values
// and the same uniforms taken, for runs from none to many blocks of the
// generator's words long, one run after another from wherever the last left
// the generator, for the generator drawn in place and for others.
TEST(RanBeta11Run, SameBitsAndDrawsAsGslCallByCall)
{
    const gsl_rng_type* const types[] = {gsl_rng_mt19937, gsl_rng_taus2, gsl_rng_ranlxd1};
    const int counts[] = {0, 1, 2, 3, 17, 19, 311, 2000};
    for (const gsl_rng_type* type : types) {
        SCOPED_TRACE(type->name);
        Rng r = makeRng(31, type), twin = makeRng(31, type);
        for (int count : counts) {
            SCOPED_TRACE(count);
            std::vector<double> got(count + 1, -7.0);
            ranBeta11Run(r.get(), got.data(), count);
            int differ = 0;
            for (int k = 0; k < count; k++) differ += got[k] != gsl_ran_beta(twin.get(), 1.0, 1.0);
            EXPECT_EQ(differ, 0);
            EXPECT_EQ(got[count], -7.0) << "written past the run";
            EXPECT_EQ(gsl_rng_get(r.get()), gsl_rng_get(twin.get()));
        }
        EXPECT_TRUE(sameStream(r.get(), twin.get(), 1300));
    }
}

// ranUniform and ranUniformPos stand in for GSL's uniforms everywhere: the
// same doubles and the same state after them, over many of mt19937's blocks
// of 624 words, with GSL's own draws from the same generator in between (so
// a block started by either side is carried on by the other), and for
// generators the direct draw does not cover. A twin generator drawn by GSL
// alone is the reference. A direct draw that went wrong would fail the
// self-check and quietly hand every draw back to GSL, so the check itself
// must pass here.
TEST(RanUniform, SameBitsAndStateAsGsl)
{
    EXPECT_TRUE(uniformsInPlace()) << "this GSL's mt19937 failed the self-check: its uniforms go through GSL";
    const gsl_rng_type* const types[] = {gsl_rng_mt19937, gsl_rng_taus2, gsl_rng_ranlxd1};
    const unsigned long seeds[] = {0, 11, 4357, 20240};
    for (const gsl_rng_type* type : types)
        for (unsigned long seed : seeds) {
            SCOPED_TRACE(::testing::Message() << type->name << ", seed " << seed);
            Rng r = makeRng(seed, type), twin = makeRng(seed, type);
            int differ = 0;
            for (int i = 0; i < 5000; i++) {
                switch (i % 5) {
                case 0: case 1: differ += ranUniform(r.get()) != gsl_rng_uniform(twin.get()); break;
                case 2: differ += ranUniformPos(r.get()) != gsl_rng_uniform_pos(twin.get()); break;
                case 3: differ += ranBeta(r.get(), 1, 1) != gsl_ran_beta(twin.get(), 1, 1); break;
                default:
                    // GSL draws from both, from wherever the other left the block.
                    differ += gsl_ran_gaussian(r.get(), 1.0) != gsl_ran_gaussian(twin.get(), 1.0);
                }
            }
            EXPECT_EQ(differ, 0);
            EXPECT_TRUE(sameStream(r.get(), twin.get(), 1300));
        }
}

TEST(Nclust, CountsDistinctValues)
{
    struct Case {
        std::vector<int> v;
        int expected;
    };
    const Case cases[] = {
        {{2, 0, 2, 5, 0}, 3},
        {{4}, 1},
        {{}, 1},
        {{7, 7, 7}, 1},
        {{0, 1, 2, 3}, 4},
        {{-1, 1, -1}, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.v));
        EXPECT_EQ(nclust(c.v.data(), static_cast<int>(c.v.size())), c.expected);
    }
    const std::vector<int> v{1, 2, 3, 4};
    EXPECT_EQ(nclust(v.data(), 2), 2) << "only the first n entries count";
}

TEST(Checknum, FlagsNonFiniteWithOneMessage)
{
    struct Case {
        double x;
        int expected;
        const char* message;
    };
    const Case cases[] = {
        {0.0, 0, ""},
        {-0.0, 0, ""},
        {std::numeric_limits<double>::max(), 0, ""},
        {std::numeric_limits<double>::denorm_min(), 0, ""},
        {-1e300, 0, ""},
        {Inf, 1, "Infinity occurred.\n"},
        {-Inf, 1, "Infinity occurred.\n"},
        {NaN, 1, "NaN occurred.\n"},
        {-NaN, 1, "NaN occurred.\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.x);
        ::testing::internal::CaptureStderr();
        const int got = checknum(c.x);
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.message);
        EXPECT_EQ(got, c.expected);
    }
}

// The sampler's rounding bounds take exp to be faithful (within 1 ulp), and
// expOrZero takes it to give +0 below -746, as a correctly rounded exp does.
// Neither is promised by the C language; this checks the library linked, on
// arguments across the whole range, the ranges the sampler feeds it most
// (weights from -746 to 0, acceptance ratios near 0) and the edges.
TEST(MathLibrary, ExpIsFaithfulAndZeroBelowTheCutOff)
{
    if (std::numeric_limits<long double>::digits < 63) GTEST_SKIP() << "long double is no wider than double here";
    Rng r = makeRng(2024);
    std::vector<double> xs = {0.0, -0.0, 1e-300, -1e-300, 0x1p-60, -0x1p-60, 1.0, -1.0, 709.0, 709.78,
                              -708.39, -708.4, -744.4, -745.1, -745.13, -745.2};
    for (int k = 0; k < 20000; k++) xs.push_back(-746.0 + 755.5 * gsl_rng_uniform(r.get()));
    for (int k = 0; k < 20000; k++) xs.push_back(-746.0 * gsl_rng_uniform(r.get()));
    for (int k = 0; k < 20000; k++) xs.push_back(std::ldexp(gsl_rng_uniform(r.get()) - 0.5, -20 * (k % 3)));
    int bad = 0;
    for (double x : xs) {
        const double e = std::exp(x);
        const long double exact = ::expl(static_cast<long double>(x));
        // Faithful: the value lies strictly between e's two neighbours.
        const long double below = std::nextafter(e, -Inf), above = std::nextafter(e, Inf);
        if (!(below < exact && exact < above)) {
            if (++bad <= 5) ADD_FAILURE() << "exp(" << x << ") = " << e << " is not within 1 ulp";
        }
        EXPECT_EQ(expOrZero(x), e) << x;
    }
    for (double x : {-746.0000001, -746.5, -750.0, -800.0, -1e4, -1e300, -Inf}) {
        EXPECT_EQ(std::exp(x), 0.0) << x;
        EXPECT_EQ(expOrZero(x), 0.0) << x;
    }
    EXPECT_EQ(bad, 0);
}
