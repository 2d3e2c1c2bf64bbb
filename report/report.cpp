// layergroup-report: the command line, and the writing of the outputs, which
// appear together or not at all.
#include <cerrno>
#include <climits>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <dirent.h>
#include <sys/stat.h>

#include "arg_words.h"
#include "checksum.h"
#include "folder_lock.h"
#include "report.h"
#include "table_shape.h"
#include "version.h"

namespace {

const char* const kUsage =
    "usage: layergroup-report [options] COUNTS.tsv\n"
    "\n"
    "Makes report.html, best_clustering.tsv, network_nodes.tsv and network_edges.tsv\n"
    "from a finished run of layergroup or folder of layergroup-chains.\n"
    "\n"
    "  COUNTS.tsv      the count table the run was made on\n"
    "  --run DIR       folder of the finished run, with Clusters, LayerGroups, LayerMu,\n"
    "                  LayerSigma2, MCMCparameters and OPTclusters (default: .)\n"
    "  --params FILE   the run's parameter file; its settings go into the summary (a\n"
    "                  folder of layergroup-chains keeps a copy, read without it)\n"
    "  --log FILE      the run's standard error stream, saved (2>FILE): the methods\n"
    "                  note takes the generator type and seed from it\n"
    "  --max-preys N   show N preys per bait cluster in the heat maps (default 25, or\n"
    "                  100,000 / IPs when that is fewer, but at least 20; 'all' shows\n"
    "                  every one): those of highest P(enriched) in a folder of\n"
    "                  layergroup-chains, else those most specific to the cluster; the\n"
    "                  tables keep all\n"
    "  --min-p P       network_edges.tsv of a folder of layergroup-chains holds the pairs\n"
    "                  of P(enriched) at least P (default 0.9; 0 writes every pair of\n"
    "                  pairs.tsv)\n"
    "  --self-loops    the network tables keep a bait's edge to itself as a prey\n"
    "  --out DIR       folder for the outputs, made when missing (default: the run folder)\n"
    "  -h, --help      show this text\n"
    "  --version       show the version\n";

// The Failure ends up in runReport, which prints it and returns 1.
[[noreturn]] void usageError(const std::string& what) { fail(what + " (see layergroup-report --help)"); }

// What the command line asks for besides a report.
enum class Ask { Report, Help, Version };

// Words are taken from left to right. Help or version returns at once, before the count table is
// asked for, but a wrong option to the left of it still fails first.
Options parseArgs(int argc, char** argv, Ask& ask)
{
    Options opt;
    std::vector<std::string> positional;
    ask = Ask::Report;
    ArgWords words(argc, argv);
    ArgWord w;
    while (words.next(w)) {
        if (w.kind == ArgWord::Kind::Help || w.kind == ArgWord::Kind::Version) {
            ask = w.kind == ArgWord::Kind::Version ? Ask::Version : Ask::Help;
            return opt;
        }
        if (w.kind == ArgWord::Kind::Positional) {
            positional.push_back(w.value);
            continue;
        }
        // Takes no value: "--self-loops" with one attached does not match here and ends as an
        // unknown option below.
        if (w.name == "--self-loops" && !w.inlined) {
            opt.selfLoops = true;
            continue;
        }
        const std::string& name = w.name;
        // Points at the text option to fill. It stays null for --max-preys and --min-p, whose
        // values are parsed further down.
        std::string* into = nullptr;
        if (name == "--run") into = &opt.runDir;
        else if (name == "--params") into = &opt.params;
        else if (name == "--out") into = &opt.outDir;
        else if (name == "--log") into = &opt.log;
        else if (name != "--max-preys" && name != "--min-p") usageError("unknown option " + name);
        // A value attached to the option is there already; otherwise the next word is taken. This
        // comes after the name check, so an unknown option is reported as such and not as one
        // without a value.
        if (!w.inlined && !words.takeValue(w)) usageError("option " + name + " needs a value");
        const std::string& value = w.value;
        if (value.empty()) usageError("option " + name + " needs a value");
        if (into) {
            *into = value;
        } else if (name == "--min-p") {
            char* end = nullptr;
            // The value is not empty here, so *end alone shows whether the whole of it was a
            // number. The negated range test refuses NaN as well.
            const double p = std::strtod(value.c_str(), &end);
            if (*end != '\0' || !(p >= 0 && p <= 1))
                usageError("--min-p expects a number from 0 to 1, found '" + value + "'");
            opt.minP = p;
        } else if (value == "all") {
            // Stands for no limit. A typed number cannot collide with it, as those below 1 are
            // refused.
            opt.maxPreys = -1;
        } else {
            char* end = nullptr;
            // strtol reports overflow through errno and does not clear it on success, so an older
            // ERANGE would otherwise be taken for this value's. The test against INT_MAX guards
            // the cast where long is wider than int.
            errno = 0;
            long n = std::strtol(value.c_str(), &end, 10);
            if (*end != '\0' || errno == ERANGE || n < 1 || n > INT_MAX)
                usageError("--max-preys expects a whole number of at least 1 or 'all', found '" + value + "'");
            opt.maxPreys = static_cast<int>(n);
        }
    }
    if (positional.empty()) usageError("the count table is missing");
    if (positional.size() > 1) usageError("expected one count table, found " + std::to_string(positional.size()) + " arguments");
    opt.counts = positional[0];
    if (opt.runDir.empty()) opt.runDir = ".";
    // Comes after the run folder has its final value, since that is what the outputs default to.
    if (opt.outDir.empty()) opt.outDir = opt.runDir;
    return opt;
}

std::string readWhole(const std::string& path, const char* what)
{
    return readPath(path, std::string("cannot open ") + what + " ");
}

// Makes the last folder of the path alone; a missing parent is an error. stat follows links, so a
// link to a folder is accepted.
void makeDir(const std::string& dir)
{
    struct stat st;
    if (::stat(dir.c_str(), &st) == 0) {
        if (!S_ISDIR(st.st_mode)) fail("cannot write into " + dir + ": it exists and is not a folder");
        return;
    }
    if (::mkdir(dir.c_str(), 0777) != 0) fail("cannot create the folder " + dir + ": " + std::strerror(errno));
}

// Whether two paths name one existing folder.
bool sameFolder(const std::string& a, const std::string& b)
{
    struct stat x, y;
    // Compares device and inode, not the text, so "." and the full path of the same folder are
    // equal. A folder that does not exist yet equals none, as for an --out still to be made.
    return ::stat(a.c_str(), &x) == 0 && ::stat(b.c_str(), &y) == 0 && x.st_dev == y.st_dev && x.st_ino == y.st_ino;
}

// Removes the temporary files of outputs named `names` that a killed report left in dir.
void removeOwnLeftovers(const std::string& dir, const std::vector<std::pair<std::string, std::string>>& names)
{
    // A folder that cannot be listed is left as it is: the cleaning is a courtesy, and the writing
    // that follows reports its own errors.
    DIR* d = ::opendir(dir.c_str());
    if (!d) return;
    // Collected first and removed after closedir, so the folder does not change while it is being
    // listed.
    std::vector<std::string> gone;
    while (const dirent* e = ::readdir(d)) {
        const std::string entry = e->d_name;
        // Matches by prefix, whatever follows it: for report.html that is a name starting with
        // ".report.html.tmp". A report still at work would lose its files to this, which is why
        // writeOutputs calls it under the folder's lock.
        for (const auto& n : names)
            if (entry.rfind("." + n.first + ".tmp", 0) == 0) gone.push_back(entry);
    }
    ::closedir(d);
    for (const std::string& entry : gone) ::unlink(joinPath(dir, entry).c_str());
}

// Writes every file under a temporary name first, and renames them into
// place only when all are complete. The output folder is written by one
// command at a time (held already when it is the run folder).
void writeOutputs(const Options& opt, const std::vector<std::pair<std::string, std::string>>& files, bool held)
{
    // Comes before the lock, which is taken on this folder and so needs it to exist.
    makeDir(opt.outDir);
    FolderLock lock;
    // When the outputs go into the run folder, runReport already holds it exclusively and no
    // second lock is taken. The lock taken here lasts until the function returns.
    if (!held) lock = FolderLock(opt.outDir, FolderLock::Mode::Exclusive);
    removeOwnLeftovers(opt.outDir, files);
    std::vector<std::unique_ptr<AtomicFile>> out;
    try {
        for (const auto& f : files) {
            out.push_back(std::make_unique<AtomicFile>(joinPath(opt.outDir, f.first)));
            out.back()->write(f.second);
        }
        // Closes the whole set before the first commit, because a full disk may show only when a
        // file is closed. Until then no output in place has been touched, as the message below
        // promises.
        for (auto& f : out) f->close();
    } catch (const Failure& e) {
        fail(std::string(e.what()) + "; no output was replaced: free space (or raise the file-size limit, ulimit -f), "
                                     "then run the report again");
    }
    // Stands outside the try block: once the first file is in place, "no output was replaced"
    // would no longer be true.
    for (auto& f : out) f->commit();
    std::string names;
    for (size_t i = 0; i < files.size(); i++)
        names += (i == 0 ? "" : i + 1 == files.size() ? " and " : ", ") + files[i].first;
    std::printf("layergroup-report: wrote %s in %s\n", names.c_str(), opt.outDir.c_str());
}

}  // namespace

