// The pieces of the prey-level moves (label swaps, prey relabels, entry
// draws, splits and merges of prey clusters, draws of the Gaussians), for the
// moves themselves and for tests. Numbers (8 to 12) name the steps of
// docs/sampler-mixing.md.
#ifndef LAYERGROUP_SAMPLER_PREY_LEVEL_H
#define LAYERGROUP_SAMPLER_PREY_LEVEL_H

#include <vector>

#include <gsl/gsl_rng.h>

#include "layergroup.h"
#include "sampling.h"
#include "tuning.h"

struct MixingStats;

namespace mixing {

// What prey relabels read: log W of 8 by table look-up.
struct PreyRelabelTables {
    std::vector<double> lnFact;             // lnG(1 + t), t = 0 .. nbait
    std::vector<double> lnTail;             // lnG(gamma + t)
    std::vector<double> lnTop;              // lnG(1 + gamma + t)
    double logFloorMass = 0;                // log P(v >= minvar) under the variances' prior
    // The occupied clusters of a state.
    struct Occupied {
        std::vector<int> label;             // clusters holding baits, increasing
        std::vector<int> baits;             // the number of baits of each
        std::vector<std::vector<int>> baitList; // the baits of each, increasing
        Occupied(const MODEL& model, const DATA& data);
    };
    PreyRelabelTables(const MODEL& model, const DATA& data);
    // log W(n) for the counts n (np whole numbers summing to at most nbait).
    double logWeights(const int* n, int np) const;
    // n_l of prey i: the baits whose cluster puts it in l (np entries).
    void counts(const Occupied& oc, const MODEL& model, int i, int* n) const;
};
// Prey clusters l and m exchanged in omega and in every row of y.
void exchangeLabels(MODEL& model, const DATA& data, int l, int m);
// The adjacent label swaps of 9, l = 0 .. np-2 in turn, each accepted or
// rejected; true when one that moved a label in use was accepted (the others
// change no term of logPost). pi is left as it was (the caller draws it).
bool labelSwaps(const PreyRelabelTables& tab, const PreyRelabelTables::Occupied& oc, MODEL& model,
                const DATA& data, gsl_rng* r, MixingStats& stats);
// The log acceptance ratio of swapping labels l and l + 1, from each prey's
// counts n (nprey x np) and their tails T (nprey x (np + 1), T[i][np] = 0).
double labelSwapRatio(const PreyRelabelTables& tab, const int* n, const int* T, int nprey, int np, int l);
// f(code, IP) for every count of prey i in the IPs of occupied cluster c's
// baits, bait by bait in list order (the codes read prey by prey).
template <class F>
void forEachCount(const PreyRelabelTables::Occupied& oc, const DATA& data, int c, int i, F f)
{
    const int* codes = data.dCodeByPrey[i];
    for (int b : oc.baitList[c]) {
        const int* at = codes + data.ipStart[b];
        const std::vector<int>& ips = data.b2ip[b];
        for (size_t t = 0; t < ips.size(); t++) f(at[t], ips[t]);
    }
}
// An entry of y: an occupied cluster (its index in Occupied) and a prey.
struct PreyEntry {
    int c;                                  // index into Occupied::label
    int i;                                  // prey
};
// The entries whose prey cluster is a or b, prey by prey, each prey's in
// cluster order.
std::vector<PreyEntry> entriesOf(const PreyRelabelTables::Occupied& oc, const MODEL& model, const DATA& data, int a,
                                 int b);
// log of the split's proposal density of (mu, v) for label b given a's Gaussian.
double logSplitProposal(const MODEL& model, int a, double mu, double v);
// F of 10: the log acceptance ratio of the split of a into a and b (merge:
// -F). entries: those of a and b (entriesOf); g holds b's Gaussian (for a
// split, the one proposed). With side empty the allocation is drawn into it
// (1 for b), else replayed; used: the clusters in use in the split state.
double preySplitRatio(const GAUSS& g, const PreyRelabelTables& tab, const PreyRelabelTables::Occupied& oc,
                      const MODEL& model, const DATA& data, int a, int b, const std::vector<PreyEntry>& entries,
                      gsl_rng* r, std::vector<char>& side, int used);
// What each prey cluster's Gaussian is the density of in a state: the counts
// of every prey in the IPs of every bait, under the prey cluster the bait's
// cluster puts the prey in (np entries each); the sums taken over the
// occupied clusters in label order, then their baits, IPs and preys in
// order, counts of 0 adding to n alone.
struct GaussianSums {
    std::vector<double> n;                  // counts under each prey cluster
    std::vector<double> s1;                 // their sum
    std::vector<double> s2;                 // the sum of their squares
};
GaussianSums gaussianSums(const MODEL& model, const DATA& data);
// The draw of 11: every used Gaussian in label order, its mean from its
// conditional, then its variance; true when some cluster is used (omega then
// changed: logPost is no longer current). y, z and pi are left as they were.
bool drawGaussians(MODEL& model, const DATA& data, gsl_rng* r);
// For every prey, the baits that have a count of it of a code other than 0
// (the most frequent count, or every count when the table has no codes) in
// one of their IPs, increasing: the entries the draws of 12 make.
std::vector<std::vector<int>> baitsWithCounts(const DATA& data);
// The log weights of 12 for one entry of nk baits, out of the prey's counts
// n (np, the entry's own not among them), with its Gaussian terms Ei (np):
// lw[l] = Ei[l] + log W(n with the entry at l). T (np + 1), pre and suf (np
// + 1) are scratch.
void entryLogWeights(const PreyRelabelTables& tab, const int* n, int nk, const double* Ei, int np, int* T,
                     double* pre, double* suf, double* lw);
// One pass of the entry draws of 12 over the occupied clusters oc of
// model's state, g made from its omega and countBaits from baitsWithCounts
// (one uniform per entry drawn), counted in stats; true when an entry
// changed. omega, z and pi are left as they were (logPost is no longer
// current when an entry changed; the caller draws pi).
bool entryDraws(const GAUSS& g, const PreyRelabelTables& tab, const PreyRelabelTables::Occupied& oc, MODEL& model,
                const DATA& data, const std::vector<std::vector<int>>& countBaits, gsl_rng* r, MixingStats& stats);
// The log acceptance ratio of swapping labels l and m in prey i's entries of
// the occupied clusters oc, from model's state (g made from its omega).
double preyRelabelRatio(const GAUSS& g, const PreyRelabelTables& tab, const PreyRelabelTables::Occupied& oc,
                        const MODEL& model, const DATA& data, int i, int l, int m);

// One split or merge of prey clusters (10); true when accepted.
// g follows omega.
bool preySplitMerge(GAUSS& g, const PreyRelabelTables& tab, const PreyRelabelTables::Occupied& oc, MODEL& model,
                    const DATA& data, gsl_rng* r, MixingStats& stats);

}  // namespace mixing

#endif
