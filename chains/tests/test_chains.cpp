// layergroup-chains as a whole program: its chain folders against runs of
// layergroup itself, pooling, and every refusal and fault it must survive.
#include <thread>

#include <gsl/gsl_randist.h>

#include "chains.h"
#include "checksum.h"
#include "mixing.h"
#include "pair_sums.h"
#include "progress.h"
#include "record.h"
#include "stats.h"
#include "support.h"

using namespace lgtest;
namespace fs = std::filesystem;

namespace {

// A table of baits in planted groups: `per` baits in each of `groups` groups,
// two IPs per bait; each group pulls down preys of its own (detected in 90% of
// its IPs, now and then seen elsewhere at a low count), and background preys
// turn up anywhere at low counts. planted[b] is bait b's group.
std::string plantedTable(int groups, int per, int preysPerGroup, int background, unsigned long seed,
                         std::vector<int>* planted = nullptr)
{
    Rng r = makeRng(seed);
    const int nbait = groups * per;
    std::string t = "PROT";
    for (int b = 0; b < nbait; b++) t += "\tB" + std::to_string(b) + "\tB" + std::to_string(b);
    t += "\n";
    auto row = [&](const std::string& name, auto count) {
        t += name;
        bool any = false;
        std::vector<int> c(2 * nbait);
        for (int m = 0; m < 2 * nbait; m++) any = (c[m] = count(m / 2)) > 0 || any;
        if (!any) c[gsl_rng_uniform_int(r.get(), 2 * nbait)] = 1;
        for (int x : c) t += "\t" + std::to_string(x);
        t += "\n";
    };
    for (int g = 0; g < groups; g++)
        for (int p = 0; p < preysPerGroup; p++) {
            const double level = 5 + 35 * gsl_rng_uniform(r.get());
            row("G" + std::to_string(g) + "P" + std::to_string(p), [&](int b) {
                if (b / per == g && gsl_rng_uniform(r.get()) < 0.9)
                    return std::max(1, static_cast<int>(level + gsl_ran_gaussian(r.get(), 0.3 * level)));
                return gsl_rng_uniform(r.get()) < 0.03 ? 1 + static_cast<int>(gsl_rng_uniform_int(r.get(), 3)) : 0;
            });
        }
    for (int p = 0; p < background; p++)
        row("BG" + std::to_string(p), [&](int) {
            return gsl_rng_uniform(r.get()) < 0.1 ? 1 + static_cast<int>(gsl_rng_uniform_int(r.get(), 4)) : 0;
        });
    if (planted)
        for (int b = 0; b < nbait; b++) planted->push_back(b / per);
    return t;
}

std::string settings(int nburn, int niter, const std::string& extra = "")
{
    return paramText({{"np", "10"}, {"nb", "8"}, {"nburn", std::to_string(nburn)}, {"niter", std::to_string(niter)}}) +
           extra;
}

RunResult chains(const std::vector<std::string>& args, const fs::path& cwd, const std::map<std::string, std::string>& env = {})
{
    return runProgram(args, cwd, env, LAYERGROUP_CHAINS_BIN);
}

// A folder with a count table and a parameter file.
struct Fixture {
    TempDir dir;
    Fixture(const std::string& table, const std::string& params)
    {
        spit(dir / "counts.tsv", table);
        spit(dir / "params.txt", params);
    }
    fs::path operator/(const std::string& name) const { return dir / name; }
};

// How often a piece of text occurs.
size_t count(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
    return n;
}

// The bait clusters of the best state in a Clusters file.
Partition bestOf(const fs::path& clusters)
{
    const std::vector<std::string> f = fields(lines(slurp(clusters)).at(1));
    Partition z;
    for (size_t i = 1; i < f.size(); i++) z.push_back(std::stoi(f[i]));
    return z;
}

}  // namespace


// ---------------------------------------------------------------------------
// Each chain is a run of layergroup
// ---------------------------------------------------------------------------

TEST(ChainFolders, EqualRunsOfTheProgramForEachGenerator)
{
    // 100 burn-in sweeps and 110 sampling sweeps, so that the logs hold the
    // reports of the 100th sweep of both phases; an unknown key warns.
    const std::vector<std::map<std::string, std::string>> envs{{}, {{"GSL_RNG_TYPE", "taus2"}}};
    for (const auto& env : envs) {
        SCOPED_TRACE(env.empty() ? "GSL_RNG_TYPE unset" : "GSL_RNG_TYPE=taus2");
        Fixture fx(plantedTable(2, 2, 8, 10, 3), settings(100, 110, "colour blue\n"));
        const std::string counts = (fx / "counts.tsv").string(), params = (fx / "params.txt").string();
        RunResult r = chains({"--chains", "3", "--jobs", "2", "--seed", "5", counts, params}, fx.dir.path(), env);
        ASSERT_EQ(r.status, 0) << r.err;
        for (int k = 1; k <= 3; k++) {
            SCOPED_TRACE("chain " + std::to_string(k));
            const fs::path ref = fx / ("ref-" + std::to_string(k)), got = fx / ("chains/chain-" + std::to_string(k));
            fs::create_directory(ref);
            auto e = env;
            e["GSL_RNG_SEED"] = std::to_string(4 + k);
            RunResult single = runProgram({counts, params}, ref, e);
            ASSERT_EQ(single.status, 0) << single.err;
            std::map<std::string, std::string> mine = snapshot(got);
            EXPECT_EQ(mine["log"], single.err);
            EXPECT_THAT(single.err, ::testing::HasSubstr("unknown key 'colour' skipped"));
            EXPECT_EQ(count(r.err, "unknown key 'colour' skipped"), 1u);  // and once on the terminal
            EXPECT_EQ(mine[kRunParametersName], slurp(fx / "params.txt"));
            for (const char* extra : {"log", "baits.tsv", kRecordName, kPairSumsName, kRunParametersName})
                EXPECT_EQ(mine.erase(extra), 1u) << extra;
            EXPECT_EQ(mine, snapshot(ref));
            // When and by which command line the chain ran.
            const std::vector<std::string> ran = lines(slurp(got / kRunCommandName));
            ASSERT_EQ(ran.size(), 2u);
            EXPECT_THAT(ran[0], ::testing::MatchesRegex("started\t20[0-9-]+T[0-9:.]+Z\tlayergroup-chains --chains 3 "
                                                        "--jobs 2 --seed 5 .*/counts.tsv .*/params.txt"));
            EXPECT_THAT(ran[1], ::testing::MatchesRegex("finished\t20[0-9-]+T[0-9:.]+Z"));

            // baits.tsv: a line per sampling sweep, with as many clusters as the trace says.
            const std::vector<std::string> baits = lines(slurp(got / "baits.tsv"));
            const std::vector<std::string> trace = lines(slurp(got / "MCMCparameters"));
            ASSERT_EQ(baits.size(), 111u);
            EXPECT_EQ(baits[0], "sweep\tB0\tB1\tB2\tB3");
            for (size_t t = 1; t < baits.size(); t++) {
                std::vector<std::string> f = fields(baits[t]);
                EXPECT_EQ(f[0], std::to_string(t));
                Partition z;
                for (size_t b = 1; b < f.size(); b++) z.push_back(std::stoi(f[b]));
                EXPECT_EQ(std::to_string(nclust(z.data(), 4)), fields(trace[t - 1])[2]) << "sweep " << t;
            }
        }
    }
}

TEST(ChainFolders, ThreadsAndSingleChainRunsChangeNoByte)
{
    Fixture fx(plantedTable(3, 2, 10, 10, 4), settings(30, 40));
    RunResult one = chains({"--chains", "4", "--jobs", "1", "--out", "one", "counts.tsv", "params.txt"}, fx.dir.path());
    RunResult four = chains({"--chains", "4", "--jobs", "4", "--out", "four", "counts.tsv", "params.txt"}, fx.dir.path());
    RunResult only = chains({"--only", "3", "--out", "only", "counts.tsv", "params.txt"}, fx.dir.path());
    ASSERT_EQ(one.status, 0) << one.err;
    ASSERT_EQ(four.status, 0) << four.err;
    ASSERT_EQ(only.status, 0) << only.err;
    EXPECT_EQ(snapshot(fx / "one"), snapshot(fx / "four"));
    EXPECT_EQ(snapshot(fx / "only/chain-3"), snapshot(fx / "one/chain-3"));
    EXPECT_FALSE(fs::exists(fx / "only/chain-1"));
    EXPECT_FALSE(fs::exists(fx / "only/Clusters"));  // --only does not pool
}

