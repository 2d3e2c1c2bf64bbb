// The run driver, the parameter reader, the grouping of IPs by bait, the
// progress report, the trace file and the ordering of the archive.
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <unordered_map>

#include <unistd.h>

#include <gsl/gsl_errno.h>
#include <gsl/gsl_math.h>

#include "layergroup.h"

// ---------------------------------------------------------------------------
// Failing and warning
// ---------------------------------------------------------------------------

void fail(const std::string& what) { throw Failure(what); }

void failAt(const std::string& file, int line, const std::string& what)
{
    throw Failure(file + ":" + std::to_string(line) + ": " + what);
}

void warn(Log& log, const std::string& what) { log.printf("layergroup: %s\n", what.c_str()); }

void warn(const std::string& what) { warn(stderrLog(), what); }

// ---------------------------------------------------------------------------
// Messages
// ---------------------------------------------------------------------------

void Log::vprintf(const char* fmt, std::va_list ap)
{
    if (!buf_) {
        std::vfprintf(file(), fmt, ap);
        return;
    }
    std::va_list again;
    va_copy(again, ap);
    char small[256];
    int n = std::vsnprintf(small, sizeof small, fmt, ap);
    if (n >= 0 && static_cast<size_t>(n) < sizeof small) {
        buf_->append(small, static_cast<size_t>(n));
    } else if (n > 0) {
        size_t at = buf_->size();
        buf_->resize(at + static_cast<size_t>(n) + 1);
        std::vsnprintf(&(*buf_)[at], static_cast<size_t>(n) + 1, fmt, again);
        buf_->resize(at + static_cast<size_t>(n));
    }
    va_end(again);
}

void Log::printf(const char* fmt, ...)
{
    std::va_list ap;
    va_start(ap, fmt);
    vprintf(fmt, ap);
    va_end(ap);
}

void Log::put(std::string_view text)
{
    if (buf_)
        buf_->append(text);
    else
        std::fwrite(text.data(), 1, text.size(), file());
}

Log& stderrLog()
{
    // Stateless but for its target, so one is shared by every thread.
    static Log log;
    return log;
}

// ---------------------------------------------------------------------------
// Parameter file
// ---------------------------------------------------------------------------

namespace {

enum class Kind { Int, Real };

struct Key {
    const char* name;  // the key as written in the file
    Kind kind;         // how its value converts
};

const Key kKeys[12] = {
    {"np", Kind::Int},     {"nb", Kind::Int},     {"lambda", Kind::Real}, {"nu", Kind::Real},
    {"a", Kind::Real},     {"b", Kind::Real},     {"alpha", Kind::Real},  {"rho", Kind::Real},
    {"gamma", Kind::Real}, {"nburn", Kind::Int},  {"niter", Kind::Int},   {"minvar", Kind::Real},
};

struct Token {
    std::string text;  // the token
    int line;          // its line in the file
};

std::vector<Token> tokenize(const std::string& text)
{
    std::vector<Token> out;
    int line = 1;
    size_t i = 0, n = text.size();
    while (i < n) {
        char c = text[i];
        if (c == '\n') { line++; i++; continue; }
        if (std::isspace(static_cast<unsigned char>(c))) { i++; continue; }
        size_t s = i;
        while (i < n && !std::isspace(static_cast<unsigned char>(text[i]))) i++;
        out.push_back({text.substr(s, i - s), line});
    }
    return out;
}

// Converted as atoi does (a leading integer, the rest ignored, 0 when no digit
// leads), but a number beyond the range of an int is an error.
int toInt(const Token& key, const Token& val, const std::string& path)
{
    errno = 0;
    long long x = std::strtoll(val.text.c_str(), nullptr, 10);
    if (errno == ERANGE || x < INT_MIN || x > INT_MAX)
        failAt(path, val.line, "value '" + val.text + "' of " + key.text + " is out of range");
    return static_cast<int>(x);
}

}  // namespace

