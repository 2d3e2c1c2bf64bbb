// The sampler against the straightforward one it replaced: the same tables,
// settings and generator state go through both, step by step, and after
// every step each field of the model, the archive, the generator state and
// what went to the standard error stream must agree to the bit. A second
// test sets chosen uniforms right on the edge of their decisions, where a
// result off by one unit in the last place would draw differently.
//
// The namespace `plain` holds the straightforward steps as they were before
// the speed work (the commit named in bench/baseline-commit), kept literally: every sum in the same
// order, every call in the same order; the only addition is a hook that is
// told of each decision. They use the library's routines that the speed work
// left as they were (loglik, logPrior, loglikBait, loglikBaitSample,
// logGaussian, ranMultinom, the vec_* helpers, checknum, sampleBase,
// updateBase, logBaseEvaluate).
//
// Environment: LAYERGROUP_REF_CASES sets the number of combinations,
// LAYERGROUP_REF_FIRST the index of the first one. A failure names the index
// of its combination, so LAYERGROUP_REF_FIRST=i LAYERGROUP_REF_CASES=1 runs it
// alone.
#include <cinttypes>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <gsl/gsl_randist.h>
#include <gsl/gsl_sf_gamma.h>

#include "support.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define LAYERGROUP_REF_SANITIZED 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define LAYERGROUP_REF_SANITIZED 1
#endif
#ifdef LAYERGROUP_REF_SANITIZED
#include <sanitizer/common_interface_defs.h>
#endif

using namespace lgtest;

// ---------------------------------------------------------------------------
// The straightforward steps
// ---------------------------------------------------------------------------

namespace plain {

const double kPi = 3.141592653589793;

// Told of each decision of the steps just before its uniform is drawn: the
// weights handed to ranMultinom, or the probability a uniform is tested
// against. Observation only; nothing here changes what the steps compute.
struct Watch {
    virtual ~Watch() = default;
    virtual void categorical(const double* w, int n, const gsl_rng* r) = 0;
    virtual void threshold(double p, const gsl_rng* r) = 0;
};
Watch* watch = nullptr;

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

int updateBeta(MODEL& model, const DATA& data, gsl_rng* r);
int updateZ2(MODEL& model, const DATA& data, gsl_rng* r);
int updateOmega(MODEL& model, const DATA& data, gsl_rng* r);
int updateEtaPi(MODEL& model, const DATA& data, gsl_rng* r);
int updateY(MODEL& model, const DATA& data, gsl_rng* r);

void baitClusteringDP(MODEL& model, const DATA& data, gsl_rng* r)
{
    if (plain::updateBeta(model, data, r)) std::fputs("baitClusterDP -- beta\n", stderr);
    if (plain::updateZ2(model, data, r)) std::fputs("baitClusterDP -- Z\n", stderr);
}

void preyClusteringHDP(MODEL& model, const DATA& data, gsl_rng* r)
{
    if (plain::updateOmega(model, data, r)) std::fputs("preyClusterHDP -- Omega\n", stderr);
    if (plain::updateEtaPi(model, data, r)) std::fputs("preyClusterHDP -- Eta or Pi\n", stderr);
    if (plain::updateY(model, data, r)) std::fputs("preyClusterHDP -- Y\n", stderr);
}

void blockedGibbs(MODEL& model, const DATA& data, gsl_rng* r)
{
    plain::baitClusteringDP(model, data, r);
    plain::preyClusteringHDP(model, data, r);
    plain::preyClusteringHDP(model, data, r);
    model.logPost = plain::logPosterior(model, data);
}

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
        lw[k] = plain::stickLogWeight(V.data(), k);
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
            for (int k = 0; k < nb; k++) w[k] = 0;
        }
        if (watch) watch->categorical(w.data(), nb, r);
        int nz = ranMultinom(r, w.data(), nb);
        if (nz < 0 || nz >= nb) return 1;
        if (allowed[nz]) dp.z[i] = nz;
        plain::updateBeta(model, data, r);
        model.logPost = plain::logPosterior(model, data);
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
        for (int l = 0; l < np; l++) {
            w[l] = std::exp(plain::stickLogWeight(V.data(), l));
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
        w[l] = std::exp(plain::stickLogWeight(U.data(), l));
        if (checknum(w[l])) return 1;
    }
    for (int l = 0; l < np; l++) hdp.eta[l] = w[l];
    return 0;
}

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
        double Lcur = plain::clusterLoglik(model, data, l, hdp.omega[l]);
        double rest = model.logPost - Lcur;
        updateBase(r, hdp.omega[l], prop, model.minvar);
        double Lprop = plain::clusterLoglik(model, data, l, prop);
        double lr = (rest + Lprop) - (rest + Lcur);
        lr += logBaseEvaluate(prop, model.lambda, model.nu, model.a, model.b);
        lr -= logBaseEvaluate(hdp.omega[l], model.lambda, model.nu, model.a, model.b);
        double ratio = std::exp(lr);
        if (ratio > 1) ratio = 1;
        if (watch) watch->threshold(ratio, r);
        double u = gsl_ran_flat(r, 0, 1);
        if (u <= ratio) {
            hdp.omega[l][0] = prop[0];
            hdp.omega[l][1] = prop[1];
            model.logPost = plain::logPosterior(model, data);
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
                if (watch) watch->categorical(w.data(), np, r);
                yk[i] = ranMultinom(r, w.data(), np);
                model.logPost = cond[yk[i]] + rest;
            }
        } else {
            for (int i = 0; i < nprey; i++) {
                for (int l = 0; l < np; l++) w[l] = hdp.pi[i][l];
                if (watch) watch->categorical(w.data(), np, r);
                int nw = ranMultinom(r, w.data(), np);
                double lr = std::log(hdp.pi[i][nw]) - std::log(hdp.pi[i][yk[i]]);
                double p = std::exp(lr) > 1 ? 1 : std::exp(lr);
                if (watch) watch->threshold(p, r);
                double u = gsl_ran_flat(r, 0, 1);
                if (u < p) yk[i] = nw;
            }
        }
    }
    model.logPost = plain::logPosterior(model, data);
    return 0;
}

