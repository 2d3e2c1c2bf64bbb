// The tempered family's energy and its steps (T1, T2, T4 of
// docs/sampler-tempering.md): U, the change of U a move of bait clusters
// makes, the prey level at a tempered rung, and the sweep of the hottest
// rung.
#include <algorithm>
#include <cmath>

#include <gsl/gsl_randist.h>

#include "bait_scan.h"
#include "numerics.h"
#include "prey_level.h"
#include "tempering.h"

namespace {

// The number of baits in each bait cluster of the state.
std::vector<double> clusterSizes(const MODEL& model, const DATA& data)
{
    std::vector<double> size(model.nb, 0.0);
    for (int b = 0; b < data.nbait; b++) size[model.dp.z[b]] += 1;
    return size;
}

// log sum_l exp(n lp[l] + E[l]) of one row as lseRows forms it.
double rowLse(const double* E, const double* lp, double n, int np)
{
    double out;
    mixing::lseRows(E, nullptr, 1, lp, n, 1, np, &out);
    return out;
}

// The clusters of z that z* does not have and those of z* that z does not
// (a cluster both have adds the same to both sums of U: they cancel), with
// their summed terms (sumTermsOf). U is the sum of the first ones' log M
// less the second ones'.
struct Evidence {
    std::vector<std::vector<int>> sets;     // their baits, increasing: z's in label order, then z*'s
    std::vector<double> sign;               // 1 for z's, -1 for z*'s
    std::vector<std::vector<double>> E;     // summed terms of each (nprey x np)

    Evidence(const mixing::Context& cx, const MODEL& model, const DATA& data, const std::vector<int>& ref)
    {
        const std::vector<int>* groupings[2] = {&model.dp.z, &ref};
        std::vector<std::vector<int>> members[2];
        for (int side = 0; side < 2; side++) {
            members[side].resize(model.nb);
            for (int j = 0; j < data.nbait; j++) members[side][(*groupings[side])[j]].push_back(j);
        }
        for (int side = 0; side < 2; side++) {
            std::vector<std::vector<int>> other;
            for (const std::vector<int>& m : members[1 - side])
                if (!m.empty()) other.push_back(m);
            for (const std::vector<int>& m : members[side])
                if (!m.empty() && std::find(other.begin(), other.end(), m) == other.end()) {
                    sets.push_back(m);
                    sign.push_back(side == 0 ? 1.0 : -1.0);
                }
        }
        E.resize(sets.size());
        std::vector<const std::vector<int>*> in;
        std::vector<std::vector<double>*> out;
        for (size_t c = 0; c < sets.size(); c++) {
            in.push_back(&sets[c]);
            out.push_back(&E[c]);
        }
        std::vector<double> scratch(model.np);
        if (!sets.empty()) mixing::sumTermsOf(cx, data, in, model.np, out, scratch);
    }
    // Prey i's share of U under log weights q (np).
    double share(int i, const double* q, int np) const
    {
        double u = 0;
        for (size_t c = 0; c < sets.size(); c++)
            u += sign[c] * rowLse(E[c].data() + static_cast<size_t>(i) * np, q, static_cast<double>(sets[c].size()), np);
        return u;
    }
};

}  // namespace

double temperedEnergy(const mixing::Context& cx, const MODEL& model, const DATA& data, const std::vector<int>& ref)
{
    const Evidence ev(cx, model, data, ref);
    std::vector<double> lse(data.nprey);
    double u = 0;
    for (size_t c = 0; c < ev.sets.size(); c++) {
        mixing::lseRows(ev.E[c].data(), nullptr, 1, cx.logpi.v.data(), static_cast<double>(ev.sets[c].size()),
                        data.nprey, model.np, lse.data());
        double m = 0;
        for (int i = 0; i < data.nprey; i++) m += lse[i];
        u += ev.sign[c] * m;
    }
    return u;
}

double temperedChange(const Temper& t, const mixing::Context& cx, const MODEL& model, const DATA& data,
                      const std::vector<int>& zNew)
{
    using namespace mixing;
    Work w(cx, model, data);
    double change = 0;
    for (int k = 0; k < model.nb; k++) {
        const std::vector<int> before = baitsOf(model.dp.z, k), after = baitsOf(zNew, k);
        if (before == after) continue;
        for (const std::vector<int>* members : {&after, &before}) {
            if (members->empty()) continue;
            Side sd;
            buildSide(w, *members, sd, SideLse::kFast);
            change += members == &after ? sd.logM : -sd.logM;
        }
    }
    return (t.beta - 1) * change;
}

