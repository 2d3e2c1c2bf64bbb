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
#include "sampling.h"
#include "version.h"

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

const char* const kSwapHint =
    "the arguments may be the wrong way round: give the count table first, then the parameter file";

namespace {

// What the value of a setting must be.
enum class Check {
    AtLeastOne,   // a whole number of at least 1
    AtLeastZero,  // a whole number of at least 0
    Finite,       // a finite real number
    Positive,     // a finite real number above 0
};

// One key of the parameter file: the field of Settings it sets and the check
// its value must pass. Exactly one of whole and real is set.
struct Setting {
    const char* key;            // the key as written in the file (exact, case-sensitive)
    int& (*whole)(Settings&);   // the whole-number field it sets, or null
    double& (*real)(Settings&); // the real field it sets, or null
    Check check;                // what its value must be
};

// Every key, in the order a message lists missing ones.
const Setting kSettings[] = {
    {"np", [](Settings& s) -> int& { return s.np; }, nullptr, Check::AtLeastOne},
    {"nb", [](Settings& s) -> int& { return s.nb; }, nullptr, Check::AtLeastOne},
    {"lambda", nullptr, [](Settings& s) -> double& { return s.lambda; }, Check::Finite},
    {"nu", nullptr, [](Settings& s) -> double& { return s.nu; }, Check::Positive},
    {"a", nullptr, [](Settings& s) -> double& { return s.a; }, Check::Positive},
    {"b", nullptr, [](Settings& s) -> double& { return s.b; }, Check::Positive},
    {"alpha", nullptr, [](Settings& s) -> double& { return s.alpha; }, Check::Positive},
    {"rho", nullptr, [](Settings& s) -> double& { return s.rho; }, Check::Positive},
    {"gamma", nullptr, [](Settings& s) -> double& { return s.gamma; }, Check::Positive},
    {"nburn", [](Settings& s) -> int& { return s.nburn; }, nullptr, Check::AtLeastZero},
    {"niter", [](Settings& s) -> int& { return s.niter; }, nullptr, Check::AtLeastZero},
    {"minvar", nullptr, [](Settings& s) -> double& { return s.minvar; }, Check::Positive},
};
constexpr int kNumSettings = static_cast<int>(sizeof kSettings / sizeof kSettings[0]);

// Unknown keys warned about one by one; the rest get one line together.
constexpr size_t kShownUnknown = 3;

// The setting of that key, or -1.
int settingIndex(std::string_view key)
{
    for (int k = 0; k < kNumSettings; k++)
        if (key == kSettings[k].key) return k;
    return -1;
}

struct Token {
    std::string text;  // the token
    int line;          // its line in the file
};

// The white-space separated tokens of the text; '#' starts a comment that
// runs to the end of its line.
std::vector<Token> tokenize(const std::string& text)
{
    std::vector<Token> out;
    int line = 1;
    size_t i = 0, n = text.size();
    auto blank = [&](size_t at) { return std::isspace(static_cast<unsigned char>(text[at])) != 0; };
    while (i < n) {
        char c = text[i];
        if (c == '\n') { line++; i++; continue; }
        if (c == '#') {
            while (i < n && text[i] != '\n') i++;
            continue;
        }
        if (blank(i)) { i++; continue; }
        size_t s = i;
        while (i < n && !blank(i) && text[i] != '#') i++;
        out.push_back({text.substr(s, i - s), line});
    }
    return out;
}

// True when the first line that holds anything holds two tabs or more, as
// the header of a count table does and a parameter file's "key value" line
// does not.
bool firstLineHasColumns(const std::string& text)
{
    LineReader lines(text);
    std::string_view line;
    int no = 0;
    while (lines.next(line, no)) {
        if (line.find_first_not_of(" \t\r\f\v") == std::string_view::npos) continue;
        return std::count(line.begin(), line.end(), '\t') >= 2;
    }
    return false;
}

// The value a setting was last given.
struct Given {
    int line = 0;       // line of its key; 0 when never given
    std::string text;   // the value as written
};

// What the pairs of a parameter file give.
struct Pairs {
    std::vector<Given> given;  // per setting, the value it was last given
    std::string hint;          // "" or, for a file that looks like a count table, "; " and what to do
};

// Pairs the tokens as key and value. Warns about repeated keys (the last
// value holds) and unknown ones (skipped: a few by name, then how many more).
Pairs pairTokens(const std::string& text, const std::string& path, Log& log)
{
    const std::vector<Token> tok = tokenize(text);
    size_t unknown = 0;
    for (size_t t = 0; t < tok.size(); t += 2)
        if (settingIndex(tok[t].text) < 0) unknown++;
    Pairs out;
    // Swapped arguments give a table here: many unknown keys, in columns.
    if (unknown > kShownUnknown && firstLineHasColumns(text))
        out.hint = std::string("; the file looks like a count table, not a parameter file: ") + kSwapHint;
    out.given.assign(kNumSettings, Given());
    size_t shown = 0;
    for (size_t t = 0; t < tok.size(); t += 2) {
        const Token& key = tok[t];
        const std::string at = path + ":" + std::to_string(key.line) + ": ";
        if (t + 1 == tok.size()) fail(at + "key '" + key.text + "' has no value" + out.hint);
        const int k = settingIndex(key.text);
        if (k < 0) {
            if (shown++ < kShownUnknown) warn(log, at + "unknown key '" + key.text + "' skipped");
            continue;
        }
        Given& g = out.given[k];
        if (g.line != 0)
            warn(log, at + key.text + " is given again (first on line " + std::to_string(g.line) +
                          "); the value on line " + std::to_string(key.line) + ", '" + tok[t + 1].text + "', holds");
        g.line = key.line;
        g.text = tok[t + 1].text;
    }
    if (unknown > kShownUnknown)
        warn(log, path + ": " + std::to_string(unknown - kShownUnknown) + " more unknown key(s) skipped" + out.hint);
    return out;
}

// The fewest significant digits that read back as x.
std::string shortestText(double x)
{
    char buf[40];
    for (int p = 1; p <= 17; p++) {
        std::snprintf(buf, sizeof buf, "%.*g", p, x);
        if (std::strtod(buf, nullptr) == x) break;
    }
    return buf;
}

// Converts and checks the value of setting k, stores it in settings and warns
// when only the start of the value was read.
void setValue(int k, const Given& g, const std::string& path, Settings& settings, Log& log)
{
    const Setting& s = kSettings[k];
    const std::string key = s.key;
    char* end = nullptr;
    std::string readAs;
    if (s.whole) {
        // As atoi converts (a leading integer, 0 when no digit leads), but a
        // number beyond the range of an int is an error.
        errno = 0;
        long long x = std::strtoll(g.text.c_str(), &end, 10);
        if (errno == ERANGE || x < INT_MIN || x > INT_MAX)
            failAt(path, g.line, "value '" + g.text + "' of " + key + " is out of range");
        const int least = s.check == Check::AtLeastOne ? 1 : 0;
        if (x < least)
            failAt(path, g.line, key + " must be at least " + std::to_string(least) + ", found '" + g.text + "'");
        s.whole(settings) = static_cast<int>(x);
        readAs = std::to_string(x) + ": " + key + " is a whole number, written in digits only";
    } else {
        // As atof converts: the leading number, 0 when none leads.
        double x = std::strtod(g.text.c_str(), &end);
        if (s.check == Check::Finite && !std::isfinite(x))
            failAt(path, g.line, key + " must be a finite number, found '" + g.text + "'");
        if (s.check == Check::Positive && (!(x > 0) || !std::isfinite(x)))
            failAt(path, g.line, key + " must be a finite number above 0, found '" + g.text + "'");
        s.real(settings) = x;
        readAs = shortestText(x) + ": only its start is a number";
    }
    if (*end != '\0')
        warn(log, path + ":" + std::to_string(g.line) + ": value '" + g.text + "' of " + key + " is read as " + readAs);
}

}  // namespace

