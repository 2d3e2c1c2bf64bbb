// Parallel tempering of the mixing moves: the energy U and the swaps against
// sums written out here, the tempered moves of bait clusters against exact
// enumeration of each rung's target, the tempered steps of the prey level
// against a plain sampler of the same target, the hottest rung's draw, the
// cold rung of whole tempered chains against a plain exact sampler, the
// ladder's tuning, the round trips and the checkpointed state.
#include <algorithm>
#include <cmath>
#include <map>
#include <string>
#include <vector>

#include <gsl/gsl_randist.h>

#include "exact_support.h"
#include "mixing.h"
#include "tempering.h"

using namespace lgtest;

namespace {

// U the plain way: log M of z's clusters less those of ref's.
double plainEnergy(const MODEL& m, const DATA& d, const std::vector<int>& ref)
{
    double u = 0;
    for (int k = 0; k < m.nb; k++) {
        const std::vector<int> C = members(m.dp.z, k), R = members(ref, k);
        if (!C.empty()) u += plainLogM(m, d, C);
        if (!R.empty()) u -= plainLogM(m, d, R);
    }
    return u;
}

// The log density of weights w (n, summing to 1) under truncated
// stick-breaking with concentration c, per unit of the simplex: each stick
// fraction V_l = w_l / t_l (t_l = w_l + ... + w_{n-1}) Beta(1, c), and the
// change of variables 1 / t_l.
double plainStickDensity(const double* w, int n, double c)
{
    double s = 0;
    for (int l = 0; l + 1 < n; l++) {
        double t = 0;
        for (int q = l; q < n; q++) t += w[q];
        const double v = w[l] / t;
        s += std::log(c) + (c - 1) * std::log1p(-v) - std::log(t);
    }
    return s;
}

// The log density of the whole state under the model, the plain way (the
// variances' prior uncut: the states here keep them above minvar).
double plainJoint(const MODEL& m, const DATA& d)
{
    double s = plainStickDensity(m.dp.beta.data(), m.nb, m.dp.alpha);
    for (int j = 0; j < d.nbait; j++) s += std::log(m.dp.beta[m.dp.z[j]]);
    for (int i = 0; i < d.nprey; i++) s += plainStickDensity(m.hdp.pi[i], m.np, m.hdp.gamma);
    for (int l = 0; l < m.np; l++) s += logBaseEvaluate(m.hdp.omega[l], m.lambda, m.nu, m.a, m.b);
    return s + loglik(m, d) + logPrior(m, d);
}

double plainTempered(const MODEL& m, const DATA& d, const std::vector<int>& ref, double b)
{
    return plainJoint(m, d) + (b - 1) * plainEnergy(m, d, ref);
}

double energyOf(const MODEL& m, const DATA& d, const std::vector<int>& ref)
{
    return temperedEnergy(mixing::Context(m, d), m, d, ref);
}

}  // namespace

// ---------------------------------------------------------------------------
// The family and the swaps (T1, T3)
// ---------------------------------------------------------------------------

TEST(Tempering, EnergyIsTheGroupingsEvidenceAgainstTheReferenceWhateverTheLabels)
{
    Chain ch(kLinkedFive, {{"nb", "4"}, {"np", "3"}}, 7);
    MODEL& m = ch.model;
    const DATA& d = ch.data;
    struct Case {
        std::vector<int> z, ref;
    };
    const Case cases[] = {{{0, 0, 1, 1, 2}, {0, 0, 1, 1, 2}},  // the reference itself: 0
                          {{3, 3, 0, 0, 1}, {0, 0, 1, 1, 2}},  // the reference's clusters under other labels: 0
                          {{0, 0, 0, 1, 1}, {0, 1, 2, 3, 3}},
                          {{2, 2, 2, 2, 2}, {0, 1, 0, 1, 0}},
                          {{0, 1, 2, 3, 0}, {1, 1, 1, 2, 2}}};
    for (const Case& c : cases) {
        m.dp.z = c.z;
        const double u = energyOf(m, d, c.ref), plain = plainEnergy(m, d, c.ref);
        EXPECT_NEAR(u, plain, 1e-9 * (1 + std::fabs(plain))) << grouping(c.z) << " against " << grouping(c.ref);
        if (grouping(c.z) == grouping(c.ref)) {
            EXPECT_EQ(u, 0.0);
        }
        // The prey clusters relabelled everywhere (pi and omega together): the same U.
        MODEL p = m;
        for (int i = 0; i < d.nprey; i++) std::rotate(p.hdp.pi[i], p.hdp.pi[i] + 1, p.hdp.pi[i] + p.np);
        std::rotate(p.hdp.omega.v.begin(), p.hdp.omega.v.begin() + 2, p.hdp.omega.v.end());
        EXPECT_NEAR(energyOf(p, d, c.ref), u, 1e-9 * (1 + std::fabs(u)));
    }
}

