// One blocked Gibbs sweep and its five steps. Every draw comes from the one
// generator, in the order the steps are written here.
#include <cmath>
#include <cstdio>

#include <gsl/gsl_randist.h>
#include <gsl/gsl_sf_gamma.h>

#include "layergroup.h"

namespace {

const double kPi = 3.141592653589793;

double logPosterior(const MODEL& model, const DATA& data)
{
    double ll = loglik(model, data);
    return ll + logPrior(model, data);
}

// Truncated stick-breaking log weight of cluster k from stick fractions V:
// log(1 - V_0) + ... + log(1 - V_{k-1}) + log(V_k), summed from 0 in this order.
double stickLogWeight(const double* V, int k)
{
    double s = 0.0;
    for (int l = 0; l < k; l++) s += std::log(1 - V[l]);
    s += std::log(V[k]);
    return s;
}

}  // namespace

void blockedGibbs(MODEL& model, const DATA& data, gsl_rng* r)
{
    baitClusteringDP(model, data, r);
    preyClusteringHDP(model, data, r);
    preyClusteringHDP(model, data, r);
    model.logPost = logPosterior(model, data);
}

void baitClusteringDP(MODEL& model, const DATA& data, gsl_rng* r)
{
    if (updateBeta(model, data, r)) std::fputs("baitClusterDP -- beta\n", stderr);
    if (updateZ2(model, data, r)) std::fputs("baitClusterDP -- Z\n", stderr);
}

void preyClusteringHDP(MODEL& model, const DATA& data, gsl_rng* r)
{
    if (updateOmega(model, data, r)) std::fputs("preyClusterHDP -- Omega\n", stderr);
    if (updateEtaPi(model, data, r)) std::fputs("preyClusterHDP -- Eta or Pi\n", stderr);
    if (updateY(model, data, r)) std::fputs("preyClusterHDP -- Y\n", stderr);
}

// Bait cluster weights. On a non-finite log weight the previous weights stay,
// so beta always holds complete weights.
int updateBeta(MODEL& model, const DATA& data, gsl_rng* r)
{
    const int nb = model.nb;
    DP& dp = model.dp;
    std::vector<double> n(nb, 0.0), T(nb, 0.0), V(nb, 0.0), lw(nb, 0.0);
    for (int j = 0; j < data.nbait; j++) n[dp.z[j]] += 1;
    T[nb - 1] = n[nb - 1];
    for (int k = nb - 2; k >= 0; k--) T[k] = n[k] + T[k + 1];
    for (int k = 0; k < nb - 1; k++) V[k] = gsl_ran_beta(r, 1 + n[k], dp.alpha + T[k + 1]);
    V[nb - 1] = 1;
    for (int k = 0; k < nb; k++) {
        lw[k] = stickLogWeight(V.data(), k);
        if (checknum(lw[k])) return 1;
    }
    for (int k = 0; k < nb; k++) dp.beta[k] = std::exp(lw[k]);
    return 0;
}

int updateZ2(MODEL& model, const DATA& data, gsl_rng* r)
{
    const int nb = model.nb, nbait = data.nbait, nprey = data.nprey;
    DP& dp = model.dp;
    const HDP& hdp = model.hdp;
    std::vector<int> allowed(nb);
    std::vector<double> t(nb), w(nb);
    for (int i = 0; i < nbait; i++) {
        for (int k = 0; k < nb; k++) allowed[k] = 1;
        for (int j = 0; j < nbait; j++) allowed[dp.z[j]] = 0;
        for (int j = 0; j < data.ninter[i]; j++) allowed[dp.z[data.inter[i][j]]] = 1;
        bool any = false;
        for (int k = 0; k < nb; k++) any = any || allowed[k];

        if (any) {
            double S = model.logPost - loglikBait(model, data, i);
            const int* yi = hdp.y[dp.z[i]];
            for (int p = 0; p < nprey; p++) S -= std::log(hdp.pi[p][yi[p]]);
            for (int k = 0; k < nb; k++) t[k] = 0;
            if (loglikBaitSample(model, data, i, t.data(), allowed.data())) {
                std::fputs("Error in bait-loglikelihood\n", stderr);
                return 1;
            }
            for (int k = 0; k < nb; k++) {
                if (!allowed[k]) continue;
                const int* yk = hdp.y[k];
                for (int p = 0; p < nprey; p++) t[k] += std::log(hdp.pi[p][yk[p]]);
            }
            for (int k = 0; k < nb; k++) w[k] = t[k] + S;
            double M = vec_max_cond(w.data(), nb, allowed.data());
            for (int k = 0; k < nb; k++) w[k] -= M;
            for (int k = 0; k < nb; k++) w[k] += std::log(dp.beta[k]);
            for (int k = 0; k < nb; k++) w[k] = allowed[k] ? std::exp(w[k]) : 0;
        } else {
            // No cluster may take this bait (it detects nothing and every
            // cluster holds a bait): it stays where it is. Its uniform is still
            // drawn, so every bait costs the same draws.
            for (int k = 0; k < nb; k++) w[k] = 0;
        }
        int nz = ranMultinom(r, w.data(), nb);
        if (nz < 0 || nz >= nb) return 1;
        // A cluster that is not allowed is drawn only when every allowed weight
        // vanished; the bait then keeps its cluster.
        if (allowed[nz]) dp.z[i] = nz;
        updateBeta(model, data, r);
        model.logPost = logPosterior(model, data);
    }
    return 0;
}