// The cores of --jobs: chains first, then rungs, then the sums within a
// chain, on tables where those pay.
TEST(ChainCores, ChainsThenRungsThenTheSumsOfLargeTables)
{
    struct Case {
        int jobs, chains, rungs, nprey, nIP, fixed;  // the run
        int chainThreads, rungWorkers;               // what it gets
        std::vector<int> sumThreads;
    };
    const Case cases[] = {
        // 4 chains on 15 cores: the 11 left dealt 3, 3, 3, 2 on a table of 6 M counts ...
        {15, 4, 1, 6000, 1000, 0, 4, 0, {4, 4, 4, 3}},
        // ... none just below, on 1 M or on CompPASS (127,170 counts), where they do not pay
        {15, 4, 1, 5999, 1000, 0, 4, 0, {1, 1, 1, 1}},
        {15, 4, 1, 4000, 250, 0, 4, 0, {1, 1, 1, 1}},
        {15, 4, 1, 2355, 54, 0, 4, 0, {1, 1, 1, 1}},
        {15, 8, 1, 6000, 1000, 0, 8, 0, {2, 2, 2, 2, 2, 2, 2, 1}},
        {4, 8, 1, 6000, 1000, 0, 4, 0, {1, 1, 1, 1}},
        {1, 1, 1, 6000, 1000, 0, 1, 0, {1}},
        // one chain on many cores: kMaxSpareSumThreads at most
        {100, 1, 1, 6000, 1000, 0, 1, 0, {8}},
        // tempered: every rung of the chains at once before any sum gets a thread
        {15, 4, 4, 6000, 1000, 0, 4, 11, {1, 1, 1, 1}},
        {16, 4, 4, 6000, 1000, 0, 4, 12, {1, 1, 1, 1}},
        {15, 2, 2, 6000, 1000, 0, 2, 2, {4, 3}},
        {64, 1, 16, 6000, 1000, 0, 1, 15, {4}},
        {1, 3, 4, 6000, 1000, 0, 1, 0, {1}},
        {3, 8, 16, 6000, 1000, 0, 3, 0, {1, 1, 1}},
        // --threads T: usefulThreads(T) for every chain, whatever the cores left
        {15, 4, 1, 2355, 54, 4, 4, 0, {4, 4, 4, 4}},
        {4, 4, 1, 4000, 250, 12, 4, 0, {12, 12, 12, 12}},
        {15, 4, 1, 800, 60, 8, 4, 0, {1, 1, 1, 1}},
        // no chain left to run (a resume of finished chains), nonsense below 1
        {15, 0, 1, 6000, 1000, 0, 1, 0, {8}},
        {0, 0, 0, 6000, 1000, 0, 1, 0, {1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.jobs) + " cores, " + std::to_string(c.chains) + " chains of " +
                     std::to_string(c.rungs) + " rungs, " + std::to_string(c.nprey) + " x " + std::to_string(c.nIP) +
                     ", --threads " + std::to_string(c.fixed));
        DATA d;
        d.nprey = c.nprey;
        d.nIP = c.nIP;
        const CoreSplit s = splitCores(c.jobs, c.chains, c.rungs, d, c.fixed);
        EXPECT_EQ(s.chainThreads, c.chainThreads);
        EXPECT_EQ(s.rungWorkers, c.rungWorkers);
        EXPECT_EQ(s.sumThreads, c.sumThreads);
        // Never more threads sweeping at once than cores, unless --threads says so.
        EXPECT_LE(s.chainThreads + s.rungWorkers, std::max(1, c.jobs));
        if (c.fixed == 0) {
            long sweeping = 0;
            for (int t : s.sumThreads) sweeping += static_cast<long>(t) * std::max(1, c.rungs);
            EXPECT_LE(sweeping, std::max<long>(std::max(1, c.jobs), static_cast<long>(s.chainThreads) * std::max(1, c.rungs)));
        }
    }
}

// The same bytes on 1, 2 and many cores, for every sampler: chains at once,
// the rungs of tempered chains on the pool's workers, and (through the kept
// --threads: --jobs gives them only from 6 M counts, ChainCores above) the
// sums within each chain and each rung on threads of their own, on a table
// just large enough for them (2,400 preys x 40 IPs, 96,000 counts).
namespace {
void expectTheSameBytesOnAnyNumberOfCores(const std::vector<std::string>& sampler)
{
    Fixture fx(plantedTable(5, 4, 20, 2300, 6), settings(2, 3));
    const std::string name = sampler.empty() ? "plain" : sampler[0].substr(2);
    std::map<std::string, std::string> first;
    const std::vector<std::vector<std::string>> runs{
        {"--jobs", "1"}, {"--jobs", "2"}, {"--jobs", "8"}, {"--jobs", "8", "--threads", "4"}};
    for (const std::vector<std::string>& cores : runs) {
        const std::string out = name + "-" + cores[1] + (cores.size() > 2 ? "-" + cores[3] : "");
        SCOPED_TRACE(out);
        std::vector<std::string> args{"--chains", "2", "--out", out, "counts.tsv", "params.txt"};
        args.insert(args.begin(), cores.begin(), cores.end());
        args.insert(args.begin(), sampler.begin(), sampler.end());
        RunResult r = chains(args, fx.dir.path());
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err.find("--threads is kept for this release only") != std::string::npos, cores.size() > 2);
        const auto files = snapshot(fx / out);
        if (first.empty())
            first = files;
        else
            EXPECT_THAT(differingFiles(files, first), ::testing::IsEmpty());
    }
    // One chain alone on 4 cores, all of them its own.
    std::vector<std::string> alone{"--only", "2", "--jobs", "4", "--out", name + "-alone", "counts.tsv", "params.txt"};
    alone.insert(alone.begin(), sampler.begin(), sampler.end());
    ASSERT_EQ(chains(alone, fx.dir.path()).status, 0);
    EXPECT_EQ(snapshot(fx / (name + "-alone") / "chain-2"), snapshot(fx / (name + "-1") / "chain-2"));
}
}  // namespace

TEST(ChainCores, AnyNumberOfCoresChangesNoByteOfOrdinaryChains) { expectTheSameBytesOnAnyNumberOfCores({}); }
TEST(ChainCores, AnyNumberOfCoresChangesNoByteOfMixingChains) { expectTheSameBytesOnAnyNumberOfCores({"--mixing"}); }
TEST(ChainCores, AnyNumberOfCoresChangesNoByteOfTemperedChains)
{
    expectTheSameBytesOnAnyNumberOfCores({"--tempering", "--rungs", "2"});
}

TEST(ChainGenerator, EqualsTheEnvironmentSetUp)
{
    for (const char* type : {"mt19937", "taus2", "ranlxd2", "gfsr4"})
        for (unsigned long seed : {0UL, 1UL, 977UL, kMaxSeed}) {
            SCOPED_TRACE(std::string(type) + " seed " + std::to_string(seed));
            ::setenv("GSL_RNG_TYPE", type, 1);
            ::setenv("GSL_RNG_SEED", std::to_string(seed).c_str(), 1);
            TempDir tmp;
            const std::string errPath = (tmp / "err").string();
            std::fflush(stderr);
            const int saved = ::dup(2), fd = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            ::dup2(fd, 2);
            gsl_rng_env_setup();
            std::fflush(stderr);
            ::dup2(saved, 2);
            ::close(fd);
            ::close(saved);
            Rng env(gsl_rng_alloc(gsl_rng_default));
            const Generator gen = generatorFromEnv();
            Rng mine(chainRng(gen, seed));
            EXPECT_EQ(generatorBanner(gen, seed), slurp(errPath));
            EXPECT_STREQ(gen.type->name, type);
            EXPECT_TRUE(sameStream(env.get(), mine.get(), 50));
        }
    ::setenv("GSL_RNG_TYPE", "nonesuch", 1);
    EXPECT_THAT(failureOf([] { generatorFromEnv(); }), ::testing::HasSubstr("GSL_RNG_TYPE=nonesuch is not a generator type"));
    ::unsetenv("GSL_RNG_TYPE");
    ::unsetenv("GSL_RNG_SEED");
    const Generator plain = generatorFromEnv();
    EXPECT_EQ(plain.type, gsl_rng_mt19937);
    EXPECT_EQ(generatorBanner(plain, 7), "GSL_RNG_SEED=7\n");
}

