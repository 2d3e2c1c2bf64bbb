// A wide table: a header (a first field, then a name per IP column), then a
// prey per line with one count per column; tab-, comma- or semicolon-separated.
#include <algorithm>
#include <cmath>
#include <unordered_map>

#include "import.h"
#include "layergroup.h"
#include "table_shape.h"

Table readWideTable(const Options& opt, Summary& sum)
{
    const std::string& path = opt.inputs[0];
    bool gzip = false;
    const std::string text = readInputText(path, &gzip);
    // A long table or a file of the three-file format is not read as counts.
    if (const std::string why = notACountTable(text, path); !why.empty()) fail(why);
    const char sep = opt.sep ? opt.sep : guessSeparator(text);
    FieldReader fr(text, path, sep);
    std::vector<std::string> header, f;
    if (!fr.next(header)) fail(path + ": the file is empty: expected a header line, then a line per prey");
    // Spreadsheets add empty columns at the end; they are left out when empty throughout.
    size_t width = header.size();
    while (width > 1 && header[width - 1].empty()) width--;
    if (width < 2) fail(fr.where() + "the header names no IP column: expected a first field, then a bait name per IP column");
    for (size_t j = 1; j < width; j++)
        if (header[j].empty())
            fail(fr.where() + "column " + std::to_string(j + 1) + " of the header has no name: name every IP column by its bait");

    Table t;
    t.bait.assign(header.begin() + 1, header.begin() + width);
    t.ipName = t.bait;
    t.control.assign(t.bait.size(), 0);
    const size_t nIP = t.bait.size();
    std::unordered_map<std::string, int> row;    // prey -> its row
    std::vector<int> rowLine;                    // per row, its line
    long missing = 0, repeats = 0;
    std::vector<double> counts(nIP);
    while (fr.next(f)) {
        bool extra = false;
        for (size_t j = width; j < f.size(); j++) extra = extra || !f[j].empty();
        if (f.size() < width || extra)
            fail(fr.where() + "expected " + std::to_string(width) + " fields (a prey name and " + std::to_string(nIP) +
                 " counts, as the header has), found " + std::to_string(f.size()) + " (" + separatorName(sep) +
                 "-separated)");
        if (f[0].empty()) fail(fr.where() + "the prey name (the first field) is empty");
        for (size_t j = 0; j < nIP; j++) {
            const std::string& cell = f[j + 1];
            if (isMissing(cell)) {
                counts[j] = 0;
                missing++;
            } else {
                counts[j] = countOf(cell, fr.where() + "column " + std::to_string(j + 2) + " (" + t.bait[j] + "): ");
            }
        }
        const auto [at, fresh] = row.emplace(f[0], t.nprey());
        if (fresh) {
            checkTableSize(t.prey.size() + 1, nIP, fr.where(), "split the table by its columns");
            t.prey.push_back(f[0]);
            rowLine.push_back(fr.line());
            t.counts.insert(t.counts.end(), counts.begin(), counts.end());
            continue;
        }
        repeats++;
        if (opt.dup == DupPolicy::Refuse) {
            fail(fr.where() + "prey " + quoted(f[0]) + " has a row already (line " + std::to_string(rowLine[at->second]) +
                 "): keep the largest count of each IP with --dup max, or add the rows up with --dup sum");
        }
        double* dst = t.counts.data() + static_cast<size_t>(at->second) * nIP;
        for (size_t j = 0; j < nIP; j++) {
            dst[j] = opt.dup == DupPolicy::Max ? std::max(dst[j], counts[j]) : dst[j] + counts[j];
            if (!std::isfinite(dst[j]))
                fail(fr.where() + "the counts of prey " + quoted(f[0]) + " in column " + std::to_string(j + 2) + " (" +
                     t.bait[j] + ") add up, with its row on line " + std::to_string(rowLine[at->second]) +
                     ", to more than a number can hold (about 1.8e308): check the counts, or keep the largest count "
                     "of each IP with --dup max");
        }
    }
    if (t.prey.empty()) fail(path + ": no prey rows after the header");
    sum.add("read", path + ": " + std::to_string(t.nprey()) + " preys x " + std::to_string(nIP) + " IP columns, " +
                        separatorName(sep) + "-separated" + (gzip ? ", gzip-compressed" : ""));
    if (missing > 0) sum.add("missing", std::to_string(missing) + " empty or NA counts read as 0");
    noteRepeats(repeats, opt.dup, "rows repeat a prey", sum);
    return t;
}
