// layergroup-report: reads a finished run of layergroup together with the count
// table it was made on, and writes report.html, best_clustering.tsv and the two
// network tables network_nodes.tsv and network_edges.tsv.
#ifndef LAYERGROUP_REPORT_H
#define LAYERGROUP_REPORT_H

#include <map>
#include <string>
#include <vector>

#include "count_text.h"
#include "raw_counts.h"
#include "layergroup.h"

// One line of the trace file "MCMCparameters".
struct Sweep {
    int sweep = 0;        // sweep number, from 1
    double logPost = 0;   // log posterior after the sweep
    int nclust = 0;       // number of bait clusters holding a bait
};

// One state line of "Clusters".
struct StateLine {
    double logPost = 0;   // log posterior; -inf for a state the run never filled
    std::vector<int> z;   // 1-based bait cluster of each bait, in bait order
};

// What the report takes from a run folder, checked against the count table.
struct Run {
    int nb = 0;                      // bait clusters: the columns of the layer files
    std::vector<StateLine> states;   // the ten states, best first
    Mat<int> group;                  // group[i][k]: 1-based prey cluster of prey i in bait cluster k + 1, best state
    Mat<double> mu;                  // mu[i][k]: mean of the Gaussian beside it
    Mat<double> var;                 // var[i][k]: its variance
    std::vector<Sweep> trace;        // the sampling sweeps in order
    Mat<double> raw;                 // raw[m][i]: count of prey i in IP m before damping; the caller sets it (rawCounts)
    double started = -1;             // when the run wrote bait_lists, its first file (seconds since 1970); -1 unknown
    double finished = -1;            // when it wrote Clusters, among its last (seconds since 1970); -1 unknown
};

// What a run folder's own record says of its files: a chain folder's record
// (layergroup-chains), or a chains folder's pool-record; a folder of one run
// of layergroup has neither.
struct RunRecord {
    std::string path;                               // the record's file; empty when there is none
    bool pooled = false;                            // it is a pool-record
    std::map<std::string, std::string> sha;         // SHA-256 of each file it names, by name in the run folder
    std::map<std::string, std::string> chainTraces; // a pool-record's: SHA-256 of each chain-K/MCMCparameters pooled
    int np = 0;                                     // prey clusters of the run's settings (0: not known)
    int nb = 0;                                     // bait clusters of the run's settings (0: not known)
    std::string tableSha;                           // SHA-256 of the count table the run was made on ("" not known)
    std::string settingsSha;                        // SHA-256 of its parameter file ("" not known)
    std::string seed, generator;                    // a chain's record: its seed and generator type ("" not known)
};

// The preys a heat map shows by default, those of highest P(enriched) (in a
// chains folder) or most specific to the cluster (in the folder of one run):
// the rest are counted in its caption.
constexpr int kDefaultPreysShown = 25;
// network_edges.tsv of a chains folder holds the pairs whose P(enriched) is at
// least this, unless --min-p says otherwise: on the planted tables of
// bench/pairs_eval.sh nearly every such pair is a planted one.
constexpr double kDefaultEdgeP = 0.9;

// The command line.
struct Options {
    std::string counts;      // the count table
    std::string runDir;      // folder of the finished run
    std::string params;      // the parameter file, empty when not given
    std::string outDir;      // where report.html and best_clustering.tsv go
    int maxPreys = 0;        // most preys per heat map; 0 the default (kDefaultPreysShown), -1 all
    double minP = kDefaultEdgeP;  // network_edges.tsv of a chains folder: pairs of P(enriched) at least this
    bool selfLoops = false;  // the network tables keep a bait's edge to itself as a prey
    std::string log;         // the run's saved standard error stream, empty when not given
    RunRecord record;        // not an option: the run folder's record, read by readRunRecord
};

// The record of the run folder opt.runDir, checked: its seal must be its
// text's; a folder of layergroup-chains (chains.tsv) must have its
// pool-record, and one whose pooling was stopped half way is refused.
RunRecord readRunRecord(const Options& opt);
// A file of the run folder (`name` within it), read whole: a regular file,
// and, when the folder's record names it, the file the record vouches for.
// `after` follows the reason when it cannot be opened.
std::string readRunFile(const Options& opt, const std::string& name, const std::string& after);
// Fails, before any run file is read, when the run was made on another count
// table than this one: the record's SHA-256 of its table, or (for the folder
// of one run of layergroup) the numbers of baits and preys of Clusters and
// LayerGroups, against the table's; the message names both.
void checkSameTable(const Options& opt, const DATA& data, const std::string& tableText);