void optimizeY(const MODEL& model, const DATA& data, int k, int* row)
{
    const int np = model.np;
    const HDP& hdp = model.hdp;
    std::vector<double> L(np);
    for (int i = 0; i < data.nprey; i++) {
        for (int l = 0; l < np; l++) {
            double s = 0.0;
            for (int j = 0; j < data.nbait; j++) {
                if (model.dp.z[j] != k) continue;
                for (int m : data.b2ip[j]) s += logGaussian(data.d[m][i], hdp.omega[l]);
            }
            L[l] = s;
        }
        double top = vec_max(L.data(), np);
        for (int l = 0; l < np; l++) L[l] = std::exp(L[l] - top);
        row[i] = vec_max_index(L.data(), np);
    }
}

void optimalCluster(MODEL& model, const DATA& data)
{
    const int nb = model.nb, nprey = data.nprey;
    std::vector<int> marked(nb, 0);
    for (int j = 0; j < data.nbait; j++) marked[model.dp.z[j]] = 1;
    int slot;
    if (model.nopt <= 9) {
        slot = model.nopt;
    } else {
        double m = vec_min(model.optLogPost.data(), 10);
        if (!(model.logPost > m)) return;
        slot = vec_min_index(model.optLogPost.data(), 10);
    }
    OPT& o = model.opt[slot];
    o.z = model.dp.z;
    for (int k = 0; k < nb; k++) {
        const int* y = model.hdp.y[k];
        for (int i = 0; i < nprey; i++) {
            o.y[k][i] = y[i];
            o.phi[k][2 * i] = model.hdp.omega[y[i]][0];
            o.phi[k][2 * i + 1] = model.hdp.omega[y[i]][1];
        }
        if (marked[k]) plain::optimizeY(model, data, k, o.y[k]);
    }
    model.optLogPost[slot] = model.logPost;
    if (model.nopt <= 9) model.nopt++;
}

}  // namespace plain

namespace {

// ---------------------------------------------------------------------------
// Combinations: a table, settings and a generator
// ---------------------------------------------------------------------------

enum class Kind {
    Sparse,     // integer counts, mostly zeros, some self counts
    ZeroBait,   // as Sparse, with one bait that detects nothing
    Reals,      // lognormal reals, more distinct values than the table of densities holds
    Binary,     // counts 0 and 1 only: few distinct values, many ties
    Wide,       // integer counts up to a million: weights far below exp's range
    Extreme     // negative, signed zero, tiny and huge reals: log densities of -inf, NaN sums
};

const char* kindName(Kind k)
{
    switch (k) {
    case Kind::Sparse: return "sparse";
    case Kind::ZeroBait: return "zero-bait";
    case Kind::Reals: return "reals";
    case Kind::Binary: return "binary";
    case Kind::Wide: return "wide";
    case Kind::Extreme: return "extreme";
    }
    return "?";
}

struct Combo {
    int index = 0;
    unsigned long seed = 0;                 // seeds the table, the settings and the sampler's generator
    const gsl_rng_type* type = nullptr;     // the sampler's generator
    Kind kind = Kind::Sparse;
    std::string table;
    std::map<std::string, std::string> params;
    int sweeps = 0;

