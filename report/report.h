// layergroup-report: reads a finished run of layergroup together with the count
// table it was made on, and writes report.html and best_clustering.tsv.
#ifndef LAYERGROUP_REPORT_H
#define LAYERGROUP_REPORT_H

#include <string>
#include <vector>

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
};

// The command line.
struct Options {
    std::string counts;      // the count table
    std::string runDir;      // folder of the finished run
    std::string params;      // the parameter file, empty when not given
    std::string outDir;      // where report.html and best_clustering.tsv go
    int maxPreys = 0;        // most preys per heat map, 0 for all
};

// Joins a folder and a file name; "." joins to the bare name.
std::string joinPath(const std::string& dir, const std::string& name);

// Reads and checks the run files in opt.runDir against the count table
// (grouped by bait). Fails with "file:line: what" on a missing or malformed file.
Run readRun(const Options& opt, const DATA& data);
// Checks that the run agrees with the settings of the parameter file.
void checkSettings(const Options& opt, const Run& run, const MODEL& model);

// True when the prey has a count above 0 in any IP of the given baits.
bool detected(const DATA& data, const std::vector<int>& baits, int prey);
// Number of states with a numeric log posterior that group the baits as the
// best state does (the best one included), and the number of such states.
void agreement(const Run& run, int& same, int& filled);

// A count in the fewest digits that read back as the same number: 42, 2.5.
std::string countText(double x);

// The two outputs, as text.
std::string bestClusteringTsv(const DATA& data, const Run& run);
std::string reportHtml(const Options& opt, const DATA& data, const Run& run, const MODEL* settings);

// A folder written by layergroup-chains (it holds chains.tsv).
bool isChainsFolder(const std::string& dir);
// The report's section on the chains of such a folder; fails with "file:line:
// what" on a missing or malformed file (chains_section.cpp).
std::string chainsSection(const Options& opt, const DATA& data);

// The whole command; returns the exit status.
int runReport(int argc, char** argv);

#endif
