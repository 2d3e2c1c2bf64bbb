// Exchange moves of bait clusters: two clusters merged and a third split into
// the label that frees, the pairs drawn by how alike their baits' counts are.
#include <algorithm>
#include <cmath>

#include "bait_scan.h"
#include "mixing.h"
#include "tempering.h"

namespace mixing {

namespace {

// The ordered pairs an exchange from z may pick, with their weights: to split,
// (a, b) sharing a cluster, weight exp(-tilt sim); to merge, given the
// cluster e to split, (a, b) in two clusters other than e, weight
// exp(tilt sim). b runs over a's partners, in order.
struct PairChoice {
    std::vector<std::pair<int, int>> pairs; // the pairs
    std::vector<double> w;                  // their weights
    double total = 0;                       // the weights' sum, in order
};

PairChoice splitPairs(const Context& cx, const Mat<double>& sim, const std::vector<int>& z, double tilt)
{
    PairChoice pc;
    for (size_t a = 0; a < z.size(); a++)
        for (int b : cx.partners[a])
            if (z[a] == z[b]) {
                pc.pairs.push_back({static_cast<int>(a), b});
                pc.w.push_back(std::exp(-tilt * sim[a][b]));
                pc.total += pc.w.back();
            }
    return pc;
}

PairChoice mergePairs(const Context& cx, const Mat<double>& sim, const std::vector<int>& z, int e, double tilt)
{
    PairChoice pc;
    for (size_t a = 0; a < z.size(); a++)
        for (int b : cx.partners[a])
            if (z[a] != z[b] && z[a] != e && z[b] != e) {
                pc.pairs.push_back({static_cast<int>(a), b});
                pc.w.push_back(std::exp(tilt * sim[a][b]));
                pc.total += pc.w.back();
            }
    return pc;
}

// A pair drawn from pc (one uniform); false when there is none.
bool drawPair(const PairChoice& pc, gsl_rng* r, int& a, int& b)
{
    if (pc.pairs.empty()) return false;
    const double u = gsl_rng_uniform(r) * pc.total;
    size_t t = 0;
    double c = 0;
    for (; t + 1 < pc.pairs.size(); t++) {
        c += pc.w[t];
        if (u < c) break;
    }
    a = pc.pairs[t].first;
    b = pc.pairs[t].second;
    return true;
}

// log of pair (a, b)'s probability in pc; -inf when pc does not hold it.
double logPairProbability(const PairChoice& pc, int a, int b)
{
    for (size_t t = 0; t < pc.pairs.size(); t++)
        if (pc.pairs[t] == std::make_pair(a, b)) return std::log(pc.w[t] / pc.total);
    return -INFINITY;
}

}  // namespace

bool drawExchangePairs(const Context& cx, const Mat<double>& sim, const std::vector<int>& z, gsl_rng* r, int& i,
                       int& j, int& k, int& l, double tilt)
{
    if (!drawPair(splitPairs(cx, sim, z, tilt), r, i, j)) return false;
    return drawPair(mergePairs(cx, sim, z, z[i], tilt), r, k, l);
}

double logExchangePairs(const Context& cx, const Mat<double>& sim, const std::vector<int>& z, int i, int j, int k,
                        int l, double tilt)
{
    return logPairProbability(splitPairs(cx, sim, z, tilt), i, j) +
           logPairProbability(mergePairs(cx, sim, z, z[i], tilt), k, l);
}

void proposeExchange(const Context& cx, MODEL& model, const DATA& data, int i, int j, int k, int l,
                     const std::vector<int>& launchSplit, const std::vector<int>& launchMerge, gsl_rng* r,
                     Proposal& p, const MODEL* to)
{
    Work w(cx, model, data);
    const int e = model.dp.z[i], c = model.dp.z[k], d = model.dp.z[l];
    const std::vector<int> E = baitsOf(model.dp.z, e);
    std::vector<int> S = baitsOf(model.dp.z, c), D = baitsOf(model.dp.z, d);
    S.insert(S.end(), D.begin(), D.end());
    std::sort(S.begin(), S.end());
    // Back: the scan of S from its launch replayed to the clusters c and d as
    // they are, their rows, and e's row under all of E.
    double qC, qD;
    const double pBack = scanBack(w, S, k, l, c, d, launchMerge, qC, qD);
    std::vector<int> dummy;
    Side wholeE;
    buildSide(w, E, wholeE, SideLse::kTermsOnly);
    const double qE = rowDensity(w, wholeE, nullptr, dummy, model.hdp.y[e]);
    // Forth: S merged at c with a new row, then E scanned from its launch into
    // e and the freed d, with new rows.
    p.labels = {c, e, d};
    p.rows.assign(3, {});
    Side wholeS;
    buildSide(w, S, wholeS, SideLse::kTermsOnly);
    const double qS = rowDensity(w, wholeS, r, p.rows[0], to ? to->hdp.y[c] : nullptr);
    Scan forth;
    initScan(cx, model, data, E, i, j, e, d, forth);
    for (int b : S) forth.z[b] = c;
    std::vector<int> target;
    if (to)
        for (int b : E) target.push_back(to->dp.z[b] == d ? 1 : 0);
    double pForth = finalScan(w, forth, launchSplit, r, to ? &target : nullptr);
    if (to && forth.side != target) pForth = -INFINITY;
    const double qE1 = rowDensity(w, forth.sd[0], r, p.rows[1], to ? to->hdp.y[e] : nullptr);
    const double qE2 = rowDensity(w, forth.sd[1], r, p.rows[2], to ? to->hdp.y[d] : nullptr);
    p.z = forth.z;
    p.logPost = logPostWith(cx, model, data, p);
    const double Fnew = logPz(model, p.z, data.nbait) + p.logPost + pBack + qC + qD + qE;
    const double Fnow = logPz(model, model.dp.z, data.nbait) + model.logPost + pForth + qE1 + qE2 + qS;
    p.logRatio = Fnew - Fnow;
}

}  // namespace mixing