    std::string describe() const
    {
        std::string s = "combination " + std::to_string(index) + ": seed " + std::to_string(seed) + ", " +
                        type->name + ", " + kindName(kind) + " table, " + std::to_string(sweeps) + " sweeps;";
        for (const auto& kv : params) s += " " + kv.first + "=" + kv.second;
        return s;
    }
};

// mt19937 with one output in eight replaced by 0, so that uniforms of exactly
// 0 come up: ties in the categorical draws, acceptance at any ratio, the
// corner cases of the beta and gamma draws. Its state is mt19937's, so it
// clones and compares as any generator does.
unsigned long zerosGet(void* state)
{
    unsigned long x = gsl_rng_mt19937->get(state);
    return (x & 7) == 0 ? 0 : x;
}
double zerosGetDouble(void* state) { return zerosGet(state) / 4294967296.0; }
const gsl_rng_type* zerosType()
{
    static const gsl_rng_type t = {"mt19937-zeros", 0xffffffffUL, 0, gsl_rng_mt19937->size, gsl_rng_mt19937->set,
                                   &zerosGet, &zerosGetDouble};
    return &t;
}

std::string num(double x)
{
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.17g", x);
    return buf;
}

// log-uniform in [lo, hi]; now and then exactly lo.
double logUniform(gsl_rng* g, double lo, double hi)
{
    if (gsl_rng_uniform(g) < 0.15) return lo;
    return std::exp(std::log(lo) + gsl_rng_uniform(g) * (std::log(hi) - std::log(lo)));
}

std::string makeTable(gsl_rng* g, Kind kind)
{
    int nbait, nprey;
    if (kind == Kind::Reals) {
        nbait = 40;
        nprey = 60;
    } else {
        nbait = 1 + static_cast<int>(gsl_rng_uniform_int(g, 6));
        nprey = 5 + static_cast<int>(gsl_rng_uniform_int(g, 56));
    }
    // IP columns: 1 to 3 per bait (2 each for the real-valued table, 80 IPs),
    // shuffled so that the IPs of a bait need not stand side by side.
    std::vector<int> colBait;
    for (int b = 0; b < nbait; b++) {
        int n = kind == Kind::Reals ? 2 : 1 + static_cast<int>(gsl_rng_uniform_int(g, 3));
        for (int t = 0; t < n; t++) colBait.push_back(b);
    }
    gsl_ran_shuffle(g, colBait.data(), colBait.size(), sizeof(int));
    const int nIP = static_cast<int>(colBait.size());
    auto baitName = [](int b) { return "B" + std::to_string(b); };

    const int silent = kind == Kind::ZeroBait ? static_cast<int>(gsl_rng_uniform_int(g, nbait)) : -1;
    const double pZero = kind == Kind::Reals ? 0.05 : 0.3 + 0.6 * gsl_rng_uniform(g);
    const double scale = kind == Kind::Wide ? 1e6 : 5 + 40 * gsl_rng_uniform(g);
    std::string t = "PROT";
    for (int c = 0; c < nIP; c++) t += "\t" + baitName(colBait[c]);
    t += "\n";
    for (int i = 0; i < nprey; i++) {
        // Some preys bear a bait's name: their count in that bait's IPs is
        // raised so it is the largest and gets damped.
        int self = -1;
        if (gsl_rng_uniform(g) < 0.15) self = static_cast<int>(gsl_rng_uniform_int(g, nbait));
        std::string name = self >= 0 ? baitName(self) : "P" + std::to_string(i);
        if (self >= 0 && t.find("\n" + name + "\t") != std::string::npos) name = "P" + std::to_string(i);
        t += name;
        for (int c = 0; c < nIP; c++) {
            double x = 0;
            if (colBait[c] != silent && gsl_rng_uniform(g) >= pZero) {
                switch (kind) {
                case Kind::Reals: x = std::exp(gsl_ran_gaussian(g, 1.5)); break;
                case Kind::Binary: x = 1; break;
                case Kind::Wide: x = std::floor(std::pow(scale, gsl_rng_uniform(g))); break;
                case Kind::Extreme: {
                    const double u = gsl_rng_uniform(g);
                    x = u < 0.2 ? -0.0 : u < 0.35 ? -gsl_ran_exponential(g, 3) : u < 0.4 ? 1e-310 * (1 + u)
                      : u < 0.45 ? std::pow(10.0, 150 + 150 * gsl_rng_uniform(g)) : gsl_ran_exponential(g, 5);
                    break;
                }
                default: x = 1 + std::floor(gsl_ran_exponential(g, scale)); break;
                }
            }
            if (colBait[c] == self && colBait[c] != silent) x += kind == Kind::Reals ? 50.5 : 60;
            const bool real = kind == Kind::Reals || kind == Kind::Extreme;
            t += "\t" + (real ? num(x) : std::to_string(static_cast<long long>(x)));
        }
        t += "\n";
    }
    return t;
}

Combo makeCombo(int index)
{
    Combo c;
    c.index = index;
    c.seed = 1000003UL * static_cast<unsigned long>(index) + 17;
    Rng g = makeRng(c.seed ^ 0x5deece66dUL);
    c.type = index % 2 ? gsl_rng_taus2 : index % 10 == 4 ? zerosType() : gsl_rng_mt19937;
    static const Kind kinds[] = {Kind::Sparse, Kind::ZeroBait, Kind::Reals,   Kind::Sparse,
                                 Kind::ZeroBait, Kind::Binary, Kind::Extreme, Kind::Wide};
    c.kind = kinds[(index / 2) % 8];
    c.table = makeTable(g.get(), c.kind);

    int nbaitGuess = 0;  // distinct baits, for the choice of nb
    {
        std::set<std::string> names;
        std::string head = c.table.substr(0, c.table.find('\n'));
        for (const std::string& f : fields(head)) names.insert(f);
        nbaitGuess = static_cast<int>(names.size()) - 1;
    }
    int np = 1 + static_cast<int>(gsl_rng_uniform_int(g.get(), 12));
    int nb = 1 + static_cast<int>(gsl_rng_uniform_int(g.get(), 8));
    // With a silent bait and no more clusters than baits, every cluster may
    // hold a bait and leave the silent one nowhere to go.
    if (c.kind == Kind::ZeroBait && gsl_rng_uniform(g.get()) < 0.6)
        nb = 1 + static_cast<int>(gsl_rng_uniform_int(g.get(), nbaitGuess));
    c.params["np"] = std::to_string(np);
    c.params["nb"] = std::to_string(nb);
    c.params["gamma"] = num(logUniform(g.get(), 0.001, 5));
    c.params["alpha"] = num(logUniform(g.get(), 0.001, 5));
    c.params["rho"] = num(logUniform(g.get(), 0.001, 5));
    // Now and then a variance floor small enough for log densities above 0.
    c.params["minvar"] = num(gsl_rng_uniform(g.get()) < 0.1 ? 1e-4 : 0.1 + 2.9 * gsl_rng_uniform(g.get()));
    c.params["nu"] = num(logUniform(g.get(), 0.1, 1000));
    c.params["a"] = num(logUniform(g.get(), 0.1, 5));
    c.params["b"] = num(logUniform(g.get(), 0.1, 5));
    c.params["lambda"] = num(-2 + 12 * gsl_rng_uniform(g.get()));
    c.sweeps = c.kind == Kind::Reals ? 4 : 10;
    return c;
}

// ---------------------------------------------------------------------------
// Running a step with its standard error stream captured
// ---------------------------------------------------------------------------

class StderrCapture {
public:
    StderrCapture() : file_(std::tmpfile()), saved_(dup(2))
    {
        if (!file_ || saved_ < 0) throw std::runtime_error("cannot capture the standard error stream");
#ifdef LAYERGROUP_REF_SANITIZED
        // A sanitizer report during a step must still reach the terminal.
        __sanitizer_set_report_fd(reinterpret_cast<void*>(static_cast<intptr_t>(saved_)));
#endif
    }
    ~StderrCapture()
    {
#ifdef LAYERGROUP_REF_SANITIZED
        __sanitizer_set_report_fd(reinterpret_cast<void*>(static_cast<intptr_t>(2)));
#endif
        std::fclose(file_);
        ::close(saved_);
    }
    StderrCapture(const StderrCapture&) = delete;
    StderrCapture& operator=(const StderrCapture&) = delete;