TEST(ChainRecord, ReadsBackEveryBitAndRefusesACutRecord)
{
    ChainRecord rec;
    rec.version = "9.9";
    rec.chain = 4;
    rec.seed = 4294967295UL;
    rec.generator = "taus2";
    rec.tableSha = std::string(64, 'a');
    rec.settingsSha = std::string(64, 'b');
    rec.nburn = 3, rec.niter = 5, rec.sweeps = 8, rec.nbait = 3, rec.nprey = 2, rec.np = 4, rec.nb = 2;
    rec.baitsSha = "c", rec.traceSha = "d";
    Rng r = makeRng(2);
    for (int s = 0; s < 3; s++) {
        OPT o;
        o.z = {s % 2, 1, 0};
        o.y.resize(2, 2);
        o.phi.resize(2, 4);
        for (int& y : o.y.v) y = static_cast<int>(gsl_rng_uniform_int(r.get(), 4));
        for (size_t e = 0; e < o.phi.v.size(); e++) o.phi.v[e] = e % 3 ? gsl_rng_uniform(r.get()) * 1e3 : 0.1 + s;
        rec.states.push_back(o);
    }
    rec.logPost = {-1.0 / 3, -std::numeric_limits<double>::infinity(), std::nan("")};
    const std::string text = recordText(rec);
    const ChainRecord back = parseRecord(text, "record");
    EXPECT_EQ(recordText(back), text);
    ASSERT_EQ(back.states.size(), 3u);
    EXPECT_EQ(back.logPost[0], -1.0 / 3);
    for (int s = 0; s < 3; s++) {
        EXPECT_EQ(back.states[s].z, rec.states[s].z);
        EXPECT_EQ(back.states[s].y.v, rec.states[s].y.v);
        EXPECT_EQ(back.states[s].phi.v, rec.states[s].phi.v);
    }
    const std::string cut = text.substr(0, text.size() - 4);
    EXPECT_THAT(failureOf([&] { parseRecord(cut, "chain-4/record"); }),
                ::testing::HasSubstr("the record ends before 'end'"));
    std::string bad = text;
    bad.replace(bad.find("z\t0"), 3, "z\t7");
    EXPECT_THAT(failureOf([&] { parseRecord(bad, "record"); }), ::testing::HasSubstr("'7' is not a whole number from 0 to 1"));

    // A --mixing chain's counts read back; records written before exchanges
    // and bait moves, label swaps and prey relabels, or entry draws were
    // counted still read, with none of them.
    rec.sampler = "mixing";
    MixingStats st;
    st.warmSweeps = 3;
    st.splitTried = 2, st.splitAccepted = 1, st.reallocTried = 9, st.reallocAccepted = 4;
    st.exchangeTried = 7, st.exchangeAccepted = 2, st.baitTried = 5, st.baitAccepted = 5;
    st.swapTried = 19, st.swapAccepted = 11, st.preyTried = 40, st.preyAccepted = 3;
    st.preySplitTried = 8, st.preySplitAccepted = 1, st.preyMergeTried = 6;
    st.entryTried = 30, st.entryMoved = 12;
    rec.counters = mixingCounters(st);
    const std::string mixed = recordText(rec);
    const ChainRecord mback = parseRecord(mixed, "record");
    EXPECT_EQ(recordText(mback), mixed);
    EXPECT_EQ(mixingStatsOf(mback.counters).baitAccepted, 5);
    EXPECT_EQ(mixingStatsOf(mback.counters).swapAccepted, 11);
    EXPECT_EQ(mixingStatsOf(mback.counters).preyTried, 40);
    EXPECT_EQ(mixingStatsOf(mback.counters).entryMoved, 12);
    const std::vector<std::vector<const char*>> dropped = {
        {"entry_draws\t30\t12\n"},
        {"label_swaps\t19\t11\n", "prey_relabels\t40\t3\n", "prey_splits\t8\t1\n", "prey_merges\t6\t0\n",
         "entry_draws\t30\t12\n"},
        {"exchanges\t7\t2\n", "bait_moves\t5\t5\n", "label_swaps\t19\t11\n", "prey_relabels\t40\t3\n",
         "prey_splits\t8\t1\n", "prey_merges\t6\t0\n", "entry_draws\t30\t12\n"}};
    for (const auto& tags : dropped) {
        std::string older = mixed;
        for (const char* tag : tags) {
            const size_t at = older.find(tag);
            ASSERT_NE(at, std::string::npos) << tag;
            older.erase(at, std::string(tag).size());
        }
        const MixingStats oback = mixingStatsOf(parseRecord(older, "record").counters);
        EXPECT_EQ(oback.reallocAccepted, 4);
        EXPECT_EQ(oback.exchangeTried, tags.size() < 7 ? 7 : 0);
        EXPECT_EQ(oback.baitTried, tags.size() < 7 ? 5 : 0);
        EXPECT_EQ(oback.preyMergeTried, tags.size() == 1 ? 6 : 0);
        EXPECT_EQ(oback.swapTried, tags.size() == 1 ? 19 : 0);
        EXPECT_EQ(oback.preyAccepted, tags.size() == 1 ? 3 : 0);
        EXPECT_EQ(oback.entryTried, 0);
    }
    std::string overcounted = mixed;
    const std::string five = "bait_moves\t5\t5";
    overcounted.replace(overcounted.find(five), five.size(), "bait_moves\t5\t6");
    EXPECT_THAT(failureOf([&] { parseRecord(overcounted, "record"); }), ::testing::HasSubstr("'6'"));
}

// ---------------------------------------------------------------------------
// Pooling
// ---------------------------------------------------------------------------

TEST(Pool, PlantedGroupsFoundByThePooledBestWhereSingleChainsMissThem)
{
    // Table seed 7: of 8 chains, one finds the planted grouping.
    std::vector<int> planted;
    Fixture fx(plantedTable(4, 3, 20, 60, 7, &planted), settings(100, 100));
    RunResult r = chains({"--chains", "8", "counts.tsv", "params.txt"}, fx.dir.path());
    ASSERT_EQ(r.status, 0) << r.err;
    int found = 0;
    double best = -std::numeric_limits<double>::infinity();
    const std::vector<std::string> table = lines(slurp(fx / "chains/chains.tsv"));
    ASSERT_EQ(table.size(), 9u);
    for (int k = 1; k <= 8; k++) {
        const fs::path c = fx / ("chains/chain-" + std::to_string(k) + "/Clusters");
        found += adjustedRand(bestOf(c), planted) == 1.0;
        best = std::max(best, std::stod(fields(lines(slurp(c))[1])[0]));
        const std::vector<std::string> f = fields(table[k]);
        EXPECT_EQ(f[0], std::to_string(k));
        EXPECT_EQ(f[1], std::to_string(k));  // seed 1 + k - 1
        EXPECT_EQ(f[3], fields(lines(slurp(c))[1])[0]);
        char ari[32];
        std::snprintf(ari, sizeof ari, "%.4f", adjustedRand(bestOf(c), bestOf(fx / "chains/Clusters")));
        EXPECT_EQ(f[5], ari);
    }
    EXPECT_LE(found, 2);
    EXPECT_EQ(adjustedRand(bestOf(fx / "chains/Clusters"), planted), 1.0);
    EXPECT_EQ(std::stod(fields(lines(slurp(fx / "chains/Clusters"))[1])[0]), best);
    EXPECT_THAT(slurp(fx / "chains/convergence.tsv"), ::testing::EndsWith("\tdisagree\n"));
    EXPECT_THAT(r.err, ::testing::HasSubstr("warning: the chains disagree"));
    EXPECT_THAT(r.err, ::testing::HasSubstr("Run more chains"));
}

TEST(Pool, PoolingAloneRepeatsTheRun)
{
    Fixture fx(plantedTable(3, 2, 10, 15, 5), settings(40, 60));
    RunResult r = chains({"--chains", "3", "counts.tsv", "params.txt"}, fx.dir.path());
    ASSERT_EQ(r.status, 0) << r.err;
    std::map<std::string, std::string> pooled = snapshot(fx / "chains");
    const std::vector<std::string> names{"Clusters", "LayerGroups", "LayerMu", "LayerSigma2", "MCMCparameters",
                                         "bait_lists", "chains.tsv", "cocluster.tsv", "consensus.tsv", "convergence.tsv"};
    for (const std::string& n : names) {
        ASSERT_EQ(pooled.count(n), 1u) << n;
        fs::remove(fx / ("chains/" + n));
    }
    fs::remove_all(fx / "chains/OPTclusters");
    RunResult again = chains({"--pool", "counts.tsv", "params.txt"}, fx.dir.path());
    ASSERT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(snapshot(fx / "chains"), pooled);

    // The pooled states are the best of all chains, best first.
    std::vector<double> all;
    for (int k = 1; k <= 3; k++) {
        const std::vector<std::string> l = lines(pooled["chain-" + std::to_string(k) + "/Clusters"]);
        for (size_t i = 1; i < l.size(); i++) all.push_back(std::stod(fields(l[i])[0]));
    }
    std::sort(all.rbegin(), all.rend());
    const std::vector<std::string> top = lines(pooled["Clusters"]);
    ASSERT_EQ(top.size(), 11u);
    for (int j = 0; j < 10; j++) EXPECT_EQ(std::stod(fields(top[j + 1])[0]), all[j]) << "state " << j + 1;

    // The co-clustering is that of every sampled sweep of every chain.
    std::vector<Partition> draws;
    for (int k = 1; k <= 3; k++) {
        const std::vector<std::string> l = lines(pooled["chain-" + std::to_string(k) + "/baits.tsv"]);
        for (size_t t = 1; t < l.size(); t++) {
            Partition z;
            for (const std::string& f : fields(l[t])) z.push_back(std::stoi(f));
            z.erase(z.begin());
            draws.push_back(z);
        }
    }
    ASSERT_EQ(draws.size(), 180u);
    const std::vector<double> psm = coclustering(draws, 6);
    const std::vector<std::string> co = lines(pooled["cocluster.tsv"]);
    ASSERT_EQ(co.size(), 7u);
    for (int i = 0; i < 6; i++)
        for (int j = 0; j < 6; j++) {
            char want[32];
            std::snprintf(want, sizeof want, "%.4f", psm[i * 6 + j]);
            EXPECT_EQ(fields(co[i + 1])[j + 1], want);
        }
    EXPECT_EQ(lines(pooled["consensus.tsv"]).size(), 7u);

}

