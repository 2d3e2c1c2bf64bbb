// layergroup-import: the command line, and the run as a chain of steps.
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "arg_words.h"
#include "import.h"
#include "layergroup.h"
#include "version.h"

namespace {

const char* const kUsage =
    "usage: layergroup-import saint INTER BAIT PREY [--controls drop|keep|merge[=NAME]] [options] -o OUT\n"
    "       layergroup-import long TABLE [--ip COL] [--bait COL] [--prey COL] [--count COL] [--replicate COL]\n"
    "                         [--sep tab|comma|semicolon] [options] -o OUT\n"
    "       layergroup-import wide TABLE [--merge-replicates] [--sep tab|comma|semicolon] [options] -o OUT\n"
    "\n"
    "Writes the count table that layergroup, layergroup-chains and layergroup-report read\n"
    "(a header of bait names, one per IP column, then a row of counts per prey), and says\n"
    "what it did. Inputs may be gzip-compressed. Nothing is written when an input is refused.\n"
    "\n"
    "  saint        the three files of the interaction format: INTER (IP, bait, prey, count),\n"
    "               BAIT (IP, bait, T or C) and PREY (prey, length), tab-separated; the IP\n"
    "               columns follow BAIT, the preys INTER\n"
    "  long         a table with a header and a record per line; the columns are found by\n"
    "               their names (Bait, Prey, Spectral.Count, spc, Experiment.ID, Replicate, ...)\n"
    "  wide         a table of counts (a prey per line) as a spreadsheet or pandas saves it\n"
    "\n"
    "  -o, --out OUT       the count table to write (required)\n"
    "  --force             replace OUT if it exists\n"
    "  --controls HOW      saint: the control IPs (C) dropped (drop, the default), kept under\n"
    "                      their bait names (keep), or kept as one bait NAME (merge[=NAME],\n"
    "                      default name CONTROL)\n"
    "  --ip COL            long: the IP column (default: a column named IP, Experiment.ID, Run,\n"
    "                      Sample, ...; without one, each bait is one IP)\n"
    "  --bait COL          long: the bait column (default: Bait and the like)\n"
    "  --prey COL          long: the prey column (default: Prey, Protein, Gene and the like)\n"
    "  --count COL         long: the count column (default: Spectral.Count, SpC, Count, ...)\n"
    "  --replicate COL     long: a replicate column; an IP is then an IP and replicate\n"
    "                      (default: a column named Replicate or Rep)\n"
    "  --sep SEP           long, wide: the field separator, tab, comma or semicolon\n"
    "                      (default: the first of them in the header line)\n"
    "  --merge-replicates  wide: columns renamed apart as pandas and R rename repeated names\n"
    "                      (ACTR6.1, ACTR6_2, ACTR6 rep2) go back to their bait (ACTR6)\n"
    "  --dup HOW           records that repeat an (IP, prey) pair (or rows a prey): refused\n"
    "                      (refuse, the default), the largest kept (max), or added up (sum)\n"
    "  --baits LIST        only these baits (comma-separated), their columns in this order\n"
    "  --min-ips N         keep a prey only if it has counts above 0 in at least N IPs, or is\n"
    "                      named like a bait (default 1: every prey with a count above 0)\n"
    "  -h, --help          show this text\n"
    "  --version           show the version\n"
    "\n"
    "Example, the TIP49 raw files:\n"
    "  layergroup-import saint inter.dat bait.dat prey.dat -o tip49.tsv\n"
    "See man layergroup-import.\n";

// An option and the modes it belongs to.
struct OptionSpec {
    const char* name;      // "--ip"
    const char* modes;     // the modes it applies to, "" for all
    bool value;            // takes a value
};

const OptionSpec kOptions[] = {
    {"--out", "", true},          {"--force", "", false},        {"--controls", "saint", true},
    {"--ip", "long", true},       {"--bait", "long", true},      {"--prey", "long", true},
    {"--count", "long", true},    {"--replicate", "long", true}, {"--sep", "long wide", true},
    {"--merge-replicates", "wide", false},                       {"--dup", "", true},
    {"--baits", "", true},        {"--min-ips", "", true},
};

const OptionSpec* findOption(const std::string& name)
{
    for (const OptionSpec& o : kOptions)
        if (name == o.name) return &o;
    return nullptr;
}

std::vector<std::string> splitList(const std::string& s)
{
    std::vector<std::string> out;
    size_t start = 0;
    for (;;) {
        size_t c = s.find(',', start);
        out.push_back(s.substr(start, c == std::string::npos ? std::string::npos : c - start));
        if (c == std::string::npos) return out;
        start = c + 1;
    }
}

// What the command line asks for besides a table.
enum class Ask { Import, Help, Version };

// Reads the whole command line; every problem goes into `bad`.
Options parseArgs(int argc, char** argv, Ask& ask, std::vector<std::string>& bad)
{
    Options opt;
    ask = Ask::Import;
    std::vector<std::string> positional;
    std::vector<const OptionSpec*> modal;  // options of some modes only, checked once the mode is known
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
        const std::string name = w.name == "-o" ? "--out" : w.name;
        const OptionSpec* spec = findOption(name);
        if (!spec) {
            bad.push_back("unknown option " + name);
            continue;
        }
        if (spec->value && !w.inlined && !words.takeValue(w)) {
            bad.push_back("option " + name + " needs a value");
            continue;
        }
        const std::string& value = w.value;
        if (!spec->value && w.inlined) {
            bad.push_back("option " + name + " takes no value");
            continue;
        }
        if (spec->value && value.empty()) {
            bad.push_back("option " + name + " needs a value");
            continue;
        }
        if (name == "--out") opt.out = value;
        else if (name == "--force") opt.force = true;
        else if (name == "--ip") opt.ipCol = value;
        else if (name == "--bait") opt.baitCol = value;
        else if (name == "--prey") opt.preyCol = value;
        else if (name == "--count") opt.countCol = value;
        else if (name == "--replicate") opt.replicateCol = value;
        else if (name == "--merge-replicates") opt.mergeReplicates = true;
        else if (name == "--controls") {
            if (value == "drop") opt.controls = Controls::Drop;
            else if (value == "keep") opt.controls = Controls::Keep;
            else if (value == "merge") opt.controls = Controls::Merge;
            else if (value.compare(0, 6, "merge=") == 0) {
                opt.controls = Controls::Merge;
                opt.controlName = value.substr(6);
                if (const std::string why = badName(opt.controlName); !why.empty())
                    bad.push_back("--controls merge=NAME: the name " + quoted(opt.controlName) + " " + why);
            } else {
                bad.push_back("--controls expects drop, keep or merge[=NAME], found " + quoted(value));
            }
        } else if (name == "--dup") {
            if (value == "refuse") opt.dup = DupPolicy::Refuse;
            else if (value == "max") opt.dup = DupPolicy::Max;
            else if (value == "sum") opt.dup = DupPolicy::Sum;
            else bad.push_back("--dup expects refuse, max or sum, found " + quoted(value));
        } else if (name == "--sep") {
            if (value == "tab" || value == "\t") opt.sep = '\t';
            else if (value == "comma" || value == ",") opt.sep = ',';
            else if (value == "semicolon" || value == ";") opt.sep = ';';
            else bad.push_back("--sep expects tab, comma or semicolon, found " + quoted(value));
        } else if (name == "--baits") {
            opt.baits = splitList(value);
            for (size_t i = 0; i < opt.baits.size(); i++) {
                if (opt.baits[i].empty()) bad.push_back("--baits: an empty name in " + quoted(value));
                for (size_t k = 0; k < i; k++)
                    if (opt.baits[k] == opt.baits[i] && !opt.baits[i].empty())
                        bad.push_back("--baits names " + quoted(opt.baits[i]) + " twice");
            }
        } else if (name == "--min-ips") {
            char* end = nullptr;
            errno = 0;
            const long n = std::strtol(value.c_str(), &end, 10);
            if (*end != '\0' || errno == ERANGE || n < 1 || n > INT_MAX)
                bad.push_back("--min-ips expects a whole number of at least 1, found " + quoted(value));
            else
                opt.minIps = static_cast<int>(n);
        }
        if (*spec->modes) modal.push_back(spec);
    }

