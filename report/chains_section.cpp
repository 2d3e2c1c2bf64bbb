// The report's section on several chains (a folder written by
// layergroup-chains): the per-chain table, the log-posterior traces of all
// chains in one plot, the co-clustering heat map with the baits ordered by
// consensus cluster, the consensus grouping with its confidences, and the
// convergence verdict. Read and checked before anything is written.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>

#include <sys/stat.h>

#include "folder_lock.h"
#include "report.h"
#include "tsv.h"

namespace {

std::string f(const char* fmt, double a, double b = 0, double c = 0, double d = 0)
{
    char buf[256];
    std::snprintf(buf, sizeof buf, fmt, a, b, c, d);
    return buf;
}


// A whole field as a number, or as a whole number.
bool parseReal(const std::string& s, double& out)
{
    if (s.empty() || std::isspace(static_cast<unsigned char>(s[0]))) return false;
    char* end = nullptr;
    out = std::strtod(s.c_str(), &end);
    return end == s.c_str() + s.size();
}
bool parseInt(const std::string& s, int& out)
{
    double x;
    if (!parseReal(s, x) || x != std::floor(x) || std::fabs(x) > 1e9 || s.find_first_not_of("-0123456789") != std::string::npos) return false;
    out = static_cast<int>(x);
    return true;
}

std::string minus(const std::string& s) { return !s.empty() && s[0] == '-' ? "&#8722;" + s.substr(1) : s; }

// A whole tab-separated file of the run folder as rows of fields; fails
// naming the file when it cannot be read, is not the file the folder's
// pool-record vouches for, or a row has another number of fields than
// `fields` (0: any).
std::vector<std::vector<std::string>> table(const Options& opt, const std::string& name, size_t fields)
{
    const std::string path = joinPath(opt.runDir, name);
    const std::string text = readRunFile(opt, name, " (expected in a folder of layergroup-chains)");
    LineReader lines(text);
    std::string_view line;
    int no = 0;
    std::vector<std::string_view> v;
    std::vector<std::vector<std::string>> out;
    while (lines.next(line, no)) {
        splitTabs(line, v);
        if (fields && v.size() != fields)
            failAt(path, no, "expected " + std::to_string(fields) + " tab-separated fields, found " + std::to_string(v.size()));
        out.emplace_back(v.begin(), v.end());
    }
    if (out.empty()) failAt(path, 1, "the file is empty");
    return out;
}

double number(const std::string& path, int line, const std::string& s)
{
    double x;
    if (!parseReal(s, x)) failAt(path, line, "'" + s + "' is not a number");
    return x;
}

// A number from lo to hi; "NA" too when `missing` (a value pooling could not compute).
double within(const std::string& path, int line, const std::string& s, double lo, double hi, bool missing = false)
{
    if (missing && s == "NA") return NAN;
    const double x = number(path, line, s);
    if (!(x >= lo && x <= hi))
        failAt(path, line, "'" + s + "' is not a number from " + f("%g", lo) + " to " + f("%g", hi));
    return x;
}

// convergence.tsv's measures (a header and one row); the verdict is worked
// out from its numbers, not taken from its text.
Verdict readVerdict(const Options& opt, int chains)
{
    const std::string path = joinPath(opt.runDir, "convergence.tsv");
    const auto t = table(opt, "convergence.tsv", 0);
    if (t.size() != 2 || t[0].size() != t[1].size())
        failAt(path, 1, "expected a header of the measures and one row of their values");
    auto get = [&](const char* key, double lo, double hi, bool missing) {
        const auto it = std::find(t[0].begin(), t[0].end(), key);
        if (it == t[0].end()) failAt(path, 1, std::string("no column '") + key + "'");
        return within(path, 2, t[1][it - t[0].begin()], lo, hi, missing);
    };
    Verdict d;
    d.rhatLogPost = get("rhat_log_posterior", 0, INFINITY, true);
    d.rhatClusters = get("rhat_bait_clusters", 0, INFINITY, true);
    d.threshold = get("rhat_threshold", 1, 2, false);
    d.chains = static_cast<int>(get("chains", chains, chains, false));
    d.agreeing = static_cast<int>(get("chains_agreeing_with_pooled_best", 0, chains, false));
    d.agree = d.rhatLogPost <= d.threshold && d.rhatClusters <= d.threshold && d.agreeing == d.chains;
    // Pooled folders written before these columns were kept lack them.
    if (std::count(t[0].begin(), t[0].end(), "distinct_best_groupings"))
        d.groupings = static_cast<int>(get("distinct_best_groupings", 1, chains, false));
    if (std::count(t[0].begin(), t[0].end(), "best_grouping_lead")) d.lead = get("best_grouping_lead", 0, INFINITY, true);
    return d;
}

}  // namespace

