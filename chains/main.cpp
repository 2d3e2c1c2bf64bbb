// layergroup-chains: the command line.
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <malloc.h>

#include <sys/stat.h>
#include <unistd.h>

#include <gsl/gsl_errno.h>

#include "chains.h"
#include "pool.h"
#include "version.h"

namespace {

const char* const kUsage =
    "usage: layergroup-chains [--chains N] [--seed S] [--jobs J] [--out DIR] COUNTS.tsv PARAMS.txt\n"
    "       layergroup-chains --only K [--seed S] [--out DIR] COUNTS.tsv PARAMS.txt\n"
    "       layergroup-chains --pool [--out DIR] COUNTS.tsv PARAMS.txt\n"
    "\n"
    "Runs N chains of layergroup on one table side by side, pools them and says how far they agree.\n"
    "Chain k uses seed S + k - 1 and the generator GSL_RNG_TYPE names (GSL_RNG_SEED is not read), and\n"
    "writes into DIR/chain-k/ exactly what 'GSL_RNG_SEED=S+k-1 layergroup COUNTS.tsv PARAMS.txt'\n"
    "writes, its messages in DIR/chain-k/log, its bait clusters per sampling sweep in baits.tsv.\n"
    "The pooled results go into DIR: the ten best states of all chains as the files of one run,\n"
    "chains.tsv, cocluster.tsv, consensus.tsv and convergence.tsv.\n"
    "\n"
    "  --chains N   number of chains (default 8)\n"
    "  --seed S     seed of chain 1 (default 1; seeds up to 4294967295)\n"
    "  --jobs J     chains run at once (default: the number of processors)\n"
    "  --out DIR    folder of the chains and the pooled results (default: chains)\n"
    "  --only K     run chain K alone into DIR/chain-K/ and do not pool (for job arrays)\n"
    "  --pool       pool the chain folders already in DIR (chain-1, chain-2, ...)\n"
    "  -h, --help   show this text\n"
    "  --version    show the version\n"
    "\n"
    "The chains agree when the rank-normalised split R-hat of the log posterior and of the number\n"
    "of bait clusters is at most 1.01 and every chain's best state groups the baits alike.\n";

// The command line.
struct Args {
    int chains = 8;                         // --chains
    unsigned long long seed = 1;            // --seed
    int jobs = 0;                           // --jobs; 0 the number of processors
    std::string out = "chains";             // --out
    int only = 0;                           // --only; 0 when not given
    bool pool = false;                      // --pool
    bool help = false;                      // --help
    bool version = false;                   // --version
    std::vector<std::string> files;         // COUNTS.tsv PARAMS.txt
};

// A whole number from lo up, or false.
bool wholeNumber(const std::string& s, unsigned long long lo, unsigned long long& v)
{
    if (s.empty() || s.find_first_not_of("0123456789") != std::string::npos) return false;
    errno = 0;
    v = std::strtoull(s.c_str(), nullptr, 10);
    return errno != ERANGE && v >= lo;
}

// Every problem of the command line, each on its own; none when it is good.
std::vector<std::string> parseArgs(int argc, char** argv, Args& a)
{
    std::vector<std::string> bad;
    bool chainsGiven = false, jobsGiven = false;
    for (int i = 1; i < argc; i++) {
        const std::string arg = argv[i];
        if (arg == "-h" || arg == "--help") { a.help = true; continue; }
        if (arg == "--version") { a.version = true; continue; }
        if (arg == "--pool") { a.pool = true; continue; }
        if (arg == "--chains" || arg == "--seed" || arg == "--jobs" || arg == "--out" || arg == "--only") {
            if (i + 1 == argc) { bad.push_back(arg + " needs a value"); continue; }
            const std::string v = argv[++i];
            unsigned long long x = 0;
            if (arg == "--out") {
                if (v.empty()) bad.push_back("--out needs a folder name");
                a.out = v;
            } else if (arg == "--seed") {
                if (!wholeNumber(v, 0, x) || x > kMaxSeed)
                    bad.push_back("--seed must be a whole number from 0 to " + std::to_string(kMaxSeed) + ", found '" + v + "'");
                a.seed = x;
            } else if (!wholeNumber(v, 1, x) || x > INT_MAX) {
                bad.push_back(arg + " must be a whole number of at least 1, found '" + v + "'");
            } else {
                (arg == "--chains" ? a.chains : arg == "--jobs" ? a.jobs : a.only) = static_cast<int>(x);
                if (arg == "--chains") chainsGiven = true;
                if (arg == "--jobs") jobsGiven = true;
            }
            continue;
        }
        if (arg.size() > 1 && arg[0] == '-') { bad.push_back("unknown option " + arg); continue; }
        a.files.push_back(arg);
    }
    if (a.help || a.version) return {};
    if (a.files.size() != 2) bad.push_back("expected COUNTS.tsv and PARAMS.txt, found " + std::to_string(a.files.size()) + " file name(s)");
    if (a.pool && (a.only || chainsGiven || jobsGiven)) bad.push_back("--pool takes no --only, --chains or --jobs: it pools the chain folders in --out");
    if (a.only && (chainsGiven || jobsGiven)) bad.push_back("--only runs one chain: it takes no --chains or --jobs");
    const unsigned long long last = a.seed + static_cast<unsigned long long>(a.only ? a.only : a.chains) - 1;
    if (!a.pool && a.seed <= kMaxSeed && last > kMaxSeed)
        bad.push_back("the last chain's seed " + std::to_string(last) + " is beyond " + std::to_string(kMaxSeed) +
                      ", the largest seed the generators tell apart: choose a smaller --seed");
    return bad;
}

// Creates the output folder when missing and checks that files can be made in it.
void prepareOut(const std::string& dir)
{
    if (::mkdir(dir.c_str(), 0777) != 0 && errno != EEXIST) fail("cannot create the folder " + dir + ": " + std::strerror(errno));
    struct stat st;
    if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) fail("cannot write into " + dir + ": it is not a folder");
    if (::access(dir.c_str(), W_OK | X_OK) != 0) fail("cannot write into " + dir + ": " + std::strerror(errno));
}