bool isParameterKey(std::string_view word) { return settingIndex(word) >= 0; }

MODEL::MODEL(const Settings& s)
{
    np = s.np;
    nb = s.nb;
    lambda = s.lambda;
    nu = s.nu;
    a = s.a;
    b = s.b;
    dp.alpha = s.alpha;
    hdp.rho = s.rho;
    hdp.gamma = s.gamma;
    nburn = s.nburn;
    niter = s.niter;
    minvar = s.minvar;
}

void readHyperParam(const std::string& text, const std::string& path, Settings& settings, Log& log)
{
    const Pairs pairs = pairTokens(text, path, log);
    const std::vector<Given>& given = pairs.given;
    std::string missing, every;
    for (int k = 0; k < kNumSettings; k++) {
        every += std::string(k ? ", " : "") + kSettings[k].key;
        if (given[k].line == 0) missing += std::string(missing.empty() ? "" : ", ") + kSettings[k].key;
    }
    if (!missing.empty()) fail(path + ": missing key(s): " + missing + " (every one of " + every + " must be set)" + pairs.hint);
    for (int k = 0; k < kNumSettings; k++) setValue(k, given[k], path, settings, log);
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
    if (const char* p = std::getenv("GSL_RNG_TYPE")) requireGeneratorType(p);
}

