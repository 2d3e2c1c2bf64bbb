// The folders of layergroup-chains and layergroup-report against a careless or
// hostile user: nothing of an earlier run is replaced unasked, records and
// files edited after the fact are refused, one command writes a folder at a
// time, a pooling killed between its renames leaves the old pooling or the
// new one, links planted at the names the commands write are replaced and
// never written through, and the tables read back the same in R and pandas.
#include <csignal>
#include <functional>
#include <thread>

#include <sys/file.h>
#include <sys/stat.h>

#include <gsl/gsl_rng.h>

#include "checksum.h"
#include "support.h"

using namespace lgtest;
namespace fs = std::filesystem;

namespace {

// Relative paths in args resolve against cwd, which is why the tests pass names such as t.tsv with
// the fixture's folder. env adds variables for one run; the tests use it to set
// LAYERGROUP_TEST_KILL_AT, which makes the program die at a named step.
RunResult chains(const std::vector<std::string>& args, const fs::path& cwd,
                 const std::map<std::string, std::string>& env = {})
{
    return runProgram(args, cwd, env, LAYERGROUP_CHAINS_BIN);
}

RunResult report(const std::vector<std::string>& args, const fs::path& cwd)
{
    return runProgram(args, cwd, {}, LAYERGROUP_REPORT_BIN);
}

// np and nb are fixed at 5 and 4, and later cases lean on that: a prey cluster of 9999 is beyond
// np 5, and bait clusters run from 1 to 4. Equal arguments give the same text, so a test can hash
// settings(10, 20) to get the SHA-256 of p.txt.
std::string settings(int nburn, int niter)
{
    return paramText({{"np", "5"}, {"nb", "4"}, {"nburn", std::to_string(nburn)}, {"niter", std::to_string(niter)}});
}

// The bundled table of 4 baits and 190 preys; p.txt a short run, long.txt
// one of some seconds (6,000 sweeps) and endless.txt one that is stopped
// long before its end.
struct Fixture {
    TempDir dir;
    // The commands run in this folder or in folders below it, so each test starts from its own
    // copy of the table and cannot disturb another. The folder is owned by dir and shares the life
    // of the Fixture.
    Fixture()
    {
        spit(dir / "t.tsv", slurp(LAYERGROUP_SOURCE_DIR "/examples/tip49_small.tsv"));
        spit(dir / "p.txt", settings(10, 20));
        spit(dir / "long.txt", settings(6000, 20));
        spit(dir / "endless.txt", settings(2000000, 20));
    }
    fs::path operator/(const std::string& name) const { return dir / name; }
};

// Changes the first occurrence alone; a column header that stands several times needs one call for
// each. When from is absent the ASSERT marks the test failed and returns from this helper, not
// from the test that called it, so s stays as it was and the caller goes on.
void replaceOnce(std::string& s, const std::string& from, const std::string& to)
{
    const size_t at = s.find(from);
    ASSERT_NE(at, std::string::npos) << from;
    s.replace(at, from.size(), to);
}

// Edits a chain's record and seals it again, as a forger who knows the format would.
void editRecord(const fs::path& chain, const std::function<void(std::string&)>& edit)
{
    // The std::string copies the body while the text read from the file still lives, so the edit
    // works on memory of its own. The seal is computed afresh from the edited body below, so a
    // refusal after this edit has to come from a check of the content and not from the seal.
    std::string body(unseal(slurp(chain / "record")).body);
    edit(body);
    spit(chain / "record", sealText(body));
}

// The record's SHA-256 of one of the chain's files made that of the file as it is now.
void vouchFor(const fs::path& chain, const std::string& name)
{
    // The digest is taken of the file as it stands at this moment, so the file has to be edited
    // first and vouched for last. In the other order the record would hold the digest of the old
    // bytes.
    const std::string now = sha256Hex(slurp(chain / name));
    editRecord(chain, [&](std::string& body) {
        // The newline before and the tab after keep the name from matching inside a longer one.
        // The digest begins past that newline, the name and the tab: for Clusters, 8 letters long,
        // at + 10. It is 64 hex digits, replaced by as many, so the rest of the record does not
        // move.
        const size_t at = body.find("\n" + name + "\t");
        ASSERT_NE(at, std::string::npos) << name;
        body.replace(at + name.size() + 2, 64, now);
    });
}

// Line `no` (from 1) of a file, field `f` (from 0) set to `value`.
void setField(const fs::path& file, size_t no, size_t f, const std::string& value)
{
    // The whole file is read, one line is rebuilt and everything is written back, each line ended
    // by a newline. The two ASSERTs stop before any write, so a line or field that does not exist
    // leaves the file untouched and the test failed.
    std::vector<std::string> ls = lines(slurp(file));
    ASSERT_LE(no, ls.size());
    std::vector<std::string> fs_ = fields(ls[no - 1]);
    ASSERT_LT(f, fs_.size());
    fs_[f] = value;
    std::string line;
    for (size_t i = 0; i < fs_.size(); i++) line += (i ? "\t" : "") + fs_[i];
    ls[no - 1] = line;
    std::string text;
    for (const std::string& l : ls) text += l + "\n";
    spit(file, text);
}

// Every entry below dir and every regular file's bytes: what "nothing changed" compares.
struct Bytes {
    std::vector<std::string> names;
    std::map<std::string, std::string> files;
    // names holds entries that have no bytes to compare, such as an empty folder or a named pipe,
    // and files holds contents. Both are needed: a stray empty folder would show in names alone,
    // an edit in place in files alone.
    explicit Bytes(const fs::path& dir) : names(entries(dir)), files(snapshot(dir)) {}
    bool operator==(const Bytes& o) const { return names == o.names && files == o.files; }
};

// Waits, polling, until `cond` holds; false after 60 seconds.
template <class Cond>
bool eventually(Cond cond)
{
    // The steady clock keeps the limit right when the system time is set during a test. The
    // condition is looked at about every 2 milliseconds, so a state that comes and goes faster
    // than that can pass unseen; wait for states that last.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
        if (cond()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
}

// A child process that holds a flock on `dir` until it is killed.
struct LockHolder {
    // The id is public because the refusal message has to name the process that holds the folder,
    // and the tests compare it with this one.
    pid_t pid = -1;
    LockHolder(const fs::path& dir, int how)
    {
        // The pipe makes the constructor wait: the child sends 'y' once flock has succeeded and
        // 'n' if it has not. Without it the command under test could start before the folder is
        // locked, and the case would pass or fail by timing.
        int ready[2];
        if (pipe(ready) != 0) throw std::runtime_error("pipe failed");
        // Flushing before the fork leaves the child no copy of half-written output buffers, which
        // could otherwise be printed twice.
        std::fflush(nullptr);
        pid = fork();
        if (pid < 0) throw std::runtime_error("fork failed");
        if (pid == 0) {
            // A flock belongs to the open file description, so the child keeps fd open and sleeps
            // in pause for as long as the lock is to last. LOCK_NB turns a folder that is already
            // locked into an 'n' at once instead of a child that hangs.
            const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY);
            const char ok = fd >= 0 && ::flock(fd, how | LOCK_NB) == 0 ? 'y' : 'n';
            if (::write(ready[1], &ok, 1) != 1) _exit(1);
            for (;;) ::pause();
        }
        ::close(ready[1]);
        char ok = 'n';
        // The parent has closed its own write end by now, so a child that dies before answering
        // gives end of file here, a read of 0 bytes, and an exception instead of an endless wait.
        if (::read(ready[0], &ok, 1) != 1 || ok != 'y') throw std::runtime_error("the child could not lock");
        ::close(ready[0]);
    }
    // SIGKILL ends the child in its pause, and the system drops the lock as its descriptor closes.
    // Waiting for the child also removes it from the process table and means the folder is free
    // again before the next case locks it.
    ~LockHolder()
    {
        ::kill(pid, SIGKILL);
        int st;
        ::waitpid(pid, &st, 0);
    }
};

// Runs bin in cwd once `before` has been given the process id it will run under.
RunResult runKnowingPid(const char* bin, const std::vector<std::string>& args, const fs::path& cwd,
                        const std::function<void(pid_t)>& before)
{
    // The child is forked first and held at a pipe; before(pid) then runs in the parent, and one
    // byte lets the child go on to execv, which keeps the process id. So files whose names contain
    // that id can be in place before the program's first instruction.
    TempDir capture;
    const std::string err = (capture / "stderr").string();
    int go[2];
    if (pipe(go) != 0) throw std::runtime_error("pipe failed");
    // The argument strings and the pointer array are built before the fork, so the child has
    // little left to do but open, redirect and exec. argv points into argText, which must not grow
    // or move after this.
    std::vector<std::string> argText{bin};
    argText.insert(argText.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argText) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        ::close(go[1]);
        char c;
        const int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int in = ::open("/dev/null", O_RDONLY);
        // The read comes first in the chain, so nothing after it happens until the parent has
        // written its byte. If the parent ends early the read returns 0, since the child has
        // closed its own write end, and the child leaves with 127 instead of running the program
        // unprepared.
        if (::read(go[0], &c, 1) != 1 || e < 0 || in < 0 || dup2(e, 2) < 0 || dup2(in, 0) < 0 || dup2(in, 1) < 0 ||
            chdir(cwd.c_str()) != 0)
            _exit(127);
        ::unsetenv("GSL_RNG_TYPE");
        ::unsetenv("GSL_RNG_SEED");
        // execv does not search PATH and runs after chdir, so a relative bin would be looked up
        // from cwd. The two GSL variables are removed just before, so that a generator or seed set
        // in the tester's shell does not reach the program.
        execv(argv[0], argv.data());
        _exit(127);
    }
    ::close(go[0]);
    before(pid);
    if (::write(go[1], "g", 1) != 1) throw std::runtime_error("write failed");
    ::close(go[1]);
    int st = 0;
    // A signal that arrives during the wait makes waitpid fail with EINTR, which is no reason to
    // give up; any other error is.
    while (waitpid(pid, &st, 0) < 0)
        if (errno != EINTR) throw std::runtime_error("waitpid failed");
    RunResult r;
    // A death by signal is reported as a shell would, 128 plus the signal number. runProgram
    // reports such an end as -1 instead, so the two kinds of status are not to be mixed in a
    // comparison.
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    r.err = slurp(err);
    return r;
}

}  // namespace