TEST(Tempering, SwapLogRatioIsTheChangeOfTheTemperedJointDensity)
{
    // Two states of one table with everything drawn at random, two inverse
    // temperatures b_i > b_j: exchanging the states changes the product of the
    // two rungs' densities by swapLogRatio of their energies.
    Rng r = makeRng(5);
    const std::vector<int> ref = {0, 1, 1, 2, 2};
    for (int t = 0; t < 20; t++) {
        Chain a(kLinkedFive, {{"nb", "4"}, {"np", "3"}}, 100 + t), b(kLinkedFive, {{"nb", "4"}, {"np", "3"}}, 200 + t);
        for (Chain* c : {&a, &b})
            for (int& k : c->model.dp.z) k = static_cast<int>(gsl_rng_uniform_int(r.get(), 4));
        const double bi = gsl_rng_uniform(r.get()), bj = bi * gsl_rng_uniform(r.get());
        const double want = plainTempered(b.model, b.data, ref, bi) + plainTempered(a.model, a.data, ref, bj) -
                            plainTempered(a.model, a.data, ref, bi) - plainTempered(b.model, b.data, ref, bj);
        const double got = swapLogRatio(bi, bj, energyOf(a.model, a.data, ref), energyOf(b.model, b.data, ref));
        EXPECT_NEAR(got, want, 1e-8 * (1 + std::fabs(want))) << t;
    }
}

// ---------------------------------------------------------------------------
// The moves of bait clusters at a tempered rung (T2)
// ---------------------------------------------------------------------------

TEST(Tempering, TemperedMovesOfBaitClustersSampleTheirRungsGroupings)
{
    // pi and omega held: at rung b the groupings have p(z) prod_k M(C_k)^b
    // (the reference's term does not depend on z). Each kind of move with the
    // prey assignment, against that enumeration.
    struct Case {
        const char* what;
        const char* table;
        int nb;
        double beta;
        unsigned long seed;
    };
    const Case cases[] = {{"split-merge", kLinked, 4, 0.4, 61},  {"split-merge", kLinked, 3, 0.1, 62},
                          {"bait moves", kLinked, 4, 0.3, 63},   {"bait moves", kLinkedFive, 3, 0.7, 64},
                          {"exchanges", kLinkedFive, 3, 0.3, 65}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.what) + " at b " + std::to_string(c.beta));
        Chain ch(c.table, {{"nb", std::to_string(c.nb)}, {"np", "2"}, {"alpha", "2"}}, c.seed);
        MODEL& m = ch.model;
        const DATA& d = ch.data;
        // Narrow Gaussians, so that the counts favour some groupings strongly and b matters.
        for (int l = 0; l < m.np; l++) m.hdp.omega[l][1] = 2 + 2 * l;
        const bool full = std::string(c.what) == "exchanges";
        if (full) m.dp.z = {0, 0, 0, 1, 2};
        m.logPost = logPostFresh(m, d);
        const std::vector<int> ref(d.nbait, 0);
        const Temper t{c.beta, &ref};
        auto prob = exactGroupings(d.nbait, m.nb, [&](const std::vector<int>& z) {
            if (full && emptyCount(z, m.nb) > 0) return -HUGE_VAL;
            double s = plainLogPz(z, m.nb, 2);
            for (int k = 0; k < m.nb; k++) {
                const std::vector<int> C = members(z, k);
                if (!C.empty()) s += c.beta * plainLogM(m, d, C);
            }
            return s;
        });
        for (auto it = prob.begin(); it != prob.end();) it = it->second > 0 ? std::next(it) : prob.erase(it);
        std::map<std::string, double> seen;
        MixingStats st;
        const int n = 4000, thin = 6;
        for (int s = 0; s < n * thin; s++) {
            if (full) {
                exchangeMove(m, d, ch.r(), st, kLaunchScans, nullptr, 4.0, &t);
                exchangeMove(m, d, ch.r(), st, kLaunchScans, nullptr, 4.0, &t);
            } else if (std::string(c.what) == "split-merge") {
                splitMergeMove(m, d, ch.r(), st, kLaunchScans, nullptr, &t);
            } else {
                baitMoves(m, d, ch.r(), st, 2, &t);
            }
            updateY(m, d, ch.r());
            if (s % thin == thin - 1) seen[grouping(m.dp.z)] += 1;
        }
        EXPECT_EQ(m.logPost, logPostFresh(m, d));
        EXPECT_GT(st.splitAccepted + st.mergeAccepted + st.baitAccepted + st.exchangeAccepted, 2000);
        EXPECT_GT(chiSquareTail(seen, prob, n), kTailFloor);
    }
}

