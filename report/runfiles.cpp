// Reading the files of a finished run and checking them against the count
// table and against each other, so that the report never shows a mix of two
// runs or a run made on another table.
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <sys/stat.h>

#include "checksum.h"
#include "report.h"

namespace {

const char* const kRunAfter = " (expected in the folder of a finished layergroup run; see --run)";

// A trace's log posteriors are sums over a table's counts; beyond this
// magnitude a double keeps none of the three decimals the trace writes, and
// no run of a count table comes near it (the large benchmark table's are
// about -1.1e6): such a value is a damaged or edited trace, not a run.
constexpr double kMaxLogPosterior = 1e15;

// Whether x, written with three decimals (the trace), and y, written with two
// (Clusters), can be the same number.
bool sameLogPosterior(double x, double y) { return std::fabs(x - y) <= 0.0005 + 0.005 + 1e-12 * std::fabs(y); }

// A whole field as a decimal integer.
bool parseInt(std::string_view f, int& out)
{
    // The longest int, -2147483648, has 11 characters, so this limit loses no valid value written
    // without padding. It also caps the digits at 11, which keeps x far inside a long long.
    if (f.empty() || f.size() > 11) return false;
    size_t i = f[0] == '-' ? 1 : 0;
    // A lone "-" has no digits and would otherwise come out as 0.
    if (i == f.size()) return false;
    long long x = 0;
    for (; i < f.size(); i++) {
        if (f[i] < '0' || f[i] > '9') return false;
        x = x * 10 + (f[i] - '0');
    }
    if (f[0] == '-') x = -x;
    // Eleven characters still allow values such as 99999999999, so the range is checked before
    // narrowing. out is left untouched on failure.
    if (x < INT32_MIN || x > INT32_MAX) return false;
    out = static_cast<int>(x);
    return true;
}

// A whole field as a number ("-inf" and "nan" included).
bool parseReal(std::string_view f, double& out)
{
    // strtod skips leading white space and would accept " 1.5". For an empty field it would stop
    // at once, at the very end of the string, and pass the test below as 0. Both are refused
    // first.
    if (f.empty() || std::isspace(static_cast<unsigned char>(f[0]))) return false;
    std::string s(f);
    char* end = nullptr;
    out = std::strtod(s.c_str(), &end);
    // The whole field must be used up: "1.5x" stops at the x and fails. out has been written by
    // then even when the result is false, so callers must look at the result first. Infinities and
    // nan pass here; callers that need a finite value test for that themselves.
    return end == s.c_str() + s.size();
}

std::string quoted(std::string_view f) { return "'" + std::string(f) + "'"; }

std::string num(int x) { return std::to_string(x); }

// "the run in DIR did not finish (why): what to do", as one message.
[[noreturn]] void unfinished(const Options& opt, const std::string& why)
{
    const std::string where = opt.runDir == "." ? "the current folder" : opt.runDir;
    // This function may be declared noreturn only because fail throws.
    fail("the run in " + where + " did not finish (" + why +
         "): it was stopped or is still running; run layergroup there again until it prints "
         "'Main Iterations Are Finished.', then make the report");
}

bool exists(const std::string& path)
{
    struct stat st;
    // Any failure of stat counts as absent, a folder on the way that may not be searched included.
    // A directory of that name counts as present.
    return ::stat(path.c_str(), &st) == 0;
}

// When the file was last written, in seconds since 1970; -1 when it is not there.
double modified(const std::string& path)
{
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return -1;
    return static_cast<double>(st.st_mtim.tv_sec) + st.st_mtim.tv_nsec * 1e-9;
}

// readRun looks for these only when the trace exists: a trace without one of them means the run
// ended early, which deserves a different message from a wrong folder.
const char* const kResultFiles[] = {"Clusters", "LayerGroups", "LayerMu", "LayerSigma2", "OPTclusters/optcl-mu1"};

std::string baitList(const DATA& data)
{
    std::string s;
    // Only the first nbait entries of baitName are the distinct baits. sortBaitIP packs them to
    // the front of an array that began with one name per IP, so its size must not be used as the
    // bound.
    for (int b = 0; b < data.nbait; b++) s += (b ? ", " : "") + data.baitName[b];
    return s;
}

// A header "first<TAB>bait<TAB>bait..." naming the baits of the count table in order.
void checkHeader(const std::string& path, std::string_view line, const char* first, const Options& opt,
                 const DATA& data)
{
    std::vector<std::string_view> f;
    splitTabs(line, f);
    if (f[0] != first)
        failAt(path, 1, std::string("expected a header starting with '") + first + "', then the bait names; found " +
                            quoted(f[0]));
    const int n = static_cast<int>(f.size()) - 1;
    // The count is compared before the names, so the loop below can index f[b + 1] for each bait
    // without running past the fields.
    if (n != data.nbait)
        failAt(path, 1, "the header names " + num(n) + " bait(s), but " + opt.counts + " has " + num(data.nbait) +
                            " (" + baitList(data) + "): was the run made on this count table?");
    // The order matters as much as the names, because columns are matched to baits by position
    // from here on. With baits A, B in the table, a header B, A fails at bait 1.
    for (int b = 0; b < n; b++)
        if (f[b + 1] != data.baitName[b])
            failAt(path, 1, "bait " + num(b + 1) + " is " + quoted(f[b + 1]) + " here but " +
                                quoted(data.baitName[b]) + " in " + opt.counts +
                                ": was the run made on this count table?");
}

// The number of the next line that is not empty, 0 when only empty lines are left.
int nextFilled(LineReader& lines)
{
    // The caller's reader is moved forward by this search. A caller that still needs its place
    // passes a copy, as readTrace does.
    std::string_view line;
    int no;
    while (lines.next(line, no))
        if (!line.empty()) return no;
    return 0;
}

void readClusters(const Options& opt, const DATA& data, Run& run)
{
    const std::string path = joinPath(opt.runDir, "Clusters");
    const std::string text = readRunFile(opt, "Clusters", kRunAfter);
    LineReader lines(text);
    std::string_view line;
    int no = 0;
    if (!lines.next(line, no)) failAt(path, 1, "the file is empty: expected a header 'logLik', then the bait names");
    checkHeader(path, line, "logLik", opt, data);
    std::vector<std::string_view> f;
    run.states.assign(10, StateLine());
    for (int s = 0; s < 10; s++) {
        if (!lines.next(line, no))
            failAt(path, no + 1, "the file ends after " + num(s) + " state line(s); expected 10 after the header");
        splitTabs(line, f);
        if (static_cast<int>(f.size()) != data.nbait + 1)
            failAt(path, no, "expected " + num(data.nbait + 1) + " tab-separated fields (a log posterior and the bait cluster of each of the " +
                                 num(data.nbait) + " baits), found " + num(static_cast<int>(f.size())));
        StateLine& st = run.states[s];
        if (!parseReal(f[0], st.logPost)) failAt(path, no, "log posterior " + quoted(f[0]) + " is not a number");
        st.z.assign(data.nbait, 0);
        for (int b = 0; b < data.nbait; b++)
            if (!parseInt(f[b + 1], st.z[b]) || st.z[b] < 1)
                failAt(path, no, "bait cluster " + quoted(f[b + 1]) + " of bait " + data.baitName[b] +
                                     " is not a whole number of at least 1");
    }
    if (int extra = nextFilled(lines)) failAt(path, extra, "unexpected line after the 10 states");
    if (!std::isfinite(run.states[0].logPost))
        failAt(path, 2, "the best state has no finite log posterior (" + quoted(std::to_string(run.states[0].logPost)) +
                            "): the run sampled no state");
}

// Ten blocks of nprey lines with one field per bait cluster; keeps the first
// block, the best state. nb is the number of fields, taken from the first line
// when 0.
template <class T, class Parse>
void readLayer(const Options& opt, const DATA& data, const char* name, const char* what, int& nb, Mat<T>& first,
               Parse parse)
{
    const std::string path = joinPath(opt.runDir, name);
    const std::string text = readRunFile(opt, name, kRunAfter);
    const long expected = 10L * data.nprey;
    const std::string layout = "10 blocks of " + num(data.nprey) + " lines, one per prey of " + opt.counts + ", " +
                               std::to_string(expected) + " lines in all";
    LineReader lines(text);
    std::string_view line;
    int no = 0;
    std::vector<std::string_view> f;
    while (lines.next(line, no)) {
        if (no > expected) {
            int extra = line.empty() ? nextFilled(lines) : no;
            if (extra == 0) break;
            failAt(path, extra, "expected " + layout + "; the file goes on: was the run made on this count table?");
        }
        splitTabs(line, f);
        if (nb == 0) nb = static_cast<int>(f.size());
        if (first.rows == 0) first.resize(data.nprey, nb);
        if (static_cast<int>(f.size()) != nb)
            failAt(path, no, "expected " + num(nb) + " tab-separated fields, one per bait cluster, found " +
                                 num(static_cast<int>(f.size())));
        for (int k = 0; k < nb; k++) {
            T x;
            if (!parse(f[k], x)) failAt(path, no, "field " + num(k + 1) + ": " + quoted(f[k]) + " is not " + what);
            if (no <= data.nprey) first[no - 1][k] = x;
        }
    }
    if (no < expected)
        failAt(path, no + 1, "the file ends after " + num(no) + " line(s); expected " + layout +
                                 ": was the run made on this count table?");
}

void readTrace(const Options& opt, const DATA& data, Run& run)
{
    const std::string path = joinPath(opt.runDir, "MCMCparameters");
    const std::string text = readRunFile(opt, "MCMCparameters", kRunAfter);
    // Lines are written whole; a run stopped while sampling leaves the last
    // one cut wherever its buffer ended.
    if (!text.empty() && text.back() != '\n') {
        int cut = 1;
        for (char c : text) cut += c == '\n';
        unfinished(opt, path + " ends in the middle of line " + num(cut));
    }
    LineReader lines(text);
    std::string_view line;
    int no = 0;
    std::vector<std::string_view> f;
    const int nf = 4 + data.nbait;
    while (lines.next(line, no)) {
        if (line.empty()) {
            LineReader rest = lines;
            if (nextFilled(rest) == 0) break;
        }
        splitTabs(line, f);
        if (static_cast<int>(f.size()) != nf)
            failAt(path, no, "expected " + num(nf) + " tab-separated fields (sweep, log posterior, number of bait clusters, tag, and a number of prey clusters for each of the " +
                                 num(data.nbait) + " baits), found " + num(static_cast<int>(f.size())));
        Sweep s;
        if (!parseInt(f[0], s.sweep) || s.sweep != no)
            failAt(path, no, "expected sweep number " + num(no) + " in field 1, found " + quoted(f[0]));
        if (!parseReal(f[1], s.logPost)) failAt(path, no, "log posterior " + quoted(f[1]) + " in field 2 is not a number");
        if (!std::isfinite(s.logPost))
            failAt(path, no, "log posterior " + quoted(f[1]) + " in field 2 is not a finite number: the trace is damaged");
        if (std::fabs(s.logPost) > kMaxLogPosterior)
            failAt(path, no, "log posterior " + quoted(f[1]) + " in field 2 is beyond -1e15 to 1e15, where no run's "
                             "log posterior lies: the trace is damaged");
        if (!parseInt(f[2], s.nclust) || s.nclust < 1 || s.nclust > data.nbait)
            failAt(path, no, "number of bait clusters " + quoted(f[2]) + " in field 3 is not a whole number from 1 to " +
                                 num(data.nbait));
        if (f[3].empty()) failAt(path, no, "field 4, the tag, is empty");
        for (int b = 0; b < data.nbait; b++) {
            int c;
            if (!parseInt(f[4 + b], c) || c < 1)
                failAt(path, no, "number of prey clusters " + quoted(f[4 + b]) + " in field " + num(5 + b) +
                                     " is not a whole number of at least 1");
        }
        run.trace.push_back(s);
    }
    if (run.trace.empty()) failAt(path, 1, "the file is empty: expected one line per sampling sweep");
}

std::string twoDecimals(double x)
{
    char buf[64];
    // checkBestTable compares this text with the file character by character, so a change of
    // precision or format here would make good runs fail.
    std::snprintf(buf, sizeof buf, "%.2f", x);
    return buf;
}

// The best state's prey-by-bait table of counts and means: its counts must be
// those of the count table, its means those of LayerMu.
void checkBestTable(const Options& opt, const DATA& data, const Run& run)
{
    const std::string path = joinPath(joinPath(opt.runDir, "OPTclusters"), "optcl-mu1");
    const std::string text = readRunFile(opt, "OPTclusters/optcl-mu1", kRunAfter);
    LineReader lines(text);
    std::string_view line;
    int no = 0;
    if (!lines.next(line, no)) failAt(path, 1, "the file is empty: expected a header 'UNIQID', then the bait names");
    checkHeader(path, line, "UNIQID", opt, data);
    const std::vector<int>& z = run.states[0].z;
    std::vector<std::string_view> f;
    for (int i = 0; i < data.nprey; i++) {
        if (!lines.next(line, no))
            failAt(path, no + 1, "the file ends after " + num(i) + " prey line(s); expected " + num(data.nprey) +
                                     ", one per prey of " + opt.counts);
        splitTabs(line, f);
        if (static_cast<int>(f.size()) != data.nbait + 1)
            failAt(path, no, "expected " + num(data.nbait + 1) + " tab-separated fields (a prey name and one field per bait), found " +
                                 num(static_cast<int>(f.size())));
        if (f[0] != data.preyName[i])
            failAt(path, no, "prey " + quoted(f[0]) + " here, but prey " + num(i + 1) + " of " + opt.counts + " is " +
                                 quoted(data.preyName[i]) + ": was the run made on this count table?");
        for (int b = 0; b < data.nbait; b++) {
            std::string_view cell = f[b + 1];
            size_t bar = cell.find('|');
            double mean;
            if (bar == std::string_view::npos || !parseReal(cell.substr(bar + 1), mean))
                failAt(path, no, "field " + num(b + 2) + ": expected counts and a mean as in '3.00,0.00|2.47', found " +
                                     quoted(cell));
            std::string want;
            for (int m : data.b2ip[b]) want += (want.empty() ? "" : ",") + twoDecimals(data.d[m][i]);
            if (cell.substr(0, bar) != want)
                failAt(path, no, "counts of " + data.preyName[i] + " for bait " + data.baitName[b] + " are " +
                                     quoted(cell.substr(0, bar)) + " here, but " + quoted(want) + " in " + opt.counts +
                                     ": was the run made on this count table?");
            // LayerMu has three decimals of the same number, this file two.
            double layer = run.mu[i][z[b] - 1];
            if (!(std::fabs(mean - layer) <= 0.006))
                failAt(path, no, "mean " + quoted(cell.substr(bar + 1)) + " of " + data.preyName[i] + " for bait " +
                                     data.baitName[b] + " differs from " + twoDecimals(layer) + " in line " + num(i + 1) +
                                     " of LayerMu: the run files are not all from one run");
        }
    }
    if (int extra = nextFilled(lines))
        failAt(path, extra, "unexpected line after the " + num(data.nprey) + " prey lines");
}

// The trace and Clusters are of one run: the best sweep of the trace is the
// best state, and, in the folder of one run or chain, every archived state is
// a sweep of the trace (its log posterior and its number of bait clusters).
// A chains folder's Clusters holds the best states of all chains beside the
// trace of the best one.
void checkOneRun(const Options& opt, const Run& run)
{
    const std::string trace = joinPath(opt.runDir, "MCMCparameters"), clusters = joinPath(opt.runDir, "Clusters");
    size_t top = 0;
    for (size_t t = 1; t < run.trace.size(); t++)
        if (run.trace[t].logPost > run.trace[top].logPost) top = t;
    const double best = run.states[0].logPost;
    auto shown = [](double x) { return twoDecimals(x); };
    const std::string again = ": a later run that stopped or failed may have left its trace beside the results of "
                              "an earlier one; run layergroup there again, and make the report once it has finished";
    if (!sameLogPosterior(run.trace[top].logPost, best))
        fail(trace + " and " + clusters + " are not of one run: the best sweep of the trace (line " + num(static_cast<int>(top) + 1) +
             ") has log posterior " + shown(run.trace[top].logPost) + ", the best state of Clusters (line 2) " +
             shown(best) + again);
    if (opt.record.pooled) return;
    for (int s = 1; s < 10; s++) {
        const StateLine& st = run.states[s];
        if (!std::isfinite(st.logPost)) continue;
        std::vector<int> seen;
        for (int z : st.z)
            if (std::find(seen.begin(), seen.end(), z) == seen.end()) seen.push_back(z);
        bool sampled = false;
        for (const Sweep& w : run.trace)
            if (sameLogPosterior(w.logPost, st.logPost) && w.nclust == static_cast<int>(seen.size())) {
                sampled = true;
                break;
            }
        if (!sampled)
            failAt(clusters, s + 2, "no sweep of " + trace + " has this state's log posterior " + shown(st.logPost) +
                                        " and its " + num(static_cast<int>(seen.size())) +
                                        " bait cluster(s): the trace and the results are not of one run" + again);
    }
}

// The sizes the folder's record states: the columns of the layer files and
// the prey clusters of the best state.
void checkRecordSizes(const Options& opt, const Run& run)
{
    const RunRecord& rec = opt.record;
    const std::string groups = joinPath(opt.runDir, "LayerGroups");
    if (rec.nb > 0 && rec.nb != run.nb)
        fail(groups + " has " + num(run.nb) + " bait clusters, but " + rec.path + " records nb " + num(rec.nb) +
             ": the files are not those of the run the record names");
    if (rec.np > 0)
        for (int i = 0; i < run.group.rows; i++)
            for (int k = 0; k < run.nb; k++)
                if (run.group[i][k] > rec.np)
                    failAt(groups, i + 1, "prey cluster " + num(run.group[i][k]) + " is beyond np " + num(rec.np) +
                                              " of the run (" + rec.path + ")");
}

}  // namespace

