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

namespace {

const std::string kSource = LAYERGROUP_SOURCE_DIR;
const std::string kCounts = kSource + "/examples/tip49_small.tsv";
const std::string kParams = kSource + "/examples/params.txt";

std::string slurp(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void spit(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

std::string q(const std::string& s)
{
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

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

std::vector<std::string> lines(const std::string& text)
{
    std::vector<std::string> out = split(text, '\n');
    if (!out.empty() && out.back().empty()) out.pop_back();
    return out;
}

std::string tempDir()
{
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
    const std::string o = scratch + "/.stdout", e = scratch + "/.stderr";
    int rc = std::system((cmd + " >" + q(o) + " 2>" + q(e) + " </dev/null").c_str());
    Result r{WIFEXITED(rc) ? WEXITSTATUS(rc) : -1, slurp(o), slurp(e)};
    std::remove(o.c_str());
    std::remove(e.c_str());
    return r;
}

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
    std::vector<std::vector<std::vector<double>>> counts;  // counts[i][b]: optcl-mu1 counts
    int traceLines = 0;                                    // lines of MCMCparameters

    // Preys with a count above 0 in an IP of one of the baits.
    std::vector<int> detected(const std::set<int>& baitSet) const
    {
        std::vector<int> out;
        for (size_t i = 0; i < preys.size(); i++) {
            bool any = false;
            for (int b : baitSet)
                for (double c : counts[i][b]) any = any || c > 0;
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
};

Best readBest(const std::string& run)
{
    Best best;
    std::vector<std::string> cl = lines(slurp(run + "/Clusters"));
    std::vector<std::string> head = split(cl.at(0), '\t');
    best.baits.assign(head.begin() + 1, head.end());
    std::vector<std::string> st = split(cl.at(1), '\t');
    for (size_t b = 1; b < st.size(); b++) best.z.push_back(std::stoi(st[b]));
    std::vector<std::string> opt = lines(slurp(run + "/OPTclusters/optcl-mu1"));
    for (size_t l = 1; l < opt.size(); l++) {
        std::vector<std::string> f = split(opt[l], '\t');
        best.preys.push_back(f[0]);
        std::vector<std::vector<double>> row;
        for (size_t b = 1; b < f.size(); b++) {
            std::vector<double> c;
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
    return best;
}

// One run of the program on the bundled example per test process, and the
// report made from it with the parameter file into its own folder.
struct Example {
    std::string root;     // scratch folder of this process
    std::string run;      // the run folder
    std::string out;      // report.html and best_clustering.tsv
    Result report;        // how the report went
    Best best;

    Example()
    {
        root = tempDir();
        run = root + "/run";
        ::mkdir(run.c_str(), 0777);
        Result r = sh("cd " + q(run) + " && GSL_RNG_TYPE=mt19937 GSL_RNG_SEED=1 " + q(LAYERGROUP_BIN) + " " +
                          q(kCounts) + " " + q(kParams),
                      root);
        if (r.status != 0) throw std::runtime_error("layergroup failed on the example: " + r.err);
        out = root + "/out";  // made by the report
        report = sh(reportCmd({"--run", run, "--params", kParams, "--out", out, kCounts}), root);
        best = readBest(run);
    }
    ~Example() { std::system(("rm -rf " + q(root)).c_str()); }
};

const Example& example()
{
    static Example e;
    return e;
}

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
    size_t e = s.find(close, p);
    return e == std::string::npos ? "" : s.substr(p, e + close.size() - p);
}

// The value of the first attribute `name` in s.
std::string attr(const std::string& s, const std::string& name)
{
    size_t p = s.find(" " + name + "=\"");
    if (p == std::string::npos) return "";
    p += name.size() + 3;
    return s.substr(p, s.find('"', p) - p);
}

int attrInt(const std::string& s, const std::string& name)
{
    std::string v = attr(s, name);
    return v.empty() ? -1 : std::stoi(v);
}

std::vector<std::string> rowPreys(const std::string& figure)
{
    std::vector<std::string> out;
    const std::string open = "<g class=\"row\"";
    for (size_t p = figure.find(open); p != std::string::npos; p = figure.find(open, p + 1))
        out.push_back(attr(figure.substr(p, figure.find('>', p) - p), "data-prey"));
    return out;
}

size_t count(const std::string& s, const std::string& what)
{
    size_t n = 0;
    for (size_t p = s.find(what); p != std::string::npos; p = s.find(what, p + 1)) n++;
    return n;
}

// ---------------------------------------------------------------------------
// The long table
// ---------------------------------------------------------------------------

TEST(ReportTable, RowsMatchTheResultFiles)
{
    const Example& ex = example();
    ASSERT_EQ(ex.report.status, 0) << ex.report.err;
    const Best& best = ex.best;
    std::vector<std::string> tsv = lines(slurp(ex.out + "/best_clustering.tsv"));
    ASSERT_FALSE(tsv.empty());
    // ACTR6 has three IPs, the other baits two: three count columns.
    EXPECT_EQ(tsv[0], "bait\tbait_cluster\tprey\tprey_cluster\tcluster_mean\tcluster_variance\tcount_1\tcount_2\tcount_3");

    size_t row = 1, checked = 0;
    for (size_t b = 0; b < best.baits.size(); b++) {
        const int k = best.z[b] - 1;
        for (int i : best.detected({static_cast<int>(b)})) {
            ASSERT_LT(row, tsv.size()) << "the table ends before bait " << best.baits[b] << ", prey " << best.preys[i];
            std::vector<std::string> f = split(tsv[row], '\t');
            ASSERT_EQ(f.size(), 9u) << "line " << row + 1 << ": " << tsv[row];
            SCOPED_TRACE("line " + std::to_string(row + 1) + ": " + tsv[row]);
            EXPECT_EQ(f[0], best.baits[b]);
            EXPECT_EQ(f[1], std::to_string(best.z[b]));
            EXPECT_EQ(f[2], best.preys[i]);
            EXPECT_EQ(f[3], best.group[i][k]);
            EXPECT_EQ(f[4], best.mu[i][k]);
            EXPECT_EQ(f[5], best.var[i][k]);
            const std::vector<double>& c = best.counts[i][b];
            for (size_t r = 0; r < 3; r++) {
                if (r < c.size())
                    EXPECT_NEAR(std::stod(f[6 + r]), c[r], 0.005) << "count_" << r + 1;
                else
                    EXPECT_EQ(f[6 + r], "") << "count_" << r + 1 << " of a bait with " << c.size() << " IPs";
            }
            row++;
            checked++;
        }
    }
    EXPECT_EQ(row, tsv.size()) << "rows beyond the (bait, prey) pairs with a count above 0";
    EXPECT_GT(checked, 400u);
    // Loads as it is: no quoting needed in this data, no comment lines.
    for (const std::string& l : tsv) {
        EXPECT_EQ(l.find('"'), std::string::npos) << l;
        EXPECT_NE(l[0], '#') << l;
    }
}

TEST(ReportTable, MaxPreysLimitsTheHeatMapsNotTheTable)
{
    const Example& ex = example();
    ASSERT_EQ(ex.report.status, 0) << ex.report.err;
    const std::string out = ex.root + "/limited";
    Result r = sh(reportCmd({"--run", ex.run, "--max-preys=5", "--out", out, kCounts}), ex.root);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(slurp(out + "/best_clustering.tsv"), slurp(ex.out + "/best_clustering.tsv"));

    const std::string html = slurp(out + "/report.html");
    const auto clusters = ex.best.clusters();
    std::vector<std::string> figs = figures(html);
    ASSERT_EQ(figs.size(), clusters.size());
    for (const std::string& fig : figs) {
        const int k = attrInt(fig, "data-bait-cluster");
        ASSERT_TRUE(clusters.count(k)) << k;
        const std::set<int>& baits = clusters.at(k);
        std::vector<int> all = ex.best.detected(baits);
        std::vector<std::string> kept = rowPreys(fig);
        ASSERT_EQ(kept.size(), std::min<size_t>(5, all.size())) << "bait cluster " << k;
        EXPECT_EQ(attrInt(fig, "data-preys"), static_cast<int>(kept.size()));
        std::set<std::string> keptSet(kept.begin(), kept.end());
        double lowestKept = INFINITY, highestDropped = -INFINITY;
        for (int i : all) {
            double t = ex.best.total(i, baits);
            if (keptSet.count(ex.best.preys[i]))
                lowestKept = std::min(lowestKept, t);
            else
                highestDropped = std::max(highestDropped, t);
        }
        EXPECT_GE(lowestKept, highestDropped) << "bait cluster " << k << " dropped a prey with a higher total";
    }
    EXPECT_NE(html.find("5 of "), std::string::npos) << "the captions say how many preys were left out";
}

// Names with markup and quote characters, and a prey with no count above 0.
TEST(ReportTable, OddNamesAreEscapedAndUndetectedPreysLeftOut)
{
    const std::string root = tempDir();
    spit(root + "/counts.tsv",
         "PROT\tA&B\tA&B\t<X>\n"
         "Q\"1\t5\t3\t0\n"
         "P<2>\t0\t0\t7\n"
         "R&S\t2\t0\t1\n"
         "NONE\t0\t0\t0\n");
    spit(root + "/params.txt",
         "np 3\nnb 2\nlambda 0\nnu 100\na 1\nb 1\nalpha 1\nrho 1\ngamma 1\nnburn 5\nniter 20\nminvar 0.5\n");
    Result run = sh("cd " + q(root) + " && GSL_RNG_SEED=1 " + q(LAYERGROUP_BIN) + " counts.tsv params.txt", root);
    ASSERT_EQ(run.status, 0) << run.err;
    Result r = sh(reportCmd({"--run", root, root + "/counts.tsv"}), root);
    ASSERT_EQ(r.status, 0) << r.err;

    std::vector<std::string> tsv = lines(slurp(root + "/best_clustering.tsv"));
    ASSERT_EQ(tsv.size(), 5u) << slurp(root + "/best_clustering.tsv");
    // Quoted, its quote doubled, as R and pandas read it back to Q"1.
    std::vector<std::string> first = split(tsv[1], '\t');
    EXPECT_EQ(first[0], "A&B");
    EXPECT_EQ(first[2], "\"Q\"\"1\"");
    for (const std::string& l : tsv) {
        EXPECT_EQ(split(l, '\t').size(), 8u) << l;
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
// The page
// ---------------------------------------------------------------------------

TEST(ReportPage, IsSelfContained)
{
    const Example& ex = example();
    ASSERT_EQ(ex.report.status, 0) << ex.report.err;
    const std::string html = slurp(ex.out + "/report.html");
    for (const char* bad : {"<script", "http://", "https://", "@import", "<link", "src=", "@font-face"})
        EXPECT_EQ(html.find(bad), std::string::npos) << bad;
    EXPECT_NE(html.find("<style>"), std::string::npos);
}

std::string findChromium(std::string& why)
{
    if (const char* env = std::getenv("LAYERGROUP_CHROMIUM")) {
        if (::access(env, X_OK) == 0) return env;
        why = std::string("LAYERGROUP_CHROMIUM=") + env + " is not an executable";
        return "";
    }
    const char* path = std::getenv("PATH");
    for (const std::string& dir : split(path ? path : "", ':')) {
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
    std::string cmd = "timeout 120 " + q(bin) + " --headless --disable-gpu --disable-quic --no-first-run "
                      "--disable-background-networking --disable-component-update --disable-sync "
                      "--disable-dev-shm-usage --user-data-dir=" + q(profile);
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
    Result dom = sh(chromiumCmd(bin, tempDir(), "--dump-dom", page), ex.root);
    ASSERT_EQ(dom.status, 0) << dom.err;
    const std::string& html = dom.out;
    ASSERT_NE(html.find("</html>"), std::string::npos) << "no page came back";

    // Trace: one point per sampling sweep in the log posterior plot.
    const std::string trace = span(html, "<svg id=\"trace-logpost\"", "</svg>");
    ASSERT_FALSE(trace.empty()) << "no log posterior trace";
    const std::string points = attr(span(trace, "<polyline class=\"series\"", ">"), "points");
    EXPECT_EQ(split(points, ' ').size(), static_cast<size_t>(ex.best.traceLines));
    EXPECT_NE(html.find("<svg id=\"trace-nclusters\""), std::string::npos);

    // One heat map per bait cluster holding a bait, with a row for every prey
    // with a count above 0 in its IPs and a cell per IP and for the mean.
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
        EXPECT_EQ(std::set<std::string>(rows.begin(), rows.end()), want) << "bait cluster " << k;
        EXPECT_EQ(rows.size(), want.size()) << "a prey shown twice in bait cluster " << k;
        size_t ips = 0;
        for (int b : baits) ips += ex.best.counts[0][b].size();
        EXPECT_EQ(count(fig, "<rect class=\"cell\""), rows.size() * ips);
        EXPECT_EQ(count(fig, "<rect class=\"cell mean\""), rows.size());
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
    Result s = sh(chromiumCmd(bin, tempDir(), "--screenshot=" + q(shot) + " --window-size=1400,2000", page), ex.root);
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

// ---------------------------------------------------------------------------
// Command line and bad run files
// ---------------------------------------------------------------------------

TEST(ReportCommand, HelpShowsTheOptions)
{
    const Example& ex = example();
    Result r = sh(reportCmd({"--help"}), ex.root);
    EXPECT_EQ(r.status, 0);
    for (const char* opt : {"usage: layergroup-report", "--run", "--params", "--max-preys", "--out"})
        EXPECT_NE(r.out.find(opt), std::string::npos) << opt;
}

// A copy of the example run and its inputs for a case to spoil.
struct Spoiled {
    std::string run, counts, params, out;
    std::vector<std::string> args;   // replaces the usual arguments when set

    std::string file(const std::string& name) const { return run + "/" + name; }
    // Replaces line `no` (from 1) of a file; an empty text with drop removes it.
    void setLine(const std::string& path, size_t no, const std::string& text, bool drop = false) const
    {
        std::vector<std::string> ls = lines(slurp(path));
        ASSERT_LE(no, ls.size());
        if (drop)
            ls.erase(ls.begin() + (no - 1));
        else
            ls[no - 1] = text;
        std::string s;
        for (const std::string& l : ls) s += l + "\n";
        spit(path, s);
    }
    void keepLines(const std::string& path, size_t n) const
    {
        std::vector<std::string> ls = lines(slurp(path));
        std::string s;
        for (size_t i = 0; i < n && i < ls.size(); i++) s += ls[i] + "\n";
        spit(path, s);
    }
    std::string field(const std::string& path, size_t no, size_t f) const
    {
        return split(lines(slurp(path)).at(no - 1), '\t').at(f - 1);
    }
};

struct BadCase {
    const char* name;
    std::function<void(Spoiled&)> spoil;
    const char* expect;   // in the message, after the run folder's path where it names a run file
};

TEST(ReportCommand, BadRunFilesAndArgumentsFailWithTheirNameAndWriteNothing)
{
    const Example& ex = example();
    const std::vector<BadCase> cases = {
        {"Clusters missing", [](Spoiled& s) { std::remove(s.file("Clusters").c_str()); },
         "Clusters: No such file or directory"},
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
        {"optcl-mu1 missing", [](Spoiled& s) { std::remove(s.file("OPTclusters/optcl-mu1").c_str()); },
         "OPTclusters/optcl-mu1: No such file or directory"},
        {"another count table",
         [](Spoiled& s) { s.setLine(s.counts, 3, "RUVBL1\t45\t21\t9\t138\t162\t38\t50\t406\t39"); },
         "optcl-mu1:3: counts of RUVBL1 for bait ACTR6 are '44.00,21.00,9.00' here, but '45.00,21.00,9.00'"},
        {"count table with a prey less", [](Spoiled& s) { s.keepLines(s.counts, 190); },
         "LayerGroups:1891: expected 10 blocks of 189 lines"},
        {"parameter file of another run",
         [](Spoiled& s) {
             spit(s.params, "np 10\nnb 10\nlambda 0\nnu 100\na 1\nb 1\nalpha 1\nrho 1\ngamma 1\nnburn 100\nniter 300\nminvar 0.5\n");
         },
         "MCMCparameters: has 200 sampling sweep(s), but"},
        {"count table not given", [](Spoiled& s) { s.args = {"--run", s.run, "--out", s.out}; },
         "the count table is missing"},
        {"count table not there", [](Spoiled& s) { s.args = {"--run", s.run, "--out", s.out, s.run + "/none.tsv"}; },
         "cannot open the count table"},
        {"unknown option", [](Spoiled& s) { s.args = {"--colour", "red", "--out", s.out, s.counts}; },
         "unknown option --colour"},
        {"max-preys zero", [](Spoiled& s) { s.args = {"--max-preys", "0", "--out", s.out, s.counts}; },
         "--max-preys expects a whole number of at least 1, found '0'"},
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
        ::mkdir(s.out.c_str(), 0777);
        c.spoil(s);
        std::vector<std::string> args = s.args;
        if (args.empty()) args = {"--run", s.run, "--params", s.params, "--out", s.out, s.counts};
        Result r = sh(reportCmd(args), root);
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_EQ(r.err.rfind("layergroup-report: ", 0), 0u) << r.err;
        EXPECT_NE(r.err.find(c.expect), std::string::npos) << "message: " << r.err;
        EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "one line: " << r.err;
        Result listing = sh("{ ls -A " + q(s.out) + "; ls -A " + q(s.run) + "; } | grep -c -e report -e best_clustering -e tmp", root);
        EXPECT_EQ(listing.out, "0\n") << "something was written";
        std::system(("rm -rf " + q(root)).c_str());
    }
}

}  // namespace