int run(const Args& a)
{
    const Generator gen = generatorFromEnv();
    Inputs in;
    readChainInputs(a.files[0], a.files[1], in);
    if (in.settings.niter < 1 && !a.only)
        fail(a.files[1] + ": niter is " + std::to_string(in.settings.niter) + ": pooling needs sampling sweeps (set niter to at least 1)");
    // What reading warned of, once here; every chain's log has it too.
    std::fputs(in.warnings.c_str(), stderr);
    if (a.pool) {
        return poolChains(in, gen, a.out, findChains(a.out), stderr).chains > 0 ? 0 : 1;
    }
    prepareOut(a.out);
    const int first = a.only ? a.only : 1, last = a.only ? a.only : a.chains;
    int jobs = a.jobs ? a.jobs : static_cast<int>(std::thread::hardware_concurrency());
    if (jobs < 1) jobs = 1;
    const std::vector<ChainOutcome> done = runChains(in, gen, a.out, first, last, a.seed, jobs);
    std::string failed;
    for (const ChainOutcome& o : done)
        if (!o.ok) failed += (failed.empty() ? "" : ", ") + std::to_string(o.chain);
    if (!failed.empty()) {
        std::fprintf(stderr,
                     "layergroup-chains: chain(s) %s failed (their logs say why); the other chains are kept. Run each "
                     "failed chain again with --only K (same --seed and --out), then pool with --pool.\n",
                     failed.c_str());
        return 1;
    }
    if (a.only) return 0;
    // The chains' threads freed their states into arenas of their own: hand
    // those pages back before pooling adds its own.
    malloc_trim(0);
    std::vector<int> numbers;
    for (int k = first; k <= last; k++) numbers.push_back(k);
    poolChains(in, gen, a.out, numbers, stderr);
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    std::signal(SIGXFSZ, SIG_IGN);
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
    try {
        return run(a);
    } catch (const Failure& e) {
        std::fprintf(stderr, "layergroup-chains: %s\n", e.what());
        return 1;
    } catch (const std::bad_alloc&) {
        std::fprintf(stderr, "layergroup-chains: out of memory\n");
        return 1;
    }
}
