// The per-pair sums of a chain's sampling sweeps; see pair_sums.h.
#include "pair_sums.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>

const char* const kPairSumsName = "pair_sums";

namespace {

const char* const kMagic = "layergroup-chains pair sums 1";

}  // namespace

std::vector<char> enrichedFlags(const MODEL& model, const DATA& data)
{
    const int nb = model.nb, nprey = data.nprey;
    std::vector<char> occupied(nb, 0);
    for (int b = 0; b < data.nbait; b++) occupied[model.dp.z[b]] = 1;
    const Mat<int>& y = model.hdp.y;
    const Mat<double>& omega = model.hdp.omega;
    // The background of each prey: the lowest mean among its Gaussians in the
    // clusters that hold a bait (the first such cluster on a tie), and the
    // level above which it counts as enriched.
    std::vector<double> low(nprey, std::numeric_limits<double>::infinity()), spread(nprey, 0);
    for (int k = 0; k < nb; k++) {
        if (!occupied[k]) continue;
        for (int i = 0; i < nprey; i++) {
            const double* g = omega[y[k][i]];
            if (g[0] < low[i]) low[i] = g[0], spread[i] = g[1];
        }
    }
    for (int i = 0; i < nprey; i++) low[i] += std::sqrt(spread[i]);
    std::vector<char> flags(static_cast<size_t>(nb) * nprey, 0);
    for (int k = 0; k < nb; k++) {
        if (!occupied[k]) continue;
        char* f = flags.data() + static_cast<size_t>(k) * nprey;
        for (int i = 0; i < nprey; i++) f[i] = omega[y[k][i]][0] > low[i];
    }
    return flags;
}

PairSums::PairSums(int nbait, int nprey) : nbait_(nbait), nprey_(nprey)
{
    // Before any sweep every bait shares every cluster it was in: one group.
    PairGroup all;
    for (int b = 0; b < nbait; b++) all.baits.push_back(b);
    all.enriched.assign(nprey, 0);
    all.level.assign(nprey, 0.0);
    all.levelSquared.assign(nprey, 0.0);
    groups_.push_back(std::move(all));
    index();
}

void PairSums::index()
{
    std::sort(groups_.begin(), groups_.end(),
              [](const PairGroup& a, const PairGroup& b) { return a.baits.front() < b.baits.front(); });
    groupOf_.assign(nbait_, 0);
    for (size_t g = 0; g < groups_.size(); g++)
        for (int b : groups_[g].baits) groupOf_[b] = static_cast<int>(g);
}

void PairSums::split(const std::vector<int>& z)
{
    bool parted = false;
    std::vector<PairGroup> next;
    for (PairGroup& g : groups_) {
        const int k = z[g.baits.front()];
        if (std::all_of(g.baits.begin(), g.baits.end(), [&](int b) { return z[b] == k; })) {
            next.push_back(std::move(g));
            continue;
        }
        // Its baits by their cluster now, each part with a copy of the sums so far.
        parted = true;
        std::map<int, std::vector<int>> byCluster;
        std::vector<int> order;
        for (int b : g.baits) {
            if (!byCluster.count(z[b])) order.push_back(z[b]);
            byCluster[z[b]].push_back(b);
        }
        for (int c : order) {
            PairGroup part{byCluster[c], g.enriched, g.level, g.levelSquared};
            next.push_back(std::move(part));
        }
    }
    groups_ = std::move(next);
    if (parted) index();
}

void PairSums::add(const MODEL& model, const DATA& data)
{
    split(model.dp.z);
    const std::vector<char> flags = enrichedFlags(model, data);
    const Mat<double>& omega = model.hdp.omega;
    for (PairGroup& g : groups_) {
        const int k = model.dp.z[g.baits.front()];
        const int* y = model.hdp.y[k];
        const char* f = flags.data() + static_cast<size_t>(k) * nprey_;
        for (int i = 0; i < nprey_; i++) {
            const double mu = omega[y[i]][0];
            g.level[i] += mu;
            g.levelSquared[i] += mu * mu;
            g.enriched[i] += f[i];
        }
    }
    sweeps_++;
}

void PairSums::addChain(const PairSums& other)
{
    // The groups of both at once: baits together in every sweep of either chain.
    std::map<std::pair<int, int>, std::vector<int>> parts;
    for (int b = 0; b < nbait_; b++) parts[{groupOf_[b], other.groupOf_[b]}].push_back(b);
    // The last part of a group takes its sums over instead of a copy: with
    // every bait a group of its own (thousands of baits) the sums take
    // gigabytes, and they are never held twice.
    std::vector<int> parted(groups_.size(), 0);
    for (const auto& part : parts) parted[part.first.first]++;
    std::vector<PairGroup> next;
    for (const auto& [key, baits] : parts) {
        PairGroup& a = groups_[key.first];
        const PairGroup& o = other.groups_[key.second];
        PairGroup g = --parted[key.first] > 0
                          ? PairGroup{baits, a.enriched, a.level, a.levelSquared}
                          : PairGroup{baits, std::move(a.enriched), std::move(a.level), std::move(a.levelSquared)};
        for (int i = 0; i < nprey_; i++) {
            g.enriched[i] += o.enriched[i];
            g.level[i] += o.level[i];
            g.levelSquared[i] += o.levelSquared[i];
        }
        next.push_back(std::move(g));
    }
    groups_ = std::move(next);
    sweeps_ += other.sweeps_;
    index();
}