void readHyperParam(const std::string& text, const std::string& path, MODEL& model)
{
    std::vector<Token> tok = tokenize(text);
    int line[12];
    std::fill(line, line + 12, 0);
    double real[12] = {};
    int integer[12] = {};
    std::string shown[12];
    for (size_t t = 0; t < tok.size(); t += 2) {
        const Token& key = tok[t];
        if (t + 1 == tok.size()) failAt(path, key.line, "key '" + key.text + "' has no value");
        const Token& val = tok[t + 1];
        int k = 0;
        while (k < 12 && key.text != kKeys[k].name) k++;
        if (k == 12) {
            warn(logOf(model), path + ":" + std::to_string(key.line) + ": unknown key '" + key.text + "' skipped");
            continue;
        }
        line[k] = key.line;
        shown[k] = val.text;
        if (kKeys[k].kind == Kind::Int)
            integer[k] = toInt(key, val, path);
        else
            real[k] = std::strtod(val.text.c_str(), nullptr);
    }
    std::string missing;
    for (int k = 0; k < 12; k++)
        if (line[k] == 0) missing += std::string(missing.empty() ? "" : ", ") + kKeys[k].name;
    if (!missing.empty()) fail(path + ": missing key(s): " + missing + " (every one of np, nb, lambda, nu, a, b, alpha, rho, gamma, nburn, niter, minvar must be set)");

    auto atLeast = [&](int k, int lo) {
        if (integer[k] < lo)
            failAt(path, line[k], std::string(kKeys[k].name) + " must be at least " + std::to_string(lo) +
                                      ", found '" + shown[k] + "'");
    };
    auto positive = [&](int k) {
        if (!(real[k] > 0) || !std::isfinite(real[k]))
            failAt(path, line[k], std::string(kKeys[k].name) + " must be a finite number above 0, found '" +
                                      shown[k] + "'");
    };
    atLeast(0, 1);
    atLeast(1, 1);
    if (!std::isfinite(real[2])) failAt(path, line[2], "lambda must be a finite number, found '" + shown[2] + "'");
    for (int k : {3, 4, 5, 6, 7, 8, 11}) positive(k);
    atLeast(9, 0);
    atLeast(10, 0);

    model.np = integer[0];
    model.nb = integer[1];
    model.lambda = real[2];
    model.nu = real[3];
    model.a = real[4];
    model.b = real[5];
    model.dp.alpha = real[6];
    model.hdp.rho = real[7];
    model.hdp.gamma = real[8];
    model.nburn = integer[9];
    model.niter = integer[10];
    model.minvar = real[11];
}

// ---------------------------------------------------------------------------
// Grouping of IPs by bait
// ---------------------------------------------------------------------------

void sortBaitIP(DATA& data)
{
    const int nIP = data.nIP, nprey = data.nprey;
    std::vector<int> flag(nIP, 1);
    for (int i = 0; i < nIP - 1; i++) {
        if (!flag[i]) continue;
        for (int k = i + 1; k < nIP; k++)
            if (data.baitName[k] == data.baitName[i]) flag[k] = 0;
    }
    std::vector<std::string> unique;
    for (int i = 0; i < nIP; i++)
        if (flag[i]) unique.push_back(data.baitName[i]);
    const int nbait = static_cast<int>(unique.size());
    data.nbait = nbait;
    data.n_b2ip.assign(nbait, 0);
    data.b2ip.assign(nbait, {});
    for (int b = 0; b < nbait; b++)
        for (int j = 0; j < nIP; j++)
            if (data.baitName[j] == unique[b]) data.b2ip[b].push_back(j);
    for (int b = 0; b < nbait; b++) {
        data.n_b2ip[b] = static_cast<int>(data.b2ip[b].size());
        data.baitName[b] = unique[b];
    }

    codeCounts(data);

    // Which preys each bait detects, as bits; two baits share a detected prey
    // when their bit rows meet.
    const size_t words = (static_cast<size_t>(nprey) + 63) / 64;
    std::vector<uint64_t> det(words * nbait, 0);
    for (int b = 0; b < nbait; b++)
        for (int m : data.b2ip[b])
            for (int i = 0; i < nprey; i++)
                if (data.d[m][i] > 0) det[b * words + i / 64] |= uint64_t(1) << (i % 64);
    data.inter.assign(nbait, {});
    data.ninter.assign(nbait, 0);
    for (int b = 0; b < nbait; b++) {
        for (int r = 0; r < nbait; r++) {
            bool meet = false;
            for (size_t w = 0; w < words && !meet; w++) meet = (det[b * words + w] & det[r * words + w]) != 0;
            if (meet) data.inter[b].push_back(r);
        }
        data.ninter[b] = static_cast<int>(data.inter[b].size());
    }
}

void writeBaitLists(const DATA& data, const std::string& path)
{
    AtomicFile f(path);
    for (int b = 0; b < data.nbait; b++) {
        f.printf("%s\t", data.baitName[b].c_str());
        for (int r = 0; r < data.ninter[b]; r++) f.printf("%d\t", data.inter[b][r]);
        f.printf("\n");
    }
    f.commit();
}

// ---------------------------------------------------------------------------
// Progress report and trace
// ---------------------------------------------------------------------------

