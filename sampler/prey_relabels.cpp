// Prey relabels and adjacent label swaps with pi summed out, and the pass of
// the prey-level moves they open (label swaps, relabels, entry draws, splits
// and merges of prey clusters, draws of the Gaussians, then pi afresh).
#include <algorithm>
#include <cmath>

#include <gsl/gsl_cdf.h>
#include <gsl/gsl_sf_gamma.h>

#include "mixing.h"
#include "prey_level.h"

namespace mixing {

PreyRelabelTables::PreyRelabelTables(const MODEL& model, const DATA& data)
{
    // Counts of baits are whole numbers 0 .. nbait.
    lnFact.resize(data.nbait + 1);
    lnTail.resize(data.nbait + 1);
    lnTop.resize(data.nbait + 1);
    for (int t = 0; t <= data.nbait; t++) {
        lnFact[t] = gsl_sf_lngamma(1.0 + t);
        lnTail[t] = gsl_sf_lngamma(model.hdp.gamma + t);
        lnTop[t] = gsl_sf_lngamma(1.0 + model.hdp.gamma + t);
    }
    // 1 / v ~ Gamma(a, scale 1 / b): v >= minvar when 1 / v <= 1 / minvar.
    if (model.minvar > 0) logFloorMass = std::log(gsl_cdf_gamma_P(1 / model.minvar, model.a, 1 / model.b));
}

double PreyRelabelTables::logWeights(const int* n, int np) const
{
    // T_{l+1} from the top down; the terms are added in increasing l.
    double s = 0;
    int below = 0;
    for (int l = np - 1; l > 0; l--) below += n[l];
    int tail = below;
    for (int l = 0; l < np - 1; l++) {
        const int T = tail;                 // T_{l+1}
        s += lnFact[n[l]] + lnTail[T] - lnTop[n[l] + T];
        tail -= n[l + 1];
    }
    return s;
}

PreyRelabelTables::Occupied::Occupied(const MODEL& model, const DATA& data)
{
    std::vector<int> size(model.nb, 0);
    for (int b = 0; b < data.nbait; b++) size[model.dp.z[b]]++;
    for (int k = 0; k < model.nb; k++) {
        if (!size[k]) continue;
        label.push_back(k);
        baits.push_back(size[k]);
        baitList.emplace_back();
        for (int b = 0; b < data.nbait; b++)
            if (model.dp.z[b] == k) baitList.back().push_back(b);
    }
}

void PreyRelabelTables::counts(const Occupied& oc, const MODEL& model, int i, int* n) const
{
    std::fill(n, n + model.np, 0);
    for (size_t c = 0; c < oc.label.size(); c++) n[model.hdp.y[oc.label[c]][i]] += oc.baits[c];
}

double preyRelabelRatio(const GAUSS& g, const PreyRelabelTables& tab, const PreyRelabelTables::Occupied& oc,
                        const MODEL& model, const DATA& data, int i, int l, int m)
{
    const int np = model.np;
    std::vector<int> n(np);
    tab.counts(oc, model, i, n.data());
    double now = 0, then = 0;
    for (size_t c = 0; c < oc.label.size(); c++) {
        const int y = model.hdp.y[oc.label[c]][i];
        if (y != l && y != m) continue;
        const int to = y == l ? m : l;
        forEachCount(oc, data, c, i, [&](int u, int ip) {
            now += countTermAt(g, data, u, ip, i, y);
            then += countTermAt(g, data, u, ip, i, to);
        });
    }
    const double before = tab.logWeights(n.data(), np);
    std::swap(n[l], n[m]);
    const double after = tab.logWeights(n.data(), np);
    return (then - now) + (after - before);
}

void exchangeLabels(MODEL& model, const DATA& data, int l, int m)
{
    std::swap(model.hdp.omega[l][0], model.hdp.omega[m][0]);
    std::swap(model.hdp.omega[l][1], model.hdp.omega[m][1]);
    for (int k = 0; k < model.nb; k++)
        for (int i = 0; i < data.nprey; i++) {
            int& y = model.hdp.y[k][i];
            y = y == l ? m : y == m ? l : y;
        }
}

bool labelSwaps(const PreyRelabelTables& tab, const PreyRelabelTables::Occupied& oc, MODEL& model,
                const DATA& data, gsl_rng* r, MixingStats& stats)
{
    const int np = model.np, nprey = data.nprey;
    // n[i][l] and T[i][l] = n[i][l] + ... + n[i][np-1], kept through the swaps.
    std::vector<int> n(static_cast<size_t>(nprey) * np), T(static_cast<size_t>(nprey) * (np + 1), 0);
    for (int i = 0; i < nprey; i++) {
        int* ni = &n[static_cast<size_t>(i) * np];
        tab.counts(oc, model, i, ni);
        int* Ti = &T[static_cast<size_t>(i) * (np + 1)];
        for (int l = np - 1; l >= 0; l--) Ti[l] = ni[l] + Ti[l + 1];
    }
    std::vector<char> inUse(np, 0);
    for (size_t x = 0; x < n.size(); x++) inUse[x % np] |= n[x] > 0;
    bool changed = false;
    for (int l = 0; l + 1 < np; l++) {
        const double ratio = labelSwapRatio(tab, n.data(), T.data(), nprey, np, l);
        stats.swapTried++;
        if (!(std::log(gsl_rng_uniform(r)) < ratio)) continue;
        stats.swapAccepted++;
        // Two labels that no occupied cluster uses change no term of logPost.
        changed |= inUse[l] || inUse[l + 1];
        std::swap(inUse[l], inUse[l + 1]);
        exchangeLabels(model, data, l, l + 1);
        for (int i = 0; i < nprey; i++) {
            int* ni = &n[static_cast<size_t>(i) * np];
            std::swap(ni[l], ni[l + 1]);
            T[static_cast<size_t>(i) * (np + 1) + l + 1] = ni[l + 1] + T[static_cast<size_t>(i) * (np + 1) + l + 2];
        }
    }
    return changed;
}

double labelSwapRatio(const PreyRelabelTables& tab, const int* n, const int* T, int nprey, int np, int l)
{
    // Only the terms l and l + 1 of log W change (T_{l+1} is the one tail
    // that does; the last label has no term).
    auto term = [&](int nl, int tail, int top) { return tab.lnFact[nl] + tab.lnTail[tail] - tab.lnTop[top]; };
    double before = 0, after = 0;
    for (int i = 0; i < nprey; i++) {
        const int* ni = n + static_cast<size_t>(i) * np;
        const int* Ti = T + static_cast<size_t>(i) * (np + 1);
        const int a = ni[l], b = ni[l + 1], rest = Ti[l + 2];
        before += term(a, b + rest, Ti[l]);
        after += term(b, a + rest, Ti[l]);
        if (l + 1 < np - 1) {
            before += term(b, rest, b + rest);
            after += term(a, rest, a + rest);
        }
    }
    return after - before;
}

}  // namespace mixing

