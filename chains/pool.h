// Pooling finished chains: the ten best states of all chains as the result
// files of one run, and what the chains say together (chains.tsv,
// cocluster.tsv, consensus.tsv, convergence.tsv).
#ifndef LAYERGROUP_CHAINS_POOL_H
#define LAYERGROUP_CHAINS_POOL_H

#include <cstdio>
#include <string>
#include <vector>

#include "chains.h"
#include "stats.h"

// R-hat above this says the chains have not mixed (the bound Vehtari et al. recommend).
constexpr double kRhatThreshold = 1.01;
// The consensus search looks at no more sampled states than this, evenly spaced in each chain.
constexpr int kMaxConsensusDraws = 4000;
// Random restarts of the consensus search, besides the starts from the best states.
constexpr int kConsensusRuns = 16;
// A lead in log posterior from which the best of the chains' groupings
// clearly outweighs the next (e^10, over 20,000 times as probable).
constexpr double kClearLead = 10;

// The numbers of the chain folders in dir (chain-1 .. chain-N); fails when
// there are none or when one between them is missing.
std::vector<int> findChains(const std::string& dir);

// What pooling found.
struct PoolVerdict {
    double rhatLogPost = 0;                 // rank-normalised split R-hat of the log posterior
    double rhatClusters = 0;                // the same of the number of bait clusters
    int agreeing = 0;                       // chains whose best state groups the baits as the pooled best
    int chains = 0;                         // chains pooled
    bool agree = false;                     // both R-hat at most kRhatThreshold and every chain agreeing
};

// A bait grouping that the best states of some chains share.
struct BestGrouping {
    std::vector<int> chains;                // the chains whose best state groups the baits so, increasing
    double logPost = 0;                     // the highest log posterior of those states
};
// What pooling says when the chains' best states group the baits in more
// than one way (groupings as pooling lists them, highest log posterior
// first): how many ways, which chains hold the highest and by how much it
// leads the next, and what that means for the pooled summaries.
std::string groupingsText(const std::vector<BestGrouping>& groupings);

// Pools the chains of dir with those numbers: checks every one (made from
// this table, these settings and this generator, whole, not changed since),
// failing with a message that names the chain before anything is written;
// then writes the pooled files into dir (the per-pair sums of all chains,
// pairs.tsv and complexes.tsv among them; `command`, the command line, into
// kRunCommandName) and prints the summary (and a warning when the chains
// disagree) to out.
PoolVerdict poolChains(const Inputs& in, const Generator& gen, const std::string& dir, const std::vector<int>& chains,
                       std::FILE* out, const std::string& command = "");

#endif