// ---------------------------------------------------------------------------
// The prey level at a tempered rung (T4)
// ---------------------------------------------------------------------------

namespace {

// Prey weights w (np) from their conditional given the baits n (np) at each
// label, as updateEtaPi draws them, and their logarithms lp; false when one
// is not finite (a weight that underflowed).
bool drawWeights(gsl_rng* r, const double* n, double gamma, int np, std::vector<double>& T, std::vector<double>& V,
                 std::vector<double>& lw, double* w, double* lp)
{
    tailCounts(n, np, T.data());
    breakSticks(r, n, T.data(), gamma, np, V.data(), lw.data(), nullptr);
    bool finite = true;
    for (int l = 0; l < np; l++) {
        w[l] = std::exp(lw[l]);
        lp[l] = std::log(w[l]);
        finite = finite && std::isfinite(lp[l]);
    }
    return finite;
}

// log of the density of weights w (np) under truncated stick-breaking with
// concentration gamma, per unit of the simplex: with tails t_l = w_l + ... +
// w_{np-1} (summed from the end), sum_{l<np-1} (gamma - 1)(log t_{l+1} - log
// t_l) - log t_l, constants dropped.
double logStickDensity(const double* w, int np, double gamma)
{
    std::vector<double> t(np + 1, 0.0);
    for (int l = np - 1; l >= 0; l--) t[l] = t[l + 1] + w[l];
    double s = 0;
    for (int l = 0; l + 1 < np; l++) s += (gamma - 1) * (std::log(t[l + 1]) - std::log(t[l])) - std::log(t[l]);
    return s;
}

}  // namespace

void temperedWeights(MODEL& model, const DATA& data, gsl_rng* r, const Temper& t, TemperedStats& stats)
{
    const int np = model.np, nb = model.nb;
    const double b = t.beta;
    const mixing::Context cx(model, data);
    const Evidence ev(cx, model, data, *t.ref);
    const std::vector<double> size = clusterSizes(model, data);
    std::vector<double> n(np), T(np), V(np), lw(np), w(np), lp(np);
    for (int i = 0; i < data.nprey; i++) {
        std::fill(n.begin(), n.end(), 0.0);
        for (int k = 0; k < nb; k++)
            if (size[k] > 0) n[model.hdp.y[k][i]] += size[k];
        // The model's conditional given the prey's assignments.
        const bool finite = drawWeights(r, n.data(), model.hdp.gamma, np, T, V, lw, w.data(), lp.data());
        const double u = ranUniform(r);
        stats.weightsTried++;
        if (!finite) continue;
        if (!ev.sets.empty() && !(std::log(u) < (b - 1) * (ev.share(i, lp.data(), np) - ev.share(i, cx.logpi[i], np))))
            continue;
        std::copy(w.begin(), w.end(), model.hdp.pi[i]);
        stats.weightsAccepted++;
    }
    // logPost is stale, as updateEtaPi leaves it: updateY, next, sums it afresh.
}

