// The archive of the ten best sampled states and the result files.
#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gsl/gsl_math.h>

#include "layergroup.h"

// ---------------------------------------------------------------------------
// Files that appear whole or not at all
// ---------------------------------------------------------------------------

AtomicFile::AtomicFile(const std::string& path)
    : path_(path), fp_(nullptr), closed_(false), done_(false)
{
    size_t slash = path.rfind('/');
    std::string dir = slash == std::string::npos ? "" : path.substr(0, slash + 1);
    std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    temp_ = dir + "." + base + ".tmp" + std::to_string(static_cast<long>(getpid()));
    int fd = ::open(temp_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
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
    const HDP& hdp = model.hdp;
    std::vector<double> L(np);
    for (int i = 0; i < data.nprey; i++) {
        for (int l = 0; l < np; l++) {
            double s = 0.0;
            for (int j = 0; j < data.nbait; j++) {
                if (model.dp.z[j] != k) continue;
                for (int m : data.b2ip[j]) s += logGaussian(data.d[m][i], hdp.omega[l]);
            }
            L[l] = s;
        }
        double top = vec_max(L.data(), np);
        for (int l = 0; l < np; l++) L[l] = std::exp(L[l] - top);
        row[i] = vec_max_index(L.data(), np);
    }
}

void optimalCluster(MODEL& model, const DATA& data)
{
    const int nb = model.nb, nprey = data.nprey;
    std::vector<int> marked(nb, 0);
    for (int j = 0; j < data.nbait; j++) marked[model.dp.z[j]] = 1;
    int slot;
    if (model.nopt <= 9) {
        slot = model.nopt;
    } else {
        double m = vec_min(model.optLogPost.data(), 10);
        if (!(model.logPost > m)) return;
        slot = vec_min_index(model.optLogPost.data(), 10);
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
    if (model.nopt <= 9) model.nopt++;
}

// ---------------------------------------------------------------------------
// Result files
// ---------------------------------------------------------------------------

namespace {

void header(AtomicFile& f, const char* first, const DATA& data)
{
    f.printf("%s", first);
    for (int b = 0; b < data.nbait; b++) f.printf(b + 1 < data.nbait ? "%s\t" : "%s\n", data.baitName[b].c_str());
}

// Ten blocks of nprey lines, one column per bait cluster.
template <class Cell>
void layerFile(const MODEL& model, const DATA& data, Cell cell)
{
    for (int j = 0; j < 10; j++) {
        const OPT& o = model.opt[model.optOrder[j]];
        for (int i = 0; i < data.nprey; i++)
            for (int k = 0; k < model.nb; k++) cell(o, k, i, k + 1 < model.nb ? '\t' : '\n');
    }
}

void optclFile(AtomicFile& f, const OPT& o, const DATA& data)
{
    header(f, "UNIQID\t", data);
    for (int i = 0; i < data.nprey; i++) {
        f.printf("%s\t", data.preyName[i].c_str());
        for (int b = 0; b < data.nbait; b++)
            f.printf(b + 1 < data.nbait ? "%.2f\t" : "%.2f\n", o.phi[o.z[b]][2 * i]);
    }
}

void optclMuFile(AtomicFile& f, const OPT& o, const DATA& data)
{
    header(f, "UNIQID\t", data);
    for (int i = 0; i < data.nprey; i++) {
        f.printf("%s\t", data.preyName[i].c_str());
        for (int b = 0; b < data.nbait; b++) {
            const std::vector<int>& ips = data.b2ip[b];
            for (size_t m = 0; m < ips.size(); m++) f.printf(m == 0 ? "%.2f" : ",%.2f", data.d[ips[m]][i]);
            f.printf("|%.2f", o.phi[o.z[b]][2 * i]);
            f.printf(b + 1 < data.nbait ? "\t" : "\n");
        }
    }
}

// The result files of outputClustering under base ("" or "dir/"), in the
// order they are written.
std::vector<std::string> resultPaths(const std::string& base)
{
    std::vector<std::string> out{base + "Clusters", base + "LayerGroups", base + "LayerMu", base + "LayerSigma2"};
    for (int k = 1; k <= 10; k++) out.push_back(base + "OPTclusters/optcl" + std::to_string(k));
    for (int k = 1; k <= 10; k++) out.push_back(base + "OPTclusters/optcl-mu" + std::to_string(k));
    return out;
}

}  // namespace

void checkResultPaths(const std::string& dir)
{
    const std::string base = dir == "." ? "" : dir + "/";
    const std::string optDir = base + "OPTclusters";
    struct stat st;
    if (::stat(optDir.c_str(), &st) == 0 && !S_ISDIR(st.st_mode))
        fail("cannot write into " + optDir + ": it exists and is not a directory");
    for (const std::string& p : resultPaths(base))
        if (::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
            fail("cannot replace " + p + ": " + std::strerror(EISDIR));
}

void outputClustering(const MODEL& model, const DATA& data, const std::string& dir)
{
    if (model.nopt < 10)
        warn("only " + std::to_string(model.nopt) + " state(s) were sampled; the other " +
             std::to_string(10 - model.nopt) + " states of the result files are empty, with log posterior -inf");
    const std::string base = dir == "." ? "" : dir + "/";
    const std::string optDir = base + "OPTclusters";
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

    AtomicFile& clusters = open(base + "Clusters");
    header(clusters, "logLik\t", data);
    for (int j = 0; j < 10; j++) {
        int s = model.optOrder[j];
        const OPT& o = model.opt[s];
        clusters.printf("%.2f\t", score(s));
        for (int b = 0; b < data.nbait; b++) clusters.printf(b + 1 < data.nbait ? "%d\t" : "%d\n", o.z[b] + 1);
    }
    clusters.close();

    AtomicFile& groups = open(base + "LayerGroups");
    layerFile(model, data, [&](const OPT& o, int k, int i, char end) { groups.printf("%d%c", o.y[k][i] + 1, end); });
    groups.close();
    AtomicFile& mu = open(base + "LayerMu");
    layerFile(model, data, [&](const OPT& o, int k, int i, char end) { mu.printf("%.3f%c", o.phi[k][2 * i], end); });
    mu.close();
    AtomicFile& sigma = open(base + "LayerSigma2");
    layerFile(model, data, [&](const OPT& o, int k, int i, char end) { sigma.printf("%.3f%c", o.phi[k][2 * i + 1], end); });
    sigma.close();

    for (int k = 1; k <= 10; k++) {
        AtomicFile& f = open(optDir + "/optcl" + std::to_string(k));
        optclFile(f, model.opt[k - 1], data);
        f.close();
    }
    for (int k = 1; k <= 10; k++) {
        AtomicFile& f = open(optDir + "/optcl-mu" + std::to_string(k));
        optclMuFile(f, model.opt[model.optOrder[k - 1]], data);
        f.close();
    }
    for (auto& f : files) f->commit();
}
