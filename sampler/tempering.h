// Parallel tempering of the mixing moves (layergroup-chains --tempering):
// each chain runs R rungs at inverse temperatures 1 = b_0 > b_1 > ... >
// b_{R-1} = 0, rung r sampling
//
//   pi_b(x)  propto  P(x | counts) exp((b - 1) U(x)),
//   U(x) = sum over the clusters k of z holding baits of log M(C_k)
//          - the same sum over the clusters of a reference grouping z*,
//
// P the distribution the mixing moves keep (docs/sampler-mixing.md), M the
// marginal of a cluster's row given pi and omega (its rows summed out), and
// z* a bait grouping the chain fixes at the end of its burn-in (the cold
// rung's). U is the evidence of the bait grouping against the reference's,
// the same for every labelling of the prey clusters, and 0 when z groups the
// baits as z* does, whatever pi and omega. At b = 1 the model; at b = 0 the
// bait clusters are independent of everything else and follow their prior,
// which the hottest rung draws exactly, while pi and omega follow the
// model's distribution given z*. After every sweep neighbouring rungs offer
// to swap their states, the even pairs after even sweeps and the odd ones
// after odd sweeps (the non-reversible scheme of Syed, Bouchard-Cote,
// Deligiannidis and Doucet, J. R. Stat. Soc. B 84:321-350, 2022), and during
// the burn-in the ladder is moved so that every pair rejects as often, and
// z* taken again. docs/sampler-tempering.md derives the family, its steps,
// the swaps and the ladder; the numbers (T1 ...) of the comments are its
// steps.
#ifndef LAYERGROUP_SAMPLER_TEMPERING_H
#define LAYERGROUP_SAMPLER_TEMPERING_H

#include <atomic>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <gsl/gsl_rng.h>

#include "bait_level.h"
#include "layergroup.h"
#include "mixing.h"
#include "sampler.h"

class WorkerPool;

// A rung's place in the family.
struct Temper {
    double beta = 1;                        // the rung's inverse temperature b, 0 <= b < 1
    const std::vector<int>* ref = nullptr;  // z*, the reference grouping (nbait)
};

// U(x) of the state (T1): the clusters' log M in label order, minus those of
// z*'s clusters in label order (cx of the state; scanExp, as the moves' log M).
double temperedEnergy(const mixing::Context& cx, const MODEL& model, const DATA& data, const std::vector<int>& ref);
// (b - 1) (sum_k log M(C_k) of zNew - that of z), z the model's bait
// clusters, cx of the model, formed over the clusters whose baits differ:
// what a move of the bait clusters to zNew adds to its log acceptance ratio
// at rung b (T2; the reference's clusters do not change).
double temperedChange(const Temper& t, const mixing::Context& cx, const MODEL& model, const DATA& data,
                      const std::vector<int>& zNew);
// The log acceptance ratio of swapping the states of rungs at inverse
// temperatures bi and bj whose energies are Ui and Uj (T3):
// (bi - bj) (Uj - Ui).
inline double swapLogRatio(double bi, double bj, double Ui, double Uj) { return (bi - bj) * (Uj - Ui); }

// What the tempered steps of the prey level did at one rung.
struct TemperedStats {
    long weightsTried = 0;                  // prey weights pi_i proposed (T4)
    long weightsAccepted = 0;               // of them accepted
    long gaussiansTried = 0;                // means and variances proposed (T4)
    long gaussiansAccepted = 0;             // of them accepted
    long relabelsTried = 0;                 // exchanges of two prey clusters of one prey proposed (T4)
    long relabelsAccepted = 0;              // of them accepted
    long swapsTried = 0;                    // swaps of two neighbouring labels everywhere proposed (T4)
    long swapsAccepted = 0;                 // of them accepted
    long entriesTried = 0;                  // entries drawn with their prey's weights (T4)
    long entriesAccepted = 0;               // of them accepted
};
// The prey weights at rung b, prey by prey (T4): pi_i proposed from its
// conditional under the model (the draw of updateEtaPi), accepted by the
// change of (b - 1) U, which for one prey is its share of U. Like every
// tempered step of the prey level, it reads no logPost and leaves it stale
// (as updateEtaPi does): updateY, which follows, sums it afresh.
void temperedWeights(MODEL& model, const DATA& data, gsl_rng* r, const Temper& t, TemperedStats& stats);
// For each prey in turn, as many times as it has entries with a count other
// than 0 (the entries of 12): one of them drawn at random, its prey cluster
// drawn from its conditional with pi_i summed out (12), then pi_i from its
// conditional given the new assignments; the two together accepted by the
// change of (b - 1) U (T4). keep as in preyRelabels.
void temperedEntryDraws(MODEL& model, const DATA& data, gsl_rng* r, const Temper& t, TemperedStats& stats,
                        MixingCache* keep);
