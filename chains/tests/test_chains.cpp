// layergroup-chains as a whole program: its chain folders against runs of
// layergroup itself, pooling, and every refusal and fault it must survive.
#include <thread>

#include <gsl/gsl_randist.h>

#include "chains.h"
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
            for (const char* extra : {"log", "baits.tsv", kRecordName}) EXPECT_EQ(mine.erase(extra), 1u) << extra;
            EXPECT_EQ(mine, snapshot(ref));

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
}