void printHDP(const MODEL& model)
{
    Log& log = logOf(model);
    for (int k = 0; k < model.np; k++) {
        log.printf("(%.2f %.2f)   ", model.hdp.omega[k][0], model.hdp.omega[k][1]);
        if ((k + 1) % 10 == 0) log.put("\n");
    }
    log.put("\n");
}

void printSampler(const MODEL& model, const DATA& data, int i)
{
    if ((i + 1) % 100 != 0) return;
    Log& log = logOf(model);
    log.printf("Ladder\tEnergy\tTemperature\n");
    for (int r = 0; r < model.nladder; r++) log.printf("%d\t%.2f\t%.2f\n", r, model.H[r], model.T[r]);
    log.printf("\n");
    log.printf("%d\t", i + 1);
    log.printf("%d clusters\t%.2f\n", nclust(model.dp.z.data(), data.nbait), model.logPost);
    log.printf("Bait\tCluster\n");
    for (int b = 0; b < data.nbait; b++) log.printf("%s\t%d\t\n", data.baitName[b].c_str(), model.dp.z[b] + 1);
    log.printf("\n");
    printHDP(model);
    log.printf("\n\n");
}

void writeOut(std::FILE* fp, const MODEL& model, const DATA& data, int iter, const char* tag)
{
    const std::vector<int>& z = model.dp.z;
    std::fprintf(fp, "%d\t%.3f\t%d\t%s\t", iter, model.logPost, nclust(z.data(), data.nbait), tag);
    // Baits of one cluster read the same row: count each row once.
    std::vector<int> count(model.nb, -1);
    for (int b = 0; b < data.nbait; b++) {
        int& c = count[z[b]];
        if (c < 0) c = nclust(model.hdp.y[z[b]], data.nprey);
        std::fprintf(fp, b + 1 < data.nbait ? "%d\t" : "%d\n", c);
    }
}

// ---------------------------------------------------------------------------
// Archive order
// ---------------------------------------------------------------------------

// Slots by decreasing score, equal scores in slot order; then filled slots
// whose score is not a number; then the slots no state ever filled.
void shuffleOPTCL(MODEL& model)
{
    std::vector<int> scored, nan, empty;
    for (int s = 0; s < kArchiveSize; s++) {
        if (s >= model.nopt)
            empty.push_back(s);
        else if (std::isnan(model.optLogPost[s]))
            nan.push_back(s);
        else
            scored.push_back(s);
    }
    std::stable_sort(scored.begin(), scored.end(),
                     [&](int x, int y) { return model.optLogPost[x] > model.optLogPost[y]; });
    int o = 0;
    for (const auto* part : {&scored, &nan, &empty})
        for (int s : *part) model.optOrder[o++] = s;
}

// ---------------------------------------------------------------------------
// The run, stage by stage
// ---------------------------------------------------------------------------

namespace {

// GSL aborts on a generator type it does not know; check the name first.
void checkGeneratorType()
{
    const char* p = std::getenv("GSL_RNG_TYPE");
    if (!p) return;
    if (findGeneratorType(p)) return;
    std::string names;
    for (const gsl_rng_type** t = gsl_rng_types_setup(); *t; t++) {
        if (!names.empty()) names += ", ";
        names += (*t)->name;
    }
    fail(std::string("GSL_RNG_TYPE=") + p + " is not a generator type; known types: " + names);
}

const char* const kTraceName = "MCMCparameters";

}  // namespace

const gsl_rng_type* findGeneratorType(const char* name)
{
    for (const gsl_rng_type** t = gsl_rng_types_setup(); *t; t++)
        if (std::strcmp(name, (*t)->name) == 0) return *t;
    return nullptr;
}

std::string inDir(const std::string& dir, const std::string& name) { return dir == "." ? name : dir + "/" + name; }

RunOutput::~RunOutput()
{
    if (trace) std::fclose(trace);
}

void readInputs(const std::string& tableText, const std::string& tablePath, const std::string& paramText,
                const std::string& paramPath, DATA& data, MODEL& model)
{
    readHyperParam(paramText, paramPath, model);
    readData(tableText, tablePath, data);
    sortBaitIP(data);
}

