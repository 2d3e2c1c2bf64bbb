// The record a chain writes last into its folder: what made it, and its best
// states at full precision, so that pooling can refuse a mix or a chain cut
// short and rebuild the result files from the best states of all chains.
#ifndef LAYERGROUP_CHAINS_RECORD_H
#define LAYERGROUP_CHAINS_RECORD_H

#include <string>
#include <vector>

#include "layergroup.h"
#include "sampler.h"

struct ChainRecord {
    std::string version;                    // LAYERGROUP_VERSION of the program that ran it
    int chain = 0;                          // chain number, from 1
    unsigned long seed = 0;                 // its seed
    std::string generator;                  // GSL generator type name
    std::string tableSha;                   // SHA-256 of the count table
    std::string settingsSha;                // SHA-256 of the parameter file
    int nburn = 0;                          // burn-in sweeps of the settings
    int niter = 0;                          // sampling sweeps of the settings
    int sweeps = 0;                         // sweeps run (nburn + niter for a whole chain)
    int nbait = 0;                          // baits of the table
    int nprey = 0;                          // preys of the table
    int np = 0;                             // prey clusters of the settings
    int nb = 0;                             // bait clusters of the settings
    std::string baitsSha;                   // SHA-256 of baits.tsv as the chain left it
    std::string traceSha;                   // SHA-256 of MCMCparameters as the chain left it
    std::vector<std::pair<std::string, std::string>> files;  // name and SHA-256 of each of recordedFiles(resultFiles), as the chain left it
    bool resultFiles = true;                // the chain wrote bait_lists and the result files; false under --lean, where only its pooling writes them
    std::string sampler = kOrdinarySampler; // the sampler's name (Sampler::name; written for any but the ordinary one)
    std::vector<SamplerCounter> counters;   // the sampler's counters (Sampler::counters)
    std::vector<double> logPost;            // log posterior of each best state, best first
    std::vector<OPT> states;                // the archived states, best first (at most 10)
};

// The name of the record file in a chain folder.
extern const char* const kRecordName;

// The files of a chain folder whose SHA-256 the record holds besides
// baits.tsv and MCMCparameters: bait_lists and every result file (those
// only when the chain wrote them, `resultFiles`), the pair sums and the copy
// of the parameter file.
const std::vector<std::string>& recordedFiles(bool resultFiles = true);

// The record's text; reading it back gives every double to the last bit. The
// file holds it sealed by its SHA-256 (sealText).
std::string recordText(const ChainRecord& rec);
// Parses a record's text; fails with "path:line: what" on a malformed or cut record.
ChainRecord parseRecord(const std::string& text, const std::string& path);
// Parses the text of a record file, path naming it; fails as parseRecord
// does, and when its seal is missing or is not that of its text ("changed
// after the chain wrote it").
ChainRecord parseRecordFile(const std::string& text, const std::string& path);
// parseRecordFile of the file at path.
ChainRecord readRecordFile(const std::string& path);

#endif
