// Exact checkpoints of one chain: everything a chain needs to go on after
// a stop, so that the resumed chain writes the same bytes as one that never
// stopped.
//
// A checkpoint holds what made the chain (checksums of the table and settings
// texts, seed, generator type, program version, sampler), the number of sweeps
// done, the sampler's counters, every field of the chain's state (the archive
// included) bit for bit, the generator's state as GSL keeps it, what the
// sampler holds beyond them (Sampler::saveState), and how many bytes of the
// chain's growing files (trace, baits.tsv, log) had been written. It ends with
// a SHA-256 of all bytes before it.
//
// The file starts with a few lines of text, readable with `head -n 14`:
//   layergroup-chains checkpoint 4
//   program 0.1
//   machine little-endian 64-bit
//   table <SHA-256 of the count table's text>
//   settings <SHA-256 of the settings file's text>
//   seed <seed>
//   generator <GSL type name>
//   sampler <the sampler's name: ordinary, mixing or tempered-R>
//   sweep <sweeps done>
//   counters <each of the sampler's counters (Sampler::counters) in order: a count, or its tried and accepted>
//   trace-bytes <n>
//   baits-bytes <n>
//   log-bytes <n>
//   state-bytes <n>
// ("counters" alone for a sampler without counters), then an empty line, the
// state (state-bytes bytes of binary data, integers little-endian, reals as
// their IEEE-754 bits), and "sha256 <hex>\n".
#ifndef LAYERGROUP_CHECKPOINT_H
#define LAYERGROUP_CHECKPOINT_H

#include <cstdint>
#include <cstdio>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <string_view>
#include <vector>

#include <gsl/gsl_rng.h>

#include "layergroup.h"
#include "pair_sums.h"
#include "sampler.h"

// What made a chain: a checkpoint resumes only a chain made the same way.
struct ChainOrigin {
    std::string tableSha256;                // SHA-256 of the count table's text, hex
    std::string settingsSha256;             // SHA-256 of the settings file's text, hex
    unsigned long seed = 0;                 // the seed the generator was set with
    std::string generator;                  // the GSL generator type's name
    std::string version;                    // the program version (LAYERGROUP_VERSION)
    std::string sampler = kOrdinarySampler; // the sampler's name (Sampler::name)
};
// The origin of a chain of this program run on these texts with this seed, generator type and sampler.
ChainOrigin chainOrigin(std::string_view tableText, std::string_view paramText, unsigned long seed,
                        const gsl_rng_type* type, const std::string& sampler = kOrdinarySampler);

// What differs between the origin `got` (of a file, `whose` naming it, as
// "the checkpoint's") and the one this run wants, or "" when nothing does:
// "made with another table (the checkpoint's <sha>, this run's <sha>); ...".
std::string originDiffers(const ChainOrigin& got, const ChainOrigin& want, const std::string& whose);

// How many bytes of each growing file of a chain had been written when a
// checkpoint was taken; a resumed chain cuts each file back to that length.
struct WrittenLengths {
    uint64_t trace = 0;                     // the trace "MCMCparameters"
    uint64_t baits = 0;                     // baits.tsv
    uint64_t log = 0;                       // the chain's log
};

// The plain fields of a checkpoint, beside the sampler and generator states.
struct CheckpointHeader {
    ChainOrigin origin;                     // what made the chain
    int sweep = 0;                          // sweeps done: the number of the next sweep to run, from 0
    WrittenLengths written;                 // lengths of the chain's files at that point
    std::vector<SamplerCounter> counters;   // the sampler's counters (Sampler::counters)
};

// The checkpoint's bytes for this header, chain state (every field but the
// run-time machinery, which belongs to the process), generator, what the
// sampler holds beyond them (none without a sampler), and the pair sums
// (empty sums of no sweep without them).
std::string encodeCheckpoint(const CheckpointHeader& head, const MODEL& model, const gsl_rng* r,
                             const Sampler* sampler = nullptr, const PairSums* sums = nullptr);
// The binary state part of a checkpoint (chain state, generator, the
// sampler's, the pair sums) into `state`, which keeps its storage from one
// checkpoint to the next.
void encodeState(const MODEL& model, const gsl_rng* r, const Sampler* sampler, const PairSums* sums,
                 std::string& state);

