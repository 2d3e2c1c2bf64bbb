// Log-likelihood and log-prior of a state. Every sum runs in a fixed order,
// each term added to the running sum from 0, so a state scores to the same bits
// wherever it is scored.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <unordered_map>
#include <utility>

#include "checked_draws_internal.h"
#include "kernels_internal.h"
#include "layergroup.h"
#include "sampling.h"
#include "simd.h"

// ---------------------------------------------------------------------------
// The plain reference, for the tests (see the header)
// ---------------------------------------------------------------------------

// Normal log density with the variance (row[1]) as its second parameter.
double logGaussian(double x, const double* row)
{
    double m = row[0], v = row[1];
    double t = ((x - m) * (-0.5 * (x - m))) / v;
    return -0.5 * std::log((v + v) * kPi) + t;
}

double loglik(const MODEL& model, const DATA& data)
{
    const HDP& hdp = model.hdp;
    double s = 0.0;
    for (int i = 0; i < data.nprey; i++)
        for (int b = 0; b < data.nbait; b++) {
            int l = hdp.y[model.dp.z[b]][i];
            for (int m : data.b2ip[b]) s += logGaussian(data.d[m][i], hdp.omega[l]);
        }
    return s;
}

double logPrior(const MODEL& model, const DATA& data)
{
    const HDP& hdp = model.hdp;
    double s = 0.0;
    for (int b = 0; b < data.nbait; b++) {
        const int* y = hdp.y[model.dp.z[b]];
        for (int i = 0; i < data.nprey; i++) s += std::log(hdp.pi[i][y[i]]);
    }
    return s;
}

double loglikBait(const MODEL& model, const DATA& data, int b)
{
    const HDP& hdp = model.hdp;
    const int* y = hdp.y[model.dp.z[b]];
    double s = 0.0;
    for (int i = 0; i < data.nprey; i++) {
        if (!data.use[i]) continue;
        for (int m : data.b2ip[b]) s += logGaussian(data.d[m][i], hdp.omega[y[i]]);
    }
    return s;
}

int loglikBaitSample(const MODEL& model, const DATA& data, int b, double* out, const int* flag)
{
    const HDP& hdp = model.hdp;
    for (int k = 0; k < model.nb; k++) {
        double s = 0.0;
        if (flag[k]) {
            const int* y = hdp.y[k];
            for (int i = 0; i < data.nprey; i++) {
                if (!data.use[i]) continue;
                for (int m : data.b2ip[b]) s += logGaussian(data.d[m][i], hdp.omega[y[i]]);
            }
        }
        out[k] = s;
    }
    return 0;
}

// ---------------------------------------------------------------------------
// The coding of the counts
// ---------------------------------------------------------------------------

void releaseCountCoding(DATA& data)
{
    data.ipStart = std::vector<int>();
    data.dValue = std::vector<double>();
    data.dCode = Mat<int>();
    data.dCodeByPrey = Mat<int>();
}

void codeCounts(DATA& data)
{
    const int nIP = data.nIP, nprey = data.nprey, nbait = data.nbait;
    data.ipStart.assign(nbait, 0);
    for (int b = 1; b < nbait; b++) data.ipStart[b] = data.ipStart[b - 1] + data.n_b2ip[b - 1];

    // Counts are told apart by their bits; the most frequent come first,
    // equal frequencies in the order of their bits.
    std::unordered_map<uint64_t, int> freq;
    for (double x : data.d.v) {
        uint64_t key;
        std::memcpy(&key, &x, sizeof key);
        freq[key]++;
    }
    std::vector<std::pair<int, uint64_t>> byFreq;
    for (const auto& kv : freq) byFreq.push_back({-kv.second, kv.first});
    std::sort(byFreq.begin(), byFreq.end());
    if (byFreq.size() > static_cast<size_t>(kMaxCoded)) byFreq.resize(kMaxCoded);
    std::unordered_map<uint64_t, int> code;
    data.dValue.clear();
    for (const auto& fk : byFreq) {
        double x;
        std::memcpy(&x, &fk.second, sizeof x);
        code[fk.second] = static_cast<int>(data.dValue.size());
        data.dValue.push_back(x);
    }
    data.dCode.resize(nIP, nprey);
    for (size_t e = 0; e < data.d.v.size(); e++) {
        uint64_t key;
        std::memcpy(&key, &data.d.v[e], sizeof key);
        auto it = code.find(key);
        data.dCode.v[e] = it == code.end() ? -1 : it->second;
    }
    // The codes again prey by prey, in the order the log-likelihood visits them.
    data.dCodeByPrey.resize(nprey, nIP);
    for (int i = 0; i < nprey; i++)
        for (int b = 0; b < nbait; b++)
            for (int t = 0; t < data.n_b2ip[b]; t++)
                data.dCodeByPrey[i][data.ipStart[b] + t] = data.dCode[data.b2ip[b][t]][i];
}

