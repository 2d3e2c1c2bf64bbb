// layergroup: two-level clustering of baits and preys in AP-MS spectral counts.
//
// One header for the whole program: the records every module shares and the
// routines that one module calls in another. Sections follow the modules.
#ifndef LAYERGROUP_H
#define LAYERGROUP_H

#include <array>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <gsl/gsl_rng.h>

// ---------------------------------------------------------------------------
// Storage
// ---------------------------------------------------------------------------

// A rows x cols matrix in one contiguous block; m[r][c] reads as a row-pointer
// matrix would.
template <class T>
struct Mat {
    int rows = 0;            // number of rows
    int cols = 0;            // entries per row
    std::vector<T> v;        // row-major entries, zero-filled when sized

    void resize(int r, int c) { rows = r; cols = c; v.assign(static_cast<size_t>(r) * c, T()); }
    T* operator[](int r) { return v.data() + static_cast<size_t>(r) * cols; }
    const T* operator[](int r) const { return v.data() + static_cast<size_t>(r) * cols; }
};

// ---------------------------------------------------------------------------
// Messages: every message of a run goes through a Log, so that several chains
// in one process can each print into a log of their own.
// ---------------------------------------------------------------------------

// Where a run's messages go: the standard error stream (the default), an open
// file, or a text buffer. A Log holds no state of its own beyond the target;
// writes are not locked, so a Log serves one thread at a time.
class Log {
public:
    Log() = default;                                   // the standard error stream
    explicit Log(std::FILE* fp) : fp_(fp) {}           // an open file, flushed by its owner
    explicit Log(std::string* buf) : buf_(buf) {}      // appended to the text
    void printf(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
    void vprintf(const char* fmt, std::va_list ap);
    void put(std::string_view text);
    // The file written to, or null for a text buffer.
    std::FILE* file() const { return buf_ ? nullptr : (fp_ ? fp_ : stderr); }

private:
    std::FILE* fp_ = nullptr;                          // target file; null: the standard error stream
    std::string* buf_ = nullptr;                       // target text, when set
};
// The Log of the standard error stream, for callers that name no other.
Log& stderrLog();

// ---------------------------------------------------------------------------
// Records
// ---------------------------------------------------------------------------

// The count table and everything derived from it; read-only after the grouping.
struct DATA {
    int nprey = 0;                          // number of preys (table rows)
    int nbait = 0;                          // number of baits: nIP until the grouping, then the distinct names
    int nIP = 0;                            // number of IP columns
    std::vector<double> q;                  // 0, 25, 50, 75, 100 % quantiles of all counts after damping
    std::vector<std::string> preyName;      // prey names in row order
    std::vector<std::string> baitName;      // per IP as read; first nbait entries the distinct baits after grouping
    std::vector<std::vector<int>> b2ip;     // b2ip[b]: the IPs of bait b, increasing
    std::vector<int> n_b2ip;                // number of IPs of each bait
    Mat<double> d;                          // d[m][i]: count of prey i in IP m
    std::vector<int> use;                   // 1 when the prey has a count above 0 as read, else 0
    std::vector<int> ninter;                // length of each bait's list in inter
    std::vector<std::vector<int>> inter;    // inter[b]: baits sharing a detected prey with b, increasing
    std::vector<int> ipStart;               // where bait b's IPs begin in a row of dCodeByPrey
    std::vector<double> dValue;             // the most frequent distinct counts (at most kMaxCoded), by bits
    Mat<int> dCode;                         // dCode[m][i]: index of d[m][i] in dValue, or -1
    Mat<int> dCodeByPrey;                   // the codes one row per prey, IPs in bait order (b2ip[0], b2ip[1], ...)
};

// How many distinct count values get a row in the sampler's table of log densities.
constexpr int kMaxCoded = 4096;

// The bait level: cluster weights and assignments.
struct DP {
    double alpha = 0;                       // concentration of the bait cluster weights
    std::vector<double> beta;               // weight of each bait cluster (nb)
    std::vector<int> z;                     // bait cluster of each bait (nbait)
};

// The prey level: cluster weights, assignments and Gaussians.
struct HDP {
    double rho = 0;                         // concentration of the global weights eta
    double gamma = 0;                       // concentration of the per-prey weights pi
    std::vector<double> eta;                // global weight of each prey cluster (np)
    Mat<double> pi;                         // pi[i][l]: weight of prey cluster l for prey i (nprey x np)
    Mat<int> y;                             // y[k][i]: prey cluster of prey i in bait cluster k (nb x nprey)
    Mat<double> omega;                      // omega[l][0] mean, omega[l][1] variance (np x 2)
};

// One archived state.
struct OPT {
    std::vector<int> z;                     // bait cluster of each bait (nbait)
    Mat<int> y;                             // prey cluster of each prey per bait cluster (nb x nprey)
    Mat<double> phi;                        // phi[k][2i] mean, phi[k][2i+1] variance of the sampled cluster (nb x 2 nprey)
};

// Settings, sampler state, archive and energy ladder.
struct MODEL {
    int nladder = 0;                        // rungs of the energy ladder
    int nburn = 0;                          // burn-in sweeps
    int niter = 0;                          // sampling sweeps
    int np = 0;                             // number of prey clusters
    int nb = 0;                             // number of bait clusters
    double lambda = 0;                      // prior mean of the prey cluster means
    double nu = 0;                          // prior variance of the prey cluster means
    double a = 0;                           // inverse-gamma shape of the prey cluster variances
    double b = 0;                           // inverse-gamma scale of the prey cluster variances
    double minvar = 0;                      // floor of every prey cluster variance
    double logPost = 0;                     // log posterior of the current state
    DP dp;                                  // bait level
    HDP hdp;                                // prey level
    std::array<OPT, 10> opt;                // the archive slots
    std::array<double, 10> optLogPost{};    // logPost of the state in each slot
    int nopt = 0;                           // slots filled so far
    std::array<int, 10> optOrder{};         // slots in output order, best first
    std::vector<double> H;                  // energy bound of each rung
    std::vector<double> T;                  // temperature of each rung
    Log* log = nullptr;                     // where this run's messages go; null: the standard error stream
};
// The Log a run's messages go to.
inline Log& logOf(const MODEL& model) { return model.log ? *model.log : stderrLog(); }

// ---------------------------------------------------------------------------
// Failing: every input or output error goes through fail(), which throws;
// the driver prints "layergroup: <what>" and exits with status 1.
// ---------------------------------------------------------------------------

struct Failure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

[[noreturn]] void fail(const std::string& what);
// "file:line: what"
[[noreturn]] void failAt(const std::string& file, int line, const std::string& what);
// A warning line "layergroup: <what>", on the standard error stream or a Log.
void warn(const std::string& what);
void warn(Log& log, const std::string& what);

// ---------------------------------------------------------------------------
// clustddp: driver, parameters, grouping, progress and trace, archive order
// ---------------------------------------------------------------------------

// The whole program; returns the exit status.
int runLayergroup(int argc, char** argv);

// The run, stage by stage. layergroup calls them in this order; so does every
// chain of layergroup-chains, each with its own MODEL, generator, Log and folder.

// Where a run writes: the folder of its files and its open trace.
struct RunOutput {
    std::string dir = ".";                  // folder of every output file ("." the working directory)
    std::FILE* trace = nullptr;             // the trace "MCMCparameters", open from startOutputs to finishChain
    RunOutput() = default;
    RunOutput(const RunOutput&) = delete;
    RunOutput& operator=(const RunOutput&) = delete;
    ~RunOutput();                           // closes a trace still open, without checks
};
// dir/name, or name alone for the working directory.
std::string inDir(const std::string& dir, const std::string& name);
// The GSL generator type of that name, or null.
const gsl_rng_type* findGeneratorType(const char* name);
// Reads and checks the settings (into MODEL) and the count table (into DATA),
// then groups the IPs by bait: DATA is complete and read-only from here on.
// Fails, having written nothing, on bad input; warnings go to logOf(model).
void readInputs(const std::string& tableText, const std::string& tablePath, const std::string& paramText,
                const std::string& paramPath, DATA& data, MODEL& model);
// Checks that no result file in out.dir is unreplaceable, creates the empty
// trace there (under a temporary name renamed at once), writes "bait_lists"
// and prints "N IP's are mapped to M unique baits.".
void startOutputs(RunOutput& out, const DATA& data, Log& log);
// The starting state: one rung, initModel, the start line, the first log
// posterior, the ladder's first rung. logPost is current on return.
void startChain(MODEL& model, const DATA& data, gsl_rng* r);
// loglik + logPrior of the state, from scratch (the bits of logPostCached).
double logPostFresh(const MODEL& model, const DATA& data);
// Sweep number `sweep` of the run, from 0: burn-in sweeps first, then
// sampling. The sweep, the progress report at every 100th sweep of its phase
// and, when sampling, the trace line and the offer to the archive.
void runSweep(MODEL& model, const DATA& data, gsl_rng* r, RunOutput& out, int sweep);
// After the last sweep: "Done", the archive put in order, "Main Iterations
// Are Finished.", every result file in out.dir, and the trace closed.
void finishChain(MODEL& model, const DATA& data, RunOutput& out);
// Parses a parameter file's text into the settings of MODEL; fails on bad input.
void readHyperParam(const std::string& text, const std::string& path, MODEL& model);
// Groups the IP columns by bait and fills b2ip, n_b2ip, inter, ninter.
void sortBaitIP(DATA& data);
// Writes the file "bait_lists" (or the given path).
void writeBaitLists(const DATA& data, const std::string& path);
// The progress report on the standard error stream, when i + 1 is a multiple of 100.
void printSampler(const MODEL& model, const DATA& data, int i);
void printHDP(const MODEL& model);
// One trace line.
void writeOut(std::FILE* fp, const MODEL& model, const DATA& data, int iter, const char* tag);
// Fills optOrder, best first.
void shuffleOPTCL(MODEL& model);

// ---------------------------------------------------------------------------
// initialize: count table, damping and quantiles, starting state
// ---------------------------------------------------------------------------

// Walks a text line by line; a line loses its line end ("\n" or "\r\n").
struct LineReader {
    std::string_view text;                  // what is left to read
    int lineNo = 0;                         // number of the line last returned, from 1

