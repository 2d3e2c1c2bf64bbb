// Threads within a chain: the sums they share out are formed whole by one
// thread each and every draw stays on the caller's thread, so a chain run
// with any number of threads is the chain run with one, to the last bit.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gsl/gsl_randist.h>

#include "checked_draws_internal.h"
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

// One chain set up as a run sets it up, its messages kept quiet.
struct Chain {
    std::string quiet;                      // its messages
    Log log{&quiet};                        // into quiet
    DATA data;                              // the table
    MODEL model;                            // the state
    Rng r = makeRng(77);                    // the generator
    std::vector<double> logPost;            // after each sweep so far

    Chain(const std::string& table, const std::map<std::string, std::string>& params, int threads)
    {
        Settings settings;
        readInputs(table, "table.tsv", paramText(params), "params.txt", data, settings, log);
        model = MODEL(settings);
        model.log = &log;
        model.threads = threads;
        startChain(model, data, r.get());
    }
    Chain(const Chain&) = delete;
    void sweeps(int n)
    {
        for (int s = 0; s < n; s++) {
            blockedGibbs(model, data, r.get());
            logPost.push_back(model.logPost);
        }
    }
    // Goes on from where `from` is, in a copy of its model.
    void takeOver(const Chain& from)
    {
        model = from.model;
        model.log = &log;
        gsl_rng_memcpy(r.get(), from.r.get());
        logPost = from.logPost;
    }
    Trace trace() const
    {
        Rng c = cloneRng(r.get());
        return {logPost, model.dp.z, model.hdp.y.v, model.hdp.omega.v, model.hdp.pi.v, gsl_rng_get(c.get())};
    }
};

Trace run(const std::string& table, const std::map<std::string, std::string>& params, int threads, int sweeps)
{
    Chain c(table, params, threads);
    c.sweeps(sweeps);
    return c.trace();
}

void expectSame(const Trace& many, const Trace& one)
{
    EXPECT_EQ(many.logPost, one.logPost);
    EXPECT_EQ(many.z, one.z);
    EXPECT_EQ(many.y, one.y);
    EXPECT_EQ(many.omega, one.omega);
    EXPECT_EQ(many.pi, one.pi);
    EXPECT_EQ(many.next, one.next);
}

const std::map<std::string, std::string> kParams = {{"np", "6"}, {"nb", "5"}};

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
        {3, 40, {{"np", "4"}, {"nb", "4"}}},      // fewer baits and prey blocks than threads
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.params));
        const std::string table = threadTable(5 + c.nbait, c.nbait, c.nprey);
        const Trace one = run(table, c.params, 1, 12);
        for (int threads : {2, 3, 8}) {
            SCOPED_TRACE(threads);
            expectSame(run(table, c.params, threads, 12), one);
        }
    }
}

namespace {

// mt19937 whose uniforms at chosen outputs (counted from 1) are replaced by
// chosen values (steered()), the count kept in the generator's state.
std::map<unsigned long, double>& steered()
{
    static std::map<unsigned long, double> chosen;
    return chosen;
}
struct SteerState {
    unsigned long count;                    // outputs drawn so far
};
size_t steerAt() { return (gsl_rng_mt19937->size + alignof(SteerState) - 1) / alignof(SteerState) * alignof(SteerState); }
SteerState* steerOf(void* s) { return reinterpret_cast<SteerState*>(static_cast<char*>(s) + steerAt()); }
void steerSet(void* s, unsigned long seed)
{
    gsl_rng_mt19937->set(s, seed);
    steerOf(s)->count = 0;
}
unsigned long steerGet(void* s)
{
    steerOf(s)->count++;
    return gsl_rng_mt19937->get(s);
}
double steerGetDouble(void* s)
{
    const unsigned long k = ++steerOf(s)->count;
    const double x = gsl_rng_mt19937->get(s) / 4294967296.0;
    const auto it = steered().find(k);
    return it == steered().end() ? x : it->second;
}
const gsl_rng_type* steerType()
{
    static const gsl_rng_type t = {"mt19937-on-edges", 0xffffffffUL, 0, steerAt() + sizeof(SteerState), &steerSet,
                                   &steerGet, &steerGetDouble};
    return &t;
}

}  // namespace