// ---------------------------------------------------------------------------
// The same sums from cached constants, for the sampler
// ---------------------------------------------------------------------------

void setGauss(GAUSS& g, const DATA& data, int l, double mu, double v)
{
    g.mu[l] = mu;
    g.v[l] = v;
    g.c[l] = -0.5 * std::log((v + v) * kPi);
    for (size_t u = 0; u < data.dValue.size(); u++) g.T[u][l] = gaussTerm(data.dValue[u], mu, v, g.c[l]);
}

void cacheGauss(const MODEL& model, const DATA& data, GAUSS& g)
{
    const int np = model.np;
    g.mu.resize(np);
    g.v.resize(np);
    g.c.resize(np);
    g.T.resize(static_cast<int>(data.dValue.size()), gaussLanes(np));
    for (int l = 0; l < np; l++) setGauss(g, data, l, model.hdp.omega[l][0], model.hdp.omega[l][1]);
}

void gatherTerms(TermBlock& tb, const DATA& data, const GAUSS& g, const std::vector<int>& baits, int i0, int n,
                 const Mat<double>* logpi)
{
    const int lanes = g.T.cols;
    tb.n = n;
    tb.np = static_cast<int>(g.mu.size());
    tb.nterm = 0;
    int uncoded = 0;
    for (int j : baits)
        for (int m : data.b2ip[j]) {
            tb.nterm++;
            if (allCoded(data)) continue;
            const int* u = data.dCode[m] + i0;
            for (int q = 0; q < n; q++) uncoded += u[q] < 0;
        }
    tb.stride = tb.nterm + (logpi ? static_cast<int>(baits.size()) : 0);
    tb.row.resize(static_cast<size_t>(TermBlock::kSize) * tb.stride);
    if (uncoded > 0)
        tb.own.assign(static_cast<size_t>(uncoded) * lanes, 0.0);
    else
        tb.own.clear();
    if (logpi) {
        // Each row written whole, its lanes past np 0, without zeroing the
        // block first.
        const int np = logpi->cols;
        tb.lp.resize(static_cast<size_t>(n) * lanes);
        for (int q = 0; q < n; q++) {
            double* row = &tb.lp[static_cast<size_t>(q) * lanes];
            std::copy((*logpi)[i0 + q], (*logpi)[i0 + q] + np, row);
            std::fill(row + np, row + lanes, 0.0);
        }
    }
    double* own = tb.own.data();
    const double* const T0 = g.T.v.data();
    const size_t stride = tb.stride;
    const double** out = tb.row.data();     // the column of the term being gathered
    // The codes of the next block are asked for while this one is gathered:
    // each IP's are a line or two of their own, too far apart for the
    // processor to foresee.
    const bool ahead = i0 + 2 * TermBlock::kSize <= data.nprey;
    for (int j : baits) {
        for (int m : data.b2ip[j]) {
            const int* code = data.dCode[m] + i0;
            if (ahead) {
                __builtin_prefetch(code + TermBlock::kSize);
                __builtin_prefetch(code + TermBlock::kSize + TermBlock::kSize / 2);
            }
            if (uncoded == 0) {
                for (int q = 0; q < n; q++) out[q * stride] = T0 + static_cast<size_t>(code[q]) * lanes;
            } else {
                for (int q = 0; q < n; q++) {
                    // A count without a code takes the next row of own.
                    const double* r = countRow(g, data, m, i0 + q, own);
                    if (r == own) own += lanes;
                    out[q * stride] = r;
                }
            }
            out++;
        }
        if (logpi) {
            for (int q = 0; q < n; q++) out[q * stride] = &tb.lp[static_cast<size_t>(q) * lanes];
            out++;
        }
    }
}

