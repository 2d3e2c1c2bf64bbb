// The table being made: records gathered into it, its shaping (controls,
// replicates, baits, preys), what the summary says of it, and its text.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <set>

#include "count_text.h"
#include "import.h"
#include "layergroup.h"
#include "table_shape.h"

// ---------------------------------------------------------------------------
// Records
// ---------------------------------------------------------------------------

int RecordTable::ip(const std::string& key, const std::string& name, const std::string& bait, bool control, bool* found)
{
    const auto [it, fresh] = ipIndex_.emplace(key, static_cast<int>(names_.size()));
    if (found) *found = !fresh;
    if (fresh) {
        names_.push_back(name);
        baits_.push_back(bait);
        controls_.push_back(control ? 1 : 0);
    }
    return it->second;
}

void RecordTable::add(int ip, const std::string& prey, double count, int line)
{
    const auto [it, fresh] = preyIndex_.emplace(prey, static_cast<int>(preys_.size()));
    if (fresh) preys_.push_back(prey);
    records_.push_back({ip, it->second, count, line});
}

void checkTableSize(size_t nprey, size_t nIP, const std::string& where, const std::string& hint)
{
    // Both below INT_MAX: the product fits.
    if (nprey * nIP <= kMaxInputBytes / 2) return;
    fail(where + "the table would have " + std::to_string(nprey) + " preys x " + std::to_string(nIP) + " IP columns, " +
         std::to_string(nprey * nIP) + " counts: more than a count table can hold (its text would pass " +
         std::to_string(kMaxInputBytes) + " bytes, the most the other commands read); " + hint);
}

Table RecordTable::finish(long& repeats)
{
    checkTableSize(preys_.size(), names_.size(), path_ + ": ",
                   "does each IP have its own records? (in a long table, name the IP column with --ip)");
    Table t;
    t.ipName = names_;
    t.bait = baits_;
    t.control = controls_;
    t.prey = preys_;
    const size_t nIP = names_.size();
    t.counts.assign(preys_.size() * nIP, 0.0);
    std::vector<bool> seen(t.counts.size(), false);
    repeats = 0;
    size_t first = 0;  // the first record that repeats a pair
    for (size_t r = 0; r < records_.size(); r++) {
        const Record& x = records_[r];
        const size_t cell = static_cast<size_t>(x.prey) * nIP + x.ip;
        if (!seen[cell]) {
            seen[cell] = true;
            t.counts[cell] = x.count;
            continue;
        }
        if (repeats++ == 0) first = r;
        if (dup_ == DupPolicy::Max) t.counts[cell] = std::max(t.counts[cell], x.count);
        if (dup_ == DupPolicy::Sum) {
            t.counts[cell] += x.count;
            if (!std::isfinite(t.counts[cell]))
                fail(path_ + ":" + std::to_string(x.line) + ": the counts of IP " + quoted(names_[x.ip]) + " and prey " +
                     quoted(preys_[x.prey]) + " add up to more than a number can hold (about 1.8e308): check the "
                     "counts, or keep the largest count of each pair with --dup max");
        }
    }
    if (repeats > 0 && dup_ == DupPolicy::Refuse) {
        const Record& x = records_[first];
        size_t earlier = 0;
        while (records_[earlier].ip != x.ip || records_[earlier].prey != x.prey) earlier++;
        fail(path_ + ":" + std::to_string(x.line) + ": IP " + quoted(names_[x.ip]) + " and prey " +
             quoted(preys_[x.prey]) + " have a record already (line " + std::to_string(records_[earlier].line) +
             "); " + std::to_string(repeats) +
             " record(s) repeat a pair so: keep the largest count of each pair with --dup max, or add them up "
             "with --dup sum");
    }
    return t;
}

// ---------------------------------------------------------------------------
// Shaping
// ---------------------------------------------------------------------------

namespace {

// Keeps the IP columns `cols`, in that order.
void keepColumns(Table& t, const std::vector<int>& cols)
{
    Table out;
    out.prey = t.prey;
    for (int j : cols) {
        out.ipName.push_back(t.ipName[j]);
        out.bait.push_back(t.bait[j]);
        out.control.push_back(t.control[j]);
    }
    out.counts.reserve(t.prey.size() * cols.size());
    for (int i = 0; i < t.nprey(); i++)
        for (int j : cols) out.counts.push_back(t.at(i, j));
    t = std::move(out);
}

// The distinct bait names, in the order they first occur.
std::vector<std::string> distinctBaits(const Table& t)
{
    std::vector<std::string> out;
    std::set<std::string> seen;
    for (const std::string& b : t.bait)
        if (seen.insert(b).second) out.push_back(b);
    return out;
}

std::string plural(long n, const char* one, const char* many) { return std::to_string(n) + " " + (n == 1 ? one : many); }

}  // namespace