// ---------------------------------------------------------------------------
// Attacks on finished folders
// ---------------------------------------------------------------------------

TEST(Integrity, AttacksOnFinishedFoldersAreRefusedNamingWhatIsWrongAndChangeNothing)
{
    Fixture fx;
    // One pooled run of 3 chains serves as the model for most cases below. Each case spoils a copy
    // of it, so the costly sampling is done once.
    ASSERT_EQ(chains({"--chains", "3", "--out", "base", "t.tsv", "p.txt"}, fx.dir.path()).status, 0);
    // Two runs of layergroup itself, alike but for the seed, give folders without chains. plain-2
    // is there to lend its trace to a copy of plain-1: its form is right and its values are
    // another run's.
    for (const char* seed : {"1", "2"}) {
        fs::create_directory(fx / (std::string("plain-") + seed));
        const RunResult r = runProgram({"../t.tsv", "../p.txt"}, fx / (std::string("plain-") + seed), {{"GSL_RNG_SEED", seed}});
        ASSERT_EQ(r.status, 0) << r.err;
    }
    std::string formula = slurp(fx / "t.tsv");
    replaceOnce(formula, "\tNUFIP1", "\t=HYPERLINK(\"http://x\")");
    spit(fx / "formula.tsv", formula);
    // The table with one count changed, and other settings.
    std::string other = slurp(fx / "t.tsv");
    // A count of 42 made 43 leaves 190 preys and 9 IPs of 4 baits, so the table's shape cannot
    // give it away. The report has to notice by the SHA-256 of the bytes.
    replaceOnce(other, "\nRUVBL2\t42\t", "\nRUVBL2\t43\t");
    spit(fx / "other.tsv", other);
    // The settings keep their values and just a # line is added. A refusal therefore shows that
    // the parameter file is compared by its bytes and not by the numbers read from it.
    spit(fx / "other.txt", settings(10, 20) + "# another file\n");

    enum Command { Chains, Report };
    struct Attack {
        const char* what;
        const char* from;                               // the folder a copy of which is spoiled
        std::function<void(const fs::path&)> spoil;     // what is done to the copy, if anything
        Command command;
        std::vector<std::string> args;                  // OUT stands for the copy
        std::string message;
    };
    // These three argument lists are shared by many cases. OUT is a placeholder that the loop
    // swaps for the folder of the case, so OUT-report becomes a folder beside the copy and not
    // inside it.
    const std::vector<std::string> again{"--chains", "3", "--out", "OUT", "t.tsv", "p.txt"};
    const std::vector<std::string> pool{"--pool", "--out", "OUT", "t.tsv", "p.txt"};
    const std::vector<std::string> rep{"--run", "OUT", "--out", "OUT-report", "t.tsv"};
    const std::vector<Attack> attacks{
        // Silent loss: a run again, or a chain again, without --resume.
        {"the same run again", "base", nullptr, Chains, again,
         "OUT holds an earlier run, which this command would replace; nothing was changed:\n"
         "  chain 1: finished (its record is written)\n  chain 2: finished (its record is written)\n"},
        {"a run again over a stopped chain", "base",
         [](const fs::path& out) {
             // A chain counts as finished by its record, so the record has to go before the
             // planted checkpoint can matter. The 17 that the message must show is the one in this
             // text.
             fs::remove(out / "chain-2/record");
             spit(out / "chain-2/checkpoint", "layergroup-chains checkpoint 2\nprogram 0.1\nsweep 17\n");
         },
         Chains, again, "  chain 2: stopped after sweep 17 (its checkpoint is written)\n"},
        {"a run again over pooled results alone", "base",
         [](const fs::path& out) {
             for (const char* c : {"chain-1", "chain-2", "chain-3"}) fs::remove_all(out / c);
         },
         Chains, again, "  pooled results: Clusters, LayerGroups, LayerMu, LayerSigma2, MCMCparameters, OPTclusters"},
        {"--only over a finished chain", "base", nullptr, Chains, {"--only", "2", "--out", "OUT", "t.tsv", "p.txt"},
         "OUT/chain-2 holds chain 2 of an earlier run, which this command would replace; nothing was changed:\n"
         "  chain 2: finished (its record is written)\nto go on with this chain, give the same command with --resume; "
         "to start over, give it with --force"},
        // Forged results.
        {"a state's log posterior edited in a record", "base",
         [](const fs::path& out) {
             // The inserted digit turns a value such as -123.4 into -1123.4. The record is not
             // sealed again, so the seal itself has to catch this one; the cases after it seal
             // again and must be caught by later checks.
             std::string r = slurp(out / "chain-3/record");
             replaceOnce(r, "\nstate\t-", "\nstate\t-1");
             spit(out / "chain-3/record", r);
         },
         Chains, pool, "chain 3 (OUT/chain-3): OUT/chain-3/record: the record's SHA-256 is not that of its text"},
        {"a bait's cluster edited on a z line, the record sealed again", "base",
         [](const fs::path& out) {
             editRecord(out / "chain-3", [](std::string& b) {
                 // The offset 3 skips the newline, the z and the tab, to the first bait's digit.
                 // '0' becomes '1' and any other digit '0', so the value changes for certain and
                 // stays within the 4 clusters. Clusters is left alone, so the two files now
                 // disagree.
                 const size_t z = b.find("\nz\t") + 3;
                 b[z] = b[z] == '0' ? '1' : '0';
             });
         },
         Chains, pool, "chain 3 (OUT/chain-3): line 2 of its Clusters is not state 1 of its record"},
        {"the best log posterior raised in the record and in Clusters alike", "base",
         [](const fs::path& out) {
             const fs::path c = out / "chain-3";
             char now[64];
             editRecord(c, [&](std::string& b) {
                 // The value starts 7 characters on: a newline, the word state and a tab. A log
                 // posterior of -12345.678 becomes about 47654.322, written with 17 digits in the
                 // record and as 47654.32 in Clusters. Both texts come from one number, so the
                 // files agree and the record's value has to be checked on its own merits.
                 const size_t at = b.find("\nstate\t") + 7;
                 const double raised = std::stod(b.substr(at)) + 60000;
                 char exact[64];
                 std::snprintf(exact, sizeof exact, "%.17g", raised);
                 std::snprintf(now, sizeof now, "%.2f", raised);
                 b.replace(at, b.find('\n', at) - at, exact);
             });
             setField(c / "Clusters", 2, 0, now);
             vouchFor(c, "Clusters");
         },
         Chains, pool, "chain 3 (OUT/chain-3): the best state of its record has log posterior"},
        {"a bait's cluster changed in the record and in Clusters alike", "base",
         [](const fs::path& out) {
             const fs::path c = out / "chain-3";
             const int was = std::stoi(fields(lines(slurp(c / "Clusters"))[1])[1]);
             // The step wraps within 1 to 4 and always gives another cluster: 1 becomes 2 and 4
             // becomes 1. Clusters counts from 1 and the record's z line from 0, so a new cluster
             // 1 is written as '0' there. Record, Clusters and digest then agree, and what is left
             // to betray the change is the log posterior stored with the state.
             const int now = was % 4 + 1;
             editRecord(c, [&](std::string& b) {
                 const size_t z = b.find("\nz\t") + 3;
                 b[z] = static_cast<char>('0' + now - 1);
             });
             setField(c / "Clusters", 2, 1, std::to_string(now));
             vouchFor(c, "Clusters");
         },
         Chains, pool, "chain 3 (OUT/chain-3): state 1 of its record (log posterior"},
        {"a result file of a chain edited", "base",
         [](const fs::path& out) { std::ofstream(out / "chain-1/LayerMu", std::ios::app) << "1.000\n"; },
         Chains, pool, "chain 1 (OUT/chain-1): LayerMu is missing or was changed after the chain finished"},
        // The report trusts nothing it cannot check.
        {"convergence.tsv edited to agree", "base",
         [](const fs::path& out) {
             // Everything up to the last tab is kept and the file's last field becomes agree.
             // pool-record keeps the old digest, so the edited verdict is refused before it can
             // reach a report.
             std::string t = slurp(out / "convergence.tsv");
             t = t.substr(0, t.rfind('\t') + 1) + "agree\n";
             spit(out / "convergence.tsv", t);
         },
         Report, rep, "OUT/convergence.tsv is not the file OUT/pool-record vouches for (its SHA-256 differs)"},
        {"a P(enriched) of pairs.tsv raised", "base", [](const fs::path& out) { setField(out / "pairs.tsv", 2, 3, "1.0000"); },
         Report, rep, "OUT/pairs.tsv is not the file OUT/pool-record vouches for (its SHA-256 differs)"},
        {"complexes.tsv removed", "base", [](const fs::path& out) { fs::remove(out / "complexes.tsv"); }, Report, rep,
         "cannot open OUT/complexes.tsv: No such file or directory"},
        {"a chain's pair sums edited", "base",
         [](const fs::path& out) { std::ofstream(out / "chain-2/pair_sums", std::ios::app) << "\n"; }, Chains, pool,
         "chain 2 (OUT/chain-2): pair_sums is missing or was changed after the chain finished"},
        {"a chain's pair sums edited, the record vouching for them", "base",
         [](const fs::path& out) {
             // p.txt asks for niter 20, so 21 sweeps contradict the record even though its digest
             // of pair_sums is made to match. The case shows that the contents are compared too,
             // not just the digests.
             std::string t = slurp(out / "chain-2/pair_sums");
             replaceOnce(t, "\nsweeps\t20\n", "\nsweeps\t21\n");
             spit(out / "chain-2/pair_sums", t);
             vouchFor(out / "chain-2", "pair_sums");
         },
         Chains, pool, "chain 2 (OUT/chain-2): its pair_sums holds 21 sweeps, not the 20 sampling sweeps of its record"},
        {"a chain's copy of the parameter file edited, the record vouching for it", "base",
         [](const fs::path& out) {
             // The stream is a temporary that closes at the end of this statement, so the added
             // line is in the file before vouchFor hashes it.
             std::ofstream(out / "chain-3/run-parameters.txt", std::ios::app) << "# edited\n";
             vouchFor(out / "chain-3", "run-parameters.txt");
         },
         Chains, pool, "chain 3 (OUT/chain-3): its run-parameters.txt is not this pooling's parameter file"},
        {"a chains folder and another table", "base", nullptr, Report, {"--run", "OUT", "--out", "OUT-report", "other.tsv"},
         "the run in OUT was made on another count table than other.tsv: OUT/pool-record names the table by SHA-256 " +
             sha256Hex(slurp(fx / "t.tsv")) + ", but other.tsv (190 preys, 9 IPs of 4 baits) has SHA-256 " +
             sha256Hex(other)},
        {"a chain folder and another table", "base", nullptr, Report,
         {"--run", "OUT/chain-1", "--out", "OUT-report", "other.tsv"},
         "was made on another count table than other.tsv: OUT/chain-1/record names the table by SHA-256 "},
        {"a chains folder and another parameter file", "base", nullptr, Report,
         {"--run", "OUT", "--params", "other.txt", "--out", "OUT-report", "t.tsv"},
         "the run in OUT was made with another parameter file than other.txt: OUT/pool-record names it by SHA-256 " +
             sha256Hex(settings(10, 20))},
        {"a chain's trace replaced by another's", "base",
         [](const fs::path& out) { fs::copy_file(out / "chain-1/MCMCparameters", out / "chain-2/MCMCparameters",
                                                  fs::copy_options::overwrite_existing); },
         Report, rep, "OUT/chain-2/MCMCparameters is not the file OUT/pool-record vouches for"},
        {"a pooling stopped between its renames", "base",
         [](const fs::path& out) { fs::create_directory(out / ".pool-commit"); }, Report, rep,
         "the pooling in OUT was stopped before all its files were in place"},
        {"a pooled folder without its pool-record", "base", [](const fs::path& out) { fs::remove(out / "pool-record"); },
         Report, rep, "OUT/pool-record is missing beside chains.tsv"},
        {"a prey cluster beyond np in a chain folder, the record vouching for it", "base",
         [](const fs::path& out) {
             setField(out / "chain-1/LayerGroups", 1, 0, "9999");
             vouchFor(out / "chain-1", "LayerGroups");
         },
         Report, {"--run", "OUT/chain-1", "--out", "OUT-report", "t.tsv"},
         "OUT/chain-1/LayerGroups:1: prey cluster 9999 is beyond np 5 of the run (OUT/chain-1/record)"},
        {"a named pipe as Clusters", "plain-1",
         [](const fs::path& out) {
             // Opening a named pipe to read blocks until somebody writes to it, so a report that
             // opened it in the plain way would hang here. Bytes reads the contents of regular
             // files alone, so the comparison does not hang on the pipe either.
             fs::remove(out / "Clusters");
             ASSERT_EQ(::mkfifo((out / "Clusters").c_str(), 0644), 0);
         },
         Report, rep, "cannot open OUT/Clusters: not a regular file (a pipe or a device)"},
        {"the trace of a later run beside the results of an earlier one", "plain-1",
         [&fx](const fs::path& out) { fs::copy_file(fx / "plain-2/MCMCparameters", out / "MCMCparameters",
                                                      fs::copy_options::overwrite_existing); },
         Report, rep, "OUT/MCMCparameters and OUT/Clusters are not of one run"},
        {"a trace cut short", "plain-1",
         [](const fs::path& out) {
             // Five whole lines are kept, so each line that remains is well formed. What is wrong
             // can be seen only by holding the trace against the other results.
             std::vector<std::string> ls = lines(slurp(out / "MCMCparameters"));
             std::string t;
             for (size_t i = 0; i < 5; i++) t += ls[i] + "\n";
             spit(out / "MCMCparameters", t);
         },
         Report, rep, "not of one run"},
        {"nan in the trace", "plain-1", [](const fs::path& out) { setField(out / "MCMCparameters", 3, 1, "nan"); },
         Report, rep, "OUT/MCMCparameters:3: log posterior 'nan' in field 2 is not a finite number"},
        {"-inf in the trace", "plain-1", [](const fs::path& out) { setField(out / "MCMCparameters", 3, 1, "-inf"); },
         Report, rep, "OUT/MCMCparameters:3: log posterior '-inf' in field 2 is not a finite number"},
        {"-1e308 in the trace", "plain-1", [](const fs::path& out) { setField(out / "MCMCparameters", 3, 1, "-1e308"); },
         Report, rep, "OUT/MCMCparameters:3: log posterior '-1e308' in field 2 is beyond -1e15 to 1e15"},
        // Names a spreadsheet would run.
        {"a bait named as a formula, to the chains", "plain-1", nullptr, Chains,
         {"--chains", "2", "--out", "OUT/chains", "formula.tsv", "p.txt"},
         "formula.tsv:1: bait name '=HYPERLINK(\"http://x\")' in field 9 starts with '=': a spreadsheet opening a table "
         "with this name would run it as a formula"},
        {"a bait named as a formula, to the report", "plain-1", nullptr, Report,
         {"--run", "OUT", "--out", "OUT-report", "formula.tsv"}, "formula.tsv:1: bait name '=HYPERLINK"},
        // Options that contradict each other.
        {"--force with --resume", "base", nullptr, Chains, {"--resume", "--force", "--out", "OUT", "t.tsv", "p.txt"},
         "--resume and --force exclude each other"},
        {"--force with --pool", "base", nullptr, Chains, {"--pool", "--force", "--out", "OUT", "t.tsv", "p.txt"},
         "--pool takes no --force"},
    };
    // Each case gets a folder of its own, named by its index, so one that fails cannot spoil the
    // next. Inserting or removing a case renumbers the later folders; what names a case in the
    // output is SCOPED_TRACE.
    for (size_t i = 0; i < attacks.size(); i++) {
        const Attack& a = attacks[i];
        SCOPED_TRACE(a.what);
        const std::string out = "case-" + std::to_string(i);
        fs::copy(fx / a.from, fx / out, fs::copy_options::recursive);
        if (a.spoil) a.spoil(fx / out);
        // Taken after the spoiling and before the command, so the damage done on purpose is part
        // of the state that must survive unchanged.
        const Bytes before(fx / out);
        std::vector<std::string> args = a.args;
        // Just a leading OUT is replaced, and what follows it is kept: in case 4, OUT/chain-1
        // becomes case-4/chain-1 and OUT-report becomes case-4-report.
        for (std::string& s : args)
            if (s.rfind("OUT", 0) == 0) s = out + s.substr(3);
        const RunResult r = a.command == Chains ? chains(args, fx.dir.path()) : report(args, fx.dir.path());
        EXPECT_EQ(r.status, 1) << r.err;
        std::string message = a.message;
        // A message can name the folder several times, so this goes on until no OUT is left. It
        // ends because the folder's name, case- and a number, does not itself contain OUT.
        for (size_t at; (at = message.find("OUT")) != std::string::npos;) message.replace(at, 3, out);
        EXPECT_THAT(r.err, testing::HasSubstr(message));
        EXPECT_TRUE(Bytes(fx / out) == before) << "the folder changed";
        EXPECT_FALSE(fs::exists(fx / (out + "-report"))) << "the report wrote something";
    }
}

