// layergroup-report end to end: the program runs on the bundled example, then
// the report is made from that run; its table is checked against the run's
// result files and its page is opened in headless Chromium.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "checksum.h"
#include "version.h"

namespace {

// LAYERGROUP_SOURCE_DIR has to reach the compiler as a string literal. Globals of one source file
// are initialised from top to bottom, so kSource must stay above the two paths built from it.
const std::string kSource = LAYERGROUP_SOURCE_DIR;
const std::string kCounts = kSource + "/examples/tip49_small.tsv";
const std::string kParams = kSource + "/examples/params.txt";

// A file that cannot be opened reads as an empty string and raises no error, which is why callers
// check for emptiness or index the result with at(). Binary mode keeps carriage returns and PNG
// bytes as they are on disk.
std::string slurp(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The temporary stream is destroyed at the end of the statement, so the text is flushed and the
// file closed before a child process is started to read it. An existing file is replaced.
void spit(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// Quotes a word for the shell. Inside single quotes only the single quote itself is special, so
// each one closes the string, adds an escaped quote and opens it again: it's becomes 'it'\''s'.
// Everything built into a command from a path or a data name has to pass through here.
std::string q(const std::string& s)
{
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// Keeps empty fields, so n separators give n + 1 fields: "a", tab, tab, "b" gives three fields
// with an empty one in the middle, and an empty string gives one empty field. The column count
// checks and the checks for empty cells rest on this.
std::vector<std::string> split(const std::string& s, char sep)
{
    std::vector<std::string> out;
    size_t start = 0;
    for (;;) {
        size_t e = s.find(sep, start);
        out.push_back(s.substr(start, e == std::string::npos ? std::string::npos : e - start));
        if (e == std::string::npos) return out;
        start = e + 1;
    }
}

// Drops just the one empty piece that a final newline leaves behind, so index l is line l + 1 of
// the file. Blank lines inside the text stay as empty strings, a carriage return stays at the end
// of its line, and empty text gives no lines.
std::vector<std::string> lines(const std::string& text)
{
    std::vector<std::string> out = split(text, '\n');
    if (!out.empty() && out.back().empty()) out.pop_back();
    return out;
}

std::string tempDir()
{
    // mkdtemp overwrites the X characters in place, so the name has to be a writable array and not
    // a pointer to a literal. Whoever calls this function removes the folder.
    char name[] = "/tmp/layergroup-report-test.XXXXXX";
    if (!::mkdtemp(name)) throw std::runtime_error("mkdtemp failed");
    return name;
}

struct Result {
    int status;        // exit status, -1 when it did not exit
    std::string out;   // standard output
    std::string err;   // standard error
};

// Runs a shell command, its output captured in files of `scratch`.
Result sh(const std::string& cmd, const std::string& scratch)
{
    // The capture files have fixed names, so two commands sharing a scratch folder must not run at
    // the same time. Both are read into the result before they are removed.
    const std::string o = scratch + "/.stdout", e = scratch + "/.stderr";
    // std::system returns a wait status and not an exit code, hence the WIFEXITED and WEXITSTATUS
    // step below. Input comes from /dev/null so that a program that reads standard input sees its
    // end at once instead of waiting on a terminal.
    int rc = std::system((cmd + " >" + q(o) + " 2>" + q(e) + " </dev/null").c_str());
    Result r{WIFEXITED(rc) ? WEXITSTATUS(rc) : -1, slurp(o), slurp(e)};
    std::remove(o.c_str());
    std::remove(e.c_str());
    return r;
}

// Quotes the program path and each argument on its own, so an argument with spaces, quotes or
// angle brackets arrives as a single word.
std::string reportCmd(const std::vector<std::string>& args)
{
    std::string cmd = q(LAYERGROUP_REPORT_BIN);
    for (const std::string& a : args) cmd += " " + q(a);
    return cmd;
}

// The best state as the result files give it, read here on its own terms.
struct Best {
    std::vector<std::string> baits;                        // Clusters header
    std::vector<int> z;                                    // bait clusters, 1-based
    std::vector<std::string> preys;                        // optcl-mu1 row names
    std::vector<std::vector<std::string>> group, mu, var;  // first block of the layer files
    std::vector<std::vector<std::vector<double>>> counts;  // counts[i][b]: optcl-mu1 counts (after damping)
    std::vector<std::vector<std::vector<double>>> raw;     // raw[i][b]: the count table's counts, bait by bait
    std::vector<std::vector<std::string>> ipNames;         // ipNames[b]: BAIT_1, BAIT_2, ... in table order
    std::vector<std::string> columns;                      // every IP's name in table column order
    int traceLines = 0;                                    // lines of MCMCparameters

    // Preys with a count above 0 in an IP of one of the baits, before damping.
    std::vector<int> detected(const std::set<int>& baitSet) const
    {
        std::vector<int> out;
        for (size_t i = 0; i < preys.size(); i++) {
            bool any = false;
            for (int b : baitSet)
                for (double c : raw[i][b]) any = any || c > 0;
            if (any) out.push_back(static_cast<int>(i));
        }
        return out;
    }
    double total(int i, const std::set<int>& baitSet) const
    {
        double t = 0;
        for (int b : baitSet)
            for (double c : counts[i][b]) t += c;
        return t;
    }
    std::map<int, std::set<int>> clusters() const
    {
        std::map<int, std::set<int>> m;
        for (size_t b = 0; b < z.size(); b++) m[z[b]].insert(static_cast<int>(b));
        return m;
    }
    // The Gaussian of prey i in bait cluster k (from 0) as the tables label
    // it: the rank of its mean and variance among those the preys take in
    // the bait clusters that hold a bait, from 1, lowest mean first.
    int gaussian(size_t i, int k) const
    {
        std::set<std::pair<double, double>> all;
        for (const auto& c : clusters())
            for (size_t p = 0; p < preys.size(); p++)
                all.insert({std::stod(mu[p][c.first - 1]), std::stod(var[p][c.first - 1])});
        const std::pair<double, double> mine{std::stod(mu[i][k]), std::stod(var[i][k])};
        return static_cast<int>(std::distance(all.begin(), all.find(mine))) + 1;
    }
};

// Reads the result files without using any code of the report, so that an error there cannot hide
// in the expected values. The rows of optcl-mu1 fix the prey order, and every per-prey vector
// shares that index. Missing lines make at() throw instead of giving a half filled Best.
Best readBest(const std::string& run, const std::string& table = kCounts)
{
    Best best;
    std::vector<std::string> cl = lines(slurp(run + "/Clusters"));
    std::vector<std::string> head = split(cl.at(0), '\t');
    // The first header field is the title of the score column, so the bait names start at the
    // second.
    best.baits.assign(head.begin() + 1, head.end());
    // The first line after the header is taken as the best state. Its first field is the score,
    // which is why the loop below starts at 1.
    std::vector<std::string> st = split(cl.at(1), '\t');
    for (size_t b = 1; b < st.size(); b++) best.z.push_back(std::stoi(st[b]));
    std::vector<std::string> opt = lines(slurp(run + "/OPTclusters/optcl-mu1"));
    for (size_t l = 1; l < opt.size(); l++) {
        std::vector<std::string> f = split(opt[l], '\t');
        best.preys.push_back(f[0]);
        std::vector<std::vector<double>> row;
        for (size_t b = 1; b < f.size(); b++) {
            std::vector<double> c;
            // A cell holds the counts of one bait's IPs, separated by commas, up to a '|'. A cell
            // that starts with 44.00,21.00,9.00 gives the three numbers 44, 21 and 9. Without a
            // '|' find returns npos and the whole cell is used.
            for (const std::string& x : split(f[b].substr(0, f[b].find('|')), ',')) c.push_back(std::stod(x));
            row.push_back(c);
        }
        best.counts.push_back(row);
    }
    const size_t n = best.preys.size();
    for (auto [name, into] : {std::pair{"LayerGroups", &best.group}, {"LayerMu", &best.mu}, {"LayerSigma2", &best.var}}) {
        std::vector<std::string> ls = lines(slurp(run + "/" + name));
        for (size_t i = 0; i < n; i++) into->push_back(split(ls.at(i), '\t'));
    }
    best.traceLines = static_cast<int>(lines(slurp(run + "/MCMCparameters")).size());
    // The raw counts, each IP given to its bait by the header.
    std::vector<std::string> tab = lines(slurp(table));
    std::vector<std::string> ipBait = split(tab.at(0), '\t');
    // The first header cell heads the prey column. Once it is gone, index m in ipBait is the m-th
    // IP, whose count stands in field m + 1 of a data row.
    ipBait.erase(ipBait.begin());
    std::vector<int> baitOf;
    best.ipNames.assign(best.baits.size(), {});
    for (const std::string& name : ipBait) {
        // A header name that is not among the baits of Clusters gives b equal to the number of
        // baits, and the at(b) two lines below then throws.
        int b = static_cast<int>(std::find(best.baits.begin(), best.baits.end(), name) - best.baits.begin());
        baitOf.push_back(b);
        // The number is the count of IPs this bait already has plus one, taken before the new name
        // is added. Three columns headed ACTR6 thus become ACTR6_1, ACTR6_2 and ACTR6_3, wherever
        // they stand in the table.
        best.ipNames.at(b).push_back(name + "_" + std::to_string(best.ipNames[b].size() + 1));
        best.columns.push_back(best.ipNames[b].back());
    }
    for (size_t l = 1; l < tab.size(); l++) {
        // A blank line must not add a row, because raw[i] has to describe the same prey as
        // preys[i] and counts[i].
        if (tab[l].empty()) continue;
        std::vector<std::string> f = split(tab[l], '\t');
        std::vector<std::vector<double>> row(best.baits.size());
        // Appending in column order makes position q in row[b] the same IP as position q in
        // ipNames[b], even when the columns of a bait are not next to each other. std::stod stops
        // at a trailing carriage return, so CRLF lines parse as well.
        for (size_t m = 0; m < baitOf.size(); m++) row[baitOf[m]].push_back(std::stod(f.at(m + 1)));
        best.raw.push_back(row);
    }
    return best;
}

// One run of the program on the bundled example per test process, and the
// report made from it with the parameter file into its own folder.
struct Example {
    std::string root;     // scratch folder of this process
    std::string run;      // the run folder
    std::string out;      // report.html and the tables
    std::string log;      // the run's standard error stream
    Result report;        // how the report went
    Best best;

    // The steps depend on each other: the folder must exist before the cd, the log must be written
    // before the report reads it, and the run must be finished before readBest. A failed run
    // throws, but a failed report is just stored, so each test asserts report.status before it
    // uses the output.
    Example()
    {
        root = tempDir();
        run = root + "/run";
        ::mkdir(run.c_str(), 0777);
        // The program is started inside the run folder because its result files are then looked
        // for there. The cd happens in the shell of std::system and leaves the test process where
        // it is. GSL takes its generator and seed from the two variables, and fixing them makes
        // the run repeatable, which the exact numbers in the tests need.
        Result r = sh("cd " + q(run) + " && GSL_RNG_TYPE=mt19937 GSL_RNG_SEED=1 " + q(LAYERGROUP_BIN) + " " +
                          q(kCounts) + " " + q(kParams),
                      root);
        if (r.status != 0) throw std::runtime_error("layergroup failed on the example: " + r.err);
        log = root + "/layergroup.log";
        // The generator type and seed reach the report through this text, so it is saved
        // unchanged. The methods note test expects to find mt19937 and seed 1 from it.
        spit(log, r.err);
        out = root + "/out";  // made by the report
        report = sh(reportCmd({"--run", run, "--params", kParams, "--log", log, "--out", out, kCounts}), root);
        best = readBest(run);
    }
    // The one instance is a static object, so this runs at the normal end of the process. Extra
    // output that tests put under root goes with it.
    ~Example() { std::system(("rm -rf " + q(root)).c_str()); }
};

const Example& example()
{
    // Built on the first call and shared by the tests of the process, so the clustering runs once.
    // Tests may add folders under root but must leave run and out as they are, since others read
    // them later in whatever order the tests run. If the constructor throws, the next call tries
    // again.
    static Example e;
    return e;
}

// Each piece runs from the opening tag up to, but not including, its closing tag. The pattern
// leaves the tag open so that further attributes may follow the class. If a closing tag is
// missing, e is npos, the piece takes the rest of the page and the loop ends.
std::vector<std::string> figures(const std::string& html)
{
    std::vector<std::string> out;
    size_t p = 0;
    while ((p = html.find("<figure class=\"heatmap\"", p)) != std::string::npos) {
        size_t e = html.find("</figure>", p);
        out.push_back(html.substr(p, e - p));
        p = e;
    }
    return out;
}

// The text from `open` to the end of the first `close` after it; empty when absent.
std::string span(const std::string& s, const std::string& open, const std::string& close)
{
    size_t p = s.find(open);
    if (p == std::string::npos) return "";
    // Both markers are part of the result. The first closing marker ends it, so an element that
    // contains another of the same tag would be cut at the inner one.
    size_t e = s.find(close, p);
    return e == std::string::npos ? "" : s.substr(p, e + close.size() - p);
}

// The value of the first attribute `name` in s.
std::string attr(const std::string& s, const std::string& name)
{
    // The leading space makes the name match whole: asking for "prey" does not hit data-prey. The
    // step of 3 below skips that space, the equals sign and the opening quote. The value comes
    // back as the page writes it, character references included.
    size_t p = s.find(" " + name + "=\"");
    if (p == std::string::npos) return "";
    p += name.size() + 3;
    return s.substr(p, s.find('"', p) - p);
}

int attrInt(const std::string& s, const std::string& name)
{
    std::string v = attr(s, name);
    // An absent attribute gives -1, which is no cluster number and so fails the lookups that
    // follow. Text that does not start with a number makes std::stoi throw.
    return v.empty() ? -1 : std::stoi(v);
}

// Returns the preys in page order and keeps repeats, so a caller can tell a prey shown twice from
// one shown once. The substring ends at the first '>', so the attribute is looked for in the
// opening tag of the row and not in its cells.
std::vector<std::string> rowPreys(const std::string& figure)
{
    std::vector<std::string> out;
    const std::string open = "<g class=\"row\"";
    for (size_t p = figure.find(open); p != std::string::npos; p = figure.find(open, p + 1))
        out.push_back(attr(figure.substr(p, figure.find('>', p) - p), "data-prey"));
    return out;
}

// Advances by one character after a hit, so overlapping matches would each count. The patterns
// used here begin with '<' and cannot overlap themselves.
size_t count(const std::string& s, const std::string& what)
{
    size_t n = 0;
    for (size_t p = s.find(what); p != std::string::npos; p = s.find(what, p + 1)) n++;
    return n;
}

// ---------------------------------------------------------------------------
// The long table
// ---------------------------------------------------------------------------

std::string joined(const std::vector<std::string>& v, const std::string& sep)
{
    std::string s;
    for (size_t i = 0; i < v.size(); i++) s += (i ? sep : "") + v[i];
    return s;
}

TEST(ReportTable, RowsMatchTheResultFilesAndTheRawCounts)
{
    const Example& ex = example();
    ASSERT_EQ(ex.report.status, 0) << ex.report.err;
    const Best& best = ex.best;
    std::vector<std::string> tsv = lines(slurp(ex.out + "/best_clustering.tsv"));
    ASSERT_FALSE(tsv.empty());
    EXPECT_EQ(tsv[0], "bait\tbait_cluster\tprey\tgaussian\tgaussian_mean\tgaussian_variance\ttotal\traw_total\tdamped\t"
                      "ips_seen\tbait_ips");
    size_t row = 1, damped = 0, dampedToZero = 0;
    std::set<int> labels;
    for (size_t b = 0; b < best.baits.size(); b++) {
        const int k = best.z[b] - 1;
        for (int i : best.detected({static_cast<int>(b)})) {
            ASSERT_LT(row, tsv.size()) << "the table ends before bait " << best.baits[b] << ", prey " << best.preys[i];
            std::vector<std::string> f = split(tsv[row], '\t');
            ASSERT_EQ(f.size(), 11u) << "line " << row + 1 << ": " << tsv[row];
            SCOPED_TRACE("line " + std::to_string(row + 1) + ": " + tsv[row]);
            EXPECT_EQ(f[0], best.baits[b]);
            EXPECT_EQ(f[1], std::to_string(best.z[b]));
            EXPECT_EQ(f[2], best.preys[i]);
            // The Gaussian the prey was sampled in, labelled alike in every bait cluster.
            EXPECT_EQ(f[3], std::to_string(best.gaussian(i, k)));
            labels.insert(std::stoi(f[3]));
            EXPECT_EQ(f[4], best.mu[i][k]);
            EXPECT_EQ(f[5], best.var[i][k]);
            const std::vector<double>& c = best.counts[i][b];
            const std::vector<double>& r = best.raw[i][b];
            double total = 0, rawTotal = 0;
            bool wasDamped = false;
            int seen = 0;
            for (size_t q = 0; q < c.size(); q++) {
                total += c[q];
                rawTotal += r[q];
                wasDamped = wasDamped || std::fabs(c[q] - r[q]) > 0.005;
                seen += r[q] > 0;
            }
            EXPECT_NEAR(std::stod(f[6]), total, 0.01) << "total";
            EXPECT_NEAR(std::stod(f[7]), rawTotal, 1e-9) << "raw_total";
            EXPECT_EQ(f[8], wasDamped ? "TRUE" : "FALSE");
            EXPECT_EQ(f[9], std::to_string(seen));
            EXPECT_EQ(f[10], std::to_string(c.size()));
            damped += wasDamped;
            dampedToZero += wasDamped && total == 0;
            row++;
        }
    }
    EXPECT_EQ(row, tsv.size()) << "rows beyond the (bait, prey) pairs with a raw count above 0";
    EXPECT_GT(row, 400u);
    EXPECT_GT(labels.size(), 1u);
    // In this table ZNHIT1, ACTR8 and NUFIP1 find themselves, and NUFIP1's
    // own counts are damped to 0: its row stays.
    EXPECT_EQ(damped, 3u);
    EXPECT_EQ(dampedToZero, 1u);
    // Loads as it is: no quoting needed in this data, no comment lines.
    for (const std::string& l : tsv) {
        EXPECT_EQ(l.find('"'), std::string::npos) << l;
        EXPECT_NE(l[0], '#') << l;
    }
}

// The network tables hold the same pairs as the long table, and a node for
// every bait and every prey seen, each once.
TEST(ReportTable, NetworkTablesImportAsNodesAndEdges)
{
    const Example& ex = example();
    ASSERT_EQ(ex.report.status, 0) << ex.report.err;
    const Best& best = ex.best;
    std::vector<std::string> edges = lines(slurp(ex.out + "/network_edges.tsv"));
    std::vector<std::string> table = lines(slurp(ex.out + "/best_clustering.tsv"));
    ASSERT_FALSE(edges.empty());
    EXPECT_EQ(edges[0], "bait\tprey\ttotal\tbait_cluster\tgaussian\tgaussian_mean");
    // The pairs of the long table but a bait's own: no self-loops.
    std::vector<std::string> want;
    for (size_t l = 1; l < table.size(); l++) {
        std::vector<std::string> t = split(table[l], '\t');
        if (t[0] != t[2]) want.push_back(joined({t[0], t[2], t[6], t[1], t[3], t[4]}, "\t"));
    }
    EXPECT_EQ(std::vector<std::string>(edges.begin() + 1, edges.end()), want);
    EXPECT_EQ(want.size() + 4, table.size() - 1) << "the four baits find themselves";

    std::vector<std::string> nodes = lines(slurp(ex.out + "/network_nodes.tsv"));
    ASSERT_FALSE(nodes.empty());
    EXPECT_EQ(nodes[0], "name\tkind\tbait_cluster\tgaussian\ttotal");
    std::map<std::string, std::vector<std::string>> byName;
    for (size_t l = 1; l < nodes.size(); l++) {
        std::vector<std::string> f = split(nodes[l], '\t');
        ASSERT_EQ(f.size(), 5u) << nodes[l];
        EXPECT_TRUE(byName.emplace(f[0], f).second) << "node " << f[0] << " twice";
    }
    std::set<std::string> seen(best.baits.begin(), best.baits.end());
    const auto clusters = best.clusters();
    for (size_t i = 0; i < best.preys.size(); i++) {
        double all = 0;
        for (size_t b = 0; b < best.baits.size(); b++)
            for (double c : best.raw[i][b]) all += c;
        if (all > 0) seen.insert(best.preys[i]);
        if (all == 0 || std::count(best.baits.begin(), best.baits.end(), best.preys[i])) continue;
        SCOPED_TRACE("prey " + best.preys[i]);
        ASSERT_TRUE(byName.count(best.preys[i]));
        const std::vector<std::string>& f = byName[best.preys[i]];
        EXPECT_EQ(f[1], "prey");
        EXPECT_NEAR(std::stod(f[4]), all, 1e-9);
        // Its bait cluster is one where it has its highest total.
        const int k = std::stoi(f[2]);
        ASSERT_TRUE(clusters.count(k)) << k;
        for (const auto& c : clusters) EXPECT_LE(best.total(static_cast<int>(i), c.second), best.total(static_cast<int>(i), clusters.at(k)));
        EXPECT_EQ(f[3], std::to_string(best.gaussian(i, k - 1)));
    }
    EXPECT_EQ(byName.size(), seen.size());
    for (size_t b = 0; b < best.baits.size(); b++) {
        ASSERT_TRUE(byName.count(best.baits[b]));
        const std::vector<std::string>& f = byName[best.baits[b]];
        EXPECT_EQ(joined({f[1], f[2], f[3]}, " "), "bait " + std::to_string(best.z[b]) + " ") << best.baits[b];
        double total = 0;
        for (size_t i = 0; i < best.preys.size(); i++)
            for (double c : best.counts[i][b]) total += c;
        EXPECT_NEAR(std::stod(f[4]), total, 0.01) << "the counts in the IPs of " << best.baits[b];
    }

    // --self-loops keeps a bait's edge to itself.
    const std::string out = ex.root + "/loops";
    Result r = sh(reportCmd({"--run", ex.run, "--self-loops", "--out", out, kCounts}), ex.root);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(lines(slurp(out + "/network_edges.tsv")).size(), table.size());
}

TEST(ReportTable, MaxPreysKeepsTheMostSpecificPreysInTheHeatMapsNotTheTables)
{
    const Example& ex = example();
    ASSERT_EQ(ex.report.status, 0) << ex.report.err;
    const std::string out = ex.root + "/limited";
    Result r = sh(reportCmd({"--run", ex.run, "--max-preys=10", "--out", out, kCounts}), ex.root);
    ASSERT_EQ(r.status, 0) << r.err;
    for (const char* table : {"best_clustering.tsv", "network_nodes.tsv", "network_edges.tsv"})
        EXPECT_EQ(slurp(out + "/" + table), slurp(ex.out + "/" + table)) << table;

    const std::string html = slurp(out + "/report.html");
    const auto clusters = ex.best.clusters();
    std::set<int> everyBait;
    for (size_t b = 0; b < ex.best.baits.size(); b++) everyBait.insert(static_cast<int>(b));
    std::vector<std::string> figs = figures(html);
    ASSERT_EQ(figs.size(), clusters.size());
    size_t notTopTotals = 0;
    for (const std::string& fig : figs) {
        const int k = attrInt(fig, "data-bait-cluster");
        ASSERT_TRUE(clusters.count(k)) << k;
        const std::set<int>& baits = clusters.at(k);
        std::vector<int> all = ex.best.detected(baits);
        std::vector<std::string> kept = rowPreys(fig);
        ASSERT_EQ(kept.size(), std::min<size_t>(10, all.size())) << "bait cluster " << k;
        EXPECT_EQ(attrInt(fig, "data-preys"), static_cast<int>(kept.size()));
        std::set<std::string> keptSet(kept.begin(), kept.end());
        // Specific: the total here times the square of the share of all the
        // prey's counts that falls here; a prey as frequent elsewhere scores a quarter.
        double lowestKept = INFINITY, highestDropped = -INFINITY, lowestKeptTotal = INFINITY, highestDroppedTotal = -INFINITY;
        for (int i : all) {
            const double here = ex.best.total(i, baits), everywhere = ex.best.total(i, everyBait);
            const double share = everywhere > 0 ? here / everywhere : 0;
            const double score = here * share * share;
            if (keptSet.count(ex.best.preys[i])) {
                lowestKept = std::min(lowestKept, score);
                lowestKeptTotal = std::min(lowestKeptTotal, here);
            } else {
                highestDropped = std::max(highestDropped, score);
                highestDroppedTotal = std::max(highestDroppedTotal, here);
            }
        }
        EXPECT_GE(lowestKept, highestDropped - 1e-9) << "bait cluster " << k << " dropped a more specific prey";
        notTopTotals += lowestKeptTotal < highestDroppedTotal;
    }
    EXPECT_GT(notTopTotals, 0u) << "in this run the rule keeps some prey that the highest totals would drop";
    EXPECT_NE(html.find("10 of "), std::string::npos) << "the captions say how many preys were left out";
    EXPECT_NE(span(html, "<aside class=\"howto\" id=\"notes\">", "</aside>").find("times the square of the share of all its counts"),
              std::string::npos)
        << "the page states the rule";
}

// A run on names with markup and quote characters, a prey with no count
// above 0, a bait finding itself (9 damped to 1), a line ending in CRLF and a
// blank line, and its report; the folder, or empty with the reason in `why`.
std::string oddRun(std::string& why)
{
    const std::string root = tempDir();
    // Three IPs of two baits, with A&B in two replicates. <X> is both a bait and a prey, which is
    // what makes damping apply to its count of 9. The CRLF line and the blank line sit in the
    // middle so that rows after them reveal a shift between names and counts.
    spit(root + "/counts.tsv",
         "PROT\tA&B\tA&B\t<X>\n"
         "Q\"1\t5\t3\t0\n"
         "P<2>\t0\t0\t7\r\n"
         "\n"
         "R&S\t2\t0\t1\n"
         "<X>\t1\t0\t9\n"
         "NONE\t0\t0\t0\n");
    // Few burn-in and sampling sweeps keep this run short, as oddRun is called again by each test
    // that needs the folder.
    spit(root + "/params.txt",
         "np 3\nnb 2\nlambda 0\nnu 100\na 1\nb 1\nalpha 1\nrho 1\ngamma 1\nnburn 5\nniter 20\nminvar 0.5\n");
    Result run = sh("cd " + q(root) + " && GSL_RNG_SEED=1 " + q(LAYERGROUP_BIN) + " counts.tsv params.txt", root);
    // The run folder is root itself, and no --out is given, so the report and tables are read back
    // from the run folder. If the clustering failed, its own result is passed on and its message
    // ends up in `why`.
    Result r = run.status == 0 ? sh(reportCmd({"--run", root, root + "/counts.tsv"}), root) : run;
    if (r.status != 0) {
        why = r.err;
        // On failure the folder is removed here. On success it belongs to the caller, who has to
        // remove it.
        std::system(("rm -rf " + q(root)).c_str());
        return "";
    }
    return root;
}

TEST(ReportTable, OddNamesAreEscapedAndUndetectedPreysLeftOut)
{
    std::string why;
    const std::string root = oddRun(why);
    ASSERT_FALSE(root.empty()) << why;

    std::vector<std::string> tsv = lines(slurp(root + "/best_clustering.tsv"));
    ASSERT_EQ(tsv.size(), 7u) << slurp(root + "/best_clustering.tsv");
    // Bait, prey, total, raw_total, damped: the raw counts line up with their
    // rows across the blank line, and the bait's own row keeps its raw 9.
    const char* const want[] = {"A&B \"Q\"\"1\" 8 8 FALSE", "A&B R&S 2 2 FALSE", "A&B <X> 1 1 FALSE",
                                "<X> P<2> 7 7 FALSE", "<X> R&S 1 1 FALSE", "<X> <X> 1 9 TRUE"};
    for (size_t l = 1; l < tsv.size(); l++) {
        std::vector<std::string> f = split(tsv[l], '\t');
        ASSERT_GE(f.size(), 9u) << tsv[l];
        EXPECT_EQ(joined({f[0], f[2], f[6], f[7], f[8]}, " "), want[l - 1]) << "line " << l + 1;
    }
    // Quoted, its quote doubled, as R and pandas read it back to Q"1.
    std::vector<std::string> first = split(tsv[1], '\t');
    EXPECT_EQ(first[0], "A&B");
    EXPECT_EQ(first[2], "\"Q\"\"1\"");
    for (const std::string& l : tsv) {
        EXPECT_EQ(split(l, '\t').size(), 11u) << l;
        EXPECT_EQ(l.find("NONE"), std::string::npos) << l;
    }

    const std::string html = slurp(root + "/report.html");
    for (const char* raw : {"<X>", "P<2>", "Q\"1", "A&B", "R&S"}) EXPECT_EQ(html.find(raw), std::string::npos) << raw;
    for (const char* escaped : {"&lt;X&gt;", "P&lt;2&gt;", "Q&quot;1", "A&amp;B", "R&amp;S"})
        EXPECT_NE(html.find(escaped), std::string::npos) << escaped;
    EXPECT_EQ(html.find("NONE"), std::string::npos) << "a prey without a count above 0 is shown";
    std::system(("rm -rf " + q(root)).c_str());
}

// ---------------------------------------------------------------------------
// The exports as R and pandas read them
// ---------------------------------------------------------------------------

// For each file, one line: rows, columns, the column names, the kind of each
// column (text, number, logical), the sum of the column total, then the
// values of every text column joined by "|".
const char* const kRScript = R"(
for (f in commandArgs(trailingOnly = TRUE)) {
  x <- read.delim(f, check.names = FALSE, stringsAsFactors = FALSE)
  kind <- sapply(x, function(c) if (is.logical(c)) "logical" else if (is.numeric(c)) "number" else "text")
  out <- c(nrow(x), ncol(x), paste(names(x), collapse = ","), paste(kind, collapse = ","),
           format(sum(x$total), digits = 15))
  for (i in which(kind == "text")) out <- c(out, paste(x[[i]], collapse = "|"))
  cat(out, sep = "\t")
  cat("\n")
}
)";

// Prints the same line layout as the R script, with %.15g in the place of 15 digits, so one
// expected line serves both. The test for bool has to come first because pandas also counts a bool
// column as numeric.
const char* const kPandasScript = R"(
import sys
import pandas
for f in sys.argv[1:]:
    x = pandas.read_csv(f, sep="\t")
    def kind(c):
        if c.dtype == bool:
            return "logical"
        return "number" if pandas.api.types.is_numeric_dtype(c) else "text"
    kinds = [kind(x[c]) for c in x.columns]
    out = [str(len(x)), str(len(x.columns)), ",".join(x.columns), ",".join(kinds), "%.15g" % x["total"].sum()]
    out += ["|".join(map(str, x[c])) for c, k in zip(x.columns, kinds) if k == "text"]
    print("\t".join(out))
)";

// A field as R and pandas read it: unquoted, doubled quotes made single.
std::string unquoted(const std::string& f)
{
    // A field that does not start with a quote is returned unchanged, even if it has quotes
    // further in.
    if (f.size() < 2 || f[0] != '"') return f;
    std::string out;
    for (size_t i = 1; i + 1 < f.size(); i++) {
        out += f[i];
        // The first quote of a doubled pair has just been copied, and this skips the second. The
        // field "Q""1" gives Q, then one quote, then 1. The loop stops before the last character,
        // which is the closing quote.
        if (f[i] == '"') i++;
    }
    return out;
}

// The line the scripts should print for a file, the kinds given.
std::string expectedLoad(const std::string& path, const std::vector<std::string>& kinds)
{
    std::vector<std::string> ls = lines(slurp(path));
    std::vector<std::string> head = split(ls.at(0), '\t');
    for (std::string& h : head) h = unquoted(h);
    std::vector<std::vector<std::string>> text(head.size());
    double total = 0;
    // The column total stands at a different place in each table, so it is looked up by name. If
    // it were absent the index would be one past the last column and at() below would throw on a
    // full row.
    const size_t totalAt = std::find(head.begin(), head.end(), "total") - head.begin();
    for (size_t l = 1; l < ls.size(); l++) {
        std::vector<std::string> f = split(ls[l], '\t');
        // kinds.at(c) throws when a row has more columns than the caller listed kinds, so the two
        // have to grow together.
        for (size_t c = 0; c < f.size(); c++)
            if (kinds.at(c) == "text") text[c].push_back(unquoted(f[c]));
        total += std::stod(f.at(totalAt));
    }
    char buf[64];
    // The format must stay in step with the two scripts, because their output is compared with
    // this line as text. 64 bytes are plenty for a number with 15 significant digits.
    std::snprintf(buf, sizeof buf, "%.15g", total);
    std::string out = std::to_string(ls.size() - 1) + "\t" + std::to_string(head.size()) + "\t" + joined(head, ",") +
                      "\t" + joined(kinds, ",") + "\t" + buf;
    for (size_t c = 0; c < head.size(); c++)
        if (kinds[c] == "text") out += "\t" + joined(text[c], "|");
    return out;
}

// The kinds of the columns of the three tables.
std::vector<std::vector<std::string>> exportKinds()
{
    return {{"text", "number", "text", "number", "number", "number", "number", "number", "logical", "number", "number"},
            {"text", "text", "number", "number", "number"},
            {"text", "text", "number", "number", "number", "number"}};
}

// The order is shared with exportKinds and with the rows array in checkLoads. Changing it here
// means changing it in both.
const char* const kExports[] = {"best_clustering.tsv", "network_nodes.tsv", "network_edges.tsv"};

// Loads the exports of the example run and of the odd names with a script
// and compares every line it prints with the files and the run.
void checkLoads(const std::string& interpreter, const char* script, const char* ext)
{
    const Example& ex = example();
    ASSERT_EQ(ex.report.status, 0) << ex.report.err;
    std::string why;
    const std::string odd = oddRun(why);
    ASSERT_FALSE(odd.empty()) << why;
    const std::string file = ex.root + "/load." + std::string(ext);
    spit(file, script);
    struct Case {
        std::string dir;   // folder of the exports
        size_t pairs;      // bait and prey pairs with a count above 0
        size_t selfPairs;  // those of a bait and its own prey
        size_t nodes;      // baits and preys seen
    };
    size_t pairs = 0;
    for (size_t b = 0; b < ex.best.baits.size(); b++) pairs += ex.best.detected({static_cast<int>(b)}).size();
    const std::vector<Case> cases = {{ex.out, pairs, 4, 190}, {odd, 6, 1, 5}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.dir);
        std::string cmd = q(interpreter) + " " + q(file);
        for (const char* e : kExports) cmd += " " + q(c.dir + "/" + e);
        Result r = sh(cmd, ex.root);
        ASSERT_EQ(r.status, 0) << r.err;
        std::vector<std::string> got = lines(r.out);
        ASSERT_EQ(got.size(), 3u) << r.out << r.err;
        const auto kinds = exportKinds();
        const size_t rows[] = {c.pairs, c.nodes, c.pairs - c.selfPairs};
        for (size_t t = 0; t < 3; t++) {
            SCOPED_TRACE(kExports[t]);
            EXPECT_EQ(got[t], expectedLoad(c.dir + "/" + kExports[t], kinds[t]));
            EXPECT_EQ(got[t].substr(0, got[t].find('\t')), std::to_string(rows[t])) << "rows";
        }
    }
    // The quoted name reads back as written.
    EXPECT_NE(lines(sh(q(interpreter) + " " + q(file) + " " + q(odd + "/best_clustering.tsv"), ex.root).out).at(0).find("\tQ\"1|"),
              std::string::npos);
    std::system(("rm -rf " + q(odd)).c_str());
}

// Skips when Rscript is absent, before the example is needed, so that a machine without R does not
// pay for the clustering run.
TEST(ReportExports, LoadInRWithReadDelim)
{
    const char* rscript = "/usr/bin/Rscript";
    if (::access(rscript, X_OK) != 0)
        GTEST_SKIP() << rscript << " is not installed (bash scripts/deps.sh --exports installs r-base-core); "
                     << "the exports were not loaded in R";
    checkLoads(rscript, kRScript, "R");
}

TEST(ReportExports, LoadInPandasWithReadCsv)
{
    // Debian's pandas belongs to Debian's python3, which need not be the
    // first python3 on the PATH.
    const char* python = "/usr/bin/python3";
    // Uses a folder of its own for the probe instead of the shared example, so that a skipped test
    // does not start the clustering.
    const std::string root = tempDir();
    Result probe = sh(std::string(python) + " -c 'import pandas'", root);
    std::system(("rm -rf " + q(root)).c_str());
    if (probe.status != 0)
        GTEST_SKIP() << python << " cannot import pandas (bash scripts/deps.sh --exports installs python3-pandas); "
                     << "the exports were not loaded in pandas";
    checkLoads(python, kPandasScript, "py");
}

// ---------------------------------------------------------------------------
// The page
// ---------------------------------------------------------------------------

TEST(ReportPage, IsSelfContained)
{
    const Example& ex = example();
    ASSERT_EQ(ex.report.status, 0) << ex.report.err;
    const std::string html = slurp(ex.out + "/report.html");
    // Each of these strings would be a way for the page to run a script or to fetch something, so
    // the saved file has to open without a network. The strings are searched in the whole text,
    // which means a link in plain wording would fail too.
    for (const char* bad : {"<script", "http://", "https://", "@import", "<link", "src=", "@font-face"})
        EXPECT_EQ(html.find(bad), std::string::npos) << bad;
    EXPECT_NE(html.find("<style>"), std::string::npos);
}

// HTML text with its character references made characters again.
std::string unescaped(std::string p)
{
    // The ampersand has to come last. The text "&amp;lt;" stands for the characters "&lt;";
    // replacing &amp; first would turn it into "&lt;" and a later step into "<". Searching on from
    // at + 1 also keeps a replaced character from being read again.
    for (auto [from, to] : {std::pair<std::string, std::string>{"&quot;", "\""}, {"&#39;", "'"}, {"&lt;", "<"}, {"&gt;", ">"}, {"&amp;", "&"}})
        for (size_t at = p.find(from); at != std::string::npos; at = p.find(from, at + 1)) p.replace(at, from.size(), to);
    return p;
}

// The paragraph of the methods note, unescaped.
std::string methodsText(const std::string& html)
{
    std::string p = span(html, "<p class=\"copy\" id=\"methods-text\">", "</p>");
    if (p.empty()) return "";
    // Cuts the opening tag, and the resize below takes off the 4 characters of "</p>". The empty
    // case has to be handled before this, since the resize would wrap around on an empty string.
    p = p.substr(p.find('>') + 1);
    p.resize(p.size() - 4);
    return unescaped(p);
}

TEST(ReportPage, MethodsNoteNamesInputsSettingsGeneratorAndTime)
{
    const Example& ex = example();
    ASSERT_EQ(ex.report.status, 0) << ex.report.err;
    const std::string note = methodsText(slurp(ex.out + "/report.html"));
    ASSERT_FALSE(note.empty()) << "no methods note";
    for (const std::string& want : {
             std::string("clustered with layergroup ") + LAYERGROUP_VERSION + " from the spectral counts of 190 preys in 9 IPs of 4 baits",
             "(file " + kCounts + ", SHA-256 " + sha256Hex(slurp(kCounts)) + ")",
             "Settings: np 10, nb 10, lambda 0, nu 100, a 1, b 1, alpha 1, rho 1, gamma 1, minvar 0.5, nburn 100, niter 200 (file " +
                 kParams + ", SHA-256 " + sha256Hex(slurp(kParams)) + ")",
             std::string("One chain of 100 burn-in and 200 sampling sweeps drew its random numbers from GSL's mt19937 generator with seed 1."),
             std::string("The run ended on 20"), std::string(" UTC after "), std::string("Reported is the best state sampled (log posterior ")})
        EXPECT_NE(note.find(want), std::string::npos) << want << "\nnot in: " << note;

    // Where the generator comes from, as the log and the options tell it.
    struct Case {
        const char* name;
        std::string log;             // text of the log; empty: no --log
        bool params;                 // --params given
        std::vector<std::string> want;
    };
    const std::string mapped = "9 IP's are mapped to 4 unique baits.\nDone\nMain Iterations Are Finished.\n";
    const std::vector<Case> cases = {
        {"type and seed set", "GSL_RNG_TYPE=ranlxd2\nGSL_RNG_SEED=42\n" + mapped, true,
         {"GSL's ranlxd2 generator with seed 42.", "<th>Generator</th><td>GSL's ranlxd2 generator with seed 42 <small>(from the log"}},
        {"neither set", mapped, true,
         {"GSL's mt19937 generator with seed 0.", "GSL's default type and seed, as the log names no GSL_RNG_TYPE or GSL_RNG_SEED"}},
        {"seed only", "GSL_RNG_SEED=9\n" + mapped, true,
         {"GSL's mt19937 generator with seed 9.", "GSL's default type, as the log names no GSL_RNG_TYPE)"}},
        {"type only", "GSL_RNG_TYPE=taus2\n" + mapped, true,
         {"GSL's taus2 generator with seed 0.", "GSL's default seed, as the log names no GSL_RNG_SEED)"}},
        {"no log", "", true, {"from a generator type and seed that were not recorded.", "save it (2>run.log) and give it with --log"}},
        {"no parameter file", "", false,
         {"The settings were not recorded beside the run (nb 10).", "One chain of 200 sampling sweeps after a burn-in of unknown length"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string out = ex.root + "/methods";
        std::vector<std::string> args = {"--run", ex.run, "--out", out, kCounts};
        if (c.params) args.insert(args.begin(), {"--params", kParams});
        if (!c.log.empty()) {
            spit(ex.root + "/case.log", c.log);
            args.insert(args.begin(), {"--log", ex.root + "/case.log"});
        }
        Result r = sh(reportCmd(args), ex.root);
        ASSERT_EQ(r.status, 0) << r.err;
        const std::string html = slurp(out + "/report.html");
        const std::string methods = unescaped(span(html, "<section id=\"methods\">", "</section>"));
        const std::string note = methodsText(html);
        for (const std::string& w : c.want)
            EXPECT_TRUE(note.find(w) != std::string::npos || methods.find(w) != std::string::npos) << w << "\nin: " << methods;
    }
}

// Returns an empty path and fills `why` when no browser is found, and the tests then skip with
// that reason.
std::string findChromium(std::string& why)
{
    // When the variable is set it decides alone: a path that cannot be executed gives the reason
    // and does not fall back to the search below.
    if (const char* env = std::getenv("LAYERGROUP_CHROMIUM")) {
        if (::access(env, X_OK) == 0) return env;
        why = std::string("LAYERGROUP_CHROMIUM=") + env + " is not an executable";
        return "";
    }
    const char* path = std::getenv("PATH");
    for (const std::string& dir : split(path ? path : "", ':')) {
        // An empty entry in PATH stands for the current folder, as the shell reads it.
        std::string c = (dir.empty() ? "." : dir) + "/chromium";
        if (::access(c.c_str(), X_OK) == 0) return c;
    }
    why = "chromium is not installed (bash scripts/deps.sh --browser installs it, as root)";
    return "";
}

// Headless Chromium with a fresh profile and nothing that reaches out.
std::string chromiumCmd(const std::string& bin, const std::string& profile, const std::string& what,
                        const std::string& page)
{
    // The timeout ends a browser that hangs, and the command then returns a status other than 0.
    // `what` goes in unquoted because it may hold several options, so the caller has to quote a
    // path inside it.
    std::string cmd = "timeout 120 " + q(bin) + " --headless --disable-gpu --disable-quic --no-first-run "
                      "--disable-background-networking --disable-component-update --disable-sync "
                      "--disable-dev-shm-usage --user-data-dir=" + q(profile);
    // Chromium refuses to start as root with its sandbox on, which is the usual case in a
    // container.
    if (::geteuid() == 0) cmd += " --no-sandbox";
    return cmd + " " + what + " " + q("file://" + page);
}

TEST(ReportPage, HeadlessChromiumShowsTracesHeatMapsAndLegend)
{
    const Example& ex = example();
    ASSERT_EQ(ex.report.status, 0) << ex.report.err;
    std::string why;
    const std::string bin = findChromium(why);
    if (bin.empty()) GTEST_SKIP() << why << "; the report was not opened in a browser";

    const std::string page = ex.out + "/report.html";
    Result dom = sh(chromiumCmd(bin, ex.root + "/profile", "--dump-dom", page), ex.root);
    ASSERT_EQ(dom.status, 0) << dom.err;
    const std::string& html = dom.out;
    ASSERT_NE(html.find("</html>"), std::string::npos) << "no page came back";

    // Trace: one point per sampling sweep in the log posterior plot.
    const std::string trace = span(html, "<svg id=\"trace-logpost\"", "</svg>");
    ASSERT_FALSE(trace.empty()) << "no log posterior trace";
    const std::string points = attr(span(trace, "<polyline class=\"series\"", ">"), "points");
    EXPECT_EQ(split(points, ' ').size(), static_cast<size_t>(ex.best.traceLines));
    EXPECT_NE(html.find("<svg id=\"trace-nclusters\""), std::string::npos);

    // One heat map per bait cluster holding a bait, with a row for each of the
    // 25 preys with a count above 0 in its IPs most specific to it (or every
    // one of fewer) and a cell per IP and for the mean.
    const auto clusters = ex.best.clusters();
    std::vector<std::string> figs = figures(html);
    ASSERT_EQ(figs.size(), clusters.size());
    for (const std::string& fig : figs) {
        const int k = attrInt(fig, "data-bait-cluster");
        ASSERT_TRUE(clusters.count(k)) << "heat map of bait cluster " << k << ", which holds no bait";
        EXPECT_NE(fig.find("id=\"heatmap-" + std::to_string(k) + "\""), std::string::npos);
        const std::set<int>& baits = clusters.at(k);
        std::set<std::string> want;
        for (int i : ex.best.detected(baits)) want.insert(ex.best.preys[i]);
        std::vector<std::string> rows = rowPreys(fig);
        const std::set<std::string> shown(rows.begin(), rows.end());
        EXPECT_TRUE(std::includes(want.begin(), want.end(), shown.begin(), shown.end())) << "bait cluster " << k;
        EXPECT_EQ(rows.size(), std::min<size_t>(25, want.size())) << "bait cluster " << k;
        EXPECT_EQ(shown.size(), rows.size()) << "a prey shown twice in bait cluster " << k;
        size_t ips = 0;
        for (int b : baits) ips += ex.best.counts[0][b].size();
        EXPECT_EQ(count(fig, "<rect class=\"cell\""), rows.size() * ips);
        EXPECT_EQ(count(fig, "<rect class=\"cell mark\""), rows.size());
        for (int b : baits) EXPECT_NE(fig.find(">" + ex.best.baits[b] + "<"), std::string::npos) << ex.best.baits[b];
    }

    // The colour scale, with its gradient and labels.
    const std::string legend = span(html, "<div class=\"legend\" id=\"legend\">", "</div>");
    ASSERT_FALSE(legend.empty()) << "no legend";
    EXPECT_NE(legend.find("<linearGradient id=\"scale\""), std::string::npos);
    EXPECT_NE(legend.find(">0<"), std::string::npos);
    EXPECT_NE(legend.find(">100<"), std::string::npos);

    // A screenshot, kept in the build folder to look at.
    const std::string shot = std::string(LAYERGROUP_BUILD_DIR) + "/report_screenshot.png";
    std::remove(shot.c_str());
    Result s = sh(chromiumCmd(bin, ex.root + "/profile", "--screenshot=" + q(shot) + " --window-size=1400,2000", page), ex.root);
    ASSERT_EQ(s.status, 0) << s.err;
    const std::string png = slurp(shot);
    ASSERT_GT(png.size(), 24u) << "no screenshot at " << shot;
    EXPECT_EQ(png.substr(1, 3), "PNG");
    auto be32 = [&](size_t at) {
        return (static_cast<unsigned char>(png[at]) << 24) | (static_cast<unsigned char>(png[at + 1]) << 16) |
               (static_cast<unsigned char>(png[at + 2]) << 8) | static_cast<unsigned char>(png[at + 3]);
    };
    EXPECT_EQ(be32(16), 1400u);
    EXPECT_EQ(be32(20), 2000u);
    EXPECT_GT(png.size(), 50000u) << "a near blank screenshot";
    std::printf("screenshot of the report: %s\n", shot.c_str());
}

// Run in a copy of the page: scrolls the window so that the tallest prey
// cluster of the tallest heat map starts 150 px above where its label sticks,
// then writes the boxes of the parts into <pre id="geometry">, one per line:
// a name and left, top, right, bottom. "spill" lines name an element of the
// top sections that runs out of its section or out of its own box.
const char* const kGeometryScript = R"(<script>
window.addEventListener('load', function () {
  var lines = [];
  function box(name, e) {
    var b = e.getBoundingClientRect();
    lines.push([name, b.left, b.top, b.right, b.bottom].join(' '));
  }
  ['methods', 'summary', 'trace'].forEach(function (id) {
    var sec = document.getElementById(id), s = sec.getBoundingClientRect();
    box(id, sec);
    sec.querySelectorAll('*').forEach(function (e) {
      var b = e.getBoundingClientRect();
      if (b.width === 0 && b.height === 0) return;
      if (b.left < s.left - 0.5 || b.right > s.right + 0.5 || b.bottom > s.bottom + 0.5 ||
          (e.scrollWidth > e.clientWidth + 1 && !(e instanceof SVGElement)))
        lines.push('spill ' + id + ' ' + e.tagName + ' ' + (e.textContent || '').slice(0, 40).replace(/\s+/g, '_'));
    });
  });
  lines.push('page 0 0 ' + document.documentElement.scrollWidth + ' ' + innerHeight + ' ' + innerWidth);
  var big = null, group = null;
  document.querySelectorAll('figure.heatmap').forEach(function (f) { if (!big || f.offsetHeight > big.offsetHeight) big = f; });
  big.querySelectorAll('.pgroup').forEach(function (g) { if (!group || g.offsetHeight > group.offsetHeight) group = g; });
  var label = group.querySelector('.glabel');
  window.scrollTo(0, group.getBoundingClientRect().top + scrollY - parseFloat(getComputedStyle(label).top) + 150);
  box('legend', document.getElementById('legend'));
  box('head', big.querySelector('.hm-head'));
  box('label', label);
  box('group', group);
  var pre = document.createElement('pre');
  pre.id = 'geometry';
  pre.textContent = lines.join('\n');
  document.body.appendChild(pre);
});
</script>)";

// The same scroll in a box of the window's size, for a screenshot: headless
// Chromium draws a scrolled window blank, a scrolled box as it is.
const char* const kScrollBoxScript = R"(<script>
window.addEventListener('load', function () {
  var main = document.querySelector('main'), outer = document.createElement('div');
  outer.style.cssText = 'height:100vh;overflow:auto';
  main.parentNode.insertBefore(outer, main);
  outer.appendChild(main);
  var big = null, group = null;
  document.querySelectorAll('figure.heatmap').forEach(function (f) { if (!big || f.offsetHeight > big.offsetHeight) big = f; });
  big.querySelectorAll('.pgroup').forEach(function (g) { if (!group || g.offsetHeight > group.offsetHeight) group = g; });
  outer.scrollTop = group.getBoundingClientRect().top - parseFloat(getComputedStyle(group.querySelector('.glabel')).top) + 150;
});
</script>)";

// Edges in CSS pixels relative to the window, after the script has scrolled. r and b are the
// positions of the right and bottom edges, not a width and a height.
struct Box {
    double l = 0, t = 0, r = 0, b = 0;
};

TEST(ReportPage, HeadlessChromiumAtTwoWidthsNothingOverlapsAndHeadersStayMidMap)
{
    const Example& ex = example();
    ASSERT_EQ(ex.report.status, 0) << ex.report.err;
    std::string why;
    const std::string bin = findChromium(why);
    if (bin.empty()) GTEST_SKIP() << why << "; the report was not opened in a browser";
    // Every prey in the maps, so that a band of rows is taller than the window.
    const std::string all = ex.root + "/all";
    Result made = sh(reportCmd({"--run", ex.run, "--params", kParams, "--max-preys", "all", "--out", all, kCounts}), ex.root);
    ASSERT_EQ(made.status, 0) << made.err;
    const std::string html = slurp(all + "/report.html");
    const size_t end = html.rfind("</body>");
    ASSERT_NE(end, std::string::npos);
    const std::string probe = ex.root + "/probe.html", scrolled = ex.root + "/scrolled.html";
    spit(probe, html.substr(0, end) + kGeometryScript + html.substr(end));
    spit(scrolled, html.substr(0, end) + kScrollBoxScript + html.substr(end));
    const std::string profile = ex.root + "/profile";

    for (int width : {1000, 1400}) {
        SCOPED_TRACE("window " + std::to_string(width) + " px wide");
        const std::string size = " --window-size=" + std::to_string(width) + ",900";
        Result dom = sh(chromiumCmd(bin, profile, "--dump-dom" + size, probe), ex.root);
        ASSERT_EQ(dom.status, 0) << dom.err;
        const std::string geometry = span(dom.out, "<pre id=\"geometry\">", "</pre>");
        ASSERT_FALSE(geometry.empty()) << "the page gave no geometry";
        std::map<std::string, Box> boxes;
        std::vector<std::string> spills;
        double innerWidth = 0;
        for (const std::string& l : lines(geometry.substr(geometry.find('>') + 1, geometry.rfind('<') - geometry.find('>') - 1))) {
            std::vector<std::string> f = split(l, ' ');
            if (f[0] == "spill") {
                spills.push_back(l);
                continue;
            }
            ASSERT_GE(f.size(), 5u) << l;
            boxes[f[0]] = {std::stod(f[1]), std::stod(f[2]), std::stod(f[3]), std::stod(f[4])};
            if (f[0] == "page") innerWidth = std::stod(f.at(5));
        }
        EXPECT_TRUE(spills.empty()) << joined(spills, "\n");
        EXPECT_LE(boxes["page"].r, innerWidth) << "the page is wider than the window";
        // The three top sections side by side or one above another, never over each other.
        auto apart = [](const Box& a, const Box& b) { return a.r <= b.l + 0.5 || b.r <= a.l + 0.5 || a.b <= b.t + 0.5 || b.b <= a.t + 0.5; };
        EXPECT_TRUE(apart(boxes["methods"], boxes["summary"]));
        EXPECT_TRUE(apart(boxes["methods"], boxes["trace"]));
        EXPECT_TRUE(apart(boxes["summary"], boxes["trace"]));
        // Mid-map: the scale at the top of the window, the column heads just
        // below it, the cluster label just below them, though the start of its
        // cluster has scrolled away above.
        const Box &legend = boxes["legend"], &head = boxes["head"], &label = boxes["label"], &group = boxes["group"];
        EXPECT_NEAR(legend.t, 0, 1);
        EXPECT_NEAR(head.t, legend.b, 1);
        EXPECT_NEAR(label.t, head.b, 1);
        EXPECT_LT(group.t, label.t - 100) << "not scrolled into the cluster";
        EXPECT_GT(group.b, label.b) << "the label left its cluster";

        // Screenshots at the top and mid-map, kept in the build folder to look at.
        for (const char* where : {"top", "mid"}) {
            const std::string shot = std::string(LAYERGROUP_BUILD_DIR) + "/report_" + where + "_" + std::to_string(width) + ".png";
            std::remove(shot.c_str());
            Result s = sh(chromiumCmd(bin, profile, "--screenshot=" + q(shot) + size, where[0] == 't' ? ex.out + "/report.html" : scrolled), ex.root);
            ASSERT_EQ(s.status, 0) << s.err;
            const std::string png = slurp(shot);
            ASSERT_GT(png.size(), 24u) << "no screenshot at " << shot;
            EXPECT_EQ(png.substr(1, 3), "PNG");
            EXPECT_GT(png.size(), 40000u) << "a near blank screenshot: " << shot;
            std::printf("screenshot of the report: %s\n", shot.c_str());
        }
    }
}

// Run in a copy of the page: every label of a heat map's column heads, and
// the annotation column's, against the box of its SVG, which clips it; a
// line "clipped NAME" for each that runs out of it, then "labels N".
const char* const kHeadLabelsScript = R"(<script>
window.addEventListener('load', function () {
  var lines = [], n = 0;
  document.querySelectorAll('.hm-head svg').forEach(function (svg) {
    var s = svg.getBoundingClientRect();
    svg.querySelectorAll('text').forEach(function (t) {
      var b = t.getBoundingClientRect();
      n++;
      if (b.left < s.left - 0.5 || b.right > s.right + 0.5 || b.top < s.top - 0.5 || b.bottom > s.bottom + 0.5)
        lines.push('clipped ' + t.textContent + ' ' + [b.left - s.left, b.top - s.top, s.right - b.right, s.bottom - b.bottom].join(' '));
    });
  });
  lines.push('labels ' + n);
  var pre = document.createElement('pre');
  pre.id = 'labels';
  pre.textContent = lines.join('\n');
  document.body.appendChild(pre);
});
</script>)";

