// The planted grouping's log posterior, for bench/mixing_chains.sh: the bait
// clusters held at the planted groups, the prey level sampled alone (the warm
// start's sweeps, each with the prey-level moves of --mixing) for a number of
// sweeps, and the best log posterior seen.
// With a Clusters file of another grouping (its best line), that grouping is
// held the same way, and both are scored at the last pi and omega of either
// run with the rows summed out, under the model (log pi once per bait) and
// under a row prior of pi once per cluster, to tell whether the model or the
// sampler prefers one over the other.
//
//   planted_score COUNTS.tsv PARAMS.txt TRUTH.tsv SWEEPS SEED [CLUSTERS]
#include <algorithm>
#include <cstdio>
#include <map>
#include <sstream>

#include "bait_level.h"
#include "mixing.h"

namespace {

// Bait clusters from 0 of the baits of data, from "bait<TAB>group" lines or
// from the first state line of a Clusters file (header: logLik, bait names).
std::vector<int> grouping(const DATA& data, const std::string& text, bool clusters)
{
    std::map<std::string, int> of;
    std::istringstream in(text);
    if (clusters) {
        std::string header, state, name, v;
        std::getline(in, header);
        std::getline(in, state);
        std::istringstream h(header), s(state);
        h >> name;
        s >> v;
        while (h >> name && s >> v) of[name] = std::stoi(v);
    } else {
        std::string name;
        int g;
        while (in >> name >> g) of[name] = g;
    }
    std::vector<int> z(data.nbait);
    std::map<int, int> label;
    for (int b = 0; b < data.nbait; b++) {
        if (!of.count(data.baitName[b])) fail("no group for bait " + data.baitName[b]);
        const int g = of[data.baitName[b]];
        if (!label.count(g)) label[g] = static_cast<int>(label.size());
        z[b] = label[g];
    }
    return z;
}

// log p(z) + the sum over clusters of the log of their rows summed out, with
// pi counted once per bait (the model) or once per cluster.
double score(const MODEL& m, const DATA& d, const std::vector<int>& z, bool perBait)
{
    double s = mixing::logPz(m, z, d.nbait);
    std::vector<double> v(m.np);
    for (int k = 0; k < m.nb; k++) {
        std::vector<int> C;
        for (int b = 0; b < d.nbait; b++)
            if (z[b] == k) C.push_back(b);
        if (C.empty()) continue;
        for (int i = 0; i < d.nprey; i++) {
            double top = -INFINITY;
            for (int l = 0; l < m.np; l++) {
                v[l] = (perBait ? C.size() : 1) * std::log(m.hdp.pi[i][l]);
                for (int b : C)
                    for (int ip : d.b2ip[b]) v[l] += logGaussian(d.d[ip][i], m.hdp.omega[l]);
                top = std::max(top, v[l]);
            }
            double t = 0;
            for (double x : v) t += std::exp(x - top);
            s += top + std::log(t);
        }
    }
    return s;
}

// Holds the bait clusters at z and samples the prey level alone for `sweeps`
// sweeps from a fresh start (seed); returns the best log posterior seen and
// leaves the last state in m.
double hold(MODEL& m, const DATA& data, const std::vector<int>& z, int sweeps, unsigned long seed)
{
    gsl_rng* r = gsl_rng_alloc(gsl_rng_mt19937);
    gsl_rng_set(r, seed);
    startChain(m, data, r);
    if (*std::max_element(z.begin(), z.end()) >= m.nb) fail("more groups than nb");
    m.dp.z = z;
    m.logPost = logPostFresh(m, data);
    double best = m.logPost;
    MixingStats stats;
    for (int s = 0; s < sweeps; s++) {
        warmSweep(m, data, r);
        // The prey level moved as --mixing moves it.
        preyRelabels(m, data, r, stats);
        best = std::max(best, m.logPost);
    }
    gsl_rng_free(r);
    return best;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 6 && argc != 7) {
        std::fprintf(stderr, "usage: planted_score COUNTS.tsv PARAMS.txt TRUTH.tsv SWEEPS SEED [CLUSTERS]\n");
        return 2;
    }
    try {
        DATA data;
        Settings read;
        std::string said;
        Log log(&said);
        readInputs(readPath(argv[1], "cannot read "), argv[1], readPath(argv[2], "cannot read "), argv[2], data, read, log);
        MODEL settings(read);
        settings.log = &log;
        const int sweeps = std::stoi(argv[4]);
        const unsigned long seed = std::stoul(argv[5]);
        const std::vector<int> planted = grouping(data, readPath(argv[3], "cannot read "), false);
        MODEL a = settings;
        std::printf("planted_logpost=%.1f", hold(a, data, planted, sweeps, seed));
        if (argc == 7) {
            // The other grouping held the same way; both scored at either's prey level.
            const std::vector<int> other = grouping(data, readPath(argv[6], "cannot read "), true);
            MODEL b = settings;
            std::printf(" other_logpost=%.1f", hold(b, data, other, sweeps, seed));
            for (const MODEL* m : {&a, &b})
                std::printf(" | at %s's prey level: model planted %.1f other %.1f, once planted %.1f other %.1f",
                            m == &a ? "planted" : "other", score(*m, data, planted, true), score(*m, data, other, true),
                            score(*m, data, planted, false), score(*m, data, other, false));
        }
        std::printf("\n");
    } catch (const Failure& e) {
        std::fprintf(stderr, "planted_score: %s\n", e.what());
        return 1;
    }
    return 0;
}
