// Checkpoints of one chain: a chain stopped at any sweep and resumed from its
// checkpoint ends in the same state, generator and files as one never
// stopped; a damaged, truncated, foreign or mismatched checkpoint is refused
// with its reason and changes nothing; a write killed at any point leaves the
// last whole checkpoint.
#include <csignal>
#include <cstring>
#include <string>
#include <vector>

#include <gsl/gsl_randist.h>

#include "checkpoint.h"
#include "checksum.h"
#include "mixing.h"
#include "support.h"

using namespace lgtest;
namespace fs = std::filesystem;

namespace {

// Six baits in two groups, three of them with two IPs; 30 preys, each group
// with preys of its own.
std::string plantedTable()
{
    Rng g = makeRng(7);
    const char* const baits[] = {"A", "A", "B", "C", "C", "D", "E", "E", "F"};
    const int group[] = {0, 0, 0, 0, 0, 1, 1, 1, 1};
    std::string t = "PROT";
    for (const char* b : baits) t += std::string("\t") + b;
    t += "\n";
    for (int i = 0; i < 30; i++) {
        t += "P" + std::to_string(i);
        for (int m = 0; m < 9; m++) {
            const double mean = (i % 3 == group[m]) ? 15.0 : (i % 3 == 2 ? 4.0 : 0.3);
            t += "\t" + std::to_string(gsl_ran_poisson(g.get(), mean));
        }
        t += "\n";
    }
    return t;
}

const int kBurn = 120, kIter = 130;

std::string chainParams() { return paramText({{"np", "5"}, {"nb", "4"}, {"nburn", "120"}, {"niter", "130"}}); }

// The differing field of two sampler states, compared bit for bit, or "".
std::string modelDiff(const MODEL& x, const MODEL& y)
{
    auto bits = [](const auto& a, const auto& b) {
        return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof a[0]) == 0;
    };
    auto mat = [&](const auto& a, const auto& b) { return a.rows == b.rows && a.cols == b.cols && bits(a.v, b.v); };
    auto one = [](double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; };
    const std::pair<const char*, bool> fieldsSame[] = {
        {"nladder", x.nladder == y.nladder}, {"nburn", x.nburn == y.nburn}, {"niter", x.niter == y.niter},
        {"np", x.np == y.np}, {"nb", x.nb == y.nb}, {"lambda", one(x.lambda, y.lambda)}, {"nu", one(x.nu, y.nu)},
        {"a", one(x.a, y.a)}, {"b", one(x.b, y.b)}, {"minvar", one(x.minvar, y.minvar)},
        {"logPost", one(x.logPost, y.logPost)}, {"dp.alpha", one(x.dp.alpha, y.dp.alpha)},
        {"dp.beta", bits(x.dp.beta, y.dp.beta)}, {"dp.z", bits(x.dp.z, y.dp.z)},
        {"hdp.rho", one(x.hdp.rho, y.hdp.rho)}, {"hdp.gamma", one(x.hdp.gamma, y.hdp.gamma)},
        {"hdp.eta", bits(x.hdp.eta, y.hdp.eta)}, {"hdp.pi", mat(x.hdp.pi, y.hdp.pi)}, {"hdp.y", mat(x.hdp.y, y.hdp.y)},
        {"hdp.omega", mat(x.hdp.omega, y.hdp.omega)}, {"optLogPost", bits(x.optLogPost, y.optLogPost)},
        {"nopt", x.nopt == y.nopt}, {"optOrder", x.optOrder == y.optOrder}, {"H", bits(x.H, y.H)},
        {"T", bits(x.T, y.T)},
    };
    for (const auto& f : fieldsSame)
        if (!f.second) return f.first;
    for (int s = 0; s < 10; s++)
        if (!bits(x.opt[s].z, y.opt[s].z) || !mat(x.opt[s].y, y.opt[s].y) || !mat(x.opt[s].phi, y.opt[s].phi))
            return "opt[" + std::to_string(s) + "]";
    return "";
}

