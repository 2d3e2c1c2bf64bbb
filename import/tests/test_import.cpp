// layergroup-import as a whole command: TIP49 from its raw files, inputs as
// pipelines and spreadsheets write them, every refusal (with nothing
// written), and the way the table is put in place.
#include <sys/stat.h>

#include "import_tests.h"

using namespace lgtest;
namespace fs = std::filesystem;

namespace {

RunResult import(const std::vector<std::string>& args, const fs::path& cwd)
{
    return runProgram(args, cwd, {}, LAYERGROUP_IMPORT_BIN);
}

std::string crlf(const std::string& text)
{
    std::string out;
    for (char c : text) out += c == '\n' ? std::string("\r\n") : std::string(1, c);
    return out;
}

// A folder holding the TIP49 raw files.
struct Raw {
    TempDir dir;
    Raw()
    {
        for (const char* f : {"inter.dat", "bait.dat", "prey.dat"}) spit(dir / f, example(std::string("tip49_raw/") + f));
    }
    fs::path operator/(const std::string& name) const { return dir / name; }
};

const std::vector<std::string> kSaint = {"saint", "inter.dat", "bait.dat", "prey.dat"};

std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

std::vector<std::string> header(const std::string& table) { return fields(lines(table).at(0)); }

}  // namespace

// ---------------------------------------------------------------------------
// TIP49 from its raw files
// ---------------------------------------------------------------------------

TEST(Tip49Raw, ConvertsToTheExampleTablesByteForByte)
{
    Raw raw;
    RunResult r = import(kSaint + std::vector<std::string>{"-o", "tip49.tsv"}, raw.dir.path());
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(slurp(raw / "tip49.tsv"), example("tip49.tsv"));
    EXPECT_EQ(r.err, "");
    for (const char* said : {"wrote tip49.tsv: 1207 preys x 35 IP columns", "inter.dat: 7855 records",
                             "bait.dat: 44 IPs (35 test, 9 control)", "prey.dat: 1207 preys",
                             "9 control IPs left out", "35 IP columns of 27 baits (20 with 1 IP, 6 with 2 IPs, 1 with 3 IPs)",
                             "0 with no count above 0 left out", "31 counts above 0 in their own IPs", "duplicates   none"})
        EXPECT_THAT(r.out, ::testing::HasSubstr(said));
    EXPECT_LE(lines(r.out).size(), 20u) << "the summary fits on a screen";

    r = import(kSaint + std::vector<std::string>{"--baits", "ACTR6,ZNHIT1,ACTR8,NUFIP1", "--min-ips", "4", "-o", "small.tsv"},
               raw.dir.path());
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(slurp(raw / "small.tsv"), example("tip49_small.tsv"));

    // The same from gzip-compressed copies with Windows line ends.
    for (const char* f : {"inter.dat", "bait.dat", "prey.dat"}) spit(raw / (std::string(f) + ".gz"), gzipped(crlf(slurp(raw / f))));
    r = import({"saint", "inter.dat.gz", "bait.dat.gz", "prey.dat.gz", "-o", "fromgz.tsv"}, raw.dir.path());
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(slurp(raw / "fromgz.tsv"), example("tip49.tsv"));
}

TEST(Tip49Raw, ControlsDroppedKeptOrMerged)
{
    Raw raw;
    RunResult r = import(kSaint + std::vector<std::string>{"--controls", "merge", "-o", "merged.tsv"}, raw.dir.path());
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<std::string> h = header(slurp(raw / "merged.tsv"));
    ASSERT_EQ(h.size(), 45u);
    EXPECT_EQ(std::vector<std::string>(h.begin() + 36, h.end()), std::vector<std::string>(9, "CONTROL"));
    EXPECT_THAT(r.out, ::testing::HasSubstr("44 IP columns of 28 baits"));
    EXPECT_THAT(r.out, ::testing::HasSubstr("9 control IPs kept as one bait, CONTROL"));

    r = import(kSaint + std::vector<std::string>{"--controls=merge=IgG", "-o", "igg.tsv"}, raw.dir.path());
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(header(slurp(raw / "igg.tsv")).back(), "IgG");

    r = import(kSaint + std::vector<std::string>{"--controls", "keep", "-o", "kept.tsv"}, raw.dir.path());
    ASSERT_EQ(r.status, 0) << r.err;
    h = header(slurp(raw / "kept.tsv"));
    EXPECT_EQ(std::vector<std::string>(h.begin() + 36, h.end()),
              (std::vector<std::string>{"1", "2", "3", "4", "5", "6", "7", "8", "9"}));
    EXPECT_THAT(r.out, ::testing::HasSubstr("44 IP columns of 36 baits"));
    // The test IPs' columns are those of the table without controls.
    const std::vector<std::string> merged = lines(slurp(raw / "merged.tsv")), plain = lines(example("tip49.tsv"));
    ASSERT_EQ(merged.size(), plain.size());
    for (size_t i = 0; i < plain.size(); i++) {
        if (plain[i].empty()) {
            EXPECT_EQ(merged[i], "");
            continue;
        }
        const std::vector<std::string> m = fields(merged[i]), p = fields(plain[i]);
        EXPECT_EQ(std::vector<std::string>(m.begin(), m.begin() + 36), p) << "line " << i + 1;
    }
}

