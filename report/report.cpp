// layergroup-report: the command line, the long table best_clustering.tsv and
// the writing of both outputs, which appear together or not at all.
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <sys/stat.h>

#include "report.h"
#include "version.h"

std::string countText(double x)
{
    char buf[40];
    if (std::fabs(x) < 1e15 && x == std::floor(x)) {
        std::snprintf(buf, sizeof buf, "%.0f", x + 0.0);
        return buf;
    }
    for (int p = 1; p <= 17; p++) {
        std::snprintf(buf, sizeof buf, "%.*g", p, x);
        if (std::strtod(buf, nullptr) == x) break;
    }
    return buf;
}

namespace {

const char* const kUsage =
    "usage: layergroup-report [options] COUNTS.tsv\n"
    "\n"
    "Makes report.html and best_clustering.tsv from a finished layergroup run.\n"
    "\n"
    "  COUNTS.tsv      the count table the run was made on\n"
    "  --run DIR       folder of the finished run, with Clusters, LayerGroups, LayerMu,\n"
    "                  LayerSigma2, MCMCparameters and OPTclusters (default: .)\n"
    "  --params FILE   the run's parameter file; its settings go into the summary\n"
    "  --max-preys N   show at most N preys per bait cluster in the heat maps, those\n"
    "                  with the highest total count (default: all; the table keeps all)\n"
    "  --out DIR       folder for the two files, made when missing (default: the run folder)\n"
    "  -h, --help      show this text\n"
    "  --version       show the version\n";

[[noreturn]] void usageError(const std::string& what) { fail(what + " (see layergroup-report --help)"); }

// What the command line asks for besides a report.
enum class Ask { Report, Help, Version };

Options parseArgs(int argc, char** argv, Ask& ask)
{
    Options opt;
    std::vector<std::string> positional;
    ask = Ask::Report;
    for (int a = 1; a < argc; a++) {
        std::string arg = argv[a];
        if (arg == "-h" || arg == "--help" || arg == "--version") {
            ask = arg == "--version" ? Ask::Version : Ask::Help;
            return opt;
        }
        if (arg == "--") {
            for (a++; a < argc; a++) positional.push_back(argv[a]);
            break;
        }
        if (arg.size() < 2 || arg[0] != '-') {
            positional.push_back(arg);
            continue;
        }
        std::string name = arg, value;
        bool inline_ = false;
        size_t eq = arg.find('=');
        if (arg.compare(0, 2, "--") == 0 && eq != std::string::npos) {
            name = arg.substr(0, eq);
            value = arg.substr(eq + 1);
            inline_ = true;
        }
        std::string* into = nullptr;
        if (name == "--run") into = &opt.runDir;
        else if (name == "--params") into = &opt.params;
        else if (name == "--out") into = &opt.outDir;
        else if (name != "--max-preys") usageError("unknown option " + name);
        if (!inline_) {
            if (a + 1 >= argc) usageError("option " + name + " needs a value");
            value = argv[++a];
        }
        if (value.empty()) usageError("option " + name + " needs a value");
        if (into) {
            *into = value;
        } else {
            char* end = nullptr;
            errno = 0;
            long n = std::strtol(value.c_str(), &end, 10);
            if (*end != '\0' || errno == ERANGE || n < 1 || n > INT_MAX)
                usageError("--max-preys expects a whole number of at least 1, found '" + value + "'");
            opt.maxPreys = static_cast<int>(n);
        }
    }
    if (positional.empty()) usageError("the count table is missing");
    if (positional.size() > 1) usageError("expected one count table, found " + std::to_string(positional.size()) + " arguments");
    opt.counts = positional[0];
    if (opt.runDir.empty()) opt.runDir = ".";
    if (opt.outDir.empty()) opt.outDir = opt.runDir;
    return opt;
}

std::string readWhole(const std::string& path, const char* what)
{
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> fp(std::fopen(path.c_str(), "r"), std::fclose);
    if (!fp) fail(std::string("cannot open ") + what + " " + path + ": " + std::strerror(errno));
    return readFile(fp.get(), path);
}

// A field that R's read.delim and pandas read as written: quoted, with its
// quotes doubled, only when it holds a quote.
std::string tsvField(const std::string& s)
{
    if (s.find('"') == std::string::npos) return s;
    std::string out = "\"";
    for (char c : s) out += c == '"' ? std::string("\"\"") : std::string(1, c);
    return out + "\"";
}

void makeDir(const std::string& dir)
{
    struct stat st;
    if (::stat(dir.c_str(), &st) == 0) {
        if (!S_ISDIR(st.st_mode)) fail("cannot write into " + dir + ": it exists and is not a folder");
        return;
    }
    if (::mkdir(dir.c_str(), 0777) != 0) fail("cannot create the folder " + dir + ": " + std::strerror(errno));
}

}  // namespace