void checkSameTable(const Options& opt, const DATA& data, const std::string& tableText)
{
    const std::string where = opt.runDir == "." ? "the current folder" : opt.runDir;
    const std::string ours = opt.counts + " (" + num(data.nprey) + " preys, " + num(data.nIP) + " IPs of " +
                             num(data.nbait) + " baits";
    const RunRecord& rec = opt.record;
    if (!rec.tableSha.empty()) {
        const std::string sha = sha256Hex(tableText);
        if (rec.tableSha != sha)
            fail("the run in " + where + " was made on another count table than " + opt.counts + ": " + rec.path +
                 " names the table by SHA-256 " + rec.tableSha + ", but " + ours + ") has SHA-256 " + sha +
                 "; give the count table the run was made on");
        return;
    }
    // A folder of one run has no record: its files give the numbers of baits
    // (the header of Clusters) and of preys (a tenth of the lines of LayerGroups).
    const std::string clusters = joinPath(opt.runDir, "Clusters"), groups = joinPath(opt.runDir, "LayerGroups");
    if (!exists(clusters) || !exists(groups)) return;  // readRun says what is missing
    std::string_view head;
    const std::string ctext = readRunFile(opt, "Clusters", kRunAfter), gtext = readRunFile(opt, "LayerGroups", kRunAfter);
    LineReader cl(ctext);
    int no = 0;
    if (!cl.next(head, no)) return;
    std::vector<std::string_view> f;
    splitTabs(head, f);
    const int baits = static_cast<int>(f.size()) - 1;
    long lines = 0;
    LineReader gl(gtext);
    std::string_view line;
    while (gl.next(line, no)) lines += !line.empty();
    // A LayerGroups cut short is a damaged run, which readRun names.
    if (baits == data.nbait && (lines % 10 != 0 || lines == 10L * data.nprey)) return;
    fail("the run in " + where + " was made on another count table than " + opt.counts + ": its files hold " +
         num(baits) + " bait(s) (the header of " + clusters + ") and " +
         (lines % 10 ? "preys in blocks that are not 10" : num(static_cast<int>(lines / 10)) + " preys") + " (" + groups +
         "), but " + ours + "); give the count table the run was made on");
}