// The table as other tools save it comes back to the same table.
TEST(Tip49Raw, LongAndWideFormsOfTheSameData)
{
    Raw raw;
    const std::string tip49 = example("tip49.tsv");
    // A long CSV as R's write.csv writes it: quoted names, the IP as its own column.
    std::string csv = "\"IP\",\"Bait\",\"Prey\",\"Spectral.Count\"\n";
    for (const std::string& line : lines(example("tip49_raw/inter.dat"))) {
        const std::vector<std::string> f = fields(line);
        if (f[0].find_first_not_of("0123456789") == std::string::npos) continue;  // a control IP
        csv += "\"" + f[0] + "\",\"" + f[1] + "\",\"" + f[2] + "\"," + f[3] + "\n";
    }
    spit(raw / "long.csv.gz", gzipped(csv));
    RunResult r = import({"long", "long.csv.gz", "-o", "fromlong.tsv"}, raw.dir.path());
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(slurp(raw / "fromlong.tsv"), tip49);
    EXPECT_THAT(r.out, ::testing::HasSubstr("IP = IP, bait = Bait, prey = Prey, count = Spectral.Count"));
    EXPECT_THAT(r.out, ::testing::HasSubstr("comma-separated, gzip-compressed"));

    // A wide table as pandas saves it: the repeated names renamed .1, .2, a comma between fields.
    std::vector<std::string> rows = lines(tip49);
    std::map<std::string, int> seen;
    std::vector<std::string> h = fields(rows[0]);
    std::string wide;
    for (size_t j = 0; j < h.size(); j++) {
        const int k = seen[h[j]]++;
        wide += (j ? "," : "") + h[j] + (k ? "." + std::to_string(k) : "");
    }
    wide += "\n";
    for (size_t i = 1; i < rows.size(); i++) {
        std::string row = rows[i];
        std::replace(row.begin(), row.end(), '\t', ',');
        wide += row + "\n";
    }
    spit(raw / "pandas.csv", wide);
    r = import({"wide", "pandas.csv", "--merge-replicates", "-o", "fromwide.tsv"}, raw.dir.path());
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(slurp(raw / "fromwide.tsv"), tip49);
    EXPECT_THAT(r.out, ::testing::HasSubstr("8 columns renamed back to their bait: ACTR6.1, ACTR6.2 -> ACTR6; ACTR8.1 -> ACTR8"));
    // Without the option the columns stay apart, with one warning that names the option.
    r = import({"wide", "pandas.csv", "-o", "apart.tsv"}, raw.dir.path());
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_THAT(r.err, ::testing::HasSubstr("--merge-replicates"));
    EXPECT_EQ(lines(r.err).size(), 1u) << r.err;
    EXPECT_THAT(r.out, ::testing::HasSubstr("35 IP columns of 35 baits"));
}