    // What f writes to the standard error stream.
    std::string run(const std::function<void()>& f)
    {
        const int fd = fileno(file_);
        if (ftruncate(fd, 0) != 0 || lseek(fd, 0, SEEK_SET) != 0) throw std::runtime_error("cannot reset capture");
        std::fflush(stderr);
        dup2(fd, 2);
        try {
            f();
        } catch (...) {
            std::fflush(stderr);
            dup2(saved_, 2);
            throw;
        }
        std::fflush(stderr);
        dup2(saved_, 2);
        std::string out;
        char buf[4096];
        lseek(fd, 0, SEEK_SET);
        ssize_t n;
        while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
        return out;
    }

private:
    std::FILE* file_;
    int saved_;
};

// ---------------------------------------------------------------------------
// Bitwise comparison
// ---------------------------------------------------------------------------

std::string bits(double x)
{
    uint64_t u;
    std::memcpy(&u, &x, sizeof u);
    char buf[96];
    std::snprintf(buf, sizeof buf, "%.17g (0x%016" PRIx64 ")", x, u);
    return buf;
}

// The first difference between a and b (the straightforward and the fast
// state), "" when there is none.
struct Differ {
    std::string first;

    bool done() const { return !first.empty(); }
    void dbl(const std::string& what, const double* a, const double* b, size_t n, int cols = 0)
    {
        if (done()) return;
        for (size_t e = 0; e < n; e++)
            if (std::memcmp(a + e, b + e, sizeof(double)) != 0) {
                first = what + at(e, n, cols) + ": " + bits(a[e]) + " against " + bits(b[e]);
                return;
            }
    }
    void ints(const std::string& what, const int* a, const int* b, size_t n, int cols = 0)
    {
        if (done()) return;
        for (size_t e = 0; e < n; e++)
            if (a[e] != b[e]) {
                first = what + at(e, n, cols) + ": " + std::to_string(a[e]) + " against " + std::to_string(b[e]);
                return;
            }
    }
    void size(const std::string& what, size_t a, size_t b)
    {
        if (!done() && a != b) first = what + " size: " + std::to_string(a) + " against " + std::to_string(b);
    }
    template <class T>
    void vec(const std::string& what, const std::vector<T>& a, const std::vector<T>& b)
    {
        size(what, a.size(), b.size());
        if (std::is_same<T, double>::value)
            dbl(what, reinterpret_cast<const double*>(a.data()), reinterpret_cast<const double*>(b.data()), a.size());
        else
            ints(what, reinterpret_cast<const int*>(a.data()), reinterpret_cast<const int*>(b.data()), a.size());
    }
    template <class T>
    void mat(const std::string& what, const Mat<T>& a, const Mat<T>& b)
    {
        size(what + " rows", a.rows, b.rows);
        size(what + " cols", a.cols, b.cols);
        size(what, a.v.size(), b.v.size());
        if (done()) return;
        if (std::is_same<T, double>::value)
            dbl(what, reinterpret_cast<const double*>(a.v.data()), reinterpret_cast<const double*>(b.v.data()),
                a.v.size(), a.cols);
        else
            ints(what, reinterpret_cast<const int*>(a.v.data()), reinterpret_cast<const int*>(b.v.data()), a.v.size(),
                 a.cols);
    }
    static std::string at(size_t e, size_t n, int cols)
    {
        if (n == 1) return "";
        if (cols <= 0) return "[" + std::to_string(e) + "]";
        return "[" + std::to_string(e / cols) + "][" + std::to_string(e % cols) + "]";
    }
};

std::string modelDiff(const MODEL& a, const MODEL& b)
{
    Differ d;
    d.dbl("logPost", &a.logPost, &b.logPost, 1);
    d.vec("dp.z", a.dp.z, b.dp.z);
    d.vec("dp.beta", a.dp.beta, b.dp.beta);
    d.dbl("dp.alpha", &a.dp.alpha, &b.dp.alpha, 1);
    d.mat("hdp.y", a.hdp.y, b.hdp.y);
    d.mat("hdp.omega", a.hdp.omega, b.hdp.omega);
    d.mat("hdp.pi", a.hdp.pi, b.hdp.pi);
    d.vec("hdp.eta", a.hdp.eta, b.hdp.eta);
    d.dbl("hdp.rho", &a.hdp.rho, &b.hdp.rho, 1);
    d.dbl("hdp.gamma", &a.hdp.gamma, &b.hdp.gamma, 1);
    d.ints("nopt", &a.nopt, &b.nopt, 1);
    d.dbl("optLogPost", a.optLogPost.data(), b.optLogPost.data(), 10);
    d.ints("optOrder", a.optOrder.data(), b.optOrder.data(), 10);
    for (int s = 0; s < 10; s++) {
        const std::string slot = "opt[" + std::to_string(s) + "].";
        d.vec(slot + "z", a.opt[s].z, b.opt[s].z);
        d.mat(slot + "y", a.opt[s].y, b.opt[s].y);
        d.mat(slot + "phi", a.opt[s].phi, b.opt[s].phi);
    }
    const double settingsA[] = {a.lambda, a.nu, a.a, a.b, a.minvar}, settingsB[] = {b.lambda, b.nu, b.a, b.b, b.minvar};
    d.dbl("lambda, nu, a, b, minvar", settingsA, settingsB, 5);
    const int countsA[] = {a.np, a.nb, a.nladder}, countsB[] = {b.np, b.nb, b.nladder};
    d.ints("np, nb, nladder", countsA, countsB, 3);
    d.vec("H", a.H, b.H);
    d.vec("T", a.T, b.T);
    return d.first;
}

// The generators must be in the same state: the same state bytes, and clones
// of both give the same next outputs.
std::string rngDiff(const gsl_rng* a, const gsl_rng* b)
{
    if (gsl_rng_size(a) != gsl_rng_size(b) || std::memcmp(gsl_rng_state(a), gsl_rng_state(b), gsl_rng_size(a)) != 0)
        return "generator state bytes";
    Rng ca = cloneRng(a), cb = cloneRng(b);
    for (int i = 0; i < 6; i++) {
        unsigned long x = gsl_rng_get(ca.get()), y = gsl_rng_get(cb.get());
        if (x != y)
            return "generator output " + std::to_string(i) + " ahead: " + std::to_string(x) + " against " +
                   std::to_string(y);
    }
    return "";
}

// ---------------------------------------------------------------------------
// The two chains
// ---------------------------------------------------------------------------

struct Side {
    DATA data;
    MODEL model;
    Rng rng;
};

struct Pair {
    Side ref, fast;          // the straightforward steps and the library's
    StderrCapture capture;
    int steps = 0;           // comparisons made

