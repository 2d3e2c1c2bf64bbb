// layergroup-chains stopped and resumed: killed with SIGKILL in burn-in, in
// sampling and while it writes results, or stopped by SIGINT or SIGTERM, a
// run resumed with --resume ends with every file byte for byte as a run never
// stopped, with the ordinary sampler or with --mixing; a resume that does not
// fit the chain folders is refused and changes nothing.
#include <chrono>
#include <csignal>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gsl/gsl_randist.h>

#include "support.h"

using namespace lgtest;
namespace fs = std::filesystem;

namespace {

// 30 baits of two IPs in six planted groups, 300 preys: a chain of 60 + 60
// sweeps lasts a few tenths of a second, long enough to stop it where we want.
std::string plantedTable()
{
    Rng g = makeRng(3);
    std::string t = "PROT";
    for (int m = 0; m < 60; m++) t += "\tB" + std::to_string(m / 2);
    t += "\n";
    for (int i = 0; i < 300; i++) {
        t += "P" + std::to_string(i);
        for (int m = 0; m < 60; m++) {
            const bool member = i % 8 == (m / 2) % 6;
            t += "\t" + std::to_string(gsl_ran_poisson(g.get(), member ? 12.0 : 0.2));
        }
        t += "\n";
    }
    return t;
}

std::string params(const std::string& gamma = "1")
{
    return paramText({{"np", "8"}, {"nb", "8"}, {"gamma", gamma}, {"nburn", "60"}, {"niter", "60"}});
}

// A started layergroup-chains, its standard error stream in a file.
struct Started {
    pid_t pid = -1;                         // the process
    fs::path err;                           // its standard error stream
};

Started start(const std::vector<std::string>& args, const fs::path& cwd, const std::string& generator)
{
    Started s;
    s.err = cwd / ("stderr-" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
    std::vector<std::string> envText;
    for (char** e = environ; *e; e++) {
        const std::string v = *e;
        if (v.rfind("GSL_RNG_TYPE=", 0) != 0 && v.rfind("GSL_RNG_SEED=", 0) != 0) envText.push_back(v);
    }
    envText.push_back("GSL_RNG_TYPE=" + generator);
    std::vector<std::string> argText{LAYERGROUP_CHAINS_BIN};
    argText.insert(argText.end(), args.begin(), args.end());
    std::vector<char*> argv, envp;
    for (auto& a : argText) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : envText) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::fflush(nullptr);
    s.pid = fork();
    if (s.pid < 0) throw std::runtime_error("fork failed");
    if (s.pid == 0) {
        const int in = ::open("/dev/null", O_RDONLY);
        const int err = ::open(s.err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (in < 0 || err < 0 || dup2(in, 0) < 0 || dup2(err, 2) < 0 || chdir(cwd.c_str()) != 0) _exit(127);
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    return s;
}

// The raw wait status.
int waitFor(pid_t pid)
{
    int st = 0;
    while (waitpid(pid, &st, 0) < 0)
        if (errno != EINTR) throw std::runtime_error("waitpid failed");
    return st;
}

struct Done {
    int status = -1;                        // exit status, or 128 + the signal that ended it
    std::string err;                        // its standard error stream
};

Done finish(const Started& s)
{
    const int st = waitFor(s.pid);
    Done d;
    d.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    d.err = slurp(s.err);
    fs::remove(s.err);
    return d;
}

Done run(const std::vector<std::string>& args, const fs::path& cwd, const std::string& generator = "mt19937")
{
    return finish(start(args, cwd, generator));
}

std::vector<std::string> chainArgs(const std::string& out, const std::string& checkpoint,
                                   std::vector<std::string> more = {})
{
    std::vector<std::string> a{"--chains", "2", "--jobs", "1", "--out", out, "--checkpoint", checkpoint};
    a.insert(a.end(), more.begin(), more.end());
    a.push_back("t.tsv");
    a.push_back("p.txt");
    return a;
}

// The sweep a chain's checkpoint was taken after (its header says), or -1 when it has none.
int checkpointSweep(const fs::path& chain)
{
    std::ifstream in(chain / "checkpoint", std::ios::binary);
    std::string text(512, '\0');
    in.read(&text[0], static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<size_t>(in.gcount()));
    const size_t at = text.find("\nsweep ");
    return at == std::string::npos ? -1 : std::atoi(text.c_str() + at + 7);
}

// Waits until `reached` holds for the running process, polling; false when
// the process ended or 30 seconds passed first. An ended process is left
// to be reaped by finish.
template <class Cond>
bool waitUntil(pid_t pid, Cond reached)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
        if (reached()) return true;
        siginfo_t info{};
        if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid)
            return reached();
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return false;
}

// Starts the run `args` (in cwd), freezes it as soon as `there` holds and
// kills it; true when it was killed there (status 128 + SIGKILL), false when
// its sweeps passed that point between two looks or it ended first.
template <class Cond>
bool killOnce(const std::vector<std::string>& args, const fs::path& cwd, const std::string& generator, Cond there)
{
    const Started s = start(args, cwd, generator);
    const bool seen = waitUntil(s.pid, there);
    kill(s.pid, SIGSTOP);
    const bool killedThere = seen && there();
    kill(s.pid, SIGKILL);
    return finish(s).status == 128 + SIGKILL && killedThere;
}

// killOnce into the folder out, tried again from nothing up to 20 times (the
// sweeps are fast, and a loaded machine looks seldom).
template <class Cond>
bool killWhere(const std::vector<std::string>& args, const fs::path& cwd, const fs::path& out,
               const std::string& generator, Cond there)
{
    for (int attempt = 0; attempt < 20; attempt++) {
        fs::remove_all(out);
        if (killOnce(args, cwd, generator, there)) return true;
    }
    return false;
}

// A folder with the table and the settings, and the run that was never stopped.
struct Runs {
    TempDir dir;
    std::map<std::string, std::string> whole;   // every file of the unbroken run