    explicit LineReader(std::string_view t) : text(t) {}
    bool next(std::string_view& line, int& no);
};
// Splits a line at every tab; n tabs give n + 1 fields.
void splitTabs(std::string_view line, std::vector<std::string_view>& fields);
// Lines, fields and preys are counted in ints: an input of fewer bytes than
// INT_MAX cannot overflow them.
constexpr size_t kMaxInputBytes = 2147483646;
// Reads a whole file; fails with a message naming it when it cannot be read
// or holds more than maxBytes (an endless device or pipe stops there).
std::string readFile(std::FILE* fp, const std::string& path, size_t maxBytes = kMaxInputBytes);

// Parses a count table's text into DATA (sets nprey, nIP, nbait too); fails on bad input.
void readData(const std::string& text, const std::string& path, DATA& data);
// Damps self counts and computes the quantiles q.
void quantiles(DATA& data);
void initModel(MODEL& model, const DATA& data, gsl_rng* r);
void initDPclust(MODEL& model, DP& dp, const DATA& data, gsl_rng* r);
void initHDPprior(MODEL& model, HDP& hdp, const DATA& data, gsl_rng* r);
void initOptimalCluster(MODEL& model, OPT& opt, const DATA& data);

// ---------------------------------------------------------------------------
// ering: the energy ladder
// ---------------------------------------------------------------------------

void initEnergyTruncation(MODEL& model);
void setEnergyTruncation(MODEL& model);

// ---------------------------------------------------------------------------
// lik: likelihood and prior
// ---------------------------------------------------------------------------

double logGaussian(double x, const double* row);
double loglik(const MODEL& model, const DATA& data);
double logPrior(const MODEL& model, const DATA& data);
double loglikBait(const MODEL& model, const DATA& data, int b);
int loglikBaitSample(const MODEL& model, const DATA& data, int b, double* out, const int* flag);

// What the sampler keeps of each prey cluster's Gaussian so that a log density
// costs no logarithm and, for the tabled counts, no arithmetic at all; every
// term comes out with the bits of logGaussian.
struct GAUSS {
    std::vector<double> mu;                 // mean of each prey cluster
    std::vector<double> v;                  // variance of each prey cluster
    std::vector<double> c;                  // -0.5 log(2 pi v), the constant of the log density
    Mat<double> T;                          // T[u][l]: log density of count dValue[u] under cluster l; rows padded with 0 to a multiple of 8
};
inline double gaussTerm(double x, double mu, double v, double c) { return c + ((x - mu) * (-0.5 * (x - mu))) / v; }
// Sizes g and fills it from omega.
void cacheGauss(const MODEL& model, const DATA& data, GAUSS& g);
// Sets cluster l of g to the Gaussian (mu, v).
void setGauss(GAUSS& g, const DATA& data, int l, double mu, double v);
// The log density of count x (code u) under cluster l.
inline double gaussAt(const GAUSS& g, int u, double x, int l)
{
    return u >= 0 ? g.T[u][l] : gaussTerm(x, g.mu[l], g.v[l], g.c[l]);
}
// The log densities of count x (code u) under every cluster: a row of the table,
// or computed into scratch (np entries).
inline const double* gaussRow(const GAUSS& g, int u, double x, double* scratch)
{
    if (u >= 0) return g.T[u];
    const int np = static_cast<int>(g.mu.size());
    for (int l = 0; l < np; l++) scratch[l] = gaussTerm(x, g.mu[l], g.v[l], g.c[l]);
    return scratch;
}
// The log densities of one bait cluster's counts for a block of preys: for
// prey q of the block and the t-th IP of the cluster's baits (bait by bait,
// each bait's IPs in list order), row[q * nterm + t] points at the densities
// of that count under every prey cluster (T.cols entries, the lanes past np
// 0): a row of the table, or one worked out into `own` for a count without a
// code. The counts are read IP by IP, in order.
struct TermBlock {
    static constexpr int kSize = 32;        // preys per block
    int n = 0;                              // preys in this block
    int nterm = 0;                          // IPs of the cluster's baits
    std::vector<const double*> row;         // kSize x nterm pointers
    std::vector<double> own;                // rows of counts without a code
};
void gatherTerms(TermBlock& tb, const DATA& data, const GAUSS& g, const std::vector<int>& baits, int i0, int n);
// cond[l], for every lane l < T.cols: the sum from 0, bait by bait, of the
// densities of prey q's counts in the bait's IPs, each followed by lp[l] when
// lp is given (lp with T.cols lanes).
void termSums(const TermBlock& tb, int q, const DATA& data, const std::vector<int>& baits, const double* lp,
              int lanes, double* cond);
// log(pi), entry by entry.
void cacheLogPi(const MODEL& model, const DATA& data, Mat<double>& logpi);
// loglik and logPrior from the caches, to the same bits.
double loglikCached(const MODEL& model, const DATA& data, const GAUSS& g);
// The log-prior is a sum of one block of nprey terms per bait, in bait order.
// This sums the blocks from bait `from` on, starting from `start`, the sum of
// the blocks before; prefix, when given, receives the sum before each block.
double logPriorBlocks(const MODEL& model, const DATA& data, const Mat<double>& logpi, int from, double start,
                      double* prefix);
// loglik + logPrior, the log-likelihood first.
double logPostCached(const MODEL& model, const DATA& data, const GAUSS& g, const Mat<double>& logpi);
// exp(x), with the value exp has for every x below -746, +0, returned at once.
inline double expOrZero(double x) { return x < -746.0 ? 0.0 : std::exp(x); }

// ---------------------------------------------------------------------------
// mcmc: the sweep and its steps
// ---------------------------------------------------------------------------

void blockedGibbs(MODEL& model, const DATA& data, gsl_rng* r);
void baitClusteringDP(MODEL& model, const DATA& data, gsl_rng* r);
void preyClusteringHDP(MODEL& model, const DATA& data, gsl_rng* r);
int updateBeta(MODEL& model, const DATA& data, gsl_rng* r);
int updateZ2(MODEL& model, const DATA& data, gsl_rng* r);
int updateOmega(MODEL& model, const DATA& data, gsl_rng* r);
int updateEtaPi(MODEL& model, const DATA& data, gsl_rng* r);
int updateY(MODEL& model, const DATA& data, gsl_rng* r);
void sampleBase(gsl_rng* r, double* pair, double lambda, double nu, double a, double b, double minvar);
void updateBase(gsl_rng* r, const double* cur, double* prop, double minvar);
double logBaseEvaluate(const double* pair, double lambda, double nu, double a, double b);
int nclust(const int* v, int n);

// ---------------------------------------------------------------------------
// mmath: vector, draw and check helpers
// ---------------------------------------------------------------------------

double vec_sum(const double* v, int n);
double vec_max(const double* v, int n);
double vec_min(const double* v, int n);
double vec_max_cond(const double* v, int n, const int* flag);
int vec_max_index(const double* v, int n);
int vec_min_index(const double* v, int n);
int ranMultinom(gsl_rng* r, double* w, int n);
// ranMultinom for a uniform u already drawn.
int ranMultinomAt(double* w, int n, double u);
// ranMultinom(r, w, n) of the weights w[l] = expOrZero(lw[l] - max lw), to the
// bit, with the same one uniform, working out only the exponentials the pick
// depends on; w (n entries) is scratch.
int ranMultinomLog(gsl_rng* r, const double* lw, int n, double* w);
// vec_max_index of the weights expOrZero(lw[l] - max lw), to the bit (nearby
// log weights can give equal weights, and the first of them wins), without
// working out an exponential of any weight that cannot be the largest.
int maxWeightIndex(const double* lw, int n);
// gsl_ran_beta(r, a, b) to the bit, with the same draws from r; Beta(1, 1),
// which the stick fractions of clusters past every cluster in use are, skips
// the two powers GSL takes of its uniforms (each of them to the power 1).
double ranBeta(gsl_rng* r, double a, double b);
// 1, after the message "NaN occurred." or "Infinity occurred.", when x is not
// finite; else 0. The message goes to the standard error stream or to log.
int checknum(double x);
int checknum(double x, Log& log);

// ---------------------------------------------------------------------------
// posterior: best-state archive and result files
// ---------------------------------------------------------------------------

// A result file written under a temporary name in its directory and renamed
// into place by commit(), so a failed run never leaves a half-written file in
// place of a good one. A file never committed is removed.
class AtomicFile {
public:
    explicit AtomicFile(const std::string& path);
    ~AtomicFile();
    AtomicFile(const AtomicFile&) = delete;
    AtomicFile& operator=(const AtomicFile&) = delete;
    void printf(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
    void write(const std::string& text);
    // Closes the temporary file and checks that every write reached it.
    void close();
    // close(), then renames the file into place.
    void commit();
    const std::string& path() const { return path_; }

private:
    std::string path_;   // the final name
    std::string temp_;   // the temporary name
    std::FILE* fp_;      // open while writing
    bool closed_;        // close() has run
    bool done_;          // renamed into place
};

void optimalCluster(MODEL& model, const DATA& data);
void optimizeY(const MODEL& model, const DATA& data, int k, int* row);
// Fails when a result file in dir could not be replaced: "OPTclusters" exists
// and is not a directory, or the name of a result file is a directory.
void checkResultPaths(const std::string& dir = ".");
// Writes every result file into directory dir ("." for the working directory).
void outputClustering(const MODEL& model, const DATA& data, const std::string& dir = ".");

#endif