int updateEtaPi(MODEL& model, const DATA& data, gsl_rng* r)
{
    const int np = model.np, nprey = data.nprey, nbait = data.nbait;
    HDP& hdp = model.hdp;
    const std::vector<int>& z = model.dp.z;
    std::vector<double> n(np), T(np), V(np), N(np, 0.0), R(np, 0.0), U(np), w(np);
    for (int i = 0; i < nprey; i++) {
        for (int l = 0; l < np; l++) n[l] = 0;
        for (int j = 0; j < nbait; j++) n[hdp.y[z[j]][i]] += 1;
        T[np - 1] = n[np - 1];
        for (int l = np - 2; l >= 0; l--) T[l] = n[l] + T[l + 1];
        for (int l = 0; l < np - 1; l++) {
            V[l] = gsl_ran_beta(r, 1 + n[l], hdp.gamma + T[l + 1]);
            if (checknum(V[l])) return 1;
        }
        V[np - 1] = 1;
        // The row is built aside and stored whole, so a failed check leaves
        // the previous complete row.
        for (int l = 0; l < np; l++) {
            w[l] = std::exp(stickLogWeight(V.data(), l));
            if (checknum(w[l])) return 1;
        }
        for (int l = 0; l < np; l++) hdp.pi[i][l] = w[l];
        if (data.use[i])
            for (int l = 0; l < np; l++) {
                N[l] += n[l];
                R[l] += T[l];
            }
    }
    for (int l = 0; l < np - 1; l++) U[l] = gsl_ran_beta(r, 1 + N[l], hdp.rho + R[l + 1]);
    U[np - 1] = 1;
    for (int l = 0; l < np; l++) {
        w[l] = std::exp(stickLogWeight(U.data(), l));
        if (checknum(w[l])) return 1;
    }
    for (int l = 0; l < np; l++) hdp.eta[l] = w[l];
    return 0;
}

double logBaseEvaluate(const double* pair, double lambda, double nu, double a, double b)
{
    double m = pair[0], v = pair[1];
    double normal = -0.5 * std::log(2 * kPi * nu) - ((m - lambda) * (m - lambda)) / (2 * nu);
    double invgamma = a * std::log(b) - gsl_sf_lngamma(a) - (a + 1) * std::log(v) - b / v;
    return normal + invgamma;
}

void sampleBase(gsl_rng* r, double* pair, double lambda, double nu, double a, double b, double minvar)
{
    pair[0] = lambda + gsl_ran_gaussian(r, std::sqrt(nu));
    double g = gsl_ran_gamma(r, a, 1 / b);
    double v = 1 / g;
    pair[1] = v >= minvar ? v : minvar;
}

void updateBase(gsl_rng* r, const double* cur, double* prop, double minvar)
{
    double u = gsl_ran_flat(r, 0, 1);
    if (u < 0.5) {
        prop[0] = cur[0] + gsl_ran_gaussian(r, 1.0);
        prop[1] = cur[1];
    } else {
        prop[0] = cur[0];
        double v = cur[1] + gsl_ran_gaussian(r, 0.5);
        prop[1] = v >= minvar ? v : minvar;
    }
}

