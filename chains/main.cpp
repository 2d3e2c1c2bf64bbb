// layergroup-chains: the command line.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>

#include <malloc.h>

#include <sched.h>
#include <unistd.h>

#include <gsl/gsl_errno.h>

#include "chains.h"
#include "folder_lock.h"
#include "outdir.h"
#include "pool.h"
#include "resume.h"
#include "tempering.h"
#include "version.h"

namespace {

// Seconds between the checkpoints of a chain, unless --checkpoint says otherwise.
constexpr double kDefaultCheckpointSeconds = 300;
// A longer interval than a year is surely a slip.
constexpr double kMaxCheckpointSeconds = 366.0 * 24 * 3600;
// Rungs of a tempered chain unless --rungs says otherwise: about twice the
// communication barrier of the real tables measured (docs/sampler-tempering.md).
constexpr int kDefaultRungs = 16;

// The signal (SIGINT or SIGTERM) that asked the chains to stop; 0 while none did.
std::atomic<int> gStop{0};
// An atomic that falls back on a lock could deadlock if the signal came while the interrupted
// thread held that lock, so the build stops on a platform where atomic<int> needs one.
static_assert(std::atomic<int>::is_always_lock_free, "the stop flag is set in a signal handler");

// Storing is all that is done here, because few calls are allowed in a signal handler. The running
// chains get the flag through ChainControl::stop, and run() reads it again once they have
// returned. The number itself is kept, not just a yes, because reportStop names the signal and
// builds the exit status from it.
extern "C" void onStopSignal(int sig) { gStop.store(sig); }

// The first SIGINT or SIGTERM asks the chains to stop after their sweep; a
// second one ends the process at once (its checkpoints stay good).
void catchStopSignals()
{
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = onStopSignal;
    // The default action comes back as the handler is entered, so the same signal sent again kills
    // the process. SA_RESTART is not set, so a blocking system call that the signal interrupts may
    // return early with EINTR.
    sa.sa_flags = SA_RESETHAND;
    // No further signal is held back while the handler runs; a single atomic store needs no such
    // protection.
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
}

// The text below is one literal and cannot take in the constants. The other defaults it states (8
// chains, seed 1, 300 seconds) have no such check: change them here and in Args or
// kDefaultCheckpointSeconds together.
static_assert(kDefaultRungs == 16 && kMaxRungs == 256, "the --rungs line of kUsage names both");
const char* const kUsage =
    "usage: layergroup-chains [--chains N] [--seed S] [--jobs J] [--threads T] [--out DIR] [--checkpoint SECONDS]\n"
    "                         [--resume | --force] [--mixing | --tempering [--rungs R]] [--lean] COUNTS.tsv PARAMS.txt\n"
    "       layergroup-chains --only K [--seed S] [--jobs J] [--out DIR] [--checkpoint SECONDS]\n"
    "                         [--resume | --force] [--mixing | --tempering [--rungs R]] [--lean] COUNTS.tsv PARAMS.txt\n"
    "       layergroup-chains --pool [--out DIR] COUNTS.tsv PARAMS.txt\n"
    "\n"
    "Runs N chains of layergroup on one table side by side, pools them and says how far they agree.\n"
    "Chain k uses seed S + k - 1 and the generator GSL_RNG_TYPE names (GSL_RNG_SEED is not read), and\n"
    "writes into DIR/chain-k/ exactly what 'GSL_RNG_SEED=S+k-1 layergroup COUNTS.tsv PARAMS.txt'\n"
    "writes (unless --lean), its messages in DIR/chain-k/log, its bait clusters per sampling sweep in\n"
    "baits.tsv.\n"
    "The pooled results go into DIR: the ten best states of all chains as the files of one run,\n"
    "chains.tsv, cocluster.tsv, consensus.tsv and convergence.tsv.\n"
    "\n"
    "  --chains N   number of chains (default 8)\n"
    "  --seed S     seed of chain 1 (default 1; seeds up to 4294967295)\n"
    "  --jobs J     cores the run may use in all (default: the processors it may run on): the\n"
    "               chains first (J at once), then their rungs with --tempering, then the cores\n"
    "               left to the sums within each chain's sweep (8 at most), on tables of\n"
    "               6,000,000 counts (preys x IPs) or more, where they save more wall time than\n"
    "               they cost; no result changes. Running several commands at once (--only\n"
    "               under GNU parallel), give each its share\n"
    "  --threads T  kept for this release only, then gone (--jobs now shares the cores): T\n"
    "               threads for the sums of each chain's sweep whatever --jobs leaves, none on\n"
    "               tables of fewer than 96,000 counts, then one for every 24,000 counts\n"
    "  --out DIR    folder of the chains and the pooled results (default: chains)\n"
    "  --only K     run chain K alone into DIR/chain-K/ and do not pool (for job arrays)\n"
    "  --pool       pool the chain folders already in DIR (chain-1, chain-2, ...)\n"
    "  --mixing     another sampler: the first sweeps move only the prey clusters (warm start), and\n"
    "               most later sweeps add a move of bait clusters (split-merge, an exchange that\n"
    "               merges two and splits a third, or bait moves with the rows summed out), and each\n"
    "               adds moves of the prey level with the prey weights summed out (label swaps,\n"
    "               prey relabels, a draw of every prey assignment, splits and merges of prey\n"
    "               clusters) and a draw of every used Gaussian from its conditional; the chain\n"
    "               folders then differ from layergroup's runs, and each log ends with the moves'\n"
    "               acceptance; resume such chains with --mixing again (the checkpoints say which\n"
    "               sampler ran)\n"
    "  --tempering  parallel tempering of the --mixing moves, for tables where --mixing chains still\n"
    "               end in groupings of their own: each chain runs R rungs, from the model (the\n"
    "               chain's files) to one where the bait clusters move about as their prior has\n"
    "               them, each sweep followed by swaps of neighbouring rungs' states; the ladder is\n"
    "               tuned during the burn-in. A trial so far: a chain costs about 4.5 R --mixing\n"
    "               chains of CPU, and on the real screens measured more --mixing chains given that\n"
    "               CPU found better states (see the README). The rungs run side by side on the\n"
    "               cores of --jobs. Each log ends with the swaps' acceptance, the round trips and\n"
    "               the communication barrier Lambda (give at least 2 Lambda rungs; a pair that\n"
    "               never swaps is a wall that more rungs may not bridge). Resume such chains with\n"
    "               the same --tempering --rungs R\n"
    "  --rungs R    rungs of each tempered chain (default 16, 1 to 256)\n"
    "  --lean       the result files (Clusters, LayerGroups, LayerMu, LayerSigma2, OPTclusters/,\n"
    "               bait_lists) are written once, pooled, into DIR: each chain folder keeps only what\n"
    "               pooling, --resume and the report need (record with its best states, trace,\n"
    "               baits.tsv, per-pair sums, log), for tables where every chain's copy would take as\n"
    "               much room as a run. The pooled files are those of chains without it, but for the\n"
    "               pooled pair_sums, left to the chains. With --resume it decides what the chains\n"
    "               that finish then write\n"
    "  --checkpoint SECONDS\n"
    "               write each chain's whole state into DIR/chain-k/checkpoint every SECONDS\n"
    "               seconds (default 300; 0: never, except when stopped by SIGINT or SIGTERM)\n"
    "  --resume     go on with the chains in DIR from their checkpoints, leave finished chains\n"
    "               alone, start the others; give the table, settings and options of the first run\n"
    "  --force      start over in a DIR that holds chains or pooled results of an earlier run\n"
    "               (refused without --resume or --force): the earlier run is put aside and\n"
    "               removed once the new run has written its first checkpoint\n"
    "  -h, --help   show this text\n"
    "  --version    show the version\n"
    "\n"
    "The chains agree when the rank-normalised split R-hat of the log posterior and of the number\n"
    "of bait clusters is at most 1.01 and every chain's best state groups the baits alike.\n"
    "\n"
    "On SIGINT (Ctrl-C) or SIGTERM every running chain finishes its sweep, writes its checkpoint and\n"
    "stops; the command says how to resume and exits with status 130 or 143. A resumed chain's files\n"
    "are byte for byte those of a chain never stopped. One command at a time works in DIR (and one\n"
    "in each chain folder, for --only); another is refused, naming the process that holds it.\n";

// The command line.
struct Args {
    // Read only without --only, which sets both ends of the chain range itself.
    int chains = 8;                         // --chains
    unsigned long long seed = 1;            // --seed
    // parseArgs refuses a 0 typed by the user, so 0 can stand for "not given"; the same holds for
    // threads and only.
    int jobs = 0;                           // --jobs; 0 the processors the process may run on
    int threads = 0;                        // --threads; 0 when not given
    std::string out = "chains";             // --out
    int only = 0;                           // --only; 0 when not given
    bool pool = false;                      // --pool
    // In seconds, fractions allowed; 0 is a valid value and not a sign that the option is missing.
    double checkpoint = kDefaultCheckpointSeconds;  // --checkpoint
    bool resume = false;                    // --resume
    bool force = false;                     // --force
    bool mixing = false;                    // --mixing
    bool tempering = false;                 // --tempering
    bool lean = false;                      // --lean
    // Takes effect only with tempering, where it becomes part of the sampler's name.
    int rungs = kDefaultRungs;              // --rungs
    bool help = false;                      // --help
    bool version = false;                   // --version
    // In the order typed. run() indexes 0 and 1 without a check, relying on parseArgs having
    // refused any other count.
    std::vector<std::string> files;         // COUNTS.tsv PARAMS.txt
};

// A whole number from lo up, or false.
bool wholeNumber(const std::string& s, unsigned long long lo, unsigned long long& v)
{
    // strtoull alone would skip leading blanks and accept a sign, turning "-1" into the largest
    // unsigned value. Letting only digits through rules that out; v is left untouched when this
    // test fails.
    if (s.empty() || s.find_first_not_of("0123456789") != std::string::npos) return false;
    // strtoull sets errno on overflow but does not clear it on success, so an old ERANGE would
    // otherwise refuse a good number.
    errno = 0;
    v = std::strtoull(s.c_str(), nullptr, 10);
    return errno != ERANGE && v >= lo;
}

// Every problem of the command line, each on its own; none when it is good.
std::vector<std::string> parseArgs(int argc, char** argv, Args& a)
{
    // Problems are gathered rather than reported one at a time, so the user can mend the whole
    // command line in one go. Values are stored in a even when they are bad; main() must not use
    // them unless the returned list is empty.
    std::vector<std::string> bad;
    // These tell an option typed with its default value from one left out: "--pool --chains 8" is
    // refused although a.chains is 8 either way.
    bool chainsGiven = false, jobsGiven = false, threadsGiven = false, checkpointGiven = false, rungsGiven = false;
    for (int i = 1; i < argc; i++) {
        const std::string arg = argv[i];
        if (arg == "-h" || arg == "--help") { a.help = true; continue; }
        if (arg == "--version") { a.version = true; continue; }
        if (arg == "--pool") { a.pool = true; continue; }
        if (arg == "--resume") { a.resume = true; continue; }
        if (arg == "--force") { a.force = true; continue; }
        if (arg == "--mixing") { a.mixing = true; continue; }
        if (arg == "--tempering") { a.tempering = true; continue; }
        if (arg == "--lean") { a.lean = true; continue; }
        if (arg == "--checkpoint") {
            if (i + 1 == argc) { bad.push_back("--checkpoint needs a value"); continue; }
            // The next argument is the value whatever it looks like: in "--checkpoint --lean" the
            // text "--lean" is taken as the number and refused, and a.lean stays false.
            const std::string v = argv[++i];
            char* end = nullptr;
            errno = 0;
            const double x = std::strtod(v.c_str(), &end);
            // *end catches trailing text such as "30s". The test is written !(x >= 0) and not x <
            // 0 because strtod also reads "nan", for which every comparison is false; "inf" falls
            // to the upper limit of 31622400 seconds.
            if (v.empty() || *end || errno == ERANGE || !(x >= 0) || x > kMaxCheckpointSeconds)
                bad.push_back("--checkpoint must be a number of seconds from 0 to " +
                              std::to_string(static_cast<long>(kMaxCheckpointSeconds)) + ", found '" + v + "'");
            a.checkpoint = x;
            checkpointGiven = true;
            continue;
        }
        // These options share the fetching of their value; each then has its own range. --only
        // needs no flag for having been given, since an accepted value is never 0.
        if (arg == "--chains" || arg == "--seed" || arg == "--jobs" || arg == "--threads" || arg == "--out" ||
            arg == "--only" || arg == "--rungs") {
            if (i + 1 == argc) { bad.push_back(arg + " needs a value"); continue; }
            const std::string v = argv[++i];
            unsigned long long x = 0;
            if (arg == "--out") {
                if (v.empty()) bad.push_back("--out needs a folder name");
                a.out = v;
            } else if (arg == "--seed") {
                // When v is not made of digits x keeps its 0, so the value stored below is
                // harmless and the message alone ends the run.
                if (!wholeNumber(v, 0, x) || x > kMaxSeed)
                    bad.push_back("--seed must be a whole number from 0 to " + std::to_string(kMaxSeed) + ", found '" + v + "'");
                a.seed = x;
            } else if (arg == "--rungs") {
                // The upper limit is tested on the wide type, before the cast to int could change
                // the value.
                if (!wholeNumber(v, 1, x) || x > static_cast<unsigned long long>(kMaxRungs))
                    bad.push_back("--rungs must be a whole number from 1 to " + std::to_string(kMaxRungs) + ", found '" + v + "'");
                a.rungs = static_cast<int>(x);
                rungsGiven = true;
            } else if (!wholeNumber(v, 1, x) || x > INT_MAX) {
                // Reached by --chains, --jobs, --threads and --only. The INT_MAX limit makes the
                // cast in the next branch exact, and the minimum of 1 keeps 0 free as the mark of
                // an option not given.
                bad.push_back(arg + " must be a whole number of at least 1, found '" + v + "'");
            } else {
                (arg == "--chains" ? a.chains : arg == "--jobs" ? a.jobs : arg == "--threads" ? a.threads : a.only) =
                    static_cast<int>(x);
                // The flags are set only for accepted values, so a bad "--chains 0" gives its own
                // message and no second one about --chains clashing with --pool or --only.
                if (arg == "--threads") threadsGiven = true;
                if (arg == "--chains") chainsGiven = true;
                if (arg == "--jobs") jobsGiven = true;
            }
            continue;
        }
        // A lone "-" passes as a file name. There is no "--" marker to end the options (it is
        // refused as unknown), so a file whose name starts with a dash has to be given with its
        // folder, as ./-counts.tsv.
        if (arg.size() > 1 && arg[0] == '-') { bad.push_back("unknown option " + arg); continue; }
        a.files.push_back(arg);
    }
    // Help and version win over every problem found above. The list has to be empty here, because
    // main() looks at the problems before it looks at these two flags.
    if (a.help || a.version) return {};
    if (a.files.size() != 2) bad.push_back("expected COUNTS.tsv and PARAMS.txt, found " + std::to_string(a.files.size()) + " file name(s)");
    if (a.pool && (a.only || chainsGiven || jobsGiven)) bad.push_back("--pool takes no --only, --chains or --jobs: it pools the chain folders in --out");
    if (a.only && chainsGiven) bad.push_back("--only runs one chain: it takes no --chains");
    if (a.pool && (a.resume || checkpointGiven || threadsGiven))
        bad.push_back("--pool takes no --resume, --checkpoint or --threads: it runs no chain");
    if (a.pool && (a.mixing || a.tempering || rungsGiven))
        bad.push_back("--pool takes no --mixing, --tempering or --rungs: the chain folders record which sampler ran");
    if (a.pool && a.lean) bad.push_back("--pool takes no --lean: each chain's record says which files it kept");
    if (a.mixing && a.tempering)
        bad.push_back("--mixing and --tempering exclude each other: --tempering tempers the --mixing moves already");
    if (rungsGiven && !a.tempering) bad.push_back("--rungs is the number of rungs of --tempering: give --tempering too");
    if (a.pool && a.force) bad.push_back("--pool takes no --force: pooling replaces only pooled results, which it makes again from the chains");
    if (a.resume && a.force) bad.push_back("--resume and --force exclude each other: go on with the chains in --out, or start over");
    // Chain k runs with seed + k - 1, so --seed 5 with 8 chains ends at 12, and --seed 5 --only 3
    // uses 7, the seed chain 3 has in the full run.
    const unsigned long long last = a.seed + static_cast<unsigned long long>(a.only ? a.only : a.chains) - 1;
    // With --seed 4294967290 and 8 chains the last seed would be 4294967297, which is refused. A
    // first seed already beyond the limit has had its own message, so it is left out here; --pool
    // draws no random numbers and needs no check.
    if (!a.pool && a.seed <= kMaxSeed && last > kMaxSeed)
        bad.push_back("the last chain's seed " + std::to_string(last) + " is beyond " + std::to_string(kMaxSeed) +
                      ", the largest seed the generators tell apart: choose a smaller --seed");
    return bad;
}

// The command line as a shell would take it, its arguments after `head`,
// without those equal to `skip`.
std::string shellCommand(int argc, char** argv, const std::string& head, const std::string& skip = "")
{
    std::string out = head;
    for (int i = 1; i < argc; i++) {
        const std::string arg = argv[i];
        if (arg == skip) continue;
        // A list of characters no shell treats specially in an argument; whatever holds another
        // one, a space for example, is quoted. Add to the list only characters that are plain in
        // every position.
        const bool plain = !arg.empty() && arg.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                                                 "0123456789-_./=+:,@%") == std::string::npos;
        std::string quoted = "'";
        // Nothing can be escaped inside single quotes, so a quote in the argument closes the
        // string, adds an escaped quote and opens it again: it's becomes 'it'\''s'.
        for (char c : arg) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
        out += " " + (plain ? arg : quoted + "'");
    }
    return out;
}

