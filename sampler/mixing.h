// The mixing sampler (layergroup-chains --mixing): a warm start of the prey
// level, then in each sweep at most one proposal on the bait clusters
// (split-merge, exchange, or a series of single-bait moves), a pass of the
// prey-level moves and the ordinary sweep. Every move keeps the posterior
// with beta (and, for the prey-level moves, pi) integrated out;
// docs/sampler-mixing.md writes out that distribution and every density of
// the proposals, in steps numbered 1 to 12 that the comments here name.
// What the moves read and change of the state is said at each routine.
#ifndef LAYERGROUP_MIXING_H
#define LAYERGROUP_MIXING_H

#include <memory>
#include <string>
#include <vector>

#include <gsl/gsl_rng.h>

#include "layergroup.h"
#include "sampling.h"
#include "sampler.h"
#include "tuning.h"

struct Temper;

// What the moves of a chain did, for its log.
struct MixingStats {
    int warmSweeps = 0;                     // warm-start sweeps made
    long splitTried = 0;                    // split proposals made
    long splitAccepted = 0;                 // splits accepted
    long mergeTried = 0;                    // merge proposals made
    long mergeAccepted = 0;                 // merges accepted
    long reallocTried = 0;                  // reallocation proposals made
    long reallocAccepted = 0;               // reallocations accepted
    long exchangeTried = 0;                 // exchange proposals made
    long exchangeAccepted = 0;              // exchanges accepted
    long baitTried = 0;                     // bait moves proposed (to another cluster)
    long baitAccepted = 0;                  // bait moves accepted
    long swapTried = 0;                     // swaps of adjacent prey cluster labels proposed
    long swapAccepted = 0;                  // such swaps accepted
    long preyTried = 0;                     // prey relabels proposed
    long preyAccepted = 0;                  // prey relabels accepted
    long preySplitTried = 0;                // splits of prey clusters proposed
    long preySplitAccepted = 0;             // such splits accepted
    long preyMergeTried = 0;                // merges of prey clusters proposed
    long preyMergeAccepted = 0;             // such merges accepted
    long entryTried = 0;                    // entry draws made (12)
    long entryMoved = 0;                    // such draws that changed the entry
};

// The counters of each kind of move, in the order records and checkpoints
// keep them, with the record's tag.
struct MoveCounters {
    const char* tag;                        // the record's line for the kind
    long MixingStats::*tried;               // its proposals
    long MixingStats::*accepted;            // those accepted
    bool optional;                          // records written before the kind was counted have no line for it
};
inline constexpr MoveCounters kMoveCounters[] = {
    {"splits", &MixingStats::splitTried, &MixingStats::splitAccepted, false},
    {"merges", &MixingStats::mergeTried, &MixingStats::mergeAccepted, false},
    {"reallocations", &MixingStats::reallocTried, &MixingStats::reallocAccepted, false},
    {"exchanges", &MixingStats::exchangeTried, &MixingStats::exchangeAccepted, true},
    {"bait_moves", &MixingStats::baitTried, &MixingStats::baitAccepted, true},
    {"label_swaps", &MixingStats::swapTried, &MixingStats::swapAccepted, true},
    {"prey_relabels", &MixingStats::preyTried, &MixingStats::preyAccepted, true},
    {"prey_splits", &MixingStats::preySplitTried, &MixingStats::preySplitAccepted, true},
    {"prey_merges", &MixingStats::preyMergeTried, &MixingStats::preyMergeAccepted, true},
    {"entry_draws", &MixingStats::entryTried, &MixingStats::entryMoved, true}};
// The sampler's counters of stats: "warm_sweeps", then each kind of
// kMoveCounters in order.
std::vector<SamplerCounter> mixingCounters(const MixingStats& stats);
// The stats of counters of that form.
MixingStats mixingStatsOf(const std::vector<SamplerCounter>& counters);

// What a chain's moves keep from one sweep to the next: what depends on the
// table alone, formed at its first use (one per chain: chains run in threads).
struct MixingCache {
    bool haveSim = false;                   // sim formed
    Mat<double> sim;                        // mixing::baitSimilarity of the table
    bool haveCountBaits = false;            // countBaits formed
    std::vector<std::vector<int>> countBaits; // mixing::baitsWithCounts of the table
};

