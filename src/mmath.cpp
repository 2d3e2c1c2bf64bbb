// Vector, draw and check helpers shared by the model, the sampler and the archive.
#include <cmath>
#include <cstdio>
#include <limits>
#include <vector>

#include <gsl/gsl_math.h>
#include <gsl/gsl_randist.h>

#include "checked_draws_internal.h"
#include "layergroup.h"
#include "sampling.h"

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

namespace {

// What GSL's mt19937 keeps behind gsl_rng::state: its 624 words (each below
// 2^32) and the index of the next word to temper, 624 when the block is
// spent and the next draw makes a new one.
constexpr int kMtWords = 624, kMtShift = 397;
struct MtState {
    unsigned long mt[kMtWords];             // the generator's words
    int mti;                                // the next word to temper
};

// A new block of 624 words from the last, as GSL's mt19937 makes it when the
// block is spent; then the next word is the block's first.
__attribute__((noinline)) void mtBlock(MtState& s)
{
    constexpr unsigned long kUpper = 0x80000000UL, kLower = 0x7fffffffUL;
    unsigned long* const mt = s.mt;
    // GSL's (y & 1 ? 0x9908b0df : 0) as a mask, so that the loops run two
    // words at a time.
    auto mix = [](unsigned long a, unsigned long b, unsigned long far) {
        const unsigned long y = (a & kUpper) | (b & kLower);
        return far ^ (y >> 1) ^ ((0UL - (y & 1UL)) & 0x9908b0dfUL);
    };
    int k = 0;
    for (; k < kMtWords - kMtShift; k++) mt[k] = mix(mt[k], mt[k + 1], mt[k + kMtShift]);
    for (; k < kMtWords - 1; k++) mt[k] = mix(mt[k], mt[k + 1], mt[k + kMtShift - kMtWords]);
    mt[kMtWords - 1] = mix(mt[kMtWords - 1], mt[0], mt[kMtShift - 1]);
    s.mti = 0;
}

// The generator's next output word: the next word of the block, tempered.
inline unsigned long mtNext(MtState& s)
{
    if (s.mti >= kMtWords) mtBlock(s);
    unsigned long k = s.mt[s.mti++];
    k ^= k >> 11;
    k ^= (k << 7) & 0x9d2c5680UL;
    k ^= (k << 15) & 0xefc60000UL;
    k ^= k >> 18;
    return k;
}

// A word over 2^32, as GSL's mt19937 turns it into a double.
inline double mtDouble(MtState& s) { return static_cast<double>(mtNext(s)) / 4294967296.0; }

// gsl_rng_uniform_pos's draw: doubles until one is above 0.
inline double mtDoublePos(MtState& s)
{
    double x;
    do x = mtDouble(s);
    while (x == 0);
    return x;
}

inline MtState& mtOf(gsl_rng* r) { return *static_cast<MtState*>(r->state); }

// Whether this GSL's mt19937 keeps the state MtState describes: the same
// size, and on twin generators the same doubles, drawn here or by GSL in
// turn over several blocks, then the same words from GSL on both.
// same(a, b) for two mt19937 generators with the same seed, or false when
// they cannot be had: the self-checks below compare GSL's draws from one with
// this file's from the other.
template <class Check>
bool onTwinGenerators(const Check& same)
{
    gsl_rng* a = gsl_rng_alloc(gsl_rng_mt19937);
    gsl_rng* b = gsl_rng_alloc(gsl_rng_mt19937);
    bool ok = a && b;
    if (ok) {
        gsl_rng_set(a, 20240);
        gsl_rng_set(b, 20240);
        ok = same(a, b);
    }
    if (a) gsl_rng_free(a);
    if (b) gsl_rng_free(b);
    return ok;
}

bool mtMatchesGsl()
{
    if (gsl_rng_mt19937->size != sizeof(MtState)) return false;
    return onTwinGenerators([](gsl_rng* a, gsl_rng* b) {
        bool same = true;
        for (int i = 0; i < 4 * kMtWords && same; i++)
            same = gsl_rng_uniform(a) == (i % 7 == 3 ? gsl_rng_uniform(b) : mtDouble(mtOf(b)));
        for (int i = 0; i < 8 && same; i++) same = gsl_rng_get(a) == gsl_rng_get(b);
        return same;
    });
}

// Found once, before the first draw, and constant from then on. Inline, as
// every uniform asks it.
inline __attribute__((always_inline)) bool mtDirect()
{
    static const bool direct = mtMatchesGsl();
    return direct;
}

}  // namespace

