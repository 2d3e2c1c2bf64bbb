// One blocked Gibbs sweep and its five steps. Every draw comes from the one
// generator, in the order the steps are written here.
#include <algorithm>
#include <cmath>
#include <cstdio>

#include <gsl/gsl_randist.h>
#include <gsl/gsl_sf_gamma.h>

#include "layergroup.h"

namespace {

// Truncated stick-breaking log weights from stick fractions V: the weight of
// cluster k is log(1 - V_0) + ... + log(1 - V_{k-1}) + log(V_k), summed from 0
// in this order; the running prefix is that very sum, so each logarithm is
// taken once.
void stickLogWeights(const double* V, int n, double* lw)
{
    double prefix = 0.0;
    for (int k = 0; k < n; k++) {
        double s = prefix;
        s += std::log(V[k]);
        lw[k] = s;
        if (k + 1 < n) prefix += std::log(1 - V[k]);
    }
}

// The stand-in log posterior of the bait assignment and of the Gaussian moves
// (see there) relies on every term being negative, which holds when every
// variance is at least this much.
constexpr double kStandInMinVar = 0.2;

// How much a stand-in may drift from the exact log posterior with one more
// swap of terms: the exact sums err by at most one rounding of the largest
// partial sum per term (nprey x (nIP + nbait) terms), the swap by two more.
// `size` bounds the sum of |term| involved.
double standInDrift(const DATA& data, double size)
{
    const double nTerms = static_cast<double>(data.nprey) * (data.nIP + data.nbait) + 16;
    return 2 * nTerms * 0x1p-52 * (size + 1);
}

// The row of y that each bait reads, y[z[b]].
std::vector<const int*> baitRows(const MODEL& model, const DATA& data)
{
    std::vector<const int*> rows(data.nbait);
    for (int b = 0; b < data.nbait; b++) rows[b] = model.hdp.y[model.dp.z[b]];
    return rows;
}

// The rows of y that some bait reads, each once, and how many baits read it.
// Counting prey by prey over these gives each cluster's number of baits
// exactly as a walk over the baits does (whole numbers, far below 2^53, add
// without rounding in any order), reading a dozen rows instead of every bait's.
struct ClusterRows {
    std::vector<const int*> row;            // y[k] for each bait cluster k holding a bait, k increasing
    std::vector<double> baits;              // the number of baits in that cluster
};

ClusterRows clusterRows(const MODEL& model, const DATA& data)
{
    std::vector<int> size(model.nb, 0);
    for (int b = 0; b < data.nbait; b++) size[model.dp.z[b]]++;
    ClusterRows c;
    for (int k = 0; k < model.nb; k++)
        if (size[k] > 0) {
            c.row.push_back(model.hdp.y[k]);
            c.baits.push_back(size[k]);
        }
    return c;
}

}  // namespace

void blockedGibbs(MODEL& model, const DATA& data, gsl_rng* r)
{
    baitClusteringDP(model, data, r);
    preyClusteringHDP(model, data, r);
    preyClusteringHDP(model, data, r);
    // The prey assignment has just recomputed logPost from scratch and nothing
    // has changed since: a second recomputation would give the same bits.
}

void baitClusteringDP(MODEL& model, const DATA& data, gsl_rng* r)
{
    if (updateBeta(model, data, r)) logOf(model).put("baitClusterDP -- beta\n");
    if (updateZ2(model, data, r)) logOf(model).put("baitClusterDP -- Z\n");
}

void preyClusteringHDP(MODEL& model, const DATA& data, gsl_rng* r)
{
    if (updateOmega(model, data, r)) logOf(model).put("preyClusterHDP -- Omega\n");
    if (updateEtaPi(model, data, r)) logOf(model).put("preyClusterHDP -- Eta or Pi\n");
    if (updateY(model, data, r)) logOf(model).put("preyClusterHDP -- Y\n");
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
    for (int k = 0; k < nb - 1; k++) V[k] = ranBeta(r, 1 + n[k], dp.alpha + T[k + 1]);
    V[nb - 1] = 1;
    stickLogWeights(V.data(), nb, lw.data());
    for (int k = 0; k < nb; k++)
        if (checknum(lw[k], logOf(model))) return 1;
    for (int k = 0; k < nb; k++) dp.beta[k] = std::exp(lw[k]);
    return 0;
}

