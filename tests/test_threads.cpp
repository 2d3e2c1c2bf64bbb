// Threads within a chain: the sums they share out are formed whole by one
// thread each and every draw stays on the caller's thread, so a chain run
// with any number of threads is the chain run with one, to the last bit.
#include <cmath>
#include <string>
#include <vector>

#include <gsl/gsl_randist.h>

#include "support.h"

using namespace lgtest;

namespace {

// Baits with two or three IPs, groups of baits sharing preys, sparse counts,
// and real-valued counts too rare to get a code of their own.
std::string threadTable(unsigned long seed, int nbait, int nprey)
{
    Rng g = makeRng(seed);
    std::vector<int> colBait;
    for (int b = 0; b < nbait; b++)
        for (int t = 0, n = 2 + static_cast<int>(gsl_rng_uniform_int(g.get(), 2)); t < n; t++) colBait.push_back(b);
    std::string t = "PROT";
    for (int b : colBait) t += "\tB" + std::to_string(b);
    t += "\n";
    for (int i = 0; i < nprey; i++) {
        t += "P" + std::to_string(i);
        const int group = static_cast<int>(gsl_rng_uniform_int(g.get(), 4));
        for (int b : colBait) {
            double x = 0;
            const double u = gsl_rng_uniform(g.get());
            if (b % 4 == group && u < 0.6) x = 1 + std::floor(gsl_ran_exponential(g.get(), 8));
            else if (u < 0.05) x = 1;
            if (u > 0.995) x = 0.5 + u;  // a count without a code
            char buf[32];
            std::snprintf(buf, sizeof buf, "\t%.6g", x);
            t += buf;
        }
        t += "\n";
    }
    return t;
}

struct Trace {
    std::vector<double> logPost;            // after each sweep
    std::vector<int> z;                     // at the end
    std::vector<int> y;
    std::vector<double> omega, pi;
    unsigned long next;                     // the generator's next output
};

Trace run(const std::string& table, const std::map<std::string, std::string>& params, int threads, int sweeps)
{
    DATA data;
    MODEL model;
    std::string quiet;
    Log log(&quiet);
    model.log = &log;
    readInputs(table, "table.tsv", paramText(params), "params.txt", data, model);
    model.threads = threads;
    Rng r = makeRng(77);
    startChain(model, data, r.get());
    Trace tr;
    for (int s = 0; s < sweeps; s++) {
        blockedGibbs(model, data, r.get());
        tr.logPost.push_back(model.logPost);
    }
    tr.z = model.dp.z;
    tr.y = model.hdp.y.v;
    tr.omega = model.hdp.omega.v;
    tr.pi = model.hdp.pi.v;
    tr.next = gsl_rng_get(r.get());
    return tr;
}

}  // namespace

TEST(Threads, AnyNumberOfThreadsGivesTheChainOfOne)
{
    struct Case {
        int nbait, nprey;
        std::map<std::string, std::string> params;
    };
    const Case cases[] = {
        {12, 150, {{"np", "6"}, {"nb", "5"}}},
        {20, 120, {{"np", "11"}, {"nb", "13"}}},    // more than eight bait clusters: two groups of chains
        {9, 90, {{"np", "4"}, {"nb", "3"}, {"minvar", "0.1"}}},  // no stand-in log posterior
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.params));
        const std::string table = threadTable(5 + c.nbait, c.nbait, c.nprey);
        const Trace one = run(table, c.params, 1, 12);
        for (int threads : {2, 3, 8}) {
            SCOPED_TRACE(threads);
            const Trace many = run(table, c.params, threads, 12);
            EXPECT_EQ(many.logPost, one.logPost);
            EXPECT_EQ(many.z, one.z);
            EXPECT_EQ(many.y, one.y);
            EXPECT_EQ(many.omega, one.omega);
            EXPECT_EQ(many.pi, one.pi);
            EXPECT_EQ(many.next, one.next);
        }
    }
}

TEST(Threads, UsefulThreadsOnlyForTablesWhoseSumsOutweighStartingThem)
{
    struct Case {
        int nprey, nIP, wanted, expected;
    };
    const Case cases[] = {
        {800, 60, 8, 1},       // the medium benchmark table
        {5000, 300, 8, 8},     // the large one
        {5000, 40, 4, 4},      // exactly kMinCountsForThreads counts
        {4999, 40, 4, 1},
        {5000, 300, 1, 1},
        {5000, 300, 0, 1},
    };
    for (const Case& c : cases) {
        DATA d;
        d.nprey = c.nprey;
        d.nIP = c.nIP;
        EXPECT_EQ(usefulThreads(d, c.wanted), c.expected) << c.nprey << " x " << c.nIP << ", " << c.wanted;
    }
}
