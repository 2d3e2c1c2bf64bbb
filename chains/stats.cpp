// Statistics over sampled bait groupings; see stats.h for the contracts.
#include "stats.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <numeric>

#include <gsl/gsl_cdf.h>

// Labels are compared only for equality and renumbered from 0: {7, 3, 7, 5} becomes {0, 1, 0, 2}.
// Two vectors that describe the same grouping therefore come out identical, so callers can compare
// them with == or use them as map keys, and the largest label plus one is the number of clusters.
Partition canonical(const Partition& p)
{
    std::map<int, int> seen;
    Partition out(p.size());
    for (size_t i = 0; i < p.size(); i++) {
        // The size is taken before the insertion, so a new label gets the next free number; for a
        // label already seen, emplace changes nothing and returns the old entry.
        auto it = seen.emplace(p[i], static_cast<int>(seen.size())).first;
        out[i] = it->second;
    }
    return out;
}

namespace {

// Pairs that can be formed from x items. It is 0 for x = 0 and x = 1, so empty cells and
// singletons add nothing to the sums.
double pairs(double x) { return x * (x - 1) / 2; }

}  // namespace

double adjustedRand(const Partition& a, const Partition& b)
{
    const Partition ca = canonical(a), cb = canonical(b);
    const int n = static_cast<int>(ca.size());
    // Must come before max_element is dereferenced, which needs an item, and before the division
    // by pairs(n), which is 0 for one item.
    if (n < 2) return 1.0;
    const int ka = *std::max_element(ca.begin(), ca.end()) + 1, kb = *std::max_element(cb.begin(), cb.end()) + 1;
    std::vector<double> table(static_cast<size_t>(ka) * kb, 0), rowSum(ka, 0), colSum(kb, 0);
    for (int i = 0; i < n; i++) {
        table[static_cast<size_t>(ca[i]) * kb + cb[i]]++;
        rowSum[ca[i]]++;
        colSum[cb[i]]++;
    }
    double together = 0, rows = 0, cols = 0;
    for (double x : table) together += pairs(x);
    for (double x : rowSum) rows += pairs(x);
    for (double x : colSum) cols += pairs(x);
    const double expected = rows * cols / pairs(n), most = (rows + cols) / 2;
    // The denominator would be 0 here. The canonical forms settle the answer, since equal
    // groupings have equal vectors whatever labels came in.
    if (most == expected) return ca == cb ? 1.0 : 0.0;
    return (together - expected) / (most - expected);
}

// ---------------------------------------------------------------------------
// R-hat
// ---------------------------------------------------------------------------

double splitRhatRaw(const std::vector<std::vector<double>>& chains)
{
    std::vector<std::vector<double>> halves;
    // Starts at the largest value so that the minimum over the chains replaces it; with no chains
    // it stays there, which is why the next test also asks for chains.empty().
    size_t half = std::numeric_limits<size_t>::max();
    for (const auto& c : chains) half = std::min(half, c.size() / 2);
    if (chains.empty() || half < 2) return std::nan("");
    for (const auto& c : chains) {
        // Every chain contributes halves of the same length: its first and its
        // last `half` draws (for equal lengths, the middle of an odd count dropped).
        halves.emplace_back(c.begin(), c.begin() + half);
        // With chains of 10 and 7 draws, half is 3: the longer one gives draws 1-3 and 8-10, so
        // its middle four are left out.
        halves.emplace_back(c.end() - half, c.end());
    }
    const double n = static_cast<double>(half), m = static_cast<double>(halves.size());
    std::vector<double> mean;
    double within = 0;
    bool allEqual = true;
    for (const auto& h : halves) {
        double s = 0;
        for (double x : h) s += x;
        const double mu = s / n;
        // A constant half has no spread, though its rounded mean may differ
        // from its value in the last bit (0.1 three times sums to 0.30000000000000004).
        double ss = 0;
        bool constant = true;
        for (double x : h) {
            ss += (x - mu) * (x - mu);
            // Exact comparison with the first draw of the half, not with the rounded mean, decides
            // that a half is constant.
            constant = constant && x == h[0];
            allEqual = allEqual && x == halves[0][0];
        }
        if (constant) ss = 0;
        mean.push_back(mu);
        within += ss / (n - 1);
    }
    // Has to precede the within == 0 test, which would otherwise report infinity for draws that
    // are all the same.
    if (allEqual) return 1.0;
    within /= m;
    double grand = 0;
    for (double mu : mean) grand += mu;
    grand /= m;
    double between = 0;
    for (double mu : mean) between += (mu - grand) * (mu - grand);
    // Every chain gave two halves, so m is at least 2 and the divisor is not 0.
    between = n * between / (m - 1);
    if (within == 0) return std::numeric_limits<double>::infinity();
    // For one chain 1, 2, 3, 4 the halves have means 1.5 and 3.5, within = 0.5 and between = 4, so
    // the result is sqrt((8 + 2 - 1) / 2), about 2.12.
    return std::sqrt((between / within + n - 1) / n);
}