// The trace is written in place while sampling, but it is created under a
// temporary name and moved into place at once: in a directory that takes no
// new file the run stops here, before the trace of an earlier run is emptied.
void startOutputs(RunOutput& out, const DATA& data, Log& log)
{
    // A result file that could never be replaced stops the run now, not
    // after hours of sampling.
    checkResultPaths(out.dir);
    const std::string name = inDir(out.dir, kTraceName);
    const std::string temp = inDir(out.dir, std::string(".") + kTraceName + ".tmp" + std::to_string(static_cast<long>(getpid())));
    std::FILE* fp = std::fopen(temp.c_str(), "w");
    if (!fp) fail("cannot create " + name + ": " + std::strerror(errno));
    if (std::rename(temp.c_str(), name.c_str()) != 0) {
        int err = errno;
        std::fclose(fp);
        std::remove(temp.c_str());
        fail("cannot create " + name + ": " + std::strerror(err));
    }
    out.trace = fp;
    writeBaitLists(data, inDir(out.dir, "bait_lists"));
    log.printf("%d IP's are mapped to %d unique baits.\n", data.nIP, data.nbait);
}

double logPostFresh(const MODEL& model, const DATA& data)
{
    GAUSS g;
    cacheGauss(model, data, g);
    Mat<double> logpi;
    cacheLogPi(model, data, logpi);
    return logPostCached(model, data, g, logpi);
}

void startChain(MODEL& model, const DATA& data, gsl_rng* r)
{
    model.nladder = 1;
    initModel(model, data, r);
    logOf(model).printf("%d clusters\t%.2f\n", nclust(model.dp.z.data(), data.nbait), model.logPost);
    model.logPost = logPostFresh(model, data);
    setEnergyTruncation(model);
}

void runSweep(MODEL& model, const DATA& data, gsl_rng* r, RunOutput& out, int sweep)
{
    const bool sampling = sweep >= model.nburn;
    const int i = sampling ? sweep - model.nburn : sweep;
    blockedGibbs(model, data, r);
    if ((i + 1) % 100 == 0) printSampler(model, data, i);
    if (!sampling) return;
    writeOut(out.trace, model, data, i + 1, "G");
    if (std::ferror(out.trace)) fail("cannot write " + inDir(out.dir, kTraceName) + ": " + std::strerror(errno));
    optimalCluster(model, data);
}

void finishChain(MODEL& model, const DATA& data, RunOutput& out)
{
    Log& log = logOf(model);
    log.put("Done\n");
    shuffleOPTCL(model);
    log.put("Main Iterations Are Finished.\n");
    outputClustering(model, data, out.dir);
    std::FILE* f = out.trace;
    out.trace = nullptr;
    bool bad = std::ferror(f) != 0;
    if (std::fclose(f) != 0) bad = true;
    if (bad) fail("cannot write " + inDir(out.dir, kTraceName) + ": " + std::strerror(errno));
}

// ---------------------------------------------------------------------------
// The program
// ---------------------------------------------------------------------------

namespace {

struct FileCloser {
    void operator()(std::FILE* f) const { if (f) std::fclose(f); }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

}  // namespace

int runLayergroup(int argc, char** argv)
{
    // A file-size limit must end in a message, not in a signal.
    std::signal(SIGXFSZ, SIG_IGN);
    gsl_set_error_handler_off();
    try {
        checkGeneratorType();
        gsl_rng_env_setup();
        std::unique_ptr<gsl_rng, void (*)(gsl_rng*)> rng(gsl_rng_alloc(gsl_rng_default), gsl_rng_free);
        gsl_rng* r = rng.get();
        if (argc != 3) {
            std::fprintf(stderr, "usage: layergroup [data] [parameter]\n");
            return 1;
        }
        FilePtr table(std::fopen(argv[1], "r"));
        if (!table) {
            std::fprintf(stderr, "Spectral count data %s does not exist.\n", argv[1]);
            return 1;
        }
        FilePtr params(std::fopen(argv[2], "r"));
        if (!params) {
            std::fprintf(stderr, "Essential Hyper Prior Parameters must be set.\n");
            return 1;
        }

        // Every input is read and checked before anything is written.
        DATA data;
        MODEL model;
        std::string paramText = readFile(params.get(), argv[2]);
        params.reset();
        std::string tableText = readFile(table.get(), argv[1]);
        table.reset();
        readInputs(tableText, argv[1], paramText, argv[2], data, model);
        tableText.clear();
        tableText.shrink_to_fit();

        RunOutput out;
        startOutputs(out, data, logOf(model));
        startChain(model, data, r);
        for (int i = 0; i < model.nburn + model.niter; i++) runSweep(model, data, r, out, i);
        finishChain(model, data, out);
        return 0;
    } catch (const Failure& e) {
        std::fprintf(stderr, "layergroup: %s\n", e.what());
        return 1;
    } catch (const std::bad_alloc&) {
        std::fprintf(stderr, "layergroup: out of memory\n");
        return 1;
    }
}
