// The program run end to end: command line errors, start-up lines, progress
// reports, trace file, result files and their agreement, repeat runs.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "support.h"
#include "version.h"

using namespace lgtest;
using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace {

const std::string kUsage = "usage: layergroup [data] [parameter]\n";

// Eight IPs of five baits: C (IPs 0, 2), A (1, 5), B (3, 7), E (4), D (6).
const char* const kEightIpTable =
    "PROT\tC\tA\tC\tB\tE\tA\tD\tB\n"
    "P1\t0\t0\t3\t0\t0\t4\t0\t0\n"
    "P2\t0\t0\t0\t5\t0\t0\t0\t0\n"
    "P3\t0\t2\t0\t0\t0\t0\t0.5\t0\n"
    "P4\t0\t0\t0\t0\t0\t0\t0\t0\n"
    "E\t0\t0\t0\t0\t7\t0\t0\t0\n";

// The first 30 preys of the bundled example.
std::string exampleHead()
{
    const std::vector<std::string> all = lines(slurp(LAYERGROUP_SOURCE_DIR "/examples/tip49_small.tsv"));
    std::string out;
    for (size_t i = 0; i < 31 && i < all.size(); i++) out += all[i] + "\n";
    return out;
}

// Input files live apart from the directory the program runs in.
struct Inputs {
    TempDir dir;
    std::string table, params;

    Inputs(const std::string& tableText, const std::map<std::string, std::string>& change)
        : table((dir / "table.tsv").string()), params((dir / "params.txt").string())
    {
        spit(table, tableText);
        spit(params, paramText(change));
    }
};

std::vector<int> ints(const std::vector<std::string>& f, size_t from)
{
    std::vector<int> out;
    for (size_t i = from; i < f.size(); i++) out.push_back(std::atoi(f[i].c_str()));
    return out;
}

// The mean after the '|' of an optcl-mu field.
double meanOf(const std::string& field) { return std::atof(field.substr(field.find('|') + 1).c_str()); }

// Decimal digits only, at least one.
bool isCount(const std::string& s)
{
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A fixed-point number with the given number of decimals, such as -12.345.
bool isFixed(const std::string& s, size_t decimals)
{
    const size_t dot = s.find('.');
    if (dot == std::string::npos || s.size() - dot - 1 != decimals) return false;
    const std::string whole = s.substr(s[0] == '-' ? 1 : 0, dot - (s[0] == '-' ? 1 : 0));
    return isCount(whole) && isCount(s.substr(dot + 1));
}

std::string format2(double x)
{
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.2f", x);
    return buf;
}

}  // namespace

// ---------------------------------------------------------------------------
// Command line
// ---------------------------------------------------------------------------

TEST(Cli, WrongArgumentCountPrintsUsageAndCreatesNothing)
{
    Inputs in(kEightIpTable, {});
    const std::vector<std::vector<std::string>> argLists = {
        {}, {in.table}, {in.table, in.params, in.params}, {"a", "b", "c", "d"}};
    for (const auto& args : argLists) {
        SCOPED_TRACE(args.size());
        TempDir cwd;
        RunResult r = runProgram(args, cwd.path());
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, kUsage);
        EXPECT_EQ(r.out, "");
        EXPECT_TRUE(entries(cwd.path()).empty());
    }
}