    explicit Pair(const Combo& c)
    {
        for (Side* s : {&ref, &fast}) {
            s->data = tableData(c.table);
            s->model = modelFrom(c.params);
        }
        Rng seed = makeRng(c.seed, c.type);
        ref.rng = cloneRng(seed.get());
        fast.rng = cloneRng(seed.get());
        // As the driver starts a run.
        for (Side* s : {&ref, &fast}) {
            s->model.nladder = 1;
            initModel(s->model, s->data, s->rng.get());
        }
        {
            double ll = loglik(ref.model, ref.data);
            ref.model.logPost = ll + logPrior(ref.model, ref.data);
        }
        {
            GAUSS g;
            cacheGauss(fast.model, fast.data, g);
            Mat<double> logpi;
            cacheLogPi(fast.model, fast.data, logpi);
            fast.model.logPost = logPostCached(fast.model, fast.data, g, logpi);
        }
        for (Side* s : {&ref, &fast}) setEnergyTruncation(s->model);
    }

    // Runs one step on both sides and returns the first difference, "" when none.
    template <class Ref, class Fast>
    std::string step(Ref refStep, Fast fastStep)
    {
        steps++;
        return stepBoth(capture, ref, fast, refStep, fastStep);
    }

    template <class Ref, class Fast>
    static std::string stepBoth(StderrCapture& capture, Side& ref, Side& fast, Ref refStep, Fast fastStep)
    {
        int rr = 0, rf = 0;
        std::string er = capture.run([&] { rr = refStep(ref); });
        std::string ef = capture.run([&] { rf = fastStep(fast); });
        if (rr != rf) return "return value: " + std::to_string(rr) + " against " + std::to_string(rf);
        if (er != ef) return "standard error text: \"" + er + "\" against \"" + ef + "\"";
        std::string d = modelDiff(ref.model, fast.model);
        if (d.empty()) d = rngDiff(ref.rng.get(), fast.rng.get());
        return d;
    }
};

using StepFn = int (*)(MODEL&, const DATA&, gsl_rng*);
struct NamedStep {
    const char* name;
    StepFn ref, fast;
};

const NamedStep kSweepSteps[] = {
    {"updateBeta", plain::updateBeta, ::updateBeta},    {"updateZ2", plain::updateZ2, ::updateZ2},
    {"updateOmega", plain::updateOmega, ::updateOmega}, {"updateEtaPi", plain::updateEtaPi, ::updateEtaPi},
    {"updateY", plain::updateY, ::updateY},             {"updateOmega", plain::updateOmega, ::updateOmega},
    {"updateEtaPi", plain::updateEtaPi, ::updateEtaPi}, {"updateY", plain::updateY, ::updateY},
};

// How often the runs went through the rare paths, so that a change to the
// combinations cannot quietly leave them out.
struct Tally {
    int steps = 0;            // comparisons made
    int directCounts = 0;     // combinations with counts outside the table of densities
    int stuckBaits = 0;       // baits that found no allowed cluster when updateZ2 began
    int failedBeta = 0;       // updateBeta calls that kept the previous weights
    int failedEtaPi = 0;      // updateEtaPi calls that stopped on a failed check
    int nonFinite = 0;        // steps that left logPost infinite or NaN
    int archiveFull = 0;      // optimalCluster calls on a full archive
};

// Baits of the state for which no cluster is allowed.
int stuckBaits(const MODEL& m, const DATA& d)
{
    int n = 0;
    std::vector<int> allowed(m.nb);
    for (int i = 0; i < d.nbait; i++) {
        std::fill(allowed.begin(), allowed.end(), 1);
        for (int j = 0; j < d.nbait; j++) allowed[m.dp.z[j]] = 0;
        for (int j = 0; j < d.ninter[i]; j++) allowed[m.dp.z[d.inter[i][j]]] = 1;
        n += std::count(allowed.begin(), allowed.end(), 1) == 0;
    }
    return n;
}

// Runs the combination; returns where the chains first part, "" when they
// never do. Even sweeps go step by step (the straightforward sweep's closing
// recomputation of logPost counts as a step of its own), odd sweeps call
// blockedGibbs whole; the archive is updated after every step.
std::string runCombo(const Combo& c, Tally& tally)
{
    Pair p(c);
    auto where = [&](int sweep, const std::string& what, const std::string& diff) {
        return c.describe() + "\n  sweep " + std::to_string(sweep) + ", after " + what + ": " + diff;
    };
    for (int code : p.fast.data.dCode.v)
        if (code < 0) {
            tally.directCounts++;
            break;
        }
    std::string d = modelDiff(p.ref.model, p.fast.model);
    if (d.empty()) d = rngDiff(p.ref.rng.get(), p.fast.rng.get());
    if (!d.empty()) return where(0, "the start", d);
    auto archive = [&](int sweep) {
        tally.archiveFull += p.ref.model.nopt == 10;
        std::string e = p.step([](Side& s) { plain::optimalCluster(s.model, s.data); return 0; },
                               [](Side& s) { ::optimalCluster(s.model, s.data); return 0; });
        return e.empty() ? e : where(sweep, "optimalCluster", e);
    };
    for (int sweep = 0; sweep < c.sweeps; sweep++) {
        if (sweep % 2 == 0) {
            for (const NamedStep& s : kSweepSteps) {
                if (s.ref == plain::updateZ2) tally.stuckBaits += stuckBaits(p.ref.model, p.ref.data);
                int ret = 0;
                d = p.step([&](Side& x) { return ret = s.ref(x.model, x.data, x.rng.get()); },
                           [&](Side& x) { return s.fast(x.model, x.data, x.rng.get()); });
                if (!d.empty()) return where(sweep, s.name, d);
                if (ret && s.ref == plain::updateBeta) tally.failedBeta++;
                if (ret && s.ref == plain::updateEtaPi) tally.failedEtaPi++;
                tally.nonFinite += !std::isfinite(p.ref.model.logPost);
                if (!(d = archive(sweep)).empty()) return d;
            }
            d = p.step([](Side& x) { x.model.logPost = plain::logPosterior(x.model, x.data); return 0; },
                       [](Side&) { return 0; });
            if (!d.empty()) return where(sweep, "the end of the sweep", d);
        } else {
            d = p.step([](Side& x) { plain::blockedGibbs(x.model, x.data, x.rng.get()); return 0; },
                       [](Side& x) { ::blockedGibbs(x.model, x.data, x.rng.get()); return 0; });
            if (!d.empty()) return where(sweep, "blockedGibbs", d);
            if (!(d = archive(sweep)).empty()) return d;
        }
    }
    tally.steps += p.steps;
    return "";
}

// ---------------------------------------------------------------------------
// Uniforms on the edge of a decision
// ---------------------------------------------------------------------------

// A draw decides by comparing a uniform with a cumulative weight or an
// acceptance probability; a weight off by one unit in the last place changes
// the outcome only for a uniform within that unit of it, which a random
// stream practically never gives. So here the uniforms of chosen decisions
// are set on the edge, from the straightforward step's own numbers: exactly
// on it or one unit in the last place to either side. Both steps must then
// still agree.

// mt19937 that counts its outputs and returns chosen values for chosen
// uniforms. The count and the choices are part of the generator's state, so
// clones carry them.
struct Steer {
    unsigned long count;        // outputs drawn so far
    int n;                      // choices in use
    unsigned long at[8];        // which output (counted from 1) each choice replaces
    double value[8];            // the uniform returned in its place
};

size_t steerOffset()
{
    const size_t a = alignof(Steer);
    return (gsl_rng_mt19937->size + a - 1) / a * a;
}
Steer* steerOf(void* state) { return reinterpret_cast<Steer*>(static_cast<char*>(state) + steerOffset()); }
void steeredSet(void* state, unsigned long seed)
{
    gsl_rng_mt19937->set(state, seed);
    std::memset(steerOf(state), 0, sizeof(Steer));
}
unsigned long steeredGet(void* state)
{
    steerOf(state)->count++;
    return gsl_rng_mt19937->get(state);
}
double steeredGetDouble(void* state)
{
    Steer* s = steerOf(state);
    const unsigned long k = ++s->count;
    const unsigned long x = gsl_rng_mt19937->get(state);
    for (int i = 0; i < s->n; i++)
        if (s->at[i] == k) return s->value[i];
    return x / 4294967296.0;
}
const gsl_rng_type* steeredType()
{
    static const gsl_rng_type t = {"mt19937-steered", 0xffffffffUL, 0, steerOffset() + sizeof(Steer),
                                   &steeredSet, &steeredGet, &steeredGetDouble};
    return &t;
}

// One decision of the straightforward step: the output its uniform will be,
// and its edges strictly between 0 and 1.
struct Decision {
    unsigned long draw;
    std::vector<double> edges;
};

struct Recorder : plain::Watch {
    std::vector<Decision> seen;