// The command line again, with --resume.
std::string resumeCommand(int argc, char** argv)
{
    // --resume goes in front and is skipped among the arguments, so it appears once even when the
    // stopped command was itself a resumed one.
    return shellCommand(argc, argv, "layergroup-chains --resume", "--resume");
}

// The processors this process may run on (those of its CPU set: a batch
// system's allocation, taskset's), at least 1.
int availableCores()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    // The call fails when the kernel's CPU mask is larger than cpu_set_t; the count of hardware
    // threads then serves instead. That count may be 0 when unknown, hence the max with 1.
    if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) return CPU_COUNT(&set);
    return std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
}

// What the command says when a signal stopped it; returns its exit status.
int reportStop(const std::vector<ChainOutcome>& done, int sig, const std::string& resume)
{
    std::string stopped, finished, failed;
    for (const ChainOutcome& o : done) {
        // The order of the tests matters: a chain marked stopped is listed as stopped whatever its
        // ok says, and only one neither stopped nor ok counts as failed.
        std::string& list = o.stopped ? stopped : o.ok ? finished : failed;
        list += (list.empty() ? "" : ", ") + std::to_string(o.chain);
    }
    // catchStopSignals handles just these two signals, so anything but SIGINT is SIGTERM.
    std::fprintf(stderr, "layergroup-chains: stopped by %s.", sig == SIGINT ? "SIGINT" : "SIGTERM");
    if (!stopped.empty()) std::fprintf(stderr, " Chain(s) %s wrote their checkpoints or had not started.", stopped.c_str());
    if (!finished.empty()) std::fprintf(stderr, " Chain(s) %s had finished.", finished.c_str());
    if (!failed.empty()) std::fprintf(stderr, " Chain(s) %s failed (their logs say why).", failed.c_str());
    std::fprintf(stderr, " To go on where they stopped, run:\n  %s\n", resume.c_str());
    // The shell's convention for a process ended by a signal: 130 for SIGINT (2), 143 for SIGTERM
    // (15).
    return 128 + sig;
}

