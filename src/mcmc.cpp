// One blocked Gibbs sweep and its five steps. Every draw comes from the one
// generator, in the order the steps are written here.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>
#include <optional>

#include <gsl/gsl_randist.h>
#include <gsl/gsl_sf_gamma.h>

#include "checked_draws_internal.h"
#include "kernels_internal.h"
#include "layergroup.h"
#include "sampling.h"
#include "threads.h"
#include "tracker_internal.h"

// ---------------------------------------------------------------------------
// Rounding: what the bounds of the stand-in log posterior count
//
// kUnit is the unit roundoff of double: a rounded +, -, * or / gives the exact
// result times (1 + e) with |e| <= kUnit while the result is normal. Summing
// n terms one after the other, in any order, errs by at most
// gamma(n - 1) x (the sum of |term|), gamma(n) = n kUnit / (1 - n kUnit).
// exp is taken to be faithful, within 1 ulp: exp(x) (1 + e), |e| < 2 kUnit,
// for a normal result, and within kTiny (the least subnormal) of exp(x) below
// the normal range (the C library does not promise it; tests/test_mmath.cpp
// checks it of the library linked). expOrZero's 0 below -746 is within kTiny
// of exp(x) too.
//
// Each bound below is worked out to first order in kUnit and then multiplied
// by kPad: the terms of second order, and the roundings of the bound's own
// arithmetic, are smaller than the first-order bound by a factor of 2^20 or
// more for any table the program can read (see gammaOf).
// ---------------------------------------------------------------------------

namespace {

constexpr double kUnit = 0x1p-53;
constexpr double kTiny = 0x1p-1074;
constexpr double kPad = 2;

// The number of terms of the exact log posterior: nprey x nIP densities and
// nprey x nbait log weights.
double termCount(const DATA& data) { return static_cast<double>(data.nprey) * (data.nIP + data.nbait); }

// gamma(n) for n terms or fewer. n kUnit stays below 2^-22 for any table that
// can be read: fewer than 2^31 bytes hold fewer than 2^30 counts (a count
// takes two bytes at least), so fewer than 2^31 terms (nbait <= nIP).
double gammaOf(double n) { return n * kUnit / (1 - n * kUnit); }

// A bound on the size of a sum of terms of one sign, formed from a bound on
// the size of their real sum, grows through the roundings of any such sum the
// program forms by at most this factor ((1 + gammaOf(n))^2 for n < 2^31).
constexpr double kRoundGrowth = 1 + 0x1p-20;

}  // namespace

// ---------------------------------------------------------------------------
// The stand-in log posterior
// ---------------------------------------------------------------------------

PostTracker::PostTracker(MODEL& model, const DATA& data, const GAUSS& g)
    : model_(model), data_(data), g_(g), standIn_(model.minvar >= kStandInMinVar), dirty_(data.nbait)
{
}

const Mat<double>& PostTracker::logPi()
{
    // Asked of the model once: pi stays as it is while a tracker lives.
    if (!logpi_) logpi_ = &logPiOf(model_, data_);
    return *logpi_;
}

double PostTracker::prior()
{
    if (!havePrior_) {
        // Summed from the first block, with the sum before each block kept.
        prefix_.assign(data_.nbait, 0.0);
        prior_ = logPriorBlocks(model_, data_, logPi(), 0, 0.0, prefix_.data());
        havePrior_ = true;
        dirty_ = data_.nbait;
    } else if (dirty_ < data_.nbait) {
        // The blocks before the first changed one, and their sum, stay.
        prior_ = logPriorBlocks(model_, data_, logPi(), dirty_, prefix_[dirty_], prefix_.data());
        dirty_ = data_.nbait;
    }
    return prior_;
}

void PostTracker::blockChanged(int b)
{
    // Not summed yet: the first sum takes every block.
    if (havePrior_) dirty_ = std::min(dirty_, b);
}

// How far a swap moves the stand-in from the exact sum. Let S be the log
// posterior before the swap, within drift of the exact sum E of its state,
// and S' = (S - before) + after, where before and after sum (in their own
// order) the terms the change takes out and puts in, whose real sums are B
// and A; E' is the exact sum of the new state, R and R' the real sums of
// E and E' (R' = R - B + A). Then
//   |S' - E'| <= drift + |E - R| + |E' - R'| + |before - B| + |after - A|
//                + kUnit |S - before| + kUnit |S'|.
// Every term is at most 0 (kStandInMinVar), so each sum's error is at most
// gamma(N) times |its real sum|, N = termCount; and |R|, |R'|, |B| + |A| and
// |S - before| are each at most size = |S'| + |before| + |after| + drift. The
// growth is thus at most (3 gamma(N) + 2 kUnit) size.
void PostTracker::swap(double before, double after)
{
    if (!standIn_) {
        exact();
        return;
    }
    double& lp = model_.logPost;
    lp = (lp - before) + after;
    const double size = std::fabs(lp) + std::fabs(before) + std::fabs(after) + drift_;
    drift_ += kPad * (3 * gammaOf(termCount(data_)) + 2 * kUnit) * size;
    due_ = true;
}

void PostTracker::exact()
{
    // The log-prior's blocks still to sum are summed beside the
    // log-likelihood, as prior() would sum them.
    double ll;
    if (!havePrior_) {
        prefix_.assign(data_.nbait, 0.0);
        ll = loglikWithPrior(model_, data_, g_, logPi(), 0, 0.0, prefix_.data(), &prior_);
        havePrior_ = true;
        dirty_ = data_.nbait;
    } else if (dirty_ < data_.nbait) {
        ll = loglikWithPrior(model_, data_, g_, logPi(), dirty_, prefix_[dirty_], prefix_.data(), &prior_);
        dirty_ = data_.nbait;
    } else {
        ll = loglikCached(model_, data_, g_);
    }
    model_.logPost = ll + prior_;
    due_ = false;
    drift_ = 0;
}

// ---------------------------------------------------------------------------
// Draws from a stand-in
// ---------------------------------------------------------------------------

// Whether ranMultinomAt(w, n, u), with w normalised as it left them (sum: their
// sum before), picks `picked` for the weights of the exact computation too,
// each exponent of either computation within dx of its real value.
// Per computation, the running sums c_j that u is compared with lie within a
// relative psi = 2 dx + (2 n + 3) kUnit of their real values (the exponents,
// in numerator and denominator, 2 dx; exp 2 kUnit twice; the sum n - 1
// roundings, the division 1, the running sum up to n - 1), so those of the two
// computations within a relative eta = 2 psi of each other. Below the normal
// range errors are absolute instead: up to kTiny for each of the n weights,
// in the running sum and in their sum (2 n kTiny / sum after the division),
// and half that for each of the n roundings after the division; tau =
// 2 n kTiny (1 + 2 / sum) for the two computations. `slack` is added to tau:
// what a caller that left some weights out of w (as 0) knows they add at most
// to any running sum of either computation.
//
// A running sum near 1 is better bounded from the other side. With a_i the
// weights of one computation, A their real sum and T_j = a_{j+1} + ... +
// a_{n-1}, the normalisation and the running sum put c_j within an absolute
// (2 n - 1) kUnit of 1 - T_j / A (c_j is at most about 1). T_j / A is a ratio
// of sums of the same weights, so the exponents' errors move it as they move
// a running sum: by 4 dx + 8 kUnit between the two computations, the
// roundings of tail_j = w_{j+1} + ... + w_{n-1} (summed from the end) by
// 2 n kUnit more, within eta. So c_j of the other computation lies within
// [1 - tail_j (1 + eta), 1 - tail_j (1 - eta)], widened by tau and by rho =
// (2 n + 3) kUnit. When every weight after the one picked is 0 (one cluster
// far ahead of the rest, as in the first sweeps of a large table, where the
// log posterior and with it dx are large), the draw holds for every u below
// 1 - rho - tau, where the band of eta about the running sum would have
// turned away every u above 1 - eta. u must clear the better of the two
// bounds on either side of the index picked.
//
// Both bounds grow with j (t_j does, tail_j shrinks; for eta > 1 the tail's
// upper bound lies above 1, which no uniform reaches), so u clears every
// running sum before the one picked when it clears the last of them.
namespace {

// The bands of drawHolds about a running sum or a tail (see there).
struct DrawBand {
    double eta;                             // relative, between the two computations
    double tau;                             // absolute, below the normal range, with the caller's slack
    double rho;                             // absolute, of the normalisation and the running sum
};

DrawBand drawBand(int n, double dx, double sum, double slack)
{
    return {kPad * 2 * (2 * dx + (2 * n + 3) * kUnit), kPad * 2 * n * kTiny * (1 + 2 / sum) + slack,
            kPad * (2 * n + 3) * kUnit};
}

}  // namespace

