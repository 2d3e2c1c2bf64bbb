// The output folder of layergroup-chains; see outdir.h.
#include "outdir.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include "chains.h"
#include "pair_sums.h"
#include "record.h"
#include "resume.h"

namespace fs = std::filesystem;

const char* const kPoolRecordName = "pool-record";

namespace {

const char* const kCommitName = ".pool-commit";   // a pooling decided, its files being moved into place
const char* const kStagePrefix = ".pool-";        // a pooling being written (.pool-XXXXXX)
const char* const kAsideName = ".replaced";        // what --force put aside, for a whole run
const char* const kAsideChainPrefix = ".replaced-chain-";  // the same for --only K
const char* const kMoving = ".replacing";          // the prefix of either while entries move into it

// The folder --force puts the earlier run aside in (only: the chain of --only,
// or 0), under the name it has while entries move into it when `moving`.
std::string asideOf(const std::string& dir, int only, bool moving)
{
    const std::string name = moving ? kMoving : kAsideName;
    return joinPath(dir, only ? name + "-chain-" + std::to_string(only) : name);
}

// What lstat says of a path: 0 nothing there, else its mode.
mode_t kindOf(const std::string& path)
{
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 ? st.st_mode : 0;
}

bool isFolder(const std::string& path) { return S_ISDIR(kindOf(path)); }

// The entries of a folder, "." and ".." left out; empty when it cannot be read.
std::vector<std::string> entriesOf(const std::string& dir)
{
    std::vector<std::string> out;
    DIR* d = ::opendir(dir.c_str());
    if (!d) return out;
    while (const dirent* e = ::readdir(d)) {
        const std::string name = e->d_name;
        if (name != "." && name != "..") out.push_back(name);
    }
    ::closedir(d);
    std::sort(out.begin(), out.end());
    return out;
}

// The number of a chain folder's name ("chain-12"), or 0.
int chainNumber(const std::string& name)
{
    if (name.rfind("chain-", 0) != 0 || name.size() == 6 || name.size() > 15 || name[6] == '0') return 0;
    if (name.find_first_not_of("0123456789", 6) != std::string::npos) return 0;
    return std::stoi(name.substr(6));
}

// The sweep a checkpoint stands at, as its header says; -1 when it cannot be read.
int checkpointSweep(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::string head(4096, '\0');
    in.read(&head[0], static_cast<std::streamsize>(head.size()));
    head.resize(static_cast<size_t>(in.gcount()));
    const size_t at = head.find("\nsweep ");
    return at == std::string::npos ? -1 : std::atoi(head.c_str() + at + 7);
}

// "chain K: ..." when the chain folder holds a record or a checkpoint, else "".
std::string chainHolds(const std::string& cdir, int k)
{
    const std::string who = "chain " + std::to_string(k) + ": ";
    if (kindOf(joinPath(cdir, kRecordName))) return who + "finished (its record is written)";
    if (kindOf(joinPath(cdir, kCheckpointName))) {
        const int sweep = checkpointSweep(joinPath(cdir, kCheckpointName));
        return who + (sweep >= 0 ? "stopped after sweep " + std::to_string(sweep) : std::string("stopped")) +
               " (its checkpoint is written)";
    }
    return "";
}

// Whether the chains of dir (chain `only` alone, when not 0) have something
// to go on from: a chain's record or checkpoint.
bool hasProgress(const std::string& dir, int only)
{
    if (only) return !chainHolds(chainDir(dir, only), only).empty();
    for (const std::string& name : entriesOf(dir))
        if (const int k = chainNumber(name))
            if (isFolder(joinPath(dir, name)) && !chainHolds(joinPath(dir, name), k).empty()) return true;
    return false;
}

void removeAll(const std::string& path)
{
    std::error_code ec;
    fs::remove_all(path, ec);
    if (ec) fail("cannot remove " + path + ": " + ec.message());
}

void moveTo(const std::string& from, const std::string& to)
{
    if (std::rename(from.c_str(), to.c_str()) != 0)
        fail("cannot move " + from + " to " + to + ": " + std::strerror(errno));
}

// Puts the entries of `aside` back into dir, each replacing what is there.
void putBack(const std::string& dir, const std::string& aside)
{
    for (const std::string& name : entriesOf(aside)) {
        if (kindOf(joinPath(dir, name))) removeAll(joinPath(dir, name));
        moveTo(joinPath(aside, name), joinPath(dir, name));
    }
    removeAll(aside);
}

// What --force put aside into `aside` goes when the new run has something to
// go on from, and comes back when it has not; true when it came back.
bool settleAside(const std::string& dir, const std::string& aside, int only)
{
    const mode_t kind = kindOf(aside);
    if (!kind) return false;
    if (!S_ISDIR(kind) || hasProgress(dir, only)) {
        removeAll(aside);
        return false;
    }
    putBack(dir, aside);
    return true;
}

// The moves of a decided pooling that have not been made.
void finishCommit(const std::string& dir)
{
    const std::string commit = joinPath(dir, kCommitName);
    const std::string record = joinPath(commit, kPoolRecordName);
    // The old pool-record goes first: while files move, no record vouches for a mix.
    if (kindOf(record) && std::remove(joinPath(dir, kPoolRecordName).c_str()) != 0 && errno != ENOENT)
        fail("cannot replace " + joinPath(dir, kPoolRecordName) + ": " + std::strerror(errno));
    // A file of the old pooling that the new one has not (pair_sums, which
    // a pooling of --lean chains leaves out) goes too, before any moves.
    if (kindOf(record)) {
        const std::string names = readPath(record, "cannot read ");
        for (const std::string& name : pooledFiles())
            if (name != kRunCommandName && names.find("\n" + name + "\t") == std::string::npos &&
                std::remove(joinPath(dir, name).c_str()) != 0 && errno != ENOENT)
                fail("cannot remove " + joinPath(dir, name) + ": " + std::strerror(errno));
    }
    unlinkLinkedResultFolder(dir);
    const std::string opt = joinPath(dir, "OPTclusters");
    if (::mkdir(opt.c_str(), 0777) != 0 && errno != EEXIST)
        fail("cannot create the folder " + opt + ": " + std::strerror(errno));
    for (const std::string& name : pooledFiles()) {
        if (!kindOf(joinPath(commit, name))) continue;
        killPoint("pool-move");
        if (std::rename(joinPath(commit, name).c_str(), joinPath(dir, name).c_str()) != 0)
            fail("cannot replace " + joinPath(dir, name) + ": " + std::strerror(errno));
    }
    if (kindOf(record)) {
        killPoint("pool-move");
        if (std::rename(record.c_str(), joinPath(dir, kPoolRecordName).c_str()) != 0)
            fail("cannot replace " + joinPath(dir, kPoolRecordName) + ": " + std::strerror(errno));
    }
    removeAll(commit);
}

}  // namespace

