// layergroup-chains: several chains of the sampler on one table, run side by
// side in threads (or one at a time, anywhere), pooled, and compared.
#ifndef LAYERGROUP_CHAINS_H
#define LAYERGROUP_CHAINS_H

#include <atomic>
#include <string>
#include <vector>

#include <gsl/gsl_rng.h>

#include "layergroup.h"
#include "raw_counts.h"
#include "sampler.h"

struct SweepCount;
class Replacement;
class WorkerPool;

// The table and the settings, read and checked once and shared read-only by
// every chain.
struct Inputs {
    DATA data;                              // the count table, grouped by bait
    Settings settings;                      // the settings of the parameter file
    std::string warnings;                   // what reading printed (unknown keys and the like)
    std::string tableWarnings;              // what the checks of the table's names warned (terminal only: a chain's log is layergroup's)
    std::string tableSha;                   // SHA-256 of the count table's bytes
    std::string settingsSha;                // SHA-256 of the parameter file's bytes
    std::string paramText;                  // the parameter file's bytes, copied into every chain folder
    std::vector<DampedCell> damped;         // the counts damping changed, with the table's own
};
// Reads both files as layergroup does, with every check it makes, and refuses
// a table that only looks like a count table (notACountTable); fails
// ("file:line: what") having written nothing.
void readChainInputs(const std::string& countsPath, const std::string& paramsPath, Inputs& in);

// The generator of every chain: GSL_RNG_TYPE's, as layergroup takes it.
struct Generator {
    const gsl_rng_type* type = nullptr;     // the type; mt19937 when GSL_RNG_TYPE is unset
    bool named = false;                     // GSL_RNG_TYPE is set (its line opens every log)
};
// GSL_RNG_TYPE's generator; fails, naming the known types, on an unknown name.
Generator generatorFromEnv();
// The lines GSL's environment set-up prints for this type and seed.
std::string generatorBanner(const Generator& gen, unsigned long seed);
// A generator of that type seeded as the environment set-up seeds one; free with gsl_rng_free.
gsl_rng* chainRng(const Generator& gen, unsigned long seed);

// Seeds beyond this would repeat the streams of smaller seeds: GSL's
// generators keep only the low 32 bits of a seed.
constexpr unsigned long kMaxSeed = 4294967295UL;

// The folder of chain k in dir.
std::string chainDir(const std::string& dir, int k);

// How a chain ended.
struct ChainOutcome {
    int chain = 0;                          // its number, from 1
    unsigned long seed = 0;                 // its seed
    bool ok = false;                        // it finished and its record is written
    std::string error;                      // why it failed, when it did
    double best = 0;                        // best log posterior, when ok
    int clusters = 0;                       // bait clusters of the best state, when ok
    bool stopped = false;                   // it stopped on request, or never started because of one
    bool started = false;                   // when stopped: it had started, and its checkpoint is written
    int sweep = 0;                          // sweeps done when it stopped
};

// Between-sweep duties of a chain: checkpoints, and stopping on request.
struct ChainControl {
    double checkpointSeconds = 0;           // a checkpoint after every so many seconds of a chain's sweeping; 0 none
    bool resume = false;                    // go on from the chain's checkpoint (runChain: when it has one)
    const std::atomic<int>* stop = nullptr; // not 0: each chain writes its checkpoint after the sweep under way and stops
    int threads = 1;                        // threads that share each chain's sums (MODEL::threads); no bit depends on it; runChains sets it chain by chain (splitCores)
    int fixedThreads = 0;                   // --threads T: runChains gives every chain usefulThreads(data, T) threads whatever the cores; 0: splitCores shares them
    std::string sampler = kOrdinarySampler; // the name of the sampler each chain sweeps with (makeSampler)
    bool lockFolder = true;                 // runChain locks the chain's folder (--only locks it beforehand)
    WorkerPool* pool = nullptr;             // threads the chains share for their rungs (runChains makes it); null: none
    Replacement* replacement = nullptr;     // --force: told once the chain has a checkpoint or its record
    std::string command;                    // the command line, for each chain's kRunCommandName
    bool lean = false;                      // --lean: a chain that finishes writes neither bait_lists nor the result files (its pooling does)
};

// The copy of the parameter file in every chain folder and chains folder, and
// the file that says when and by which command lines a folder was made (a
// line "started", "resumed" or "pooled", the UTC time and the command; a
// chain's ends with "finished" and the time). The second is the one file of
// these folders that no record vouches for: it differs between two runs of
// the same chains by nature.
extern const char* const kRunParametersName;
extern const char* const kRunCommandName;
// Appends a line "what<TAB>time<TAB>command" (the time now, UTC, to the
// millisecond; command omitted when empty) to dir's kRunCommandName, which
// starts afresh when `fresh`. Never through a link planted at the name.
void noteRunCommand(const std::string& dir, const std::string& what, const std::string& command, bool fresh);

