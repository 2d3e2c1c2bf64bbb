// layergroup-import: the count table the other commands read, made from the
// files AP-MS pipelines write (the three files of the interaction format, a
// long table of records, a wide table with renamed replicates).
//
// A run is a chain of steps (runImport, makeCountTable): check the options
// and the output path; read the inputs into a Table (readSaint, readLongTable,
// readWideTable); shape it (shapeControls, mergeReplicates, selectBaits,
// keepPreys); render it and read it back as the other commands do; write it
// whole or not at all (writeWhole); print the summary.
#ifndef LAYERGROUP_IMPORT_H
#define LAYERGROUP_IMPORT_H

#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

// ---------------------------------------------------------------------------
// Reading the input files
// ---------------------------------------------------------------------------

// The text of a file: its bytes, decompressed through zlib when they are
// gzip-compressed (gzip members one after the other make one text). Fails
// naming the file when it cannot be read, is compressed another way (bzip2,
// xz, zstd, a zip archive such as an .xlsx workbook), when its gzip stream is
// cut short, damaged or followed by other data, when it holds NUL bytes (not
// text, or UTF-16), or when it holds more than kMaxInputBytes. *gzip, when
// given, tells whether it was gzip-compressed.
std::string readInputText(const std::string& path, bool* gzip = nullptr);

// The separator of a delimited table from its first non-blank line: a tab
// when the line holds one, else a comma, else a semicolon, else a tab.
char guessSeparator(std::string_view text);
// "tab", "comma" or "semicolon".
std::string separatorName(char sep);

// The fields of the non-blank lines of a delimited text, line by line. Line
// ends are "\n", "\r\n", or "\r" in a text without "\n" (old Mac exports);
// a UTF-8 byte-order mark at the start is skipped. Blanks around a field are
// dropped; a field that starts with a double quote runs to the next lone
// double quote ("" inside stands for one), and the quotes are dropped.
class FieldReader {
public:
    FieldReader(std::string_view text, std::string path, char sep);
    // The fields of the next line holding anything but blanks; false at the
    // end. Fails ("path:line: ...") on a quote not closed on its line and on
    // text after a closing quote.
    bool next(std::vector<std::string>& fields);
    // The line of the fields last returned, from 1.
    int line() const { return line_; }
    // "path:line: " of the fields last returned, to start a message with.
    std::string where() const;

private:
    std::string_view text_;  // what is left to read
    std::string path_;       // the file, for messages
    char sep_;               // the field separator
    char eol_;               // the line end: '\n', or '\r' in a text without '\n'
    int line_ = 0;           // line of the fields last returned
    int next_ = 1;           // line that starts text_
};

// A count as written: a decimal number in full (digits, an optional point
// and fraction, an optional exponent), finite and 0 or more. False for
// anything else, with x untouched.
bool parseCount(const std::string& field, double& x);
// The count of a field; fails ("<where>count 'x' is ...") naming what is
// wrong with it: empty, missing, below 0, a decimal comma, not a number.
double countOf(const std::string& field, const std::string& where);
// True for the ways a missing value is written: empty, NA, NaN, N/A, NULL
// (any case).
bool isMissing(const std::string& field);
// "" when a bait or prey name may go into a count table; otherwise what is
// wrong with it: empty, or holding white space or control characters.
std::string badName(const std::string& name);
// The name in single quotes, for messages.
std::string quoted(const std::string& name);
// "a, b and c", or the first `most` of them and "and N more".
std::string listOf(const std::vector<std::string>& items, size_t most = 4);

// ---------------------------------------------------------------------------
// The table being made
// ---------------------------------------------------------------------------

// What to do with records that repeat an (IP, prey) pair.
enum class DupPolicy {
    Refuse,  // stop, naming the first repeat and how many there are
    Max,     // keep the largest count
    Sum,     // add the counts up
};

// A count table in the making: IP columns with their baits, prey rows, counts.
struct Table {
    std::vector<std::string> ipName;        // the IP as the input names it (for the summary)
    std::vector<std::string> bait;          // bait of each IP column
    std::vector<char> control;              // 1 for a control IP of the three-file format, else 0
    std::vector<std::string> prey;          // prey names, in the order first met
    std::vector<double> counts;             // counts[i * nIP() + j]: prey i's count in IP j

    int nIP() const { return static_cast<int>(bait.size()); }
    int nprey() const { return static_cast<int>(prey.size()); }
    double at(int i, int j) const { return counts[static_cast<size_t>(i) * bait.size() + j]; }
};

// Records (IP, prey, count) gathered into a Table: IPs and preys in the order
// first met, a pair without a record 0, repeated pairs as the policy says.
class RecordTable {
public:
    // `path` names the file of the records in messages.
    RecordTable(std::string path, DupPolicy dup) : path_(std::move(path)), dup_(dup) {}
    // The index of the IP of that key; a new key adds an IP with that name,
    // bait and kind. `found` says whether the key was there already.
    int ip(const std::string& key, const std::string& name, const std::string& bait, bool control, bool* found = nullptr);
    // The bait and the name of IP k.
    const std::string& baitOf(int k) const { return baits_[k]; }
    const std::string& nameOf(int k) const { return names_[k]; }
    // Notes one record, of line `line` of the file.
    void add(int ip, const std::string& prey, double count, int line);
    // Records noted so far.
    long records() const { return static_cast<long>(records_.size()); }
    // The table. `repeats` is set to the number of records that repeated a
    // pair (merged by the policy); under DupPolicy::Refuse a repeat fails,
    // naming the first and how many there are, and under DupPolicy::Sum a sum
    // beyond a double's range fails, naming its last record. Fails too on a
    // table larger than checkTableSize allows.
    Table finish(long& repeats);

private:
    struct Record {
        int ip;      // IP index
        int prey;    // prey index
        double count;
        int line;    // line in the file
    };
    std::string path_;                                  // the file of the records
    DupPolicy dup_;                                     // what to do with repeats
    std::unordered_map<std::string, int> ipIndex_;      // IP key -> index
    std::unordered_map<std::string, int> preyIndex_;    // prey -> index
    std::vector<std::string> names_, baits_, preys_;    // per IP, per IP, per prey
    std::vector<char> controls_;                        // per IP
    std::vector<Record> records_;                       // in file order
};

