// Reading the inputs once, the generator of each chain, one chain from start
// to record, and many chains in threads.
#include "chains.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "checksum.h"
#include "folder_lock.h"
#include "outdir.h"
#include "pair_sums.h"
#include "progress.h"
#include "record.h"
#include "resume.h"
#include "table_shape.h"
#include "tempering.h"
#include "tsv.h"
#include "version.h"
#include "workers.h"

void readChainInputs(const std::string& countsPath, const std::string& paramsPath, Inputs& in)
{
    std::string paramText = readPath(paramsPath, "cannot open the parameter file ");
    std::string tableText = readPath(countsPath, "cannot open the count table ");
    // Files that only look like a count table are refused here, not by layergroup.
    if (const std::string why = notACountTable(tableText, countsPath); !why.empty()) fail(why);
    refuseFormulaNames(tableText, countsPath);
    in.settingsSha = sha256Hex(paramText);
    in.tableSha = sha256Hex(tableText);
    Log warnings(&in.warnings);
    readInputs(tableText, countsPath, paramText, paramsPath, in.data, in.settings, warnings);
    in.paramText = paramText;
    in.damped = dampedCells(tableText, in.data);
    Log shape(&in.tableWarnings);
    const std::vector<std::string> baits(in.data.baitName.begin(), in.data.baitName.begin() + in.data.nbait);
    for (const std::string& w : countTableWarnings(baits, in.data.preyName, countsPath)) warn(shape, w);
}

Generator generatorFromEnv()
{
    Generator g;
    g.type = gsl_rng_mt19937;
    const char* p = std::getenv("GSL_RNG_TYPE");
    if (!p) return g;
    g.type = requireGeneratorType(p);
    g.named = true;
    return g;
}

std::string generatorBanner(const Generator& gen, unsigned long seed)
{
    std::string out;
    if (gen.named) out += std::string("GSL_RNG_TYPE=") + gen.type->name + "\n";
    return out + "GSL_RNG_SEED=" + std::to_string(seed) + "\n";
}

gsl_rng* chainRng(const Generator& gen, unsigned long seed)
{
    gsl_rng* r = gsl_rng_alloc(gen.type);
    if (!r) throw std::bad_alloc();
    gsl_rng_set(r, seed);
    return r;
}

std::string chainDir(const std::string& dir, int k) { return joinPath(dir, "chain-" + std::to_string(k)); }

const char* const kRunParametersName = "run-parameters.txt";
const char* const kRunCommandName = "run-command.txt";

void noteRunCommand(const std::string& dir, const std::string& what, const std::string& command, bool fresh)
{
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    std::tm tm{};
    gmtime_r(&now.tv_sec, &tm);
    char when[64];
    const size_t n = std::strftime(when, sizeof when, "%Y-%m-%dT%H:%M:%S", &tm);
    std::snprintf(when + n, sizeof when - n, ".%03ldZ", now.tv_nsec / 1000000);
    const std::string line = what + "\t" + when + (command.empty() ? "" : "\t" + command) + "\n";
    const std::string path = joinPath(dir, kRunCommandName);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC | (fresh ? O_TRUNC : 0), 0644);
    if (fd < 0) fail("cannot write " + path + ": " + std::strerror(errno));
    const bool whole = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    const int err = errno;
    if (::close(fd) != 0 || !whole) fail("cannot write " + path + ": " + std::strerror(whole ? errno : err));
}

namespace {

// Thrown by a chain that stopped on request, its checkpoint written.
struct Stopped {
    int sweep;  // sweeps done
};

// What a chain sweeps with: its state, generator, trace, growing files and checkpoint.
struct ChainRun {
    const Inputs& in;                       // the shared inputs
    const Generator& gen;                   // the generator type
    const std::string dir;                  // the chain's folder
    const unsigned long seed;               // its seed
    GrowingFile log;                        // its log
    Log messages;                           // its messages, into log once open
    GrowingFile baits;                      // baits.tsv
    MODEL model;                            // its state
    std::unique_ptr<gsl_rng, void (*)(gsl_rng*)> rng;  // its generator
    RunOutput out;                          // its trace
    int sweep = 0;                          // sweeps done
    std::unique_ptr<Sampler> sampler;       // what it sweeps with
    PairSums pairs;                         // the per-pair sums of its sampling sweeps so far
    // Writes the checkpoints taken by the clock while the chain sweeps on;
    // last, so that it is gone before the files it syncs are closed.
    std::unique_ptr<CheckpointWriter> writer;

