// What a chain's sampling sweeps say of each bait and prey: how often the
// prey sat above its own background level in the bait's cluster (the count
// behind P(enriched)), and the sums of its fitted level there (the mean of its
// Gaussian in the bait's cluster) and of the level's square, over the chain's
// sampling sweeps. A chain adds its state after every sampling sweep; pooling
// adds the chains' sums; pairs.tsv and complexes.tsv are made from them.
//
// Background and enrichment, in one state: the prey's background Gaussian is
// the lowest-mean one among the Gaussians it takes in the bait clusters that
// hold a bait; the prey is enriched in a bait cluster when the mean of its
// Gaussian there exceeds the background's mean by more than the background's
// standard deviation. With all baits in one cluster nothing is enriched.
// README.md (P(enriched)) says why, bench/README.md (pairs_eval.sh) what it gives.
//
// Storage: baits that shared a bait cluster in every sampling sweep so far have
// the same sums, so the sums are kept once per such group of baits (a history
// group), 24 bytes per prey each. A group splits when its baits part. Groups
// are at most as many as baits, and were 4 to 24 on the shared and synthetic
// tables (bench/README.md); a bait that never settles costs one group.
#ifndef LAYERGROUP_CHAINS_PAIR_SUMS_H
#define LAYERGROUP_CHAINS_PAIR_SUMS_H

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "layergroup.h"

// The name of the file of a chain's sums in its folder, and of the pooled sums
// in a chains folder.
extern const char* const kPairSumsName;

// Per bait cluster k (0 .. nb-1) and prey i of the state: whether the prey is
// enriched there (as above), as enriched[k * nprey + i]; clusters holding no
// bait get 0.
std::vector<char> enrichedFlags(const MODEL& model, const DATA& data);

// The sums of the baits of one history group.
struct PairGroup {
    std::vector<int> baits;                 // its baits, increasing
    std::vector<int64_t> enriched;          // per prey: sweeps in which it was enriched in the baits' cluster
    std::vector<double> level;              // per prey: sum of its fitted level there
    std::vector<double> levelSquared;       // per prey: sum of the level's square
};

class PairSums {
public:
    PairSums() = default;
    // Empty sums for a table of nbait baits and nprey preys, no sweep yet.
    PairSums(int nbait, int nprey);

    // After a sampling sweep: adds the chain's state (its bait clusters, prey
    // assignments and Gaussians) to the sums, splitting the groups whose baits
    // it parts. Reads only the model given.
    void add(const MODEL& model, const DATA& data);
    // Adds the sums of another chain on the same table (pooling): every bait's
    // sums become the sum of both, those of this object first.
    void addChain(const PairSums& other);

    int nbait() const { return nbait_; }
    int nprey() const { return nprey_; }
    // Sampling sweeps added (pooled: of all chains).
    int64_t sweeps() const { return sweeps_; }
    const std::vector<PairGroup>& groups() const { return groups_; }
    // The group holding bait b.
    const PairGroup& groupOf(int b) const { return groups_[groupOf_[b]]; }

    // Appends the sums to bytes for a checkpoint (binary, this machine's
    // byte order, as the rest of a checkpoint).
    void saveState(std::string& bytes) const;
    // Takes up sums saved by saveState for a table of nbait baits and nprey
    // preys: "" when taken up, else why not (the object then as it was).
    std::string restore(std::string_view bytes, int nbait, int nprey);

    // The text of the file kPairSumsName: every number exact (a real in the
    // fewest digits that read back as its bits), so that pooling what chains
    // wrote gives the sums of the chains.
    std::string text() const;
    // The same text handed to `put` a group at a time, for a file: pooled
    // sums of thousands of baits run to gigabytes.
    void writeText(const std::function<void(const std::string&)>& put) const;
    // Parses that text, `path` naming it, for a table of nbait baits and
    // nprey preys; fails with "path:line: what" on anything else.
    static PairSums parse(std::string_view text, const std::string& path, int nbait, int nprey);

private:
    void split(const std::vector<int>& z);  // parts the groups whose baits z puts in different clusters
    void index();                           // orders the groups by first bait and fills groupOf_
    int nbait_ = 0;                         // baits of the table
    int nprey_ = 0;                         // preys of the table
    int64_t sweeps_ = 0;                    // sampling sweeps added
    std::vector<PairGroup> groups_;         // the history groups, by their first bait
    std::vector<int> groupOf_;              // per bait, its group's index
};

#endif