    explicit Runs(const std::string& generator)
    {
        spit(dir / "t.tsv", plantedTable());
        spit(dir / "p.txt", params());
        const Done d = run(chainArgs("whole", "0"), dir.path(), generator);
        EXPECT_EQ(d.status, 0) << d.err;
        whole = snapshot(dir / "whole");
    }
};

// Runs the chains of `runs` into out (mt19937, no checkpoints by the clock)
// and stops them with SIGINT as soon as chain 1 sweeps; true when that gave
// status 130.
bool stopOnceStarted(const Runs& runs, const std::string& out)
{
    const Started s = start(chainArgs(out, "0"), runs.dir.path(), "mt19937");
    if (!waitUntil(s.pid, [&] { return fs::exists(runs.dir / out / "chain-1/.baits.tsv.part"); })) return false;
    kill(s.pid, SIGINT);
    return finish(s).status == 130;
}

}  // namespace

TEST(Resume, AfterSigkillInBurnInSamplingOrResultsEveryFileIsAsInAnUnbrokenRun)
{
    // Burn-in is sweeps 0 to 59, sampling 60 to 119; a checkpoint follows every 10 ms or so.
    struct Point {
        const char* what;
        bool (*reached)(const fs::path& chain1);
        bool (*resumedFrom)(int sweep);     // where chain 1's checkpoint may stand after the kill
    };
    const Point points[] = {
        {"in burn-in", [](const fs::path& c) { return checkpointSweep(c) >= 1 && checkpointSweep(c) <= 30; },
         [](int sweep) { return sweep >= 1 && sweep < 60; }},
        {"in sampling", [](const fs::path& c) { return checkpointSweep(c) >= 75; },
         [](int sweep) { return sweep >= 75 && sweep < 120; }},
        // Chain 1 may be through (record written, checkpoint gone) by the time the kill lands;
        // and the checkpoint it left may be far older than the results: the writer takes one
        // state at a time, and on a loaded machine dozens of these fast sweeps pass while it
        // writes one (seen: sweep 66 at load 25).
        {"while results are written", [](const fs::path& c) { return fs::exists(c / "OPTclusters"); },
         [](int sweep) { return sweep >= 1 || sweep == -1; }},
    };
    for (const char* generator : {"mt19937", "taus2"}) {
        Runs runs(generator);
        for (const Point& p : points) {
            SCOPED_TRACE(std::string(generator) + ", killed " + p.what);
            const std::string out = std::string("killed-") + std::to_string(&p - points);
            const fs::path chain1 = runs.dir / out / "chain-1";
            ASSERT_TRUE(killWhere(chainArgs(out, "0.01"), runs.dir.path(), runs.dir / out, generator,
                                  [&] { return p.reached(chain1); }));
            EXPECT_TRUE(p.resumedFrom(checkpointSweep(chain1))) << checkpointSweep(chain1);
            const Done resumed = run(chainArgs(out, "0.01", {"--resume"}), runs.dir.path(), generator);
            ASSERT_EQ(resumed.status, 0) << resumed.err;
            EXPECT_THAT(differingFiles(snapshot(runs.dir / out), runs.whole), testing::IsEmpty());
        }
    }
}

