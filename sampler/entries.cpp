// Entry draws with pi summed out: the prey cluster of one prey in one bait
// cluster drawn from its conditional.
#include <algorithm>

#include "numerics.h"
#include "mixing.h"
#include "prey_level.h"

namespace mixing {

std::vector<std::vector<int>> baitsWithCounts(const DATA& data)
{
    std::vector<std::vector<int>> out(data.nprey);
    for (int i = 0; i < data.nprey; i++) {
        const int* codes = data.dCodeByPrey[i];
        for (int b = 0; b < data.nbait; b++) {
            const int* at = codes + data.ipStart[b];
            for (size_t t = 0; t < data.b2ip[b].size(); t++)
                if (at[t] != 0) {
                    out[i].push_back(b);
                    break;
                }
        }
    }
    return out;
}

void entryLogWeights(const PreyRelabelTables& tab, const int* n, int nk, const double* Ei, int np, int* T,
                     double* pre, double* suf, double* lw)
{
    T[np] = 0;
    for (int l = np - 1; l >= 0; l--) T[l] = T[l + 1] + n[l];
    // log W with the entry at p: the terms below p see a tail nk
    // larger, the term of p a count nk larger, those above p are as
    // without the entry (the last label has no term).
    auto term = [&](int l, int addN, int addT) {
        const int nl = n[l] + addN, tl = T[l + 1] + addT;
        return tab.lnFact[nl] + tab.lnTail[tl] - tab.lnTop[nl + tl];
    };
    pre[0] = 0;
    for (int l = 0; l < np - 1; l++) pre[l + 1] = pre[l] + term(l, 0, nk);
    suf[np] = suf[np - 1] = 0;
    for (int l = np - 2; l >= 0; l--) suf[l] = suf[l + 1] + term(l, 0, 0);
    for (int l = 0; l < np; l++) lw[l] = Ei[l] + pre[l] + (l < np - 1 ? term(l, nk, 0) : 0.0) + suf[l + 1];
}

bool entryDraws(const GAUSS& g, const PreyRelabelTables& tab, const PreyRelabelTables::Occupied& oc, MODEL& model,
                const DATA& data, const std::vector<std::vector<int>>& countBaits, gsl_rng* r, MixingStats& stats)
{
    const int np = model.np, nprey = data.nprey;
    std::vector<int> n(np), T(np + 1), slot(model.nb, -1);
    for (size_t c = 0; c < oc.label.size(); c++) slot[oc.label[c]] = static_cast<int>(c);
    std::vector<char> other(oc.label.size());
    std::vector<double> Ei(np), scratch(np), lw(np), w(np), pre(np + 1), suf(np + 1);
    bool changed = false;
    for (int i = 0; i < nprey; i++) {
        if (countBaits[i].empty()) continue;
        tab.counts(oc, model, i, n.data());
        std::fill(other.begin(), other.end(), 0);
        for (int b : countBaits[i]) other[slot[model.dp.z[b]]] = 1;
        for (size_t c = 0; c < oc.label.size(); c++) {
            if (!other[c]) continue;
            const int nk = oc.baits[c];
            int& y = model.hdp.y[oc.label[c]][i];
            const int old = y;
            n[old] -= nk;
            // E_k(i, l): the counts' terms, bait by bait, IP by IP, from 0.
            std::fill(Ei.begin(), Ei.end(), 0.0);
            forEachCount(oc, data, static_cast<int>(c), i,
                         [&](int, int ip) { addRow(Ei.data(), countRow(g, data, ip, i, scratch.data()), np); });
            entryLogWeights(tab, n.data(), nk, Ei.data(), np, T.data(), pre.data(), suf.data(), lw.data());
            const int to = ranMultinomLog(r, lw.data(), np, w.data());
            n[to] += nk;
            stats.entryTried++;
            if (to != old) {
                y = to;
                stats.entryMoved++;
                changed = true;
            }
        }
    }
    return changed;
}

}  // namespace mixing
