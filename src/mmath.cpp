// Vector, draw and check helpers shared by the model, the sampler and the archive.
#include <cstdio>

#include <gsl/gsl_math.h>
#include <gsl/gsl_randist.h>

#include "layergroup.h"

double vec_sum(const double* v, int n)
{
    if (n < 1) return 0.0;
    double s = v[0];
    for (int i = 1; i < n; i++) s += v[i];
    return s;
}

double vec_max(const double* v, int n)
{
    if (n < 1) return GSL_NEGINF;
    double m = v[0];
    for (int i = 1; i < n; i++)
        if (v[i] > m) m = v[i];
    return m;
}

double vec_min(const double* v, int n)
{
    if (n < 1) return GSL_POSINF;
    double m = v[0];
    for (int i = 1; i < n; i++)
        if (v[i] < m) m = v[i];
    return m;
}

double vec_max_cond(const double* v, int n, const int* flag)
{
    int f = 0;
    while (f < n && flag[f] == 0) f++;
    if (f == n) return GSL_NEGINF;  // nothing flagged
    double m = v[f];
    for (int j = f + 1; j < n; j++)
        if (v[j] > m && flag[j] != 0) m = v[j];
    return m;
}

int vec_max_index(const double* v, int n)
{
    int idx = 0;
    if (n < 1) return 0;
    double m = v[0];
    for (int i = 1; i < n; i++)
        if (v[i] > m) { m = v[i]; idx = i; }
    return idx;
}

int vec_min_index(const double* v, int n)
{
    int idx = 0;
    if (n < 1) return 0;
    double m = v[0];
    for (int i = 1; i < n; i++)
        if (v[i] < m) { m = v[i]; idx = i; }
    return idx;
}

// One categorical draw. The weights are normalised in place unless they
// already sum to exactly 1; exactly one uniform is taken, whatever w holds.
int ranMultinom(gsl_rng* r, double* w, int n)
{
    const double u = gsl_ran_flat(r, 0, 1);
    return ranMultinomAt(w, n, u);
}

int ranMultinomAt(double* w, int n, double u)
{
    if (n < 1) return 0;
    double s = vec_sum(w, n);
    if (!(s == 1.0))
        for (int i = 0; i < n; i++) w[i] /= s;
    int i = 0;
    double t = w[0];
    while (u > t && i < n - 1) {
        i++;
        t += w[i];
    }
    return i;
}

int checknum(double x, Log& log)
{
    if (gsl_isnan(x)) {
        log.put("NaN occurred.\n");
        return 1;
    }
    if (gsl_isinf(x)) {
        log.put("Infinity occurred.\n");
        return 1;
    }
    return 0;
}

int checknum(double x) { return checknum(x, stderrLog()); }