// What the run's saved standard error stream tells.
struct RunLog {
    std::string rngType;     // generator type: GSL_RNG_TYPE, or GSL's default when the log names none
    std::string rngSeed;     // seed: GSL_RNG_SEED, or GSL's default when the log names none
    bool typeSet = false;    // the log names GSL_RNG_TYPE
    bool seedSet = false;    // the log names GSL_RNG_SEED
};
// Reads the log of a run of layergroup on this table; fails when it belongs to
// another table or shows a run that did not finish.
RunLog readRunLog(const Options& opt, const DATA& data);

// Reads and checks the run files in opt.runDir against the count table
// (grouped by bait) and, when given, the sweeps the settings ask for. Fails
// with "file:line: what" on a missing or malformed file, and with "the run ...
// did not finish" when the trace is cut short or result files are missing.
Run readRun(const Options& opt, const DATA& data, const MODEL* settings);
// Checks that the run agrees with the settings of the parameter file.
void checkSettings(const Options& opt, const Run& run, const MODEL& model);

// True when the prey has a count above 0 in any IP of the given baits, before
// damping: a bait's own prey damped to 0 stays in.
bool detected(const Run& run, const DATA& data, const std::vector<int>& baits, int prey);
// Number of states with a numeric log posterior that group the baits as the
// best state does (the best one included), and the number of such states.
void agreement(const Run& run, int& same, int& filled);

// Text with the characters that HTML reads as markup (& < > " ') escaped.
std::string htmlText(std::string_view s);
// A name cut to at most `most` characters (an ellipsis ending a longer one), escaped as htmlText.
std::string shortName(const std::string& s, size_t most);

// The name of IP m in the tables: its bait's name, "_", and its number among
// the bait's IPs in table order (ACTR6_2); unique among the IPs of one table.
std::string ipName(const DATA& data, int m);

// ---------------------------------------------------------------------------
// A folder of layergroup-chains (chains_section.cpp, pairs.cpp)
// ---------------------------------------------------------------------------

// A folder written by layergroup-chains (it holds chains.tsv).
bool isChainsFolder(const std::string& dir);

// The verdict of convergence.tsv, from its numbers.
struct Verdict {
    double rhatLogPost = NAN;                          // R-hat of the log posterior (NaN: too few sweeps)
    double rhatClusters = NAN;                         // R-hat of the number of bait clusters
    double threshold = 0;                              // the bound of both when the chains agree
    int chains = 0;                                    // chains pooled
    int agreeing = 0;                                  // chains whose best state groups the baits as the pooled best
    bool agree = false;                                // both R-hat at most the bound and every chain agreeing
    int groupings = 0;                                 // distinct groupings of the chains' best states (0: not said)
    double lead = NAN;                                 // the best of them's log posterior over the next's (NaN: none)
};

// What the pooled files of a chains folder say of the chains and the baits.
struct ChainsFolder {
    std::vector<std::vector<std::string>> rows;        // chains.tsv without its header
    Verdict verdict;                                   // convergence.tsv
    std::vector<int> cluster;                          // consensus cluster of each bait, from 1
    std::vector<double> confidence;                    // its confidence
    std::vector<double> psm;                           // cocluster.tsv, nbait x nbait
    std::vector<std::vector<double>> trace;            // log posterior per sampling sweep, per chain
    int clusters = 0;                                  // consensus clusters
};
// Reads and checks chains.tsv, convergence.tsv, consensus.tsv, cocluster.tsv
// and each chain's trace; fails with "file:line: what".
ChainsFolder readChainsFolder(const Options& opt, const DATA& data);

// One row of pairs.tsv.
struct PairRow {
    int bait = 0, prey = 0;                 // indices in the count table
    double p = 0;                           // P(enriched)
    double level = 0, levelSd = 0;          // posterior mean and standard deviation of the fitted level
    double total = 0, rawTotal = 0;         // counts over the bait's IPs, damped and as the table gives them
    int ipsSeen = 0;                        // the bait's IPs that see the prey
};
// One row of complexes.tsv.
struct ComplexRow {
    int prey = 0;                           // index in the count table
    double p = 0;                           // mean P(enriched) over the cluster's baits
    int seeing = 0;                         // its baits with a count above 0
    double total = 0;                       // its counts in the cluster's IPs, damped
};
// pairs.tsv and complexes.tsv of a chains folder.
struct Posterior {
    std::vector<PairRow> pairs;             // pairs.tsv, in its order (by bait, most certain first)
    std::vector<std::vector<ComplexRow>> complexes;  // complexes.tsv by consensus cluster (from 0), most certain first
};
// Reads and checks both against the table and the consensus grouping.
Posterior readPosterior(const Options& opt, const DATA& data, const ChainsFolder& chains);

