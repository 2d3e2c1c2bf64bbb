// Shared helpers of the test suite: generators, small fixtures, temporary
// directories and a way to run the built program.
#ifndef LAYERGROUP_TEST_SUPPORT_H
#define LAYERGROUP_TEST_SUPPORT_H

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gsl/gsl_rng.h>

#include "layergroup.h"
#include "sampling.h"

namespace lgtest {

// ---------------------------------------------------------------------------
// Generators
// ---------------------------------------------------------------------------

struct RngFree {
    void operator()(gsl_rng* r) const { gsl_rng_free(r); }
};
using Rng = std::unique_ptr<gsl_rng, RngFree>;

inline Rng makeRng(unsigned long seed, const gsl_rng_type* type = gsl_rng_mt19937)
{
    Rng r(gsl_rng_alloc(type));
    gsl_rng_set(r.get(), seed);
    return r;
}

inline Rng cloneRng(const gsl_rng* r) { return Rng(gsl_rng_clone(r)); }

// True when both generators give the same next raw outputs; draws from both.
inline bool sameStream(gsl_rng* a, gsl_rng* b, int n = 4)
{
    for (int i = 0; i < n; i++)
        if (gsl_rng_get(a) != gsl_rng_get(b)) return false;
    return true;
}

// A generator whose uniforms are scripted: each gsl_rng_uniform (and so each
// gsl_ran_flat(r, 0, 1)) returns the next value of script(); an empty script
// is a test error.
inline std::deque<double>& script()
{
    static std::deque<double> q;
    return q;
}
inline int& scriptedMisses()
{
    static int n = 0;
    return n;
}
inline double scriptedDouble(void*)
{
    if (script().empty()) {
        scriptedMisses()++;
        return 0.5;
    }
    double u = script().front();
    script().pop_front();
    return u;
}
inline unsigned long scriptedGet(void* s) { return static_cast<unsigned long>(scriptedDouble(s) * 4294967296.0); }
inline void scriptedSet(void*, unsigned long) {}
inline const gsl_rng_type* scriptedType()
{
    static const gsl_rng_type t = {"scripted", 0xffffffffUL, 0, sizeof(int), &scriptedSet, &scriptedGet,
                                   &scriptedDouble};
    return &t;
}
inline Rng scriptedRng(std::initializer_list<double> u)
{
    script().assign(u.begin(), u.end());
    scriptedMisses() = 0;
    return Rng(gsl_rng_alloc(scriptedType()));
}

// ---------------------------------------------------------------------------
// Fixtures
// ---------------------------------------------------------------------------

// A table read and grouped as the program does it.
inline DATA tableData(const std::string& text)
{
    DATA d;
    readData(text, "table.tsv", d);
    sortBaitIP(d);
    return d;
}

// A parameter file text with every key; `change` replaces or adds pairs.
inline std::string paramText(const std::map<std::string, std::string>& change = {})
{
    std::map<std::string, std::string> p = {
        {"np", "4"},     {"nb", "3"},     {"lambda", "0"}, {"nu", "100"},    {"a", "1"},   {"b", "1"},
        {"alpha", "1"},  {"rho", "1"},    {"gamma", "1"},  {"nburn", "0"},   {"niter", "0"}, {"minvar", "0.5"},
    };
    for (const auto& kv : change) p[kv.first] = kv.second;
    std::string out;
    for (const auto& kv : p)
        if (!kv.second.empty()) out += kv.first + "\t" + kv.second + "\n";
    return out;
}

inline MODEL modelFrom(const std::map<std::string, std::string>& change = {})
{
    Settings s;
    readHyperParam(paramText(change), "params.txt", s);
    return MODEL(s);
}

// The message of the Failure that f throws, or "" when it throws none.
template <class F>
std::string failureOf(F f)
{
    try {
        f();
    } catch (const Failure& e) {
        return e.what();
    }
    return "";
}

// ---------------------------------------------------------------------------
// Files and directories
// ---------------------------------------------------------------------------

inline std::string slurp(const std::filesystem::path& p)
{
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

inline void spit(const std::filesystem::path& p, const std::string& text)
{
    std::ofstream out(p, std::ios::binary);
    out << text;
}

inline std::vector<std::string> lines(const std::string& text)
{
    std::vector<std::string> out;
    std::string cur;
    for (char c : text) {
        if (c == '\n') {
            out.push_back(cur);
            cur.clear();
        } else {
            cur += c;
        }
    }
    if (!cur.empty()) out.push_back(cur);
    return out;
}

inline std::vector<std::string> fields(const std::string& line, char sep = '\t')
{
    std::vector<std::string> out;
    std::string cur;
    for (char c : line) {
        if (c == sep) {
            out.push_back(cur);
            cur.clear();
        } else {
            cur += c;
        }
    }
    out.push_back(cur);
    return out;
}

// A fresh directory, removed with everything in it at the end of the test.
class TempDir {
public:
    TempDir()
    {
        const char* base = std::getenv("TMPDIR");
        std::string tmpl = std::string(base && *base ? base : "/tmp") + "/layergroup-test-XXXXXX";
        std::vector<char> buf(tmpl.begin(), tmpl.end());
        buf.push_back('\0');
        if (!mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed");
        path_ = buf.data();
    }
    ~TempDir()
    {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

// Every regular file below dir, by relative path, with its content; but the
// run-command.txt files of layergroup-chains, which say when and by which
// command line a folder was made (tests that need them read them apart).
inline std::map<std::string, std::string> snapshot(const std::filesystem::path& dir)
{
    std::map<std::string, std::string> out;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir))
        if (e.is_regular_file() && e.path().filename() != "run-command.txt")
            out[std::filesystem::relative(e.path(), dir).string()] = slurp(e.path());
    return out;
}

// The files that are not the same in both snapshots (missing from one, or of other bytes).
inline std::vector<std::string> differingFiles(const std::map<std::string, std::string>& x,
                                               const std::map<std::string, std::string>& y)
{
    std::vector<std::string> out;
    for (const auto& kv : x)
        if (!y.count(kv.first) || y.at(kv.first) != kv.second) out.push_back(kv.first);
    for (const auto& kv : y)
        if (!x.count(kv.first)) out.push_back(kv.first);
    return out;
}

// Every entry (file or directory) below dir, by relative path.
inline std::vector<std::string> entries(const std::filesystem::path& dir)
{
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir))
        out.push_back(std::filesystem::relative(e.path(), dir).string());
    std::sort(out.begin(), out.end());
    return out;
}

// ---------------------------------------------------------------------------
// Running the program
// ---------------------------------------------------------------------------

struct RunResult {
    int status = -1;     // exit status, or -1 when the program did not exit normally
    std::string err;     // everything written to the standard error stream
    std::string out;     // everything written to the standard output stream
};

// A program started and running on.
struct StartedProgram {
    pid_t pid = -1;                          // its process
    std::string errPath, outPath;            // where its standard streams go
    std::shared_ptr<TempDir> capture;        // the folder of those files, outside cwd (which holds only what it writes)
};

// The built program (or the binary bin) started with the given arguments in
// directory cwd, standard input from /dev/null. GSL_RNG_TYPE and GSL_RNG_SEED
// are removed from the environment and then set from env.
inline StartedProgram startProgram(const std::vector<std::string>& args, const std::filesystem::path& cwd,
                                   const std::map<std::string, std::string>& env, const char* bin)
{
    StartedProgram p;
    p.capture = std::make_shared<TempDir>();
    p.errPath = (*p.capture / "stderr").string();
    p.outPath = (*p.capture / "stdout").string();
    std::vector<std::string> envText;
    for (char** e = environ; *e; e++) {
        std::string s = *e;
        if (s.rfind("GSL_RNG_TYPE=", 0) == 0 || s.rfind("GSL_RNG_SEED=", 0) == 0) continue;
        envText.push_back(s);
    }
    for (const auto& kv : env) envText.push_back(kv.first + "=" + kv.second);
    std::vector<std::string> argText{bin};
    argText.insert(argText.end(), args.begin(), args.end());
    std::vector<char*> argv, envp;
    for (auto& s : argText) argv.push_back(s.data());
    argv.push_back(nullptr);
    for (auto& s : envText) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::fflush(nullptr);
    p.pid = fork();
    if (p.pid < 0) throw std::runtime_error("fork failed");
    if (p.pid == 0) {
        int in = ::open("/dev/null", O_RDONLY);
        int out = ::open(p.outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int err = ::open(p.errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (in < 0 || out < 0 || err < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0 ||
            chdir(cwd.c_str()) != 0)
            _exit(127);
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    return p;
}

// Waits for a started program; its status in `st` as waitpid gives it.
inline RunResult waitProgram(const StartedProgram& p, int& st)
{
    while (waitpid(p.pid, &st, 0) < 0)
        if (errno != EINTR) throw std::runtime_error("waitpid failed");
    RunResult r;
    r.err = slurp(p.errPath);
    r.out = slurp(p.outPath);
    return r;
}

// Waits for a started program; its exit status, or 128 + the signal that ended it.
inline RunResult finishProgram(const StartedProgram& p)
{
    int st = 0;
    RunResult r = waitProgram(p, st);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return r;
}

// startProgram, waited for: exit status -1 when the program did not exit normally.
inline RunResult runProgram(const std::vector<std::string>& args, const std::filesystem::path& cwd,
                            const std::map<std::string, std::string>& env = {}, const char* bin = LAYERGROUP_BIN)
{
    int st = 0;
    RunResult r = waitProgram(startProgram(args, cwd, env, bin), st);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

}  // namespace lgtest

#endif