namespace {

// The rows of the Gaussian table that bait i's counts read, in the order its
// sums visit them: prey by prey (preys with a positive count only), IP by IP.
// A count without a code gets a row worked out into own.
void baitTermRows(const DATA& data, const GAUSS& g, int bait, std::vector<const double*>& rows,
              std::vector<double>& own)
{
    const int lanes = g.T.cols, np = static_cast<int>(g.mu.size());
    rows.clear();
    int uncoded = 0;
    for (int p = 0; p < data.nprey; p++)
        if (data.use[p])
            for (int m : data.b2ip[bait]) uncoded += data.dCode[m][p] < 0;
    own.assign(static_cast<size_t>(uncoded) * lanes, 0.0);
    double* o = own.data();
    for (int p = 0; p < data.nprey; p++) {
        if (!data.use[p]) continue;
        for (int m : data.b2ip[bait]) {
            const int u = data.dCode[m][p];
            if (u >= 0) {
                rows.push_back(g.T[u]);
            } else {
                for (int l = 0; l < np; l++) o[l] = gaussTerm(data.d[m][p], g.mu[l], g.v[l], g.c[l]);
                rows.push_back(o);
                o += lanes;
            }
        }
    }
}

// Up to eight chains of updateZ2 at once, for the candidate clusters cand[c0
// ...]: t[k] = the bait's Gaussian terms under row y[k], added from 0 in the
// order of rows (see baitTermRows).
void baitChains(const DATA& data, int bait, const HDP& hdp, const std::vector<int>& cand, int c0,
                const std::vector<const double*>& rows, double* t)
{
    constexpr int kChains = 8;
    const int nc = std::min(kChains, static_cast<int>(cand.size()) - c0);
    const int* y[kChains];
    for (int c = 0; c < kChains; c++) y[c] = hdp.y[cand[c0 + std::min(c, nc - 1)]];
    double a[kChains] = {0, 0, 0, 0, 0, 0, 0, 0};
    const double* const* row = rows.data();
    const int per = data.n_b2ip[bait];
    for (int p = 0; p < data.nprey; p++) {
        if (!data.use[p]) continue;
        int l[kChains];
        for (int c = 0; c < kChains; c++) l[c] = y[c][p];
        for (int m = 0; m < per; m++, row++)
            for (int c = 0; c < kChains; c++) a[c] += (*row)[l[c]];
    }
    for (int c = 0; c < nc; c++) t[cand[c0 + c]] = a[c];
}

// The same chains continued with the log-prior terms: t[k] += log pi[p][y[k][p]].
void priorChains(const DATA& data, const Mat<double>& logpi, const HDP& hdp, const std::vector<int>& cand, int c0,
                 double* t)
{
    const int nc = std::min(4, static_cast<int>(cand.size()) - c0);
    const int* y[4];
    for (int c = 0; c < 4; c++) y[c] = hdp.y[cand[c0 + std::min(c, nc - 1)]];
    double a[4];
    for (int c = 0; c < 4; c++) a[c] = t[cand[c0 + std::min(c, nc - 1)]];
    double a0 = a[0], a1 = a[1], a2 = a[2], a3 = a[3];
    const int np = logpi.cols;
    const double* lp = logpi.v.data();
    for (int p = 0; p < data.nprey; p++, lp += np) {
        a0 += lp[y[0][p]];
        a1 += lp[y[1][p]];
        a2 += lp[y[2][p]];
        a3 += lp[y[3][p]];
    }
    const double b[4] = {a0, a1, a2, a3};
    for (int c = 0; c < nc; c++) t[cand[c0 + c]] = b[c];
}

}  // namespace

namespace {

// Whether ranMultinomAt(w, n, u), with w already normalised as it left them, would
// pick the same index for weights that differ from w by a relative eta: u must
// lie clear of the running sums on either side of the index picked.
bool pickHolds(const double* w, int n, double u, int picked, double eta)
{
    double t = 0;
    for (int j = 0; j <= picked && j < n; j++) {
        t = j == 0 ? w[0] : t + w[j];
        if (!std::isfinite(t)) return false;
        if (j < picked && !(u > t * (1 + eta) + 1e-300)) return false;
        if (j == picked && picked < n - 1 && !(u <= t * (1 - eta) - 1e-300)) return false;
    }
    return true;
}

}  // namespace