std::vector<std::vector<double>> normalScores(const std::vector<std::vector<double>>& chains)
{
    // Each value travels with its position in the pooled input, so that its score can be put back
    // there after sorting.
    std::vector<std::pair<double, size_t>> all;
    for (size_t m = 0; m < chains.size(); m++)
        for (double x : chains[m]) all.push_back({x, all.size()});
    std::stable_sort(all.begin(), all.end(), [](const auto& p, const auto& q) { return p.first < q.first; });
    const double S = static_cast<double>(all.size());
    std::vector<double> score(all.size());
    for (size_t i = 0; i < all.size();) {
        size_t j = i;
        while (j < all.size() && all[j].first == all[i].first) j++;
        // Sorted draws 5, 7, 7, 9 give the two sevens i = 1 and j = 3, hence rank 2.5 and the
        // score of (2.5 - 0.375) / 4.25 = 0.5, which is 0.
        const double rank = (static_cast<double>(i + 1) + static_cast<double>(j)) / 2;  // mean of ranks i+1 .. j
        // Ranks run from 1 to S, so the argument stays strictly between 0 and 1 and the score is
        // finite.
        const double z = gsl_cdf_ugaussian_Pinv((rank - 0.375) / (S + 0.25));
        for (size_t t = i; t < j; t++) score[all[t].second] = z;
        i = j;
    }
    std::vector<std::vector<double>> out;
    size_t at = 0;
    for (const auto& c : chains) {
        // The scores are in pooling order, chain after chain, so consecutive slices restore the
        // chains, including unequal lengths.
        out.emplace_back(score.begin() + at, score.begin() + at + c.size());
        at += c.size();
    }
    return out;
}

double rankSplitRhat(const std::vector<std::vector<double>>& chains)
{
    std::vector<double> all;
    for (const auto& c : chains) all.insert(all.end(), c.begin(), c.end());
    if (all.empty()) return std::nan("");
    std::sort(all.begin(), all.end());
    const size_t s = all.size();
    const double median = s % 2 ? all[s / 2] : (all[s / 2 - 1] + all[s / 2]) / 2;
    // Folding turns a difference in spread into a difference in level: chains with the same centre
    // but unequal widths pass the bulk check and show up in the tail one.
    std::vector<std::vector<double>> folded = chains;
    for (auto& c : folded)
        for (double& x : c) x = std::fabs(x - median);
    const double bulk = splitRhatRaw(normalScores(chains)), tail = splitRhatRaw(normalScores(folded));
    // std::max would drop a NaN in its second argument, because comparing with NaN is false, and
    // return bulk as if it were the answer.
    if (std::isnan(bulk) || std::isnan(tail)) return std::nan("");
    return std::max(bulk, tail);
}

// ---------------------------------------------------------------------------
// Co-clustering
// ---------------------------------------------------------------------------

std::vector<double> coclustering(const std::vector<Partition>& draws, int n)
{
    std::vector<double> count(static_cast<size_t>(n) * n, 0);
    for (const Partition& z : draws)
        for (int i = 0; i < n; i++)
            for (int j = 0; j < n; j++)
                if (z[i] == z[j]) count[static_cast<size_t>(i) * n + j]++;
    const double t = static_cast<double>(draws.size());
    for (int i = 0; i < n; i++)
        for (int j = 0; j < n; j++) {
            double& c = count[static_cast<size_t>(i) * n + j];
            // The diagonal is set outright so that it is 1 even without draws; that case also must
            // not divide by t = 0.
            c = i == j ? 1.0 : (t > 0 ? c / t : 0.0);
        }
    return count;
}