// The slanted bait names over a heat map are drawn whole: the widest capitals
// and digits (MAGEA10 was cut to MAGEA1 on the CompPASS table), a name cut at
// 32 characters, and the names of one and of many IPs.
TEST(ReportPage, HeadlessChromiumDrawsLongAndWideBaitNamesWholeOverTheMaps)
{
    std::string why;
    const std::string bin = findChromium(why);
    if (bin.empty()) GTEST_SKIP() << why << "; the report was not opened in a browser";
    const std::string root = tempDir();
    const std::string wide = "WMWMWMWMWMWMWMWMWMWMWMWMWMWMWMWMWMWMWM";  // 38 characters, cut to 32 on the page
    std::string t = "PROT\tMAGEA10\tMAGEA10\t" + wide + "\tQ0\tQ0\tQ0\n";
    for (int i = 0; i < 12; i++)
        t += "P" + std::to_string(i) + "\t" + std::to_string(i % 3) + "\t" + std::to_string(i % 4) + "\t" +
             std::to_string(5 + i) + "\t1\t" + std::to_string(i % 2) + "\t2\n";
    spit(root + "/t.tsv", t);
    spit(root + "/p.txt", "np 3\nnb 3\nlambda 0\nnu 100\na 1\nb 1\nalpha 1\nrho 1\ngamma 1\nnburn 5\nniter 20\nminvar 0.5\n");
    Result run = sh("cd " + q(root) + " && GSL_RNG_SEED=2 " + q(LAYERGROUP_BIN) + " t.tsv p.txt", root);
    ASSERT_EQ(run.status, 0) << run.err;
    Result rep = sh(reportCmd({"--run", root, root + "/t.tsv"}), root);
    ASSERT_EQ(rep.status, 0) << rep.err;
    const std::string html = slurp(root + "/report.html");
    const size_t end = html.rfind("</body>");
    spit(root + "/probe.html", html.substr(0, end) + kHeadLabelsScript + html.substr(end));
    Result dom = sh(chromiumCmd(bin, root + "/profile", "--dump-dom --window-size=1400,900", root + "/probe.html"), root);
    ASSERT_EQ(dom.status, 0) << dom.err;
    const std::string got = span(dom.out, "<pre id=\"labels\">", "</pre>");
    ASSERT_FALSE(got.empty()) << "the page gave no labels";
    EXPECT_EQ(got.find("clipped"), std::string::npos) << got;
    // Every bait's name and every IP number, and the head of the mean column, once per map.
    EXPECT_EQ(got.find("labels 0"), std::string::npos) << got;
    EXPECT_NE(html.find(">MAGEA10<title>"), std::string::npos);
    EXPECT_NE(html.find(">" + wide.substr(0, 31) + "&#8230;<title>" + wide + "</title>"), std::string::npos);
    std::system(("rm -rf " + q(root)).c_str());
}