TEST(Report, ChainsFolderGetsItsSectionAndASingleRunSaysItIsOneChain)
{
    Fixture fx(plantedTable(3, 2, 10, 15, 5), settings(40, 60));
    ASSERT_EQ(chains({"--chains", "3", "counts.tsv", "params.txt"}, fx.dir.path()).status, 0);
    auto report = [&](const fs::path& run, const fs::path& out) {
        return runProgram({"--run", run.string(), "--out", out.string(), (fx / "counts.tsv").string()}, fx.dir.path(), {},
                          LAYERGROUP_REPORT_BIN);
    };
    RunResult rep = report(fx / "chains", fx / "report");
    ASSERT_EQ(rep.status, 0) << rep.err;
    const std::string page = slurp(fx / "report/report.html");
    EXPECT_THAT(page, ::testing::HasSubstr("<section id=\"chains\">"));
    EXPECT_EQ(count(page, "<polyline class=\"chain\""), 3u);       // a trace per chain
    EXPECT_EQ(count(page, "<rect class=\"co\""), 36u);             // 6 x 6 baits
    EXPECT_THAT(page, ::testing::HasSubstr("how far the chains agree is under Chains"));
    // The settings from the folder's copy of the parameter file, the run time from the chains' own.
    EXPECT_THAT(page, ::testing::HasSubstr("3 chains of 40 burn-in and 60 sampling sweeps drew their random numbers from "
                                           "GSL&#39;s mt19937 generator with seeds 1 to 3."));
    EXPECT_THAT(page, ::testing::HasSubstr("the copy of the parameter file the chains ran with, kept in the run folder"));
    EXPECT_THAT(page, ::testing::HasSubstr("<code>layergroup-chains --chains 3 counts.tsv params.txt</code>"));
    EXPECT_THAT(page, ::testing::HasSubstr("from the first start of a chain to the last finish"));
    const bool agree = slurp(fx / "chains/convergence.tsv").find("\tagree\n") != std::string::npos;
    EXPECT_THAT(page, ::testing::HasSubstr(agree ? "The chains agree." : "The chains disagree."));
    // The heat map's rows follow the consensus clusters.
    std::vector<std::pair<int, std::string>> byCluster;
    const std::vector<std::string> cons = lines(slurp(fx / "chains/consensus.tsv"));
    for (size_t i = 1; i < cons.size(); i++) byCluster.push_back({std::stoi(fields(cons[i])[1]), fields(cons[i])[0]});
    std::stable_sort(byCluster.begin(), byCluster.end(), [](auto& a, auto& b) { return a.first < b.first; });
    size_t at = page.find("<svg id=\"cocluster\"");
    for (const auto& bc : byCluster) {
        const size_t next = page.find("text-anchor=\"end\">" + bc.second + "</text>", at);
        ASSERT_NE(next, std::string::npos) << bc.second;
        at = next;
    }

    // The bait network: every pair that ever shared a cluster, with the
    // co-clustering of cocluster.tsv and the consensus verdict on the pair.
    const std::vector<std::string> co = lines(slurp(fx / "chains/cocluster.tsv"));
    std::map<std::string, int> clusterOf;
    for (size_t i = 1; i < cons.size(); i++) clusterOf[fields(cons[i])[0]] = std::stoi(fields(cons[i])[1]);
    const std::vector<std::string> head = fields(co[0]);
    std::vector<std::string> want = {"bait_a\tbait_b\tcocluster\tsame_consensus_cluster"};
    for (size_t a = 1; a < co.size(); a++)
        for (size_t b = a + 1; b < head.size(); b++) {
            const double p = std::stod(fields(co[a])[b]);
            if (p <= 0) continue;
            char buf[32];
            std::snprintf(buf, sizeof buf, "%.4f", p);
            want.push_back(head[a] + "\t" + head[b] + "\t" + buf + "\t" +
                           (clusterOf[head[a]] == clusterOf[head[b]] ? "TRUE" : "FALSE"));
        }
    EXPECT_EQ(lines(slurp(fx / "report/network_bait_edges.tsv")), want);

    // The answer first: the consensus clusters, their baits and most certain
    // preys; then their heat maps, "How to read this" beside the first; the
    // chains; the methods note last.
    size_t last = 0;
    for (const char* id : {"<section id=\"answer\">", "<figure class=\"heatmap\" id=\"heatmap-1\"",
                           "<aside class=\"howto\" id=\"notes\">", "<section id=\"summary\">", "<section id=\"chains\">",
                           "<section id=\"methods\">"}) {
        const size_t at = page.find(id);
        ASSERT_NE(at, std::string::npos) << id;
        EXPECT_GT(at, last) << id;
        last = at;
    }
    EXPECT_EQ(page.find("The chains did not mix") != std::string::npos, !agree);
    std::map<int, std::vector<std::string>> ranked;   // complexes.tsv: each cluster's preys, most certain first
    std::map<int, std::vector<double>> marks;
    for (const std::string& l : lines(slurp(fx / "chains/complexes.tsv"))) {
        const std::vector<std::string> f = fields(l);
        if (f[0] == "bait_cluster") continue;
        ranked[std::stoi(f[0])].push_back(f[2]);
        marks[std::stoi(f[0])].push_back(std::stod(f[3]));
    }
    for (const auto& [k, preys] : ranked) {
        SCOPED_TRACE("consensus cluster " + std::to_string(k));
        const std::string fig = page.substr(page.find("<figure class=\"heatmap\" id=\"heatmap-" + std::to_string(k) + "\""));
        const std::string one = fig.substr(0, fig.find("</figure>"));
        for (const auto& bc : byCluster)
            EXPECT_EQ(one.find(">" + bc.second + "<title>") != std::string::npos, bc.first == k) << bc.second;
        std::vector<std::string> rows;
        std::vector<double> shown;
        const std::string row = "<g class=\"row\" data-prey=\"";
        for (size_t at = one.find(row); at != std::string::npos; at = one.find(row, at + 1)) {
            const size_t from = at + row.size();
            rows.push_back(one.substr(from, one.find('"', from) - from));
            shown.push_back(std::stod(one.substr(one.find("data-mark=\"", at) + 11)));
        }
        const size_t n = std::min<size_t>(25, preys.size());
        EXPECT_EQ(rows, std::vector<std::string>(preys.begin(), preys.begin() + n));
        ASSERT_EQ(shown.size(), n);
        for (size_t j = 0; j < n; j++) EXPECT_NEAR(shown[j], marks[k][j], 0.0005 + 1e-9) << rows[j];
    }
    // The network: the pairs of pairs.tsv of P(enriched) 0.9 or more but a bait's own.
    std::vector<std::string> strong, every;
    for (const std::string& l : lines(slurp(fx / "chains/pairs.tsv"))) {
        const std::vector<std::string> f = fields(l);
        if (f[0] == "bait" || f[0] == f[1]) continue;
        const std::string edge = f[0] + "\t" + f[1] + "\t" + f[3] + "\t" + f[4] + "\t" + f[5] + "\t" + f[6] + "\t" + f[2];
        every.push_back(edge);
        if (std::stod(f[3]) >= 0.9) strong.push_back(edge);
    }
    const std::vector<std::string> edges = lines(slurp(fx / "report/network_edges.tsv"));
    ASSERT_FALSE(edges.empty());
    EXPECT_EQ(edges[0], "bait\tprey\tp_enriched\tlevel_mean\tlevel_sd\ttotal\tbait_cluster");
    EXPECT_EQ(std::vector<std::string>(edges.begin() + 1, edges.end()), strong);
    EXPECT_GT(strong.size(), 0u);
    RunResult all = runProgram({"--run", (fx / "chains").string(), "--min-p", "0", "--out", (fx / "report-all").string(),
                                (fx / "counts.tsv").string()},
                               fx.dir.path(), {}, LAYERGROUP_REPORT_BIN);
    ASSERT_EQ(all.status, 0) << all.err;
    const std::vector<std::string> allEdges = lines(slurp(fx / "report-all/network_edges.tsv"));
    EXPECT_EQ(std::vector<std::string>(allEdges.begin() + 1, allEdges.end()), every);

    // A single chain's report says that it speaks of one chain.
    RunResult one = report(fx / "chains/chain-1", fx / "report-1");
    ASSERT_EQ(one.status, 0) << one.err;
    const std::string single = slurp(fx / "report-1/report.html");
    EXPECT_THAT(single, ::testing::HasSubstr("they are states of one chain"));
    EXPECT_THAT(single, ::testing::HasSubstr("One chain of 40 burn-in and 60 sampling sweeps drew its random numbers from "
                                             "GSL&#39;s mt19937 generator with seed 1."));
    EXPECT_EQ(single.find("id=\"chains\""), std::string::npos);
    EXPECT_FALSE(fs::exists(fx / "report-1/network_bait_edges.tsv"));

    // A damaged chains folder stops the report before it writes anything.
    spit(fx / "chains/cocluster.tsv", "bait\tB0\nB0\t1\n");
    RunResult bad = report(fx / "chains", fx / "report-bad");
    EXPECT_EQ(bad.status, 1);
    EXPECT_THAT(bad.err, ::testing::HasSubstr("cocluster.tsv is not the file " + (fx / "chains/pool-record").string() +
                                              " vouches for (its SHA-256 differs)"));
    EXPECT_FALSE(fs::exists(fx / "report-bad/report.html"));
}

