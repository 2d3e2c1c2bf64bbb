// The schedule of the moves: warm-start sweeps, then in each sweep at most
// one proposal of bait clusters, a pass of the prey-level moves and the
// ordinary sweep; and the line a chain's log ends with.
#include <algorithm>
#include <cstdio>
#include <iterator>

#include "mixing.h"
#include "tempering.h"

// Runs one sweep of a chain and keeps the tally of its moves. mixingSweep serves a plain chain: a
// warm start of prey steps, then mixingMoves followed by runSweep. rungSweep is its counterpart
// for one rung of a tempered chain; it takes no RunOutput, so recording the sweep is left to its
// caller. Both add to a MixingStats, which mixingSummary turns into text and mixingCounters into a
// list that mixingStatsOf reads back by position. MixingSampler ties the plain path to the Sampler
// interface.
void warmSweep(MODEL& model, const DATA& data, gsl_rng* r)
{
    preyClusteringHDP(model, data, r);
    preyClusteringHDP(model, data, r);
}

void mixingSweep(MODEL& model, const DATA& data, gsl_rng* r, RunOutput& out, int sweep, MixingStats& stats,
                 MixingCache* keep)
{
    // The warm start never outlasts burn-in: with nburn 0 the bound is 0 and sweep 0 already makes
    // the full moves.
    if (sweep < std::min(kWarmSweeps, model.nburn)) {
        warmSweep(model, data, r);
        stats.warmSweeps++;
        // This path returns before runSweep, so it prints its own progress. Sweeps count from 0,
        // hence the + 1: the first line comes at sweep 99.
        if ((sweep + 1) % 100 == 0) printSampler(model, data, sweep);
        return;
    }
    mixingMoves(model, data, r, stats, keep, nullptr);
    runSweep(model, data, r, out, sweep);
}

// With t null the moves target the plain posterior; otherwise t is handed on to whichever bait
// move is picked. The caller's state is changed in place.
void mixingMoves(MODEL& model, const DATA& data, gsl_rng* r, MixingStats& stats, MixingCache* keep, const Temper* t)
{
    // One uniform picks the bait move: the shares are laid end to end on [0, 1) and u falls into
    // one of them. With shares 0.2, 0.3 and 0.1, say, u = 0.45 would pick baitMoves, and u = 0.7
    // no bait move at all.
    const double u = gsl_rng_uniform(r);
    if (u < kExchangeShare)
        exchangeMove(model, data, r, stats, kLaunchScans, keep, kPairTilt, t);
    else if (u < kExchangeShare + kBaitMoveShare)
        baitMoves(model, data, r, stats, kBaitMoves, t);
    else if (u < kExchangeShare + kBaitMoveShare + kSplitMergeShare)
        splitMergeMove(model, data, r, stats, kLaunchScans, keep, t);
    // The prey-level moves sum pi out, which keeps the model's conditionals only: none at a tempered rung.
    if (!t && gsl_rng_uniform(r) < kPreyMoveShare)
        preyRelabels(model, data, r, stats, kPreySplitMerges, kGaussianDraws, kEntryDraws, keep);
}

// A null t marks the cold rung. tstats may be null, but scratch is dereferenced once a rung with
// beta 0 is past its warm start, so that rung must be given one.
void rungSweep(MODEL& model, const DATA& data, gsl_rng* r, int sweep, MixingStats& stats, MixingCache* keep,
               const Temper* t, TemperedStats* tstats, MODEL* scratch)
{
    const bool warm = sweep < std::min(kWarmSweeps, model.nburn);
    // At beta 0 hotSweep stands in for the whole sweep. The test on warm keeps this rung on the
    // shared warm start first.
    if (t && t->beta == 0 && !warm) {
        hotSweep(model, *scratch, data, r, *t->ref, stats, keep);
        return;
    }
    if (warm) {
        stats.warmSweeps++;
    } else {
        mixingMoves(model, data, r, stats, keep, t);
        // The bait assignment of the ordinary sweep, as bait moves.
        baitMoves(model, data, r, stats, kRungBaitMoves, t);
        if (updateBeta(model, data, r)) logOf(model).put("baitClusterDP -- beta\n");
    }
    // The warm start is the same at every rung: burn-in, which only has to
    // bring the rungs to states their own steps can go on from.
    if (!t || warm) {
        // The cold rung also ends here after its warm start: having moved the baits above, it
        // takes two ordinary prey steps in place of the tempered pass below.
        preyClusteringHDP(model, data, r);
        preyClusteringHDP(model, data, r);
        return;
    }
    // One pass of the tempered prey level, which moves more than a prey step.
    TemperedStats scratchStats;
    // Without a tstats from the caller the counts go to a local that is dropped, so the steps
    // below need no null test.
    TemperedStats& ts = tstats ? *tstats : scratchStats;
    temperedGaussians(model, data, r, *t, ts);
    temperedLabelSwaps(model, data, r, ts);
    temperedRelabels(model, data, r, *t, ts);
    temperedEntryDraws(model, data, r, *t, ts, keep);
    temperedWeights(model, data, r, *t, ts);
    if (updateY(model, data, r)) logOf(model).put("preyClusterHDP -- Y\n");
}