// The report's section on the chains (chains_section.cpp).
std::string chainsSection(const ChainsFolder& c, const DATA& data);
// network_bait_edges.tsv: one row per pair of baits that shared a bait
// cluster in any sampled sweep (bait_a before bait_b in table order), with
// the fraction of sweeps they did and whether the consensus grouping puts
// them together; Cytoscape imports it as a bait network.
std::string baitEdgesTsv(const ChainsFolder& c, const DATA& data);

// ---------------------------------------------------------------------------
// The outputs, as text (exports.cpp, html.cpp)
// ---------------------------------------------------------------------------

// The label of each Gaussian of the best state that holds a prey of a bait
// cluster holding a bait: its rank by mean among them, from 1 (lowest), the
// same in every bait cluster. gaussian[i][k] for prey i in bait cluster k + 1
// (0 where no bait is), and the means and variances of the ranks.
struct Gaussians {
    Mat<int> rank;                          // rank[i][k]
    std::vector<double> mean, var;          // by rank - 1
};
Gaussians bestGaussians(const DATA& data, const Run& run);

std::string bestClusteringTsv(const DATA& data, const Run& run);
// The network: for a chains folder (post given) from pairs.tsv and the
// consensus, the edges of P(enriched) at least opt.minP; else the best
// state's pairs with a count above 0. A bait's edge to itself only with
// opt.selfLoops.
std::string networkNodesTsv(const DATA& data, const Run& run, const ChainsFolder* chains, const Posterior* post);
std::string networkEdgesTsv(const DATA& data, const Run& run, const Options& opt, const ChainsFolder* chains,
                            const Posterior* post);

// What the methods note says about a run. A plain run has one chain; a folder
// of several chains gives one Chain each.
struct Methods {
    struct Chain {
        std::string label;      // how the note names the chain ("" for a plain run)
        std::string rngType;    // generator type, empty when not known
        std::string rngSeed;    // seed, empty when not known
        std::string source;     // where type and seed come from ("the log run.log"), or why they are not known
    };
    std::string version;        // the program's version
    std::string table;          // the count table as given
    std::string tableSha256;    // its SHA-256
    int nprey = 0, nIP = 0, nbait = 0;   // its size
    std::string params;         // the parameter file as given (or the copy in the run folder), empty when not known
    std::string paramsSha256;   // its SHA-256
    std::string paramsSource;   // how the settings are known: "" for --params, else where the copy is
    const MODEL* settings = nullptr;     // its settings, null when not known
    int nb = 0;                 // bait clusters of the run files
    int sampled = 0;            // sampling sweeps in the trace
    std::vector<Chain> chains;  // one per chain
    std::string samplerNote;    // what sampler the chains ran, when not the ordinary sweep ("" for it)
    std::vector<std::string> commands;   // the command lines that made the run, as recorded
    double started = -1;        // start of the run (seconds since 1970), -1 unknown
    double finished = -1;       // end of the run, -1 unknown
    std::string timeSource;     // where start and end come from
    double bestLogPost = 0;     // log posterior of the reported state
    bool pooled = false;        // a chains folder: the reported grouping is the consensus
};
// The note for a plain run in opt.runDir.
Methods plainRunMethods(const Options& opt, const std::string& tableText, const std::string& paramsText,
                        const DATA& data, const Run& run, const MODEL* settings, const RunLog* log);
// The chains of a chains folder or of a chain folder into the methods note:
// each chain's generator and seed as chains.tsv records them, and the start
// and end of the chains and the command lines, as their run-command.txt say.
void chainsMethods(const Options& opt, const ChainsFolder* chains, Methods& m);
// The note as a paragraph to copy into a paper, and the details behind it as
// an HTML section (its id "methods").
std::string methodsParagraph(const Methods& m);
std::string methodsHtml(const Methods& m);

std::string reportHtml(const Options& opt, const DATA& data, const Run& run, const MODEL* settings,
                       const Methods& methods, const ChainsFolder* chains, const Posterior* post);

// The whole command; returns the exit status.
int runReport(int argc, char** argv);

#endif