TEST(Cli, HelpAndVersionOnlyAsTheSingleArgument)
{
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string out, err;  // out: "" when only its start is checked below
    };
    const Case cases[] = {
        {{"--version"}, 0, std::string("layergroup ") + LAYERGROUP_VERSION + "\n", ""},
        {{"--help"}, 0, "", ""},
        {{"-h"}, 1, "", kUsage},
        {{"--HELP"}, 1, "", kUsage},
        {{"--version", "x", "y"}, 1, "", kUsage},
        {{"--help", "x"}, 1, "", "Spectral count data --help does not exist.\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        TempDir cwd;
        // --help and --version set up no generator: neither prints the seed
        // nor minds a generator type it would reject.
        const std::map<std::string, std::string> env = {{"GSL_RNG_SEED", "3"}, {"GSL_RNG_TYPE", "no-such-type"}};
        RunResult r = runProgram(c.args, cwd.path(), c.status == 0 ? env : std::map<std::string, std::string>{});
        EXPECT_EQ(r.status, c.status);
        if (c.args[0] == "--help" && c.status == 0) {
            EXPECT_THAT(r.out, StartsWith(kUsage));
            for (const char* word : {"--version", "GSL_RNG_SEED", "minvar"}) EXPECT_THAT(r.out, HasSubstr(word));
            EXPECT_EQ(r.err, "");
        } else if (c.status == 0) {
            EXPECT_EQ(r.out, c.out);
            EXPECT_EQ(r.err, c.err);
        } else {
            EXPECT_EQ(r.out, "");
            EXPECT_THAT(r.err, HasSubstr(c.err));
        }
        EXPECT_TRUE(entries(cwd.path()).empty());
    }
}

TEST(Cli, MissingInputFilesAreReportedAndNothingIsCreated)
{
    Inputs in(kEightIpTable, {});
    struct Case {
        std::vector<std::string> args;
        std::map<std::string, std::string> env;
        std::string message;  // "" when only the start of the line is known
        std::string start;
    };
    const Case cases[] = {
        {{"no/such/table.tsv", in.params}, {}, "Spectral count data no/such/table.tsv does not exist.\n", ""},
        {{"./missing dir/x.tsv", "missing.txt"}, {}, "Spectral count data ./missing dir/x.tsv does not exist.\n", ""},
        {{in.table, "no/such/params.txt"}, {}, "Essential Hyper Prior Parameters must be set.\n", ""},
        {{in.table, in.params}, {{"GSL_RNG_TYPE", "no-such-generator"}}, "",
         "layergroup: GSL_RNG_TYPE=no-such-generator is not a generator type"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args[1]);
        TempDir cwd;
        RunResult r = runProgram(c.args, cwd.path(), c.env);
        EXPECT_EQ(r.status, 1);
        if (c.message.empty())
            EXPECT_THAT(r.err, StartsWith(c.start));
        else
            EXPECT_EQ(r.err, c.message);
        EXPECT_TRUE(entries(cwd.path()).empty()) << ::testing::PrintToString(entries(cwd.path()));
    }
}

