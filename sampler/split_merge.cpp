// Split-merge moves of bait clusters: a split into a cluster without baits,
// a merge of two clusters, and a reallocation of two clusters' baits.
#include <algorithm>
#include <cmath>

#include "bait_scan.h"
#include "mixing.h"
#include "tempering.h"

namespace mixing {

// Proposes new groupings of the baits of one or two clusters and accepts or rejects them by a
// Metropolis-Hastings ratio. splitMergeMove draws two baits i and j, and whether they share a
// cluster decides between a split and a merge or reallocation. It then draws a launch grouping,
// from which the proposal functions scan. Each of these fills a Proposal with the new grouping,
// its rows and logRatio; the model's grouping changes, if at all, through acceptProposal at the
// end.
void proposeSplit(const Context& cx, MODEL& model, const DATA& data, int i, int j, int b,
                  const std::vector<int>& launch, gsl_rng* r, Proposal& p, const MODEL* to)
{
    Work w(cx, model, data);
    const int a = model.dp.z[i];
    const std::vector<int> S = baitsOf(model.dp.z, a);
    const double em = static_cast<double>(emptyClusters(model, model.dp.z, data.nbait).size());
    double qA, qB;
    const double pScan = scanForth(w, S, i, j, a, b, launch, r, to, p, qA, qB);
    Side whole;
    buildSide(w, S, whole, SideLse::kTermsOnly);
    std::vector<int> dummy;
    // The way back is a merge that would have to draw the present row of a, so that row is scored
    // under the undivided cluster; no generator is passed and dummy is not used afterwards.
    const double qS = rowDensity(w, whole, nullptr, dummy, model.hdp.y[a]);
    // Has to follow scanForth, which fills the proposal that is evaluated here.
    p.logPost = logPostWith(cx, model, data, p);
    // Fs belongs to the split state and Fm to the merged one, each with the log probability of the
    // step that leaves it. kMergeShare enters because the way back must choose a merge over a
    // reallocation.
    const double Fs = logPz(model, p.z, data.nbait) + p.logPost + qS + std::log(kMergeShare);
    // b was one of em empty clusters: with em = 4 its probability is 1/4, and subtracting Fm adds
    // log 4, about 1.39, to the ratio.
    const double Fm = logPz(model, model.dp.z, data.nbait) + model.logPost - std::log(em) + pScan + qA + qB;
    p.logRatio = Fs - Fm;
}

void proposeMerge(const Context& cx, MODEL& model, const DATA& data, int i, int j, const std::vector<int>& launch,
                  gsl_rng* r, Proposal& p, const MODEL* to)
{
    Work w(cx, model, data);
    const int a = model.dp.z[i], b = model.dp.z[j];
    std::vector<int> S = baitsOf(model.dp.z, a), B = baitsOf(model.dp.z, b);
    S.insert(S.end(), B.begin(), B.end());
    std::sort(S.begin(), S.end());
    // The merge leaves b without baits, so a split back would choose among one more empty cluster
    // than there are now: 3 now means 4 then.
    const double em = static_cast<double>(emptyClusters(model, model.dp.z, data.nbait).size()) + 1;
    // A bait that no scan moves and that sits on the other side: no split gives (A, B).
    double qA, qB;
    const double pScan = scanBack(w, S, i, j, a, b, launch, qA, qB);
    p.z = model.dp.z;
    // S holds the baits of both clusters, so b ends up empty and a is the one label that needs a
    // new row.
    for (int k : S) p.z[k] = a;
    p.labels = {a};
    p.rows.assign(1, {});
    Side whole;
    buildSide(w, S, whole, SideLse::kTermsOnly);
    const double qS = rowDensity(w, whole, r, p.rows[0], to ? to->hdp.y[a] : nullptr);
    p.logPost = logPostWith(cx, model, data, p);
    const double Fs = logPz(model, model.dp.z, data.nbait) + model.logPost + qS + std::log(kMergeShare);
    const double Fm = logPz(model, p.z, data.nbait) + p.logPost - std::log(em) + pScan + qA + qB;
    // The signs are those of proposeSplit turned round, since here the merged state is the new
    // one.
    p.logRatio = Fm - Fs;
}

void proposeReallocation(const Context& cx, MODEL& model, const DATA& data, int i, int j,
                         const std::vector<int>& launch, gsl_rng* r, Proposal& p, const MODEL* to)
{
    Work w(cx, model, data);
    const int a = model.dp.z[i], b = model.dp.z[j];
    std::vector<int> S = baitsOf(model.dp.z, a), B = baitsOf(model.dp.z, b);
    S.insert(S.end(), B.begin(), B.end());
    // Sorting makes the order of the baits independent of the side each is on; both scans below
    // walk this same list.
    std::sort(S.begin(), S.end());
    // Back: the scan from the launch to the sides as they are, and their rows.
    double qA, qB;
    const double pBack = scanBack(w, S, i, j, a, b, launch, qA, qB);
    // Forth: the scan drawn (or made towards `to`), and new rows.
    double qA2, qB2;
    const double pForth = scanForth(w, S, i, j, a, b, launch, r, to, p, qA2, qB2);
    p.logPost = logPostWith(cx, model, data, p);
    // No em or kMergeShare here: no empty cluster is picked, and a reallocation is chosen with the
    // same share in both directions, so it cancels.
    const double Fnew = logPz(model, p.z, data.nbait) + p.logPost + pBack + qA + qB;
    const double Fnow = logPz(model, model.dp.z, data.nbait) + model.logPost + pForth + qA2 + qB2;
    p.logRatio = Fnew - Fnow;
}

}  // namespace mixing

