// The exact side of the tests of the samplers beyond the ordinary sweep:
// tiny tables, chains of a state set up on them, the plain sums of the
// distribution the moves keep (log M, log p(z)), exact enumeration of bait
// groupings, a plain exact bait step to compare with, and the chi-square
// tests that compare frequencies with probabilities or with each other.
#ifndef LAYERGROUP_TEST_EXACT_SUPPORT_H
#define LAYERGROUP_TEST_EXACT_SUPPORT_H

#include <algorithm>
#include <cmath>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gsl/gsl_cdf.h>
#include <gsl/gsl_randist.h>

#include "support.h"

namespace lgtest {

// Four baits, one IP each; every two share a detected prey.
const char* const kLinked =
    "PROT\tA\tB\tC\tD\n"
    "P1\t5\t4\t0\t1\n"
    "P2\t1\t2\t6\t7\n"
    "P3\t3\t3\t3\t2\n"
    "P4\t0\t1\t9\t8\n";

// Four baits in two groups that share no detected prey (A, B and C, D); B has
// two IPs and a prey without any count.
const char* const kTwoGroups =
    "PROT\tA\tB\tB\tC\tD\n"
    "P1\t5\t4\t6\t0\t0\n"
    "P2\t1\t2\t1\t0\t0\n"
    "P3\t0\t0\t0\t3\t3\n"
    "P4\t0\t0\t0\t9\t8\n"
    "P5\t0\t0\t0\t0\t0\n";

struct Chain {
    DATA data;
    MODEL model;
    Rng rng;