// ---------------------------------------------------------------------------
// Command line and bad run files
// ---------------------------------------------------------------------------

TEST(ReportCommand, HelpShowsTheOptions)
{
    const Example& ex = example();
    // Help has to work alone, without a run folder or a count table, end with status 0 and go to
    // standard output.
    Result r = sh(reportCmd({"--help"}), ex.root);
    EXPECT_EQ(r.status, 0);
    for (const char* opt : {"usage: layergroup-report", "--run", "--params", "--log", "--max-preys", "--out"})
        EXPECT_NE(r.out.find(opt), std::string::npos) << opt;
}

// A copy of the example run and its inputs for a case to spoil.
struct Spoiled {
    std::string run, counts, params, out, log;
    std::vector<std::string> args;   // replaces the usual arguments when set

    std::string file(const std::string& name) const { return run + "/" + name; }
    // Replaces line `no` (from 1) of a file; an empty text with drop removes it.
    void setLine(const std::string& path, size_t no, const std::string& text, bool drop = false) const
    {
        std::vector<std::string> ls = lines(slurp(path));
        // Stops before an index past the end. A failure leaves just this function, so the case
        // goes on with the file unchanged and the failure is reported. `no` must be at least 1.
        ASSERT_LE(no, ls.size());
        if (drop)
            ls.erase(ls.begin() + (no - 1));
        else
            ls[no - 1] = text;
        std::string s;
        for (const std::string& l : ls) s += l + "\n";
        spit(path, s);
    }
    // Keeps the first n whole lines, each with its newline, so the file looks complete but short.
    // If the file has fewer lines it stays at that length.
    void keepLines(const std::string& path, size_t n) const
    {
        std::vector<std::string> ls = lines(slurp(path));
        std::string s;
        for (size_t i = 0; i < n && i < ls.size(); i++) s += ls[i] + "\n";
        spit(path, s);
    }
    // Both numbers count from 1. The cases use it to keep the real score of a state while they
    // change its clusters, so that the report gets past the score and meets the cluster fault.
    std::string field(const std::string& path, size_t no, size_t f) const
    {
        return split(lines(slurp(path)).at(no - 1), '\t').at(f - 1);
    }
};