void splitMergeMove(MODEL& model, const DATA& data, gsl_rng* r, MixingStats& stats, int launchScans,
                    MixingCache* keep, const Temper* temper)
{
    using namespace mixing;
    Context cx(model, data);
    Mat<double> own;
    const Mat<double>& sim = similarities(cx, data, keep, own);
    std::vector<int> eligible;
    for (int b = 0; b < data.nbait; b++)
        if (!cx.partners[b].empty()) eligible.push_back(b);
    // gsl_rng_uniform_int needs a range above zero. The filter on partners also guarantees that
    // for the draw of j.
    if (eligible.empty()) return;
    const int i = eligible[gsl_rng_uniform_int(r, eligible.size())];
    const int j = cx.partners[i][gsl_rng_uniform_int(r, cx.partners[i].size())];
    const int a = model.dp.z[i];
    Proposal p;
    bool split = model.dp.z[j] == a;
    if (split) {
        const std::vector<int> empty = emptyClusters(model, model.dp.z, data.nbait);
        // With no empty cluster to split into, the state stays as it is and no try is counted.
        if (empty.empty()) return;
        const int b = empty[gsl_rng_uniform_int(r, empty.size())];
        std::vector<int> S = baitsOf(model.dp.z, a);
        // The launch is fixed before the proposal, and the scans forth and back both start from
        // it, so the chance of drawing it does not enter the ratio.
        std::vector<int> launch = makeLaunch(cx, model, data, sim, S, i, j, a, b, r, launchScans);
        proposeSplit(cx, model, data, i, j, b, launch, r, p);
        stats.splitTried++;
    }
    // The uniform is drawn only when i and j lie in different clusters; a split uses none here.
    const bool merge = !split && gsl_rng_uniform(r) < kMergeShare;
    if (!split) {
        const int b = model.dp.z[j];
        std::vector<int> S = baitsOf(model.dp.z, a), B = baitsOf(model.dp.z, b);
        S.insert(S.end(), B.begin(), B.end());
        std::sort(S.begin(), S.end());
        std::vector<int> launch = makeLaunch(cx, model, data, sim, S, i, j, a, b, r, launchScans);
        if (merge)
            proposeMerge(cx, model, data, i, j, launch, r, p);
        else
            proposeReallocation(cx, model, data, i, j, launch, r, p);
        (merge ? stats.mergeTried : stats.reallocTried)++;
    }
    // The proposals compute the ratio for the plain posterior; a tempered rung adds its correction
    // before the decision is made.
    if (temper) p.logRatio += temperedChange(*temper, cx, model, data, p.z);
    if (!acceptProposal(model, data, r, p)) return;
    (split ? stats.splitAccepted : merge ? stats.mergeAccepted : stats.reallocAccepted)++;
}