void temperedEntryDraws(MODEL& model, const DATA& data, gsl_rng* r, const Temper& t, TemperedStats& stats,
                        MixingCache* keep)
{
    using namespace mixing;
    const int np = model.np;
    const double b = t.beta;
    const Context cx(model, data);
    const Evidence ev(cx, model, data, *t.ref);
    const PreyRelabelTables tab(model, data);
    const PreyRelabelTables::Occupied oc(model, data);
    std::vector<std::vector<int>> own;
    if (!keep) own = baitsWithCounts(data);
    if (keep && !keep->haveCountBaits) {
        keep->countBaits = baitsWithCounts(data);
        keep->haveCountBaits = true;
    }
    const std::vector<std::vector<int>>& countBaits = keep ? keep->countBaits : own;
    std::vector<int> slot(model.nb, -1), n(np), T(np + 1), entries;
    for (size_t c = 0; c < oc.label.size(); c++) slot[oc.label[c]] = static_cast<int>(c);
    std::vector<char> seen(oc.label.size());
    std::vector<double> Ei(np), scratch(np), lw(np), w(np), pre(np + 1), suf(np + 1), nd(np), Td(np), V(np), pw(np),
        lp(np), now(np);
    for (int i = 0; i < data.nprey; i++) {
        // The entries with a count other than 0, one of them drawn with pi_i
        // summed out (12), then pi_i from its conditional: the pair moves
        // together, tested by the change of (b - 1) U.
        std::fill(seen.begin(), seen.end(), 0);
        entries.clear();
        for (int j : countBaits[i])
            if (!seen[slot[model.dp.z[j]]]) {
                seen[slot[model.dp.z[j]]] = 1;
                entries.push_back(slot[model.dp.z[j]]);
            }
        if (entries.empty()) continue;
        std::sort(entries.begin(), entries.end());
        double share = 0;
        bool haveShare = false;
        for (size_t draw = 0; draw < entries.size(); draw++) {
            const int c = entries[gsl_rng_uniform_int(r, entries.size())];
            const int nk = oc.baits[c];
            int& y = model.hdp.y[oc.label[c]][i];
            const int old = y;
            tab.counts(oc, model, i, n.data());
            n[old] -= nk;
            std::fill(Ei.begin(), Ei.end(), 0.0);
            forEachCount(oc, data, c, i,
                         [&](int, int ip) { addRow(Ei.data(), countRow(cx.g, data, ip, i, scratch.data()), np); });
            entryLogWeights(tab, n.data(), nk, Ei.data(), np, T.data(), pre.data(), suf.data(), lw.data());
            const int to = ranMultinomLog(r, lw.data(), np, w.data());
            n[to] += nk;
            for (int l = 0; l < np; l++) nd[l] = n[l];
            const bool finite = drawWeights(r, nd.data(), model.hdp.gamma, np, Td, V, lw, pw.data(), lp.data());
            const double u = ranUniform(r);
            stats.entriesTried++;
            if (!finite) continue;
            double next = 0;
            if (!ev.sets.empty()) {
                // The prey's share under its present weights, formed once until they change.
                if (!haveShare) {
                    for (int l = 0; l < np; l++) now[l] = std::log(model.hdp.pi[i][l]);
                    share = ev.share(i, now.data(), np);
                    haveShare = true;
                }
                next = ev.share(i, lp.data(), np);
                if (!(std::log(u) < (b - 1) * (next - share))) continue;
            }
            share = next;
            y = to;
            std::copy(pw.begin(), pw.end(), model.hdp.pi[i]);
            stats.entriesAccepted++;
        }
    }
    // logPost is stale, as updateEtaPi leaves it: updateY, next, sums it afresh.
}

void temperedRelabels(MODEL& model, const DATA& data, gsl_rng* r, const Temper& t, TemperedStats& stats)
{
    using namespace mixing;
    const int np = model.np;
    if (np < 2) return;
    const double b = t.beta, gamma = model.hdp.gamma;
    const Context cx(model, data);
    const Evidence ev(cx, model, data, *t.ref);
    const PreyRelabelTables::Occupied oc(model, data);
    std::vector<char> present(np);
    std::vector<int> labels;
    std::vector<double> w(np), lp(np), scratch(np);
    for (int i = 0; i < data.nprey; i++) {
        std::fill(present.begin(), present.end(), 0);
        for (int k : oc.label) present[model.hdp.y[k][i]] = 1;
        labels.clear();
        for (int l = 0; l < np; l++)
            if (present[l]) labels.push_back(l);
        const int l = labels[gsl_rng_uniform_int(r, labels.size())];
        int m = static_cast<int>(gsl_rng_uniform_int(r, np - 1));
        if (m >= l) m++;
        const double u = ranUniform(r);
        // The Gaussian terms of the entries at l or m; their log weights do not change.
        double dE = 0;
        for (size_t c = 0; c < oc.label.size(); c++) {
            const int y = model.hdp.y[oc.label[c]][i];
            if (y != l && y != m) continue;
            const int to = y == l ? m : l;
            forEachCount(oc, data, static_cast<int>(c), i, [&](int code, int ip) {
                dE += countTermAt(cx.g, data, code, ip, i, to) - countTermAt(cx.g, data, code, ip, i, y);
            });
        }
        std::copy(model.hdp.pi[i], model.hdp.pi[i] + np, w.begin());
        std::swap(w[l], w[m]);
        double ratio = dE + logStickDensity(w.data(), np, gamma) - logStickDensity(model.hdp.pi[i], np, gamma);
        if (!ev.sets.empty()) {
            std::copy(cx.logpi[i], cx.logpi[i] + np, lp.begin());
            std::swap(lp[l], lp[m]);
            ratio += (b - 1) * (ev.share(i, lp.data(), np) - ev.share(i, cx.logpi[i], np));
        }
        stats.relabelsTried++;
        if (!(std::log(u) < ratio)) continue;
        for (int k : oc.label) {
            int& y = model.hdp.y[k][i];
            if (y == l || y == m) y = y == l ? m : l;
        }
        std::copy(w.begin(), w.end(), model.hdp.pi[i]);
        stats.relabelsAccepted++;
    }
    // logPost is stale, as updateEtaPi leaves it: updateY, next, sums it afresh.
}