    ChainRun(const Inputs& in_, const Generator& gen_, const std::string& dir_, unsigned long seed_,
             const std::string& samplerName, WorkerPool* pool, std::atomic<long>* roundTrips)
        : in(in_), gen(gen_), dir(dir_), seed(seed_), log(joinPath(dir_, "log")), baits(joinPath(dir_, "baits.tsv")),
          model(in_.settings), rng(chainRng(gen_, seed_), gsl_rng_free), pairs(in_.data.nbait, in_.data.nprey)
    {
        SamplerSetup setup;
        setup.generator = gen.type;
        setup.seed = seed;
        setup.pool = pool;
        setup.roundTrips = roundTrips;
        sampler = makeSampler(samplerName, setup);
        if (!sampler) fail("no sampler is called '" + samplerName + "' (there are " + samplerNames() + ")");
        model.log = &messages;
        out.dir = dir;
    }
    std::string checkpointPath() const { return joinPath(dir, kCheckpointName); }
    // Waits for the checkpoint being written, if any; fails if its write failed.
    void settle()
    {
        if (writer) writer->wait();
    }
    // The header of a checkpoint taken now: what made the chain, its sweeps,
    // and the lengths of its files, pushed to the system (synced to disk too
    // when `sync`).
    CheckpointHeader header(bool sync)
    {
        auto length = sync ? syncedLength : flushedLength;
        CheckpointHeader h;
        h.origin = originOf(in, gen, seed, sampler->name());
        h.sweep = sweep;
        h.counters = sampler->counters();
        h.written.trace = length(out.trace, joinPath(dir, "MCMCparameters"));
        h.written.baits = length(baits.file(), baits.path());
        h.written.log = length(log.file(), log.path());
        return h;
    }
    // The chain's whole state now, put to disk while the chain sweeps on.
    void checkpointAside()
    {
        if (!writer) writer = std::make_unique<CheckpointWriter>(checkpointPath());
        writer->submit(header(false), model, rng.get(), {fileno(out.trace), fileno(baits.file()), fileno(log.file())},
                       sampler.get(), &pairs);
    }
    // The chain's whole state now, on disk when this returns.
    void checkpoint()
    {
        settle();
        saveCheckpoint(checkpointPath(), header(true), model, rng.get(), sampler.get(), &pairs);
    }
    void writeBaitsLine(const std::string& line)
    {
        if (std::fputs(line.c_str(), baits.file()) < 0) fail("cannot write " + baits.path() + ": " + std::strerror(errno));
    }
    // After a failure: the message at the end of the log, and the log put in place.
    void failed(const char* what)
    {
        try {
            settle();
        } catch (const Failure&) {
            // what failed first is the message
        }
        if (!log.file()) return;
        messages.printf("layergroup: %s\n", what);
        log.commit();
    }
};

// What a chain of --lean leaves to its pooling, gone from its folder: the
// files an earlier start of the chain without --lean wrote (bait_lists at
// once, the result files had it finished), so that the folder holds no
// result file of another run.
void removeResultFiles(const std::string& dir)
{
    std::vector<std::string> names = resultPaths(dir);
    names.push_back(joinPath(dir, "bait_lists"));
    for (const std::string& path : names)
        if (std::remove(path.c_str()) != 0 && errno != ENOENT)
            fail("cannot remove " + path + ": " + std::strerror(errno));
    ::rmdir(joinPath(dir, "OPTclusters").c_str());  // kept when it holds anything else
}

// Starts the chain afresh, its log opening with what `layergroup` prints
// first; or, when resuming, takes it up from its checkpoint, every file
// going on where the checkpoint left it.
void startOrResume(ChainRun& c, bool resume, const std::string& command)
{
    const DATA& data = c.in.data;
    if (resume && ::access(c.checkpointPath().c_str(), F_OK) == 0) {
        const CheckpointHeader h = loadCheckpoint(c.checkpointPath(), originOf(c.in, c.gen, c.seed, c.sampler->name()),
                                                  data, c.model, c.rng.get(), c.sampler.get(), &c.pairs);
        noteRunCommand(c.dir, "resumed", command, false);
        c.sweep = h.sweep;
        c.log.resume(h.written.log);
        c.messages = Log(c.log.file());
        c.out.trace = reopenAt(joinPath(c.dir, "MCMCparameters"), h.written.trace);
        c.baits.resume(h.written.baits);
        // A chain started under --lean finishes as a folder of layergroup's.
        if (c.out.resultFiles && ::access(joinPath(c.dir, "bait_lists").c_str(), F_OK) != 0)
            writeBaitLists(data, joinPath(c.dir, "bait_lists"));
        return;
    }
    noteRunCommand(c.dir, "started", command, true);
    c.log.create();
    c.messages = Log(c.log.file());
    c.messages.put(generatorBanner(c.gen, c.seed));
    c.messages.put(c.in.warnings);
    startOutputs(c.out, data, c.messages);
    c.baits.create();
    std::string line = "sweep";
    for (int b = 0; b < data.nbait; b++) line += "\t" + tsvField(data.baitName[b]);
    c.writeBaitsLine(line + "\n");
    startChain(c.model, data, c.rng.get());
    c.sampler->start(c.model, data);
}

// The sweeps of one chain, with its bait clusters in baits.tsv, checkpoints
// as control asks; returns the text of its record.
std::string sweepChain(ChainRun& c, int k, SweepCount* sweeps, const ChainControl& control,
                       ChainOutcome& outcome)
{
    const DATA& data = c.in.data;
    MODEL& model = c.model;
    startOrResume(c, control.resume, control.command);
    if (sweeps && c.sweep > 0) sweeps->addBefore(c.sweep);
    using Clock = std::chrono::steady_clock;
    auto last = Clock::now();
    const int total = model.nburn + model.niter;
    for (;; c.sweep++) {
        if (control.stop && control.stop->load() != 0) {
            c.checkpoint();
            if (control.replacement) control.replacement->settled();
            throw Stopped{c.sweep};
        }
        // The first checkpoint by the clock is on disk: what --force put aside can go.
        if (control.replacement && control.replacement->pending() && c.writer && !c.writer->busy()) {
            c.settle();
            control.replacement->settled();
        }
        // A checkpoint is due; when the last one is still being written, the
        // chain sweeps on and takes it after a later sweep.
        if (control.checkpointSeconds > 0 && !(c.writer && c.writer->busy()) &&
            std::chrono::duration<double>(Clock::now() - last).count() >= control.checkpointSeconds) {
            c.checkpointAside();
            last = Clock::now();
        }
        if (c.sweep == total) break;
        const int i = c.sweep;
        c.sampler->sweep(model, data, c.rng.get(), c.out, i);
        if (i >= model.nburn) {
            std::string line = std::to_string(i - model.nburn + 1);
            for (int b = 0; b < data.nbait; b++) line += "\t" + std::to_string(model.dp.z[b] + 1);
            c.writeBaitsLine(line + "\n");
            c.pairs.add(model, data);
        }
        if (sweeps) sweeps->done.fetch_add(1);
    }
    c.settle();
    finishChain(model, data, c.out);
    if (!c.out.resultFiles) removeResultFiles(c.dir);
    c.messages.put(c.sampler->summary());
    c.baits.commit();
    AtomicFile sums(joinPath(c.dir, kPairSumsName));
    c.pairs.writeText([&](const std::string& piece) { sums.write(piece); });
    sums.commit();
    AtomicFile params(joinPath(c.dir, kRunParametersName));
    params.write(c.in.paramText);
    params.commit();
    noteRunCommand(c.dir, "finished", "", false);

    ChainRecord rec;
    rec.version = LAYERGROUP_VERSION;
    rec.chain = k;
    rec.seed = c.seed;
    rec.generator = c.gen.type->name;
    rec.tableSha = c.in.tableSha;
    rec.settingsSha = c.in.settingsSha;
    rec.nburn = model.nburn;
    rec.niter = model.niter;
    rec.sweeps = model.nburn + model.niter;
    rec.nbait = data.nbait;
    rec.nprey = data.nprey;
    rec.np = model.np;
    rec.nb = model.nb;
    rec.sampler = c.sampler->name();
    rec.counters = c.sampler->counters();
    rec.resultFiles = c.out.resultFiles;
    auto digest = [&](const std::string& name) { return sha256OfFile(joinPath(c.dir, name)); };
    rec.baitsSha = digest("baits.tsv");
    rec.traceSha = digest("MCMCparameters");
    for (const std::string& name : recordedFiles(rec.resultFiles)) rec.files.emplace_back(name, digest(name));
    for (int j = 0; j < model.nopt; j++) {
        rec.states.push_back(model.opt[model.optOrder[j]]);
        rec.logPost.push_back(model.optLogPost[model.optOrder[j]]);
    }
    outcome.best = rec.logPost.empty() ? 0 : rec.logPost[0];
    outcome.clusters = rec.states.empty() ? 0 : nclust(rec.states[0].z.data(), data.nbait);
    return recordText(rec);
}

}  // namespace