// One way to break the inputs and the message it must give. The marks $RUN and $ROOT in the
// expected text stand for folders whose names are known only when the case runs, and are replaced
// before the comparison.
struct BadCase {
    const char* name;
    std::function<void(Spoiled&)> spoil;
    const char* expect;   // in the message, after the run folder's path where it names a run file
};

TEST(ReportCommand, BadRunFilesAndArgumentsFailWithTheirNameAndWriteNothing)
{
    const Example& ex = example();
    const std::vector<BadCase> cases = {
        {"not a run folder",
         [](Spoiled& s) { s.args = {"--run", s.out, "--out", s.out, s.counts}; },
         "out/MCMCparameters: No such file or directory (expected in the folder of a finished layergroup run; see --run)"},
        {"Clusters header with another bait",
         [](Spoiled& s) { s.setLine(s.file("Clusters"), 1, "logLik\tACTR6\tZNHIT1\tACTR9\tNUFIP1"); },
         "Clusters:1: bait 3 is 'ACTR9' here but 'ACTR8'"},
        {"Clusters cluster not a number",
         [](Spoiled& s) { s.setLine(s.file("Clusters"), 3, s.field(s.file("Clusters"), 3, 1) + "\t1\tx\t4\t1"); },
         "Clusters:3: bait cluster 'x' of bait ZNHIT1 is not a whole number"},
        {"Clusters line short", [](Spoiled& s) { s.setLine(s.file("Clusters"), 4, "-6099.64\t1\t1"); },
         "Clusters:4: expected 5 tab-separated fields"},
        {"Clusters ends early", [](Spoiled& s) { s.keepLines(s.file("Clusters"), 6); },
         "Clusters:7: the file ends after 5 state line(s)"},
        {"Clusters cluster beyond the layer columns",
         [](Spoiled& s) { s.setLine(s.file("Clusters"), 2, s.field(s.file("Clusters"), 2, 1) + "\t11\t11\t4\t11"); },
         "Clusters:2: bait cluster 11 of bait ACTR6 is beyond the 10 bait clusters"},
        {"Clusters best state unfilled", [](Spoiled& s) { s.setLine(s.file("Clusters"), 2, "-inf\t1\t1\t1\t1"); },
         "Clusters:2: the best state has no finite log posterior"},
        {"LayerGroups one line short", [](Spoiled& s) { s.keepLines(s.file("LayerGroups"), 1899); },
         "LayerGroups:1900: the file ends after 1899 line(s)"},
        {"LayerMu not a number",
         [](Spoiled& s) { s.setLine(s.file("LayerMu"), 7, "1\t2\tabc\t4\t5\t6\t7\t8\t9\t10"); },
         "LayerMu:7: field 3: 'abc' is not a finite number"},
        {"LayerSigma2 field missing", [](Spoiled& s) { s.setLine(s.file("LayerSigma2"), 3, "1\t2\t3"); },
         "LayerSigma2:3: expected 10 tab-separated fields"},
        {"MCMCparameters sweep out of order",
         [](Spoiled& s) { s.setLine(s.file("MCMCparameters"), 4, "7\t-6200.000\t2\tG\t8\t8\t8\t8"); },
         "MCMCparameters:4: expected sweep number 4"},
        {"MCMCparameters missing", [](Spoiled& s) { std::remove(s.file("MCMCparameters").c_str()); },
         "MCMCparameters: No such file or directory"},
        // A run stopped before its end, or still running.
        {"Clusters missing beside the trace", [](Spoiled& s) { std::remove(s.file("Clusters").c_str()); },
         "/run did not finish (" "$RUN/MCMCparameters is there, but $RUN/Clusters is not): it was stopped or is still running"},
        {"optcl-mu1 missing beside the trace",
         [](Spoiled& s) { std::remove(s.file("OPTclusters/optcl-mu1").c_str()); },
         "/run did not finish ($RUN/MCMCparameters is there, but $RUN/OPTclusters/optcl-mu1 is not)"},
        {"trace cut in the middle of a line",
         [](Spoiled& s) {
             std::string t = slurp(s.file("MCMCparameters"));
             size_t at = 0;
             for (int l = 0; l < 149; l++) at = t.find('\n', at) + 1;
             spit(s.file("MCMCparameters"), t.substr(0, at + 7));
         },
         "/run did not finish ($RUN/MCMCparameters ends in the middle of line 150): it was stopped"},
        {"trace with fewer sweeps than niter", [](Spoiled& s) { s.keepLines(s.file("MCMCparameters"), 120); },
         "/run did not finish ($RUN/MCMCparameters holds 120 of the 200 sampling sweeps that $ROOT/params.txt sets)"},
        {"log of a run that did not finish",
         [](Spoiled& s) { spit(s.log, "GSL_RNG_SEED=1\n9 IP's are mapped to 4 unique baits.\n"); },
         "/run did not finish ($ROOT/layergroup.log has no line 'Main Iterations Are Finished.')"},
        {"log of a run on another table",
         [](Spoiled& s) { spit(s.log, "GSL_RNG_SEED=1\n35 IP's are mapped to 27 unique baits.\nMain Iterations Are Finished.\n"); },
         "layergroup.log:2: the run mapped '35 IP's are mapped to 27 unique baits.', but"},
        {"log of a run that failed",
         [](Spoiled& s) { spit(s.log, "layergroup: cannot write LayerMu: No space left on device\n"); },
         "layergroup.log: the run failed with 'layergroup: cannot write LayerMu: No space left on device'"},
        {"log of something else", [](Spoiled& s) { spit(s.log, "hello\n"); },
         "layergroup.log: no line 'N IP's are mapped to M unique baits.'"},
        {"log not there", [](Spoiled& s) { std::remove(s.log.c_str()); }, "cannot open the log"},
        {"another count table",
         [](Spoiled& s) { s.setLine(s.counts, 3, "RUVBL1\t45\t21\t9\t138\t162\t38\t50\t406\t39"); },
         "optcl-mu1:3: counts of RUVBL1 for bait ACTR6 are '44.00,21.00,9.00' here, but '45.00,21.00,9.00'"},
        {"count table with a prey less", [](Spoiled& s) { s.keepLines(s.counts, 190); },
         "the run in $RUN was made on another count table than $ROOT/counts.tsv: its files hold 4 bait(s) (the header "
         "of $RUN/Clusters) and 190 preys ($RUN/LayerGroups), but $ROOT/counts.tsv (189 preys, 9 IPs of 4 baits); give "
         "the count table the run was made on"},
        {"count table with a bait less",
         [](Spoiled& s) {
             std::string t;
             for (const std::string& l : lines(slurp(s.counts))) {
                 const std::vector<std::string> f = split(l, '\t');
                 t += (f.size() > 2 ? joined(std::vector<std::string>(f.begin(), f.end() - 2), "\t") : l) + "\n";
             }
             spit(s.counts, t);
             s.args = {"--run", s.run, "--out", s.out, s.counts};
         },
         "its files hold 4 bait(s) (the header of $RUN/Clusters) and 190 preys ($RUN/LayerGroups), but "
         "$ROOT/counts.tsv (190 preys, 7 IPs of 3 baits)"},
        {"parameter file of another run",
         [](Spoiled& s) {
             spit(s.params, "np 10\nnb 10\nlambda 0\nnu 100\na 1\nb 1\nalpha 1\nrho 1\ngamma 1\nnburn 100\nniter 150\nminvar 0.5\n");
         },
         "MCMCparameters: has 200 sampling sweep(s), but"},
        {"count table not given", [](Spoiled& s) { s.args = {"--run", s.run, "--out", s.out}; },
         "the count table is missing"},
        {"count table not there", [](Spoiled& s) { s.args = {"--run", s.run, "--out", s.out, s.run + "/none.tsv"}; },
         "cannot open the count table"},
        {"unknown option", [](Spoiled& s) { s.args = {"--colour", "red", "--out", s.out, s.counts}; },
         "unknown option --colour"},
        {"max-preys zero", [](Spoiled& s) { s.args = {"--max-preys", "0", "--out", s.out, s.counts}; },
         "--max-preys expects a whole number of at least 1 or 'all', found '0'"},
        {"min-p above 1", [](Spoiled& s) { s.args = {"--min-p", "1.5", "--out", s.out, s.counts}; },
         "--min-p expects a number from 0 to 1, found '1.5'"},
    };
    for (const BadCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string root = tempDir();
        Spoiled s;
        s.run = root + "/run";
        s.counts = root + "/counts.tsv";
        s.params = root + "/params.txt";
        s.out = root + "/out";
        ASSERT_EQ(std::system(("cp -r " + q(ex.run) + " " + q(s.run)).c_str()), 0);
        spit(s.counts, slurp(kCounts));
        spit(s.params, slurp(kParams));
        s.log = root + "/layergroup.log";
        spit(s.log, slurp(ex.log));
        ::mkdir(s.out.c_str(), 0777);
        c.spoil(s);
        std::vector<std::string> args = s.args;
        if (args.empty()) args = {"--run", s.run, "--params", s.params, "--log", s.log, "--out", s.out, s.counts};
        Result r = sh(reportCmd(args), root);
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_EQ(r.err.rfind("layergroup-report: ", 0), 0u) << r.err;
        std::string expect = c.expect;
        for (auto [key, value] : {std::pair<std::string, std::string>{"$RUN", s.run}, {"$ROOT", root}})
            for (size_t p = expect.find(key); p != std::string::npos; p = expect.find(key))
                expect.replace(p, key.size(), value);
        EXPECT_NE(r.err.find(expect), std::string::npos) << "message: " << r.err;
        EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "one line: " << r.err;
        Result listing = sh("{ ls -A " + q(s.out) + "; ls -A " + q(s.run) + "; } | grep -c -e report -e best_clustering -e network -e tmp", root);
        EXPECT_EQ(listing.out, "0\n") << "something was written";
        std::system(("rm -rf " + q(root)).c_str());
    }
}

}  // namespace