bool uniformsInPlace() { return mtDirect(); }

double ranUniform(gsl_rng* r)
{
    if (r->type == gsl_rng_mt19937 && mtDirect()) return mtDouble(mtOf(r));
    return gsl_rng_uniform(r);
}

double ranUniformPos(gsl_rng* r)
{
    if (r->type == gsl_rng_mt19937 && mtDirect()) return mtDoublePos(mtOf(r));
    return gsl_rng_uniform_pos(r);
}

// One categorical draw. The weights are normalised in place unless they
// already sum to exactly 1; exactly one uniform is taken, whatever w holds.
int ranMultinom(gsl_rng* r, double* w, int n)
{
    const double u = ranUniform(r);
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

int ranMultinomOf(gsl_rng* r, const double* w, int n, double s) { return ranMultinomOfAt(ranUniform(r), w, n, s); }

int ranMultinomOfAt(double u, const double* w, int n, double s)
{
    if (n < 1) return 0;
    // ranMultinomAt's walk over the weights it would leave in w.
    const bool divide = !(s == 1.0);
    int i = 0;
    double t = divide ? w[0] / s : w[0];
    while (u > t && i < n - 1) {
        i++;
        t += divide ? w[i] / s : w[i];
    }
    return i;
}

namespace {

// vec_max(v, n) for n >= 1, but for the sign of a largest value of zero
// (-0 or +0 may come out for a tie of the two): four running maxima side by
// side, each lane's comparisons as vec_max makes them (a NaN never replaces
// a maximum, and every maximum starts at v[0], so a NaN there is the answer
// and one elsewhere is passed over), instead of one chain of comparisons
// each waiting on the last.
double maxOfFour(const double* v, int n)
{
    double m[4] = {v[0], v[0], v[0], v[0]};
    int l = 1;
    for (; l + 4 <= n; l += 4)
        for (int e = 0; e < 4; e++)
            if (v[l + e] > m[e]) m[e] = v[l + e];
    for (; l < n; l++)
        if (v[l] > m[0]) m[0] = v[l];
    double top = m[0];
    for (int e = 1; e < 4; e++)
        if (m[e] > top) top = m[e];
    return top;
}

}  // namespace

int ranMultinomLog(gsl_rng* r, const double* lw, int n, double* w) { return ranMultinomLogAt(ranUniform(r), lw, n, w); }

int ranMultinomLogAt(double u, const double* lw, int n, double* w, double* sum)
{
    if (n < 1) return 0;
    // The sign of a zero maximum changes no weight: x - (+0) and x - (-0)
    // differ only for x = -0, as -0 and +0, and exp gives 1 for both.
    const double top = maxOfFour(lw, n);
    if (!std::isfinite(top)) {
        for (int l = 0; l < n; l++) w[l] = expOrZero(lw[l] - top);
        if (sum) *sum = std::numeric_limits<double>::quiet_NaN();
        return ranMultinomAt(w, n, u);
    }
    // The largest weight, exp(0) = 1, is in the sum from lane `first` on; a
    // negligible weight after it cannot change the sum and is worked out only
    // if the walk gets to it (-1 marks it).
    int first = 0;
    while (!(lw[first] == top)) first++;
    double s = 0;
    for (int l = 0; l < n; l++) {
        const double x = lw[l] - top;
        if (l > first && x < kNegligibleLogWeight) {
            w[l] = -1;
            continue;
        }
        w[l] = expOrZero(x);
        s = l == 0 ? w[0] : s + w[l];
    }
    // ranMultinomAt's walk; it divides by s unless s is 1, and w / 1 is w.
    if (sum) *sum = s;
    int i = 0;
    double t = w[0] / s;
    while (u > t && i < n - 1) {
        i++;
        t += (w[i] < 0 ? expOrZero(lw[i] - top) : w[i]) / s;
    }
    return i;
}

int maxWeightIndex(const double* lw, int n)
{
    if (n < 1) return 0;
    const double top = vec_max(lw, n);
    bool plain = !std::isfinite(top);
    for (int l = 0; l < n && !plain; l++) plain = std::isnan(lw[l]);
    if (plain) {
        std::vector<double> w(n);
        for (int l = 0; l < n; l++) w[l] = expOrZero(lw[l] - top);
        return vec_max_index(w.data(), n);
    }
    // Every weight is at most exp(0) = 1, which the largest log weight gets,
    // so the first weight equal to 1 is the first largest; exp(x) is below 1
    // for every x below -2^-53, let alone below kNearTop.
    constexpr double kNearTop = -1e-12;
    for (int l = 0; l < n; l++) {
        const double x = lw[l] - top;
        if (x > kNearTop && expOrZero(x) == 1.0) return l;
    }
    return 0;  // not reached: the largest log weight gives exp(0) = 1
}

namespace {

// The draw of GSL's Beta(1, 1): uniform pairs (U, V) until U + V <= 1, then
// U / (U + V). GSL forms X = U^(1/a), Y = V^(1/b) first; with a = b = 1 those
// powers are U and V to the bit, so they are left out. (Its branch for a sum
// of 0 is never taken: uniform_pos is never 0.)
double beta11(gsl_rng* r)
{
    if (r->type == gsl_rng_mt19937 && mtDirect()) {
        MtState& s = mtOf(r);
        for (;;) {
            const double u = mtDoublePos(s), v = mtDoublePos(s);
            if (u + v <= 1.0) return u / (u + v);
        }
    }
    for (;;) {
        const double u = gsl_rng_uniform_pos(r), v = gsl_rng_uniform_pos(r);
        if (u + v <= 1.0) return u / (u + v);
    }
}

// Whether this GSL draws Beta(1, 1) as beta11 does: the same values and the
// same uniforms taken, for a few hundred draws on twin generators. A GSL
// that draws it another way (older ones go through two gamma variates) keeps
// its own routine.
bool beta11MatchesGsl()
{
    return onTwinGenerators([](gsl_rng* a, gsl_rng* b) {
        bool same = true;
        for (int i = 0; i < 512 && same; i++) same = gsl_ran_beta(a, 1.0, 1.0) == beta11(b);
        return same && gsl_rng_get(a) == gsl_rng_get(b);
    });
}

// Found once, before the first draw, and constant from then on.
bool beta11Shortcut()
{
    static const bool shortcut = beta11MatchesGsl();
    return shortcut;
}

}  // namespace

double ranBeta(gsl_rng* r, double a, double b)
{
    if (a == 1.0 && b == 1.0 && beta11Shortcut()) return beta11(r);
    return gsl_ran_beta(r, a, b);
}

void ranBeta11Run(gsl_rng* r, double* out, int count)
{
    if (count < 1) return;
    if (!beta11Shortcut()) {
        for (int k = 0; k < count; k++) out[k] = gsl_ran_beta(r, 1.0, 1.0);
        return;
    }
    if (!(r->type == gsl_rng_mt19937 && mtDirect())) {
        for (int k = 0; k < count; k++) out[k] = beta11(r);
        return;
    }
    // beta11's pairs one after the other, without a branch on whether a pair
    // is taken: each pair's quotient is written to the next place, which only
    // a pair taken moves on from. Half the pairs are refused at random, which
    // as a branch the processor mispredicts about once a draw.
    MtState& s = mtOf(r);
    int k = 0;
    for (;;) {
        const double u = mtDoublePos(s), v = mtDoublePos(s);
        const double sum = u + v;
        out[k] = u / sum;
        k += sum <= 1.0;
        if (k == count) return;
    }
}

int reportNotFinite(double x, Log& log)
{
    if (std::isfinite(x)) return 0;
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