ChainOutcome runChain(const Inputs& in, const Generator& gen, const std::string& dir, int k, unsigned long seed,
                      SweepCount* sweeps, const ChainControl& control)
{
    ChainOutcome outcome;
    outcome.chain = k;
    outcome.seed = seed;
    const std::string cdir = chainDir(dir, k);
    try {
        makeChainDir(cdir);
        FolderLock lock;
        if (control.lockFolder) lock = FolderLock(cdir, FolderLock::Mode::Exclusive);
        removeLeftovers(cdir);
        unlinkLinkedResultFolder(cdir);
        const std::string record = joinPath(cdir, kRecordName);
        if (std::remove(record.c_str()) != 0 && errno != ENOENT)
            fail("cannot remove the old " + record + ": " + std::strerror(errno));
        const std::string checkpoint = joinPath(cdir, kCheckpointName);
        if (!control.resume && std::remove(checkpoint.c_str()) != 0 && errno != ENOENT)
            fail("cannot remove the old " + checkpoint + ": " + std::strerror(errno));
        ChainRun run(in, gen, cdir, seed, control.sampler, control.pool, sweeps ? &sweeps->roundTrips : nullptr);
        run.model.threads = control.threads;
        run.out.resultFiles = !control.lean;
        std::string text;
        try {
            text = sweepChain(run, k, sweeps, control, outcome);
        } catch (const Stopped& s) {
            outcome.stopped = outcome.started = true;
            outcome.sweep = s.sweep;
            return outcome;
        } catch (const Failure& e) {
            run.failed(e.what());
            throw;
        } catch (const std::bad_alloc&) {
            run.failed("out of memory");
            throw;
        }
        run.log.commit();
        // The record is the last file: a chain folder with a record is whole.
        AtomicFile f(record);
        f.write(sealText(text));
        f.commit();
        if (control.replacement) control.replacement->settled();
        if (std::remove(checkpoint.c_str()) != 0 && errno != ENOENT)
            fail("cannot remove " + checkpoint + ": " + std::strerror(errno));
        outcome.ok = true;
    } catch (const Failure& e) {
        outcome.error = e.what();
    } catch (const std::bad_alloc&) {
        outcome.error = "out of memory";
    }
    return outcome;
}

