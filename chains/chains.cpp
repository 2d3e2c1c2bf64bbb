// Reading the inputs once, the generator of each chain, one chain from start
// to record, and many chains in threads.
#include "chains.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include <sys/stat.h>
#include <unistd.h>

#include "checksum.h"
#include "progress.h"
#include "record.h"
#include "version.h"

namespace {

struct FileCloser {
    void operator()(std::FILE* f) const { if (f) std::fclose(f); }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

std::string readWhole(const std::string& path, const char* what)
{
    FilePtr f(std::fopen(path.c_str(), "r"));
    if (!f) fail(std::string("cannot open the ") + what + " " + path + ": " + std::strerror(errno));
    return readFile(f.get(), path);
}

}  // namespace

void readChainInputs(const std::string& countsPath, const std::string& paramsPath, Inputs& in)
{
    std::string paramText = readWhole(paramsPath, "parameter file");
    std::string tableText = readWhole(countsPath, "count table");
    in.settingsSha = sha256Hex(paramText);
    in.tableSha = sha256Hex(tableText);
    Log warnings(&in.warnings);
    in.settings.log = &warnings;
    readInputs(tableText, countsPath, paramText, paramsPath, in.data, in.settings);
    in.settings.log = nullptr;
}

Generator generatorFromEnv()
{
    Generator g;
    g.type = gsl_rng_mt19937;
    const char* p = std::getenv("GSL_RNG_TYPE");
    if (!p) return g;
    g.type = findGeneratorType(p);
    g.named = true;
    if (g.type) return g;
    std::string names;
    for (const gsl_rng_type** t = gsl_rng_types_setup(); *t; t++) names += std::string(names.empty() ? "" : ", ") + (*t)->name;
    fail(std::string("GSL_RNG_TYPE=") + p + " is not a generator type; known types: " + names);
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

std::string chainDir(const std::string& dir, int k) { return inDir(dir, "chain-" + std::to_string(k)); }

namespace {

// The chain's log: a file written under a temporary name and put in place at
// the end, whether the chain finished or failed.
class ChainLog {
public:
    explicit ChainLog(const std::string& dir) : path_(inDir(dir, "log")), temp_(inDir(dir, ".log.tmp" + std::to_string(static_cast<long>(getpid()))))
    {
        fp_ = std::fopen(temp_.c_str(), "w");
        if (!fp_) fail("cannot create " + path_ + ": " + std::strerror(errno));
        log = Log(fp_);
    }
    ~ChainLog()
    {
        if (fp_) std::fclose(fp_);
        if (!done_) std::remove(temp_.c_str());
    }
    ChainLog(const ChainLog&) = delete;
    ChainLog& operator=(const ChainLog&) = delete;
    // Closes the log and renames it into place.
    void commit()
    {
        std::FILE* f = fp_;
        fp_ = nullptr;
        bool bad = std::ferror(f) != 0;
        if (std::fclose(f) != 0) bad = true;
        if (bad) fail("cannot write " + path_ + ": " + std::strerror(errno));
        if (std::rename(temp_.c_str(), path_.c_str()) != 0) fail("cannot replace " + path_ + ": " + std::strerror(errno));
        done_ = true;
    }
    Log log;                                 // the chain's messages

private:
    std::string path_;                       // the final name
    std::string temp_;                       // the name while writing
    std::FILE* fp_ = nullptr;                // open while writing
    bool done_ = false;                      // renamed into place
};

void makeDir(const std::string& dir)
{
    if (::mkdir(dir.c_str(), 0777) == 0) return;
    struct stat st;
    if (errno == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return;
    fail("cannot create the folder " + dir + ": " + std::strerror(errno == EEXIST ? ENOTDIR : errno));
}

// The sweeps of one chain, with its bait clusters in baits.tsv; returns the
// text of its record.
std::string sweepChain(const Inputs& in, const Generator& gen, const std::string& dir, int k, unsigned long seed,
                       std::atomic<long>* sweeps, Log& log, ChainOutcome& outcome)
{
    const DATA& data = in.data;
    MODEL model = in.settings;
    model.log = &log;
    std::unique_ptr<gsl_rng, void (*)(gsl_rng*)> rng(chainRng(gen, seed), gsl_rng_free);
    RunOutput out;
    out.dir = dir;
    startOutputs(out, data, log);
    AtomicFile baits(inDir(dir, "baits.tsv"));
    std::string line = "sweep";
    for (int b = 0; b < data.nbait; b++) line += "\t" + data.baitName[b];
    baits.write(line + "\n");
    startChain(model, data, rng.get());
    for (int i = 0; i < model.nburn + model.niter; i++) {
        runSweep(model, data, rng.get(), out, i);
        if (i >= model.nburn) {
            line = std::to_string(i - model.nburn + 1);
            for (int b = 0; b < data.nbait; b++) line += "\t" + std::to_string(model.dp.z[b] + 1);
            baits.write(line + "\n");
        }
        if (sweeps) sweeps->fetch_add(1);
    }
    finishChain(model, data, out);
    baits.commit();

    ChainRecord rec;
    rec.version = LAYERGROUP_VERSION;
    rec.chain = k;
    rec.seed = seed;
    rec.generator = gen.type->name;
    rec.tableSha = in.tableSha;
    rec.settingsSha = in.settingsSha;
    rec.nburn = model.nburn;
    rec.niter = model.niter;
    rec.sweeps = model.nburn + model.niter;
    rec.nbait = data.nbait;
    rec.nprey = data.nprey;
    rec.np = model.np;
    rec.nb = model.nb;
    auto digest = [&](const char* name) {
        FilePtr f(std::fopen(inDir(dir, name).c_str(), "r"));
        if (!f) fail("cannot read " + inDir(dir, name) + ": " + std::strerror(errno));
        return sha256Hex(readFile(f.get(), inDir(dir, name)));
    };
    rec.baitsSha = digest("baits.tsv");
    rec.traceSha = digest("MCMCparameters");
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
                      std::atomic<long>* sweeps)
{
    ChainOutcome outcome;
    outcome.chain = k;
    outcome.seed = seed;
    const std::string cdir = chainDir(dir, k);
    try {
        makeDir(cdir);
        const std::string record = inDir(cdir, kRecordName);
        if (std::remove(record.c_str()) != 0 && errno != ENOENT)
            fail("cannot remove the old " + record + ": " + std::strerror(errno));
        ChainLog log(cdir);
        log.log.put(generatorBanner(gen, seed));
        log.log.put(in.warnings);
        std::string text;
        try {
            text = sweepChain(in, gen, cdir, k, seed, sweeps, log.log, outcome);
        } catch (const Failure& e) {
            log.log.printf("layergroup: %s\n", e.what());
            log.commit();
            throw;
        } catch (const std::bad_alloc&) {
            log.log.printf("layergroup: out of memory\n");
            log.commit();
            throw;
        }
        log.commit();
        // The record is the last file: a chain folder with a record is whole.
        AtomicFile f(record);
        f.write(text);
        f.commit();
        outcome.ok = true;
    } catch (const Failure& e) {
        outcome.error = e.what();
    } catch (const std::bad_alloc&) {
        outcome.error = "out of memory";
    }
    return outcome;
}

std::vector<ChainOutcome> runChains(const Inputs& in, const Generator& gen, const std::string& dir, int first,
                                    int last, unsigned long seed, int jobs)
{
    const int n = last - first + 1;
    std::vector<ChainOutcome> outcomes(n);
    const long perChain = static_cast<long>(in.settings.nburn) + in.settings.niter;
    Progress progress(stderr, n, perChain * n, isatty(fileno(stderr)) != 0);
    std::atomic<int> next{0};
    auto worker = [&]() {
        for (int c; (c = next.fetch_add(1)) < n;) {
            const int k = first + c;
            ChainOutcome& o = outcomes[c];
            o = runChain(in, gen, dir, k, seed + static_cast<unsigned long>(k - 1), &progress.sweeps);
            std::string line;
            if (o.ok) {
                char buf[160];
                std::snprintf(buf, sizeof buf, "chain %d (seed %lu): best log posterior %.2f, %d bait cluster%s", k,
                              o.seed, o.best, o.clusters, o.clusters == 1 ? "" : "s");
                line = buf;
            } else {
                line = "chain " + std::to_string(k) + " (seed " + std::to_string(o.seed) + ") FAILED: " + o.error;
            }
            progress.chainDone(line);
        }
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < std::min(jobs, n); t++) threads.emplace_back(worker);
    progress.watch();
    for (auto& t : threads) t.join();
    return outcomes;
}