// One warm-start sweep: the prey step of the sweep (preyClusteringHDP) twice,
// no bait step. logPost is current on return.
void warmSweep(MODEL& model, const DATA& data, gsl_rng* r);

// One split-merge proposal from the current state, accepted or rejected as
// in steps 1 to 5. logPost must be current on entry (loglik + logPrior, bit for bit) and
// is current on return; beta is drawn afresh after an accepted move. Counts
// the proposal in stats. launchScans: the restricted scans of the launch.
// With keep, the similarities of the baits are taken from it (formed there
// at the first move that needs them). With temper, the move keeps that
// rung's tempered target instead (tempering.h).
void splitMergeMove(MODEL& model, const DATA& data, gsl_rng* r, MixingStats& stats, int launchScans = kLaunchScans,
                    MixingCache* keep = nullptr, const Temper* temper = nullptr);

// One exchange proposal (6), accepted or rejected; nothing unless every
// cluster holds baits and both pairs exist. It keeps the distribution
// (and its restriction to the states in which every cluster holds baits).
// logPost as in splitMergeMove. keep and temper as in splitMergeMove. tilt:
// kPairTilt of the pair weights.
void exchangeMove(MODEL& model, const DATA& data, gsl_rng* r, MixingStats& stats, int launchScans = kLaunchScans,
                  MixingCache* keep = nullptr, double tilt = kPairTilt, const Temper* temper = nullptr);

// `count` bait moves (7), each accepted or rejected. logPost as in
// splitMergeMove. With temper, each bait is drawn from its conditional under
// that rung's tempered target, and the move keeps that target.
void baitMoves(MODEL& model, const DATA& data, gsl_rng* r, MixingStats& stats, int count,
               const Temper* temper = nullptr);

// The adjacent label swaps (9), one prey relabel (8) for every prey in
// turn, `entryDraws` passes of entry draws (12), `splitMerges` splits or
// merges of prey clusters (10), each accepted or rejected, `gaussianDraws`
// draws of the used Gaussians (11), then pi drawn afresh for the preys whose
// counts changed; nothing with one prey cluster. logPost must be current on
// entry and is current on return (summed afresh after an acceptance).
// With keep, the baits with counts of each prey are taken from it (formed
// there at the first pass).
void preyRelabels(MODEL& model, const DATA& data, gsl_rng* r, MixingStats& stats,
                  int splitMerges = kPreySplitMerges, int gaussianDraws = kGaussianDraws,
                  int entryDraws = kEntryDraws, MixingCache* keep = nullptr);

// The moves of a sweep after the warm start, before the ordinary sweep: at
// most one proposal (an exchange with probability kExchangeShare, kBaitMoves
// bait moves with probability kBaitMoveShare, a split-merge proposal with
// probability kSplitMergeShare), then a pass of preyRelabels with
// probability kPreyMoveShare. With t, the moves of bait clusters keep that
// rung's tempered target (tempering.h), and there is no pass of
// preyRelabels. logPost current on entry and return.
void mixingMoves(MODEL& model, const DATA& data, gsl_rng* r, MixingStats& stats, MixingCache* keep, const Temper* t);

// Sweep number `sweep` (from 0) of a chain that uses the moves. The first
// min(kWarmSweeps, nburn) sweeps are warm-start sweeps, with the progress
// report runSweep gives a burn-in sweep; every later sweep is mixingMoves
// and then runSweep. logPost is current on return. keep: the
// chain's MixingCache (its results are the same without).
void mixingSweep(MODEL& model, const DATA& data, gsl_rng* r, RunOutput& out, int sweep, MixingStats& stats,
                 MixingCache* keep = nullptr);
// What the moves did, as the line a chain's log ends with: "mixing: W
// warm-start sweeps; " then, for the splits, merges, reallocations,
// exchanges, bait moves, label swaps, prey relabels, prey cluster splits and
// prey cluster merges, "KIND accepted A of T (P%)", and "entry draws changed
// A of T (P%)\n", the kinds parted by ", " and P with one decimal (0.0 for
// none tried).
std::string mixingSummary(const MixingStats& stats);

// The sampler "mixing": the sweeps of mixingSweep, its stats as counters,
// mixingSummary as the log's last line, nothing held beyond the counters
// but the table's MixingCache (formed again after a restore).
std::unique_ptr<Sampler> makeMixingSampler();

#endif