TEST(Resume, MixingChainsKilledInTheWarmStartBurnInOrSamplingEndAsAnUnbrokenRun)
{
    // With --mixing sweeps 0 to 2 move only the prey level (a checkpoint after
    // sweep 1 or 2 is taken inside the warm start), burn-in ends at 59.
    struct Point {
        const char* what;
        bool (*at)(int sweep);              // where chain 1's checkpoint must stand when the run is killed
    };
    const Point points[] = {
        {"in the warm start", [](int sweep) { return sweep >= 1 && sweep <= 2; }},
        {"in burn-in", [](int sweep) { return sweep >= 10 && sweep < 60; }},
        {"in sampling", [](int sweep) { return sweep >= 75 && sweep < 120; }},
    };
    for (const char* generator : {"mt19937", "taus2"}) {
        TempDir dir;
        spit(dir / "t.tsv", plantedTable());
        spit(dir / "p.txt", params());
        const Done whole = run(chainArgs("whole", "0", {"--mixing"}), dir.path(), generator);
        ASSERT_EQ(whole.status, 0) << whole.err;
        const auto unbroken = snapshot(dir / "whole");
        ASSERT_THAT(unbroken.at("chain-1/log"), testing::HasSubstr("mixing: 3 warm-start sweeps; splits accepted"));
        for (const Point& p : points) {
            SCOPED_TRACE(std::string(generator) + ", killed " + p.what);
            const std::string out = std::string("killed-") + std::to_string(&p - points);
            const fs::path chain1 = dir / out / "chain-1";
            // A checkpoint after nearly every sweep; the run is killed once
            // chain 1's stands where wanted.
            ASSERT_TRUE(killWhere(chainArgs(out, "0.0001", {"--mixing"}), dir.path(), dir / out, generator,
                                  [&] { return p.at(checkpointSweep(chain1)); }));
            // Taken up by the ordinary sampler, the chains are refused and nothing changes.
            const auto killed = snapshot(dir / out);
            const Done plain = run(chainArgs(out, "0", {"--resume"}), dir.path(), generator);
            EXPECT_EQ(plain.status, 1);
            EXPECT_THAT(plain.err, testing::HasSubstr("cannot resume; nothing was changed:\nchain 1: " + out +
                                                      "/chain-1/checkpoint: made with another sampler (the "
                                                      "checkpoint's mixing, this run's ordinary)"));
            EXPECT_THAT(differingFiles(snapshot(dir / out), killed), testing::IsEmpty());
            const Done resumed = run(chainArgs(out, "0.0001", {"--mixing", "--resume"}), dir.path(), generator);
            ASSERT_EQ(resumed.status, 0) << resumed.err;
            EXPECT_THAT(differingFiles(snapshot(dir / out), unbroken), testing::IsEmpty());
        }
    }
}

TEST(Resume, TemperedChainsKilledInBurnInOrSamplingEndAsAnUnbrokenRun)
{
    // Three rungs, every one in the checkpoint: killed while the ladder is
    // tuned (burn-in ends at 59) or while sampling, a resume with another
    // number of rungs is refused and changes nothing, one with the same ends
    // as the unbroken run.
    struct Point {
        const char* what;
        bool (*at)(int sweep);              // where chain 1's checkpoint must stand when the run is killed
    };
    const Point points[] = {
        {"in burn-in", [](int sweep) { return sweep >= 10 && sweep < 60; }},
        {"in sampling", [](int sweep) { return sweep >= 75 && sweep < 120; }},
    };
    const std::vector<std::string> three{"--tempering", "--rungs", "3"};
    TempDir dir;
    spit(dir / "t.tsv", plantedTable());
    spit(dir / "p.txt", params());
    const Done whole = run(chainArgs("whole", "0", three), dir.path());
    ASSERT_EQ(whole.status, 0) << whole.err;
    const auto unbroken = snapshot(dir / "whole");
    ASSERT_THAT(unbroken.at("chain-1/log"), testing::HasSubstr("tempering: 3 rungs; ladder 1.0000 "));
    for (const Point& p : points) {
        SCOPED_TRACE(std::string("killed ") + p.what);
        const std::string out = std::string("killed-") + std::to_string(&p - points);
        const fs::path chain1 = dir / out / "chain-1";
        ASSERT_TRUE(killWhere(chainArgs(out, "0.0001", three), dir.path(), dir / out, "mt19937",
                              [&] { return p.at(checkpointSweep(chain1)); }));
        const auto killed = snapshot(dir / out);
        const Done other = run(chainArgs(out, "0", {"--tempering", "--rungs", "4", "--resume"}), dir.path());
        EXPECT_EQ(other.status, 1);
        EXPECT_THAT(other.err, testing::HasSubstr("made with another sampler (the checkpoint's tempered-3, this run's "
                                                  "tempered-4)"));
        EXPECT_THAT(differingFiles(snapshot(dir / out), killed), testing::IsEmpty());
        std::vector<std::string> again = three;
        again.push_back("--resume");
        const Done resumed = run(chainArgs(out, "0.0001", again), dir.path());
        ASSERT_EQ(resumed.status, 0) << resumed.err;
        EXPECT_THAT(differingFiles(snapshot(dir / out), unbroken), testing::IsEmpty());
    }
}