void prepareOut(const std::string& dir)
{
    if (::mkdir(dir.c_str(), 0777) != 0 && errno != EEXIST) fail("cannot create the folder " + dir + ": " + std::strerror(errno));
    struct stat st;
    if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) fail("cannot write into " + dir + ": it is not a folder");
    if (::access(dir.c_str(), W_OK | X_OK) != 0) fail("cannot write into " + dir + ": " + std::strerror(errno));
}

void makeChainDir(const std::string& cdir)
{
    if (::mkdir(cdir.c_str(), 0777) == 0) return;
    const int err = errno;
    const mode_t kind = kindOf(cdir);
    if (err == EEXIST && S_ISDIR(kind)) return;
    if (err == EEXIST && S_ISLNK(kind))
        fail("cannot write into " + cdir + ": it is a symbolic link, and a chain folder is written only in place: "
             "replace the link by the folder it points to (or remove it)");
    fail("cannot create the folder " + cdir + ": " + std::strerror(err == EEXIST ? ENOTDIR : err));
}

void unlinkLinkedResultFolder(const std::string& dir)
{
    const std::string opt = joinPath(dir, "OPTclusters");
    if (S_ISLNK(kindOf(opt)) && ::unlink(opt.c_str()) != 0)
        fail("cannot replace the link " + opt + ": " + std::strerror(errno));
}

const std::vector<std::string>& pooledFiles()
{
    static const std::vector<std::string> names = [] {
        std::vector<std::string> v{"MCMCparameters", "bait_lists", "chains.tsv", "cocluster.tsv", "consensus.tsv",
                                   "convergence.tsv", kPairSumsName, "pairs.tsv", "complexes.tsv",
                                   kRunParametersName, kRunCommandName};
        for (const std::string& name : resultPaths()) v.push_back(name);
        return v;
    }();
    return names;
}

EarlierRun earlierRun(const std::string& dir, int only)
{
    EarlierRun e;
    std::map<int, std::string> chains;
    if (only) {
        if (kindOf(chainDir(dir, only))) chains[only] = "chain-" + std::to_string(only);
    } else {
        for (const std::string& name : entriesOf(dir))
            if (const int k = chainNumber(name)) chains[k] = name;
    }
    for (const auto& [k, name] : chains) {
        e.names.push_back(name);
        if (!isFolder(joinPath(dir, name))) continue;
        const std::string holds = chainHolds(joinPath(dir, name), k);
        if (!holds.empty()) e.chains.push_back(holds);
    }
    if (only) return e;
    std::vector<std::string> top{kPoolRecordName, "OPTclusters"};
    for (const std::string& name : pooledFiles())
        if (name.find('/') == std::string::npos) top.push_back(name);
    std::sort(top.begin(), top.end());
    for (const std::string& name : top)
        if (kindOf(joinPath(dir, name))) {
            e.pooled.push_back(name);
            e.names.push_back(name);
        }
    return e;
}