// For each prey in turn, two of its prey clusters exchanged, l among those
// its entries use and m among the others, in its entries and in its weights
// pi_i together (T4): the model's ratio (the entries' Gaussian terms and the
// weights' prior density) with the change of (b - 1) U.
void temperedRelabels(MODEL& model, const DATA& data, gsl_rng* r, const Temper& t, TemperedStats& stats);
// For l = 0 .. np - 2, the labels l and l + 1 exchanged everywhere, in the
// Gaussians, the prey assignments and every prey's weights (T4): U does not
// change, so the ratio is the weights' prior densities'. Keeps every rung's
// target.
void temperedLabelSwaps(MODEL& model, const DATA& data, gsl_rng* r, TemperedStats& stats);
// The Gaussians at rung b, label by label (T4): for a label in use, the mean
// from its conditional under the model given the variance, then the
// variance given the mean (as the draws of 11 in docs/sampler-mixing.md, a
// variance below minvar refused); for a label out of use, both from the
// prior cut at minvar; each accepted by the change of (b - 1) U.
void temperedGaussians(MODEL& model, const DATA& data, gsl_rng* r, const Temper& t, TemperedStats& stats);
// The sweep of the rung at b = 0 (T4): pi and omega by the cold rung's prey
// moves on a state grouped as z* (scratch, its rows first drawn from their
// conditional), then beta from its prior, the bait clusters from beta, and
// the rows from their conditional. logPost current on return.
void hotSweep(MODEL& model, MODEL& scratch, const DATA& data, gsl_rng* r, const std::vector<int>& ref,
              MixingStats& stats, MixingCache* keep);

// Sweep number `sweep` (from 0) of one rung. The cold rung (t null): the
// warm start of the mixing moves, then mixingMoves, kRungBaitMoves bait
// moves, updateBeta and the prey step twice (the ordinary sweep with bait
// moves in place of its bait assignment, which keeps no rung's target
// exactly, T4). A rung at 0 < b < 1: the same with the moves of bait clusters
// tempered, no pass of the prey-level moves, and one pass of
// temperedGaussians, temperedLabelSwaps, temperedRelabels,
// temperedEntryDraws, temperedWeights and updateY in place of the two prey
// steps. The rung at b = 0: hotSweep, with
// `scratch`. No output; logPost current on return.
void rungSweep(MODEL& model, const DATA& data, gsl_rng* r, int sweep, MixingStats& stats, MixingCache* keep,
               const Temper* t, TemperedStats* tstats = nullptr, MODEL* scratch = nullptr);

// ---------------------------------------------------------------------------
// The ladder (T5)
// ---------------------------------------------------------------------------

// The ladder a chain starts with: R inverse temperatures from 1 down to 0,
// b_r = (1 - r / (R - 1))^kLadderPower (1 alone for R = 1).
std::vector<double> initialLadder(int rungs);
// The ladder moved so that every pair of neighbours would reject as often:
// with `rejection[i]` the rejection rate of pair (i, i + 1) of `ladder`,
// the cumulative barrier Lambda(b) is the sum of the rates of the pairs
// hotter than b, linear in between; the new rungs are where it takes the
// values Lambda(1) r / (R - 1). Rates below kMinRejection count as that,
// so that no two rungs fall together. Ends stay at 1 and 0.
std::vector<double> adaptLadder(const std::vector<double>& ladder, const std::vector<double>& rejection);
// The global communication barrier Lambda: the sum of the rates.
double communicationBarrier(const std::vector<double>& rejection);
// The round trips a sweep that this ladder's rates give, 1 / (2 + 2 sum r /
// (1 - r)) (Syed et al., Theorem 3); 0 when a pair always rejects.
double roundTripRate(const std::vector<double>& rejection);

// The burn-in rounds of the ladder's tuning: after `warm` warm-start sweeps,
// rounds of kFirstRound, 2 kFirstRound, 4 kFirstRound, ... sweeps, the last
// one taking what is left of the `nburn` sweeps of burn-in (none shorter
// than kFirstRound); returns the sweep (from 0) at which each round ends,
// increasing, the last nburn. None when the warm start takes the burn-in.
std::vector<int> tuningRounds(int warm, int nburn);

// ---------------------------------------------------------------------------
// Swaps and round trips (T3, T6)
// ---------------------------------------------------------------------------

// What the swaps of one pair of neighbouring rungs did.
struct PairCounts {
    long tried = 0;                         // swaps offered
    long accepted = 0;                      // swaps made
    double acceptance = 0;                  // sum of the acceptance probabilities min(1, exp(log ratio))
    // 1 - the mean acceptance probability (0 without offers).
    double rejection() const { return tried ? 1 - acceptance / static_cast<double>(tried) : 0.0; }
};

// Which state sits at each rung, and where each has been: a round trip is a
// state's way from the hot end (rung R - 1) to the cold end (rung 0) and
// back; a cold arrival the first half of one.
struct RoundTrips {
    std::vector<int> at;                    // at[r]: the state (0 .. R - 1) at rung r
    std::vector<int> heading;               // per state: 0 not yet at the hot end, 1 from it towards the cold end, 2 back towards it
    long trips = 0;                         // round trips completed
    long coldArrivals = 0;                  // arrivals at the cold end of states from the hot end
    explicit RoundTrips(int rungs = 0);
    // After the swaps of a sweep: the states at the two ends looked at.
    // Returns the round trips completed.
    int update();
};

// ---------------------------------------------------------------------------
// The sampler
// ---------------------------------------------------------------------------

// The sampler names of tempered chains: "tempered-R" for R rungs.
extern const char* const kTemperedPrefix;
// The rungs a sampler name asks for (R for "tempered-R", 1 <= R <= kMaxRungs);
// 0 for any other name.
int temperedRungs(std::string_view name);
// The most rungs a chain may have.
constexpr int kMaxRungs = 256;
// The sampler "tempered-R": R rungs, the cold one the chain's own state,
// generator and files (it alone writes them, after the swaps of each sweep),
// the others MODELs of their own with generators of their own, seeded from
// the chain's seed; their sweeps are tasks of setup.pool (in the caller's
// thread without one). setup.roundTrips, when given, counts the round trips
// as they are made (those of a restored checkpoint when restored).
std::unique_ptr<Sampler> makeTemperedSampler(int rungs, const SamplerSetup& setup);

#endif
