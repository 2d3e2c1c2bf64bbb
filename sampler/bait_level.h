// The pieces of the moves of bait clusters (split-merge, exchange, single
// baits), for the moves themselves and for tests. Numbers (6, 7) name the
// steps of docs/sampler-mixing.md.
#ifndef LAYERGROUP_SAMPLER_BAIT_LEVEL_H
#define LAYERGROUP_SAMPLER_BAIT_LEVEL_H

#include <vector>

#include <gsl/gsl_rng.h>

#include "layergroup.h"
#include "sampling.h"
#include "tuning.h"

struct MixingCache;

namespace mixing {


// A proposed state: the bait clusters of every bait and the rows that change.
struct Proposal {
    std::vector<int> z;                     // bait cluster of each bait
    std::vector<int> labels;                // clusters whose row is replaced
    std::vector<std::vector<int>> rows;     // the new row of each (nprey entries)
    double logPost = 0;                     // loglik + logPrior of the proposed state
    double logRatio = 0;                    // log acceptance ratio of the move
};

// The caches of one proposal: Gaussians and log pi of the state they were
// made from (pi and omega must not change while they are used), and the
// baits each bait shares a detected prey with, itself left out.
struct Context {
    GAUSS g;                                // the prey clusters' Gaussians
    Mat<double> logpi;                      // log pi
    std::vector<std::vector<int>> partners; // inter[b] without b
    Context(const MODEL& model, const DATA& data);
};

// The baits of S other than i and j that can be scanned (they share a
// detected prey with another bait of S), and the sides of the launch: one
// entry per bait of S (in the order of S, increasing), 0 for i's side and 1
// for j's side, each bait by its sim (baitSimilarity) to i and to j. Draws
// the coins of ties and kLaunchScans (or `scans`) scans.
std::vector<int> makeLaunch(const Context& cx, const MODEL& model, const DATA& data, const Mat<double>& sim,
                            const std::vector<int>& S, int i, int j, int a, int b, gsl_rng* r,
                            int scans = kLaunchScans);

// The split of cluster a = z[i] = z[j] with j's side going to the empty
// cluster b, from that launch: fills p (z, the rows of a and b, logRatio).
// With `to`, the split is not drawn but made towards the state `to` (its
// sides and rows), and p holds its ratio.
void proposeSplit(const Context& cx, MODEL& model, const DATA& data, int i, int j, int b,
                  const std::vector<int>& launch, gsl_rng* r, Proposal& p, const MODEL* to = nullptr);
// The merge of cluster z[j] into cluster z[i], with that launch: fills p;
// with `to`, made towards the row of `to` instead of a drawn one.
void proposeMerge(const Context& cx, MODEL& model, const DATA& data, int i, int j, const std::vector<int>& launch,
                  gsl_rng* r, Proposal& p, const MODEL* to = nullptr);
// The reallocation of the baits of clusters z[i] and z[j] between the two,
// with that launch: fills p (z, both rows); with `to`, made towards `to`.
void proposeReallocation(const Context& cx, MODEL& model, const DATA& data, int i, int j,
                         const std::vector<int>& launch, gsl_rng* r, Proposal& p, const MODEL* to = nullptr);

// The exchange of 6: cluster e = z[i] = z[j] split into e (i's side) and the
// label d = z[l] that merging cluster d into c = z[k] frees (j's side), with
// `launchSplit` over e's baits (anchors i, j) and `launchMerge` over the
// baits of c and d (anchors k, l): fills p (z, the rows of c, e and d,
// logRatio without the picks of the pairs, which the caller adds with
// logExchangePairs). With `to`, made towards `to` (its sides and rows)
// instead of drawn.
void proposeExchange(const Context& cx, MODEL& model, const DATA& data, int i, int j, int k, int l,
                     const std::vector<int>& launchSplit, const std::vector<int>& launchMerge, gsl_rng* r,
                     Proposal& p, const MODEL* to = nullptr);

// What a proposed bait move has summed of the two clusters it changes, kept
// for the cache should it be accepted.
struct BaitMoveSums {
    std::vector<double> left;               // E of b's old cluster without b
    double leftLogM = 0;                    // its log M (scanExp; 0 when b leaves it empty)
    std::vector<double> joined;             // E of the new cluster with b
};
// What a series of bait moves keeps of each cluster: the Gaussian terms of
// its baits' counts summed, E[k][i * np + l] for prey i under prey cluster l
// (each bait's terms over its IPs, added in bait order), and log M of them.
struct BaitTermCache {
    std::vector<std::vector<double>> E;     // per cluster: its baits' terms, nprey x np
    std::vector<double> logM;               // per cluster: log M of E (scanExp; 0 without baits)
    // For the state of model: from its omega and z.
    BaitTermCache(const Context& cx, const MODEL& model, const DATA& data);
    // The same for the bait clusters z in place of the model's.
    BaitTermCache(const Context& cx, const MODEL& model, const DATA& data, const std::vector<int>& z);
    // E and logM of cluster k formed again from model's z (after a move).
    void clusterChanged(const Context& cx, const MODEL& model, const DATA& data, int k);
    // After the bait move from cluster a to k whose proposal filled sums has
    // been applied to model: E and logM of a and k, with the bits
    // clusterChanged would give them (sums is spent: its vectors are taken).
    void baitMoved(const Context& cx, const MODEL& model, const DATA& data, int a, int k, BaitMoveSums& sums);
};
// What the bait move of a tempered rung weighs each cluster by: the
// conditional of 7 with the M of the cluster with and without the bait to
// the power b (tempering.h, T2).
struct TemperedChoice {
    double beta = 1;                        // the rung's inverse temperature b
};
// The bait move of 7 for bait b, with cache current for model's state: false
// when there is none to propose (its
// cluster not among those it may go to, or the cluster drawn its own);
// otherwise fills p (z, the new rows, logRatio) and, when given, sums.
// With `to`, made towards `to` (its cluster for b and its rows) instead of
// drawn. With tc, the cluster is drawn from the tempered weights (whose
// ratio the caller then completes with temperedChange).
bool proposeBaitMove(const Context& cx, const BaitTermCache& cache, MODEL& model, const DATA& data, int b,
                     gsl_rng* r, Proposal& p, const MODEL* to = nullptr, BaitMoveSums* sums = nullptr,
                     const TemperedChoice* tc = nullptr);

// sim(a, b) of 6 for every bait a and partner b; 0 elsewhere, which is the
// cosine of two baits that share no detected prey (counts are never negative).
Mat<double> baitSimilarity(const Context& cx, const DATA& data);
// The similarities of the baits: keep's (formed into it the first time), or,
// without keep, baitSimilarity formed into own.
const Mat<double>& similarities(const Context& cx, const DATA& data, MixingCache* keep, Mat<double>& own);
// Draws the split pair (i, j) and the merge pair (k, l) of an exchange from
// the bait clusters z (two uniforms at most), weights as kPairTilt with
// `tilt`; false when either is missing.
bool drawExchangePairs(const Context& cx, const Mat<double>& sim, const std::vector<int>& z, gsl_rng* r, int& i,
                       int& j, int& k, int& l, double tilt = kPairTilt);
// log P_pairs(z; (i, j), (k, l)): the log probability that drawExchangePairs
// picks those pairs from z (-inf when it cannot).
double logExchangePairs(const Context& cx, const Mat<double>& sim, const std::vector<int>& z, int i, int j, int k,
                        int l, double tilt = kPairTilt);

// loglik + logPrior of the state with p applied, to the bits of logPostFresh;
// model is as it was on return.
double logPostWith(const Context& cx, MODEL& model, const DATA& data, const Proposal& p);
// Applies p to model (z and rows; nothing else).
void apply(MODEL& model, const Proposal& p);
// log p(z): the bait assignments' probability with beta integrated out.
double logPz(const MODEL& model, const std::vector<int>& z, int nbait);
// log M(C) for the baits C (increasing).
double logMarginal(const Context& cx, const MODEL& model, const DATA& data, const std::vector<int>& C);

}  // namespace mixing

#endif