ChainsFolder readChainsFolder(const Options& opt, const DATA& data)
{
    ChainsFolder c;
    const int n = data.nbait;
    const std::string& dir = opt.runDir;
    const std::string chains = joinPath(dir, "chains.tsv");
    const std::string cons = joinPath(dir, "consensus.tsv"), co = joinPath(dir, "cocluster.tsv");
    c.rows = table(opt, "chains.tsv", 8);
    c.rows.erase(c.rows.begin());
    if (c.rows.empty()) failAt(chains, 2, "no chain is listed");
    for (size_t r = 0; r < c.rows.size(); r++) {
        const auto& row = c.rows[r];
        const int line = static_cast<int>(r) + 2;
        int k;
        if (!parseInt(row[0], k) || k < 1) failAt(chains, line, "chain '" + row[0] + "' is not a whole number of at least 1");
        within(chains, line, row[1], 0, 4294967295.0);
        within(chains, line, row[3], -INFINITY, INFINITY, true);
        within(chains, line, row[4], 1, n, true);
        within(chains, line, row[5], -1, 1, true);
        within(chains, line, row[6], -INFINITY, INFINITY, true);
    }
    c.verdict = readVerdict(opt, static_cast<int>(c.rows.size()));
    const auto cr = table(opt, "consensus.tsv", 3), pr = table(opt, "cocluster.tsv", static_cast<size_t>(n) + 1);
    if (static_cast<int>(cr.size()) != n + 1) failAt(cons, 1, "expected a line per bait of the count table");
    if (static_cast<int>(pr.size()) != n + 1) failAt(co, 1, "expected a line per bait of the count table");
    for (int b = 0; b < n; b++) {
        const std::string name = tsvField(data.baitName[b]);
        if (cr[b + 1][0] != name || pr[b + 1][0] != name || pr[0][b + 1] != name)
            failAt(cr[b + 1][0] != name ? cons : co, b + 2,
                   "expected bait " + data.baitName[b] + ": was the chains folder made on this count table?");
        int k;
        if (!parseInt(cr[b + 1][1], k) || k < 1 || k > n)
            failAt(cons, b + 2, "cluster '" + cr[b + 1][1] + "' is not a whole number from 1 to " + std::to_string(n));
        c.cluster.push_back(k);
        c.confidence.push_back(within(cons, b + 2, cr[b + 1][2], 0, 1));
        for (int j = 0; j < n; j++) c.psm.push_back(within(co, b + 2, pr[b + 1][j + 1], 0, 1));
    }
    for (size_t r = 0; r < c.rows.size(); r++) {
        const std::string name = "chain-" + c.rows[r][0] + "/MCMCparameters";
        const std::string path = joinPath(dir, name);
        // Read while no command writes the chain's folder.
        const FolderLock lock(joinPath(dir, "chain-" + c.rows[r][0]), FolderLock::Mode::Shared);
        std::vector<double> lp;
        int line = 0;
        for (const auto& t : table(opt, name, 0)) {
            line++;
            if (t.size() < 2) failAt(path, line, "expected a sweep and its log posterior");
            lp.push_back(within(path, line, t[1], -1e15, 1e15));
        }
        c.trace.push_back(std::move(lp));
    }
    c.clusters = *std::max_element(c.cluster.begin(), c.cluster.end());
    for (int k = 1; k <= c.clusters; k++)
        if (std::find(c.cluster.begin(), c.cluster.end(), k) == c.cluster.end())
            failAt(cons, 1, "no bait is in cluster " + std::to_string(k) + ", below the largest, " +
                                std::to_string(c.clusters));
    return c;
}

