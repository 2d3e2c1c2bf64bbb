// P(enriched) under other definitions of a prey's background level, for
// bench/pairs_eval.sh: runs the chains layergroup-chains would run (the
// ordinary sampler, seeds 1 .. CHAINS, GSL_RNG_TYPE's generator, default
// mt19937) and, after every sampling sweep, counts each bait and prey as
// enriched under each rule; writes OUT/RULE.tsv per rule with the columns of
// pairs.tsv that pairs_eval.py reads (bait, prey, p_enriched, level_mean,
// raw_total), every pair, by bait and then as pairs.tsv ranks them.
//
// The rules, in one state, for prey i and the bait clusters holding a bait:
//   lowest-spread  the lowest-mean Gaussian of the prey, plus its standard
//                  deviation (what layergroup-chains uses)
//   lowest         the lowest-mean Gaussian, the mean alone
//   most           the Gaussian the prey takes in most baits (lower mean on a tie)
//   most-spread    the same, plus its standard deviation
//   most-others    the Gaussian it takes in most baits of the other clusters
//   median-spread  the Gaussian of the median level over the baits, plus its deviation
//
//   background_rules COUNTS.tsv PARAMS.txt CHAINS OUT
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <thread>

#include "sampler.h"

namespace {

const char* const kRules[] = {"lowest-spread", "lowest", "most", "most-spread", "most-others", "median-spread"};
constexpr int kNumRules = sizeof kRules / sizeof kRules[0];

// Adds the state's enriched flags under every rule, and its levels.
void addState(const MODEL& m, const DATA& data, std::vector<std::vector<double>>& enriched, std::vector<double>& level)
{
    const int nb = m.nb, nbait = data.nbait, nprey = data.nprey;
    std::vector<int> count(nb, 0);
    for (int b = 0; b < nbait; b++) count[m.dp.z[b]]++;
    const Mat<double>& om = m.hdp.omega;
    std::vector<int> by(m.np);
    for (int i = 0; i < nprey; i++) {
        auto mean = [&](int k) { return om[m.hdp.y[k][i]][0]; };
        auto spread = [&](int g) { return std::sqrt(om[g][1]); };
        int low = -1;
        std::fill(by.begin(), by.end(), 0);
        std::vector<std::pair<double, int>> levels;
        for (int k = 0; k < nb; k++) {
            if (!count[k]) continue;
            const int g = m.hdp.y[k][i];
            by[g] += count[k];
            if (low < 0 || om[g][0] < om[low][0]) low = g;
            levels.push_back({om[g][0], k});
        }
        // The Gaussian with most baits, the lower mean on a tie, leaving out cluster `skip`.
        auto most = [&](int skip) {
            if (skip >= 0) by[m.hdp.y[skip][i]] -= count[skip];
            int best = -1;
            for (int g = 0; g < m.np; g++)
                if (by[g] > 0 && (best < 0 || by[g] > by[best] || (by[g] == by[best] && om[g][0] < om[best][0]))) best = g;
            if (skip >= 0) by[m.hdp.y[skip][i]] += count[skip];
            return best;
        };
        const int mode = most(-1);
        std::sort(levels.begin(), levels.end());
        int acc = 0, median = m.hdp.y[levels.back().second][i];
        for (const auto& [mu, k] : levels)
            if ((acc += count[k]) * 2 >= nbait) {
                median = m.hdp.y[k][i];
                break;
            }
        std::vector<int> others(nb, -1);
        for (int k = 0; k < nb; k++)
            if (count[k]) others[k] = most(k);
        for (int b = 0; b < nbait; b++) {
            const int k = m.dp.z[b];
            const double mu = mean(k);
            const size_t p = static_cast<size_t>(b) * nprey + i;
            level[p] += mu;
            const bool flags[kNumRules] = {
                mu > om[low][0] + spread(low), mu > om[low][0],          mu > om[mode][0],
                mu > om[mode][0] + spread(mode), others[k] >= 0 && mu > om[others[k]][0],
                mu > om[median][0] + spread(median)};
            for (int r = 0; r < kNumRules; r++) enriched[r][p] += flags[r];
        }
    }
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 5) {
        std::fprintf(stderr, "usage: background_rules COUNTS.tsv PARAMS.txt CHAINS OUT\n");
        return 2;
    }
    try {
        DATA data;
        Settings settings;
        std::string said;
        Log quiet(&said);
        readInputs(readPath(argv[1], "cannot read "), argv[1], readPath(argv[2], "cannot read "), argv[2], data, settings, quiet);
        const int chains = std::atoi(argv[3]);
        const std::string out = argv[4];
        const char* type = std::getenv("GSL_RNG_TYPE");
        const gsl_rng_type* gen = type ? requireGeneratorType(type) : gsl_rng_mt19937;
        const size_t pairs = static_cast<size_t>(data.nbait) * data.nprey;
        std::vector<std::vector<double>> enriched(kNumRules, std::vector<double>(pairs, 0.0));
        std::vector<double> level(pairs, 0.0);
        long sweeps = 0;
        std::mutex mu;
        auto chain = [&](int k) {
            MODEL m(settings);
            std::string text;
            Log log(&text);
            m.log = &log;
            const std::string dir = out + "/chain-" + std::to_string(k);
            if (std::system(("mkdir -p '" + dir + "'").c_str()) != 0) fail("cannot make " + dir);
            RunOutput run;
            run.dir = dir;
            startOutputs(run, data, log);
            std::unique_ptr<gsl_rng, void (*)(gsl_rng*)> r(gsl_rng_alloc(gen), gsl_rng_free);
            gsl_rng_set(r.get(), static_cast<unsigned long>(k));
            startChain(m, data, r.get());
            SamplerSetup setup;
            setup.generator = gen;
            setup.seed = static_cast<unsigned long>(k);
            std::unique_ptr<Sampler> s = makeSampler(kOrdinarySampler, setup);
            s->start(m, data);
            std::vector<std::vector<double>> e(kNumRules, std::vector<double>(pairs, 0.0));
            std::vector<double> l(pairs, 0.0);
            for (int i = 0; i < m.nburn + m.niter; i++) {
                s->sweep(m, data, r.get(), run, i);
                if (i >= m.nburn) addState(m, data, e, l);
            }
            std::lock_guard<std::mutex> lock(mu);
            for (int q = 0; q < kNumRules; q++)
                for (size_t p = 0; p < pairs; p++) enriched[q][p] += e[q][p];
            for (size_t p = 0; p < pairs; p++) level[p] += l[p];
            sweeps += m.niter;
        };
        std::vector<std::thread> threads;
        for (int k = 1; k <= chains; k++) threads.emplace_back(chain, k);
        for (auto& t : threads) t.join();
        for (int q = 0; q < kNumRules; q++) {
            std::FILE* f = std::fopen((out + "/" + kRules[q] + ".tsv").c_str(), "w");
            if (!f) fail("cannot write into " + out);
            std::fprintf(f, "bait\tprey\tp_enriched\tlevel_mean\traw_total\n");
            for (int b = 0; b < data.nbait; b++) {
                std::vector<int> rows(data.nprey);
                for (int i = 0; i < data.nprey; i++) rows[i] = i;
                auto p = [&](int i) { return enriched[q][static_cast<size_t>(b) * data.nprey + i] / sweeps; };
                auto lv = [&](int i) { return level[static_cast<size_t>(b) * data.nprey + i] / sweeps; };
                std::stable_sort(rows.begin(), rows.end(), [&](int x, int y) {
                    if (std::lround(p(x) * 100) != std::lround(p(y) * 100)) return p(x) > p(y);
                    return lv(x) > lv(y);
                });
                for (int i : rows) {
                    double raw = 0;
                    for (int m : data.b2ip[b]) raw += data.d[m][i];
                    std::fprintf(f, "%s\t%s\t%.4f\t%.3f\t%g\n", data.baitName[b].c_str(), data.preyName[i].c_str(), p(i), lv(i), raw);
                }
            }
            std::fclose(f);
        }
        return 0;
    } catch (const Failure& e) {
        std::fprintf(stderr, "background_rules: %s\n", e.what());
        return 1;
    }
}