// One chain driven by the core stages in a folder, as layergroup-chains
// drives it: the trace, baits.tsv (a line per sampling sweep) and a log file.
struct Chain {
    DATA data;                              // the table, read as a run reads it
    MODEL model;                            // the chain's state
    Rng r;                                  // its generator
    RunOutput out;                          // its folder and trace
    std::FILE* logFile = nullptr;           // the log file
    std::FILE* baits = nullptr;             // baits.tsv
    Log log;                                // messages into logFile
    int sweep = 0;                          // sweeps done
    unsigned long seed;                     // the seed the generator was set with

    Chain(const fs::path& dir, const gsl_rng_type* type, unsigned long seed_) : r(makeRng(seed_, type)), seed(seed_)
    {
        Settings settings;
        readInputs(plantedTable(), "table.tsv", chainParams(), "params.txt", data, settings);
        model = MODEL(settings);
        out.dir = dir.string();
    }
    Chain(const Chain&) = delete;
    ~Chain() { close(); }
    void close()
    {
        if (logFile) std::fclose(logFile);
        if (baits) std::fclose(baits);
        logFile = baits = nullptr;
    }
    std::string file(const char* name) const { return joinPath(out.dir, name); }
    void start()
    {
        logFile = std::fopen(file("log").c_str(), "w");
        baits = std::fopen(file("baits.tsv").c_str(), "w");
        log = Log(logFile);
        model.log = &log;
        std::fprintf(baits, "sweep");
        for (int b = 0; b < data.nbait; b++) std::fprintf(baits, "\t%s", data.baitName[b].c_str());
        std::fprintf(baits, "\n");
        startOutputs(out, data, log);
        startChain(model, data, r.get());
    }
    void run(int until)
    {
        for (; sweep < until; sweep++) {
            runSweep(model, data, r.get(), out, sweep);
            if (sweep < model.nburn) continue;
            std::fprintf(baits, "%d", sweep - model.nburn + 1);
            for (int z : model.dp.z) std::fprintf(baits, "\t%d", z + 1);
            std::fprintf(baits, "\n");
        }
    }
    void finish()
    {
        finishChain(model, data, out);
        close();
    }
    // The header of a checkpoint taken now, the growing files synced.
    CheckpointHeader header()
    {
        CheckpointHeader h;
        h.origin = chainOrigin(plantedTable(), chainParams(), seed, r->type);
        h.sweep = sweep;
        h.written = {syncedLength(out.trace, "trace"), syncedLength(baits, "baits.tsv"), syncedLength(logFile, "log")};
        return h;
    }
    // Takes up a chain from the checkpoint in its folder.
    void resume(const ChainOrigin& expected)
    {
        const CheckpointHeader h = loadCheckpoint(file("checkpoint"), expected, data, model, r.get());
        sweep = h.sweep;
        out.trace = reopenAt(file("MCMCparameters"), h.written.trace);
        baits = reopenAt(file("baits.tsv"), h.written.baits);
        logFile = reopenAt(file("log"), h.written.log);
        log = Log(logFile);
        model.log = &log;
    }
};

const gsl_rng_type* const kTypes[] = {gsl_rng_mt19937, gsl_rng_taus2};

}  // namespace

// ---------------------------------------------------------------------------
// Resuming
// ---------------------------------------------------------------------------

