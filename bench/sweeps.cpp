// Whole sweeps of one chain with each number of threads (MODEL::threads):
// the first sweeps from the starting state and the steady sweeps after a
// warm-up, the thread counts timed in turn, round after round, so that a
// change in the machine's load falls on all of them alike; and whether every
// count leaves the state and the generator where the first count leaves them.
//
//   layergroup-sweeps TABLE [--threads LIST] [--first F] [--warm W] [--sweeps N] [--repeat R] [--seed S]
//
// Settings as in bench/run.sh (np 20, nb 15, ...; mt19937 with seed S,
// default 11). Each round, for each count in LIST (default 1,2,4,8): F sweeps
// (default 10) from the starting state, then N sweeps (default 5) from the
// state after W sweeps (default 20, run once, with the largest count). Prints
// the medians over the R rounds (default 3): wall and processor seconds per
// sweep, the first sweeps against the steady ones, the speed-up against the
// first count. Exit status 0, 1 when some count changed a bit, 2 for bad
// arguments or input. See bench/README.md.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <stdexcept>
#include <string>
#include <vector>

#include <gsl/gsl_rng.h>

#include "layergroup.h"
// bench/scale.sh builds this file against the build before as well; from the
// layout in which the settings have a record of their own (Settings) and the
// steps a header of their own (sampling.h), it reads them so.
#if __has_include("sampling.h")
#include "sampling.h"
#define SWEEPS_SETTINGS_APART 1
#endif

namespace {

struct Options {
    std::string table;                      // path of the count table
    std::vector<int> threads{1, 2, 4, 8};   // thread counts, in the order run
    int first = 10;                         // sweeps timed from the starting state
    int warm = 20;                          // sweeps before the steady ones
    int sweeps = 5;                         // steady sweeps timed
    int repeat = 3;                         // rounds
    unsigned long seed = 11;                // generator seed
};

// A chain's state and generator, copied for each timing.
struct Snapshot {
    MODEL model;
    gsl_rng* r = nullptr;
};

// Where a run leaves the chain, to compare counts bit for bit.
struct End {
    double logPost = 0;
    std::vector<int> z, y;
    std::vector<double> omega, pi;
    unsigned long next = 0;
    bool operator==(const End& o) const
    {
        return std::memcmp(&logPost, &o.logPost, sizeof logPost) == 0 && z == o.z && y == o.y && omega == o.omega &&
               pi == o.pi && next == o.next;
    }
};

double cpuNow()
{
    timespec t;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return t.tv_sec + 1e-9 * t.tv_nsec;
}

// n sweeps from `from` with `threads` threads: wall and processor seconds
// per sweep, and where they end.
void timeSweeps(const Snapshot& from, const DATA& data, int threads, int n, double& wall, double& cpu, End& end)
{
    MODEL m = from.model;
    m.threads = threads;
    gsl_rng* r = gsl_rng_clone(from.r);
    const auto t0 = std::chrono::steady_clock::now();
    const double c0 = cpuNow();
    for (int s = 0; s < n; s++) blockedGibbs(m, data, r);
    cpu = (cpuNow() - c0) / n;
    wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() / n;
    end = {m.logPost, m.dp.z, m.hdp.y.v, m.hdp.omega.v, m.hdp.pi.v, gsl_rng_get(r)};
    gsl_rng_free(r);
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

void parse(int argc, char** argv, Options& o)
{
    for (int i = 1; i < argc; i++) {
        const std::string a = argv[i];
        auto num = [&](long lo) {
            if (i + 1 >= argc) throw std::runtime_error(a + " needs a number");
            char* end;
            const long v = std::strtol(argv[++i], &end, 10);
            if (*end || v < lo) throw std::runtime_error(a + " takes a number of at least " + std::to_string(lo));
            return v;
        };
        if (a == "--first") o.first = static_cast<int>(num(0));
        else if (a == "--warm") o.warm = static_cast<int>(num(0));
        else if (a == "--sweeps") o.sweeps = static_cast<int>(num(1));
        else if (a == "--repeat") o.repeat = static_cast<int>(num(1));
        else if (a == "--seed") o.seed = static_cast<unsigned long>(num(0));
        else if (a == "--threads") {
            if (i + 1 >= argc) throw std::runtime_error("--threads needs a list");
            o.threads.clear();
            const std::string list = argv[++i];
            for (size_t at = 0; at <= list.size();) {
                const size_t comma = std::min(list.find(',', at), list.size());
                const int n = std::atoi(list.substr(at, comma - at).c_str());
                if (n < 1) throw std::runtime_error("--threads takes counts of at least 1, e.g. 1,2,4,8");
                o.threads.push_back(n);
                at = comma + 1;
            }
        } else if (!a.empty() && a[0] != '-' && o.table.empty()) {
            o.table = a;
        } else {
            throw std::runtime_error("unknown argument '" + a + "'");
        }
    }
    if (o.table.empty())
        throw std::runtime_error("usage: layergroup-sweeps TABLE [--threads LIST] [--first F] [--warm W] [--sweeps N]"
                                 " [--repeat R] [--seed S]");
}

}  // namespace

int main(int argc, char** argv)
{
    Options o;
    DATA data;
    Snapshot start;
    std::string quiet;
    Log log(&quiet);
    try {
        parse(argc, argv, o);
        const std::string settings = "np 20\nnb 15\nlambda 0\nnu 100\na 1\nb 1\nalpha 1\nrho 1\ngamma 1\nnburn " +
                                     std::to_string(o.warm) + "\nniter 0\nminvar 0.5\n";
#ifdef SWEEPS_SETTINGS_APART
        Settings read;
        readInputs(readPath(o.table), o.table, settings, "(settings)", data, read, log);
        start.model = MODEL(read);
#else
        readInputs(readPath(o.table), o.table, settings, "(settings)", data, start.model);
#endif
        start.model.log = &log;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "layergroup-sweeps: %s\n", e.what());
        return 2;
    }
    start.r = gsl_rng_alloc(gsl_rng_mt19937);
    gsl_rng_set(start.r, o.seed);
    startChain(start.model, data, start.r);
    Snapshot steady{start.model, gsl_rng_clone(start.r)};
    steady.model.threads = *std::max_element(o.threads.begin(), o.threads.end());
    for (int s = 0; s < o.warm; s++) blockedGibbs(steady.model, data, steady.r);