std::string bestClusteringTsv(const DATA& data, const Run& run)
{
    int most = 1;
    for (int b = 0; b < data.nbait; b++) most = std::max(most, data.n_b2ip[b]);
    std::string out = "bait\tbait_cluster\tprey\tprey_cluster\tcluster_mean\tcluster_variance";
    for (int r = 1; r <= most; r++) out += "\tcount_" + std::to_string(r);
    out += "\n";
    const std::vector<int>& z = run.states[0].z;
    char buf[96];
    for (int b = 0; b < data.nbait; b++) {
        const int k = z[b] - 1;
        const std::vector<int> self{b};
        for (int i = 0; i < data.nprey; i++) {
            if (!detected(data, self, i)) continue;
            out += tsvField(data.baitName[b]);
            out += "\t" + std::to_string(z[b]) + "\t" + tsvField(data.preyName[i]);
            std::snprintf(buf, sizeof buf, "\t%d\t%.3f\t%.3f", run.group[i][k], run.mu[i][k], run.var[i][k]);
            out += buf;
            for (int r = 0; r < most; r++) {
                out += "\t";
                if (r < data.n_b2ip[b]) out += countText(data.d[data.b2ip[b][r]][i]);
            }
            out += "\n";
        }
    }
    return out;
}

int runReport(int argc, char** argv)
{
    try {
        Ask ask = Ask::Report;
        Options opt = parseArgs(argc, argv, ask);
        if (ask == Ask::Help) {
            std::fputs(kUsage, stdout);
            return 0;
        }
        if (ask == Ask::Version) {
            std::printf("layergroup-report %s\n", LAYERGROUP_VERSION);
            return 0;
        }
        // Everything is read and checked before anything is written.
        DATA data;
        readData(readWhole(opt.counts, "the count table"), opt.counts, data);
        sortBaitIP(data);
        std::unique_ptr<MODEL> settings;
        if (!opt.params.empty()) {
            settings = std::make_unique<MODEL>();
            readHyperParam(readWhole(opt.params, "the parameter file"), opt.params, *settings);
        }
        Run run = readRun(opt, data);
        if (settings) checkSettings(opt, run, *settings);
        const std::string tsv = bestClusteringTsv(data, run);
        const std::string html = reportHtml(opt, data, run, settings.get());

        makeDir(opt.outDir);
        const std::string htmlPath = joinPath(opt.outDir, "report.html");
        const std::string tsvPath = joinPath(opt.outDir, "best_clustering.tsv");
        AtomicFile tsvFile(tsvPath), htmlFile(htmlPath);
        tsvFile.printf("%s", tsv.c_str());
        htmlFile.printf("%s", html.c_str());
        tsvFile.close();
        htmlFile.close();
        tsvFile.commit();
        htmlFile.commit();
        std::printf("layergroup-report: wrote %s and %s\n", htmlPath.c_str(), tsvPath.c_str());
        return 0;
    } catch (const Failure& e) {
        std::fprintf(stderr, "layergroup-report: %s\n", e.what());
        return 1;
    } catch (const std::bad_alloc&) {
        std::fprintf(stderr, "layergroup-report: out of memory\n");
        return 1;
    }
}

int main(int argc, char** argv) { return runReport(argc, argv); }