// Import, run, report: the imported table goes through every command.
TEST(Tip49Raw, RoundTripThroughTheOtherCommands)
{
    Raw raw;
    ASSERT_EQ(import(kSaint + std::vector<std::string>{"--baits", "ACTR6,ZNHIT1,ACTR8,NUFIP1", "--min-ips", "4", "-o",
                                                       "counts.tsv"},
                     raw.dir.path())
                  .status,
              0);
    spit(raw / "params.txt", paramText({{"np", "6"}, {"nb", "4"}, {"nburn", "20"}, {"niter", "30"}}));
    fs::create_directory(raw / "run");
    RunResult r = runProgram({"../counts.tsv", "../params.txt"}, raw / "run", {{"GSL_RNG_SEED", "4"}});
    ASSERT_EQ(r.status, 0) << r.err;
    // The run is the run of the bundled table.
    fs::create_directory(raw / "bundled");
    spit(raw / "bundled.tsv", example("tip49_small.tsv"));
    ASSERT_EQ(runProgram({"../bundled.tsv", "../params.txt"}, raw / "bundled", {{"GSL_RNG_SEED", "4"}}).status, 0);
    EXPECT_EQ(snapshot(raw / "run"), snapshot(raw / "bundled"));

    r = runProgram({"--run", "run", "--params", "params.txt", "counts.tsv"}, raw.dir.path(), {}, LAYERGROUP_REPORT_BIN);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "") << "no warning on an imported table";
    EXPECT_TRUE(fs::exists(raw / "run/report.html"));

    r = runProgram({"--chains", "2", "--jobs", "2", "--out", "chains", "counts.tsv", "params.txt"}, raw.dir.path(), {},
                   LAYERGROUP_CHAINS_BIN);
    ASSERT_EQ(r.status, 0) << r.err;
    r = runProgram({"--run", "chains", "counts.tsv"}, raw.dir.path(), {}, LAYERGROUP_REPORT_BIN);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(fs::exists(raw / "chains/report.html"));
}

// ---------------------------------------------------------------------------
// Unusual inputs that are read
// ---------------------------------------------------------------------------