void temperedLabelSwaps(MODEL& model, const DATA& data, gsl_rng* r, TemperedStats& stats)
{
    const int np = model.np, nprey = data.nprey;
    const double gamma = model.hdp.gamma;
    std::vector<double> tail(np + 1);
    for (int l = 0; l + 1 < np; l++) {
        // Of the stick-breaking density's tails only t_{l+1} changes, from
        // w_{l+1} + t_{l+2} to w_l + t_{l+2}: the terms l and l + 1 (the
        // latter only below np - 1).
        double change = 0;
        for (int i = 0; i < nprey; i++) {
            const double* w = model.hdp.pi[i];
            double after = 0;
            for (int q = np - 1; q >= l + 2; q--) after += w[q];
            const double tl = w[l] + w[l + 1] + after, now = w[l + 1] + after, then = w[l] + after;
            auto terms = [&](double t1) {
                double x = (gamma - 1) * (std::log(t1) - std::log(tl));
                if (l + 2 < np) x += (gamma - 1) * (std::log(after) - std::log(t1)) - std::log(t1);
                return x;
            };
            change += terms(then) - terms(now);
        }
        stats.swapsTried++;
        if (!(std::log(ranUniform(r)) < change)) continue;
        for (int i = 0; i < nprey; i++) std::swap(model.hdp.pi[i][l], model.hdp.pi[i][l + 1]);
        mixing::exchangeLabels(model, data, l, l + 1);
        stats.swapsAccepted++;
    }
    // logPost is stale, as updateEtaPi leaves it: updateY, next, sums it afresh.
}

namespace {

// log(exp(lse) - exp(from) + exp(to)): a sum of exponentials with one term
// changed; NaN when the term taken out is more than half of it (the
// difference would lose its digits: the caller sums the row afresh).
double lseSwap(double lse, double from, double to)
{
    const double a = std::exp(from - lse);
    if (!(a <= 0.5)) return NAN;
    const double rest = lse + std::log1p(-a);
    const double top = std::max(rest, to), low = std::min(rest, to);
    return top + std::log1p(std::exp(low - top));
}

}  // namespace