const char* const kTraceName = "MCMCparameters";

}  // namespace

const gsl_rng_type* findGeneratorType(const char* name)
{
    for (const gsl_rng_type** t = gsl_rng_types_setup(); *t; t++)
        if (std::strcmp(name, (*t)->name) == 0) return *t;
    return nullptr;
}

const gsl_rng_type* requireGeneratorType(const char* name)
{
    if (const gsl_rng_type* t = findGeneratorType(name)) return t;
    std::string names;
    for (const gsl_rng_type** t = gsl_rng_types_setup(); *t; t++) {
        if (!names.empty()) names += ", ";
        names += (*t)->name;
    }
    fail(std::string("GSL_RNG_TYPE=") + name + " is not a generator type; known types: " + names);
}

std::string joinPath(const std::string& dir, const std::string& name)
{
    if (dir.empty() || dir == ".") return name;
    return dir.back() == '/' ? dir + name : dir + "/" + name;
}

RunOutput::~RunOutput()
{
    if (trace) std::fclose(trace);
}

void readInputs(const std::string& tableText, const std::string& tablePath, const std::string& paramText,
                const std::string& paramPath, DATA& data, Settings& settings, Log& log)
{
    readHyperParam(paramText, paramPath, settings, log);
    readData(tableText, tablePath, data, log);
    if (std::find(data.use.begin(), data.use.end(), 1) == data.use.end())
        fail(tablePath + ": no count is above 0, so there is nothing to cluster: give the spectral counts as numbers");
    sortBaitIP(data);
}

// The trace is written in place while sampling, but it is created under a
// temporary name and moved into place at once: in a directory that takes no
// new file the run stops here, before the trace of an earlier run is emptied.
void startOutputs(RunOutput& out, const DATA& data, Log& log)
{
    // A result file that could never be replaced stops the run now, not
    // after hours of sampling.
    if (out.resultFiles) checkResultPaths(out.dir);
    const std::string name = joinPath(out.dir, kTraceName);
    std::string temp;
    const int fd = createTempBeside(name, temp);
    if (fd < 0) fail("cannot create " + name + ": " + std::strerror(errno));
    std::FILE* fp = fdopen(fd, "w");
    if (!fp) {
        const int err = errno;
        ::close(fd);
        std::remove(temp.c_str());
        fail("cannot create " + name + ": " + std::strerror(err));
    }
    if (std::rename(temp.c_str(), name.c_str()) != 0) {
        int err = errno;
        std::fclose(fp);
        std::remove(temp.c_str());
        fail("cannot create " + name + ": " + std::strerror(err));
    }
    out.trace = fp;
    if (out.resultFiles) writeBaitLists(data, joinPath(out.dir, "bait_lists"));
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
    blockedGibbs(model, data, r);
    recordSweep(model, data, out, sweep);
}