// ---------------------------------------------------------------------------
// The prey level at a tempered rung (T4)
// ---------------------------------------------------------------------------

namespace {

// A plain sampler of a rung's target with z held: each prey's stick fraction
// (np 2: one) and each Gaussian by a random walk, accepted by the plain
// tempered density, then every entry of the clusters with baits drawn from
// its conditional (U does not depend on y).
void plainPreySweep(MODEL& m, const DATA& d, gsl_rng* r, const std::vector<int>& ref, double b)
{
    auto density = [&] { return plainTempered(m, d, ref, b); };
    double now = density();
    for (int round = 0; round < 3; round++) {
    for (int i = 0; i < d.nprey; i++) {
        double* w = m.hdp.pi[i];
        const double v = w[0], x = std::log(v / (1 - v)) + gsl_ran_gaussian(r, 0.8);
        const double v2 = 1 / (1 + std::exp(-x));
        w[0] = v2, w[1] = 1 - v2;
        const double next = density();
        // The walk is on logit V: its Jacobian V (1 - V).
        if (std::log(gsl_rng_uniform_pos(r)) < next - now + std::log(v2 * (1 - v2)) - std::log(v * (1 - v)))
            now = next;
        else
            w[0] = v, w[1] = 1 - v;
    }
    for (int l = 0; l < m.np; l++) {
        double* o = m.hdp.omega[l];
        const double mu = o[0], v = o[1], v2 = v * std::exp(gsl_ran_gaussian(r, 0.4));
        if (v2 < m.minvar) continue;
        o[0] = mu + gsl_ran_gaussian(r, 0.6), o[1] = v2;
        const double next = density();
        if (std::log(gsl_rng_uniform_pos(r)) < next - now + std::log(v2) - std::log(v))
            now = next;
        else
            o[0] = mu, o[1] = v;
    }
    }
    // The two labels exchanged everywhere (U and the counts' terms do not change).
    MODEL s = m;
    for (int i = 0; i < d.nprey; i++) std::swap(s.hdp.pi[i][0], s.hdp.pi[i][1]);
    std::swap(s.hdp.omega[0][0], s.hdp.omega[1][0]);
    std::swap(s.hdp.omega[0][1], s.hdp.omega[1][1]);
    for (int& y : s.hdp.y.v) y = 1 - y;
    if (std::log(gsl_rng_uniform_pos(r)) < plainTempered(s, d, ref, b) - now) m = s;
    std::vector<int> size(m.nb, 0);
    for (int k : m.dp.z) size[k]++;
    for (int k = 0; k < m.nb; k++) {
        if (size[k] == 0) continue;
        for (int i = 0; i < d.nprey; i++) {
            std::vector<double> lw(m.np);
            for (int l = 0; l < m.np; l++) {
                lw[l] = size[k] * std::log(m.hdp.pi[i][l]);
                for (int j = 0; j < d.nbait; j++)
                    if (m.dp.z[j] == k)
                        for (int ip : d.b2ip[j]) lw[l] += logGaussian(d.d[ip][i], m.hdp.omega[l]);
            }
            const double top = std::max(lw[0], lw[1]);
            const double p0 = std::exp(lw[0] - top) / (std::exp(lw[0] - top) + std::exp(lw[1] - top));
            m.hdp.y[k][i] = gsl_rng_uniform(r) < p0 ? 0 : 1;
        }
    }
    m.logPost = logPostFresh(m, d);
}

}  // namespace