Run readRun(const Options& opt, const DATA& data, const MODEL* settings)
{
    Run run;
    // A trace without the result files is a run that stopped before its end.
    const std::string trace = joinPath(opt.runDir, "MCMCparameters");
    if (exists(trace))
        for (const char* name : kResultFiles)
            if (!exists(joinPath(opt.runDir, name)))
                unfinished(opt, trace + " is there, but " + joinPath(opt.runDir, name) + " is not");
    readTrace(opt, data, run);
    if (settings && static_cast<int>(run.trace.size()) < settings->niter)
        unfinished(opt, trace + " holds " + num(static_cast<int>(run.trace.size())) + " of the " +
                            num(settings->niter) + " sampling sweeps that " + opt.params + " sets");
    readClusters(opt, data, run);
    readLayer(opt, data, "LayerGroups", "a prey cluster number (a whole number of at least 1)", run.nb, run.group,
              [](std::string_view f, int& x) { return parseInt(f, x) && x >= 1; });
    readLayer(opt, data, "LayerMu", "a finite number", run.nb, run.mu,
              [](std::string_view f, double& x) { return parseReal(f, x) && std::isfinite(x); });
    readLayer(opt, data, "LayerSigma2", "a finite number of at least 0", run.nb, run.var,
              [](std::string_view f, double& x) { return parseReal(f, x) && std::isfinite(x) && x >= 0; });
    const std::string clusters = joinPath(opt.runDir, "Clusters");
    for (int s = 0; s < 10; s++)
        for (int b = 0; b < data.nbait; b++)
            if (run.states[s].z[b] > run.nb)
                failAt(clusters, s + 2, "bait cluster " + num(run.states[s].z[b]) + " of bait " + data.baitName[b] +
                                            " is beyond the " + num(run.nb) + " bait clusters of LayerGroups");
    checkBestTable(opt, data, run);
    checkRecordSizes(opt, run);
    checkOneRun(opt, run);
    run.started = modified(joinPath(opt.runDir, "bait_lists"));
    run.finished = modified(joinPath(opt.runDir, "Clusters"));
    if (run.started < 0 || run.started > run.finished) run.started = -1;
    return run;
}