TEST(Cli, InputsThatReadAsNonsenseStopTheRunInAFewLinesSayingWhatToDo)
{
    std::string quoted = "\"PROT\"\t\"A\"\t\"B\"\n";
    for (int i = 0; i < 40; i++) quoted += "\"P" + std::to_string(i) + "\"\t\"" + std::to_string(i) + "\"\t\"1\"\n";
    struct Case {
        const char* what;
        std::string table;
        bool swapped;                    // the parameter file given first
        std::vector<std::string> lines;  // a part of each line written
    };
    const Case cases[] = {
        {"arguments swapped", exampleHead(), true,
         {"unknown key 'PROT' skipped", "unknown key", "unknown key", "more unknown key(s) skipped",
          "missing key(s): np, nb, lambda, nu, a, b, alpha, rho, gamma, nburn, niter, minvar"}},
        {"every field quoted", quoted, false,
         {"is not a number; 80 count(s) are not, each read as the number it starts with, or 0; 80 look quoted",
          "table.tsv: no count is above 0, so there is nothing to cluster"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Inputs in(c.table, {});
        TempDir cwd;
        RunResult r = runProgram(c.swapped ? std::vector<std::string>{in.params, in.table}
                                           : std::vector<std::string>{in.table, in.params},
                                 cwd.path());
        EXPECT_EQ(r.status, 1);
        const std::vector<std::string> err = lines(r.err);
        ASSERT_EQ(err.size(), c.lines.size()) << r.err;
        for (size_t l = 0; l < err.size(); l++) {
            EXPECT_THAT(err[l], StartsWith("layergroup: "));
            EXPECT_THAT(err[l], HasSubstr(c.lines[l]));
        }
        if (c.swapped) {
            EXPECT_THAT(err.back(), HasSubstr(kSwapHint));
        }
        EXPECT_TRUE(entries(cwd.path()).empty()) << ::testing::PrintToString(entries(cwd.path()));
    }
}

// ---------------------------------------------------------------------------
// Start-up, reports and trace
// ---------------------------------------------------------------------------

TEST(Cli, MappingLineAndBaitLists)
{
    Inputs in(kEightIpTable, {{"niter", "2"}});
    spit(in.params, paramText({{"niter", "2"}}) + "seed 42\n");
    TempDir cwd;
    RunResult r = runProgram({in.table, in.params}, cwd.path());
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<std::string> err = lines(r.err);
    ASSERT_GE(err.size(), 3u);
    EXPECT_THAT(err[0], StartsWith("layergroup: " + in.params + ":13: unknown key 'seed'"));
    EXPECT_EQ(err[1], "8 IP's are mapped to 5 unique baits.");
    EXPECT_TRUE(!err[2].empty() && err[2][0] >= '1' && err[2][0] <= '5' && err[2].substr(1) == " clusters\t-inf")
        << err[2];
    EXPECT_EQ(slurp(cwd / "bait_lists"), "C\t0\t1\t\nA\t0\t1\t4\t\nB\t2\t\nE\t\nD\t1\t4\t\n");
    EXPECT_EQ(r.out, "");
}

TEST(Cli, ReportsEveryHundredthSweepOfEachPhaseAndTracesSampling)
{
    Inputs in(kEightIpTable, {{"nburn", "150"}, {"niter", "250"}});
    TempDir cwd;
    RunResult r = runProgram({in.table, in.params}, cwd.path(), {{"GSL_RNG_SEED", "3"}});
    ASSERT_EQ(r.status, 0) << r.err;

    const std::vector<std::string> err = lines(r.err);
    // Report lines "sweep<TAB>n clusters<TAB>logPost"; the start line has no sweep.
    std::vector<int> reported;
    int ladders = 0;
    for (const std::string& l : err) {
        const std::vector<std::string> f = fields(l);
        if (f.size() == 3 && isCount(f[0]) && f[1].size() > 9 && f[1].substr(f[1].size() - 9) == " clusters") {
            EXPECT_TRUE(isFixed(f[2], 2)) << l;
            reported.push_back(std::stoi(f[0]));
        }
        if (l == "Ladder\tEnergy\tTemperature") ladders++;
    }
    EXPECT_EQ(reported, (std::vector<int>{100, 100, 200}));
    EXPECT_EQ(ladders, 3);
    ASSERT_GE(err.size(), 4u);
    EXPECT_EQ(err[0], "GSL_RNG_SEED=3");
    EXPECT_EQ(err[1], "8 IP's are mapped to 5 unique baits.");
    EXPECT_EQ(err[err.size() - 2], "Done");
    EXPECT_EQ(err.back(), "Main Iterations Are Finished.");

    const std::vector<std::string> trace = lines(slurp(cwd / "MCMCparameters"));
    ASSERT_EQ(trace.size(), 250u);
    for (size_t i = 0; i < trace.size(); i++) {
        SCOPED_TRACE(trace[i]);
        const std::vector<std::string> f = fields(trace[i]);
        ASSERT_EQ(f.size(), 4u + 5);
        EXPECT_EQ(f[0], std::to_string(i + 1));
        EXPECT_TRUE(isFixed(f[1], 3));
        EXPECT_TRUE(f[2].size() == 1 && f[2][0] >= '1' && f[2][0] <= '5');
        EXPECT_EQ(f[3], "G");
        for (size_t b = 4; b < f.size(); b++) EXPECT_TRUE(isCount(f[b]) && f[b] != "0");
    }
}

TEST(Cli, SameSeedRepeatsTheRunExactly)
{
    Inputs in(exampleHead(), {{"np", "6"}, {"nb", "5"}, {"nburn", "20"}, {"niter", "30"}});
    for (const char* type : {"mt19937", "taus2"}) {
        SCOPED_TRACE(type);
        TempDir one, two, other;
        const std::map<std::string, std::string> env = {{"GSL_RNG_TYPE", type}, {"GSL_RNG_SEED", "17"}};
        RunResult a = runProgram({in.table, in.params}, one.path(), env);
        RunResult b = runProgram({in.table, in.params}, two.path(), env);
        RunResult c = runProgram({in.table, in.params}, other.path(), {{"GSL_RNG_TYPE", type}, {"GSL_RNG_SEED", "18"}});
        ASSERT_EQ(a.status, 0) << a.err;
        EXPECT_EQ(a.err, b.err);
        EXPECT_EQ(snapshot(one.path()), snapshot(two.path()));
        EXPECT_NE(slurp(one / "MCMCparameters"), slurp(other / "MCMCparameters"));
    }
}

// ---------------------------------------------------------------------------
// Result files
// ---------------------------------------------------------------------------

TEST(Cli, ResultFilesHaveTheirShapesAndAgree)
{
    const std::string table = exampleHead();
    const DATA data = tableData(table);
    const int nprey = data.nprey, nbait = data.nbait, nb = 5, np = 6;
    Inputs in(table, {{"np", "6"}, {"nb", "5"}, {"nburn", "20"}, {"niter", "40"}, {"minvar", "0.5"}});
    TempDir cwd;
    RunResult r = runProgram({in.table, in.params}, cwd.path(), {{"GSL_RNG_SEED", "5"}});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err.find("only "), std::string::npos) << "no warning after ten or more states";

    std::string baitHeader;
    for (int b = 0; b < nbait; b++) baitHeader += "\t" + data.baitName[b];

    // Clusters: a header and ten states, best first.
    const std::vector<std::string> clusters = lines(slurp(cwd / "Clusters"));
    ASSERT_EQ(clusters.size(), 11u);
    EXPECT_EQ(clusters[0], "logLik" + baitHeader);
    std::vector<double> score;
    std::vector<std::vector<int>> z;
    for (int j = 1; j <= 10; j++) {
        const std::vector<std::string> f = fields(clusters[j]);
        ASSERT_EQ(f.size(), static_cast<size_t>(nbait + 1));
        score.push_back(std::atof(f[0].c_str()));
        z.push_back(ints(f, 1));
        for (int k : z.back()) EXPECT_TRUE(k >= 1 && k <= nb);
    }
    EXPECT_TRUE(std::is_sorted(score.rbegin(), score.rend())) << clusters[1];

    // The ten scores are the ten best log posteriors of the trace.
    std::vector<double> traced;
    for (const std::string& l : lines(slurp(cwd / "MCMCparameters"))) traced.push_back(std::atof(fields(l)[1].c_str()));
    ASSERT_EQ(traced.size(), 40u);
    std::sort(traced.rbegin(), traced.rend());
    for (int j = 0; j < 10; j++) EXPECT_NEAR(score[j], traced[j], 0.0051) << j;

    // The three layer files: ten blocks of nprey lines, one column per bait cluster.
    std::map<std::string, std::vector<std::vector<std::string>>> layer;
    for (const char* name : {"LayerGroups", "LayerMu", "LayerSigma2"}) {
        const std::vector<std::string> ls = lines(slurp(cwd / name));
        ASSERT_EQ(ls.size(), static_cast<size_t>(10 * nprey)) << name;
        for (const std::string& l : ls) {
            layer[name].push_back(fields(l));
            ASSERT_EQ(layer[name].back().size(), static_cast<size_t>(nb)) << name;
        }
    }
    for (const auto& f : layer["LayerGroups"])
        for (int k : ints(f, 0)) EXPECT_TRUE(k >= 1 && k <= np);
    for (const auto& f : layer["LayerSigma2"])
        for (const std::string& v : f) EXPECT_GE(std::atof(v.c_str()), 0.5);

    // Per-state files: nprey + 1 lines of nbait + 1 fields each.
    std::vector<std::string> optcl, optclMu;
    for (int k = 1; k <= 10; k++) {
        optcl.push_back(slurp(cwd / ("OPTclusters/optcl" + std::to_string(k))));
        optclMu.push_back(slurp(cwd / ("OPTclusters/optcl-mu" + std::to_string(k))));
    }
    for (const std::vector<std::string>* text : {&optcl, &optclMu})
        for (const std::string& t : *text) {
            const std::vector<std::string> ls = lines(t);
            ASSERT_EQ(ls.size(), static_cast<size_t>(nprey + 1));
            EXPECT_EQ(ls[0], "UNIQID" + baitHeader);
            for (int i = 0; i < nprey; i++) {
                const std::vector<std::string> f = fields(ls[i + 1]);
                ASSERT_EQ(f.size(), static_cast<size_t>(nbait + 1));
                EXPECT_EQ(f[0], data.preyName[i]);
            }
        }

    // State j of Clusters, block j of the layer files and optcl-mu j describe
    // one state; optcl-mu j holds the counts and the means of some optcl file,
    // each optcl file used once.
    std::vector<std::string> slotMeans(optcl.begin(), optcl.end()), muMeans;
    for (int j = 0; j < 10; j++) {
        SCOPED_TRACE("state " + std::to_string(j + 1));
        const std::vector<std::string> ls = lines(optclMu[j]);
        std::string means = ls[0] + "\n";
        for (int i = 0; i < nprey; i++) {
            const std::vector<std::string> f = fields(ls[i + 1]);
            means += f[0];
            for (int b = 0; b < nbait; b++) {
                const std::string& cell = f[b + 1];
                std::string counts;
                for (size_t m = 0; m < data.b2ip[b].size(); m++)
                    counts += (m ? "," : "") + format2(data.d[data.b2ip[b][m]][i]);
                EXPECT_EQ(cell.substr(0, cell.find('|')), counts);
                const double layerMean = std::atof(layer["LayerMu"][j * nprey + i][z[j][b] - 1].c_str());
                EXPECT_NEAR(meanOf(cell), layerMean, 0.0051) << "prey " << i << " bait " << b;
                means += "\t" + cell.substr(cell.find('|') + 1);
            }
            means += "\n";
        }
        muMeans.push_back(means);
    }
    std::sort(slotMeans.begin(), slotMeans.end());
    std::sort(muMeans.begin(), muMeans.end());
    EXPECT_EQ(muMeans, slotMeans);
    EXPECT_EQ(entries(cwd.path()).size(), 7u + 20) << ::testing::PrintToString(entries(cwd.path()));
}

TEST(Cli, SecondRunReplacesEveryFile)
{
    Inputs in(exampleHead(), {{"np", "5"}, {"nb", "4"}, {"nburn", "10"}, {"niter", "20"}});
    TempDir again, fresh;
    ASSERT_EQ(runProgram({in.table, in.params}, again.path(), {{"GSL_RNG_SEED", "1"}}).status, 0);
    const auto first = snapshot(again.path());
    ASSERT_EQ(runProgram({in.table, in.params}, again.path(), {{"GSL_RNG_SEED", "2"}}).status, 0);
    ASSERT_EQ(runProgram({in.table, in.params}, fresh.path(), {{"GSL_RNG_SEED", "2"}}).status, 0);
    const auto second = snapshot(again.path());
    EXPECT_EQ(second, snapshot(fresh.path()));
    EXPECT_EQ(entries(again.path()), entries(fresh.path()));
    for (const char* name : {"Clusters", "MCMCparameters", "LayerMu", "OPTclusters/optcl-mu1"})
        EXPECT_NE(first.at(name), second.at(name)) << name;
}

TEST(Cli, BadInputLeavesEarlierResultsUntouched)
{
    Inputs in(kEightIpTable, {{"niter", "12"}});
    TempDir cwd;
    ASSERT_EQ(runProgram({in.table, in.params}, cwd.path()).status, 0);
    const auto before = snapshot(cwd.path());
    ASSERT_EQ(before.size(), 26u);

    struct Case {
        const char* what;
        std::string table, params;
        std::string message;  // the start of the one line written
    };
    const std::string good = paramText({{"niter", "12"}});
    const Case cases[] = {
        {"short row", "PROT\tA\tB\nP1\t1\t2\nP2\t3\n", good, "table.tsv:3: expected 3 tab-separated fields"},
        {"nan count", "PROT\tA\tB\nP1\t1\tnan\n", good, "table.tsv:2: count 'nan' in field 3"},
        {"header ends with a tab", "PROT\tA\tB\t\nP1\t1\t2\t3\n", good, "table.tsv:1: the header ends with a tab"},
        {"no prey rows", "PROT\tA\tB\n\n", good, "table.tsv:3: no prey rows"},
        {"missing key", kEightIpTable, paramText({{"niter", "12"}, {"gamma", ""}}), "params.txt: missing key(s): gamma"},
        {"np 0", kEightIpTable, paramText({{"np", "0"}}), "params.txt:10: np must be at least 1"},
        {"key without value", kEightIpTable, good + "alpha\n", "params.txt:13: key 'alpha' has no value"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        spit(in.table, c.table);
        spit(in.params, c.params);
        RunResult r = runProgram({in.table, in.params}, cwd.path());
        EXPECT_EQ(r.status, 1);
        EXPECT_THAT(r.err, StartsWith("layergroup: " + (in.dir / "").string() + c.message));
        EXPECT_EQ(lines(r.err).size(), 1u) << r.err;
        EXPECT_EQ(snapshot(cwd.path()), before);
    }
}

TEST(Cli, FewerThanTenSampledStatesStillGiveEveryFileItsShape)
{
    struct Case {
        const char* nburn;
        const char* niter;
        int sampled;
    };
    const Case cases[] = {{"0", "0", 0}, {"0", "3", 3}, {"5", "3", 3}};
    const DATA data = tableData(kEightIpTable);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("nburn ") + c.nburn + " niter " + c.niter);
        Inputs in(kEightIpTable, {{"nb", "3"}, {"nburn", c.nburn}, {"niter", c.niter}});
        TempDir cwd;
        RunResult r = runProgram({in.table, in.params}, cwd.path());
        ASSERT_EQ(r.status, 0) << r.err;
        const std::vector<std::string> err = lines(r.err);
        ASSERT_GE(err.size(), 3u);
        EXPECT_EQ(err[err.size() - 3], "Done");
        EXPECT_EQ(err[err.size() - 2], "Main Iterations Are Finished.");
        EXPECT_THAT(err.back(), StartsWith("layergroup: only " + std::to_string(c.sampled) + " state(s) were sampled"));

        const std::vector<std::string> trace = lines(slurp(cwd / "MCMCparameters"));
        EXPECT_EQ(trace.size(), static_cast<size_t>(c.sampled));
        const std::vector<std::string> clusters = lines(slurp(cwd / "Clusters"));
        ASSERT_EQ(clusters.size(), 11u);
        for (int j = 1; j <= 10; j++) {
            const std::vector<std::string> f = fields(clusters[j]);
            ASSERT_EQ(f.size(), 6u);
            if (j <= c.sampled) {
                EXPECT_TRUE(std::isfinite(std::atof(f[0].c_str()))) << clusters[j];
            } else {
                EXPECT_EQ(clusters[j], "-inf\t1\t1\t1\t1\t1");
            }
        }
        for (const char* name : {"LayerGroups", "LayerMu", "LayerSigma2"}) {
            const std::vector<std::string> ls = lines(slurp(cwd / name));
            ASSERT_EQ(ls.size(), 10u * data.nprey) << name;
            const char* empty = std::string(name) == "LayerGroups" ? "1\t1\t1" : "0.000\t0.000\t0.000";
            EXPECT_EQ(ls.back(), empty) << name;
        }
        for (int k = 1; k <= 10; k++)
            for (const std::string prefix : {"optcl", "optcl-mu"})
                EXPECT_EQ(lines(slurp(cwd / ("OPTclusters/" + prefix + std::to_string(k)))).size(), 6u);
    }
}