namespace {

const char* const kChainColours[] = {"#1f77b4", "#d62728", "#2ca02c", "#9467bd", "#ff7f0e",
                                     "#17becf", "#8c564b", "#e377c2", "#7f7f7f", "#bcbd22"};

std::string colourOf(size_t chain) { return kChainColours[chain % 10]; }

// All chains' log posteriors over the sampling sweeps in one plot.
std::string tracesPlot(const ChainsFolder& c)
{
    const double w = 800, h = 260, l = 78, r = 18, t = 28, b = 38;
    double lo = INFINITY, hi = -INFINITY;
    size_t len = 1;
    for (const auto& v : c.trace) {
        len = std::max(len, v.size());
        for (double x : v)
            if (std::isfinite(x)) lo = std::min(lo, x), hi = std::max(hi, x);
    }
    if (!std::isfinite(lo)) lo = -1, hi = 1;
    if (hi <= lo) lo -= 1, hi += 1;
    const double pad = (hi - lo) * 0.05;
    lo -= pad, hi += pad;
    auto X = [&](double i) { return l + (len > 1 ? i / (len - 1) : 0) * (w - l - r); };
    auto Y = [&](double y) { return h - b - (y - lo) / (hi - lo) * (h - t - b); };
    std::string s = f("<svg id=\"chains-trace\" class=\"trace\" width=\"%.0f\" height=\"%.0f\" viewBox=\"0 0 %.0f %.0f\" "
                      "role=\"img\" aria-label=\"Log posterior of every chain\">\n", w, h, w, h);
    s += f("<text class=\"ptitle\" x=\"%.0f\" y=\"18\">Log posterior of every chain</text>\n", l);
    s += f("<rect class=\"frame\" x=\"%.0f\" y=\"%.0f\" width=\"%.0f\" height=\"%.0f\"/>\n", l, t, w - l - r, h - t - b);
    for (int k = 0; k <= 4; k++) {
        const double y = lo + (hi - lo) * k / 4;
        s += f("<text class=\"tick\" x=\"%.0f\" y=\"%.1f\" text-anchor=\"end\">", l - 6, Y(y) + 4) + minus(f("%.0f", y)) + "</text>\n";
    }
    s += f("<text class=\"tick\" x=\"%.0f\" y=\"%.0f\" text-anchor=\"middle\">1</text>", l, h - b + 16);
    s += f("<text class=\"tick\" x=\"%.0f\" y=\"%.0f\" text-anchor=\"middle\">%.0f</text>\n", w - r, h - b + 16, len);
    s += f("<text class=\"axis\" x=\"%.0f\" y=\"%.0f\" text-anchor=\"middle\">sampling sweep</text>\n", (l + w - r) / 2, h - 4);
    // At most about two points per pixel column: longer chains are thinned evenly.
    const size_t step = std::max<size_t>(1, len / static_cast<size_t>(2 * (w - l - r)));
    for (size_t k = 0; k < c.trace.size(); k++) {
        std::string pts;
        for (size_t i = 0; i < c.trace[k].size(); i += step)
            if (std::isfinite(c.trace[k][i])) pts += f("%.1f,%.1f ", X(static_cast<double>(i)), Y(c.trace[k][i]));
        s += "<polyline class=\"chain\" fill=\"none\" stroke-width=\"1.2\" stroke=\"" + colourOf(k) + "\" points=\"" + pts +
             "\"><title>chain " + htmlText(c.rows[k][0]) + "</title></polyline>\n";
    }
    return s + "</svg>\n";
}

// Baits by consensus cluster, then in table order.
std::vector<int> consensusOrder(const ChainsFolder& c)
{
    std::vector<int> order(c.cluster.size());
    for (size_t b = 0; b < order.size(); b++) order[b] = static_cast<int>(b);
    std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return c.cluster[a] < c.cluster[b]; });
    return order;
}