int updateZ2(MODEL& model, const DATA& data, gsl_rng* r)
{
    const int nb = model.nb, nbait = data.nbait, nprey = data.nprey;
    DP& dp = model.dp;
    const HDP& hdp = model.hdp;
    GAUSS g;
    cacheGauss(model, data, g);
    Mat<double> logpi;
    cacheLogPi(model, data, logpi);
    std::vector<int> allowed(nb), cand;
    std::vector<double> t(nb), w(nb);
    std::vector<const double*> rows;
    std::vector<double> ownRows;            // rows of the bait's counts without a code
    // The log-prior's block of a bait changes only when the bait moves; the
    // blocks before it, and their sum, stay.
    std::vector<double> prefix(nbait);
    double prior = logPriorBlocks(model, data, logpi, 0, 0.0, prefix.data());

    // After a move the log posterior is due for a sum over the whole table.
    // As with the Gaussian moves, a stand-in takes its place (the old value
    // with the bait's terms in its old cluster swapped for those in its new
    // one) for as long as every draw it feeds is one the exact value would
    // give too: the draw sees the log posterior only through roundings of the
    // log weights (the shared part S cancels when the largest is taken away),
    // so a uniform that lies clear of the running sums by more than those
    // roundings can move picks the same cluster. With variances below 0.2
    // the bound does not hold and no stand-in is used.
    const bool standIn = model.minvar >= kStandInMinVar;
    bool due = false;
    int dirty = nbait;                      // the first bait moved since the last exact sum
    double drift = 0;                       // bound on |stand-in - exact log posterior|
    auto exact = [&] {
        double ll = loglikCached(model, data, g);
        prior = logPriorBlocks(model, data, logpi, dirty, prefix[dirty], prefix.data());
        model.logPost = ll + prior;
        due = false;
        dirty = nbait;
        drift = 0;
    };
    // All of the bait's terms in cluster k: its Gaussians over every prey,
    // then its block of the log-prior.
    auto baitTerms = [&](int b, int k) {
        const int* yk = hdp.y[k];
        double s = 0;
        for (int p = 0; p < nprey; p++)
            for (int m : data.b2ip[b]) s += gaussAt(g, data.dCode[m][p], data.d[m][p], yk[p]);
        for (int p = 0; p < nprey; p++) s += logpi[p][yk[p]];
        return s;
    };

    for (int i = 0; i < nbait; i++) {
        for (int k = 0; k < nb; k++) allowed[k] = 1;
        for (int j = 0; j < nbait; j++) allowed[dp.z[j]] = 0;
        for (int j = 0; j < data.ninter[i]; j++) allowed[dp.z[data.inter[i][j]]] = 1;
        cand.clear();
        for (int k = 0; k < nb; k++)
            if (allowed[k]) cand.push_back(k);
        const int nc = static_cast<int>(cand.size());
        const std::vector<int>& ips = data.b2ip[i];
        const int* yi = hdp.y[dp.z[i]];

        double own = 0.0;
        if (nc > 0) {
            // The bait's log-likelihood in each allowed cluster: one chain per
            // cluster, in prey order, four chains side by side.
            for (int k = 0; k < nb; k++) t[k] = 0;
            baitTermRows(data, g, i, rows, ownRows);
            for (int c0 = 0; c0 < nc; c0 += 8) baitChains(data, i, hdp, cand, c0, rows, t.data());
            // Its own share of the log-likelihood: the same sum in its cluster.
            if (allowed[dp.z[i]]) {
                own = t[dp.z[i]];
            } else {
                for (int p = 0; p < nprey; p++) {
                    if (!data.use[p]) continue;
                    for (int m : ips) own += gaussAt(g, data.dCode[m][p], data.d[m][p], yi[p]);
                }
            }
            for (int c0 = 0; c0 < nc; c0 += 4) priorChains(data, logpi, hdp, cand, c0, t.data());
        }
        // The weights from the log posterior as it stands; returns the size of
        // the largest sum formed, for the rounding bound.
        auto weights = [&]() {
            if (nc == 0) {
                // No cluster may take this bait (it detects nothing and every
                // cluster holds a bait): it stays where it is. Its uniform is
                // still drawn, so every bait costs the same draws.
                for (int k = 0; k < nb; k++) w[k] = 0;
                return 0.0;
            }
            double S = model.logPost - own;
            for (int p = 0; p < nprey; p++) S -= logpi[p][yi[p]];
            double big = 0;
            for (int k = 0; k < nb; k++) {
                w[k] = t[k] + S;
                if (allowed[k]) big = std::max(big, std::fabs(t[k]));
            }
            big += std::fabs(S) * (1 + 2 * (nprey + 2) * 0x1p-52);
            double M = vec_max_cond(w.data(), nb, allowed.data());
            for (int k = 0; k < nb; k++) w[k] -= M;
            double lb = 0;
            for (int k = 0; k < nb; k++) {
                const double l = std::log(dp.beta[k]);
                if (std::isfinite(l)) lb = std::max(lb, std::fabs(l));
                w[k] += l;
            }
            for (int k = 0; k < nb; k++) w[k] = allowed[k] ? expOrZero(w[k]) : 0;
            return big + lb;
        };
        double big = weights();
        const double u = gsl_ran_flat(r, 0, 1);
        int nz = ranMultinomAt(w.data(), nb, u);
        if (due) {
            const double dx = 16 * (big + drift) * 0x1p-52;
            const double eta = 4 * (2 * dx + (2 * nb + 8) * 0x1p-52);
            if (!std::isfinite(big) || !pickHolds(w.data(), nb, u, nz, eta)) {
                exact();
                weights();
                nz = ranMultinomAt(w.data(), nb, u);
            }
        }
        if (nz < 0 || nz >= nb) return 1;
        // A cluster that is not allowed is drawn only when every allowed weight
        // vanished; the bait then keeps its cluster.
        const int from = dp.z[i];
        const bool moved = allowed[nz] && nz != from;
        double before = 0;
        if (moved && standIn) before = baitTerms(i, from);
        if (moved) dp.z[i] = nz;
        updateBeta(model, data, r);
        // A bait that stays leaves the state as it was, and logPost with it.
        if (moved) {
            dirty = std::min(dirty, i);
            if (standIn) {
                const double after = baitTerms(i, nz);
                model.logPost = (model.logPost - before) + after;
                drift += standInDrift(data, std::fabs(model.logPost) + std::fabs(before) + std::fabs(after));
                due = true;
            } else {
                exact();
            }
        }
    }
    if (due) exact();
    return 0;
}