void temperedGaussians(MODEL& model, const DATA& data, gsl_rng* r, const Temper& t, TemperedStats& stats)
{
    const int np = model.np, nprey = data.nprey;
    const double b = t.beta;
    mixing::Context cx(model, data);
    // The clusters of U, each with its log-sum-exp per prey kept current.
    Evidence ev(cx, model, data, *t.ref);
    const size_t nset = ev.sets.size();
    std::vector<std::vector<double>> lse(nset, std::vector<double>(nprey)), lseNew = lse, column = lse;
    for (size_t c = 0; c < nset; c++)
        mixing::lseRows(ev.E[c].data(), nullptr, 1, cx.logpi.v.data(), static_cast<double>(ev.sets[c].size()), nprey,
                        np, lse[c].data());
    std::vector<int> baits;                  // the baits of U's clusters, increasing
    for (const std::vector<int>& set : ev.sets) baits.insert(baits.end(), set.begin(), set.end());
    std::sort(baits.begin(), baits.end());
    baits.erase(std::unique(baits.begin(), baits.end()), baits.end());
    const mixing::GaussianSums s = mixing::gaussianSums(model, data);
    GAUSS g = cx.g;                          // the proposal's Gaussians
    std::vector<double> newTerm(data.nbait), E(np);
    for (int l = 0; l < np; l++)
        for (int step = 0; step < 2; step++) {
            const double mu = model.hdp.omega[l][0], v = model.hdp.omega[l][1];
            double mu2 = mu, v2 = v;
            if (s.n[l] == 0) {
                // Out of use: the prior cut at minvar, the mean in the first step, the variance in the second.
                if (step == 0)
                    mu2 = model.lambda + gsl_ran_gaussian_ziggurat(r, std::sqrt(model.nu));
                else
                    v2 = 1 / gsl_ran_gamma(r, model.a, 1 / model.b);
            } else if (step == 0) {
                const double prec = 1 / model.nu + s.n[l] / v;
                const double mean = (model.lambda / model.nu + s.s1[l] / v) / prec;
                mu2 = mean + gsl_ran_gaussian_ziggurat(r, std::sqrt(1 / prec));
            } else {
                const double ss = std::max(0.0, s.s2[l] - 2 * mu * s.s1[l] + s.n[l] * mu * mu);
                v2 = 1 / gsl_ran_gamma(r, model.a + s.n[l] / 2, 1 / (model.b + ss / 2));
            }
            const double u = ranUniform(r);
            stats.gaussiansTried++;
            if (!(v2 >= model.minvar) || !std::isfinite(v2) || !std::isfinite(mu2)) continue;
            double change = 0;
            if (nset > 0) {
                setGauss(g, data, l, mu2, v2);
                for (int i = 0; i < nprey; i++) {
                    const double lpl = cx.logpi[i][l];
                    const int* codes = data.dCodeByPrey[i];
                    // Each bait's terms of prey cluster l under the proposal, its IPs from 0.
                    for (int j : baits) {
                        double own = 0;
                        for (int q = 0, nip = data.n_b2ip[j]; q < nip; q++)
                            own += countTermAt(g, data, codes[data.ipStart[j] + q], data.b2ip[j][q], i, l);
                        newTerm[j] = own;
                    }
                    for (size_t c = 0; c < nset; c++) {
                        // The column in the order of sumTermsOf: the baits' sums added in order.
                        double col = 0;
                        for (int j : ev.sets[c]) col += newTerm[j];
                        column[c][i] = col;
                        const double n = static_cast<double>(ev.sets[c].size());
                        const double* Ei = ev.E[c].data() + static_cast<size_t>(i) * np;
                        double& out = lseNew[c][i];
                        out = lseSwap(lse[c][i], n * lpl + Ei[l], n * lpl + col);
                        if (std::isnan(out)) {
                            std::copy(Ei, Ei + np, E.begin());
                            E[l] = col;
                            out = rowLse(E.data(), cx.logpi[i], n, np);
                        }
                        change += ev.sign[c] * (out - lse[c][i]);
                    }
                }
            }
            if (!(std::log(u) < (b - 1) * change)) {
                setGauss(g, data, l, mu, v);
                continue;
            }
            model.hdp.omega[l][0] = mu2;
            model.hdp.omega[l][1] = v2;
            setGauss(cx.g, data, l, mu2, v2);
            setGauss(g, data, l, mu2, v2);
            for (size_t c = 0; c < nset; c++) {
                lse[c].swap(lseNew[c]);
                for (int i = 0; i < nprey; i++) ev.E[c][static_cast<size_t>(i) * np + l] = column[c][i];
            }
            stats.gaussiansAccepted++;
        }
    // logPost is stale, as updateEtaPi leaves it: updateY, next, sums it afresh.
}

void hotSweep(MODEL& model, MODEL& scratch, const DATA& data, gsl_rng* r, const std::vector<int>& ref,
              MixingStats& stats, MixingCache* keep)
{
    // pi and omega from the model given z*: the rows of z*'s clusters drawn
    // from their conditional, then the cold rung's prey-level moves, which
    // keep the model's distribution given the grouping; the rows dropped.
    scratch.dp = model.dp;
    scratch.dp.z = ref;
    scratch.hdp = model.hdp;
    scratch.logPost = logPostFresh(scratch, data);
    if (updateY(scratch, data, r)) logOf(model).put("preyClusterHDP -- Y\n");
    preyRelabels(scratch, data, r, stats, kPreySplitMerges, kGaussianDraws, kEntryDraws, keep);
    preyClusteringHDP(scratch, data, r);
    preyClusteringHDP(scratch, data, r);
    model.hdp.pi.v.swap(scratch.hdp.pi.v);
    model.hdp.omega.v.swap(scratch.hdp.omega.v);
    model.hdp.eta.swap(scratch.hdp.eta);
    // beta from its prior, each bait's cluster from beta, the rows given all.
    const int nb = model.nb;
    std::vector<double> zero(nb, 0.0), V(nb), lw(nb);
    breakSticks(r, zero.data(), zero.data(), model.dp.alpha, nb, V.data(), lw.data(), nullptr);
    for (int k = 0; k < nb; k++) model.dp.beta[k] = std::exp(lw[k]);
    const double total = vec_sum(model.dp.beta.data(), nb);
    for (int j = 0; j < data.nbait; j++) model.dp.z[j] = ranMultinomOf(r, model.dp.beta.data(), nb, total);
    model.logPost = logPostFresh(model, data);
    if (updateY(model, data, r)) logOf(model).put("preyClusterHDP -- Y\n");
}