TEST(Tempering, EachTemperedStepOfThePreyLevelKeepsItsRungsTarget)
{
    // z held apart from the reference, so that U depends on pi and omega. Each
    // step, taken between sweeps of the plain sampler, must leave the
    // frequencies of the prey assignments and of the order of the Gaussians'
    // means as the plain sampler alone leaves them (two-sample chi-square).
    using Step = void (*)(MODEL&, const DATA&, gsl_rng*, const Temper&, TemperedStats&);
    const std::pair<const char*, Step> steps[] = {
        {"weights", temperedWeights},
        {"Gaussians", temperedGaussians},
        {"relabels", temperedRelabels},
        {"label swaps", [](MODEL& m, const DATA& d, gsl_rng* r, const Temper&, TemperedStats& s) {
             temperedLabelSwaps(m, d, r, s);
         }},
        {"entry draws", [](MODEL& m, const DATA& d, gsl_rng* r, const Temper& t, TemperedStats& s) {
             temperedEntryDraws(m, d, r, t, s, nullptr);
         }},
    };
    const std::vector<int> ref = {0, 0, 0, 0};
    const double beta = 0.3;
    const Temper t{beta, &ref};
    for (size_t s = 0; s < std::size(steps); s++) {
        SCOPED_TRACE(steps[s].first);
        std::map<std::string, double> seen[2];
        TemperedStats stats;
        for (int way = 0; way < 2; way++) {
            Chain ch(kLinked, {{"nb", "3"}, {"np", "2"}, {"minvar", "0.5"}, {"nu", "20"}, {"gamma", "2"}},
                     300 + 10 * s + way);
            MODEL& m = ch.model;
            m.dp.z = {0, 0, 1, 2};
            m.logPost = logPostFresh(m, ch.data);
            const int n = 1500, thin = 12;
            for (int i = 0; i < n * thin; i++) {
                if (way == 0)
                    steps[s].second(m, ch.data, ch.r(), t, stats);
                else
                    plainPreySweep(m, ch.data, ch.r(), ref, beta);
                plainPreySweep(m, ch.data, ch.r(), ref, beta);
                if (i % thin != thin - 1) continue;
                std::string key;
                for (int k : {0, 1})
                    for (int p : {0, 1, 3}) key += static_cast<char>('0' + m.hdp.y[k][p]);
                key += m.hdp.omega[0][0] < m.hdp.omega[1][0] ? 'a' : 'b';
                for (int p : {0, 2}) key += m.hdp.pi[p][0] < 0.5 ? 'c' : 'd';
                seen[way][key] += 1;
            }
        }
        const long tried = stats.weightsTried + stats.gaussiansTried + stats.relabelsTried + stats.swapsTried +
                           stats.entriesTried;
        const long taken = stats.weightsAccepted + stats.gaussiansAccepted + stats.relabelsAccepted +
                           stats.swapsAccepted + stats.entriesAccepted;
        EXPECT_GT(taken, 300) << tried;
        EXPECT_LT(taken, tried);
        int df;
        const double tail = twoSampleTail(seen, df);
        ASSERT_GT(df, 5);
        EXPECT_GT(tail, kTailFloor) << "on " << df;
    }
}

TEST(Tempering, TheHottestRungDrawsTheGroupingFromItsPriorAndThePreyLevelGivenTheReference)
{
    // At b = 0 the bait groupings follow p(z) whatever pi and omega are, and
    // pi and omega the model's law given z* (against a chain of the prey
    // step with z held at z*).
    const std::vector<int> ref = {0, 0, 1, 1};
    std::map<std::string, double> groupings, prey[2];
    const int n = 4000;
    for (int way = 0; way < 2; way++) {
        Chain ch(kLinked, {{"nb", "3"}, {"np", "2"}, {"alpha", "1.5"}, {"minvar", "0.5"}}, 71 + way);
        MODEL& m = ch.model;
        MODEL scratch = m;
        MixingStats st;
        if (way == 1) m.dp.z = ref;
        m.logPost = logPostFresh(m, ch.data);
        for (int i = 0; i < n; i++) {
            if (way == 0) {
                hotSweep(m, scratch, ch.data, ch.r(), ref, st, nullptr);
                groupings[grouping(m.dp.z)] += 1;
            } else {
                preyRelabels(m, ch.data, ch.r(), st);
                preyClusteringHDP(m, ch.data, ch.r());
            }
            std::string key;
            for (int p = 0; p < ch.data.nprey; p++) key += m.hdp.pi[p][0] < 0.5 ? 'a' : 'b';
            key += m.hdp.omega[0][0] < m.hdp.omega[1][0] ? 'a' : 'b';
            prey[way][key] += 1;
        }
    }
    const auto prior = exactGroupings(4, 3, [](const std::vector<int>& z) { return plainLogPz(z, 3, 1.5); });
    EXPECT_GT(chiSquareTail(groupings, prior, n), kTailFloor);
    int df;
    const double tail = twoSampleTail(prey, df);
    ASSERT_GT(df, 5);
    EXPECT_GT(tail, kTailFloor) << "on " << df;
}