void noteRepeats(long repeats, DupPolicy dup, const char* what, Summary& sum)
{
    sum.add("duplicates", repeats == 0 ? "none"
                                       : std::to_string(repeats) + " " + what + ": " +
                                             (dup == DupPolicy::Max ? "the largest count kept (--dup max)"
                                                                    : "the counts added up (--dup sum)"));
}

void shapeControls(Table& t, Controls how, const std::string& name, const std::string& baitFile, Summary& sum)
{
    std::vector<int> tests, controls;
    for (int j = 0; j < t.nIP(); j++) (t.control[j] ? controls : tests).push_back(j);
    if (controls.empty()) {
        sum.add("controls", "none (no IP is marked C)");
        return;
    }
    std::vector<std::string> controlBaits;  // in the order first met
    std::set<std::string> testBaits, seen;
    for (int j : tests) testBaits.insert(t.bait[j]);
    for (int j : controls)
        if (seen.insert(t.bait[j]).second) controlBaits.push_back(t.bait[j]);
    const std::string ips = plural(static_cast<long>(controls.size()), "control IP", "control IPs");
    if (how == Controls::Drop) {
        if (tests.empty())
            fail(baitFile + ": every IP is a control (marked C): with the controls left out no IP is left; keep them with "
                 "--controls keep or --controls merge");
        keepColumns(t, tests);
        sum.add("controls", ips + " left out (baits " + listOf(controlBaits) +
                                "); --controls keep or --controls merge keeps them");
        return;
    }
    if (how == Controls::Keep) {
        for (const std::string& b : controlBaits)
            if (testBaits.count(b))
                fail(baitFile + ": bait " + quoted(b) + " has test IPs (T) and control IPs (C): kept under its name, the controls "
                     "would join its test IPs as one bait; use --controls merge=NAME or leave them out");
        sum.add("controls", ips + " kept under their bait names (" + listOf(controlBaits) + ")");
        return;
    }
    if (testBaits.count(name))
        fail("--controls merge=" + name + ": " + quoted(name) + " is the name of a test bait; give the controls another name");
    for (int j : controls) t.bait[j] = name;
    sum.add("controls", ips + " kept as one bait, " + name + " (--controls merge)");
}

void mergeReplicates(Table& t, Summary& sum)
{
    const std::vector<RenamedReplicates> found = renamedReplicates(distinctBaits(t));
    if (found.empty()) {
        sum.add("replicates", "no column name looks like a renamed replicate; nothing merged");
        return;
    }
    std::map<std::string, std::string> base;
    std::vector<std::string> shown;
    for (const RenamedReplicates& g : found) {
        std::string cols;
        for (size_t i = 0; i < g.columns.size(); i++) {
            base[g.columns[i]] = g.bait;
            cols += (i ? ", " : "") + g.columns[i];
        }
        shown.push_back(cols + " -> " + g.bait);
    }
    long renamed = 0;
    for (std::string& b : t.bait) {
        auto it = base.find(b);
        if (it == base.end()) continue;
        b = it->second;
        renamed++;
    }
    std::string text = plural(renamed, "column", "columns") + " renamed back to their bait: ";
    for (size_t i = 0; i < shown.size() && i < 3; i++) text += (i ? "; " : "") + shown[i];
    if (shown.size() > 3) text += "; and " + std::to_string(shown.size() - 3) + " more baits";
    sum.add("replicates", text);
}

void warnRenamedReplicates(const Table& t, const std::string& input, Summary& sum)
{
    const std::string w = renamedReplicatesWarning(renamedReplicates(distinctBaits(t)), input);
    if (!w.empty()) sum.warnings.push_back(w);
}

void selectBaits(Table& t, const std::vector<std::string>& baits, Summary& sum)
{
    std::vector<int> cols;
    for (const std::string& b : baits) {
        const size_t before = cols.size();
        for (int j = 0; j < t.nIP(); j++)
            if (t.bait[j] == b) cols.push_back(j);
        if (cols.size() == before) {
            const std::vector<std::string> have = distinctBaits(t);
            fail("--baits: the table has no bait " + quoted(b) + " (its baits: " + listOf(have, 8) +
                 "; names are compared as written)");
        }
    }
    keepColumns(t, cols);
    sum.add("baits", plural(static_cast<long>(baits.size()), "bait", "baits") + " chosen (--baits), in this order: " +
                         listOf(baits, 8));
}