// ---------------------------------------------------------------------------
// Expected variation of information
// ---------------------------------------------------------------------------
//
// With f(x) = x log2 x, n items, cluster sizes n_k of c, m_l of a draw z and
// n_kl of both: VI(c, z) = (sum_k f(n_k) + sum_l f(m_l) - 2 sum_kl f(n_kl)) / n.
// Moving one item changes two n_k and, in every draw, two n_kl: the search
// keeps those counts and prices a move from them.

ExpectedVI::ExpectedVI(const std::vector<Partition>& draws, int n) : n_(n), nlabel_(1)
{
    // Canonical keys merge draws that differ only in their labels. The map's ordering also makes
    // draw_ independent of the order in which the draws came.
    std::map<Partition, int> count;
    for (const Partition& z : draws) count[canonical(z)]++;
    for (const auto& kv : count) {
        draw_.push_back(kv.first);
        weight_.push_back(static_cast<double>(kv.second) / static_cast<double>(draws.size()));
        for (int l : kv.first) nlabel_ = std::max(nlabel_, l + 1);
    }
    // f_[0] stays 0, the limit of x log2 x, so empty clusters and cells can be summed without a
    // test.
    f_.assign(n + 2, 0.0);
    for (int x = 1; x <= n + 1; x++) f_[x] = x * std::log2(static_cast<double>(x));
    for (size_t t = 0; t < draw_.size(); t++) {
        std::vector<int> size(nlabel_, 0);
        for (int l : draw_[t]) size[l]++;
        double s = 0;
        for (int m : size) s += f_[m];
        // This part of the loss depends on the draws alone, so it is summed once here and reused
        // by each call of loss().
        drawTerm_ += weight_[t] * s;
    }
}

// Computes the formula above from scratch, with c holding n items. For two items together in c and
// apart in the only draw, own = 2, drawTerm_ = 0 and joint = 0, so the loss is 2 / 2 = 1 bit.
double ExpectedVI::loss(const Partition& c) const
{
    const Partition cc = canonical(c);
    const int k = cc.empty() ? 0 : *std::max_element(cc.begin(), cc.end()) + 1;
    std::vector<int> size(k, 0);
    for (int x : cc) size[x]++;
    double own = 0, joint = 0;
    for (int m : size) own += f_[m];
    std::vector<int> both(static_cast<size_t>(k) * nlabel_);
    for (size_t t = 0; t < draw_.size(); t++) {
        std::fill(both.begin(), both.end(), 0);
        for (int i = 0; i < n_; i++) both[static_cast<size_t>(cc[i]) * nlabel_ + draw_[t][i]]++;
        double s = 0;
        for (int m : both) s += f_[m];
        joint += weight_[t] * s;
    }
    return (own + drawTerm_ - 2 * joint) / n_;
}

// The three members must change together: joinCost() trusts size and both to count exactly the
// items whose c is not -1.
struct ExpectedVI::Work {
    std::vector<int> c;                       // cluster of each item, -1 while unplaced
    std::vector<int> size;                    // items in each cluster (n slots)
    std::vector<std::vector<int>> both;       // both[t][k * nlabel + l]: items in cluster k and draw label l
};

namespace {

// splitmix64: a small generator of our own, so that the search repeats on any platform.
uint64_t nextRandom(uint64_t& state)
{
    // The state only steps by a constant and wraps modulo 2^64; the mixing below affects the
    // returned value, not the state.
    uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
}

// Fisher-Yates from the back, written out because std::shuffle may consume random numbers
// differently in each standard library.
void shuffle(std::vector<int>& v, uint64_t& state)
{
    for (size_t i = v.size(); i > 1; i--) std::swap(v[i - 1], v[nextRandom(state) % i]);
}

// Moves closer than this (relative to the loss scale, in bits times n) count as ties.
constexpr double kTie = 1e-12;

}  // namespace