namespace {

// Four lanes of a sum; + adds lane by lane, each lane rounded as a double.
// Without AVX the compiler splits it into two-lane SSE2 additions.
typedef double Quad __attribute__((vector_size(32)));

// Lanes l0 to l0 + 4 Q - 1 of rowTermSums: 4 Q sums side by side, each term
// of a lane added to its running sum in the order of the rows. A sum's
// additions are independent of the other lanes', so the lanes of one term go
// through the adders together: the time is the adders' throughput (2 Q
// two-lane or Q four-lane additions a term), where eight lanes at a time, in
// passes over the rows, wait on the latency of each lane's chain. With Rest,
// *rest also takes away each term's lane `old`, in the order of the rows: a
// chain of its own that runs in the shadow of the lanes' additions.
template <int Q, bool Rest, class Rows>
inline __attribute__((always_inline)) void laneSums(const Rows& rows, int n, int l0, double* cond, int old,
                                                    double* rest)
{
    Quad a[Q];
    for (int e = 0; e < Q; e++) a[e] = Quad{0.0, 0.0, 0.0, 0.0};
    double left = Rest ? *rest : 0.0;
    for (int t = 0; t < n; t++) {
        const double* r = rows(t);
        if (Rest) left -= r[old];
        for (int e = 0; e < Q; e++) {
            Quad x;
            std::memcpy(&x, r + l0 + 4 * e, sizeof x);
            a[e] += x;
        }
    }
    for (int e = 0; e < Q; e++) std::memcpy(cond + l0 + 4 * e, &a[e], sizeof(Quad));
    if (Rest) *rest = left;
}

// The n rows rows(0) ... rows(n - 1) summed lane by lane into cond (lanes
// entries), and with Rest *rest less each row's lane old. Only the lanes
// below np, rounded up to four, are summed: every row's lanes past np are 0
// (T's padding, own's and log pi's), so the sums there are 0 from the start.
// Inlined whole into each build of its callers, so that the lanes' additions
// take that build's instructions.
template <bool Rest, class Rows>
inline __attribute__((always_inline)) void rowSums(const Rows& rows, int n, int np, int lanes, double* cond, int old,
                                                   double* rest)
{
    constexpr int kPass = 6;                // quads a pass: 24 lanes
    const int quads = std::min((np + 3) / 4, lanes / 4);
    int e = 0;
    bool first = true;
    for (; e + kPass <= quads; e += kPass, first = false) {
        if (Rest && first)
            laneSums<kPass, true>(rows, n, 4 * e, cond, old, rest);
        else
            laneSums<kPass, false>(rows, n, 4 * e, cond, old, rest);
    }
    const int l0 = 4 * e;
    const bool r = Rest && first;
    switch (quads - e) {
    case 1: r ? laneSums<1, true>(rows, n, l0, cond, old, rest) : laneSums<1, false>(rows, n, l0, cond, old, rest); break;
    case 2: r ? laneSums<2, true>(rows, n, l0, cond, old, rest) : laneSums<2, false>(rows, n, l0, cond, old, rest); break;
    case 3: r ? laneSums<3, true>(rows, n, l0, cond, old, rest) : laneSums<3, false>(rows, n, l0, cond, old, rest); break;
    case 4: r ? laneSums<4, true>(rows, n, l0, cond, old, rest) : laneSums<4, false>(rows, n, l0, cond, old, rest); break;
    case 5: r ? laneSums<5, true>(rows, n, l0, cond, old, rest) : laneSums<5, false>(rows, n, l0, cond, old, rest); break;
    default: break;
    }
    std::fill(cond + 4 * quads, cond + lanes, 0.0);
}

// The rows of prey q of a gathered block.
struct BlockRows {
    const double* const* row;               // the prey's stride pointers
    const double* operator()(int t) const { return row[t]; }
};

// The rows of prey i read from the codes (CodeTable).
struct CodedRows {
    const double* table;                    // CodeTable::rows
    const int* const* src;                  // the code rows of the terms
    size_t lanes;                           // entries a row
    int i;                                  // the prey
    const double* operator()(int t) const { return table + static_cast<size_t>(src[t][i]) * lanes; }
};

}  // namespace