TEST(Resume, AResumedRunKilledInTurnGoesOnAgain)
{
    Runs runs("mt19937");
    const fs::path out = runs.dir / "twice";
    // Killed in chain 1's sampling; resumed, and killed again in chain 2's
    // (both tried again from nothing when either run passed its point first).
    bool twice = false;
    for (int attempt = 0; attempt < 20 && !twice; attempt++) {
        fs::remove_all(out);
        twice = killOnce(chainArgs("twice", "0.01"), runs.dir.path(), "mt19937",
                         [&] { return checkpointSweep(out / "chain-1") >= 75; }) &&
                killOnce(chainArgs("twice", "0.01", {"--resume"}), runs.dir.path(), "mt19937",
                         [&] { return checkpointSweep(out / "chain-2") >= 30; });
    }
    ASSERT_TRUE(twice);
    EXPECT_TRUE(fs::exists(out / "chain-1/record"));
    const Done last = run(chainArgs("twice", "0.01", {"--resume"}), runs.dir.path());
    ASSERT_EQ(last.status, 0) << last.err;
    EXPECT_THAT(last.err, testing::HasSubstr("chain 1 (seed 1): finished before, left as it is"));
    EXPECT_THAT(differingFiles(snapshot(out), runs.whole), testing::IsEmpty());
}

TEST(Resume, SigintAndSigtermStopWithCheckpointsAndSayHowToResume)
{
    Runs runs("mt19937");
    const Done mixingWhole = run(chainArgs("whole-mixing", "0", {"--mixing"}), runs.dir.path());
    ASSERT_EQ(mixingWhole.status, 0) << mixingWhole.err;
    const auto unbrokenMixing = snapshot(runs.dir / "whole-mixing");
    // Ordinary chains are stopped as soon as chain 1 starts. --mixing chains
    // are stopped once chain 1's checkpoint by the clock (one after nearly
    // every sweep) stands at `from`, or, in the warm start (sweeps 0 to 2),
    // whose sweeps pass before their checkpoints reach the disk, a while after
    // chain 1 starts, that while found by halving; each is tried again until
    // the checkpoint written on stopping stands within [from, to]. Burn-in
    // ends at sweep 59.
    struct Case {
        int sig;
        const char* name;
        bool mixing;
        const char* where;
        int from, to;                       // where chain 1's checkpoint must stand after the stop (--mixing)
    };
    const Case cases[] = {
        {SIGINT, "SIGINT", false, "once started", 0, 0},
        {SIGTERM, "SIGTERM", false, "once started", 0, 0},
        {SIGINT, "SIGINT", true, "in the warm start", 1, 2},
        {SIGTERM, "SIGTERM", true, "in the warm start", 1, 2},
        {SIGINT, "SIGINT", true, "in burn-in", 10, 59},
        {SIGTERM, "SIGTERM", true, "in sampling", 75, 119},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + (c.mixing ? ", --mixing, " : ", ") + c.where);
        const std::string out = std::string("stopped-") + std::to_string(&c - cases);
        const fs::path chain1 = runs.dir / out / "chain-1";
        // Without --mixing no checkpoints by the clock: the one on stopping is written all the same.
        const std::string every = c.mixing ? "0.0001" : "0";
        std::vector<std::string> more;
        if (c.mixing) more.push_back("--mixing");
        const bool warm = c.mixing && c.to < 3;
        double early = 0, late = -1;        // waits in microseconds known to stop too early and too late (-1 none)
        Done d;
        bool there = false;
        for (int attempt = 0; attempt < 20 && !there; attempt++) {
            fs::remove_all(runs.dir / out);
            const double wait = late < 0 ? 2 * early + 200 : (early + late) / 2;
            const Started s = start(chainArgs(out, every, more), runs.dir.path(), "mt19937");
            ASSERT_TRUE(waitUntil(s.pid, [&] {
                return c.mixing && !warm ? checkpointSweep(chain1) >= c.from : fs::exists(chain1 / ".baits.tsv.part");
            }));
            if (warm) std::this_thread::sleep_for(std::chrono::microseconds(static_cast<long>(wait)));
            kill(s.pid, c.sig);
            d = finish(s);
            const int at = checkpointSweep(chain1);
            there = !c.mixing || (at >= c.from && at <= c.to);
            (at < c.from ? early : late) = wait;
        }
        ASSERT_TRUE(there) << "chain 1's checkpoint stands at sweep " << checkpointSweep(chain1);
        EXPECT_EQ(d.status, 128 + c.sig);
        EXPECT_THAT(d.err, testing::HasSubstr(std::string("stopped by ") + c.name));
        EXPECT_THAT(d.err, testing::HasSubstr("run:\n  layergroup-chains --resume --chains 2 --jobs 1 --out " + out +
                                              " --checkpoint " + every + (c.mixing ? " --mixing" : "") +
                                              " t.tsv p.txt\n"));
        EXPECT_TRUE(fs::exists(chain1 / "checkpoint"));
        EXPECT_FALSE(fs::exists(chain1 / "record"));
        // Pooling the stopped chains points to --resume.
        const Done pooled = run({"--pool", "--out", out, "t.tsv", "p.txt"}, runs.dir.path());
        EXPECT_EQ(pooled.status, 1);
        EXPECT_THAT(pooled.err, testing::HasSubstr("but a checkpoint: it stopped before it finished (or is still "
                                                   "running); go on with 'layergroup-chains --resume --only 1'"));
        more.push_back("--resume");
        const Done resumed = run(chainArgs(out, every, more), runs.dir.path());
        ASSERT_EQ(resumed.status, 0) << resumed.err;
        EXPECT_THAT(differingFiles(snapshot(runs.dir / out), c.mixing ? unbrokenMixing : runs.whole),
                    testing::IsEmpty());
    }
}