TEST(Checkpoint, ResumedChainMatchesAnUnbrokenOneBitForBit)
{
    // Stops at the start, in burn-in, where sampling begins, in sampling
    // just before a progress report, and after the last sweep.
    const int stops[] = {0, 57, kBurn, 218, kBurn + kIter};
    for (const gsl_rng_type* type : kTypes) {
        TempDir whole;
        Chain ref(whole.path(), type, 5);
        ref.start();
        ref.run(kBurn + kIter);
        ref.finish();
        const auto want = snapshot(whole.path());

        for (int stop : stops) {
            SCOPED_TRACE(std::string(type->name) + ", stopped after sweep " + std::to_string(stop));
            TempDir broken;
            ChainOrigin origin;
            MODEL saved;
            Rng savedRng;
            {
                Chain first(broken.path(), type, 5);
                first.start();
                first.run(stop);
                CheckpointHeader h = first.header();
                origin = h.origin;
                saveCheckpoint(first.file("checkpoint"), h, first.model, first.r.get());
                saved = first.model;
                savedRng = cloneRng(first.r.get());
                // Work after the checkpoint that the stop loses.
                first.run(std::min(stop + 37, kBurn + kIter));
            }
            Chain again(broken.path(), type, 999);
            again.model.threads = 3;        // the process's, not the checkpoint's: kept, no bit changed
            again.resume(origin);
            EXPECT_EQ(again.sweep, stop);
            EXPECT_EQ(modelDiff(again.model, saved), "");
            EXPECT_EQ(again.model.log, &again.log);
            EXPECT_EQ(again.model.threads, 3);
            Rng a = cloneRng(again.r.get()), b = cloneRng(savedRng.get());
            EXPECT_TRUE(sameStream(a.get(), b.get(), 1000));
            again.run(kBurn + kIter);
            again.finish();
            EXPECT_EQ(modelDiff(again.model, ref.model), "");
            Rng c = cloneRng(ref.r.get());
            EXPECT_TRUE(sameStream(again.r.get(), c.get(), 1000));
            fs::remove(broken / "checkpoint");
            EXPECT_THAT(differingFiles(snapshot(broken.path()), want), testing::IsEmpty());
        }
    }
}

TEST(Checkpoint, ResumingCutsFilesBackAndRefusesShorterOnes)
{
    TempDir dir;
    spit(dir / "f", "0123456789");
    std::FILE* fp = reopenAt((dir / "f").string(), 4);
    std::fputs("ab", fp);
    EXPECT_EQ(syncedLength(fp, "f"), 6u);
    std::fclose(fp);
    EXPECT_EQ(slurp(dir / "f"), "0123ab");
    EXPECT_THAT(failureOf([&] { reopenAt((dir / "f").string(), 7); }),
                testing::HasSubstr("holds 6 bytes, the checkpoint records 7"));
    EXPECT_EQ(slurp(dir / "f"), "0123ab");
    EXPECT_THAT(failureOf([&] { reopenAt((dir / "none").string(), 0); }), testing::HasSubstr("cannot resume"));
}

// ---------------------------------------------------------------------------
// Refusals
// ---------------------------------------------------------------------------

namespace {

// A checkpoint taken in sampling, and a chain of the same table elsewhere
// (its state other than the checkpoint's) to load it into.
struct Saved {
    TempDir dir;
    std::unique_ptr<Chain> chain;           // the chain the checkpoint was taken of
    CheckpointHeader head;                  // its header
    std::string bytes;                      // the checkpoint
    MODEL other;                            // a state to load into
    Rng otherRng = makeRng(3, gsl_rng_mt19937);  // a generator to load into

    Saved()
    {
        chain = std::make_unique<Chain>(dir.path(), gsl_rng_mt19937, 5);
        chain->start();
        chain->run(kBurn + 20);
        head = chain->header();
        bytes = encodeCheckpoint(head, chain->model, chain->r.get());
        chain->run(kBurn + 25);
        other = chain->model;
    }
    // The failure of decoding b into other and otherRng, which must stay as they were.
    std::string refusal(std::string_view b, const ChainOrigin& expected, const DATA& data)
    {
        const MODEL before = other;
        Rng rngBefore = cloneRng(otherRng.get());
        const std::string why = failureOf([&] { decodeCheckpoint(b, "chain-2/checkpoint", expected, data, other, otherRng.get()); });
        EXPECT_EQ(modelDiff(other, before), "");
        Rng x = cloneRng(otherRng.get());
        EXPECT_TRUE(sameStream(x.get(), rngBefore.get()));
        return why;
    }
    std::string refusal(std::string_view b) { return refusal(b, head.origin, chain->data); }
};

}  // namespace