LAYERGROUP_AVX_CLONES void rowTermSums(const TermBlock& tb, int q, int lanes, double* cond)
{
    const BlockRows rows{tb.row.data() + static_cast<size_t>(q) * tb.stride};
    rowSums<false>(rows, tb.stride, tb.np, lanes, cond, 0, nullptr);
}

LAYERGROUP_AVX_CLONES double rowTermSumsLess(const TermBlock& tb, int q, int lanes, int old, double rest, double* cond)
{
    const BlockRows rows{tb.row.data() + static_cast<size_t>(q) * tb.stride};
    rowSums<true>(rows, tb.stride, tb.np, lanes, cond, old, &rest);
    return rest;
}

void fillCodeTable(CodeTable& ct, const DATA& data, const GAUSS& g, const Mat<double>& logpi)
{
    const int lanes = g.T.cols, np = logpi.cols;
    ct.np = static_cast<int>(g.mu.size());
    ct.lanes = lanes;
    ct.nprey = data.nprey;
    ct.rows.resize(static_cast<size_t>(g.T.rows + data.nprey) * lanes);
    std::copy(g.T.v.begin(), g.T.v.end(), ct.rows.begin());
    double* row = ct.rows.data() + g.T.v.size();
    for (int i = 0; i < data.nprey; i++, row += lanes) {
        std::copy(logpi[i], logpi[i] + np, row);
        std::fill(row + np, row + lanes, 0.0);
    }
    ct.lpCode.resize(data.nprey);
    for (int i = 0; i < data.nprey; i++) ct.lpCode[i] = g.T.rows + i;
}

void codeSources(const CodeTable& ct, const DATA& data, const std::vector<int>& baits, std::vector<const int*>& src)
{
    src.clear();
    for (int j : baits) {
        for (int m : data.b2ip[j]) src.push_back(data.dCode[m]);
        src.push_back(ct.lpCode.data());
    }
}

namespace {

// Each source is read prey after prey, a line of codes every 16 preys: too
// many such runs side by side for the processor to foresee, so the line 64
// preys on is asked for when a line begins.
inline void prefetchCodes(const std::vector<const int*>& src, int i, int nprey)
{
    constexpr int kAhead = 64;
    if (i % 16 == 0 && i + kAhead < nprey)
        for (const int* code : src) __builtin_prefetch(code + i + kAhead);
}

}  // namespace

LAYERGROUP_AVX_CLONES double codeTermSumsLess(const CodeTable& ct, const std::vector<const int*>& src, int i, int old,
                                              double rest, double* cond)
{
    prefetchCodes(src, i, ct.nprey);
    const CodedRows rows{ct.rows.data(), src.data(), static_cast<size_t>(ct.lanes), i};
    rowSums<true>(rows, static_cast<int>(src.size()), ct.np, ct.lanes, cond, old, &rest);
    return rest;
}

