// The chain record: a line per fact ("key<TAB>value"), then the states, then "end".
#include "record.h"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>

#include "chains.h"
#include "checksum.h"
#include "pair_sums.h"

const char* const kRecordName = "record";

const std::vector<std::string>& recordedFiles(bool resultFiles)
{
    static const std::vector<std::string> all = [] {
        std::vector<std::string> v{"bait_lists"};
        for (const std::string& name : resultPaths()) v.push_back(name);
        v.push_back(kPairSumsName);
        v.push_back(kRunParametersName);
        return v;
    }();
    static const std::vector<std::string> lean{kPairSumsName, kRunParametersName};
    return resultFiles ? all : lean;
}

namespace {

const char* const kMagic = "layergroup-chains record 1";
// The line of a chain that left its result files to its pooling (--lean).
const char* const kResultFilesKey = "result-files";
const char* const kResultFilesPooled = "pooled";

// "%.17g" reads back as the same double (and nan, inf, -inf as themselves).
std::string exact(double x)
{
    char buf[40];
    std::snprintf(buf, sizeof buf, "%.17g", x);
    return buf;
}

void ints(std::string& out, const char* tag, const int* v, int n)
{
    out += tag;
    for (int i = 0; i < n; i++) {
        out += '\t';
        out += std::to_string(v[i]);
    }
    out += '\n';
}

}  // namespace

// A state's means and variances are few distinct pairs (those of the prey
// clusters when it was archived): each is written once, and every entry of
// phi as the index of its pair.
std::string recordText(const ChainRecord& rec)
{
    std::string out = std::string(kMagic) + "\n";
    auto kv = [&](const char* key, const std::string& value) { out += std::string(key) + "\t" + value + "\n"; };
    kv("version", rec.version);
    kv("chain", std::to_string(rec.chain));
    kv("seed", std::to_string(rec.seed));
    kv("generator", rec.generator);
    kv("table", rec.tableSha);
    kv("settings", rec.settingsSha);
    kv("nburn", std::to_string(rec.nburn));
    kv("niter", std::to_string(rec.niter));
    kv("sweeps", std::to_string(rec.sweeps));
    kv("baits", std::to_string(rec.nbait));
    kv("preys", std::to_string(rec.nprey));
    kv("np", std::to_string(rec.np));
    kv("nb", std::to_string(rec.nb));
    kv("baits.tsv", rec.baitsSha);
    kv("MCMCparameters", rec.traceSha);
    for (const auto& [name, sha] : rec.files) kv(name.c_str(), sha);
    if (!rec.resultFiles) kv(kResultFilesKey, kResultFilesPooled);
    if (rec.sampler != kOrdinarySampler) {
        kv("sampler", rec.sampler);
        for (const SamplerCounter& c : rec.counters)
            kv(c.tag.c_str(), std::to_string(c.tried) + (c.pair ? "\t" + std::to_string(c.accepted) : ""));
    }
    kv("states", std::to_string(rec.states.size()));
    for (size_t s = 0; s < rec.states.size(); s++) {
        const OPT& o = rec.states[s];
        out += "state\t" + exact(rec.logPost[s]) + "\n";
        ints(out, "z", o.z.data(), static_cast<int>(o.z.size()));
        std::map<std::pair<uint64_t, uint64_t>, int> index;
        std::vector<int> code(o.phi.v.size() / 2);
        std::string pairs;
        for (size_t e = 0; e < code.size(); e++) {
            const double mu = o.phi.v[2 * e], var = o.phi.v[2 * e + 1];
            std::pair<uint64_t, uint64_t> key;
            std::memcpy(&key.first, &mu, sizeof mu);
            std::memcpy(&key.second, &var, sizeof var);
            auto it = index.emplace(key, static_cast<int>(index.size()));
            if (it.second) pairs += "\t" + exact(mu) + "\t" + exact(var);
            code[e] = it.first->second;
        }
        out += "pairs\t" + std::to_string(index.size()) + pairs + "\n";
        for (int k = 0; k < o.y.rows; k++) ints(out, "y", o.y[k], o.y.cols);
        for (int k = 0; k < o.y.rows; k++) ints(out, "phi", code.data() + static_cast<size_t>(k) * o.y.cols, o.y.cols);
    }
    out += "end\n";
    return out;
}

namespace {

// Reads the record line by line, failing with the place of the first fault.
struct Reader {
    LineReader lines;                       // the record's text, line by line
    const std::string& path;                // its file, for messages
    std::vector<std::string_view> f;        // fields of the line last read
    int no = 0;                             // number of that line

    Reader(const std::string& text, const std::string& p) : lines(text), path(p) {}
    [[noreturn]] void bad(const std::string& what) { failAt(path, no, what); }
    // Whether the next line's first field is `tag`; reads nothing.
    bool ahead(const char* tag) const
    {
        LineReader peek = lines;
        std::string_view line;
        int n = 0;
        return peek.next(line, n) && line.substr(0, line.find('\t')) == tag;
    }
    // The next line, split at tabs; its first field must be `tag`.
    void next(const char* tag)
    {
        std::string_view line;
        if (!lines.next(line, no)) {
            no++;
            bad(std::string("the record ends before '") + tag + "': the chain did not finish writing it");
        }
        splitTabs(line, f);
        if (f[0] != tag) bad(std::string("expected '") + tag + "', found '" + std::string(f[0]) + "'");
    }
    std::string text(const char* tag)
    {
        next(tag);
        if (f.size() != 2) bad(std::string("expected '") + tag + "' and one value");
        return std::string(f[1]);
    }
    long long integer(std::string_view s, long long lo, long long hi)
    {
        std::string t(s);
        char* end = nullptr;
        errno = 0;
        long long x = std::strtoll(t.c_str(), &end, 10);
        if (t.empty() || *end || errno == ERANGE || x < lo || x > hi) bad("'" + t + "' is not a whole number from " + std::to_string(lo) + " to " + std::to_string(hi));
        return x;
    }
    double real(std::string_view s)
    {
        std::string t(s);
        char* end = nullptr;
        double x = std::strtod(t.c_str(), &end);
        if (t.empty() || *end) bad("'" + t + "' is not a number");
        return x;
    }
    int count(const char* tag, int lo, int hi) { return static_cast<int>(integer(text(tag), lo, hi)); }
    // A line `tag` with n whole numbers in [lo, hi] into v.
    void row(const char* tag, int* v, int n, int lo, int hi)
    {
        next(tag);
        if (static_cast<int>(f.size()) != n + 1) bad(std::string("expected '") + tag + "' and " + std::to_string(n) + " values");
        for (int i = 0; i < n; i++) v[i] = static_cast<int>(integer(f[i + 1], lo, hi));
    }
};

}  // namespace