TEST(Checkpoint, EveryTruncationIsRefused)
{
    Saved s;
    MODEL m;
    Rng r = makeRng(1);
    decodeCheckpoint(s.bytes, "whole", s.head.origin, s.chain->data, m, r.get());  // the whole checkpoint loads
    for (size_t n = 0; n < s.bytes.size(); n++) {
        const std::string why = s.refusal(std::string_view(s.bytes).substr(0, n));
        ASSERT_THAT(why, testing::StartsWith("chain-2/checkpoint: the checkpoint is ")) << n;
        ASSERT_THAT(why, testing::AnyOf(testing::HasSubstr("truncated"), testing::HasSubstr("empty"))) << n;
    }
}

TEST(Checkpoint, EveryFlippedByteIsRefused)
{
    Saved s;
    const size_t magic = std::strlen("layergroup-chains checkpoint "), trailer = 72;
    for (size_t at = 0; at < s.bytes.size(); at++) {
        std::string b = s.bytes;
        b[at] = static_cast<char>(b[at] ^ (1 << (at % 8)));
        const std::string why = s.refusal(b);
        const char* expect = at < magic ? "not a checkpoint"
                             : (at >= b.size() - trailer && at < b.size() - trailer + 7) || at == b.size() - 1
                                 ? "truncated"
                                 : "damaged";
        ASSERT_THAT(why, testing::HasSubstr(expect)) << at;
    }
}