int updateEtaPi(MODEL& model, const DATA& data, gsl_rng* r)
{
    const int np = model.np, nprey = data.nprey;
    HDP& hdp = model.hdp;
    std::vector<double> n(np), T(np), V(np), N(np, 0.0), R(np, 0.0), U(np), w(np);
    const ClusterRows cl = clusterRows(model, data);
    const int ncl = static_cast<int>(cl.row.size());
    for (int i = 0; i < nprey; i++) {
        for (int l = 0; l < np; l++) n[l] = 0;
        for (int c = 0; c < ncl; c++) n[cl.row[c][i]] += cl.baits[c];
        T[np - 1] = n[np - 1];
        for (int l = np - 2; l >= 0; l--) T[l] = n[l] + T[l + 1];
        for (int l = 0; l < np - 1; l++) {
            V[l] = ranBeta(r, 1 + n[l], hdp.gamma + T[l + 1]);
            if (checknum(V[l], logOf(model))) return 1;
        }
        V[np - 1] = 1;
        // The row is built aside and stored whole, so a failed check leaves
        // the previous complete row.
        stickLogWeights(V.data(), np, w.data());
        for (int l = 0; l < np; l++) {
            w[l] = std::exp(w[l]);
            if (checknum(w[l], logOf(model))) return 1;
        }
        for (int l = 0; l < np; l++) hdp.pi[i][l] = w[l];
        if (data.use[i])
            for (int l = 0; l < np; l++) {
                N[l] += n[l];
                R[l] += T[l];
            }
    }
    for (int l = 0; l < np - 1; l++) U[l] = ranBeta(r, 1 + N[l], hdp.rho + R[l + 1]);
    U[np - 1] = 1;
    stickLogWeights(U.data(), np, w.data());
    for (int l = 0; l < np; l++) {
        w[l] = std::exp(w[l]);
        if (checknum(w[l], logOf(model))) return 1;
    }
    for (int l = 0; l < np; l++) hdp.eta[l] = w[l];
    return 0;
}