// The prey draws from a stand-in decide as the running sum does, with the
// threads' uniforms on the edges of the draws: from a state after a few
// sweeps, the uniforms of every third prey draw of the sweep's first prey
// assignment are set on an edge of its walk (exactly, or one unit in the last
// place to either side; the edges from the prey's sums and the log posterior
// at the step's start), where the check from the stand-in cannot hold and the
// prey is drawn again from the exact running sum, which the step formed from
// a stand-in handed on by the Gaussian moves. The public steps one by one
// (exact sums throughout, one thread) and blockedGibbs with 1 and 3 threads
// end with the same state, log posterior and generator.
TEST(Threads, PreyDrawsOnTheEdgesDecideAsTheRunningSum)
{
    const std::map<std::string, std::string> params = {{"np", "6"}, {"nb", "5"}};
    const std::string table = threadTable(41, 14, 600);
    Chain c(table, params, 1);
    c.sweeps(3);
    const DATA& data = c.data;
    int placed = 0;
    for (unsigned long seed : {3ul, 4ul}) {
        SCOPED_TRACE(seed);
        steered().clear();
        // The state before the first prey assignment, and its first uniform.
        MODEL m = c.model;
        Rng g(gsl_rng_alloc(steerType()));
        gsl_rng_set(g.get(), seed);
        updateBeta(m, data, g.get());
        updateZ2(m, data, g.get());
        updateOmega(m, data, g.get());
        updateEtaPi(m, data, g.get());
        unsigned long next = steerOf(gsl_rng_state(g.get()))->count + 1;
        GAUSS gs;
        cacheGauss(m, data, gs);
        const Mat<double>& logpi = logPiOf(m, data);
        CodeTable ct;
        ASSERT_TRUE(allCoded(data));
        fillCodeTable(ct, data, gs, logpi);
        Rng pick = makeRng(seed);
        std::vector<double> cond(gs.T.cols), lw(m.np), w(m.np);
        for (int k = 0; k < m.nb; k++) {
            std::vector<int> baits;
            for (int j = 0; j < data.nbait; j++)
                if (m.dp.z[j] == k) baits.push_back(j);
            if (baits.empty()) {
                next += 2 * data.nprey;
                continue;
            }
            std::vector<const int*> src;
            codeSources(ct, data, baits, src);
            for (int i = 0; i < data.nprey; i++, next++) {
                if (i % 3 != 0) continue;
                codeTermSums(ct, src, i, cond.data());
                for (int l = 0; l < m.np; l++) lw[l] = cond[l] + m.logPost;
                const double top = *std::max_element(lw.begin(), lw.end());
                std::vector<double> edges;
                double s = 0, t = 0;
                for (int l = 0; l < m.np; l++) s += w[l] = expOrZero(lw[l] - top);
                for (int l = 0; l + 1 < m.np; l++)
                    if ((t += w[l] / s) > 0 && t < 1) edges.push_back(t);
                if (edges.empty()) continue;
                double e = edges[gsl_rng_uniform_int(pick.get(), edges.size())];
                const unsigned long side = gsl_rng_uniform_int(pick.get(), 3);
                if (side > 0) e = std::nextafter(e, side == 1 ? 0.0 : 1.0);
                steered()[next] = e;
                placed++;
            }
        }
        Chain plain(table, params, 1), fast(table, params, 1), many(table, params, 3);
        for (Chain* x : {&plain, &fast, &many}) {
            x->takeOver(c);
            x->model.threads = x == &many ? 3 : 1;
            x->r = Rng(gsl_rng_alloc(steerType()));
            gsl_rng_set(x->r.get(), seed);
        }
        updateBeta(plain.model, data, plain.r.get());
        updateZ2(plain.model, data, plain.r.get());
        for (int run = 0; run < 2; run++) {
            updateOmega(plain.model, data, plain.r.get());
            updateEtaPi(plain.model, data, plain.r.get());
            updateY(plain.model, data, plain.r.get());
        }
        plain.logPost.push_back(plain.model.logPost);
        fast.sweeps(1);
        many.sweeps(1);
        expectSame(fast.trace(), plain.trace());
        expectSame(many.trace(), plain.trace());
    }
    steered().clear();
    EXPECT_GT(placed, 300);
}

// The helper threads belong to one MODEL object and live as long as it does:
// a chain whose thread count changes between sweeps, whose model is copied
// into another that has threads of its own, or whose model is destroyed
// while a copy goes on, and copies run side by side, all stay the chain of one.
TEST(Threads, ModelsCopiedResizedOrDestroyedMidRunKeepTheChainOfOne)
{
    const std::string table = threadTable(17, 12, 150);
    const Trace one = run(table, kParams, 1, 12);
    {
        SCOPED_TRACE("thread count changed between sweeps");
        Chain c(table, kParams, 3);
        c.sweeps(3);
        c.model.threads = 8;
        c.sweeps(3);
        EXPECT_EQ(c.model.helpers.size(), 7);
        c.model.threads = 2;                // fewer than the threads running
        c.sweeps(3);
        c.model.threads = 1;
        c.sweeps(3);
        expectSame(c.trace(), one);
    }
    {
        SCOPED_TRACE("copied into a model with threads, the original destroyed");
        auto first = std::make_unique<Chain>(table, kParams, 8);
        first->sweeps(5);
        const MODEL copy = first->model;
        EXPECT_EQ(copy.helpers.size(), 0);  // shares none of first's
        Chain second(table, kParams, 4);
        second.sweeps(1);
        const int own = second.model.helpers.size();
        EXPECT_GT(own, 0);
        second.takeOver(*first);
        EXPECT_EQ(second.model.helpers.size(), own);
        first.reset();
        second.sweeps(7);
        expectSame(second.trace(), one);
    }
    {
        SCOPED_TRACE("copies side by side, each in a thread of its own");
        Chain start(table, kParams, 3);
        start.sweeps(4);
        std::vector<std::unique_ptr<Chain>> copies;
        for (int threads : {1, 2, 5}) {
            copies.push_back(std::make_unique<Chain>(table, kParams, 1));
            copies.back()->takeOver(start);
            copies.back()->model.threads = threads;
        }
        std::vector<std::thread> running;
        for (auto& c : copies) running.emplace_back([&c] { c->sweeps(8); });
        start.sweeps(8);
        for (std::thread& t : running) t.join();
        expectSame(start.trace(), one);
        for (auto& c : copies) expectSame(c->trace(), one);
    }
}