// Compares a Run already filled by readRun with the parameter file, to catch a file that belongs
// to another run. It returns quietly when all agrees and fails at the first difference.
void checkSettings(const Options& opt, const Run& run, const MODEL& model)
{
    const std::string why = ": was the run made with this parameter file?";
    if (model.nb != run.nb)
        fail(opt.params + ": nb is " + num(model.nb) + ", but " + joinPath(opt.runDir, "LayerGroups") + " has " +
             num(run.nb) + " bait clusters" + why);
    // run.group holds only the best state, so the prey clusters of the other nine are not compared
    // with np. Row i is line i + 1, since that state is the first block of the file.
    for (int i = 0; i < run.group.rows; i++)
        for (int k = 0; k < run.nb; k++)
            if (run.group[i][k] > model.np)
                failAt(joinPath(opt.runDir, "LayerGroups"), i + 1,
                       "prey cluster " + num(run.group[i][k]) + " is beyond np " + num(model.np) + " of " + opt.params + why);
    // Fewer sweeps than niter are a run cut short, found by readRun.
    if (static_cast<int>(run.trace.size()) > model.niter)
        fail(joinPath(opt.runDir, "MCMCparameters") + ": has " + num(static_cast<int>(run.trace.size())) +
             " sampling sweep(s), but " + opt.params + " sets niter " + num(model.niter) + why);
}