// White at 0 to dark blue at 1.
std::string blue(double p)
{
    const int dark[3] = {8, 48, 107};
    char buf[8];
    int rgb[3];
    for (int k = 0; k < 3; k++) rgb[k] = static_cast<int>(std::lround(255 - p * (255 - dark[k])));
    std::snprintf(buf, sizeof buf, "#%02x%02x%02x", rgb[0], rgb[1], rgb[2]);
    return buf;
}

// White (never together) to dark blue (always), the consensus clusters framed.
std::string coclusterMap(const ChainsFolder& c, const DATA& data)
{
    const std::vector<int> order = consensusOrder(c);
    const int n = data.nbait;
    size_t longest = 1;
    for (const std::string& name : data.baitName) longest = std::max(longest, name.size());
    const double cell = std::max(6.0, std::min(22.0, 560.0 / n)), label = 7.0 * std::min<size_t>(longest, 24) + 10;
    std::vector<std::string> names;
    for (const std::string& name : data.baitName) names.push_back(shortName(name, 24));
    const double size = label + n * cell + 10;
    std::string s = f("<svg id=\"cocluster\" width=\"%.0f\" height=\"%.0f\" viewBox=\"0 0 %.0f %.0f\" role=\"img\" "
                      "aria-label=\"Co-clustering of the baits\">\n", size, size, size, size);
    for (int a = 0; a < n; a++) {
        const int i = order[a];
        s += f("<text class=\"prey\" x=\"%.1f\" y=\"%.1f\" text-anchor=\"end\">", label - 4, label + (a + 0.7) * cell) +
             names[i] + "</text>";
        s += f("<text class=\"prey\" transform=\"translate(%.1f %.1f) rotate(-90)\">", label + (a + 0.7) * cell, label - 4) +
             names[i] + "<title>" + htmlText(data.baitName[i]) + "</title></text>\n";
        for (int bcol = 0; bcol < n; bcol++) {
            const int j = order[bcol];
            const double p = std::min(1.0, std::max(0.0, c.psm[static_cast<size_t>(i) * n + j]));
            s += f("<rect class=\"co\" x=\"%.1f\" y=\"%.1f\" width=\"%.1f\" height=\"%.1f\" ", label + bcol * cell,
                   label + a * cell, cell, cell) +
                 "fill=\"" + blue(p) + "\"><title>" + names[i] + " &amp; " + names[j] + f(": %.2f</title></rect>", p);
        }
        s += "\n";
    }
    // A frame around each consensus cluster.
    for (int a = 0; a < n;) {
        int e = a;
        while (e < n && c.cluster[order[e]] == c.cluster[order[a]]) e++;
        s += f("<rect class=\"cluster\" x=\"%.1f\" y=\"%.1f\" width=\"%.1f\" height=\"%.1f\" fill=\"none\" "
               "stroke=\"#1c2230\" stroke-width=\"1.5\"/>\n", label + a * cell, label + a * cell, (e - a) * cell, (e - a) * cell);
        a = e;
    }
    return s + "</svg>\n";
}

std::string verdictText(const ChainsFolder& c)
{
    const Verdict& v = c.verdict;
    const bool agree = v.agree;
    auto rhat = [](double r) { return std::isnan(r) ? std::string("NA (too few sweeps)") : std::isinf(r) ? std::string("inf") : f("%.3f", r); };
    std::string s = std::string("<p class=\"verdict ") + (agree ? "agree" : "disagree") + "\"><b>" +
                    (agree ? "The chains agree." : "The chains disagree.") + "</b> ";
    s += "Rank-normalised split R-hat of the log posterior " + rhat(v.rhatLogPost) + ", of the number of bait clusters " +
         rhat(v.rhatClusters) + " (at most " + f("%.2f", v.threshold) + " when the chains agree); " +
         std::to_string(v.agreeing) + " of " + std::to_string(v.chains) +
         " chains&#8217; best states group the baits as the pooled best does.";
    if (v.groupings > 1 && std::isfinite(v.lead)) {
        // The chains that share the pooled best grouping, and its log posterior.
        std::string best, top;
        int n = 0;
        for (const auto& r : c.rows)
            if (r[5] == "1.0000") {
                best += (n++ ? ", " : "") + htmlText(r[0]);
                if (top.empty()) top = r[3];
            }
        s += " <b>The chains&#8217; best states group the baits in " + std::to_string(v.groupings) +
             " different ways.</b> The grouping of chain" + (n == 1 ? " " : "s ") + best + " has the highest log posterior, " +
             minus(htmlText(top)) + ", " + f("%.2f", v.lead) + " above the next";
        s += v.lead >= 10 ? ": the posterior weighs it about e<sup>" + f("%.0f", v.lead) +
                                "</sup> times as heavily, so of the groupings the chains found it is the one to take; "
                                "the co-clustering and the consensus weigh every chain alike and are a vote of the "
                                "chains, not the posterior&#8217;s probabilities."
                          : ": so small a lead does not say which grouping the posterior prefers; run longer chains, or "
                            "tempered ones (--tempering), before choosing.";
    }
    if (!agree)
        s += " The chains settled in different places: the pooled best is only the best state any chain found. Run more "
             "and longer chains and compare again; trust the grouping once the chains agree.";
    return s + "</p>\n";
}

}  // namespace