void keepPreys(Table& t, int minIps, Summary& sum)
{
    const std::set<std::string> baits(t.bait.begin(), t.bait.end());
    const size_t nIP = t.bait.size();
    long empty = 0, rare = 0;
    int kept = 0;
    // Rows kept move up in place: a large table is not copied.
    for (int i = 0; i < t.nprey(); i++) {
        int seen = 0;
        for (size_t j = 0; j < nIP; j++) seen += t.at(i, static_cast<int>(j)) > 0;
        if (seen == 0) {
            empty++;
            continue;
        }
        if (seen < minIps && !baits.count(t.prey[i])) {
            rare++;
            continue;
        }
        if (kept != i) {
            t.prey[kept] = std::move(t.prey[i]);
            std::copy_n(t.counts.begin() + static_cast<size_t>(i) * nIP, nIP, t.counts.begin() + static_cast<size_t>(kept) * nIP);
        }
        kept++;
    }
    t.prey.resize(kept);
    t.counts.resize(static_cast<size_t>(kept) * nIP);
    std::string text = std::to_string(kept) + " kept; " + std::to_string(empty) + " with no count above 0 left out";
    if (minIps > 1)
        text += "; " + std::to_string(rare) + " with counts above 0 in fewer than " + std::to_string(minIps) +
                " IPs left out (--min-ips; preys named like a bait are kept)";
    sum.add("preys", text);
}

void describeTable(const Table& t, const std::string& input, Summary& sum)
{
    if (t.nIP() == 0) fail(input + ": no IP column is left to write");
    if (t.nprey() == 0) fail(input + ": no prey has a count above 0: there is nothing to write");
    for (const std::string& b : t.bait)
        if (const std::string why = badName(b); !why.empty()) fail(input + ": bait name " + quoted(b) + " " + why);
    for (const std::string& p : t.prey)
        if (const std::string why = badName(p); !why.empty()) fail(input + ": prey name " + quoted(p) + " " + why);

    // IPs per bait.
    const std::vector<std::string> baits = distinctBaits(t);
    std::map<std::string, int> ipsOf;
    for (const std::string& b : t.bait) ipsOf[b]++;
    std::map<int, int> byIps;  // number of IPs -> baits with that many
    for (const auto& kv : ipsOf) byIps[kv.second]++;
    std::string shape;
    for (const auto& kv : byIps)
        shape += (shape.empty() ? "" : ", ") + std::to_string(kv.second) + " with " + plural(kv.first, "IP", "IPs");
    // Before the line on the preys, so that the table's lines come together.
    const auto preysLine = std::find_if(sum.lines.begin(), sum.lines.end(), [](const auto& l) { return l.first == "preys"; });
    sum.lines.insert(preysLine, {"IPs", std::to_string(t.nIP()) + " IP columns of " +
                                            plural(static_cast<long>(baits.size()), "bait", "baits") + " (" + shape + ")"});
    if (t.nIP() == 1) sum.warnings.push_back(input + ": the table has a single IP column; clustering needs two or more");

    std::vector<std::string> silent;
    for (int j = 0; j < t.nIP(); j++) {
        bool any = false;
        for (int i = 0; i < t.nprey() && !any; i++) any = t.at(i, j) > 0;
        if (!any) silent.push_back(t.ipName[j] + " (bait " + t.bait[j] + ")");
    }
    if (!silent.empty())
        sum.warnings.push_back(input + ": " + plural(static_cast<long>(silent.size()), "IP column has", "IP columns have") +
                               " no count above 0 (no record of a prey): " + listOf(silent));

    // Self counts: a prey named like a bait, with a count above 0 in an IP of that bait.
    std::map<std::string, int> preyRow;
    for (int i = 0; i < t.nprey(); i++) preyRow.emplace(t.prey[i], i);
    long cells = 0, selfBaits = 0;
    for (const std::string& b : baits) {
        const auto it = preyRow.find(b);
        if (it == preyRow.end()) continue;
        selfBaits++;
        for (int j = 0; j < t.nIP(); j++) cells += t.bait[j] == b && t.at(it->second, j) > 0;
    }
    if (selfBaits > 0)
        sum.add("self counts", plural(selfBaits, "bait is a prey", "baits are preys") + " too, with " +
                                   plural(cells, "count", "counts") +
                                   " above 0 in their own IPs (damped where a prey's largest)");
    else
        sum.warnings.push_back(noSelfCountsWarning(baits, t.prey, input));
}

// ---------------------------------------------------------------------------
// Text
// ---------------------------------------------------------------------------

std::string renderTable(const Table& t)
{
    std::string out = "PROT";
    for (const std::string& b : t.bait) out += "\t" + b;
    out += "\n";
    for (int i = 0; i < t.nprey(); i++) {
        out += t.prey[i];
        for (int j = 0; j < t.nIP(); j++) {
            out += '\t';
            out += countText(t.at(i, j));
        }
        out += '\n';
    }
    // An empty last line: a reader that leaves the last line unread loses no prey.
    return out + "\n";
}