void refuseToReplace(const std::string& dir, const EarlierRun& earlier, int only)
{
    std::string what = only ? chainDir(dir, only) + " holds chain " + std::to_string(only) + " of an earlier run"
                            : dir + " holds an earlier run";
    what += ", which this command would replace; nothing was changed:";
    for (const std::string& c : earlier.chains) what += "\n  " + c;
    if (!earlier.pooled.empty()) {
        what += "\n  pooled results:";
        for (size_t i = 0; i < earlier.pooled.size(); i++) what += (i ? ", " : " ") + earlier.pooled[i];
    }
    const std::string aside = asideOf(dir, only, false);
    what += std::string("\nto go on with ") + (only ? "this chain" : "these chains") +
            ", give the same command with --resume; to start over, give it with --force: the earlier " +
            (only ? "chain is" : "run is") + " put aside in " + aside +
            " and removed once the new run has written its first checkpoint (or a chain has finished)";
    fail(what);
}

Replacement::Replacement(const std::string& dir, const EarlierRun& earlier, int only)
    : dir_(dir),
      aside_(asideOf(dir, only, false)),
      names_(earlier.names), only_(only)
{
    if (names_.empty()) {
        done_ = true;
        return;
    }
    // The entries move into a folder of another name, which takes its own
    // once all are there: a kill before that leaves a folder that the next
    // command empties back into dir, whatever chains dir holds.
    const std::string moving = asideOf(dir_, only_, true);
    if (::mkdir(moving.c_str(), 0777) != 0) fail("cannot create the folder " + moving + ": " + std::strerror(errno));
    for (size_t i = 0; i < names_.size(); i++) {
        killPoint("force-move");
        if (std::rename(joinPath(dir_, names_[i]).c_str(), joinPath(moving, names_[i]).c_str()) == 0) continue;
        const std::string why = std::strerror(errno);
        putBack(dir_, moving);
        done_ = true;
        fail("cannot put " + joinPath(dir_, names_[i]) + " aside into " + moving + ": " + why + "; nothing was changed");
    }
    moveTo(moving, aside_);
}

Replacement::~Replacement()
{
    try {
        finish();
    } catch (const Failure&) {
        // the next command on the folder settles it (recoverOut, recoverChain)
    }
}

void Replacement::settled()
{
    std::lock_guard<std::mutex> lock(mu_);
    if (done_) return;
    // A removal that fails is left to the next command on the folder.
    std::error_code ec;
    fs::remove_all(aside_, ec);
    done_ = true;
}

bool Replacement::finish()
{
    std::lock_guard<std::mutex> lock(mu_);
    if (done_) return false;
    done_ = true;
    return settleAside(dir_, aside_, only_);
}

void recoverOut(const std::string& dir)
{
    if (kindOf(joinPath(dir, kCommitName))) {
        if (isFolder(joinPath(dir, kCommitName))) finishCommit(dir);
        else removeAll(joinPath(dir, kCommitName));
    }
    for (const std::string& name : entriesOf(dir))
        if (name.rfind(kStagePrefix, 0) == 0 && name != kCommitName) removeAll(joinPath(dir, name));
    removeLeftovers(dir);
    for (const std::string& name : entriesOf(dir))
        if (name.rfind(kMoving, 0) == 0 && isFolder(joinPath(dir, name))) putBack(dir, joinPath(dir, name));
    settleAside(dir, asideOf(dir, 0, false), 0);
    for (const std::string& name : entriesOf(dir))
        if (name.rfind(kAsideChainPrefix, 0) == 0)
            if (const int k = chainNumber("chain-" + name.substr(std::strlen(kAsideChainPrefix))))
                settleAside(dir, joinPath(dir, name), k);
}

void recoverChain(const std::string& dir, int k)
{
    if (isFolder(asideOf(dir, k, true))) putBack(dir, asideOf(dir, k, true));
    settleAside(dir, asideOf(dir, k, false), k);
}

void commitPooling(const std::string& dir, const std::string& stage)
{
    killPoint("pool-commit");
    if (std::rename(stage.c_str(), joinPath(dir, kCommitName).c_str()) != 0)
        fail("cannot put the pooled files in place (" + stage + "): " + std::strerror(errno));
    finishCommit(dir);
}

void killPoint(const char* point)
{
    static const std::string want = [] {
        const char* v = std::getenv("LAYERGROUP_TEST_KILL_AT");
        return std::string(v ? v : "");
    }();
    if (want.empty()) return;
    static std::mutex mu;
    static std::map<std::string, int> passes;
    std::lock_guard<std::mutex> lock(mu);
    const int n = ++passes[point];
    if (want == std::string(point) + ":" + std::to_string(n)) std::raise(SIGKILL);
}