// Item i must not be counted in w. Joining an empty cluster costs exactly 0, so callers compare
// with 0 for a new cluster. If k holds one item that shares i's cluster in the only draw, the cost
// is 2 - 2 * 2 = -2.
double ExpectedVI::joinCost(const Work& w, int i, int k) const
{
    double joint = 0;
    for (size_t t = 0; t < draw_.size(); t++) {
        const int x = w.both[t][static_cast<size_t>(k) * nlabel_ + draw_[t][i]];
        joint += weight_[t] * (f_[x + 1] - f_[x]);
    }
    return f_[w.size[k] + 1] - f_[w.size[k]] - 2 * joint;
}

void ExpectedVI::sweeps(Work& w, std::vector<int>& order, uint64_t& state) const
{
    auto place = [&](int i, int k, int step) {
        w.size[k] += step;
        for (size_t t = 0; t < draw_.size(); t++) w.both[t][static_cast<size_t>(k) * nlabel_ + draw_[t][i]] += step;
        w.c[i] = step > 0 ? k : -1;
    };
    // Sweeps until no item moves; each strictly lowers the loss, so they end.
    for (bool moved = true; moved;) {
        moved = false;
        shuffle(order, state);
        for (int i : order) {
            const int from = w.c[i];
            // The item is taken out first, so that staying and moving are priced from the same
            // counts.
            place(i, from, -1);
            double best = joinCost(w, i, from);
            int to = from;
            int empty = -1;
            for (int k = 0; k < n_; k++) {
                if (w.size[k] == 0) {
                    if (empty < 0) empty = k;
                    continue;
                }
                if (k == from) continue;
                const double d = joinCost(w, i, k);
                // A move must win by more than the tie margin; otherwise rounding noise could
                // shift items back and forth and keep the loop alive.
                if (d < best - kTie * n_) best = d, to = k;
            }
            // Opening a new cluster costs 0. If the item was alone, its old cluster is empty now
            // and best is at most 0, so it is not moved to another empty slot.
            if (empty >= 0 && empty != from && 0.0 < best - kTie * n_) to = empty;
            place(i, to, +1);
            moved = moved || to != from;
        }
    }
}

// Starts run before the random runs and all share one random state and one order vector, so adding
// a start changes what the later runs draw. With no starts and runs = 0 the result is an empty
// partition.
Partition ExpectedVI::search(int runs, uint64_t seed, const std::vector<Partition>& starts) const
{
    uint64_t state = seed;
    Partition best;
    double bestLoss = std::numeric_limits<double>::infinity();
    std::vector<int> order(n_);
    std::iota(order.begin(), order.end(), 0);
    auto fresh = [&]() {
        Work w;
        w.c.assign(n_, -1);
        w.size.assign(n_, 0);
        w.both.assign(draw_.size(), std::vector<int>(static_cast<size_t>(n_) * nlabel_, 0));
        return w;
    };
    auto consider = [&](const Work& w) {
        const Partition c = canonical(w.c);
        const double l = loss(c);
        // On a tie the earlier candidate stays. The loss is recomputed in full, so rounding in the
        // search's increments does not enter the comparison.
        if (l < bestLoss - kTie) bestLoss = l, best = c;
    };
    auto join = [&](Work& w, int i, int k) {
        w.size[k]++;
        for (size_t t = 0; t < draw_.size(); t++) w.both[t][static_cast<size_t>(k) * nlabel_ + draw_[t][i]]++;
        w.c[i] = k;
    };
    for (const Partition& s : starts) {
        Work w = fresh();
        const Partition cs = canonical(s);
        for (int i = 0; i < n_; i++) join(w, i, cs[i]);
        sweeps(w, order, state);
        consider(w);
    }
    for (int r = 0; r < runs; r++) {
        Work w = fresh();
        shuffle(order, state);
        for (int i : order) {
            // The cheapest of the clusters so far, or a new one.
            int to = -1;
            double bestCost = 0.0;
            int empty = -1;
            for (int k = 0; k < n_; k++) {
                if (w.size[k] == 0) {
                    if (empty < 0) empty = k;
                    continue;
                }
                const double d = joinCost(w, i, k);
                if (to < 0 || d < bestCost - kTie * n_) bestCost = d, to = k;
            }
            // The first item finds no cluster and opens one. An empty slot exists whenever an item
            // is unplaced, as at most n - 1 items occupy the n slots.
            if (to < 0 || 0.0 < bestCost - kTie * n_) to = empty;
            join(w, i, to);
        }
        sweeps(w, order, state);
        consider(w);
    }
    return best;
}