// Sets of every size against every thread count, a pool reused over many of
// them (its helpers now looking for the next set, now put to sleep by rest()
// and woken one by another), and started sets the caller finishes: each task
// runs exactly once, and no set waits for a helper that slept through it.
TEST(HelperThreads, EveryTaskRunsOnceInEverySet)
{
    struct Case {
        int threads, n;
    };
    const Case cases[] = {{1, 5}, {2, 1}, {3, 0}, {4, 3}, {8, 100}, {3, 1000}, {8, 7}};
    HelperThreads pool;
    std::vector<int> hits;
    for (int rep = 0; rep < 200; rep++)
        for (const Case& c : cases) {
            hits.assign(c.n, 0);
            pool.run(c.threads, c.n, [&](int j) { hits[j]++; });
            ASSERT_EQ(std::count(hits.begin(), hits.end(), 1), c.n) << c.threads << " threads, " << c.n << " tasks";
            if (rep % 2 == 0) continue;
            pool.rest();
            std::this_thread::sleep_for(std::chrono::microseconds(50));  // for the helpers to fall asleep
        }
    EXPECT_EQ(pool.size(), 7);
    for (int helpers : {0, 1, 7, 20}) {
        SCOPED_TRACE(helpers);
        const int n = 300;
        hits.assign(n, 0);
        std::vector<std::thread::id> by(n);
        const auto task = [&](int j) {
            hits[j]++;
            by[j] = std::this_thread::get_id();
        };
        pool.start(helpers, n, task);
        pool.finish();
        EXPECT_EQ(std::count(hits.begin(), hits.end(), 1), n);
        if (helpers == 0) {
            EXPECT_EQ(std::count(by.begin(), by.end(), std::this_thread::get_id()), n);
        }
    }
    EXPECT_EQ(pool.size(), 20);
}

// The first exception of a task is thrown on the caller's thread; no task runs
// twice, and the pool hands out whole sets afterwards. abandon() and an owner
// that goes between start and finish wait for the tasks begun, throwing nothing.
TEST(HelperThreads, ATaskThatThrowsReachesTheCallerAndThePoolGoesOn)
{
    const int n = 500;
    std::vector<int> hits(n, 0);
    const auto task = [&](int j) {
        hits[j]++;
        if (j == 137) throw std::runtime_error("task 137");
    };
    HelperThreads pool;
    EXPECT_THROW(pool.run(4, n, task), std::runtime_error);
    pool.start(3, n, task);
    try {
        pool.finish();
        ADD_FAILURE() << "finish() did not throw";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "task 137");
    }
    pool.start(3, n, task);
    pool.abandon();
    EXPECT_LE(*std::max_element(hits.begin(), hits.end()), 3);
    EXPECT_GE(hits[137], 2);                // abandon() may stop the set before it
    hits.assign(n, 0);
    pool.run(4, n, [&](int j) { hits[j]++; });
    EXPECT_EQ(std::count(hits.begin(), hits.end(), 1), n);

    std::vector<std::atomic<int>> ran(100000);
    {
        HelperThreads gone;
        gone.start(3, static_cast<int>(ran.size()), [&](int j) { ran[j]++; });
    }
    for (const std::atomic<int>& r : ran) ASSERT_LE(r.load(), 1);
}

// None below kMinCountsForThreads counts; above, one thread for every
// kCountsPerThread counts, as many as offered at most.
TEST(Threads, UsefulThreadsOnlyForTablesWhoseSumsOutweighHandingThemOut)
{
    struct Case {
        int nprey, nIP, offered, expected;
    };
    const Case cases[] = {
        {800, 60, 8, 1},       // the medium benchmark table: 48,000 counts
        {1200, 80, 8, 4},      // 96,000: exactly kMinCountsForThreads
        {1199, 80, 8, 1},      // just below
        {2000, 100, 8, 8},     // 200,000
        {2000, 100, 2, 2},
        {5000, 300, 8, 8},     // the large one
        {5000, 300, 12, 12},
        {15000, 10000, 15, 15},
        {5000, 300, 1, 1},
        {5000, 300, 0, 1},
    };
    for (const Case& c : cases) {
        DATA d;
        d.nprey = c.nprey;
        d.nIP = c.nIP;
        EXPECT_EQ(usefulThreads(d, c.offered), c.expected) << c.nprey << " x " << c.nIP << ", " << c.offered;
    }
}
