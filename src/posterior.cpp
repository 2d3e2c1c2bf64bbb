// The archive of the best sampled states (kArchiveSize of them) and the result files.
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstring>
#include <unordered_map>

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gsl/gsl_math.h>

#include "kernels_internal.h"
#include "layergroup.h"
#include "sampling.h"

// ---------------------------------------------------------------------------
// Files that appear whole or not at all
// ---------------------------------------------------------------------------

int createTempBeside(const std::string& path, std::string& temp, unsigned mode)
{
    const size_t slash = path.rfind('/');
    const std::string stem = path.substr(0, slash == std::string::npos ? 0 : slash + 1) + "." +
                             path.substr(slash == std::string::npos ? 0 : slash + 1) + ".tmp";
    static const char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    // 62^6 names: a name taken by chance is drawn again, a few times at most.
    for (int attempt = 0; attempt < 100; attempt++) {
        unsigned char random[6];
        if (getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) return -1;
        temp = stem;
        for (unsigned char c : random) temp += kLetters[c % 62];
        const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    return -1;
}

AtomicFile::AtomicFile(const std::string& path)
    : path_(path), fp_(nullptr), closed_(false), done_(false)
{
    int fd = createTempBeside(path, temp_);
    if (fd < 0) fail("cannot create " + path + ": " + std::strerror(errno));
    fp_ = fdopen(fd, "w");
    if (!fp_) {
        ::close(fd);
        ::unlink(temp_.c_str());
        fail("cannot create " + path + ": " + std::strerror(errno));
    }
}

AtomicFile::~AtomicFile()
{
    if (fp_) std::fclose(fp_);
    if (!done_) ::unlink(temp_.c_str());
}

void AtomicFile::printf(const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    std::vfprintf(fp_, fmt, ap);
    va_end(ap);
}

void AtomicFile::write(const std::string& text) { std::fwrite(text.data(), 1, text.size(), fp_); }

void AtomicFile::close()
{
    if (closed_) return;
    closed_ = true;
    std::FILE* f = fp_;
    fp_ = nullptr;
    bool bad = std::ferror(f) != 0;
    int err = errno;
    if (std::fclose(f) != 0) {
        bad = true;
        err = errno;
    }
    if (bad) fail("cannot write " + path_ + ": " + std::strerror(err));
}

void AtomicFile::commit()
{
    close();
    if (std::rename(temp_.c_str(), path_.c_str()) != 0) fail("cannot replace " + path_ + ": " + std::strerror(errno));
    done_ = true;
}

// ---------------------------------------------------------------------------
// Archive
// ---------------------------------------------------------------------------

void optimizeY(const MODEL& model, const DATA& data, int k, int* row)
{
    const int np = model.np;
    GAUSS g;
    cacheGauss(model, data, g);
    std::vector<int> baits;
    for (int j = 0; j < data.nbait; j++)
        if (model.dp.z[j] == k) baits.push_back(j);
    // One sum per prey and prey cluster, bait by bait, IP by IP.
    std::vector<double> L(g.T.cols);
    TermBlock tb;
    for (int i0 = 0; i0 < data.nprey; i0 += TermBlock::kSize) {
        const int n = std::min(TermBlock::kSize, data.nprey - i0);
        gatherTerms(tb, data, g, baits, i0, n);
        for (int q = 0; q < n; q++) {
            rowTermSums(tb, q, g.T.cols, L.data());
            // The arg-max is taken of the weights, not of the sums: exp can
            // make nearby sums equal (or both 0), and the first of equal
            // weights wins. Deliberate, so the files keep their bits.
            row[i0 + q] = maxWeightIndex(L.data(), np);
        }
    }
}

void optimalCluster(MODEL& model, const DATA& data)
{
    const int nb = model.nb, nprey = data.nprey;
    std::vector<int> marked(nb, 0);
    for (int j = 0; j < data.nbait; j++) marked[model.dp.z[j]] = 1;
    int slot;
    if (model.nopt < kArchiveSize) {
        slot = model.nopt;
    } else {
        double m = vec_min(model.optLogPost.data(), kArchiveSize);
        if (!(model.logPost > m)) return;
        slot = vec_min_index(model.optLogPost.data(), kArchiveSize);
    }
    OPT& o = model.opt[slot];
    o.z = model.dp.z;
    for (int k = 0; k < nb; k++) {
        const int* y = model.hdp.y[k];
        for (int i = 0; i < nprey; i++) {
            o.y[k][i] = y[i];
            o.phi[k][2 * i] = model.hdp.omega[y[i]][0];
            o.phi[k][2 * i + 1] = model.hdp.omega[y[i]][1];
        }
        if (marked[k]) optimizeY(model, data, k, o.y[k]);
    }
    model.optLogPost[slot] = model.logPost;
    if (model.nopt < kArchiveSize) model.nopt++;
}

// ---------------------------------------------------------------------------
// Result files
// ---------------------------------------------------------------------------

namespace {

// The "%.Nf" text of doubles, each distinct value formatted once.
class Fixed {
public:
    explicit Fixed(const char* fmt) : fmt_(fmt) {}
    const std::string& operator()(double x)
    {
        uint64_t key;
        std::memcpy(&key, &x, sizeof key);
        auto it = memo_.find(key);
        if (it != memo_.end()) return it->second;
        char buf[512];
        std::snprintf(buf, sizeof buf, fmt_, x);
        return memo_.emplace(key, buf).first->second;
    }

private:
    const char* fmt_;
    std::unordered_map<uint64_t, std::string> memo_;
};

// Text on its way into a result file, handed over a megabyte or so at a time,
// at line ends.
class TextOut {
public:
    void start(AtomicFile& f) { file_ = &f; }
    TextOut& operator+=(const std::string& s) { buf_ += s; return *this; }
    TextOut& operator+=(const char* s) { buf_ += s; return *this; }
    void append(const char* s, size_t n) { buf_.append(s, n); }
    TextOut& operator+=(char c)
    {
        buf_ += c;
        if (c == '\n' && buf_.size() >= (1u << 20)) flush();
        return *this;
    }
    void finish()
    {
        flush();
        file_->close();
    }

private:
    void flush()
    {
        file_->write(buf_);
        buf_.clear();
    }
    AtomicFile* file_ = nullptr;
    std::string buf_;
};

void header(TextOut& out, const char* first, const DATA& data)
{
    out += first;
    for (int b = 0; b < data.nbait; b++) {
        out += data.baitName[b];
        out += b + 1 < data.nbait ? '\t' : '\n';
    }
}

// kArchiveSize blocks of nprey lines, best state first, one column per bait cluster.
template <class Cell>
void layerFile(TextOut& out, const MODEL& model, const DATA& data, Cell cell)
{
    for (int j = 0; j < kArchiveSize; j++) {
        const OPT& o = model.opt[model.optOrder[j]];
        for (int i = 0; i < data.nprey; i++)
            for (int k = 0; k < model.nb; k++) {
                out += cell(o, k, i);
                out += k + 1 < model.nb ? '\t' : '\n';
            }
    }
}

// The "%.2f" text of the means of preys i0 .. i0 + n - 1 in each bait cluster
// of a state: prey i0 + q's in cluster k at k * n + q.
std::vector<const std::string*> meanTexts(const OPT& o, int nb, int i0, int n, Fixed& f2)
{
    std::vector<const std::string*> t(static_cast<size_t>(nb) * n);
    for (int k = 0; k < nb; k++)
        for (int q = 0; q < n; q++) t[static_cast<size_t>(k) * n + q] = &f2(o.phi[k][2 * (i0 + q)]);
    return t;
}

void optclFile(TextOut& out, const OPT& o, const MODEL& model, const DATA& data, Fixed& f2)
{
    header(out, "UNIQID\t", data);
    std::vector<const std::string*> mean = meanTexts(o, model.nb, 0, data.nprey, f2);
    for (int i = 0; i < data.nprey; i++) {
        out += data.preyName[i];
        out += '\t';
        for (int b = 0; b < data.nbait; b++) {
            out += *mean[static_cast<size_t>(o.z[b]) * data.nprey + i];
            out += b + 1 < data.nbait ? '\t' : '\n';
        }
    }
}

// The counts of preys i0 .. i0 + n - 1 in the IPs of each bait, "%.2f" each,
// joined by commas: the same in every state. Field q * nbait + b (prey
// i0 + q, bait b) runs from at[e] to at[e + 1].
struct CountTexts {
    std::string text;                       // all fields, one after the other
    std::vector<size_t> at;                 // where each field starts, and the end
};

void countTexts(const DATA& data, int i0, int n, Fixed& f2, CountTexts& t)
{
    t.text.clear();
    t.at.clear();
    for (int i = i0; i < i0 + n; i++)
        for (int b = 0; b < data.nbait; b++) {
            t.at.push_back(t.text.size());
            const std::vector<int>& ips = data.b2ip[b];
            for (size_t m = 0; m < ips.size(); m++) {
                if (m) t.text += ',';
                t.text += f2(data.d[ips[m]][i]);
            }
        }
    t.at.push_back(t.text.size());
}

// The optcl-mu lines of preys i0 .. i0 + n - 1 of a state, their counts' text in `counts`.
void optclMuRows(TextOut& out, const OPT& o, const MODEL& model, const DATA& data, int i0, int n,
                 const CountTexts& counts, Fixed& f2)
{
    std::vector<const std::string*> mean = meanTexts(o, model.nb, i0, n, f2);
    for (int q = 0; q < n; q++) {
        out += data.preyName[i0 + q];
        out += '\t';
        for (int b = 0; b < data.nbait; b++) {
            const size_t e = static_cast<size_t>(q) * data.nbait + b;
            out.append(counts.text.data() + counts.at[e], counts.at[e + 1] - counts.at[e]);
            out += '|';
            out += *mean[static_cast<size_t>(o.z[b]) * n + q];
            out += b + 1 < data.nbait ? '\t' : '\n';
        }
    }
}

// The optcl-mu files hold the same counts' text, which on a screen of
// thousands of baits runs to gigabytes: the ten files are written side by
// side, a block of preys at a time, the counts' text of at most this many
// pairs of a prey and a bait made once a block and never held whole.
constexpr size_t kCountTextBlock = size_t(1) << 18;

}  // namespace

std::vector<std::string> resultPaths(const std::string& dir)
{
    std::vector<std::string> out;
    for (const char* name : {"Clusters", "LayerGroups", "LayerMu", "LayerSigma2"}) out.push_back(joinPath(dir, name));
    const std::string optDir = joinPath(dir, "OPTclusters");
    for (int k = 1; k <= kArchiveSize; k++) out.push_back(joinPath(optDir, "optcl" + std::to_string(k)));
    for (int k = 1; k <= kArchiveSize; k++) out.push_back(joinPath(optDir, "optcl-mu" + std::to_string(k)));
    return out;
}

void checkResultPaths(const std::string& dir)
{
    const std::string optDir = joinPath(dir, "OPTclusters");
    struct stat st;
    if (::stat(optDir.c_str(), &st) == 0 && !S_ISDIR(st.st_mode))
        fail("cannot write into " + optDir + ": it exists and is not a directory");
    for (const std::string& p : resultPaths(dir))
        if (::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
            fail("cannot replace " + p + ": " + std::strerror(EISDIR));
}

void outputClustering(const MODEL& model, const DATA& data, const std::string& dir)
{
    if (model.nopt < kArchiveSize)
        warn(logOf(model), "only " + std::to_string(model.nopt) + " state(s) were sampled; the other " +
             std::to_string(kArchiveSize - model.nopt) + " states of the result files are empty, with log posterior -inf");
    const std::string optDir = joinPath(dir, "OPTclusters");
    if (::mkdir(optDir.c_str(), 0777) != 0) {
        if (errno != EEXIST) fail("cannot create directory " + optDir + ": " + std::strerror(errno));
        struct stat st;
        if (::stat(optDir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
            fail("cannot write into " + optDir + ": it exists and is not a directory");
    }
    // A rename fails on a directory; found now, before any file is written,
    // it cannot leave the results of two runs mixed.
    checkResultPaths(dir);
    auto score = [&](int slot) { return slot < model.nopt ? model.optLogPost[slot] : GSL_NEGINF; };

    // Every file is written aside first; only when all are complete do they
    // replace the files of an earlier run.
    std::vector<std::unique_ptr<AtomicFile>> files;
    auto open = [&](const std::string& name) -> AtomicFile& {
        files.push_back(std::make_unique<AtomicFile>(name));
        return *files.back();
    };

    Fixed f2("%.2f"), f3("%.3f");
    TextOut out;
    auto begin = [&](const std::string& name) { out.start(open(name)); };

    begin(joinPath(dir, "Clusters"));
    header(out, "logLik\t", data);
    for (int j = 0; j < kArchiveSize; j++) {
        int s = model.optOrder[j];
        const OPT& o = model.opt[s];
        out += f2(score(s));
        for (int b = 0; b < data.nbait; b++) {
            out += '\t';
            out += std::to_string(o.z[b] + 1);
        }
        out += '\n';
    }
    out.finish();

    std::vector<std::string> numbers(model.np + 1);
    for (int l = 0; l <= model.np; l++) numbers[l] = std::to_string(l);
    begin(joinPath(dir, "LayerGroups"));
    layerFile(out, model, data, [&](const OPT& o, int k, int i) -> const std::string& { return numbers[o.y[k][i] + 1]; });
    out.finish();
    begin(joinPath(dir, "LayerMu"));
    layerFile(out, model, data, [&](const OPT& o, int k, int i) -> const std::string& { return f3(o.phi[k][2 * i]); });
    out.finish();
    begin(joinPath(dir, "LayerSigma2"));
    layerFile(out, model, data, [&](const OPT& o, int k, int i) -> const std::string& { return f3(o.phi[k][2 * i + 1]); });
    out.finish();

    // optcl<k> holds archive slot k - 1, in slot order, while every other
    // file (optcl-mu<k> too) goes best state first. Deliberate: the files
    // keep the layout their readers know.
    for (int k = 1; k <= kArchiveSize; k++) {
        begin(joinPath(optDir, "optcl" + std::to_string(k)));
        optclFile(out, model.opt[k - 1], model, data, f2);
        out.finish();
    }
    std::vector<TextOut> mu(kArchiveSize);
    for (int k = 1; k <= kArchiveSize; k++) {
        mu[k - 1].start(open(joinPath(optDir, "optcl-mu" + std::to_string(k))));
        header(mu[k - 1], "UNIQID\t", data);
    }
    const int block = static_cast<int>(std::max<size_t>(1, kCountTextBlock / static_cast<size_t>(data.nbait)));
    CountTexts counts;
    for (int i0 = 0; i0 < data.nprey; i0 += block) {
        const int n = std::min(block, data.nprey - i0);
        countTexts(data, i0, n, f2, counts);
        for (int k = 1; k <= kArchiveSize; k++)
            optclMuRows(mu[k - 1], model.opt[model.optOrder[k - 1]], model, data, i0, n, counts, f2);
    }
    for (TextOut& m : mu) m.finish();
    for (auto& f : files) f->commit();
}