void preyRelabels(MODEL& model, const DATA& data, gsl_rng* r, MixingStats& stats, int splitMerges,
                  int gaussianDraws, int entryDraws, MixingCache* keep)
{
    using namespace mixing;
    const int np = model.np, nprey = data.nprey;
    if (np < 2) return;
    const PreyRelabelTables tab(model, data);
    const PreyRelabelTables::Occupied oc(model, data);
    std::vector<int> before(static_cast<size_t>(nprey) * np);
    for (int i = 0; i < nprey; i++) tab.counts(oc, model, i, &before[static_cast<size_t>(i) * np]);
    bool changed = labelSwaps(tab, oc, model, data, r, stats);
    GAUSS g;
    cacheGauss(model, data, g);
    std::vector<int> present;
    for (int i = 0; i < nprey; i++) {
        present.clear();
        for (int k : oc.label) present.push_back(model.hdp.y[k][i]);
        std::sort(present.begin(), present.end());
        present.erase(std::unique(present.begin(), present.end()), present.end());
        const int l = present[gsl_rng_uniform_int(r, present.size())];
        int m = static_cast<int>(gsl_rng_uniform_int(r, np - 1));
        if (m >= l) m++;
        const double ratio = preyRelabelRatio(g, tab, oc, model, data, i, l, m);
        stats.preyTried++;
        if (!(std::log(gsl_rng_uniform(r)) < ratio)) continue;
        for (int k : oc.label) {
            int& y = model.hdp.y[k][i];
            y = y == l ? m : y == m ? l : y;
        }
        stats.preyAccepted++;
        changed = true;
    }
    std::vector<std::vector<int>> ownCountBaits;
    if (entryDraws > 0 && (!keep || !keep->haveCountBaits)) {
        ownCountBaits = baitsWithCounts(data);
        if (keep) {
            keep->countBaits = std::move(ownCountBaits);
            keep->haveCountBaits = true;
        }
    }
    const std::vector<std::vector<int>>& countBaits = keep ? keep->countBaits : ownCountBaits;
    for (int t = 0; t < entryDraws; t++)
        changed |= mixing::entryDraws(g, tab, oc, model, data, countBaits, r, stats);
    for (int t = 0; t < splitMerges; t++) changed |= preySplitMerge(g, tab, oc, model, data, r, stats);
    bool moved = false;
    for (int t = 0; t < gaussianDraws; t++) moved |= drawGaussians(model, data, r);
    if (!changed) {
        if (moved) model.logPost = logPostFresh(model, data);
        return;
    }
    // pi_i afresh from its conditional for every prey whose counts changed,
    // in prey order; the others keep theirs (no test read pi). With a finite
    // positive gamma every fraction is finite; should one not be, breakSticks
    // has said so and that prey keeps its weights.
    std::vector<int> n(np);
    std::vector<double> nd(np), T(np), V(np), lw(np);
    for (int i = 0; i < nprey; i++) {
        tab.counts(oc, model, i, n.data());
        if (std::equal(n.begin(), n.end(), &before[static_cast<size_t>(i) * np])) continue;
        std::copy(n.begin(), n.end(), nd.begin());
        tailCounts(nd.data(), np, T.data());
        if (!breakSticks(r, nd.data(), T.data(), model.hdp.gamma, np, V.data(), lw.data(), &logOf(model))) continue;
        for (int t = 0; t < np; t++) model.hdp.pi[i][t] = std::exp(lw[t]);
    }
    model.logPost = logPostFresh(model, data);
}