namespace {

// Sum of the Gaussian terms of every count whose prey sits in cluster l within
// the bait cluster of its bait: prey, then bait, then the bait's IPs.
double clusterLoglik(const MODEL& model, const DATA& data, int l, const double* pair)
{
    const HDP& hdp = model.hdp;
    double s = 0.0;
    for (int i = 0; i < data.nprey; i++)
        for (int j = 0; j < data.nbait; j++) {
            if (hdp.y[model.dp.z[j]][i] != l) continue;
            for (int m : data.b2ip[j]) s += logGaussian(data.d[m][i], pair);
        }
    return s;
}

}  // namespace

int updateOmega(MODEL& model, const DATA& data, gsl_rng* r)
{
    const int np = model.np;
    HDP& hdp = model.hdp;
    std::vector<int> used(np, 0);
    for (int i = 0; i < data.nprey; i++)
        for (int j = 0; j < data.nbait; j++) used[hdp.y[model.dp.z[j]][i]] = 1;
    double prop[2];
    for (int l = 0; l < np; l++) {
        if (!used[l]) {
            sampleBase(r, hdp.omega[l], model.lambda, model.nu, model.a, model.b, model.minvar);
            continue;
        }
        double Lcur = clusterLoglik(model, data, l, hdp.omega[l]);
        double rest = model.logPost - Lcur;
        updateBase(r, hdp.omega[l], prop, model.minvar);
        double Lprop = clusterLoglik(model, data, l, prop);
        double lr = (rest + Lprop) - (rest + Lcur);
        lr += logBaseEvaluate(prop, model.lambda, model.nu, model.a, model.b);
        lr -= logBaseEvaluate(hdp.omega[l], model.lambda, model.nu, model.a, model.b);
        double ratio = std::exp(lr);
        if (ratio > 1) ratio = 1;
        double u = gsl_ran_flat(r, 0, 1);
        if (u <= ratio) {
            hdp.omega[l][0] = prop[0];
            hdp.omega[l][1] = prop[1];
            model.logPost = logPosterior(model, data);
        }
    }
    return 0;
}

int updateY(MODEL& model, const DATA& data, gsl_rng* r)
{
    const int nb = model.nb, np = model.np, nprey = data.nprey;
    HDP& hdp = model.hdp;
    std::vector<std::vector<int>> baits(nb);
    for (int j = 0; j < data.nbait; j++) baits[model.dp.z[j]].push_back(j);
    std::vector<double> cond(np), w(np);
    for (int k = 0; k < nb; k++) {
        int* yk = hdp.y[k];
        if (!baits[k].empty()) {
            for (int i = 0; i < nprey; i++) {
                const int old = yk[i];
                double rest = model.logPost;
                for (int j : baits[k]) {
                    for (int m : data.b2ip[j]) rest -= logGaussian(data.d[m][i], hdp.omega[old]);
                    rest -= std::log(hdp.pi[i][old]);
                }
                for (int l = 0; l < np; l++) {
                    double s = 0.0;
                    for (int j : baits[k]) {
                        for (int m : data.b2ip[j]) s += logGaussian(data.d[m][i], hdp.omega[l]);
                        s += std::log(hdp.pi[i][l]);
                    }
                    cond[l] = s;
                }
                for (int l = 0; l < np; l++) w[l] = cond[l] + rest;
                double top = vec_max(w.data(), np);
                for (int l = 0; l < np; l++) w[l] = std::exp(w[l] - top);
                yk[i] = ranMultinom(r, w.data(), np);
                model.logPost = cond[yk[i]] + rest;
            }
        } else {
            // No counts bear on this row: one Metropolis step per prey with a
            // proposal from the prey's own weights.
            for (int i = 0; i < nprey; i++) {
                for (int l = 0; l < np; l++) w[l] = hdp.pi[i][l];
                int nw = ranMultinom(r, w.data(), np);
                double lr = std::log(hdp.pi[i][nw]) - std::log(hdp.pi[i][yk[i]]);
                double p = std::exp(lr) > 1 ? 1 : std::exp(lr);
                double u = gsl_ran_flat(r, 0, 1);
                if (u < p) yk[i] = nw;
            }
        }
    }
    model.logPost = logPosterior(model, data);
    return 0;
}

int nclust(const int* v, int n)
{
    if (n <= 1) return 1;
    std::vector<int> seen{v[0]};
    for (int i = 1; i < n; i++) {
        bool found = false;
        for (int x : seen)
            if (x == v[i]) { found = true; break; }
        if (!found) seen.push_back(v[i]);
    }
    return static_cast<int>(seen.size());
}