// ---------------------------------------------------------------------------
// --force
// ---------------------------------------------------------------------------

TEST(Integrity, ForceKeepsTheEarlierRunUntilTheNewRunHasACheckpointAndPutsItBackOtherwise)
{
    Fixture fx;
    ASSERT_EQ(chains({"--chains", "2", "--out", "run", "t.tsv", "p.txt"}, fx.dir.path()).status, 0);
    // The state to come back to includes the pooled files, not the two chains alone.
    const Bytes earlier(fx / "run");
    const std::vector<std::string> force{"--chains", "2", "--jobs", "2", "--seed", "7", "--force", "--out", "run"};
    // Options come first and the two file names last. The table and parameter file differ from
    // case to case, so they are left out of force and added here with the options that a case
    // needs.
    auto with = [](std::vector<std::string> a, std::vector<std::string> more) {
        a.insert(a.end(), more.begin(), more.end());
        return a;
    };

    // Killed while it puts the earlier run aside, or before its first
    // checkpoint: the next command puts the earlier run back.
    for (const char* at : {"force-move:2", "force-move:9"}) {
        SCOPED_TRACE(at);
        const RunResult killed = chains(with(force, {"t.tsv", "p.txt"}), fx.dir.path(), {{"LAYERGROUP_TEST_KILL_AT", at}});
        ASSERT_EQ(killed.status, -1) << killed.err;
        EXPECT_TRUE(fs::exists(fx / "run/.replacing"));
        // This command does two jobs: it puts the earlier chains back and then pools them again.
        // The whole folder can equal the earlier one only if the chains are restored byte for byte
        // and pooling them twice gives the same files.
        const RunResult next = chains({"--pool", "--out", "run", "t.tsv", "p.txt"}, fx.dir.path());
        ASSERT_EQ(next.status, 0) << next.err;
        EXPECT_TRUE(Bytes(fx / "run") == earlier);
    }
    {
        // The run is endless and --checkpoint is 0, so it is still at work and without a
        // checkpoint when the kill comes. SIGKILL cannot be caught, which leaves the program no
        // chance to write one on its way out.
        const StartedProgram p = startProgram(with(force, {"--checkpoint", "0", "t.tsv", "endless.txt"}), fx.dir.path(), {},
                                              LAYERGROUP_CHAINS_BIN);
        // A growing file in chain-2 shows that the new run is past its preparations and has begun
        // on its chains. By then the earlier record must have moved to .replaced, where the next
        // two lines look for it.
        ASSERT_TRUE(eventually([&] { return fs::exists(fx / "run/chain-2/.baits.tsv.part"); }));
        EXPECT_TRUE(fs::exists(fx / "run/.replaced/chain-1/record"));
        EXPECT_FALSE(fs::exists(fx / "run/chain-1/record"));
        kill(p.pid, SIGKILL);
        EXPECT_EQ(finishProgram(p).status, 128 + SIGKILL);
        const RunResult next = chains({"--pool", "--out", "run", "t.tsv", "p.txt"}, fx.dir.path());
        ASSERT_EQ(next.status, 0) << next.err;
        EXPECT_TRUE(Bytes(fx / "run") == earlier);
    }
    // Killed after its first checkpoint: the earlier run is gone, the new one goes on.
    {
        const StartedProgram p = startProgram(with(force, {"--checkpoint", "0.01", "t.tsv", "long.txt"}), fx.dir.path(),
                                              {}, LAYERGROUP_CHAINS_BIN);
        // Two waits are needed because .replaced is also absent before the move begins. The first
        // sees the earlier run put aside, the second sees it deleted, which must not happen before
        // the new run has a checkpoint.
        ASSERT_TRUE(eventually([&] { return fs::exists(fx / "run/.replaced/chain-1/record"); }));
        ASSERT_TRUE(eventually([&] { return !fs::exists(fx / "run/.replaced"); }));
        kill(p.pid, SIGKILL);
        // The killed process has to be waited for here, so that it is gone, and its hold on the
        // folder with it, before --resume asks for the same folder.
        finishProgram(p);
        // The two chains run side by side and either may be the first to write its checkpoint, so
        // one of them is enough.
        EXPECT_TRUE(fs::exists(fx / "run/chain-1/checkpoint") || fs::exists(fx / "run/chain-2/checkpoint"));
        // The seed must be given again as 7 for the outcome to be comparable with the fresh run
        // below. Equal bytes in the whole folder then mean that a chain killed and resumed ends
        // exactly like one that was never interrupted.
        const RunResult resumed = chains({"--resume", "--chains", "2", "--seed", "7", "--checkpoint", "0", "--out", "run",
                                          "t.tsv", "long.txt"}, fx.dir.path());
        ASSERT_EQ(resumed.status, 0) << resumed.err;
        ASSERT_EQ(chains({"--chains", "2", "--seed", "7", "--checkpoint", "0", "--out", "fresh", "t.tsv", "long.txt"},
                         fx.dir.path()).status, 0);
        EXPECT_TRUE(Bytes(fx / "run") == Bytes(fx / "fresh"));
    }
    // --only K --force: chain K alone is put aside and goes once the new chain has finished.
    {
        const Bytes before(fx / "run");
        const RunResult r = chains({"--only", "2", "--seed", "9", "--force", "--out", "run", "t.tsv", "long.txt"},
                                   fx.dir.path());
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_FALSE(fs::exists(fx / "run/.replaced-chain-2"));
        // The command gave --seed 9 and chain 2 records 10, so the number on the command line is a
        // base from which a chain's own seed is derived, not that seed itself.
        EXPECT_THAT(slurp(fx / "run/chain-2/record"), testing::HasSubstr("\nseed\t10\n"));
        EXPECT_EQ(snapshot(fx / "run/chain-1"), snapshot(fx / "fresh/chain-1"));
    }
}