    const size_t nt = o.threads.size();
    std::vector<std::vector<double>> firstWall(nt), firstCpu(nt), wall(nt), cpu(nt);
    std::vector<End> ends(nt), firstEnds(nt);
    bool same = true;
    for (int round = 0; round < o.repeat; round++)
        for (size_t t = 0; t < nt; t++) {
            double w, c;
            End e;
            if (o.first > 0) {
                timeSweeps(start, data, o.threads[t], o.first, w, c, e);
                firstWall[t].push_back(w);
                firstCpu[t].push_back(c);
                if (round == 0) firstEnds[t] = e;
                same = same && e == firstEnds[0];
            }
            timeSweeps(steady, data, o.threads[t], o.sweeps, w, c, e);
            wall[t].push_back(w);
            cpu[t].push_back(c);
            if (round == 0) ends[t] = e;
            same = same && e == ends[0];
        }
    std::printf("table %s: %d preys, %d IPs, %d baits, %.0f counts\n", o.table.c_str(), data.nprey, data.nIP,
                data.nbait, static_cast<double>(data.nprey) * data.nIP);
    std::printf("steady: %d sweeps after %d; first: sweeps 1-%d; medians of %d rounds, the counts in turn\n", o.sweeps,
                o.warm, o.first, o.repeat);
    std::printf("%-8s %14s %14s %14s %14s %13s %9s %10s\n", "threads", "steady s/sweep", "steady cpu s", "first s/sweep",
                "first cpu s", "first/steady", "speed-up", "same bits");
    const double one = median(wall[0]);
    for (size_t t = 0; t < nt; t++) {
        const double s = median(wall[t]), f = median(firstWall[t]);
        const bool bits = ends[t] == ends[0] && (o.first == 0 || firstEnds[t] == firstEnds[0]);
        if (o.first > 0)
            std::printf("%-8d %14.6f %14.6f %14.6f %14.6f %12.2fx %8.2fx %10s\n", o.threads[t], s, median(cpu[t]), f,
                        median(firstCpu[t]), f / s, one / s, bits ? "yes" : "NO");
        else
            std::printf("%-8d %14.6f %14.6f %14s %14s %13s %8.2fx %10s\n", o.threads[t], s, median(cpu[t]), "-", "-",
                        "-", one / s, bits ? "yes" : "NO");
    }
    gsl_rng_free(start.r);
    gsl_rng_free(steady.r);
    return same ? 0 : 1;
}