bool drawHolds(const double* w, int n, double u, int picked, double dx, double sum, double slack)
{
    if (!std::isfinite(dx) || n < 1) return false;
    const DrawBand band = drawBand(n, dx, sum, slack);
    const double eta = band.eta, tau = band.tau, rho = band.rho;
    const int last = std::min(picked, n - 1);
    // tail: the weights after `last`, summed from the end; t: the running sum
    // before it.
    double tail = 0, t = 0;
    for (int j = n - 1; j > last; j--) tail += w[j];
    for (int j = 0; j < last; j++) t = j == 0 ? w[0] : t + w[j];
    if (!std::isfinite(tail) || !std::isfinite(t) || !std::isfinite(w[last])) return false;
    if (last > 0) {
        // The running sum before the one picked, and the weights after it.
        const double before = tail + w[last];
        const double hi = std::min(t * (1 + eta) + tau, 1 - before * (1 - eta) + tau + rho);
        if (!(u > hi)) return false;
    }
    if (picked < n - 1) {
        t = last == 0 ? w[0] : t + w[last];
        const double lo = std::max(t * (1 - eta) - tau, 1 - tail * (1 + eta) - tau - rho);
        if (!(u <= lo)) return false;
    }
    return true;
}

namespace {

// Exponents of the prey draw below -kSpanOfExp give the weight 0 in every
// computation (expOrZero is 0 below -746) while Delta below stays under
// kMaxShift: their error, 2 Delta (1 + kUnit) + kUnit |X|, cannot lift them
// above -900.
constexpr double kSpanOfExp = 1500;
constexpr double kMaxShift = 300;

}  // namespace

// The bait draw (updateZ2): how far the exponent of each weight can lie
// from its real value t_k - t_m + log beta_k (t, own and the log weights
// have the same bits in both), in the computation from the stand-in and in
// the exact one alike.
// The exponent of cluster k is ((t_k + S) - M) + log beta_k with M = t_m + S
// for the largest, S the log posterior without the bait's terms; in real
// numbers S cancels, so it enters only through the size of what is rounded.
// With Bk >= |t_k| + |S| for every allowed k in either computation, the four
// roundings err by at most kUnit Bk, kUnit Bk (in M), 2 kUnit Bk and
// kUnit (2 Bk + lb): kUnit (6 Bk + lb) in all. otherS bounds |S| of the
// other computation.
double baitDrawError(double tmax, double S, double otherS, double lb)
{
    const double Bk = tmax + std::max(std::fabs(S), otherS);
    return kUnit * (6 * Bk + lb);
}

// The prey draw, ranMultinomLog of lw[l] = cond[l] + rest. With Delta = kUnit
// (condBound + restBound), each lw[l] lies within Delta of cond[l] + rest, so
// max lw lies within Delta of max cond + rest, and lw[l] - max lw before its
// rounding within 2 Delta of X_l = cond[l] - max cond, which does not depend
// on rest; the subtraction rounds by kUnit (|X_l| + 2 Delta) more. Only
// exponents with |X_l| <= kSpanOfExp can give a weight other than 0, so dx =
// 2 Delta (1 + kUnit) + kUnit kSpanOfExp bounds every exponent that counts.
double preyDrawError(double condBound, double restBound)
{
    const double delta = kUnit * (condBound + restBound);
    if (!(delta < kMaxShift)) return std::numeric_limits<double>::infinity();
    return kPad * (2 * delta * (1 + kUnit) + kUnit * kSpanOfExp);
}

// drawHolds of the weights as ranMultinomLogAt divides them in its walk, w[l]
// / s, s at least 1 (the largest weight is exp(0)). A weight it left out
// (-1) is below exp(kNegligibleLogWeight) here, so below
// exp(kNegligibleLogWeight + 2 dx) (1 + 8 kUnit) in the other computation,
// whose sum is at least 1 too: each adds at most that to any running sum of
// either, the slack (for 2 dx <= 1, that of 2 dx = 1, worked out once).
//
// Most draws are decided without the divisions: with s >= 1 the weights
// before the pick and those after it, summed as they stand, lie above the
// running sum before the pick and the tail after it as drawHolds forms them,
// but for the roundings of either (4 n kUnit); and of drawHolds' four bounds,
// the running sum's from below the pick and the tail's from above it take
// those two from above, so their bounds may stand in for them.
bool preyDrawHolds(const double* w, int n, double s, double u, int picked, double dx, double* scratch)
{
    if (!std::isfinite(dx) || !(s >= 1) || !std::isfinite(s) || n < 1) return false;
    static const double kLeftOut = std::exp(kNegligibleLogWeight + 1) * (1 + 8 * kUnit);
    const double leftOut = 2 * dx <= 1 ? kLeftOut : std::exp(kNegligibleLogWeight + 2 * dx) * (1 + 8 * kUnit);
    double head = 0, tail = 0;
    int left = 0;
    for (int l = 0; l < picked; l++) {
        if (w[l] < 0)
            left++;
        else
            head += w[l];
    }
    for (int l = picked + 1; l < n; l++) {
        if (w[l] < 0)
            left++;
        else
            tail += w[l];
    }
    const double slack = left * leftOut;
    // drawBand without its division: with s >= 1, 1 + 2 / s is at most 3.
    const double eta = kPad * 2 * (2 * dx + (2 * n + 3) * kUnit);
    const double tau = kPad * 2 * n * kTiny * 3 + slack;
    const double rho = kPad * (2 * n + 3) * kUnit;
    const double grow = 1 + 4 * n * kUnit;
    if ((picked == 0 || u > head * grow * (1 + eta) + tau) &&
        (picked >= n - 1 || u <= 1 - tail * grow * (1 + eta) - tau - rho))
        return true;
    for (int l = 0; l < n; l++) scratch[l] = w[l] < 0 ? 0.0 : w[l] / s;
    return drawHolds(scratch, n, u, picked, dx, s, slack);
}

// ---------------------------------------------------------------------------
// Stick-breaking
// ---------------------------------------------------------------------------

void tailCounts(const double* n, int K, double* tail)
{
    tail[K - 1] = n[K - 1];
    for (int k = K - 2; k >= 0; k--) tail[k] = n[k] + tail[k + 1];
}

void stickLogWeights(const double* V, int n, double* lw)
{
    // The running prefix is that very sum, so each logarithm is taken once.
    double prefix = 0.0;
    for (int k = 0; k < n; k++) {
        double s = prefix;
        s += std::log(V[k]);
        lw[k] = s;
        if (k + 1 < n) prefix += std::log(1 - V[k]);
    }
}

