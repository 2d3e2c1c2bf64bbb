// Log-likelihood and log-prior of a state. Every sum runs in a fixed order,
// each term added to the running sum from 0, so a state scores to the same bits
// wherever it is scored.
#include <cmath>

#include "layergroup.h"

static const double kPi = 3.141592653589793;

// Normal log density with the variance (row[1]) as its second parameter.
double logGaussian(double x, const double* row)
{
    double m = row[0], v = row[1];
    double t = ((x - m) * (-0.5 * (x - m))) / v;
    return -0.5 * std::log((v + v) * kPi) + t;
}

double loglik(const MODEL& model, const DATA& data)
{
    const HDP& hdp = model.hdp;
    double s = 0.0;
    for (int i = 0; i < data.nprey; i++)
        for (int b = 0; b < data.nbait; b++) {
            int l = hdp.y[model.dp.z[b]][i];
            for (int m : data.b2ip[b]) s += logGaussian(data.d[m][i], hdp.omega[l]);
        }
    return s;
}

double logPrior(const MODEL& model, const DATA& data)
{
    const HDP& hdp = model.hdp;
    double s = 0.0;
    for (int b = 0; b < data.nbait; b++) {
        const int* y = hdp.y[model.dp.z[b]];
        for (int i = 0; i < data.nprey; i++) s += std::log(hdp.pi[i][y[i]]);
    }
    return s;
}

double loglikBait(const MODEL& model, const DATA& data, int b)
{
    const HDP& hdp = model.hdp;
    const int* y = hdp.y[model.dp.z[b]];
    double s = 0.0;
    for (int i = 0; i < data.nprey; i++) {
        if (!data.use[i]) continue;
        for (int m : data.b2ip[b]) s += logGaussian(data.d[m][i], hdp.omega[y[i]]);
    }
    return s;
}

int loglikBaitSample(const MODEL& model, const DATA& data, int b, double* out, const int* flag)
{
    const HDP& hdp = model.hdp;
    for (int k = 0; k < model.nb; k++) {
        double s = 0.0;
        if (flag[k]) {
            const int* y = hdp.y[k];
            for (int i = 0; i < data.nprey; i++) {
                if (!data.use[i]) continue;
                for (int m : data.b2ip[b]) s += logGaussian(data.d[m][i], hdp.omega[y[i]]);
            }
        }
        out[k] = s;
    }
    return 0;
}

// ---------------------------------------------------------------------------
// The same sums from cached constants, for the sampler
// ---------------------------------------------------------------------------

void cacheGauss(const MODEL& model, GAUSS& g, int l)
{
    const double* row = model.hdp.omega[l];
    g.mu[l] = row[0];
    g.v[l] = row[1];
    g.c[l] = -0.5 * std::log((row[1] + row[1]) * kPi);
    g.g0[l] = gaussTerm(0.0, g.mu[l], g.v[l], g.c[l]);
}

void cacheGauss(const MODEL& model, GAUSS& g)
{
    const int np = model.np;
    g.mu.resize(np);
    g.v.resize(np);
    g.c.resize(np);
    g.g0.resize(np);
    for (int l = 0; l < np; l++) cacheGauss(model, g, l);
}

void cacheLogPi(const MODEL& model, const DATA& data, Mat<double>& logpi)
{
    logpi.resize(data.nprey, model.np);
    const std::vector<double>& pi = model.hdp.pi.v;
    for (size_t e = 0; e < pi.size(); e++) logpi.v[e] = std::log(pi[e]);
}

double loglikCached(const MODEL& model, const DATA& data, const GAUSS& g)
{
    const int nbait = data.nbait;
    std::vector<const int*> yrow(nbait);
    for (int b = 0; b < nbait; b++) yrow[b] = model.hdp.y[model.dp.z[b]];
    double s = 0.0;
    for (int i = 0; i < data.nprey; i++) {
        const double* x = data.dByPrey[i];
        for (int b = 0; b < nbait; b++) {
            const int l = yrow[b][i];
            const double mu = g.mu[l], v = g.v[l], c = g.c[l];
            for (int t = 0, n = data.n_b2ip[b]; t < n; t++) s += gaussTerm(*x++, mu, v, c);
        }
    }
    return s;
}

double logPriorCached(const MODEL& model, const DATA& data, const Mat<double>& logpi)
{
    double s = 0.0;
    for (int b = 0; b < data.nbait; b++) {
        const int* y = model.hdp.y[model.dp.z[b]];
        for (int i = 0; i < data.nprey; i++) s += logpi[i][y[i]];
    }
    return s;
}

double logPostCached(const MODEL& model, const DATA& data, const GAUSS& g, const Mat<double>& logpi)
{
    double ll = loglikCached(model, data, g);
    return ll + logPriorCached(model, data, logpi);
}