// ---------------------------------------------------------------------------
// Checkpoint bytes
// ---------------------------------------------------------------------------

namespace {

template <class T>
void put(std::string& out, const T& x)
{
    out.append(reinterpret_cast<const char*>(&x), sizeof x);
}

template <class T>
void putAll(std::string& out, const std::vector<T>& v)
{
    if (!v.empty()) out.append(reinterpret_cast<const char*>(v.data()), v.size() * sizeof(T));
}

// Reads the saved bytes in order; false once they end early.
struct Bytes {
    std::string_view in;                    // what is left
    template <class T>
    bool get(T& x)
    {
        if (in.size() < sizeof x) return false;
        std::memcpy(&x, in.data(), sizeof x);
        in.remove_prefix(sizeof x);
        return true;
    }
    template <class T>
    bool getAll(std::vector<T>& v, uint64_t n)
    {
        if (n > in.size() / sizeof(T)) return false;
        v.resize(n);
        if (n) std::memcpy(v.data(), in.data(), n * sizeof(T));
        in.remove_prefix(n * sizeof(T));
        return true;
    }
};

}  // namespace

void PairSums::saveState(std::string& bytes) const
{
    for (uint64_t x : {static_cast<uint64_t>(nbait_), static_cast<uint64_t>(nprey_), static_cast<uint64_t>(sweeps_),
                       static_cast<uint64_t>(groups_.size())})
        put(bytes, x);
    for (const PairGroup& g : groups_) {
        put(bytes, static_cast<uint64_t>(g.baits.size()));
        putAll(bytes, g.baits);
        putAll(bytes, g.enriched);
        putAll(bytes, g.level);
        putAll(bytes, g.levelSquared);
    }
}

