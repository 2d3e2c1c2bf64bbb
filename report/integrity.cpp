// The records of a run folder and the files they vouch for: a chain's record
// or a chains folder's pool-record names every file by its SHA-256, so that
// the report never shows files of two runs as one.
#include <cstdlib>
#include <filesystem>

#include <sys/stat.h>

#include "checksum.h"
#include "report.h"

namespace {

// lstat looks at the entry itself, so a symbolic link counts as present even when its target is
// gone. Whatever makes lstat fail counts as absent.
bool exists(const std::string& path)
{
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

// Upper-case hex digits do not pass. A field that fails here is not taken as a digest, and the
// name beside it then stays out of the record's maps.
bool isDigest(std::string_view s)
{
    return s.size() == 64 && s.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

std::string where(const Options& opt) { return opt.runDir == "." ? "the current folder" : opt.runDir; }

}  // namespace

// Looks for the records in a fixed order: an unfinished pooling stops the report, then pool-record
// wins over record. A folder with neither of them, and no chains.tsv, gives a record with an empty
// path, which readRunFile takes to mean that there is nothing to check against.
RunRecord readRunRecord(const Options& opt)
{
    RunRecord rec;
    const std::string poolRecord = joinPath(opt.runDir, "pool-record");
    // Tested before pool-record, because a pool-record may already lie in the folder while other
    // files of the same pooling are still to be put in place.
    if (exists(joinPath(opt.runDir, ".pool-commit")))
        fail("the pooling in " + where(opt) +
             " was stopped before all its files were in place: run 'layergroup-chains --pool' on the folder again "
             "(any layergroup-chains command there finishes it), then make the report");
    if (exists(poolRecord)) {
        rec.path = poolRecord;
        rec.pooled = true;
    } else if (exists(joinPath(opt.runDir, "chains.tsv"))) {
        fail(poolRecord + " is missing beside chains.tsv: the folder's pooling is not whole (or was made by an "
             "earlier version): pool the chains again with 'layergroup-chains --pool', then make the report");
    } else if (exists(joinPath(opt.runDir, "record"))) {
        rec.path = joinPath(opt.runDir, "record");
    } else {
        return rec;
    }
    const std::string text = readPath(rec.path, "cannot open ");
    // The record vouches for itself first: a checksum line must be there (sealed) and fit the text
    // (intact) before a digest is taken from it.
    const Unsealed u = unseal(text);
    if (!u.sealed || !u.intact)
        fail(rec.path + ": " + (u.sealed ? "its SHA-256 is not that of its text: it was changed after it was written"
                                         : "it has no checksum line: it is cut short, edited or of an earlier version") +
             (rec.pooled ? "; pool the chains again with 'layergroup-chains --pool'" : "; run the chain again"));
    LineReader lines(u.body);
    std::string_view line;
    int no = 0;
    // The fields are views into the record's text, so whatever rec keeps is copied into strings of
    // its own.
    std::vector<std::string_view> f;
    while (lines.next(line, no)) {
        splitTabs(line, f);
        // Takes a two-field line with a digest in second place, whatever its name: "table", a tab
        // and 64 hex digits become rec.sha["table"]. A name that comes twice keeps its last
        // digest.
        if (f.size() == 2 && isDigest(f[1])) rec.sha[std::string(f[0])] = std::string(f[1]);
        if (f.size() == 2 && (f[0] == "np" || f[0] == "nb"))
            (f[0] == "np" ? rec.np : rec.nb) = std::atoi(std::string(f[1]).c_str());
        if (!rec.pooled && f.size() == 2 && (f[0] == "seed" || f[0] == "generator"))
            (f[0] == "seed" ? rec.seed : rec.generator) = std::string(f[1]);
        if (!rec.pooled && f.size() == 2 && f[0] == "result-files" && f[1] == "pooled") {
            // For "runs/chain-2" the parent is "runs". A bare "chain-2" or "." has no parent in
            // its text, so the message names the ".." inside the folder instead.
            std::string parent = std::filesystem::path(opt.runDir).lexically_normal().parent_path().string();
            if (parent.empty() || parent == opt.runDir) parent = joinPath(opt.runDir, "..");
            fail(where(opt) + " is a chain folder of 'layergroup-chains --lean', which leaves the result files to "
                 "its pooling: make the report of the chains folder that holds it (--run " + parent + ")");
        }
        // A line with the fields chain, 3, another field and a digest is filed under
        // "chain-3/MCMCparameters", the very name readRunFile is asked for.
        if (rec.pooled && f.size() == 4 && f[0] == "chain" && isDigest(f[3]))
            rec.chainTraces["chain-" + std::string(f[1]) + "/MCMCparameters"] = std::string(f[3]);
    }
    // Both records name the table and the parameter file by their SHA-256.
    if (rec.sha.count("table")) rec.tableSha = rec.sha["table"];
    // count is asked first because operator[] would add an empty digest under a name the record
    // lacks.
    if (rec.sha.count("settings")) rec.settingsSha = rec.sha["settings"];
    return rec;
}

// Hashes the same bytes it returns, so what the caller parses is what was checked. opt.record must
// be filled by readRunRecord beforehand: with an empty path the text goes back unchecked.
std::string readRunFile(const Options& opt, const std::string& name, const std::string& after)
{
    const std::string path = joinPath(opt.runDir, name);
    const std::string text = readPath(path, "cannot open ", after);
    const RunRecord& rec = opt.record;
    if (rec.path.empty()) return text;
    // The prefix decides which map vouches for the file: "chain-3/MCMCparameters" is looked up
    // among the pooled chains' traces, "pairs.tsv" among the other digests.
    const bool chainFile = name.rfind("chain-", 0) == 0;
    const std::map<std::string, std::string>& digests = chainFile ? rec.chainTraces : rec.sha;
    const auto it = digests.find(name);
    // A name without a digest is an error for a chain's file, since that chain was not part of the
    // pooling. Another file the record does not name is returned unchecked.
    if (it == digests.end()) {
        if (chainFile)
            fail(path + " is not among the chains " + rec.path + " says were pooled: pool the chains again with "
                 "'layergroup-chains --pool'");
        return text;
    }
    if (sha256Hex(text) != it->second)
        fail(path + " is not the file " + rec.path + " vouches for (its SHA-256 differs): it was changed or replaced " +
             (rec.pooled ? "after the pooling; pool the chains again with 'layergroup-chains --pool'"
                         : "after the chain finished; run the chain again"));
    return text;
}