// True as soon as one IP of one of the given baits has a count above 0 for the prey; an empty list
// of baits gives false. It reads run.raw, which readRun does not fill, so the caller must have set
// it, in the layout rawCounts returns.
bool detected(const Run& run, const DATA& data, const std::vector<int>& baits, int prey)
{
    for (int b : baits)
        for (int m : data.b2ip[b])
            if (run.raw[m][prey] > 0) return true;
    return false;
}

void agreement(const Run& run, int& same, int& filled)
{
    // Two states group the baits alike when their cluster numbers match after
    // renumbering each in order of first appearance.
    auto canonical = [](const std::vector<int>& z) {
        // The clusters 3,1,3,2 become 0,1,0,2, and so do 5,2,5,9: the labels differ but the
        // grouping is the same. Comparing z directly would call them different.
        std::vector<int> out(z.size());
        std::vector<std::pair<int, int>> seen;
        for (size_t b = 0; b < z.size(); b++) {
            int c = -1;
            for (auto& p : seen)
                if (p.first == z[b]) c = p.second;
            if (c < 0) {
                c = static_cast<int>(seen.size());
                seen.emplace_back(z[b], c);
            }
            out[b] = c;
        }
        return out;
    };
    const std::vector<int> best = canonical(run.states[0].z);
    same = filled = 0;
    for (const StateLine& s : run.states) {
        // Slots without a finite score hold no usable state and count neither as filled nor as
        // agreeing. The best state is compared with itself, so after a successful readRun same is
        // at least 1.
        if (std::isnan(s.logPost) || std::isinf(s.logPost)) continue;
        filled++;
        if (canonical(s.z) == best) same++;
    }
}