ChainRecord parseRecord(const std::string& text, const std::string& path)
{
    Reader r(text, path);
    r.next(kMagic);
    ChainRecord rec;
    rec.version = r.text("version");
    rec.chain = r.count("chain", 1, INT_MAX);
    rec.seed = static_cast<unsigned long>(r.integer(r.text("seed"), 0, 4294967295LL));
    rec.generator = r.text("generator");
    rec.tableSha = r.text("table");
    rec.settingsSha = r.text("settings");
    rec.nburn = r.count("nburn", 0, INT_MAX);
    rec.niter = r.count("niter", 0, INT_MAX);
    rec.sweeps = r.count("sweeps", 0, INT_MAX);
    rec.nbait = r.count("baits", 1, INT_MAX);
    rec.nprey = r.count("preys", 1, INT_MAX);
    rec.np = r.count("np", 1, INT_MAX);
    rec.nb = r.count("nb", 1, INT_MAX);
    rec.baitsSha = r.text("baits.tsv");
    rec.traceSha = r.text("MCMCparameters");
    // Each is optional in the text; pooling asks for those it reads.
    for (const std::string& name : recordedFiles())
        if (r.ahead(name.c_str())) rec.files.emplace_back(name, r.text(name.c_str()));
    if (r.ahead(kResultFilesKey)) {
        if (r.text(kResultFilesKey) != kResultFilesPooled)
            r.bad(std::string("expected '") + kResultFilesKey + "' and '" + kResultFilesPooled + "'");
        rec.resultFiles = false;
    }
    if (r.ahead("sampler")) {
        rec.sampler = r.text("sampler");
        const std::unique_ptr<Sampler> sampler = makeSampler(rec.sampler);
        if (!sampler || rec.sampler == kOrdinarySampler) r.bad("unknown sampler '" + rec.sampler + "'");
        // The sampler's counters in its order, each a line; a record written
        // before a counter was kept has no line for it (it reads as 0).
        rec.counters = sampler->counters();
        for (SamplerCounter& c : rec.counters) {
            const char* tag = c.tag.c_str();
            c.tried = c.accepted = 0;
            if (c.optional && !r.ahead(tag)) continue;
            if (!c.pair) {
                c.tried = r.count(tag, 0, INT_MAX);
                continue;
            }
            r.next(tag);
            if (r.f.size() != 3) r.bad(std::string("expected '") + tag + "', the proposals and the accepted ones");
            c.tried = static_cast<long>(r.integer(r.f[1], 0, LLONG_MAX));
            c.accepted = static_cast<long>(r.integer(r.f[2], 0, c.tried));
        }
    }
    const int n = r.count("states", 0, 10);
    for (int s = 0; s < n; s++) {
        rec.logPost.push_back(r.real(r.text("state")));
        OPT o;
        o.z.resize(rec.nbait);
        r.row("z", o.z.data(), rec.nbait, 0, rec.nb - 1);
        r.next("pairs");
        const long long npair = r.integer(r.f.size() > 1 ? r.f[1] : "", 0, 2LL * rec.nb * rec.nprey);
        if (static_cast<long long>(r.f.size()) != 2 + 2 * npair) r.bad("expected 'pairs', their number and two numbers per pair");
        std::vector<double> pair(2 * npair);
        for (long long p = 0; p < 2 * npair; p++) pair[p] = r.real(r.f[2 + p]);
        o.y.resize(rec.nb, rec.nprey);
        for (int k = 0; k < rec.nb; k++) r.row("y", o.y[k], rec.nprey, 0, rec.np - 1);
        o.phi.resize(rec.nb, 2 * rec.nprey);
        std::vector<int> code(rec.nprey);
        for (int k = 0; k < rec.nb; k++) {
            r.row("phi", code.data(), rec.nprey, 0, static_cast<int>(npair) - 1);
            for (int i = 0; i < rec.nprey; i++) {
                o.phi[k][2 * i] = pair[2 * code[i]];
                o.phi[k][2 * i + 1] = pair[2 * code[i] + 1];
            }
        }
        rec.states.push_back(std::move(o));
    }
    r.next("end");
    return rec;
}

ChainRecord readRecordFile(const std::string& path) { return parseRecordFile(readPath(path, "cannot read "), path); }

ChainRecord parseRecordFile(const std::string& text, const std::string& path)
{
    const Unsealed u = unseal(text);
    ChainRecord rec = parseRecord(std::string(u.body), path);
    if (!u.sealed)
        fail(path + ": the record has no checksum line: it was written by an earlier version or edited");
    if (!u.intact) fail(path + ": the record's SHA-256 is not that of its text: it was changed after the chain wrote it");
    return rec;
}