// Reads the inputs, locks the folder, settles what happens to an earlier run, runs the chains and
// pools them, and returns the exit status. Errors leave as a Failure for main() to print. `resume`
// is the command shown after a stop, `command` the one handed on to the chains and the pooling.
int run(const Args& a, const std::string& resume, const std::string& command)
{
    const Generator gen = generatorFromEnv();
    Inputs in;
    readChainInputs(a.files[0], a.files[1], in);
    // Checked before the output folder is touched, so a long run cannot end in chains that do not
    // pool. A single --only chain does not pool here and may go ahead.
    if (in.settings.niter < 1 && !a.only)
        fail(a.files[1] + ": niter is " + std::to_string(in.settings.niter) + ": pooling needs sampling sweeps (set niter to at least 1)");
    // What reading warned of, once here; every chain's log has it too.
    std::fputs(in.warnings.c_str(), stderr);
    std::fputs(in.tableWarnings.c_str(), stderr);
    // One command at a time in the folder; --only K shares it with the
    // other chains' and holds chain K alone.
    if (a.pool) {
        // Held until the return below, so it covers both the recovery and the pooling.
        FolderLock lock(a.out, FolderLock::Mode::Exclusive);
        recoverOut(a.out);
        releaseCountCoding(in.data);
        return poolChains(in, gen, a.out, findChains(a.out), stderr, command).chains > 0 ? 0 : 1;
    }
    prepareOut(a.out);
    // Shared locks let several --only commands work in one folder side by side, while a full run
    // or --pool, which needs the exclusive lock, is kept out until they are done.
    FolderLock outLock(a.out, a.only ? FolderLock::Mode::Shared : FolderLock::Mode::Exclusive);
    // Declared outside the branch so that the lock taken in it lasts until run() returns.
    FolderLock chainLock;
    if (a.only) {
        makeChainDir(chainDir(a.out, a.only));
        chainLock = FolderLock(chainDir(a.out, a.only), FolderLock::Mode::Exclusive);
        // Only this chain is recovered, since other --only commands may be at work on theirs under
        // the shared lock. The whole folder is recovered only in the other branch, under the
        // exclusive one.
        recoverChain(a.out, a.only);
    } else {
        recoverOut(a.out);
    }
    const int first = a.only ? a.only : 1, last = a.only ? a.only : a.chains;
    // The number of rungs is part of the name, and a checkpoint resumes only under the sampler
    // name it holds, so a tempered chain cannot go on with another --rungs.
    const std::string sampler = a.tempering ? kTemperedPrefix + std::to_string(a.rungs)
                                : a.mixing  ? std::string("mixing")
                                            : std::string(kOrdinarySampler);
    // Every chain is checked before any is touched; nothing of an earlier
    // run is replaced unless asked for.
    std::unique_ptr<Replacement> replacement;
    if (a.resume) {
        planResume(in, gen, a.out, first, last, a.seed, sampler);
    } else {
        // Looked up after the locks are held, so that what is found cannot be changed by another
        // command before it is refused or put aside.
        const EarlierRun earlier = earlierRun(a.out, a.only);
        if (!earlier.empty() && !a.force) refuseToReplace(a.out, earlier, a.only);
        if (a.force) replacement = std::make_unique<Replacement>(a.out, earlier, a.only);
    }
    const int jobs = a.jobs ? a.jobs : availableCores();
    ChainControl control;
    control.checkpointSeconds = a.checkpoint;
    control.resume = a.resume;
    // gStop has static storage, so the pointer stays good for as long as any chain's thread reads
    // it.
    control.stop = &gStop;
    control.fixedThreads = a.threads;
    control.sampler = sampler;
    // With --only the chain's folder has been locked above already.
    control.lockFolder = !a.only;
    // Null without --force. run() keeps the ownership, and the object outlives runChains.
    control.replacement = replacement.get();
    control.command = command;
    control.lean = a.lean;
    const std::vector<ChainOutcome> done = runChains(in, gen, a.out, first, last, a.seed, jobs, control);
    // Comes before the returns below, so the earlier run's fate is settled after a stop or a
    // failed chain too.
    if (replacement && replacement->finish())
        std::fprintf(stderr, "layergroup-chains: no chain of the new run wrote a checkpoint or finished: the earlier run "
                             "is back in %s\n", a.out.c_str());
    // Tested before the failures, so a stopped run is reported as stopped and shows how to go on.
    // A signal that came after the last chain had finished also ends here, without pooling; the
    // resumed command then leaves the finished chains alone and pools them.
    if (const int sig = gStop.load()) return reportStop(done, sig, resume);
    std::string failed;
    for (const ChainOutcome& o : done)
        if (!o.ok) failed += (failed.empty() ? "" : ", ") + std::to_string(o.chain);
    // One failed chain is enough to skip the pooling; the results of fewer chains than asked for
    // are made only on request, with --pool.
    if (!failed.empty()) {
        std::fprintf(stderr,
                     "layergroup-chains: chain(s) %s failed (their logs say why); the other chains are kept. Run each "
                     "failed chain again with --only K (same --seed and --out), then pool with --pool.\n",
                     failed.c_str());
        return 1;
    }
    if (a.only) return 0;
    // The chains' threads freed their states into arenas of their own, and
    // the coding of the counts served the sweeps alone: hand those pages
    // back before pooling adds its own.
    releaseCountCoding(in.data);
    // glibc keeps freed memory for later use; this asks it to return what it can to the system,
    // which lowers the peak while pooling.
    malloc_trim(0);
    std::vector<int> numbers;
    // Exactly the chains of this run, unlike --pool, which takes whatever findChains finds: a
    // folder with a higher number left in DIR does not join in.
    for (int k = first; k <= last; k++) numbers.push_back(k);
    poolChains(in, gen, a.out, numbers, stderr, command);
    // What poolChains returns is not looked at, so chains that were pooled but do not agree still
    // exit with 0.
    return 0;
}

}  // namespace

