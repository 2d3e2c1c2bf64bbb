// The tuning constants of the mixing moves, each with the reason for its
// value. None changes what the moves sample, only how fast they get there;
// the measurements behind them are in docs/sampler-mixing.md (Tuning) and
// bench/README.md (mixing_chains.sh, mixing_cost.sh).
#ifndef LAYERGROUP_SAMPLER_TUNING_H
#define LAYERGROUP_SAMPLER_TUNING_H

// Sweeps of the prey level alone at the start: the bait moves then start from
// prey clusters that fit the starting bait clusters (one kept planted groups
// whole; three leave a margin).
constexpr int kWarmSweeps = 3;
// Restricted scans that settle a launch: none, as 0, 1 and 3 gave the same
// acceptance and each scan costs most of a proposal.
constexpr int kLaunchScans = 0;
// Of the proposals on two baits in different clusters, the share of merges
// (the rest reallocate the two clusters' baits): either kind as often (not tuned).
constexpr double kMergeShare = 0.5;
// The shares of sweeps that propose an exchange, a series of bait moves and a
// split-merge (the rest none): the bait moves, which change most on planted
// tables, the most often, and a sweep with the moves under two ordinary ones.
constexpr double kExchangeShare = 0.25;
constexpr double kBaitMoveShare = 0.35;
constexpr double kSplitMergeShare = 0.2;
// Bait moves in a series: enough that every bait is offered a move a few
// times in a run (with 4, single stray baits stayed out of their group).
constexpr int kBaitMoves = 12;
// The share of sweeps after the warm start that make a pass of the
// prey-level moves: every one (in half of them, chains stayed further apart).
constexpr double kPreyMoveShare = 1.0;
// Splits or merges of prey clusters in a pass: 2, as 4 mixed no better and
// each costs about 0.03 of an ordinary sweep.
constexpr int kPreySplitMerges = 2;
// Draws of every used Gaussian in a pass: one, as three mixed no better.
constexpr int kGaussianDraws = 1;
// Passes of entry draws in a pass of the prey-level moves: one (not tuned).
constexpr int kEntryDraws = 1;
// The spread of a split's proposed variance, log v ~ N(log v_a, sd^2): within
// a factor of about e of the split cluster's variance (not tuned).
constexpr double kSplitLogVarSd = 1.0;
// How strongly an exchange prefers unlike baits to split and like baits to
// merge (weights exp(-+ kPairTilt sim), sim in [-1, 1]): enough that the pair
// undoing a wrong merge is drawn often, at a cost in the ratio of some tens
// against the thousands such an exchange gains.
constexpr double kPairTilt = 12.0;

// The tempered chains (tempering.h; measurements in docs/sampler-tempering.md).
// Bait moves of every rung's sweep in place of the ordinary bait assignment:
// enough that each bait is offered moves often (not tuned).
constexpr int kRungBaitMoves = 12;
// The first ladder, b_r = (1 - r / (R - 1))^kLadderPower: most rungs near 0,
// where the evidence of the grouping changes fastest (the tuning moves them).
constexpr double kLadderPower = 3.0;
// The least rejection rate a pair counts with when the ladder is moved, so
// that rungs whose neighbours never reject do not fall together.
constexpr double kMinRejection = 0.01;
// Sweeps of the first round of the ladder's tuning; each later round twice as many.
constexpr int kFirstRound = 4;

#endif