// Decodes a checkpoint's bytes, `name` being where they came from (for messages).
// The bytes must be a whole, undamaged checkpoint made as `expected` says, of a
// state that fits `data`, and r must be of the generator type it names. On
// success: every field of model but its run-time machinery and the state of
// r are those saved, the sampler (one of expected.sampler's name, when
// given) holds the counters and state saved (Sampler::restore), and the
// header is returned; *sums holds the pair sums saved. Without a sampler
// or sums they are checked and dropped. Otherwise a Failure "name:
// <reason>" names what is wrong (not a checkpoint; truncated; damaged; made
// from another table, other settings, seed, generator, version or sampler,
// each with both values; a checkpoint of another format), and model, r, the
// sampler and the sums are as they were.
CheckpointHeader decodeCheckpoint(std::string_view bytes, const std::string& name, const ChainOrigin& expected,
                                  const DATA& data, MODEL& model, gsl_rng* r, Sampler* sampler = nullptr,
                                  PairSums* sums = nullptr);

// The steps of a durable write, for tests that stop a write between them.
enum class WriteStep {
    Opened,        // the temporary file exists, empty
    HalfWritten,   // half the bytes are in the temporary file
    Written,       // all bytes written, not yet synced
    Synced,        // the temporary file synced and closed
    Renamed,       // renamed into place, the folder not yet synced
};
using WriteStepHook = void (*)(WriteStep step);

// Writes bytes to path durably: into a temporary file beside it
// (createTempBeside: an unpredictable name, never a planted link), synced, renamed over path, and the folder
// synced; a stop at any moment leaves path either as it was or complete.
// hook, when given, is called after each step. Fails (Failure naming path)
// on any error, leaving path as it was.
void writeDurably(const std::string& path, std::string_view bytes, WriteStepHook hook = nullptr);
// The same, of the pieces one after another.
void writeDurably(const std::string& path, const std::vector<std::string_view>& pieces, WriteStepHook hook = nullptr);

// encodeCheckpoint, written durably to path.
void saveCheckpoint(const std::string& path, const CheckpointHeader& head, const MODEL& model, const gsl_rng* r,
                    const Sampler* sampler = nullptr, const PairSums* sums = nullptr);

// Reads the checkpoint at path and decodes it as decodeCheckpoint does; a
// missing or unreadable file fails too, naming path.
CheckpointHeader loadCheckpoint(const std::string& path, const ChainOrigin& expected, const DATA& data,
                                MODEL& model, gsl_rng* r, Sampler* sampler = nullptr, PairSums* sums = nullptr);

// Pushes an open growing file to disk (flushed, then synced) and returns its
// length in bytes, which a checkpoint may then record. Fails naming `name`.
uint64_t syncedLength(std::FILE* fp, const std::string& name);

// Pushes an open growing file's buffered bytes to the system (not to disk)
// and returns its length in bytes. Fails naming `name`.
uint64_t flushedLength(std::FILE* fp, const std::string& name);

// Writes one chain's checkpoints to path in a thread of its own, so that the
// chain sweeps on while its state goes to disk. submit() encodes the state
// at once, in the caller's thread; the writer's thread then syncs the files
// given (what the header says of their lengths must be on disk before the
// checkpoint is), and writes the checkpoint durably. One write at a time:
// submit() and wait() first wait for the write under way, and fail with its
// error if it failed. The files given stay open until wait() has returned.
class CheckpointWriter {
public:
    explicit CheckpointWriter(std::string path);
    ~CheckpointWriter();                    // waits for the write under way; its error is dropped
    CheckpointWriter(const CheckpointWriter&) = delete;
    CheckpointWriter& operator=(const CheckpointWriter&) = delete;
    void submit(const CheckpointHeader& head, const MODEL& model, const gsl_rng* r, std::vector<int> syncFds,
                const Sampler* sampler = nullptr, const PairSums* sums = nullptr);
    void wait();
    // True while a write is under way (submit() would wait for it).
    bool busy();

private:
    void loop();

    std::string path_;                      // where the checkpoints go
    std::mutex mu_;                         // guards the fields below
    std::condition_variable cv_;            // busy_ or quit_ changed
    bool busy_ = false;                     // a checkpoint waits or is being written
    bool quit_ = false;                     // the thread is to end
    std::string error_;                     // why the last write failed, or ""
    CheckpointHeader head_;                 // the checkpoint's header
    std::string state_;                     // its encoded state
    std::vector<int> fds_;                  // files to sync before it is written
    std::thread thread_;                    // the writer's thread (declared last: starts once the rest is set)
};

// Cuts the file at path back to `length` bytes, as a checkpoint recorded it,
// and opens it for appending. Fails, changing nothing, when the file is
// missing or shorter than that.
std::FILE* reopenAt(const std::string& path, uint64_t length);

#endif