namespace {

// The line printed when a chain ends.
std::string outcomeLine(const ChainOutcome& o, bool before)
{
    const std::string who = "chain " + std::to_string(o.chain) + " (seed " + std::to_string(o.seed) + ")";
    if (o.stopped && o.started) return who + ": stopped after sweep " + std::to_string(o.sweep) + ", checkpoint written";
    if (o.stopped) return who + ": not started (--resume starts it)";
    if (!o.ok) return who + " FAILED: " + o.error;
    if (before) return who + ": finished before, left as it is";
    char buf[160];
    std::snprintf(buf, sizeof buf, "%s: best log posterior %.2f, %d bait cluster%s", who.c_str(), o.best, o.clusters,
                  o.clusters == 1 ? "" : "s");
    return buf;
}

}  // namespace

int sumThreadsThatPay(const DATA& data, int offered)
{
    const double counts = static_cast<double>(data.nprey) * data.nIP;
    return counts < kMinCountsForSpareCores ? 1 : std::min(kMaxSpareSumThreads, usefulThreads(data, offered));
}

CoreSplit splitCores(int jobs, int chains, int rungs, const DATA& data, int fixedThreads)
{
    const long long J = std::max(1, jobs), R = std::max(1, rungs);
    CoreSplit s;
    s.chainThreads = static_cast<int>(std::min<long long>(J, std::max(1, chains)));
    const long long C = s.chainThreads;
    s.rungWorkers = static_cast<int>(std::min(J - C, C * (R - 1)));
    // Whole chains' worth of the cores left, one more thread for each rung of a chain.
    const long long deals = std::max(0LL, J - C * R) / R;
    for (long long t = 0; t < C; t++) {
        const long long offered = 1 + deals / C + (t < deals % C ? 1 : 0);
        s.sumThreads.push_back(fixedThreads > 0 ? usefulThreads(data, fixedThreads)
                                                : sumThreadsThatPay(data, static_cast<int>(offered)));
    }
    return s;
}