std::string mixingSummary(const MixingStats& stats)
{
    // A move never tried shows 0.0 instead of dividing by zero; 3 of 8 gives 37.5.
    auto rate = [](long a, long n) { return n ? 100.0 * static_cast<double>(a) / static_cast<double>(n) : 0.0; };
    // snprintf cuts the text at 767 characters, and the closing newline would go first; enlarge
    // this when adding a move to the line.
    char buf[768];
    std::snprintf(buf, sizeof buf,
                  "mixing: %d warm-start sweeps; splits accepted %ld of %ld (%.1f%%), merges accepted %ld of %ld (%.1f%%), "
                  "reallocations accepted %ld of %ld (%.1f%%), exchanges accepted %ld of %ld (%.1f%%), "
                  "bait moves accepted %ld of %ld (%.1f%%), label swaps accepted %ld of %ld (%.1f%%), "
                  "prey relabels accepted %ld of %ld (%.1f%%), prey cluster splits accepted %ld of %ld (%.1f%%), "
                  "prey cluster merges accepted %ld of %ld (%.1f%%), entry draws changed %ld of %ld (%.1f%%)\n",
                  stats.warmSweeps, stats.splitAccepted, stats.splitTried, rate(stats.splitAccepted, stats.splitTried),
                  stats.mergeAccepted, stats.mergeTried, rate(stats.mergeAccepted, stats.mergeTried),
                  stats.reallocAccepted, stats.reallocTried, rate(stats.reallocAccepted, stats.reallocTried),
                  stats.exchangeAccepted, stats.exchangeTried, rate(stats.exchangeAccepted, stats.exchangeTried),
                  stats.baitAccepted, stats.baitTried, rate(stats.baitAccepted, stats.baitTried), stats.swapAccepted,
                  stats.swapTried, rate(stats.swapAccepted, stats.swapTried), stats.preyAccepted, stats.preyTried,
                  rate(stats.preyAccepted, stats.preyTried), stats.preySplitAccepted, stats.preySplitTried,
                  rate(stats.preySplitAccepted, stats.preySplitTried), stats.preyMergeAccepted, stats.preyMergeTried,
                  rate(stats.preyMergeAccepted, stats.preyMergeTried), stats.entryMoved, stats.entryTried,
                  rate(stats.entryMoved, stats.entryTried));
    return buf;
}

// The order is a contract with mixingStatsOf and with restore: warm sweeps at index 0, then the
// moves as kMoveCounters lists them.
std::vector<SamplerCounter> mixingCounters(const MixingStats& stats)
{
    std::vector<SamplerCounter> out;
    out.push_back({"warm_sweeps", stats.warmSweeps, 0, false, false});
    // k.tried and k.accepted are pointers to members, so a move added to that table is listed here
    // without further code.
    for (const MoveCounters& k : kMoveCounters) out.push_back({k.tag, stats.*k.tried, stats.*k.accepted, true, k.optional});
    return out;
}

// Undoes mixingCounters by position, without looking at tags; callers compare those first. A list
// too short makes at() throw, and entries past the moves are ignored.
MixingStats mixingStatsOf(const std::vector<SamplerCounter>& counters)
{
    MixingStats stats;
    stats.warmSweeps = static_cast<int>(counters.at(0).tried);
    for (size_t k = 0; k < std::size(kMoveCounters); k++) {
        // Index 0 holds the warm sweeps, so move k sits at 1 + k.
        stats.*kMoveCounters[k].tried = counters.at(1 + k).tried;
        stats.*kMoveCounters[k].accepted = counters.at(1 + k).accepted;
    }
    return stats;
}

namespace {

class MixingSampler final : public Sampler {
public:
    const char* name() const override { return "mixing"; }
    void sweep(MODEL& model, const DATA& data, gsl_rng* r, RunOutput& out, int sweep) override
    {
        mixingSweep(model, data, r, out, sweep, stats_, &cache_);
    }
    std::string summary() const override { return mixingSummary(stats_); }
    std::vector<SamplerCounter> counters() const override { return mixingCounters(stats_); }
    std::string restore(const std::vector<SamplerCounter>& counters, std::string_view state, const DATA&) override
    {
        // Counters of an empty MixingStats give the tags and order to expect, whatever the counts.
        const std::vector<SamplerCounter> form = mixingCounters(MixingStats());
        bool same = counters.size() == form.size();
        // The loop runs only while same holds, so counters is not indexed when the sizes differ,
        // and the first mismatch ends it.
        for (size_t k = 0; same && k < form.size(); k++)
            same = counters[k].tag == form[k].tag && counters[k].pair == form[k].pair;
        if (!same) return "counters that are not those of the mixing moves";
        if (!state.empty()) return "a state the mixing moves do not keep";
        // Assigned after every check, so a refused restore leaves the tally as it was.
        stats_ = mixingStatsOf(counters);
        return "";
    }

private:
    MixingStats stats_;                     // what the moves did so far
    MixingCache cache_;                     // what the moves keep of the table
};

}  // namespace

std::unique_ptr<Sampler> makeMixingSampler() { return std::make_unique<MixingSampler>(); }