bool breakSticks(gsl_rng* r, const double* n, const double* tail, double conc, int K, double* V, double* lw,
                 Log* check)
{
    for (int k = 0; k < K - 1; k++) {
        const double a = 1 + n[k], b = conc + tail[k + 1];
        if (a == 1.0 && b == 1.0) {
            // Fractions past every cluster in use are Beta(1, 1) (with a
            // concentration of 1): the run of them is drawn in one go. Each
            // is a quotient of two uniforms in (0, 1), finite, so checking
            // them after the run stops at none.
            int run = 1;
            while (k + run < K - 1 && 1 + n[k + run] == 1.0 && conc + tail[k + run + 1] == 1.0) run++;
            ranBeta11Run(r, V + k, run);
            k += run - 1;
            continue;
        }
        V[k] = ranBeta(r, a, b);
        if (check && checknum(V[k], *check)) return false;
    }
    V[K - 1] = 1;
    stickLogWeights(V, K, lw);
    return true;
}

namespace {

// w[k] = exp(w[k]) for every k, each checked at once; false (after checknum's
// message) at the first that is not finite.
bool stickWeights(double* w, int K, Log& log)
{
    for (int k = 0; k < K; k++) {
        w[k] = std::exp(w[k]);
        if (checknum(w[k], log)) return false;
    }
    return true;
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
// without rounding in any order), reading a dozen rows instead of every
// bait's, with no chain of increments through memory.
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

// ---------------------------------------------------------------------------
// The sweep
// ---------------------------------------------------------------------------

int usefulThreads(const DATA& data, int offered)
{
    const double counts = static_cast<double>(data.nprey) * data.nIP;
    if (counts < kMinCountsForThreads) return 1;
    const double share = std::floor(counts / kCountsPerThread);
    return static_cast<int>(std::max(1.0, std::min(static_cast<double>(std::max(1, offered)), share)));
}

namespace {

// What a step of blockedGibbs hands the next about logPost. The draws of
// every step read the log posterior only through roundings and are checked
// wherever it is a stand-in, so a step may leave a stand-in where its public
// form sums it exactly: the next step then forms the exact sum only if one of
// its draws needs it. Stand-ins need kStandInMinVar; without it nothing is due.
struct PostCarry {
    bool due = false;                       // logPost is a stand-in
    double drift = 0;                       // bound on |logPost - the exact sum of the state it stands for|
};

// updateZ2, updateOmega and updateY, taking and leaving the log posterior as
// a stand-in: with `out`, logPost is left a stand-in where the public step
// would sum it afresh, *out saying so; `in` says what logPost is on entry.
// preyStep also needs, when in.due, the log pi of the weights before
// updateEtaPi (`before`), of which the stand-in holds the terms. gaussStep
// runs `next` (the step after it, which must leave y, z and omega as they
// are and draw nothing the moves' tests read) once the moves are drawn,
// beside the moves' sums when threads share them, after the tests otherwise.
int baitStep(MODEL& model, const DATA& data, gsl_rng* r, PostCarry* out);
int gaussStep(MODEL& model, const DATA& data, gsl_rng* r, const PostCarry& in, PostCarry* out,
              const std::function<void()>& next);
int preyStep(MODEL& model, const DATA& data, gsl_rng* r, const PostCarry& in, const Mat<double>* before,
             PostCarry* out);

}  // namespace

// baitClusteringDP and preyClusteringHDP twice, with the same draws and the
// same state at the end, the log posterior handed from step to step as a
// stand-in (PostCarry) and summed afresh by the last prey assignment.
void blockedGibbs(MODEL& model, const DATA& data, gsl_rng* r)
{
    if (updateBeta(model, data, r)) logOf(model).put("baitClusterDP -- beta\n");
    PostCarry carry;
    if (baitStep(model, data, r, &carry)) logOf(model).put("baitClusterDP -- Z\n");
    const bool standIn = model.minvar >= kStandInMinVar;
    for (int run = 0; run < 2; run++) {
        // The prey weights do not depend on the Gaussians, nor their tests on
        // the weights: updateEtaPi is drawn while the moves' sums are formed.
        // Its messages come after the moves', which print none.
        Mat<double> before;
        int etaPi = 0;
        const std::function<void()> weights = [&] {
            if (standIn) before = logPiOf(model, data);
            etaPi = updateEtaPi(model, data, r);
        };
        if (gaussStep(model, data, r, carry, &carry, weights)) logOf(model).put("preyClusterHDP -- Omega\n");
        if (etaPi) logOf(model).put("preyClusterHDP -- Eta or Pi\n");
        if (preyStep(model, data, r, carry, carry.due ? &before : nullptr, run == 0 ? &carry : nullptr))
            logOf(model).put("preyClusterHDP -- Y\n");
    }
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

// ---------------------------------------------------------------------------
// Cluster weights
// ---------------------------------------------------------------------------

int updateBeta(MODEL& model, const DATA& data, gsl_rng* r)
{
    const int nb = model.nb;
    DP& dp = model.dp;
    std::vector<double> n(nb, 0.0), T(nb, 0.0), V(nb, 0.0), lw(nb, 0.0);
    for (int j = 0; j < data.nbait; j++) n[dp.z[j]] += 1;
    tailCounts(n.data(), nb, T.data());
    breakSticks(r, n.data(), T.data(), dp.alpha, nb, V.data(), lw.data(), nullptr);
    // Every log weight is checked before any weight changes.
    for (int k = 0; k < nb; k++)
        if (checknum(lw[k], logOf(model))) return 1;
    for (int k = 0; k < nb; k++) dp.beta[k] = std::exp(lw[k]);
    return 0;
}

int updateEtaPi(MODEL& model, const DATA& data, gsl_rng* r)
{
    const int np = model.np, nprey = data.nprey;
    HDP& hdp = model.hdp;
    Log& log = logOf(model);
    std::vector<double> n(np), T(np), V(np), N(np, 0.0), R(np, 0.0), w(np);
    const ClusterRows cl = clusterRows(model, data);
    const int ncl = static_cast<int>(cl.row.size());
    for (int i = 0; i < nprey; i++) {
        for (int l = 0; l < np; l++) n[l] = 0;
        for (int c = 0; c < ncl; c++) n[cl.row[c][i]] += cl.baits[c];
        tailCounts(n.data(), np, T.data());
        if (!breakSticks(r, n.data(), T.data(), hdp.gamma, np, V.data(), w.data(), &log)) return 1;
        // The row is built aside and stored whole, so a failed check leaves
        // the previous complete row.
        if (!stickWeights(w.data(), np, log)) return 1;
        for (int l = 0; l < np; l++) hdp.pi[i][l] = w[l];
        // The global weights pool the counts and tails of the detected preys.
        if (data.use[i])
            for (int l = 0; l < np; l++) {
                N[l] += n[l];
                R[l] += T[l];
            }
    }
    breakSticks(r, N.data(), R.data(), hdp.rho, np, V.data(), w.data(), nullptr);
    if (!stickWeights(w.data(), np, log)) return 1;
    for (int l = 0; l < np; l++) hdp.eta[l] = w[l];
    return 0;
}

// ---------------------------------------------------------------------------
// The bait assignment
// ---------------------------------------------------------------------------

namespace {

// What updateZ2 keeps from bait to bait.
struct BaitPass {
    GAUSS g;                                // the Gaussians; the step leaves them as they are
    PostTracker post;                       // logPost between exact sums, and log pi
    std::vector<int> allowed;               // allowed[k]: the bait may join cluster k (nb)
    std::vector<int> cand;                  // the allowed clusters, increasing
    std::vector<double> t;                  // t[k]: the bait's terms in cluster k, for allowed k (nb)
    std::vector<double> w;                  // the weights of the draw (nb)
    BaitLanes lanes;                        // what the bait sums read, laid out once for the step
    std::vector<double> gauss, total;       // one bait's sums under every cluster (baitSumsAll; lanes' groups x kLanes)
    Mat<double> gaussAll;                   // with threads: each bait's log-likelihood chain under every cluster (nbait x nb)
    Mat<double> termsAll;                   // with threads: the same chains continued with the log-prior block
    std::vector<int> undetected;            // the preys no IP detects (use 0), whose densities the bait sums leave out
    std::vector<double> block;              // block[k]: a bait's block of the log-prior in cluster k, summed from 0 (nb)

    BaitPass(MODEL& model, const DATA& data) : post(model, data, g), allowed(model.nb), t(model.nb), w(model.nb)
    {
        cacheGauss(model, data, g);
        fillBaitLanes(lanes, model, data, g, post.logPi());
        for (int p = 0; p < data.nprey; p++)
            if (!data.use[p]) undetected.push_back(p);
        const Mat<double>& logpi = post.logPi();
        block.assign(model.nb, 0.0);
        for (int k = 0; k < model.nb; k++)
            for (int p = 0; p < data.nprey; p++) block[k] += logpi[p][model.hdp.y[k][p]];
    }
};

// The clusters bait i may join: those that hold no bait, and those of the
// baits it shares a detected prey with (itself among them when it detects one).
void allowedClusters(const MODEL& model, const DATA& data, int i, BaitPass& s)
{
    const int nb = model.nb;
    const std::vector<int>& z = model.dp.z;
    for (int k = 0; k < nb; k++) s.allowed[k] = 1;
    for (int j = 0; j < data.nbait; j++) s.allowed[z[j]] = 0;
    for (int j : data.inter[i]) s.allowed[z[j]] = 1;
    s.cand.clear();
    for (int k = 0; k < nb; k++)
        if (s.allowed[k]) s.cand.push_back(k);
}

// Bait i's sums under every cluster, each group of BaitLanes::kLanes in one
// pass (baitLaneSums): gauss[k] its log-likelihood chain, total[k] the chain
// continued with its block of the log-prior.
void baitSumsAll(const DATA& data, const GAUSS& g, const BaitLanes& lanes, int i, double* gauss, double* total)
{
    for (int grp = 0; grp < lanes.groups; grp++)
        baitLaneSums(lanes, data, g, i, grp, gauss + grp * BaitLanes::kLanes, total + grp * BaitLanes::kLanes);
}

// The bait's terms in each allowed cluster, t[k]: its log-likelihood, one
// chain per cluster in prey order, every cluster's side by side, then its
// block of the log-prior. Returns its own share of the log-likelihood: the same sum
// in its present cluster. Deliberately, as the plain steps in
// tests/test_reference.cpp do, the likelihood part leaves out the preys no IP
// detects (the densities of their zero counts still differ from cluster to
// cluster) while the log-prior block keeps every prey. baitShare, a share of
// the log posterior itself, keeps every prey in both.
double baitLogLiks(const MODEL& model, const DATA& data, int i, BaitPass& s)
{
    const int zi = model.dp.z[i];
    if (s.cand.empty()) return 0.0;
    std::fill(s.t.begin(), s.t.end(), 0.0);
    if (s.termsAll.rows > 0) {
        for (int k : s.cand) s.t[k] = s.termsAll[i][k];
        return s.gaussAll[i][zi];
    }
    // Every cluster's chains are formed side by side; each lane's sum is the
    // one its cluster alone would get, so the bait's own share is its
    // present cluster's lane, allowed or not.
    const size_t width = static_cast<size_t>(s.lanes.groups) * BaitLanes::kLanes;
    s.gauss.resize(width);
    s.total.resize(width);
    baitSumsAll(data, s.g, s.lanes, i, s.gauss.data(), s.total.data());
    for (int k : s.cand) s.t[k] = s.total[k];
    return s.gauss[zi];
}

// The weights of the draw from S: w[k] for the allowed clusters, 0 for the
// others. Returns baitDrawError of these weights (+inf or NaN when a sum is
// not finite).
double baitWeights(const MODEL& model, double S, double otherS, BaitPass& s)
{
    const int nb = model.nb;
    std::vector<double>& w = s.w;
    double tmax = 0;
    for (int k = 0; k < nb; k++) {
        w[k] = s.t[k] + S;
        if (s.allowed[k]) tmax = std::max(tmax, std::fabs(s.t[k]));
    }
    double M = vec_max_cond(w.data(), nb, s.allowed.data());
    for (int k = 0; k < nb; k++) w[k] -= M;
    double lb = 0;
    for (int k = 0; k < nb; k++) {
        const double l = std::log(model.dp.beta[k]);
        if (std::isfinite(l)) lb = std::max(lb, std::fabs(l));
        w[k] += l;
    }
    for (int k = 0; k < nb; k++) w[k] = s.allowed[k] ? expOrZero(w[k]) : 0;
    return baitDrawError(tmax, S, otherS, lb);
}

// The checked draw: one uniform, the cluster drawn from the weights of a
// stand-in for S; when the draw is too close to call, from the exact S,
// logPost summed afresh first when it is a stand-in itself, with the same
// uniform. The exact S is logPost less own, then less the bait's nprey log
// weights one after the other; the stand-in takes their sum under its
// cluster, formed once for the step (BaitPass::block). The exact S is at
// most |L| + drift + |own| + |block| in size: every log weight is at most 0,
// so their sizes add up to |block| (kRoundGrowth for the roundings of both).
int drawCluster(MODEL& model, const DATA& data, int i, double own, BaitPass& s, gsl_rng* r)
{
    const int nb = model.nb;
    if (s.cand.empty()) {
        // No cluster may take this bait (it detects nothing and every cluster
        // holds a bait): it stays where it is, and the draw does not read
        // logPost. Its uniform is still drawn, so every bait costs the same draws.
        std::fill(s.w.begin(), s.w.end(), 0.0);
        return ranMultinomAt(s.w.data(), nb, ranUniform(r));
    }
    const int zi = model.dp.z[i];
    const double L = model.logPost;
    const double exactS = (std::fabs(L) + s.post.drift() + std::fabs(own) + std::fabs(s.block[zi])) * kRoundGrowth;
    const double dx = baitWeights(model, (L - own) - s.block[zi], exactS, s);
    const double sum = vec_sum(s.w.data(), nb);
    const double u = ranUniform(r);
    const int nz = ranMultinomAt(s.w.data(), nb, u);
    if (drawHolds(s.w.data(), nb, u, nz, dx, sum, 0.0)) return nz;
    if (s.post.due()) s.post.exact();
    const Mat<double>& logpi = s.post.logPi();
    const int* yi = model.hdp.y[zi];
    double S = model.logPost - own;
    for (int p = 0; p < data.nprey; p++) S -= logpi[p][yi[p]];
    baitWeights(model, S, 0.0, s);
    return ranMultinomAt(s.w.data(), nb, u);
}

// All of bait i's terms in cluster k (its densities over every prey, then its
// block of the log-prior), for the stand-in of a move, from the sums its draw
// was made from: cluster k's lane holds every one of them but the densities
// of the preys no IP detects, which are added after it. swap takes the terms
// in any order.
double baitShare(const DATA& data, const BaitPass& s, const HDP& hdp, int i, int k)
{
    double sum = s.termsAll.rows > 0 ? s.termsAll[i][k] : s.total[k];
    const int* yk = hdp.y[k];
    for (int p : s.undetected)
        for (int m : data.b2ip[i]) sum += countTerm(s.g, data, m, p, yk[p]);
    return sum;
}

// The move: bait i joins cluster nz, the cluster weights are drawn again, and
// logPost follows (a stand-in while those are allowed).
void moveBait(MODEL& model, const DATA& data, int i, int nz, BaitPass& s, gsl_rng* r)
{
    DP& dp = model.dp;
    const int from = dp.z[i];
    // A cluster that is not allowed is drawn only when every allowed weight
    // vanished; the bait then keeps its cluster.
    const bool moved = s.allowed[nz] && nz != from;
    double before = 0;
    if (moved && s.post.standIn()) before = baitShare(data, s, model.hdp, i, from);
    if (moved) dp.z[i] = nz;
    updateBeta(model, data, r);
    // A bait that stays leaves the state as it was, and logPost with it.
    if (!moved) return;
    s.post.blockChanged(i);
    // Without stand-ins the terms are not summed: swap sums afresh.
    s.post.swap(before, s.post.standIn() ? baitShare(data, s, model.hdp, i, nz) : 0.0);
}

}  // namespace

namespace {

// With threads: every bait's chains under every cluster, formed before the
// baits are drawn. They depend on y, the Gaussians and log pi, which the bait
// assignment leaves as they are; each bait's chains are formed whole by one
// thread in the order baitLogLiks forms them, so they have its bits.
void allBaitChains(MODEL& model, const DATA& data, BaitPass& s)
{
    const int nb = model.nb;
    s.gaussAll.resize(data.nbait, nb);
    s.termsAll.resize(data.nbait, nb);
    const size_t width = static_cast<size_t>(s.lanes.groups) * BaitLanes::kLanes;
    model.helpers.run(model.threads, data.nbait, [&](int i) {
        std::vector<double> gauss(width), total(width);
        baitSumsAll(data, s.g, s.lanes, i, gauss.data(), total.data());
        std::copy(gauss.begin(), gauss.begin() + nb, s.gaussAll[i]);
        std::copy(total.begin(), total.begin() + nb, s.termsAll[i]);
    });
    model.helpers.rest();
}

}  // namespace

namespace {

// What a step's tracker leaves: the stand-in handed on, or the exact sum.
void handOn(PostTracker& post, PostCarry* out)
{
    if (out && post.due()) {
        out->due = true;
        out->drift = post.drift();
        return;
    }
    post.settle();
    if (out) *out = PostCarry();
}

int baitStep(MODEL& model, const DATA& data, gsl_rng* r, PostCarry* out)
{
    BaitPass s(model, data);
    if (model.threads > 1) allBaitChains(model, data, s);
    for (int i = 0; i < data.nbait; i++) {
        allowedClusters(model, data, i, s);
        const double own = baitLogLiks(model, data, i, s);
        const int nz = drawCluster(model, data, i, own, s, r);
        if (nz < 0 || nz >= model.nb) {
            handOn(s.post, nullptr);
            if (out) *out = PostCarry();
            return 1;
        }
        moveBait(model, data, i, nz, s, r);
    }
    handOn(s.post, out);
    return 0;
}

}  // namespace

int updateZ2(MODEL& model, const DATA& data, gsl_rng* r) { return baitStep(model, data, r, nullptr); }

// ---------------------------------------------------------------------------
// The Gaussian moves
// ---------------------------------------------------------------------------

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
    double u = ranUniform(r);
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

// What updateOmega draws and sums before its tests.
struct GaussMoves {
    std::vector<const int*> rows;           // rows[b]: the row of y bait b reads
    std::vector<int> used;                  // used[l]: some bait's row holds prey cluster l (np)
    Mat<double> prop;                       // prop[l]: the proposed (mean, variance) of a used cluster (np x 2)
    std::vector<double> accept;             // the uniform of each used cluster's test (np)
    std::vector<double> Lcur, Lprop;        // each used cluster's log-likelihood now and as proposed (np)
};

// Which prey clusters some bait's row holds.
void usedClusters(const MODEL& model, const DATA& data, GaussMoves& mv)
{
    mv.rows = baitRows(model, data);
    mv.used.assign(model.np, 0);
    for (const int* y : clusterRows(model, data).row)
        for (int i = 0; i < data.nprey; i++) mv.used[y[i]] = 1;
}

// In cluster order: a used cluster's proposal and the uniform of its test, an
// unused cluster's prior draw (stored at once).
void drawMoves(MODEL& model, gsl_rng* r, GaussMoves& mv)
{
    const int np = model.np;
    HDP& hdp = model.hdp;
    mv.prop.resize(np, 2);
    mv.accept.assign(np, 0.0);
    for (int l = 0; l < np; l++) {
        if (!mv.used[l]) {
            sampleBase(r, hdp.omega[l], model.lambda, model.nu, model.a, model.b, model.minvar);
            continue;
        }
        updateBase(r, hdp.omega[l], mv.prop[l], model.minvar);
        mv.accept[l] = ranUniform(r);
    }
}

// Current and proposed sums of every used cluster in one pass: prey, then
// bait, then the bait's IPs, one chain per cluster.
void clusterSums(const MODEL& model, const DATA& data, const GAUSS& g, GaussMoves& mv)
{
    const int np = model.np;
    GAUSS gp = g;
    for (int l = 0; l < np; l++)
        if (mv.used[l]) setGauss(gp, data, l, mv.prop[l][0], mv.prop[l][1]);
    mv.Lcur.assign(np, 0.0);
    mv.Lprop.assign(np, 0.0);
    // The sums of the cluster met last stay in registers until another
    // cluster comes: most baits put a prey in the same cluster, and a chain
    // through memory would wait for each store to be read back.
    const int lanes = g.T.cols;
    const double *T = g.T.v.data(), *Tp = gp.T.v.data();
    int at = 0;
    double sc = 0, sp = 0;
    // The run goes on in cluster l: the sums of the last one stored, l's taken up.
    const auto moveTo = [&](int l) {
        mv.Lcur[at] = sc;
        mv.Lprop[at] = sp;
        at = l;
        sc = mv.Lcur[l];
        sp = mv.Lprop[l];
    };
    if (allCoded(data)) {
        // Every count has a code: IP by IP along the prey's codes, each IP
        // reading its bait's row of y; a bait's IPs share its cluster, so a
        // run changes cluster where it did bait by bait.
        const std::vector<const int*> iprow = ipRows(model, data);
        const int nIP = static_cast<int>(iprow.size());
        for (int i = 0; i < data.nprey; i++) {
            const int* u = data.dCodeByPrey[i];
            for (int t = 0; t < nIP; t++) {
                const int l = iprow[t][i];
                if (l != at) moveTo(l);
                const size_t e = static_cast<size_t>(u[t]) * lanes + l;
                sc += T[e];
                sp += Tp[e];
            }
        }
        moveTo(at);
        return;
    }
    for (int i = 0; i < data.nprey; i++) {
        const int* u = data.dCodeByPrey[i];
        for (int j = 0; j < data.nbait; j++) {
            const int l = mv.rows[j][i];
            if (l != at) moveTo(l);
            for (int t = 0, n = data.n_b2ip[j]; t < n; t++, u++) {
                if (*u >= 0) {
                    sc += T[*u * lanes + l];
                    sp += Tp[*u * lanes + l];
                } else {
                    const int m = data.b2ip[j][t];
                    sc += countTermAt(g, data, -1, m, i, l);
                    sp += countTermAt(gp, data, -1, m, i, l);
                }
            }
        }
    }
    mv.Lcur[at] = sc;
    mv.Lprop[at] = sp;
}

// Whether the test accept <= min(1, exp(lr)) comes out the same for the lr
// of the exact computation. lr = ((rest + Lprop) - (rest + Lcur)) + bp - bc
// with rest = L - Lcur: in real numbers rest cancels, so L (within drift of
// the exact sum) enters only through the size of what is rounded. With m
// bounding |rest|, |A| and |B| of either computation, D = A - B errs by at
// most kUnit (|A| + |B| + |D|) in each, so the two D lie within
// dD = kUnit (4 m + 2 |D|); the two roundings after D err by kUnit n in each,
// n bounding |D + bp| + |lr|. exp is faithful, so exp(lr - delta) (1 - 8
// kUnit) - 2 kTiny is below the ratio of either computation (a normal result
// keeps 5 kUnit exp(.) of room, more than 2 kTiny), and the upper end
// likewise above.
bool testHolds(double rest, double A, double B, double D, double lr, double bp, double bc, double drift,
               double accept)
{
    if (!std::isfinite(lr)) return false;
    const double m = std::max({std::fabs(rest), std::fabs(A), std::fabs(B)}) + drift;
    const double dD = kUnit * (4 * m + 2 * std::fabs(D));
    const double n = 2 * (std::fabs(D) + std::fabs(bp) + std::fabs(bc)) + dD;
    const double delta = kPad * (dD + 2 * kUnit * n);
    if (lr - delta >= 0) return true;  // a ratio of 1 for either
    const double lo = std::exp(lr - delta) * (1 - 8 * kUnit) - 2 * kTiny;
    const double hi = std::exp(lr + delta) * (1 + 8 * kUnit) + 2 * kTiny;
    return accept <= lo || accept > hi;
}

// The Metropolis test of cluster l's proposal, from logPost as it stands;
// when that is a stand-in and the test is too close to call, from the exact
// sum.
bool acceptMove(MODEL& model, const GaussMoves& mv, int l, PostTracker& post)
{
    const double bp = logBaseEvaluate(mv.prop[l], model.lambda, model.nu, model.a, model.b);
    const double bc = logBaseEvaluate(model.hdp.omega[l], model.lambda, model.nu, model.a, model.b);
    for (;;) {
        double rest = model.logPost - mv.Lcur[l];
        double A = rest + mv.Lprop[l], B = rest + mv.Lcur[l];
        double lr = A - B;
        const double D = lr;
        lr += bp;
        lr -= bc;
        double ratio = std::exp(lr);
        if (ratio > 1) ratio = 1;
        const bool acc = mv.accept[l] <= ratio;
        if (!post.due() || testHolds(rest, A, B, D, lr, bp, bc, post.drift(), mv.accept[l])) return acc;
        post.exact();
    }
}

}  // namespace

namespace {

int gaussStep(MODEL& model, const DATA& data, gsl_rng* r, const PostCarry& in, PostCarry* out,
              const std::function<void()>& next)
{
    GaussMoves mv;
    usedClusters(model, data, mv);
    drawMoves(model, r, mv);
    GAUSS g;
    cacheGauss(model, data, g);
    // Moving a Gaussian changes the log-likelihood alone, and only through
    // its cluster's terms: the stand-in swaps the cluster's old sum for its
    // new one.
    PostTracker post(model, data, g);
    if (in.due) post.carry(in.drift);
    if (next && model.threads > 1) {
        // The tests' exact sums read log pi of the weights as they are now.
        post.logPi();
        HelperThreads& helpers = model.helpers;
        const auto sums = [&](int) { clusterSums(model, data, g, mv); };
        helpers.start(1, 1, sums);
        try {
            next();
        } catch (...) {
            helpers.abandon();
            helpers.rest();
            throw;
        }
        helpers.finish();
        helpers.rest();
    } else {
        clusterSums(model, data, g, mv);
    }
    for (int l = 0; l < model.np; l++) {
        if (!mv.used[l] || !acceptMove(model, mv, l, post)) continue;
        model.hdp.omega[l][0] = mv.prop[l][0];
        model.hdp.omega[l][1] = mv.prop[l][1];
        setGauss(g, data, l, mv.prop[l][0], mv.prop[l][1]);
        post.swap(mv.Lcur[l], mv.Lprop[l]);
    }
    handOn(post, out);
    if (next && model.threads <= 1) next();
    return 0;
}

}  // namespace

int updateOmega(MODEL& model, const DATA& data, gsl_rng* r)
{
    return gaussStep(model, data, r, PostCarry(), nullptr, nullptr);
}

// ---------------------------------------------------------------------------
// The prey assignment
// ---------------------------------------------------------------------------

namespace {

// The preys of row k of a cluster that holds baits, drawn one after the
// other. The terms do not depend on the draws, only the running log
// posterior does: they are gathered a block of preys at a time. sumAfter
// takes each prey's sum under its new cluster.
void drawRow(MODEL& model, const DATA& data, const GAUSS& g, const Mat<double>& logpi, const std::vector<int>& baits,
             int k, const CodeTable* ct, gsl_rng* r, double& sumAfter)
{
    const int np = model.np, nprey = data.nprey, lanes = g.T.cols;
    int* yk = model.hdp.y[k];
    std::vector<double> w(np), lw(np), cond(lanes);
    if (ct) {
        // Every count has a code: the same sums read from the codes.
        std::vector<const int*> src;
        codeSources(*ct, data, baits, src);
        for (int i = 0; i < nprey; i++) {
            const double rest = codeTermSumsLess(*ct, src, i, yk[i], model.logPost, cond.data());
            for (int l = 0; l < np; l++) lw[l] = cond[l] + rest;
            yk[i] = ranMultinomLog(r, lw.data(), np, w.data());
            model.logPost = cond[yk[i]] + rest;
            sumAfter += cond[yk[i]];
        }
        return;
    }
    TermBlock tb;
    for (int i0 = 0; i0 < nprey; i0 += TermBlock::kSize) {
        const int n = std::min(TermBlock::kSize, nprey - i0);
        gatherTerms(tb, data, g, baits, i0, n, &logpi);
        for (int q = 0; q < n; q++) {
            const int i = i0 + q, old = yk[i];
            // cond[l]: the prey's terms under cluster l (each bait's
            // densities, then its log pi); rest: logPost without its terms
            // under its cluster, in the same order.
            const double rest = rowTermSumsLess(tb, q, lanes, old, model.logPost, cond.data());
            for (int l = 0; l < np; l++) lw[l] = cond[l] + rest;
            yk[i] = ranMultinomLog(r, lw.data(), np, w.data());
            model.logPost = cond[yk[i]] + rest;
            sumAfter += cond[yk[i]];
        }
    }
}

// One Metropolis step of prey i in a row no counts bear on, from its two
// uniforms: a proposal from the prey's own weights (piSum[i]: vec_sum of
// prey i's, kept for every such row), taken when u2 is below the ratio.
int walkPrey(const MODEL& model, const Mat<double>& logpi, const std::vector<double>& piSum, int i, int old,
             double u1, double u2)
{
    const double* lpi = logpi[i];
    const int nw = ranMultinomOfAt(u1, model.hdp.pi[i], model.np, piSum[i]);
    const double lr = lpi[nw] - lpi[old];
    // A faithful exp (tests/test_mmath.cpp) is at least 1 from 0 on, so the
    // ratio is 1 there without it: the same prey as its own proposal, or a
    // proposal at least as likely, is taken whatever the uniform.
    const double e = lr >= 0 ? 1.0 : std::exp(lr);
    const double p = e > 1 ? 1 : e;
    return u2 < p ? nw : old;
}

// A row no counts bear on: one Metropolis step per prey, its two uniforms
// drawn one after the other.
void walkRow(MODEL& model, const Mat<double>& logpi, const std::vector<double>& piSum, int k, int nprey, gsl_rng* r)
{
    int* yk = model.hdp.y[k];
    for (int i = 0; i < nprey; i++) {
        const double u1 = ranUniform(r);
        const double u2 = ranUniform(r);
        yk[i] = walkPrey(model, logpi, piSum, i, yk[i], u1, u2);
    }
}

// lw[l] = cond[l] + rest for each of the `lanes` lanes (a multiple of 4; those
// past np 0), and the largest |cond[l]|, four running maxima side by side: a
// bound for preyDrawError (a lane that is not a number is passed over, and lw
// holds it: the draw's check then fails).
double shiftLanes(const double* cond, double rest, int lanes, double* lw)
{
    double a[4] = {0, 0, 0, 0};
    for (int l = 0; l < lanes; l += 4)
        for (int e = 0; e < 4; e++) {
            lw[l + e] = cond[l + e] + rest;
            a[e] = std::max(a[e], std::fabs(cond[l + e]));
        }
    return std::max(std::max(a[0], a[1]), std::max(a[2], a[3]));
}

// The new state's log posterior as a stand-in after a prey step, its preys'
// sums under their new clusters added up in any order (they hold every term
// of it, once), and how far it can lie from the exact sum: both add the same
// termCount terms, each at most 0, so each lies within gamma(N) of their real
// sum in relative terms.
PostCarry standInAfter(const DATA& data, double sum)
{
    return {true, kPad * 2 * gammaOf(termCount(data) + 1) * std::fabs(sum)};
}

// A checked draw of the prey step costs more than a draw from the exact
// running sum by about this many terms of an exact sum over the table
// (measured on one thread on tables of 1.5 M, 6 M and 24 M counts,
// bench/README.md); on one thread the checked draws pay where the two exact
// sums they leave out (each of nprey (nIP + nbait) terms) outweigh that for
// the nprey draws of every row with baits, in both prey steps.
constexpr double kCheckedDrawInTerms = 60;
bool checkedDrawsPay(const DATA& data, int rows)
{
    return (data.nIP + data.nbait) > kCheckedDrawInTerms * rows;
}

// How much larger than the log posterior at the start of the step the
// running sum of the draws may grow before the draws from the stand-in are
// checked again: from |logPost| it grows by the terms of each prey under its
// old and its new cluster, about twice its size over the whole step.
constexpr double kRestBoundFactor = 4;

// The prey assignment with its draws made from a stand-in, in threads (see
// updateY). In the one-thread path each prey i of a row with baits is drawn
// from lw[l] = cond[l] + rest, rest the running log posterior without the
// prey's terms under its present cluster (taken away one by one), and then
// the running sum becomes cond[new] + rest: a chain through every prey of
// every row. In real numbers rest cancels from every exponent lw[l] - max
// lw; its bits enter only through roundings, so the draw from the stand-in
// rest = logPost as the step found it is that draw unless its uniform lies
// near an edge (preyDrawHolds). Every prey is drawn so at once, each with
// its uniform drawn beforehand in the one-thread path's order (rows without
// baits too, two uniforms a prey), blocks of preys shared out among the
// threads; then the caller walks the preys in order, bounding the size of
// the running sum as it goes (see settle), and draws a prey again where its
// draw does not hold, from the running sum itself, formed term by term with
// the one-thread path's kernels from the last prey so formed on.
class CheckedDraws {
public:
    static constexpr int kBlock = 256;      // preys a task: a multiple of TermBlock::kSize

    // With drift above 0, logPost is a stand-in within drift of the exact sum
    // of the state before the step, which is formed (from y, which stays as
    // it is until run() ends, and the log pi `before`) only if a draw needs it.
    CheckedDraws(MODEL& model, const DATA& data, const GAUSS& g, const Mat<double>& logpi,
                 const std::vector<std::vector<int>>& baits, const std::vector<double>& piSum, gsl_rng* r,
                 double drift, const Mat<double>* before)
        : model_(model), data_(data), g_(g), logpi_(logpi), baits_(baits), piSum_(piSum), before_(before),
          np_(model.np), nprey_(data.nprey), lanes_(g.T.cols), slot_(model.nb, -1), uStart_(model.nb)
    {
        for (int k = 0; k < model.nb; k++) {
            uStart_[k] = u_.size();
            const int draws = baits[k].empty() ? 2 * nprey_ : nprey_;
            for (int j = 0; j < draws; j++) u_.push_back(ranUniform(r));
            if (!baits[k].empty()) {
                slot_[k] = static_cast<int>(rows_.size());
                rows_.push_back(k);
            }
            for (int i0 = 0; i0 < nprey_; i0 += kBlock) tasks_.push_back({k, i0});
        }
        if (allCoded(data)) {
            fillCodeTable(ct_.emplace(), data, g, logpi);
            src_.resize(rows_.size());
            for (size_t q = 0; q < rows_.size(); q++) codeSources(*ct_, data, baits[rows_[q]], src_[q]);
        }
        ynew_.resize(model.nb, nprey_);
        const size_t n = rows_.size() * static_cast<size_t>(nprey_);
        condOld_.resize(n);
        condNew_.resize(n);
        sure_.resize(n);
        standIn_ = model.logPost;
        startSize_ = std::fabs(standIn_) + (before ? drift : 0.0);
        restBound_ = kRestBoundFactor * startSize_;
    }

    // Every draw, the new rows in place in y.
    void run()
    {
        HelperThreads& helpers = model_.helpers;
        try {
            helpers.run(model_.threads, static_cast<int>(tasks_.size()), [this](int j) { drawBlock(j); });
        } catch (...) {
            helpers.rest();
            throw;
        }
        helpers.rest();
        settle();
        for (int k = 0; k < model_.nb; k++) std::copy(ynew_[k], ynew_[k] + nprey_, model_.hdp.y[k]);
    }

    // After run(): every prey's sum under its new cluster added up (standInAfter).
    double sumAfter() const { return sumAfter_; }

private:
    struct Task {
        int k;                              // the row
        int i0;                             // its first prey
    };
    size_t at(int slot, int i) const { return static_cast<size_t>(slot) * nprey_ + i; }

    // The block of TermBlock::kSize preys holding prey i gathered into tb
    // with log pi, unless tb holds it already (tbSlot, tbFirst say which).
    void gather(int slot, int i, TermBlock& tb, int& tbSlot, int& tbFirst) const
    {
        const int first = i - i % TermBlock::kSize;
        if (tbSlot == slot && tbFirst == first) return;
        gatherTerms(tb, data_, g_, baits_[rows_[slot]], first, std::min(TermBlock::kSize, nprey_ - first), &logpi_);
        tbSlot = slot;
        tbFirst = first;
    }

    // Task j: its preys drawn from the stand-in and checked, or walked.
    void drawBlock(int j) const
    {
        const Task t = tasks_[j];
        const int end = std::min(nprey_, t.i0 + kBlock);
        const int* yk = model_.hdp.y[t.k];
        int* out = ynew_[t.k];
        const double* u = &u_[uStart_[t.k]];
        const int slot = slot_[t.k];
        if (slot < 0) {
            for (int i = t.i0; i < end; i++) out[i] = walkPrey(model_, logpi_, piSum_, i, yk[i], u[2 * i], u[2 * i + 1]);
            return;
        }
        std::vector<double> cond(lanes_), lw(lanes_), w(np_), scratch(np_);
        TermBlock tb;
        int tbSlot = -1, tbFirst = -1;
        for (int i = t.i0; i < end; i++) {
            // cond as the one-thread path forms it, from the codes or a gathered block.
            if (ct_) {
                codeTermSums(*ct_, src_[slot], i, cond.data());
            } else {
                gather(slot, i, tb, tbSlot, tbFirst);
                rowTermSums(tb, i % TermBlock::kSize, lanes_, cond.data());
            }
            const double condBound = shiftLanes(cond.data(), standIn_, lanes_, lw.data());
            double sum = 0;
            const int pick = ranMultinomLogAt(u[i], lw.data(), np_, w.data(), &sum);
            const size_t e = at(slot, i);
            sure_[e] = preyDrawHolds(w.data(), np_, sum, u[i], pick, preyDrawError(condBound, restBound_), scratch.data());
            condOld_[e] = cond[yk[i]];
            condNew_[e] = cond[pick];
            out[i] = pick;
        }
    }

    // The preys in order, with M bounding the size of the one-thread path's
    // running sum before each. Every term is at most 0 (kStandInMinVar), so
    // the terms of a prey under a cluster add up to |cond| in size, and the
    // running sum without them, rest, is at most |logPost| plus, for every
    // prey before it, the sizes of its old and its new cluster's sums, plus
    // its own old one (kRoundGrowth for the roundings). A draw holds as
    // checked while that stays within restBound_; otherwise, or where the
    // check failed, the prey is drawn again from the exact running sum.
    void settle()
    {
        double M = startSize_;
        for (int slot = 0; slot < static_cast<int>(rows_.size()); slot++)
            for (int i = 0; i < nprey_; i++) {
                const size_t e = at(slot, i);
                const double old = std::fabs(condOld_[e]);
                if (!sure_[e] || !((M + old) * kRoundGrowth <= restBound_)) redraw(slot, i);
                M += old + std::fabs(condNew_[e]);
                sumAfter_ += condNew_[e];
            }
    }

    // Prey i of row slot drawn from the exact running sum, which is formed
    // first from the prey after the last one so drawn, with the kernels of
    // the one-thread path: each prey's terms under its old cluster taken
    // away, its sum under its new one added.
    void redraw(int slot, int i)
    {
        if (!haveExact_) {
            // The running sum starts from the exact sum of the state before
            // the step: logPost itself, or summed now with the log pi it holds.
            exact_ = before_ ? logPostCached(model_, data_, g_, *before_) : model_.logPost;
            haveExact_ = true;
        }
        std::vector<double> cond(lanes_), lw(np_), w(np_);
        for (;;) {
            const int k = rows_[nextSlot_], q = nextPrey_;
            const int old = model_.hdp.y[k][q];
            double rest;
            if (ct_) {
                rest = codeTermSumsLess(*ct_, src_[nextSlot_], q, old, exact_, cond.data());
            } else {
                gather(nextSlot_, q, exactTb_, tbSlot_, tbFirst_);
                rest = rowTermSumsLess(exactTb_, q % TermBlock::kSize, lanes_, old, exact_, cond.data());
            }
            const bool here = nextSlot_ == slot && q == i;
            if (here) {
                for (int l = 0; l < np_; l++) lw[l] = cond[l] + rest;
                ynew_[k][q] = ranMultinomLogAt(u_[uStart_[k] + q], lw.data(), np_, w.data());
                condNew_[at(slot, q)] = cond[ynew_[k][q]];
            }
            exact_ = cond[ynew_[k][q]] + rest;
            if (++nextPrey_ == nprey_) {
                nextPrey_ = 0;
                nextSlot_++;
            }
            if (here) return;
        }
    }

    MODEL& model_;                          // the state; y keeps the old rows until the end
    const DATA& data_;                      // the table
    const GAUSS& g_;                        // the Gaussians of the step
    const Mat<double>& logpi_;              // log pi of the step
    const std::vector<std::vector<int>>& baits_;  // the baits of each row
    const std::vector<double>& piSum_;      // each prey's sum of weights, for rows without baits
    const Mat<double>* before_;             // log pi of the state logPost stands for, when it is a stand-in
    const int np_, nprey_, lanes_;          // prey clusters, preys, lanes of a row of sums
    std::vector<int> rows_;                 // the rows with baits, in order
    std::vector<int> slot_;                 // slot_[k]: k's place in rows_, or -1 for a row without baits
    std::vector<size_t> uStart_;            // where row k's uniforms begin in u_
    std::vector<double> u_;                 // every uniform of the step, in the one-thread path's order
    std::vector<Task> tasks_;               // blocks of preys of every row
    std::optional<CodeTable> ct_;           // when every count has a code
    std::vector<std::vector<const int*>> src_;  // the code rows of each row with baits (codeSources)
    mutable Mat<int> ynew_;                 // the rows drawn (each task writes its own preys)
    mutable std::vector<double> condOld_, condNew_;  // each prey's sum under its old and its new cluster (rows_ x nprey)
    mutable std::vector<unsigned char> sure_;  // the draw from the stand-in holds
    double standIn_ = 0;                    // the rest of every draw from the stand-in
    double startSize_ = 0;                  // a bound on the size of the exact sum at the start
    double restBound_ = 0;                  // the size of rest the checks allowed for, in either computation
    double sumAfter_ = 0;                   // the stand-in of the new state's log posterior
    bool haveExact_ = false;                // exact_ formed
    double exact_ = 0;                      // the exact running sum before prey nextPrey_ of row nextSlot_
    int nextSlot_ = 0, nextPrey_ = 0;       // the first prey whose running sum is not formed yet
    TermBlock exactTb_;                     // the block gathered for the exact running sum (no code table)
    int tbSlot_ = -1, tbFirst_ = -1;        // which block exactTb_ holds
};

}  // namespace

namespace {

int preyStep(MODEL& model, const DATA& data, gsl_rng* r, const PostCarry& in, const Mat<double>* before,
             PostCarry* out)
{
    GAUSS g;
    cacheGauss(model, data, g);
    const Mat<double>& logpi = logPiOf(model, data);
    std::vector<std::vector<int>> baits(model.nb);
    for (int j = 0; j < data.nbait; j++) baits[model.dp.z[j]].push_back(j);
    // The sum of each prey's weights, for every row without baits.
    std::vector<double> piSum;
    if (std::any_of(baits.begin(), baits.end(), [](const std::vector<int>& b) { return b.empty(); })) {
        piSum.resize(data.nprey);
        for (int i = 0; i < data.nprey; i++) piSum[i] = vec_sum(model.hdp.pi[i], model.np);
    }
    // With threads, or on one thread where it pays, every draw is made from
    // a stand-in and checked; otherwise from the exact running sum, whose
    // start is formed first when the step was handed a stand-in.
    const bool standIn = model.minvar >= kStandInMinVar;
    const int rows = static_cast<int>(std::count_if(baits.begin(), baits.end(), [](auto& b) { return !b.empty(); }));
    double sumAfter = 0;
    if (standIn && (model.threads > 1 || (checkedDrawsPay(data, rows) && (in.due || out)))) {
        CheckedDraws draws(model, data, g, logpi, baits, piSum, r, in.due ? in.drift : 0.0, in.due ? before : nullptr);
        draws.run();
        sumAfter = draws.sumAfter();
    } else {
        if (in.due) model.logPost = logPostCached(model, data, g, *before);
        std::optional<CodeTable> ct;
        if (allCoded(data)) fillCodeTable(ct.emplace(), data, g, logpi);
        for (int k = 0; k < model.nb; k++) {
            if (!baits[k].empty())
                drawRow(model, data, g, logpi, baits[k], k, ct ? &*ct : nullptr, r, sumAfter);
            else
                walkRow(model, logpi, piSum, k, data.nprey, r);
        }
    }
    if (out && standIn) {
        *out = standInAfter(data, sumAfter);
        model.logPost = sumAfter;
        return 0;
    }
    model.logPost = logPostCached(model, data, g, logpi);
    if (out) *out = PostCarry();
    return 0;
}

}  // namespace

int updateY(MODEL& model, const DATA& data, gsl_rng* r) { return preyStep(model, data, r, PostCarry(), nullptr, nullptr); }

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