// Exit status: 0 when done, 1 for a bad command line or a failure, 128 plus the signal's number
// after a stop.
int main(int argc, char** argv)
{
    // By default this signal kills a process that writes beyond its file size limit. Ignored, the
    // write fails with EFBIG instead and can be handled like any other write error.
    std::signal(SIGXFSZ, SIG_IGN);
    // GSL's default handler aborts the whole process, all chains with it; switched off, its
    // functions return their error codes to the caller.
    gsl_set_error_handler_off();
    Args a;
    const std::vector<std::string> bad = parseArgs(argc, argv, a);
    if (!bad.empty()) {
        for (const std::string& b : bad) std::fprintf(stderr, "layergroup-chains: %s\n", b.c_str());
        std::fprintf(stderr, "(see layergroup-chains --help)\n");
        return 1;
    }
    if (a.help) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    if (a.version) {
        std::printf("layergroup-chains %s\n", LAYERGROUP_VERSION);
        return 0;
    }
    if (a.threads)
        std::fprintf(stderr, "layergroup-chains: --threads is kept for this release only: --jobs J shares J cores "
                             "between the chains, their rungs and each chain's sums (see --help)\n");
    try {
        // Set up before run() reads anything, so a signal during the reading is recorded as well;
        // it takes effect where the flag is next looked at.
        catchStopSignals();
        return run(a, resumeCommand(argc, argv), shellCommand(argc, argv, "layergroup-chains"));
    } catch (const Failure& e) {
        // By the time this prints, leaving run() has destroyed its locks and its Replacement.
        std::fprintf(stderr, "layergroup-chains: %s\n", e.what());
        return 1;
    } catch (const std::bad_alloc&) {
        // The message is a fixed text, so reporting the lack of memory needs no string to be
        // built.
        std::fprintf(stderr, "layergroup-chains: out of memory\n");
        return 1;
    }
}