// Runs chain k with that seed into chainDir(dir, k): every file of a layergroup
// run there, its messages in "log", the sampled bait clusters in "baits.tsv"
// its per-pair sums in kPairSumsName, a copy of the parameter file in
// kRunParametersName, when and how it ran in kRunCommandName and, last,
// "record". The old record goes first, so a chain cut short has none. Counts its sweeps in *sweeps (when not null): one after every sweep,
// and a resumed chain first those of its checkpoint, as done before
// (SweepCount::addBefore, chains/progress.h). Never throws: a failure ends the
// chain with its message in the log and in the outcome.
// With control.checkpointSeconds, the chain writes its whole state into
// "checkpoint" that often; when *control.stop turns non-zero, it writes one
// after the sweep under way and stops. With control.resume and a checkpoint
// (checked beforehand by planResume), it goes on from there, and its files
// end byte for byte as those of a chain never stopped. The checkpoint goes
// once the record is written. The chain sweeps with a sampler of the name
// control.sampler: its log ends with the sampler's summary, and the record
// and checkpoints name it and hold its counters (and its checkpoints what
// else it holds). With control.lean the chain writes neither bait_lists nor
// the result files, removes those an earlier start left, and its record says
// so; its checkpoints are those of any chain, so that a chain started with
// or without it may finish either way.
ChainOutcome runChain(const Inputs& in, const Generator& gen, const std::string& dir, int k, unsigned long seed,
                      SweepCount* sweeps, const ChainControl& control = ChainControl());

// How the `jobs` cores of a run are shared between the chains, the rungs of
// tempered chains and the sums within a chain's sweep (splitCores).
struct CoreSplit {
    int chainThreads = 1;                   // threads that run the chains, one chain after another each
    int rungWorkers = 0;                    // threads of the WorkerPool that help with the rungs of tempered chains
    std::vector<int> sumThreads;            // MODEL::threads of the chains that chain thread t runs, for t = 0 .. chainThreads - 1
};
// The rule, in this order, for `chains` chains still to run of `rungs` rungs
// each (1 untempered) on `jobs` cores:
//  1. chains first: min(jobs, chains) chain threads, so that as many chains
//     run at once as there are cores, the others after them;
//  2. then the rungs: enough workers for every rung of the chains at once to
//     sweep at once, chainThreads * (rungs - 1), at most the cores left;
//  3. then the sums: the cores still left, jobs - chainThreads * rungs, are
//     dealt to the chain threads in turn, a whole chain's worth at a time (one
//     core for each of its rungs, as every rung sums on the chain's threads),
//     and each chain thread's sums take 1 + its deals threads, as many of them
//     as sumThreadsThatPay says pay on this table; the cores past those stay
//     free.
// With fixedThreads > 0 (--threads), step 3 gives every chain thread
// usefulThreads(data, fixedThreads) instead, whatever the cores. jobs,
// chains and rungs below 1 count as 1. So chainThreads + rungWorkers <= jobs,
// and with fixedThreads 0 no more than jobs threads sweep at once (the rungs
// that run at once, each with its chain thread's sum threads). No bit of any
// chain depends on the split.
CoreSplit splitCores(int jobs, int chains, int rungs, const DATA& data, int fixedThreads = 0);
// How many of `offered` spare cores (1 + those splitCores deals a chain)
// pay, on this table, for the sums of a chain that runs beside other chains:
// 1 below kMinCountsForSpareCores counts (preys x IPs), above that
// usefulThreads(data, offered), kMaxSpareSumThreads at most. From
// bench/layergroup-sweeps, one chain on a machine at load 22 (bench/README.md,
// "jobs.sh: the cores of a run"): below 3 M counts some count of 2 to 8
// threads adds more to the processor time than it takes off the wall time
// (1.5 M: 1.10x for 1.31x with 2; CompPASS's 127,000: 1.13x for 1.8x with 4),
// from 3 M none does (1.31x for 1.18x with 2, 1.79x for 1.23x with 8); and in
// runs of 4 chains on 15 cores beside other work (bench/jobs.sh) threads
// still cost 8 % of the wall time at 3 M counts and broke even at 6 M. Past 8
// threads the sweeps gain little (24 M: 2.02x with 8, 2.03x with 12).
int sumThreadsThatPay(const DATA& data, int offered);
constexpr double kMinCountsForSpareCores = 6.0e6;
constexpr int kMaxSpareSumThreads = 8;

// Runs chains first .. last (seed S + k - 1 for chain k) on `jobs` cores,
// shared as splitCores has it, printing a line per finished chain and the
// progress on the standard error stream. Outcomes in chain order. With
// control.resume, chains that have their record are left as they are and
// counted as done (and not among the chains the cores are shared by).
// Chains of a tempered sampler (several rungs) share a WorkerPool of
// CoreSplit::rungWorkers threads.
std::vector<ChainOutcome> runChains(const Inputs& in, const Generator& gen, const std::string& dir, int first,
                                    int last, unsigned long seed, int jobs,
                                    const ChainControl& control = ChainControl());

#endif
