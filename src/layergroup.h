// layergroup: two-level clustering of baits and preys in AP-MS spectral counts.
//
// The public header: what the commands (layergroup, layergroup-chains,
// layergroup-report) use: the records, reading the inputs, running a chain
// stage by stage, writing the results. What the samplers build on (the
// sweep's steps, the cached sums of the log posterior, the draws) is in
// sampling.h; the kernels' scratch layouts (kernels_internal.h), the
// stand-in tracker (tracker_internal.h) and the helper threads (threads.h)
// belong to the core.
#ifndef LAYERGROUP_H
#define LAYERGROUP_H

#include <algorithm>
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

#include "threads.h"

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
//
// Short names, as the records and the sampler use them:
//   d       the count table, IP by IP: d[m][i] is prey i's count in IP m
//   use     use[i]: prey i has a count above 0 in some IP (as read)
//   b2ip    the IPs of each bait; a bait is every IP of one bait name
//   inter   inter[b]: the baits that share a detected prey with bait b
//   z       the bait cluster of each bait
//   y       y[k][i]: the prey cluster of prey i in bait cluster k; bait b reads row y[z[b]]
//   omega   the Gaussian (mean, variance) of each prey cluster
//   pi, eta the weights of the prey clusters, per prey and overall
//   beta    the weights of the bait clusters
//   phi     an archived state's (mean, variance) of each prey in each bait cluster
//   T       in GAUSS: the table of log densities of the coded counts
//   np, nb  the numbers of prey and of bait clusters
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
    Mat<double> d;                          // d[m][i]: count of prey i in IP m, after damping
    std::vector<int> use;                   // 1 when the prey has a count above 0 as read, else 0
    std::vector<int> ninter;                // ninter[b] = inter[b].size()
    std::vector<std::vector<int>> inter;    // inter[b]: baits sharing a detected prey with b (b too, when it detects one), increasing
    // The count coding (codeCounts), for the sampler's table of log densities:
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

// How many sampled states the archive keeps: the best ones by log posterior.
// Every result file holds one block per slot.
constexpr int kArchiveSize = 10;

// What a chain keeps of log pi from step to step (logPiOf): pi changes in
// one step of a sweep, but its logarithms are read in several.
struct LogPiCache {
    Mat<double> logpi;                      // log(pi), entry by entry, of the weights in `of`
    std::vector<double> of;                 // the weights logpi was taken of (empty: none yet)
};

// The settings of a parameter file (readHyperParam): read once, shared
// read-only by every chain, copied into each chain's MODEL.
struct Settings {
    int np = 0;                             // number of prey clusters
    int nb = 0;                             // number of bait clusters
    double lambda = 0;                      // prior mean of the prey cluster means
    double nu = 0;                          // prior variance of the prey cluster means
    double a = 0;                           // inverse-gamma shape of the prey cluster variances
    double b = 0;                           // inverse-gamma scale of the prey cluster variances
    double alpha = 0;                       // concentration of the bait cluster weights (DP::alpha)
    double rho = 0;                         // concentration of the global prey weights (HDP::rho)
    double gamma = 0;                       // concentration of the per-prey weights (HDP::gamma)
    int nburn = 0;                          // burn-in sweeps
    int niter = 0;                          // sampling sweeps
    double minvar = 0;                      // floor of every prey cluster variance
};

// A chain's state: everything a checkpoint keeps of a chain, bit for bit (the
// settings it runs with, the sampled state, the archive and the energy ladder).
struct ChainState {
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
    double logPost = 0;                     // loglik + logPrior of the state; the steps (sampling.h) say when it is current
    DP dp;                                  // bait level
    HDP hdp;                                // prey level
    std::array<OPT, kArchiveSize> opt;      // the archive slots
    std::array<double, kArchiveSize> optLogPost{};  // logPost of the state in each slot
    int nopt = 0;                           // slots filled so far
    std::array<int, kArchiveSize> optOrder{};  // slots in output order, best first
    std::vector<double> H;                  // energy bound of each rung
    std::vector<double> T;                  // temperature of each rung
};