// A table of nprey rows and nIP columns its text can hold: each count takes
// two bytes at the least (a tab and a digit), and the other commands read
// kMaxInputBytes. Fails otherwise, the message starting with `where` (a file,
// or "file:line: ") and ending with `hint`, before the table takes memory.
void checkTableSize(size_t nprey, size_t nIP, const std::string& where, const std::string& hint);

// How the controls of the three-file format go into the table.
enum class Controls {
    Drop,   // left out
    Keep,   // kept, each under its bait name
    Merge,  // kept as one bait of the chosen name
};

// What the user asked for, checked before any work starts.
struct Options {
    std::string mode;                       // "saint", "long" or "wide"
    std::vector<std::string> inputs;        // the input files, in the order the mode names them
    std::string out;                        // the count table to write
    bool force = false;                     // OUT may be replaced
    DupPolicy dup = DupPolicy::Refuse;      // repeated (IP, prey) records
    Controls controls = Controls::Drop;     // saint: the control IPs
    std::string controlName = "CONTROL";    // saint: the bait of merged controls
    std::string ipCol, baitCol, preyCol, countCol, replicateCol;  // long: columns named by the user ("": default)
    char sep = 0;                           // long, wide: the field separator; 0 guesses it
    bool mergeReplicates = false;           // wide: renamed replicates back to one bait
    std::vector<std::string> baits;         // only these baits, columns in this order (empty: all)
    int minIps = 1;                         // a prey needs counts above 0 in this many IPs (or a bait's name)
};

// What the command did, for the summary: one labelled line each.
struct Summary {
    std::vector<std::pair<std::string, std::string>> lines;  // label, text
    std::vector<std::string> warnings;                       // printed on the standard error stream
    void add(const std::string& label, const std::string& text) { lines.push_back({label, text}); }
};

// ---------------------------------------------------------------------------
// The steps
// ---------------------------------------------------------------------------

// The three files (inter, bait, prey) into a table: IP columns in the order
// of the bait file, preys in the order of the interaction file; every record
// checked against the other two files; the controls marked.
Table readSaint(const Options& opt, Summary& sum);
// A long table: a header, then a record per line; the columns found by name.
Table readLongTable(const Options& opt, Summary& sum);
// A wide table: a header of column names, then a prey per line with its counts.
Table readWideTable(const Options& opt, Summary& sum);

// The summary's line on repeats merged by the policy ("none" when none).
void noteRepeats(long repeats, DupPolicy dup, const char* what, Summary& sum);
// The controls dropped, kept or merged into one bait; baitFile names the
// file that marks them, in messages.
void shapeControls(Table& t, Controls how, const std::string& name, const std::string& baitFile, Summary& sum);
// Renamed replicates (renamedReplicates of table_shape.h) under their bait's name.
void mergeReplicates(Table& t, Summary& sum);
// Without mergeReplicates: a warning when column names look like renamed replicates.
void warnRenamedReplicates(const Table& t, const std::string& input, Summary& sum);
// Only the IPs of these baits, bait by bait in this order; fails on a bait
// the table does not hold.
void selectBaits(Table& t, const std::vector<std::string>& baits, Summary& sum);
// Drops the preys with counts above 0 in fewer than minIps IPs, but for those
// named like a bait, which need one.
void keepPreys(Table& t, int minIps, Summary& sum);
// Fails on a table no command can use (no IP, no prey) and notes what the
// summary says of the table as made: IPs per bait, self counts, warnings.
void describeTable(const Table& t, const std::string& out, Summary& sum);
// The table as the other commands read it: "PROT", the bait names, a row per
// prey, tab-separated, and an empty last line.
std::string renderTable(const Table& t);

// The text of the count table the options ask for, the steps above one
// after the other: read, shaped, described into sum, rendered, then read back
// as the other commands read it (a table that does not read back fails, as a
// fault of this command). nprey and nIP are set to the table's size. Writes
// nothing; fails as the steps do.
std::string makeCountTable(const Options& opt, Summary& sum, int& nprey, int& nIP);

// Fails when OUT cannot be written: "-", a folder, an existing file without
// --force, an input file, or in a folder that is missing or not writable.
void checkOutputPath(const Options& opt);
// Writes text to path whole or not at all: into a fresh file beside it
// (mkstemp, so nothing already at that name, a planted link among them, is
// opened), synced, then renamed into place; SIGINT, SIGTERM, SIGHUP and
// SIGQUIT wait until then. Without `replace` a file that is at path, even one
// that appeared meanwhile, is left alone and the write fails.
void writeWhole(const std::string& path, const std::string& text, bool replace);

// The whole command; returns the exit status.
int runImport(int argc, char** argv);

#endif