// ---------------------------------------------------------------------------
// The ladder and the round trips (T5, T6)
// ---------------------------------------------------------------------------

TEST(Tempering, TheLadderMovesToEqualShareOfTheBarrierAndKeepsItsEnds)
{
    // From the hot end the barrier is 0.7 over [0, 0.25], then 0.1 over each
    // quarter: the three inner rungs go where it reaches 0.25, 0.5 and 0.75.
    const std::vector<double> moved = adaptLadder({1, 0.75, 0.5, 0.25, 0}, {0.1, 0.1, 0.1, 0.7});
    const std::vector<double> want = {1, 0.375, 0.25 * 0.5 / 0.7, 0.25 * 0.25 / 0.7, 0};
    ASSERT_EQ(moved.size(), want.size());
    for (size_t r = 0; r < want.size(); r++) EXPECT_NEAR(moved[r], want[r], 1e-12) << r;
    // Equal rates keep a ladder; rates of 0 count as kMinRejection, so rungs stay apart.
    const std::vector<double> even = {1, 0.6, 0.3, 0.1, 0};
    EXPECT_EQ(adaptLadder(even, {0.4, 0.4, 0.4, 0.4}), even);
    const std::vector<double> flat = adaptLadder(even, {0, 0, 0, 0.9});
    for (size_t r = 1; r < flat.size(); r++) EXPECT_LT(flat[r], flat[r - 1]);
    EXPECT_EQ(adaptLadder({1, 0}, {0.9}), (std::vector<double>{1, 0}));
    const std::vector<double> start = initialLadder(5);
    EXPECT_EQ(start.front(), 1.0);
    EXPECT_EQ(start.back(), 0.0);
    EXPECT_EQ(initialLadder(1), std::vector<double>{1.0});
    EXPECT_DOUBLE_EQ(communicationBarrier({0.5, 0.25, 0.25}), 1.0);
    EXPECT_DOUBLE_EQ(roundTripRate({0.5, 0.5}), 1.0 / 6);
    EXPECT_EQ(roundTripRate({1.0, 0.2}), 0.0);
}

TEST(Tempering, TuningRoundsDoubleAndTheLastTakesTheRestOfTheBurnIn)
{
    struct Case {
        int warm, nburn;
        std::vector<int> ends;
    };
    const Case cases[] = {{3, 500, {7, 15, 31, 63, 127, 500}}, {3, 100, {7, 15, 31, 100}}, {3, 5, {5}},
                          {3, 3, {}},                          {0, 0, {}},                  {3, 22, {7, 22}}};
    for (const Case& c : cases) EXPECT_EQ(tuningRounds(c.warm, c.nburn), c.ends) << c.warm << " " << c.nburn;
}

TEST(Tempering, RoundTripsCountStatesThatGoFromTheHotEndToTheColdAndBack)
{
    RoundTrips t(3);                        // state 2 starts at the hot end
    auto swap = [&](int i) { std::swap(t.at[i], t.at[i + 1]); };
    EXPECT_EQ(t.update(), 0);
    swap(1);                                // 0 1 2 -> 0 2 1: state 1 now hot
    EXPECT_EQ(t.update(), 0);
    swap(0);                                // state 2 reaches the cold end
    EXPECT_EQ(t.update(), 0);
    EXPECT_EQ(t.coldArrivals, 1);
    swap(0);                                // back to rung 1
    swap(1);                                // and to the hot end: a round trip
    EXPECT_EQ(t.at, (std::vector<int>{0, 1, 2}));
    EXPECT_EQ(t.update(), 1);
    EXPECT_EQ(t.trips, 1);
    EXPECT_EQ(t.coldArrivals, 1);
    // State 1 went hot, but never reached the cold end: no trip when it comes back.
    EXPECT_EQ(t.update(), 0);
}

// ---------------------------------------------------------------------------
// Whole tempered chains
// ---------------------------------------------------------------------------