    if (positional.empty()) {
        bad.push_back("no mode: give saint, long or wide, then the input file(s)");
        return opt;
    }
    opt.mode = positional[0];
    positional.erase(positional.begin());
    size_t wanted = 0;
    if (opt.mode == "saint") wanted = 3;
    else if (opt.mode == "long" || opt.mode == "wide") wanted = 1;
    else bad.push_back("unknown mode " + quoted(opt.mode) + ": give saint, long or wide");
    if (wanted > 0 && positional.size() != wanted) {
        const std::string what = wanted == 3 ? "three files, INTER BAIT PREY" : "one table";
        bad.push_back(opt.mode + " expects " + what + ", found " + std::to_string(positional.size()) + " file argument(s)");
    }
    opt.inputs = positional;
    for (const OptionSpec* spec : modal) {
        const std::string modes = spec->modes;
        if (wanted > 0 && (" " + modes + " ").find(" " + opt.mode + " ") == std::string::npos) {
            std::string shown = modes;
            if (const size_t sp = shown.find(' '); sp != std::string::npos) shown.replace(sp, 1, " and ");
            bad.push_back(std::string(spec->name) + " applies to " + shown + " only, not to " + opt.mode);
        }
    }
    if (opt.out.empty()) bad.push_back("-o OUT is missing: name the count table to write");
    return opt;
}

void printSummary(const Options& opt, int nprey, int nIP, const Summary& sum)
{
    std::printf("layergroup-import: wrote %s: %d preys x %d IP columns\n", opt.out.c_str(), nprey, nIP);
    for (const auto& [label, text] : sum.lines) std::printf("  %-12s %s\n", label.c_str(), text.c_str());
}

}  // namespace

int runImport(int argc, char** argv)
{
    std::signal(SIGXFSZ, SIG_IGN);
    Ask ask = Ask::Import;
    std::vector<std::string> bad;
    Options opt = parseArgs(argc, argv, ask, bad);
    if (ask == Ask::Help) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    if (ask == Ask::Version) {
        std::printf("layergroup-import %s\n", LAYERGROUP_VERSION);
        return 0;
    }
    if (!bad.empty()) {
        for (const std::string& b : bad) std::fprintf(stderr, "layergroup-import: %s\n", b.c_str());
        std::fprintf(stderr, "(see layergroup-import --help)\n");
        return 1;
    }
    try {
        checkOutputPath(opt);
        Summary sum;
        int nprey = 0, nIP = 0;
        const std::string text = makeCountTable(opt, sum, nprey, nIP);
        writeWhole(opt.out, text, opt.force);
        for (const std::string& w : sum.warnings) std::fprintf(stderr, "layergroup-import: %s\n", w.c_str());
        printSummary(opt, nprey, nIP, sum);
        return 0;
    } catch (const Failure& e) {
        std::fprintf(stderr, "layergroup-import: %s\n", e.what());
        return 1;
    } catch (const std::bad_alloc&) {
        std::fprintf(stderr, "layergroup-import: out of memory\n");
        return 1;
    }
}

int main(int argc, char** argv) { return runImport(argc, argv); }