TEST(Checkpoint, ForeignFilesAreRefusedWithTheirReason)
{
    Saved s;
    // A checkpoint whose checksum is sound but whose contents are not: `edit`
    // changes the body, the checksum is made anew.
    auto resealed = [&](const std::string& from, const std::string& to) {
        std::string body = s.bytes.substr(0, s.bytes.size() - 72);
        const size_t at = body.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        body.replace(at, from.size(), to);
        return body + "sha256 " + sha256Hex(body) + "\n";
    };
    // A sound checkpoint of a state from another table, claiming this one.
    TempDir elsewhere;
    Chain small(elsewhere.path(), gsl_rng_mt19937, 5);
    small.data = tableData("PROT\tA\tB\nP1\t1\t2\nP2\t3\t0\n");
    small.start();
    const std::string misfit = encodeCheckpoint(s.head, small.model, small.r.get());

    struct Case {
        std::string bytes;
        const char* reason;
    };
    const Case cases[] = {
        {"", "the checkpoint is empty"},
        {"layergroup-chains check", "the checkpoint is truncated"},
        {"PROT\tA\tB\nP1\t1\t2\n", "not a checkpoint of layergroup-chains"},
        {chainParams(), "not a checkpoint of layergroup-chains"},
        {std::string(5000, '\0'), "not a checkpoint of layergroup-chains"},
        {resealed("checkpoint 4\n", "checkpoint 3\n"), "a checkpoint of format 3, which this program (format 4)"},
        {resealed("machine little-endian 64-bit", "machine big-endian 64-bit"),
         "written on a big-endian 64-bit machine, this one is little-endian 64-bit"},
        {resealed("\nseed 5\n", "\nseed x\n"), "a header value that is not a number"},
        {resealed("\nsweep ", "\nsweeps "), "header line 9 is not 'sweep'"},
        {resealed("\nsampler ordinary\n", "\n"), "header line 8 is not 'sampler'"},
        {resealed("\ncounters\n", "\ncounters 0\n"), "a 'counters' line that is not the 0 counts of the ordinary sampler"},
        {resealed("state-bytes ", "state-bytes 1"), "a state of another length than its header says"},
        {misfit, "the checkpoint holds bait clusters that do not fit this table"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reason);
        EXPECT_THAT(s.refusal(c.bytes), testing::HasSubstr(c.reason));
    }
    // A mixing chain's checkpoint whose counters line is not what the mixing
    // sampler keeps.
    CheckpointHeader mixedHead = s.head;
    mixedHead.origin.sampler = "mixing";
    mixedHead.counters = mixingCounters(MixingStats());
    const std::string mixed = encodeCheckpoint(mixedHead, s.chain->model, s.chain->r.get());
    auto mixedResealed = [&](const std::string& from, const std::string& to) {
        std::string body = mixed.substr(0, mixed.size() - 72);
        const size_t at = body.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        body.replace(at, from.size(), to);
        return body + "sha256 " + sha256Hex(body) + "\n";
    };
    const Case mixedCases[] = {
        {mixedResealed("\ncounters 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0\n", "\ncounters 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0\n"), "a 'counters' line that is not the 21 counts of the mixing sampler"},
        {mixedResealed("\ncounters 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0\n", "\ncounters 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0\n"), "a 'counters' line that is not the 21 counts of the mixing sampler"},
        {mixedResealed("\ncounters 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0\n", "\ncounters 0 1 2 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0\n"), "a 'counters' line that is not the 21 counts of the mixing sampler"},
        {mixedResealed("\ncounters 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0\n", "\ncounters 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 1 2\n"), "a 'counters' line that is not the 21 counts of the mixing sampler"},
        {mixedResealed("\ncounters 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0\n", "\ncounters 0 0 0 0 0 0 0 0 0 0 0 0\n"), "a 'counters' line that is not the 21 counts of the mixing sampler"},
        {mixedResealed("\ncounters 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0\n", "\ncounters 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0\n"), "a 'counters' line that is not the 21 counts of the mixing sampler"},
        {mixedResealed("\ncounters 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0\n", "\ncounters 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 \n"), "a 'counters' line that is not the 21 counts of the mixing sampler"},
    };
    for (const Case& c : mixedCases) {
        SCOPED_TRACE(c.reason);
        EXPECT_THAT(s.refusal(c.bytes, mixedHead.origin, s.chain->data), testing::HasSubstr(c.reason));
    }
    {
        MODEL m;
        Rng r = makeRng(1);
        EXPECT_EQ(failureOf([&] { decodeCheckpoint(mixed, "mixed", mixedHead.origin, s.chain->data, m, r.get()); }), "");
    }
    // Checkpoints of the format before (a "mixing" line in place of the
    // sampler's counters; those written before exchanges, the prey-level
    // moves, or the entry draws were counted too) are refused with the reason.
    for (const char* before : {"\nmixing 0 0 0 0 0 0 0\n", "\nmixing 0 0 0 0 0 0 0 0 0 0 0\n",
                               "\nmixing 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0\n",
                               "\nmixing 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0\n"}) {
        std::string older = s.bytes.substr(0, s.bytes.size() - 72);
        older.replace(older.find("checkpoint 4\n"), 13, "checkpoint 3\n");
        older.replace(older.find("\ncounters\n"), 10, before);
        older += "sha256 " + sha256Hex(older) + "\n";
        EXPECT_THAT(s.refusal(older), testing::HasSubstr("a checkpoint of format 3, which this program (format 4) does not read"))
            << before;
    }
}