bool isChainsFolder(const std::string& dir)
{
    struct stat st;
    return ::lstat(joinPath(dir, "chains.tsv").c_str(), &st) == 0 || ::lstat(joinPath(dir, "pool-record").c_str(), &st) == 0;
}

std::string chainsSection(const ChainsFolder& c, const DATA& data)
{
    std::string h = "<section id=\"chains\">\n<h2>Chains</h2>\n<style>"
                    "p.verdict { padding: 8px 12px; border-radius: 6px; border: 1px solid var(--line); }"
                    "p.verdict.agree { background: #eef7ee; } p.verdict.disagree { background: #fdf0e6; }"
                    ".chains-grid { display: flex; flex-wrap: wrap; gap: 26px; align-items: start; }"
                    "table.chains td.n { text-align: right; }</style>\n";
    h += verdictText(c);
    h += "<table class=\"clusters chains\">\n<tr><th>chain</th><th>seed</th><th>generator</th><th>best log posterior</th>"
         "<th>bait clusters</th><th>ARI to the pooled best</th><th>mean log posterior, second half</th><th>sampler</th></tr>\n";
    for (size_t k = 0; k < c.rows.size(); k++) {
        const auto& r = c.rows[k];
        h += "<tr><td class=\"n\"><span style=\"color:" + colourOf(k) + "\">&#9632;</span> " + htmlText(r[0]) + "</td><td class=\"n\">" +
             htmlText(r[1]) + "</td><td>" + htmlText(r[2]) + "</td>";
        for (int i = 3; i < 7; i++) h += "<td class=\"n\">" + minus(htmlText(r[i])) + "</td>";
        h += "<td>" + htmlText(r[7]) + "</td></tr>\n";
    }
    h += "</table>\n<div class=\"chains-grid\">\n<div>\n" + tracesPlot(c) + "</div>\n<div>\n" + coclusterMap(c, data) +
         "<p>How often two baits share a bait cluster over all sampled sweeps of all chains (white never, dark blue "
         "always), the baits ordered by consensus cluster, each framed.</p>\n</div>\n</div>\n";
    return h + "</section>\n";
}

std::string baitEdgesTsv(const ChainsFolder& c, const DATA& data)
{
    const int n = data.nbait;
    std::string out = "bait_a\tbait_b\tcocluster\tsame_consensus_cluster\n";
    for (int a = 0; a < n; a++)
        for (int b = a + 1; b < n; b++) {
            const double p = c.psm[static_cast<size_t>(a) * n + b];
            if (!(p > 0)) continue;
            out += tsvField(data.baitName[a]) + "\t" + tsvField(data.baitName[b]) + f("\t%.4f\t", p) +
                   (c.cluster[a] == c.cluster[b] ? "TRUE" : "FALSE") + "\n";
        }
    return out;
}

