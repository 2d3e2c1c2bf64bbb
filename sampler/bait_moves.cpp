// Moves of single baits with the rows of the clusters summed out, and the
// summed terms of every cluster that a series of them keeps.
#include <algorithm>
#include <cmath>

#include "bait_scan.h"
#include "mixing.h"
#include "numerics.h"
#include "tempering.h"

namespace mixing {

namespace {

// The clusters bait b may be moved to given the other baits (7 in docs/sampler-mixing.md)
// and the log probabilities of drawing each.
struct BaitChoice {
    std::vector<int> cand;                  // the clusters, increasing
    std::vector<double> logp;               // log probability of each
};

// log M(C u {b}), C the n baits of a cluster with summed terms E, from b's terms Lb.
double logMWith(Work& w, const std::vector<double>& E, const std::vector<double>& Lb, int n)
{
    double with = 0;
    mixing::lseRows(E.data(), Lb.data(), 1, w.cx.logpi.v.data(), n + 1, w.data.nprey, w.np, w.plus.data());
    for (int i = 0; i < w.data.nprey; i++) with += w.plus[i];
    return with;
}

// own receives the side of b's other cluster mates (logM with scanExp).
// With tc, the gains of M are to the power b.
BaitChoice baitChoice(Work& w, const mixing::BaitTermCache& cache, const std::vector<int>& z, int b, Side& own,
                      const TemperedChoice* tc)
{
    // With C_k the other baits of cluster k, log M(C_k) comes from the kept
    // sums of each cluster (its own, a, is summed again without b), and
    // log M(C_k u {b}) from those sums plus b's terms: both functions of the
    // other baits alone.
    const int nb = w.model.nb, a = z[b], np = w.np;
    std::vector<int> ownOthers;
    for (size_t j = 0; j < z.size(); j++)
        if (static_cast<int>(j) != b && z[j] == a) ownOthers.push_back(static_cast<int>(j));
    std::vector<int> count(nb, 0);
    std::vector<char> partnerIn(nb, 0);
    for (size_t j = 0; j < z.size(); j++)
        if (static_cast<int>(j) != b) count[z[j]]++;
    for (int h : w.cx.partners[b]) partnerIn[z[h]] = 1;
    BaitChoice bc;
    std::vector<double> v;
    std::vector<int> zz = z;
    buildSide(w, ownOthers, own, SideLse::kFast);
    std::vector<double> Lb;
    baitTerms(w.cx, w.data, b, np, Lb, w.scratch);
    for (int k = 0; k < nb; k++) {
        if (count[k] > 0 && !partnerIn[k]) continue;
        const std::vector<double>& E = k == a ? own.E : cache.E[k];
        const double base = count[k] == 0 ? 0.0 : k == a ? own.logM : cache.logM[k];
        const double with = logMWith(w, E, Lb, count[k]);
        zz[b] = k;
        bc.cand.push_back(k);
        const double pz = mixing::logPz(w.model, zz, w.data.nbait);
        v.push_back(tc ? pz + tc->beta * (with - base) : pz + with - base);
    }
    const double top = v.empty() ? 0.0 : *std::max_element(v.begin(), v.end());
    double sum = 0;
    for (double x : v) sum += std::exp(x - top);
    const double norm = top + std::log(sum);
    for (double x : v) bc.logp.push_back(x - norm);
    return bc;
}

}  // namespace

BaitTermCache::BaitTermCache(const Context& cx, const MODEL& model, const DATA& data)
    : BaitTermCache(cx, model, data, model.dp.z)
{
}

BaitTermCache::BaitTermCache(const Context& cx, const MODEL& model, const DATA& data, const std::vector<int>& z)
{
    // Every cluster's sums in one pass over the preys, then
    // the log-sum-exps as clusterChanged forms them.
    const int nb = model.nb;
    E.resize(nb);
    logM.assign(nb, 0.0);
    std::vector<std::vector<int>> members(nb);
    for (int j = 0; j < data.nbait; j++) members[z[j]].push_back(j);
    std::vector<const std::vector<int>*> sets;
    std::vector<std::vector<double>*> out;
    for (int k = 0; k < nb; k++) {
        sets.push_back(&members[k]);
        out.push_back(&E[k]);
    }
    Work w(cx, model, data);
    sumTermsOf(cx, data, sets, w.np, out, w.scratch);
    for (int k = 0; k < nb; k++) {
        Side sd;
        sd.n = static_cast<int>(members[k].size());
        if (sd.n == 0) continue;            // logM 0: no cluster, no factor
        sd.E.swap(E[k]);
        fillLse(w, sd, true);
        E[k].swap(sd.E);
        logM[k] = sideLogM(sd);
    }
}

void BaitTermCache::baitMoved(const Context& cx, const MODEL& model, const DATA& data, int a, int k,
                              BaitMoveSums& sums)
{
    E[a].swap(sums.left);
    logM[a] = sums.leftLogM;
    Work w(cx, model, data);
    Side sd;
    sd.n = static_cast<int>(std::count(model.dp.z.begin(), model.dp.z.end(), k));
    sd.E.swap(sums.joined);
    fillLse(w, sd, true);
    E[k].swap(sd.E);
    logM[k] = sideLogM(sd);
}

void BaitTermCache::clusterChanged(const Context& cx, const MODEL& model, const DATA& data, int k)
{
    Work w(cx, model, data);
    Side sd;
    buildSide(w, baitsOf(model.dp.z, k), sd, SideLse::kFast);
    E[k].swap(sd.E);
    logM[k] = sideLogM(sd);
}

bool proposeBaitMove(const Context& cx, const BaitTermCache& cache, MODEL& model, const DATA& data, int b,
                     gsl_rng* r, Proposal& p, const MODEL* to, BaitMoveSums* sums, const TemperedChoice* tc)
{
    Work w(cx, model, data);
    const std::vector<int>& z = model.dp.z;
    const int a = z[b];
    Side sLeft;                             // a without b
    const BaitChoice bc = baitChoice(w, cache, z, b, sLeft, tc);
    const auto at = [&](int k) {
        return static_cast<int>(std::lower_bound(bc.cand.begin(), bc.cand.end(), k) - bc.cand.begin());
    };
    const int ia = at(a);
    // A bait in a cluster it could not come back to is left where it is.
    if (ia == static_cast<int>(bc.cand.size()) || bc.cand[ia] != a) return false;
    int ik;
    if (to) {
        ik = at(to->dp.z[b]);
        if (ik == static_cast<int>(bc.cand.size()) || bc.cand[ik] != to->dp.z[b]) return false;
    } else {
        const double u = gsl_rng_uniform(r);
        double c = 0;
        for (ik = 0; ik + 1 < static_cast<int>(bc.cand.size()); ik++) {
            c += std::exp(bc.logp[ik]);
            if (u < c) break;
        }
    }
    const int k = bc.cand[ik];
    if (k == a) return false;
    std::vector<int> joined = baitsOf(z, k);
    const int nInto = static_cast<int>(joined.size());
    joined.insert(std::lower_bound(joined.begin(), joined.end(), b), b);
    // The rows back (as they are) and forth (drawn), each pair in label order.
    // The cache holds the terms of a and k as they are (the same sums as
    // buildSide's), baitChoice those of a without b; k with b is summed here.
    Side sJoined;
    buildSide(w, joined, sJoined, SideLse::kTermsOnly);
    std::vector<int> dummy;
    const double qFrom = rowDensity(w, cache.E[a].data(), sLeft.n + 1, nullptr, dummy, model.hdp.y[a]);
    const double qInto = nInto == 0 ? 0.0 : rowDensity(w, cache.E[k].data(), nInto, nullptr, dummy, model.hdp.y[k]);
    p.z = z;
    p.z[b] = k;
    p.labels.clear();
    p.rows.clear();
    double qLeft = 0, qJoined = 0;
    for (int label : {std::min(a, k), std::max(a, k)}) {
        if (label == a && sLeft.n == 0) continue;
        p.labels.push_back(label);
        p.rows.emplace_back();
        const double q = rowDensity(w, label == a ? sLeft : sJoined, r, p.rows.back(), to ? to->hdp.y[label] : nullptr);
        (label == a ? qLeft : qJoined) = q;
    }
    p.logPost = logPostWith(cx, model, data, p);
    const double back = a < k ? qFrom + qInto : qInto + qFrom;
    const double forth = a < k ? qLeft + qJoined : qJoined + qLeft;
    const double Fnew = logPz(model, p.z, data.nbait) + p.logPost + bc.logp[ia] + back;
    const double Fnow = logPz(model, z, data.nbait) + model.logPost + bc.logp[ik] + forth;
    p.logRatio = Fnew - Fnow;
    if (sums) {
        sums->left.swap(sLeft.E);
        sums->leftLogM = sideLogM(sLeft);
        sums->joined.swap(sJoined.E);
    }
    return true;
}

}  // namespace mixing

void baitMoves(MODEL& model, const DATA& data, gsl_rng* r, MixingStats& stats, int count, const Temper* temper)
{
    using namespace mixing;
    Context cx(model, data);
    BaitTermCache cache(cx, model, data);
    TemperedChoice tc;
    if (temper) tc.beta = temper->beta;
    for (int t = 0; t < count; t++) {
        const int b = static_cast<int>(gsl_rng_uniform_int(r, data.nbait));
        const int a = model.dp.z[b];
        Proposal p;
        BaitMoveSums sums;
        if (!proposeBaitMove(cx, cache, model, data, b, r, p, nullptr, &sums, temper ? &tc : nullptr)) continue;
        if (temper) p.logRatio += temperedChange(*temper, cx, model, data, p.z);
        stats.baitTried++;
        if (!acceptProposal(model, data, r, p)) continue;
        stats.baitAccepted++;
        cache.baitMoved(cx, model, data, a, model.dp.z[b], sums);
    }
}
