// Pooling finished chains; see pool.h.
#include "pool.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>

#include <dirent.h>
#include <sys/stat.h>

#include "checksum.h"
#include "outdir.h"
#include "pair_sums.h"
#include "pair_tables.h"
#include "record.h"
#include "resume.h"
#include "tsv.h"
#include "version.h"

namespace {

// One finished chain as pooling reads it back.
struct Chain {
    int number = 0;                         // its number
    ChainRecord rec;                        // its record
    std::vector<Partition> draws;           // bait clusters of each sampling sweep, from baits.tsv
    std::vector<double> logPost;            // log posterior of each sampling sweep, from MCMCparameters
    std::vector<double> clusters;           // number of bait clusters of each sampling sweep
    std::string trace;                      // the text of MCMCparameters
    std::string recordSha;                  // SHA-256 of the record file
    PairSums sums;                          // its per-pair sums, until they are pooled
};

std::string slurpPath(const std::string& path) { return readPath(path, "cannot read "); }

// Formats with a fixed number of decimals: 1.5 with 3 digits gives "1.500". NaN becomes "NA",
// which is how undefined values reach the tables.
std::string fixed(double x, int digits)
{
    if (std::isnan(x)) return "NA";
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*f", digits, x);
    return buf;
}

// True for a file or a folder alike. Every failure of stat counts as absence, so a path that may
// not be searched looks the same as a missing one.
bool exists(const std::string& path)
{
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

std::string rerun(int k)
{
    return "run it again with 'layergroup-chains --only " + std::to_string(k) + " --force" +
           "' (and the --seed and --out of the other chains), then pool with --pool";
}

// Checks the record against what this pooling was given.
void checkRecord(const Chain& c, const Inputs& in, const Generator& gen, const std::string& where)
{
    // The first mismatch is the one reported. The chain number is tested first because the later
    // messages, and the rerun command in them, use c.number, which would point at the wrong chain
    // if the folder had been renamed.
    const ChainRecord& r = c.rec;
    const std::string no = "chain " + std::to_string(c.number) + " (" + where + ")";
    if (r.chain != c.number) fail(no + " records that it is chain " + std::to_string(r.chain) + ": was its folder renamed?");
    if (r.version != LAYERGROUP_VERSION)
        fail(no + " was made by version " + r.version + ", this is " + LAYERGROUP_VERSION + ": " + rerun(c.number));
    if (r.generator != gen.type->name)
        fail(no + " was made with generator " + r.generator + ", but this pooling uses " + gen.type->name +
             " (set GSL_RNG_TYPE as for the chains): chains of different generators cannot be pooled");
    if (r.tableSha != in.tableSha)
        fail(no + " was made from another count table (SHA-256 " + r.tableSha + ", this one has " + in.tableSha + ")");
    if (r.settingsSha != in.settingsSha)
        fail(no + " was made with other settings (SHA-256 " + r.settingsSha + " of its parameter file, this one has " +
             in.settingsSha + ")");
    // A finished chain has done its burn-in and its sampling sweeps: with nburn 100 and niter 400
    // the record must say 500 sweeps. The bait and prey counts must also match the table, as later
    // code indexes the states by them.
    if (r.sweeps != r.nburn + r.niter || r.nbait != in.data.nbait || r.nprey != in.data.nprey)
        fail(no + " is incomplete: " + rerun(c.number));
}

// baits.tsv: the header, then one line per sampling sweep.
void readDraws(Chain& c, const std::string& path, const std::string& text, const DATA& data, int nb)
{
    LineReader lines(text);
    std::string_view line;
    int no = 0;
    std::vector<std::string_view> f;
    if (!lines.next(line, no)) failAt(path, 1, "the file is empty");
    splitTabs(line, f);
    if (static_cast<int>(f.size()) != data.nbait + 1) failAt(path, 1, "the header does not name the baits of the table");
    for (int b = 0; b < data.nbait; b++)
        if (f[b + 1] != tsvField(data.baitName[b])) failAt(path, 1, "the header does not name the baits of the table");
    while (lines.next(line, no)) {
        splitTabs(line, f);
        if (static_cast<int>(f.size()) != data.nbait + 1 || std::to_string(no - 1) != f[0])
            failAt(path, no, "expected sweep " + std::to_string(no - 1) + " and a cluster for each bait");
        Partition z(data.nbait);
        for (int b = 0; b < data.nbait; b++) {
            const std::string t(f[b + 1]);
            char* end = nullptr;
            const long v = std::strtol(t.c_str(), &end, 10);
            if (t.empty() || *end || v < 1 || v > nb) failAt(path, no, "bait cluster '" + t + "' is not from 1 to " + std::to_string(nb));
            z[b] = static_cast<int>(v);
        }
        c.clusters.push_back(nclust(z.data(), data.nbait));
        c.draws.push_back(std::move(z));
    }
}

// Takes the second column of each line as the log posterior. Unlike baits.tsv there is no header
// to skip: the first line is already a sweep. The text must be in c.trace before the call; path
// only serves the messages.
void readTrace(Chain& c, const std::string& path)
{
    LineReader lines(c.trace);
    std::string_view line;
    int no = 0;
    std::vector<std::string_view> f;
    while (lines.next(line, no)) {
        splitTabs(line, f);
        if (f.size() < 2) failAt(path, no, "expected a sweep and its log posterior");
        c.logPost.push_back(std::strtod(std::string(f[1]).c_str(), nullptr));
    }
}

// Whether a log posterior the trace wrote with three decimals ("%.3f") is x.
bool sameInTrace(double written, double x)
{
    return std::fabs(written - x) <= 0.0005 + 1e-12 * std::max(1.0, std::fabs(x));
}

// The states of a chain's result files are those of its record: the files
// that hold them (Clusters, LayerGroups, LayerMu, LayerSigma2) and bait_lists
// are those the chain left, and Clusters holds the record's states.
void checkResultFiles(const Chain& c, const std::string& cdir, const std::string& no, const DATA& data)
{
    const ChainRecord& r = c.rec;
    const int k = c.number;
    std::map<std::string, std::string> sha(r.files.begin(), r.files.end());
    std::string clusters;
    for (const char* name : {"Clusters", "LayerGroups", "LayerMu", "LayerSigma2", "bait_lists"}) {
        const auto it = sha.find(name);
        if (it == sha.end()) fail(no + ": its record holds no SHA-256 of " + name + "; " + rerun(k));
        const std::string path = joinPath(cdir, name);
        const std::string text = exists(path) ? slurpPath(path) : std::string();
        if (sha256Hex(text) != it->second)
            fail(no + ": " + name + " is missing or was changed after the chain finished; " + rerun(k));
        if (it->first == "Clusters") clusters = text;
    }
    LineReader lines(clusters);
    std::string_view line;
    int lineNo = 0;
    std::vector<std::string_view> f;
    lines.next(line, lineNo);
    for (size_t s = 0; s < r.states.size(); s++) {
        bool same = lines.next(line, lineNo);
        if (same) {
            splitTabs(line, f);
            same = static_cast<int>(f.size()) == data.nbait + 1 &&
                   (!std::isfinite(r.logPost[s]) || f[0] == fixed(r.logPost[s], 2));
            for (int b = 0; same && b < data.nbait; b++) same = f[b + 1] == std::to_string(r.states[s].z[b] + 1);
        }
        if (!same)
            fail(no + ": line " + std::to_string(s + 2) + " of its Clusters is not state " + std::to_string(s + 1) +
                 " of its record: the record is not that of the chain's files; " + rerun(k));
    }
}

// The record's best states against the chain's sweeps: the best of the
// trace is the best state's log posterior, and every archived state is one
// the chain sampled (its log posterior and bait clusters those of a sweep of
// the trace and of baits.tsv).
void checkStates(const Chain& c, const std::string& no)
{
    const ChainRecord& r = c.rec;
    const int k = c.number;
    double top = -INFINITY;
    for (double x : c.logPost)
        if (std::isfinite(x)) top = std::max(top, x);
    if (!r.states.empty() && std::isfinite(r.logPost[0]) && !sameInTrace(top, r.logPost[0]))
        fail(no + ": the best state of its record has log posterior " + fixed(r.logPost[0], 3) +
             ", but the best sweep of its trace (MCMCparameters) has " + fixed(top, 3) +
             ": the record is not that of the chain's sweeps; " + rerun(k));
    for (size_t s = 0; s < r.states.size(); s++) {
        if (!std::isfinite(r.logPost[s])) continue;
        const std::vector<int>& z = r.states[s].z;
        bool sampled = false;
        for (size_t t = 0; t < c.logPost.size() && !sampled; t++)
            sampled = sameInTrace(c.logPost[t], r.logPost[s]) &&
                      std::equal(z.begin(), z.end(), c.draws[t].begin(), [](int a, int b) { return a + 1 == b; });
        if (!sampled)
            fail(no + ": state " + std::to_string(s + 1) + " of its record (log posterior " + fixed(r.logPost[s], 3) +
                 ") is no sweep of its trace and baits.tsv: the record is not that of the chain's sweeps; " + rerun(k));
    }
}

// The chain's per-pair sums and its copy of the parameter file, each the
// file its record vouches for; the copy must be this pooling's settings.
void readSums(Chain& c, const std::string& cdir, const std::string& no, const Inputs& in)
{
    std::map<std::string, std::string> sha(c.rec.files.begin(), c.rec.files.end());
    std::string sums;
    for (const char* name : {kPairSumsName, kRunParametersName}) {
        const auto it = sha.find(name);
        if (it == sha.end())
            fail(no + ": its record holds no SHA-256 of " + name + ": it was made by an earlier build of "
                 "layergroup-chains; " + rerun(c.number));
        const std::string path = joinPath(cdir, name);
        const std::string text = exists(path) ? slurpPath(path) : std::string();
        if (sha256Hex(text) != it->second)
            fail(no + ": " + name + " is missing or was changed after the chain finished; " + rerun(c.number));
        if (it->first == kPairSumsName) sums = text;
        else if (text != in.paramText)
            fail(no + ": its " + name + " is not this pooling's parameter file; " + rerun(c.number));
    }
    try {
        c.sums = PairSums::parse(sums, joinPath(cdir, kPairSumsName), in.data.nbait, in.data.nprey);
    } catch (const Failure& e) {
        fail(no + ": " + e.what() + "; " + rerun(c.number));
    }
    if (c.sums.sweeps() != c.rec.niter)
        fail(no + ": its " + kPairSumsName + " holds " + std::to_string(c.sums.sweeps()) + " sweeps, not the " +
             std::to_string(c.rec.niter) + " sampling sweeps of its record; " + rerun(c.number));
}

Chain readChain(int k, const Inputs& in, const Generator& gen, const std::string& dir)
{
    Chain c;
    c.number = k;
    const std::string cdir = chainDir(dir, k), path = joinPath(cdir, kRecordName);
    const std::string no = "chain " + std::to_string(k) + " (" + cdir + ")";
    if (!exists(cdir)) fail(no + " is missing: " + rerun(k));
    if (!exists(path) && exists(joinPath(cdir, kCheckpointName)))
        fail(no + " has no " + kRecordName + " but a checkpoint: it stopped before it finished (or is still running); go on "
             "with 'layergroup-chains --resume --only " + std::to_string(k) +
             "' (and the --seed and --out of the other chains), then pool with --pool");
    if (!exists(path))
        fail(no + " has no " + kRecordName + ": it was stopped before it finished, failed, or is still running; " + rerun(k));
    try {
        const std::string text = slurpPath(path);
        c.recordSha = sha256Hex(text);
        c.rec = parseRecordFile(text, path);
    } catch (const Failure& e) {
        fail(no + ": " + e.what() + "; " + rerun(k));
    }
    checkRecord(c, in, gen, cdir);
    const std::string baitsPath = joinPath(cdir, "baits.tsv"), tracePath = joinPath(cdir, "MCMCparameters");
    const std::string baits = exists(baitsPath) ? slurpPath(baitsPath) : std::string();
    c.trace = exists(tracePath) ? slurpPath(tracePath) : std::string();
    if (sha256Hex(baits) != c.rec.baitsSha || sha256Hex(c.trace) != c.rec.traceSha)
        fail(no + ": baits.tsv or MCMCparameters is missing or was changed after the chain finished; " + rerun(k));
    readDraws(c, baitsPath, baits, in.data, c.rec.nb);
    readTrace(c, tracePath);
    if (static_cast<int>(c.draws.size()) != c.rec.niter || static_cast<int>(c.logPost.size()) != c.rec.niter)
        fail(no + " is incomplete: baits.tsv or MCMCparameters has not one line per sampling sweep; " + rerun(k));
    if (c.rec.resultFiles) checkResultFiles(c, cdir, no, in.data);
    checkStates(c, no);
    readSums(c, cdir, no, in);
    return c;
}

// Where pooled state j comes from: a chain and its rank there.
struct Source {
    // Both indices count from 0, and rank indexes rec.states and rec.logPost of that chain alike.
    int chain;                              // index into the chains
    int rank;                               // rank in that chain, best first
};

// The best states of all chains: by decreasing log posterior, equal ones in
// chain order; states whose log posterior is not a number after all others.
std::vector<Source> rankStates(const std::vector<Chain>& chains)
{
    // NaN values are set apart because every comparison with NaN is false, which would break the
    // ordering that stable_sort requires.
    std::vector<Source> scored, nan;
    for (size_t c = 0; c < chains.size(); c++)
        for (size_t j = 0; j < chains[c].rec.states.size(); j++)
            (std::isnan(chains[c].rec.logPost[j]) ? nan : scored).push_back({static_cast<int>(c), static_cast<int>(j)});
    auto lp = [&](const Source& s) { return chains[s.chain].rec.logPost[s.rank]; };
    // States were pushed by chain and then rank, and a stable sort keeps that order among ties.
    // With log posteriors -10, -12 in the first chain and -10, NaN in the second, the result is
    // (0,0), (1,0), (0,1), (1,1).
    std::stable_sort(scored.begin(), scored.end(), [&](const Source& a, const Source& b) { return lp(a) > lp(b); });
    scored.insert(scored.end(), nan.begin(), nan.end());
    // Ten is the number of slots that pooledModel fills, so its loop over the best states cannot
    // run past m.opt.
    if (scored.size() > 10) scored.resize(10);
    return scored;
}

// A model holding the pooled states in slots 1 .. 10, in rank order.
MODEL pooledModel(const std::vector<Chain>& chains, const std::vector<Source>& best, const Inputs& in)
{
    MODEL m = in.settings;
    // All ten slots are initialised, since fewer than ten states may be pooled and the copy below
    // fills only the first ones.
    for (int s = 0; s < 10; s++) initOptimalCluster(m, m.opt[s], in.data);
    for (size_t j = 0; j < best.size(); j++) {
        // Copies the whole state, including the prey levels y and phi. This works because
        // keepBestStates uses the same ranking and clears them only in states outside the best
        // ten.
        m.opt[j] = chains[best[j].chain].rec.states[best[j].rank];
        m.optLogPost[j] = chains[best[j].chain].rec.logPost[best[j].rank];
    }
    m.nopt = static_cast<int>(best.size());
    // The slots are already filled best first, so the order is simply the identity.
    for (int s = 0; s < 10; s++) m.optOrder[s] = s;
    return m;
}

double meanOfSecondHalf(const std::vector<double>& v)
{
    // Integer division puts the middle value of an odd count into the second half: 5 values start
    // at index 2 and average three. Only an empty vector makes from equal to the size, and its
    // mean is NaN.
    const size_t from = v.size() / 2;
    if (from == v.size()) return std::nan("");
    double s = 0;
    for (size_t i = from; i < v.size(); i++) s += v[i];
    return s / static_cast<double>(v.size() - from);
}

// Every sampled state, or at most kMaxConsensusDraws of them evenly spaced in each chain.
std::vector<Partition> consensusDraws(const std::vector<Chain>& chains)
{
    size_t total = 0;
    for (const Chain& c : chains) total += c.draws.size();
    // Division rounded up: a total of two and a half times the limit gives stride 3, and a total
    // within the limit gives stride 1, which keeps every draw.
    const size_t stride = (total + kMaxConsensusDraws - 1) / kMaxConsensusDraws;
    std::vector<Partition> out;
    // Starting at the remainder makes each chain give exactly size / stride draws, rounded down,
    // so the sum stays within the limit. With 10 draws and stride 3 it takes 1, 4 and 7; starting
    // at 0 would take four. A chain with fewer draws than the stride gives none.
    for (const Chain& c : chains)
        for (size_t t = c.draws.size() % stride; t < c.draws.size(); t += stride) out.push_back(c.draws[t]);
    return out;
}

// Per bait: its mean co-clustering with the other baits of its consensus
// cluster; alone in its cluster, 1 minus its largest co-clustering with any
// other bait (how surely it stands apart).
std::vector<double> confidence(const Partition& c, const std::vector<double>& psm, int n)
{
    std::vector<double> out(n);
    for (int i = 0; i < n; i++) {
        double sum = 0, top = 0;
        int mates = 0;
        for (int j = 0; j < n; j++) {
            // The bait's co-clustering with itself says nothing about its grouping and would raise
            // both the mean and the maximum.
            if (j == i) continue;
            const double p = psm[static_cast<size_t>(i) * n + j];
            top = std::max(top, p);
            if (c[j] == c[i]) sum += p, mates++;
        }
        // Two mates at 0.9 and 0.7 give 0.8. A bait alone whose largest co-clustering is 0.2 also
        // gives 0.8, and a table with a single bait gives 1.
        out[i] = mates ? sum / mates : 1 - top;
    }
    return out;
}

// The pooled result: what every output is made from.
struct Pooled {
    std::vector<Chain> chains;              // the chains, in order
    std::vector<Source> best;               // the pooled best states, best first
    Partition bestZ;                        // bait clusters of the pooled best state
    std::vector<double> psm;                // co-clustering of the baits, nbait x nbait
    Partition consensus;                    // consensus grouping, canonical
    double consensusLoss = 0;               // its expected variation of information, bits
    std::vector<double> conf;               // confidence of each bait in its consensus cluster
    std::vector<double> ari;                // per chain, ARI of its best grouping against the pooled best
    size_t draws = 0;                       // sampled states of all chains
    PoolVerdict verdict;                    // convergence
    std::vector<BestGrouping> groupings;    // the chains' best groupings, each once, highest log posterior first
};

// The distinct bait groupings of the chains' best states, each with its
// chains and the best log posterior any of them reached with it, highest
// first (chains without a state left out).
std::vector<BestGrouping> bestGroupings(const std::vector<Chain>& chains)
{
    std::vector<BestGrouping> out;
    std::vector<Partition> seen;
    for (const Chain& c : chains) {
        if (c.rec.states.empty()) continue;
        const Partition z = canonical(c.rec.states[0].z);
        const size_t at = static_cast<size_t>(std::find(seen.begin(), seen.end(), z) - seen.begin());
        if (at == seen.size()) {
            seen.push_back(z);
            out.push_back({{}, c.rec.logPost[0]});
        }
        out[at].chains.push_back(c.number);
        out[at].logPost = std::max(out[at].logPost, c.rec.logPost[0]);
    }
    std::stable_sort(out.begin(), out.end(), [](const BestGrouping& a, const BestGrouping& b) {
        return a.logPost > b.logPost;
    });
    return out;
}

void computePooled(Pooled& p, const Inputs& in)
{
    const int n = in.data.nbait;
    p.best = rankStates(p.chains);
    p.bestZ = p.best.empty() ? Partition(n, 0) : p.chains[p.best[0].chain].rec.states[p.best[0].rank].z;
    std::vector<Partition> all, starts{p.bestZ};
    std::vector<std::vector<double>> lp, nc;
    PoolVerdict& v = p.verdict;
    v.chains = static_cast<int>(p.chains.size());
    for (const Chain& c : p.chains) {
        all.insert(all.end(), c.draws.begin(), c.draws.end());
        lp.push_back(c.logPost);
        nc.push_back(c.clusters);
        const Partition& z = c.rec.states.empty() ? Partition(n, 0) : c.rec.states[0].z;
        starts.push_back(z);
        p.ari.push_back(adjustedRand(z, p.bestZ));
        if (!c.rec.states.empty() && canonical(z) == canonical(p.bestZ)) v.agreeing++;
    }
    p.draws = all.size();
    p.psm = coclustering(all, n);
    ExpectedVI evi(consensusDraws(p.chains), n);
    p.consensus = evi.search(kConsensusRuns, 1, starts);
    p.consensusLoss = evi.loss(p.consensus);
    p.conf = confidence(p.consensus, p.psm, n);
    v.rhatLogPost = rankSplitRhat(lp);
    v.rhatClusters = rankSplitRhat(nc);
    v.agree = v.rhatLogPost <= kRhatThreshold && v.rhatClusters <= kRhatThreshold && v.agreeing == v.chains;
    p.groupings = bestGroupings(p.chains);
}

// One row per chain. The best state is the first in the record, and its clusters and log posterior
// are still there after keepBestStates, which empties only y and phi. A chain without states gets
// "NA" in those two columns.
std::string chainsTsv(const Pooled& p, const DATA& data)
{
    std::string t = "chain\tseed\tgenerator\tbest_log_posterior\tbait_clusters\tari_to_pooled_best\tmean_log_posterior_second_half\tsampler\n";
    for (size_t c = 0; c < p.chains.size(); c++) {
        const Chain& ch = p.chains[c];
        const bool any = !ch.rec.states.empty();
        t += std::to_string(ch.number) + "\t" + std::to_string(ch.rec.seed) + "\t" + ch.rec.generator + "\t" +
             (any ? fixed(ch.rec.logPost[0], 2) : "NA") + "\t" +
             (any ? std::to_string(nclust(ch.rec.states[0].z.data(), data.nbait)) : "NA") + "\t" + fixed(p.ari[c], 4) +
             "\t" + fixed(meanOfSecondHalf(ch.logPost), 3) + "\t" + ch.rec.sampler + "\n";
    }
    return t;
}

// A row at a time: nbait rows of nbait numbers.
void writeCoclusterTsv(const Pooled& p, const DATA& data, AtomicFile& f)
{
    const int n = data.nbait;
    std::string t = "bait";
    for (int b = 0; b < n; b++) t += "\t" + tsvField(data.baitName[b]);
    f.write(t + "\n");
    for (int i = 0; i < n; i++) {
        t = tsvField(data.baitName[i]);
        for (int j = 0; j < n; j++) t += "\t" + fixed(p.psm[static_cast<size_t>(i) * n + j], 4);
        f.write(t + "\n");
    }
}

std::string consensusTsv(const Pooled& p, const DATA& data)
{
    std::string t = "bait\tcluster\tconfidence\n";
    for (int b = 0; b < data.nbait; b++)
        t += tsvField(data.baitName[b]) + "\t" + std::to_string(p.consensus[b] + 1) + "\t" + fixed(p.conf[b], 4) + "\n";
    return t;
}

// As the summary prints it; "Inf" and "NA" as R and pandas read a number.
std::string rhatText(double r) { return std::isinf(r) ? "inf" : fixed(r, 3); }
std::string rhatField(double r) { return std::isinf(r) ? "Inf" : fixed(r, 3); }

// text broken at spaces into lines of at most `width` characters, every line
// after the first opening with `indent`, each ended.
std::string wrapped(const std::string& text, size_t width, const std::string& indent)
{
    std::string out, line;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find(' ', at);
        if (end == std::string::npos) end = text.size();
        const std::string word = text.substr(at, end - at);
        if (!line.empty() && line.size() + 1 + word.size() > width) {
            out += line + "\n";
            line = indent;
        }
        line += (line.empty() || line == indent ? "" : " ") + word;
        at = end + 1;
    }
    return out + line + "\n";
}

// "chain 3", "chains 2 and 4", "chains 1, 2 and 5".
std::string chainList(const std::vector<int>& chains)
{
    std::string s = chains.size() == 1 ? "chain " : "chains ";
    for (size_t i = 0; i < chains.size(); i++)
        s += (i == 0 ? "" : i + 1 == chains.size() ? " and " : ", ") + std::to_string(chains[i]);
    return s;
}

// One row under a header of the measures, so that each column is of one kind
// (every one a number but the verdict).
std::string convergenceTsv(const Pooled& p)
{
    const PoolVerdict& v = p.verdict;
    const int k = p.consensus.empty() ? 0 : *std::max_element(p.consensus.begin(), p.consensus.end()) + 1;
    return "chains\tsampled_states\trhat_log_posterior\trhat_bait_clusters\trhat_threshold\t"
           "chains_agreeing_with_pooled_best\tconsensus_bait_clusters\tconsensus_expected_vi_bits\t"
           "distinct_best_groupings\tbest_grouping_lead\tverdict\n" +
           std::to_string(v.chains) + "\t" + std::to_string(p.draws) + "\t" + rhatField(v.rhatLogPost) + "\t" +
           rhatField(v.rhatClusters) + "\t" + fixed(kRhatThreshold, 2) + "\t" + std::to_string(v.agreeing) + "\t" +
           std::to_string(k) + "\t" + fixed(p.consensusLoss, 4) + "\t" + std::to_string(p.groupings.size()) + "\t" +
           (p.groupings.size() > 1 ? fixed(p.groupings[0].logPost - p.groupings[1].logPost, 2) : "NA") + "\t" +
           (v.agree ? "agree" : "disagree") + "\n";
}

void printSummary(const Pooled& p, const DATA& data, std::FILE* out)
{
    const PoolVerdict& v = p.verdict;
    if (!p.best.empty()) {
        const Chain& c = p.chains[p.best[0].chain];
        std::fprintf(out, "pooled %d chain%s: best log posterior %.2f (chain %d), %d bait clusters\n", v.chains,
                     v.chains == 1 ? "" : "s", c.rec.logPost[p.best[0].rank], c.number, nclust(p.bestZ.data(), data.nbait));
    }
    std::fprintf(out, "R-hat (rank-normalised split; at most %.2f when the chains agree): log posterior %s, bait clusters %s\n",
                 kRhatThreshold, rhatText(v.rhatLogPost).c_str(), rhatText(v.rhatClusters).c_str());
    std::fprintf(out, "%d of %d chains' best states group the baits as the pooled best does\n", v.agreeing, v.chains);
    const int k = *std::max_element(p.consensus.begin(), p.consensus.end()) + 1;
    std::fprintf(out, "consensus of %zu sampled states (consensus.tsv): %d bait clusters, expected variation of information %.3f bits\n",
                 p.draws, k, p.consensusLoss);
    if (p.groupings.size() > 1) std::fprintf(out, "%s", wrapped(groupingsText(p.groupings), 100, "  ").c_str());
    if (v.agree) return;
    std::string why;
    if (std::isnan(v.rhatLogPost) || std::isnan(v.rhatClusters))
        why = "too few sampling sweeps to compute R-hat (at least 4 per chain are needed)";
    else if (v.rhatLogPost > kRhatThreshold || v.rhatClusters > kRhatThreshold)
        why = "R-hat is above " + fixed(kRhatThreshold, 2) + ": the chains sample different distributions";
    if (v.agreeing < v.chains)
        why += std::string(why.empty() ? "" : ", and ") + std::to_string(v.chains - v.agreeing) + " of " +
               std::to_string(v.chains) + " chains' best states group the baits differently from the pooled best";
    const char* meaning =
        v.agreeing < v.chains
            ? "  The chains settled in bait groupings of their own, so no single chain's result can be trusted, and the\n"
              "  pooled best is only the best state any chain found, not proof that there is none better.\n"
            : "  The chains' best states group the baits alike, but the chains have not yet sampled the same\n"
              "  distribution, so how sure each grouping is (cocluster.tsv, consensus.tsv) is not settled.\n";
    std::fprintf(out,
                 "layergroup-chains: warning: the chains disagree: %s.\n%s"
                 "  Run more chains (--chains 16 or more) and longer chains (larger nburn and niter), and compare\n"
                 "  again; trust the grouping once the chains agree.\n",
                 why.c_str(), meaning);
}

// Drops the prey levels of every state that is not among the ten best of the
// chains read so far (its bait clusters and log posterior stay): pooling then
// holds about ten whole states, however many chains there are.
void keepBestStates(std::vector<Chain>& chains)
{
    // Marks first and clears afterwards. Repeating this after each chain loses nothing needed
    // later: a further chain can only push states down the ranking, so one already outside the
    // best ten cannot come back.
    std::vector<std::vector<bool>> keep(chains.size());
    for (size_t c = 0; c < chains.size(); c++) keep[c].assign(chains[c].rec.states.size(), false);
    for (const Source& s : rankStates(chains)) keep[s.chain][s.rank] = true;
    for (size_t c = 0; c < chains.size(); c++)
        for (size_t j = 0; j < keep[c].size(); j++)
            if (!keep[c][j]) {
                // The state itself stays in the vector, so ranks and indices do not shift; only
                // its two matrices are replaced by empty ones.
                OPT& o = chains[c].rec.states[j];
                o.y = Mat<int>();
                o.phi = Mat<double>();
            }
}

bool isFolder(const std::string& path)
{
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// A new folder in dir for a pooling being written (".pool-XXXXXX"), removed
// unless it was put in place.
struct Stage {
    std::string path;                       // the folder; empty once it is put in place

    explicit Stage(const std::string& dir)
    {
        std::string name = joinPath(dir, ".pool-XXXXXX");
        if (!::mkdtemp(&name[0])) fail("cannot create a folder in " + dir + " for the pooling: " + std::strerror(errno));
        path = name;
    }
    ~Stage()
    {
        std::error_code ec;
        if (!path.empty()) std::filesystem::remove_all(path, ec);
    }
    Stage(const Stage&) = delete;
    Stage& operator=(const Stage&) = delete;
};

// pool-record: what was pooled and the SHA-256 of every pooled file (those
// in `digests`, pair_sums among them when it was written; the others but
// kRunCommandName read back from the stage), sealed.
std::string poolRecordText(const Pooled& p, const Inputs& in, const std::string& stage,
                           const std::map<std::string, std::string>& digests)
{
    std::string t = "layergroup-chains pooling 1\n";
    t += std::string("version\t") + LAYERGROUP_VERSION + "\n";
    t += "table\t" + in.tableSha + "\nsettings\t" + in.settingsSha + "\n";
    t += "np\t" + std::to_string(in.settings.np) + "\nnb\t" + std::to_string(in.settings.nb) + "\n";
    t += "chains\t" + std::to_string(p.chains.size()) + "\n";
    for (const Chain& c : p.chains)
        t += "chain\t" + std::to_string(c.number) + "\t" + c.recordSha + "\t" + c.rec.traceSha + "\n";
    for (const std::string& name : pooledFiles()) {
        // When and by which command: not the same for two poolings of the same chains.
        if (name == kRunCommandName) continue;
        const auto it = digests.find(name);
        if (it == digests.end() && name == kPairSumsName) continue;
        t += name + "\t" + (it != digests.end() ? it->second : sha256OfFile(joinPath(stage, name))) + "\n";
    }
    return sealText(t);
}

}  // namespace

std::string groupingsText(const std::vector<BestGrouping>& g)
{
    if (g.size() < 2) return "";
    const double lead = g[0].logPost - g[1].logPost;
    std::string s = "The chains' best states group the baits in " + std::to_string(g.size()) +
                    " different ways. The grouping of " + chainList(g[0].chains) +
                    " has the highest log posterior, " + fixed(g[0].logPost, 2) + ", " + fixed(lead, 2) +
                    " above the next (" + chainList(g[1].chains) + ": " + fixed(g[1].logPost, 2) + ")";
    if (lead >= kClearLead)
        s += ": the posterior weighs it about e^" + fixed(lead, 0) +
             " times as heavily, so of the groupings the chains found it is the one to take; cocluster.tsv and "
             "consensus.tsv weigh every chain alike and are a vote of the chains, not the posterior's "
             "probabilities.";
    else
        s += ": so small a lead does not say which grouping the posterior prefers (a chain's best state is one "
             "draw); run longer chains, or tempered ones (--tempering), before choosing.";
    return s;
}

// Returns the chain numbers in ascending order and insists that they are 1, 2, 3 and so on without
// a gap, so that a lost chain is noticed instead of silently left out of the pool.
std::vector<int> findChains(const std::string& dir)
{
    // The deleter closes the folder on return and on an exception alike, and is not called for a
    // null pointer.
    std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), ::closedir);
    if (!d) fail("cannot read the folder " + dir + ": " + std::strerror(errno));
    std::vector<int> found;
    for (dirent* e; (e = ::readdir(d.get()));) {
        const std::string name = e->d_name;
        // The prefix takes 6 characters, so at most 9 digits remain; the largest, 999999999, fits
        // an int and stoi cannot overflow.
        if (name.rfind("chain-", 0) != 0 || name.size() == 6 || name.size() > 15) continue;
        // Names such as chain-1.old are passed over. Refusing a leading zero keeps chain-01 from
        // giving the number 1 a second time beside chain-1.
        if (name.find_first_not_of("0123456789", 6) != std::string::npos || name[6] == '0') continue;
        found.push_back(std::stoi(name.substr(6)));
    }
    // readdir gives entries in no particular order, and the gap test below needs position i to
    // hold i + 1. With 1, 2, 4 it stops at i = 2 and reports chain 3.
    std::sort(found.begin(), found.end());
    if (found.empty()) fail("no chain folders (chain-1, chain-2, ...) in " + dir + " to pool");
    for (size_t i = 0; i < found.size(); i++)
        if (found[i] != static_cast<int>(i) + 1)
            fail("chain " + std::to_string(i + 1) + " (" + chainDir(dir, static_cast<int>(i) + 1) +
                 ") is missing: " + rerun(static_cast<int>(i) + 1));
    return found;
}