    Chain(const std::string& table, const std::map<std::string, std::string>& params, unsigned long seed)
        : data(tableData(table)), model(modelFrom(params)), rng(makeRng(seed))
    {
        model.nladder = 1;
        initModel(model, data, rng.get());
        setEnergyTruncation(model);
        // Random weights and Gaussians, not the flat ones of the start.
        updateEtaPi(model, data, r());
        for (int l = 0; l < model.np; l++) {
            model.hdp.omega[l][0] = gsl_ran_flat(r(), 0, 8);
            model.hdp.omega[l][1] = gsl_ran_flat(r(), 1, 6);
        }
        model.logPost = logPostFresh(model, data);
    }
    gsl_rng* r() { return rng.get(); }
};

// log M(C), summed the plain way: prey by prey, the log of the sum over prey
// clusters of pi^|C| times the densities of C's counts.
inline double plainLogM(const MODEL& m, const DATA& d, const std::vector<int>& C)
{
    double s = 0;
    for (int i = 0; i < d.nprey; i++) {
        double sum = 0;
        for (int l = 0; l < m.np; l++) {
            double t = C.size() * std::log(m.hdp.pi[i][l]);
            for (int b : C)
                for (int ip : d.b2ip[b]) t += logGaussian(d.d[ip][i], m.hdp.omega[l]);
            sum += std::exp(t);
        }
        s += std::log(sum);
    }
    return s;
}

// log p(z), the plain way: the product over clusters k < nb-1 of
// B(1 + n_k, alpha + T_{k+1}) / B(1, alpha), by lgamma.
inline double plainLogPz(const std::vector<int>& z, int nb, double alpha)
{
    std::vector<double> n(nb, 0);
    for (int k : z) n[k] += 1;
    auto lnB = [](double x, double y) { return std::lgamma(x) + std::lgamma(y) - std::lgamma(x + y); };
    double s = 0;
    for (int k = 0; k < nb - 1; k++) {
        double T = 0;
        for (int l = k + 1; l < nb; l++) T += n[l];
        s += lnB(1 + n[k], alpha + T) - lnB(1, alpha);
    }
    return s;
}

inline std::vector<int> members(const std::vector<int>& z, int k)
{
    std::vector<int> out;
    for (size_t j = 0; j < z.size(); j++)
        if (z[j] == k) out.push_back(static_cast<int>(j));
    return out;
}

inline int emptyCount(const std::vector<int>& z, int nb)
{
    std::set<int> used(z.begin(), z.end());
    return nb - static_cast<int>(used.size());
}

// The grouping of z with the clusters renamed in order of first appearance.
inline std::string grouping(const std::vector<int>& z)
{
    std::map<int, char> name;
    std::string s;
    for (int k : z) {
        if (!name.count(k)) name[k] = static_cast<char>('a' + name.size());
        s += name[k];
    }
    return s;
}

// Five baits, one IP each, each sharing a detected prey with every other.
const char* const kLinkedFive =
    "PROT\tA\tB\tC\tD\tE\n"
    "P1\t5\t4\t0\t1\t2\n"
    "P2\t1\t2\t6\t7\t1\n"
    "P3\t3\t3\t3\t2\t8\n"
    "P4\t0\t1\t9\t8\t4\n";

// Six baits in two groups that share no detected prey (A, B, C and D, E, F).
const char* const kTwoGroupsSix =
    "PROT\tA\tB\tC\tD\tE\tF\n"
    "P1\t5\t4\t6\t0\t0\t0\n"
    "P2\t1\t2\t1\t0\t0\t0\n"
    "P3\t0\t0\t0\t3\t3\t1\n"
    "P4\t0\t0\t0\t9\t8\t7\n";

// Pearson's statistic of observed groupings against exact probabilities,
// cells expected below 5 pooled; returns its upper tail probability.
inline double chiSquareTail(const std::map<std::string, double>& seen, const std::map<std::string, double>& prob, double n)
{
    double stat = 0, poolSeen = 0, poolWant = 0;
    int cells = 0;
    for (const auto& kv : prob) {
        const double want = kv.second * n;
        const double got = seen.count(kv.first) ? seen.at(kv.first) : 0;
        if (want < 5) {
            poolSeen += got;
            poolWant += want;
            continue;
        }
        stat += (got - want) * (got - want) / want;
        cells++;
    }
    if (poolWant > 0) {
        stat += (poolSeen - poolWant) * (poolSeen - poolWant) / poolWant;
        cells++;
    }
    for (const auto& kv : seen) EXPECT_TRUE(prob.count(kv.first)) << "grouping never possible: " << kv.first;
    return gsl_cdf_chisq_Q(stat, cells - 1);
}

// The probabilities of states from their log weights, summed where a key
// repeats.
inline std::map<std::string, double> fromLogWeights(const std::vector<std::pair<std::string, double>>& logw)
{
    double top = -INFINITY;
    for (const auto& w : logw) top = std::max(top, w.second);
    double total = 0;
    for (const auto& w : logw) total += std::exp(w.second - top);
    std::map<std::string, double> prob;
    for (const auto& w : logw) prob[w.first] += std::exp(w.second - top) / total;
    return prob;
}

// Every labelled assignment of the baits, weighed by f(z), summed by grouping.
template <class F>
inline std::map<std::string, double> exactGroupings(int nbait, int nb, F f)
{
    std::vector<int> z(nbait, 0);
    std::vector<std::pair<std::string, double>> logw;
    for (;;) {
        logw.push_back({grouping(z), f(z)});
        int t = 0;
        while (t < nbait && ++z[t] == nb) z[t++] = 0;
        if (t == nbait) break;
    }
    return fromLogWeights(logw);
}

// Tolerance of the chi-square tests: at these fixed seeds a correct sampler
// passes; a tail probability below 1e-4 says the frequencies are off by more
// than Monte Carlo error (states are taken far enough apart to be nearly
// independent).
constexpr double kTailFloor = 1e-4;

// The bait groupings' probabilities with pi and omega as m holds them and
// every row summed out: p(z) prod_k M(C_k), summed over the labels.
inline std::map<std::string, double> modelGroupings(const MODEL& m, const DATA& d, double alpha)
{
    return exactGroupings(d.nbait, m.nb, [&](const std::vector<int>& z) {
        double s = plainLogPz(z, m.nb, alpha);
        for (int k = 0; k < m.nb; k++) {
            std::vector<int> C = members(z, k);
            if (!C.empty()) s += plainLogM(m, d, C);
        }
        return s;
    });
}

// A straightforward exact step for the same distribution, to compare with: each
// bait in turn is drawn from its conditional given the other baits, with beta
// integrated out, the row of a cluster it would open summed over (M of the
// bait alone) and then drawn from its conditional.
inline void plainBaitStep(MODEL& m, const DATA& d, gsl_rng* r)
{
    auto draw = [&](std::vector<double>& lw) {
        const double top = *std::max_element(lw.begin(), lw.end());
        double total = 0;
        for (double& x : lw) total += (x = std::exp(x - top));
        double u = gsl_rng_uniform(r) * total, c = 0;
        for (size_t k = 0; k < lw.size(); k++)
            if (u < (c += lw[k])) return static_cast<int>(k);
        return static_cast<int>(lw.size()) - 1;
    };
    auto terms = [&](int b, int i, int l) {
        double t = std::log(m.hdp.pi[i][l]);
        for (int ip : d.b2ip[b]) t += logGaussian(d.d[ip][i], m.hdp.omega[l]);
        return t;
    };
    for (int b = 0; b < d.nbait; b++) {
        std::vector<int> others(m.nb, 0);
        for (int j = 0; j < d.nbait; j++)
            if (j != b) others[m.dp.z[j]] = 1;
        std::vector<double> lw(m.nb);
        for (int k = 0; k < m.nb; k++) {
            std::vector<int> z = m.dp.z;
            z[b] = k;
            lw[k] = plainLogPz(z, m.nb, m.dp.alpha);
            if (others[k])
                for (int i = 0; i < d.nprey; i++) lw[k] += terms(b, i, m.hdp.y[k][i]);
            else
                lw[k] += plainLogM(m, d, {b});
        }
        const int k = draw(lw);
        m.dp.z[b] = k;
        if (others[k]) continue;
        for (int i = 0; i < d.nprey; i++) {
            std::vector<double> lr(m.np);
            for (int l = 0; l < m.np; l++) lr[l] = terms(b, i, l);
            m.hdp.y[k][i] = draw(lr);
        }
    }
    m.logPost = logPostFresh(m, d);
}

// The two-sample chi-square tail of two frequency tables of equal totals
// (cells with fewer than 10 in both left out), and its degrees of freedom.
inline double twoSampleTail(const std::map<std::string, double> (&seen)[2], int& df)
{
    std::set<std::string> cells;
    for (const auto& s : seen)
        for (const auto& kv : s) cells.insert(kv.first);
    double stat = 0;
    df = -1;
    for (const std::string& c : cells) {
        const double x = seen[0].count(c) ? seen[0].at(c) : 0, y = seen[1].count(c) ? seen[1].at(c) : 0;
        if (x + y < 10) continue;
        stat += (x - y) * (x - y) / (x + y);
        df++;
    }
    return df > 0 ? gsl_cdf_chisq_Q(stat, df) : 1.0;
}

}  // namespace lgtest

#endif