// ---------------------------------------------------------------------------
// Pooling as a whole
// ---------------------------------------------------------------------------

TEST(Integrity, APoolingKilledBetweenItsRenamesLeavesTheOldPoolingOrTheNew)
{
    Fixture fx;
    ASSERT_EQ(chains({"--chains", "3", "--out", "run", "t.tsv", "p.txt"}, fx.dir.path()).status, 0);
    // Chain 2 run again with another seed: pooling now gives another result.
    ASSERT_EQ(chains({"--only", "2", "--seed", "10", "--force", "--out", "run", "t.tsv", "p.txt"}, fx.dir.path()).status, 0);
    // The pooled files here are still those of the first pooling while chain 2 is already the new
    // one. This mixed state is what a pooling killed before its decision must leave behind.
    const Bytes unpooled(fx / "run");
    fs::copy(fx / "run", fx / "ref", fs::copy_options::recursive);
    ASSERT_EQ(chains({"--pool", "--out", "ref", "t.tsv", "p.txt"}, fx.dir.path()).status, 0);
    const Bytes pooled(fx / "ref");
    // If both poolings gave the same bytes, the comparisons below could not tell the old from the
    // new and would pass whatever happened.
    ASSERT_FALSE(pooled == unpooled);

    // 30 pooled files are moved into place, then pool-record: 31 moves.
    struct Point {
        const char* at;
        bool decided;                        // the new pooling was decided before the kill
    };
    // One kill falls before the decision and the others early, midway and after the last move.
    // Even at pool-move:31, with pool-record in place, the hidden folder is still there, so the
    // report must go on refusing until a later command tidies up.
    const Point points[] = {{"pool-commit:1", false}, {"pool-move:1", true}, {"pool-move:7", true},
                            {"pool-move:20", true}, {"pool-move:31", true}};
    for (const Point& p : points) {
        SCOPED_TRACE(p.at);
        // The loop takes p by reference, so its distance from the start of the array is its index
        // and gives each point a folder of its own.
        const std::string out = std::string("killed-") + std::to_string(&p - points);
        fs::copy(fx / "run", fx / out, fs::copy_options::recursive);
        const RunResult killed = chains({"--pool", "--out", out, "t.tsv", "p.txt"}, fx.dir.path(),
                                        {{"LAYERGROUP_TEST_KILL_AT", p.at}});
        ASSERT_EQ(killed.status, -1) << "not killed: " << killed.err;  // runProgram: no normal exit
        // Before the decision the old files are all in place; after it the
        // report refuses the folder until the moves are finished.
        std::map<std::string, std::string> left = snapshot(fx / out);
        // The hidden staging entries are dropped from the listing so that the rest can be compared
        // with the old files; pool-record has no leading dot and stays. erase returns the next
        // element, which keeps the loop valid. That at least one was found proves that the kill
        // came in the middle of a pooling.
        bool staged = false;
        for (auto it = left.begin(); it != left.end();)
            if (it->first.rfind(".pool-", 0) == 0) staged = true, it = left.erase(it);
            else ++it;
        EXPECT_TRUE(staged);
        if (!p.decided) {
            EXPECT_EQ(left, unpooled.files);
        } else {
            const RunResult r = report({"--run", out, "--out", out + "-report", "t.tsv"}, fx.dir.path());
            EXPECT_EQ(r.status, 1);
            EXPECT_THAT(r.err, testing::HasSubstr("was stopped before all its files were in place"));
        }
        // The next command on the folder finishes or clears what was left
        // (this one then refuses to run over the pooled run).
        const RunResult next = chains({"--chains", "3", "--out", out, "t.tsv", "p.txt"}, fx.dir.path());
        EXPECT_EQ(next.status, 1);
        EXPECT_THAT(next.err, testing::HasSubstr("holds an earlier run"));
        EXPECT_TRUE(Bytes(fx / out) == (p.decided ? pooled : unpooled));
    }
}