std::string PairSums::restore(std::string_view bytes, int nbait, int nprey)
{
    Bytes in{bytes};
    uint64_t nb = 0, np = 0, sweeps = 0, ngroups = 0;
    if (!in.get(nb) || !in.get(np) || !in.get(sweeps) || !in.get(ngroups)) return "pair sums that end early";
    if (nb != static_cast<uint64_t>(nbait) || np != static_cast<uint64_t>(nprey))
        return "pair sums of another table (" + std::to_string(nb) + " baits and " + std::to_string(np) + " preys)";
    if (ngroups < 1 || ngroups > nb || sweeps > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
        return "pair sums with a count out of range";
    PairSums s;
    s.nbait_ = nbait;
    s.nprey_ = nprey;
    s.sweeps_ = static_cast<int64_t>(sweeps);
    std::vector<int> seen(nbait, 0);
    for (uint64_t g = 0; g < ngroups; g++) {
        PairGroup grp;
        uint64_t n = 0;
        if (!in.get(n) || n < 1 || n > nb || !in.getAll(grp.baits, n) || !in.getAll(grp.enriched, np) ||
            !in.getAll(grp.level, np) || !in.getAll(grp.levelSquared, np))
            return "pair sums that end early";
        for (size_t j = 0; j < grp.baits.size(); j++) {
            const int b = grp.baits[j];
            if (b < 0 || b >= nbait || seen[b]++ || (j && b <= grp.baits[j - 1])) return "pair sums whose groups do not part the baits";
        }
        s.groups_.push_back(std::move(grp));
    }
    if (!in.in.empty()) return "bytes after the pair sums";
    if (std::find(seen.begin(), seen.end(), 0) != seen.end()) return "pair sums whose groups do not part the baits";
    s.index();
    *this = std::move(s);
    return "";
}

// ---------------------------------------------------------------------------
// The file
// ---------------------------------------------------------------------------

namespace {

// "%.17g" reads back as the same double.
void exact(std::string& out, double x)
{
    char buf[40];
    std::snprintf(buf, sizeof buf, "%.17g", x);
    out += buf;
}

}  // namespace

void PairSums::writeText(const std::function<void(const std::string&)>& put) const
{
    put(std::string(kMagic) + "\n" + "baits\t" + std::to_string(nbait_) + "\npreys\t" + std::to_string(nprey_) +
        "\nsweeps\t" + std::to_string(sweeps_) + "\ngroups\t" + std::to_string(groups_.size()) + "\n");
    std::string out;
    for (const PairGroup& g : groups_) {
        out = "group";
        for (int b : g.baits) out += "\t" + std::to_string(b);
        out += "\nenriched";
        for (int64_t e : g.enriched) out += "\t" + std::to_string(e);
        out += "\nlevel";
        for (double x : g.level) out += "\t", exact(out, x);
        out += "\nlevel_squared";
        for (double x : g.levelSquared) out += "\t", exact(out, x);
        out += "\n";
        put(out);
    }
    put("end\n");
}

std::string PairSums::text() const
{
    std::string out;
    writeText([&](const std::string& piece) { out += piece; });
    return out;
}

namespace {

// Reads the file line by line, failing with the place of the first fault.
struct Reader {
    LineReader lines;                       // the text, line by line
    const std::string& path;                // its file, for messages
    std::vector<std::string_view> f;        // fields of the line last read
    int no = 0;                             // its number

    Reader(std::string_view text, const std::string& p) : lines(text), path(p) {}
    [[noreturn]] void bad(const std::string& what) { failAt(path, no, what); }
    // The next line, split at tabs; its first field must be `tag`, and it
    // must hold `values` more (any number when -1).
    void next(const char* tag, long values = -1)
    {
        std::string_view line;
        if (!lines.next(line, no)) {
            no++;
            bad(std::string("the file ends before '") + tag + "': it is cut short");
        }
        splitTabs(line, f);
        if (f[0] != tag) bad(std::string("expected '") + tag + "', found '" + std::string(f[0].substr(0, 40)) + "'");
        if (values >= 0 && static_cast<long>(f.size()) != values + 1)
            bad(std::string("expected '") + tag + "' and " + std::to_string(values) + " value(s), found " +
                std::to_string(f.size() - 1));
    }
    long long whole(std::string_view s, long long lo, long long hi)
    {
        const std::string t(s);
        char* end = nullptr;
        errno = 0;
        const long long x = std::strtoll(t.c_str(), &end, 10);
        if (t.empty() || *end || errno == ERANGE || x < lo || x > hi)
            bad("'" + t.substr(0, 40) + "' is not a whole number from " + std::to_string(lo) + " to " + std::to_string(hi));
        return x;
    }
    double real(std::string_view s)
    {
        const std::string t(s);
        char* end = nullptr;
        const double x = std::strtod(t.c_str(), &end);
        if (t.empty() || *end || !std::isfinite(x)) bad("'" + t.substr(0, 40) + "' is not a finite number");
        return x;
    }
    long long count(const char* tag, long long lo, long long hi)
    {
        next(tag, 1);
        return whole(f[1], lo, hi);
    }
};

}  // namespace

PairSums PairSums::parse(std::string_view text, const std::string& path, int nbait, int nprey)
{
    Reader r(text, path);
    r.next(kMagic, 0);
    if (r.count("baits", 1, INT32_MAX) != nbait) r.bad("the sums are of another table: expected " + std::to_string(nbait) + " baits");
    if (r.count("preys", 1, INT32_MAX) != nprey) r.bad("the sums are of another table: expected " + std::to_string(nprey) + " preys");
    PairSums s;
    s.nbait_ = nbait;
    s.nprey_ = nprey;
    s.sweeps_ = r.count("sweeps", 0, std::numeric_limits<int64_t>::max());
    const long long ngroups = r.count("groups", 1, nbait);
    std::vector<int> seen(nbait, 0);
    for (long long g = 0; g < ngroups; g++) {
        PairGroup grp;
        r.next("group");
        if (r.f.size() < 2) r.bad("expected 'group' and its baits");
        for (size_t j = 1; j < r.f.size(); j++) {
            const int b = static_cast<int>(r.whole(r.f[j], 0, nbait - 1));
            if (seen[b]++) r.bad("bait " + std::to_string(b) + " is in two groups");
            if (!grp.baits.empty() && b <= grp.baits.back()) r.bad("the baits of a group are not in increasing order");
            grp.baits.push_back(b);
        }
        r.next("enriched", nprey);
        for (int i = 0; i < nprey; i++) grp.enriched.push_back(r.whole(r.f[i + 1], 0, s.sweeps_));
        r.next("level", nprey);
        for (int i = 0; i < nprey; i++) grp.level.push_back(r.real(r.f[i + 1]));
        r.next("level_squared", nprey);
        for (int i = 0; i < nprey; i++) {
            grp.levelSquared.push_back(r.real(r.f[i + 1]));
            if (grp.levelSquared.back() < 0) r.bad("a sum of squares below 0");
        }
        s.groups_.push_back(std::move(grp));
    }
    r.next("end", 0);
    std::string_view rest;
    int no = 0;
    if (r.lines.next(rest, no)) failAt(path, no, "a line after 'end'");
    for (int b = 0; b < nbait; b++)
        if (!seen[b]) failAt(path, 6, "bait " + std::to_string(b) + " is in no group");
    s.index();
    return s;
}