TEST(Pool, ChainsWhoseBestStatesDifferAreSaidSoWithTheLeadOfTheBestGrouping)
{
    // Short ordinary chains end in groupings of their own: pooling, convergence.tsv
    // and the report say how many, whose grouping leads and by how much.
    Fixture fx(plantedTable(3, 3, 6, 6, 4), settings(2, 6));
    RunResult r = chains({"--chains", "5", "counts.tsv", "params.txt"}, fx.dir.path());
    ASSERT_EQ(r.status, 0) << r.err;
    // The chains' best groupings and log posteriors, as chains.tsv and the Clusters files give them.
    std::map<std::string, std::pair<double, std::vector<int>>> by;  // grouping -> best log posterior, chains
    const std::vector<std::string> rows = lines(slurp(fx / "chains/chains.tsv"));
    for (size_t i = 1; i < rows.size(); i++) {
        const std::vector<std::string> f = fields(rows[i]);
        const Partition z = canonical(bestOf(fx / ("chains/chain-" + f[0]) / "Clusters"));
        const std::string key(z.begin(), z.end());
        auto it = by.emplace(key, std::make_pair(-INFINITY, std::vector<int>{})).first;
        it->second.first = std::max(it->second.first, std::stod(f[3]));
        it->second.second.push_back(std::stoi(f[0]));
    }
    std::vector<std::pair<double, std::vector<int>>> ranked;
    for (const auto& kv : by) ranked.push_back(kv.second);
    std::sort(ranked.begin(), ranked.end(), [](auto& a, auto& b) { return a.first > b.first; });
    ASSERT_GT(ranked.size(), 1u) << "the chains agree: no lead to say";
    const std::vector<std::string> conv = lines(slurp(fx / "chains/convergence.tsv"));
    ASSERT_EQ(conv.size(), 2u);
    const std::vector<std::string> names = fields(conv[0]), values = fields(conv[1]);
    auto column = [&](const std::string& name) {
        const auto at = std::find(names.begin(), names.end(), name);
        return at == names.end() || values.size() != names.size() ? std::string() : values[at - names.begin()];
    };
    EXPECT_EQ(column("distinct_best_groupings"), std::to_string(ranked.size()));
    const double lead = ranked[0].first - ranked[1].first;
    ASSERT_FALSE(column("best_grouping_lead").empty());
    EXPECT_NEAR(std::stod(column("best_grouping_lead")), lead, 0.011);
    std::string who = ranked[0].second.size() == 1 ? "chain " : "chains ";
    for (size_t i = 0; i < ranked[0].second.size(); i++)
        who += (i == 0 ? "" : i + 1 == ranked[0].second.size() ? " and " : ", ") + std::to_string(ranked[0].second[i]);
    std::string said = r.err;
    std::replace(said.begin(), said.end(), '\n', ' ');
    while (said.find("   ") != std::string::npos) said.replace(said.find("   "), 3, " ");
    EXPECT_THAT(said, ::testing::HasSubstr("The chains' best states group the baits in " + std::to_string(ranked.size()) +
                                           " different ways. The grouping of " + who + " has the highest log posterior"));
    RunResult rep = runProgram({"--run", (fx / "chains").string(), "--out", (fx / "report").string(),
                                (fx / "counts.tsv").string()},
                               fx.dir.path(), {}, LAYERGROUP_REPORT_BIN);
    ASSERT_EQ(rep.status, 0) << rep.err;
    const std::string page = slurp(fx / "report/report.html");
    EXPECT_THAT(page, ::testing::HasSubstr("group the baits in " + std::to_string(ranked.size()) + " different ways.</b>"));
    EXPECT_THAT(page, ::testing::HasSubstr("<td>ordinary</td></tr>"));
}

// Every table of a chains folder and of its report as R's read.delim and
// pandas' read_csv read it: each column of one kind, every number a number,
// and the sum of every numeric column that of the file's own numbers.
TEST(Report, EveryTableOfAChainsFolderLoadsInRAndPandasWithNumbersAsNumbers)
{
    const bool haveR = ::access("/usr/bin/Rscript", X_OK) == 0;
    const bool havePandas = std::system("/usr/bin/python3 -c 'import pandas' >/dev/null 2>&1") == 0;
    if (!haveR && !havePandas)
        GTEST_SKIP() << "neither R nor pandas is installed (bash scripts/deps.sh --exports installs them)";
    Fixture fx(plantedTable(3, 2, 10, 15, 5), settings(40, 60));
    ASSERT_EQ(chains({"--chains", "3", "counts.tsv", "params.txt"}, fx.dir.path()).status, 0);
    ASSERT_EQ(runProgram({"--run", "chains", "--out", "rep", "counts.tsv"}, fx.dir.path(), {}, LAYERGROUP_REPORT_BIN).status, 0);
    // Per file one line: rows, then per column its kind and, for a number, its sum.
    spit(fx / "load.R",
         "for (f in commandArgs(trailingOnly = TRUE)) {\n"
         "  x <- read.delim(f, check.names = FALSE, stringsAsFactors = FALSE)\n"
         "  out <- nrow(x)\n"
         "  for (c in x) out <- c(out, if (is.logical(c) && !all(is.na(c))) \"logical\" else if (is.numeric(c) || all(is.na(c)))\n"
         "    sprintf(\"number:%.6f\", sum(as.numeric(c), na.rm = TRUE)) else \"text\")\n"
         "  cat(out, sep = \"\\t\"); cat(\"\\n\")\n"
         "}\n");
    spit(fx / "load.py",
         "import sys, pandas\n"
         "for f in sys.argv[1:]:\n"
         "    x = pandas.read_csv(f, sep='\\t')\n"
         "    out = [str(len(x))]\n"
         "    for c in x.columns:\n"
         "        col = x[c]\n"
         "        if col.dtype == bool: out.append('logical')\n"
         "        elif pandas.api.types.is_numeric_dtype(col): out.append('number:%.6f' % col.sum())\n"
         "        else: out.append('text')\n"
         "    print('\\t'.join(out))\n");
    const std::vector<std::pair<std::string, std::string>> files{
        {"chains/pairs.tsv", "text text number number number number number number number number"},
        {"chains/complexes.tsv", "number text text number number number number"},
        {"chains/convergence.tsv", "number number number number number number number number number number text"},
        {"chains/chains.tsv", "number number text number number number number text"},
        {"chains/consensus.tsv", "text number number"},
        {"rep/network_edges.tsv", "text text number number number number number"},
        {"rep/network_nodes.tsv", "text text number number number"},
        {"rep/best_clustering.tsv", "text number text number number number number number logical number number"},
    };
    // What the files hold: the kind of each column and the sum of its numbers.
    std::vector<std::vector<double>> sums;
    for (const auto& [file, kinds] : files) {
        const std::vector<std::string> l = lines(slurp(fx / file));
        std::vector<double> sum(fields(l[0]).size(), 0.0);
        for (size_t r = 1; r < l.size(); r++) {
            const std::vector<std::string> f = fields(l[r]);
            for (size_t c = 0; c < f.size(); c++) {
                char* end = nullptr;
                const double x = std::strtod(f[c].c_str(), &end);
                if (!f[c].empty() && *end == '\0' && std::isfinite(x)) sum[c] += x;
            }
        }
        sums.push_back(sum);
    }
    for (const auto& [reader, ok] : {std::pair<std::string, bool>{"/usr/bin/Rscript load.R", haveR},
                                     {"/usr/bin/python3 load.py", havePandas}}) {
        if (!ok) continue;
        SCOPED_TRACE(reader);
        std::string cmd = reader;
        for (const auto& f : files) cmd += " " + f.first;
        const RunResult got = runProgram({"-c", cmd}, fx.dir.path(), {}, "/bin/sh");
        ASSERT_EQ(got.status, 0) << got.err;
        const std::vector<std::string> out = lines(got.out);
        ASSERT_EQ(out.size(), files.size()) << got.out;
        for (size_t t = 0; t < files.size(); t++) {
            SCOPED_TRACE(files[t].first);
            const std::vector<std::string> f = fields(out[t]);
            EXPECT_EQ(f[0], std::to_string(lines(slurp(fx / files[t].first)).size() - 1)) << "rows";
            std::string kinds;
            for (size_t c = 1; c < f.size(); c++) {
                const std::string kind = f[c].substr(0, f[c].find(':'));
                kinds += (c > 1 ? " " : "") + kind;
                if (kind == "number") {
                    EXPECT_NEAR(std::stod(f[c].substr(7)), sums[t][c - 1], 1e-6 * (1 + std::fabs(sums[t][c - 1]))) << "column " << c;
                }
            }
            EXPECT_EQ(kinds, files[t].second);
        }
    }
}