void exchangeMove(MODEL& model, const DATA& data, gsl_rng* r, MixingStats& stats, int launchScans, MixingCache* keep,
                  double tilt, const Temper* temper)
{
    using namespace mixing;
    if (!emptyClusters(model, model.dp.z, data.nbait).empty()) return;
    Context cx(model, data);
    Mat<double> own;
    const Mat<double>& sim = similarities(cx, data, keep, own);
    int i, j, k, l;
    if (!drawExchangePairs(cx, sim, model.dp.z, r, i, j, k, l, tilt)) return;
    const int e = model.dp.z[i], c = model.dp.z[k], d = model.dp.z[l];
    const std::vector<int> E = baitsOf(model.dp.z, e);
    std::vector<int> S = baitsOf(model.dp.z, c), D = baitsOf(model.dp.z, d);
    S.insert(S.end(), D.begin(), D.end());
    std::sort(S.begin(), S.end());
    const std::vector<int> launchSplit = makeLaunch(cx, model, data, sim, E, i, j, e, d, r, launchScans);
    const std::vector<int> launchMerge = makeLaunch(cx, model, data, sim, S, k, l, c, d, r, launchScans);
    Proposal p;
    proposeExchange(cx, model, data, i, j, k, l, launchSplit, launchMerge, r, p);
    // The reverse picks (k, l) to split and (i, j) to merge.
    p.logRatio +=
        logExchangePairs(cx, sim, p.z, k, l, i, j, tilt) - logExchangePairs(cx, sim, model.dp.z, i, j, k, l, tilt);
    if (temper) p.logRatio += temperedChange(*temper, cx, model, data, p.z);
    stats.exchangeTried++;
    stats.exchangeAccepted += acceptProposal(model, data, r, p);
}