// ---------------------------------------------------------------------------
// One writer per folder
// ---------------------------------------------------------------------------

TEST(Integrity, OneCommandWorksInAFolderAndTheOthersAreToldWhichProcessHoldsIt)
{
    Fixture fx;
    ASSERT_EQ(chains({"--chains", "2", "--out", "run", "t.tsv", "p.txt"}, fx.dir.path()).status, 0);
    const Bytes before(fx / "run");
    struct Case {
        const char* held;                    // the folder a child process holds, in run
        int how;                             // its lock
        bool chains;                         // the command refused is layergroup-chains, else the report
        std::vector<std::string> args;
    };
    // A lock held alone on run must stop whatever works in it, a single chain and a reading report
    // included. A shared one must stop the commands that need the folder to themselves: --resume
    // of the whole run, and a report that has no --out and so writes into run. A chain's own
    // folder admits no second writer even when the lock on it is shared.
    const std::vector<Case> cases{
        {".", LOCK_EX, true, {"--pool", "--out", "run", "t.tsv", "p.txt"}},
        {".", LOCK_EX, true, {"--only", "1", "--resume", "--out", "run", "t.tsv", "p.txt"}},
        {".", LOCK_EX, false, {"--run", "run", "--out", "report", "t.tsv"}},
        {".", LOCK_SH, true, {"--resume", "--chains", "2", "--out", "run", "t.tsv", "p.txt"}},
        {".", LOCK_SH, false, {"--run", "run", "t.tsv"}},            // writes its outputs into the run folder
        {"chain-2", LOCK_EX, true, {"--only", "2", "--resume", "--out", "run", "t.tsv", "p.txt"}},
        {"chain-2", LOCK_SH, true, {"--only", "2", "--resume", "--out", "run", "t.tsv", "p.txt"}},
        {"chain-2", LOCK_EX, false, {"--run", "run/chain-2", "--out", "report", "t.tsv"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.held) + (c.how == LOCK_EX ? " held alone, " : " shared, ") + c.args[0] + " " + c.args[1]);
        const fs::path held = fx / "run" / c.held;
        // Made anew for each case and destroyed at the end of it, so the lock is gone before the
        // next one is taken. It has to be declared before the command runs.
        const LockHolder child(held, c.how);
        const RunResult r = c.chains ? chains(c.args, fx.dir.path()) : report(c.args, fx.dir.path());
        EXPECT_EQ(r.status, 1) << r.err;
        const std::string name = std::string(c.held) == "." ? "run" : "run/" + std::string(c.held);
        // The holder is a child of this test and neither of the two programs, yet the text in
        // brackets is the same. The process id is therefore the part that shows who really holds
        // the folder.
        EXPECT_THAT(r.err, testing::HasSubstr(name + " is in use by process " + std::to_string(child.pid) +
                                              " (layergroup-chains or layergroup-report at work there)"));
        EXPECT_THAT(r.err, testing::HasSubstr("nothing was changed"));
        EXPECT_TRUE(Bytes(fx / "run") == before);
        EXPECT_FALSE(fs::exists(fx / "report"));
    }

    // Chain 3 at work: the same chain or the whole folder is refused at once,
    // another chain runs beside it.
    const StartedProgram first = startProgram({"--only", "3", "--checkpoint", "0", "--out", "run", "t.tsv", "endless.txt"},
                                              fx.dir.path(), {}, LAYERGROUP_CHAINS_BIN);
    // Once the growing file exists the chain is at work and must already hold its locks. Trying
    // the other commands earlier would race with its start.
    ASSERT_TRUE(eventually([&] { return fs::exists(fx / "run/chain-3/.baits.tsv.part"); }));
    const std::string holder = "is in use by process " + std::to_string(first.pid);
    const RunResult same = chains({"--only", "3", "--out", "run", "t.tsv", "endless.txt"}, fx.dir.path());
    EXPECT_EQ(same.status, 1);
    EXPECT_THAT(same.err, testing::HasSubstr("run/chain-3 " + holder));
    const RunResult whole = chains({"--pool", "--out", "run", "t.tsv", "p.txt"}, fx.dir.path());
    EXPECT_EQ(whole.status, 1);
    EXPECT_THAT(whole.err, testing::HasSubstr("run " + holder));
    // Succeeds while chain 3 is still running, although --pool on the same folder has just been
    // refused: single chains share the run folder, and a pooling needs it alone.
    const RunResult beside = chains({"--only", "4", "--out", "run", "t.tsv", "p.txt"}, fx.dir.path());
    EXPECT_EQ(beside.status, 0) << beside.err;
    // Unlike SIGKILL, SIGTERM can be answered. The chain was started with --checkpoint 0, so the
    // checkpoint expected below has to be written in reply to the signal, after which the program
    // still reports an end by that signal.
    kill(first.pid, SIGTERM);
    EXPECT_EQ(finishProgram(first).status, 128 + SIGTERM);
    EXPECT_TRUE(fs::exists(fx / "run/chain-3/checkpoint"));
}