// What a chain runs with besides its state: where its messages go, its
// threads and a cache. No bit of the state depends on any of it, and a
// checkpoint keeps none of it.
struct ChainMachinery {
    Log* log = nullptr;                     // where this run's messages go; null: the standard error stream
    int threads = 1;                        // threads that share a sweep's sums (1: the caller's alone)
    LogPiCache logPiCache;                  // log pi of the weights last asked for (logPiOf)
    HelperThreads helpers;                  // the threads that share sums when threads > 1, kept between steps
};

// A chain of the sampler: its state and the machinery it runs with.
struct MODEL : ChainState, ChainMachinery {
    MODEL() = default;
    // No state yet, and the settings s.
    MODEL(const Settings& s);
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
    bool resultFiles = true;                // false: neither "bait_lists" nor the result files are written (a chain whose results only its pooling writes)
    RunOutput() = default;
    RunOutput(const RunOutput&) = delete;
    RunOutput& operator=(const RunOutput&) = delete;
    ~RunOutput();                           // closes a trace still open, without checks
};
// name in the folder dir: dir/name (one slash between, whether dir ends in
// one or not), or name alone for "." or "", the working directory.
std::string joinPath(const std::string& dir, const std::string& name);
// The GSL generator type of that name, or null.
const gsl_rng_type* findGeneratorType(const char* name);
// The same, failing with "GSL_RNG_TYPE=NAME is not a generator type; known
// types: ..." when there is none.
const gsl_rng_type* requireGeneratorType(const char* name);
// Reads and checks the settings and the count table (into DATA), then groups
// the IPs by bait: DATA is complete and read-only from here on. Fails, having
// written nothing, on bad input and on a table with no count above 0;
// warnings go to log.
void readInputs(const std::string& tableText, const std::string& tablePath, const std::string& paramText,
                const std::string& paramPath, DATA& data, Settings& settings, Log& log = stderrLog());
// Checks that no result file in out.dir is unreplaceable, creates the empty
// trace there (under a temporary name renamed at once), writes "bait_lists"
// (with out.resultFiles) and prints "N IP's are mapped to M unique baits.".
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
// What runSweep does after the sweep's draws, for a sampler that draws
// otherwise: the progress report at every 100th sweep of its phase and,
// when sampling, the trace line and the offer to the archive.
void recordSweep(MODEL& model, const DATA& data, RunOutput& out, int sweep);
// After the last sweep: "Done", the archive put in order, "Main Iterations
// Are Finished.", every result file in out.dir (with out.resultFiles), and
// the trace closed.
void finishChain(MODEL& model, const DATA& data, RunOutput& out);
// Parses a parameter file's text into the twelve settings: pairs of a key and
// its value, '#' to the end of a line a comment. Fails on a missing key, a
// key without a value or a value out of its range; warns (to log) about
// unknown and repeated keys and values of which only the start is a number.
void readHyperParam(const std::string& text, const std::string& path, Settings& settings, Log& log = stderrLog());
// True when word is a key of the parameter file.
bool isParameterKey(std::string_view word);
// The advice of a message about inputs that look given in the wrong order.
extern const char* const kSwapHint;
// Groups the IP columns by bait (b2ip, n_b2ip, the distinct names in
// baitName), codes the counts (codeCounts) and fills inter and ninter.
void sortBaitIP(DATA& data);
// Gives back the memory of the count coding (ipStart, dValue, dCode,
// dCodeByPrey: as much as the counts themselves), which only the sweeps read,
// for a caller done sampling that goes on with the table. No sweep may run on
// data afterwards.
void releaseCountCoding(DATA& data);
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
// Opens and reads a whole regular file with readFile's limits. When it cannot
// be opened, or is not a regular file (a folder, a pipe, a device: never
// waited on), fails with "<opening>PATH: <reason><after>", for instance
// opening "cannot open the count table " and after " (see --run)".
std::string readPath(const std::string& path, const std::string& opening = "cannot open ",
                     const std::string& after = "");