// ---------------------------------------------------------------------------
// Bad input and faults
// ---------------------------------------------------------------------------

TEST(ChainsFaults, BadCommandLinesAndInputsStopBeforeAnythingIsWritten)
{
    struct Case {
        std::vector<std::string> args;           // the command line
        std::string message;                     // what it must say
        std::map<std::string, std::string> env;  // the environment beside it
        Case(std::vector<std::string> a, std::string m, std::map<std::string, std::string> e = {})
            : args(std::move(a)), message(std::move(m)), env(std::move(e)) {}
    };
    const std::vector<Case> cases{
        {{"--chains", "0", "counts.tsv", "params.txt"}, "--chains must be a whole number of at least 1, found '0'"},
        {{"--jobs", "0", "counts.tsv", "params.txt"}, "--jobs must be a whole number of at least 1"},
        {{"--only", "0", "counts.tsv", "params.txt"}, "--only must be a whole number of at least 1"},
        {{"--chains", "-2", "counts.tsv", "params.txt"}, "--chains must be a whole number of at least 1, found '-2'"},
        {{"--seed", "-1", "counts.tsv", "params.txt"}, "--seed must be a whole number from 0 to 4294967295, found '-1'"},
        {{"--seed", "4294967296", "counts.tsv", "params.txt"}, "--seed must be a whole number from 0 to 4294967295"},
        {{"--seed", "4294967295", "--chains", "2", "counts.tsv", "params.txt"}, "the last chain's seed 4294967296 is beyond"},
        {{"--seed", "4294967290", "--only", "7", "counts.tsv", "params.txt"}, "the last chain's seed 4294967296 is beyond"},
        {{"--pool", "--chains", "3", "counts.tsv", "params.txt"}, "--pool takes no --only, --chains or --jobs"},
        {{"--only", "2", "--chains", "3", "counts.tsv", "params.txt"}, "--only runs one chain: it takes no --chains"},
        {{"--pool", "--mixing", "counts.tsv", "params.txt"}, "--pool takes no --mixing"},
        {{"--pool", "--tempering", "counts.tsv", "params.txt"}, "--pool takes no --mixing, --tempering or --rungs"},
        {{"--pool", "--lean", "counts.tsv", "params.txt"}, "--pool takes no --lean: each chain's record says which files it kept"},
        {{"--rungs", "4", "counts.tsv", "params.txt"}, "--rungs is the number of rungs of --tempering: give --tempering too"},
        {{"--mixing", "--tempering", "counts.tsv", "params.txt"}, "--mixing and --tempering exclude each other"},
        {{"--tempering", "--rungs", "0", "counts.tsv", "params.txt"}, "--rungs must be a whole number from 1 to 256, found '0'"},
        {{"--tempering", "--rungs", "257", "counts.tsv", "params.txt"}, "--rungs must be a whole number from 1 to 256"},
        {{"--frobnicate", "counts.tsv", "params.txt"}, "unknown option --frobnicate"},
        {{"counts.tsv"}, "expected COUNTS.tsv and PARAMS.txt, found 1 file name(s)"},
        {{"--chains"}, "--chains needs a value"},
        {{"missing.tsv", "params.txt"}, "cannot open the count table missing.tsv: No such file or directory"},
        {{"bad.tsv", "params.txt"}, "bad.tsv:3: expected 3 tab-separated fields"},
        {{"counts.tsv", "noiter.txt"}, "noiter.txt: niter is 0: pooling needs sampling sweeps"},
        {{"counts.tsv", "params.txt"}, "GSL_RNG_TYPE=nonesuch is not a generator type", {{"GSL_RNG_TYPE", "nonesuch"}}},
        {{"--out", "afile", "counts.tsv", "params.txt"}, "cannot write into afile: it is not a folder"},
    };
    for (const Case& c : cases) {
        Fixture fx("PROT\tA\tB\nP1\t1\t2\nP2\t3\n", settings(2, 3));
        spit(fx / "counts.tsv", plantedTable(2, 2, 5, 5, 1));
        spit(fx / "bad.tsv", "PROT\tA\tB\nP1\t1\t2\nP2\t3\n");
        spit(fx / "noiter.txt", settings(2, 0));
        spit(fx / "afile", "keep");
        const std::vector<std::string> before = entries(fx.dir.path());
        RunResult r = chains(c.args, fx.dir.path(), c.env);
        EXPECT_EQ(r.status, 1) << c.message;
        EXPECT_THAT(r.err, ::testing::HasSubstr("layergroup-chains: " + c.message));
        EXPECT_EQ(entries(fx.dir.path()), before) << c.message;
        EXPECT_EQ(slurp(fx / "afile"), "keep");
    }
    // Every problem of a command line at once.
    TempDir d;
    RunResult all = chains({"--chains", "0", "--jobs", "x"}, d.path());
    EXPECT_THAT(all.err, ::testing::HasSubstr("--chains must be"));
    EXPECT_THAT(all.err, ::testing::HasSubstr("--jobs must be"));
    EXPECT_THAT(all.err, ::testing::HasSubstr("expected COUNTS.tsv"));
}