RunLog readRunLog(const Options& opt, const DATA& data)
{
    const std::string text = readPath(opt.log, "cannot open the log ");
    RunLog log;
    LineReader lines(text);
    std::string_view line;
    int no = 0, mapped = 0;
    bool done = false;
    std::string error;
    // Must match, character for character, the line startOutputs prints, because it is compared as
    // a whole. With 6 IPs and 3 baits it reads "6 IP's are mapped to 3 unique baits."
    const std::string wantMapped =
        num(data.nIP) + " IP's are mapped to " + num(data.nbait) + " unique baits.";
    const std::string_view type = "GSL_RNG_TYPE=", seed = "GSL_RNG_SEED=";
    while (lines.next(line, no)) {
        // substr shortens itself on a line that is too short, so this prefix test needs no length
        // check.
        if (line.substr(0, type.size()) == type) {
            log.rngType = std::string(line.substr(type.size()));
            log.typeSet = true;
        } else if (line.substr(0, seed.size()) == seed) {
            log.rngSeed = std::string(line.substr(seed.size()));
            log.seedSet = true;
        } else if (line.find(" IP's are mapped to ") != std::string_view::npos) {
            if (line != wantMapped)
                failAt(opt.log, no, "the run mapped '" + std::string(line) + "', but " + opt.counts + " gives '" +
                                        wantMapped + "': is this the log of a run on this count table?");
            // Line numbers start at 1, so any value but 0 says that the line was found.
            mapped = no;
        } else if (line == "Main Iterations Are Finished.") {
            done = true;
        } else if (line.substr(0, 12) == "layergroup: " && error.empty()) {
            error = std::string(line);
        }
    }
    if (!error.empty()) fail(opt.log + ": the run failed with '" + error + "'; fix that and run it again");
    // startOutputs prints this line before sampling begins, so even the log of a run stopped
    // midway has it. Its absence is therefore reported as a wrong file and not as an unfinished
    // run.
    if (!mapped)
        fail(opt.log + ": no line 'N IP's are mapped to M unique baits.': expected the standard error stream of a "
                       "run of layergroup, saved with 2>FILE");
    // finishChain prints this line after the last sweep but before it writes the clustering. It
    // proves that sampling ended, not that the result files exist; readRun looks for those.
    if (!done) unfinished(opt, opt.log + " has no line 'Main Iterations Are Finished.'");
    // GSL names the type and the seed only when they are set; otherwise its
    // defaults hold: the type mt19937 and the seed 0.
    if (!log.typeSet) log.rngType = gsl_rng_mt19937->name;
    if (!log.seedSet) log.rngSeed = "0";
    return log;
}