TEST(Checkpoint, AnotherOriginIsRefusedNamingWhatDiffers)
{
    Saved s;
    const ChainOrigin& o = s.head.origin;
    const std::string other64(64, 'f');
    struct Case {
        ChainOrigin expected;
        std::string reason;
    };
    const Case cases[] = {
        {{other64, o.settingsSha256, 5, "mt19937", o.version},
         "made with another table (the checkpoint's " + o.tableSha256 + ", this run's " + other64 + ")"},
        {{o.tableSha256, other64, 5, "mt19937", o.version}, "made with other settings (the checkpoint's " + o.settingsSha256},
        {{o.tableSha256, o.settingsSha256, 6, "mt19937", o.version}, "made with another seed (the checkpoint's 5, this run's 6)"},
        {{o.tableSha256, o.settingsSha256, 5, "taus2", o.version},
         "made with another generator (the checkpoint's mt19937, this run's taus2)"},
        {{o.tableSha256, o.settingsSha256, 5, "mt19937", "0.0"},
         "made with another program version (the checkpoint's " + o.version + ", this run's 0.0)"},
        {{o.tableSha256, o.settingsSha256, 5, "mt19937", o.version, "mixing"},
         "made with another sampler (the checkpoint's ordinary, this run's mixing)"},
        {{other64, o.settingsSha256, 6, "mt19937", o.version}, "another table (the checkpoint's " + o.tableSha256 +
                                                                   ", this run's " + other64 + "); another seed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reason);
        EXPECT_THAT(s.refusal(s.bytes, c.expected, s.chain->data), testing::HasSubstr(c.reason));
    }
    // The generator handed in is of another type than the one saved.
    s.otherRng = makeRng(3, gsl_rng_taus2);
    EXPECT_THAT(s.refusal(s.bytes), testing::HasSubstr("generator state is of type mt19937, this run's generator is taus2"));
}

namespace {

// A sampler that holds a count and bytes of its own beyond the chain's state,
// as one that runs more states than the chain's keeps them.
class HeldSampler final : public Sampler {
public:
    long count = 0;                         // its one counter
    std::string held;                       // what it holds
    bool refuses = false;                   // restore() says no
    const char* name() const override { return "held"; }
    void sweep(MODEL&, const DATA&, gsl_rng*, RunOutput&, int) override {}
    std::string summary() const override { return ""; }
    std::vector<SamplerCounter> counters() const override { return {{"rounds", count, 0, false, false}}; }
    void saveState(std::string& bytes) const override { bytes += held; }
    std::string restore(const std::vector<SamplerCounter>& c, std::string_view state, const DATA&) override
    {
        if (refuses) return "a state this sampler refuses";
        count = c.at(0).tried;
        held = std::string(state);
        return "";
    }
};

}  // namespace

TEST(Checkpoint, ASamplersCountersAndStateGoThroughTheCheckpoint)
{
    Saved s;
    HeldSampler saved;
    saved.count = 7;
    saved.held = std::string("rung\0two", 8);
    CheckpointHeader head = s.head;
    head.origin.sampler = "held";
    head.counters = saved.counters();
    const std::string bytes = encodeCheckpoint(head, s.chain->model, s.chain->r.get(), &saved);
    EXPECT_THAT(bytes, testing::HasSubstr("\nsampler held\nsweep 140\ncounters 7\n"));
    HeldSampler back;
    MODEL m;
    Rng r = makeRng(1);
    decodeCheckpoint(bytes, "held", head.origin, s.chain->data, m, r.get(), &back);
    EXPECT_EQ(back.count, 7);
    EXPECT_EQ(back.held, saved.held);
    EXPECT_EQ(modelDiff(m, s.chain->model), "");
    // A sampler that cannot take the state up: refused, nothing changed.
    HeldSampler refusing;
    refusing.refuses = true;
    const MODEL before = s.other;
    EXPECT_THAT(failureOf([&] { decodeCheckpoint(bytes, "held", head.origin, s.chain->data, s.other, s.otherRng.get(), &refusing); }),
                testing::HasSubstr("held: the checkpoint's sampler holds a state this sampler refuses"));
    EXPECT_EQ(modelDiff(s.other, before), "");
    EXPECT_EQ(refusing.count, 0);
    // The ordinary sampler holds no state of its own.
    head.origin.sampler = kOrdinarySampler;
    head.counters = {};
    EXPECT_THAT(s.refusal(encodeCheckpoint(head, s.chain->model, s.chain->r.get(), &saved)),
                testing::HasSubstr("the checkpoint's sampler holds a state the ordinary sweep does not keep"));
}

// ---------------------------------------------------------------------------
// Killed writes
// ---------------------------------------------------------------------------

namespace {

WriteStep gKillAt;  // the step at which killAtStep kills the process (set in the child only)

void killAtStep(WriteStep s)
{
    if (s == gKillAt) raise(SIGKILL);
}

// Runs body in a child process and returns when it is gone; the child is
// killed by `parent` (given the child's id) or dies by itself.
template <class Body, class Parent>
int inChild(Body body, Parent parent)
{
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        body();
        _exit(0);
    }
    parent(pid);
    int st = 0;
    while (waitpid(pid, &st, 0) < 0)
        if (errno != EINTR) throw std::runtime_error("waitpid failed");
    return st;
}

}  // namespace