    static unsigned long nextDraw(const gsl_rng* r) { return steerOf(gsl_rng_state(r))->count + 1; }
    void categorical(const double* w, int n, const gsl_rng* r) override
    {
        // The cumulative weights ranMultinom compares its uniform with, formed as it forms them.
        std::vector<double> v(w, w + n);
        double s = vec_sum(v.data(), n);
        if (!(s == 1.0))
            for (double& x : v) x /= s;
        Decision d{nextDraw(r), {}};
        double t = v[0];
        for (int i = 0; i + 1 < n; i++) {
            if (t > 0 && t < 1) d.edges.push_back(t);
            t += v[i + 1];
        }
        seen.push_back(d);
    }
    void threshold(double p, const gsl_rng* r) override
    {
        Decision d{nextDraw(r), {}};
        if (p > 0 && p < 1) d.edges.push_back(p);
        seen.push_back(d);
    }
};

// Runs step s from the pair's current state (which stays as it is) with up to
// `rounds` uniforms on an edge. Each round runs the straightforward step to
// learn the decisions after the last one placed and places one more; then
// both steps run with those uniforms. Returns the first difference.
std::string edgeTrial(Pair& p, const NamedStep& s, gsl_rng* pick, int rounds, int& placed)
{
    Rng g(gsl_rng_alloc(steeredType()));
    gsl_rng_set(g.get(), gsl_rng_get(pick));
    Steer* st = steerOf(gsl_rng_state(g.get()));
    for (int round = 0; round < rounds && st->n < 8; round++) {
        Recorder rec;
        {
            MODEL m = p.ref.model;
            Rng r = cloneRng(g.get());
            plain::watch = &rec;
            p.capture.run([&] { s.ref(m, p.ref.data, r.get()); });
            plain::watch = nullptr;
        }
        const unsigned long after = st->n ? st->at[st->n - 1] : 0;
        std::vector<const Decision*> open;
        for (const Decision& d : rec.seen)
            if (d.draw > after && !d.edges.empty()) open.push_back(&d);
        if (open.empty()) break;
        // Leave decisions for the rounds still to come.
        const unsigned long span = (open.size() + (rounds - round) - 1) / (rounds - round);
        const Decision& d = *open[gsl_rng_uniform_int(pick, span)];
        double e = d.edges[gsl_rng_uniform_int(pick, d.edges.size())];
        const unsigned long side = gsl_rng_uniform_int(pick, 3);
        if (side == 1) e = std::nextafter(e, 0.0);
        if (side == 2) e = std::nextafter(e, 2.0);
        st->at[st->n] = d.draw;
        st->value[st->n] = e;
        st->n++;
        placed++;
    }
    Side ref{p.ref.data, p.ref.model, cloneRng(g.get())};
    Side fast{p.fast.data, p.fast.model, cloneRng(g.get())};
    std::string d = Pair::stepBoth(
        p.capture, ref, fast, [&](Side& x) { return s.ref(x.model, x.data, x.rng.get()); },
        [&](Side& x) { return s.fast(x.model, x.data, x.rng.get()); });
    if (d.empty()) return d;
    std::string where = d + "\n  uniforms placed:";
    for (int i = 0; i < st->n; i++) where += " output " + std::to_string(st->at[i]) + " = " + bits(st->value[i]) + ";";
    return where;
}

// Runs `warm` sweeps, then the steps of a sweep one by one, each preceded by
// edge trials from the state it starts from.
std::string runEdges(const Combo& c, int warm, int& trials, int& placed)
{
    Pair p(c);
    Rng pick = makeRng(c.seed + 7919);
    std::string d;
    for (int sweep = 0; sweep < warm; sweep++) {
        d = p.step([](Side& x) { plain::blockedGibbs(x.model, x.data, x.rng.get()); return 0; },
                   [](Side& x) { ::blockedGibbs(x.model, x.data, x.rng.get()); return 0; });
        if (!d.empty()) return c.describe() + "\n  sweep " + std::to_string(sweep) + ", after blockedGibbs: " + d;
    }
    for (const NamedStep& s : kSweepSteps) {
        if (s.ref == plain::updateZ2 || s.ref == plain::updateOmega || s.ref == plain::updateY)
            for (int t = 0; t < 2; t++) {
                trials++;
                d = edgeTrial(p, s, pick.get(), 8, placed);
                if (!d.empty())
                    return c.describe() + "\n  after " + std::to_string(warm) + " sweeps, " + s.name +
                           " with uniforms on the edge: " + d;
            }
        d = p.step([&](Side& x) { return s.ref(x.model, x.data, x.rng.get()); },
                   [&](Side& x) { return s.fast(x.model, x.data, x.rng.get()); });
        if (!d.empty()) return c.describe() + "\n  after " + std::to_string(warm) + " sweeps, " + s.name + ": " + d;
    }
    return "";
}

int envInt(const char* name, int fallback)
{
    const char* v = std::getenv(name);
    return v && *v ? std::atoi(v) : fallback;
}

}  // namespace

