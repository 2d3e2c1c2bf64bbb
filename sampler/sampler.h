// The samplers a chain of layergroup-chains can run, behind one interface:
// what a chain sweeps with, and what its checkpoints and its record keep of
// the sampler (its name, its counters, the state it holds beyond the
// chain's own). The ordinary sweep (runSweep) is one sampler, the mixing
// moves (mixing.h) another, their parallel tempering (tempering.h) a third;
// docs/sampler-mixing.md and docs/sampler-tempering.md derive the latter two.
#ifndef LAYERGROUP_SAMPLER_H
#define LAYERGROUP_SAMPLER_H

#include <atomic>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <gsl/gsl_rng.h>

#include "layergroup.h"

// One of a sampler's counters, as the record, the checkpoint and the log
// keep it: the proposals of one kind of move and those accepted, or a count
// alone.
struct SamplerCounter {
    std::string tag;                        // its line in the record ("bait_moves")
    long tried = 0;                         // proposals made; for a count alone, the count (at most INT_MAX)
    long accepted = 0;                      // those accepted, at most tried; 0 for a count alone
    bool pair = true;                       // proposals and acceptances; false: a count alone
    bool optional = false;                  // records written before it was counted have no line for it (read as 0)
};

class WorkerPool;

// What a sampler is made for: one chain.
struct SamplerSetup {
    const gsl_rng_type* generator = nullptr; // the chain's generator type, for a sampler that keeps streams of its own
    unsigned long seed = 0;                  // the chain's seed
    WorkerPool* pool = nullptr;              // threads the chains of a run share, for the parts of a sweep; null: the caller's alone
    std::atomic<long>* roundTrips = nullptr; // where a tempered chain counts its round trips for the progress line, or null
};

// A chain's sampler. One object serves one chain from its start (or its
// checkpoint) to its record, in the chain's thread.
class Sampler {
public:
    virtual ~Sampler() = default;
    // The name chain folders record it by: the checkpoint's "sampler" line,
    // the record's, chains.tsv's last column; makeSampler makes it again.
    virtual const char* name() const = 0;
    // After startChain on a chain that starts afresh (not one taken up from
    // its checkpoint): a sampler with states of its own besides the chain's
    // makes them here (a tempered chain's other rungs). Nothing for the
    // ordinary and the mixing sampler.
    virtual void start(const MODEL& model, const DATA& data);
    // Sweep number `sweep` of the chain, from 0: burn-in sweeps first, then
    // sampling. model, r and out are the chain's state, generator and files:
    // the sweep leaves in them what runSweep does (the progress report every
    // 100th sweep of a phase; when sampling, the trace line and the offer to
    // the archive), so that only the chain's own state writes the chain's
    // files. logPost is current on return.
    virtual void sweep(MODEL& model, const DATA& data, gsl_rng* r, RunOutput& out, int sweep) = 0;
    // What the sampler did, as the line the chain's log ends with; "" for none.
    virtual std::string summary() const = 0;
    // Its counters now, in the order the record and the checkpoint keep
    // them; the tags and kinds are the same for every sampler of one name.
    virtual std::vector<SamplerCounter> counters() const = 0;
    // Appends what it holds beyond its counters, the chain's state and the
    // chain's generator (another rung's state and generator, say) to bytes,
    // for a checkpoint. Nothing for the ordinary and the mixing sampler.
    virtual void saveState(std::string& bytes) const;
    // Takes up the counters (tags and kinds as counters() gives them) and
    // the bytes of saveState of a sampler of this name, checkpointed on a
    // chain of data. Returns "" when taken up, or why not (the sampler then
    // as it was).
    virtual std::string restore(const std::vector<SamplerCounter>& counters, std::string_view state,
                                const DATA& data) = 0;
};

// The name of the ordinary sweep's sampler. Records name every other
// sampler and leave this one unnamed, as those written before samplers were
// told apart do.
extern const char* const kOrdinarySampler;
// The names makeSampler knows, for messages: "ordinary, mixing, tempered-R
// (R rungs)".
std::string samplerNames();
// A new sampler of that name for one chain, or null for a name no sampler has.
std::unique_ptr<Sampler> makeSampler(std::string_view name, const SamplerSetup& setup = SamplerSetup());

#endif