double logBaseEvaluate(const double* pair, double lambda, double nu, double a, double b)
{
    const double kPi = 3.141592653589793;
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

// The Gaussian moves. Which clusters are used is fixed for the whole call, and
// so is the sequence of calls on the generator (a used cluster: a proposal and
// one uniform; an unused one: a prior draw), whatever is accepted. So every
// proposal is drawn first, in cluster order, the current and proposed
// log-likelihoods of all clusters are summed in one pass over the counts, and
// only the accept/reject chain, which carries logPost, runs cluster by cluster.
int updateOmega(MODEL& model, const DATA& data, gsl_rng* r)
{
    const int np = model.np, nprey = data.nprey, nbait = data.nbait;
    HDP& hdp = model.hdp;
    std::vector<const int*> rows = baitRows(model, data);
    std::vector<int> used(np, 0);
    for (const int* y : clusterRows(model, data).row)
        for (int i = 0; i < nprey; i++) used[y[i]] = 1;

    Mat<double> prop;
    prop.resize(np, 2);
    std::vector<double> accept(np);
    for (int l = 0; l < np; l++) {
        if (!used[l]) {
            sampleBase(r, hdp.omega[l], model.lambda, model.nu, model.a, model.b, model.minvar);
            continue;
        }
        updateBase(r, hdp.omega[l], prop[l], model.minvar);
        accept[l] = gsl_ran_flat(r, 0, 1);
    }

    // Current and proposed sums of every used cluster: prey, then bait, then
    // the bait's IPs, one chain per cluster.
    GAUSS g, gp;
    cacheGauss(model, data, g);
    gp = g;
    for (int l = 0; l < np; l++)
        if (used[l]) setGauss(gp, data, l, prop[l][0], prop[l][1]);
    // The sums of the cluster met last stay in registers until another
    // cluster comes: most baits put a prey in the same cluster, and a chain
    // through memory would wait for each store to be read back.
    std::vector<double> Lcur(np, 0.0), Lprop(np, 0.0);
    {
        const int lanes = g.T.cols;
        const double *T = g.T.v.data(), *Tp = gp.T.v.data();
        int at = 0;
        double sc = 0, sp = 0;
        for (int i = 0; i < nprey; i++) {
            const int* u = data.dCodeByPrey[i];
            for (int j = 0; j < nbait; j++) {
                const int l = rows[j][i];
                if (l != at) {
                    Lcur[at] = sc;
                    Lprop[at] = sp;
                    at = l;
                    sc = Lcur[l];
                    sp = Lprop[l];
                }
                for (int t = 0, n = data.n_b2ip[j]; t < n; t++, u++) {
                    if (*u >= 0) {
                        sc += T[*u * lanes + l];
                        sp += Tp[*u * lanes + l];
                    } else {
                        const double x = data.d[data.b2ip[j][t]][i];
                        sc += gaussAt(g, -1, x, l);
                        sp += gaussAt(gp, -1, x, l);
                    }
                }
            }
        }
        Lcur[at] = sc;
        Lprop[at] = sp;
    }

    // Moving a Gaussian changes the log-likelihood alone, and only through the
    // terms of its cluster; still, the log posterior that the next test starts
    // from is the sum over the whole table. After an accepted move a close
    // stand-in takes its place: the log posterior with the cluster's old sum
    // swapped for its new one. A test depends on the log posterior only
    // through the rounding of rest, rest + Lprop and rest + Lcur, whose
    // difference is the same in exact arithmetic; when the test comes out the
    // same for every value within those rounding errors of the stand-in, it
    // is the test the exact value would give. A test too close to call, and
    // the end of the step, take the exact sum.
    //
    // The bound needs the sum of |term| over the table. With every variance
    // at least 0.2 the constant -0.5 log(2 pi v) is negative, so every term is
    // (log weights are too) and that sum is |sum|; below 0.2 no stand-in is used.
    Mat<double> logpi;
    double prior = 0;
    bool havePrior = false, due = false;
    const bool standIn = model.minvar >= kStandInMinVar;
    double drift = 0;                       // bound on |stand-in - exact log posterior|
    double absAll = 0;                      // bound on the sum of |term| over the table
    for (int l = 0; l < np; l++) absAll += std::max(std::fabs(Lcur[l]), std::fabs(Lprop[l]));
    auto exact = [&] {
        double ll = loglikCached(model, data, g);
        model.logPost = ll + prior;
        due = false;
        drift = 0;
    };
    for (int l = 0; l < np; l++) {
        if (!used[l]) continue;
        const double bp = logBaseEvaluate(prop[l], model.lambda, model.nu, model.a, model.b);
        const double bc = logBaseEvaluate(hdp.omega[l], model.lambda, model.nu, model.a, model.b);
        bool acc = false;
        for (;;) {
            double rest = model.logPost - Lcur[l];
            double A = rest + Lprop[l], B = rest + Lcur[l];
            double lr = A - B;
            const double D = lr;
            lr += bp;
            lr -= bc;
            double ratio = std::exp(lr);
            if (ratio > 1) ratio = 1;
            acc = accept[l] <= ratio;
            if (!due) break;
            // How far the exact log posterior could move lr: three roundings
            // in forming D and two after it, for either value.
            const double M = 2 * (std::max({std::fabs(rest), std::fabs(A), std::fabs(B)}) + drift) + std::fabs(D);
            const double dD = 3 * M * 0x1p-52;
            const double N = 2 * (std::fabs(D) + std::fabs(bp) + std::fabs(bc)) + dD;
            const double delta = 4 * (dD + 2 * N * 0x1p-52);
            bool sure = false;
            if (std::isfinite(lr)) {
                if (lr - delta >= 0) {
                    sure = true;
                } else {
                    const double lo = std::exp(lr - delta) * (1 - 0x1p-50);
                    const double hi = std::exp(lr + delta) * (1 + 0x1p-50);
                    sure = accept[l] <= lo || accept[l] > hi;
                }
            }
            if (sure) break;
            exact();
        }
        if (acc) {
            hdp.omega[l][0] = prop[l][0];
            hdp.omega[l][1] = prop[l][1];
            setGauss(g, data, l, prop[l][0], prop[l][1]);
            if (!havePrior) {
                cacheLogPi(model, data, logpi);
                prior = logPriorBlocks(model, data, logpi, 0, 0.0, nullptr);
                havePrior = true;
            }
            if (standIn) {
                model.logPost = (model.logPost - Lcur[l]) + Lprop[l];
                drift += standInDrift(data, absAll + std::fabs(prior) + std::fabs(model.logPost));
                due = true;
            } else {
                exact();
            }
        }
    }
    if (due) exact();
    return 0;
}

int updateY(MODEL& model, const DATA& data, gsl_rng* r)
{
    const int nb = model.nb, np = model.np, nprey = data.nprey;
    HDP& hdp = model.hdp;
    GAUSS g;
    cacheGauss(model, data, g);
    const int lanes = g.T.cols;
    Mat<double> logpi;
    cacheLogPi(model, data, logpi);
    std::vector<std::vector<int>> baits(nb);
    for (int j = 0; j < data.nbait; j++) baits[model.dp.z[j]].push_back(j);
    std::vector<double> w(np), lw(np), cond(lanes), lp(lanes, 0.0);
    TermBlock tb;
    for (int k = 0; k < nb; k++) {
        int* yk = hdp.y[k];
        if (!baits[k].empty()) {
            // The terms do not depend on the draws, only the running log
            // posterior does: they are gathered a block of preys at a time,
            // then the preys are drawn one after the other.
            for (int i0 = 0; i0 < nprey; i0 += TermBlock::kSize) {
                const int n = std::min(TermBlock::kSize, nprey - i0);
                gatherTerms(tb, data, g, baits[k], i0, n);
                for (int q = 0; q < n; q++) {
                    const int i = i0 + q, old = yk[i];
                    std::copy(logpi[i], logpi[i] + np, lp.begin());
                    // cond[l]: the prey's terms under cluster l; rest: logPost
                    // without its terms under its cluster, in the same order.
                    termSums(tb, q, data, baits[k], lp.data(), lanes, cond.data());
                    const double* const* rows = tb.row.data() + static_cast<size_t>(q) * tb.nterm;
                    double rest = model.logPost;
                    int t = 0;
                    for (int j : baits[k]) {
                        for (int c = 0, nc = data.n_b2ip[j]; c < nc; c++) rest -= rows[t++][old];
                        rest -= lp[old];
                    }
                    for (int l = 0; l < np; l++) lw[l] = cond[l] + rest;
                    yk[i] = ranMultinomLog(r, lw.data(), np, w.data());
                    model.logPost = cond[yk[i]] + rest;
                }
            }
        } else {
            // No counts bear on this row: one Metropolis step per prey with a
            // proposal from the prey's own weights.
            for (int i = 0; i < nprey; i++) {
                const double* lpi = logpi[i];
                for (int l = 0; l < np; l++) w[l] = hdp.pi[i][l];
                int nw = ranMultinom(r, w.data(), np);
                double lr = lpi[nw] - lpi[yk[i]];
                double p = std::exp(lr) > 1 ? 1 : std::exp(lr);
                double u = gsl_ran_flat(r, 0, 1);
                if (u < p) yk[i] = nw;
            }
        }
    }
    model.logPost = logPostCached(model, data, g, logpi);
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