TEST(Checkpoint, AWriteKilledAtAnyStepLeavesTheLastWholeCheckpoint)
{
    Saved s;
    const std::string path = (s.dir / "checkpoint").string();
    CheckpointHeader later = s.head;
    later.sweep = s.head.sweep + 5;
    const std::string next = encodeCheckpoint(later, s.other, s.chain->r.get());
    const WriteStep steps[] = {WriteStep::Opened, WriteStep::HalfWritten, WriteStep::Written, WriteStep::Synced,
                               WriteStep::Renamed};
    for (WriteStep step : steps) {
        SCOPED_TRACE(static_cast<int>(step));
        writeDurably(path, s.bytes);
        const int st = inChild(
            [&] {
                gKillAt = step;
                writeDurably(path, next, killAtStep);
            },
            [](pid_t) {});
        ASSERT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGKILL);
        EXPECT_EQ(slurp(path), step == WriteStep::Renamed ? next : s.bytes);
        // The next write goes through whatever the killed one left.
        writeDurably(path, next);
        EXPECT_EQ(slurp(path), next);
    }
}

TEST(Checkpoint, AWriterKilledAtRandomMomentsLeavesAWholeCheckpoint)
{
    Saved s;
    const std::string path = (s.dir / "checkpoint").string();
    saveCheckpoint(path, s.head, s.chain->model, s.chain->r.get());
    Rng delay = makeRng(11);
    for (int round = 0; round < 12; round++) {
        const unsigned long micros = gsl_rng_uniform_int(delay.get(), 3000);
        const int st = inChild(
            [&] {
                CheckpointHeader h = s.head;
                for (;;) {
                    h.sweep++;
                    saveCheckpoint(path, h, s.chain->model, s.chain->r.get());
                }
            },
            [&](pid_t pid) {
                usleep(static_cast<useconds_t>(micros));
                kill(pid, SIGKILL);
            });
        ASSERT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGKILL);
        MODEL m;
        Rng r = makeRng(1);
        const CheckpointHeader h = loadCheckpoint(path, s.head.origin, s.chain->data, m, r.get());
        EXPECT_GE(h.sweep, s.head.sweep);
        EXPECT_EQ(modelDiff(m, s.chain->model), "");
    }
}

// ---------------------------------------------------------------------------
// Writing aside
// ---------------------------------------------------------------------------

TEST(CheckpointWriter, WritesTheStateAsSubmittedAndReportsAFailedWrite)
{
    Saved s;
    const std::string path = (s.dir / "aside").string();
    {
        CheckpointWriter w(path);
        w.submit(s.head, s.chain->model, s.chain->r.get(), {fileno(s.chain->baits)});
        const std::string want = encodeCheckpoint(s.head, s.chain->model, s.chain->r.get());
        // The chain sweeps on at once: what is written is the state at submit.
        s.chain->run(kBurn + kIter);
        w.wait();
        EXPECT_FALSE(w.busy());
        EXPECT_EQ(slurp(path), want);
        // The next one replaces it.
        w.submit(s.head, s.chain->model, s.chain->r.get(), {});
        w.wait();
        EXPECT_EQ(slurp(path), encodeCheckpoint(s.head, s.chain->model, s.chain->r.get()));
    }
    CheckpointWriter bad((s.dir / "no-such-folder/aside").string());
    bad.submit(s.head, s.chain->model, s.chain->r.get(), {});
    EXPECT_THAT(failureOf([&] { bad.wait(); }), testing::HasSubstr("no-such-folder/aside"));
    // Reported once; the writer takes the next checkpoint.
    EXPECT_EQ(failureOf([&] { bad.wait(); }), "");
    bad.submit(s.head, s.chain->model, s.chain->r.get(), {});
    EXPECT_THAT(failureOf([&] { bad.submit(s.head, s.chain->model, s.chain->r.get(), {}); }),
                testing::HasSubstr("cannot write"));
}