// Stopped half way (chain 1 finished, chain 2 just started) and resumed:
// the stopped run counts only chain 1 as done, and every progress line of
// the resumed one says how many sweeps were done before it, the sweeps the
// time left leaves out (its arithmetic: ChainsOutput.TimeLeftAfterAResume...):
// chain 1's at once, chain 2's once it has read its checkpoint.
TEST(Resume, ProgressAfterAResumeSaysWhatWasDoneBefore)
{
    Runs runs("mt19937");
    const fs::path out = runs.dir / "half";
    Done stopped;
    for (int attempt = 0; attempt < 20 && stopped.status != 130; attempt++) {
        fs::remove_all(out);
        const Started s = start(chainArgs("half", "0"), runs.dir.path(), "mt19937");
        ASSERT_TRUE(waitUntil(s.pid, [&] { return fs::exists(out / "chain-1/record"); }));
        kill(s.pid, SIGINT);
        stopped = finish(s);
    }
    ASSERT_EQ(stopped.status, 130) << stopped.err;
    EXPECT_THAT(lines(stopped.err), testing::Contains(testing::MatchesRegex("chains done 1 of 2, .*, 1 stopped")));
    const long before = 120 + std::max(0, checkpointSweep(out / "chain-2"));

    const Done resumed = run(chainArgs("half", "0", {"--resume"}), runs.dir.path());
    ASSERT_EQ(resumed.status, 0) << resumed.err;
    const std::string said = ", " + std::to_string(before) + " done before the resume, ";
    std::vector<std::string> progress;
    for (const std::string& l : lines(resumed.err))
        if (l.rfind("chains done ", 0) == 0) progress.push_back(l);
    ASSERT_FALSE(progress.empty()) << resumed.err;
    for (const std::string& l : progress) {
        const size_t at = l.find(" done before the resume, ");
        ASSERT_NE(at, std::string::npos) << l;
        const long n = std::atol(l.c_str() + l.rfind(' ', at - 1) + 1);
        EXPECT_TRUE(n == 120 || n == before) << l;
    }
    EXPECT_THAT(progress.back(), testing::StartsWith("chains done 2 of 2, sweeps 240 of 240 (100%)" + said));
    EXPECT_THAT(differingFiles(snapshot(out), runs.whole), testing::IsEmpty());
}