LAYERGROUP_AVX_CLONES void codeTermSums(const CodeTable& ct, const std::vector<const int*>& src, int i, double* cond)
{
    prefetchCodes(src, i, ct.nprey);
    const CodedRows rows{ct.rows.data(), src.data(), static_cast<size_t>(ct.lanes), i};
    rowSums<false>(rows, static_cast<int>(src.size()), ct.np, ct.lanes, cond, 0, nullptr);
}

void fillBaitLanes(BaitLanes& bl, const MODEL& model, const DATA& data, const GAUSS& g, const Mat<double>& logpi)
{
    constexpr int W = BaitLanes::kLanes;
    const int nb = model.nb, nprey = data.nprey;
    bl.groups = (nb + W - 1) / W;
    const size_t n = static_cast<size_t>(bl.groups) * nprey * W;
    bl.y.resize(n);
    bl.prior.resize(n);
    bl.zero.resize(g.T.rows > 0 ? n : 0);
    for (int grp = 0; grp < bl.groups; grp++)
        for (int p = 0; p < nprey; p++) {
            const size_t at = (static_cast<size_t>(grp) * nprey + p) * W;
            for (int e = 0; e < W; e++) {
                const int l = model.hdp.y[std::min(grp * W + e, nb - 1)][p];
                bl.y[at + e] = l;
                bl.prior[at + e] = logpi[p][l];
                if (!bl.zero.empty()) bl.zero[at + e] = g.T[0][l];
            }
        }
    bl.preys.clear();
    for (int p = 0; p < nprey; p++)
        if (data.use[p]) bl.preys.push_back(p);
}

namespace {

// Adds x[0 ... 3] lane by lane (passed by reference: a vector returned by
// value would take another calling convention in the build without AVX).
inline void addQuad(Quad& a, const double* x)
{
    Quad q;
    std::memcpy(&q, x, sizeof q);
    a += q;
}

inline void storeQuad(double* x, const Quad& q) { std::memcpy(x, &q, sizeof q); }

// Adds lanes y[0 ... 3] of the table's row r.
inline void addPicked(Quad& a, const double* r, const int* y)
{
    const Quad q = {r[y[0]], r[y[1]], r[y[2]], r[y[3]]};
    a += q;
}

// Adds the densities of x under the prey clusters y[0 ... 3], as gaussRowOf
// gives them.
inline void addTerms(Quad& a, const GAUSS& g, double x, const int* y)
{
    double t[4];
    for (int e = 0; e < 4; e++) t[e] = gaussTerm(x, g.mu[y[e]], g.v[y[e]], g.c[y[e]]);
    addQuad(a, t);
}

}  // namespace