// Parses a count table's text into DATA (sets nprey, nIP, nbait too), then
// damps the self counts and computes the quantiles. Fails on bad input; warns
// (to log) about counts that are not numbers and about negative ones.
void readData(const std::string& text, const std::string& path, DATA& data, Log& log = stderrLog());
// The bait and prey names of a table's text that start with one of `starts`
// (a spreadsheet runs a name starting with =, +, - or @ as a formula): how
// many, and where the first is ("PATH:LINE: bait name 'NAME' in field F" or
// "PATH:LINE: prey name 'NAME'", a long name cut short). readData warns of
// all four; the companion commands refuse =, + and @.
struct FormulaNames {
    long count = 0;                         // names starting so
    char start = 0;                         // the first one's first character
    std::string first;                      // where the first one is, as above
};
FormulaNames formulaNames(std::string_view text, const std::string& path, std::string_view starts);
// For the companion commands, whose tables go into spreadsheets: fails, naming
// the first such name, when a table's text names a bait or prey starting
// with =, + or @.
void refuseFormulaNames(std::string_view text, const std::string& path);
// Damping: a prey's count in an IP of the bait of its own name falls to the
// prey's second largest count when it is its largest (nothing with one IP).
void dampSelfCounts(DATA& data);
// The 0, 25, 50, 75 and 100 % quantiles q of all counts (after damping).
void quantiles(DATA& data);

// ---------------------------------------------------------------------------
// For running chains: an empty archive slot, cluster counts, threads
// ---------------------------------------------------------------------------

// An archive slot sized for data, with no state in it yet.
void initOptimalCluster(MODEL& model, OPT& opt, const DATA& data);
// The number of distinct clusters among the n entries of v.
int nclust(const int* v, int n);
// How many of the `offered` threads a chain on this table should be given for
// MODEL::threads: 1 below kMinCountsForThreads counts (preys x IPs), where
// handing the sums of a step out and waiting for them costs about what
// sharing them saves (two threads, whose helper takes half the sums, pay only
// on larger tables still); above, one for every kCountsPerThread counts, at
// most `offered` (taken as 1 when below). Measured with bench/layergroup-sweeps,
// steady sweeps with 1 to 12 threads on tables of bench/make_table.py
// (bench/README.md; on a machine loaded by other work, load 18): 48,000 counts
// 0.93x to 1.04x, 96,000 0.97x with 2 and 1.2x with 8, 200,000 1.0x with 2
// and 1.2x with 6, 1.5 M 1.3x with 2 and 1.9x with 8, 24 M 2.0x with 8 (at
// load 2 to 6, 2.9x to 3.0x).
constexpr double kMinCountsForThreads = 96000;
constexpr double kCountsPerThread = 24000;
int usefulThreads(const DATA& data, int offered);

// ---------------------------------------------------------------------------
// posterior: best-state archive and result files
// ---------------------------------------------------------------------------

// Creates a new, empty file beside `path` (in its folder) under a hidden name
// no other process can guess, "." + its name + ".tmp" + six random letters and
// digits, with O_CREAT|O_EXCL|O_NOFOLLOW: nothing planted under a temporary
// name is followed or written into. Returns the descriptor, open for writing
// and closed on exec, and sets `temp` to the name; -1 with errno set when no
// file could be made.
int createTempBeside(const std::string& path, std::string& temp, unsigned mode = 0666);

// A result file written under a temporary name in its directory (see
// createTempBeside) and renamed into place by commit(), so a failed run never
// leaves a half-written file in place of a good one, and a symbolic link at
// the final name is replaced, not written through. A file never committed is
// removed.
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
// The result files of outputClustering in dir (joinPath; their bare names
// for ""), in the order they are written.
std::vector<std::string> resultPaths(const std::string& dir = "");
// Fails when a result file in dir could not be replaced: "OPTclusters" exists
// and is not a directory, or the name of a result file is a directory.
void checkResultPaths(const std::string& dir = ".");
// Writes every result file into directory dir ("." for the working directory).
void outputClustering(const MODEL& model, const DATA& data, const std::string& dir = ".");

#endif
