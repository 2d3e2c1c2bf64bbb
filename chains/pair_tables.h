// pairs.tsv and complexes.tsv: what the pooled per-pair sums say of every
// bait and prey, and of every consensus bait cluster and prey. On a screen of
// thousands of baits they run to hundreds of megabytes: they are written as
// they are made, never held whole.
#ifndef LAYERGROUP_CHAINS_PAIR_TABLES_H
#define LAYERGROUP_CHAINS_PAIR_TABLES_H

#include <string>

#include "chains.h"
#include "pair_sums.h"
#include "stats.h"

// pairs.tsv holds every pair with a count above 0 in the bait's IPs and every
// pair whose P(enriched) is at least this, so that a prey the bait's cluster
// mates pull down is listed even where the bait itself saw none of it.
constexpr double kPairFloor = 0.05;

// What one bait and prey pair shows, from the sums and the table.
struct PairFacts {
    double enriched = 0;                    // P(enriched): the share of sampled sweeps in which it was enriched
    double level = 0;                       // posterior mean of its fitted level
    double levelSd = 0;                     // posterior standard deviation of the level
    double total = 0;                       // its counts summed over the bait's IPs, damped as the sampler used them
    double rawTotal = 0;                    // the same of the counts as the table gives them
    int ipsSeen = 0;                        // the bait's IPs with a count above 0 in the table
    bool listed = false;                    // pairs.tsv holds it: rawTotal above 0 or P(enriched) at least kPairFloor
};
// The facts of bait b and every prey.
std::vector<PairFacts> pairFacts(const PairSums& sums, const Inputs& in, int b);

// Writes the tables into pairs and complexes (which the caller commits), a
// row at a time. consensus[b] is bait b's consensus cluster from 0. pairs.tsv
// is by bait, then P(enriched) to two decimals and the level, decreasing;
// complexes.tsv by cluster, then the mean P(enriched) to two decimals, the
// baits that see the prey and its total, decreasing.
void writePairTables(const PairSums& sums, const Inputs& in, const Partition& consensus, AtomicFile& pairs,
                     AtomicFile& complexes);

#endif