// ---------------------------------------------------------------------------
// Links planted at the names the commands write
// ---------------------------------------------------------------------------

TEST(Integrity, LinksPlantedWhereTheCommandsWriteAreReplacedAndNeverWrittenThrough)
{
    Fixture fx;
    // Two bait targets, a file and a folder, because a link to a folder does its harm differently:
    // new files would appear inside the target and not overwrite it.
    spit(fx / "victim", "precious\n");
    fs::create_directory(fx / "victim-folder");
    spit(fx / "victim-folder/keep", "precious\n");
    const Bytes victims(fx.dir.path() / "victim-folder");
    auto plant = [&](const fs::path& at, const char* target = "victim") {
        fs::create_directories(at.parent_path());
        // The target is given by its full path below the fixture, so the link means the same file
        // from whichever folder it is planted in.
        fs::create_symlink(fx / target, at);
    };
    auto untouched = [&] {
        EXPECT_EQ(slurp(fx / "victim"), "precious\n");
        EXPECT_TRUE(Bytes(fx / "victim-folder") == victims);
    };
    // Every final name is a file of its own afterwards.
    auto regular = [](const fs::path& dir, const std::vector<std::string>& names) {
        // symlink_status looks at the name itself. A plain status would follow the link to victim,
        // which is a regular file, and the check would pass with the link still in place.
        for (const std::string& n : names)
            EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dir / n))) << (dir / n);
    };
    const std::vector<std::string> results{"Clusters", "LayerGroups", "LayerMu", "LayerSigma2", "MCMCparameters",
                                           "bait_lists", "OPTclusters/optcl1", "OPTclusters/optcl-mu10"};

    // layergroup: its final names, and the temporary names of earlier builds
    // (".NAME.tmp" and the process id), planted once the id is known.
    for (const std::string& n : results) plant(fx / "lg" / n);
    // The planted links are in place when the program starts, final names before the call and
    // names with the process id during it. For OPTclusters/optcl1 and id 4242 the second kind is
    // OPTclusters/.optcl1.tmp4242, beside its final name.
    const RunResult lg = runKnowingPid(LAYERGROUP_BIN, {"../t.tsv", "../p.txt"}, fx / "lg", [&](pid_t pid) {
        for (const char* n : {"Clusters", "LayerMu", "MCMCparameters", "bait_lists", "OPTclusters/optcl1"}) {
            const fs::path name(n);
            plant(fx / "lg" / name.parent_path() / ("." + name.filename().string() + ".tmp" + std::to_string(pid)));
        }
    });
    ASSERT_EQ(lg.status, 0) << lg.err;
    regular(fx / "lg", results);
    untouched();

    // layergroup-chains, a chain's folder: its growing files, results, the
    // checkpoint's old temporary name, and OPTclusters as a link to a folder.
    const fs::path c1 = fx / "ch/chain-1";
    for (const char* n : {".log.part", ".baits.tsv.part", "MCMCparameters", "bait_lists", "Clusters", "LayerMu",
                          ".checkpoint.tmp", ".Clusters.tmp1234"})
        plant(c1 / n);
    // If OPTclusters were used as found, the optcl files would land in victim-folder, where the
    // comparison of its entries would show them.
    plant(c1 / "OPTclusters", "victim-folder");
    // The tiny checkpoint interval gives even this short run cause to write checkpoints, so that
    // the link planted at the temporary name comes into play.
    RunResult r = chains({"--only", "1", "--checkpoint", "0.001", "--out", "ch", "t.tsv", "p.txt"}, fx.dir.path());
    ASSERT_EQ(r.status, 0) << r.err;
    regular(c1, results);
    regular(c1, {"log", "baits.tsv", "record"});
    untouched();
    // The pooled folder: its pooled names, and the pooling's journal.
    for (const char* n : {"Clusters", "chains.tsv", "cocluster.tsv", "pool-record", "MCMCparameters", ".pool-commit"})
        plant(fx / "ch" / n);
    plant(fx / "ch/OPTclusters", "victim-folder");
    r = chains({"--pool", "--out", "ch", "t.tsv", "p.txt"}, fx.dir.path());
    ASSERT_EQ(r.status, 0) << r.err;
    regular(fx / "ch", results);
    regular(fx / "ch", {"chains.tsv", "cocluster.tsv", "pool-record"});
    // symlink_status again, so that a link left behind counts as existing even if its target were
    // gone.
    EXPECT_FALSE(fs::exists(fs::symlink_status(fx / "ch/.pool-commit")));
    untouched();
    // A chain folder that is a link is not written through.
    plant(fx / "ch/chain-2", "victim-folder");
    // Here the folder itself is the link, and it is refused instead of replaced, unlike the links
    // at the names of files.
    r = chains({"--only", "2", "--out", "ch", "t.tsv", "p.txt"}, fx.dir.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.err, testing::HasSubstr("cannot write into ch/chain-2: it is a symbolic link"));
    untouched();

    // --resume refuses a chain whose trace or growing file became a link,
    // and cuts nothing.
    {
        const StartedProgram p = startProgram({"--only", "3", "--checkpoint", "0", "--out", "ch", "t.tsv", "endless.txt"},
                                              fx.dir.path(), {}, LAYERGROUP_CHAINS_BIN);
        ASSERT_TRUE(eventually([&] { return fs::exists(fx / "ch/chain-3/.baits.tsv.part"); }));
        // SIGINT lets the chain stop in good order, so the cases below have a stopped chain that
        // --resume would otherwise accept.
        kill(p.pid, SIGINT);
        ASSERT_EQ(finishProgram(p).status, 128 + SIGINT);
    }
    // Resuming would cut a growing file back to its length at the checkpoint. The 9 bytes of the
    // usual victim could be shorter than that length, and a cut might go unnoticed; 200,000 bytes
    // make it visible in the file's size.
    spit(fx / "victim", std::string(200000, 'x'));
    for (const char* n : {"MCMCparameters", ".baits.tsv.part"}) {
        SCOPED_TRACE(n);
        const fs::path chain3 = fx / "ch/chain-3";
        // The real file is kept under another name and put back at the end of the loop, so that
        // the second round meets one planted link and an otherwise whole chain.
        fs::rename(chain3 / n, chain3 / "kept");
        plant(chain3 / n);
        const Bytes before(chain3);
        r = chains({"--only", "3", "--resume", "--out", "ch", "t.tsv", "endless.txt"}, fx.dir.path());
        EXPECT_EQ(r.status, 1);
        // The two names are reported differently: MCMCparameters by its own name, the hidden
        // .baits.tsv.part by the final name baits.tsv with a remark on where it grows.
        EXPECT_THAT(r.err, testing::HasSubstr("ch/chain-3/" + std::string(n[0] == '.' ? "baits.tsv (or the hidden file it grows in)" : n) +
                                              " is not a regular file (a symbolic link?)"));
        EXPECT_TRUE(Bytes(chain3) == before);
        EXPECT_EQ(fs::file_size(fx / "victim"), 200000u);
        fs::remove(chain3 / n);
        fs::rename(chain3 / "kept", chain3 / n);
    }
    // The short text goes back because untouched() compares with it again after the report.
    spit(fx / "victim", "precious\n");

    // layergroup-report: its outputs and their temporary names of earlier builds.
    const std::vector<std::string> outputs{"report.html", "best_clustering.tsv", "network_nodes.tsv", "network_edges.tsv"};
    for (const std::string& n : outputs) plant(fx / "rep" / n);
    const RunResult rep = runKnowingPid(LAYERGROUP_REPORT_BIN, {"--run", "../lg", "--out", ".", "../t.tsv"}, fx / "rep", [&](pid_t pid) {
        for (const std::string& n : outputs) plant(fx / "rep" / ("." + n + ".tmp" + std::to_string(pid)));
    });
    ASSERT_EQ(rep.status, 0) << rep.err;
    regular(fx / "rep", outputs);
    untouched();
}