namespace {

// A tempered chain of the sampler interface on one of the tiny tables,
// sweeping as a chain of layergroup-chains does (its trace into a scratch file).
struct TemperedChain {
    Chain ch;
    std::unique_ptr<Sampler> sampler;
    RunOutput out;
    std::string said;                       // what the chain printed
    Log log{&said};
    int sweep = 0;
    TemperedChain(const std::string& name, unsigned long seed, int nburn)
        : ch(kLinked, {{"nb", "4"}, {"np", "2"}, {"minvar", "0.01"}, {"nburn", std::to_string(nburn)},
                       {"niter", "100000000"}},
             seed)
    {
        SamplerSetup setup;
        setup.generator = gsl_rng_mt19937;
        setup.seed = seed;
        sampler = makeSampler(name, setup);
        ch.model.log = &log;
        out.trace = std::tmpfile();
        sampler->start(ch.model, ch.data);
    }
    void step() { sampler->sweep(ch.model, ch.data, ch.r(), out, sweep++); }
};

}  // namespace

TEST(Tempering, TheColdRungSamplesWhatAPlainExactStepSamplesWithAndWithoutSwaps)
{
    // The whole posterior on the table of four linked baits: the cold rung
    // of a tempered chain (one rung: no swaps; three: swaps after every
    // sweep), against the prey step with the plain exact bait step.
    for (const char* name : {"tempered-1", "tempered-3"}) {
        SCOPED_TRACE(name);
        std::map<std::string, double> seen[2];
        const int n = 2000, thin = 6;
        TemperedChain tc(name, 51, 30);
        for (int i = 0; i < 30; i++) tc.step();
        Chain plain(kLinked, {{"nb", "4"}, {"np", "2"}, {"minvar", "0.01"}}, 52);
        for (int t = 0; t < n * thin; t++) {
            tc.step();
            plainBaitStep(plain.model, plain.data, plain.r());
            preyClusteringHDP(plain.model, plain.data, plain.r());
            preyClusteringHDP(plain.model, plain.data, plain.r());
            if (t % thin != thin - 1) continue;
            seen[0][grouping(tc.ch.model.dp.z)] += 1;
            seen[1][grouping(plain.model.dp.z)] += 1;
        }
        int df;
        const double tail = twoSampleTail(seen, df);
        ASSERT_GT(df, 5);
        EXPECT_GT(tail, kTailFloor) << "on " << df;
        if (std::string(name) == "tempered-3") {
            const std::vector<SamplerCounter> c = tc.sampler->counters();
            EXPECT_EQ(c[c.size() - 3].tried, 3);
            EXPECT_GT(c[c.size() - 2].accepted, 0) << "no swap was made";
        }
    }
}

TEST(Tempering, ARestoredSamplerGoesOnAsTheOneThatWasSavedAndRefusesWhatDoesNotFit)
{
    TemperedChain a("tempered-3", 9, 40), b("tempered-3", 9, 40);
    for (int i = 0; i < 25; i++) a.step();
    std::string bytes;
    a.sampler->saveState(bytes);
    // Another sampler of three rungs takes it up, with the cold rung's state and generator.
    ASSERT_EQ(b.sampler->restore(a.sampler->counters(), bytes, a.ch.data), "");
    b.ch.model = a.ch.model;
    gsl_rng_memcpy(b.ch.r(), a.ch.r());
    b.sweep = a.sweep;
    for (int i = 0; i < 40; i++) {
        a.step();
        b.step();
        ASSERT_EQ(a.ch.model.dp.z, b.ch.model.dp.z) << i;
        ASSERT_EQ(a.ch.model.logPost, b.ch.model.logPost) << i;
    }
    EXPECT_EQ(a.sampler->summary(), b.sampler->summary());
    // Refused, the sampler as it was: another number of rungs, cut or damaged bytes.
    TemperedChain c("tempered-4", 9, 40);
    EXPECT_NE(c.sampler->restore(a.sampler->counters(), bytes, a.ch.data), "");
    const std::vector<SamplerCounter> counters = a.sampler->counters();
    std::string cut = bytes.substr(0, bytes.size() / 2), bad = bytes;
    bad[8] = static_cast<char>(0x7f);       // the ladder's length
    for (const std::string* s : {&cut, &bad}) EXPECT_NE(b.sampler->restore(counters, *s, a.ch.data), "");
    const std::string before = b.sampler->summary();
    EXPECT_EQ(b.sampler->summary(), before);
}