// Each lane's sum is one chain of additions in the order of the contract; the
// lanes only share the instructions. The count coded 0 (most of a table's
// counts) reads its lanes side by side from bl.zero; any other count picks
// them from its row of the table, or works them out.
LAYERGROUP_AVX_CLONES void baitLaneSums(const BaitLanes& bl, const DATA& data, const GAUSS& g, int bait, int grp,
                                        double* gauss, double* total)
{
    constexpr int W = BaitLanes::kLanes;
    static_assert(W == 16, "four quads a lane group");
    const int nprey = data.nprey;
    const size_t base = static_cast<size_t>(grp) * nprey * W;
    const int* Y = bl.y.data() + base;
    const double* Z = bl.zero.empty() ? nullptr : bl.zero.data() + base;
    const std::vector<int>& ips = data.b2ip[bait];
    const int per = static_cast<int>(ips.size());
    // The rows of codes of the bait's IPs, read prey by prey; asked for a
    // few lines ahead.
    constexpr int kAhead = 64;
    std::vector<const int*> codes(per);
    for (int t = 0; t < per; t++) codes[t] = data.dCode[ips[t]];
    const int* const* code = codes.data();
    Quad a0 = {0, 0, 0, 0}, a1 = a0, a2 = a0, a3 = a0;
    for (int p : bl.preys) {
        const int* y = Y + static_cast<size_t>(p) * W;
        const bool ahead = p + kAhead < nprey;
        for (int t = 0; t < per; t++) {
            if (ahead) __builtin_prefetch(code[t] + p + kAhead);
            const int u = code[t][p];
            if (u == 0) {
                const double* z = Z + static_cast<size_t>(p) * W;
                addQuad(a0, z);
                addQuad(a1, z + 4);
                addQuad(a2, z + 8);
                addQuad(a3, z + 12);
            } else if (u > 0) {
                const double* r = g.T[u];
                addPicked(a0, r, y);
                addPicked(a1, r, y + 4);
                addPicked(a2, r, y + 8);
                addPicked(a3, r, y + 12);
            } else {
                const double x = data.d[ips[t]][p];
                addTerms(a0, g, x, y);
                addTerms(a1, g, x, y + 4);
                addTerms(a2, g, x, y + 8);
                addTerms(a3, g, x, y + 12);
            }
        }
    }
    storeQuad(gauss, a0);
    storeQuad(gauss + 4, a1);
    storeQuad(gauss + 8, a2);
    storeQuad(gauss + 12, a3);
    const double* P = bl.prior.data() + base;
    for (int p = 0; p < nprey; p++, P += W) {
        addQuad(a0, P);
        addQuad(a1, P + 4);
        addQuad(a2, P + 8);
        addQuad(a3, P + 12);
    }
    storeQuad(total, a0);
    storeQuad(total + 4, a1);
    storeQuad(total + 8, a2);
    storeQuad(total + 12, a3);
}

void termSums(const TermBlock& tb, int q, const DATA& data, const std::vector<int>& baits, const double* lp,
              int lanes, double* cond)
{
    const double* const* rows = tb.row.data() + static_cast<size_t>(q) * tb.stride;
    // Eight clusters at a time, their sums held in registers.
    for (int l0 = 0; l0 < lanes; l0 += 8) {
        double a[8] = {0, 0, 0, 0, 0, 0, 0, 0};
        int t = 0;
        for (int j : baits) {
            for (int c = 0, nc = data.n_b2ip[j]; c < nc; c++, t++) {
                const double* r = rows[t] + l0;
                for (int e = 0; e < 8; e++) a[e] += r[e];
            }
            if (lp)
                for (int e = 0; e < 8; e++) a[e] += lp[l0 + e];
        }
        for (int e = 0; e < 8; e++) cond[l0 + e] = a[e];
    }
}

void cacheLogPi(const MODEL& model, const DATA& data, Mat<double>& logpi)
{
    logpi.resize(data.nprey, model.np);
    const std::vector<double>& pi = model.hdp.pi.v;
    for (size_t e = 0; e < pi.size(); e++) logpi.v[e] = std::log(pi[e]);
}

const Mat<double>& logPiOf(MODEL& model, const DATA& data)
{
    LogPiCache& c = model.logPiCache;
    const std::vector<double>& pi = model.hdp.pi.v;
    const bool same = !pi.empty() && c.of.size() == pi.size() && c.logpi.rows == data.nprey &&
                      c.logpi.cols == model.np && std::memcmp(c.of.data(), pi.data(), pi.size() * sizeof(double)) == 0;
    if (!same) {
        cacheLogPi(model, data, c.logpi);
        c.of = pi;
    }
    return c.logpi;
}

std::vector<const int*> ipRows(const MODEL& model, const DATA& data)
{
    std::vector<const int*> rows;
    rows.reserve(data.nIP);
    for (int b = 0; b < data.nbait; b++) rows.insert(rows.end(), data.n_b2ip[b], model.hdp.y[model.dp.z[b]]);
    return rows;
}