// ---------------------------------------------------------------------------
// What a killed command left, and writes that fail
// ---------------------------------------------------------------------------

TEST(Integrity, TemporaryFilesOfAKilledCommandGoWithTheNextAndAFailedWriteLeavesNone)
{
    Fixture fx;
    ASSERT_EQ(chains({"--chains", "2", "--out", "run", "t.tsv", "p.txt"}, fx.dir.path()).status, 0);
    const Bytes whole(fx / "run");
    // A killed pooling, a killed layergroup-report and a killed chain.
    fs::create_directories(fx / "run/.pool-Ab12Cd/OPTclusters");
    // The remains are of three kinds: a staging folder of a pooling, a temporary name with a
    // number and one with random letters inside OPTclusters. Pooling the same chains again must
    // remove them and give the same files, so the folder ends equal to whole.
    spit(fx / "run/.pool-Ab12Cd/OPTclusters/optcl3", "half");
    spit(fx / "run/.Clusters.tmp4242", "half");
    spit(fx / "run/OPTclusters/.optcl-mu2.tmpxY3kQ9", "half");
    const RunResult pooled = chains({"--pool", "--out", "run", "t.tsv", "p.txt"}, fx.dir.path());
    ASSERT_EQ(pooled.status, 0) << pooled.err;
    EXPECT_TRUE(Bytes(fx / "run") == whole);
    fs::create_directory(fx / "rep");
    spit(fx / "rep/.report.html.tmpQQ12ab", "half");
    spit(fx / "rep/.best_clustering.tsv.tmp9zZ9zZ", "half");
    // A hidden file that looks temporary but belongs to none of the report's outputs. The list
    // below must still contain it: the tidying goes by the names of the outputs and not by the
    // ending .tmp alone.
    spit(fx / "rep/.notes.tmp", "not the report's");
    const RunResult rep = report({"--run", "run", "--out", "rep", "t.tsv"}, fx.dir.path());
    ASSERT_EQ(rep.status, 0) << rep.err;
    EXPECT_THAT(entries(fx / "rep"), testing::ElementsAre(".notes.tmp", "best_clustering.tsv", "network_bait_edges.tsv",
                                                          "network_edges.tsv", "network_nodes.tsv", "report.html"));

    // Beyond the file-size limit the report says so and leaves nothing behind.
    fs::create_directory(fx / "small");
    // The limit is set in a shell of its own and so does not bind the test. exec puts the report
    // in the shell's place, and its exit status comes back directly. Passing the limit raises
    // SIGXFSZ, which by default ends a process; a status of 1 with a message means that the report
    // outlives it.
    const std::string cmd = "ulimit -f 20; exec " + std::string(LAYERGROUP_REPORT_BIN) + " --run run --out small t.tsv";
    const RunResult limited = runProgram({"-c", cmd}, fx.dir.path(), {}, "/bin/sh");
    EXPECT_EQ(limited.status, 1);
    EXPECT_THAT(limited.err, testing::HasSubstr("report.html: File too large; no output was replaced"));
    // is_empty counts hidden entries too, so a forgotten temporary file would fail here.
    EXPECT_TRUE(fs::is_empty(fx / "small"));
}

// ---------------------------------------------------------------------------
// Names
// ---------------------------------------------------------------------------

TEST(Integrity, LayergroupWarnsOfNamesASpreadsheetRunsInOneLineAndRunsAsBefore)
{
    Fixture fx;
    std::string t = slurp(fx / "t.tsv");
    // One name begins with a minus and the other with an @, one in the header and one in the first
    // column. The two together let the test see that the warning gives an example and a count in a
    // single line.
    replaceOnce(t, "\tACTR8", "\t-ACTR8");
    replaceOnce(t, "\nRUVBL2\t", "\n@RUVBL2\t");
    spit(fx / "names.tsv", t);
    fs::create_directory(fx / "run");
    const RunResult r = runProgram({"../names.tsv", "../p.txt"}, fx / "run", {{"GSL_RNG_SEED", "3"}});
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<std::string> l;
    for (const std::string& line : lines(r.err))
        if (line.find("spreadsheet") != std::string::npos) l.push_back(line);
    ASSERT_EQ(l.size(), 1u) << r.err;
    EXPECT_THAT(l[0], testing::MatchesRegex("layergroup: \\.\\./names\\.tsv:1: bait name '-ACTR8' in field [0-9]+ starts "
                                            "with '-', which a spreadsheet runs as a formula; [0-9]+ name\\(s\\) start "
                                            "with =, \\+, - or @: rename them before the result files go into a "
                                            "spreadsheet"));
    EXPECT_TRUE(fs::exists(fx / "run/OPTclusters/optcl-mu10"));
    // The companions refuse @ (and = and +), and warn of - alone.
    const RunResult c = chains({"--chains", "1", "--out", "c", "names.tsv", "p.txt"}, fx.dir.path());
    EXPECT_EQ(c.status, 1);
    // The bait -ACTR8 stands in the header, before the prey @RUVBL2, yet the error names the prey:
    // the minus did not stop the command. The refusal comes before the folder c is made.
    EXPECT_THAT(c.err, testing::HasSubstr("prey name '@RUVBL2' starts with '@'"));
    EXPECT_FALSE(fs::exists(fx / "c"));
}