void recordSweep(MODEL& model, const DATA& data, RunOutput& out, int sweep)
{
    const bool sampling = sweep >= model.nburn;
    const int i = sampling ? sweep - model.nburn : sweep;
    if ((i + 1) % 100 == 0) printSampler(model, data, i);
    if (!sampling) return;
    writeOut(out.trace, model, data, i + 1, "G");
    if (std::ferror(out.trace)) fail("cannot write " + joinPath(out.dir, kTraceName) + ": " + std::strerror(errno));
    optimalCluster(model, data);
}

void finishChain(MODEL& model, const DATA& data, RunOutput& out)
{
    Log& log = logOf(model);
    log.put("Done\n");
    shuffleOPTCL(model);
    log.put("Main Iterations Are Finished.\n");
    if (out.resultFiles) outputClustering(model, data, out.dir);
    std::FILE* f = out.trace;
    out.trace = nullptr;
    bool bad = std::ferror(f) != 0;
    if (std::fclose(f) != 0) bad = true;
    if (bad) fail("cannot write " + joinPath(out.dir, kTraceName) + ": " + std::strerror(errno));
}

// ---------------------------------------------------------------------------
// The program
// ---------------------------------------------------------------------------

namespace {

const char* const kUsageLine = "usage: layergroup [data] [parameter]\n";

const char* const kHelp =
    "usage: layergroup [data] [parameter]\n"
    "       layergroup --help | --version\n"
    "\n"
    "Clusters the baits of an AP-MS experiment, and the preys within each bait\n"
    "cluster, from their spectral counts; writes the ten best states it samples\n"
    "into the current folder.\n"
    "\n"
    "  data        the count table: tab-separated, a header of one bait name per IP\n"
    "              column, then one row per prey: its name and one count per IP\n"
    "  parameter   the parameter file: the twelve settings np, nb, lambda, nu, a, b,\n"
    "              alpha, rho, gamma, nburn, niter, minvar as key-value pairs\n"
    "  --help      show this text\n"
    "  --version   show the version\n"
    "\n"
    "GSL_RNG_TYPE chooses the random number generator (default mt19937) and\n"
    "GSL_RNG_SEED its seed (default 0). See man layergroup.\n";

struct FileCloser {
    void operator()(std::FILE* f) const { if (f) std::fclose(f); }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

}  // namespace

int runLayergroup(int argc, char** argv)
{
    if (argc == 2 && std::strcmp(argv[1], "--help") == 0) {
        std::fputs(kHelp, stdout);
        return 0;
    }
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
        std::printf("layergroup %s\n", LAYERGROUP_VERSION);
        return 0;
    }
    // A file-size limit must end in a message, not in a signal.
    std::signal(SIGXFSZ, SIG_IGN);
    gsl_set_error_handler_off();
    try {
        checkGeneratorType();
        gsl_rng_env_setup();
        std::unique_ptr<gsl_rng, void (*)(gsl_rng*)> rng(gsl_rng_alloc(gsl_rng_default), gsl_rng_free);
        gsl_rng* r = rng.get();
        if (argc != 3) {
            std::fputs(kUsageLine, stderr);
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
        Settings settings;
        std::string paramText = readFile(params.get(), argv[2]);
        params.reset();
        std::string tableText = readFile(table.get(), argv[1]);
        table.reset();
        readInputs(tableText, argv[1], paramText, argv[2], data, settings);
        MODEL model(settings);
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