namespace {

// "2027-01-03T18:27:04.267Z" as seconds since 1970; -1 when it is not such a time.
double utcSeconds(std::string_view text)
{
    std::tm tm{};
    const std::string t(text);
    const char* rest = strptime(t.c_str(), "%Y-%m-%dT%H:%M:%S", &tm);
    if (!rest) return -1;
    double frac = 0;
    if (*rest == '.') {
        char* end = nullptr;
        frac = std::strtod(rest, &end);
        rest = end;
    }
    if (std::strcmp(rest, "Z") != 0) return -1;
    return static_cast<double>(timegm(&tm)) + frac;
}

// What a run-command.txt says: its lines "what<TAB>time[<TAB>command]".
// Written as the commands ran and vouched for by no record, it is read as it
// is: a line of another form is passed over.
struct RunCommands {
    double started = -1;                    // the first "started" (or "resumed" when there is none)
    double finished = -1;                   // the last "finished" or "pooled"
    std::vector<std::string> commands;      // the command lines, in order, each once
};

void readRunCommands(const std::string& path, RunCommands& rc)
{
    std::string text;
    try {
        text = readPath(path, "cannot open ");
    } catch (const Failure&) {
        return;
    }
    LineReader lines(text);
    std::string_view line;
    int no = 0;
    std::vector<std::string_view> f;
    while (lines.next(line, no)) {
        splitTabs(line, f);
        if (f.size() < 2) continue;
        const double t = utcSeconds(f[1]);
        if (t < 0) continue;
        if (f[0] == "started" || f[0] == "resumed") {
            if (rc.started < 0 || t < rc.started) rc.started = t;
        } else if (f[0] == "finished" || f[0] == "pooled") {
            rc.finished = std::max(rc.finished, t);
        } else {
            continue;
        }
        if (f.size() >= 3) {
            const std::string cmd(f[2].substr(0, 1000));
            if (std::find(rc.commands.begin(), rc.commands.end(), cmd) == rc.commands.end()) rc.commands.push_back(cmd);
        }
    }
}

}  // namespace

void chainsMethods(const Options& opt, const ChainsFolder* chains, Methods& m)
{
    RunCommands chainTimes, all;
    if (chains) {
        const std::string path = joinPath(opt.runDir, "chains.tsv");
        m.chains.clear();
        for (const auto& r : chains->rows) {
            Methods::Chain c;
            c.label = "chain " + r[0];
            c.rngType = r[2];
            c.rngSeed = r[1];
            c.source = "from " + path + ", as layergroup-chains recorded them";
            m.chains.push_back(c);
            if (r[7] == "mixing") m.samplerNote = "with --mixing (warm start and split-merge moves)";
            if (r[7].rfind("tempered-", 0) == 0)
                m.samplerNote = "with --tempering (parallel tempering of the --mixing moves over " + r[7].substr(9) +
                                " rungs)";
            readRunCommands(joinPath(opt.runDir, "chain-" + r[0] + "/run-command.txt"), chainTimes);
        }
        for (const std::string& c : chainTimes.commands) all.commands.push_back(c);
        RunCommands pooling;
        readRunCommands(joinPath(opt.runDir, "run-command.txt"), pooling);
        for (const std::string& c : pooling.commands)
            if (std::find(all.commands.begin(), all.commands.end(), c) == all.commands.end()) all.commands.push_back(c);
        m.pooled = true;
    } else {
        readRunCommands(joinPath(opt.runDir, "run-command.txt"), chainTimes);
        all.commands = chainTimes.commands;
        // A chain folder's record names its generator and seed.
        if (!opt.record.seed.empty() && !opt.record.generator.empty() && m.chains.size() == 1 && m.chains[0].rngType.empty()) {
            m.chains[0].rngType = opt.record.generator;
            m.chains[0].rngSeed = opt.record.seed;
            m.chains[0].source = "from " + opt.record.path;
        }
    }
    m.commands = all.commands;
    if (chainTimes.started >= 0 && chainTimes.finished >= chainTimes.started) {
        m.started = chainTimes.started;
        m.finished = chainTimes.finished;
        m.timeSource = chains ? "from the first start of a chain to the last finish, as each chain's run-command.txt "
                                "records them"
                              : "from the chain's start to its finish, as its run-command.txt records them";
    }
}