TEST(ChainsFaults, PoolingRefusesAMixOrAnIncompleteChainAndReplacesNothing)
{
    Fixture fx(plantedTable(2, 2, 6, 6, 2), settings(10, 20));
    spit(fx / "other.tsv", plantedTable(2, 2, 6, 6, 9));
    spit(fx / "other.txt", settings(10, 20, "colour red\n"));
    ASSERT_EQ(chains({"--chains", "3", "--out", "base", "counts.tsv", "params.txt"}, fx.dir.path()).status, 0);
    struct Case {
        const char* what;
        std::function<void(const fs::path&)> spoil;  // spoils chain 2 of a copy of the run
        std::string message;
    };
    auto rerun = [&](std::vector<std::string> args, std::map<std::string, std::string> env = {}) {
        return [&fx, args, env](const fs::path& out) {
            std::vector<std::string> a{"--only", "2", "--force", "--out", out.string()};
            a.insert(a.end(), args.begin(), args.end());
            ASSERT_EQ(chains(a, fx.dir.path(), env).status, 0);
        };
    };
    const std::vector<Case> cases{
        {"other table", rerun({"other.tsv", "params.txt"}), "was made from another count table"},
        {"other settings", rerun({"counts.tsv", "other.txt"}), "was made with other settings"},
        {"other generator", rerun({"counts.tsv", "params.txt"}, {{"GSL_RNG_TYPE", "taus2"}}),
         "was made with generator taus2, but this pooling uses mt19937"},
        {"same seed twice", rerun({"--seed", "0", "counts.tsv", "params.txt"}), "chain 2 and chain 1 both have seed 1"},
        {"killed", [](const fs::path& out) { fs::remove(out / "chain-2/record"); },
         "has no record: it was stopped before it finished"},
        {"cut short", [](const fs::path& out) { fs::resize_file(out / "chain-2/baits.tsv", 100); },
         "baits.tsv or MCMCparameters is missing or was changed after the chain finished"},
        {"folder missing", [](const fs::path& out) { fs::remove_all(out / "chain-2"); }, "is missing: run it again"},
        {"record cut", [](const fs::path& out) { fs::resize_file(out / "chain-2/record", 400); },
         "the record ends before"},
        {"other sampler", rerun({"--mixing", "counts.tsv", "params.txt"}),
         "chains of different samplers cannot be pooled"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path out = fx / (std::string("run-") + c.what);
        fs::copy(fx / "base", out, fs::copy_options::recursive);
        c.spoil(out);
        const std::map<std::string, std::string> before = snapshot(out);
        RunResult r = chains({"--pool", "--out", out.string(), "counts.tsv", "params.txt"}, fx.dir.path());
        EXPECT_EQ(r.status, 1);
        EXPECT_THAT(r.err, ::testing::HasSubstr(c.message));
        EXPECT_THAT(r.err, ::testing::HasSubstr("chain 2"));
        EXPECT_EQ(snapshot(out), before);
    }
}

TEST(Mixing, ChainsWithTheMovesSayWhatTheMovesDidAndRepeatAloneByteForByte)
{
    Fixture fx(plantedTable(3, 3, 6, 6, 4), settings(10, 20));
    ASSERT_EQ(chains({"--chains", "2", "--out", "plain", "counts.tsv", "params.txt"}, fx.dir.path()).status, 0);
    RunResult r = chains({"--chains", "2", "--mixing", "--out", "mixed", "counts.tsv", "params.txt"}, fx.dir.path());
    ASSERT_EQ(r.status, 0) << r.err;
    for (const char* k : {"chain-1", "chain-2"}) {
        SCOPED_TRACE(k);
        const std::vector<std::string> log = lines(slurp(fx / "mixed" / k / "log"));
        ASSERT_FALSE(log.empty());
        EXPECT_THAT(log.back(), ::testing::MatchesRegex(
                                    "mixing: 3 warm-start sweeps; splits accepted [0-9]+ of [0-9]+ \\([0-9.]+%\\), "
                                    "merges accepted [0-9]+ of [0-9]+ \\([0-9.]+%\\), "
                                    "reallocations accepted [0-9]+ of [0-9]+ \\([0-9.]+%\\), "
                                    "exchanges accepted [0-9]+ of [0-9]+ \\([0-9.]+%\\), "
                                    "bait moves accepted [0-9]+ of [0-9]+ \\([0-9.]+%\\), "
                                    "label swaps accepted [0-9]+ of [0-9]+ \\([0-9.]+%\\), "
                                    "prey relabels accepted [0-9]+ of [0-9]+ \\([0-9.]+%\\), "
                                    "prey cluster splits accepted [0-9]+ of [0-9]+ \\([0-9.]+%\\), "
                                    "prey cluster merges accepted [0-9]+ of [0-9]+ \\([0-9.]+%\\), "
                                    "entry draws changed [0-9]+ of [0-9]+ \\([0-9.]+%\\)"));
        EXPECT_THAT(slurp(fx / "mixed" / k / "record"), ::testing::HasSubstr("\nsampler\tmixing\nwarm_sweeps\t3\n"));
        EXPECT_THAT(slurp(fx / "plain" / k / "record"), ::testing::Not(::testing::HasSubstr("sampler")));
        EXPECT_NE(slurp(fx / "mixed" / k / "MCMCparameters"), slurp(fx / "plain" / k / "MCMCparameters"));
    }
    for (const auto& [run, sampler] : {std::pair{"plain", "ordinary"}, std::pair{"mixed", "mixing"}}) {
        const std::vector<std::string> rows = lines(slurp(fx / run / "chains.tsv"));
        EXPECT_EQ(fields(rows.at(0)).back(), "sampler");
        for (size_t i = 1; i < rows.size(); i++) EXPECT_EQ(fields(rows[i]).back(), sampler) << run;
    }
    // Chain 2 alone, then pooled: the same bytes as in the run of both.
    ASSERT_EQ(chains({"--only", "2", "--mixing", "--out", "alone", "counts.tsv", "params.txt"}, fx.dir.path()).status, 0);
    EXPECT_EQ(snapshot(fx / "alone" / "chain-2"), snapshot(fx / "mixed" / "chain-2"));
}

TEST(Tempering, ChainsSayWhatTheRungsDidAndRepeatForAnyNumberOfThreads)
{
    // Two chains of four rungs: the same bytes everywhere whether 1, 3 or 8
    // threads share the rungs, and chain 2 alone (all threads on its rungs).
    Fixture fx(plantedTable(3, 3, 6, 6, 4), settings(20, 30));
    std::map<std::string, std::string> first;
    for (const char* jobs : {"1", "3", "8"}) {
        SCOPED_TRACE(std::string("--jobs ") + jobs);
        const std::string out = std::string("jobs") + jobs;
        RunResult r = chains({"--chains", "2", "--jobs", jobs, "--tempering", "--rungs", "4", "--out", out, "counts.tsv",
                              "params.txt"},
                             fx.dir.path());
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_THAT(r.err, ::testing::HasSubstr("4 rungs a chain, "));
        EXPECT_THAT(r.err, ::testing::HasSubstr(" round trip"));
        const auto files = snapshot(fx / out);
        if (first.empty())
            first = files;
        else
            EXPECT_THAT(differingFiles(files, first), ::testing::IsEmpty());
    }
    for (const char* k : {"chain-1", "chain-2"}) {
        SCOPED_TRACE(k);
        const std::string log = slurp(fx / "jobs1" / k / "log");
        // The tuning rounds end at sweeps 7 and 20; the summary after the moves' line.
        EXPECT_THAT(log, ::testing::HasSubstr("tempering: tuning round 1 of 2 (to sweep 7): barrier "));
        EXPECT_THAT(log, ::testing::HasSubstr("; the ladder and reference grouping of the sampling sweeps\n"));
        const std::vector<std::string> tail = lines(log);
        ASSERT_GE(tail.size(), 2u);
        EXPECT_THAT(tail[tail.size() - 2], ::testing::StartsWith("mixing: 3 warm-start sweeps; splits accepted "));
        EXPECT_THAT(tail.back(), ::testing::MatchesRegex(
                                     "tempering: 4 rungs; ladder 1.0000 [0-9.]+ [0-9.]+ 0.0000; swaps accepted over the "
                                     "sampling sweeps 1-2 [0-9.]+%, 2-3 [0-9.]+%, 3-4 [0-9.]+%; .*; round trips [0-9]+, "
                                     "arrivals at the cold rung from the hottest [0-9]+; communication barrier [0-9.]+ .*"));
        const std::string rec = slurp(fx / "jobs1" / k / "record");
        EXPECT_THAT(rec, ::testing::HasSubstr("\nsampler\ttempered-4\nwarm_sweeps\t3\n"));
        EXPECT_THAT(rec, ::testing::HasSubstr("\nrungs\t4\nswaps\t"));
    }
    const std::vector<std::string> rows = lines(slurp(fx / "jobs1" / "chains.tsv"));
    for (size_t i = 1; i < rows.size(); i++) EXPECT_EQ(fields(rows[i]).back(), "tempered-4");
    RunResult rep = runProgram({"--run", (fx / "jobs1").string(), "--out", (fx / "report").string(),
                                (fx / "counts.tsv").string()},
                               fx.dir.path(), {}, LAYERGROUP_REPORT_BIN);
    ASSERT_EQ(rep.status, 0) << rep.err;
    const std::string page = slurp(fx / "report/report.html");
    EXPECT_THAT(page, ::testing::HasSubstr("<td>tempered-4</td></tr>"));
    EXPECT_THAT(page, ::testing::HasSubstr("with --tempering (parallel tempering of the --mixing moves over 4 rungs)"));
    ASSERT_EQ(chains({"--only", "2", "--tempering", "--rungs", "4", "--out", "alone", "counts.tsv", "params.txt"},
                     fx.dir.path())
                  .status,
              0);
    EXPECT_EQ(snapshot(fx / "alone" / "chain-2"), snapshot(fx / "jobs1" / "chain-2"));
}

TEST(ChainsFaults, AFailingChainLeavesTheOthersFinishedAndIsNamed)
{
    Fixture fx(plantedTable(2, 2, 6, 6, 2), settings(10, 20));
    // Chain 2 cannot write its results: its OPTclusters is a file.
    fs::create_directories(fx / "chains/chain-2");
    spit(fx / "chains/chain-2/OPTclusters", "in the way");
    RunResult r = chains({"--chains", "3", "counts.tsv", "params.txt"}, fx.dir.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.err, ::testing::HasSubstr("chain(s) 2 failed"));
    EXPECT_THAT(r.err, ::testing::HasSubstr("chain 2 (seed 2) FAILED: cannot write into"));
    EXPECT_TRUE(fs::exists(fx / "chains/chain-1/record"));
    EXPECT_TRUE(fs::exists(fx / "chains/chain-3/record"));
    EXPECT_FALSE(fs::exists(fx / "chains/chain-2/record"));
    EXPECT_FALSE(fs::exists(fx / "chains/Clusters"));

    // Its log is what layergroup prints in the same place.
    fs::create_directories(fx / "ref");
    spit(fx / "ref/OPTclusters", "in the way");
    RunResult single = runProgram({(fx / "counts.tsv").string(), (fx / "params.txt").string()}, fx / "ref",
                                  {{"GSL_RNG_SEED", "2"}});
    EXPECT_EQ(single.status, 1);
    std::string log = slurp(fx / "chains/chain-2/log");
    log.erase(log.find("chains/chain-2/"), 15);  // the one difference: where the folder is
    EXPECT_EQ(log, single.err);

    // Mended, the chain runs alone and the pool joins all three.
    fs::remove(fx / "chains/chain-2/OPTclusters");
    ASSERT_EQ(chains({"--only", "2", "counts.tsv", "params.txt"}, fx.dir.path()).status, 0);
    RunResult pooled = chains({"--pool", "counts.tsv", "params.txt"}, fx.dir.path());
    EXPECT_EQ(pooled.status, 0) << pooled.err;
    EXPECT_EQ(lines(slurp(fx / "chains/chains.tsv")).size(), 4u);
}

// ---------------------------------------------------------------------------
// What it prints
// ---------------------------------------------------------------------------

TEST(ChainsOutput, ProgressByTenthsOrInPlaceOnATerminal)
{
    Fixture fx(plantedTable(2, 2, 6, 6, 2), settings(200, 300));
    RunResult plain = chains({"--chains", "3", "--jobs", "1", "counts.tsv", "params.txt"}, fx.dir.path());
    ASSERT_EQ(plain.status, 0) << plain.err;
    int progress = 0;
    std::string last;
    for (const std::string& l : lines(plain.err))
        if (l.rfind("chains done ", 0) == 0) progress++, last = l;
    EXPECT_GE(progress, 1);
    EXPECT_LE(progress, 11);
    EXPECT_THAT(last, ::testing::StartsWith("chains done 3 of 3, sweeps 1500 of 1500 (100%)"));
    EXPECT_EQ(plain.err.find('\r'), std::string::npos);
    for (int k = 1; k <= 3; k++)
        EXPECT_THAT(plain.err, ::testing::HasSubstr("chain " + std::to_string(k) + " (seed " + std::to_string(k) +
                                                    "): best log posterior "));
    EXPECT_THAT(plain.err, ::testing::HasSubstr("pooled 3 chains: best log posterior"));

    // On a terminal (script gives it one): one line redrawn in place.
    const std::string cmd = std::string(LAYERGROUP_CHAINS_BIN) + " --chains 2 --out tty counts.tsv params.txt";
    RunResult tty = runProgram({"-qec", cmd, (fx / "typescript").string()}, fx.dir.path(), {}, "/usr/bin/script");
    ASSERT_EQ(tty.status, 0) << tty.err << tty.out;
    EXPECT_THAT(tty.out, ::testing::HasSubstr("\r\033[Kchains done 0 of 2"));
    EXPECT_THAT(tty.out, ::testing::HasSubstr("chains done 2 of 2, sweeps 1000 of 1000 (100%)"));
}

// What a Progress of `chains` chains and `total` sweeps prints while `end`
// ends its chains, `sweeps` of them done; its lines.
template <class End>
std::vector<std::string> progressLines(int chains, long total, long sweeps, const End& end)
{
    std::FILE* out = std::tmpfile();
    if (!out) return {};
    Progress p(out, chains, total, false);
    p.sweeps.done = sweeps;
    std::thread watcher([&] { p.watch(); });
    end(p);
    watcher.join();
    std::rewind(out);
    std::string text;
    for (int c; (c = std::fgetc(out)) != EOF;) text += static_cast<char>(c);
    std::fclose(out);
    return lines(text);
}

// Every sweep may be done while the last chains still write their files: the
// closing line must still say that all chains are done.
TEST(ChainsOutput, LastProgressLineCountsEveryChainWhenTheSweepsEndedFirst)
{
    const std::vector<std::string> got = progressLines(2, 10, 10, [](Progress& p) {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the 100 % line with no chain done
        p.chainDone("chain 1 done");
        p.chainDone("chain 2 done");
    });
    ASSERT_FALSE(got.empty());
    EXPECT_THAT(got.back(), ::testing::StartsWith("chains done 2 of 2, sweeps 10 of 10 (100%)"));
}

// After a stop or a failure the closing line counts only the chains that
// finished, and names the others.
TEST(ChainsOutput, LastProgressLineCountsStoppedAndFailedChainsApart)
{
    const std::vector<std::string> got = progressLines(3, 30, 14, [](Progress& p) {
        p.chainDone("chain 1 done");
        p.chainDone("chain 2 stopped", Progress::Ending::stopped);
        p.chainDone("chain 3 failed", Progress::Ending::failed);
    });
    ASSERT_FALSE(got.empty());
    EXPECT_THAT(got.back(), ::testing::MatchesRegex("chains done 1 of 3, sweeps 14 of 30 \\(46%\\), [0-9]+s elapsed, "
                                                    "1 stopped, 1 failed"));
}

// A run of two chains of 100 sweeps stopped half way (each chain's
// checkpoint at sweep 50) and resumed, on a clock the test moves: the time
// left comes from the sweeps of the resumed process alone, and every line
// says how many were done before. (Counted with the rate of all sweeps, 20
// sweeps in 30 s at 120 of 200 would leave 20 s instead of 2 minutes.)
TEST(ChainsOutput, TimeLeftAfterAResumeComesFromTheSweepsOfThisProcess)
{
    TempDir d;
    const fs::path path = d / "progress";
    std::FILE* out = std::fopen(path.c_str(), "w");
    ASSERT_NE(out, nullptr);
    std::atomic<double> now{1000};
    Progress p(out, 2, 200, false, [&] { return now.load(); });
    // Waits until the progress has printed n lines (it prints at each new tenth).
    auto printed = [&](size_t n) {
        for (int i = 0; i < 1000 && lines(slurp(path)).size() < n; i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return lines(slurp(path));
    };
    p.sweeps.addBefore(50);
    p.sweeps.addBefore(50);
    std::thread watcher([&] { p.watch(); });
    EXPECT_EQ(printed(1).back(), "chains done 0 of 2, sweeps 100 of 200 (50%), 100 done before the resume, 0s elapsed");
    now = 1030;
    p.sweeps.done += 20;
    EXPECT_EQ(printed(2).back(),
              "chains done 0 of 2, sweeps 120 of 200 (60%), 100 done before the resume, 30s elapsed, about 2m 00s left");
    now = 1150;
    p.sweeps.done += 80;
    p.chainDone("chain 1 done");
    p.chainDone("chain 2 done");
    watcher.join();
    std::fclose(out);
    EXPECT_EQ(lines(slurp(path)).back(),
              "chains done 2 of 2, sweeps 200 of 200 (100%), 100 done before the resume, 2m 30s elapsed");
}

TEST(ChainsOutput, HelpAndVersion)
{
    TempDir d;
    RunResult help = chains({"--help"}, d.path());
    EXPECT_EQ(help.status, 0);
    EXPECT_THAT(help.out, ::testing::HasSubstr("--chains N   number of chains (default 8)"));
    RunResult version = chains({"--version"}, d.path());
    EXPECT_EQ(version.status, 0);
    EXPECT_THAT(version.out, ::testing::MatchesRegex("layergroup-chains [0-9.]+\n"));
}

TEST(ChainsFaults, OutputFolderWithoutWritePermission)
{
    Fixture fx(plantedTable(2, 2, 6, 6, 2), settings(10, 20));
    fs::create_directory(fx / "locked");
    std::vector<std::string> args{"--out", "locked", "counts.tsv", "params.txt"};
    const char* bin = LAYERGROUP_CHAINS_BIN;
    if (geteuid() == 0) {
        // Root writes anywhere: run it as nobody, who may read the fixture but not write into it.
        fs::permissions(fx.dir.path(), fs::perms(0755));
        fs::permissions(fx / "locked", fs::perms(0755));
        args.insert(args.begin(), {"--reuid=65534", "--regid=65534", "--clear-groups", "--", LAYERGROUP_CHAINS_BIN});
        bin = "/usr/bin/setpriv";
        if (::access(bin, X_OK) != 0) GTEST_SKIP() << "the suite runs as root and has no setpriv to run as nobody";
    } else {
        fs::permissions(fx / "locked", fs::perms(0555));
    }
    RunResult r = runProgram(args, fx.dir.path(), {}, bin);
    if (r.err.find("cannot open the") != std::string::npos || r.status == 126 || r.status == 127)
        GTEST_SKIP() << "the unprivileged user cannot run the built program here: " << r.err;
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.err, ::testing::HasSubstr("layergroup-chains: cannot write into locked: Permission denied"));
    EXPECT_TRUE(fs::is_empty(fx / "locked"));
}

TEST(Pool, EqualLogPosteriorsRankInChainOrder)
{
    // Chain 2 is chain 1 again under another number and seed, but its best
    // state puts prey 1 into another prey cluster: every state ties with one
    // of chain 1, and chain 1's must come first.
    Fixture fx(plantedTable(2, 2, 6, 6, 2), settings(10, 20));
    ASSERT_EQ(chains({"--only", "1", "counts.tsv", "params.txt"}, fx.dir.path()).status, 0);
    fs::copy(fx / "chains/chain-1", fx / "chains/chain-2", fs::copy_options::recursive);
    std::string rec = slurp(fx / "chains/chain-2/record");
    rec.replace(rec.find("\nchain\t1\n"), 9, "\nchain\t2\n");
    rec.replace(rec.find("\nseed\t1\n"), 8, "\nseed\t2\n");
    const size_t y = rec.find("\ny\t") + 3;  // the first prey of the best state's first bait cluster
    const int was = rec[y] - '0', now = (was + 1) % 10;
    rec[y] = static_cast<char>('0' + now);
    spit(fx / "chains/chain-2/record", sealText(std::string(unseal(rec).body)));
    RunResult r = chains({"--pool", "counts.tsv", "params.txt"}, fx.dir.path());
    ASSERT_EQ(r.status, 0) << r.err;

    const std::vector<std::string> one = lines(slurp(fx / "chains/chain-1/Clusters"));
    const std::vector<std::string> pooled = lines(slurp(fx / "chains/Clusters"));
    for (int j = 1; j <= 10; j++) EXPECT_EQ(pooled[j], one[(j + 1) / 2]) << "pooled state " << j;
    const std::vector<std::string> groups = lines(slurp(fx / "chains/LayerGroups"));
    const std::vector<std::string> first = lines(slurp(fx / "chains/chain-1/LayerGroups"));
    const size_t nprey = first.size() / 10;
    EXPECT_EQ(groups[0], first[0]);                                            // chain 1's best first
    EXPECT_EQ(fields(groups[nprey])[0], std::to_string(now + 1));              // then chain 2's
    EXPECT_EQ(std::vector<std::string>(groups.begin() + 1, groups.begin() + nprey),
              std::vector<std::string>(first.begin() + 1, first.begin() + nprey));
}