double loglikCached(const MODEL& model, const DATA& data, const GAUSS& g)
{
    const int nbait = data.nbait, nprey = data.nprey;
    double ll = 0.0;
    if (allCoded(data)) {
        // Every count has a code: the same terms in the same order, IP by IP
        // along the codes of each prey, each IP reading its bait's row of y.
        const std::vector<const int*> iprow = ipRows(model, data);
        const double* const T0 = g.T.v.data();
        const size_t lanes = g.T.cols;
        const int nIP = static_cast<int>(iprow.size());
        const int* const* row = iprow.data();
        for (int i = 0; i < nprey; i++) {
            const int* u = data.dCodeByPrey[i];
            for (int t = 0; t < nIP; t++) ll += T0[static_cast<size_t>(u[t]) * lanes + row[t][i]];
        }
        return ll;
    }
    std::vector<const int*> yrow(nbait);
    for (int b = 0; b < nbait; b++) yrow[b] = model.hdp.y[model.dp.z[b]];
    for (int i = 0; i < nprey; i++) {
        const int* u = data.dCodeByPrey[i];
        for (int b = 0; b < nbait; b++) {
            const int l = yrow[b][i];
            for (int t = 0, n = data.n_b2ip[b]; t < n; t++, u++) ll += countTermAt(g, data, *u, data.b2ip[b][t], i, l);
        }
    }
    return ll;
}

double logPriorBlocks(const MODEL& model, const DATA& data, const Mat<double>& logpi, int from, double start,
                      double* prefix)
{
    const int np = logpi.cols;
    double s = start;
    for (int b = from; b < data.nbait; b++) {
        if (prefix) prefix[b] = s;
        const int* y = model.hdp.y[model.dp.z[b]];
        const double* L = logpi.v.data();
        for (int i = 0; i < data.nprey; i++, L += np) s += L[y[i]];
    }
    return s;
}

double loglikWithPrior(const MODEL& model, const DATA& data, const GAUSS& g, const Mat<double>& logpi, int from,
                       double start, double* prefix, double* prior)
{
    const int nbait = data.nbait, nprey = data.nprey, np = logpi.cols;
    if (!allCoded(data) || from >= nbait) {
        *prior = logPriorBlocks(model, data, logpi, from, start, prefix);
        return loglikCached(model, data, g);
    }
    // loglikCached's run, one term of the log-prior beside each of its terms
    // until the log-prior's are done (there are at most half as many: every
    // bait has an IP): its cursor is block pb, prey pj, Lp the prey's log pi.
    const std::vector<const int*> iprow = ipRows(model, data);
    const double* const T0 = g.T.v.data();
    const size_t lanes = g.T.cols;
    const int nIP = static_cast<int>(iprow.size());
    const int* const* row = iprow.data();
    const double* const L = logpi.v.data();
    const double* Lp = L;
    int pb = from, pj = 0;
    const int* py = model.hdp.y[model.dp.z[pb]];
    double s = start;
    if (prefix) prefix[pb] = s;
    double ll = 0.0;
    int i = 0;
    for (; i < nprey && py; i++) {
        const int* u = data.dCodeByPrey[i];
        for (int t = 0; t < nIP; t++) {
            ll += T0[static_cast<size_t>(u[t]) * lanes + row[t][i]];
            if (!py) continue;
            s += Lp[py[pj]];
            Lp += np;
            if (++pj < nprey) continue;
            pj = 0;
            Lp = L;
            py = ++pb < nbait ? model.hdp.y[model.dp.z[pb]] : nullptr;
            if (py && prefix) prefix[pb] = s;
        }
    }
    for (; i < nprey; i++) {
        const int* u = data.dCodeByPrey[i];
        for (int t = 0; t < nIP; t++) ll += T0[static_cast<size_t>(u[t]) * lanes + row[t][i]];
    }
    *prior = s;
    return ll;
}

double logPostCached(const MODEL& model, const DATA& data, const GAUSS& g, const Mat<double>& logpi)
{
    double prior = 0;
    const double ll = loglikWithPrior(model, data, g, logpi, 0, 0.0, nullptr, &prior);
    return ll + prior;
}
