// Draws made from a stand-in and checked, and what they read: the checks in
// mcmc.cpp, the draws for a uniform already drawn in mmath.cpp, the sums in
// lik.cpp. A draw whose log weights hold a sum (the log posterior, or all of
// it but a few terms) depends on that sum's bits only through roundings; a
// draw made from a stand-in for it is the draw of the exact sum unless the
// uniform falls within a bound of an edge, which the checks work out.
// Internal to the core and its tests.
#ifndef LAYERGROUP_CHECKED_DRAWS_INTERNAL_H
#define LAYERGROUP_CHECKED_DRAWS_INTERNAL_H

#include <vector>

#include "kernels_internal.h"

// ranMultinomOf and ranMultinomLog for a uniform u already drawn, to the bit;
// ranMultinomLogAt puts the sum its walk divides by in *sum, when given (NaN
// when the largest log weight is not finite).
int ranMultinomOfAt(double u, const double* w, int n, double s);
int ranMultinomLogAt(double u, const double* lw, int n, double* w, double* sum = nullptr);
// A log weight this far below the largest gives a weight under 2^-53, which
// added to a sum of at least 1 leaves every bit of it: ranMultinomLog works
// out such a weight only when its walk reaches it (w[l] = -1 until then).
constexpr double kNegligibleLogWeight = -37.0;
// codeTermSumsLess's cond without the running sum, to its bits.
void codeTermSums(const CodeTable& ct, const std::vector<const int*>& src, int i, double* cond);
// Whether ranMultinomAt(w, n, u), with w normalised as it leaves them (sum:
// their sum before), picks `picked` for the weights of any other computation
// whose exponents, like these, lie within dx of their real values; `slack`
// bounds what weights left out of w (as 0) add to any running sum of either
// computation.
bool drawHolds(const double* w, int n, double u, int picked, double dx, double sum, double slack);
// How far an exponent ((t_k + S) - max) + log beta_k of the bait draw can lie
// from its real value t_k - t_m + log beta_k (t_m the largest allowed), for
// |t_k| <= tmax over the allowed clusters, |log beta_k| <= lb where finite,
// and the other computation's S at most otherS in size.
double baitDrawError(double tmax, double S, double otherS, double lb);
// How far an exponent lw[l] - max lw of ranMultinomLog, lw[l] = cond[l] +
// rest, can lie from its real value cond[l] - max cond, for |cond[l]| <=
// condBound and |rest| <= restBound: the dx of preyDrawHolds (+inf when no
// bound is given, the sums being too large or not finite).
double preyDrawError(double condBound, double restBound);
// Whether ranMultinomLogAt(u, lw, n, w, &s), which picked `picked` and left w
// and s as it leaves them, picks the same from the log weights cond[l] +
// rest' of any other rest' for which preyDrawError(condBound, restBound) is
// at most dx, as this one's is. scratch: n entries.
bool preyDrawHolds(const double* w, int n, double s, double u, int picked, double dx, double* scratch);

#endif