TEST(ImportReads, InputsAsPipelinesAndSpreadsheetsWriteThem)
{
    struct Case {
        const char* name;
        std::vector<std::string> args;      // after the mode's file, before -o
        std::string mode;
        std::string text;                   // the input, in.txt
        std::string table;                  // the table written
    };
    const std::string abTable = "PROT\tA\tB\nX\t3\t0\nY\t4\t5\n\n";
    const std::vector<Case> cases = {
        {"tab, header of defaults", {}, "long", "bait\tprey\tspectral_count\nA\tX\t3\nA\tY\t4\nB\tY\t5\n", abTable},
        {"CRLF and blank lines", {}, "long", "\r\n\r\nBait,Prey,SpC\r\n\r\nA,X,3\r\nA,Y,4\r\n\r\nB,Y,5\r\n", abTable},
        {"CR alone (old Mac)", {}, "long", "Bait,Prey,SpC\rA,X,3\rA,Y,4\rB,Y,5\r", abTable},
        {"byte-order mark and quotes", {}, "long", "\xef\xbb\xbf\"Bait\",\"Prey\",\"Count\"\n\"A\",\"X\",\"3\"\n\"A\", \"Y\" ,4\nB,\"Y\",5\n", abTable},
        {"semicolons and spreadsheet padding", {}, "long", "Bait;Prey;Count;;\nA;X;3;;\nA;Y;4;;\nB;Y;5;;\n", abTable},
        {"columns named by option, extra columns", {"--bait", "who", "--prey", "what", "--count", "n"}, "long",
         "what\tnote\twho\tn\nX\tok\tA\t3\nY\t\tA\t4\nY\tx\tB\t5\n", abTable},
        {"replicates as their own column", {}, "long",
         "Bait\tReplicate\tPrey\tCount\nA\t1\tX\t3\nA\t2\tX\t1\nA\t1\tY\t4\nB\t1\tY\t5\n",
         "PROT\tA\tA\tB\nX\t3\t1\t0\nY\t4\t0\t5\n\n"},
        {"IP column: two IPs of one bait", {}, "long",
         "Run\tBait\tPrey\tSpectra\nr1\tA\tX\t3\nr2\tA\tX\t2\nr3\tB\tY\t5\n", "PROT\tA\tA\tB\nX\t3\t2\t0\nY\t0\t0\t5\n\n"},
        {"records of count 0 and preys with none", {}, "long", "Bait\tPrey\tCount\nA\tX\t3\nA\tZ\t0\nB\tX\t0\nB\tY\t2.5\n",
         "PROT\tA\tB\nX\t3\t0\nY\t0\t2.5\n\n"},
        {"repeats, largest kept", {"--dup", "max"}, "long", "Bait\tPrey\tCount\nA\tX\t3\nA\tX\t7\nB\tX\t1\n",
         "PROT\tA\tB\nX\t7\t1\n\n"},
        {"repeats, added up", {"--dup", "sum"}, "long", "Bait\tPrey\tCount\nA\tX\t3\nA\tX\t7\nB\tX\t1\n",
         "PROT\tA\tB\nX\t10\t1\n\n"},
        {"wide with NA and empty cells, quoted", {}, "wide", "\"\",\"A\",\"B\"\n\"X\",3,NA\n\"Y\",4,5\nZ,,\n", abTable},
        {"wide rows repeating a prey, summed", {"--dup", "sum"}, "wide", "PROT\tA\tB\nX\t1\t0\nY\t4\t5\nX\t2\t0\n", abTable},
        {"wide, replicates numbered by hand", {"--merge-replicates"}, "wide", "PROT\tA_1\tA_2\tB rep1\tB rep2\nX\t1\t2\t0\t0\nY\t0\t0\t3\t4\n",
         "PROT\tA\tA\tB\tB\nX\t1\t2\t0\t0\nY\t0\t0\t3\t4\n\n"},
        {"baits chosen and ordered", {"--baits", "B,A"}, "wide", "PROT\tA\tB\tC\nX\t3\t0\t1\nY\t4\t5\t0\n",
         "PROT\tB\tA\nX\t0\t3\nY\t5\t4\n\n"},
        {"preys in too few IPs left out, bait-named kept", {"--min-ips", "2"}, "wide",
         "PROT\tA\tB\tC\nX\t3\t1\t0\nY\t4\t0\t0\nA\t9\t0\t0\n", "PROT\tA\tB\tC\nX\t3\t1\t0\nA\t9\t0\t0\n\n"},
        {"exponents and decimals", {}, "wide", "PROT\tA\tB\nX\t1e2\t0.50\nY\t+4\t2.\n", "PROT\tA\tB\nX\t100\t0.5\nY\t4\t2\n\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        spit(dir / "in.txt", c.text);
        RunResult r = import(std::vector<std::string>{c.mode, "in.txt"} + c.args + std::vector<std::string>{"-o", "out.tsv"},
                             dir.path());
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(slurp(dir / "out.tsv"), c.table);
        // The other commands read it without a word.
        DATA d;
        std::string said;
        Log log(&said);
        readData(c.table, "out.tsv", d, log);
        EXPECT_EQ(said, "");
    }
}

TEST(ImportReads, GzipMembersOneAfterTheOther)
{
    TempDir dir;
    spit(dir / "in.tsv.gz", gzipped("PROT\tA\tB\nX\t3\t0\n") + gzipped("Y\t4\t5\n"));
    RunResult r = import({"wide", "in.tsv.gz", "-o", "out.tsv"}, dir.path());
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(slurp(dir / "out.tsv"), "PROT\tA\tB\nX\t3\t0\nY\t4\t5\n\n");
}

// ---------------------------------------------------------------------------
// Refusals: a message naming the file, the line and what to do; nothing written
// ---------------------------------------------------------------------------

TEST(ImportRefuses, MalformedAndUnusualInputsWithNothingWritten)
{
    const std::string bait = "IP1\tA\tT\nIP2\tA\tT\nIP3\tB\tT\nc1\tc1\tC\n";
    const std::string prey = "X\t100\nY\t200\nZ\t300\n";
    const std::string inter = "IP1\tA\tX\t3\nIP2\tA\tY\t4\nIP3\tB\tY\t5\nc1\tc1\tZ\t1\n";
    const std::string tip49gz = gzipped(example("tip49.tsv"));
    std::string damaged = tip49gz;
    for (size_t i = damaged.size() / 2; i < damaged.size() / 2 + 16; i++) damaged[i] = static_cast<char>(~damaged[i]);
    std::string eachRecordItsOwnIP = "Run\tBait\tPrey\tCount\n";
    for (int i = 0; i < 40000; i++)
        eachRecordItsOwnIP += "r" + std::to_string(i) + "\tB" + std::to_string(i % 50) + "\tP" + std::to_string(i) + "\t1\n";
    struct Case {
        const char* name;
        std::vector<std::string> args;                // the whole command line but -o
        std::map<std::string, std::string> files;     // written before the run
        std::vector<std::string> said;                // in the message
    };
    auto saint = [&](const std::string& i, const std::string& b, const std::string& p) {
        return std::map<std::string, std::string>{{"inter.dat", i}, {"bait.dat", b}, {"prey.dat", p}};
    };
    const std::vector<Case> cases = {
        // The three files.
        {"a record missing its count", kSaint, saint("IP1\tA\tX\t3\nIP2\tA\tY\n", bait, prey),
         {"inter.dat:2: expected 4 (IP, bait, prey, count) tab-separated fields, found 3"}},
        {"fields separated by blanks", kSaint, saint("IP1 A X 3\n", bait, prey),
         {"inter.dat:1: expected 4", "found 1 (are the fields separated by blanks?"}},
        {"an IP missing from bait.dat", kSaint, saint(inter + "IP9\tA\tX\t2\n", bait, prey),
         {"inter.dat:5: IP 'IP9' is not in bait.dat"}},
        {"a record naming another bait", kSaint, saint("IP1\tA\tX\t3\nIP3\tC\tY\t4\n", bait, prey),
         {"inter.dat:2: IP 'IP3' is of bait 'B' in bait.dat (line 3), not of bait 'C'"}},
        {"a prey missing from prey.dat", kSaint, saint("IP1\tA\tW\t3\n", bait, prey), {"inter.dat:1: prey 'W' is not in prey.dat"}},
        {"a header line in inter.dat", kSaint, saint("ip\tbait\tprey\tspc\n" + inter, bait, prey),
         {"inter.dat:1: count 'spc' is not a number; the file has no header line"}},
        {"every IP a control", kSaint, saint("c1\tc1\tZ\t1\n", "c1\tc1\tC\nc2\tc1\tC\n", prey),
         {"every IP is a control", "--controls keep"}},
        {"a bait with test and control IPs, kept", kSaint + std::vector<std::string>{"--controls", "keep"},
         saint(inter, bait + "c2\tA\tC\n", prey), {"bait 'A' has test IPs (T) and control IPs (C)"}},
        {"merged controls named like a test bait", kSaint + std::vector<std::string>{"--controls", "merge=B"},
         saint(inter, bait, prey), {"--controls merge=B: 'B' is the name of a test bait"}},
        {"neither T nor C", kSaint, saint(inter, "IP1\tA\tX\n", prey), {"bait.dat:1: the third field is 'X': expected T"}},
        {"an IP twice", kSaint, saint(inter, bait + "IP1\tA\tT\n", prey), {"bait.dat:5: IP 'IP1' is listed already (line 1)"}},
        {"a length that is not a number", kSaint, saint(inter, bait, "X\tlong\n"),
         {"prey.dat:1: the length of prey 'X' is 'long': expected a number above 0"}},
        {"a prey twice", kSaint, saint(inter, bait, prey + "X\t100\n"), {"prey.dat:4: prey 'X' is listed already (line 1)"}},
        {"empty inter.dat", kSaint, saint("", bait, prey), {"inter.dat: no records"}},
        {"empty bait.dat", kSaint, saint(inter, "\n\n", prey), {"bait.dat: no IP is listed"}},
        {"empty prey.dat", kSaint, saint(inter, bait, ""), {"prey.dat: no prey is listed"}},
        {"a count NA", kSaint, saint("IP1\tA\tX\tNA\n", bait, prey), {"inter.dat:1: count 'NA' is missing"}},
        {"a count that is text", kSaint, saint(inter + "IP1\tA\tZ\tmany\n", bait, prey), {"inter.dat:5: count 'many' is not a number"}},
        {"a count below 0", kSaint, saint(inter + "IP1\tA\tZ\t-2\n", bait, prey), {"count '-2' is below 0"}},
        {"a decimal comma", kSaint, saint(inter + "IP1\tA\tZ\t2,5\n", bait, prey), {"count '2,5' uses a decimal comma"}},
        {"an infinite count", kSaint, saint(inter + "IP1\tA\tZ\tinf\n", bait, prey), {"count 'inf' is not a number"}},
        {"a repeated record", kSaint, saint(inter + "IP2\tA\tY\t1\nIP2\tA\tY\t6\n", bait, prey),
         {"inter.dat:5: IP 'IP2' and prey 'Y' have a record already (line 2); 2 record(s) repeat",
          "--dup max", "--dup sum"}},
        {"a bait name with a blank", kSaint, saint(inter, "IP1\tA 2\tT\n", prey),
         {"bait.dat:1: bait name 'A 2' holds white space"}},
        {"repeats added up past a number's range", kSaint + std::vector<std::string>{"--dup", "sum"},
         saint(inter + "IP1\tA\tX\t1.5e308\nIP2\tA\tY\t1\nIP1\tA\tX\t1e308\n", bait, prey),
         {"inter.dat:7: the counts of IP 'IP1' and prey 'X' add up to more than a number can hold", "--dup max"}},
        // Long tables.
        {"no count column", {"long", "in.tsv"}, {{"in.tsv", "Bait\tPrey\tScore\nA\tX\t0.9\n"}},
         {"in.tsv: no column of the header looks like the count column: name it with --count COLUMN",
          "'Bait', 'Prey' and 'Score'"}},
        {"a named column missing", {"long", "in.tsv", "--bait", "Bait2"}, {{"in.tsv", "Bait\tPrey\tCount\nA\tX\t1\n"}},
         {"no column 'Bait2' (--bait) in the header"}},
        {"two count columns", {"long", "in.tsv"}, {{"in.tsv", "Bait\tPrey\tCount\tcount\nA\tX\t1\t2\n"}},
         {"columns 'Count' and 'count' both look like the count column: name one with --count"}},
        {"one column for two roles", {"long", "in.tsv", "--prey", "Bait"}, {{"in.tsv", "Bait\tCount\nA\t1\n"}},
         {"column 'Bait' is taken as the bait and the prey column"}},
        {"an empty file", {"long", "in.tsv"}, {{"in.tsv", ""}}, {"in.tsv: the file is empty"}},
        {"a header alone", {"long", "in.tsv"}, {{"in.tsv", "Bait\tPrey\tCount\r\n"}}, {"in.tsv: no records after the header"}},
        {"a quote not closed", {"long", "in.csv"}, {{"in.csv", "Bait,Prey,Count\nA,\"X,3\n"}},
         {"in.csv:2: field 2 opens a double quote that is not closed on its line"}},
        {"text after a closing quote", {"long", "in.csv"}, {{"in.csv", "Bait,Prey,Count\nA,\"X\"Y,3\n"}},
         {"in.csv:2: text after the closing double quote of field 2"}},
        {"a short record", {"long", "in.tsv"}, {{"in.tsv", "Bait\tPrey\tCount\nA\tX\n"}},
         {"in.tsv:2: expected 3 fields, as the header has, found 2 (tab-separated)"}},
        {"an IP of two baits", {"long", "in.tsv"}, {{"in.tsv", "IP\tBait\tPrey\tCount\nr1\tA\tX\t1\nr1\tB\tY\t2\n"}},
         {"in.tsv:3: IP 'r1' has bait 'B' here but bait 'A' on line 2"}},
        {"a repeated record", {"long", "in.tsv"}, {{"in.tsv", "Bait\tPrey\tCount\nA\tX\t1\nB\tX\t1\nA\tX\t2\n"}},
         {"in.tsv:4: IP 'A' and prey 'X' have a record already (line 2); 1 record(s) repeat"}},
        {"an empty prey name", {"long", "in.tsv"}, {{"in.tsv", "Bait\tPrey\tCount\nA\t\t1\n"}}, {"in.tsv:2: prey name '' is empty"}},
        {"repeats added up past a number's range", {"long", "in.tsv", "--dup", "sum"},
         {{"in.tsv", "Bait\tPrey\tCount\nA\tX\t1e308\nB\tX\t1\nA\tX\t1e308\n"}},
         {"in.tsv:4: the counts of IP 'A' and prey 'X' add up to more than a number can hold", "--dup max"}},
        // An IP and a prey a record: a table of 1.6e9 counts, refused before it takes memory.
        {"an IP column that names every record apart", {"long", "in.tsv"}, {{"in.tsv", eachRecordItsOwnIP}},
         {"in.tsv: the table would have 40000 preys x 40000 IP columns, 1600000000 counts: more than a count table "
          "can hold", "name the IP column with --ip"}},
        // Wide tables.
        {"a prey row twice", {"wide", "in.tsv"}, {{"in.tsv", "PROT\tA\tB\nX\t1\t0\nX\t2\t0\n"}},
         {"in.tsv:3: prey 'X' has a row already (line 2)", "--dup max"}},
        {"rows added up past a number's range", {"wide", "in.tsv", "--dup", "sum"},
         {{"in.tsv", "PROT\tA\tB\nX\t1e308\t1\nY\t1\t1\nX\t1e308\t0\n"}},
         {"in.tsv:4: the counts of prey 'X' in column 2 (A) add up, with its row on line 2, to more than a number "
          "can hold", "--dup max"}},
        {"a count that is text", {"wide", "in.tsv"}, {{"in.tsv", "PROT\tA\tB\nX\t1\t2\nY\t1\tlots\nZ\t0\t1\n"}},
         {"in.tsv:3: column 3 (B): count 'lots' is not a number"}},
        {"a long table taken for wide", {"wide", "in.tsv"}, {{"in.tsv", "bait\tprey\tcount\nA\tX\t1\nB\tY\t2\n"}},
         {"in.tsv looks like a long table", "layergroup-import long in.tsv"}},
        {"a header cell empty", {"wide", "in.tsv"}, {{"in.tsv", "PROT\tA\t\tB\nX\t1\t0\t2\n"}},
         {"in.tsv:1: column 3 of the header has no name"}},
        {"a renamed replicate left with a blank", {"wide", "in.tsv"}, {{"in.tsv", "PROT\tA rep1\tB\nX\t1\t2\n"}},
         {"in.tsv: bait name 'A rep1' holds white space"}},
        {"no count above 0", {"wide", "in.tsv"}, {{"in.tsv", "PROT\tA\tB\nX\t0\t0\n"}},
         {"in.tsv: no prey has a count above 0: there is nothing to write"}},
        {"an unknown bait chosen", {"wide", "in.tsv", "--baits", "A,Q"}, {{"in.tsv", "PROT\tA\tB\nX\t1\t2\n"}},
         {"--baits: the table has no bait 'Q' (its baits: A and B"}},
        // Files that are not text.
        {"a gzip stream cut short", {"wide", "in.tsv.gz"}, {{"in.tsv.gz", tip49gz.substr(0, tip49gz.size() / 2)}},
         {"in.tsv.gz: the gzip stream is cut short", "copy or download it again"}},
        {"a gzip file cut in its header", {"wide", "in.tsv.gz"}, {{"in.tsv.gz", tip49gz.substr(0, 5)}},
         {"in.tsv.gz: the gzip stream is cut short"}},
        {"damaged gzip data", {"wide", "in.tsv.gz"}, {{"in.tsv.gz", damaged}}, {"in.tsv.gz: the gzip data is damaged"}},
        {"other data after the gzip stream", {"wide", "in.tsv.gz"}, {{"in.tsv.gz", tip49gz + "trailing text"}},
         {"in.tsv.gz: other data follows the end of the gzip stream (13 bytes)"}},
        {"xz-compressed", {"long", "in.xz"}, {{"in.xz", std::string("\xfd" "7zXZ\0\0", 7)}}, {"in.xz is xz-compressed", "unxz -k in.xz"}},
        {"an Excel workbook", {"wide", "book.xlsx"}, {{"book.xlsx", std::string("PK\x03\x04", 4) + "xl/"}},
         {"book.xlsx is a zip archive (an Excel .xlsx workbook is one)"}},
        {"UTF-16 text", {"wide", "in.tsv"}, {{"in.tsv", std::string("\xff\xfeP\0R\0", 6)}}, {"in.tsv is UTF-16 text"}},
        {"a missing input", {"wide", "nothere.tsv"}, {}, {"cannot open nothere.tsv: No such file or directory"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        for (const auto& [name, text] : c.files) spit(dir / name, text);
        const std::vector<std::string> before = entries(dir.path());
        RunResult r = import(c.args + std::vector<std::string>{"-o", "out.tsv"}, dir.path());
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        for (const std::string& s : c.said) EXPECT_THAT(r.err, ::testing::HasSubstr(s));
        EXPECT_EQ(lines(r.err).size(), 1u) << r.err;
        EXPECT_EQ(entries(dir.path()), before) << "a refused input left a file";
    }
}

TEST(ImportRefuses, CommandLinesWithEveryProblemNamed)
{
    TempDir dir;
    spit(dir / "t.tsv", "PROT\tA\tB\nX\t1\t2\n");
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> said;
    };
    const std::vector<Case> cases = {
        {{}, {"no mode: give saint, long or wide"}},
        {{"wide", "t.tsv"}, {"-o OUT is missing"}},
        {{"matrix", "t.tsv", "-o", "o.tsv"}, {"unknown mode 'matrix'"}},
        {{"saint", "t.tsv", "-o", "o.tsv"}, {"saint expects three files, INTER BAIT PREY, found 1"}},
        {{"wide", "t.tsv", "t.tsv", "-o", "o.tsv"}, {"wide expects one table, found 2"}},
        {{"wide", "t.tsv", "--controls", "keep", "--ip", "Run", "-o", "o.tsv"},
         {"--controls applies to saint only, not to wide", "--ip applies to long only, not to wide"}},
        {{"saint", "a", "b", "c", "--sep", "comma", "-o", "o.tsv"}, {"--sep applies to long and wide only, not to saint"}},
        {{"wide", "t.tsv", "--dup", "first", "--min-ips", "0", "--sep", "pipe", "-o", "o.tsv"},
         {"--dup expects refuse, max or sum, found 'first'", "--min-ips expects a whole number of at least 1, found '0'",
          "--sep expects tab, comma or semicolon, found 'pipe'"}},
        {{"saint", "a", "b", "c", "--controls", "merge=my ctrl", "-o", "o.tsv"}, {"--controls merge=NAME: the name 'my ctrl' holds white space"}},
        {{"wide", "t.tsv", "--baits", "A,,A", "-o", "o.tsv"}, {"--baits: an empty name", "--baits names 'A' twice"}},
        {{"wide", "t.tsv", "--colour", "-o"}, {"unknown option --colour", "option --out needs a value"}},
        {{"wide", "t.tsv", "--force=yes", "-o", "o.tsv"}, {"option --force takes no value"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        RunResult r = import(c.args, dir.path());
        EXPECT_EQ(r.status, 1);
        for (const std::string& s : c.said) EXPECT_THAT(r.err, ::testing::HasSubstr("layergroup-import: " + s));
        EXPECT_THAT(r.err, ::testing::HasSubstr("(see layergroup-import --help)"));
        EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"t.tsv"});
    }
}

// ---------------------------------------------------------------------------
// The table put in place
// ---------------------------------------------------------------------------

TEST(ImportWrites, NeverOverAFileUnaskedNorThroughALink)
{
    TempDir dir;
    const std::string table = "PROT\tA\tB\nX\t1\t2\n";
    spit(dir / "t.tsv", table);
    spit(dir / "old.tsv", "results of last week\n");
    const std::vector<std::string> wide = {"wide", "t.tsv", "-o"};

    // An existing table stays unless --force says otherwise.
    RunResult r = import(wide + std::vector<std::string>{"old.tsv"}, dir.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.err, ::testing::HasSubstr("old.tsv exists: give another name with -o, or --force to replace it"));
    EXPECT_EQ(slurp(dir / "old.tsv"), "results of last week\n");
    r = import(wide + std::vector<std::string>{"old.tsv", "--force"}, dir.path());
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(slurp(dir / "old.tsv"), table + "\n");

    // The input itself, a folder, a missing folder: refused, with or without --force.
    for (const auto& [out, said] : std::vector<std::pair<std::string, std::string>>{
             {"t.tsv", "it is the input t.tsv"}, {".", "it is a folder"}, {"sub/", "not a folder"},
             {"none/out.tsv", "the folder none: No such file or directory"}, {"-", "-o -: give the name of a file"}}) {
        SCOPED_TRACE(out);
        r = import(wide + std::vector<std::string>{out, "--force"}, dir.path());
        EXPECT_EQ(r.status, 1);
        EXPECT_THAT(r.err, ::testing::HasSubstr(said));
    }
    EXPECT_EQ(slurp(dir / "t.tsv"), table);

    // A link at OUT: refused without --force; with it, the link is replaced, never written through.
    spit(dir / "target.txt", "not to be touched\n");
    fs::create_symlink("target.txt", dir / "link.tsv");
    r = import(wide + std::vector<std::string>{"link.tsv"}, dir.path());
    EXPECT_EQ(r.status, 1);
    r = import(wide + std::vector<std::string>{"link.tsv", "--force"}, dir.path());
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(fs::is_symlink(dir / "link.tsv"));
    EXPECT_EQ(slurp(dir / "link.tsv"), table + "\n");
    EXPECT_EQ(slurp(dir / "target.txt"), "not to be touched\n");
    // A dangling link counts as a file.
    fs::create_symlink("nowhere.tsv", dir / "dangling.tsv");
    r = import(wide + std::vector<std::string>{"dangling.tsv"}, dir.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_FALSE(fs::exists(dir / "nowhere.tsv"));

    // Made readable as any file the user makes, with no temporary file left.
    struct stat st;
    ASSERT_EQ(::stat((dir / "old.tsv").c_str(), &st), 0);
    const mode_t mask = ::umask(0);
    ::umask(mask);
    EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);
    for (const std::string& e : entries(dir.path())) EXPECT_NE(e[0], '.') << e;
}
