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