TEST(Integrity, TablesOfOddNamesReadBackTheSameInRAndPandas)
{
    // Either reader is enough for the test to run. If just one is installed, the loop at the end
    // passes over the other, and the test is skipped when both are missing.
    const bool r = ::access("/usr/bin/Rscript", X_OK) == 0;
    const bool pandas = std::system("/usr/bin/python3 -c 'import pandas' >/dev/null 2>&1") == 0;
    if (!r && !pandas)
        GTEST_SKIP() << "neither R nor pandas is installed (bash scripts/deps.sh --exports installs them)";
    Fixture fx;
    // A quote, an HTML fragment (with quotes, no tab) and a leading minus.
    const std::vector<std::string> baits{"Q\"1", "\"><img src=x onerror=alert(1)>", "-ACTR8", "NUFIP1"};
    std::string t = slurp(fx / "t.tsv");
    // The three ACTR6 columns stand side by side and are renamed in one go, which keeps them
    // replicates of one bait. The baits of two columns take two calls each; that works because the
    // new name no longer matches the search, as in tab, minus, ACTR8.
    replaceOnce(t, "\tACTR6\tACTR6\tACTR6", "\t" + baits[0] + "\t" + baits[0] + "\t" + baits[0]);
    for (int i = 0; i < 2; i++) replaceOnce(t, "\tZNHIT1", "\t" + baits[1]);
    replaceOnce(t, "\tACTR8", "\t" + baits[2]);
    replaceOnce(t, "\tACTR8", "\t" + baits[2]);
    replaceOnce(t, "\nRUVBL2\t", "\nP\"<b>\t");
    spit(fx / "odd.tsv", t);
    // The protein column and 9 IPs make 10 fields. This guards the edits above: a new name that
    // contained a tab would have shifted the columns.
    ASSERT_EQ(fields(lines(t)[0]).size(), 10u);
    RunResult run = chains({"--chains", "2", "--out", "run", "odd.tsv", "p.txt"}, fx.dir.path());
    ASSERT_EQ(run.status, 0) << run.err;
    RunResult rep = report({"--run", "run", "--out", "rep", "odd.tsv"}, fx.dir.path());
    ASSERT_EQ(rep.status, 0) << rep.err;

    // Each reader prints, per table: its header, then its first column, each on one line, tab-joined.
    spit(fx / "load.R",
         "for (f in commandArgs(trailingOnly = TRUE)) {\n"
         "  x <- read.delim(f, check.names = FALSE, stringsAsFactors = FALSE, na.strings = character(0),\n"
         "                  colClasses = \"character\")\n"
         "  cat(names(x), sep = \"\\t\"); cat(\"\\n\"); cat(x[[1]], sep = \"\\t\"); cat(\"\\n\")\n"
         "}\n");
    // Reading as text with no missing values keeps the comparison honest. Otherwise pandas would
    // turn a column of numbers into integers and a cell such as NA into a gap. The R reader is set
    // up to the same end, and its check.names = FALSE keeps it from rewriting odd column names.
    spit(fx / "load.py",
         "import sys, pandas\n"
         "for f in sys.argv[1:]:\n"
         "    x = pandas.read_csv(f, sep='\\t', keep_default_na=False, dtype=str)\n"
         "    print('\\t'.join(x.columns)); print('\\t'.join(x.iloc[:, 0]))\n");
    auto joined = [](const std::vector<std::string>& v) {
        std::string s;
        for (size_t i = 0; i < v.size(); i++) s += (i ? "\t" : "") + v[i];
        return s;
    };
    std::vector<std::string> sweeps;
    // The sweeps in baits.tsv are expected as 1 to 20, the niter of p.txt; the 10 burn-in sweeps
    // have no rows there.
    for (int s = 1; s <= 20; s++) sweeps.push_back(std::to_string(s));
    std::vector<std::string> cocluster{"bait"};
    cocluster.insert(cocluster.end(), baits.begin(), baits.end());
    std::vector<std::string> baitsHead{"sweep"};
    baitsHead.insert(baitsHead.end(), baits.begin(), baits.end());
    const std::vector<std::pair<std::string, std::vector<std::string>>> want{
        {"run/consensus.tsv", {"bait\tcluster\tconfidence", joined(baits)}},
        {"run/cocluster.tsv", {joined(cocluster), joined(baits)}},
        {"run/chain-1/baits.tsv", {joined(baitsHead), joined(sweeps)}},
    };
    std::vector<std::string> files;
    std::string expected;
    // files and expected grow together, in the order in which the reader gets its arguments, so
    // the expected text is the start of what the reader prints.
    for (const auto& [file, text] : want) {
        files.push_back(file);
        expected += text[0] + "\n" + text[1] + "\n";
    }
    // The report's tables: every name as the count table has it.
    const std::string best = slurp(fx / "rep/best_clustering.tsv");
    // In the file the prey P"<b> is enclosed in quotes and its own quote is doubled, the usual
    // rule for quoted fields and the one by which R and pandas read the name back.
    EXPECT_NE(best.find("\"P\"\"<b>\""), std::string::npos);
    for (const char* f : {"rep/best_clustering.tsv", "rep/network_bait_edges.tsv"}) files.push_back(f);
    for (const auto& [name, reader] : {std::pair<std::string, std::string>{"R", "/usr/bin/Rscript load.R"},
                                       {"pandas", "/usr/bin/python3 load.py"}}) {
        if ((name == "R" && !r) || (name == "pandas" && !pandas)) continue;
        SCOPED_TRACE(name);
        std::string cmd = reader;
        for (const std::string& f : files) cmd += " " + f;
        const RunResult got = runProgram({"-c", cmd}, fx.dir.path(), {}, "/bin/sh");
        ASSERT_EQ(got.status, 0) << got.err;
        const std::vector<std::string> l = lines(got.out);
        // Two lines for each of 5 files make 10. The first 6, from the three tables of the run,
        // are compared word for word.
        ASSERT_EQ(l.size(), 2 * files.size()) << got.out;
        EXPECT_EQ(std::string(got.out.begin(), got.out.begin() + static_cast<long>(expected.size())), expected);
        // With lines counted from 0, the fourth file prints its header on 6 and its first column
        // on 7, the fifth on 8 and 9. Those two columns hold bait names, each of which must be one
        // of the four as given. A table without rows prints an empty line, which is passed over.
        for (size_t at : {7u, 9u}) {
            if (l[at].empty()) continue;
            for (const std::string& cell : fields(l[at])) EXPECT_TRUE(std::count(baits.begin(), baits.end(), cell)) << cell;
        }
    }
}

// ---------------------------------------------------------------------------
// Pages that open
// ---------------------------------------------------------------------------

TEST(Integrity, LargeScreensGetHeatMapsOfTheirMostSpecificPreysAndLongNamesAreCutOnThePage)
{
    Fixture fx;
    // 2,600 preys seen in every one of 40 IPs: 104,000 cells, of which the
    // heat maps show 25 preys each by default; one bait's name is 5,000
    // characters long (the tables repeat it on each of its rows).
    const std::string longName(5000, 'N');
    std::string t = "PROT";
    // Columns go in pairs: 0 and 1 carry the long name, 2 and 3 are B1, and 38 and 39 are B19.
    // That makes 20 baits with two IPs each.
    for (int m = 0; m < 40; m++) t += "\t" + (m < 2 ? longName : "B" + std::to_string(m / 2));
    t += "\n";
    // A fixed seed gives the same table on each run, so a failure can be repeated.
    Rng g = makeRng(4);
    for (int i = 0; i < 2600; i++) {
        t += "P" + std::to_string(i);
        // The random part is 0 to 29, so counts run from 1 to 30 and none is 0. That is why the
        // page must speak of 2600 preys with a count above 0.
        for (int m = 0; m < 40; m++) t += "\t" + std::to_string(1 + gsl_rng_uniform_int(g.get(), 30));
        t += "\n";
    }
    spit(fx / "wide.tsv", t);
    spit(fx / "wide.txt", paramText({{"np", "4"}, {"nb", "2"}, {"nburn", "1"}, {"niter", "10"}}));
    fs::create_directory(fx / "run");
    ASSERT_EQ(runProgram({"../wide.tsv", "../wide.txt"}, fx / "run").status, 0);
    for (const char* given : {"", "300"}) {
        SCOPED_TRACE(given);
        std::vector<std::string> args{"--run", "run", "--out", std::string("rep") + given, "wide.tsv"};
        // An empty string stands for the default and adds no option; it also names the output
        // folder rep, against rep300 for the other round.
        if (*given) args.insert(args.begin(), {"--max-preys", given});
        const RunResult r = report(args, fx.dir.path());
        ASSERT_EQ(r.status, 0) << r.err;
        const std::string page = slurp(fx / (std::string("rep") + given) / "report.html");
        const int most = *given ? 300 : 25;
        size_t maps = 0;
        // The searched text is 12 characters long, so at + 12 is the first digit of the number,
        // and atoi stops at the closing quote. maps counts the finds, because a page without any
        // heat map would pass the limit on their size unchecked.
        for (size_t at = page.find("data-preys=\""); at != std::string::npos; at = page.find("data-preys=\"", at + 1), maps++)
            EXPECT_LE(std::atoi(page.c_str() + at + 12), most);
        EXPECT_GE(maps, 1u);
        // The two numbers are what is left of 2600 preys: 2600 - 25 = 2575 by default and 2600 -
        // 300 = 2300 with the option.
        EXPECT_NE(page.find(std::string("of 2600 preys with a count above 0, the most specific to this cluster; ") +
                            (*given ? "2300" : "2575") + " more (<code>--max-preys all</code> shows them)"),
                  std::string::npos);
        // The long name in full once (its label's tooltip), cut everywhere else.
        size_t full = 0;
        for (size_t at = page.find(longName); at != std::string::npos; at = page.find(longName, at + 1)) full++;
        EXPECT_EQ(full, 1u);
        // A ceiling on the page's size in bytes, of which the long name may take 5,000 once;
        // repeated in full at many cells it would soon use this up.
        EXPECT_LT(page.size(), 24000000u);
        // The tables keep every prey, and the name in full.
        EXPECT_EQ(lines(slurp(fx / (std::string("rep") + given) / "network_nodes.tsv")).size(), 1u + 20 + 2600);
        EXPECT_NE(slurp(fx / (std::string("rep") + given) / "network_nodes.tsv").find(longName + "\tbait"), std::string::npos);
    }
}
