// pairs.tsv and complexes.tsv of a chains folder, read and checked against
// the count table and the consensus grouping before the report shows them.
#include <cmath>
#include <cstdlib>
#include <map>

#include "report.h"
#include "tsv.h"

namespace {

// Compared with the first line as a whole, so a renamed, added or moved column is refused.
// readPosterior relies on that: it reads fields by position, 0 for bait up to 9 for bait_ips. A
// change here needs the same change there.
const char* const kPairsHeader =
    "bait\tprey\tbait_cluster\tp_enriched\tlevel_mean\tlevel_sd\ttotal\traw_total\tips_seen\tbait_ips";
const char* const kComplexesHeader = "bait_cluster\tbaits\tprey\tp_enriched\tbaits_seeing\tcluster_baits\ttotal";

// Reads a table of the folder line by line, failing with the place of the first fault.
struct Rows {
    std::string path;                       // the file, for messages
    // Must stay declared before lines: members are initialised in the order of their declaration,
    // and lines is built from text.
    std::string text;                       // its bytes
    LineReader lines;                       // what is left of them
    std::vector<std::string_view> f;        // the fields of the line last read
    int no = 0;                             // its number

    Rows(const Options& opt, const std::string& name, const char* header)
        : path(joinPath(opt.runDir, name)), text(readRunFile(opt, name, " (expected in a folder of layergroup-chains)")),
          lines(text)
    {
        std::string_view line;
        if (!lines.next(line, no) || line != header) failAt(path, 1, std::string("expected the header '") + header + "'");
    }
    // False means the end of the table; a line with another number of fields fails. After true,
    // positions 0 to fields - 1 of f can be read, and they hold until the next call.
    bool next(size_t fields)
    {
        std::string_view line;
        if (!lines.next(line, no)) return false;
        splitTabs(line, f);
        if (f.size() != fields)
            failAt(path, no, "expected " + std::to_string(fields) + " tab-separated fields, found " + std::to_string(f.size()));
        return true;
    }
    // at counts from 0, the message from 1. Empty fields and trailing characters are refused. The
    // range test is written as a negation so that NaN, which fails both comparisons, is refused
    // too.
    double number(size_t at, double lo, double hi)
    {
        const std::string s(f[at]);
        char* end = nullptr;
        const double x = std::strtod(s.c_str(), &end);
        if (s.empty() || *end || !(x >= lo && x <= hi))
            failAt(path, no, "field " + std::to_string(at + 1) + ": '" + s.substr(0, 40) + "' is not a number from " +
                                 std::to_string(lo) + " to " + std::to_string(hi));
        return x;
    }
    // The map's std::less<> lets find take the string_view without making a string of it.
    int index(size_t at, const std::map<std::string, int, std::less<>>& of, const char* what)
    {
        const auto it = of.find(f[at]);
        if (it == of.end())
            failAt(path, no, std::string(what) + " '" + std::string(f[at].substr(0, 80)) + "' is not in the count table");
        return it->second;
    }
};

}  // namespace

Posterior readPosterior(const Options& opt, const DATA& data, const ChainsFolder& chains)
{
    // Keyed by the name as tsvField writes it, since that is the form compared with the files'
    // fields; the values are positions in the count table.
    std::map<std::string, int, std::less<>> baitOf, preyOf;
    for (int b = 0; b < data.nbait; b++) baitOf[tsvField(data.baitName[b])] = b;
    for (int i = 0; i < data.nprey; i++) preyOf[tsvField(data.preyName[i])] = i;
    // A finite bound for fields without a natural range, so that "inf", which strtod accepts, is
    // refused.
    const double big = 1e15;
    Posterior post;
    Rows p(opt, "pairs.tsv", kPairsHeader);
    while (p.next(10)) {
        PairRow r;
        r.bait = p.index(0, baitOf, "bait");
        r.prey = p.index(1, preyOf, "prey");
        // Clusters count from 1 here and in chains.cluster. The value is compared before a cast,
        // so 2.5 matches no cluster instead of passing as 2.
        if (p.number(2, 1, data.nbait) != chains.cluster[r.bait])
            failAt(p.path, p.no, "bait " + data.baitName[r.bait] + " is not in the consensus cluster consensus.tsv gives it");
        r.p = p.number(3, 0, 1);
        r.level = p.number(4, -big, big);
        r.levelSd = p.number(5, 0, big);
        r.total = p.number(6, -big, big);
        r.rawTotal = p.number(7, -big, big);
        r.ipsSeen = static_cast<int>(p.number(8, 0, data.n_b2ip[r.bait]));
        // Equal lower and upper bounds make number demand the count table's own number of IPs for
        // this bait; what is left to test is that it is not 0.
        if (p.number(9, data.n_b2ip[r.bait], data.n_b2ip[r.bait]) < 1) failAt(p.path, p.no, "a bait without IPs");
        post.pairs.push_back(r);
    }
    post.complexes.assign(chains.clusters, {});
    std::vector<std::string> members(chains.clusters);
    std::vector<int> size(chains.clusters, 0);
    for (int b = 0; b < data.nbait; b++) {
        // Rebuilds the text expected in the baits column: baits A and C of cluster 1 give "A,C",
        // in count table order, at position 0.
        std::string& m = members[chains.cluster[b] - 1];
        m += (m.empty() ? "" : ",") + data.baitName[b];
        size[chains.cluster[b] - 1]++;
    }
    Rows c(opt, "complexes.tsv", kComplexesHeader);
    while (c.next(7)) {
        const int k = static_cast<int>(c.number(0, 1, chains.clusters)) - 1;
        if (c.f[1] != tsvField(members[k]))
            failAt(c.path, c.no, "the baits of cluster " + std::to_string(k + 1) + " are not those of consensus.tsv");
        ComplexRow r;
        r.prey = c.index(2, preyOf, "prey");
        r.p = c.number(3, 0, 1);
        // size[k] is the number of baits in the cluster, so more baits seeing the prey than it has
        // are refused.
        r.seeing = static_cast<int>(c.number(4, 0, size[k]));
        // Called for its check alone: the field must equal the cluster's size, and the value is
        // not kept.
        c.number(5, size[k], size[k]);
        r.total = c.number(6, -big, big);
        post.complexes[k].push_back(r);
    }
    return post;
}