PoolVerdict poolChains(const Inputs& in, const Generator& gen, const std::string& dir, const std::vector<int>& numbers,
                       std::FILE* out, const std::string& command)
{
    Pooled p;
    std::map<unsigned long, int> seedOf;
    // The chains' sums, added up as the chains are read (one chain's at a time besides them).
    PairSums sums;
    for (int k : numbers) {
        p.chains.push_back(readChain(k, in, gen, dir));
        keepBestStates(p.chains);
        if (p.chains.size() == 1)
            sums = std::move(p.chains.back().sums);
        else
            sums.addChain(p.chains.back().sums);
        p.chains.back().sums = PairSums();
        const ChainRecord& first = p.chains.front().rec;
        if (p.chains.back().rec.sampler != first.sampler)
            fail("chain " + std::to_string(k) + " ran the " + p.chains.back().rec.sampler + " sampler and chain " +
                 std::to_string(p.chains.front().number) + " the " + first.sampler +
                 " one: chains of different samplers cannot be pooled; run them again with the same sampler"
                 " (--mixing, --tempering --rungs R, or neither)");
        auto it = seedOf.emplace(p.chains.back().rec.seed, k);
        if (!it.second)
            fail("chain " + std::to_string(k) + " and chain " + std::to_string(it.first->second) + " both have seed " +
                 std::to_string(it.first->first) + ": they are one chain twice; run chain " + std::to_string(k) +
                 " again with the --seed of the others");
    }
    checkResultPaths(dir);
    for (const std::string& name : pooledFiles())
        if (isFolder(joinPath(dir, name))) fail("cannot replace " + joinPath(dir, name) + ": " + std::strerror(EISDIR));
    computePooled(p, in);
    const Chain& top = p.chains[p.best.empty() ? 0 : p.best[0].chain];

    // Everything is written into a new folder beside the old pooling, which
    // commitPooling then puts in its place; each file as soon as it is made,
    // the largest a row at a time, so that pooling holds none of them whole.
    Stage stage(dir);
    std::map<std::string, std::string> digests;
    auto put = [&](const std::string& name, const std::string& text) {
        AtomicFile f(joinPath(stage.path, name));
        f.write(text);
        f.commit();
        digests[name] = sha256Hex(text);
    };
    put("MCMCparameters", top.trace);
    put("chains.tsv", chainsTsv(p, in.data));
    put("consensus.tsv", consensusTsv(p, in.data));
    put("convergence.tsv", convergenceTsv(p));
    put(kRunParametersName, in.paramText);
    // The pooled sums are those of the chains added up: chains of --lean,
    // which keep theirs, are spared that copy, which on a screen of
    // thousands of baits takes gigabytes (every bait a group of its own).
    const bool lean = std::none_of(p.chains.begin(), p.chains.end(), [](const Chain& c) { return c.rec.resultFiles; });
    if (!lean) {
        AtomicFile sumsFile(joinPath(stage.path, kPairSumsName));
        Sha256 digest;
        sums.writeText([&](const std::string& piece) {
            sumsFile.write(piece);
            digest.add(piece);
        });
        sumsFile.commit();
        digests[kPairSumsName] = digest.hex();
    }
    AtomicFile cocluster(joinPath(stage.path, "cocluster.tsv"));
    writeCoclusterTsv(p, in.data, cocluster);
    cocluster.commit();
    AtomicFile pairs(joinPath(stage.path, "pairs.tsv")), complexes(joinPath(stage.path, "complexes.tsv"));
    writePairTables(sums, in, p.consensus, pairs, complexes);
    pairs.commit();
    complexes.commit();
    // The chains' own bait_lists, where they wrote one, are this text.
    writeBaitLists(in.data, joinPath(stage.path, "bait_lists"));
    noteRunCommand(stage.path, "pooled", command, true);
    std::string said;
    Log log(&said);
    MODEL m = pooledModel(p.chains, p.best, in);
    m.log = &log;
    outputClustering(m, in.data, stage.path);
    AtomicFile record(joinPath(stage.path, kPoolRecordName));
    record.write(poolRecordText(p, in, stage.path, digests));
    record.commit();
    commitPooling(dir, stage.path);
    stage.path.clear();
    std::fputs(said.c_str(), out);
    printSummary(p, in.data, out);
    return p.verdict;
}