std::vector<ChainOutcome> runChains(const Inputs& in, const Generator& gen, const std::string& dir, int first,
                                    int last, unsigned long seed, int jobs, const ChainControl& control)
{
    const int n = last - first + 1;
    std::vector<ChainOutcome> outcomes(n);
    const long perChain = static_cast<long>(in.settings.nburn) + in.settings.niter;
    const int rungs = temperedRungs(control.sampler);
    Progress progress(stderr, n, perChain * n, isatty(fileno(stderr)) != 0, Progress::Clock(), rungs);
    auto finishedBefore = [&](int k) {
        return control.resume && ::access(joinPath(chainDir(dir, k), kRecordName).c_str(), F_OK) == 0;
    };
    int toRun = 0;
    for (int k = first; k <= last; k++) toRun += !finishedBefore(k);
    const CoreSplit split = splitCores(jobs, toRun, rungs, in.data, control.fixedThreads);
    std::unique_ptr<WorkerPool> pool;
    ChainControl shared = control;
    if (rungs > 1) {
        pool = std::make_unique<WorkerPool>(split.rungWorkers);
        shared.pool = pool.get();
    }
    std::atomic<int> next{0};
    auto worker = [&](int t) {
        ChainControl mine = shared;
        mine.threads = split.sumThreads[t];
        for (int c; (c = next.fetch_add(1)) < n;) {
            const int k = first + c;
            ChainOutcome& o = outcomes[c];
            o.chain = k;
            o.seed = seed + static_cast<unsigned long>(k - 1);
            const bool finished = finishedBefore(k);
            if (finished) {
                // A checkpoint beside a record was left by a kill just before it would have gone.
                std::remove(joinPath(chainDir(dir, k), kCheckpointName).c_str());
                o.ok = true;
                progress.sweeps.addBefore(perChain);
            } else if (control.stop && control.stop->load() != 0) {
                o.stopped = true;  // never started: a resume starts it
            } else {
                o = runChain(in, gen, dir, k, o.seed, &progress.sweeps, mine);
            }
            progress.chainDone(outcomeLine(o, finished), o.stopped ? Progress::Ending::stopped
                                                         : o.ok       ? Progress::Ending::finished
                                                                      : Progress::Ending::failed);
        }
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < split.chainThreads; t++) threads.emplace_back(worker, t);
    progress.watch();
    for (auto& t : threads) t.join();
    return outcomes;
}
