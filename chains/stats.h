// Statistics over the sampled bait groupings of several chains: agreement of
// two groupings, convergence of chains, co-clustering and a consensus grouping.
#ifndef LAYERGROUP_CHAINS_STATS_H
#define LAYERGROUP_CHAINS_STATS_H

#include <cstdint>
#include <vector>

// A grouping: a cluster label per item. Labels are any integers; two items are
// together when their labels are equal.
using Partition = std::vector<int>;

// The same grouping with labels 0, 1, ... in the order of first appearance.
Partition canonical(const Partition& p);

// Adjusted Rand index (Hubert and Arabie) of two groupings of the same items:
// 1 for the same grouping, about 0 for unrelated ones. When the index is
// undefined (fewer than two items, or both groupings all in one cluster or all
// apart) it is 1 for equal groupings and 0 otherwise.
double adjustedRand(const Partition& a, const Partition& b);

// Split R-hat of draws (chains[m] the draws of chain m, in order), on the
// values as given: each chain is cut into its first and second half (the
// middle draw of an odd count dropped), then the potential scale reduction of
// Gelman and Rubin over the halves. 1 when every draw is equal; +inf when the
// halves are each constant but differ; NaN with fewer than 2 draws per half.
double splitRhatRaw(const std::vector<std::vector<double>>& chains);

// Rank-normalised split R-hat (Vehtari, Gelman, Simpson, Carpenter and
// Buerkner 2021): the larger of the split R-hat of the normal scores of the
// pooled ranks (ties given their mean rank) and that of the normal scores of
// the folded draws |x - median|. Unchanged by any increasing transformation of
// the draws.
double rankSplitRhat(const std::vector<std::vector<double>>& chains);

// The normal scores of the pooled ranks: Phi^-1((r - 3/8) / (S + 1/4)) for
// rank r of S draws, in the layout of the input.
std::vector<std::vector<double>> normalScores(const std::vector<std::vector<double>>& chains);

// Fraction of the draws in which items i and j share a cluster: n x n, row
// major, 1 on the diagonal. No draws give an all-zero matrix with 1 on the diagonal.
std::vector<double> coclustering(const std::vector<Partition>& draws, int n);

// Posterior expected variation of information (in bits) between a grouping and
// the distinct draws, each with its weight (weights summing to 1).
class ExpectedVI {
public:
    // draws: sampled groupings of n items (labels 0 .. nlabel - 1 after
    // canonical(); any labels are accepted); equal draws are merged.
    ExpectedVI(const std::vector<Partition>& draws, int n);
    // The expected VI of grouping c.
    double loss(const Partition& c) const;
    // A grouping of small expected VI: the best of `runs` randomised greedy
    // searches (random sequential allocation, then sweeps moving one item at a
    // time to its best cluster until none moves), and of the same sweeps
    // started from each of `starts`. Same seed, same result. Canonical labels.
    Partition search(int runs, uint64_t seed, const std::vector<Partition>& starts = {}) const;
    int distinct() const { return static_cast<int>(draw_.size()); }

private:
    struct Work;                              // counts of a grouping against every draw
    // Change of n times the loss when item i (unplaced) joins cluster k of w.
    double joinCost(const Work& w, int i, int k) const;
    // Moves items one at a time to their cheapest cluster until none moves.
    void sweeps(Work& w, std::vector<int>& order, uint64_t& state) const;
    int n_;                                   // number of items
    int nlabel_;                              // labels per draw at most
    std::vector<std::vector<int>> draw_;      // distinct draws, canonical labels
    std::vector<double> weight_;              // weight of each distinct draw
    std::vector<double> f_;                   // f_[x] = x log2 x for x = 0 .. n
    double drawTerm_ = 0;                     // weighted mean of sum over draw clusters of f(size)
};

#endif