// ---------------------------------------------------------------------------
// Tests
// ---------------------------------------------------------------------------

// Every combination, every step: the same bits on both sides.
TEST(Reference, FastSamplerMatchesTheStraightforwardOneStepByStep)
{
#ifdef LAYERGROUP_REF_SANITIZED
    const int fallback = 100;
#else
    const int fallback = 240;
#endif
    const int first = envInt("LAYERGROUP_REF_FIRST", 0);
    const int count = envInt("LAYERGROUP_REF_CASES", fallback);
    Tally tally;
    int failures = 0;
    for (int i = first; i < first + count; i++) {
        std::string where = runCombo(makeCombo(i), tally);
        if (!where.empty()) {
            ADD_FAILURE() << where;
            if (++failures >= 5) break;
        }
    }
    std::printf("[ %d combinations, %d steps compared; %d with directly scored counts, %d stuck baits, "
                "%d failed bait weights, %d failed prey weights, %d non-finite logPost, %d full-archive calls ]\n",
                count, tally.steps, tally.directCounts, tally.stuckBaits, tally.failedBeta, tally.failedEtaPi,
                tally.nonFinite, tally.archiveFull);
    // The rare paths were taken (checked on the default combinations only).
    if (first == 0 && count >= fallback) {
        EXPECT_GE(tally.directCounts, count / 20);
        EXPECT_GE(tally.stuckBaits, 10);
        EXPECT_GE(tally.failedBeta, 10);
        EXPECT_GE(tally.nonFinite, 10);
        EXPECT_GE(tally.archiveFull, count);
    }
}

// The same combinations with decision uniforms set on their edges, so that a
// log weight or a log posterior off by one unit in the last place shows as a
// different draw.
TEST(Reference, DrawsOnTheEdgeOfADecisionAgree)
{
#ifdef LAYERGROUP_REF_SANITIZED
    const int fallback = 40;
#else
    const int fallback = 120;
#endif
    const int first = envInt("LAYERGROUP_REF_FIRST", 0);
    const int count = envInt("LAYERGROUP_REF_CASES", fallback);
    int trials = 0, placed = 0, failures = 0;
    for (int i = first; i < first + count; i++) {
        std::string where = runEdges(makeCombo(i), i % 3, trials, placed);
        if (!where.empty()) {
            ADD_FAILURE() << where;
            if (++failures >= 5) break;
        }
    }
    std::printf("[ %d combinations, %d trials, %d uniforms placed on an edge ]\n", count, trials, placed);
    if (first == 0 && count >= fallback) {
        EXPECT_GE(placed, 2 * count);
    }
}