// Turns every outcome into an exit status: 0 for a report, help or version, 1 for a Failure or
// lack of memory, with its message on standard error.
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
        // These bytes are kept for the whole run: the same text is parsed, compared with the run,
        // read again for the raw counts and hashed for the methods note, so a change of the file
        // meanwhile cannot mix two tables.
        const std::string tableText = readWhole(opt.counts, "the count table");
        // An empty answer means that the text passes as a count table; otherwise it is the reason
        // for refusing it.
        if (const std::string why = notACountTable(tableText, opt.counts); !why.empty()) fail(why);
        refuseFormulaNames(tableText, opt.counts);
        readData(tableText, opt.counts, data);
        sortBaitIP(data);
        // Takes the first nbait names, not the whole container, as nbait says how many are in use.
        const std::vector<std::string> baits(data.baitName.begin(), data.baitName.begin() + data.nbait);
        for (const std::string& w : countTableWarnings(baits, data.preyName, opt.counts)) warn(w);
        // Null means that the settings are not known. The functions below get the raw pointer, so
        // this object has to live until the outputs are made.
        std::unique_ptr<MODEL> settings;
        std::string paramsText;
        if (!opt.params.empty()) {
            paramsText = readWhole(opt.params, "the parameter file");
            Settings read;
            readHyperParam(paramsText, opt.params, read);
            settings = std::make_unique<MODEL>(read);
        }
        std::unique_ptr<RunLog> log;
        if (!opt.log.empty()) log = std::make_unique<RunLog>(readRunLog(opt, data));
        // No command writes the run folder while it is read; when the outputs
        // go there too, the report is its one writer.
        const bool writesThere = sameFolder(opt.runDir, opt.outDir);
        // Held until the try block is left, so that the record and the files it vouches for are
        // read from one unchanged state of the folder.
        const FolderLock runLock(opt.runDir, writesThere ? FolderLock::Mode::Exclusive : FolderLock::Mode::Shared);
        // Has to come before the first readRunFile, which checks against opt.record and would let
        // files through unchecked while that is empty.
        opt.record = readRunRecord(opt);
        checkSameTable(opt, data, tableText);
        std::string paramsSource;
        // Compared when both sides are known: a file given with --params and a digest in the
        // record. A run without a record goes on to checkSettings alone.
        if (settings && !opt.record.settingsSha.empty() && sha256Hex(paramsText) != opt.record.settingsSha)
            fail("the run in " + opt.runDir + " was made with another parameter file than " + opt.params + ": " +
                 opt.record.path + " names it by SHA-256 " + opt.record.settingsSha + ", " + opt.params + " has " +
                 sha256Hex(paramsText) + "; give the run's own (or leave --params out: the folder keeps a copy)");
        // Without --params, the copy a folder of layergroup-chains keeps, as its record vouches for it.
        const std::string copy = "run-parameters.txt";
        // Asks the record, not the folder, for the copy. As the record names it, readRunFile is
        // sure to compare its digest; a copy the record does not name is not used.
        if (!settings && opt.record.sha.count(copy)) {
            paramsText = readRunFile(opt, copy, "");
            Settings read;
            std::string warnings;
            // Given a string of its own, which nothing below reads: the user did not pass this
            // file, so remarks on it are not shown.
            Log quiet(&warnings);
            readHyperParam(paramsText, joinPath(opt.runDir, copy), read, quiet);
            settings = std::make_unique<MODEL>(read);
            // Set before plainRunMethods takes opt.params over, so the methods note names the file
            // the settings really came from.
            opt.params = joinPath(opt.runDir, copy);
            paramsSource = "the copy of the parameter file the chains ran with, kept in the run folder";
        }
        Run run = readRun(opt, data, settings.get());
        if (settings) checkSettings(opt, run, *settings);
        run.raw = rawCounts(tableText, data);
        // methods keeps the pointer from settings.get(), so settings must not be replaced after
        // this line.
        Methods methods = plainRunMethods(opt, tableText, paramsText, data, run, settings.get(), log.get());
        methods.paramsSource = paramsSource;
        const bool chainsFolder = isChainsFolder(opt.runDir);
        std::unique_ptr<ChainsFolder> chains;
        std::unique_ptr<Posterior> post;
        if (chainsFolder) {
            chains = std::make_unique<ChainsFolder>(readChainsFolder(opt, data));
            // Needs the consensus clusters read just before, against which it checks the rows of
            // pairs.tsv and complexes.tsv.
            post = std::make_unique<Posterior>(readPosterior(opt, data, *chains));
        }
        // A chain folder (its record, no pooling) and a chains folder say when and how their chains ran.
        if (chainsFolder || !opt.record.path.empty()) chainsMethods(opt, chains.get(), methods);
        // The outputs are built in memory as arguments to writeOutputs, so an error while making
        // one of them leaves the output folder untouched. For a plain run chains and post are
        // null, and the same functions serve both cases.
        std::vector<std::pair<std::string, std::string>> files = {
            {"report.html", reportHtml(opt, data, run, settings.get(), methods, chains.get(), post.get())},
            {"best_clustering.tsv", bestClusteringTsv(data, run)},
            {"network_nodes.tsv", networkNodesTsv(data, run, chains.get(), post.get())},
            {"network_edges.tsv", networkEdgesTsv(data, run, opt, chains.get(), post.get())}};
        // Added for a chains folder alone, as its edges are made from chains, which is null
        // otherwise.
        if (chainsFolder) files.push_back({"network_bait_edges.tsv", baitEdgesTsv(*chains, data)});
        // Passing writesThere as held keeps writeOutputs from asking for a second lock on a folder
        // this function has locked.
        writeOutputs(opt, files, writesThere);
        return 0;
    } catch (const Failure& e) {
        std::fprintf(stderr, "layergroup-report: %s\n", e.what());
        return 1;
    } catch (const std::bad_alloc&) {
        std::fprintf(stderr, "layergroup-report: out of memory\n");
        return 1;
    }
}

int main(int argc, char** argv)
{
    // Beyond the file-size limit a write fails (and says so) instead of killing the process.
    std::signal(SIGXFSZ, SIG_IGN);
    return runReport(argc, argv);
}