TEST(Resume, WhatAFailedOrKilledChainLeftIsTakenUp)
{
    Runs runs("mt19937");
    ASSERT_TRUE(stopOnceStarted(runs, "stopped"));
    const std::string stoppedCheckpoint = slurp(runs.dir / "stopped/chain-1/checkpoint");

    struct Case {
        const char* what;
        const char* from;                   // the folder copied
        void (*leave)(const fs::path& out, const std::string& checkpoint);
    };
    const Case cases[] = {
        // A chain that failed put its log in place, its message last.
        {"a failed chain's log", "stopped",
         [](const fs::path& out, const std::string&) {
             fs::rename(out / "chain-1/.log.part", out / "chain-1/log");
             std::ofstream(out / "chain-1/log", std::ios::app) << "layergroup: cannot write MCMCparameters: No space left on device\n";
         }},
        // Killed between writing its record and removing its checkpoint.
        {"a finished chain's checkpoint", "whole",
         [](const fs::path& out, const std::string& checkpoint) { spit(out / "chain-1/checkpoint", checkpoint); }},
        // Killed while writing result files and a checkpoint.
        {"temporary files", "stopped",
         [](const fs::path& out, const std::string&) {
             fs::create_directory(out / "chain-1/OPTclusters");
             spit(out / "chain-1/OPTclusters/.optcl3.tmp4242", "half a ");
             spit(out / "chain-1/.checkpoint.tmp", "layergroup-chains checkpoint 1\nprog");
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string out = std::string("case-") + std::to_string(&c - cases);
        fs::copy(runs.dir / c.from, runs.dir / out, fs::copy_options::recursive);
        c.leave(runs.dir / out, stoppedCheckpoint);
        const Done d = run(chainArgs(out, "0", {"--resume"}), runs.dir.path());
        ASSERT_EQ(d.status, 0) << d.err;
        EXPECT_THAT(differingFiles(snapshot(runs.dir / out), runs.whole), testing::IsEmpty());
    }
}

TEST(Resume, AResumeThatDoesNotFitIsRefusedNamingTheChainAndChangesNothing)
{
    Runs runs("mt19937");
    ASSERT_TRUE(stopOnceStarted(runs, "stopped"));
    std::string otherTable = plantedTable();
    otherTable.insert(otherTable.find("\nP0\t") + 4, "1");  // one count other
    spit(runs.dir / "t2.tsv", otherTable);
    spit(runs.dir / "p2.txt", params("2"));

    struct Case {
        const char* what;
        std::vector<std::string> args;      // besides --resume --chains 2 --jobs 1 --out case --checkpoint 0
        std::string generator;
        void (*spoil)(const fs::path& out); // what is done to the stopped chains first, if anything
        std::string reason;
    };
    const Case cases[] = {
        {"other settings", {"t.tsv", "p2.txt"}, "mt19937", nullptr, "chain 1: case-0/chain-1/checkpoint: made with other settings (the checkpoint's "},
        {"another table", {"t2.tsv", "p.txt"}, "mt19937", nullptr, "made with another table"},
        {"another generator", {"t.tsv", "p.txt"}, "taus2", nullptr,
         "made with another generator (the checkpoint's mt19937, this run's taus2)"},
        {"another seed", {"--seed", "5", "t.tsv", "p.txt"}, "mt19937", nullptr,
         "made with another seed (the checkpoint's 1, this run's 5)"},
        {"another sampler", {"--mixing", "t.tsv", "p.txt"}, "mt19937", nullptr,
         "made with another sampler (the checkpoint's ordinary, this run's mixing)"},
        {"a damaged checkpoint", {"t.tsv", "p.txt"}, "mt19937",
         [](const fs::path& out) {
             std::string b = slurp(out / "chain-1/checkpoint");
             b[b.size() / 2] ^= 4;
             spit(out / "chain-1/checkpoint", b);
         },
         "the checkpoint is damaged"},
        {"a truncated checkpoint", {"t.tsv", "p.txt"}, "mt19937",
         [](const fs::path& out) { fs::resize_file(out / "chain-1/checkpoint", fs::file_size(out / "chain-1/checkpoint") / 2); },
         "the checkpoint is truncated"},
        {"a foreign checkpoint", {"t.tsv", "p.txt"}, "mt19937",
         [](const fs::path& out) { spit(out / "chain-1/checkpoint", "sweep 100\n"); }, "not a checkpoint"},
        {"baits.tsv shorter than its checkpoint", {"t.tsv", "p.txt"}, "mt19937",
         [](const fs::path& out) { fs::resize_file(out / "chain-1/.baits.tsv.part", 30); },
         "baits.tsv holds 30 bytes, fewer than the"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string out = std::string("case-") + std::to_string(&c - cases);
        fs::copy(runs.dir / "stopped", runs.dir / out, fs::copy_options::recursive);
        if (c.spoil) c.spoil(runs.dir / out);
        const auto before = snapshot(runs.dir / out);
        std::vector<std::string> args{"--resume", "--chains", "2", "--jobs", "1", "--out", out, "--checkpoint", "0"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const Done d = run(args, runs.dir.path(), c.generator);
        EXPECT_EQ(d.status, 1);
        EXPECT_THAT(d.err, testing::HasSubstr("cannot resume; nothing was changed:\nchain "));
        EXPECT_THAT(d.err, testing::HasSubstr(c.reason));
        EXPECT_THAT(differingFiles(snapshot(runs.dir / out), before), testing::IsEmpty());
    }
}

TEST(Resume, CheckpointOptionsAreCheckedBeforeAnyWork)
{
    TempDir dir;
    spit(dir / "t.tsv", plantedTable());
    spit(dir / "p.txt", params());
    struct Case {
        std::vector<std::string> args;
        const char* message;
    };
    const Case cases[] = {
        {{"--checkpoint", "-1", "t.tsv", "p.txt"}, "--checkpoint must be a number of seconds from 0 to"},
        {{"--checkpoint", "ten", "t.tsv", "p.txt"}, "found 'ten'"},
        {{"--checkpoint", "nan", "t.tsv", "p.txt"}, "found 'nan'"},
        {{"t.tsv", "p.txt", "--checkpoint"}, "--checkpoint needs a value"},
        {{"--pool", "--resume", "t.tsv", "p.txt"}, "--pool takes no --resume, --checkpoint or --threads"},
    };
    for (const Case& c : cases) {
        const Done d = run(c.args, dir.path());
        EXPECT_EQ(d.status, 1) << c.message;
        EXPECT_THAT(d.err, testing::HasSubstr(c.message));
    }
    EXPECT_THAT(entries(dir.path()), testing::ElementsAre("p.txt", "t.tsv"));
}

namespace {

// What a run under --lean leaves out of the unbroken run `whole`: each
// chain's bait_lists and result files, and the pooled pair_sums; the records
// (which say what their chains wrote) and pool-record (which names them) differ.
std::map<std::string, std::string> withoutLeanFiles(std::map<std::string, std::string> whole)
{
    for (auto it = whole.begin(); it != whole.end();) {
        const std::string& name = it->first;
        const size_t slash = name.find('/');
        const std::string in = slash == std::string::npos ? "" : name.substr(slash + 1);
        const bool chainResult = name.rfind("chain-", 0) == 0 &&
                                 (in == "bait_lists" || in == "Clusters" || in.rfind("Layer", 0) == 0 ||
                                  in.rfind("OPTclusters/", 0) == 0);
        const bool vouching = in == "record" || name == "pool-record";
        it = chainResult || vouching || name == "pair_sums" ? whole.erase(it) : std::next(it);
    }
    return whole;
}

std::map<std::string, std::string> withoutRecords(std::map<std::string, std::string> files)
{
    for (auto it = files.begin(); it != files.end();)
        it = it->first == "pool-record" || it->first.find("/record") != std::string::npos ? files.erase(it) : std::next(it);
    return files;
}

}  // namespace

// Under --lean each chain folder keeps its trace, baits.tsv, log, sums and
// record, and the pooled folder holds the result files, byte for byte those
// of the same chains without it; the report reads the pooled folder and
// names it when given a chain folder; pooling again repeats it.
TEST(Lean, ChainsKeepWhatPoolingNeedsAndPoolIntoTheSameFiles)
{
    Runs runs("mt19937");
    const Done d = run(chainArgs("lean", "0", {"--lean"}), runs.dir.path());
    ASSERT_EQ(d.status, 0) << d.err;
    const std::map<std::string, std::string> lean = snapshot(runs.dir / "lean");
    EXPECT_EQ(withoutRecords(lean), withoutLeanFiles(runs.whole));
    for (const char* chain : {"chain-1", "chain-2"}) {
        std::set<std::string> names;
        for (const auto& e : fs::directory_iterator(runs.dir / "lean" / chain)) names.insert(e.path().filename().string());
        EXPECT_EQ(names, (std::set<std::string>{"MCMCparameters", "baits.tsv", "log", "pair_sums", "record",
                                                "run-command.txt", "run-parameters.txt"}));
        EXPECT_THAT(lean.at(std::string(chain) + "/record"), testing::HasSubstr("\nresult-files\tpooled\n"));
    }
    EXPECT_FALSE(fs::exists(runs.dir / "lean/pair_sums"));

    const Done again = run({"--pool", "--out", "lean", "t.tsv", "p.txt"}, runs.dir.path());
    ASSERT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(snapshot(runs.dir / "lean"), lean);

    const RunResult report = runProgram({"--run", "lean", "--out", "report", "t.tsv"}, runs.dir.path(), {},
                                        LAYERGROUP_REPORT_BIN);
    EXPECT_EQ(report.status, 0) << report.err;
    EXPECT_TRUE(fs::exists(runs.dir / "report/report.html"));
    const RunResult chain = runProgram({"--run", "lean/chain-1", "--out", "report-chain", "t.tsv"}, runs.dir.path(),
                                       {}, LAYERGROUP_REPORT_BIN);
    EXPECT_EQ(chain.status, 1);
    EXPECT_THAT(chain.err, testing::HasSubstr("lean/chain-1 is a chain folder of 'layergroup-chains --lean', which "
                                              "leaves the result files to its pooling: make the report of the "
                                              "chains folder that holds it (--run lean)"));
}

// Checkpoints are the same with and without --lean: a chain killed in
// sampling finishes as the option of its resume says, byte for byte as an
// unbroken run of that kind; chains of both kinds run apart with --only pool
// into the same files, and chains rerun under --lean take the pooled
// pair_sums of the earlier pooling away with them.
TEST(Lean, ResumedEitherWayAndPooledWithTheOthers)
{
    Runs runs("mt19937");
    ASSERT_EQ(run(chainArgs("lean", "0", {"--lean"}), runs.dir.path()).status, 0);
    const std::map<std::string, std::string> lean = snapshot(runs.dir / "lean");
    const auto sampling = [&](const std::string& out) {
        return [&runs, out] { return checkpointSweep(runs.dir / out / "chain-1") >= 75; };
    };
    struct Case {
        const char* what;
        std::vector<std::string> first, resume;  // the options of the killed run and of its resume
        const std::map<std::string, std::string>& want;
    };
    const Case cases[] = {
        {"--lean, resumed with it", {"--lean"}, {"--lean"}, lean},
        {"--lean, resumed without it", {"--lean"}, {}, runs.whole},
        {"ordinary, resumed with --lean", {}, {"--lean"}, lean},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string out = std::string("killed-") + std::to_string(&c - cases);
        ASSERT_TRUE(killWhere(chainArgs(out, "0.01", c.first), runs.dir.path(), runs.dir / out, "mt19937", sampling(out)));
        std::vector<std::string> more = c.resume;
        more.push_back("--resume");
        const Done resumed = run(chainArgs(out, "0.01", more), runs.dir.path());
        ASSERT_EQ(resumed.status, 0) << resumed.err;
        EXPECT_THAT(differingFiles(snapshot(runs.dir / out), c.want), testing::IsEmpty());
    }

    // Chain 1 under --lean, chain 2 without, each with --only, then --pool:
    // the pooled files of the ordinary run, pair_sums among them.
    ASSERT_EQ(run({"--only", "1", "--lean", "--out", "mixed", "--checkpoint", "0", "t.tsv", "p.txt"}, runs.dir.path()).status, 0);
    ASSERT_EQ(run({"--only", "2", "--out", "mixed", "--checkpoint", "0", "t.tsv", "p.txt"}, runs.dir.path()).status, 0);
    ASSERT_EQ(run({"--pool", "--out", "mixed", "t.tsv", "p.txt"}, runs.dir.path()).status, 0);
    std::map<std::string, std::string> mixed = withoutRecords(snapshot(runs.dir / "mixed"));
    std::map<std::string, std::string> want = withoutRecords(runs.whole);
    for (const auto& [name, text] : withoutRecords(lean))
        if (name.rfind("chain-1/", 0) == 0) want[name] = text;
    for (auto it = want.begin(); it != want.end();)
        it = it->first.rfind("chain-1/", 0) == 0 && !lean.count(it->first) ? want.erase(it) : std::next(it);
    EXPECT_EQ(mixed, want);

    // Both chains of the ordinary run rerun under --lean and pooled again.
    fs::copy(runs.dir / "whole", runs.dir / "rerun", fs::copy_options::recursive);
    for (const char* k : {"1", "2"})
        ASSERT_EQ(run({"--only", k, "--force", "--lean", "--out", "rerun", "--checkpoint", "0", "t.tsv", "p.txt"},
                      runs.dir.path())
                      .status,
                  0);
    const Done pooled = run({"--pool", "--out", "rerun", "t.tsv", "p.txt"}, runs.dir.path());
    ASSERT_EQ(pooled.status, 0) << pooled.err;
    EXPECT_EQ(snapshot(runs.dir / "rerun"), lean);
}
